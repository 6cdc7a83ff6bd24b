/*
 * Tests the platform helpers: Big5 code-page conversion with a code page that can be switched, INI
 * profile reading, per-application user settings, child-process exit codes and the in-memory grid
 * model. Each test builds its input in place and checks the result against literal expectations.
 * The input is a string, a temporary INI file written byte for byte, or a settings folder chosen
 * through QV_SUITE_SETTINGS. The code-page name and the settings variable are process-wide, so the
 * tests that change them restore them before returning.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "platform/codepage.h"
#include "platform/gridmodel.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/usersettings.h"
#include "tests/support/testsupport.h"

using testsupport::writeBytes;

// Both directions are checked on one string. byteLength counts encoded bytes, so "券A" gives 2 for
// the wide character plus 1 for the letter, which is 3.
TEST(CodePage, RoundTripsBig5AndReplacesWhatItCannotHold) {
    const QString text = QStringLiteral("記錄時間 abc");
    const QByteArray bytes = CodePage::encode(text);
    EXPECT_EQ(bytes, QByteArray("\xB0\x4F\xBF\xFD\xAE\xC9\xB6\xA1 abc"));
    EXPECT_EQ(CodePage::decode(bytes), text);
    EXPECT_EQ(CodePage::byteLength(QStringLiteral("券A")), 3);
    // An emoji has no Big5 code: one '?' in its place, the rest intact.
    EXPECT_EQ(CodePage::encode(QStringLiteral("a\U0001F600b")), QByteArray("a?b"));
    // A broken byte sequence decodes to the replacement character, not to nothing.
    EXPECT_EQ(CodePage::decode(QByteArray("a\xFF"
                                          "b")),
              QStringLiteral("a\uFFFDb"));
}

// Under UTF-16LE, ASCII is re-encoded like any other text, so each character takes two bytes and
// "A;1" becomes six bytes. After the saved name is back, ASCII, tab included, passes byte for
// byte. The non-ASCII character still takes two bytes.
TEST(CodePage, AsciiIsConvertedOnlyWhereTheCodePageChangesIt) {
    const QString saved = CodePage::name();
    CodePage::setName(QStringLiteral("UTF-16LE"));
    EXPECT_EQ(CodePage::encode(QStringLiteral("A;1")), QByteArray("A\0;\0" "1\0", 6));
    EXPECT_EQ(CodePage::decode(QByteArray("O\0K\0", 4)), QStringLiteral("OK"));
    // The name is set through a static call, so it is shared state. It is restored before the
    // remaining checks so that those checks, and later tests, see the original code page.
    CodePage::setName(saved);
    EXPECT_EQ(CodePage::encode(QStringLiteral("A;1")), QByteArray("A;1"));
    EXPECT_EQ(CodePage::decode(QByteArray("tab\there", 8)), QStringLiteral("tab\there"));
    EXPECT_EQ(CodePage::encode(QStringLiteral("A券")), QByteArray("A\xA8\xE9"));
}

// Each test gets a fresh temporary folder, and path() names the INI file inside it, so a file
// written by one test never reaches another.
class IniTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("ZEDAZOZ.INI")); }
};

// The file mixes a comment, a line without '=', a decoy section, a padded section header, a padded
// key and value, Big5 bytes, empty and quoted values, a 300-character value, a repeated key and a
// second section of the same name. Each row of the table below picks out one of these rules.
TEST_F(IniTest, ReadsLikeTheProfileCall) {
    const QByteArray big5Name = CodePage::encode(QStringLiteral("測試商店"));
    writeBytes(path(),
               "; comment\r\n"
               "junk line without equals\r\n"
               "[Other]\r\nCalendar=WRONG\r\n"
               "[ param ]\r\n"
               "  calendar =  CC/MM/DD  \r\n"
               "CustName=" +
                   big5Name +
                   "\r\n"
                   "Empty=\r\n"
                   "Quoted=\"a b\"\r\n"
                   "Long=" +
                   QByteArray(300, 'x') +
                   "\r\n"
                   "Calendar=SECOND\r\n"
                   "[PARAM]\r\nLate=found\r\n");
    // One lookup: the section and key as passed, and the text expected back. An empty QString
    // means no value was found.
    struct Case {
        const char* section;
        const char* key;
        QString want;
    } cases[] = {
        {"PARAM", "Calendar", QStringLiteral("CC/MM/DD")},  // case, blanks, first match wins
        {"PARAM", "CUSTNAME", QStringLiteral("測試商店")},  // Big5 bytes decoded
        {"PARAM", "Empty", QString()},
        {"PARAM", "Quoted", QStringLiteral("a b")},
        {"PARAM", "Long", QString(255, u'x')},  // cut at 255 characters
        {"PARAM", "Missing", QString()},
        {"Nowhere", "Calendar", QString()},
        {"PARAM", "Late", QStringLiteral("found")},  // a repeated section is read as well
        {"Other", "calendar", QStringLiteral("WRONG")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readProfileString(path(), QLatin1String(c.section), QLatin1String(c.key)), c.want)
            << c.section << "/" << c.key;
    // A file that does not exist reads like a missing key: empty text, with no failure raised.
    EXPECT_EQ(readProfileString(dir.filePath(QStringLiteral("absent.ini")), "PARAM", "Calendar"),
              QString());
}

// The second file puts bytes that form no Big5 character ahead of a good line. The later key must
// still be found, and the broken value must still decode to some text rather than come back empty.
TEST_F(IniTest, TakesUtf8FilesAndSurvivesBytesThatAreNotBig5) {
    writeBytes(path(), QStringLiteral("[PARAM]\nCorpName=總公司\n").toUtf8());
    EXPECT_EQ(readProfileString(path(), "PARAM", "CorpName"), QStringLiteral("總公司"));
    writeBytes(path(), QByteArray("[PARAM]\nCorpName=\xFF\xFE\x80\nCalendar=YY/MM/DD\n"));
    EXPECT_EQ(readProfileString(path(), "PARAM", "Calendar"), QStringLiteral("YY/MM/DD"));
    EXPECT_FALSE(readProfileString(path(), "PARAM", "CorpName").isEmpty());
}

// Values are keyed by application, section and key, so SYS/ID under QV318 and under QM3 are
// independent, and removing one leaves the other. filePath must lie inside the folder named by
// QV_SUITE_SETTINGS.
TEST(UserSettings, StoresPerApplicationSectionAndKey) {
    QTemporaryDir dir;
    qputenv("QV_SUITE_SETTINGS", dir.path().toUtf8());
    EXPECT_EQ(UserSettings::get("QV318", "SYS", "ID"), QString());
    UserSettings::save("QV318", "SYS", "ID", QStringLiteral("店員01"));
    UserSettings::save("QM3", "SYS", "ID", "other");
    EXPECT_EQ(UserSettings::get("QV318", "SYS", "ID"), QStringLiteral("店員01"));
    EXPECT_TRUE(UserSettings::filePath().startsWith(dir.path()));
    UserSettings::remove("QV318", "SYS", "ID");
    EXPECT_EQ(UserSettings::get("QV318", "SYS", "ID"), QString());
    EXPECT_EQ(UserSettings::get("QM3", "SYS", "ID"), "other");
    qunsetenv("QV_SUITE_SETTINGS");
}

// A program that runs returns its own exit code. A program that cannot start returns a value
// offset by kRunStartErrorOffset, which keeps start failures apart from exit codes.
TEST(Process, GivesExitCodeOrStartError) {
    EXPECT_EQ(runProcessAndWait("/bin/sh", {"-c", "exit 7"}), 7);
    EXPECT_EQ(runProcessAndWait("/bin/true", {}), 0);
    EXPECT_EQ(runProcessAndWait("/no/such/program", {}), kRunStartErrorOffset + 2);
}

// The captions fix three columns. appendLine splits on tabs and drops the fourth field, and
// appendRow leaves the missing cells empty. widestText compares display widths, captions included,
// so column 0 returns its two-character caption over "1". displayWidth counts the wide character
// as 2 and the letter as 1, giving 3.
TEST(GridModel, AppendsMeasuresAndKeepsColumns) {
    GridModel grid;
    grid.setCaptions({"序號", "券號", "x"});
    grid.appendLine(QStringLiteral("1\tA00001\textra\tdropped"));
    grid.appendRow({"2"});
    ASSERT_EQ(grid.rows(), 2);
    EXPECT_EQ(grid.text(0, 2), "extra");
    EXPECT_EQ(grid.text(1, 1), QString());
    EXPECT_EQ(grid.widestText(1), "A00001");
    EXPECT_EQ(grid.widestText(0), QStringLiteral("序號"));  // caption is wider than "1"
    EXPECT_EQ(GridModel::displayWidth(QStringLiteral("券A")), 3);
}

// setText replaces one cell only, and the other cells keep their column whether the new text is
// longer, shorter or empty. Lowering the column count drops trailing cells, and raising it adds
// empty ones. setRowCount pads new rows to the current column count.
TEST(GridModel, CellsKeepTheirPlaceWhenOneChangesOrColumnsComeAndGo) {
    GridModel grid;
    grid.setColumnCount(4);
    grid.appendRow({"a", "bb", "", "dddd"});
    grid.setText(0, 1, QStringLiteral("票券回收"));  // longer
    grid.setText(0, 0, QString());                  // shorter
    EXPECT_EQ(grid.rowCells(0), QStringList({"", QStringLiteral("票券回收"), "", "dddd"}));
    grid.setText(0, 2, QStringLiteral("c"));
    EXPECT_EQ(grid.text(0, 3), "dddd");
    grid.setColumnCount(2);
    EXPECT_EQ(grid.rowCells(0), QStringList({"", QStringLiteral("票券回收")}));
    grid.setColumnCount(3);
    EXPECT_EQ(grid.rowCells(0), QStringList({"", QStringLiteral("票券回收"), ""}));
    grid.setText(0, 2, QStringLiteral("new"));
    EXPECT_EQ(grid.text(0, 2), "new");
    grid.setRowCount(3);
    EXPECT_EQ(grid.rowCells(2), QStringList({"", "", ""}));
    EXPECT_EQ(grid.text(0, 1), QStringLiteral("票券回收"));
}
