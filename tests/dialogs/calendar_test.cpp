/*
 * Drives the frmFgDate date picker through its shared instance, with the clock fixed at 2024/05/20
 * 10:00. Helpers find a day's cell by its text and click cell centres, moving between the
 * FlexGrid's row numbers, where row 0 is the heading, and the model's, where it is not. Tests
 * cover the month layout and sizes, the month arrows, picking by click, opening from dates in each
 * configured written form, and closing the window so the next use builds a new one.
 */
#include <QHeaderView>
#include <QLabel>
#include <QTest>

#include "core/globals.h"
#include "db/literals.h"
#include "dialogs/flexgrid.h"
#include "dialogs/frmfgdate.h"
#include "platform/clock.h"
#include "tests/dialogs/dlgtest.h"

namespace {

// Every test goes through the same instance, so the month shown last carries over between PickDate
// calls until the window is closed.
frmFgDate& cal() {
    return frmFgDate::instance();
}

// Grid cell of a day in the designer's numbering (row 0 the heading).
QPoint cellOf(int day) {
    // Day cells hold a blank then the number, e.g. " 5". The result is (column, row) with rows 1
    // to 6, or (-1, -1) when no cell holds the day.
    FlexGrid* g = cal().calendar();
    for (int r = 1; r <= 6; ++r)
        for (int c = 0; c < 7; ++c)
            if (g->textMatrix(r, c) == u' ' + QString::number(day)) return {c, r};
    return {-1, -1};
}

QPoint cellCentre(int row, int col) {
    FlexGrid* g = cal().calendar();
    // The model has no heading row, so designer row r is model row r - 1.
    return g->visualRect(g->grid()->index(row - 1, col)).center();
}

void clickCell(int row, int col) {
    QTest::mouseClick(cal().calendar()->viewport(), Qt::LeftButton, {}, cellCentre(row, col));
}

class CalendarTest : public testing::Test {
protected:
    // Makes today 2024/05/20 in every test; TearDown restores the real clock.
    void SetUp() override { Clock::set(QDateTime(QDate(2024, 5, 20), QTime(10, 0))); }
    void TearDown() override { Clock::reset(); }
    HostScope scope;
};

TEST_F(CalendarTest, MonthLayout) {
    const struct {
        QDate date;
        QPoint day1, lastDay;
        int weeks;
        QString heading;
    } cases[] = {
        {QDate(2024, 9, 10), {0, 1}, {1, 5}, 5, "2024年 9月"},  // starts on a Sunday
        {QDate(2024, 6, 1), {6, 1}, {0, 6}, 6, "2024年 6月"},   // starts on a Saturday
        {QDate(2024, 3, 31), {5, 1}, {0, 6}, 6, "2024年 3月"},  // 31 days from a Friday
        {QDate(2015, 2, 14), {0, 1}, {6, 4}, 5, "2015年 2月"},  // four rows, fifths
    };
    for (const auto& c : cases) {
        cal().DoCalendar(c.date);
        const std::string name = c.date.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(cellOf(1), c.day1) << name;
        EXPECT_EQ(cellOf(c.date.daysInMonth()), c.lastDay) << name;
        EXPECT_EQ(cal().monthLabel()->text(), c.heading) << name;
        EXPECT_EQ(cal().dateLabel()->text(), c.date.toString(QStringLiteral("yyyy/MM/dd")));
        EXPECT_EQ(cal().monthTag(), c.date.toString(QStringLiteral("yyyy/MM")));
        FlexGrid* g = cal().calendar();
        // Rows share what is left after taking 420 from 4455, by integer division. Five weeks give
        // 4035 / 5 = 807 and six give 672. February 2015 fills only four rows yet is expected to
        // use the five-week height.
        const int rowTw = (4455 - 420) / c.weeks;
        for (int r = 0; r < 6; ++r) EXPECT_EQ(g->rowHeight(r), dlg::px(rowTw)) << name;
        // 6975 / 7 truncates to 996.
        EXPECT_EQ(g->columnWidth(3), dlg::px(6975 / 7));
        // The date's own day is the current cell; adding one to the model row gives cellOf's row.
        const QPoint sel = cellOf(c.date.day());
        EXPECT_EQ(g->currentIndex().row() + 1, sel.y());
        EXPECT_EQ(g->currentIndex().column(), sel.x());
        // Cells before the first day are empty.
        if (c.day1.x() > 0) {
            EXPECT_EQ(g->textMatrix(1, 0), QString());
        }
    }
    EXPECT_EQ(cal().calendar()->grid()->captions(),
              QStringList({"週日", "週一", "週二", "週三", "週四", "週五", "週六"}));
}

TEST_F(CalendarTest, MonthArrowsClampTheDayAndRollTheYear) {
    const struct {
        QDate start;
        const char* arrow;
        QString shown;
    } cases[] = {
        {QDate(2024, 1, 31), "next", "2024/02/29"},  {QDate(2023, 1, 31), "next", "2023/02/28"},
        {QDate(2024, 12, 15), "next", "2025/01/15"}, {QDate(2024, 1, 15), "prev", "2023/12/15"},
        {QDate(2024, 3, 31), "prev", "2024/02/29"},
    };
    for (const auto& c : cases) {
        cal().DoCalendar(c.start);
        // One click moves one month and keeps the day unless the new month is shorter, e.g. 31
        // January 2024 becomes 29 February. Next from December rolls to January of the next year.
        QLabel* arrow =
            QLatin1String(c.arrow) == QLatin1String("next") ? cal().nextArrow() : cal().prevArrow();
        QTest::mouseClick(arrow, Qt::LeftButton);
        EXPECT_EQ(cal().dateLabel()->text(), c.shown);
        const QDate shown = frmFgDate::parseDate(c.shown);
        EXPECT_EQ(cal().calendar()->currentIndex().row() + 1, cellOf(shown.day()).y());
    }
}

TEST_F(CalendarTest, ClickingADayPicksIt) {
    bool openAfterNonDays = false;
    whenShown([&] {
        saveScreenshot(&cal(), QStringLiteral("frmFgDate"));
        // The heading and an empty cell do nothing.
        QTest::mouseClick(cal().calendar()->horizontalHeader()->viewport(), Qt::LeftButton, {},
                          QPoint(20, 5));
        // May 2024 starts on a Wednesday and its 31st falls in row 5, so both row 1 column 0 and
        // row 6 are empty.
        clickCell(1, 0);  // 2024/05 starts on a Wednesday
        clickCell(6, 3);
        // Read while the window is still open, to show that the heading and the empty cells
        // neither closed it nor set a tag.
        openAfterNonDays = cal().isVisible() && cal().tag().isEmpty();
        const QPoint five = cellOf(5);
        clickCell(five.y(), five.x());
    });
    // True only because of the click on day 5, which also closes the window.
    EXPECT_TRUE(frmFgDate::PickDate(QStringLiteral("2024/05/20")));
    EXPECT_TRUE(openAfterNonDays);
    EXPECT_EQ(frmFgDate::DATEPICKED, QDate(2024, 5, 5));
    EXPECT_EQ(cal().dateLabel()->text(), QStringLiteral("2024/05/05"));
    EXPECT_FALSE(cal().isVisible());

    // Escape leaves without a pick; DATEPICKED keeps the last one.
    whenShown([] { QTest::keyClick(&cal(), Qt::Key_Escape); });
    EXPECT_FALSE(frmFgDate::PickDate(QStringLiteral("2023/01/01")));
    EXPECT_EQ(frmFgDate::DATEPICKED, QDate(2024, 5, 5));

    // Without a date the month shown last comes back; a text that is no date gives today.
    QString shown;
    whenShown([&] {
        shown = cal().monthTag();
        cal().findChild<QPushButton*>(QStringLiteral("cmdExit"))->click();
    });
    // With no argument, the month from the previous call, 2023/01, comes back. An empty string is
    // treated as no date and opens today.
    EXPECT_FALSE(frmFgDate::PickDate());
    EXPECT_EQ(shown, QStringLiteral("2023/01"));
    whenShown([&] {
        shown = cal().dateLabel()->text();
        cal().findChild<QPushButton*>(QStringLiteral("cmdExit"))->click();
    });
    EXPECT_FALSE(frmFgDate::PickDate(QString()));
    EXPECT_EQ(shown, QStringLiteral("2024/05/20"));
}

// Every form the date routines write opens its own day; what is no date opens today.
TEST_F(CalendarTest, OpensOnTheDateInEveryWrittenForm) {
    const struct {
        const char* calendar;
        const char* sep;
        const char* text;
        QDate expected;
    } cases[] = {
        {"YYYY/MM/DD", "/", "2024/03/09", QDate(2024, 3, 9)},
        {"YYYY/MM/DD", "/", "2024/03/09 10:00:00", QDate(2024, 3, 9)},
        {"YYYY/MM/DD", "/", "2024-03-09T10:00:00.250", QDate(2024, 3, 9)},
        {"YYYY/MM/DD", "/", "2024/3/9", QDate(2024, 3, 9)},
        {"YYYY/MM/DD", "/", "20240309", QDate(2024, 3, 9)},
        {"YYYY/MM/DD", ".", "2024.03.09", QDate(2024, 3, 9)},
        {"YY/MM/DD", "/", "24/03/09", QDate(2024, 3, 9)},
        {"YY/MM/DD", "/", "2024/03/09", QDate(2024, 3, 9)},  // as DBDateSave stores it
        {"YYMMDD", "/", "240309", QDate(2024, 3, 9)},
        {"CC/MM/DD", "/", "113/03/09", QDate(2024, 3, 9)},
        {"CC/MM/DD", "-", "113-03-09", QDate(2024, 3, 9)},
        {"CC/MM/DD", "/", "94/03/09", QDate(2005, 3, 9)},
        {"CC/MM/DD", "/", "04/03/09", QDate(1915, 3, 9)},
        {"CC/MM/DD", "/", "2010/12/31", QDate(2010, 12, 31)},  // as DBDateSave stores it
        {"CCMMDD", "/", "1130309", QDate(2024, 3, 9)},
        {"CCMMDD", "/", "940309", QDate(2005, 3, 9)},
        {"YYYY/MM", "/", "2024/03", QDate(2024, 3, 1)},
        {"yyyy-MM-dd", "/", "2024-03-09", QDate(2024, 3, 9)},
        {"dd.MM.yyyy", "/", "09.03.2024", QDate(2024, 3, 9)},
        {"MM/dd/yy", "/", "03/09/24", QDate(2024, 3, 9)},
        // No date: today (the clock says 2024/05/20).
        {"YYYY/MM/DD", "/", "2024/02/30", QDate(2024, 5, 20)},
        {"YYYY/MM/DD", "/", "2024/03/09 25:00:00", QDate(2024, 5, 20)},
        {"CC/MM/DD", "/", "113/13/01", QDate(2024, 5, 20)},
        {"YYYY/MM/DD", "/", "09/03", QDate(2024, 5, 20)},
        {"YYYY/MM/DD", "/", "abc", QDate(2024, 5, 20)},
    };
    for (const auto& c : cases) {
        // Both globals stay set after each case; resetGlobals at the end restores them for later
        // tests.
        gCalendar = QLatin1String(c.calendar);
        gDateSep = QLatin1String(c.sep);
        QString opened;
        whenShown([&] {
            opened = cal().dateLabel()->text();
            QTest::keyClick(&cal(), Qt::Key_Escape);
        });
        // CC years are the written year plus 1911, e.g. 113 gives 2024 and 04 gives 1915.
        // Four-digit years, as DBDateSave stores them, are accepted too. Impossible days, hours or
        // months and partial text open today.
        EXPECT_FALSE(frmFgDate::PickDate(QLatin1String(c.text)));
        EXPECT_EQ(opened, c.expected.toString(QStringLiteral("yyyy/MM/dd")))
            << c.calendar << " " << c.text;
    }
    resetGlobals();
}

TEST_F(CalendarTest, CloseControlEndsTheWindowAndTheNextUseStartsAgain) {
    QPointer<frmFgDate> first = &cal();
    whenShown([] { cal().close(); });
    EXPECT_FALSE(frmFgDate::PickDate(QStringLiteral("2022/02/02")));
    // The closed instance is only destroyed once deferred deletes are sent, so the QPointer is
    // checked after this call.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(frmFgDate::existing(), nullptr);
    // A fresh window shows today's month.
    EXPECT_EQ(cal().monthTag(), QStringLiteral("2024/05"));
}

}  // namespace
