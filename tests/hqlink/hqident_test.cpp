// Headquarters knows each store: its own code (made, listed, revoked and replaced with
// `qhq-server stores`), the shared code of the move to them that may only read, the store named
// on every log line, a cap of connections and turns at the database by store, and statements
// that run as a role of no login.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

#include "hqlink/tcplink.h"
#include "platform/codepage.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"

namespace {

using testsupport::Db;
using testsupport::RawClient;

const QByteArray kEnd("\x03", 1);

// Waits until the server's log holds `text` at least `count` times.
bool awaitLog(const testsupport::HqServerProcess& server, const QString& text, int count) {
    const QDeadlineTimer deadline(10000);
    while (server.log().count(text) < count)
        if (deadline.hasExpired())
            return false;
        else
            QThread::msleep(20);
    return true;
}

QByteArray ask(RawClient& store, const QString& sql, const char* command = "SERVER") {
    store.send(QByteArray("QHQ ") + command + "00" + CodePage::encode(sql) + kEnd);
    return store.frame();
}

class HqIdentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto pg = testsupport::testPg();
        if (!pg) return;
        s_pg = *pg;
        s_db = testsupport::createPgDatabase(s_pg, QStringLiteral("qv_hqident"));
        Db(s_pg, s_db)
            .exec(QStringLiteral("create table tk_i (RNo serial primary key, TKType varchar(10), "
                                 "TKNo varchar(30), UStoreID varchar(10), TKRemark varchar(100), "
                                 "unique (TKType, TKNo))"));
        // As setup.sql would: the table of codes is there before the server starts.
        testsupport::prepareStoreCodes(s_pg, s_db);
    }
    static void TearDownTestSuite() {
        if (!s_db.isEmpty()) testsupport::dropPgDatabase(s_pg, s_db);
        s_db.clear();
    }

    void start(testsupport::HqServerProcess& server, const QMap<QString, QString>& env = {}) {
        testsupport::HqServerOptions options;
        options.defaultCodeStore = false;
        options.env = env;
        ASSERT_TRUE(server.start(s_pg, s_db, options)) << server.error().toStdString();
    }
    static QString code(const QString& store) { return testsupport::storeCode(s_pg, s_db, store); }
    static testsupport::CommandOutput stores(const QStringList& args) {
        return testsupport::runServerCommand(QStringList{QStringLiteral("stores")} + args, s_pg,
                                             s_db, s_pg.user, s_pg.password);
    }
    static QString remark(const QString& no) {
        return Db(s_pg, s_db)
            .value(QStringLiteral("select coalesce(tkremark, '-') from tk_i where tkno = '%1'")
                       .arg(no));
    }
    static void addVoucher(const QString& no) {
        Db(s_pg, s_db)
            .exec(QStringLiteral("insert into tk_i (TKType, TKNo) values ('I', '%1')").arg(no));
    }

    static inline testsupport::PgServer s_pg;
    static inline QString s_db;
};

