/*
 * Tests the parameter and code lookup routines on each backend. Each test opens a store, seeds
 * xxPARAM or xxCODE rows through gCNT, calls a routine, then checks its return value, its output
 * argument and the SQL text it left in gSQL. The fixture installs a headless UI host and points
 * gErrFile at a file in the fixture's folder, so the record a failing routine writes can be read
 * back. Expected SQL differs by isPg(): on PostgreSQL the id column and literal are upper-cased,
 * on SQLite they are compared as given.
 */
#include "db/params.h"
#include "core/runerror.h"
#include "platform/codepage.h"
#include "platform/uihost.h"
#include "tests/db/dbfixture.h"

class Params : public DbTest {
protected:
    // Installs the headless host before any routine runs, so message boxes are collected in ui,
    // and points gErrFile into m_dir so each test reads only its own error file.
    void SetUp() override {
        setUiHost(&ui);
        gErrFile = m_dir.filePath(QStringLiteral("QV318.ERR"));
    }
    // Detaches the host before the base teardown, since ui is a member that goes away with the
    // fixture.
    void TearDown() override {
        setUiHost(nullptr);
        DbTest::TearDown();
    }
    // Reads the error file's raw bytes and decodes them with CodePage::decode, so tests can search
    // its text for routine names.
    QString errFile() const { return CodePage::decode(testsupport::readBytes(gErrFile)); }
    // Returns the first column of the first row as an int, which suits the COUNT queries it is
    // given because they return exactly one row.
    int count(const QString& sql) {
        auto rs = gCNT.query(sql);
        return rs->value(0).toInt();
    }
    HeadlessUiHost ui;
};

TEST_P(Params, GetParamValueFindsReadsAndQuotes) {
    QV_OPEN_STORE();
    gCNT.execute(
        QStringLiteral("INSERT INTO xxPARAM (ParamID, ParamValue) VALUES ('TKHost', 'S')"));
    gCNT.execute(
        QStringLiteral("INSERT INTO xxPARAM (ParamID, ParamValue) VALUES ('Empty', NULL)"));
    gCNT.execute(
        QStringLiteral("INSERT INTO xxPARAM (ParamID, ParamValue) VALUES ('O''Brien', '店號')"));

    // v starts as "keep" so each check can tell whether a call overwrote it: a found row sets it,
    // and a missing one leaves it unchanged.
    QString v = QStringLiteral("keep");
    EXPECT_TRUE(getParamValue(QStringLiteral("TKHost"), v));
    EXPECT_EQ(v, QStringLiteral("S"));
    // On PostgreSQL 'TKHost' becomes 'TKHOST' and is compared against upper(ParamID). The two
    // blanks after the asterisk are part of the expected text.
    EXPECT_EQ(gSQL, isPg()
                        ? QStringLiteral("Select *  from xxPARAM WHERE upper(ParamID) = 'TKHOST'")
                        : QStringLiteral("Select *  from xxPARAM WHERE ParamID = 'TKHost'"));

    v = QStringLiteral("keep");
    // A row whose value is NULL gives false but still clears v, unlike the missing id below, which
    // leaves v alone.
    EXPECT_FALSE(getParamValue(QStringLiteral("Empty"), v));
    EXPECT_EQ(v, QString());  // found, null: set to empty
    v = QStringLiteral("keep");
    EXPECT_FALSE(getParamValue(QStringLiteral("Missing"), v));
    EXPECT_EQ(v, QStringLiteral("keep"));

    // Apostrophe doubled, blanks at the ends trimmed by the literal.
    EXPECT_TRUE(getParamValue(QStringLiteral(" O'Brien "), v));
    EXPECT_EQ(v, QStringLiteral("店號"));
    // " O'Brien " is trimmed to O'Brien and its apostrophe doubled to 'O''Brien', which becomes
    // 'O''BRIEN' on PostgreSQL.
    EXPECT_TRUE(
        gSQL.endsWith(isPg() ? QStringLiteral("'O''BRIEN'") : QStringLiteral("'O''Brien'")));

    // Other letter case: PostgreSQL upper-cases both sides; SQLite compares exactly.
    v.clear();
    EXPECT_EQ(getParamValue(QStringLiteral("tkhost"), v), isPg());
    // ParamValue never upper-cases.
    EXPECT_EQ(ParamValue(QStringLiteral("TKHost")), QStringLiteral("S"));
    // ParamValue returns an empty string both for a case mismatch and for a missing id, and its
    // SQL never upper-cases on any backend.
    EXPECT_EQ(ParamValue(QStringLiteral("tkhost")), QString());
    EXPECT_EQ(gSQL, QStringLiteral("Select *  from xxPARAM WHERE ParamID = 'tkhost'"));
    EXPECT_EQ(ParamValue(QStringLiteral("Missing")), QString());
}

