/*
 * Tests the application-log writers and the message catalog. The APLog fixture runs against each
 * database backend. It points the error file and user settings into its folder and sets the user
 * and workstation globals that WriteAPLog copies into each row. The Catalog fixture builds catalog
 * files in a temporary folder. By default InitMsgDB opens IDMSG.MDB beside the program path, and
 * an IDMSG entry in ZEDAZOZ.INI points it at another file. Failures go to the error file and
 * sometimes to a message box captured by HeadlessUiHost, so tests read both to tell a silent
 * record from an announced error.
 */
#include <QFile>

#include "core/runerror.h"
#include "platform/codepage.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"
#include "suite/aplog.h"
#include "suite/msgcatalog.h"
#include "tests/db/dbfixture.h"

class APLog : public DbTest {
protected:
    // The UI host is installed before any writer runs, so boxes land in ui.shown, where the tests
    // count them.
    void SetUp() override {
        setUiHost(&ui);
        gErrFile = m_dir.filePath(QStringLiteral("QV318.ERR"));
        qputenv("QV_SUITE_SETTINGS", m_dir.path().toUtf8());
        gUserID = QStringLiteral("U001");
        gLoginWS = QStringLiteral("POS-PC");
    }
    // The host is removed and the settings variable unset before the base class tears the database
    // down.
    void TearDown() override {
        setUiHost(nullptr);
        qunsetenv("QV_SUITE_SETTINGS");
        DbTest::TearDown();
    }
    // The error file is written in the code page, so it is decoded the same way before it is
    // searched.
    QString errFile() const { return CodePage::decode(testsupport::readBytes(gErrFile)); }
    HeadlessUiHost ui;
};

// The second call pads the program ID, message and remark with blanks and puts single quotes in
// the text. The row keeps the quotes as written and trims only the outer blanks: "O'Neil's  票"
// keeps its inner double blank. With no remark the column is NULL, not empty.
TEST_P(APLog, WritesOneRowWithOrWithoutRemark) {
    QV_OPEN_STORE();
    WriteAPLog(QStringLiteral("QV318"), QStringLiteral("票券取消回收"),
               QStringLiteral("券別:折價券  票號:0001"));
    WriteAPLog(QStringLiteral(" QV318 "), QStringLiteral("票券刪除"),
               QStringLiteral("O'Neil's  票 "), QStringLiteral(" 備註 '1' "));
    // Ordering by RNo reads the rows back in the order they were written.
    auto rs = gCNT.query(QStringLiteral("SELECT * FROM xxAPLOG ORDER BY RNo"));
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->text(QStringLiteral("UserID")), QStringLiteral("U001"));
    EXPECT_EQ(rs->text(QStringLiteral("LoginWS")), QStringLiteral("POS-PC"));
    EXPECT_EQ(rs->text(QStringLiteral("ProgID")), QStringLiteral("QV318"));
    EXPECT_EQ(rs->text(QStringLiteral("ActionID")), QStringLiteral("票券取消回收"));
    EXPECT_EQ(rs->text(QStringLiteral("LogMsg")), QStringLiteral("券別:折價券  票號:0001"));
    EXPECT_TRUE(rs->isNull(QStringLiteral("Remark")));
    EXPECT_FALSE(rs->isNull(QStringLiteral("FileDate")));
    rs->moveNext();
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->text(QStringLiteral("ProgID")), QStringLiteral("QV318"));
    EXPECT_EQ(rs->text(QStringLiteral("LogMsg")), QStringLiteral("O'Neil's  票"));
    EXPECT_EQ(rs->text(QStringLiteral("Remark")), QStringLiteral("備註 '1'"));
    rs->moveNext();
    EXPECT_TRUE(rs->eof());
    EXPECT_TRUE(errFile().isEmpty());
}

