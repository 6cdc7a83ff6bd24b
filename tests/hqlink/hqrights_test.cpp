// Rights on rows at headquarters: a store changes only what is free or its own, whatever text
// it sends. The walls stand in headquarters' database (made by setup.sql), so they hold for a
// store's own login on the direct link as for statements the server runs for a store.
#include <gtest/gtest.h>

#include <QDir>
#include <QUuid>

#include "core/globals.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/literals.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"
#include "voucher/voucherform.h"

namespace {

using testsupport::Db;

const QString kKeptOut = QStringLiteral("票券屬其他單位，總部不允許此作業");

class HqRightsTest : public ::testing::Test {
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
        hqName = QStringLiteral("qv_rights_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        QString error = testsupport::runSetupSql(*pg, hqName, QStringLiteral("pw-") + hqName);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        for (const QString& store : {QStringLiteral("S001"), QStringLiteral("S002")}) {
            error = testsupport::runPsqlScript(
                *pg, QStringLiteral("store-login.sql"),
                {QStringLiteral("store=") + store, QStringLiteral("login=") + storeLogin(store),
                 QStringLiteral("password=") + storePassword(store),
                 QStringLiteral("database=") + hqName});
            ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        }
    }

    void TearDown() override {
        gCNT.close();
        if (pg && !hqName.isEmpty()) {
            testsupport::dropPgDatabase(*pg, hqName);
            Db admin(*pg, QStringLiteral("postgres"));
            for (const QString& role : {storeLogin(QStringLiteral("S001")),
                                        storeLogin(QStringLiteral("S002")), hqName})
                admin.exec(QStringLiteral("drop role if exists \"%1\"").arg(role));
        }
        setUiHost(nullptr);
        Clock::reset();
        sysinfo::setProgramPath({});
        resetGlobals();
    }

    QString storeLogin(const QString& store) const { return hqName + u'_' + store.toLower(); }
    QString storePassword(const QString& store) const { return QStringLiteral("pw-") + store; }

    // The store's own login on headquarters' database, as the direct link opens it.
    QString directLink(const QString& store) const {
        return QStringLiteral("DRIVER={PostgreSQL Unicode};DATABASE=%1;SERVER=%2;PORT=%3;UID=%4;"
                              "PWD=%5;")
            .arg(hqName, pg->host)
            .arg(pg->port)
            .arg(storeLogin(store), storePassword(store));
    }

    void addVoucher(const QString& no, const QString& heldBy = {}) {
        Db(*pg, hqName)
            .exec(QStringLiteral("insert into tk_i (TKType, TKNo, TKPrice, StoreID, UStoreID, "
                                 "TKDateU, DelMark, CheckNo) values ('GIFT', '%1', 500, 'S01', "
                                 "'%2', %3, '', '')")
                      .arg(no, heldBy,
                           heldBy.isEmpty() ? QStringLiteral("NULL")
                                            : QStringLiteral("'2024-05-01'")));
    }

    // A clerk at `store` working on headquarters' tk_i directly: the grid line's outcome.
    QString clerk(const QString& store, int op, const QString& no) {
        gCNT.close();
        if (!ConnectADO(directLink(store), gCNT)) return QStringLiteral("cannot connect");
        basADODB_SetDBType(&gCNT);
        Clock::set(QDateTime(QDate(2024, 5, 2), QTime(9, 30)));
        VoucherForm form;
        form.OpMode = op;
        const bool ok = form.TKExec(QStringLiteral("GIFT"), QStringLiteral("禮券"), no,
                                    QStringLiteral("備註"), QStringLiteral("2024/05/02"), store);
        const QString outcome =
            form.fgList.rows() > 0 ? form.fgList.text(form.fgList.rows() - 1, 10) : QString();
        gCNT.close();
        return ok ? outcome : QStringLiteral("false");
    }

    // A statement sent on the store's own login, as a store could send any text: rows changed.
    long sendAs(const QString& store, const QString& sql) {
        Connection c;
        if (!c.open(directLink(store))) return -1;
        const long rows = c.execute(sql);
        c.close();
        return rows;
    }

    QString hqRow(const QString& no) {
        return Db(*pg, hqName)
            .value(QStringLiteral("select concat_ws('|', UStoreID, coalesce(to_char(TKDateU, "
                                  "'YYYY/MM/DD'), ''), DelMark) from tk_i where TKType = 'GIFT' "
                                  "and TKNo = '%1'")
                       .arg(no));
    }
    QString registered(const QString& no) { return testsupport::registered(*pg, hqName, no); }

