// Redeems ranges of vouchers through the engine and compares with a bare loop of the same
// statements on the same connection (the row lock's transaction around the select and the
// update: "ratio"), and with the select and update alone ("vs bare"), on SQLite (on disk and
// on tmpfs, where the CPU is the limit) and PostgreSQL stores. With a command server, the same
// range forwarded over one link per range ("forwarded") against the same range local only and
// against one link per voucher ("per-voucher"), with headquarters asked first ("checked",
// against "forwarded") and with headquarters deciding before the store commits ("decided").
// PostgreSQL comes from QV_PG_* (bench/run-voucher).
//
//   voucher_bench [--sqlite-only | --pg-only] [--no-forward] [--no-tmpfs]
//                 [--forwarded-only | --engine-only] [sizes...]
//   sizes default to 1000 10000; --forwarded-only and --engine-only run that range alone (to
//   profile it)

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>

#include "core/globals.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/schema.h"
#include "platform/clock.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "voucher/voucherform.h"

namespace {

constexpr int kWidth = 7;
constexpr qint64 kChunk = 500;
constexpr qint64 kWarm = 100;  // vouchers past the measured range, to warm both paths first
bool gForwardedOnly = false;
bool gEngineOnly = false;

QString number(qint64 i) {
    return QString::number(i).rightJustified(kWidth, u'0');
}

void must(QSqlQuery& q, const QString& sql) {
    if (!q.exec(sql)) {
        std::fprintf(stderr, "%s\n%s\n", qPrintable(sql), qPrintable(q.lastError().text()));
        std::exit(2);
    }
}

// N unused vouchers of each type, numbered 0000001..N, inserted in one statement per type.
void seed(QSqlDatabase db, qint64 n, bool postgres, const QStringList& types) {
    QSqlQuery q(db);
    must(q, "delete from tk_i");
    const QString cols =
        "insert into tk_i (TKType, TKNo, TKBatch, TKPrice, TKDateS, StoreID, UStoreID, DelMark) ";
    for (const QString& type : types) {
        if (postgres) {
            must(q,
                 cols + QStringLiteral(
                            "select '%3', lpad(g::text, %1, '0'), 'B1', 500, '2024-01-15', 'S01', "
                            "'', '' from generate_series(1, %2) g")
                            .arg(kWidth)
                            .arg(n)
                            .arg(type));
        } else {
            must(q,
                 (QStringLiteral("with recursive c(x) as (select 1 union all select x + 1 from c "
                                 "where x < %2) ") +
                  cols +
                  QStringLiteral(
                      "select '%3', substr('0000000000' || x, -%1, %1), 'B1', 500, '2024-01-15', "
                      "'S01', '', '' from c"))
                     .arg(kWidth)
                     .arg(n)
                     .arg(type));
        }
    }
    if (postgres) must(q, "vacuum analyze tk_i");
}

// The engine's statements for vouchers first..last of a type, run as texts with nothing
// around them on the same connection. With `locked`, also the statements that hold the row
// from the read to the change, as the engine runs them.
qint64 bareChunk(QSqlDatabase db, const QString& type, qint64 first, qint64 last,
                 bool locked = false, bool postgres = false) {
    QElapsedTimer t;
    t.start();
    for (qint64 i = first; i <= last; ++i) {
        const QString where =
            " Where tktype = " + QuotStr(type) + "   and tkno = " + QuotStr(number(i));
        if (locked) {
            QSqlQuery begin(db);
            must(begin, postgres ? "BEGIN" : "BEGIN IMMEDIATE");
            if (postgres) {
                QSqlQuery lock(db);
                must(lock, "select tkno from tk_i  " + where + " for update");
            }
        }
        QSqlQuery sel(db);
        sel.setForwardOnly(true);
        must(sel, "select * from tk_i  " + where);
        if (!sel.next()) std::exit(3);
        const QString ustore = sel.value("UStoreID").toString();
        sel.finish();
        if (!ustore.isEmpty()) std::exit(4);
        QSqlQuery upd(db);
        must(upd,
             "update tk_i set tkdateu = '2024-05-01' , ustoreid = 'S09' , TKRemark = '' , upddate "
             "= " +
                 QuotStr(Clock::now().toString("yyyy/MM/dd HH:mm:ss")) + where);
        if (locked) {
            QSqlQuery commit(db);
            must(commit, "COMMIT");
        }
    }
    return t.nsecsElapsed();
}

// One range on the batch page of a form that lives through the whole run, as the clerk's does.
qint64 engineChunk(VoucherForm& form, qint64 first, qint64 last) {
    form.txtTKNoB = number(first);
    form.txtTKNoE = number(last);
    QElapsedTimer t;
    t.start();
    form.cmdExec_Click();
    return t.nsecsElapsed();
}

void setUpForm(VoucherForm& form, const QString& type, const QString& hqPort,
               bool linkPerVoucher = false, bool check = false, bool decide = false) {
    form.FixedLen = kWidth;
    form.linkPerVoucher = linkPerVoucher;
    form.hqCheck.enabled = check;
    form.hqCheck.decide = decide;
    form.page[1] = {type, QStringLiteral("禮券"), "S09", "2024/05/01"};
    if (!hqPort.isEmpty()) {
        form.HQHostIP = "127.0.0.1";
        form.HQPort = hqPort;
    }
}

void checkForm(const VoucherForm& form, qint64 n) {
    if (form.fgList.rows() != n || form.fgList.text(int(n - 1), 0) != QString::number(n) ||
        form.fgList.text(int(n - 1), 10) != QStringLiteral("票券回收")) {
        std::fprintf(stderr, "engine handled %d of %lld vouchers\n", form.fgList.rows(), n);
        std::exit(5);
    }
}

struct Row {
    qint64 n;
    double bare, locked, engine, forwarded, perVoucher, checked, decided;
};

// Bare loop and engine run in alternating chunks of the same size, so both see the same
// machine; with a command server a third, forwarding form takes its turn too.
Row measure(QSqlDatabase db, qint64 n, const QString& hqPort, bool postgres) {
    HeadlessUiHost host;
    setUiHost(&host);
    VoucherForm engine;
    setUpForm(engine, "GIFT", {});
    VoucherForm forwarding;
    setUpForm(forwarding, "FWD", hqPort);
    VoucherForm perVoucher;
    setUpForm(perVoucher, "PERV", hqPort, true);
    VoucherForm checking;
    setUpForm(checking, "CHK", hqPort, false, true);
    VoucherForm deciding;
    setUpForm(deciding, "DEC", hqPort, false, false, true);
    const bool forward = !hqPort.isEmpty() && !gEngineOnly;
    const bool others = !(forward && gForwardedOnly) && !gEngineOnly;
    const bool withEngine = others || gEngineOnly;
    if (others) {
        bareChunk(db, "BARE", n + 1, n + kWarm);
        bareChunk(db, "LOCK", n + 1, n + kWarm, true, postgres);
    }
    if (withEngine) engineChunk(engine, n + 1, n + kWarm);
    if (forward) {
        engineChunk(forwarding, n + 1, n + kWarm);
        if (others) {
            engineChunk(perVoucher, n + 1, n + kWarm);
            engineChunk(checking, n + 1, n + kWarm);
            engineChunk(deciding, n + 1, n + kWarm);
        }
    }
    host.shown.clear();
    qint64 bareNs = 0, lockedNs = 0, engineNs = 0, forwardNs = 0, perVoucherNs = 0, checkNs = 0,
           decideNs = 0;
    for (qint64 first = 1; first <= n; first += kChunk) {
        const qint64 last = std::min(n, first + kChunk - 1);
        if (others) {
            bareNs += bareChunk(db, "BARE", first, last);
            lockedNs += bareChunk(db, "LOCK", first, last, true, postgres);
        }
        if (withEngine) engineNs += engineChunk(engine, first, last);
        if (forward) {
            forwardNs += engineChunk(forwarding, first, last);
            if (others) {
                perVoucherNs += engineChunk(perVoucher, first, last);
                checkNs += engineChunk(checking, first, last);
                decideNs += engineChunk(deciding, first, last);
            }
            host.shown.clear();  // one notice per forwarded voucher: keep the record small
        }
    }
    setUiHost(nullptr);
    if (withEngine) checkForm(engine, n + kWarm);
    if (forward) {
        checkForm(forwarding, n + kWarm);
        if (others) {
            checkForm(perVoucher, n + kWarm);
            checkForm(checking, n + kWarm);
            checkForm(deciding, n + kWarm);
        }
    }
    const auto rate = [n](qint64 ns) { return ns ? n / (ns / 1e9) : 0.0; };
    return {n,
            rate(bareNs),
            rate(lockedNs),
            rate(engineNs),
            rate(forwardNs),
            rate(perVoucherNs),
            rate(checkNs),
            rate(decideNs)};
}

void report(const char* name, const QList<Row>& rows, bool withForward) {
    std::printf("\n%s\n%10s %12s %12s %12s %8s %8s", name, "vouchers", "bare v/s", "locked v/s",
                "engine v/s", "ratio", "vs bare");
    if (withForward)
        std::printf(" %14s %14s %9s %9s %12s %8s %12s %8s", "forwarded v/s", "per-vouch v/s",
                    "vs local", "vs per-v", "checked v/s", "vs fwd", "decided v/s", "vs fwd");
    std::printf("\n");
    for (const Row& r : rows) {
        std::printf("%10lld %12.0f %12.0f %12.0f %8.2f %8.2f", r.n, r.bare, r.locked, r.engine,
                    r.engine / r.locked, r.engine / r.bare);
        if (withForward)
            std::printf(" %14.0f %14.0f %9.2f %9.2f %12.0f %8.2f %12.0f %8.2f", r.forwarded,
                        r.perVoucher, r.forwarded / r.engine, r.forwarded / r.perVoucher, r.checked,
                        r.checked / r.forwarded, r.decided, r.decided / r.forwarded);
        std::printf("\n");
    }
    if (rows.size() > 1) {
        const Row& a = rows.first();
        const Row& b = rows.last();
        std::printf(
            "cost per voucher from %lld to %lld: engine %+.1f%%, locked bare %+.1f%%, bare "
            "%+.1f%%",
            a.n, b.n, (a.engine / b.engine - 1) * 100, (a.locked / b.locked - 1) * 100,
            (a.bare / b.bare - 1) * 100);
        if (withForward) std::printf(", forwarded %+.1f%%", (a.forwarded / b.forwarded - 1) * 100);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// The result grid alone: the cost of a line when the grid already holds 1,000, 10,000 and
// 100,000 lines (numbering, measuring, current row), without any database work.
void gridCost() {
    VoucherForm form;
    const QString line =
        QStringLiteral("禮券\t0012345\tB1\t500\t2024/01/15\tS01\t2024/05/01\tS09\t\t票券回收\t");
    QList<double> nsPerLine;
    QElapsedTimer t;
    for (int block = 1; block <= 100; ++block) {
        t.start();
        for (int i = 0; i < 1000; ++i) form.AddTK(line);
        if (block == 1 || block == 10 || block == 100) nsPerLine << t.nsecsElapsed() / 1000.0;
    }
    std::printf("\nResult grid: ns per line while it grows\n%12s %12s %12s\n%12.0f %12.0f %12.0f\n",
                "lines 1-1k", "9k-10k", "99k-100k", nsPerLine[0], nsPerLine[1], nsPerLine[2]);
    std::fflush(stdout);
}

// A SQLite store in `folder`, each size measured with forwarding to `hqPort` when given
// (headquarters' rows seeded through `hq`).
int sqliteSection(const QString& folder, const char* title, const QList<qint64>& sizes,
                  const QString& hqPort, Connection* hq) {
    QTemporaryDir dir(folder + QStringLiteral("/qv-bench-XXXXXX"));
    if (!dir.isValid()) return 1;
    QList<Row> rows;
    const QString text = createSqliteDatabase(dir.filePath("store.db"));
    if (!gCNT.open(text)) return 1;
    basADODB_SetDBType(&gCNT);
    for (qint64 n : sizes) {
        seed(gCNT.database(), n + kWarm, false,
             {"BARE", "LOCK", "GIFT", "FWD", "PERV", "CHK", "DEC"});
        if (hq) seed(hq->database(), n + kWarm, true, {"FWD", "PERV", "CHK", "DEC"});
        rows << measure(gCNT.database(), n, hq ? hqPort : QString(), false);
        const Row& r = rows.last();
        std::fprintf(stderr, "%s %lld done: engine %.0f, forwarded %.0f v/s\n", title, n, r.engine,
                     r.forwarded);
    }
    gCNT.close();
    report(title, rows, hq != nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QList<qint64> sizes;
    bool withSqlite = true, withPg = true, withForward = true, withTmpfs = true;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--sqlite-only")
            withPg = false;
        else if (arg == "--no-forward")
            withForward = false;
        else if (arg == "--pg-only")
            withSqlite = false;
        else if (arg == "--no-tmpfs")
            withTmpfs = false;
        else if (arg == "--forwarded-only")
            gForwardedOnly = true;
        else if (arg == "--engine-only")
            gEngineOnly = true;
        else
            sizes << arg.toLongLong();
    }
    if (sizes.isEmpty()) sizes = {1000, 10000};
    gCalendar = "YYYY/MM/DD";
    gDateSep = "/";
    gUserID = "bench";

    gridCost();
    // Headquarters (a PostgreSQL database behind qhq-server) serves every store section.
    const auto pg = testsupport::testPg();
    if (!pg)
        std::printf(
            "\nno PostgreSQL (QV_PG_PORT unset): run bench/run-voucher for the PostgreSQL and "
            "forwarded figures\n");
    QString hqDb;
    Connection hq;
    testsupport::HqServerProcess server;
    const bool forwarding = pg && withForward;
    if (forwarding) {
        hqDb = testsupport::createPgDatabase(*pg, "qvb_hq");
        if (!hq.open(testsupport::pgConnectionText(*pg, hqDb))) return 1;
        applySchema(hq, SchemaKind::Headquarters);
        if (!server.start(*pg, hqDb)) {
            std::fprintf(stderr, "qhq-server: %s\n", qPrintable(server.error()));
            return 1;
        }
    }
    const QString hqPort = forwarding ? server.portText() : QString();
    Connection* hqRows = forwarding ? &hq : nullptr;

    if (withSqlite) {
        if (sqliteSection(QDir::tempPath(), "SQLite store (WAL, synchronous=FULL)", sizes, hqPort,
                          hqRows))
            return 1;
        if (withTmpfs && QFileInfo(QStringLiteral("/dev/shm")).isWritable() &&
            sqliteSection(QStringLiteral("/dev/shm"),
                          "SQLite store on tmpfs (/dev/shm: the CPU is the limit)", sizes, hqPort,
                          hqRows))
            return 1;
    }

    if (withPg && pg) {
        const QString storeDb = testsupport::createPgDatabase(*pg, "qvb_store");
        QList<Row> rows;
        if (!gCNT.open(testsupport::pgConnectionText(*pg, storeDb))) return 1;
        applySchema(gCNT, SchemaKind::Store);
        basADODB_SetDBType(&gCNT);
        for (qint64 n : sizes) {
            seed(gCNT.database(), n + kWarm, true,
                 {"BARE", "LOCK", "GIFT", "FWD", "PERV", "CHK", "DEC"});
            if (hqRows) seed(hq.database(), n + kWarm, true, {"FWD", "PERV", "CHK", "DEC"});
            rows << measure(gCNT.database(), n, hqPort, true);
            const Row& r = rows.last();
            std::fprintf(stderr,
                         "postgres %lld done: bare %.0f, locked %.0f, engine %.0f v/s; ratio "
                         "%.2f, vs bare %.2f\n",
                         n, r.bare, r.locked, r.engine, r.engine / r.locked, r.engine / r.bare);
        }
        gCNT.close();
        report(forwarding ? "PostgreSQL store over loopback; forwarded: each change also sent "
                            "to qhq-server"
                          : "PostgreSQL store over loopback",
               rows, forwarding);
        testsupport::dropPgDatabase(*pg, storeDb);
    }
    if (forwarding) {
        server.stop();
        hq.close();
        testsupport::dropPgDatabase(*pg, hqDb);
    }
    return 0;
}