TEST_F(HqIdentTest, AStoreGreetsWithItsOwnCode) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    const QString own = code(QStringLiteral("G1"));
    EXPECT_EQ(own.size(), 43);  // 32 random bytes, base64url without padding
    EXPECT_NE(own, code(QStringLiteral("G2")));
    testsupport::HqServerProcess server;
    start(server);
    struct Case {
        const char* name;
        QString sent;
        const char* answer;
    };
    const Case cases[] = {
        {"its own code", own, "TCPCNT00"},
        {"with a trailing blank", own + QStringLiteral(" "), "TCPCNT00"},
        {"between blanks and a tab", QStringLiteral(" \t") + own + QStringLiteral("\t"),
         "TCPCNT00"},
        {"one character short", own.chopped(1), "TCPCNT09"},
        {"the store program's built-in code", QStringLiteral("6093"), "TCPCNT09"},
        {"empty", QString(), "TCPCNT09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw(server.port());
        EXPECT_EQ(raw.greet(c.sent).mid(4, 8), QByteArray(c.answer));
    }
    // The store's own link, its code set with a blank after it.
    HeadlessUiHost host;
    setUiHost(&host);
    resetTCPState();
    gTCPAccessCode = own + QStringLiteral(" ");
    TcpLink link;
    EXPECT_TRUE(basSOCKET_Connect_TCPSrv(server.host(), server.portText(), {}, link));
    link.close();
    resetTCPState();
    setUiHost(nullptr);

    // Every line of a greeted connection names the store; no line holds a code.
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(own).mid(4, 8), QByteArray("TCPCNT00"));
    addVoucher(QStringLiteral("G1-1"));
    EXPECT_EQ(ask(raw, QStringLiteral("update tk_i set tkremark = 'g' where tkno = 'G1-1'")),
              QByteArray("QHQ SERVER00000001"));
    EXPECT_EQ(ask(raw, QStringLiteral("NOSUCH"), "NOSUCH").mid(4, 8), QByteArray("ERROR 03"));
    raw.s.disconnectFromHost();
    ASSERT_TRUE(raw.closedByServer());
    server.stop();
    const QString log = server.log();
    EXPECT_FALSE(log.contains(own.left(12))) << log.toStdString();
    const QRegularExpression greeted(QStringLiteral("#(\\d+) G1 greeted from 127\\.0\\.0\\.1"));
    QString id;
    for (auto it = greeted.globalMatch(log); it.hasNext();) id = it.next().captured(1);
    ASSERT_FALSE(id.isEmpty()) << log.toStdString();
    QStringList lines;
    for (const QString& line : log.split(u'\n'))
        if (line.contains(QStringLiteral("#%1 ").arg(id))) lines << line;
    // connected (before the greeting), greeted, the update, the unknown command, disconnected
    ASSERT_GE(lines.size(), 4) << lines.join(u'\n').toStdString();
    for (const QString& line : lines.mid(1))
        EXPECT_TRUE(line.contains(QStringLiteral("#%1 G1 ").arg(id))) << line.toStdString();
}

TEST_F(HqIdentTest, TheSharedCodeMayReadButNotChange) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    addVoucher(QStringLiteral("SH1"));
    const QString shared = QStringLiteral("shared-Code-for-the-move-31");
    testsupport::HqServerProcess server;
    start(server, {{QStringLiteral("QHQ_SHARED_CODE"), shared}});
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(shared).mid(4, 8), QByteArray("TCPCNT00"));
    EXPECT_EQ(
        ask(raw, QStringLiteral("select count(*) as n from tk_i where tkno = 'SH1'"), "SELECT"),
        QByteArray("QHQ SELECT00000001n;1"));
    for (const char* change : {"update tk_i set tkremark = 'shared' where tkno = 'SH1'",
                               "delete from tk_i where tkno = 'SH1'",
                               "insert into tk_i (TKType, TKNo) values ('I', 'SH2')"}) {
        SCOPED_TRACE(change);
        const QByteArray answer = ask(raw, QString::fromLatin1(change));
        EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER01"));
        EXPECT_TRUE(answer.contains("permission denied")) << answer.toStdString();
    }
    EXPECT_EQ(remark(QStringLiteral("SH1")), QStringLiteral("-"));
    EXPECT_EQ(remark(QStringLiteral("SH2")), QStringLiteral("<none>"));
    EXPECT_TRUE(server.log().contains(QStringLiteral(" shared code greeted from 127.0.0.1")));
    EXPECT_FALSE(server.log().contains(shared));

    // Its old name still works, with a warning.
    testsupport::HqServerProcess old;
    start(old, {{QStringLiteral("QHQ_ACCESS_CODE"), shared}});
    RawClient oldRaw(old.port());
    EXPECT_EQ(oldRaw.greet(shared).mid(4, 8), QByteArray("TCPCNT00"));
    EXPECT_TRUE(old.log().contains(QStringLiteral("warning: server/access_code")));
}

