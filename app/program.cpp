/*
 * Dispatches the command line in a fixed order: --batch, --reconcile with --help, --version or
 * --help, --reconcile, --send-outbox, --outbox. Only when none of these applies does it build the
 * QApplication and the window. The headless modes share withoutWindow, which builds a
 * QCoreApplication, sends boxes to standard error through ConsoleUiHost, takes a lock file per
 * kind of run, runs prepareStart, and then runs the body under runGuarded. The window path takes
 * the program's own lock and runs prepareStart. It then builds fmQV318 under runGuarded and,
 * before the event loop runs, keeps a programEnd code for return instead of calling exit.
 */
#include "app/program.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTextStream>
#include <QTimer>
#include <QTranslator>
#include <cstring>
#include <memory>
#include <optional>

#include "app/batchcli.h"
#include "app/fmqv318.h"
#include "app/reconcilecli.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/connection.h"
#include "db/params.h"
#include "dialogs/widgetuihost.h"
#include "hqlink/tcplink.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "suite/aplog.h"
#include "voucher/outbox.h"
#include "voucher/voucherform.h"

namespace {

const char kUsage[] =
    "Usage: QV318 [--version] [--help] [--send-outbox] [--outbox list|retry [SEQ]|drop SEQ]\n"
    "             [--reconcile ...] [--batch FILE ...]\n"
    "\n"
    "The store's voucher redemption program. The suite's menu program (or `suite-settings\n"
    "run`) starts it and hands over the signed-in user through the per-user settings store.\n"
    "Settings: DAT/ZEDAZOZ.INI beside the program folder; logs: LOG/.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "  --send-outbox\n"
    "             send the changes waiting for headquarters, without a window; exit code 0\n"
    "             when none is left afterwards, 1 otherwise\n"
    "  --outbox list\n"
    "             print the changes waiting for headquarters and those set aside\n"
    "  --outbox retry [SEQ]\n"
    "             put the set-aside changes (or the one numbered SEQ) back in line\n"
    "  --outbox drop SEQ\n"
    "             remove one change after a confirmation on the terminal (logged in xxAPLOG)\n"
    "  --reconcile [--type T] [--from N] [--to N] [--port P]\n"
    "             compare the store's vouchers with headquarters' (QV318 --reconcile --help)\n"
    "  --batch FILE [--op redeem|void|cancel] ...\n"
    "             run a list of vouchers through the engine (QV318 --batch --help)\n";

// Answers --version and --help before anything needs a display.
std::optional<int> answerCommandLine(int argc, char** argv) {
    // Whichever of the version or help options comes first in argv decides what is printed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            QTextStream(stdout) << "QV318 " << QV318_VERSION << '\n';
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            QTextStream(stdout) << kUsage;
            return 0;
        }
    }
    return std::nullopt;
}