TEST_P(Params, SetParamValueInsertsThenUpdates) {
    QV_OPEN_STORE();
    // The first call for an id inserts a row with FileDate set and UpdDate null. The second call
    // updates the value and UpdDate, so one row remains.
    EXPECT_TRUE(SetParamValue(QStringLiteral("OPDATE"), QStringLiteral("2024/03/05")));
    EXPECT_TRUE(
        gSQL.startsWith(QStringLiteral("INSERT INTO xxPARAM (ParamID, ParamValue, FileDate)  "
                                       "VALUES ( 'OPDATE' , '2024/03/05' , ")));
    {
        auto rs = gCNT.query(QStringLiteral(
            "SELECT ParamValue, FileDate, UpdDate FROM xxPARAM WHERE ParamID = 'OPDATE'"));
        ASSERT_FALSE(rs->eof());
        EXPECT_EQ(rs->text(QStringLiteral("ParamValue")), QStringLiteral("2024/03/05"));
        EXPECT_FALSE(rs->isNull(QStringLiteral("FileDate")));
        EXPECT_TRUE(rs->isNull(QStringLiteral("UpdDate")));
    }
    EXPECT_TRUE(SetParamValue(QStringLiteral("OPDATE"), QStringLiteral("2024/03/06")));
    EXPECT_TRUE(gSQL.startsWith(
        QStringLiteral("Update xxPARAM  Set ParamValue = '2024/03/06' , UpdDate = ")));
    EXPECT_TRUE(gSQL.endsWith(QStringLiteral(" WHERE ParamID = 'OPDATE'")));
    {
        auto rs = gCNT.query(
            QStringLiteral("SELECT ParamValue, UpdDate FROM xxPARAM WHERE ParamID = 'OPDATE'"));
        EXPECT_EQ(rs->text(QStringLiteral("ParamValue")), QStringLiteral("2024/03/06"));
        EXPECT_FALSE(rs->isNull(QStringLiteral("UpdDate")));
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM xxPARAM")), 1);
    // After storing an empty value, getParamValue reports false and clears v, the same outcome as
    // for the NULL row.
    EXPECT_TRUE(SetParamValue(QStringLiteral("UseInvE"), QString()));
    QString v = QStringLiteral("x");
    EXPECT_FALSE(getParamValue(QStringLiteral("UseInvE"), v));
    EXPECT_EQ(v, QString());
}

TEST_P(Params, CodeDescriptionAndRemark) {
    QV_OPEN_STORE();
    // The two rows differ only in the case of Code, which shows that Code is compared exactly
    // while CodeType is upper-cased on PostgreSQL.
    gCNT.execute(
        QStringLiteral("INSERT INTO xxCODE (CodeType, Code, Dscp, Remark) VALUES ('TKType', 'CG', "
                       "'折價券', '備註 1')"));
    gCNT.execute(QStringLiteral(
        "INSERT INTO xxCODE (CodeType, Code, Dscp, Remark) VALUES ('TKType', 'cg', '小寫', NULL)"));
    QString dscp;
    QString remark = QStringLiteral("untouched");
    EXPECT_TRUE(getCodeDscp(QStringLiteral("TKType"), QStringLiteral("CG"), dscp));
    EXPECT_EQ(dscp, QStringLiteral("折價券"));
    EXPECT_EQ(
        gSQL,
        isPg()
            ? QStringLiteral(
                  "Select *  from xxCODE  WHERE upper(CodeType) = 'TKTYPE'   AND Code = 'CG'")
            : QStringLiteral("Select *  from xxCODE  WHERE CodeType = 'TKType'   AND Code = 'CG'"));
    // The optional remark pointer receives Remark; the NULL Remark of the 'cg' row sets it to
    // empty.
    EXPECT_TRUE(getCodeDscp(QStringLiteral("TKType"), QStringLiteral("cg"), dscp, &remark));
    EXPECT_EQ(dscp, QStringLiteral("小寫"));  // the code compares exactly
    EXPECT_EQ(remark, QString());
    EXPECT_EQ(getCodeDscp(QStringLiteral("tktype"), QStringLiteral("CG"), dscp, &remark), isPg());
    dscp = QStringLiteral("keep");
    EXPECT_FALSE(getCodeDscp(QStringLiteral("TKType"), QStringLiteral("ZZ"), dscp));
    EXPECT_EQ(dscp, QStringLiteral("keep"));

    // getCodeRemark trims " CG " to 'CG' and compares CodeType exactly on every backend, as gSQL
    // shows, so 'tktype' below finds nothing.
    EXPECT_EQ(getCodeRemark(QStringLiteral("TKType"), QStringLiteral(" CG ")),
              QStringLiteral("備註 1"));
    EXPECT_EQ(gSQL,
              QStringLiteral("Select *  from xxCODE  WHERE CodeType = 'TKType'   AND Code = 'CG'"));
    EXPECT_EQ(getCodeRemark(QStringLiteral("tktype"), QStringLiteral("CG")), QString());
}

// With gCNT closed, each routine returns its failure value without touching the output argument
// and writes a record naming itself in parentheses.
TEST_P(Params, BrokenConnectionEndsEachRoutineWithItsResultAndRecordsIt) {
    QV_OPEN_STORE();
    gCNT.close();
    QString v = QStringLiteral("keep");
    QString d;
    EXPECT_FALSE(getParamValue(QStringLiteral("A"), v));
    EXPECT_EQ(v, QStringLiteral("keep"));
    // getParamValue records its failure without a box; the other four routines each show one,
    // which gives the count of 4 below.
    EXPECT_TRUE(ui.boxes().isEmpty());  // recorded silently
    EXPECT_EQ(ParamValue(QStringLiteral("A")), QString());
    EXPECT_FALSE(SetParamValue(QStringLiteral("A"), QStringLiteral("1")));
    EXPECT_FALSE(getCodeDscp(QStringLiteral("T"), QStringLiteral("C"), d));
    EXPECT_EQ(getCodeRemark(QStringLiteral("T"), QStringLiteral("C")), QString());
    EXPECT_EQ(ui.boxes().size(), 4);
    const QString err = errFile();
    for (const char* name :
         {"getParamValue", "ParamValue", "SetParamValue", "getCodeDscp", "getCodeRemark"})
        EXPECT_TRUE(err.contains(QStringLiteral("(%1)").arg(QLatin1String(name)))) << name;
}

// Runs every Params test once for each backend this macro instantiates; isPg() tells the tests
// which backend they are on.
QV_BACKENDS(Params);
