/*
 * Runs a file of vouchers through the same VoucherForm engine the window uses, with no window, and
 * writes one CSV line per voucher. run parses the arguments, reads the list's bytes, takes a
 * batch-only instance lock and hands over to runBatch. runBatch repeats the window's start-up and
 * the checks on store, date and rights, then decodes the list through readRecords and readVoucher.
 * Each readable voucher goes to TKExec inside one runAsOnePiece call. While a voucher is in hand,
 * BatchUiHost and BatchStatusPanel collect the engine's messages into that voucher's outcome cell,
 * and Output buffers the CSV.
 */
#include "app/batchcli.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>
#include <QTextStream>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <optional>

#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/globals.h"
#include "core/logs.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/columns.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/params.h"
#include "dialogs/gridexport.h"
#include "hqlink/tcplink.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "suite/statusline.h"
#include "voucher/hqcheck.h"
#include "voucher/voucherform.h"
#include "voucher/voucherno.h"

namespace batchcli {

// Printed to standard output for --help, and to standard error after any argument error.
const char kUsageText[] =
    "Usage: QV318 --batch FILE [--op redeem|void|cancel] [--store S] [--date D]\n"
    "                          [--out FILE] [--stop-at-first] [--port P]\n"
    "\n"
    "Runs a list of vouchers through the engine, as the window does, under the signed-in\n"
    "user's rights. FILE: one voucher a line, \"type code,number[,remark]\", UTF-8 (with or\n"
    "without a byte-order mark) or the store's code page (Big5 unless set otherwise).\n"
    "\n"
    "  --op OP        redeem (default), void or cancel; void and cancel need the update right\n"
    "  --store S      the redeeming store (a store: its own, the default; headquarters: one\n"
    "                 of the table store, required to redeem)\n"
    "  --date D       the redemption date as the window's date box takes it (default today)\n"
    "  --out FILE     the outcome CSV to FILE instead of standard output\n"
    "  --stop-at-first\n"
    "                 stop at the first line that is not done\n"
    "  --port P       the headquarters command server's port (default 3504)\n"
    "\n"
    "Standard output (or --out): the outcome of every line as CSV (UTF-8 with a byte-order\n"
    "mark): 行號 (the line in FILE), then the result grid's columns. Standard error: progress.\n"
    "Ctrl-C stops after the voucher in hand; what was done is stored and listed.\n"
    "\n"
    "Exit code: 0 every line done, 1 some refused, unreadable, not sent to headquarters or\n"
    "stopped early, 2 bad arguments or list, 3 could not run (database, sign-in, rights).\n";

namespace {

// The only state the signal handler touches; InterruptScope resets it, and the loop reads it
// before each voucher.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onInterrupt(int) {
    g_interrupted = 1;
}

// Ctrl-C asks to stop after the voucher in hand; a second one ends the program at once (a
// change and its entry for headquarters commit together: nothing is left half made).
class InterruptScope {
public:
    // Clearing the flag first keeps an earlier run's Ctrl-C from stopping this one.
    InterruptScope() {
        g_interrupted = 0;
        struct sigaction sa {};
        sa.sa_handler = onInterrupt;
        sigemptyset(&sa.sa_mask);
        // SA_RESETHAND puts back the default action after the first Ctrl-C, so a second one ends
        // the program. SA_RESTART restarts system calls that the signal interrupts, so a database
        // or socket call in progress does not fail.
        sa.sa_flags = SA_RESTART | SA_RESETHAND;
        sigaction(SIGINT, &sa, &m_before);
    }
    // Puts back whatever SIGINT handling was there before the scope began.
    ~InterruptScope() { sigaction(SIGINT, &m_before, nullptr); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    struct sigaction m_before {};
};

// One operation the list can run. mode is the VoucherForm operation, and done is the text the
// result grid's outcome column must show for a line to count as done.
struct Op {
    const char* name;
    int mode;
    const char* caption;  // the window's option button
    const char* done;     // the line's outcome when carried out
};
// The first entry is the default when --op is not given.
const Op kOps[] = {
    {"redeem", VoucherForm::Redeem, "票券回收", "票券回收"},
    {"void", VoucherForm::Void, "票券作廢", "票券作廢"},
    {"cancel", VoucherForm::CancelRedeem, "取消回收", "已取消回收"},
};

// store and date are optional so that "not given" differs from "given but empty". The port stays a
// string because it goes straight into VoucherForm::HQPort.
struct Args {
    QString file;
    const Op* op = &kOps[0];
    std::optional<QString> store;
    std::optional<QString> date;
    QString out;
    QString port = QStringLiteral("3504");
    bool stopAtFirst = false;
    bool help = false;
};

// C0 control characters and DEL; characters from 0x80 up are not counted.
bool isControl(QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// Returns the argument itself when it has no control characters, so clean text is not copied.
// Otherwise each control character becomes a space, which keeps CSV cells and messages on one
// line: "a\tb" gives "a b".
QString flat(const QString& text) {
    if (std::none_of(text.cbegin(), text.cend(), isControl)) return text;
    QString out = text;
    for (QChar& c : out)
        if (isControl(c)) c = u' ';
    return out;
}

// Returns true for --help at once, without looking at the arguments after it. Each valued option
// may appear only once, and its value is the next argument, even when that value starts with "--".
bool parse(int argc, char** argv, Args& args, QString* error) {
    QStringList seen;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == u"--help" || a == u"-h") {
            args.help = true;
            return true;
        }
        if (a == u"--stop-at-first") {
            args.stopAtFirst = true;
            continue;
        }
        static const QStringList valued = {"--batch", "--op",  "--store",
                                           "--date",  "--out", "--port"};
        if (!valued.contains(a)) {
            *error = QStringLiteral("不明的選項: ") + a;
            return false;
        }
        // Each repeated option is refused rather than letting the last one win.
        if (seen.contains(a)) {
            *error = QStringLiteral("選項重複: ") + a;
            return false;
        }
        seen << a;
        // A valued option at the end of the list has no value to take.
        if (i + 1 >= argc) {
            *error = QStringLiteral("選項缺少值: ") + a;
            return false;
        }
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (a == u"--batch") {
            args.file = value;
        } else if (a == u"--op") {
            const auto it = std::find_if(std::begin(kOps), std::end(kOps), [&](const Op& o) {
                return value == QLatin1String(o.name);
            });
            if (it == std::end(kOps)) {
                *error = QStringLiteral("不明的作業: %1（redeem、void 或 cancel）").arg(value);
                return false;
            }
            args.op = it;
        } else if (a == u"--store") {
            args.store = value.trimmed();
        } else if (a == u"--date") {
            args.date = value.trimmed();
        } else if (a == u"--port") {
            bool ok = false;
            // Going through a number normalises the text, so "03504" is stored as "3504". Zero and
            // anything above 65535, such as 70000, are refused.
            const uint port = value.toUInt(&ok);
            if (!ok || port == 0 || port > 65535) {
                *error = QStringLiteral("連接埠不正確: ") + value;
                return false;
            }
            args.port = QString::number(port);
        } else {
            args.out = value;
        }
    }
    if (args.file.isEmpty()) {
        *error = QStringLiteral("需指定清單檔案: --batch FILE");
        return false;
    }
    // The start makes the program folder the current folder: paths are the caller's.
    args.file = QFileInfo(args.file).absoluteFilePath();
    // The empty-value check follows the path resolution because an empty path is skipped there.
    // --out "" is refused below, not taken to mean standard output.
    if (!args.out.isEmpty()) args.out = QFileInfo(args.out).absoluteFilePath();
    if (args.out.isEmpty() && seen.contains(QStringLiteral("--out"))) {
        *error = QStringLiteral("選項缺少值: --out");
        return false;
    }
    return true;
}

// The list's bytes as text: UTF-8 when marked or valid, else the store's code page.
QString decodeList(const QByteArray& bytes, QString* encoding) {
    // A byte-order mark means UTF-8 without further checks. Pure ASCII skips the UTF-8 attempt but
    // is still decoded with the code page, which reads ASCII the same way. Any other text is kept
    // as UTF-8 only if it decodes without error.
    QStringDecoder utf8(QStringDecoder::Utf8);
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        *encoding = QStringLiteral("UTF-8");
        return utf8.decode(bytes);
    }
    const bool ascii = std::all_of(bytes.cbegin(), bytes.cend(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        QString text = utf8.decode(bytes);
        if (!utf8.hasError()) {
            *encoding = QStringLiteral("UTF-8");
            return text;
        }
    }
    *encoding = ascii ? QStringLiteral("ASCII") : CodePage::name();
    // Bytes that are not valid UTF-8 fall to the store's code page. Characters it cannot map can
    // come back as replacement characters, which hasBadChar later refuses line by line.
    return CodePage::decode(bytes);
}

// Boxes and notices of the engine go into the line in hand; questions are not asked: a run
// without a clerk answers them "取消" (nothing is deleted, no password is made up).
class BatchUiHost final : public UiHost {
public:
    // Set only while one voucher's TKExec runs. When it is null, messages go straight to standard
    // error, as DataCheck's do.
    QStringList* sink = nullptr;

