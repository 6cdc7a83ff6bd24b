/*
 * Tests the suite-settings tool both as a library and as the built program. call runs
 * suitesettings::run in this process, capturing both output streams and supplying the password
 * through a callback; exec starts the executable with QProcess and feeds it standard input. SetUp
 * sets QV_SUITE_SETTINGS to the test's own temporary directory, which the tests expect the store
 * to use, and TearDown unsets it and resets globals. The cases cover usage errors, get, set,
 * delete and list, stored connection text and scrambled passwords, and run, which hands a user to
 * a program whose report comes back over a local socket.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include "core/globals.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/schema.h"
#include "platform/usersettings.h"
#include "suite/rights.h"
#include "tests/support/testsupport.h"
#include "tools/suitesettings.h"

namespace {

// Exit code and the text written to standard output and standard error.
struct Result {
    int code;
    QString out;
    QString err;
};

}  // namespace

class SuiteSettings : public testing::Test {
protected:
    // Child processes inherit the environment, so in-process calls and started programs both see
    // the same directory.
    void SetUp() override { qputenv("QV_SUITE_SETTINGS", m_dir.path().toUtf8()); }
    void TearDown() override {
        qunsetenv("QV_SUITE_SETTINGS");
        // Globals are reset so values set by an in-process call cannot carry over into the next
        // test.
        resetGlobals();
        gIDMenuCntStr.clear();
    }

    // The library, in this process.
    Result call(const QStringList& args, std::optional<QString> password = std::nullopt) {
        QString out, err;
        QTextStream o(&out), e(&err);
        // The callback returns the fixed optional, so no terminal is read; nullopt stands for no
        // password being available.
        const int code = suitesettings::run(args, o, e, [&] { return password; });
        return {code, out, err};
    }

    // The real program, with standard input given.
    Result exec(const QStringList& args, const QByteArray& input = {}) {
        QProcess p;
        // QV_SUITE_SETTINGS_EXE is a macro giving the executable's path.
        p.start(QStringLiteral(QV_SUITE_SETTINGS_EXE), args);
        EXPECT_TRUE(p.waitForStarted());
        p.write(input);
        // Closing the write channel gives end of file, so a program reading standard input stops
        // waiting for more.
        p.closeWriteChannel();
        // EXPECT rather than ASSERT because the helper returns a value; after a timeout it still
        // returns whatever the process produced.
        EXPECT_TRUE(p.waitForFinished(30000));
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    QTemporaryDir m_dir;
};

TEST_F(SuiteSettings, UsageErrorsExitWithTwo) {
    // Each argument list is one the tool must reject as a usage error; two carry Secret99 on the
    // command line, and the error text must not repeat it.
    const QList<QStringList> bad = {
        {},
        {QStringLiteral("bogus")},
        {QStringLiteral("--nope"), QStringLiteral("list")},
        {QStringLiteral("get"), QStringLiteral("SYS"), QStringLiteral("ID")},
        {QStringLiteral("set"), QStringLiteral("SYS"), QStringLiteral("ID"), QStringLiteral("K")},
        {QStringLiteral("delete"), QStringLiteral("SYS")},
        {QStringLiteral("list"), QStringLiteral("SYS"), QStringLiteral("ID")},
        {QStringLiteral("store-connection"), QStringLiteral("QM")},
        {QStringLiteral("store-connection"), QStringLiteral("QM"),
         QStringLiteral("DRIVER={PostgreSQL Unicode};SERVER=h;UID=u;PWD=Secret99")},
        {QStringLiteral("store-password")},
        {QStringLiteral("store-password"), QStringLiteral("QM"), QStringLiteral("Secret99")},
        {QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("U1"),
         QStringLiteral("--"), QStringLiteral("/usr/bin/true")},
        {QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("U1"),
         QStringLiteral("--group"), QStringLiteral("G1"), QStringLiteral("--rights"),
         QStringLiteral("x")},
        {QStringLiteral("get"), QStringLiteral("--user"), QStringLiteral("U1"),
         QStringLiteral("SYS"), QStringLiteral("ID"), QStringLiteral("UserID")},
    };
    for (const QStringList& args : bad) {
        // A password is supplied, so any rejection comes from the arguments alone.
        const Result r = call(args, QStringLiteral("pw"));
        EXPECT_EQ(r.code, 2) << args.join(u' ').toStdString();
        EXPECT_TRUE(r.err.contains(QStringLiteral("--help"))) << args.join(u' ').toStdString();
        EXPECT_FALSE(r.err.contains(QStringLiteral("Secret99")));
    }
    // Nothing was written by any of them.
    EXPECT_EQ(call({QStringLiteral("list")}).out, QString());
    // Unlike usage errors, --help exits with 0 and prints to standard output.
    const Result help = exec({QStringLiteral("--help")});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("store-password APPID")));
}

TEST_F(SuiteSettings, GetSetDeleteAndListTheStoreTheProgramsRead) {
    // Arguments are application, section, key and value, as the UserSettings::get check below
    // confirms.
    EXPECT_EQ(call({"set", "QM3", "SYS", "POSID", "WS02"}).code, 0);
    EXPECT_EQ(call({"set", "SYS", "ID", "APID", "QM"}).code, 0);
    // The -- ends option parsing, so the value -x 1, which starts with a dash, is stored as it is.
    EXPECT_EQ(call({"set", "QM3", "CD", "CDport", "--", "-x 1"}).code, 0);
    EXPECT_EQ(
        UserSettings::get(QStringLiteral("QM3"), QStringLiteral("SYS"), QStringLiteral("POSID")),
        QStringLiteral("WS02"));
    EXPECT_EQ(call({"get", "QM3", "CD", "CDport"}).out, QStringLiteral("-x 1\n"));
    UserSettings::save(QStringLiteral("SYS"), QStringLiteral("ID"), QStringLiteral("UserID"),
                       QStringLiteral("王小明"));
    // Written through UserSettings and read back through the tool, which shows both use one store
    // and that non-ASCII text survives.
    EXPECT_EQ(call({"get", "SYS", "ID", "UserID"}).out, QStringLiteral("王小明\n"));
    // The filter qm3 matches QM3 regardless of case, and lines come as APP SECTION KEY = VALUE in
    // sorted order, so CD precedes SYS.
    EXPECT_EQ(call({"list", "qm3"}).out,
              QStringLiteral("QM3 CD CDport = -x 1\nQM3 SYS POSID = WS02\n"));
    EXPECT_EQ(call({"delete", "QM3", "SYS", "POSID"}).code, 0);
    // Once the entry is deleted, get returns the supplied default.
    EXPECT_EQ(UserSettings::get(QStringLiteral("QM3"), QStringLiteral("SYS"),
                                QStringLiteral("POSID"), QStringLiteral("none")),
              QStringLiteral("none"));
    const QString all = call({"list"}).out;
    EXPECT_TRUE(all.contains(QStringLiteral("SYS ID APID = QM\n")));
    EXPECT_FALSE(all.contains(QStringLiteral("POSID")));
}

TEST_F(SuiteSettings, StoredConnectionAndPasswordAreWhatStartUpReads) {
    // A semicolon and quotes in the password check that it comes back intact.
    const QString password = QStringLiteral("Secret99;Pwd='x'");
    // Through the program the password is read from standard input and ended by a newline.
    const Result stored =
        exec({QStringLiteral("store-password"), QStringLiteral("QM")}, password.toUtf8() + "\n");
    ASSERT_EQ(stored.code, 0) << stored.err.toStdString();
    EXPECT_EQ(call({"store-connection", "QM",
                    "DRIVER={PostgreSQL Unicode};DATABASE=store;SERVER=h;UID=u"})
                  .code,
              0);
    // Start-up unscrambles it with the same key.
    EXPECT_EQ(Encrypt(UserSettings::get(QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"),
                                        QStringLiteral("QM")),
                      QString::fromLatin1(kDefaultDbPasswordKey)),
              password);
    // The connection text is stored verbatim under ADOCntStr, keyed by the application id.
    EXPECT_EQ(UserSettings::get(QStringLiteral("WN_BOX"), QStringLiteral("ADOCntStr"),
                                QStringLiteral("QM")),
              QStringLiteral("DRIVER={PostgreSQL Unicode};DATABASE=store;SERVER=h;UID=u"));
    // Never in the clear: not in the listing, not in the settings file.
    const Result list = exec({QStringLiteral("list")});
    // The listing shows the password entry as **** in place of its value.
    EXPECT_TRUE(list.out.contains(QStringLiteral("WN_BOX DBPWD QM = ****\n")));
    EXPECT_FALSE(list.out.contains(QStringLiteral("Secret99")));
    EXPECT_FALSE(QString::fromUtf8(testsupport::readBytes(UserSettings::filePath()))
                     .contains(QStringLiteral("Secret99")));

    // A store whose settings file names its own key.
    const QString ini = m_dir.filePath(QStringLiteral("ZEDAZOZ.INI"));
    // With --ini, store-password scrambles with DBPWDKEY from the PARAM section, which the check
    // below confirms by unscrambling with that key.
    testsupport::writeBytes(ini, "[PARAM]\r\nDBPWDKEY=OtherKey-42\r\n");
    ASSERT_EQ(
        exec({QStringLiteral("store-password"), QStringLiteral("--ini"), ini, QStringLiteral("Q2")},
             "abc\n")
            .code,
        0);
    EXPECT_EQ(Encrypt(UserSettings::get(QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"),
                                        QStringLiteral("Q2")),
                      QStringLiteral("OtherKey-42")),
              QStringLiteral("abc"));
    // Nothing to read: refused, nothing stored.
    EXPECT_EQ(exec({QStringLiteral("store-password"), QStringLiteral("Q3")}).code, 1);
    EXPECT_EQ(UserSettings::get(QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"),
                                QStringLiteral("Q3"), QStringLiteral("none")),
              QStringLiteral("none"));
}

TEST_F(SuiteSettings, RunHandsTheUserOverToTheStartedProgram) {
    // Creates a SQLite rights database and returns its connection text, which run later receives
    // through --rights.
    const QString rightsText =
        createSqliteDatabase(m_dir.filePath(QStringLiteral("menu.db")), SchemaKind::Rights);
    {
        Connection cn;
        ASSERT_TRUE(cn.open(rightsText));
        // The user id contains an apostrophe, doubled in the SQL literal, to check that the lookup
        // quotes it.
        cn.execute(
            QStringLiteral("INSERT INTO ID_USER (GrpID, UserID, UserPwd) VALUES "
                           "('G1', 'O''Neil', 'pw')"));
        // PFlag is NULL: the expected report reads Y|N|Y| for AFlag, DFlag, UFlag and PFlag, so a
        // missing flag comes out empty.
        cn.execute(
            QStringLiteral("INSERT INTO ID_RIGHT (GrpID, APID, ProgID, RFlag, AFlag, "
                           "DFlag, UFlag, QFlag, PFlag) VALUES "
                           "('G1', 'QM', 'QV318', 'Y', 'Y', 'N', 'Y', 'Y', NULL)"));
    }
    QLocalServer server;
    // The process id keeps the server name unique to this test run.
    ASSERT_TRUE(
        server.listen(QStringLiteral("qv-handoff-%1").arg(QCoreApplication::applicationPid())));

    // Everything after -- is the program and its arguments, so the probe gets the server's full
    // name as argv[1].
    const Result started = exec(
        {QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("O'Neil"),
         QStringLiteral("--group"), QStringLiteral("G1"), QStringLiteral("--rights"), rightsText,
         QStringLiteral("--"), QStringLiteral(QV_HANDOFF_PROBE_EXE), server.fullServerName()});
    // ASSERT, so the socket waits below are never reached when the start failed.
    ASSERT_EQ(started.code, 0) << started.err.toStdString();

    ASSERT_TRUE(server.waitForNewConnection(30000));
    QLocalSocket* socket = server.nextPendingConnection();
    // Waits until a whole line has arrived, or until 30 seconds pass with nothing new.
    while (!socket->canReadLine() && socket->waitForReadyRead(30000)) {
    }
    const QString report = QString::fromUtf8(socket->readLine()).trimmed();
    EXPECT_EQ(report, QStringLiteral("granted|O'Neil|G1|Y|N|Y||left:|"));
    // Consumed: a second start by hand finds nothing.
    EXPECT_EQ(call({"get", "SYS", "ID", "IDMENUCNTSTR"}).out, QStringLiteral("\n"));

    // The connection text from standard input.
    const Result piped =
        exec({QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("O'Neil"),
              QStringLiteral("--group"), QStringLiteral("G1"), QStringLiteral("--rights"),
              QStringLiteral("-"), QStringLiteral("--"), QStringLiteral(QV_HANDOFF_PROBE_EXE),
              server.fullServerName()},
             rightsText.toUtf8() + "\n");
    ASSERT_EQ(piped.code, 0) << piped.err.toStdString();
    ASSERT_TRUE(server.waitForNewConnection(30000));
    socket = server.nextPendingConnection();
    while (!socket->canReadLine() && socket->waitForReadyRead(30000)) {
    }
    EXPECT_EQ(QString::fromUtf8(socket->readLine()).trimmed(),
              QStringLiteral("granted|O'Neil|G1|Y|N|Y||left:|"));

    // A program that cannot be started: exit 1 and no handoff left behind.
    const Result failed =
        exec({QStringLiteral("run"), QStringLiteral("--user"), QStringLiteral("U1"),
              QStringLiteral("--group"), QStringLiteral("G1"), QStringLiteral("--rights"),
              rightsText, QStringLiteral("--"), m_dir.filePath(QStringLiteral("missing"))});
    // A path in the temporary directory that does not exist cannot be started, so run exits with
    // 1.
    EXPECT_EQ(failed.code, 1);
    // An unset value prints as a lone newline, as get also shows after the handoff is consumed.
    EXPECT_EQ(call({"get", "SYS", "ID", "UserID"}).out, QStringLiteral("\n"));
}