// A store's connection ends as soon as its code is revoked: what it sent after the statement
// running at that moment is not run.
TEST_F(HqIdentTest, RevokingEndsTheStoresConnectionsAtOnce) {
    QV_REQUIRE_PG(pg);
    const QString own = code(QStringLiteral("RV1"));
    const QString other = code(QStringLiteral("RV2"));
    addVoucher(QStringLiteral("RV-1"));
    addVoucher(QStringLiteral("RV-2"));
    testsupport::HqServerProcess server;
    start(server, {{QStringLiteral("QHQ_MAX_WAIT_SEC"), QStringLiteral("0")}});
    Db holder(pg, s_db);
    holder.exec(QStringLiteral("begin"));
    holder.exec(QStringLiteral("select 1 from tk_i where tkno = 'RV-1' for update"));
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(own).mid(4, 8), QByteArray("TCPCNT00"));
    // The first waits at the database for the row, the second waits behind it.
    raw.send(QByteArray("QHQ SERVER00update tk_i set tkremark = 'first' where tkno = 'RV-1'") +
             kEnd);
    raw.send(QByteArray("QHQ SERVER00update tk_i set tkremark = 'second' where tkno = 'RV-2'") +
             kEnd);
    const testsupport::CommandOutput revoked =
        stores({QStringLiteral("revoke"), QStringLiteral("RV1")});
    EXPECT_EQ(revoked.exitCode, 0) << revoked.err.toStdString();
    EXPECT_TRUE(raw.closedByServer());
    holder.exec(QStringLiteral("commit"));
    // Nothing else holds the row now: a statement still to run would have run by the time a
    // later store is answered.
    RawClient later(server.port());
    ASSERT_EQ(later.greet(other).mid(4, 8), QByteArray("TCPCNT00"));
    EXPECT_EQ(ask(later, QStringLiteral("update tk_i set ustoreid = 'RV2' where tkno = 'RV-1'")),
              QByteArray("QHQ SERVER00000001"));
    EXPECT_EQ(remark(QStringLiteral("RV-2")), QStringLiteral("-"));
    EXPECT_TRUE(
        server.log().contains(QStringLiteral(" RV1 code revoked or replaced: connection "
                                             "ended")));
    // The revoked code gets nowhere any more; revoking twice says so.
    RawClient again(server.port());
    EXPECT_EQ(again.greet(own).mid(4, 8), QByteArray("TCPCNT09"));
    EXPECT_EQ(stores({QStringLiteral("revoke"), QStringLiteral("RV1")}).exitCode, 1);

    // A new code for it: the old one's connections end, the new one greets, the old does not;
    // a revoked store is let in again with it.
    const testsupport::CommandOutput rotated =
        stores({QStringLiteral("rotate"), QStringLiteral("RV2")});
    ASSERT_EQ(rotated.exitCode, 0) << rotated.err.toStdString();
    const QString fresh = rotated.out.trimmed();
    EXPECT_EQ(fresh.size(), 43);
    EXPECT_TRUE(later.closedByServer());
    RawClient withOld(server.port());
    EXPECT_EQ(withOld.greet(other).mid(4, 8), QByteArray("TCPCNT09"));
    RawClient withNew(server.port());
    EXPECT_EQ(withNew.greet(fresh).mid(4, 8), QByteArray("TCPCNT00"));
    const int readings = server.log().count(QStringLiteral("store codes read"));
    const testsupport::CommandOutput back =
        stores({QStringLiteral("rotate"), QStringLiteral("RV1")});
    ASSERT_EQ(back.exitCode, 0);
    ASSERT_TRUE(awaitLog(server, QStringLiteral("store codes read"), readings + 1));
    RawClient returned(server.port());
    EXPECT_EQ(returned.greet(back.out.trimmed()).mid(4, 8), QByteArray("TCPCNT00"));

    const QString log = server.log();
    for (const QString& c : {own, other, fresh, back.out.trimmed()})
        EXPECT_FALSE(log.contains(c.left(12)));
}

TEST_F(HqIdentTest, TheStoresCommandListsAndRefusesBadIds) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    code(QStringLiteral("L1"));
    code(QStringLiteral("L2"));
    ASSERT_EQ(stores({QStringLiteral("revoke"), QStringLiteral("L2")}).exitCode, 0);
    const testsupport::CommandOutput listed = stores({QStringLiteral("list")});
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QRegularExpression l1(QStringLiteral("(?m)^L1 .*使用中$"));
    const QRegularExpression l2(QStringLiteral("(?m)^L2 .*已撤銷$"));
    EXPECT_TRUE(l1.match(listed.out).hasMatch()) << listed.out.toStdString();
    EXPECT_TRUE(l2.match(listed.out).hasMatch()) << listed.out.toStdString();
    struct Case {
        QStringList args;
        int exitCode;
    };
    const Case cases[] = {
        {{QStringLiteral("add"), QStringLiteral("L1")}, 1},  // there already
        {{QStringLiteral("add"), QStringLiteral("S1'; drop")}, 2},
        {{QStringLiteral("add"), QStringLiteral("ELEVENCHARS")}, 2},
        {{QStringLiteral("add")}, 2},
        {{QStringLiteral("rotate"), QStringLiteral("NOSUCH")}, 1},
        {{QStringLiteral("purge"), QStringLiteral("L1")}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const testsupport::CommandOutput out = stores(c.args);
        EXPECT_EQ(out.exitCode, c.exitCode) << out.err.toStdString();
        EXPECT_TRUE(out.out.isEmpty());
    }
}