    bool showMsg(const ShowMsgRequest& request) override {
        // A return mode other than "N" marks a question. The answer is always false, and the note
        // shows which button that stands for.
        const bool asking = request.returnMode.compare(u"N", Qt::CaseInsensitive) != 0;
        say(asking ? QStringLiteral("%1（批次作業不詢問，答「%2」）")
                         .arg(request.msg, request.cancelTitle)
                   : request.msg);
        return false;
    }
    void messageBox(const QString& text, MsgIcon, const QString&) override { say(text); }
    bool askYesNo(const QString& text, MsgIcon, const QString&) override {
        say(text + QStringLiteral("（批次作業不詢問，答「否」）"));
        return false;
    }
    std::optional<QString> inputBox(const QString& prompt, const QString& title,
                                    const QString&) override {
        say(title + u' ' + prompt + QStringLiteral("（批次作業不詢問，不輸入）"));
        return std::nullopt;
    }
    // Returning false here declines every input request; no value is written back.
    bool showInput(QString&, const std::optional<QString>&) override { return false; }
    void beep() override {}
    void setBusyPointer(bool) override {}
    // This is the only hook that does real work here: the loop calls it about every 50 ms so
    // queued Qt events are handled during a long run.
    void processEvents() override { QCoreApplication::processEvents(); }

private:
    // Lines for the CSV are flattened and trimmed. Text sent to standard error is left as it was.
    void say(const QString& text) {
        if (sink)
            sink->append(flat(text).trimmed());
        else
            QTextStream(stderr) << text << '\n';
    }
};

// The engine's status-line flashes belong to the line in hand too.
class BatchStatusPanel final : public StatusPanel {
public:
    // Shares the host's sink, so status flashes end up in the same outcome cell as message boxes.
    explicit BatchStatusPanel(BatchUiHost& host) : m_host(host) {}
    void setCaption(const QString& text) override {
        m_caption = text;
        // Empty captions, which clear the status line, are kept but not listed.
        if (m_host.sink && !text.isEmpty()) m_host.sink->append(flat(text).trimmed());
    }
    QString caption() const override { return m_caption; }
    void setFloodPercent(int percent) override { m_flood = percent; }
    int floodPercent() const override { return m_flood; }

private:
    BatchUiHost& m_host;
    QString m_caption;
    int m_flood = 0;
};

// A voucher as the list gives it, checked as the window's boxes check what the clerk types.
struct Voucher {
    // line is the list line the record starts on. A quoted field that runs over several lines
    // keeps the number of its first line.
    int line = 0;
    QString type;
    QString dscp;
    QString number;
    QString remark;
    // Empty when the voucher may be sent. Otherwise it holds the reason that becomes the outcome
    // cell.
    QString unreadable;  // why nothing is done for it
};

bool hasBadChar(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return isControl(c) || c == QChar::ReplacementCharacter; });
}

