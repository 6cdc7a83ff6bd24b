// QV318 --reconcile as a user runs it: the real program as a child process, a demo store on
// SQLite, headquarters on the private PostgreSQL behind the real qhq-server.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include "app/demo/demodata.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "platform/usersettings.h"
#include "suite/rights.h"
#include "tests/app/installation.h"
#include "tests/hqlink/hqserver_fixture.h"

namespace {

// The result of one run of the program: `code` is the exit code, or -1 when the process did not
// exit normally. `out` and `err` hold everything it wrote to stdout and stderr.
struct Outcome {
    int code = -1;
    QString out;
    QString err;
};

// Each test gets a fresh temporary installation with a demo store and a rights database on SQLite.
// Headquarters on PostgreSQL is set up only by the tests that call startHeadquarters.
class ReconcileCli : public ::testing::Test {
protected:
    // `pg` may come back empty and is not asserted here. BadArgumentsAreRefused needs no
    // PostgreSQL, and the other tests skip or fail on their own.
    void SetUp() override {
        pg = testsupport::testPg();
        settings = dir.filePath(QStringLiteral("settings"));
        // The test process and every child (see reconcile) share this settings path, so the
        // handoff written by reconcile is the one the child reads.
        qputenv("QV_SUITE_SETTINGS", settings.toUtf8());
        demo::layOutInstallation(dir.path());
        storeText = demo::createStore(dir.filePath(QStringLiteral("DAT/store.db")), 20);
        rightsText = demo::createRights(dir.filePath(QStringLiteral("DAT/rights.db")));
        exe = testsupport::handOverInstallation(QDir(dir.path()), storeText);
        ASSERT_FALSE(exe.isEmpty());
    }
    // The server is stopped and `hq` closed before the drop, because PostgreSQL refuses to drop a
    // database that still has sessions. `hqDb` stays empty when startHeadquarters never ran, so
    // `*pg` is only dereferenced once a database was made.
    void TearDown() override {
        server.stop();
        hq.close();
        if (!hqDb.isEmpty()) testsupport::dropPgDatabase(*pg, hqDb);
        qunsetenv("QV_SUITE_SETTINGS");
    }

    // Headquarters with the demo vouchers, and the store pointed at it.
    void startHeadquarters() {
        hqDb = testsupport::createPgDatabase(*pg, QStringLiteral("qvt_rec_cli"));
        ASSERT_TRUE(hq.open(testsupport::pgConnectionText(*pg, hqDb)));
        // Headquarters gets the same count as createStore in SetUp, so both sides start equal. The
        // first run expects 60 vouchers compared in total and 20 for type CG.
        demo::fillHeadquarters(hq, 20);
        ASSERT_TRUE(server.start(*pg, hqDb)) << server.error().toStdString();
        // Only the host goes into the store. Each run passes the server's port with --port.
        onStore(QStringLiteral("127.0.0.1"));
    }
    // An empty `hqHost` clears the store's headquarters host, which the last check of
    // ExitCodeTellsEqualDifferentOrUnreachable relies on.
    void onStore(const QString& hqHost) {
        Connection cn;
        ASSERT_TRUE(cn.open(storeText));
        demo::setParam(cn, QStringLiteral("TKQHQIP"), hqHost);
    }

    // `args` is taken by value, so prepending --reconcile leaves the caller's list untouched.
    // Without `port`, no --port is passed at all.
    Outcome reconcile(QStringList args, const QString& port = {}) {
        // The menu program's handoff serves one start.
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kCntStr, rightsText);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kUserID,
                           QStringLiteral("clerk"));
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kGrpID,
                           QStringLiteral("CLERK"));
        args.prepend(QStringLiteral("--reconcile"));
        if (!port.isEmpty()) args << QStringLiteral("--port") << port;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_SUITE_SETTINGS"), settings);
        p.setProcessEnvironment(env);
        p.start(exe, args);
        // EXPECT rather than ASSERT, because this helper returns a value and a fatal assertion
        // cannot return from it.
        EXPECT_TRUE(p.waitForFinished(60000));
        // A crash maps to -1, which is apart from the exit codes 0 to 3 the tests check.
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    QTemporaryDir dir;
    // Empty when no PostgreSQL server is available to the tests.
    std::optional<testsupport::PgServer> pg;
    QString settings, storeText, rightsText, exe, hqDb;
    Connection hq;
    testsupport::HqServerProcess server;
};

}  // namespace

