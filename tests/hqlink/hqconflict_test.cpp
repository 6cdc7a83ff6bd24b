// One voucher taken by two stores: each store redeems against its own tk_i and forwards the
// statement through the real qhq-server; headquarters (set up by setup.sql) keeps the first
// store's redemption and registers the other in tk_conflict, which `qhq-server conflicts`
// lists.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QUuid>

#include "core/globals.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/schema.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"
#include "voucher/voucherform.h"

namespace {

using testsupport::Db;
using testsupport::RawClient;

const QString kDone = QStringLiteral("成功修改票券記錄");

// A loopback port nobody listens on.
QString nothingListens() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return QString::number(s.serverPort());
}

HqCheckSettings checkOn(bool required = false, bool bringInLine = false) {
    HqCheckSettings s;
    s.enabled = true;
    s.required = required;
    s.bringInLine = bringInLine;
    return s;
}

// A store database of its own (a SQLite file), and the store id its clerk types.
struct Store {
    QString connectionText;
    QString id;
    QString greetsAs;  // the store whose code it greets with; empty: its own
};

struct Step {
    int store;  // index into the fixture's stores
    int op;     // VoucherForm::OpModes
    const char* date;
};

class HqConflictTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetGlobals();
        sysinfo::setProgramPath(dir.filePath(QStringLiteral("PRG/QV318")));
        QDir(dir.path()).mkpath(QStringLiteral("LOG"));
        InitGlobal(QString(), dir.filePath(QStringLiteral("LOG")));
        gUserID = QStringLiteral("clerk01");
        setUiHost(&host);
        pg = testsupport::testPg();
        if (!pg) {
            if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI";
            GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";
        }
        hqName =
            QStringLiteral("qv_conflict_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const QString error = testsupport::runSetupSql(*pg, hqName, password());
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        // Two stores, and a second till of the first store on a database of its own.
        const QStringList ids{QStringLiteral("S001"), QStringLiteral("S002"),
                              QStringLiteral("S001")};
        for (int i = 0; i < ids.size(); ++i)
            stores.push_back(
                {createSqliteDatabase(dir.filePath(QStringLiteral("store%1.db").arg(i))), ids[i]});
        // Each store's own code, made before the server reads them.
        testsupport::storeCode(*pg, hqName, QStringLiteral("S001"));
        testsupport::storeCode(*pg, hqName, QStringLiteral("S002"));
        ASSERT_TRUE(server.start(login(), hqName)) << server.error().toStdString();
    }

    void TearDown() override {
        server.stop();
        gCNT.close();
        if (pg && !hqName.isEmpty()) {
            testsupport::dropPgDatabase(*pg, hqName);
            Db(*pg, QStringLiteral("postgres"))
                .exec(QStringLiteral("drop role \"%1\"").arg(hqName));
        }
        setUiHost(nullptr);
        Clock::reset();
        sysinfo::setProgramPath({});
        resetGlobals();
    }

    QString password() const { return QStringLiteral("pw-") + hqName; }
    // The login setup.sql made: the one the server works as.
    testsupport::PgServer login() const {
        testsupport::PgServer l = *pg;
        l.user = hqName;
        l.password = password();
        return l;
    }

    // The same unused voucher at headquarters and in every store.
    void addVoucher(const QString& no) {
        const QString insert = QStringLiteral(
                                   "insert into tk_i (TKType, TKNo, TKPrice, StoreID, UStoreID, "
                                   "DelMark, CheckNo) values ('GIFT', '%1', 500, 'S01', '', '', "
                                   "'')")
                                   .arg(no);
        Db(*pg, hqName).exec(insert);
        for (const Store& s : stores) {
            Connection c;
            ASSERT_TRUE(c.open(s.connectionText));
            c.execute(insert);
            c.close();
        }
    }

    // What the clerk saw of one voucher.
    struct Seen {
        bool ok = false;
        QString shown;  // the grid line's 使用日|回收單位|備註說明|作業訊息, empty for none
        QStringList messages;
        qint64 waiting = -1;  // the store's outbox afterwards
    };

    // What a clerk at that store does: the engine on the store's own database, forwarding to
    // headquarters (at `port`, the server's unless given), with the check as set.
    Seen clerk(const Store& store, int op, const QString& no, const QString& date,
               const HqCheckSettings& check = {}, const QString& port = {},
               const QString& remark = QStringLiteral("備註")) {
        Seen seen;
        gCNT.close();
        if (!gCNT.open(store.connectionText)) return seen;
        basADODB_SetDBType(&gCNT);
        Clock::set(QDateTime(QDate::fromString(date, QStringLiteral("yyyy/MM/dd")), QTime(9, 30)));
        host.clear();
        // Each store greets headquarters with its own code.
        gTCPAccessCode = testsupport::storeCode(
            *pg, hqName, store.greetsAs.isEmpty() ? store.id : store.greetsAs);
        VoucherForm form;
        form.HQHostIP = server.host();
        form.HQPort = port.isEmpty() ? server.portText() : port;
        form.hqCheck = check;
        form.OpMode = op;
        seen.ok =
            form.TKExec(QStringLiteral("GIFT"), QStringLiteral("禮券"), no, remark, date, store.id);
        if (form.fgList.rows() > 0) {
            const int last = form.fgList.rows() - 1;
            QStringList cells;
            for (int c = 7; c <= 10; ++c) cells << form.fgList.text(last, c);
            seen.shown = cells.join(u'|');
        }
        seen.messages = host.messages();
        seen.waiting = form.outbox.count();
        gCNT.close();
        return seen;
    }

    // The outcome column of the grid line, after headquarters answered "done".
    QString run(const Store& store, int op, const QString& no, const QString& date,
                const QString& remark = QStringLiteral("備註")) {
        const Seen seen = clerk(store, op, no, date, {}, {}, remark);
        // Headquarters answered "done" every time: the statement ran there.
        EXPECT_EQ(seen.messages, QStringList{kDone}) << no.toStdString();
        return seen.ok ? seen.shown.section(u'|', 3) : QStringLiteral("false");
    }

    // The store's own row: "UStoreID|TKDateU|DelMark".
    QString storeRow(const Store& store, const QString& no) {
        Connection c;
        if (!c.open(store.connectionText)) return QStringLiteral("cannot open the store");
        auto rs = c.query(QStringLiteral("select UStoreID, TKDateU, DelMark from tk_i where "
                                         "TKType = 'GIFT' and TKNo = ") +
                          QuotStr(no));
        const QString row =
            rs->eof() ? QStringLiteral("none")
                      : rs->text(0) + u'|' + DBDateDisp(rs->value(1)) + u'|' + rs->text(2);
        rs->close();
        c.close();
        return row;
    }

    // Headquarters' row: "UStoreID|TKDateU|DelMark|TKRemark".
    QString hqRow(const QString& no) {
        return Db(*pg, hqName)
            .value(QStringLiteral("select concat_ws('|', UStoreID, coalesce(to_char(TKDateU, "
                                  "'YYYY/MM/DD'), ''), DelMark, TKRemark) from tk_i where TKType = "
                                  "'GIFT' and TKNo = '%1'")
                       .arg(no));
    }
    QString registered(const QString& no) { return testsupport::registered(*pg, hqName, no); }
    QString conflicts(const QString& no) {
        return Db(*pg, hqName)
            .value(QStringLiteral("select count(*) from tk_conflict where TKNo = '%1'").arg(no));
    }

    // `qhq-server conflicts` with the server's database settings in its environment.
    using Listing = testsupport::CommandOutput;
    Listing listConflicts(const QStringList& args, const QString& dbPort = {}) {
        return testsupport::runServerCommand(QStringList{"conflicts"} + args, *pg, hqName, hqName,
                                             password(), dbPort);
    }

    QByteArray ask(RawClient& raw, const QString& sql, const char* command = "SERVER") {
        raw.send(QByteArray("QHQ ") + command + "00" + CodePage::encode(sql) +
                 QByteArray("\x03", 1));
        return raw.frame();
    }

    QTemporaryDir dir;
    HeadlessUiHost host;
    std::optional<testsupport::PgServer> pg;
    QString hqName;
    std::vector<Store> stores;
    testsupport::HqServerProcess server;
};

