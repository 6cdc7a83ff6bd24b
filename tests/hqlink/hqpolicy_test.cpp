// The two walls between a store and the headquarters database: the server's statement policy,
// read on PostgreSQL's own parse tree, and the rights of the login that setup.sql creates; and
// the clean session every statement starts on.
#include <gtest/gtest.h>

#include <QUuid>

#include "platform/codepage.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"

namespace {

using testsupport::Db;
using testsupport::RawClient;

const QByteArray kEnd("\x03", 1);

// Ways around a hand-written reading of SQL that were found from outside, each answered "00"
// by the server that had one: a name after "with ... ," taken for a WITH name and never
// checked as a call, a table inside parentheses, behind an alias named "set", or named like a
// WITH query of a sub-select.
struct Bypass {
    const char* sql;
    const char* refusal;    // the policy's answer
    const char* dbRefusal;  // the database's own answer with the policy switched off
                            // (nullptr: it runs there, doing no harm)
};
const Bypass kBypasses[] = {
    {"select '2020-01-01'::timestamp with time zone, pg_sleep(3)", "總部不接受呼叫函式：pg_sleep",
     "permission denied for function pg_sleep"},
    {"select '2020-01-01'::timestamp with time zone, set_config('client_encoding', 'LATIN1', "
     "false)",
     "總部不接受呼叫函式：set_config", "permission denied for function set_config"},
    {"select '2020-01-01'::timestamp with time zone, pg_advisory_lock(4242)",
     "總部不接受呼叫函式：pg_advisory_lock", "permission denied for function pg_advisory_lock"},
    {"select '2020-01-01'::timestamp with time zone, pg_notify('qhq', 'x')",
     "總部不接受呼叫函式：pg_notify", "permission denied for function pg_notify"},
    {"select '2020-01-01'::timestamp with time zone, nextval('xxparam_rno_seq')",
     "總部不接受呼叫函式：nextval", "permission denied for function nextval"},
    {"select '2020-01-01'::timestamp with time zone, pg_terminate_backend(1)",
     "總部不接受呼叫函式：pg_terminate_backend",
     "permission denied for function pg_terminate_backend"},
    {"select count(*) from (pg_stat_activity cross join tk_i)",
     "總部不接受讀取資料表：pg_stat_activity", "permission denied for view pg_stat_activity"},
    {"select count(*) from tk_i as set, pg_roles", "總部不接受讀取資料表：pg_roles",
     "permission denied for view pg_roles"},
    {"select count(*) from (with pg_roles as (select 1) select 1) q, pg_roles",
     "總部不接受讀取資料表：pg_roles", "permission denied for view pg_roles"},
    // Functions called without call syntax: the database runs f(x) for x.f and (x).f when f is
    // not a column of x. ts_stat runs the query text it is given.
    {"select ('tk_i_rno_seq').nextval", "總部不接受選取欄位：nextval",
     "permission denied for function nextval"},
    {"update tk_i set tkremark = ('tk_i_rno_seq').nextval::text where false",
     "總部不接受選取欄位：nextval", "permission denied for function nextval"},
    {"select t.row_to_json from tk_i t", "總部不接受選取欄位：row_to_json", nullptr},
    {"select (t).pg_column_size from tk_i t", "總部不接受選取欄位：pg_column_size", nullptr},
    {"select (10).pg_get_userbyid", "總部不接受選取欄位：pg_get_userbyid", nullptr},
    {"select ('select relname::tsvector from pg_class').ts_stat", "總部不接受選取欄位：ts_stat",
     "permission denied for function ts_stat"},
    {"select * from ts_stat('select count(*)::text::tsvector from tk_i')",
     "總部不接受呼叫函式：ts_stat", "permission denied for function ts_stat"},
    {"select ts_rewrite('a'::tsquery, 'select ''a''::tsquery, ''b''::tsquery')",
     "總部不接受呼叫函式：ts_rewrite", "permission denied for function ts_rewrite"},
};

// A write that a reading by keywords took for a query: with `policy/statements = select` it
// changed tk_i. The default policy allows updates of tk_i, and so does the database.
const char* const kHiddenUpdate =
    "with recursive t(n) as (select 1 union all select n + 1 from t where n < 3) "
    "search depth first by n set key update tk_i set tkremark = 'hidden'";

// A store's statement, and the server's answer to it.
QByteArray ask(RawClient& store, const QString& sql) {
    store.send(QByteArray("QHQ SERVER00") + CodePage::encode(sql) + kEnd);
    return store.frame();
}

// The text of an answer, for comparing with the expected reason.
std::string payload(const QByteArray& answer) {
    return CodePage::decode(answer.mid(18)).toStdString();
}

class HqPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto pg = testsupport::testPg();
        if (!pg) return;
        m_pg = *pg;
        m_dbName = testsupport::createPgDatabase(m_pg, QStringLiteral("qv_hqpolicy"));
        Db(m_pg, m_dbName)
            .exec(QStringLiteral(
                "create table tk_i (RNo serial primary key, TKType varchar(10), TKNo "
                "varchar(30), TKPrice numeric(12,2), TKRemark varchar(100), unique (TKType, "
                "TKNo)); insert into tk_i (TKType, TKNo) values ('P', 'P0001')"));
        testsupport::storeCode(m_pg, m_dbName);  // before any server reads the codes
    }
    void TearDown() override {
        if (!m_dbName.isEmpty()) testsupport::dropPgDatabase(m_pg, m_dbName);
    }

    // A store greeted on `server` with its own code on `database` (default: this test's).
    std::unique_ptr<RawClient> store(const testsupport::HqServerProcess& server,
                                     const QString& database = {}) {
        auto raw = std::make_unique<RawClient>(server.port());
        const QString code = testsupport::storeCode(m_pg, database.isEmpty() ? m_dbName : database);
        EXPECT_EQ(raw->greet(code).mid(4, 8), QByteArray("TCPCNT00"));
        return raw;
    }

    testsupport::PgServer m_pg;
    QString m_dbName;
};