// Options refused before anything starts.
TEST_F(ReconcileCli, BadArgumentsAreRefused) {
    // Every case must end with exit code 2, the message on stderr and nothing on stdout. No
    // headquarters is started, so these are refused before any connection is tried. Examples are
    // an 11-character type and a 30-digit --from.
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        {{"--bogus"}, "不明的選項: --bogus"},
        {{"--type"}, "選項缺少值: --type"},
        {{"--type", ""}, "券別 不可空白"},
        {{"--type", "ABCDEFGHIJK"}, "券別 太長"},
        {{"--type", "G\tX"}, "券別 含有控制字元"},
        {{"--from", QString(31, u'9')}, "起號 太長"},
        {{"--to", "1", "--to", "2"}, "選項重複: --to"},
        {{"--port", "70000"}, "連接埠不正確: 70000"},
        {{"--port", "x"}, "連接埠不正確: x"},
        {{"--send-outbox"}, "不明的選項: --send-outbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Outcome r = reconcile(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.says))) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
}

// Equal, then a change at headquarters only, the limits, and headquarters out of reach.
TEST_F(ReconcileCli, ExitCodeTellsEqualDifferentOrUnreachable) {
    // In CI a missing PostgreSQL is a failure. Elsewhere the test is skipped.
    if (!pg) {
        if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI";
        GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";
    }
    startHeadquarters();
    // No options means every type over the whole range. Exit code 0 and a lone summary line mean
    // nothing differs, while progress per type goes to stderr.
    Outcome r = reconcile({}, server.portText());
    EXPECT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("比對 60 張，不一致 0 張，待傳總部 0 張\n"));
    EXPECT_TRUE(r.err.contains(QStringLiteral("比對中: 券別 CG 20 張"))) << r.err.toStdString();

    // Redeemed while headquarters was down: the change waits in the outbox, no difference.
    {
        Connection cn;
        ASSERT_TRUE(cn.open(storeText));
        const QString where = QStringLiteral(" Where tktype = 'GC500'   and tkno = '00000003'");
        const QString change =
            QStringLiteral("update tk_i set tkdateu = '2024-05-01' , ustoreid = 'S001'") + where;
        cn.execute(change);
        // The single quotes inside the statement are doubled so it fits in an SQL string literal.
        // The store now says redeemed and headquarters unused, but the pending outbox entry makes
        // the row "待傳總部" instead of a difference, so the exit code stays 0.
        cn.execute(QStringLiteral("insert into tk_outbox (TKType, TKNo, Statement) values "
                                  "('GC500', '00000003', '%1')")
                       .arg(QString(change).replace(u'\'', QStringLiteral("''"))));
        r = reconcile({}, server.portText());
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(
            QStringLiteral("GC500\t00000003\t已回收\t2024/05/01\tS001\t未使用\t\t\t待傳總部\n")))
            << r.out.toStdString();
        EXPECT_TRUE(r.out.endsWith(QStringLiteral("比對 60 張，不一致 0 張，待傳總部 1 張\n")));
        // Sent: headquarters runs the statement, the entry goes.
        hq.execute(change);
        cn.execute(QStringLiteral("delete from tk_outbox"));
        r = reconcile({}, server.portText());
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, QStringLiteral("比對 60 張，不一致 0 張，待傳總部 0 張\n"));
    }

    // A change made only at headquarters gives exit code 1. The output has the header, one row
    // with empty store columns, the summary, and an empty last element from the closing newline.
    hq.execute(
        QStringLiteral("update tk_i set UStoreID = 'S003', TKDateU = '2024-05-02' "
                       "where tktype = 'CG' and tkno = '00000007'"));
    r = reconcile({}, server.portText());
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_EQ(r.out.split(u'\n'),
              (QStringList{"券別\t券號\t門市狀態\t門市使用日\t門市回收單位\t總部狀態\t總部使用日\t"
                           "總部回收單位\t說明",
                           "CG\t00000007\t未使用\t\t\t已回收\t2024/05/02\tS003\t不一致",
                           "比對 60 張，不一致 1 張，待傳總部 0 張", ""}));

    // Numbers padded to the store's fixed length, bounds inclusive.
    const struct {
        QStringList args;
        int code;
        const char* summary;
    } limits[] = {
        {{"--type", "CG", "--from", "7", "--to", "7"}, 1, "比對 1 張，不一致 1 張"},
        {{"--type", "CG", "--from", "8"}, 0, "比對 13 張，不一致 0 張"},
        {{"--from", "1", "--to", "6"}, 0, "比對 18 張，不一致 0 張"},
        {{"--type", "GC100"}, 0, "比對 20 張，不一致 0 張"},
    };
    // Worked counts for the table above. CG 7..7 is the single differing voucher, so code 1. CG
    // from 8 runs 00000008..00000020, which is 13 vouchers without the difference. 1..6 over three
    // types is 18. GC100 alone is 20.
    for (const auto& c : limits) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        r = reconcile(c.args, server.portText());
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QString::fromUtf8(c.summary))) << r.out.toStdString();
    }
    // Refused once the store's settings are known.
    r = reconcile({"--from", "9", "--to", "3"}, server.portText());
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("起號 00000009 大於迄號 00000003")));
    r = reconcile({"--type", "NOPE"}, server.portText());
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("沒有券別 NOPE 的票券"))) << r.err.toStdString();

    // Nobody listening: no verdict, a distinct code.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const QString closed = QString::number(probe.serverPort());
    probe.close();
    r = reconcile({}, closed);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.contains(QStringLiteral("無法連線到總部系統主機 127.0.0.1:") + closed))
        << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());

    // No headquarters host set.
    onStore(QString());
    r = reconcile({}, server.portText());
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.contains(QStringLiteral("未設定總部主機"))) << r.err.toStdString();
}

