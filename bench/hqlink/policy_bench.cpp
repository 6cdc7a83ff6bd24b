// What the two per-statement safeguards of qhq-server cost: reading a statement on PostgreSQL's
// parse tree against the policy (µs per statement, growing with the text), and the session
// reset that follows every statement (the same update pipelined alone and with DISCARD ALL
// behind it, on one connection to a PostgreSQL from scripts/lib.sh's qv_pg_start).
//   policy_bench [statements]    (default 20000)
#include <libpq-fe.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "hqlink/server/config.h"
#include "hqlink/server/sqltext.h"

namespace {

double perStatementUs(const StatementPolicy& policy, const QString& sql, int n) {
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i)
        if (!policy.check(sql).isEmpty()) {
            std::fprintf(stderr, "refused: %s\n", qPrintable(policy.check(sql)));
            std::exit(1);
        }
    return double(t.nsecsElapsed()) / 1000.0 / n;
}

PGconn* connectTo(const char* database) {
    const QByteArray port = qgetenv("QV_PG_PORT"), password = qgetenv("QV_PG_PASSWORD");
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {"127.0.0.1",          port.constData(), "postgres",
                            password.constData(), database,         nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 0);
    if (PQstatus(c) != CONNECTION_OK) {
        std::fprintf(stderr, "database: %s", PQerrorMessage(c));
        std::exit(1);
    }
    return c;
}

void exec(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "%s: %s", sql, PQerrorMessage(c));
        std::exit(1);
    }
    PQclear(r);
}

// Reads results up to the next sync.
void drainToSync(PGconn* c) {
    for (;;) {
        PGresult* r = PQgetResult(c);
        if (!r) continue;
        const ExecStatusType s = PQresultStatus(r);
        PQclear(r);
        if (s == PGRES_PIPELINE_SYNC) return;
        if (s == PGRES_FATAL_ERROR) {
            std::fprintf(stderr, "pipeline: %s", PQerrorMessage(c));
            std::exit(1);
        }
    }
}

struct Timing {
    double answerUs;  // until the statement's own sync: when the store is answered
    double freeUs;    // until the connection can take the next statement
};

// The server's pipeline: the statement and a sync, then (with `reset`) DISCARD ALL and a sync.
Timing pipeline(PGconn* c, int n, bool reset) {
    const char* update = "update qhq_bench set v = 'x' where k = 1";
    double answered = 0;
    QElapsedTimer all;
    all.start();
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        PQsendQueryParams(c, update, 0, nullptr, nullptr, nullptr, nullptr, 0);
        PQpipelineSync(c);
        if (reset) {
            PQsendQueryParams(c, "DISCARD ALL", 0, nullptr, nullptr, nullptr, nullptr, 0);
            PQpipelineSync(c);
        }
        PQflush(c);
        drainToSync(c);
        answered += double(t.nsecsElapsed());
        if (reset) drainToSync(c);
    }
    return {answered / 1000.0 / n, double(all.nsecsElapsed()) / 1000.0 / n};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    const ServerConfig defaults;
    StatementPolicy policy(defaults.policyStatements, defaults.policyWriteTables,
                           defaults.policyReadTables, defaults.policyFunctions);
    // What the server reads from the catalog at start, for the columns the query names.
    policy.setColumns({QStringLiteral("tkno"), QStringLiteral("tkprice"),
                       QStringLiteral("storeid"), QStringLiteral("ustoreid"),
                       QStringLiteral("tktype")});
    const QString update = QStringLiteral(
        "update tk_i set tkdateu = '2024/05/01' , ustoreid = 'S01' , TKRemark = '門市回收' , "
        "upddate = '2024/05/01 10:05:00' Where tktype = 'B'   and tkno = 'B00001'");
    const QString query = QStringLiteral(
        "select t.tkno, t.tkprice, s.storeid from tk_i t join store s on s.storeid = t.ustoreid "
        "where t.tktype in (select code from xxcode where codetype = 'TKType') order by 1");
    std::printf("statement check (parse tree + policy), default policy, %d runs each\n", n);
    std::printf("  forwarded update (%lld chars): %.1f µs\n", qint64(update.size()),
                perStatementUs(policy, update, n));
    std::printf("  query with join and sub-select (%lld chars): %.1f µs\n", qint64(query.size()),
                perStatementUs(policy, query, n));
    for (const int values : {10, 100, 1000}) {
        QString big = QStringLiteral("insert into tk_i (tktype, tkno) values ");
        for (int i = 0; i < values; ++i)
            big +=
                QStringLiteral("%1('B', 'B%2')").arg(i ? QStringLiteral(", ") : QString()).arg(i);
        const int runs = qMax(3, n / values);
        std::printf("  insert of %d rows (%lld chars): %.1f µs (%.2f µs per 100 chars)\n", values,
                    qint64(big.size()), perStatementUs(policy, big, runs),
                    perStatementUs(policy, big, runs) * 100.0 / double(big.size()));
    }

    // The worst the length limit lets through: the smallest tokens up to the limit.
    QString worst = QStringLiteral("select 1");
    while (worst.size() + 2 <= 32 * 1024) worst += QStringLiteral(",1");
    std::printf("  longest text of the smallest tokens (%lld chars): %.1f ms\n",
                qint64(worst.size()), perStatementUs(policy, worst, 20) / 1000.0);

    if (qEnvironmentVariableIsEmpty("QV_PG_PORT")) {
        std::printf("session reset: skipped (no QV_PG_PORT; run after qv_pg_start)\n");
        return 0;
    }
    PGconn* admin = connectTo("postgres");
    const QByteArray db = "qhq_policy_bench_" + QByteArray::number(qint64(::getpid()));
    exec(admin, ("create database " + db).constData());
    PGconn* c = connectTo(db.constData());
    exec(c, "create table qhq_bench (k int primary key, v text)");
    exec(c, "insert into qhq_bench values (1, 'x')");
    PQenterPipelineMode(c);
    pipeline(c, qMin(n, 1000), true);  // warm up
    const int runs = qMin(n, 5000);
    // Turns of 500 each way, so that a change in the machine's load hits both alike.
    Timing plain{0, 0}, reset{0, 0};
    for (int done = 0; done < runs; done += 500) {
        const Timing a = pipeline(c, 500, false), b = pipeline(c, 500, true);
        plain.answerUs += a.answerUs;
        plain.freeUs += a.freeUs;
        reset.answerUs += b.answerUs;
        reset.freeUs += b.freeUs;
    }
    const double turns = (runs + 499) / 500;
    std::printf("session reset, %d one-row updates on one connection (commits %s):\n", runs,
                qgetenv("QV_PG_FSYNC") == "on" ? "synced" : "not synced");
    std::printf("  statement alone:      answered after %.1f µs, connection free after %.1f µs\n",
                plain.answerUs / turns, plain.freeUs / turns);
    std::printf("  with DISCARD ALL:     answered after %.1f µs, connection free after %.1f µs\n",
                reset.answerUs / turns, reset.freeUs / turns);
    std::printf("  reset cost: %.1f µs per statement of connection time (x %.2f)\n",
                (reset.freeUs - plain.freeUs) / turns, reset.freeUs / plain.freeUs);
    PQfinish(c);
    exec(admin, ("drop database " + db).constData());
    PQfinish(admin);
    return 0;
}