// Checks run in a fixed order and only the first failure is reported. For example, a line with
// four fields that also contains a control character reports "too many fields". The type's
// description falls back to the code itself, so even an unknown type gets a description cell.
Voucher readVoucher(const Record& r, const QHash<QString, QString>& types, int fixedLen) {
    Voucher v;
    v.line = r.line;
    v.type = r.fields.value(0).trimmed();
    v.dscp = types.value(v.type, v.type);
    v.number = r.fields.value(1).trimmed();
    v.remark = r.fields.value(2).trimmed();
    const QString head = QStringLiteral("無法讀取：");
    if (!r.malformed.isEmpty())
        v.unreadable = head + r.malformed;
    else if (r.fields.size() > 3)
        v.unreadable = head + QStringLiteral("欄位太多（券別,券號,備註說明）");
    else if (std::any_of(r.fields.cbegin(), r.fields.cend(), hasBadChar))
        v.unreadable = head + QStringLiteral("含有控制字元或無法解讀的字元");
    else if (v.type.isEmpty())
        v.unreadable = head + QStringLiteral("券別空白");
    else if (!types.contains(v.type))
        v.unreadable = head + QStringLiteral("不明的券別 ") + v.type;
    else if (v.number.isEmpty())
        v.unreadable = head + QStringLiteral("票券號碼空白");
    else if (columnLength(v.number) > VoucherForm::TKNoMaxLength ||
             (fixedLen > 0 && v.number.size() > fixedLen))
        v.unreadable = head + QStringLiteral("輸入的票券號碼太長");
    else if (columnLength(v.remark) > VoucherForm::TKRemarkMaxLength)
        v.unreadable =
            head + QStringLiteral("備註說明太長，最多 %1 個字").arg(VoucherForm::TKRemarkMaxLength);
    else if (fixedLen > 0)
        v.number = NormalizeVoucherNo(v.number, fixedLen);
    return v;
}

