/*
 * Checks the start-up and logging services: InitGlobal filling the global settings from an INI
 * file or from defaults, WriteLog and WriteTEXT appending records, run errors going to an error
 * file and a message box, plus Encrypt, the file checks, RunAndWait, form placement and count
 * settings. Each test runs in a fresh temporary tree whose program path, clock and UI host are set
 * in SetUp, so every path, time stamp and shown box is fixed and can be read back from the
 * recording host. TearDown undoes each of these settings so no global state passes into the next
 * test.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QSize>
#include <QTemporaryDir>

#include "core/globals.h"
#include "core/logs.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "tests/support/testsupport.h"

using testsupport::readBytes;
using testsupport::writeBytes;

// A program folder PRG with DAT and LOG beside it, a fixed clock and a recording host.
class CoreTest : public ::testing::Test {
protected:
    // The program path must be set before any test calls InitGlobal, because the expected defaults
    // resolve against it as PRG/../DAT and PRG/../LOG, with QV318 as the base of the log and error
    // names. The fixed clock makes every stamp read 2024-05-01 09:05:07.
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        for (const char* d : {"PRG", "DAT", "LOG"}) QDir(root.path()).mkdir(QLatin1String(d));
        sysinfo::setProgramPath(root.filePath(QStringLiteral("PRG/QV318")));
        // The login name is cleared so that a test sees only a name it sets itself.
        sysinfo::setUserName({});
        resetGlobals();
        Clock::set(QDateTime(QDate(2024, 5, 1), QTime(9, 5, 7)));
        setUiHost(&host);
    }
    // The recording host is detached before the globals are reset, and the clock and program path
    // go back to their unset state so later tests do not inherit them.
    void TearDown() override {
        setUiHost(nullptr);
        Clock::reset();
        sysinfo::setProgramPath({});
        sysinfo::setUserName({});
        resetGlobals();
    }
    QString prg() const { return root.filePath(QStringLiteral("PRG")); }
    QString dat(const char* f) const {
        return root.filePath(QStringLiteral("DAT/")) + QLatin1String(f);
    }
    // Writes the INI under DAT in the code page encoding, which is the file InitGlobal reads when
    // it is given no name or folder.
    void writeIni(const QString& body) { writeBytes(dat("ZEDAZOZ.INI"), CodePage::encode(body)); }

    QTemporaryDir root;
    HeadlessUiHost host;
};

TEST_F(CoreTest, InitGlobalTakesDefaultsWhenTheFileIsMissing) {
    sysinfo::setUserName(QStringLiteral("abcdefghijklmnopqrstuvwxy"));  // 25 characters
    InitGlobal();
    EXPECT_EQ(gIniFile, prg() + "/../DAT/ZEDAZOZ.INI");
    EXPECT_EQ(gLogFile, prg() + "/../LOG/QV318.LOG");
    EXPECT_EQ(gErrFile, prg() + "/../LOG/QV318.ERR");
    EXPECT_EQ(gCalendar, "YYYY/MM/DD");
    EXPECT_EQ(gDateSep, "/");
    EXPECT_EQ(gAmtFmt, "#,##0");
    // With no INI the login name is cut to 20 characters: the 25-character
    // abcdefghijklmnopqrstuvwxy becomes abcdefghijklmnopqrst.
    EXPECT_EQ(gUserID, "abcdefghijklmnopqrst");
    EXPECT_EQ(gLoginWS, sysinfo::computerName());
    EXPECT_EQ(gDateQuot, "'");
    EXPECT_TRUE(gCustName.isEmpty());
    EXPECT_TRUE(host.shown.isEmpty());
}

TEST_F(CoreTest, InitGlobalReadsEveryKey) {
    sysinfo::setUserName(QStringLiteral("clerk"));
    writeIni(QStringLiteral(
        "[PARAM]\r\nCustName=台北店\r\nCorpName=總公司\r\nCalendar=CC/MM/DD\r\n"
        "DateSep=-\r\nLogoFile=logo.bmp\r\nPrintCheckLogo=logo.bmp\r\n"
        "DefUserID=a-user-id-longer-than-twenty\r\nAmtFmt=#0.00\r\nCaptionFile=cap.txt\r\n"));
    InitGlobal();
    EXPECT_EQ(gCustName, QStringLiteral("台北店"));
    EXPECT_EQ(gCorpName, QStringLiteral("總公司"));
    EXPECT_EQ(gCalendar, "CC/MM/DD");
    EXPECT_EQ(gDateSep, "-");
    EXPECT_EQ(gLogoFile, "logo.bmp");
    // PrintCheckLogo is resolved under the DAT folder, while LogoFile keeps the bare name as
    // written.
    EXPECT_EQ(gPrintCheckLogo, prg() + "/../DAT/logo.bmp");
    EXPECT_EQ(gUserID, "a-user-id-longer-than-twenty");  // used whole
    EXPECT_EQ(gAmtFmt, "#0.00");
    EXPECT_EQ(gCaptionFile, "cap.txt");
}

TEST_F(CoreTest, InitGlobalEmptyDefUserIdMeansLoginNameAndFolderVariant) {
    sysinfo::setUserName(QStringLiteral("clerk"));
    QTemporaryDir other;
    writeBytes(other.filePath("MY.INI"), "[PARAM]\nDefUserID=\nCalendar=YY/MM/DD\n");
    // The second argument replaces the settings folder: the INI, the log and the error file all
    // sit in it. An empty DefUserID counts as unset and falls back on the login name.
    InitGlobal(QStringLiteral("MY.INI"), other.path());
    EXPECT_EQ(gIniFile, other.path() + "/MY.INI");
    EXPECT_EQ(gLogFile, other.path() + "/QV318.LOG");
    EXPECT_EQ(gErrFile, other.path() + "/QV318.ERR");
    EXPECT_EQ(gUserID, "clerk");
    EXPECT_EQ(gCalendar, "YY/MM/DD");
}

TEST_F(CoreTest, LogRecordsAreBig5WithStampAndCrLf) {
    InitGlobal();
    WriteLog(QStringLiteral("update tk_i\r\nset x = '券'"));
    WriteLog(QStringLiteral("第二"));
    // Each record is the clock stamp, " => ", the text and CR LF; a CR LF already inside the text
    // stays as written.
    const QByteArray expected =
        CodePage::encode(QStringLiteral("2024-05-01 09:05:07 => update tk_i\r\nset x = '券'\r\n"
                                        "2024-05-01 09:05:07 => 第二\r\n"));
    EXPECT_EQ(readBytes(gLogFile), expected);

    // A named target file takes the same record format; WriteTEXT below adds only CR LF, with no
    // stamp.
    const QString other = root.filePath(QStringLiteral("other.txt"));
    WriteLog(QStringLiteral("x"), other);
    EXPECT_EQ(readBytes(other), QByteArray("2024-05-01 09:05:07 => x\r\n"));
    WriteTEXT(QStringLiteral("純文字"), other);
    EXPECT_TRUE(readBytes(other).endsWith(CodePage::encode(QStringLiteral("純文字\r\n"))));
    EXPECT_TRUE(host.shown.isEmpty());
}

TEST_F(CoreTest, RunErrorWritesOneRecordShowsOneBoxAndStopsTheOperation) {
    InitGlobal();
    int stepsAfter = 0;
    // runGuarded returns false when its body throws RunError, and the throw skips the rest of the
    // body, so stepsAfter stays 0.
    const bool completed = runGuarded(QStringLiteral("fmQV318_TKExec"), [&] {
        throw RunError(3021, QStringLiteral("沒有目前記錄"));
        ++stepsAfter;
    });
    EXPECT_FALSE(completed);
    EXPECT_EQ(stepsAfter, 0);
    // The error file gets a stamp line with a two-digit year and then this message; the box shows
    // only the message, with a warning icon, QV318 as its title and one beep.
    const QString message = QStringLiteral(
        "處理程序: (fmQV318_TKExec)\r\n執行錯誤, 代碼: 3021\r\n訊息: \r\n     "
        "沒有目前記錄\r\n\r\n");
    EXPECT_EQ(readBytes(gErrFile),
              CodePage::encode(QStringLiteral("**記錄時間 - 24/05/01, 09:05:07 \r\n") + message));
    ASSERT_EQ(host.boxes(), QStringList{message});
    EXPECT_EQ(host.shown[0].icon, MsgIcon::Warning);
    EXPECT_EQ(host.shown[0].title, "QV318");
    EXPECT_EQ(host.beeps, 1);
}

// A driver's text of several lines keeps the record's CR LF line ends, whatever it used.
TEST_F(CoreTest, ADescriptionOfSeveralLinesEndsItsLinesWithCrLf) {
    InitGlobal();
    // A lone "\n", a "\r\n" and a lone "\r" in the description each become CR LF in the record.
    LogRunError(QStringLiteral("basADODB_Execute"),
                RunError(-1, QStringLiteral("ERROR: syntax\nLINE 1: x\r\n^\rend")));
    EXPECT_EQ(readBytes(gErrFile),
              CodePage::encode(QStringLiteral(
                  "**記錄時間 - 24/05/01, 09:05:07 \r\n處理程序: (basADODB_Execute)\r\n"
                  "執行錯誤, 代碼: -1\r\n訊息: \r\n     ERROR: syntax\r\nLINE 1: x\r\n^\r\n"
                  "end\r\n\r\n")));
}

TEST_F(CoreTest, BrokenLogsNeverRaiseABox) {
    // LOG folder missing: records are dropped; WriteLog stays silent, ReportRunError still shows.
    QDir(root.filePath("LOG")).removeRecursively();
    InitGlobal();
    WriteLog(QStringLiteral("lost"));
    EXPECT_TRUE(host.shown.isEmpty());
    ReportRunError(QStringLiteral("X"), RunError(5, QStringLiteral("d")));
    EXPECT_EQ(host.boxes().size(), 1);
    EXPECT_EQ(host.beeps, 1);

    // Log file unwritable but the error file fine: one "WriteLog" record, no box.
    QDir(root.path()).mkdir("LOG");
    QDir(root.path()).mkdir("LOG/QV318.LOG");  // a folder where the file should be
    host.clear();
    WriteLog(QStringLiteral("lost"));
    EXPECT_TRUE(host.shown.isEmpty());
    // The log write failure is itself recorded in the error file under the name WriteLog, still
    // without a box.
    EXPECT_TRUE(readBytes(gErrFile).contains("(WriteLog)"));

    // WriteTEXT reports with its box.
    WriteTEXT(QStringLiteral("t"), root.filePath("LOG/QV318.LOG"));
    EXPECT_EQ(host.boxes().size(), 1);
    EXPECT_TRUE(host.boxes()[0].contains("(WriteTEXT)"));
}

// The limit is 1024000 bytes: a log of exactly that size stays, while one byte more moves it to
// QV318.LOG.Bak over the older backup. An error file over the limit is deleted and no backup of it
// is made.
TEST_F(CoreTest, SizeLimitsAtStartUp) {
    const QString log = root.filePath("LOG/QV318.LOG");
    const QString err = root.filePath("LOG/QV318.ERR");
    struct Case {
        qint64 size;
        bool moved;
    } cases[] = {{1024000, false}, {1024001, true}};
    for (const Case& c : cases) {
        writeBytes(log + ".Bak", "older backup");
        writeBytes(log, QByteArray(c.size, 'L'));
        writeBytes(err, QByteArray(c.size, 'E'));
        InitGlobal();
        // SCOPED_TRACE labels the failures below with the size of the round.
        SCOPED_TRACE(c.size);
        EXPECT_EQ(QFile::exists(log), !c.moved);
        EXPECT_EQ(QFile::exists(err), !c.moved);
        EXPECT_EQ(readBytes(log + ".Bak"),
                  c.moved ? QByteArray(c.size, 'L') : QByteArray("older backup"));
        EXPECT_FALSE(QFile::exists(err + ".Bak"));
    }
    // The next record starts a new log.
    WriteLog("new");
    EXPECT_EQ(readBytes(log), QByteArray("2024-05-01 09:05:07 => new\r\n"));
}

TEST_F(CoreTest, EncryptIsItsOwnInverseAndRefusesAnEmptyKey) {
    InitGlobal();
    // Key characters 1, 2, 3, 1, 2 for text positions 1..5.
    const QString scrambled = Encrypt(QStringLiteral("AAAAA"), QStringLiteral("\x01\x02\x03"));
    // The expected text matches each character XORed with its key character: 0x41 with 1 gives
    // '@', with 2 gives 'C', with 3 gives 'B', and the key starts over at position 4.
    EXPECT_EQ(scrambled, QStringLiteral("@CB@C"));
    for (const QString& text :
         {QStringLiteral("secret pw"), QStringLiteral("密碼 123"), QStringLiteral("x")})
        EXPECT_EQ(Encrypt(Encrypt(text, "key"), "key"), text);
    // An empty text gives an empty result without a box; an empty key gives an empty result and
    // reports one run error named Encrypt.
    EXPECT_EQ(Encrypt(QString(), "key"), QString());
    EXPECT_TRUE(host.shown.isEmpty());
    EXPECT_EQ(Encrypt("text", QString()), QString());
    ASSERT_EQ(host.boxes().size(), 1);
    EXPECT_TRUE(host.boxes()[0].startsWith(QStringLiteral("處理程序: (Encrypt)")));
}

TEST_F(CoreTest, FileServicesAndRunAndWait) {
    const QString f = root.filePath("f.txt");
    writeBytes(f, "x");
    EXPECT_TRUE(FileExists(f));
    EXPECT_FALSE(FileExists(root.path()));
    EXPECT_FALSE(FileExists(QString()));
    EXPECT_TRUE(DirExists(root.path()));
    EXPECT_FALSE(DirExists(f));
    EXPECT_FALSE(DirExists(root.filePath("none")));
    // The result is the process's exit code, 3 here, as returned by the shell.
    EXPECT_EQ(RunAndWait(QStringLiteral("/bin/sh -c \"exit 3\""), 9), 3);
    // No shell: the ";" is an argument, not a second command.
    const QString marker = root.filePath("marker");
    EXPECT_EQ(RunAndWait(QStringLiteral("/bin/echo hi ; touch ") + marker), 0);
    EXPECT_FALSE(QFile::exists(marker));
    // An empty command gives a negative result instead of an exit code.
    EXPECT_LT(RunAndWait(QString()), 0);
    EXPECT_FALSE(ChkIDE());
}

TEST_F(CoreTest, BottomRightLeavesRoomForTheTaskBar) {
    QObject form;
    form.setProperty("size", QSize(300, 200));
    SetFormBottomRight(&form);
    // Default host screen 1024 x 768 at 96 dpi; 375 twips are 25 pixels.
    EXPECT_EQ(form.property("pos").toPoint(), QPoint(724, 543));
}

// A count setting takes a whole number above zero and falls back on anything else.
TEST_F(CoreTest, ACountSettingFallsBackOnAnythingButAPositiveNumber) {
    // B is accepted with the spaces around 4; 0, −2, a word, an empty value, 2.5 and the missing H
    // all give the fallback 9.
    writeIni(QStringLiteral("[PARAM]\nA=3\nB= 4 \nC=0\nD=-2\nE=x\nF=\nG=2.5\n"));
    InitGlobal();
    const struct {
        const char* key;
        int read;
    } cases[] = {{"A", 3}, {"B", 4}, {"C", 9}, {"D", 9}, {"E", 9}, {"F", 9}, {"G", 9}, {"H", 9}};
    for (const auto& c : cases) EXPECT_EQ(ReadParamCount(QLatin1String(c.key), 9), c.read) << c.key;
}
