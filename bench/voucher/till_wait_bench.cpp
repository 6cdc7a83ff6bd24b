// What a second till of a SQLite store waits while the first runs a range: local only,
// forwarded (the change commits before it goes to headquarters), and with headquarters
// deciding (the write lock is held over headquarters' round trip). The second till runs in a
// thread with a connection of its own on the same file and makes one small change (BEGIN
// IMMEDIATE, a read, an update, COMMIT) every few milliseconds; its transactions' times are
// the figures. The first till runs its vouchers as a range, and then one by one with a pause
// between them (a clerk scanning quickly). Headquarters is qhq-server on a PostgreSQL from
// QV_PG_* (bench/run-voucher's, or scripts/lib.sh's qv_pg_start).
//
//   till_wait_bench [--shm] [--pace MS] [--gap MS] [vouchers]
//   (default 1000 vouchers, the second till every 5 ms, 20 ms between single vouchers)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/runerror.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/schema.h"
#include "db/transaction.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "voucher/voucherform.h"

namespace {

constexpr int kWidth = 8;

QString number(qint64 i) {
    return QString::number(i).rightJustified(kWidth, u'0');
}

void seed(Connection& cn, const QString& type, qint64 n) {
    Transaction tx(cn);
    tx.begin();
    QList<Connection::Step> steps;
    for (qint64 i = 1; i <= n; ++i)
        steps.append({QStringLiteral("insert into tk_i (TKType, TKNo, TKPrice, StoreID, UStoreID, "
                                     "DelMark, CheckNo) values (?, ?, 500, 'HQ', '', '', '')"),
                      {type, number(i)},
                      true,
                      false});
    tx.commitWith(steps);
}

struct Waits {
    qint64 count = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0;  // ms
};

// The second till: one change every `paceMs` until `stop`.
Waits secondTill(const QString& text, int paceMs, const std::atomic<bool>& stop) {
    std::vector<double> ms;
    try {
        Connection cn;
        if (!cn.open(text)) return {};
        const QString where = QStringLiteral(" where tktype = 'TILL2' and tkno = '00000001'");
        QElapsedTimer t;
        for (qint64 i = 0; !stop.load(); ++i) {
            t.start();
            {
                Transaction tx(cn);
                auto rs = tx.beginWith(QStringLiteral("select * from tk_i") + where);
                rs->close();
                tx.commitWith({{QStringLiteral("update tk_i set TKRemark = '%1'").arg(i) + where,
                                {},
                                false,
                                false}});
            }
            ms.push_back(t.nsecsElapsed() / 1e6);
            QThread::msleep(paceMs);
        }
        cn.close();
    } catch (const RunError& e) {
        std::fprintf(stderr, "second till: %s\n", qPrintable(e.description()));
    }
    Waits w;
    w.count = qint64(ms.size());
    if (ms.empty()) return w;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    w.p50 = at(0.5);
    w.p90 = at(0.9);
    w.p99 = at(0.99);
    w.max = ms.back();
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 n = 1000;
    int paceMs = 5;
    int gapMs = 20;
    QString folder = QDir::tempPath();
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--shm")
            folder = QStringLiteral("/dev/shm");
        else if (arg == "--pace" && i + 1 < argc)
            paceMs = QByteArray(argv[++i]).toInt();
        else if (arg == "--gap" && i + 1 < argc)
            gapMs = QByteArray(argv[++i]).toInt();
        else
            n = arg.toLongLong();
    }
    gCalendar = "YYYY/MM/DD";
    gDateSep = "/";
    gUserID = "bench";
    const auto pg = testsupport::testPg();
    if (!pg) {
        std::fprintf(stderr, "no PostgreSQL (QV_PG_PORT unset)\n");
        return 1;
    }
    const QString hqDb = testsupport::createPgDatabase(*pg, "qvb_wait_hq");
    Connection hq;
    if (!hq.open(testsupport::pgConnectionText(*pg, hqDb))) return 1;
    applySchema(hq, SchemaKind::Headquarters);
    testsupport::HqServerProcess server;
    if (!server.start(*pg, hqDb)) {
        std::fprintf(stderr, "qhq-server: %s\n", qPrintable(server.error()));
        return 1;
    }
    QTemporaryDir dir(folder + QStringLiteral("/qv-wait-XXXXXX"));
    const QString text = createSqliteDatabase(dir.filePath("store.db"));
    if (!gCNT.open(text)) return 1;
    basADODB_SetDBType(&gCNT);
    struct Mode {
        const char* name;
        const char* type;
        bool forward, decide;
    };
    const Mode modes[] = {{"local", "LOC", false, false},
                          {"forwarded", "FWD", true, false},
                          {"decided", "DEC", true, true}};
    seed(gCNT, "TILL2", 1);
    // Each mode's vouchers: 1..n for the range, n+1..2n one by one.
    for (const Mode& m : modes) {
        seed(gCNT, m.type, 2 * n);
        if (m.forward) seed(hq, m.type, 2 * n);
    }
    HeadlessUiHost host;
    setUiHost(&host);
    std::printf("SQLite store in %s, %lld vouchers, second till every %d ms\n", qPrintable(folder),
                n, paceMs);
    std::printf("%10s %12s %10s %8s %9s %9s %9s %9s\n", "first till", "as", "v/s", "changes",
                "p50 ms", "p90 ms", "p99 ms", "max ms");
    for (const bool single : {false, true})
        for (const Mode& m : modes) {
            VoucherForm form;
            form.FixedLen = kWidth;
            form.hqCheck.decide = m.decide;
            form.page[1] = {m.type, QStringLiteral("禮券"), "S09", "2024/05/01"};
            if (m.forward) {
                form.HQHostIP = "127.0.0.1";
                form.HQPort = server.portText();
            }
            form.OpMode = VoucherForm::Redeem;
            form.txtTKNoB = number(1);
            form.txtTKNoE = number(n);
            std::atomic<bool> stop{false};
            Waits waits;
            std::thread till([&] { waits = secondTill(text, paceMs, stop); });
            QElapsedTimer t;
            t.start();
            if (single) {
                for (qint64 i = n + 1; i <= 2 * n; ++i) {
                    form.TKExec(m.type, QStringLiteral("禮券"), number(i), QString(), "2024/05/01",
                                "S09");
                    QThread::msleep(gapMs);
                }
            } else {
                form.cmdExec_Click();
            }
            const double secs = t.nsecsElapsed() / 1e9;
            stop = true;
            till.join();
            host.shown.clear();
            if (form.fgList.rows() != n) {
                std::fprintf(stderr, "%s: %d of %lld vouchers\n", m.name, form.fgList.rows(), n);
                return 1;
            }
            std::printf("%10s %12s %10.0f %8lld %9.2f %9.2f %9.2f %9.2f\n", m.name,
                        single ? qPrintable(QStringLiteral("1 by 1, %1 ms").arg(gapMs)) : "range",
                        n / secs, waits.count, waits.p50, waits.p90, waits.p99, waits.max);
            std::fflush(stdout);
        }
    setUiHost(nullptr);
    gCNT.close();
    server.stop();
    hq.close();
    testsupport::dropPgDatabase(*pg, hqDb);
    return 0;
}
