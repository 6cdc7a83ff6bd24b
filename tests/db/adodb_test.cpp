/*
 * Tests the database start-up layer: basADODB_SetDBType setting the dialect globals from a
 * connection text, basADODB_InitGCNT and initGCNT building gCntStr from stored settings and
 * opening gCNT, the INI-driven forms that may ask for a password, the Connect helpers, the server
 * date and the ShowADOErrors box. StartUpEnv points the settings store, the INI and the error file
 * at a temporary folder, records the UI through HeadlessUiHost and answers the network probe from
 * a flag, then undoes all of it in its destructor. Failures are read through lastGcntFailure and
 * the error file, and every password is expected to appear there only masked.
 */
#include <QDir>
#include <QFile>

#include "core/runerror.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connstr.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"
#include "tests/db/dbfixture.h"

namespace {

// Settings store, settings file and error file in a temporary folder; scripted UI; the
// network test answered by the test.
class StartUpEnv {
public:
    // gIniFile and gErrFile are set directly, without InitGlobal, so INI reads and error records
    // stay inside the temporary folder.
    StartUpEnv() {
        qputenv("QV_SUITE_SETTINGS", dir.path().toUtf8());
        gIniFile = dir.filePath(QStringLiteral("ZEDAZOZ.INI"));
        gErrFile = dir.filePath(QStringLiteral("QV318.ERR"));
        setUiHost(&ui);
        // The probe captures this, so it must be detached before the object is destroyed, as the
        // destructor does.
        setNetworkProbe([this] { return networkUp; });
    }
    ~StartUpEnv() {
        setUiHost(nullptr);
        setNetworkProbe(nullptr);
        // Closes the shared connection and clears its errors so the next test starts with gCNT
        // closed and with no recorded errors.
        gCNT.close();
        gCNT.clearErrors();
        resetGlobals();
        gCntStr.clear();
        qunsetenv("QV_SUITE_SETTINGS");
    }
    // Stores the text and the password encrypted with dbPasswordKey under WN_BOX, keyed by
    // application ID, where basADODB_InitGCNT looks them up in these tests.
    void storeConnection(const QString& apid, const QString& text, const QString& password) {
        UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("ADOCntStr"), apid, text);
        UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"), apid,
                           Encrypt(password, dbPasswordKey()));
    }
    // Writes an INI whose [PARAM] section holds only GCNT, the key the development and INI forms
    // read.
    void writeIni(const QString& gcnt) {
        testsupport::writeBytes(gIniFile, CodePage::encode(QStringLiteral("[PARAM]\r\nGCNT=") +
                                                           gcnt + QStringLiteral("\r\n")));
    }
    QString errFile() const { return CodePage::decode(testsupport::readBytes(gErrFile)); }
    GcntFailure::Kind failure() const { return lastGcntFailure().kind; }

    QTemporaryDir dir;
    HeadlessUiHost ui;
    bool networkUp = true;
};

}  // namespace