bool asked(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

// Boxes of a run without a window go to standard error; questions take their default.
class ConsoleUiHost final : public HeadlessUiHost {
public:
    bool showMsg(const ShowMsgRequest& request) override {
        QTextStream(stderr) << request.msg << '\n';
        return HeadlessUiHost::showMsg(request);
    }
    void messageBox(const QString& text, MsgIcon icon, const QString& title) override {
        QTextStream(stderr) << text << '\n';
        HeadlessUiHost::messageBox(text, icon, title);
    }
};

// The start sequence without the window, then `body` on the store database; its exit code.
// The lock is its own: the window may run meanwhile (the two never send the same voucher's
// entries at once: each entry is claimed while it is sent), but two of these would only queue.
struct Headless {
    const char* option;  // named in the refusal when another one runs
    const char* lock;    // the lock file's suffix: runs of one kind exclude each other only
    const char* guard;   // the run-error reporter's name for the body
    // reconcileOnly passes kCannotCompare (3) here; the outbox runs keep 1.
    int failCode = 1;    // the exit code when the start is refused or the body fails
};

template <typename Body>
int withoutWindow(int argc, char** argv, const Headless& how, Body body) {
    QCoreApplication app(argc, argv);
    ConsoleUiHost host;
    // The host is a local, so it is unset on every return path; otherwise the global would point
    // at a destroyed object.
    setUiHost(&host);
    // The suffix makes the lock differ from the window's, for example the program base name plus
    // "-outbox", so a headless run can start while the window holds its own lock.
    SingleInstance instance(SingleInstance::lockPathFor(
        sysinfo::programDir(), sysinfo::programBaseName() + QString::fromLatin1(how.lock)));
    // Any code from prepareStart, whether 0 for a taken lock or 1 for a refusal, becomes failCode,
    // so a second headless copy exits 1, unlike the silent 0 of a second window.
    if (const auto code = prepareStart(instance)) {
        // 0: the lock is taken, another one runs.
        if (*code == 0) QTextStream(stderr) << "QV318 " << how.option << ": another one runs\n";
        setUiHost(nullptr);
        return how.failCode;
    }
    // Stays at failCode when the body throws and runGuarded reports the fault.
    int result = how.failCode;
    runGuarded(QString::fromLatin1(how.guard), [&] { result = body(); });
    setUiHost(nullptr);
    return result;
}

// It shares the "-outbox" lock suffix with --send-outbox, so the --outbox commands and a sending
// exclude each other.
const Headless kOutboxRun{"--outbox", "-outbox", "sub_Outbox"};

// One sending of the outbox.
int sendOutboxOnly(int argc, char** argv) {
    return withoutWindow(argc, argv, {"--send-outbox", "-outbox", "sub_Outbox"}, [] {
        // The same link setup as reconcilecli::run: a 10-second wait and the ETX character as the
        // reply's end.
        gTCPWaitSec = 10;
        gTCPEndChar = QString(QChar(3));
        LoadTCPSettings();
        VoucherForm form;
        QString hqHost;
        if (getParamValue(QStringLiteral("TKQHQIP"), hqHost)) form.HQHostIP = hqHost.toUpper();
        LoadTCPStoreParams();
        QString why;
        const bool empty = form.sendOutbox(&why);
        qint64 left = -1;
        // left stays -1 and is printed as such when counting faults.
        skipFault([&] { left = form.outbox.count(); });
        QTextStream out(stdout);
        out << QStringLiteral("待傳總部: %1").arg(left) << '\n';
        if (!empty && !why.isEmpty()) QTextStream(stderr) << why << '\n';
        return empty ? 0 : 1;
    });
}

// Only positive integers pass; "0", "-3" and "abc" all give nullopt.
std::optional<qint64> seqArgument(const char* text) {
    bool ok = false;
    const qint64 seq = QString::fromLocal8Bit(text).toLongLong(&ok);
    return ok && seq > 0 ? std::optional<qint64>(seq) : std::nullopt;
}

// --outbox list | retry [SEQ] | drop SEQ: what headquarters staff need for the entries
// that wait or were set aside.
int outboxCommand(int argc, char** argv, int at) {
    // Example: "--outbox retry abc" has an argument but no seq, so it is unusable and exits 2
    // before any lock or database is touched.
    const QString action = at + 1 < argc ? QString::fromLocal8Bit(argv[at + 1]) : QString();
    const char* arg = at + 2 < argc ? argv[at + 2] : nullptr;
    const std::optional<qint64> seq = arg ? seqArgument(arg) : std::nullopt;
    const bool usable = (action == u"list" && !arg) || (action == u"retry" && (!arg || seq)) ||
                        (action == u"drop" && seq);
    if (!usable) {
        QTextStream(stderr) << kUsage;
        return 2;
    }
    return withoutWindow(argc, argv, kOutboxRun, [&] {
        Outbox outbox(gCNT);
        QTextStream out(stdout);
        if (action == u"list") {
            out << "seq\ttime\ttype\tnumber\tattempts\tstate\tlast error\n";
            for (const OutboxEntry& e : outbox.list())
                out << e.seq << '\t' << e.created << '\t' << e.tkType << '\t' << e.tkNo << '\t'
                    << e.attempts << '\t'
                    << (e.setAside ? QStringLiteral("擱置") : QStringLiteral("待傳")) << '\t'
                    << QString(e.lastError).replace(u'\n', u' ').replace(u'\r', u' ') << '\n';
            out << QStringLiteral("待傳總部: %1  擱置: %2")
                       .arg(outbox.count())
                       .arg(outbox.setAsideCount())
                << '\n';
            return 0;
        }
        if (action == u"retry") {
            const int n = outbox.retry(seq);
            out << QStringLiteral("重新排入待傳: %1").arg(n) << '\n';
            // A retry of all succeeds even when nothing was set aside; a retry of one SEQ fails
            // when nothing was put back.
            return n > 0 || !seq ? 0 : 1;
        }
        // The entry is read before the question, so the statement shown and the one logged are the
        // same.
        const auto entry = outbox.entry(*seq);
        if (!entry) {
            QTextStream(stderr) << QStringLiteral("沒有這筆待傳總部的修改: %1").arg(*seq) << '\n';
            return 1;
        }
        out << entry->seq << '\t' << entry->created << '\t' << entry->tkType << '\t' << entry->tkNo
            << '\n'
            << entry->statement << '\n'
            << QStringLiteral("確定要刪除這筆待傳總部的修改嗎？總部將不會收到它。(y/N) ");
        out.flush();
        QTextStream in(stdin);
        // Only "y" or "yes" in any case confirms; an empty line keeps the entry.
        const QString answer = in.readLine().trimmed();
        if (answer.compare(u"y", Qt::CaseInsensitive) != 0 &&
            answer.compare(u"yes", Qt::CaseInsensitive) != 0) {
            out << QStringLiteral("未刪除") << '\n';
            return 1;
        }
        // A false drop is reported the same way as a number that was never there.
        if (!outbox.drop(*seq)) {
            QTextStream(stderr) << QStringLiteral("沒有這筆待傳總部的修改: %1").arg(*seq) << '\n';
            return 1;
        }
        // The log is written only after a successful drop.
        WriteAPLog(sysinfo::programBaseName(), QStringLiteral("刪除待傳總部的修改"),
                   QStringLiteral("Seq:%1  券別:%2  票號:%3")
                       .arg(entry->seq)
                       .arg(entry->tkType, entry->tkNo),
                   entry->statement);
        out << QStringLiteral("已刪除") << '\n';
        return 0;
    });
}

// The start sequence without the window, then one comparison with headquarters.
int reconcileOnly(int argc, char** argv) {
    reconcilecli::Args args;
    QString error;
    // Bad options end with exit code 2 and the reconcile usage before any start step runs.
    if (!reconcilecli::parse(argc, argv, args, &error)) {
        QTextStream(stderr) << "QV318 --reconcile: " << error << "\n\n" << reconcilecli::kUsageText;
        return reconcilecli::kUsage;
    }
    // Only reads: it may run beside the window and a sending.
    return withoutWindow(
        argc, argv, {"--reconcile", "-reconcile", "sub_Reconcile", reconcilecli::kCannotCompare},
        [&] { return reconcilecli::run(args); });
}

}  // namespace

