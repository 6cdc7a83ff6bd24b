// Reconciliation of N vouchers of one type: a SQLite store against headquarters on PostgreSQL
// behind the real qhq-server, against reading the same rows from both databases directly (no
// link, no comparison) in the same run. PostgreSQL comes from QV_PG_* (scripts/lib.sh's
// qv_pg_start).
//
//   reconcile_bench [sizes...]        sizes default to 1000 10000 100000

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>

#include "core/globals.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/schema.h"
#include "hqlink/tcplink.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "voucher/reconcile.h"

namespace {

// Prints `what` to stderr and exits with status 2 when `ok` is false, so a failed check in main
// ends the run before any figures are printed.
void must(bool ok, const QString& what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", qPrintable(what));
    std::exit(2);
}

// Numbers 1..n of type GIFT, a tenth of them redeemed.
void seedStore(Connection& cn, qint64 n) {
    // All n rows go in one transaction; every tenth number (i % 10 == 0, e.g. 00000010) is marked
    // redeemed with store S002 and 2024-04-20, and the rest get an empty store and a null date.
    QSqlDatabase db = cn.database();
    db.transaction();
    QSqlQuery q(db);
    q.prepare(
        "insert into tk_i (TKType, TKNo, UStoreID, TKDateU, DelMark) values ('GIFT', ?, ?, ?, '')");
    for (qint64 i = 1; i <= n; ++i) {
        const bool used = i % 10 == 0;
        q.addBindValue(QString::number(i).rightJustified(8, u'0'));
        q.addBindValue(used ? QStringLiteral("S002") : QString());
        q.addBindValue(used ? QVariant(QStringLiteral("2024-04-20")) : QVariant());
        must(q.exec(), q.lastError().text());
    }
    db.commit();
}

// Builds the same numbers on headquarters with generate_series; lpad gives the same 8-digit text
// as the store, e.g. 42 becomes 00000042, and the run later requires zero differences against
// these rows.
void seedHq(Connection& cn, qint64 n) {
    cn.execute(
        QStringLiteral("insert into tk_i (TKType, TKNo, UStoreID, TKDateU, DelMark) select 'GIFT', "
                       "lpad(i::text, 8, '0'), case when i % 10 = 0 then 'S002' else '' end, "
                       "case when i % 10 = 0 then timestamp '2024-04-20' end, '' "
                       "from generate_series(1, %1) i")
            .arg(n));
    // Refreshes PostgreSQL's planner statistics after the bulk insert.
    cn.execute(QStringLiteral("analyze tk_i"));
}

// Counts rows with a non-empty number and reads the date column of each row without using it, so
// the direct pass also fetches the date values.
qint64 readAll(Connection& cn) {
    qint64 rows = 0;
    auto rs = cn.query(QStringLiteral(
        "select tkno, ustoreid, tkdateu, delmark from tk_i where tktype = 'GIFT' order by tkno"));
    for (; !rs->eof(); rs->moveNext()) {
        rows += !rs->text(0).isEmpty();
        rs->value(2);
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    HeadlessUiHost host;
    setUiHost(&host);
    const auto pg = testsupport::testPg();
    must(pg.has_value(), QStringLiteral("no PostgreSQL: run scripts/lib.sh's qv_pg_start"));
    QList<qint64> sizes;
    for (int i = 1; i < argc; ++i) sizes << QByteArray(argv[i]).toLongLong();
    if (sizes.isEmpty()) sizes = {1000, 10000, 100000};

    gTCPWaitSec = 10;
    gTCPEndChar = QString(QChar(3));
    std::printf("%9s %12s %12s %14s %8s\n", "vouchers", "reconcile ms", "direct ms", "vouchers/s",
                "ratio");
    // Each size gets its own SQLite file, headquarters database and server, and all of them are
    // torn down at the end of the pass.
    for (qint64 n : sizes) {
        QTemporaryDir dir;
        Connection store;
        must(store.open(createSqliteDatabase(dir.filePath(QStringLiteral("store.db")))),
             QStringLiteral("store"));
        seedStore(store, n);
        const QString hqDb = testsupport::createPgDatabase(*pg, QStringLiteral("qvb_rec"));
        Connection hq;
        must(hq.open(testsupport::pgConnectionText(*pg, hqDb)), QStringLiteral("headquarters"));
        applySchema(hq, SchemaKind::Headquarters);
        seedHq(hq, n);
        testsupport::HqServerProcess server;
        must(server.start(*pg, hqDb), server.error());

        // One link is opened before timing starts and kept for both reconcile turns, so the
        // connect time is not in the figures.
        TcpLink link;
        must(basSOCKET_Connect_TCPSrv(server.host(), server.portText(), {}, link),
             QStringLiteral("connect"));
        Reconciler r(store, link);
        Reconciler::Options o;
        o.tag = QStringLiteral("QHQ ");
        o.type = QStringLiteral("GIFT");
        // Turns: direct, reconcile, direct, reconcile; the better of each.
        qint64 best[2] = {-1, -1};
        for (int turn = 0; turn < 4; ++turn) {
            QElapsedTimer t;
            t.start();
            if (turn % 2 == 0) {
                // The direct pass only counts if both databases return exactly n rows.
                must(readAll(store) == n && readAll(hq) == n, QStringLiteral("rows"));
            } else {
                // Each reported line is ignored; only the totals are checked, and every voucher
                // must be compared with no difference.
                const auto totals = r.run(o, [](const ReconcileLine&) {});
                must(totals.compared == n && totals.differences == 0, QStringLiteral("compare"));
            }
            const qint64 ns = t.nsecsElapsed();
            qint64& b = best[turn % 2];
            if (b < 0 || ns < b) b = ns;
        }
        link.close();
        server.stop();
        hq.close();
        testsupport::dropPgDatabase(*pg, hqDb);
        // The ratio is reconcile time over direct time, so 300 ms against 100 ms prints 3.00;
        // vouchers/s is n over the reconcile seconds, e.g. 10000 in 0.5 s gives 20000.
        std::printf("%9lld %12.1f %12.1f %14.0f %8.2f\n", n, best[1] / 1e6, best[0] / 1e6,
                    n / (best[1] / 1e9), double(best[1]) / double(best[0]));
    }
    // Clears the host pointer before the local host goes out of scope.
    setUiHost(nullptr);
    return 0;
}