// WriteIDMenuLog writes to the connection it is given, which here is the rights database, so gCNT
// stays empty. It fills Action and Remark and leaves ActionID and LogMsg NULL. LoginWS is the
// login workstation until a QM3 SYS/POSID setting exists. After that the POS ID is used.
TEST_P(APLog, MenuFormTakesThePosIdAndTheGivenConnection) {
    QV_OPEN_STORE();
    const QString rightsText = newDatabase(SchemaKind::Rights);
    Connection rights;
    ASSERT_TRUE(rights.open(rightsText));
    WriteIDMenuLog(QStringLiteral("QV318"), QStringLiteral("執行"), QStringLiteral("r1"), rights);
    UserSettings::save(QStringLiteral("QM3"), QStringLiteral("SYS"), QStringLiteral("POSID"),
                       QStringLiteral("WS02"));
    // POSID was saved just before this call, so only this second row takes WS02.
    WriteIDMenuLog(QStringLiteral("QV318"), QStringLiteral("結束"), QString(), rights);
    auto rs = rights.query(QStringLiteral(
        "SELECT LoginWS, Action, Remark, ActionID, LogMsg, FileDate FROM xxAPLOG ORDER BY RNo"));
    EXPECT_EQ(rs->text(QStringLiteral("LoginWS")), QStringLiteral("POS-PC"));
    EXPECT_EQ(rs->text(QStringLiteral("Action")), QStringLiteral("執行"));
    EXPECT_EQ(rs->text(QStringLiteral("Remark")), QStringLiteral("r1"));
    EXPECT_TRUE(rs->isNull(QStringLiteral("ActionID")));
    EXPECT_TRUE(rs->isNull(QStringLiteral("LogMsg")));
    EXPECT_FALSE(rs->isNull(QStringLiteral("FileDate")));
    rs->moveNext();
    EXPECT_EQ(rs->text(QStringLiteral("LoginWS")), QStringLiteral("WS02"));
    EXPECT_EQ(rs->text(QStringLiteral("Remark")), QString());
    // gCNT was opened by the fixture, but none of these rows went to it.
    auto none = gCNT.query(QStringLiteral("SELECT COUNT(*) FROM xxAPLOG"));
    EXPECT_EQ(none->value(0).toInt(), 0);
}

// With gCNT closed and an unopened Connection, both writers fail. Each failure adds one error-file
// line tagged with the writer's name in parentheses. No box appears, and the call returns
// normally, which is why the test goes on to its checks.
TEST_P(APLog, FailureIsRecordedSilentlyAndTheCallReturns) {
    QV_OPEN_STORE();
    gCNT.close();
    WriteAPLog(QStringLiteral("QV318"), QStringLiteral("票券刪除"), QStringLiteral("x"));
    Connection closed;
    WriteIDMenuLog(QStringLiteral("QV318"), QStringLiteral("a"), QStringLiteral("b"), closed);
    EXPECT_TRUE(ui.shown.isEmpty());
    const QString err = errFile();
    EXPECT_EQ(err.count(QStringLiteral("(WriteAPLog)")), 1);
    EXPECT_EQ(err.count(QStringLiteral("(WriteIDMenuLog)")), 1);
}

QV_BACKENDS(APLog);

class Catalog : public testing::Test {
protected:
    // SetUp points the error file, the INI file and the program path into dir, so the catalog the
    // tests build and the files InitMsgDB reads all lie in one temporary folder.
    void SetUp() override {
        setUiHost(&ui);
        gErrFile = dir.filePath(QStringLiteral("QV318.ERR"));
        gIniFile = dir.filePath(QStringLiteral("ZEDAZOZ.INI"));
        sysinfo::setProgramPath(dir.filePath(QStringLiteral("QV318")));
    }
    // The catalog is closed before resetGlobals and before the temporary folder goes away.
    void TearDown() override {
        closeMsgDB();
        setUiHost(nullptr);
        resetGlobals();
    }
    QString errFile() const { return CodePage::decode(testsupport::readBytes(gErrFile)); }
    QTemporaryDir dir;
    HeadlessUiHost ui;
};

// The shipped source is built into IDMSG.MDB, the default file InitMsgDB opens. LocalMsg returns
// an unknown ID unchanged, as the NotThere case below shows, so each required ID must give text
// that differs from the ID itself. IDMSG fills its placeholder with the value given.
TEST_F(Catalog, ShippedCatalogHasEveryIdTheSystemAsksFor) {
    buildMsgCatalog(defaultMsgCatalogSource(), dir.filePath(QStringLiteral("IDMSG.MDB")));
    ASSERT_TRUE(InitMsgDB());
    for (const char* id : {"ProgStopRun", "Connect_IDMENU_Fail", "ErrorNoUserRec",
                           "ErrorNoRightRec", "ErrorNoRunRight"}) {
        const QString text = LocalMsg(QLatin1String(id));
        EXPECT_FALSE(text.isEmpty()) << id;
        EXPECT_NE(text, QLatin1String(id));
    }
    EXPECT_EQ(IDMSG(QStringLiteral("ErrorOpenFile"), QStringLiteral("a.txt")),
              QStringLiteral("無法開啟檔案: a.txt"));
    EXPECT_TRUE(ui.shown.isEmpty());
}