TEST_F(HqPolicyTest, TheBypassesAreRefusedByThePolicy) {
    QV_REQUIRE_PG(pg);
    testsupport::HqServerProcess server;
    ASSERT_TRUE(server.start(pg, m_dbName)) << server.error().toStdString();
    auto raw = store(server);
    for (const Bypass& b : kBypasses) {
        SCOPED_TRACE(b.sql);
        const QByteArray answer = ask(*raw, QString::fromUtf8(b.sql));
        EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER06"));
        EXPECT_EQ(payload(answer), b.refusal);
    }

    testsupport::HqServerProcess queriesOnly;
    testsupport::HqServerOptions options;
    options.env.insert(QStringLiteral("QHQ_POLICY_STATEMENTS"), QStringLiteral("select"));
    ASSERT_TRUE(queriesOnly.start(pg, m_dbName, options)) << queriesOnly.error().toStdString();
    auto reader = store(queriesOnly);
    const QByteArray answer = ask(*reader, QString::fromUtf8(kHiddenUpdate));
    EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER06"));
    EXPECT_EQ(payload(answer), "總部不接受此類指令：UPDATE");
    EXPECT_EQ(Db(pg, m_dbName)
                  .value(QStringLiteral("select count(*) from tk_i where tkremark = "
                                        "'hidden'")),
              QStringLiteral("0"));
}