// Standard output or --out: a listed line is a stored one; lines go out at least every 50 ms.
class Output {
public:
    // Writes the byte-order mark and the header row and flushes them at once, so the output can be
    // read even if the run stops before the first voucher.
    bool open(const QString& path, QString* error) {
        const bool ok = path.isEmpty() ? m_file.open(stdout, QIODevice::WriteOnly)
                                       : (m_file.setFileName(path),
                                          m_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (!ok) {
            *error = m_file.errorString();
            return false;
        }
        m_pending = "\xEF\xBB\xBF";
        field(QStringLiteral("行號"));
        // The header has 12 cells: the line number plus the grid's first 11 captions. This matches
        // the 12 cells written for every voucher line.
        for (const QString& caption : VoucherForm::gridCaptions().mid(0, 11)) field(caption);
        endLine();
        flush();
        return true;
    }
    void field(const QString& text) {
        // The counter adds a comma before every field except the first on a line.
        if (m_fields++ > 0) m_line += u',';
        m_line += gridexport::csvField(flat(text));
    }
    void endLine() {
        m_line += QLatin1String("\r\n");
        m_pending += m_line.toUtf8();
        m_line.resize(0);  // keeps its room for the next line
        m_fields = 0;
        // Flushes by size at 64 KiB. The run loop also flushes on time, about every 50 ms.
        if (m_pending.size() >= kFlushBytes) flush();
    }
    // The lines so far leave the program (a write per line would cost the batch a tenth of
    // its speed on a fast store).
    void flush() {
        if (m_pending.isEmpty()) return;
        m_file.write(m_pending);
        m_file.flush();
        m_pending.resize(0);
    }

private:
    static constexpr qsizetype kFlushBytes = 64 * 1024;
    QFile m_file;
    QString m_line;
    QByteArray m_pending;
    int m_fields = 0;
};

// Counts lines by how they ended. handled() is what the progress line reports, and it can be below
// the total after a stop.
struct Totals {
    qint64 done = 0;
    qint64 refused = 0;
    qint64 unreadable = 0;
    qint64 handled() const { return done + refused + unreadable; }
};

QString summary(const Totals& t, qint64 total) {
    return QStringLiteral("已處理 %1 / %2 行：完成 %3，未完成 %4，無法讀取 %5")
        .arg(t.handled())
        .arg(total)
        .arg(t.done)
        .arg(t.refused)
        .arg(t.unreadable);
}

// Returns kCannotRun or kUsage for setup failures, which happen before any CSV is written. Once
// the loop has run, it returns kAllDone only if every line counts as done, which includes an empty
// list: 0 of 0. Otherwise it returns kSomeRefused.
int runBatch(const Args& args, const QByteArray& bytes, BatchUiHost& host) {
    QTextStream err(stderr);
    const Op& op = *args.op;

    // The window's start-up: where vouchers live, the link to headquarters, the fixed length.
    QString tkHost;
    // The value "S" means vouchers stay in the store's own database. Any other value names the
    // headquarters database; the current connection is closed, and the link to headquarters
    // replaces it.
    if (getParamValue(QStringLiteral("TKHost"), tkHost) && tkHost != QLatin1String("S")) {
        gCNT.close();
        if (!VoucherForm::connectHeadquartersDb(tkHost)) {
            const QString failed = QStringLiteral("無法連線到總部票券資料庫,票券作業不能作業");
            WriteLog(failed + u';' + tkHost);
            err << failed << '\n';
            return kCannotRun;
        }
        basADODB_SetDBType(&gCNT);
    }
    // These globals must be set before LoadTCPSettings, which may replace them with stored
    // settings.
    gTCPWaitSec = 10;
    gTCPEndChar = QString(QChar(3));
    LoadTCPSettings();

    VoucherForm form;
    BatchStatusPanel panel(host);
    form.elaMsg = &panel;
    form.HQPort = args.port;
    QString hqHost;
    if (getParamValue(QStringLiteral("TKQHQIP"), hqHost)) form.HQHostIP = hqHost.toUpper();
    LoadTCPStoreParams();
    form.hqCheck = HqCheckSettings::fromParams();
    QString fixedLens;
    // Only the leading number of the parameter counts. Zero, or a missing parameter, means numbers
    // are neither padded nor limited in character count.
    form.FixedLen =
        getParamValue(QStringLiteral("TKFixedLens"), fixedLens) ? int(leadingNumber(fixedLens)) : 0;

    // The operations the window offers this user.
    if (op.mode != VoucherForm::Redeem && gUFlag != QLatin1String("Y")) {
        // Only redeeming is open to users without the update flag "Y"; void and cancel need it.
        err << QStringLiteral("使用者 %1 沒有修改權限，只能回收票券（--op redeem）").arg(gUserID)
            << '\n';
        return kCannotRun;
    }
    form.OpMode = op.mode;

    // The first page's store and date: a store redeems as itself; headquarters names one.
    const bool headquarters = gAPID.toUpper() == QLatin1String("QHQ");
    // A store always works as itself. At headquarters, the store starts empty and comes from
    // --store.
    QString store = headquarters ? QString() : gStoreID;
    if (args.store) {
        if (!headquarters && *args.store != gStoreID) {
            err << QStringLiteral("門市只能以本店 %1 作業，不可指定分店 %2")
                       .arg(gStoreID, *args.store)
                << '\n';
            return kUsage;
        }
        // Headquarters may pass an empty --store and leave it to DataCheck. A non-empty one must
        // exist in the store table.
        if (headquarters && !args.store->isEmpty()) {
            auto rs = gCNT.query(QStringLiteral("Select StoreID from store Where StoreID = ") +
                                 QuotStr(*args.store));
            const bool known = !rs->eof();
            rs->close();
            if (!known) {
                err << QStringLiteral("沒有這個分店: ") << *args.store << '\n';
                return kUsage;
            }
        }
        store = *args.store;
    }
    QString dateText = DBDateDisp(Clock::today());
    if (args.date) {
        // The date is first put into the window's display form, with separators. An empty result
        // from DBDateSave means the date could not be read.
        dateText = dateAddSep(*args.date);
        if (DBDateSave(dateText).isEmpty()) {
            err << QStringLiteral("日期格式錯誤: ") << *args.date << '\n';
            return kUsage;
        }
    }
    // DataCheck reports through the UI host while its sink is null, so its reasons go to standard
    // error.
    if (!form.DataCheck(store, dateText)) return kUsage;  // told through the host
    const QString dateSave = DBDateSave(dateText);

    // The types the window's type list offers; without any, the window's default type.
    QHash<QString, QString> types;
    {
        // Every code type beginning with "TKType" counts. Codes and descriptions are trimmed, so
        // list entries with padding still match.
        auto rs = gCNT.query(QStringLiteral("SELECT  Code, Dscp From xxCODE") +
                             QStringLiteral(" Where Left(CodeType,6) = 'TKType'"));
        for (; !rs->eof(); rs->moveNext())
            types.insert(rs->text(0).trimmed(), rs->text(1).trimmed());
        rs->close();
    }
    if (types.isEmpty()) types.insert(QStringLiteral("CG"), QStringLiteral("折價券"));

    QString encoding;
    // The whole list is decoded and checked before the output opens, so the "N lines" count in the
    // heading matches the CSV.
    const QList<Record> records = readRecords(decodeList(bytes, &encoding));
    QList<Voucher> vouchers;
    vouchers.reserve(records.size());
    for (const Record& r : records) vouchers.append(readVoucher(r, types, form.FixedLen));

    Output out;
    QString why;
    // The output opens after all checks, so a refused run leaves the --out file as it was.
    if (!out.open(args.out, &why)) {
        err << QStringLiteral("無法寫入 ") << args.out << ": " << why << '\n';
        return kUsage;
    }
    const qint64 total = vouchers.size();
    const QString what = QStringLiteral("%1，回收分店 %2，回收日 %3，%4 行（%5）")
                             .arg(QString::fromUtf8(op.caption),
                                  store.isEmpty() ? QStringLiteral("-") : store, dateText)
                             .arg(total)
                             .arg(encoding);
    err << QStringLiteral("批次作業: ") << what << '\n';
    err.flush();
    WriteLog(QStringLiteral("批次作業開始: ") + QFileInfo(args.file).absoluteFilePath() + u' ' +
             what);

    Totals totals;
    bool stopped = false;
    const QString doneOutcome = QString::fromUtf8(op.done);
    // Ctrl-C is caught only for the processing loop; it is restored when runBatch returns.
    InterruptScope interrupt;
    QElapsedTimer clock, sinceEvents, sinceProgress;
    clock.start();
    sinceEvents.start();
    sinceProgress.start();
    // All vouchers run inside one runAsOnePiece call. Each iteration writes exactly one CSV line
    // before any stop or break.
    form.runAsOnePiece([&] {
        for (const Voucher& v : vouchers) {
            // Checked before each voucher, so the voucher already in hand always finishes and is
            // listed.
            if (g_interrupted) break;
            out.field(QString::number(v.line));
            // Cells of a line the grid did not get: the voucher as the list gave it.
            const auto asGiven = [&] {
                // Ten cells in the grid's column order: the description and number in the second
                // and third places, the remark in the last. With the line number and the outcome,
                // this makes 12 cells, like the header.
                for (const QString& c : {QString(), v.dscp, v.number, QString(), QString(),
                                         QString(), QString(), QString(), QString(), v.remark})
                    out.field(c);
            };
            bool done = false;
            if (!v.unreadable.isEmpty()) {
                asGiven();
                out.field(v.unreadable);
                ++totals.unreadable;
            } else {
                QStringList said;
                // Messages are collected only during TKExec and detached right after, so later
                // messages cannot land in the wrong line.
                host.sink = &said;
                const int before = form.fgList.rows();
                const bool ok = form.TKExec(v.type, v.dscp, v.number, v.remark, dateSave, store);
                host.sink = nullptr;
                QString outcome;
                // A new grid row is the only sign that the engine recorded the voucher. Its first
                // ten cells are copied, and cell 10 is the outcome.
                if (form.fgList.rows() > before) {
                    for (int c = 0; c < 10; ++c) out.field(form.fgList.text(before, c));
                    outcome = form.fgList.text(before, 10);
                } else {
                    asGiven();
                }
                // TKExec's result alone is not enough: the outcome must also equal the operation's
                // done text. For cancel that text is the done text, not the caption, as set in
                // kOps.
                done = ok && outcome == doneOutcome;
                // Collected messages follow the grid outcome, separated by full-width semicolons,
                // or stand alone when the grid added no row.
                if (!said.isEmpty())
                    outcome += (outcome.isEmpty() ? QString() : QStringLiteral("；")) +
                               said.join(QStringLiteral("；"));
                out.field(outcome);
                ++(done ? totals.done : totals.refused);
            }
            out.endLine();
            // With --stop-at-first, the failing line is still written before stopping, so the last
            // CSV line shows why.
            if (!done && args.stopAtFirst) {
                stopped = true;
                break;
            }
            // Time-based flushing lets a reader follow the CSV while the 64 KiB buffer is filling.
            if (sinceEvents.elapsed() >= 50) {
                out.flush();
                host.processEvents();
                sinceEvents.restart();
            }
            if (sinceProgress.elapsed() >= 1000) {
                err << QStringLiteral("批次處理中 %1 / %2 行").arg(totals.handled()).arg(total)
                    << '\n';
                err.flush();
                sinceProgress.restart();
            }
        }
    });
    out.flush();
    // Entries headquarters has answered leave the outbox now, not with a later change.
    skipFault([&] { form.outbox.flush(); });
    const bool interrupted = g_interrupted != 0;
    const QString head = interrupted ? QStringLiteral("已中斷：")
                         : stopped   ? QStringLiteral("已停止：")
                                     : QStringLiteral("批次作業結束：");
    const QString end = head + summary(totals, total) +
                        QStringLiteral("，%1 秒").arg(clock.elapsed() / 1000.0, 0, 'f', 3);
    err << end << '\n';
    err.flush();
    WriteLog(QStringLiteral("批次作業: ") + end);
    // Early stops, refused lines and unreadable lines all leave done below the total.
    const bool all = totals.done == total;
    return all ? kAllDone : kSomeRefused;
}

}  // namespace