// Each case on a voucher of its own, every step by a clerk at a store; every store accepts
// (the stores do not ask headquarters first), headquarters decides what it keeps.
TEST_F(HqConflictTest, HeadquartersKeepsTheFirstStoreAndRegistersTheOther) {
    enum { S001 = 0, S002 = 1, S001Till2 = 2 };
    const int redeem = VoucherForm::Redeem, cancel = VoucherForm::CancelRedeem,
              voidOp = VoucherForm::Void;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* hq;  // headquarters' row afterwards
        int conflicts;
    };
    const Case cases[] = {
        {"redeemed at two stores",
         {{S001, redeem, "2024/05/01"}, {S002, redeem, "2024/05/02"}},
         "S001|2024/05/01||備註",
         1},
        {"voided after another store redeemed it",
         {{S001, redeem, "2024/05/01"}, {S002, voidOp, "2024/05/03"}},
         "S001|2024/05/01||備註",
         1},
        {"redeemed after another store voided it",
         {{S001, voidOp, "2024/05/01"}, {S002, redeem, "2024/05/04"}},
         "S001|2024/05/01|V|備註",
         1},
        {"the same store again, on its second till",
         {{S001, redeem, "2024/05/01"}, {S001Till2, redeem, "2024/05/05"}},
         "S001|2024/05/05||備註",
         0},
        {"cancelled, then redeemed at another store",
         {{S001, redeem, "2024/05/01"}, {S001, cancel, "2024/05/02"}, {S002, redeem, "2024/05/06"}},
         "S002|2024/05/06||備註",
         0},
        {"a cancel forwarded by another store",
         {{S001, redeem, "2024/05/01"}, {S002, cancel, "2024/05/02"}},
         "S001|2024/05/01||備註",
         1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString no = QStringLiteral("C%1").arg(++n);
        addVoucher(no);
        for (const Step& s : c.steps) {
            const QString expected = s.op == redeem   ? QStringLiteral("票券回收")
                                     : s.op == cancel ? QStringLiteral("已取消回收")
                                                      : QStringLiteral("票券作廢");
            EXPECT_EQ(run(stores[s.store], s.op, no, QString::fromLatin1(s.date)), expected);
        }
        EXPECT_EQ(hqRow(no), QString::fromUtf8(c.hq));
        EXPECT_EQ(conflicts(no), QString::number(c.conflicts));
    }

    // The register holds both stores, both dates and what the later statement would have
    // written.
    EXPECT_EQ(Db(*pg, hqName)
                  .value("select string_agg(concat_ws('|', TKNo, FirstUStoreID, "
                         "to_char(FirstDateU, 'YYYY/MM/DD'), FirstDelMark, UStoreID, "
                         "to_char(TKDateU, 'YYYY/MM/DD'), coalesce(DelMark, '-'), TKRemark, "
                         "to_char(UpdDate, 'YYYY/MM/DD HH24:MI'), (FileDate > now() - interval "
                         "'1 hour')::text), ' ; ' order by RNo) from tk_conflict"),
              QStringLiteral("C1|S001|2024/05/01||S002|2024/05/02|-|備註|2024/05/02 09:30|true ; "
                             "C2|S001|2024/05/01||S002|2024/05/03|V|備註|2024/05/03 09:30|true ; "
                             "C3|S001|2024/05/01|V|S002|2024/05/04|-|備註|2024/05/04 09:30|true ; "
                             "C6|S001|2024/05/01|||-|備註|2024/05/02 09:30|true"));
    EXPECT_TRUE(server.log().contains("conflict: voucher GIFT C1 already taken by store S001"))
        << server.log().toStdString();
}

