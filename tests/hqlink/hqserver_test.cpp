/*
 * Runs the headquarters server end to end against PostgreSQL: one server for the suite on a fresh
 * database holding tk_i, reached through the store program's TCP link functions or through
 * RawClient, which writes frames byte for byte. Tests that need other settings start their own
 * HqServerProcess on the same database, ending with the test. Answers are checked by position:
 * four bytes of tag, six of command name, two of status and six of count. So mid(4, 8) is name and
 * status, mid(10, 2) the status and mid(18) the body, as "n;7" in "QHQ SELECT00000001n;7". Each
 * test begins with QV_REQUIRE_PG, which gives it the pg used below.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <csignal>

#include "core/globals.h"
#include "hqlink/tcplink.h"
#include "platform/codepage.h"
#include "platform/gridmodel.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"

namespace {

// The byte that ends every frame; RawClient frames are sent with it appended, or without it on
// purpose.
const QByteArray kEnd("\x03", 1);
const QString kTag = QStringLiteral("QHQ ");

// The headquarters voucher table as the stores' statements expect it.
const char* const kCreateTkI =
    "create table tk_i (RNo serial primary key, CSNO varchar(20), TKBatch varchar(20), "
    "TKType varchar(10), TKNo varchar(30), TKPrice numeric(12,2), TKDateS date, TKDateU date, "
    "TKDateE date, CheckNo varchar(20), StoreID varchar(10), DelMark varchar(1), "
    "UStoreID varchar(10), EStoreID varchar(10), TKRemark varchar(100), FileDate timestamp, "
    "UpdDate timestamp, unique (TKType, TKNo))";

using testsupport::Db;
using testsupport::openPolicy;
using testsupport::RawClient;

class HqServerTest : public ::testing::Test {
protected:
    // Without PostgreSQL this returns early, leaving s_server null and s_dbName empty.
    static void SetUpTestSuite() {
        const auto pg = testsupport::testPg();
        if (!pg) return;
        s_pg = *pg;
        s_dbName = testsupport::createPgDatabase(s_pg, QStringLiteral("qv_hqlink"));
        Db(s_pg, s_dbName).exec(QLatin1String(kCreateTkI));
        // This database was not made by setup.sql, so storeCode first creates the codes table and
        // the roles, then S001's code, which every test greets with.
        s_code = testsupport::storeCode(s_pg, s_dbName);
        s_server = new testsupport::HqServerProcess;
        testsupport::HqServerOptions options;
        options.defaultCodeStore = false;  // the store program's default code gets nowhere
        // 64 KiB, below the roughly 200 KiB answer in the oversized-table test and the 100 KiB
        // frames in the abuse test.
        options.maxFrameBytes = 64 * 1024;
        // Any function, for the tests that need a slow or a big query; the statement test
        // runs its own server with the default policy.
        options.env.insert(QStringLiteral("QHQ_POLICY_FUNCTIONS"), QStringLiteral("*"));
        // ADD_FAILURE records the failure and setup carries on; the tests then meet a server that
        // is not listening.
        if (!s_server->start(s_pg, s_dbName, options))
            ADD_FAILURE() << s_server->error().toStdString();
    }
    static void TearDownTestSuite() {
        // Deleting the server stops it first, so its sessions on the database are gone before the
        // drop.
        delete s_server;
        s_server = nullptr;
        if (!s_dbName.isEmpty()) testsupport::dropPgDatabase(s_pg, s_dbName);
        s_dbName.clear();
    }
    void SetUp() override {
        setUiHost(&host);
        // Each test starts from fresh link state, with S001's own code, a 5 s wait and log files
        // in its own temporary directory.
        resetTCPState();
        gTCPAccessCode = s_code;
        gTCPWaitSec = 5;
        gLogFile = dir.filePath(QStringLiteral("QV318.LOG"));
        gErrFile = dir.filePath(QStringLiteral("QV318.ERR"));
    }
    void TearDown() override {
        link.close();
        setUiHost(nullptr);
        gLogFile.clear();
        gErrFile.clear();
    }
    bool connectLink() {
        return basSOCKET_Connect_TCPSrv(s_server->host(), s_server->portText(), {}, link);
    }
    // Sends sql with the SERVER command through the store program's link; on a refusal it returns
    // false and the database's or the server's text is in link.gTCPReply.
    bool send(const QString& sql, QString& reply) {
        return basSOCKET_SEND_TCPCMD(kTag, QStringLiteral("SERVER"), sql, reply, link);
    }

    // The statics are shared by every test: rows one test inserts stay in tk_i for the next, which
    // is why each test works on its own TKType and TKNo prefix.
    static inline testsupport::PgServer s_pg;
    static inline QString s_dbName;
    static inline QString s_code;  // store S001's own code
    static inline testsupport::HqServerProcess* s_server = nullptr;
    QTemporaryDir dir;
    HeadlessUiHost host;
    TcpLink link;
};

TEST_F(HqServerTest, ForwardedRedemptionIsApplied) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(
        QStringLiteral("insert into tk_i (TKType, TKNo, TKPrice, TKDateS) values "
                       "('A', 'A0001', 100, '2024-01-01')"));
    ASSERT_TRUE(connectLink());
    const QString sql = QStringLiteral(
        "update tk_i set tkdateu = '2024/05/01' , ustoreid = 'S01' , TKRemark = '門市回收' , "
        "upddate = '2024/05/01 10:05:00' Where tktype = 'A'   and tkno = 'A0001'");
    // Starting from "x" shows that send itself empties the reply of a successful change.
    QString reply = QStringLiteral("x");
    ASSERT_TRUE(send(sql, reply)) << link.gTCPReply.toStdString();
    EXPECT_EQ(reply, QString());
    link.close();
    // The database's text casts write the date with dashes and the timestamp to the second.
    EXPECT_EQ(
        db.value(QStringLiteral("select ustoreid || '|' || tkremark || '|' || tkdateu || '|' || "
                                "upddate from tk_i where tkno = 'A0001'")),
        QStringLiteral("S01|門市回收|2024-05-01|2024-05-01 10:05:00"));
    // A success shows nothing on the host.
    EXPECT_TRUE(host.shown.isEmpty());
}

TEST_F(HqServerTest, RefusedStatementsComeBackWithTheDatabaseText) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(QStringLiteral("insert into tk_i (TKType, TKNo) values ('B', 'B0001')"));
    ASSERT_TRUE(connectLink());
    QString reply;
    // nosuch is not a column, so the database refuses the update; its text naming the column
    // reaches the store with status 01 and is shown in exactly one box.
    EXPECT_FALSE(send(QStringLiteral("update tk_i set nosuch = 1 where tkno = 'B0001'"), reply));
    EXPECT_TRUE(link.gTCPReply.contains(QStringLiteral("nosuch"))) << link.gTCPReply.toStdString();
    EXPECT_EQ(link.gTCPStatus, QStringLiteral("01"));
    EXPECT_EQ(host.boxes(), QStringList{link.gTCPReply});

    // Several statements in one frame: refused, none of them runs.
    host.clear();
    EXPECT_FALSE(send(QStringLiteral("update tk_i set ustoreid = 'X' where tkno = 'B0001'; "
                                     "delete from tk_i"),
                      reply));
    // "1-" reads as one row whose largest ustoreid is null: the first statement of the refused
    // pair did not run either.
    EXPECT_EQ(db.value(QStringLiteral("select count(*) || coalesce(max(ustoreid), '-') from tk_i "
                                      "where tkno = 'B0001'")),
              QStringLiteral("1-"));
    EXPECT_EQ(host.boxes().size(), 1);

    // A NUL would end the statement early at the database, here before its WHERE clause, and
    // the parser that judges it would see only the text before it.
    {
        // RawClient is needed to put a NUL into the frame; the server refuses it with the same
        // status as other refused statements. Otherwise the database would have run only the text
        // before the NUL, an update with no WHERE clause over every row.
        RawClient raw(s_server->port());
        ASSERT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
        raw.send(QByteArray("QHQ SERVER00update tk_i set ustoreid = 'Z'") + QByteArray(1, '\0') +
                 " where tkno = 'none'" + kEnd);
        EXPECT_EQ(raw.frame().mid(4, 8), QByteArray("SERVER06"));
        // No row holds 'Z', so nothing of the frame reached the database.
        EXPECT_EQ(db.value(QStringLiteral("select count(*) from tk_i where ustoreid = 'Z'")),
                  QStringLiteral("0"));
    }

    // One statement whose text holds ";" in a literal, with a closing ";": accepted.
    EXPECT_TRUE(
        send(QStringLiteral("update tk_i set tkremark = 'a;b' where tkno = 'B0001';"), reply))
        << link.gTCPReply.toStdString();
    // The connection goes on serving after the failures.
    EXPECT_EQ(db.value(QStringLiteral("select tkremark from tk_i where tkno = 'B0001'")),
              QStringLiteral("a;b"));
}

TEST_F(HqServerTest, QueriesComeBackAsTables) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(QStringLiteral(
        "insert into tk_i (TKType, TKNo, TKPrice, TKDateS, UStoreID, UpdDate) values "
        "('Q', 'Q0001', 100.5, '2024-02-03', '總部', '2024-05-01 10:05:07.25'), "
        "('Q', 'Q0002', 50, null, null, null)"));
    ASSERT_TRUE(connectLink());
    GridModel grid;
    ASSERT_TRUE(basSOCKET_SelectData(
        kTag,
        QStringLiteral("select tkno, tkprice, tkdates, ustoreid, upddate, tkprice > 60 as big "
                       "from tk_i where tktype = 'Q' order by tkno"),
        grid, link, true));
    // The raw reply starts with the column names separated by tabs.
    EXPECT_EQ(link.gTCPReply.left(14), QStringLiteral("tkno\ttkprice\tt"));
    // Three grid rows: the header from the column names and the two data rows.
    ASSERT_EQ(grid.rows(), 3);
    EXPECT_EQ(grid.rowCells(0),
              (QStringList{"tkno", "tkprice", "tkdates", "ustoreid", "upddate", "big"}));
    // numeric(12,2) comes back with two decimals, the date with slashes, the timestamp cut to
    // whole seconds (.25 dropped), booleans as true and false, and nulls as empty cells.
    EXPECT_EQ(grid.rowCells(1),
              (QStringList{"Q0001", "100.50", "2024/02/03", QStringLiteral("總部"),
                           "2024/05/01 10:05:07", "true"}));
    EXPECT_EQ(grid.rowCells(2), (QStringList{"Q0002", "50.00", "", "", "", "false"}));

    QString value;
    // SelectField takes the single value of a one-row, one-column answer.
    EXPECT_TRUE(basSOCKET_SelectField(
        kTag, QStringLiteral("select count(*) from tk_i where tktype = 'Q'"), value, link));
    EXPECT_EQ(value, QStringLiteral("2"));
}

TEST_F(HqServerTest, NothingAStoreSendsChangesTheNextStoresResults) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(
        QStringLiteral("insert into tk_i (TKType, TKNo, TKRemark) values ('I', 'I0001', "
                       "'總部回收')"));
    // Roles belong to the whole PostgreSQL server; the exception makes the create harmless when an
    // earlier run already made this one.
    db.exec(
        QStringLiteral("do $$ begin create role qv_iso_other; exception when "
                       "duplicate_object then null; end $$"));
    // One database connection, so the second store is bound to get the first one's session;
    // every statement kind allowed, so only the reset stands between them.
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    options.dbWorkers = 1;
    options.env = openPolicy();
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();

    // Sets tkdateu to the same value each time, so its answer changes only if the statement meets
    // another table or cannot write.
    const QByteArray update =
        "QHQ SERVER00update tk_i set tkdateu = '2024/05/01' where tkno = 'I0001'";
    struct Case {
        const char* harm;
        QByteArray probe;  // a whole request frame, terminator left out
    };
    const Case cases[] = {
        {"create temp table tk_i as select * from tk_i where false", update},
        {"create temp table tk_i as select * from tk_i where false",
         "QHQ SELECT00select tkremark from tk_i where tkno = 'I0001'"},
        {"set client_encoding = 'LATIN1'",
         "QHQ SELECT00select tkremark from tk_i where tkno = 'I0001'"},
        {"set standard_conforming_strings = off", "QHQ SELECT00select 'a\\b' as s"},
        {"set search_path = pg_catalog", "QHQ SELECT00select count(*) from tk_i"},
        {"select set_config('search_path', 'pg_catalog', false)",
         "QHQ SELECT00select count(*) from tk_i"},
        {"set statement_timeout = 1",
         "QHQ SELECT00select current_setting('statement_timeout') as t"},
        {"set default_transaction_read_only = on", update},
        {"set datestyle = 'SQL, DMY'", "QHQ SELECT00select '2024-05-01'::date::text as d"},
        {"set role qv_iso_other", "QHQ SELECT00select current_user as u"},
        {"set session authorization qv_iso_other", "QHQ SELECT00select session_user as u"},
        {"prepare qv_p as select 1", "QHQ SELECT00select count(*) from pg_prepared_statements"},
        {"declare qv_c cursor with hold for select 1",
         "QHQ SELECT00select count(*) from pg_cursors"},
        {"listen qv_channel", "QHQ SELECT00select count(*) from pg_listening_channels()"},
        {"select pg_advisory_lock(4242)",
         "QHQ SELECT00select count(*) from pg_locks where locktype = 'advisory'"},
        {"begin",
         "QHQ SELECT00select count(*) from pg_stat_activity where state like "
         "'idle in transaction%'"},
    };
    RawClient first(server.port());
    ASSERT_EQ(first.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    RawClient second(server.port());
    ASSERT_EQ(second.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    // Each case sends the probe on the second store, runs the harm on the first and sends the
    // probe again; with a single database connection between them, the two probe answers stay byte
    // for byte equal only if the first store's session state is gone before the next store is
    // served.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.harm);
        second.send(c.probe + kEnd);
        const QByteArray before = second.frame();
        // The probe must succeed beforehand, or an unchanged failure would prove nothing.
        ASSERT_EQ(before.mid(10, 2), QByteArray("00")) << before.toStdString();
        first.send(QByteArray("QHQ SERVER00") + c.harm + kEnd);
        // The harm itself must run: a refused harm would leave nothing to undo.
        EXPECT_EQ(first.frame().mid(4, 8), QByteArray("SERVER00"));
        second.send(c.probe + kEnd);
        EXPECT_EQ(second.frame(), before);
    }
    // relpersistence 't' marks temporary tables: at the end no session is left with a tk_i of its
    // own.
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from pg_class where relpersistence = 't' "
                                      "and relname = 'tk_i'")),
              QStringLiteral("0"));
}

TEST_F(HqServerTest, OnlyWhatStoresSendMayRun) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(QStringLiteral("insert into tk_i (TKType, TKNo) values ('P', 'P9999')"));
    struct Case {
        const char* sql;
        const char* refusal;  // nullptr: it reaches the database
    };
    // The refusal text for every frame holding more than one statement.
    const char* const one = "每個訊框只能有一個指令";
    const Case cases[] = {
        // What the program sends, and queries on the system's tables.
        {"update tk_i set tkdateu = '2024/05/01' , ustoreid = 'S01' , TKRemark = '門市回收' , "
         "upddate = '2024/05/01 10:05:00' Where tktype = 'P'   and tkno = 'P0001'",
         nullptr},
        {"insert into tk_i (TKType, TKNo) values ('P', 'P0001')", nullptr},
        {"delete from tk_i where tkno = 'P0001'", nullptr},
        {"select count(*), max(upddate) from tk_i where upper(tktype) = 'P'", nullptr},
        {"select s.tkno from tk_i s, public.tk_i t where s.rno = t.rno", nullptr},
        {"select extract(year from tkdateu), substring(tkno from 2 for 3) from tk_i", nullptr},
        {"select tkno from tk_i where tkremark = 'drop table x; --'", nullptr},
        {"select tkno from tk_i where tkremark = $$'; delete from tk_i; --$$", nullptr},
        // E'' takes a backslash before the quote, so the string runs to the end.
        {"select E'\\'; delete from tk_i; --' as s", nullptr},
        // Block comments nest: the first "*/" does not end this one.
        {"select 1 /* /* */ ; delete from tk_i */ as n", nullptr},
        {"select 1 as n -- a comment ended by CR\r", nullptr},
        // A second statement hidden behind lexical tricks.
        {"select 1 -- x\r; delete from tk_i", one},
        {"select 1 -- x\r\n; delete from tk_i", one},
        {"select '\\'; delete from tk_i; --'", one},
        {"select 1 /* */ ; delete from tk_i /* */", one},
        {"select $a$ $$; $a$; delete from tk_i", one},
        {"select 1; delete from tk_i", one},
        // Other statement kinds.
        {"set search_path = pg_catalog", "總部不接受此類指令：SET"},
        {"alter role current_user password 'x'", "總部不接受此類指令：ALTER"},
        {"copy tk_i to stdout", "總部不接受此類指令：COPY"},
        {"do $$ begin perform 1; end $$", "總部不接受此類指令：DO"},
        {"begin", "總部不接受此類指令：BEGIN"},
        {"Commit", "總部不接受此類指令：COMMIT"},
        {"create temp table tk_i as select * from tk_i", "總部不接受此類指令：CREATE"},
        {"prepare p as select 1", "總部不接受此類指令：PREPARE"},
        {"declare c cursor with hold for select 1", "總部不接受此類指令：DECLARE"},
        {"listen qhq", "總部不接受此類指令：LISTEN"},
        {"explain analyze delete from tk_i", "總部不接受此類指令：EXPLAIN"},
        {"/* comment */ truncate tk_i", "總部不接受此類指令：TRUNCATE"},
        // Tables and functions outside the lists.
        {"update store set storeid = 'x'", "總部不接受寫入資料表：store"},
        {"with d as (delete from store returning *) select * from d",
         "總部不接受寫入資料表：store"},
        {"insert into pg_temp.tk_i (tkno) values ('x')", "總部不接受寫入資料表：pg_temp.tk_i"},
        {"select * from pg_stat_activity", "總部不接受讀取資料表：pg_stat_activity"},
        {"table pg_authid", "總部不接受讀取資料表：pg_authid"},
        {"select * from tk_i join store on true, pg_roles", "總部不接受讀取資料表：pg_roles"},
        {"select count(*) from tk_i where tkno in (select relname from pg_class)",
         "總部不接受讀取資料表：pg_class"},
        {"select pg_sleep(3600)", "總部不接受呼叫函式：pg_sleep"},
        {"select tkno from tk_i where pg_catalog.pg_sleep(1) is null",
         "總部不接受呼叫函式：pg_catalog.pg_sleep"},
        {"select set_config('search_path', 'x', false)", "總部不接受呼叫函式：set_config"},
        {"select \"pg_read_file\"('/etc/passwd')", "總部不接受呼叫函式：pg_read_file"},
        {"select tkno into temp t2 from tk_i", "總部不接受 SELECT INTO"},
        // Names written with U& escapes are read as the database reads them.
        {"select count(*) from U&\"tk\\005fi\"", nullptr},
        {"select * from U&\"pg\\005froles\"", "總部不接受讀取資料表：pg_roles"},
        {"select 'never ends",
         "指令寫法無法辨識：unterminated quoted string at or near \"'never ends\""},
    };
    // Started with the default policy, unlike the suite's server, which allows any function.
    testsupport::HqServerProcess server;
    ASSERT_TRUE(server.start(pg, s_dbName)) << server.error().toStdString();
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // Cases are UTF-8 in the source and go out in the store program's code page; the refusal
        // in the answer is decoded back before comparing.
        raw.send(QByteArray("QHQ SERVER00") + CodePage::encode(QString::fromUtf8(c.sql)) + kEnd);
        const QByteArray answer = raw.frame();
        // A null refusal means the statement passed the server's checks; status 00 then means the
        // database also ran it without error.
        if (c.refusal) {
            EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER06"));
            EXPECT_EQ(CodePage::decode(answer.mid(18)), QString::fromUtf8(c.refusal));
        } else {
            EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER00")) << answer.toStdString();
        }
    }
    // P9999 is still there, so none of the deletes hidden in the cases ran.
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from tk_i where tkno = 'P9999'")),
              QStringLiteral("1"));
    // Refusals are logged with their text.
    EXPECT_TRUE(server.log().contains(QStringLiteral("refused: 總部不接受此類指令：ALTER")));
}

