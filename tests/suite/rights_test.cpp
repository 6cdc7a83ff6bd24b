/*
 * Tests the rights check a program runs at start-up. SetRight reads a one-time handoff (connection
 * text, group, user) from user settings, finds the user and the ID_RIGHT row for the application
 * and program, and then either grants, copying the flags to globals, or refuses with a catalog
 * message. The fixture points settings, program path, INI, error file and message catalog at a
 * temporary folder, and makeRights builds a fresh rights database on each call. Because a SetRight
 * call consumes the handoff, handOver must be written again before every call. ChkRight,
 * ChkRightADUQP, EnableMenu, form buttons and SetIDRun are covered too, all instantiated through
 * QV_BACKENDS.
 */
#include <QAction>
#include <QPushButton>
#include <QWidget>

#include "core/runerror.h"
#include "core/settings.h"
#include "db/connection.h"
#include "platform/codepage.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"
#include "suite/msgcatalog.h"
#include "suite/rights.h"
#include "tests/db/dbfixture.h"

namespace {

// Reads one key of the handoff section; the tests use it to see whether SetRight or SetIDRun left
// the key in place or removed it.
QString sys(const char* key) {
    return UserSettings::get(handoff::kApp, handoff::kSection, QLatin1String(key));
}

// Writes a handoff key the way the calling menu does before it starts a program.
void setSys(const char* key, const QString& value) {
    UserSettings::save(handoff::kApp, handoff::kSection, QLatin1String(key), value);
}

// A connection text aimed at a local port the tests expect nobody to listen on, so every
// connection attempt fails; the password inside lets tests check that it is masked wherever the
// failure is reported.
const QString kUnreachable = QStringLiteral(
    "DRIVER={PostgreSQL Unicode};DATABASE=menu;SERVER=127.0.0.1;PORT=1;UID=menu;PWD=Secret99");

}  // namespace

class Rights : public DbTest {
protected:
    // The environment variable and program path send user settings and sysinfo to the temporary
    // folder, so handoff keys stay out of the real settings. The message catalog is built there
    // before InitMsgDB opens it, because refusal texts are compared through IDMSG. gAPID is the
    // application that right rows are matched against.
    void SetUp() override {
        setUiHost(&ui);
        qputenv("QV_SUITE_SETTINGS", m_dir.path().toUtf8());
        sysinfo::setProgramPath(m_dir.filePath(QStringLiteral("QV318")));
        gIniFile = m_dir.filePath(QStringLiteral("ZEDAZOZ.INI"));
        gErrFile = m_dir.filePath(QStringLiteral("QV318.ERR"));
        buildMsgCatalog(defaultMsgCatalogSource(), m_dir.filePath(QStringLiteral("IDMSG.MDB")));
        ASSERT_TRUE(InitMsgDB());
        gAPID = QStringLiteral("QM");
    }
    // Clears the globals SetRight fills, so one test's connection text or password cannot carry
    // into the next.
    void TearDown() override {
        closeMsgDB();
        setUiHost(nullptr);
        qunsetenv("QV_SUITE_SETTINGS");
        gIDMenuCntStr.clear();
        gUserPwd.clear();
        DbTest::TearDown();
    }

    // A rights database with one user of group G1 and the given rows of ID_RIGHT.
    // Each row: GrpID, APID, ProgID, RFlag, AFlag, DFlag, UFlag, QFlag, PFlag (nullptr: NULL).
    bool makeRights(std::initializer_list<std::array<const char*, 9>> rows) {
        // An empty name means no database could be made; the QV_RIGHTS macro turns that into a
        // skip or a failure.
        m_rights = newDatabase(SchemaKind::Rights);
        if (m_rights.isEmpty()) return false;
        Connection cn;
        if (!cn.open(m_rights)) return false;
        cn.execute(
            QStringLiteral("INSERT INTO ID_USER (GrpID, UserID, UserName, UserPwd) "
                           "VALUES ('G1', 'U1', '王小明', 'pw1')"));
        // The doubled quote stores the user ID O'Neil, so a lookup by that ID only works if
        // SetRight quotes it correctly.
        cn.execute(
            QStringLiteral("INSERT INTO ID_USER (GrpID, UserID, UserName, UserPwd) "
                           "VALUES ('G1', 'O''Neil', 'Neil', 'pw2')"));
        // Each field becomes a quoted literal or the word NULL, so a row can tell an empty flag
        // from a NULL one; for example {"G1", ..., nullptr, ...} inserts 'G1', ..., NULL, ....
        for (const auto& r : rows) {
            QStringList v;
            for (const char* f : r)
                v << (f ? QStringLiteral("'%1'").arg(QLatin1String(f)) : QStringLiteral("NULL"));
            cn.execute(QStringLiteral("INSERT INTO ID_RIGHT (GrpID, APID, ProgID, RFlag, AFlag, "
                                      "DFlag, UFlag, QFlag, PFlag) VALUES (") +
                       v.join(u',') + u')');
        }
        return true;
    }