// Every statement runs as the store whose code greeted: whatever a store's clerk does, and
// whatever waits in its outbox, it changes at headquarters only what is free or its own.
TEST_F(HqConflictTest, AStoreChangesOnlyWhatIsFreeOrItsOwnAtHeadquarters) {
    enum { S001 = 0, S002 = 1 };
    const int redeem = VoucherForm::Redeem, cancel = VoucherForm::CancelRedeem,
              voidOp = VoucherForm::Void, remove = VoucherForm::DeleteRecord;
    // S002's till with S001 typed as the redeeming store.
    const Store typing{stores[S002].connectionText, QStringLiteral("S001"), QStringLiteral("S002")};
    const int S002TypingS001 = -1;
    auto at = [&](int i) -> const Store& { return i == S002TypingS001 ? typing : stores[i]; };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after S001 redeemed the voucher on 2024/05/01, if held
        bool held;
        const char* hq;
        const char* registered;  // "sender:kind" in order
    };
    const Case cases[] = {
        {"redeemed by another store", {{S002, redeem, "2024/05/02"}}, true, "S001|2024/05/01||備註",
         "S002:UPDATE"},
        {"voided by another store", {{S002, voidOp, "2024/05/02"}}, true, "S001|2024/05/01||備註",
         "S002:UPDATE"},
        {"cancelled by another store",
         {{S002, redeem, "2024/05/02"}, {S002, cancel, "2024/05/03"}},
         true,
         "S001|2024/05/01||備註",
         "S002:UPDATE S002:UPDATE"},
        {"deleted by another store", {{S002, remove, "2024/05/02"}}, true, "S001|2024/05/01||備註",
         "S002:DELETE"},
        {"another store's id written", {{S002TypingS001, redeem, "2024/05/02"}}, false, "||",
         "S002:UPDATE"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString no = QStringLiteral("W%1").arg(++n);
        addVoucher(no);
        if (c.held)
            EXPECT_EQ(run(stores[S001], redeem, no, QStringLiteral("2024/05/01")),
                      QStringLiteral("票券回收"));
        for (const Step& s : c.steps) {
            // The store's own database takes it; headquarters' answer is "done" with no row.
            const Seen seen = clerk(at(s.store), s.op, no, QString::fromLatin1(s.date));
            EXPECT_TRUE(seen.ok);
            EXPECT_TRUE(seen.messages.contains(kDone)) << seen.messages.join(u'|').toStdString();
        }
        EXPECT_EQ(hqRow(no), QString::fromUtf8(c.hq));
        EXPECT_EQ(registered(no), QString::fromLatin1(c.registered));
    }

    // S002 redeems and cancels while headquarters is away (both wait in its outbox), S001 then
    // redeems, and S002 redeems again with the check on: the check is skipped for the waiting
    // changes, which go first, and none of the three takes S001's voucher.
    const QString no = QStringLiteral("W9");
    addVoucher(no);
    const QString down = nothingListens();
    clerk(stores[S002], redeem, no, QStringLiteral("2024/05/02"), {}, down);
    const Seen cancelled = clerk(stores[S002], cancel, no, QStringLiteral("2024/05/02"), {}, down);
    EXPECT_EQ(cancelled.waiting, 2);
    EXPECT_EQ(run(stores[S001], redeem, no, QStringLiteral("2024/05/03")), QStringLiteral("票券回收"));
    const Seen again = clerk(stores[S002], redeem, no, QStringLiteral("2024/05/04"), checkOn());
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.waiting, 0);
    EXPECT_EQ(hqRow(no), QStringLiteral("S001|2024/05/03||備註"));
    EXPECT_EQ(registered(no), QStringLiteral("S002:UPDATE S002:UPDATE S002:UPDATE"));

    // The listing names the sending store.
    const Listing listed = listConflicts({QStringLiteral("--csv")});
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    EXPECT_TRUE(listed.out.contains(QStringLiteral("送出單位"))) << listed.out.toStdString();
    EXPECT_TRUE(listed.out.contains(QStringLiteral(",S002,"))) << listed.out.toStdString();
}