// Parses the text character by character with a small state machine, one record per logical line.
// Inside quotes, newlines and doubled quotes are part of the field: CG,"A,""B""" gives the fields
// CG and A,"B". A lone CR is kept as a character, which readVoucher then refuses as a control
// character.
QList<Record> readRecords(const QString& text) {
    QList<Record> out;
    out.reserve(text.count(u'\n') + 1);
    int line = 1;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        Record r;
        r.line = line;
        QString field;
        // Start means nothing has been read in this field yet. AfterQuote means the closing quote
        // has been seen, and only blanks may follow it before a comma.
        enum { Start, Plain, Quoted, AfterQuote } state = Start;
        bool quoted = false;
        while (i < n) {
            const QChar c = text.at(i);
            if (state == Quoted) {
                if (c == u'"') {
                    if (i + 1 < n && text.at(i + 1) == u'"') {
                        field += u'"';
                        i += 2;
                        continue;
                    }
                    state = AfterQuote;
                } else {
                    // A newline inside quotes advances the line count, but the record keeps the
                    // line it started on.
                    if (c == u'\n') ++line;
                    field += c;
                }
                ++i;
                continue;
            }
            // The end of a line outside quotes: LF, or CR followed by LF.
            if (c == u'\n' || (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')) {
                i += c == u'\r' ? 2 : 1;
                ++line;
                break;
            }
            ++i;
            if (c == u',') {
                r.fields << field;
                field.clear();
                state = Start;
            } else if (c == u'"' && state != AfterQuote && field.trimmed().isEmpty()) {
                // Blanks before the opening quote are no part of the field.
                field.clear();
                state = Quoted;
                quoted = true;
            } else if (state == AfterQuote) {
                if (!c.isSpace() && r.malformed.isEmpty())
                    r.malformed = QStringLiteral("引號後面還有字元");
            } else {
                state = Plain;
                field += c;
            }
        }
        // The input ran out inside quotes. The field keeps everything read up to that point, and
        // the line is marked as malformed.
        if (state == Quoted) r.malformed = QStringLiteral("引號沒有結束");
        r.fields << field;
        // Blank lines are skipped. Lines with only commas, and an empty quoted field like "",
        // still give records; readVoucher then refuses them because the type is blank.
        if (r.fields.size() == 1 && !quoted && field.trimmed().isEmpty()) continue;
        out << r;
    }
    return out;
}