TEST(SetDBType, RecognisesEveryRowOfTheDialectTable) {
    QTemporaryDir dir;
    const QString sqlite = dir.filePath(QStringLiteral("a.db"));
    const struct {
        QString text;
        const char16_t* type;
        const char16_t* quot;
        const char16_t* now;
        const char16_t* newRNo;
    } cases[] = {
        {QStringLiteral("DRIVER={SQLite3 ODBC Driver};Database=") + sqlite, u"SQLITE", u"'",
         u"strftime('%Y-%m-%d %H:%M:%S' , 'now', 'localtime')",
         u" SELECT last_insert_rowid() AS NewRNo "},
        {QStringLiteral("Provider=SQLite3;Data Source=") + sqlite, u"SQLITE", u"'",
         u"strftime('%Y-%m-%d %H:%M:%S' , 'now', 'localtime')",
         u" SELECT last_insert_rowid() AS NewRNo "},
        {QStringLiteral("Provider=SQLOLEDB.1;Data Source=srv;Initial Catalog=db;User ID=sa"),
         u"MS_SQL", u"'", u"getDate()", u" SELECT @@IDENTITY AS 'NewRNo' "},
        {QStringLiteral("Provider=MSDAORA.1;Data Source=orcl"), u"ORACLE", u"TO_DATE", u"SYSDATE",
         u" SELECT @@IDENTITY AS 'NewRNo' "},
        {QStringLiteral("DSN=store;UID=a"), u"PG_SQL", u"'", u"now()",
         u" SELECT lastval() AS NewRNo "},
        {QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=c:\\a.mdb"), u"ACCESS", u"#",
         u"now()", u" SELECT @@IDENTITY AS 'NewRNo' "},
        {QStringLiteral("DRIVER={PostgreSQL Unicode};DATABASE=QHQ;SERVER=;PORT=1;UID=ZUVA"),
         u"PG_SQL", u"'", u"now()", u" SELECT lastval() AS NewRNo "},
        {QStringLiteral("Provider=PostgreSQL OLE DB Provider;Data Source=h"), u"PG_SQL", u"'",
         u"now()", u" SELECT lastval() AS NewRNo "},
        {QStringLiteral("Provider=SQLNCLI11;Data Source=srv"), u"SQL_DB", u"'", u"getDate()",
         u" SELECT @@IDENTITY AS 'NewRNo' "},
    };
    // Each row pairs a connection text with the type, date quote, current-time expression and
    // last-inserted-row query it must set. The result of open is not checked: only the text
    // decides the dialect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // resetGlobals before each row keeps a value left by one row from passing as the next
        // row's.
        resetGlobals();
        Connection cn;
        cn.open(c.text, 1);
        basADODB_SetDBType(&cn);
        EXPECT_EQ(gDBType, QString::fromUtf16(c.type));
        EXPECT_EQ(gDateQuot, QString::fromUtf16(c.quot));
        EXPECT_EQ(gSQLNow, QString::fromUtf16(c.now));
        EXPECT_EQ(gNewRNoSQL, QString::fromUtf16(c.newRNo));
    }
    resetGlobals();
}

TEST(SetDBType, TextArgumentOverridesTheConnectionsOwnUnlessEmpty) {
    Connection cn;
    cn.open(QStringLiteral("Provider=SQLOLEDB.1;Data Source=srv"), 1);
    // A non-empty text argument decides the type over the connection's own text; an empty one
    // falls back on the connection's text.
    basADODB_SetDBType(&cn, QStringLiteral("x;DRIVER={PostgreSQL Unicode}"));
    EXPECT_EQ(gDBType, QStringLiteral("PG_SQL"));
    basADODB_SetDBType(&cn, QString());
    EXPECT_EQ(gDBType, QStringLiteral("MS_SQL"));
    // A name at the very start of the text does not count.
    basADODB_SetDBType(&cn, QStringLiteral("PostgreSQL"));
    EXPECT_EQ(gDBType, QStringLiteral("MS_SQL"));
    resetGlobals();
}