// The store link: the store may still read a voucher's row, never the register; the login
// fires the trigger without any right to change the register, even with the policy open.
TEST_F(HqConflictTest, TheRegisterStaysOutOfTheStoresReach) {
    addVoucher(QStringLiteral("R1"));
    EXPECT_EQ(run(stores[0], VoucherForm::Redeem, "R1", "2024/05/01"), QStringLiteral("票券回收"));
    EXPECT_EQ(run(stores[1], VoucherForm::Redeem, "R1", "2024/05/02"), QStringLiteral("票券回收"));
    {
        RawClient raw(server.port());
        ASSERT_EQ(raw.greet(testsupport::storeCode(*pg, hqName)).mid(4, 8), QByteArray("TCPCNT00"));
        const QString byKey = QStringLiteral(
            "select UStoreID, TKDateU from tk_i where tktype = 'GIFT'   and tkno = 'R1'");
        EXPECT_EQ(ask(raw, byKey), QByteArray("QHQ SERVER00000001"));
        const QByteArray row = ask(raw, byKey, "SELECT");
        EXPECT_EQ(row.mid(4, 8), QByteArray("SELECT00")) << row.toStdString();
        EXPECT_TRUE(row.endsWith(";S001\t2024/05/01 00:00:00")) << row.toStdString();
        for (const char* sql : {"select * from tk_conflict", "delete from tk_conflict"}) {
            const QByteArray answer = ask(raw, QString::fromLatin1(sql));
            EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER06")) << sql;
            EXPECT_TRUE(CodePage::decode(answer).contains(QStringLiteral("tk_conflict"))) << sql;
        }
    }
    server.stop();
    testsupport::HqServerOptions open;
    open.env = testsupport::openPolicy();
    ASSERT_TRUE(server.start(login(), hqName, open)) << server.error().toStdString();
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(testsupport::storeCode(*pg, hqName)).mid(4, 8), QByteArray("TCPCNT00"));
    for (const char* sql : {"delete from tk_conflict", "update tk_conflict set UStoreID = 'S009'",
                            "insert into tk_conflict (TKType, TKNo) values ('GIFT', 'X')",
                            "alter table tk_i disable trigger tk_i_keep_first_2_store"}) {
        const QByteArray answer = ask(raw, QString::fromLatin1(sql));
        EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER01")) << sql;
    }
    EXPECT_EQ(conflicts(QStringLiteral("R1")), QStringLiteral("1"));
}