TEST_F(HqIdentTest, AStoreHasACapOfConnections) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    const QString first = code(QStringLiteral("CP1"));
    const QString second = code(QStringLiteral("CP2"));
    testsupport::HqServerProcess server;
    start(server, {{QStringLiteral("QHQ_MAX_CONNECTIONS_PER_STORE"), QStringLiteral("2")}});
    RawClient a(server.port()), b(server.port()), c(server.port()), d(server.port());
    EXPECT_EQ(a.greet(first).mid(4, 8), QByteArray("TCPCNT00"));
    EXPECT_EQ(b.greet(first).mid(4, 8), QByteArray("TCPCNT00"));
    const QByteArray full = c.greet(first);
    EXPECT_EQ(full.mid(4, 8), QByteArray("TCPCNT05"));
    EXPECT_EQ(CodePage::decode(full.mid(18)), QStringLiteral("總部連線數已滿"));
    EXPECT_TRUE(c.closedByServer());
    EXPECT_EQ(d.greet(second).mid(4, 8), QByteArray("TCPCNT00"));
    // One of the first store's goes: it may open another.
    a.s.disconnectFromHost();
    ASSERT_TRUE(awaitLog(server, QStringLiteral("CP1 disconnected"), 1));
    RawClient e(server.port());
    EXPECT_EQ(e.greet(first).mid(4, 8), QByteArray("TCPCNT00"));
}

// Eight stores, each with slow statements waiting on three connections, all from one address as
// behind a balancer: a ninth store from that address gets its turn after each of them had one
// (and the four running when it came), not after every statement they sent before it.
TEST_F(HqIdentTest, StoresTakeTurnsAtTheDatabaseWhateverTheirAddress) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    testsupport::HqServerProcess server;
    QMap<QString, QString> env = testsupport::openPolicy();
    env.insert(QStringLiteral("QHQ_DB_WORKERS"), QStringLiteral("4"));
    env.insert(QStringLiteral("QHQ_MAX_WAIT_SEC"), QStringLiteral("0"));
    constexpr int kSlow = 8, kLinks = 3;
    QStringList codes;
    for (int i = 1; i <= kSlow + 1; ++i) codes << code(QStringLiteral("T%1").arg(i));
    start(server, env);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlow; ++i)
        for (int n = 0; n < kLinks; ++n) {
            slow.push_back(std::make_unique<RawClient>(server.port()));
            ASSERT_EQ(slow.back()->greet(codes[i]).mid(4, 8), QByteArray("TCPCNT00"));
        }
    RawClient ninth(server.port());
    ASSERT_EQ(ninth.greet(codes[kSlow]).mid(4, 8), QByteArray("TCPCNT00"));
    // As changes (SERVER): a query's room for its answer would hold most of them back from the
    // budget rather than from the database connections.
    for (auto& s : slow) s->send(QByteArray("QHQ SERVER00select pg_sleep(0.2) as s") + kEnd);
    // Sent once all of theirs wait at the server (it reads them in the order they came).
    RawClient probe(server.port());
    probe.greet(QStringLiteral("order"));
    ninth.send(QByteArray("QHQ SELECT00select 9 as n") + kEnd);
    EXPECT_EQ(ninth.frame(), QByteArray("QHQ SELECT00000001n;9"));
    for (auto& s : slow) EXPECT_EQ(s->frame().mid(4, 8), QByteArray("SERVER00"));
    // In the order the database finished them: before the ninth's, no slow store had more
    // than two (one running when it came, one turn), eight or so in all; by address (or first
    // come, first served) all of theirs would have gone first.
    QMap<QString, int> before;
    int total = 0;
    bool ninthSeen = false;
    QStringList order;
    const QRegularExpression done(QStringLiteral("#\\d+ (T\\d) (SERVER|SELECT) ok"));
    for (const QString& line : server.log().split(u'\n')) {
        const QRegularExpressionMatch m = done.match(line);
        if (!m.hasMatch()) continue;
        order << m.captured(1);
        if (m.captured(1) == QLatin1String("T9")) {
            ninthSeen = true;
            break;
        }
        ++before[m.captured(1)];
        ++total;
    }
    ASSERT_TRUE(ninthSeen);
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_LE(it.value(), 2) << it.key().toStdString() << ": "
                                 << order.join(u' ').toStdString();
    EXPECT_LE(total, kSlow + 4) << order.join(u' ').toStdString();
}

