/*
 * Checks the literal and date helpers: QuotStr quoting, QuotDate in each quoting style, DBDateDisp
 * and DBDateSave under each calendar form, readDisplayDate, dateAddSep, and a SQLite round trip of
 * QuotStr. The helpers read the globals gDateQuot, gCalendar and gDateSep, so every case sets them
 * right before its call. The fixture resets those globals around each test and installs a headless
 * UI host. Anything a helper shows the user lands in host.shown, which some tests require to stay
 * empty.
 */
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "core/globals.h"
#include "db/literals.h"
#include "platform/uihost.h"

namespace {
// One value with a time and one at midnight: with "'" a midnight value is written as a date alone,
// while "#" and TO_DATE still write 00:00:00.
const QDateTime kMorning(QDate(2024, 5, 1), QTime(10, 5, 0));
const QDateTime kMidnight(QDate(2024, 5, 1), QTime(0, 0, 0));
}  // namespace

class LiteralsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Defaults come back first so the settings of one test never leak into the next.
        resetGlobals();
        setUiHost(&host);
    }
    void TearDown() override {
        // Cleared before the member host is destroyed with the fixture, so no global pointer
        // outlives it.
        setUiHost(nullptr);
        resetGlobals();
    }
    HeadlessUiHost host;
};

TEST_F(LiteralsTest, QuotStrDoublesApostrophesAndTrimsBlanks) {
    EXPECT_EQ(QuotStr(QStringLiteral("O'Neil ")), "'O''Neil'");
    // An empty string or an empty variant gives an empty literal, not NULL.
    EXPECT_EQ(QuotStr(QString()), "''");
    EXPECT_EQ(QuotStr(QVariant()).toString(), "''");
    EXPECT_EQ(QuotStr(QVariant(123)).toString(), "'123'");
    // Only spaces are trimmed; the trailing tab stays inside the quotes.
    EXPECT_EQ(QuotStr(QStringLiteral("  a b\t")), "'a b\t'");  // only blanks are trimmed
}

TEST_F(LiteralsTest, QuotDateInEveryDialect) {
    struct Case {
        const char* quot;
        QVariant value;
        const char* provider;
        QString want;
    } cases[] = {
        {"'", kMorning, "", "'2024-05-01 10:05:00'"},
        {"'", kMidnight, "", "'2024-05-01'"},
        {"#", kMorning, "", "#2024/05/01 10:05:00#"},
        {"#", kMidnight, "", "#2024/05/01 00:00:00#"},
        {"TO_DATE", kMorning, "", "TO_DATE('2024/05/01 10:05:00','YYYY/MM/DD HH24:MI:SS')"},
        {"TO_DATE", kMidnight, "", "TO_DATE('2024/05/01 00:00:00','YYYY/MM/DD HH24:MI:SS')"},
        {"'", kMorning, "MSDAORA", "TO_DATE('2024/05/01 10:05:00','YYYY/MM/DD HH24:MI:SS')"},
        {"'", kMorning, "SQLOLEDB", "'2024-05-01 10:05:00'"},
        {"'", QStringLiteral("2024/05/01"), "", "'2024-05-01'"},
        {"'", QStringLiteral("2024-5-1 7:08"), "", "'2024-05-01 07:08:00'"},
        {"'", QDate(2024, 5, 1), "", "'2024-05-01'"},
        {"'", QStringLiteral(""), "", "NULL"},
        {"#", QStringLiteral("abc"), "", "NULL"},
        {"TO_DATE", QStringLiteral("2023/02/29"), "", "NULL"},
        {"'", QStringLiteral("2024/13/01"), "", "NULL"},
        {"'", QStringLiteral("2024/05/00"), "", "NULL"},
        {"'", QVariant(), "", "NULL"},
    };
    for (const Case& c : cases) {
        // QuotDate reads gDateQuot, so it is set per case; provider "MSDAORA" forces the TO_DATE
        // form even under "'", whereas "SQLOLEDB" keeps the quote.
        gDateQuot = QLatin1String(c.quot);
        EXPECT_EQ(QuotDate(c.value, QLatin1String(c.provider)), c.want)
            << c.quot << " " << c.value.toString().toStdString();
        // isDateValue agrees with QuotDate: true exactly when the literal is not NULL, e.g. false
        // for 2023/02/29, month 13 or day 0.
        EXPECT_EQ(isDateValue(c.value), c.want != u"NULL") << c.value.toString().toStdString();
    }
    // Rejected dates are not reported to the user.
    EXPECT_TRUE(host.shown.isEmpty());
}