TEST_F(Catalog, PlaceholdersFollowTheGivenValues) {
    // The INI's IDMSG entry makes InitMsgDB open store.msg instead of IDMSG.MDB.
    testsupport::writeBytes(gIniFile, "[PARAM]\r\nIDMSG=store.msg\r\n");
    const QString path = dir.filePath(QStringLiteral("store.msg"));
    // Each source line holds an ID, a tab and the text, with %%n placeholders. A backslash-n in
    // the text comes back as CR LF, as "Lines" gives "A\r\nB". NullText is built with empty text
    // and then set to NULL below.
    buildMsgCatalog(
        QStringLiteral(
            "# test\nTwo\t%%1 與 %%2, 再 %%1\nThree\t%%1-%%2-%%3\nLines\tA\\nB\r\nNullText\t\n"),
        path);
    {
        // This connection closes at the end of the block, before InitMsgDB opens the same file.
        Connection cn;
        ASSERT_TRUE(cn.open(QStringLiteral("Provider=SQLite3;Data Source=") + path));
        cn.execute(QStringLiteral("UPDATE Msg SET MsgText = NULL WHERE MsgID = 'NullText'"));
    }
    ASSERT_TRUE(InitMsgDB());
    using V = std::optional<QString>;
    // Values fill placeholders in order, and filling stops at the first absent value. "Two" with
    // only v1 gives "甲 與 %%2, 再 甲", both %%1 filled. Giving v2 without v1 fills nothing. "Three"
    // with v1 and v3 but no v2 leaves both %%2 and %%3. A NULL text gives empty text, and an
    // unknown ID gives the ID itself.
    const struct {
        const char* id;
        V v1, v2, v3;
        QString expected;
    } cases[] = {
        {"Two", QStringLiteral("甲"), QStringLiteral("乙"), {}, QStringLiteral("甲 與 乙, 再 甲")},
        {"Two", QStringLiteral("甲"), {}, {}, QStringLiteral("甲 與 %%2, 再 甲")},
        {"Two", {}, QStringLiteral("乙"), {}, QStringLiteral("%%1 與 %%2, 再 %%1")},
        {"Three", QStringLiteral("1"), {}, QStringLiteral("3"), QStringLiteral("1-%%2-%%3")},
        {"Three", QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
         QStringLiteral("1-2-3")},
        {"Lines", {}, {}, {}, QStringLiteral("A\r\nB")},
        {"NullText", {}, {}, {}, QString()},
        {"NotThere", QStringLiteral("x"), {}, {}, QStringLiteral("NotThere")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(LocalMsg(QLatin1String(c.id), c.v1, c.v2, c.v3), c.expected);
    }
    EXPECT_TRUE(errFile().isEmpty());
    // An ID longer than the lookup allows: empty text, recorded under the caller's name.
    const QString longId(31, u'X');
    EXPECT_EQ(LocalMsg(longId), QString());
    EXPECT_EQ(IDMSG(longId), QString());
    EXPECT_TRUE(errFile().contains(QStringLiteral("(LocalMsg)")));
    EXPECT_TRUE(errFile().contains(QStringLiteral("(IDMSG)")));
    // Neither over-long lookup shows a box; only the error file records them.
    EXPECT_TRUE(ui.shown.isEmpty());
}

// Lookups ignore case. The first block asks the catalog database, through EXPLAIN QUERY PLAN,
// whether a NOCASE comparison on MsgID is answered through an index rather than a full scan.
TEST_F(Catalog, IdsMatchWhateverTheirCase) {
    const QString path = dir.filePath(QStringLiteral("IDMSG.MDB"));
    buildMsgCatalog(defaultMsgCatalogSource(), path);
    {
        // The key's index serves a case-free lookup.
        Connection cn;
        ASSERT_TRUE(cn.open(QStringLiteral("Provider=SQLite3;Data Source=") + path));
        auto plan = cn.query(QStringLiteral(
            "EXPLAIN QUERY PLAN Select * From Msg Where MsgID = 'progstoprun' COLLATE NOCASE"));
        ASSERT_FALSE(plan->eof());
        EXPECT_TRUE(plan->text(QStringLiteral("detail")).contains(QStringLiteral("USING INDEX")))
            << plan->text(QStringLiteral("detail")).toStdString();
    }
    ASSERT_TRUE(InitMsgDB());
    for (const char* id : {"ProgStopRun", "progstoprun", "PROGSTOPRUN", "pROGsTOPrUN"})
        EXPECT_EQ(LocalMsg(QLatin1String(id)), QStringLiteral("程式停止執行!")) << id;
    EXPECT_EQ(IDMSG(QStringLiteral("erroropenfile"), QStringLiteral("a.txt")),
              QStringLiteral("無法開啟檔案: a.txt"));
    // An ID that only extends a valid one does not match, so the match covers the whole ID. The
    // unknown ID comes back as itself.
    EXPECT_EQ(LocalMsg(QStringLiteral("progstoprunx")), QStringLiteral("progstoprunx"));
    // The catalog is closed so its file can be removed and rebuilt by hand.
    closeMsgDB();

    // A catalog file built with a case-sensitive key still answers.
    QFile::remove(path);
    {
        // The hand-built table has a plain primary key with no case-free collation, yet the
        // lower-cased lookup must still find the row.
        Connection cn;
        ASSERT_TRUE(cn.open(QStringLiteral("Provider=SQLite3;Data Source=") + path));
        cn.execute(QStringLiteral(
            "CREATE TABLE Msg (MsgID VARCHAR(30) NOT NULL PRIMARY KEY, MsgText VARCHAR(255))"));
        cn.execute(QStringLiteral("INSERT INTO Msg VALUES ('ErrorNoRunRight', '沒有權限')"));
    }
    ASSERT_TRUE(InitMsgDB());
    EXPECT_EQ(LocalMsg(QStringLiteral("errornorunright")), QStringLiteral("沒有權限"));
    EXPECT_TRUE(errFile().isEmpty());

    // Two IDs that differ only in case cannot both go into a catalog.
    closeMsgDB();
    // When two IDs differ only in case, buildMsgCatalog throws RunError instead of keeping either
    // row.
    EXPECT_THROW(buildMsgCatalog(QStringLiteral("Twice\ta\ntwice\tb\n"), path), RunError);
}

// With no catalog file, InitMsgDB returns false and shows exactly one Information box naming the
// full path it tried, and gMsg holds the same text. Later lookups give empty text and leave an
// error-file line under LocalMsg.
TEST_F(Catalog, MissingOrDamagedFile) {
    const QString path = dir.filePath(QStringLiteral("IDMSG.MDB"));
    EXPECT_FALSE(InitMsgDB());
    ASSERT_EQ(ui.shown.size(), 1);
    EXPECT_EQ(ui.shown.first().text, QStringLiteral("Error Open MSGDB:") + path);
    EXPECT_EQ(ui.shown.first().icon, MsgIcon::Information);
    EXPECT_EQ(gMsg, QStringLiteral("Error Open MSGDB:") + path);
    EXPECT_EQ(LocalMsg(QStringLiteral("ProgStopRun")), QString());
    EXPECT_TRUE(errFile().contains(QStringLiteral("(LocalMsg)")));

    ui.clear();
    // 4096 bytes of 'z' make a file that exists but is no database. The failure then shows a box
    // tagged with InitMsgDB's own name. ui.clear() first so the count covers only this attempt.
    testsupport::writeBytes(path, QByteArray(4096, 'z'));
    EXPECT_FALSE(InitMsgDB());
    ASSERT_EQ(ui.boxes().size(), 1);
    EXPECT_TRUE(ui.boxes().first().contains(QStringLiteral("(InitMsgDB)")));
    EXPECT_EQ(IDMSG(QStringLiteral("ProgStopRun")), QString());
}
