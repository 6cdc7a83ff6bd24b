// Statements per second of the data layer against the same statements through Qt SQL
// directly (prepared once, no layer), on SQLite and, when QV_PG_PORT is set, PostgreSQL.
//
//   db_bench [iterations]      (environment QV_PG_HOST/PORT/USER/PASSWORD for PostgreSQL)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <cstdio>
#include <functional>

#include "core/globals.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/params.h"
#include "db/schema.h"

namespace {

// On a failed statement it prints the query and the driver's error, then exits with 2. A failure
// therefore ends the whole bench rather than being timed.
void check(QSqlQuery& q, bool ok) {
    if (!ok) {
        std::fprintf(stderr, "SQL failed: %s\n%s\n", qPrintable(q.lastQuery()),
                     qPrintable(q.lastError().text()));
        std::exit(2);
    }
}

// Best of seven rounds, A and B interleaved so both see the same machine state.
double seconds(const std::function<void()>& body) {
    // Wall-clock time of one call of body, converted from nanoseconds to seconds.
    QElapsedTimer t;
    t.start();
    body();
    return t.nsecsElapsed() / 1e9;
}

// Each time starts at 1e30 so the first std::min in measure replaces it.
struct Pair {
    double layer = 1e30;
    double bare = 1e30;
};

Pair measure(const std::function<void()>& layer, const std::function<void()>& bare) {
    Pair p;
    // One untimed call of each path fills caches and prepared plans. After that each round times
    // layer, then bare, and keeps the lowest of each.
    layer();  // warm both paths
    bare();
    for (int round = 0; round < 7; ++round) {
        p.layer = std::min(p.layer, seconds(layer));
        p.bare = std::min(p.bare, seconds(bare));
    }
    return p;
}

// Rate is n over the best time, and the last column is time divided by time, so above 1 means the
// layer is slower. Example: n 2000, layer 0.5 s and bare 0.4 s give 4000/s, 5000/s and 1.250.
void report(const char* backend, const char* what, int rows, int n, const Pair& p) {
    std::printf("%-10s %-22s rows %7d  layer %9.0f/s  bare %9.0f/s  layer/bare time %.3f\n",
                backend, what, rows, n / p.layer, n / p.bare, p.layer / p.bare);
    std::fflush(stdout);
}

// Zero-pads to eight digits to match fill's numbers. Example: 42 becomes "00000042".
QString tkNo(int i) {
    return QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0'));
}

// Inserts the numbers from through to, inclusive, in one statement, using generate_series on
// PostgreSQL and a recursive CTE on SQLite. substr(..., -8, 8) keeps the last eight characters: x
// 42 gives '0000000042', which becomes '00000042'.
void fill(QSqlDatabase db, bool pg, int from, int to) {
    QSqlQuery q(db);
    const QString sql = pg ? QStringLiteral(
                                 "INSERT INTO tk_i (TKType, TKNo, TKPrice, StoreID) SELECT 'CG', "
                                 "lpad(g::text, 8, '0'), 100, 'S01' FROM generate_series(%1, %2) g")
                           : QStringLiteral(
                                 "WITH RECURSIVE c(x) AS (SELECT %1 UNION ALL SELECT x + 1 FROM c "
                                 "WHERE x < %2) INSERT INTO tk_i (TKType, TKNo, TKPrice, StoreID) "
                                 "SELECT 'CG', substr('00000000' || x, -8, 8), 100, 'S01' FROM c");
    check(q, q.exec(sql.arg(from).arg(to)));
}

void run(const char* backend, const QString& text, bool pg, int iterations) {
    // ConnectADO opens into the global gCNT that the layer's calls below use. If it fails, only
    // this backend is skipped.
    if (!ConnectADO(text, gCNT)) {
        std::fprintf(stderr, "%s: cannot open\n", backend);
        return;
    }
    basADODB_SetDBType(&gCNT, text);
    QSqlDatabase db = gCNT.database();
    {
        QSqlQuery q(db);
        // Parameters P0 to P199. The loops look them up with i % 200, so every lookup finds a row.
        for (int i = 0; i < 200; ++i)
            check(q, q.exec(QStringLiteral("INSERT INTO xxPARAM (ParamID, ParamValue) VALUES "
                                           "('P%1', 'value %1')")
                                .arg(i)));
    }
    // The bare statements are prepared once, outside the timing. On PostgreSQL the statement
    // compares upper(ParamID), and the bound id is upper-cased to match.
    QSqlQuery bareParam(db);
    bareParam.setForwardOnly(true);
    check(bareParam,
          bareParam.prepare(pg ? QStringLiteral("Select * from xxPARAM WHERE upper(ParamID) = ?")
                               : QStringLiteral("Select * from xxPARAM WHERE ParamID = ?")));
    QSqlQuery bareSelect(db);
    bareSelect.setForwardOnly(true);
    check(bareSelect,
          bareSelect.prepare(QStringLiteral("select * from tk_i Where tktype = ? and tkno = ?")));
    QSqlQuery bareUpdate(db);
    check(bareUpdate, bareUpdate.prepare(QStringLiteral(
                          "update tk_i set tkdateu = ? , ustoreid = ? , TKRemark = ? , upddate = ? "
                          "Where tktype = ? and tkno = ?")));

    int filled = 0;
    // The table grows across passes: 1 to 1000, then 1001 to 10000, then 10001 to 100000. Each
    // size keeps the earlier rows.
    for (const int rows : {1000, 10000, 100000}) {
        fill(db, pg, filled + 1, rows);
        filled = rows;
        const int n = iterations;

        const Pair params = measure(
            [&] {
                QString v;
                for (int i = 0; i < n; ++i) getParamValue(QStringLiteral("P%1").arg(i % 200), v);
            },
            [&] {
                QString v;
                for (int i = 0; i < n; ++i) {
                    const QString id = QStringLiteral("P%1").arg(i % 200);
                    bareParam.bindValue(0, pg ? id.toUpper() : id);
                    check(bareParam, bareParam.exec());
                    if (bareParam.next())
                        v = bareParam.value(QStringLiteral("ParamValue")).toString();
                    // Drops the pending result so the same prepared statement can run again on the
                    // next iteration.
                    bareParam.finish();
                }
            });
        report(backend, "getParamValue", rows, n, params);

        const QString stamp = QStringLiteral("2024/03/05 10:20:30");
        const Pair pair = measure(
            [&] {
                for (int i = 0; i < n; ++i) {
                    // Spreads lookups over the table. With 1000 rows, i 1 gives 1 + 7919 % 1000 =
                    // 920, which is "00000920".
                    const QString no = tkNo(1 + (i * 7919) % rows);
                    const QString where = QStringLiteral(" Where tktype = ") +
                                          QuotStr(QStringLiteral("CG")) +
                                          QStringLiteral("   and tkno = ") + QuotStr(no);
                    auto rs = gCNT.query(QStringLiteral("select * from tk_i ") + where);
                    const QString used = rs->text(QStringLiteral("UStoreID"));
                    rs->close();
                    // An empty UStoreID is set to S02 and any other value to empty, so repeated
                    // hits on a row switch it between the two. The bare path writes the same
                    // values.
                    gCNT.execute(QStringLiteral("update tk_i set tkdateu = ") +
                                 QuotDate(QStringLiteral("2024/03/05")) +
                                 QStringLiteral(" , ustoreid = ") +
                                 QuotStr(used.isEmpty() ? QStringLiteral("S02") : QString()) +
                                 QStringLiteral(" , TKRemark = ") + QuotStr(QString()) +
                                 QStringLiteral(" , upddate = ") + QuotStr(stamp) + where);
                }
            },
            [&] {
                for (int i = 0; i < n; ++i) {
                    const QString no = tkNo(1 + (i * 7919) % rows);
                    bareSelect.bindValue(0, QStringLiteral("CG"));
                    bareSelect.bindValue(1, no);
                    check(bareSelect, bareSelect.exec());
                    QString used;
                    if (bareSelect.next())
                        used = bareSelect.value(QStringLiteral("UStoreID")).toString();
                    bareSelect.finish();
                    bareUpdate.bindValue(0, QStringLiteral("2024-03-05"));
                    bareUpdate.bindValue(
                        1, used.isEmpty() ? QStringLiteral("S02") : QString(QLatin1String("")));
                    bareUpdate.bindValue(2, QString(QLatin1String("")));
                    bareUpdate.bindValue(3, stamp);
                    bareUpdate.bindValue(4, QStringLiteral("CG"));
                    bareUpdate.bindValue(5, no);
                    check(bareUpdate, bareUpdate.exec());
                }
            });
        report(backend, "tk_i select+update", rows, n, pair);
    }
    // The prepared statements are released before the connection closes, so none still refers to
    // it.
    bareParam = QSqlQuery();
    bareSelect = QSqlQuery();
    bareUpdate = QSqlQuery();
    gCNT.close();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Defaults to 2000 iterations per timed call.
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
    QTemporaryDir dir;
    run("SQLite", createSqliteDatabase(dir.filePath(QStringLiteral("bench.db"))), false,
        iterations);

    const QString port = qEnvironmentVariable("QV_PG_PORT");
    if (port.isEmpty()) {
        std::printf("PostgreSQL: skipped (QV_PG_PORT not set)\n");
        return 0;
    }
    const QString host = qEnvironmentVariable("QV_PG_HOST", QStringLiteral("127.0.0.1"));
    const QString user = qEnvironmentVariable("QV_PG_USER", QStringLiteral("postgres"));
    const QString password = qEnvironmentVariable("QV_PG_PASSWORD");
    // A fresh database name from the first ten hex characters of a UUID, so separate runs do not
    // share a database.
    const QString name =
        QStringLiteral("qvbench_") + QUuid::createUuid().toString(QUuid::Id128).left(10);
    const QString admin =
        QStringLiteral(
            "DRIVER={PostgreSQL Unicode};DATABASE=postgres;SERVER=%1;PORT=%2;UID=%3;PWD=%4")
            .arg(host, port, user, password);
    const QString text =
        QStringLiteral("DRIVER={PostgreSQL Unicode};DATABASE=%1;SERVER=%2;PORT=%3;UID=%4;PWD=%5")
            .arg(name, host, port, user, password);
    {
        // Each connection is scoped so it is closed before the next one opens. The database is
        // created from the admin connection to postgres, then the store schema is applied inside
        // it.
        Connection cn;
        if (!cn.open(admin)) return 1;
        cn.execute(QStringLiteral("CREATE DATABASE ") + name);
    }
    {
        Connection cn;
        if (!cn.open(text)) return 1;
        applySchema(cn, SchemaKind::Store);
    }
    run("PostgreSQL", text, true, iterations);
    Connection cn;
    // FORCE ends any sessions still attached so the drop does not fail. The drop is skipped if the
    // admin connection cannot reopen.
    if (cn.open(admin))
        cn.execute(QStringLiteral("DROP DATABASE ") + name + QStringLiteral(" WITH (FORCE)"));
    return 0;
}