TEST_F(LiteralsTest, DBDateDispInEveryForm) {
    // The 15:30 part never appears in any display form.
    const QDateTime value(QDate(2024, 5, 1), QTime(15, 30));
    struct Case {
        const char* calendar;
        const char* sep;
        const char* form;
        QVariant value;
        QString want;
    } cases[] = {
        {"CC/MM/DD", "-", "", value, "113-05-01"},
        {"CCMMDD", "/", "", value, "1130501"},
        {"YYYY/MM", "-", "", value, "2024/05"},
        {"YYYY/MM/DD", "/", "", value, "2024/05/01"},
        {"YYYY/MM/DD", ".", "", value, "2024.05.01"},
        {"YY/MM/DD", "/", "", value, "24/05/01"},
        {"YYMMDD", "/", "", value, "240501"},
        {"yyyy-MM-dd", "/", "", value, "2024-05-01"},
        {"yyyy-MM-DD", "/", "", value, "2024-05-01"},
        {"YYYY-MM-DD", "/", "", value, "2024-05-01"},
        {"YYYY/MM/DD", "/", "CC/MM/DD", value, "113/05/01"},  // form argument wins
        {"CC/MM/DD", "/", "", QDate(2005, 1, 2), "94/01/02"},
        {"CC/MM/DD", "/", "", QDate(1915, 1, 2), "04/01/02"},
        {"YYYY/MM/DD", "/", "", QStringLiteral("2024-05-01 10:00:00"), "2024/05/01"},
        {"YYYY/MM/DD", "/", "", QStringLiteral("not a date"), ""},
        {"YYYY/MM/DD", "/", "", QStringLiteral("2023/02/30"), ""},
        {"YYYY/MM/DD", "/", "", QVariant(), ""},
    };
    // CC counts years from 1911, padded to two digits: 2024 → 113, 2005 → 94, 1915 → 04. gDateSep
    // replaces the slash of the slashed forms but not the dashes of the dashed forms.
    for (const Case& c : cases) {
        gCalendar = QLatin1String(c.calendar);
        gDateSep = QLatin1String(c.sep);
        EXPECT_EQ(DBDateDisp(c.value, QLatin1String(c.form)), c.want)
            << c.calendar << " " << c.form;
    }
}

TEST_F(LiteralsTest, DBDateSaveAcceptsOnlyRealDaysOfTheForm) {
    struct Case {
        const char* calendar;
        QString typed;
        QString want;
    } cases[] = {
        {"CC/MM/DD", "99/12/31", "2010/12/31"},
        {"CC/MM/DD", "113/05/01", ""},  // 9 characters
        {"CC/MM/DD", "99/02/30", ""},
        {"CC/MM/DD", "99/13/01", ""},
        {"CC/MM/DD", "xx/01/01", "1911/01/01"},  // a year that is not a number counts as 0
        {"YYYY/MM/DD", "2024/05/01", "2024/05/01"},
        {"YYYY/MM/DD", "2024/5/1", ""},
        {"YYYY/MM/DD", " 2024/05/01", ""},
        {"YYYY/MM/DD", "2024/02/29", "2024/02/29"},
        {"YYYY/MM/DD", "2023/02/29", ""},
        {"YYYY/MM/DD", "2024/00/10", ""},
        {"yyyy-MM-dd", "2024-05-01", "2024-05-01"},
        {"YY/MM/DD", "24/05/01", "2024/05/01"},
        {"YY/MM/DD", "24/02/30", ""},
        {"YYMMDD", "abc", ""},
        {"YYYY/MM/DD", "", ""},
    };
    // The typed text must match the form's width exactly: "2024/5/1" and a leading blank are
    // refused. CC years add 1911 (99 → 2010) and YY years add 2000 (24 → 2024).
    for (const Case& c : cases) {
        gCalendar = QLatin1String(c.calendar);
        EXPECT_EQ(DBDateSave(c.typed), c.want)
            << c.calendar << " '" << c.typed.toStdString() << "'";
    }
    // Refusal is silent: an empty result, nothing shown.
    EXPECT_TRUE(host.shown.isEmpty());
}