// Returns an ExitCode. kCannotRun is the result unless runBatch runs to completion and returns
// something else.
int run(int argc, char** argv) {
    Args args;
    QString error;
    if (!parse(argc, argv, args, &error)) {
        QTextStream(stderr) << "QV318 --batch: " << error << "\n\n" << kUsageText;
        return kUsage;
    }
    if (args.help) {
        QTextStream(stdout) << kUsageText;
        return kAllDone;
    }
    // The list is read before anything starts: a missing file costs no start.
    QFile list(args.file);
    if (!list.open(QIODevice::ReadOnly)) {
        QTextStream(stderr) << "QV318 --batch: " << QStringLiteral("無法讀取清單 ") << args.file
                            << ": " << list.errorString() << '\n';
        return kUsage;
    }
    const QByteArray bytes = list.readAll();
    list.close();

    QCoreApplication app(argc, argv);
    BatchUiHost host;
    // Every engine call from here on reaches BatchUiHost. It is cleared before return because the
    // host is a local variable.
    setUiHost(&host);
    // Its own lock: a batch may run beside the window (the row lock and the outbox's claims
    // keep two workstations apart), but not beside another batch of the same user.
    SingleInstance instance(SingleInstance::lockPathFor(
        sysinfo::programDir(), sysinfo::programBaseName() + QStringLiteral("-batch")));
    int result = kCannotRun;
    // prepareStart returns a code when the start is refused. Code 0 means the lock is already
    // held, and the result stays kCannotRun.
    if (const auto code = prepareStart(instance)) {
        if (*code == 0) QTextStream(stderr) << "QV318 --batch: another one runs\n";
    } else {
        runGuarded(QStringLiteral("sub_Batch"), [&] { result = runBatch(args, bytes, host); });
    }
    setUiHost(nullptr);
    return result;
}

}  // namespace batchcli
