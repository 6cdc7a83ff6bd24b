// `qhq-server report`: finance's two reports on a small headquarters database made by
// setup.sql, run as the real program with the server's login.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"

namespace {

using testsupport::Db;

// Each test gets its own database and login, both called `name`, made by setup.sql and filled with
// a handful of vouchers; `report()` then runs the real program against them with that login.
class HqReportTest : public ::testing::Test {
protected:
    // Without a PostgreSQL server the test is skipped, except when CI is set, where the missing
    // server is a failure.
    void SetUp() override {
        pg = testsupport::testPg();
        if (!pg) {
            if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI";
            GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";
        }
        // `name` names both the database and the role. Twelve hex digits of a fresh UUID keep
        // tests that run at the same time apart.
        name = QStringLiteral("qv_report_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const QString error = testsupport::runSetupSql(*pg, name, password());
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        // Sold in January (one D100 in February); redeemed at two stores on two days, one
        // voided, one redeemed after the as-of date used below, one unused of each type.
        Db db(*pg, name);
        // E1 has no voucher, so it gives an empty report. The comma in D100's name is what the CSV
        // test expects to see quoted.
        db.exec(QStringLiteral(
            "insert into xxCODE (CodeType, Code, Dscp) values ('TKType', 'G500', '五百元禮券'), "
            "('TKType', 'D100', '百元,折價券'), ('TKType', 'E1', '未發行')"));
        db.exec(QStringLiteral(
            "insert into store (StoreID, StoreName) values ('S001', '台北店'), ('S002', '台中店')"));
        // An unused voucher has an empty or a null store, and both are here. The outstanding
        // totals follow from these rows: G500 has 5 issued (2500), 3 redeemed (2, 3, 4 = 1500), 1
        // voided (5 = 500) and 1 outstanding (500). D100 has 2 issued (200), 1 redeemed (100) and
        // 1 outstanding (100). Voucher G500 5 has a store and a date but is counted as voided, not
        // redeemed.
        db.exec(QStringLiteral(
            "insert into tk_i (TKType, TKNo, TKPrice, TKDateS, UStoreID, TKDateU, DelMark) values "
            "('G500', '1', 500, '2026-01-05', '', null, ''), "
            "('G500', '2', 500, '2026-01-05', 'S001', '2026-02-01 10:00', ''), "
            "('G500', '3', 500, '2026-01-05', 'S002', '2026-02-02', ''), "
            "('G500', '4', 500, '2026-01-05', 'S001', '2026-03-10', ''), "
            "('G500', '5', 500, '2026-01-05', 'S001', '2026-02-01', 'V'), "
            "('D100', '1', 100, '2026-01-20', 'S002', '2026-02-01 23:59', null), "
            "('D100', '2', 100, '2026-02-20', null, null, null)"));
    }

    // Runs only after SetUp got as far as naming the database, even if setup.sql then failed. The
    // database is dropped before the role.
    void TearDown() override {
        if (pg && !name.isEmpty()) {
            testsupport::dropPgDatabase(*pg, name);
            Db(*pg, QStringLiteral("postgres")).exec(QStringLiteral("drop role \"%1\"").arg(name));
        }
    }

    // The password is derived from the name, so it can be rebuilt anywhere. The
    // unreachable-database case checks that it never appears in an error.
    QString password() const { return QStringLiteral("pw-") + name; }

    struct Output {
        int exitCode = -1;
        QByteArray bytes;
        QStringList lines;  // standard output, line by line
        QString err;
    };
    // `dbPort` replaces the test server's port; the last test uses it to point at a port with no
    // database. Lines are split on LF or CRLF and empty ones are dropped, so text and CSV output
    // compare the same way.
    Output report(const QStringList& args, const QString& dbPort = {}) {
        const testsupport::CommandOutput run = testsupport::runServerCommand(
            QStringList{"report"} + args, *pg, name, name, password(), dbPort);
        Output o;
        o.exitCode = run.exitCode;
        o.bytes = run.bytes;
        o.lines = run.out.split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
        o.err = run.err;
        return o;
    }
    // A text line's fields, split on runs of blanks.
    static QStringList fields(const QString& line) {
        // Empty parts are skipped, so a run of blanks counts as one gap. A name that holds a blank
        // would split into two fields; the names used here have none.
        return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }

    // Left empty when no server is configured, and TearDown checks it.
    std::optional<testsupport::PgServer> pg;
    QString name;
};

TEST_F(HqReportTest, OutstandingCountsTheLiabilityByTypeNowAndAsOfADate) {
    struct Case {
        QStringList args;
        QList<QStringList> rows;  // type, name, issued n/value, redeemed, voided, outstanding
    };
    // In the as-of case, D100 2 was sold on 02-20, after the date, so only one D100 was issued.
    // G500 4 was redeemed in March, so it is still owed: vouchers 1 and 4 give 2 outstanding
    // (1000). Slashed dates are accepted as well.
    const QList<Case> cases{
        {{},
         {{"D100", "百元,折價券", "2", "200.00", "1", "100.00", "0", "0.00", "1", "100.00"},
          {"G500", "五百元禮券", "5", "2500.00", "3", "1500.00", "1", "500.00", "1", "500.00"},
          {"合計", "7", "2700.00", "4", "1600.00", "1", "500.00", "2", "600.00"}}},
        // As of 2026-02-15: D100 2 not sold yet, G500 4 (redeemed in March) still owed.
        {{"--as-of", "2026/02/15"},
         {{"D100", "百元,折價券", "1", "100.00", "1", "100.00", "0", "0.00", "0", "0.00"},
          {"G500", "五百元禮券", "5", "2500.00", "2", "1000.00", "1", "500.00", "2", "1000.00"},
          {"合計", "6", "2600.00", "3", "1100.00", "1", "500.00", "2", "1000.00"}}},
        // Redeemed late on the as-of day still counts as redeemed on it.
        {{"--type", "D100", "--as-of", "2026-02-01"},
         {{"D100", "百元,折價券", "1", "100.00", "1", "100.00", "0", "0.00", "0", "0.00"},
          {"合計", "1", "100.00", "1", "100.00", "0", "0.00", "0", "0.00"}}},
        // A type in the code table with no voucher yet: an empty report, not an error.
        {{"--type", "E1"}, {{"合計", "0", "0.00", "0", "0.00", "0", "0.00", "0", "0.00"}}},
    };
    for (const Case& c : cases) {
        const Output o = report(QStringList{"outstanding"} + c.args);
        ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
        // The output is a caption line, then one line per expected row (the total included), then
        // a count line.
        ASSERT_EQ(o.lines.size(), c.rows.size() + 2) << o.bytes.toStdString();
        EXPECT_EQ(fields(o.lines.first()),
                  QStringList({"券別", "名稱", "發行張數", "發行金額", "回收張數", "回收金額",
                               "作廢張數", "作廢金額", "未使用張數", "未使用金額"}));
        for (qsizetype r = 0; r < c.rows.size(); ++r)
            EXPECT_EQ(fields(o.lines.at(r + 1)), c.rows.at(r)) << c.args.join(u' ').toStdString();
        // The count leaves out the total row. For E1 it reads "共 0 筆".
        EXPECT_EQ(o.lines.last(), QStringLiteral("共 %1 筆").arg(c.rows.size() - 1));
    }
}

// In February, S001 redeemed only G500 2, since G500 5 is voided. S002 redeemed G500 3 and D100 1,
// which is 500 + 100 = 600. The total is 3 vouchers for 1100. Adding March brings in G500 4 at
// S001. The rows come sorted by the keys in the order `--by` names them.
TEST_F(HqReportTest, RedeemedGivesEachStoreItsValueByTheKeysAsked) {
    struct Case {
        QStringList args;
        QStringList captions;
        QList<QStringList> rows;
    };
    const QList<Case> cases{
        // The void and the March redemption are not February's redemptions.
        {{"--from", "2026-02-01", "--to", "2026-02-28"},
         {"回收單位", "分店名稱", "回收張數", "回收金額"},
         {{"S001", "台北店", "1", "500.00"},
          {"S002", "台中店", "2", "600.00"},
          {"合計", "3", "1100.00"}}},
        {{"--from", "2026-02-01", "--to", "2026-03-31", "--by", "day,store"},
         {"使用日", "回收單位", "分店名稱", "回收張數", "回收金額"},
         {{"2026/02/01", "S001", "台北店", "1", "500.00"},
          {"2026/02/01", "S002", "台中店", "1", "100.00"},
          {"2026/02/02", "S002", "台中店", "1", "500.00"},
          {"2026/03/10", "S001", "台北店", "1", "500.00"},
          {"合計", "4", "1600.00"}}},
        {{"--from", "2026-02-01", "--to", "2026-02-01", "--by", "type", "--type", "G500"},
         {"券別", "名稱", "回收張數", "回收金額"},
         {{"G500", "五百元禮券", "1", "500.00"}, {"合計", "1", "500.00"}}},
        {{"--from", "2030-01-01", "--to", "2030-12-31"},
         {"回收單位", "分店名稱", "回收張數", "回收金額"},
         {{"合計", "0", "0.00"}}},
    };
    // Unlike outstanding, the count line is not compared here, only included in the line total.
    for (const Case& c : cases) {
        const Output o = report(QStringList{"redeemed"} + c.args);
        ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
        ASSERT_EQ(o.lines.size(), c.rows.size() + 2) << o.bytes.toStdString();
        EXPECT_EQ(fields(o.lines.first()), c.captions);
        for (qsizetype r = 0; r < c.rows.size(); ++r)
            EXPECT_EQ(fields(o.lines.at(r + 1)), c.rows.at(r)) << c.args.join(u' ').toStdString();
    }
}

// CSV adds a byte order mark and CRLF line ends. It quotes only the name holding a comma, and
// leaves the name field of the total row empty. There is no count line, so D100's report has three
// lines.
TEST_F(HqReportTest, CsvIsUtf8WithAByteOrderMarkAndQuotesWhatNeedsIt) {
    const Output o = report({"outstanding", "--type", "D100", "--csv"});
    ASSERT_EQ(o.exitCode, 0) << o.err.toStdString();
    // Checked on the raw bytes, because the mark stays glued to the first caption in `lines`.
    EXPECT_TRUE(o.bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_TRUE(o.bytes.contains("\r\n"));
    ASSERT_EQ(o.lines.size(), 3) << o.bytes.toStdString();
    EXPECT_EQ(o.lines.at(1),
              QStringLiteral("D100,\"百元,折價券\",2,200.00,1,100.00,0,0.00,1,100.00"));
    EXPECT_EQ(o.lines.at(2), QStringLiteral("合計,,2,200.00,1,100.00,0,0.00,1,100.00"));
}

TEST_F(HqReportTest, BadArgumentsAndAnUnreachableDatabaseAreRefusedClearly) {
    struct Case {
        QStringList args;
        int exitCode;
        const char* says;
    };
    // Every refusal exits with 2, explains itself on standard error and writes nothing to standard
    // output.
    const QList<Case> cases{
        {{}, 2, "which report?"},
        {{"liabilities"}, 2, "no report named liabilities"},
        {{"outstanding", "--as-of", "2026-02-30"}, 2, "not a date: 2026-02-30"},
        {{"outstanding", "--as-of"}, 2, "--as-of needs a value"},
        {{"outstanding", "--from", "2026-01-01"}, 2, "bad option --from"},
        {{"outstanding", "--type", "XX"}, 2, "no voucher type XX"},
        // A quote in the type is a value like any other: bound, so just unknown.
        {{"outstanding", "--type", "G500' or ''='"}, 2, "no voucher type G500' or ''='"},
        {{"redeemed", "--from", "2026-02-01"}, 2, "needs --from and --to"},
        {{"redeemed", "--from", "2026-03-01", "--to", "2026-02-01"}, 2, "is after --to"},
        {{"redeemed", "--from", "2026-02-01", "--to", "2026-02-28", "--by", "month"},
         2,
         "--by takes store, day or type, not month"},
    };
    for (const Case& c : cases) {
        const Output o = report(c.args);
        EXPECT_EQ(o.exitCode, c.exitCode) << c.args.join(u' ').toStdString();
        EXPECT_TRUE(o.err.contains(QString::fromUtf8(c.says))) << o.err.toStdString();
        EXPECT_TRUE(o.bytes.isEmpty()) << o.bytes.toStdString();
    }
    // An unreachable database exits with 1. Its message must not carry the password that was
    // passed to the program.
    const Output down = report({"outstanding"}, QStringLiteral("1"));
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_TRUE(down.err.contains(QStringLiteral("cannot reach the database")))
        << down.err.toStdString();
    EXPECT_FALSE(down.err.contains(password()));
}

}  // namespace