// With the policy switched off a store may send what changes a role for good; its statements run
// as a role nobody logs in as, so the next start of the server reads none of it.
TEST_F(HqIdentTest, WhatAStoreDoesToItsRoleReachesNoLaterSession) {
    QV_REQUIRE_PG(pg);
    const QString name =
        QStringLiteral("qv_role_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
    const QString password = QStringLiteral("role-pw-") + name;
    const QString setupError = testsupport::runSetupSql(pg, name, password);
    ASSERT_TRUE(setupError.isEmpty()) << setupError.toStdString();
    const QString own = testsupport::storeCode(pg, name, QStringLiteral("S001"));
    Db(pg, name).exec(
        QStringLiteral("insert into tk_i (TKType, TKNo, UStoreID) values ('A', "
                       "'A1', ''), ('A', 'A2', '')"));
    testsupport::PgServer login = pg;
    login.user = name;
    login.password = password;
    testsupport::HqServerOptions options;
    options.defaultCodeStore = false;
    options.env = testsupport::openPolicy();
    const auto settings = [&] {
        return Db(pg, QStringLiteral("postgres"))
            .value(QStringLiteral("select coalesce(string_agg(array_to_string(s.setconfig, ' '), "
                                  "' '), '-') from pg_db_role_setting s join pg_roles r on r.oid "
                                  "= s.setrole where r.rolname = '%1'")
                       .arg(name));
    };
    const QString before = settings();
    {
        testsupport::HqServerProcess server;
        ASSERT_TRUE(server.start(login, name, options)) << server.error().toStdString();
        RawClient raw(server.port());
        ASSERT_EQ(raw.greet(own).mid(4, 8), QByteArray("TCPCNT00"));
        for (const char* harm :
             {"ALTER ROLE CURRENT_USER SET default_transaction_read_only = on",
              "ALTER ROLE CURRENT_USER SET work_mem = '1GB'",
              "ALTER ROLE CURRENT_USER PASSWORD 'taken-over'",
              "ALTER ROLE SESSION_USER SET default_transaction_read_only = on"}) {
            SCOPED_TRACE(harm);
            // Whether the database lets the role do it or not, nobody logs in as that role.
            const QByteArray answer = ask(raw, QString::fromLatin1(harm));
            EXPECT_TRUE(answer.mid(4, 8) == "SERVER00" || answer.mid(4, 8) == "SERVER01")
                << answer.toStdString();
        }
        EXPECT_EQ(ask(raw, QStringLiteral("update tk_i set tkremark = 'same start' where tkno "
                                          "= 'A1'")),
                  QByteArray("QHQ SERVER00000001"));
    }
    EXPECT_EQ(settings(), before);
    {
        // The next start logs in as before and still writes.
        testsupport::HqServerProcess server;
        ASSERT_TRUE(server.start(login, name, options)) << server.error().toStdString();
        RawClient raw(server.port());
        ASSERT_EQ(raw.greet(own).mid(4, 8), QByteArray("TCPCNT00"));
        EXPECT_EQ(ask(raw, QStringLiteral("update tk_i set tkremark = 'next start' where tkno "
                                          "= 'A2'")),
                  QByteArray("QHQ SERVER00000001"));
    }
    EXPECT_EQ(Db(pg, name).value(QStringLiteral("select string_agg(tkremark, ',' order by tkno) "
                                                "from tk_i")),
              QStringLiteral("same start,next start"));
    // What the store role may have given itself, taken back (the role is the whole server's).
    Db admin(pg, QStringLiteral("postgres"));
    admin.exec(QStringLiteral("alter role qhq_store reset all"));
    admin.exec(QStringLiteral("alter role qhq_store password null"));
    testsupport::dropPgDatabase(pg, name);
    admin.exec(QStringLiteral("drop role \"%1\"").arg(name));
}

}  // namespace