    QTemporaryDir dir;
    HeadlessUiHost host;
    std::optional<testsupport::PgServer> pg;
    QString hqName;
};

TEST_F(HqRightsTest, OnItsOwnLoginAStoreChangesOnlyWhatIsFreeOrItsOwn) {
    addVoucher(QStringLiteral("D1"));
    EXPECT_EQ(clerk(QStringLiteral("S001"), VoucherForm::Redeem, QStringLiteral("D1")),
              QStringLiteral("票券回收"));
    EXPECT_EQ(hqRow(QStringLiteral("D1")), QStringLiteral("S001|2024/05/02|"));

    // Another store's clerk: the form lets a cancel through, the database keeps it out and the
    // clerk is told so.
    EXPECT_EQ(clerk(QStringLiteral("S002"), VoucherForm::CancelRedeem, QStringLiteral("D1")),
              kKeptOut);
    EXPECT_EQ(clerk(QStringLiteral("S002"), VoucherForm::DeleteRecord, QStringLiteral("D1")),
              kKeptOut);
    EXPECT_EQ(hqRow(QStringLiteral("D1")), QStringLiteral("S001|2024/05/02|"));
    EXPECT_EQ(registered(QStringLiteral("D1")), QStringLiteral("S002:UPDATE S002:DELETE"));

    // Texts a hostile store could send: none changes a row, each is registered once.
    addVoucher(QStringLiteral("D2"));
    struct Case {
        const char* sql;
        const char* voucher;
        const char* registered;
    };
    const Case cases[] = {
        {"update tk_i set tkdateu = '2024-05-03', ustoreid = 'S002' where tkno = 'D1'", "D1",
         "S002:UPDATE S002:DELETE S002:UPDATE"},
        {"update tk_i set DelMark = 'V', ustoreid = 'S002' where tkno = 'D1'", "D1",
         "S002:UPDATE S002:DELETE S002:UPDATE S002:UPDATE"},
        {"update tk_i set ustoreid = 'S001', tkdateu = '2024-05-03' where tkno = 'D2'", "D2",
         "S002:UPDATE"},
        {"insert into tk_i (TKType, TKNo, TKPrice, StoreID, UStoreID) values ('GIFT', 'D3', 1, "
         "'S01', 'S001')",
         "D3", "S002:INSERT"},
        {"delete from tk_i where tkno = 'D1'", "D1",
         "S002:UPDATE S002:DELETE S002:UPDATE S002:UPDATE"},
    };
    // (The last is the one registered before: the same statement again is not written twice.)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(sendAs(QStringLiteral("S002"), QString::fromLatin1(c.sql)), 0);
        EXPECT_EQ(registered(QString::fromLatin1(c.voucher)), QString::fromLatin1(c.registered));
    }
    EXPECT_EQ(hqRow(QStringLiteral("D1")), QStringLiteral("S001|2024/05/02|"));
    EXPECT_EQ(hqRow(QStringLiteral("D2")), QStringLiteral("||"));
    EXPECT_EQ(hqRow(QStringLiteral("D3")), QStringLiteral("<none>"));
    // Naming another store in the session's setting changes nothing: a login is its store.
    {
        Connection c;
        ASSERT_TRUE(c.open(directLink(QStringLiteral("S002"))));
        c.execute(QStringLiteral("set qhq.store_id = 'S001'"));
        EXPECT_EQ(c.execute(QStringLiteral("delete from tk_i where tkno = 'D1'")), 0);
        c.close();
    }

    // What is free or its own, it may change: the free voucher, then its own cancel.
    EXPECT_EQ(clerk(QStringLiteral("S002"), VoucherForm::Redeem, QStringLiteral("D2")),
              QStringLiteral("票券回收"));
    EXPECT_EQ(clerk(QStringLiteral("S002"), VoucherForm::CancelRedeem, QStringLiteral("D2")),
              QStringLiteral("已取消回收"));
    EXPECT_EQ(clerk(QStringLiteral("S001"), VoucherForm::Void, QStringLiteral("D2")),
              QStringLiteral("票券作廢"));
    EXPECT_EQ(hqRow(QStringLiteral("D2")), QStringLiteral("S001|2024/05/02|V"));
    // Headquarters' own staff are not held to it: they may free another store's voucher.
    Db(*pg, hqName).exec(
        QStringLiteral("update tk_i set ustoreid = '', tkdateu = null where tkno = 'D1'"));
    EXPECT_EQ(hqRow(QStringLiteral("D1")), QStringLiteral("||"));
}

}  // namespace
