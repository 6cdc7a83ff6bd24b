/*
 * parse walks the arguments after --reconcile, accepting each of four options at most once and
 * always with a value. It checks the text values with checkedText and the port against 1 to 65535,
 * stopping at the first error. run sets up the headquarters link from store parameters, pads the
 * number range to the store's fixed length, connects, and lets Reconciler stream differing
 * vouchers to one callback and progress to another. Differences go to standard output as
 * tab-separated lines, while progress and errors go to standard error. The exit code follows the
 * ExitCode values.
 */
#include "app/reconcilecli.h"

#include <QTextStream>
#include <algorithm>
#include <cstring>

#include "core/globals.h"
#include "core/runerror.h"
#include "db/columns.h"
#include "db/connection.h"
#include "db/params.h"
#include "hqlink/protocol.h"
#include "hqlink/tcplink.h"
#include "voucher/hqcheck.h"
#include "voucher/reconcile.h"
#include "voucher/voucherno.h"

namespace reconcilecli {

const char kUsageText[] =
    "Usage: QV318 --reconcile [--type T] [--from N] [--to N] [--port P]\n"
    "\n"
    "Compares the store's vouchers with headquarters' (through the command server of the\n"
    "store parameter TKQHQIP) and lists those whose state differs, with both sides' values.\n"
    "Vouchers with changes still waiting in the outbox are listed as 待傳總部.\n"
    "\n"
    "  --type T   only this voucher type (default: every type either side has)\n"
    "  --from N, --to N\n"
    "             only numbers from N and/or up to N (padded to the store's fixed length)\n"
    "  --port P   the command server's port (default 3504)\n"
    "\n"
    "Exit code: 0 equal, 1 differences, 2 bad arguments, 3 could not compare (headquarters\n"
    "unreachable or failing, the start refused).\n";

namespace {

// Control characters below 0x20 and DEL count as unprintable.
bool printable(const QString& text) {
    return std::none_of(text.cbegin(), text.cend(),
                        [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

// The checks run in order (empty, control characters, too long), and the trimmed value is returned
// even when error is set; the caller stops on the error.
QString checkedText(const QString& value, const QString& name, int width, QString* error) {
    const QString t = value.trimmed();
    if (t.isEmpty())
        *error = name + QStringLiteral(" 不可空白");
    else if (!printable(t))
        *error = name + QStringLiteral(" 含有控制字元");
    else if (columnLength(t) > width)
        *error = name + QStringLiteral(" 太長（最多 %1 個字）").arg(width);
    return t;
}

QString tabbed(const QStringList& cells) {
    QStringList out;
    // Each cell is a copy, so the replacement leaves the caller's strings as they are.
    for (QString c : cells) {
        // One voucher, one line: a control character inside a value would break it.
        for (QChar& ch : c)
            if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) ch = u' ';
        out << c;
    }
    return out.join(u'\t');
}

}  // namespace

bool parse(int argc, char** argv, Args& args, QString* error) {
    // Indexed by the option's position in options, so a second "--to" is refused.
    bool seen[4] = {};
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // Skipped wherever it appears, as runProgram routes here for any position of --reconcile.
        if (std::strcmp(a, "--reconcile") == 0) continue;
        static const char* const options[] = {"--type", "--from", "--to", "--port"};
        const auto it = std::find_if(std::begin(options), std::end(options),
                                     [&](const char* o) { return std::strcmp(a, o) == 0; });
        if (it == std::end(options)) {
            *error = QStringLiteral("不明的選項: ") + QString::fromLocal8Bit(a);
            return false;
        }
        const int k = int(it - std::begin(options));
        if (seen[k]) {
            *error = QStringLiteral("選項重複: ") + QString::fromLatin1(a);
            return false;
        }
        seen[k] = true;
        // An option given as the last argument has no value.
        if (i + 1 >= argc) {
            *error = QStringLiteral("選項缺少值: ") + QString::fromLatin1(a);
            return false;
        }
        const QString value = QString::fromLocal8Bit(argv[++i]);
        switch (k) {
            case 0:
                args.type =
                    checkedText(value, QStringLiteral("券別"), colwidth::tk_i::TKType, error);
                break;
            case 1:
                args.from = checkedText(value, QStringLiteral("起號"), colwidth::tk_i::TKNo, error);
                break;
            case 2:
                args.to = checkedText(value, QStringLiteral("迄號"), colwidth::tk_i::TKNo, error);
                break;
            case 3: {
                bool ok = false;
                const uint port = value.toUInt(&ok);
                // "0" and "70000" are both refused; the port string is still stored, but the error
                // ends the parse right after.
                if (!ok || port == 0 || port > 65535)
                    *error = QStringLiteral("連接埠不正確: ") + value;
                args.port = QString::number(port);
                break;
            }
        }
        // This relies on error being empty on entry, as reconcileOnly passes it.
        if (!error->isEmpty()) return false;
    }
    return true;
}

int run(const Args& args) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    gTCPWaitSec = 10;
    gTCPEndChar = QString(QChar(3));
    LoadTCPSettings();

