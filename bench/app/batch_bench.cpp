// A batch from a file against the same range through the engine.
//
//   batch_bench [--disk] [--pg] [--rounds R] [sizes...]  (default sizes 1000 10000, 3 rounds)
//
// Lays out a demo installation (on /dev/shm, or in TMPDIR with --disk) with a SQLite store of
// N vouchers per type, and times two child processes, taking turns, each on a fresh copy of
// the store: `QV318 --batch LIST --out FILE` redeeming N numbers of GC500 from a list (this
// executable copied in as QV318, so it runs the real program), and this executable redeeming
// the same numbers as a range of the engine (VoucherForm::cmdExec_Click) after the same start
// sequence (the same copy, told by QV_BENCH_RANGE). Both are timed from start to exit, and
// their loops alone as each reports them, and the processor time each child used (steadier
// than the clock on a shared machine); "batch ÷ range" is the batch's speed over the range's.
// --pg (with a PostgreSQL from scripts/lib.sh's qv_pg_start) adds a PostgreSQL store and the
// SQLite store forwarding every change to qhq-server.
#include <sys/resource.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>

#include "app/demo/demodata.h"
#include "app/program.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/runerror.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/params.h"
#include "db/schema.h"
#include "hqlink/tcplink.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"
#include "suite/rights.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "voucher/hqcheck.h"
#include "voucher/voucherform.h"
#include "voucher/voucherno.h"

namespace {

constexpr int kFirst = demo::kPerType + 1;

void say(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The range child: the program's start sequence without a window, then one range of the
// engine as the window's second page runs it. Prints "range MS".
int rangeChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    HeadlessUiHost host;
    setUiHost(&host);
    SingleInstance instance(SingleInstance::lockPathFor(
        sysinfo::programDir(), sysinfo::programBaseName() + QStringLiteral("-range")));
    if (prepareStart(instance)) return 3;
    gTCPWaitSec = 10;
    gTCPEndChar = QString(QChar(3));
    LoadTCPSettings();
    VoucherForm form;
    QString hqHost;
    if (getParamValue(QStringLiteral("TKQHQIP"), hqHost)) form.HQHostIP = hqHost.toUpper();
    LoadTCPStoreParams();
    form.HQPort = qEnvironmentVariable("QV_BENCH_PORT", QStringLiteral("3504"));
    form.hqCheck = HqCheckSettings::fromParams();
    QString fixedLens;
    form.FixedLen =
        getParamValue(QStringLiteral("TKFixedLens"), fixedLens) ? int(leadingNumber(fixedLens)) : 0;
    form.OpMode = VoucherForm::Redeem;
    form.page[1].txtTKType = QStringLiteral("GC500");
    form.page[1].txtTKDscp = QStringLiteral("五百元禮券");
    form.page[1].txtUStoreID = QString::fromLatin1(demo::kStoreID);
    form.page[1].txtTKDateU = DBDateDisp(Clock::today());
    form.txtTKNoB = QString::number(kFirst);
    form.txtTKNoE = QString::number(kFirst - 1 + qEnvironmentVariableIntValue("QV_BENCH_RANGE"));
    QElapsedTimer t;
    t.start();
    form.cmdExec_Click();
    const qint64 ms = t.elapsed();
    say(QStringLiteral("range %1 %2").arg(ms).arg(form.fgList.rows()));
    setUiHost(nullptr);
    return 0;
}

struct Install {
    QString root, program, rightsText, list, out;

    void handOff() const {
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kCntStr, rightsText);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kUserID,
                           QStringLiteral("super"));
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kGrpID,
                           QStringLiteral("SUPER"));
    }
};

// One kind of store: its connection text, how it is made fresh before each run, and the
// headquarters port when changes are forwarded.
struct Mode {
    QString name;
    QString storeText;
    std::function<void()> fresh;
    QString hqPort;
};

struct Run {
    double wallMs = -1;
    double loopMs = -1;
    double cpuMs = -1;  // the child's own processor time, user and system
    QString says;
};