TEST_F(HqServerTest, AStatementThatOpensATransactionLeavesNothingOpen) {
    QV_REQUIRE_PG(pg);
    // One database connection: the next statement is bound to run where the first one did.
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    options.dbWorkers = 1;
    options.env = openPolicy();
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    // The open policy lets begin through; what matters is what follows.
    raw.send(QByteArray("QHQ SERVER00begin") + kEnd);
    EXPECT_EQ(raw.frame().mid(4, 8), QByteArray("SERVER00"));
    raw.send(QByteArray("QHQ SERVER00insert into tk_i (TKType, TKNo) values ('T', 'T0001')") +
             kEnd);
    // "000001": the insert changed one row.
    EXPECT_EQ(raw.frame(), QByteArray("QHQ SERVER00000001"));
    // Committed and visible elsewhere while the store stays connected.
    Db db(pg, s_dbName);
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from tk_i where tkno = 'T0001'")),
              QStringLiteral("1"));
    // Nothing idles in an open transaction: the insert is committed even though the store that
    // began it is still connected.
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from pg_stat_activity where datname = "
                                      "'%1' and state like 'idle in transaction%'")
                           .arg(s_dbName)),
              QStringLiteral("0"));
    // A failing statement does not poison the connection either.
    raw.send(QByteArray("QHQ SERVER00update tk_i set nosuch = 1") + kEnd);
    // The failing update gets status 01; the delete after it still succeeds, so the failure left
    // no aborted transaction on the connection.
    EXPECT_EQ(raw.frame().mid(4, 8), QByteArray("SERVER01"));
    raw.send(QByteArray("QHQ SERVER00delete from tk_i where tkno = 'T0001'") + kEnd);
    EXPECT_EQ(raw.frame(), QByteArray("QHQ SERVER00000001"));
}