// A store sends a change again when its answer was lost: one conflict, one row. setup.sql run
// again over a working headquarters keeps the rows and the register and adds no trigger twice.
TEST_F(HqConflictTest, ResentStatementsAndASecondSetupRegisterNothingTwice) {
    addVoucher(QStringLiteral("D1"));
    EXPECT_EQ(run(stores[0], VoucherForm::Redeem, "D1", "2024/05/01"), QStringLiteral("票券回收"));
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(testsupport::storeCode(*pg, hqName)).mid(4, 8), QByteArray("TCPCNT00"));
    const QString later = QStringLiteral(
        "update tk_i set tkdateu = '2024-05-02' , ustoreid = 'S002' , TKRemark = '' , upddate = "
        "'2024/05/02 09:30:00' Where tktype = 'GIFT'   and tkno = 'D1'");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ask(raw, later), QByteArray("QHQ SERVER00000000"));
    EXPECT_EQ(conflicts(QStringLiteral("D1")), QStringLiteral("1"));

    server.stop();
    const QString error = testsupport::runSetupSql(*pg, hqName, password());
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(hqRow(QStringLiteral("D1")), QStringLiteral("S001|2024/05/01||備註"));
    EXPECT_EQ(conflicts(QStringLiteral("D1")), QStringLiteral("1"));
    EXPECT_EQ(Db(*pg, hqName)
                  .value("select count(*) from pg_trigger where tgrelid = 'tk_i'::regclass and "
                         "not tgisinternal"),
              QStringLiteral("3"));
    // The login still works, with its password, and the trigger still holds.
    ASSERT_TRUE(server.start(login(), hqName)) << server.error().toStdString();
    EXPECT_EQ(run(stores[1], VoucherForm::Redeem, "D1", "2024/05/03"), QStringLiteral("票券回收"));
    EXPECT_EQ(conflicts(QStringLiteral("D1")), QStringLiteral("2"));
}

