// The outbox against the real command server: draining N waiting changes against forwarding
// the same changes live (each with its own connection, as a single voucher without a kept
// link), and what a sending with nothing waiting costs (the timer's and the clerk's F9; a live
// forward learns whether others wait from its own entry). The store is SQLite or PostgreSQL,
// headquarters PostgreSQL behind qhq-server; PostgreSQL comes from QV_PG_* (bench/run-outbox).
//
//   outbox_bench [--links=N] [sizes...]   sizes default to 1000 10000; --links sets the
//                                         sending's links (default: the setting, 3)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdio>

#include "core/globals.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/schema.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "voucher/voucherform.h"

namespace {

constexpr int kWidth = 7;
int gLinks = 0;

void must(QSqlQuery& q, const QString& sql) {
    if (!q.exec(sql)) {
        std::fprintf(stderr, "%s\n%s\n", qPrintable(sql), qPrintable(q.lastError().text()));
        std::exit(2);
    }
}

// Vouchers 0000001..n of one type, unused.
void seed(QSqlDatabase db, qint64 n, const QString& type) {
    QSqlQuery q(db);
    must(q, QStringLiteral("delete from tk_i where TKType = '%1'").arg(type));
    db.transaction();
    q.prepare(
        "insert into tk_i (TKType, TKNo, TKBatch, TKPrice, StoreID, UStoreID, DelMark) "
        "values (?, ?, 'B1', 500, 'S01', '', '')");
    for (qint64 i = 1; i <= n; ++i) {
        q.addBindValue(type);
        q.addBindValue(QString::number(i).rightJustified(kWidth, u'0'));
        if (!q.exec()) {
            std::fprintf(stderr, "%s\n", qPrintable(q.lastError().text()));
            std::exit(2);
        }
    }
    db.commit();
}

QString closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return QString::number(s.serverPort());
}

// Redeems 1..n of the type; nanoseconds.
qint64 redeem(VoucherForm& form, const QString& type, qint64 n) {
    QElapsedTimer t;
    t.start();
    for (qint64 i = 1; i <= n; ++i)
        form.TKExec(type, type, QString::number(i).rightJustified(kWidth, u'0'), QString(),
                    "2024/05/01", "S09");
    return t.nsecsElapsed();
}

struct Row {
    qint64 n;
    double live, drain, checkUs, forwardUs;
};

Row measure(qint64 n, const QString& hqPort, Connection& hq) {
    HeadlessUiHost host;
    setUiHost(&host);
    VoucherForm form;
    form.HQHostIP = "127.0.0.1";
    form.outbox.links = gLinks;
    seed(gCNT.database(), n, "LIVE");
    seed(gCNT.database(), n, "HELD");
    seed(hq.database(), n, "LIVE");
    seed(hq.database(), n, "HELD");

    // Live: every change connects and is sent at once.
    form.HQPort = hqPort;
    const qint64 liveNs = redeem(form, "LIVE", n);
    host.shown.clear();
    // Held: headquarters down, every change waits; then one drain sends them all.
    form.HQPort = closedPort();
    redeem(form, "HELD", n);
    host.shown.clear();
    if (form.outbox.count() != n) {
        std::fprintf(stderr, "outbox holds %lld of %lld\n", form.outbox.count(), n);
        std::exit(2);
    }
    form.HQPort = hqPort;
    QElapsedTimer t;
    t.start();
    QString why;
    if (!form.sendOutbox(&why)) {
        std::fprintf(stderr, "drain: %s\n", qPrintable(why));
        std::exit(2);
    }
    const qint64 drainNs = t.nsecsElapsed();
    // A sending with nothing waiting.
    TcpLink link;
    const int checks = 2000;
    t.restart();
    for (int i = 0; i < checks; ++i) form.outbox.sendWaiting(link, "QHQ ");
    const double checkUs = t.nsecsElapsed() / 1e3 / checks;
    setUiHost(nullptr);
    return {n, n / (liveNs / 1e9), n / (drainNs / 1e9), checkUs, liveNs / 1e3 / n};
}

void report(const char* name, const QList<Row>& rows) {
    std::printf("\n%s\n%10s %12s %12s %8s %14s %14s %8s\n", name, "changes", "live ch/s",
                "drain ch/s", "ratio", "check us", "forward us", "check %");
    for (const Row& r : rows)
        std::printf("%10lld %12.0f %12.0f %8.2f %14.1f %14.1f %7.2f%%\n", r.n, r.live, r.drain,
                    r.drain / r.live, r.checkUs, r.forwardUs, r.checkUs / r.forwardUs * 100);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QList<qint64> sizes;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg.startsWith("--links="))
            gLinks = arg.mid(8).toInt();
        else
            sizes << arg.toLongLong();
    }
    if (sizes.isEmpty()) sizes = {1000, 10000};
    gCalendar = "YYYY/MM/DD";
    gDateSep = "/";
    gUserID = "bench";
    gTCPWaitSec = 10;

    const auto pg = testsupport::testPg();
    if (!pg) {
        std::printf("no PostgreSQL (QV_PG_PORT unset): run bench/run-outbox\n");
        return 1;
    }
    const QString hqDb = testsupport::createPgDatabase(*pg, "qvb_hq");
    Connection hq;
    if (!hq.open(testsupport::pgConnectionText(*pg, hqDb))) return 1;
    applySchema(hq, SchemaKind::Headquarters);
    testsupport::HqServerProcess server;
    if (!server.start(*pg, hqDb)) {
        std::fprintf(stderr, "qhq-server: %s\n", qPrintable(server.error()));
        return 1;
    }
    QTemporaryDir dir;
    for (const bool postgres : {false, true}) {
        QString storeDb;
        if (postgres) {
            storeDb = testsupport::createPgDatabase(*pg, "qvb_store");
            if (!gCNT.open(testsupport::pgConnectionText(*pg, storeDb))) return 1;
            applySchema(gCNT, SchemaKind::Store);
        } else if (!gCNT.open(createSqliteDatabase(dir.filePath("store.db")))) {
            return 1;
        }
        basADODB_SetDBType(&gCNT);
        QList<Row> rows;
        for (qint64 n : sizes) {
            rows << measure(n, server.portText(), hq);
            std::fprintf(stderr, "%s %lld done\n", postgres ? "postgres" : "sqlite", n);
        }
        gCNT.close();
        if (postgres) testsupport::dropPgDatabase(*pg, storeDb);
        report(postgres ? "PostgreSQL store, qhq-server on loopback"
                        : "SQLite store (WAL, synchronous=FULL), qhq-server on loopback",
               rows);
    }
    server.stop();
    hq.close();
    testsupport::dropPgDatabase(*pg, hqDb);
    return 0;
}