TEST_F(HqServerTest, WrongAccessCodeIsRefusedAndNeverLogged) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    // The store program's default code; the suite's server was started without a DEFAULT store, so
    // it is refused like any wrong code, with status 09 and one box.
    gTCPAccessCode = QStringLiteral("6093");
    EXPECT_FALSE(connectLink());
    EXPECT_EQ(link.gTCPStatus, QStringLiteral("09"));
    EXPECT_EQ(host.boxes().size(), 1);

    RawClient raw(s_server->port());
    // A raw greeting with a wrong code gets status 09 and the connection is closed.
    EXPECT_EQ(raw.greet(QStringLiteral("wrong")).mid(4, 8), QByteArray("TCPCNT09"));
    EXPECT_TRUE(raw.closedByServer());
    // The log names the refusal but never holds the code S001 greets with.
    EXPECT_FALSE(s_server->log().contains(s_code));
    EXPECT_TRUE(s_server->log().contains(QStringLiteral("wrong access code")));
}

TEST_F(HqServerTest, AbuseNeverTakesTheServerDown) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    // A store that stays silent mid-frame is connected all along.
    RawClient silent(s_server->port());
    // Left half sent for the rest of the test; the cases and the last query must be served while
    // it waits.
    silent.send("QHQ SERV");

    struct Case {
        const char* name;
        bool greetFirst;
        QByteArray bytes;
        QByteArray statusName;  // name + status of the answer
        bool closed;
    };
    // 100 KiB, above this server's 64 KiB frame limit.
    const QByteArray big(100 * 1024, 'x');
    // Before a greeting every frame closes the connection; after it, a short or unknown frame only
    // gets an error and the connection stays, while an oversized frame closes it whether or not
    // its end has arrived.
    const Case cases[] = {
        {"command before greeting", false, QByteArray("QHQ SERVER00delete from tk_i") + kEnd,
         "ERROR 08", true},
        {"garbage before greeting", false, QByteArray("\x01\xff\x10zz", 5) + kEnd, "ERROR 08",
         true},
        {"short frame", true, QByteArray("abc") + kEnd, "ERROR 02", false},
        {"unknown command", true, QByteArray("QHQ DELETE00tk_i") + kEnd, "ERROR 03", false},
        {"oversized frame", true, QByteArray("QHQ SERVER00") + big + kEnd, "ERROR 04", true},
        {"oversized without end", true, QByteArray("QHQ SERVER00") + big, "ERROR 04", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(s_server->port());
        if (c.greetFirst) {
            ASSERT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
        }
        raw.send(c.bytes);
        EXPECT_EQ(raw.frame().mid(4, 8), c.statusName);
        if (c.closed) {
            EXPECT_TRUE(raw.closedByServer());
        } else {
            // Still served after the bad frame.
            raw.send(QByteArray("QHQ SELECT00select 7 as n") + kEnd);
            // The SELECT answer: count 000001, then the column name and its value, n;7.
            EXPECT_EQ(raw.frame(), QByteArray("QHQ SELECT00000001n;7"));
        }
    }
    {
        // Gone in the middle of a frame, and gone while its statement runs.
        RawClient half(s_server->port());
        // Both clients leave without an answer: one mid-frame, the other while pg_sleep runs at
        // the database.
        half.greet(s_code);
        half.send("QHQ SERVER00update tk_i");
        half.s.abort();
        RawClient running(s_server->port());
        running.greet(s_code);
        running.send(QByteArray("QHQ SELECT00select pg_sleep(0.2)") + kEnd);
        running.s.abort();
    }
    // Others are served all along.
    ASSERT_TRUE(connectLink());
    QString value;
    EXPECT_TRUE(basSOCKET_SelectField(kTag, QStringLiteral("select 'alive'"), value, link));
    EXPECT_EQ(value, QStringLiteral("alive"));
    EXPECT_TRUE(s_server->isRunning());
}