TEST_F(HqPolicyTest, ThePolicyReadsTheStatementAsTheDatabaseDoes) {
    QV_REQUIRE_PG(pg);
    struct Case {
        const char* sql;
        const char* refusal;  // nullptr: it reaches the database and runs
    };
    const Case cases[] = {
        // Every place a table can stand.
        {"select count(*) from tk_i t, lateral (select * from pg_authid) a",
         "總部不接受讀取資料表：pg_authid"},
        {"delete from tk_i using pg_roles where false", "總部不接受讀取資料表：pg_roles"},
        {"update tk_i set tkremark = 'x' where tkno = 'none' returning (select count(*) from "
         "pg_class)",
         "總部不接受讀取資料表：pg_class"},
        {"insert into tk_i (tktype, tkno) select relname, relname from pg_class",
         "總部不接受讀取資料表：pg_class"},
        // Inside a WITH query its own name is the table of that name, unless RECURSIVE.
        {"with pg_roles as (select * from pg_roles) select count(*) from pg_roles",
         "總部不接受讀取資料表：pg_roles"},
        {"with recursive t(n) as (select 1 union all select n + 1 from t where n < 3) "
         "select count(*) from t",
         nullptr},
        {"with a as (select tkno from tk_i), b as (select * from a) select count(*) from b",
         nullptr},
        {"with b as (select * from a), a as (select tkno from tk_i) select count(*) from b",
         "總部不接受讀取資料表：a"},
        // Changes hidden in queries, and locks.
        {"with d as (delete from tk_i where false returning *) select count(*) from d",
         "總部不接受在 WITH 中修改資料"},
        {"select tkno from tk_i for update", "總部不接受鎖定資料列"},
        {"select tkno from tk_i where tkno in (select tkno from tk_i for share)",
         "總部不接受鎖定資料列"},
        // Casts, operators and calls the grammar spells without a function name.
        {"select count(*) from tk_i where tkprice >= 1::int and tkno <> '2024-05-01'::date::text "
         "and cast(tkprice as numeric(12, 2)) > 0 and interval '1 day' is not null",
         nullptr},
        {"select 'tk_i'::regclass", "總部不接受轉換型別：regclass"},
        {"select 1 operator(public.+) 1", "總部不接受使用運算子：public.+"},
        {"select 1 operator(pg_catalog.+) 1 as n", nullptr},
        {"select xmlparse(document '<a/>')", "總部不接受呼叫函式：xmlparse"},
        {"select count(*) from tk_i tablesample system (10)", "總部不接受呼叫函式：system"},
        {"select tkno from tk_i where tkno similar to 'P%'",
         "總部不接受呼叫函式：pg_catalog.similar_to_escape"},
        {"select count(*) from tk_i where 1 operator(public.=) any (select 1)",
         "總部不接受使用運算子：public.="},
        {"select count(*) from tk_i where 1 operator(pg_catalog.=) any (select 1)", nullptr},
        {"select 1 operator(\"pg_catalog.x\".+) 1", "總部不接受使用運算子：pg_catalog.x.+"},
        // A quoted name holding a dot is one name, as the database reads it.
        {"select count(*) from \"public.tk_i\"", "總部不接受讀取資料表：public.tk_i"},
        {"select count(*) from public.tk_i", nullptr},
        // Columns by their table's name or alias, or out of the whole row, are columns.
        {"select t.tkno, (t).tkprice, tk_i.tkremark from tk_i t, tk_i where false", nullptr},
        {"select public.tk_i.tkno from public.tk_i where false", nullptr},
        {"select t.nosuch from tk_i t", "總部不接受選取欄位：nosuch"},
        // An INSERT that updates on a conflict needs both kinds; the default policy has them.
        {"insert into tk_i (tktype, tkno) values ('P', 'P0001') on conflict (tktype, tkno) do "
         "update set tkremark = 'upsert'",
         nullptr},
    };
    testsupport::HqServerProcess server;
    ASSERT_TRUE(server.start(pg, m_dbName)) << server.error().toStdString();
    auto raw = store(server);
    // A long text of small tokens would hold the server's thread while it is parsed.
    QString longList = QStringLiteral("select 1");
    while (longList.size() <= 32 * 1024) longList += QStringLiteral(",1");
    EXPECT_EQ(payload(ask(*raw, longList)), "總部不接受過長的指令（上限 32768 位元組）");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const QByteArray answer = ask(*raw, QString::fromUtf8(c.sql));
        if (c.refusal) {
            EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER06"));
            EXPECT_EQ(payload(answer), c.refusal);
        } else {
            EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER00")) << answer.toStdString();
        }
    }
    EXPECT_EQ(Db(pg, m_dbName).value(QStringLiteral("select tkremark from tk_i")),
              QStringLiteral("upsert"));

    // An INSERT policy alone does not let an upsert update.
    testsupport::HqServerProcess insertsOnly;
    testsupport::HqServerOptions options;
    options.env.insert(QStringLiteral("QHQ_POLICY_STATEMENTS"), QStringLiteral("insert"));
    ASSERT_TRUE(insertsOnly.start(pg, m_dbName, options)) << insertsOnly.error().toStdString();
    auto inserter = store(insertsOnly);
    EXPECT_EQ(payload(ask(*inserter, QStringLiteral("insert into tk_i (tktype, tkno) values ('P', "
                                                    "'P0001') on conflict (tktype, tkno) do "
                                                    "update set tkremark = 'again'"))),
              "總部不接受此類指令：UPDATE");
    EXPECT_EQ(
        ask(*inserter, QStringLiteral("insert into tk_i (tktype, tkno) values ('P', 'P0002')")),
        QByteArray("QHQ SERVER00000001"));
}

