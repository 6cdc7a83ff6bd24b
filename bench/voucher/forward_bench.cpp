// Single vouchers forwarded live, one change and one forward each, no range: through the
// engine call alone (each greets its own link) and through Enter in the number box (the
// clerk's path). SQLite store on disk (WAL, synchronous=FULL), headquarters PostgreSQL behind
// qhq-server; PostgreSQL comes from QV_PG_* (bench/run-forward, which runs this program
// built from two revisions in turns). The source builds against earlier revisions as well:
// it uses only what the engine has long offered.
//
//   forward_bench [--server PATH] [n]   n vouchers a path (default 1000); --server: another
//                                       build of qhq-server
//
// Prints one line: vouchers a second and the store program's CPU microseconds a voucher,
// "engine v/s X enter v/s Y engine cpu-us A enter cpu-us B".

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>
#include <ctime>

#include "core/globals.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/schema.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "voucher/voucherform.h"

namespace {

constexpr int kWidth = 7;
constexpr qint64 kWarm = 50;

void must(QSqlQuery& q, const QString& sql) {
    if (!q.exec(sql)) {
        std::fprintf(stderr, "%s\n%s\n", qPrintable(sql), qPrintable(q.lastError().text()));
        std::exit(2);
    }
}

QString number(qint64 i) {
    return QString::number(i).rightJustified(kWidth, u'0');
}

void seed(QSqlDatabase db, qint64 n, const QString& type) {
    QSqlQuery q(db);
    must(q, QStringLiteral("delete from tk_i where TKType = '%1'").arg(type));
    db.transaction();
    q.prepare(
        "insert into tk_i (TKType, TKNo, TKBatch, TKPrice, StoreID, UStoreID, DelMark) "
        "values (?, ?, 'B1', 500, 'S01', '', '')");
    for (qint64 i = 1; i <= n; ++i) {
        q.addBindValue(type);
        q.addBindValue(number(i));
        if (!q.exec()) {
            std::fprintf(stderr, "%s\n", qPrintable(q.lastError().text()));
            std::exit(2);
        }
    }
    db.commit();
}

// The store program's own CPU time (its threads, not the server's or the databases').
qint64 cpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Spent {
    qint64 wallNs = 0;
    qint64 cpuNs = 0;
    Spent& operator+=(const Spent& o) {
        wallNs += o.wallNs;
        cpuNs += o.cpuNs;
        return *this;
    }
};

template <typename Work>
Spent timed(Work work) {
    const qint64 cpu = cpuNs();
    QElapsedTimer t;
    t.start();
    work();
    return {t.nsecsElapsed(), cpuNs() - cpu};
}

// Vouchers first..last of the type, each on its own.
Spent viaEngine(VoucherForm& form, const QString& type, qint64 first, qint64 last) {
    return timed([&] {
        for (qint64 i = first; i <= last; ++i)
            form.TKExec(type, type, number(i), QString(), "2024/05/01", "S09");
    });
}

Spent viaEnter(VoucherForm& form, qint64 first, qint64 last) {
    return timed([&] {
        for (qint64 i = first; i <= last; ++i) {
            form.txtTKNo = number(i);
            form.txtTKNo_KeyDown(13);
        }
    });
}

void expect(HeadlessUiHost& host, qint64 n) {
    const QStringList shown = host.messages();
    if (shown.size() != n || shown.count(QStringLiteral("成功修改票券記錄")) != n) {
        std::fprintf(stderr, "%lld of %lld forwarded (%s)\n",
                     qint64(shown.count(QStringLiteral("成功修改票券記錄"))), n,
                     qPrintable(shown.value(0)));
        std::exit(3);
    }
    host.shown.clear();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 n = 1000;
    testsupport::HqServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--server" && i + 1 < argc)
            options.executable = QString::fromLocal8Bit(argv[++i]);
        else
            n = arg.toLongLong();
    }
    gCalendar = "YYYY/MM/DD";
    gDateSep = "/";
    gUserID = "bench";
    gTCPWaitSec = 10;

    const auto pg = testsupport::testPg();
    if (!pg) {
        std::printf("no PostgreSQL (QV_PG_PORT unset): run bench/run-forward\n");
        return 1;
    }
    const QString hqDb = testsupport::createPgDatabase(*pg, "qvf_hq");
    Connection hq;
    if (!hq.open(testsupport::pgConnectionText(*pg, hqDb))) return 1;
    applySchema(hq, SchemaKind::Headquarters);
    testsupport::HqServerProcess server;
    if (!server.start(*pg, hqDb, options)) {
        std::fprintf(stderr, "qhq-server: %s\n", qPrintable(server.error()));
        return 1;
    }
    QTemporaryDir dir;
    if (!gCNT.open(createSqliteDatabase(dir.filePath("store.db")))) return 1;
    basADODB_SetDBType(&gCNT);
    for (const char* type : {"ENG", "KEY"}) {
        seed(gCNT.database(), n + kWarm, type);
        seed(hq.database(), n + kWarm, type);
    }

    HeadlessUiHost host;
    setUiHost(&host);
    Spent engine, enter;
    {
        VoucherForm form;
        form.HQHostIP = "127.0.0.1";
        form.HQPort = server.portText();
        form.FixedLen = kWidth;
        form.page[0] = {"KEY", QStringLiteral("禮券"), "S09", "2024/05/01"};
        // Warm both paths, then take turns in halves so both see the same machine.
        viaEngine(form, "ENG", n + 1, n + kWarm);
        viaEnter(form, n + 1, n + kWarm);
        expect(host, 2 * kWarm);
        const qint64 half = n / 2;
        engine = viaEngine(form, "ENG", 1, half);
        enter = viaEnter(form, 1, half);
        engine += viaEngine(form, "ENG", half + 1, n);
        enter += viaEnter(form, half + 1, n);
        expect(host, 2 * n);
    }  // the form removes its sent entries while the store is open
    setUiHost(nullptr);
    std::printf("engine v/s %.1f enter v/s %.1f engine cpu-us %.0f enter cpu-us %.0f\n",
                n / (engine.wallNs / 1e9), n / (enter.wallNs / 1e9), engine.cpuNs / 1e3 / n,
                enter.cpuNs / 1e3 / n);
    std::fflush(stdout);
    gCNT.close();
    server.stop();
    hq.close();
    testsupport::dropPgDatabase(*pg, hqDb);
    return 0;
}