TEST_F(HqServerTest, AStatementWaitingAtTheDatabaseHoldsUpNoOtherStore) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(QStringLiteral("insert into tk_i (TKType, TKNo) values ('W', 'W0001')"));
    // Another session holds the row, so the first store's update waits for it.
    Db holder(pg, s_dbName);
    holder.exec(QStringLiteral("begin"));
    holder.exec(QStringLiteral("update tk_i set tkremark = 'held' where tkno = 'W0001'"));
    RawClient waiting(s_server->port());
    ASSERT_EQ(waiting.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    waiting.send(QByteArray("QHQ SERVER00update tk_i set tkremark = 'waited' where tkno = "
                            "'W0001'") +
                 kEnd);
    const QDeadlineTimer deadline(10000);
    // Polls until the database shows the store's update waiting for a lock; inside the SQL
    // literal, ''waited'' matches the text 'waited'.
    while (db.value(QStringLiteral("select count(*) from pg_stat_activity where datname = '%1' "
                                   "and wait_event_type = 'Lock' and query like '%''waited''%'")
                        .arg(s_dbName)) != QStringLiteral("1") &&
           !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Past the deadline the update never reached the lock, and what follows would prove nothing.
    ASSERT_FALSE(deadline.hasExpired());

    // Meanwhile a new store connects, and two frames sent ahead are answered in order.
    RawClient other(s_server->port());
    ASSERT_EQ(other.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    // Two frames in one write: each gets its own answer, in the order sent.
    other.send(QByteArray("QHQ SELECT00select 1 as a") + kEnd + "QHQ SELECT00select 2 as b" + kEnd);
    EXPECT_EQ(other.frame(), QByteArray("QHQ SELECT00000001a;1"));
    EXPECT_EQ(other.frame(), QByteArray("QHQ SELECT00000001b;2"));
    // The waiting store has had no answer yet.
    EXPECT_EQ(waiting.s.bytesAvailable(), 0);

    holder.exec(QStringLiteral("commit"));
    // The commit frees the row; the waiting update then runs and overwrites 'held'.
    EXPECT_EQ(waiting.frame(), QByteArray("QHQ SERVER00000001"));
    EXPECT_EQ(db.value(QStringLiteral("select tkremark from tk_i where tkno = 'W0001'")),
              QStringLiteral("waited"));
}

TEST_F(HqServerTest, ATableTooBigForAFrameIsRefusedAndServingGoesOn) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    RawClient raw(s_server->port());
    ASSERT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    // About 200 KiB against the 64 KiB limit of this server.
    raw.send(QByteArray("QHQ SELECT00select repeat('x', 1000) from generate_series(1, 200)") +
             kEnd);
    // 200 rows of 1000 characters exceed the 64 KiB limit: status 01 with the server's text, and
    // the next query on the same connection is still answered.
    const QByteArray refused = raw.frame();
    EXPECT_EQ(refused.mid(4, 8), QByteArray("SELECT01"));
    EXPECT_EQ(CodePage::decode(refused.mid(18)), QStringLiteral("查詢結果超過訊框上限"));
    raw.send(QByteArray("QHQ SELECT00select 'still here' as s") + kEnd);
    EXPECT_EQ(raw.frame(), QByteArray("QHQ SELECT00000001s;still here"));
}

TEST_F(HqServerTest, ADatabaseOutOfReachIsReportedToTheStore) {
    QV_REQUIRE_PG(pg);
    // A port with nothing behind it.
    testsupport::PgServer nowhere = pg;
    {
        // Listening on port 0 takes a free port; the listener closes at the end of the block,
        // leaving a port with nothing behind it.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        nowhere.port = probe.serverPort();
    }
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    options.defaultCodeStore = false;
    // The shared code is checked without the database, so a store using it still gets in.
    options.sharedCode = QStringLiteral("shared-code-while-moving");
    ASSERT_TRUE(server.start(nowhere, s_dbName, options)) << server.error().toStdString();
    // The stores' codes cannot be read: a store's own is not taken for a wrong one (nothing is
    // counted against its address), it is asked to come back later.
    for (int attempt = 0; attempt < 2; ++attempt) {
        RawClient store(server.port());
        const QByteArray answer = store.greet(s_code);
        EXPECT_EQ(answer.mid(4, 8), QByteArray("TCPCNT05"));
        EXPECT_EQ(CodePage::decode(answer.mid(18)),
                  QStringLiteral("總部暫時無法確認存取碼，請稍後再試"));
    }
    EXPECT_FALSE(server.log().contains(QStringLiteral("wrong access code")));
    // The shared code needs no reading: its statements hear why they did not run.
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(options.sharedCode).mid(4, 8), QByteArray("TCPCNT00"));
    // Each attempt reaches for the database again: both fail with status 01 and the connection
    // error, which names the unreachable port.
    for (int attempt = 0; attempt < 2; ++attempt) {
        raw.send(QByteArray("QHQ SERVER00update tk_i set tkremark = 'x'") + kEnd);
        const QByteArray answer = raw.frame();
        EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER01"));
        EXPECT_TRUE(answer.contains(QByteArray::number(nowhere.port))) << answer.toStdString();
    }
    // The server stays up and logs the failed connection.
    EXPECT_TRUE(server.isRunning());
    EXPECT_TRUE(server.log().contains(QStringLiteral("database connection failed")));
}