    // SetRight clears all three keys on every call, so tests write them again before each call.
    void handOver(const QString& user, const QString& group, const QString& text) {
        setSys("IDMENUCNTSTR", text);
        setSys("GrpID", group);
        setSys("UserID", user);
    }

    // Decodes the error log through the code page so tests can search it for a function name or a
    // leaked password.
    QString errFile() const { return CodePage::decode(testsupport::readBytes(gErrFile)); }

    // Collects message boxes and beeps instead of showing them, so tests can check whether
    // anything reached the user.
    HeadlessUiHost ui;
    // Connection text of the database made by the latest makeRights call.
    QString m_rights;
};

// Builds the rights database or stops the test: without a reachable PostgreSQL outside CI the test
// is skipped, otherwise it fails. GTEST_SKIP and FAIL return from the enclosing function, so the
// macro is only usable directly in a test body; the do-while makes it a single statement.
#define QV_RIGHTS(...)                                                                 \
    do {                                                                               \
        if (!makeRights({__VA_ARGS__})) {                                              \
            if (isPg() && !testsupport::testPg() && qEnvironmentVariableIsEmpty("CI")) \
                GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";            \
            FAIL() << "cannot make the rights database";                               \
        }                                                                              \
    } while (0)

// Each case rebuilds the database with one right row and hands over a user. It then checks the
// verdict, the returned message, the globals SetRight fills, and that the handoff is gone.
TEST_P(Rights, SetRightGrantsOrRefusesByUserAndRightRow) {
    struct Case {
        const char* name;
        QString user;
        QString prog;
        std::array<const char*, 9> row;
        bool granted;
        const char* msgId;  // refusal text's ID
    };
    // The granted cases show that an empty, NULL or lower-case n run flag still runs, that the
    // program code is compared without case, and that blanks around the user ID do not stop the
    // lookup. Only an upper-case N refuses. A missing user gives ErrorNoUserRec, and a row for
    // another application or program gives ErrorNoRightRec.
    const Case cases[] = {
        {"granted",
         QStringLiteral("U1"),
         QStringLiteral("QV318"),
         {"G1", "QM", "QV318", "Y", "Y", "N", nullptr, "Y", "y"},
         true,
         nullptr},
        {"run flag empty",
         QStringLiteral("U1"),
         QStringLiteral("QV318"),
         {"G1", "QM", "QV318", "", "Y", "Y", "Y", "Y", "Y"},
         true,
         nullptr},
        {"run flag null",
         QStringLiteral("U1"),
         QStringLiteral("QV318"),
         {"G1", "QM", "QV318", nullptr, "Y", "Y", "Y", "Y", "Y"},
         true,
         nullptr},
        {"run flag lower-case n runs",
         QStringLiteral("U1"),
         QStringLiteral("QV318"),
         {"G1", "QM", "QV318", "n", "Y", "Y", "Y", "Y", "Y"},
         true,
         nullptr},
        {"lower-case program code",
         QStringLiteral("U1"),
         QStringLiteral("qv318"),
         {"G1", "QM", "QV318", "Y", "Y", "Y", "Y", "Y", "Y"},
         true,
         nullptr},
        {"apostrophe and blanks in user",
         QStringLiteral(" O'Neil "),
         QStringLiteral("QV318"),
         {"G1", "QM", "QV318", "Y", "Y", "Y", "Y", "Y", "Y"},
         true,
         nullptr},
        {"run flag N",
         QStringLiteral("U1"),
         QStringLiteral("QV318"),
         {"G1", "QM", "QV318", "N", "Y", "Y", "Y", "Y", "Y"},
         false,
         "ErrorNoRunRight"},
        {"no user",
         QStringLiteral("U9"),
         QStringLiteral("QV318"),
         {"G1", "QM", "QV318", "Y", "Y", "Y", "Y", "Y", "Y"},
         false,
         "ErrorNoUserRec"},
        {"row of another application",
         QStringLiteral("U1"),
         QStringLiteral("QV318"),
         {"G1", "QX", "QV318", "Y", "Y", "Y", "Y", "Y", "Y"},
         false,
         "ErrorNoRightRec"},
        {"row of another program",
         QStringLiteral("U1"),
         QStringLiteral("QV318"),
         {"G1", "QM", "QV319", "Y", "Y", "Y", "Y", "Y", "Y"},
         false,
         "ErrorNoRightRec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QV_RIGHTS(c.row);
        handOver(c.user, QStringLiteral("G1"), m_rights);
        // The flags are preset to ? so a granted case proves SetRight overwrote them.
        gAFlag = gDFlag = gUFlag = gPFlag = QStringLiteral("?");
        // The message starts out non-empty to show that a granted call clears it.
        QString msg = QStringLiteral("old");
        EXPECT_EQ(SetRight(c.prog, msg), c.granted);
        EXPECT_EQ(msg, c.msgId ? IDMSG(QLatin1String(c.msgId)) : QString());
        EXPECT_FALSE(msg.startsWith(QLatin1String("Error")));  // a catalog text, not the ID
        EXPECT_EQ(gGrpID, QStringLiteral("G1"));
        // gUserID keeps the handed-over text as given, blanks included, even though the lookup
        // matched the trimmed ID.
        EXPECT_EQ(gUserID, c.user);
        EXPECT_EQ(gIDMenuCntStr, m_rights);
        if (c.granted) {
            EXPECT_EQ(gAFlag, QString::fromLatin1(c.row[4]));
            EXPECT_EQ(gDFlag, QString::fromLatin1(c.row[5]));
            // A NULL UFlag comes back as an empty string, so the first case expects an empty
            // gUFlag.
            EXPECT_EQ(gUFlag, QString::fromLatin1(c.row[6] ? c.row[6] : ""));
            EXPECT_EQ(gPFlag, QString::fromLatin1(c.row[8]));
        }
        // The password is checked only when a user row exists: U1's row holds pw1 and the
        // apostrophe user's row holds pw2, even in refused cases.
        if (!QString::fromLatin1(c.name).startsWith(QLatin1String("no user"))) {
            EXPECT_EQ(gUserPwd, c.user == u"U1" ? QStringLiteral("pw1") : QStringLiteral("pw2"));
        }
        // One start only: the handoff is gone whatever the answer.
        EXPECT_EQ(sys("IDMENUCNTSTR"), QString());
        EXPECT_EQ(sys("GrpID"), QString());
        EXPECT_EQ(sys("UserID"), QString());
        // No case shows a box, because refusals go back through msg and are not displayed.
        EXPECT_TRUE(ui.boxes().isEmpty());
    }
}

// After one granted start the handoff is consumed, so a second SetRight with no menu in between
// fails. It shows one critical box holding the Connect_IDMENU_Fail text plus CRLF and copies that
// text into gMsg. APID and IDMENUTITLE are outside the handoff and survive the first call.
TEST_P(Rights, SecondStartWithoutTheMenuIsRefused) {
    QV_RIGHTS({"G1", "QM", "QV318", "Y", "Y", "Y", "Y", "Y", "Y"});
    setSys("APID", QStringLiteral("QM"));
    setSys("IDMENUTITLE", QStringLiteral("主選單"));
    handOver(QStringLiteral("U1"), QStringLiteral("G1"), m_rights);
    QString msg;
    ASSERT_TRUE(SetRight(QStringLiteral("QV318"), msg));
    EXPECT_EQ(sys("APID"), QStringLiteral("QM"));  // not part of the one-start handoff
    EXPECT_EQ(sys("IDMENUTITLE"), QStringLiteral("主選單"));

    EXPECT_FALSE(SetRight(QStringLiteral("QV318"), gMsg));
    ASSERT_EQ(ui.boxes().size(), 1);
    EXPECT_EQ(ui.shown.last().icon, MsgIcon::Critical);
    EXPECT_EQ(ui.boxes().first(), IDMSG(QStringLiteral("Connect_IDMENU_Fail")) + "\r\n");
    EXPECT_EQ(gMsg, ui.boxes().first());
}

// Both a SQLite path under a missing folder and an unreachable server must give exactly one box
// that starts with the catalog text. The password must appear as **** in the box, the returned
// message and gMsg, and must not appear in the error file.
TEST_P(Rights, UnreachableDatabaseIsShownWithItsPasswordMasked) {
    // Only the two users are made; the handoff below points at other connection texts.
    QV_RIGHTS();
    // A SQLite file in a folder that does not exist, and a server that does not listen.
    for (const QString& text : {QStringLiteral("Provider=SQLite3;Data Source=") +
                                    m_dir.filePath(QStringLiteral("no/such/menu.db")) +
                                    QStringLiteral(";Password=Secret99"),
                                kUnreachable}) {
        SCOPED_TRACE(text.toStdString());
        // Drops boxes from the previous text so each text is counted on its own.
        ui.clear();
        handOver(QStringLiteral("U1"), QStringLiteral("G1"), text);
        QString msg;
        EXPECT_FALSE(SetRight(QStringLiteral("QV318"), msg));
        ASSERT_EQ(ui.boxes().size(), 1);
        const QString box = ui.boxes().first();
        EXPECT_TRUE(box.startsWith(IDMSG(QStringLiteral("Connect_IDMENU_Fail")) + "\r\n"));
        EXPECT_TRUE(box.contains(QStringLiteral("****")));
        EXPECT_FALSE(box.contains(QStringLiteral("Secret99")));
        EXPECT_EQ(gMsg, box);
        EXPECT_EQ(msg, box);
        EXPECT_FALSE(errFile().contains(QStringLiteral("Secret99")));
    }
}

// A rights database made with false as the second argument leaves SetRight's queries failing.
// SetRight then reports a run error naming SetRight in one box and in the error file, and leaves
// msg empty, unlike a refusal.
TEST_P(Rights, MissingTablesAreARunErrorNotACrash) {
    const QString empty = newDatabase(SchemaKind::Rights, false);
    if (empty.isEmpty()) GTEST_SKIP() << "no PostgreSQL";
    handOver(QStringLiteral("U1"), QStringLiteral("G1"), empty);
    QString msg;
    EXPECT_FALSE(SetRight(QStringLiteral("QV318"), msg));
    EXPECT_TRUE(msg.isEmpty());
    ASSERT_EQ(ui.boxes().size(), 1);
    EXPECT_TRUE(ui.boxes().first().contains(QStringLiteral("SetRight")));
    EXPECT_TRUE(errFile().contains(QStringLiteral("SetRight")));
}

// Only in a release build: with the development variable set and no handoff, SetRight still fails
// and shows one box, and takes neither group VEVED nor add right Y.
TEST_P(Rights, ReleaseBuildNeverTakesTheDevelopmentIdentity) {
    if (ChkIDE()) GTEST_SKIP() << "development build";
    qputenv("QV_DEVELOPMENT_MODE", "1");
    QString msg;
    EXPECT_FALSE(SetRight(QStringLiteral("QV318"), msg));
    qunsetenv("QV_DEVELOPMENT_MODE");
    EXPECT_NE(gGrpID, QStringLiteral("VEVED"));
    EXPECT_NE(gAFlag, QStringLiteral("Y"));
    EXPECT_EQ(ui.boxes().size(), 1);
}

TEST_P(Rights, FormButtonsFollowTheFlags) {
    // Add granted, delete refused by NULL, update granted, query refused, print refused
    // by a lower-case "y" (only "Y" grants).
    QV_RIGHTS({"G1", "QM", "QV318", "Y", "Y", nullptr, "Y", "N", "y"});
    // cmdQuery and cmdBrowse both follow QFlag, which is N here, so both are expected hidden.
    const char* names[] = {"cmdAddnew", "cmdQuery",  "cmdBrowse",
                           "cmdUpdate", "cmdDelete", "cmdPrint"};
    QWidget form;
    QWidget frame(&form);  // buttons may sit in a frame
    // Buttons are looked up by object name anywhere below the form, so nesting them in a frame
    // must not matter.
    for (const char* n : names) (new QPushButton(&frame))->setObjectName(QLatin1String(n));
    handOver(QStringLiteral("U1"), QStringLiteral("G1"), m_rights);
    QString msg;
    // Passing the form as the third argument makes SetRight show or hide its buttons by the flags.
    ASSERT_TRUE(SetRight(QStringLiteral("QV318"), msg, &form));
    auto hidden = [&](const char* n) {
        return form.findChild<QPushButton*>(QLatin1String(n))->isHidden();
    };
    EXPECT_FALSE(hidden("cmdAddnew"));
    EXPECT_TRUE(hidden("cmdQuery"));
    EXPECT_TRUE(hidden("cmdBrowse"));
    EXPECT_FALSE(hidden("cmdUpdate"));
    EXPECT_TRUE(hidden("cmdDelete"));
    EXPECT_TRUE(hidden("cmdPrint"));
    // A NULL DFlag reads as an empty string, and PFlag keeps its lower case even though it hides
    // the print button.
    EXPECT_EQ(gDFlag, QString());
    EXPECT_EQ(gPFlag, QStringLiteral("y"));

    // A form without some of the buttons, one of them not even a widget: skipped.
    QWidget small;
    auto* add = new QPushButton(&small);
    add->setObjectName(QStringLiteral("cmdAddnew"));
    (new QObject(&small))->setObjectName(QStringLiteral("cmdQuery"));
    // The handoff is written again because the first call consumed it.
    handOver(QStringLiteral("U1"), QStringLiteral("G1"), m_rights);
    ASSERT_TRUE(SetRight(QStringLiteral("QV318"), msg, &small));
    EXPECT_FALSE(add->isHidden());
    EXPECT_TRUE(ui.boxes().isEmpty());
}

// ChkRight reads rights through gCNT, opened here directly. A lower-case y runs QV318, N refuses
// QV319, the QV320 row (application QX, empty flag) does not run, and a missing program does not
// run. Group ADMIN gets no shortcut. With group and user both VEVED any program answers true, but
// not when the user is U1.
TEST_P(Rights, ChkRightReadsTheStoreConnectionWithoutShortcutForAdmin) {
    QV_RIGHTS({"G1", "QM", "QV318", "y", "Y", "Y", "Y", "Y", "Y"},
              {"G1", "QM", "QV319", "N", "Y", "Y", "Y", "Y", "Y"},
              {"G1", "QX", "QV320", "", "Y", "Y", "Y", "Y", "Y"});
    ASSERT_TRUE(gCNT.open(m_rights));
    setDialect();
    EXPECT_TRUE(ChkRight(QStringLiteral("G1"), QStringLiteral("QV318")));
    EXPECT_FALSE(ChkRight(QStringLiteral("G1"), QStringLiteral("QV319")));
    EXPECT_FALSE(ChkRight(QStringLiteral("G1"), QStringLiteral("QV320")));  // only "Y" runs
    EXPECT_FALSE(ChkRight(QStringLiteral("G1"), QStringLiteral("QV999")));
    gGrpID = QStringLiteral("ADMIN");
    EXPECT_FALSE(ChkRight(QStringLiteral("ADMIN"), QStringLiteral("QV318")));
    gGrpID = gUserID = QStringLiteral("VEVED");
    EXPECT_TRUE(ChkRight(QStringLiteral("G1"), QStringLiteral("QV999")));
    gUserID = QStringLiteral("U1");
    EXPECT_FALSE(ChkRight(QStringLiteral("G1"), QStringLiteral("QV999")));
    EXPECT_TRUE(ui.boxes().isEmpty());
}

// ChkRightADUQP opens gIDMenuCntStr itself and answers one flag letter, matched without case and
// upper-cased. The row here belongs to application QX while gAPID is QM, yet it is found. NULL
// flags, unknown or empty letters, a missing row and an unreachable database all answer an empty
// string without a box.
TEST_P(Rights, ChkRightADUQPAnswersTheFlagInUpperCase) {
    QV_RIGHTS({"G1", "QX", "QV318", "Y", "y", "N", nullptr, "Y", "Y"});
    gIDMenuCntStr = m_rights;
    gGrpID = QStringLiteral("G1");
    Connection cn;
    ASSERT_TRUE(cn.open(m_rights));
    // The flags are rewritten after creation: AFlag y answers Y for both A and a, QFlag q answers
    // Q, and PFlag NULL answers empty.
    cn.execute(QStringLiteral("UPDATE ID_RIGHT SET QFlag='q', PFlag=NULL"));
    const struct {
        const char* letter;
        const char* answer;
    } cases[] = {{"A", "Y"}, {"a", "Y"}, {"D", "N"}, {"u", ""},
                 {"Q", "Q"}, {"P", ""},  {"X", ""},  {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(
            ChkRightADUQP(QStringLiteral("G1"), QStringLiteral("QV318"), QLatin1String(c.letter)),
            QLatin1String(c.answer))
            << c.letter;
    EXPECT_EQ(ChkRightADUQP(QStringLiteral("G1"), QStringLiteral("QV999"), QStringLiteral("A")),
              QString());
    // An unreachable connection answers empty instead of showing a box.
    gIDMenuCntStr = kUnreachable;
    EXPECT_EQ(ChkRightADUQP(QStringLiteral("G1"), QStringLiteral("QV318"), QStringLiteral("A")),
              QString());
    EXPECT_TRUE(ui.boxes().isEmpty());
}

// Group ADMIN gets Y for every letter, even z and the empty one. The unreachable connection text,
// the empty error file and the absence of shown boxes prove no database is opened.
TEST_P(Rights, AdminGetsEveryLetterWithoutTouchingADatabase) {
    gGrpID = QStringLiteral("ADMIN");
    gIDMenuCntStr = kUnreachable;
    for (const char* letter : {"A", "D", "U", "Q", "P", "z", ""})
        EXPECT_EQ(
            ChkRightADUQP(QStringLiteral("ADMIN"), QStringLiteral("QV318"), QLatin1String(letter)),
            QStringLiteral("Y"));
    // No connection was tried: a failed one would be in the error file.
    EXPECT_TRUE(errFile().isEmpty());
    EXPECT_TRUE(ui.shown.isEmpty());
}

// EnableMenu reads each action's tag and finds the program in it: a full drive path naming QV318
// stays enabled, QV319.exe is refused, and the unknown ../bin/QV777 is disabled. The action named
// menuFile stays enabled although its tag names the refused QV319.
TEST_P(Rights, EnableMenuDisablesItemsOfProgramsTheGroupMayNotRun) {
    QV_RIGHTS({"G1", "QM", "QV318", "Y", "Y", "Y", "Y", "Y", "Y"},
              {"G1", "QM", "QV319", "N", "Y", "Y", "Y", "Y", "Y"});
    ASSERT_TRUE(gCNT.open(m_rights));
    setDialect();
    gGrpID = QStringLiteral("G1");
    gUserID = QStringLiteral("U1");
    QWidget form;
    auto item = [&](const char* name, const char* tag) {
        auto* a = new QAction(&form);
        a->setObjectName(QLatin1String(name));
        a->setProperty("tag", QString::fromUtf8(tag));
        return a;
    };
    QAction* heading = item("menuFile", "QV319");
    QAction* byPath = item("mnuRun", "C:\\QM\\BIN\\QV318.EXE");
    QAction* refused = item("mnuVoid", "QV319.exe");
    QAction* unknown = item("mnuOther", "../bin/QV777");
    EnableMenu(&form);
    EXPECT_TRUE(heading->isEnabled());
    EXPECT_TRUE(byPath->isEnabled());
    EXPECT_FALSE(refused->isEnabled());
    EXPECT_FALSE(unknown->isEnabled());
    // Called with no form; the test only needs it to return.
    EnableMenu(nullptr);
}

// SetIDRun writes the handoff from gIDMenuCntStr, gGrpID and gUserID and returns once the command
// has started. The command line carries a quoted argument holding a semicolon.
TEST_P(Rights, SetIDRunWritesTheHandoffAndStartsWithoutWaiting) {
    gIDMenuCntStr = QStringLiteral("Provider=SQLite3;Data Source=/x/menu.db");
    gGrpID = QStringLiteral("G1");
    gUserID = QStringLiteral("U1");
    // Answers as soon as the program is started (the started program's side is tested
    // with suite-settings).
    EXPECT_TRUE(SetIDRun(QStringLiteral("/usr/bin/true 'a;b' c")));
    EXPECT_EQ(sys("IDMENUCNTSTR"), gIDMenuCntStr);
    EXPECT_EQ(sys("GrpID"), QStringLiteral("G1"));
    EXPECT_EQ(sys("UserID"), QStringLiteral("U1"));
    EXPECT_TRUE(ui.shown.isEmpty());

    // A program that cannot be started returns false, logs SetIDRun in the error file and removes
    // the handoff again, since no program will consume it. An empty command also returns false.
    EXPECT_FALSE(SetIDRun(m_dir.filePath(QStringLiteral("no-such-program")) + " a;b"));
    EXPECT_TRUE(errFile().contains(QStringLiteral("SetIDRun")));
    EXPECT_EQ(sys("IDMENUCNTSTR"), QString());  // nobody left to take it over
    EXPECT_EQ(sys("UserID"), QString());
    EXPECT_FALSE(SetIDRun(QString()));
}

QV_BACKENDS(Rights);