// Loads only the qtbase catalog for zh_Hant_TW from Qt's translations folder; a translator that
// fails to load or install is dropped. The caller must keep the returned vector alive, as
// runProgram does until it returns.
std::vector<std::unique_ptr<QTranslator>> loadQtTranslations() {
    std::vector<std::unique_ptr<QTranslator>> installed;
    const QLocale taiwan(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalog : {"qtbase"}) {
        auto t = std::make_unique<QTranslator>();
        if (t->load(taiwan, QLatin1String(catalog), QStringLiteral("_"), folder) &&
            QCoreApplication::installTranslator(t.get()))
            installed.push_back(std::move(t));
    }
    return installed;
}

int runProgram(int argc, char** argv, const ProgramHooks& hooks) {
    // --batch is checked first and gets the whole command line, so its own options, --help among
    // them, never reach the checks below.
    if (asked(argc, argv, "--batch")) return batchcli::run(argc, argv);
    // Checked before the general --help, so "--reconcile --help" prints the reconcile text instead
    // of the program's.
    if (asked(argc, argv, "--reconcile") && asked(argc, argv, "--help")) {
        QTextStream(stdout) << reconcilecli::kUsageText;
        return 0;
    }
    if (const auto code = answerCommandLine(argc, argv)) return *code;
    if (asked(argc, argv, "--reconcile")) return reconcileOnly(argc, argv);
    if (asked(argc, argv, "--send-outbox")) return sendOutboxOnly(argc, argv);
    // The option's index is passed so the action and SEQ are read from the arguments after it.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--outbox") == 0) return outboxCommand(argc, argv, i);

    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan));
    const auto translations = loadQtTranslations();
    // Closing a start-up box must not end the program: only the window ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    WidgetUiHost host;
    setUiHost(&host);

    SingleInstance instance(
        SingleInstance::lockPathFor(sysinfo::programDir(), sysinfo::programBaseName()));
    // A second copy ends here with 0, without a box.
    if (const auto code = prepareStart(instance)) return *code;

    // The window's own start-up may end the program before the event loop runs.
    std::optional<int> endedEarly;
    // Stays false until just before app.exec(), so a programEnd during Form_Load or show stores
    // its code rather than exiting a loop that does not yet run.
    bool running = false;
    std::unique_ptr<fmQV318> window;
    const bool shown = runGuarded(QStringLiteral("sub_Main"), [&] {
        window = std::make_unique<fmQV318>();
        QObject::connect(window.get(), &fmQV318::programEnd, &app, [&](int code) {
            if (running)
                QCoreApplication::exit(code);
            else
                endedEarly = code;
        });
        // A failed Form_Load or an early end leaves the window unshown.
        if (!window->Form_Load() || endedEarly) return;
        window->placeOnScreen();
        window->show();
        // A shown form gives the focus to the first control of its order that takes it.
        for (QWidget* w : window->tabOrder()) {
            if (w->isEnabled() && w->isVisibleTo(window.get()) &&
                (w->focusPolicy() & Qt::TabFocus)) {
                w->setFocus(Qt::ActiveWindowFocusReason);
                break;
            }
        }
    });
    if (endedEarly) return *endedEarly;
    // shown is false when runGuarded caught a fault, and the short-circuit then keeps window,
    // possibly null, from being read; a false Form_Load leaves it hidden, and both give 1.
    if (!shown || !window->isVisible()) return 1;

    running = true;
    // From here, closing the window ends the event loop.
    QApplication::setQuitOnLastWindowClosed(true);
    // Deferred with a zero-delay timer so the hook runs inside the event loop, after the window is
    // shown.
    if (hooks.ready) QTimer::singleShot(0, window.get(), [&] { hooks.ready(*window); });
    return app.exec();
}