TEST_F(HqServerTest, ALostDatabaseConnectionIsOpenedAgain) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    // %1 takes the database, %2 a pattern for the query text; the count tells how many server
    // sessions were ended.
    const QString terminate = QStringLiteral(
        "select count(pg_terminate_backend(pid)) from pg_stat_activity where datname = '%1' and "
        "application_name = 'qhq-server' and query like '%2'");
    const auto serverSessions = [&] {
        return db.value(QStringLiteral("select count(*) from pg_stat_activity where datname = "
                                       "'%1' and application_name = 'qhq-server'")
                            .arg(s_dbName));
    };
    RawClient raw(s_server->port());
    ASSERT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    raw.send(QByteArray("QHQ SELECT00select 1 as n") + kEnd);
    ASSERT_EQ(raw.frame(), QByteArray("QHQ SELECT00000001n;1"));

    // Ended while idle (a database restart, say): the next statement does not notice.
    ASSERT_NE(db.value(terminate.arg(s_dbName, QStringLiteral("%"))), QStringLiteral("0"));
    // Waits until no server session is left, so the next statement meets the lost connection.
    const QDeadlineTimer gone(10000);
    while (serverSessions() != QStringLiteral("0") && !gone.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    raw.send(QByteArray("QHQ SELECT00select 2 as n") + kEnd);
    // Answered as if nothing happened: the server opened a new connection for it.
    EXPECT_EQ(raw.frame(), QByteArray("QHQ SELECT00000001n;2"));

    // Ended under a running statement: that store hears the database's text, the next one
    // is served.
    raw.send(QByteArray("QHQ SELECT00select 'cut' from pg_sleep(30)") + kEnd);
    const QDeadlineTimer deadline(10000);
    // Repeats until a session running the 30 s sleep is found and ended; before the statement
    // arrives there is nothing to end.
    while (db.value(terminate.arg(s_dbName, QStringLiteral("%pg_sleep(30)"))) ==
               QStringLiteral("0") &&
           !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const QByteArray cut = raw.frame();
    // Status 01 with PostgreSQL's termination text.
    EXPECT_EQ(cut.mid(4, 8), QByteArray("SELECT01"));
    EXPECT_TRUE(CodePage::decode(cut.mid(18)).contains(QStringLiteral("terminat")))
        << cut.toStdString();
    raw.send(QByteArray("QHQ SELECT00select 3 as n") + kEnd);
    // The same store is served again on a new database connection.
    EXPECT_EQ(raw.frame(), QByteArray("QHQ SELECT00000001n;3"));
}

TEST_F(HqServerTest, ExtraDatabaseOptionsReachTheConnection) {
    QV_REQUIRE_PG(pg);
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    // Two separators appear, ";" and a space, and one value is quoted with a space inside.
    options.dbOptions = QStringLiteral(
        "application_name=qhq-branch-7;connect_timeout=5 "
        "options='-c search_path=public'");
    options.env = openPolicy();
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    // The server's own session settings stay beside the extra ones.
    raw.send(QByteArray("QHQ SELECT00select current_setting('application_name') as a, "
                        "current_setting('search_path') as p, "
                        "current_setting('statement_timeout') as t") +
             kEnd);
    // application_name and search_path come from the extra options, statement_timeout 30s from the
    // server itself; the body "a\tp\tt;qhq-branch-7\tpublic\t30s" holds the names, then the
    // values, with a tab between columns and ";" between the rows.
    EXPECT_EQ(raw.frame(), QByteArray("QHQ SELECT00000001a\tp\tt;qhq-branch-7\tpublic\t30s"));
}

TEST_F(HqServerTest, IdleConnectionsAreClosed) {
    QV_REQUIRE_PG(pg);
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    // One second of silence after the greeting is enough for the server to close the connection
    // and log it as idle.
    options.idleTimeoutSec = 1;
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();
    RawClient raw(server.port());
    EXPECT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    EXPECT_TRUE(raw.closedByServer());
    EXPECT_TRUE(server.log().contains(QStringLiteral("idle")));
}

TEST_F(HqServerTest, ShutdownAnswersWorkInFlightThenAnnouncesTheClose) {
    QV_REQUIRE_PG(pg);
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    options.env = openPolicy();
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();
    RawClient idle(server.port());
    ASSERT_EQ(idle.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    RawClient busy(server.port());
    ASSERT_EQ(busy.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    // 0.3 s at the database, long enough to be caught running when the signal goes.
    busy.send(QByteArray("QHQ SELECT00select 'done' from pg_sleep(0.3)") + kEnd);
    // Signal only once the statement runs at the database.
    Db db(pg, s_dbName);
    const QDeadlineTimer deadline(10000);
    // Polls pg_stat_activity until the sleep is active at the database, so the stop comes in the
    // middle of the statement.
    while (db.value(QStringLiteral("select count(*) from pg_stat_activity where datname = '%1' "
                                   "and state = 'active' and query like '%from pg_sleep(0.3)'")
                        .arg(s_dbName)) != QStringLiteral("1") &&
           !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    // 0 is a normal exit with code 0 after SIGTERM.
    EXPECT_EQ(server.stop(), 0);
    // The busy store still gets its result (?column? is PostgreSQL's name for an unnamed column),
    // then the close notice with status 07; the idle store gets only the notice and is closed.
    EXPECT_EQ(busy.frame(), QByteArray("QHQ SELECT00000001?column?;done"));
    EXPECT_EQ(busy.frame().mid(4, 8), QByteArray("TCPCLS07"));
    EXPECT_EQ(idle.frame().mid(4, 8), QByteArray("TCPCLS07"));
    EXPECT_TRUE(idle.closedByServer());
}

// Waits until the database shows a statement of the server's sessions waiting for a lock.
void awaitLockWait(Db& db, const QString& dbName, const QString& fragment, int count = 1) {
    // Up to 10 s, processing events every few milliseconds between polls.
    const QDeadlineTimer deadline(10000);
    // fragment goes inside like '%...%'; callers pass it with doubled quotes, as ''first'', to
    // match 'first' within the SQL literal.
    while (db.value(QStringLiteral("select count(*) from pg_stat_activity where datname = '%1' "
                                   "and wait_event_type = 'Lock' and query like '%%2%'")
                        .arg(dbName, fragment)) != QString::number(count) &&
           !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // An ASSERT in a helper returns only from the helper, so the calling test goes on after a
    // timeout.
    ASSERT_FALSE(deadline.hasExpired()) << fragment.toStdString();
}

TEST_F(HqServerTest, StatementsAreBoundInTime) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(
        QStringLiteral("insert into tk_i (TKType, TKNo) values ('L', 'L0001'), ('L', 'L0002')"));
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    options.dbWorkers = 1;
    options.env = openPolicy();
    // One second per statement.
    options.env.insert(QStringLiteral("QHQ_STATEMENT_TIMEOUT_SEC"), QStringLiteral("1"));
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));

    // A statement over the limit is stopped at the database.
    QElapsedTimer t;
    t.start();
    raw.send(QByteArray("QHQ SELECT00select pg_sleep(30)") + kEnd);
    const QByteArray stopped = raw.frame();
    EXPECT_EQ(stopped.mid(4, 8), QByteArray("SELECT01"));
    // The database stops the sleep: status 01 with the timeout text, well under the 10 s bound.
    EXPECT_TRUE(stopped.contains("statement timeout")) << stopped.toStdString();
    EXPECT_LT(t.elapsed(), 10000);

    // A store that gave up while its change waited for the database: the change is dropped.
    Db holder(pg, s_dbName);
    holder.exec(QStringLiteral("begin"));
    // FOR UPDATE holds L0001, so raw's update waits.
    holder.exec(QStringLiteral("select * from tk_i where tkno = 'L0001' for update"));
    raw.send(QByteArray("QHQ SERVER00update tk_i set tkremark = 'first' where tkno = 'L0001'") +
             kEnd);
    awaitLockWait(db, s_dbName, QStringLiteral("''first''"));
    {
        // With one database worker, this store's update on L0002 queues behind the waiting
        // statement.
        RawClient gone(server.port());
        ASSERT_EQ(gone.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
        gone.send(QByteArray("QHQ SERVER00update tk_i set tkremark = 'late' where tkno = "
                             "'L0002'") +
                  kEnd);
        // Queued behind the waiting statement on the one database connection, then gone.
        gone.s.waitForBytesWritten(1000);
        gone.s.disconnectFromHost();
    }
    holder.exec(QStringLiteral("commit"));
    EXPECT_EQ(raw.frame(), QByteArray("QHQ SERVER00000001"));
    raw.send(QByteArray("QHQ SELECT00select coalesce(tkremark, '-') as r from tk_i where tkno = "
                        "'L0002'") +
             kEnd);
    // "r;-": L0002's remark is still null, so the queued update of the store that left was
    // dropped, not run, and the log says so.
    EXPECT_EQ(raw.frame(), QByteArray("QHQ SELECT00000001r;-"));
    EXPECT_TRUE(server.log().contains(QStringLiteral("dropped unrun")));
}

TEST_F(HqServerTest, ShutdownWaitsForAStatementOnlySoLong) {
    QV_REQUIRE_PG(pg);
    Db db(pg, s_dbName);
    db.exec(QStringLiteral("insert into tk_i (TKType, TKNo) values ('D', 'D0001')"));
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    // A running statement gets one second of the shutdown before it is cancelled.
    options.env.insert(QStringLiteral("QHQ_SHUTDOWN_WAIT_SEC"), QStringLiteral("1"));
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();
    RawClient stuck(server.port());
    ASSERT_EQ(stuck.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    RawClient late(server.port());
    ASSERT_EQ(late.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    Db holder(pg, s_dbName);
    holder.exec(QStringLiteral("begin"));
    holder.exec(QStringLiteral("select * from tk_i where tkno = 'D0001' for update"));
    stuck.send(QByteArray("QHQ SERVER00update tk_i set tkremark = 'stuck' where tkno = 'D0001'") +
               kEnd);
    awaitLockWait(db, s_dbName, QStringLiteral("''stuck''"));

    QElapsedTimer t;
    t.start();
    // SIGTERM without waiting, so the stores' answers can be read during the close.
    server.terminate();
    // Arrives while the server closes: refused with a text, then the close notice.
    const QDeadlineTimer closing(5000);
    // Waits for the log's shutting down line, so late's frame arrives while the server closes.
    while (!server.log().contains(QStringLiteral("shutting down")) && !closing.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    late.send(QByteArray("QHQ SERVER00update tk_i set tkremark = 'late' where tkno = 'D0001'") +
              kEnd);
    const QByteArray refused = late.frame();
    EXPECT_EQ(refused.mid(4, 8), QByteArray("SERVER07"));
    EXPECT_EQ(CodePage::decode(refused.mid(18)),
              QStringLiteral("總部通訊服務程式正在關閉，指令未執行"));

    // After the wait the stuck update is cancelled: status 01 with the cancel text, then each
    // store gets the close notice.
    const QByteArray cancelled = stuck.frame();
    EXPECT_EQ(cancelled.mid(4, 8), QByteArray("SERVER01"));
    EXPECT_TRUE(cancelled.contains("cancel")) << cancelled.toStdString();
    EXPECT_EQ(stuck.frame().mid(4, 8), QByteArray("TCPCLS07"));
    EXPECT_EQ(late.frame().mid(4, 8), QByteArray("TCPCLS07"));
    // The exit is normal and the whole close takes under 8 s, though the row is still locked.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_LT(t.elapsed(), 8000);
    holder.exec(QStringLiteral("commit"));
    // '-': the cancelled update left the row unchanged, even once the lock was released.
    EXPECT_EQ(db.value(QStringLiteral("select coalesce(tkremark, '-') from tk_i where tkno = "
                                      "'D0001'")),
              QStringLiteral("-"));
}

TEST_F(HqServerTest, StrangersCannotKeepStoresOut) {
    QV_REQUIRE_PG(pg);
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    // At most 5 greeted stores, 40 connections not yet greeted, 20 of those per address, 2 s to
    // greet and 1024 bytes before the greeting.
    options.env.insert(QStringLiteral("QHQ_MAX_CLIENTS"), QStringLiteral("5"));
    options.env.insert(QStringLiteral("QHQ_MAX_STRANGERS"), QStringLiteral("40"));
    options.env.insert(QStringLiteral("QHQ_MAX_STRANGERS_PER_ADDRESS"), QStringLiteral("20"));
    options.env.insert(QStringLiteral("QHQ_GREETING_TIMEOUT_SEC"), QStringLiteral("2"));
    options.env.insert(QStringLiteral("QHQ_PRE_GREETING_BYTES"), QStringLiteral("1024"));
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();

    // A hundred silent connections, far more than the slots of stores and of strangers.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<RawClient>(server.port()));
    // In each of three rounds a store still gets in and is answered despite the silent crowd.
    for (int round = 0; round < 3; ++round) {
        RawClient store(server.port());
        ASSERT_EQ(store.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
        store.send(QByteArray("QHQ SELECT00select count(*) as n from tk_i where false") + kEnd);
        EXPECT_EQ(store.frame(), QByteArray("QHQ SELECT00000001n;0"));
    }
    // A connection silent for a while that greets after all is served like any other.
    // (Nothing outside tells when the server set it aside: the wait is longer than that.)
    QThread::msleep(500);
    ASSERT_EQ(silent.back()->greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    silent.back()->send(QByteArray("QHQ SELECT00select count(*) as n from tk_i where false") +
                        kEnd);
    EXPECT_EQ(silent.back()->frame(), QByteArray("QHQ SELECT00000001n;0"));
    // Clearing the vector closes the silent connections and frees their slots.
    silent.clear();

    // Before the greeting: a few KB at most, and a few seconds however it trickles.
    RawClient chatty(server.port());
    // 4096 bytes before a greeting exceed the 1024 allowed, so the connection is closed.
    chatty.send(QByteArray(4096, 'x'));
    EXPECT_TRUE(chatty.closedByServer());
    RawClient trickle(server.port());
    // One byte, then silence: closed once the 2 s to greet have run out.
    trickle.send("Q");
    EXPECT_TRUE(trickle.closedByServer());
    EXPECT_TRUE(server.log().contains(QStringLiteral("without greeting")));
    EXPECT_TRUE(server.log().contains(QStringLiteral("did not greet within 2 s")));

    // Greeted stores have their own cap.
    std::vector<std::unique_ptr<RawClient>> stores;
    // Five greeted stores fill the cap; the sixth greeting gets status 05.
    for (int i = 0; i < 5; ++i) {
        stores.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_EQ(stores.back()->greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    }
    RawClient extra(server.port());
    EXPECT_EQ(extra.greet(s_code).mid(4, 8), QByteArray("TCPCNT05"));
}

TEST_F(HqServerTest, GuessingTheAccessCodeIsSlowedThenBlocked) {
    QV_REQUIRE_PG(pg);
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    // The fourth failed greeting from an address blocks it for 60 s.
    options.env.insert(QStringLiteral("QHQ_FAILURES_BEFORE_BLOCK"), QStringLiteral("4"));
    options.env.insert(QStringLiteral("QHQ_BLOCK_SEC"), QStringLiteral("60"));
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();
    for (int guess = 0; guess < 4; ++guess) {
        RawClient raw(server.port());
        // Guesses 0000 to 0003, each refused with status 09 and closed.
        EXPECT_EQ(raw.greet(QStringLiteral("%1").arg(guess, 4, 10, QChar(u'0'))).mid(4, 8),
                  QByteArray("TCPCNT09"));
        EXPECT_TRUE(raw.closedByServer());
    }
    const QString log = server.log();
    // The log shows the wait growing with failures: 250 ms after the first, 1000 ms after the
    // third.
    EXPECT_TRUE(
        log.contains(QStringLiteral("greeting from 127.0.0.1 refused: wrong access code "
                                    "(1 failures, next greetings wait 250 ms)")));
    EXPECT_TRUE(log.contains(QStringLiteral("(3 failures, next greetings wait 1000 ms)")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("127.0.0.1 blocked for 60 s after 4 failed greetings")));
    // Blocked: even the right code gets no answer now.
    RawClient right(server.port());
    // While blocked, even the right code gets no answer and the connection is closed; the code
    // never reaches the log.
    EXPECT_EQ(right.greet(s_code), QByteArray());
    EXPECT_TRUE(right.closedByServer());
    EXPECT_FALSE(server.log().contains(s_code));
}

TEST_F(HqServerTest, OnlyAllowedNetworksGetIn) {
    QV_REQUIRE_PG(pg);
    struct Case {
        const char* allow;
        bool admitted;
    };
    for (const Case& c :
         {Case{"10.0.0.0/8, 192.168.1.0/24", false}, Case{"10.0.0.0/8 127.0.0.0/8", true}}) {
        SCOPED_TRACE(c.allow);
        testsupport::HqServerProcess server;
        testsupport::HqServerOptions options;
        options.env.insert(QStringLiteral("QHQ_ALLOW"), QString::fromLatin1(c.allow));
        ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();
        RawClient raw(server.port());
        EXPECT_EQ(raw.greet(s_code).mid(4, 8), c.admitted ? QByteArray("TCPCNT00") : QByteArray());
        EXPECT_EQ(server.log().contains(QStringLiteral("not in server/allow")), !c.admitted);
    }
}

TEST_F(HqServerTest, TheLogFileIsPrivateAndFollowsRotation) {
    QV_REQUIRE_PG(pg);
    QTemporaryDir logs;
    const QString path = logs.filePath(QStringLiteral("qhq-server.log"));
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    options.env.insert(QStringLiteral("QHQ_LOG_FILE"), path);
    ASSERT_TRUE(server.start(pg, s_dbName, options)) << server.error().toStdString();
    // ReadUser and WriteUser mirror the current user's rights, so they are masked out; what
    // remains must be read and write for the owner, read for the group and nothing for others.
    EXPECT_EQ(QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    EXPECT_TRUE(
        QString::fromUtf8(testsupport::readBytes(path)).contains(QStringLiteral("listening")));

    // logrotate moves the file away and sends SIGHUP.
    ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".1")));
    ::kill(pid_t(server.pid()), SIGHUP);
    const QDeadlineTimer deadline(10000);
    // The server makes a new file at the old path once it has handled the signal.
    while (!QFileInfo::exists(path) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(s_code).mid(4, 8), QByteArray("TCPCNT00"));
    // The server logs the greeting just after answering it.
    QString fresh;
    const QDeadlineTimer logged(10000);
    while (!(fresh = QString::fromUtf8(testsupport::readBytes(path)))
                .contains(QStringLiteral("greeted")) &&
           !logged.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(fresh.contains(QStringLiteral("log file opened again")));
    EXPECT_TRUE(fresh.contains(QStringLiteral("greeted")));
    // The moved file gets nothing after the reopen, and the new one has the same permissions.
    EXPECT_FALSE(QString::fromUtf8(testsupport::readBytes(path + QStringLiteral(".1")))
                     .contains(QStringLiteral("greeted")));
    EXPECT_EQ(QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(HqServerTest, SetupGivesTheServerALoginWithLeastRights) {
    QV_REQUIRE_PG(pg);
    const QString name =
        QStringLiteral("qv_setup_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString password = QStringLiteral("setup-pw-") + name;
    // A database built by setup.sql with its own login for the server; storeCode then finds the
    // codes table already there and only adds S001's code.
    const QString setupError = testsupport::runSetupSql(pg, name, password);
    ASSERT_TRUE(setupError.isEmpty()) << setupError.toStdString();
    testsupport::storeCode(pg, name);

    struct Case {
        const char* sql;
        const char* status;
        const char* text;  // in the answer
    };
    // The login may write tk_i and read xxparam; creating tables, writing store and inserting into
    // xxaplog are refused by the database with permission denied.
    const Case cases[] = {
        {"insert into tk_i (TKType, TKNo) values ('S', 'S0001')", "00", ""},
        {"update tk_i set tkremark = 'x' where tkno = 'S0001'", "00", ""},
        {"select count(*) from xxparam", "00", ""},
        {"create temp table t (a int)", "01", "permission denied"},
        {"create table t (a int)", "01", "permission denied"},
        {"update store set storeid = 'x'", "01", "permission denied"},
        {"insert into xxaplog (userid) values ('x')", "01", "permission denied"},
    };
    {
        testsupport::HqServerProcess server;
        testsupport::HqServerOptions options;
        options.env = openPolicy();  // so that only the database's rights stand in the way
        // The server connects with the setup login instead of the administrator's.
        testsupport::PgServer login = pg;
        login.user = name;
        login.password = password;
        ASSERT_TRUE(server.start(login, name, options)) << server.error().toStdString();
        RawClient raw(server.port());
        // The cached code from the earlier call.
        ASSERT_EQ(raw.greet(testsupport::storeCode(pg, name)).mid(4, 8), QByteArray("TCPCNT00"));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            raw.send(QByteArray("QHQ SERVER00") + c.sql + kEnd);
            const QByteArray answer = raw.frame();
            EXPECT_EQ(answer.mid(10, 2), QByteArray(c.status)) << answer.toStdString();
            EXPECT_TRUE(answer.contains(c.text)) << answer.toStdString();
        }
    }
    // The server ended with its block, so its sessions are closed before the database, then the
    // login, are dropped.
    testsupport::dropPgDatabase(pg, name);
    Db(pg, s_dbName).exec(QStringLiteral("drop role \"%1\"").arg(name));
}

}  // namespace