// Where headquarters decides, a voucher free here that headquarters holds for this store (the
// store died between headquarters' answer and its COMMIT) gets headquarters' state; another
// store's stays a difference, and so does this store's without the mode.
TEST_F(ReconcileCli, WhereHeadquartersDecidesTheStoresOwnRedemptionsAreBroughtInLine) {
    if (!pg) {
        if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI";
        GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";
    }
    startHeadquarters();
    // CG 7 is held at headquarters by S001, this store, and CG 8 by S003, another store.
    hq.execute(
        QStringLiteral("update tk_i set UStoreID = 'S001', TKDateU = '2024-05-02' "
                       "where tktype = 'CG' and tkno = '00000007'"));
    hq.execute(
        QStringLiteral("update tk_i set UStoreID = 'S003', TKDateU = '2024-05-03' "
                       "where tktype = 'CG' and tkno = '00000008'"));
    // The row is left without its verdict column, so the same text can be checked against both
    // verdicts.
    const QString own = QStringLiteral("CG\t00000007\t未使用\t\t\t已回收\t2024/05/02\tS001\t");
    const QString other =
        QStringLiteral("CG\t00000008\t未使用\t\t\t已回收\t2024/05/03\tS003\t不一致\n");
    // Without the mode, both vouchers are differences.
    Outcome r = reconcile({}, server.portText());
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(own + QStringLiteral("不一致\n"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("比對 60 張，不一致 2 張，待傳總部 0 張\n")));

    {
        Connection cn;
        ASSERT_TRUE(cn.open(storeText));
        demo::setParam(cn, QStringLiteral("TKQHQDecide"), QStringLiteral("Y"));
    }
    // In the mode, only this store's voucher is corrected. The other store's voucher is still a
    // difference, so the exit code stays 1 and the summary gains a corrected count.
    r = reconcile({}, server.portText());
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(own + QStringLiteral("已依總部補正\n"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(other)) << r.out.toStdString();
    EXPECT_TRUE(r.out.endsWith(
        QStringLiteral("比對 60 張，不一致 1 張，待傳總部 0 張，已依總部補正 1 張\n")));
    // The correction was written into the store, so a later run no longer lists CG 7 and the
    // summary has no corrected count.
    r = reconcile({}, server.portText());
    EXPECT_FALSE(r.out.contains(QStringLiteral("00000007"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("比對 60 張，不一致 1 張，待傳總部 0 張\n")));
}