// Two stores at the same moment: the later update waits for the first one's row and then
// finds the voucher taken.
TEST_F(HqConflictTest, AStatementWaitingForTheFirstStoresRowFindsItTaken) {
    addVoucher(QStringLiteral("W1"));
    Db first(*pg, hqName);
    first.exec("begin");
    first.exec(
        "update tk_i set tkdateu = '2024-05-01' , ustoreid = 'S001' , TKRemark = '' "
        "Where tktype = 'GIFT'   and tkno = 'W1'");
    RawClient raw(server.port());
    ASSERT_EQ(raw.greet(testsupport::storeCode(*pg, hqName)).mid(4, 8), QByteArray("TCPCNT00"));
    raw.send(
        QByteArray("QHQ SERVER00update tk_i set tkdateu = '2024-05-02' , ustoreid = 'S002' "
                   ", TKRemark = '' Where tktype = 'GIFT'   and tkno = 'W1'\x03"));
    raw.s.waitForBytesWritten(5000);
    // Until the server's statement waits for the row.
    Db watch(*pg, QStringLiteral("postgres"));
    const QString waiting = QStringLiteral(
                                "select count(*) from pg_stat_activity where datname = '%1' and "
                                "wait_event_type = 'Lock'")
                                .arg(hqName);
    QDeadlineTimer deadline(20000);
    while (watch.value(waiting) != QStringLiteral("1") && !deadline.hasExpired())
        QThread::msleep(5);
    EXPECT_EQ(watch.value(waiting), QStringLiteral("1"));
    first.exec("commit");
    EXPECT_EQ(raw.frame(), QByteArray("QHQ SERVER00000000"));
    EXPECT_EQ(hqRow(QStringLiteral("W1")), QStringLiteral("S001|2024/05/01||"));
    EXPECT_EQ(conflicts(QStringLiteral("W1")), QStringLiteral("1"));
}

// Headquarters staff list the register: a table for the terminal, CSV for a spreadsheet, from a
// date on; the date is checked before anything reaches the database.
TEST_F(HqConflictTest, TheConflictsCommandListsTheRegister) {
    for (const QString& no : {QStringLiteral("L1"), QStringLiteral("L2")}) {
        addVoucher(no);
        EXPECT_EQ(run(stores[0], VoucherForm::Redeem, no, "2024/05/01"),
                  QStringLiteral("票券回收"));
    }
    EXPECT_EQ(run(stores[1], VoucherForm::Redeem, "L1", "2024/05/02", "有,逗號"),
              QStringLiteral("票券回收"));
    EXPECT_EQ(run(stores[1], VoucherForm::Void, "L2", "2024/05/03", ""),
              QStringLiteral("票券作廢"));
    // L1 was registered in January.
    Db(*pg, hqName)
        .exec("update tk_conflict set FileDate = '2024-01-10 08:00:00' where TKNo = 'L1'");

    const Listing text = listConflicts({});
    ASSERT_EQ(text.exitCode, 0) << text.err.toStdString();
    const QStringList lines = text.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << text.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("登記時間"))) << lines[0].toStdString();
    EXPECT_EQ(
        lines[1].split(u' ', Qt::SkipEmptyParts),
        (QStringList{"2024/01/10", "08:00:00", "GIFT", "L1", "S001", "2024/05/01", "回收", "備註",
                     "S002", "S002", "2024/05/02", "回收", "有,逗號", "2024/05/02", "09:30:00"}));
    EXPECT_TRUE(lines[2].contains(QStringLiteral("L2"))) << lines[2].toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("共 2 筆"));
    // Columns line up on a terminal, where a Chinese character takes two places.
    const auto placesBefore = [](const QString& line, const QString& text) {
        const QString before = line.left(line.indexOf(text));
        return before.size() + std::count_if(before.begin(), before.end(),
                                             [](QChar c) { return c.unicode() >= 0x1100; });
    };
    EXPECT_EQ(placesBefore(lines[0], QStringLiteral("送出單位")),
              placesBefore(lines[1], QStringLiteral("S002")));

    const Listing csv = listConflicts(
        {QStringLiteral("--csv"), QStringLiteral("--since"), QStringLiteral("2024/02/01")});
    ASSERT_EQ(csv.exitCode, 0) << csv.err.toStdString();
    const QStringList rows = csv.out.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 2) << csv.out.toStdString();
    EXPECT_TRUE(csv.bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_EQ(rows[0],
              QStringLiteral("登記時間,券別,券號,先回收單位,先使用日,先作業,先備註,送出單位,"
                             "後回收單位,後使用日,後作業,後備註,後異動時間"));
    EXPECT_TRUE(rows[1].endsWith(QStringLiteral(
        ",GIFT,L2,S001,2024/05/01,回收,備註,S002,S002,2024/05/03,作廢,,2024/05/03 09:30:00")))
        << rows[1].toStdString();
    const Listing all = listConflicts({QStringLiteral("--csv")});
    EXPECT_TRUE(all.out.contains(QStringLiteral(",\"有,逗號\","))) << all.out.toStdString();
    EXPECT_EQ(listConflicts({QStringLiteral("--since"), QStringLiteral("2030-01-01")}).out,
              QStringLiteral("登記時間  券別  券號  先回收單位  先使用日  先作業  先備註  "
                             "送出單位  後回收單位  後使用日  後作業  後備註  後異動時間\n"
                             "共 0 筆\n"));

    struct Bad {
        QStringList args;
        int exitCode;
    };
    const Bad bad[] = {
        {{QStringLiteral("--since"), QStringLiteral("2024-13-01")}, 2},
        {{QStringLiteral("--since"), QStringLiteral("2024-01-01' or '1'='1")}, 2},
        {{QStringLiteral("--since")}, 2},
        {{QStringLiteral("--tsv")}, 2},
    };
    for (const Bad& b : bad) {
        const Listing l = listConflicts(b.args);
        EXPECT_EQ(l.exitCode, b.exitCode) << b.args.join(u' ').toStdString();
        EXPECT_TRUE(l.out.isEmpty()) << l.out.toStdString();
    }
    // A database that cannot be reached: told, with the password nowhere.
    const QString closedPort = nothingListens();
    const Listing down = listConflicts({}, closedPort);
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_TRUE(down.err.contains(QStringLiteral("cannot reach the database")))
        << down.err.toStdString();
    EXPECT_FALSE(down.err.contains(password()));
}