// `range` > 0: the program runs that range instead of a batch.
Run runChild(const Install& inst, const Mode& mode, int range) {
    mode.fresh();
    inst.handOff();
    UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("ADOCntStr"),
                       QString::fromLatin1(demo::kApid), mode.storeText);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList args;
    if (range > 0) {
        env.insert(QStringLiteral("QV_BENCH_RANGE"), QString::number(range));
        if (!mode.hqPort.isEmpty()) env.insert(QStringLiteral("QV_BENCH_PORT"), mode.hqPort);
    } else {
        args << QStringLiteral("--batch") << inst.list << QStringLiteral("--out") << inst.out;
        if (!mode.hqPort.isEmpty()) args << QStringLiteral("--port") << mode.hqPort;
    }
    p.setProcessEnvironment(env);
    const auto childrenCpuMs = [] {
        rusage u{};
        getrusage(RUSAGE_CHILDREN, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    const double cpuBefore = childrenCpuMs();
    QElapsedTimer t;
    t.start();
    p.start(inst.program, args);
    if (!p.waitForFinished(1800000)) return {};
    Run r;
    r.wallMs = t.nsecsElapsed() / 1e6;
    r.cpuMs = childrenCpuMs() - cpuBefore;
    r.says = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    if (p.exitCode() != 0) {
        r.wallMs = -1;
        return r;
    }
    static const QRegularExpression rangeSays(QStringLiteral("range (\\d+) (\\d+)"));
    static const QRegularExpression batchSays(QStringLiteral("，([0-9.]+) 秒"));
    if (const auto m = rangeSays.match(r.says); m.hasMatch())
        r.loopMs = m.captured(1).toDouble();
    else if (const auto b = batchSays.match(r.says); b.hasMatch())
        r.loopMs = b.captured(1).toDouble() * 1000;
    return r;
}

double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

void pgAdmin(const testsupport::PgServer& pg, const QStringList& statements) {
    const QString name = QStringLiteral("batch_bench_admin");
    {
        QSqlDatabase db = testsupport::openPgDatabase(pg, QStringLiteral("postgres"), name);
        QSqlQuery q(db);
        for (const QString& sql : statements)
            if (!q.exec(sql)) throw std::runtime_error(q.lastError().text().toStdString());
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

int parent(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool disk = false;
    bool withPg = false;
    int rounds = 3;
    QList<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--disk")
            disk = true;
        else if (a == "--pg")
            withPg = true;
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else
            sizes << std::max(1, a.toInt());
    }
    if (sizes.isEmpty()) sizes = {1000, 10000};
    const int most = *std::max_element(sizes.cbegin(), sizes.cend());
    // The demo's first 2,000 of a type are partly redeemed and voided: both runs take the
    // unused numbers after them.
    const int count = kFirst - 1 + most;

    const QString base = !disk && QDir(QStringLiteral("/dev/shm")).exists()
                             ? QStringLiteral("/dev/shm")
                             : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/qv-batch-bench-XXXXXX"));
    qputenv("QV_SUITE_SETTINGS", dir.filePath(QStringLiteral("settings")).toUtf8());
    Install inst;
    inst.root = dir.path();
    demo::layOutInstallation(inst.root);
    inst.rightsText = demo::createRights(dir.filePath(QStringLiteral("DAT/rights.db")));
    UserSettings::save(handoff::kApp, handoff::kSection, handoff::kAPID,
                       QString::fromLatin1(demo::kApid));
    UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"),
                       QString::fromLatin1(demo::kApid), QString());
    inst.program = dir.filePath(QStringLiteral("bin/QV318"));
    if (!QFile::copy(QCoreApplication::applicationFilePath(), inst.program)) {
        say(QStringLiteral("cannot copy the program to ") + inst.program);
        return 1;
    }
    inst.out = dir.filePath(QStringLiteral("out.csv"));

    // A SQLite store: a template copied before each run.
    const QString live = dir.filePath(QStringLiteral("DAT/store.db"));
    const QString templ = dir.filePath(QStringLiteral("DAT/template.db"));
    const QString sqliteText = QString(demo::createStore(templ, count)).replace(templ, live);
    const auto freshSqlite = [=] {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(live + QLatin1String(suffix));
        QFile::copy(templ, live);
    };
    QList<Mode> modes{{disk ? QStringLiteral("SQLite on disk (") + base + u')'
                            : QStringLiteral("SQLite on tmpfs"),
                       sqliteText, freshSqlite, QString()}};

    // With PostgreSQL (QV_PG_* as scripts/lib.sh's qv_pg_start sets them): a PostgreSQL store
    // made afresh from a template database, and the SQLite store forwarding every change to
    // qhq-server (headquarters' vouchers made free again before each run).
    std::optional<testsupport::PgServer> pg;
    testsupport::HqServerProcess server;
    Connection hq;
    QString pgTempl, pgLive, hqDb;
    if (withPg) {
        pg = testsupport::testPg();
        if (!pg) {
            say(QStringLiteral("--pg needs QV_PG_HOST, QV_PG_PORT, QV_PG_USER, QV_PG_PASSWORD"));
            return 1;
        }
        pgTempl = testsupport::createPgDatabase(*pg, QStringLiteral("qvb_batch_tmpl"));
        pgLive = pgTempl + QStringLiteral("_live");
        {
            Connection cn;
            if (!cn.open(testsupport::pgConnectionText(*pg, pgTempl))) return 1;
            applySchema(cn, SchemaKind::Store);
            demo::fillStore(cn, count);
        }
        const testsupport::PgServer pgs = *pg;
        modes << Mode{
            QStringLiteral("PostgreSQL store"), testsupport::pgConnectionText(pgs, pgLive),
            [=] {
                pgAdmin(pgs, {QStringLiteral("DROP DATABASE IF EXISTS \"%1\"").arg(pgLive),
                              QStringLiteral("CREATE DATABASE \"%1\" TEMPLATE \"%2\"")
                                  .arg(pgLive, pgTempl)});
            },
            QString()};
        hqDb = testsupport::createPgDatabase(*pg, QStringLiteral("qvb_batch_hq"));
        if (!hq.open(testsupport::pgConnectionText(*pg, hqDb))) return 1;
        demo::fillHeadquarters(hq, count);
        if (!server.start(*pg, hqDb)) {
            say(QStringLiteral("qhq-server: ") + server.error());
            return 1;
        }
        // Its own template: the local SQLite runs must not forward.
        const QString fwd = dir.filePath(QStringLiteral("DAT/fwd.db"));
        const QString fwdTempl = dir.filePath(QStringLiteral("DAT/fwd-template.db"));
        QFile::copy(templ, fwdTempl);
        const QString forwardedText = QString(sqliteText).replace(live, fwd);
        {
            Connection cn;
            if (!cn.open(QString(sqliteText).replace(live, fwdTempl))) return 1;
            demo::setParam(cn, QStringLiteral("TKQHQIP"), QStringLiteral("127.0.0.1"));
        }
        Connection* hqp = &hq;
        modes << Mode{QStringLiteral("SQLite forwarded to qhq-server"), forwardedText,
                      [=] {
                          for (const char* suffix : {"", "-wal", "-shm", "-journal"})
                              QFile::remove(fwd + QLatin1String(suffix));
                          QFile::copy(fwdTempl, fwd);
                          hqp->execute(QStringLiteral(
                              "update tk_i set tkdateu = NULL, ustoreid = '', upddate = NULL "
                              "where tkno >= '00002001'"));
                      },
                      server.portText()};
    }

    say(QStringLiteral("%1 rounds, each size alternating range and batch; batch ÷ range is the "
                       "batch's speed over the range's")
            .arg(rounds));
    say(
        QStringLiteral("store | vouchers | range v/s (loop) | batch v/s (loop) | batch ÷ range | "
                       "range s (process) | batch s (process) | batch ÷ range | range CPU s | "
                       "batch CPU s | batch ÷ range"));
    for (const Mode& mode : modes) {
        for (int n : sizes) {
            QByteArray list;
            for (int i = kFirst; i < kFirst + n; ++i)
                list += "GC500," + QByteArray::number(i) + "\n";
            inst.list = dir.filePath(QStringLiteral("list-%1.csv").arg(n));
            QFile f(inst.list);
            if (!f.open(QIODevice::WriteOnly) || f.write(list) != list.size()) return 1;
            f.close();
            // Warm-up: the program's files in the page cache.
            runChild(inst, mode, 1);
            QList<double> rangeLoop, batchLoop, rangeWall, batchWall, rangeCpu, batchCpu;
            for (int r = 0; r < rounds; ++r) {
                // Taking turns which goes first: neither always follows the other's aftermath.
                Run a, b;
                if (r % 2 == 0) {
                    a = runChild(inst, mode, n);
                    b = runChild(inst, mode, 0);
                } else {
                    b = runChild(inst, mode, 0);
                    a = runChild(inst, mode, n);
                }
                if (a.wallMs < 0 || b.wallMs < 0 || a.loopMs <= 0 || b.loopMs <= 0) {
                    say(QStringLiteral("a run failed:\n") + a.says + u'\n' + b.says);
                    return 1;
                }
                rangeLoop << a.loopMs;
                batchLoop << b.loopMs;
                rangeWall << a.wallMs;
                batchWall << b.wallMs;
                rangeCpu << a.cpuMs;
                batchCpu << b.cpuMs;
            }
            const double rl = median(rangeLoop), bl = median(batchLoop);
            const double rw = median(rangeWall), bw = median(batchWall);
            const double rc = median(rangeCpu), bc = median(batchCpu);
            say(QStringLiteral("%1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 | %11")
                    .arg(mode.name)
                    .arg(n)
                    .arg(n / (rl / 1000), 0, 'f', 0)
                    .arg(n / (bl / 1000), 0, 'f', 0)
                    .arg(rl / bl, 0, 'f', 2)
                    .arg(rw / 1000, 0, 'f', 2)
                    .arg(bw / 1000, 0, 'f', 2)
                    .arg(rw / bw, 0, 'f', 2)
                    .arg(rc / 1000, 0, 'f', 2)
                    .arg(bc / 1000, 0, 'f', 2)
                    .arg(rc / bc, 0, 'f', 2));
        }
    }
    server.stop();
    hq.close();
    if (pg) {
        pgAdmin(*pg, {QStringLiteral("DROP DATABASE IF EXISTS \"%1\"").arg(pgLive)});
        testsupport::dropPgDatabase(*pg, pgTempl);
        testsupport::dropPgDatabase(*pg, hqDb);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (QFileInfo(QString::fromLocal8Bit(argv[0])).fileName() == u"QV318")
        return qEnvironmentVariableIsSet("QV_BENCH_RANGE") ? rangeChild(argc, argv)
                                                           : runProgram(argc, argv);
    return parent(argc, argv);
}