    QString host;
    // Without a headquarters host there is nothing to compare against, so this is exit 3, not a
    // usage error.
    if (!getParamValue(QStringLiteral("TKQHQIP"), host)) {
        err << "未設定總部主機 (TKQHQIP)，無法比對\n";
        return kCannotCompare;
    }
    host = host.toUpper();
    LoadTCPStoreParams();
    QString fixedLens;
    // An absent TKFixedLens gives 0, which turns off padding below.
    const int fixedLen =
        getParamValue(QStringLiteral("TKFixedLens"), fixedLens) ? int(leadingNumber(fixedLens)) : 0;

    Reconciler::Options o;
    o.type = args.type;
    o.tag = QString::fromLatin1(hqproto::kTag);
    // Where headquarters decides, a store that died after headquarters applied its change
    // holds the voucher free: its row follows headquarters'.
    if (HqCheckSettings::fromParams().decide) o.mendFor = gStoreID;
    // The numbers as the clerk's entry stores them.
    o.from =
        fixedLen > 0 && !args.from.isEmpty() ? NormalizeVoucherNo(args.from, fixedLen) : args.from;
    o.to = fixedLen > 0 && !args.to.isEmpty() ? NormalizeVoucherNo(args.to, fixedLen) : args.to;
    // Compared byte-wise after padding: raw "500" and "1000" compare as "500" > "1000", but padded
    // to 6 they become "000500" < "001000" and pass.
    if (!o.from.isEmpty() && !o.to.isEmpty() && o.from.toUtf8() > o.to.toUtf8()) {
        err << "起號 " << o.from << " 大於迄號 " << o.to << '\n';
        return kUsage;
    }

    TcpLink link;
    if (!basSOCKET_Connect_TCPSrv(host, args.port, QString(), link)) {
        err << "無法連線到總部系統主機 " << host << ':' << args.port << "，無法比對\n";
        // The link is closed on every return after it was made.
        link.close();
        return kCannotCompare;
    }
    Reconciler reconciler(gCNT, link);
    // An unknown type is treated as a bad argument (exit 2), not as a failed comparison.
    if (!o.type.isEmpty() && !reconciler.typeKnown(o.type, o.tag)) {
        err << "門市與總部都沒有券別 " << o.type << " 的票券\n";
        link.close();
        return kUsage;
    }

    // The header is printed only before the first line, so a run with no lines prints just the
    // totals.
    bool headed = false;
    const auto totals = reconciler.run(
        o,
        [&](const ReconcileLine& l) {
            if (!headed) {
                headed = true;
                out << tabbed({QStringLiteral("券別"), QStringLiteral("券號"),
                               QStringLiteral("門市狀態"), QStringLiteral("門市使用日"),
                               QStringLiteral("門市回收單位"), QStringLiteral("總部狀態"),
                               QStringLiteral("總部使用日"), QStringLiteral("總部回收單位"),
                               QStringLiteral("說明")})
                    << '\n';
            }
            // A waiting change takes precedence over a mended row in the description.
            out << tabbed({l.type, l.number, l.store.kindText(), l.store.dateText(), l.store.store,
                           l.hq.kindText(), l.hq.dateText(), l.hq.store,
                           l.waiting  ? QStringLiteral("待傳總部")
                           : l.mended ? QStringLiteral("已依總部補正")
                                      : QStringLiteral("不一致")})
                << '\n';
        },
        [&](const QString& type, qint64 done) {
            err << "比對中: 券別 " << type << " " << done << " 張\n";
            err.flush();
        });
    link.close();
    out << QStringLiteral("比對 %1 張，不一致 %2 張，待傳總部 %3 張")
               .arg(totals.compared)
               .arg(totals.differences)
               .arg(totals.waiting);
    if (totals.mended > 0) out << QStringLiteral("，已依總部補正 %1 張").arg(totals.mended);
    out << '\n';
    // Only totals.differences decides exit 1; mended rows alone leave 0.
    return totals.differences > 0 ? kDiffers : kEqual;
}

}  // namespace reconcilecli