// With the check on, a store asks headquarters before it redeems or voids: a voucher another
// store took is refused as if taken here and its line shows headquarters' date and store; with
// it off both stores accept and headquarters keeps the first, registering the other.
TEST_F(HqConflictTest, TheCheckAtHeadquartersRefusesWhatAnotherStoreTook) {
    enum { S001 = 0, S002 = 1 };
    const int redeem = VoucherForm::Redeem, cancel = VoucherForm::CancelRedeem,
              voidOp = VoucherForm::Void;
    const HqCheckSettings on = checkOn();
    const HqCheckSettings inLine = checkOn(false, true);
    struct Case {
        const char* name;
        HqCheckSettings check;  // of the second store
        int firstOp, secondOp;
        const char* shown;   // the second store's line: date|store|remark|outcome
        const char* second;  // the second store's row afterwards
        const char* hq;      // headquarters' row afterwards
        int conflicts;
    };
    const Case cases[] = {
        {"redeemed at two stores, check on", on, redeem, redeem,
         "2024/05/01|S001||已使用，不可重複回收", "||", "S001|2024/05/01||備註", 0},
        {"voided after another store redeemed it", on, redeem, voidOp,
         "2024/05/01|S001||已回收，不可作廢票券", "||", "S001|2024/05/01||備註", 0},
        {"redeemed after another store voided it", on, voidOp, redeem,
         "2024/05/01|S001||已使用，不可重複回收", "||", "S001|2024/05/01|V|備註", 0},
        {"refused and brought in line", inLine, voidOp, redeem,
         "2024/05/01|S001||已使用，不可重複回收", "S001|2024/05/01|V", "S001|2024/05/01|V|備註", 0},
        {"redeemed at two stores, check off",
         {},
         redeem,
         redeem,
         "2024/05/02|S002|備註|票券回收",
         "S002|2024/05/02|",
         "S001|2024/05/01||備註",
         1},
        {"cancelled at headquarters first: free again", on, cancel, redeem,
         "2024/05/02|S002|備註|票券回收", "S002|2024/05/02|", "S002|2024/05/02||備註", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString no = QStringLiteral("K%1").arg(++n);
        addVoucher(no);
        if (c.firstOp == cancel) {
            // Taken and given back by the first store.
            clerk(stores[S001], redeem, no, "2024/05/01", on);
            clerk(stores[S001], cancel, no, "2024/05/01", on);
        } else {
            const Seen first = clerk(stores[S001], c.firstOp, no, "2024/05/01", on);
            EXPECT_EQ(first.messages, QStringList{kDone});
        }
        const Seen second = clerk(stores[S002], c.secondOp, no, "2024/05/02", c.check);
        EXPECT_TRUE(second.ok);
        EXPECT_EQ(second.shown, QString::fromUtf8(c.shown));
        // A refusal sends nothing: no notice, nothing waiting.
        const bool accepted = second.shown.endsWith(QStringLiteral("票券回收"));
        EXPECT_EQ(second.messages, accepted ? QStringList{kDone} : QStringList());
        EXPECT_EQ(second.waiting, 0);
        EXPECT_EQ(storeRow(stores[S002], no), QString::fromUtf8(c.second));
        EXPECT_EQ(hqRow(no), QString::fromUtf8(c.hq));
        EXPECT_EQ(conflicts(no), QString::number(c.conflicts));
    }
}

// Headquarters cannot be reached while the store asks: by default the store goes on and the
// change waits in its outbox, as without the check; required, it refuses and changes nothing.
TEST_F(HqConflictTest, HeadquartersDownDuringTheCheck) {
    const QString closedPort = nothingListens();
    const HqCheckSettings goOn = checkOn();
    const HqCheckSettings required = checkOn(true);
    struct Case {
        const char* name;
        HqCheckSettings check;
        int op;
        bool ok;
        const char* shown;
        QStringList messages;
        qint64 waiting;
        const char* row;
    };
    const QString unreachable = QStringLiteral("無法連線到總部系統主機");
    const Case cases[] = {
        {"go on: redeemed, waits",
         goOn,
         VoucherForm::Redeem,
         false,
         "2024/05/01|S001|備註|票券回收",
         {unreachable},
         1,
         "S001|2024/05/01|"},
        {"go on: voided, waits",
         goOn,
         VoucherForm::Void,
         false,
         "2024/05/01|S001|備註|票券作廢",
         {unreachable},
         2,
         "S001|2024/05/01|V"},
        {"required: refused",
         required,
         VoucherForm::Redeem,
         false,
         "",
         {QStringLiteral("無法向總部查核票券:H3，未作業\n無法連線到總部系統主機")},
         2,
         "||"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString no = QStringLiteral("H%1").arg(++n);
        addVoucher(no);
        const Seen seen = clerk(stores[0], c.op, no, "2024/05/01", c.check, closedPort);
        EXPECT_EQ(seen.ok, c.ok);
        EXPECT_EQ(seen.shown, QString::fromUtf8(c.shown));
        EXPECT_EQ(seen.messages, c.messages);
        EXPECT_EQ(seen.waiting, c.waiting);
        EXPECT_EQ(storeRow(stores[0], no), QString::fromUtf8(c.row));
        EXPECT_EQ(hqRow(no), QStringLiteral("||"));
    }

    // Back up: what waited goes first. A cancel still waiting makes headquarters' row older
    // than the store's, so the check does not refuse a new redemption by it.
    addVoucher(QStringLiteral("H9"));
    EXPECT_EQ(clerk(stores[0], VoucherForm::Redeem, "H9", "2024/05/01", goOn).messages,
              QStringList{kDone});
    EXPECT_FALSE(
        clerk(stores[0], VoucherForm::CancelRedeem, "H9", "2024/05/02", goOn, closedPort).ok);
    const Seen again = clerk(stores[0], VoucherForm::Redeem, "H9", "2024/05/03", goOn);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.shown, QStringLiteral("2024/05/03|S001|備註|票券回收"));
    EXPECT_EQ(again.waiting, 0);
    EXPECT_EQ(hqRow(QStringLiteral("H9")), QStringLiteral("S001|2024/05/03||備註"));
    EXPECT_EQ(hqRow(QStringLiteral("H1")), QStringLiteral("S001|2024/05/01||備註"));
}

}  // namespace
