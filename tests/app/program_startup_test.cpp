/*
 * Drives the program's start sequence, prepareStart, in-process against a demo installation. A
 * HeadlessUiHost records the boxes and messages instead of drawing them. Other tests run the built
 * program or this test binary as child processes, to cover the lock, --send-outbox and --outbox.
 * Installation sets process-wide state in its constructor (an environment variable, the program
 * path, the UI host and the per-user settings) and its destructor clears it and resets the
 * globals. Every test or loop case therefore builds its own Installation, and two must never be
 * alive at once. prepareStart gives nullopt to go on to the window, 0 when another copy holds the
 * lock, and 1 when the start is refused.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "app/demo/demodata.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "core/globals.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "platform/usersettings.h"
#include "suite/msgcatalog.h"
#include "suite/rights.h"

namespace {

// Each refusal box ends with this stop text, placed after the reason and "\r\n".
const QString kStop = QStringLiteral("程式停止執行!");  // "ProgStopRun" in the shipped catalog

// A demo installation in a temporary folder: program folder with catalog, DAT with the
// settings file and both databases, LOG; the per-user settings hold the connection and the
// menu program's handoff for the supervisor. The program pretends to live in bin/.
class Installation {
public:
    // QV_SUITE_SETTINGS is set first, so that every UserSettings write below lands in the
    // temporary folder. The default handoff is for user super in group SUPER, on the demo rights
    // database.
    Installation() {
        qputenv("QV_SUITE_SETTINGS", dir.filePath(QStringLiteral("settings")).toUtf8());
        demo::layOutInstallation(dir.path());
        storeText = demo::createStore(dir.filePath(QStringLiteral("DAT/store.db")), 10);
        rightsText = demo::createRights(dir.filePath(QStringLiteral("DAT/rights.db")));
        sysinfo::setProgramPath(dir.filePath(QStringLiteral("bin/QV318")));
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kAPID,
                           QString::fromLatin1(demo::kApid));
        storeConnection(storeText);
        handOff(QStringLiteral("super"), QStringLiteral("SUPER"));
        setUiHost(&ui);
    }
    // Puts back everything the constructor and a start changed: the injected hooks, the catalog,
    // the store connection and its errors, and the globals. It also moves the current folder off
    // bin/, which a start switches to, before the temporary folder is deleted.
    ~Installation() {
        setUiHost(nullptr);
        setNetworkProbe(nullptr);
        sysinfo::setProgramPath(QString());
        closeMsgDB();
        gCNT.close();
        gCNT.clearErrors();
        resetGlobals();
        QDir::setCurrent(QDir::tempPath());
        qunsetenv("QV_SUITE_SETTINGS");
    }

    // Writes the store connection text and the password "pw", encrypted with the default key, the
    // way the menu program stores them. An empty text is the "nothing stored" case.
    void storeConnection(const QString& text) {
        UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("ADOCntStr"),
                           QString::fromLatin1(demo::kApid), text);
        UserSettings::save(
            QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"), QString::fromLatin1(demo::kApid),
            Encrypt(QStringLiteral("pw"), QString::fromLatin1(kDefaultDbPasswordKey)));
    }
    // A start uses up the handoff, as the first test checks. Anything that starts the program
    // again must therefore call this again first. An empty rights text means the demo rights
    // database.
    void handOff(const QString& user, const QString& group, const QString& rights = QString()) {
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kCntStr,
                           rights.isEmpty() ? rightsText : rights);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kUserID, user);
        UserSettings::save(handoff::kApp, handoff::kSection, handoff::kGrpID, group);
    }
    // Changes the rights database before a start, so that the rights check meets the case under
    // test.
    void onRights(const QString& sql) {
        Connection cn;
        ASSERT_TRUE(cn.open(rightsText));
        cn.execute(sql);
    }
    // The lock lives inside the temporary folder, so these tests never collide with a real
    // installation's lock or with each other.
    QString lockPath() const { return dir.filePath(QStringLiteral("QV318.lock")); }
    // Each call builds a new SingleInstance on the same path, so repeated starts within one test
    // contend for the same lock.
    std::optional<int> start() {
        SingleInstance instance(lockPath());
        return prepareStart(instance);
    }

    QTemporaryDir dir;
    HeadlessUiHost ui;
    QString storeText;
    QString rightsText;
};

}  // namespace

TEST(ProgramStart, GoesOnToTheWindowWithTheUserRightsAndStoreLoaded) {
    Installation inst;
    EXPECT_EQ(inst.start(), std::nullopt);
    EXPECT_TRUE(inst.ui.shown.isEmpty()) << inst.ui.boxes().join(u'|').toStdString();
    // canonicalPath is used because the temporary folder can be reached through a symlink, while
    // the program's current path is resolved.
    EXPECT_EQ(QDir::currentPath(), QDir(inst.dir.filePath(QStringLiteral("bin"))).canonicalPath());
    // The settings file is found relative to the program folder, through bin/../DAT.
    EXPECT_EQ(gIniFile.endsWith(QStringLiteral("/../DAT/ZEDAZOZ.INI")), true);
    EXPECT_EQ(gCustName, QStringLiteral("示範門市"));
    EXPECT_TRUE(gCNT.isOpen());
    EXPECT_EQ(gDBType, QStringLiteral("SQLITE"));
    EXPECT_EQ(gStoreID, QStringLiteral("S001"));
    EXPECT_EQ(gUserID, QStringLiteral("super"));
    EXPECT_EQ(gUFlag, QStringLiteral("Y"));
    // The handoff served this start only.
    EXPECT_EQ(UserSettings::get(handoff::kApp, handoff::kSection, handoff::kUserID), QString());
}

// Every case gets a fresh Installation. Its SQL runs before the handoff and the start, and each
// case must end with one critical box titled QV318, holding the catalog's reason and then the stop
// text.
TEST(ProgramStart, EachRefusalOfTheRightsCheckEndsWithItsBox) {
    const struct {
        const char* name;
        QString user;
        QString group;
        QString sql;  // run on the rights database first
        QString reasonId;
    } cases[] = {
        {"unknown user", QStringLiteral("nobody"), QStringLiteral("SUPER"), QString(),
         QStringLiteral("ErrorNoUserRec")},
        {"no rights row", QStringLiteral("clerk"), QStringLiteral("CLERK"),
         QStringLiteral("DELETE FROM ID_RIGHT WHERE GrpID = 'CLERK'"),
         QStringLiteral("ErrorNoRightRec")},
        {"run right refused", QStringLiteral("clerk"), QStringLiteral("CLERK"),
         QStringLiteral("UPDATE ID_RIGHT SET RFlag = 'N' WHERE GrpID = 'CLERK'"),
         QStringLiteral("ErrorNoRunRight")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        if (!c.sql.isEmpty()) inst.onRights(c.sql);
        inst.handOff(c.user, c.group);
        EXPECT_EQ(inst.start(), 1);
        ASSERT_EQ(inst.ui.shown.size(), 1) << inst.ui.boxes().join(u'|').toStdString();
        const auto& box = inst.ui.shown.first();
        EXPECT_EQ(box.kind, HeadlessUiHost::Shown::Box);
        EXPECT_EQ(box.text, LocalMsg(c.reasonId) + QStringLiteral("\r\n") + kStop);
        EXPECT_NE(LocalMsg(c.reasonId), c.reasonId);  // the catalog's wording, not the ID
        EXPECT_EQ(box.icon, MsgIcon::Critical);
        EXPECT_EQ(box.title, QStringLiteral("QV318"));
    }
}

// The rights connection names a database inside a folder that does not exist. The start shows two
// boxes: the connection failure, and then gMsg followed by the stop text.
TEST(ProgramStart, UnreachableMenuDatabaseShowsTwoBoxes) {
    Installation inst;
    inst.handOff(QStringLiteral("super"), QStringLiteral("SUPER"),
                 QStringLiteral("DRIVER={SQLite3 ODBC Driver};Database=") +
                     inst.dir.filePath(QStringLiteral("no/such/folder/rights.db")));
    EXPECT_EQ(inst.start(), 1);
    const QStringList boxes = inst.ui.boxes();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[0].startsWith(LocalMsg(QStringLiteral("Connect_IDMENU_Fail"))));
    // After the refusal, gMsg holds the reason that the second box repeats.
    EXPECT_EQ(boxes[1], gMsg + QStringLiteral("\r\n") + kStop);
    EXPECT_EQ(inst.ui.shown[1].icon, MsgIcon::Critical);
}

// Without IDMSG.MDB, the start only tells of it in an information box naming the file, and then
// goes on to open the store.
TEST(ProgramStart, MissingCatalogIsToldAndTheStartGoesOn) {
    {
        Installation inst;
        const QString catalog = inst.dir.filePath(QStringLiteral("bin/IDMSG.MDB"));
        ASSERT_TRUE(QFile::remove(catalog));
        EXPECT_EQ(inst.start(), std::nullopt);
        ASSERT_EQ(inst.ui.shown.size(), 1);
        EXPECT_EQ(inst.ui.shown.first().icon, MsgIcon::Information);
        EXPECT_TRUE(inst.ui.shown.first().text.startsWith(QStringLiteral("Error Open MSGDB:")));
        EXPECT_TRUE(inst.ui.shown.first().text.endsWith(QStringLiteral("/IDMSG.MDB")));
        EXPECT_TRUE(gCNT.isOpen());
    }
    {
        // A refusal without a catalog: the reason and the stop text are both empty.
        Installation inst;
        ASSERT_TRUE(QFile::remove(inst.dir.filePath(QStringLiteral("bin/IDMSG.MDB"))));
        inst.handOff(QStringLiteral("nobody"), QStringLiteral("SUPER"));
        EXPECT_EQ(inst.start(), 1);
        ASSERT_EQ(inst.ui.boxes().size(), 2);
        // With no catalog, LocalMsg gives empty text for both the reason and the stop text, so
        // only the separator "\r\n" is left in the second box.
        EXPECT_EQ(inst.ui.boxes()[1], QStringLiteral("\r\n"));
    }
}

// Three ways the store connection fails. An injected network probe decides which message is shown.
// An empty expected text means the box must show the connection text with its password masked.
TEST(ProgramStart, UnreachableStoreDatabaseEndsBeforeTheRightsCheck) {
    const QString missing =
        QStringLiteral("DRIVER={SQLite3 ODBC Driver};Database=/no/such/dir/s.db");
    const struct {
        const char* name;
        QString stored;
        bool networkUp;
        HeadlessUiHost::Shown::Kind kind;
        QString text;  // empty: starts with "連線失敗!" and the masked text
    } cases[] = {
        {"open fails", missing, true, HeadlessUiHost::Shown::Box, QString()},
        {"network down", missing, false, HeadlessUiHost::Shown::Msg,
         QStringLiteral("連線失敗!\r\n[原因]網路已斷線, 請檢查集線器/路由器!!")},
        {"nothing stored", QString(), true, HeadlessUiHost::Shown::Box,
         QStringLiteral("未設定連線字串!\r\n請系統管理人員檢查主選單系統設定")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        inst.storeConnection(c.stored);
        const bool up = c.networkUp;
        // up is captured by value. The probe stays installed after this statement, until
        // ~Installation removes it.
        setNetworkProbe([up] { return up; });
        EXPECT_EQ(inst.start(), 1);
        ASSERT_EQ(inst.ui.shown.size(), 1);
        const auto& shown = inst.ui.shown.first();
        EXPECT_EQ(shown.kind, c.kind);
        if (c.text.isEmpty()) {
            // The stored connection text gets a password when it is shown, but only as "****",
            // never the real "pw".
            EXPECT_TRUE(shown.text.startsWith(QStringLiteral("連線失敗!\r\n") + missing));
            EXPECT_TRUE(shown.text.contains(QStringLiteral("Password=****")));
            EXPECT_FALSE(shown.text.contains(QStringLiteral("Password=pw")));
        } else {
            EXPECT_EQ(shown.text, c.text);
        }
        if (c.kind == HeadlessUiHost::Shown::Box) {
            EXPECT_EQ(shown.icon, MsgIcon::Critical);
            EXPECT_EQ(shown.title, QStringLiteral("QV318"));
        } else {
            // A Msg carries a request with a return mode and button titles, and it has no title of
            // its own.
            EXPECT_EQ(shown.request.title, QString());
            EXPECT_EQ(shown.request.returnMode, QStringLiteral("N"));
            EXPECT_EQ(shown.request.okTitle, QStringLiteral("確定"));
            EXPECT_EQ(shown.request.cancelTitle, QStringLiteral("取消"));
        }
        // Neither the store parameters nor the rights check ran: the handoff is untouched.
        EXPECT_EQ(gStoreID, QString());
        EXPECT_EQ(UserSettings::get(handoff::kApp, handoff::kSection, handoff::kUserID),
                  QStringLiteral("super"));
    }
}

// Calls the failure report directly, without an Installation. A development-mode open failure
// shows its message unchanged, in a box without an icon.
TEST(ProgramStart, DevelopmentModeFailureIsAPlainBox) {
    HeadlessUiHost ui;
    setUiHost(&ui);
    GcntFailure f;
    f.kind = GcntFailure::Kind::DevelopmentOpenFailed;
    f.message = QStringLiteral("連線失敗!\r\nDSN=x");
    tellGcntFailure(f);
    setUiHost(nullptr);
    ASSERT_EQ(ui.shown.size(), 1);
    EXPECT_EQ(ui.shown.first().kind, HeadlessUiHost::Shown::Box);
    EXPECT_EQ(ui.shown.first().text, f.message);
    EXPECT_EQ(ui.shown.first().icon, MsgIcon::None);
}

// With the lock held, the start ends with 0 and touches nothing: no box appears, no store
// connection opens, and the handoff stays for the copy that holds the lock.
TEST(SingleCopy, ASecondCopyEndsSilentlyWithoutTouchingAnything) {
    Installation inst;
    SingleInstance first(inst.lockPath());
    ASSERT_TRUE(first.tryLock());
    EXPECT_EQ(inst.start(), 0);
    EXPECT_TRUE(inst.ui.shown.isEmpty());
    EXPECT_FALSE(gCNT.isOpen());
    EXPECT_EQ(UserSettings::get(handoff::kApp, handoff::kSection, handoff::kUserID),
              QStringLiteral("super"));
}

// Runs only as the child of the next test: holds the lock until it is killed.
TEST(SingleCopy, DISABLED_HoldTheLockForTheParent) {
    // The DISABLED_ prefix keeps normal runs from taking the lock. The next test runs this one in
    // a child process through --gtest_also_run_disabled_tests.
    const QString path = qEnvironmentVariable("QV_TEST_HOLD_LOCK");
    ASSERT_FALSE(path.isEmpty());
    SingleInstance holder(path);
    ASSERT_TRUE(holder.tryLock());
    // Tells the parent that the lock is taken. The flush matters because standard output into a
    // pipe is buffered.
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    char line[16];
    // The parent never closes standard input, so this loop waits until the process is killed.
    while (std::fgets(line, sizeof line, stdin)) {
    }
}

// A copy killed while it holds the lock leaves the lock file behind. The next start must still go
// on, so the check rests on more than whether the file exists.
TEST(SingleCopy, ALockLeftByAKilledCopyDoesNotBlockTheNextStart) {
    Installation inst;
    QProcess holder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_TEST_HOLD_LOCK"), inst.lockPath());
    holder.setProcessEnvironment(env);
    holder.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_also_run_disabled_tests"),
                  QStringLiteral("--gtest_filter=SingleCopy.DISABLED_HoldTheLockForTheParent")});
    ASSERT_TRUE(holder.waitForStarted());
    QByteArray out;
    while (!out.contains("locked\n")) {
        ASSERT_TRUE(holder.waitForReadyRead(30000)) << out.toStdString();
        out += holder.readAllStandardOutput();
    }

    // While the holder lives, a start ends at once.
    EXPECT_EQ(inst.start(), 0);

    // kill ends the holder at once, with no cleanup of its own, which is how a killed copy
    // behaves.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished());
    ASSERT_TRUE(QFile::exists(inst.lockPath()));  // left behind

    EXPECT_EQ(inst.start(), std::nullopt);
    EXPECT_TRUE(gCNT.isOpen());
}

// The lock path is fixed for each program folder and differs between folders, so two installations
// can run side by side.
TEST(SingleCopy, InstallationsHaveLocksOfTheirOwn) {
    const QString a =
        SingleInstance::lockPathFor(QStringLiteral("/opt/a/bin"), QStringLiteral("QV318"));
    const QString b =
        SingleInstance::lockPathFor(QStringLiteral("/opt/b/bin"), QStringLiteral("QV318"));
    EXPECT_NE(a, b);
    EXPECT_TRUE(QFileInfo(a).fileName().startsWith(QStringLiteral("QV318-")));
    EXPECT_EQ(a,
              SingleInstance::lockPathFor(QStringLiteral("/opt/a/bin"), QStringLiteral("QV318")));
}

// QV318 --send-outbox: the start sequence without a window, one sending, and the exit code
// telling whether anything is left.
TEST(SendOutbox, ExitCodeTellsWhetherChangesAreLeft) {
    Installation inst;
    const QString exe = inst.dir.filePath(QStringLiteral("bin/QV318"));
    QDir().mkpath(QFileInfo(exe).path());
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV318_PATH), exe));
    // The 60 second limit covers the whole start sequence that runs without a window. When nothing
    // was printed, the failure shows the program's standard error instead.
    auto run = [&](QString* out) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_SUITE_SETTINGS"), inst.dir.filePath("settings"));
        p.setProcessEnvironment(env);
        p.start(exe, {QStringLiteral("--send-outbox")});
        EXPECT_TRUE(p.waitForFinished(60000));
        *out = QString::fromUtf8(p.readAllStandardOutput());
        if (out->isEmpty()) ADD_FAILURE() << p.readAllStandardError().toStdString();
        return p.exitCode();
    };
    QString out;
    EXPECT_EQ(run(&out), 0);
    EXPECT_EQ(out.trimmed(), QStringLiteral("待傳總部: 0"));
    {
        Connection cn;
        ASSERT_TRUE(cn.open(inst.storeText));
        cn.execute(
            QStringLiteral("insert into tk_outbox (TKType, TKNo, Statement) values ('CG', "
                           "'1', 'delete from tk_i')"));
    }
    // No headquarters host set: the change stays.
    inst.handOff(QStringLiteral("super"), QStringLiteral("SUPER"));
    EXPECT_EQ(run(&out), 1);
    EXPECT_EQ(out.trimmed(), QStringLiteral("待傳總部: 1"));
}

// QV318 --outbox list | retry | drop: what headquarters staff do with the entries left
// behind, drop only after a "y" on the terminal and recorded in the action log.
TEST(OutboxCommand, ListRetryAndDrop) {
    Installation inst;
    const QString exe = inst.dir.filePath(QStringLiteral("bin/QV318"));
    QDir().mkpath(QFileInfo(exe).path());
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV318_PATH), exe));
    {
        Connection cn;
        ASSERT_TRUE(cn.open(inst.storeText));
        cn.execute(QStringLiteral(
            "insert into tk_outbox (Created, TKType, TKNo, Statement, Attempts, LastError, "
            "SetAside) values ('2024-05-01 10:00:00', 'CG', '1', 'delete from tk_i Where tkno = "
            "''1''', 2, '總部不接受此類指令：SET', 1), ('2024-05-01 10:01:00', 'CG', '2', 'x', 0, "
            "NULL, 0), ('2024-05-01 10:02:00', 'CG', '3', 'y', 3, 'refused', 1)"));
    }
    // Each process uses up the handoff, so it is written before every start. The answer is written
    // and standard input is then closed, so a confirmation prompt reads the answer or end of
    // input.
    auto run = [&](const QStringList& args, const QByteArray& input, QString* out) {
        inst.handOff(QStringLiteral("super"), QStringLiteral("SUPER"));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_SUITE_SETTINGS"), inst.dir.filePath("settings"));
        p.setProcessEnvironment(env);
        p.start(exe, QStringList{QStringLiteral("--outbox")} + args);
        p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000));
        *out = QString::fromUtf8(p.readAllStandardOutput());
        return p.exitCode();
    };
    QString out;
    EXPECT_EQ(run({"list"}, {}, &out), 0);
    EXPECT_TRUE(out.contains(QStringLiteral(
        "1\t2024-05-01 10:00:00\tCG\t1\t2\t擱置\t總部不接受此類指令：SET\n")))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("2\t2024-05-01 10:01:00\tCG\t2\t0\t待傳\t\n")));
    EXPECT_TRUE(out.contains(QStringLiteral("待傳總部: 1  擱置: 2")));

    // retry moves row 1 back to waiting, which makes the totals 2 waiting and 1 set aside.
    EXPECT_EQ(run({"retry", "1"}, {}, &out), 0);
    EXPECT_TRUE(out.contains(QStringLiteral("重新排入待傳: 1")));
    EXPECT_EQ(run({"list"}, {}, &out), 0);
    EXPECT_TRUE(out.contains(QStringLiteral("待傳總部: 2  擱置: 1"))) << out.toStdString();

    // Not confirmed: nothing goes.
    EXPECT_EQ(run({"drop", "3"}, "n\n", &out), 1);
    EXPECT_TRUE(out.contains(QStringLiteral("未刪除")));
    EXPECT_EQ(run({"drop", "3"}, "y\n", &out), 0);
    EXPECT_TRUE(out.contains(QStringLiteral("已刪除")));
    EXPECT_EQ(run({"drop", "3"}, "y\n", &out), 1);
    EXPECT_EQ(run({"drop"}, {}, &out), 2);
    EXPECT_EQ(run({"list"}, {}, &out), 0);
    EXPECT_TRUE(out.contains(QStringLiteral("待傳總部: 2  擱置: 0"))) << out.toStdString();
    // The confirmed drop is recorded in the action log, with the row's sequence, type and number
    // in the message and the answer "y" as the remark.
    Connection cn;
    ASSERT_TRUE(cn.open(inst.storeText));
    auto rs = cn.query(QStringLiteral(
        "select LogMsg, Remark from xxAPLOG where ActionID = '刪除待傳總部的修改'"));
    ASSERT_FALSE(rs->eof());
    EXPECT_EQ(rs->text(0), QStringLiteral("Seq:3  券別:CG  票號:3"));
    EXPECT_EQ(rs->text(1), QStringLiteral("y"));
}