TEST(InitGCNT, AppendsTheStoredPasswordAsTheRulesSay) {
    StartUpEnv env;
    const QString db = env.dir.filePath(QStringLiteral("store.db"));
    createSqliteDatabase(db);
    const QString sqlite = sqliteConnectionText(db);
    // The rows trace the password rules: a text without a password key gets ";Password=<pw>;"
    // appended, even when the password is empty; a text that already holds "password=" in any case
    // is left whole; the .mdb text gets "Jet OLEDB:Database Password=" instead. Only the SQLite
    // texts open.
    const struct {
        QString stored;
        QString password;
        QString expected;
        bool opens;
    } cases[] = {
        {sqlite, QStringLiteral("s3cret"), sqlite + QStringLiteral(";Password=s3cret;"), true},
        {sqlite + QStringLiteral("password=abc"), QStringLiteral("s3cret"),
         sqlite + QStringLiteral("password=abc"), true},
        {sqlite, QString(), sqlite + QStringLiteral(";Password=;"), true},
        {QStringLiteral("Provider=SQLOLEDB.1;Data Source=srv;Initial Catalog=QM;User ID=sa"),
         QStringLiteral("s3cret"),
         QStringLiteral(
             "Provider=SQLOLEDB.1;Data Source=srv;Initial Catalog=QM;User ID=sa;Password=s3cret;"),
         false},
        {QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=c:\\qm.mdb"),
         QStringLiteral("s3cret"),
         QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=c:\\qm.mdb;Jet "
                        "OLEDB:Database Password=s3cret;"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        // The host is cleared for each row so the empty-UI check below covers only that row.
        env.ui.clear();
        env.storeConnection(QStringLiteral("QV"), c.stored, c.password);
        EXPECT_EQ(basADODB_InitGCNT(QStringLiteral("QV")), c.opens);
        EXPECT_EQ(gCntStr, c.expected);
        EXPECT_EQ(gAPID, QStringLiteral("QV"));
        EXPECT_EQ(gCNT.isOpen(), c.opens);
        // The data layer only reports: nothing is shown from here.
        EXPECT_TRUE(env.ui.shown.isEmpty());
        if (c.opens) {
            EXPECT_EQ(gDBType, QStringLiteral("SQLITE"));
            EXPECT_EQ(env.failure(), GcntFailure::Kind::None);
        } else {
            // A failed open is described with the masked text, both in the failure message and in
            // the error record named ConnectADO:, and neither holds the plain password.
            EXPECT_EQ(env.failure(), GcntFailure::Kind::OpenFailed);
            const QString box = lastGcntFailure().message;
            EXPECT_TRUE(box.startsWith(QStringLiteral("連線失敗!\r\n")));
            EXPECT_TRUE(box.contains(maskPassword(c.expected)));
            EXPECT_FALSE(box.contains(QStringLiteral("s3cret")));
            const QString err = env.errFile();
            EXPECT_TRUE(err.contains(QStringLiteral("(ConnectADO:") + maskPassword(c.expected)));
            EXPECT_FALSE(err.contains(QStringLiteral("s3cret")));
        }
    }
}

TEST(InitGCNT, TakesTheApplicationIdFromTheHandoffAndTheCommandLimit) {
    StartUpEnv env;
    const QString db = env.dir.filePath(QStringLiteral("store.db"));
    const QString text = createSqliteDatabase(db);
    // With an empty application ID the function takes it from SYS/ID/APID, here QM, and then reads
    // that ID's stored connection.
    UserSettings::save(QStringLiteral("SYS"), QStringLiteral("ID"), QStringLiteral("APID"),
                       QStringLiteral("QM"));
    env.storeConnection(QStringLiteral("QM"), text, QStringLiteral("x"));
    EXPECT_TRUE(basADODB_InitGCNT(QString(), QStringLiteral("30")));
    EXPECT_EQ(gAPID, QStringLiteral("QM"));
    // The Data Source property of the opened connection is the database path itself.
    EXPECT_EQ(gCNT.property(QStringLiteral("Data Source")), db);
}

TEST(InitGCNT, FailureWordings) {
    {
        StartUpEnv env;
        // With nothing stored the call fails before any open, as NoConnectionText.
        EXPECT_FALSE(basADODB_InitGCNT(QStringLiteral("QV")));
        EXPECT_EQ(env.failure(), GcntFailure::Kind::NoConnectionText);
        EXPECT_EQ(lastGcntFailure().message,
                  QStringLiteral("未設定連線字串!\r\n請系統管理人員檢查主選單系統設定"));
    }
    {
        StartUpEnv env;
        env.networkUp = false;
        env.storeConnection(QStringLiteral("QV"),
                            QStringLiteral("Provider=SQLOLEDB.1;Data Source=srv"),
                            QStringLiteral("pw9"));
        // With the probe reporting the network down the failure is NetworkDown, and the data layer
        // still shows nothing.
        EXPECT_FALSE(basADODB_InitGCNT(QStringLiteral("QV")));
        EXPECT_EQ(env.failure(), GcntFailure::Kind::NetworkDown);
        EXPECT_EQ(lastGcntFailure().message,
                  QStringLiteral("連線失敗!\r\n[原因]網路已斷線, 請檢查集線器/路由器!!"));
        EXPECT_TRUE(env.ui.shown.isEmpty());
    }
}

TEST(InitGCNT, DevelopmentModeReadsTheSettingsFile) {
    StartUpEnv env;
    const QString text = createSqliteDatabase(env.dir.filePath(QStringLiteral("dev.db")));
    env.writeIni(text);
    // With its first argument true, initGCNT takes GCNT from the INI instead of the stored
    // settings and sets gAPID to QM.
    EXPECT_TRUE(initGCNT(true, QString(), {}));
    EXPECT_EQ(gAPID, QStringLiteral("QM"));
    EXPECT_EQ(gCntStr, text);
    EXPECT_EQ(gDBType, QStringLiteral("SQLITE"));

    env.writeIni(QStringLiteral("Provider=SQLOLEDB.1;Data Source=srv;Password=topsecret"));
    // A failed open in this mode is DevelopmentOpenFailed, and its message masks the password as
    // ****.
    EXPECT_FALSE(initGCNT(true, QString(), {}));
    EXPECT_EQ(env.failure(), GcntFailure::Kind::DevelopmentOpenFailed);
    EXPECT_EQ(lastGcntFailure().message,
              QStringLiteral("連線失敗!\r\nProvider=SQLOLEDB.1;Data Source=srv;Password=****"));
}

TEST(IniForms, AskForTheMissingPassword) {
    StartUpEnv env;
    const QString text = createSqliteDatabase(env.dir.filePath(QStringLiteral("ini.db")));
    env.writeIni(text);
    env.ui.inputAnswers = {QStringLiteral("typed")};
    // The scripted answer goes to the one input prompt, which shows the connection text with this
    // title; the answer is appended as ";Password=typed;".
    EXPECT_TRUE(basADODB_SetINIGCNT());
    ASSERT_EQ(env.ui.shown.size(), 1);
    EXPECT_EQ(env.ui.shown.first().kind, HeadlessUiHost::Shown::Input);
    EXPECT_EQ(env.ui.shown.first().text, text);
    EXPECT_EQ(env.ui.shown.first().title, QStringLiteral("資料庫連線密碼"));
    EXPECT_EQ(gCntStr, text + QStringLiteral(";Password=typed;"));
    EXPECT_EQ(gDBType, QStringLiteral("SQLITE"));

    // The other form asks only for a SQL Server text, and tells of a failure.
    env.ui.clear();
    EXPECT_TRUE(basADODB_InitINIgCNT());
    EXPECT_TRUE(env.ui.shown.isEmpty());
    EXPECT_EQ(gCntStr, text);

    // With a SQLOLEDB text the open fails, and one box shows the text with the password masked,
    // followed by the INI path.
    env.writeIni(QStringLiteral("Provider=SQLOLEDB.1;Data Source=srv"));
    env.ui.inputAnswers = {QStringLiteral("pw77")};
    EXPECT_FALSE(basADODB_InitINIgCNT());
    ASSERT_EQ(env.ui.boxes().size(), 1);
    EXPECT_EQ(
        env.ui.boxes().first(),
        QStringLiteral(
            "連線失敗!\r\nProvider=SQLOLEDB.1;Data Source=srv;Password=****;\r\n請檢查GCNT設定:") +
            gIniFile);
    env.ui.clear();
    // This form fails here without showing any box.
    EXPECT_FALSE(basADODB_SetINIGCNT());
    EXPECT_TRUE(env.ui.boxes().isEmpty());
}

TEST(OpenForms, FailuresAreRecordedUnderTheirNames) {
    StartUpEnv env;
    Connection cn;
    // ConnectMDB records under its own name and shows a box.
    EXPECT_FALSE(ConnectMDB(QStringLiteral("/tmp/x.mdb"), cn));
    // ConnectSQL records under ConnectSQLsrv-QM, joining the server and database; the password
    // holding ";Provider=x" adds no key, so the provider stays SQLOLEDB, and no box is shown.
    EXPECT_FALSE(ConnectSQL(QStringLiteral("srv"), QStringLiteral("QM"), QStringLiteral("sa"),
                            QStringLiteral("pw;Provider=x"), cn));
    EXPECT_FALSE(ConnectADB(QStringLiteral("Provider=MSDAORA;Data Source=o;Password=pw55")));
    const QString err = env.errFile();
    EXPECT_TRUE(err.contains(QStringLiteral("(ConnectMDB)")));
    EXPECT_TRUE(err.contains(QStringLiteral("(ConnectSQLsrv-QM)")));
    EXPECT_TRUE(err.contains(QStringLiteral("(ConnectADB)")));
    EXPECT_FALSE(err.contains(QStringLiteral("pw55")));
    EXPECT_EQ(cn.provider(), QStringLiteral("SQLOLEDB"));  // the braced password added no key
    EXPECT_EQ(env.ui.boxes().size(), 2);                   // ConnectMDB and ConnectADB
    const QString db = createSqliteDatabase(env.dir.filePath(QStringLiteral("adb.db")));
    // ConnectADB with a working SQLite text opens the shared gCNT.
    EXPECT_TRUE(ConnectADB(db));
    EXPECT_TRUE(gCNT.isOpen());
}

TEST(ServerDate, ByProvider) {
    StartUpEnv env;
    const QDateTime fixed(QDate(2024, 3, 5), QTime(10, 20, 30));
    Clock::set(fixed);
    const QString path = env.dir.filePath(QStringLiteral("d.db"));
    createSqliteDatabase(path);
    ASSERT_TRUE(ConnectADO(sqliteConnectionText(path), gCNT));
    // With an ODBC SQLite text the server date is the fixed clock; with Provider=SQLite3 it is a
    // null value.
    EXPECT_EQ(GetDBServerDate().toDateTime(), fixed);  // ODBC provider: the workstation clock
    ASSERT_TRUE(ConnectADO(QStringLiteral("Provider=SQLite3;Data Source=") + path, gCNT));
    EXPECT_TRUE(GetDBServerDate().isNull());
    // This test has no fixture, so the clock is reset here.
    Clock::reset();
}

TEST(ShowADOErrors, ListsEachErrorThenTheCount) {
    StartUpEnv env;
    Connection cn;
    // With no recorded errors nothing is shown.
    ShowADOErrors(cn);
    EXPECT_TRUE(env.ui.shown.isEmpty());
    cn.open(QStringLiteral("Provider=SQLOLEDB.1;Password=pw1"));
    ShowADOErrors(cn);
    ASSERT_EQ(env.ui.boxes().size(), 1);
    const QString& e = cn.errors().first().description;
    // After a failed open, one Critical box lists number 3706, the description, the source, the
    // SQL state and the native error, then the error count.
    EXPECT_EQ(env.ui.boxes().first(),
              QStringLiteral("錯誤代號: 3706\r\n   說明: ") + e +
                  QStringLiteral("\r\n   來源: ADODB.Connection\r\n   SQL State: \r\n   Native "
                                 "Error: 0\r\n\r\n\r\n    ADO Error Count: 1"));
    EXPECT_EQ(env.ui.shown.first().icon, MsgIcon::Critical);
}

TEST(InitGCNT, OpensPostgresWithTheStoredPassword) {
    QV_REQUIRE_PG(pg);
    StartUpEnv env;
    // Uses the PostgreSQL server described by pg; the database is made here and dropped at the
    // end.
    const QString name = testsupport::createPgDatabase(pg, QStringLiteral("qvinit"));
    const QString text =
        QStringLiteral("DRIVER={PostgreSQL Unicode};DATABASE=%1;SERVER=%2;PORT=%3;UID=%4")
            .arg(name, pg.host, QString::number(pg.port), pg.user);
    env.storeConnection(QStringLiteral("QV"), text, pg.password);
    EXPECT_TRUE(basADODB_InitGCNT(QStringLiteral("QV")));
    EXPECT_EQ(gDBType, QStringLiteral("PG_SQL"));
    EXPECT_EQ(gNewRNoSQL, QStringLiteral(" SELECT lastval() AS NewRNo "));
    // gCNT is closed so the second attempt starts from a closed connection.
    gCNT.close();
    // A wrong stored password: refused, and never shown or recorded.
    env.storeConnection(QStringLiteral("QV"), text, QStringLiteral("not-the-pw"));
    EXPECT_FALSE(basADODB_InitGCNT(QStringLiteral("QV")));
    EXPECT_FALSE(env.errFile().contains(QStringLiteral("not-the-pw")));
    EXPECT_FALSE(lastGcntFailure().message.contains(QStringLiteral("not-the-pw")));
    testsupport::dropPgDatabase(pg, name);
}