// One database connection, so the second store gets the session the first one used, and a
// policy that lets any function run, so that only the session reset stands between them.
TEST_F(HqPolicyTest, OneStoresSettingNeverReachesAnotherStore) {
    QV_REQUIRE_PG(pg);
    testsupport::HqServerProcess server;
    testsupport::HqServerOptions options;
    options.dbWorkers = 1;
    options.env.insert(QStringLiteral("QHQ_POLICY_FUNCTIONS"), QStringLiteral("*"));
    ASSERT_TRUE(server.start(pg, m_dbName, options)) << server.error().toStdString();
    Db db(pg, m_dbName);
    auto first = store(server);
    auto second = store(server);
    const QString remark = QStringLiteral("總部回收");
    const QString update =
        QStringLiteral("update tk_i set tkremark = '%1' where tkno = 'P0001'").arg(remark);
    const char* const harms[] = {
        "select '2020-01-01'::timestamp with time zone, set_config('client_encoding', 'LATIN1', "
        "false)",
        "select '2020-01-01'::timestamp with time zone, "
        "set_config('default_transaction_read_only', 'on', false)",
    };
    for (const char* harm : harms) {
        SCOPED_TRACE(harm);
        db.exec(QStringLiteral("update tk_i set tkremark = null"));
        EXPECT_EQ(ask(*first, QString::fromUtf8(harm)).mid(4, 8), QByteArray("SERVER00"));
        EXPECT_EQ(ask(*second, update), QByteArray("QHQ SERVER00000001"));
        EXPECT_EQ(db.value(QStringLiteral("select tkremark from tk_i where tkno = 'P0001'")),
                  remark);
    }
    // A lock taken by a query does not outlive it.
    EXPECT_EQ(
        ask(*first,
            QStringLiteral("select '2020-01-01'::timestamp with time zone, pg_advisory_lock(4242)"))
            .mid(4, 8),
        QByteArray("SERVER00"));
    EXPECT_EQ(ask(*second, QStringLiteral("select 1 as n")).mid(4, 8), QByteArray("SERVER00"));
    EXPECT_EQ(db.value(QStringLiteral("select count(*) from pg_locks where locktype = 'advisory'")),
              QStringLiteral("0"));
}

// The login setup.sql creates, with the server's policy switched off: the database refuses the
// harmful statements by itself and bounds what an allowed one may take.
TEST_F(HqPolicyTest, TheDatabaseRefusesTheBypassesOnItsOwn) {
    QV_REQUIRE_PG(pg);
    const QString name =
        QStringLiteral("qv_wall_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString password = QStringLiteral("wall-pw-") + name;
    const QString setupError =
        testsupport::runSetupSql(pg, name, password, {QStringLiteral("temp_file_limit=2MB")});
    ASSERT_TRUE(setupError.isEmpty()) << setupError.toStdString();
    testsupport::storeCode(pg, name);
    {
        testsupport::HqServerProcess server;
        testsupport::HqServerOptions options;
        options.env = testsupport::openPolicy();
        testsupport::PgServer login = pg;
        login.user = name;
        login.password = password;
        ASSERT_TRUE(server.start(login, name, options)) << server.error().toStdString();
        auto raw = store(server, name);
        for (const Bypass& b : kBypasses) {
            if (!b.dbRefusal) continue;
            SCOPED_TRACE(b.sql);
            const QByteArray answer = ask(*raw, QString::fromUtf8(b.sql));
            EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER01"));
            EXPECT_TRUE(answer.contains(b.dbRefusal)) << answer.toStdString();
        }
        const char* const bounded =
            "with recursive t(n) as (select 1 union all select n + 1 from t where n < 1000000) "
            "select count(*) from t";
        const QByteArray answer = ask(*raw, QString::fromUtf8(bounded));
        EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER01"));
        EXPECT_TRUE(answer.contains("temp_file_limit")) << answer.toStdString();
        // What the default policy allows still runs.
        EXPECT_EQ(ask(*raw, QString::fromUtf8(kHiddenUpdate)).mid(4, 8), QByteArray("SERVER00"));
    }
    {
        Db admin(pg, QStringLiteral("postgres"));
        EXPECT_EQ(admin.value(QStringLiteral("select rolconnlimit || ' ' || array_to_string("
                                             "setconfig, ' ') from pg_roles r join "
                                             "pg_db_role_setting s on s.setrole = r.oid "
                                             "where rolname = '%1'")
                                  .arg(name)),
                  QStringLiteral("20 statement_timeout=30s idle_in_transaction_session_timeout=60s "
                                 "temp_file_limit=2MB work_mem=4MB"));
    }
    testsupport::dropPgDatabase(pg, name);
    Db(pg, QStringLiteral("postgres")).exec(QStringLiteral("drop role \"%1\"").arg(name));
}

}  // namespace