// What the date routines write reads back as the same day, whatever the setting.
TEST_F(LiteralsTest, ReadDisplayDateReadsWhatTheRoutinesWrite) {
    // Years 2005 and 2099 give two-digit YY years and small CC years; 2024/05/01 gives a
    // three-digit CC year.
    const QDate days[] = {QDate(2024, 5, 1), QDate(2005, 12, 31), QDate(2010, 2, 28),
                          QDate(2099, 1, 9)};
    for (const char* calendar : {"YYYY/MM/DD", "YY/MM/DD", "YYMMDD", "CC/MM/DD", "CCMMDD",
                                 "yyyy-MM-dd", "YYYY-MM-DD", "dd/MM/yyyy"}) {
        for (const char* sep : {"/", "-", "."}) {
            gCalendar = QLatin1String(calendar);
            gDateSep = QLatin1String(sep);
            for (const QDate& day : days) {
                const QString shown = DBDateDisp(day);
                const std::string where =
                    std::string(calendar) + " " + sep + " " + shown.toStdString();
                // Whatever DBDateDisp writes under this calendar and separator must read back as
                // the same day.
                EXPECT_EQ(readDisplayDate(shown), day) << where;
                // A trailing time is accepted and ignored.
                EXPECT_EQ(readDisplayDate(shown + QStringLiteral(" 10:05:00")), day) << where;
                const QString saved = DBDateSave(shown);
                // DBDateSave may refuse a display form, e.g. a nine-character CC date such as
                // 113/05/01, so only accepted texts are read back.
                if (!saved.isEmpty()) {
                    EXPECT_EQ(readDisplayDate(saved), day) << where;
                }
            }
        }
    }
    gCalendar = QStringLiteral("YYYY/MM");
    // YYYY/MM shows no day, so reading it back gives the first of the month: 17 May → 1 May.
    EXPECT_EQ(readDisplayDate(DBDateDisp(QDate(2024, 5, 17))), QDate(2024, 5, 1));
    // gCalendar is still YYYY/MM here; an impossible day, minute 61, too few or too many parts,
    // digit runs of the wrong length and trailing letters all give no date.
    for (const char* bad : {"", "2024/02/30", "2024/05/01 10:61", "24/05", "2024/05/01/02", "12345",
                            "202405011", "2024/5/1x"})
        EXPECT_EQ(readDisplayDate(QLatin1String(bad)), std::nullopt) << bad;
}

TEST_F(LiteralsTest, DateAddSep) {
    struct Case {
        const char* sep;
        QString typed;
        QString want;
    } cases[] = {
        {"/", "20240501", "2024/05/01"}, {"/", "130501", "13/05/01"},
        {"/", "2024/5/1", "2024/5/1"},   {"/", "2024050", ""},
        {"-", "20240501", "2024-05-01"}, {"/", "", ""},
    };
    for (const Case& c : cases) {
        gDateSep = QLatin1String(c.sep);
        // Eight digits split 4/2/2 and six split 2/2/2 with gDateSep; text already separated is
        // kept; seven digits give "".
        EXPECT_EQ(dateAddSep(c.typed), c.want) << c.typed.toStdString();
    }
}

// Whatever the text, SELECT <literal> gives it back (blanks trimmed): nothing in a value can
// end the literal early.
TEST_F(LiteralsTest, QuotStrRoundTripsAwkwardTextOnSqlite) {
    QTemporaryDir dir;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "roundtrip");
        db.setDatabaseName(dir.filePath("r.db"));
        ASSERT_TRUE(db.open());
        QStringList texts = {
            "O'Neil",
            "''",
            "'",
            "';DROP TABLE x;--",
            "a\\'b",
            "\\",
            "x' OR '1'='1",
            QStringLiteral("券號'測試"),
            "line1\r\nline2",
            "tab\there",
            "  padded  ",
            QString(5000, u'\''),
            QStringLiteral("\u0001\u001f\u007f"),
            "\"double\"",
            "%_*?",
            "--",
        };
        // A fixed seed makes the 200 random texts the same on every run.
        QRandomGenerator rng(318);
        // The alphabet mixes quotes, backslash, semicolon, line breaks, a tab, control characters
        // and non-ASCII letters.
        const QString alphabet = QStringLiteral("'\\\"; -\r\n\t%_ab券號\u0001\u00e9");
        for (int i = 0; i < 200; ++i) {
            QString s;
            const int len = rng.bounded(1, 40);
            for (int k = 0; k < len; ++k) s += alphabet[rng.bounded(int(alphabet.size()))];
            texts << s;
        }
        for (const QString& text : texts) {
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec("SELECT " + QuotStr(text))) << q.lastError().text().toStdString();
            ASSERT_TRUE(q.next());
            QString want = text;
            while (want.startsWith(u' ')) want.remove(0, 1);
            while (want.endsWith(u' ')) want.chop(1);
            EXPECT_EQ(q.value(0).toString(), want);
            // Each SELECT must give exactly one row, so nothing in the text split it into more
            // statements or rows.
            EXPECT_FALSE(q.next());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("roundtrip");
}
