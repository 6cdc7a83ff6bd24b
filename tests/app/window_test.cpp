/*
 * Widget tests of the fmQV318 voucher window, using the WindowTest fixture. load() builds and
 * shows the window; w and box find controls by object name; focused() names the focused control;
 * host records messages, answers and the busy pointer; db adds and reads tk_i rows. In the fixture
 * the date is 2024/05/20, the store is S09 and the user is clerk01. The tests cover the start-up
 * state, placement by dpi, focus order, redeeming by number and by range, the F8 pickers, date
 * checks and confirming before exit. They also cover the options each update right gives and the
 * headquarters mode.
 */
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <cmath>

#include "dialogs/elasticpanel.h"
#include "dialogs/flexgrid.h"
#include "dialogs/frmcode.h"
#include "dialogs/frmcombo.h"
#include "dialogs/frmfgdate.h"
#include "tests/app/window_fixture.h"

namespace {

TEST_F(WindowTest, StartsAsDesignedInAStore) {
    // Store parameters. The window shows the host upper-cased and reads TKQHQCheck Y and
    // TKQHQCheckSync N as check on, bring-in-line off.
    SetParamValue(QStringLiteral("TKQHQIP"), QStringLiteral("hq.example"));
    SetParamValue(QStringLiteral("TKFixedLens"), QStringLiteral("8"));
    SetParamValue(QStringLiteral("TKQHQCheck"), QStringLiteral("Y"));
    SetParamValue(QStringLiteral("TKQHQCheckSync"), QStringLiteral("N"));
    fmQV318& f = load();

    EXPECT_EQ(f.form().HQHostIP, QStringLiteral("HQ.EXAMPLE"));
    EXPECT_EQ(f.form().HQLinkTag, QStringLiteral("QHQ "));
    EXPECT_EQ(f.form().FixedLen, 8);
    EXPECT_TRUE(f.form().hqCheck.enabled);
    EXPECT_FALSE(f.form().hqCheck.bringInLine);
    EXPECT_FALSE(f.form().hqCheck.required);
    EXPECT_EQ(f.form().OpMode, VoucherForm::Redeem);
    EXPECT_TRUE(w<QRadioButton>(QStringLiteral("optTKUse"))->isChecked());

    // Both pages start with the fixture's date and store; in a store the store box is read-only
    // and its picker button is hidden.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(box(QStringLiteral("txtTKDateU(%1)").arg(i))->text(),
                  QStringLiteral("2024/05/20"));
        EXPECT_EQ(box(QStringLiteral("txtUStoreID(%1)").arg(i))->text(), QStringLiteral("S09"));
        EXPECT_FALSE(w(QStringLiteral("cmdUStoreID(%1)").arg(i))->isVisible());
        EXPECT_TRUE(box(QStringLiteral("txtUStoreID(%1)").arg(i))->isReadOnly());
    }
    EXPECT_TRUE(w(QStringLiteral("cmdTKNo"))->isVisible());
    EXPECT_FALSE(box(QStringLiteral("txtTKNo"))->isReadOnly());
    EXPECT_EQ(f.form().page[0].txtUStoreID, QStringLiteral("S09"));
    EXPECT_EQ(f.form().page[1].txtTKDateU, QStringLiteral("2024/05/20"));

    // No type codes: the first page starts with the discount voucher, the second empty.
    EXPECT_EQ(box(QStringLiteral("txtTKType(0)"))->text(), QStringLiteral("CG"));
    EXPECT_EQ(box(QStringLiteral("txtDispTKType(0)"))->text(), QStringLiteral("CG"));
    EXPECT_EQ(box(QStringLiteral("txtTKDscp(0)"))->text(), QStringLiteral("折價券"));
    EXPECT_EQ(box(QStringLiteral("txtTKType(1)"))->text(), QString());

    EXPECT_TRUE(w(QStringLiteral("optCancel"))->isVisible());
    EXPECT_TRUE(w(QStringLiteral("optTKVoid"))->isVisible());
    EXPECT_FALSE(w(QStringLiteral("optDelete"))->isVisible());

    auto* grid = w<FlexGrid>(QStringLiteral("fgList"));
    // Twelve columns with no rows. Column 10 carries the per-line message and column 11 is hidden.
    EXPECT_EQ(grid->model()->columnCount(), 12);
    EXPECT_EQ(grid->model()->rowCount(), 0);
    EXPECT_EQ(grid->model()->headerData(10, Qt::Horizontal).toString(), QStringLiteral("作業訊息"));
    EXPECT_TRUE(grid->isColumnHidden(11));
    EXPECT_FALSE(grid->isColumnHidden(10));

    EXPECT_EQ(w<QLabel>(QStringLiteral("lblStatus"))->text(), QStringLiteral("clerk01"));
    EXPECT_EQ(w<QLabel>(QStringLiteral("lblMode"))->text(), QString());
    EXPECT_EQ(w<QLabel>(QStringLiteral("lblHead(2)"))->text(), QStringLiteral("2024/05/20"));
    // Only the start of the tooltip is checked: it begins with V.
    EXPECT_TRUE(w<QLabel>(QStringLiteral("lblHead(1)"))->toolTip().startsWith(u'V'));
    EXPECT_EQ(w<QTabWidget>(QStringLiteral("tabPage"))->currentIndex(), 0);
    EXPECT_TRUE(host.shown.isEmpty());

    saveScreenshot(&f, QStringLiteral("fmQV318"));
}

// The design is in twips and lands in pixels by the screen's logical dpi: 15 twips a pixel
// at 96 dpi, 10 at 144. Field labels end 45 twips before their box, at least 1800 wide.
TEST_F(WindowTest, ControlsSitWhereDesignedAtTheScreensDpi) {
    // A UI host whose logical dpi the loop sets, so one window can be built at 96 and at 144 dpi.
    class DpiHost : public HeadlessUiHost {
    public:
        double dpi = 96;
        double logicalDpi() const override { return dpi; }
    };
    const struct {
        const char* name;
        // Design rectangle in twips; 1440 twips make an inch.
        QRect twips;  // relative to the control's container
    } controls[] = {
        {"elaHead", {0, 0, 12330, 495}},          {"lblHead(1)", {2790, 45, 6600, 420}},
        {"optCancel", {4536, 510, 1605, 525}},    {"tabPage", {75, 1080, 12090, 3450}},
        {"txtTKNo", {3630, 2220, 3300, 375}},     {"lbl回收券號:", {1785, 2220, 1800, 375}},
        {"txtTKType(1)", {8220, 1170, 750, 375}}, {"lbl回收日(查詢日):", {1800, 180, 1875, 375}},
        {"cmdExec", {9270, 1950, 1485, 645}},     {"fgList", {120, 4620, 12000, 3945}},
        {"elaSBar", {0, 8640, 12330, 555}},       {"elaMsg", {1725, 105, 7440, 360}},
        {"cmdExit", {10890, 60, 1320, 450}},
    };
    for (const double dpi : {96.0, 144.0}) {
        DpiHost scaled;
        scaled.dpi = dpi;
        // The host must be set before the window is built, since the window takes its pixel sizes
        // when it is constructed.
        setUiHost(&scaled);
        // Rounds twips * dpi / 1440. For width 12330 that is 822 px at 96 dpi and 1233 at 144; for
        // height 9195 it is 613 px at 96 dpi and 919.5, rounded to 920, at 144.
        const auto px = [dpi](int twips) { return int(std::lround(twips * dpi / 1440)); };
        fmQV318 f;
        EXPECT_EQ(f.size(), QSize(px(12330), px(9195))) << dpi;
        for (const auto& c : controls) {
            const QWidget* control = f.findChild<QWidget*>(QString::fromUtf8(c.name));
            ASSERT_NE(control, nullptr) << c.name;
            const QRect& t = c.twips;
            EXPECT_EQ(control->geometry(),
                      QRect(px(t.x()), px(t.y()), px(t.width()), px(t.height())))
                << c.name << " at " << dpi << " dpi";
        }
    }
    // Restores the fixture's host for the tests that follow.
    setUiHost(&host);
}

TEST_F(WindowTest, TypingANumberAndEnterRedeemsIt) {
    db.addVoucher(QStringLiteral("CG"), QStringLiteral("A00001"));
    load();
    QLineEdit* no = box(QStringLiteral("txtTKNo"));
    no->setFocus();
    QTest::keyClicks(no, QStringLiteral("A00001"));
    QTest::keyClick(no, Qt::Key_Return);

    // The redeem writes the store and the date into the voucher's row.
    EXPECT_EQ(db.row(QStringLiteral("CG"), QStringLiteral("A00001"), {"UStoreID", "TKDateU"}),
              QStringList({"S09", "2024/05/20"}));
    const GridModel& grid = win->form().fgList;
    ASSERT_EQ(grid.rows(), 1);
    // The grid line holds its 1-based line number, the voucher number in column 2 and the outcome
    // in column 10.
    EXPECT_EQ(grid.text(0, 0), QStringLiteral("1"));
    EXPECT_EQ(grid.text(0, 2), QStringLiteral("A00001"));
    EXPECT_EQ(grid.text(0, 10), QStringLiteral("票券回收"));
    EXPECT_EQ(focused(), QStringLiteral("txtTKNo"));
    // Focus stays on the number box with its text selected, so the next number typed replaces it.
    EXPECT_EQ(no->selectedText(), QStringLiteral("A00001"));
    // Buttons come back once the voucher is done.
    EXPECT_TRUE(w(QStringLiteral("cmdExit"))->isEnabled());
    EXPECT_FALSE(host.busyPointer);

    // The same number again is refused in the grid, not in the database.
    QTest::keyClick(no, Qt::Key_Return);
    ASSERT_EQ(grid.rows(), 2);
    EXPECT_EQ(grid.text(1, 10), QStringLiteral("已使用，不可重複回收"));
}

// The number and remark boxes take what tk_i holds, no more; a tab that gets into the
// remark anyway (pasted) is refused with a notice, not written.
TEST_F(WindowTest, BoxesTakeWhatTheColumnsHold) {
    db.addVoucher(QStringLiteral("CG"), QStringLiteral("A00001"));
    load();
    for (const char* name : {"txtTKNo", "txtTKNoB", "txtTKNoE", "txtTKRemark"}) {
        QLineEdit* b = box(QString::fromLatin1(name));
        // The remark box holds 100 characters and each number box 30. Typing five more than that
        // leaves exactly the limit.
        const int width = b == box(QStringLiteral("txtTKRemark")) ? 100 : 30;
        b->setFocus();
        QTest::keyClicks(b, QString(width + 5, u'7'));
        EXPECT_EQ(b->text().size(), width) << name;
        b->clear();
    }
    // setText gets past the typing path, which is how a pasted tab reaches the remark.
    box(QStringLiteral("txtTKRemark"))->setText(QStringLiteral("a\tb"));
    QLineEdit* no = box(QStringLiteral("txtTKNo"));
    no->setFocus();
    QTest::keyClicks(no, QStringLiteral("A00001"));
    QTest::keyClick(no, Qt::Key_Return);
    EXPECT_EQ(host.messages(),
              QStringList{QStringLiteral("備註說明不可含有 Tab、換行等控制字元，請重新輸入")});
    // The refused redeem left the row's store empty.
    EXPECT_EQ(db.row(QStringLiteral("CG"), QStringLiteral("A00001"), {"UStoreID"}),
              QStringList{""});
}

TEST_F(WindowTest, EnterAndArrowsWalkTheDesignedOrder) {
    load();
    auto* tabs = w<QTabWidget>(QStringLiteral("tabPage"));
    // Each case puts focus on from, presses key on the given page and expects to reach to.
    const struct {
        int page;
        const char* from;
        Qt::Key key;
        const char* to;
    } cases[] = {
        // Store boxes, description and display code are no tab stops; the picker
        // buttons are hidden in a store; the hidden code box is skipped.
        {0, "txtTKDateU(0)", Qt::Key_Return, "txtTKRemark"},
        {0, "txtTKRemark", Qt::Key_Down, "cmdTKType(0)"},
        {0, "txtTKRemark", Qt::Key_Up, "txtTKDateU(0)"},
        {0, "txtTKDateU(0)", Qt::Key_Up, "optTKUse"},
        {0, "txtUStoreID(0)", Qt::Key_Return, "txtTKRemark"},
        {0, "txtUStoreID(0)", Qt::Key_Up, "txtTKDateU(0)"},
        {1, "txtTKDateU(1)", Qt::Key_Return, "txtTKNoB"},
        {1, "txtTKNoB", Qt::Key_Return, "cmdTKType(1)"},
        {1, "txtTKNoB", Qt::Key_Up, "txtTKDateU(1)"},
        {1, "txtDispTKType(1)", Qt::Key_Up, "cmdTKNoB"},
        {1, "txtTKNoE", Qt::Key_Down, "cmdTKNoE"},
        {1, "txtUStoreID(1)", Qt::Key_Down, "cmdTKNoB"},
    };
    for (const auto& c : cases) {
        tabs->setCurrentIndex(c.page);
        QWidget* from = w(QLatin1String(c.from));
        from->setFocus();
        QTest::keyClick(from, c.key);
        EXPECT_EQ(focused(), QLatin1String(c.to)) << c.from << " key " << c.key;
    }

    // Tab from the keypad button: exit, the selected option only, then round to the top.
    tabs->setCurrentIndex(0);
    QStringList walk;
    w(QStringLiteral("cmdTKNo"))->setFocus();
    // Four Tab presses from the keypad button give exit, the checked option, then the first two
    // boxes of page 0.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(win->focusWidget(), Qt::Key_Tab);
        walk << focused();
    }
    EXPECT_EQ(walk, QStringList({"cmdExit", "optTKUse", "txtTKDateU(0)", "txtTKRemark"}));
    // On the second page the start button follows the options.
    tabs->setCurrentIndex(1);
    w(QStringLiteral("optTKUse"))->setFocus();
    QTest::keyClick(win->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focused(), QStringLiteral("cmdExec"));
    QTest::keyClick(win->focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(focused(), QStringLiteral("optTKUse"));
}

TEST_F(WindowTest, F8OpensTheStorePickerTheTypePickerAndTheCalendar) {
    // The display code is given with spaces around it, and the picker later shows it trimmed as
    // G1. The second type has no display code.
    addType(QStringLiteral("GIFT"), QStringLiteral("禮券"), QStringLiteral(" G1 "));
    addType(QStringLiteral("NOPC"), QStringLiteral("無顯示碼"), QString());
    // Stores are added out of order; the picker lists them as S01, S02, S03.
    addStore(QStringLiteral("S02"), QStringLiteral("1"), 2);
    addStore(QStringLiteral("S01"), QStringLiteral("1"), 1);
    addStore(QStringLiteral("S03"), QStringLiteral("2"), 1);
    load();
    // Type codes exist: no default type.
    EXPECT_EQ(box(QStringLiteral("txtTKType(0)"))->text(), QString());

    // Store picker: F8 works in the read-only box although its button is hidden.
    QLineEdit* store = box(QStringLiteral("txtUStoreID(0)"));
    store->setFocus();
    QStringList listed;
    whenShown([&] {
        FlexGrid* g = frmCombo::instance().grid();
        // Row 0 of textMatrix is skipped because, as the calendar cell search below also relies
        // on, grid row r is textMatrix row r + 1.
        for (int r = 1; r < g->rows(); ++r) listed << g->textMatrix(r, 0);
        // Model row 2 is textMatrix row 3, which is S03.
        const QRect cell = g->visualRect(g->grid()->index(2, 0));
        // The click comes from whenShown, which runs once the picker shows, so the F8 call below
        // returns with the pick made.
        QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, cell.center());
    });
    QTest::keyClick(store, Qt::Key_F8);
    EXPECT_EQ(listed, QStringList({"S01", "S02", "S03"}));
    EXPECT_EQ(store->text(), QStringLiteral("S03"));
    EXPECT_EQ(win->form().page[0].txtUStoreID, QStringLiteral("S03"));

    // Type picker on the second page: three boxes filled, then on to the next control.
    w<QTabWidget>(QStringLiteral("tabPage"))->setCurrentIndex(1);
    QLineEdit* disp = box(QStringLiteral("txtDispTKType(1)"));
    disp->setFocus();
    whenShown([&] {
        FlexGrid* g = frmCode::instance().grid();
        const QRect cell = g->visualRect(g->grid()->index(0, 0));
        // Model row 0 here gives GIFT; its picked values fill the type, description and display
        // boxes, then focus moves on to the date box.
        QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, cell.center());
    });
    QTest::keyClick(disp, Qt::Key_F8);
    EXPECT_EQ(box(QStringLiteral("txtTKType(1)"))->text(), QStringLiteral("GIFT"));
    EXPECT_EQ(box(QStringLiteral("txtTKDscp(1)"))->text(), QStringLiteral("禮券"));
    EXPECT_EQ(disp->text(), QStringLiteral("G1"));
    EXPECT_EQ(win->form().page[1].txtTKType, QStringLiteral("GIFT"));
    EXPECT_EQ(focused(), QStringLiteral("txtTKDateU(1)"));

    // A type whose display code is empty leaves nothing stale behind it: ProgCode is read.
    disp->setFocus();
    whenShown([&] {
        FlexGrid* g = frmCode::instance().grid();
        // Model row 1 gives NOPC; the display box empties instead of keeping the G1 left from the
        // first pick.
        const QRect cell = g->visualRect(g->grid()->index(1, 0));
        QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, cell.center());
    });
    QTest::keyClick(disp, Qt::Key_F8);
    EXPECT_EQ(box(QStringLiteral("txtTKType(1)"))->text(), QStringLiteral("NOPC"));
    EXPECT_EQ(disp->text(), QString());

    // Calendar: F8 opens it on the box's month, a picked day comes back in display form.
    QLineEdit* date = box(QStringLiteral("txtTKDateU(1)"));
    date->setText(QStringLiteral("2024/03/10"));
    date->setFocus();
    QString month;
    whenShown([&] {
        frmFgDate& cal = frmFgDate::instance();
        month = cal.monthTag();
        FlexGrid* g = cal.calendar();
        // Finds the cell reading 5 in the March grid and clicks its model cell, row r - 1.
        for (int r = 1; r < g->rows(); ++r)
            for (int c = 0; c < 7; ++c)
                if (g->textMatrix(r, c).trimmed() == QStringLiteral("5")) {
                    const QRect cell = g->visualRect(g->grid()->index(r - 1, c));
                    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, cell.center());
                    return;
                }
    });
    QTest::keyClick(date, Qt::Key_F8);
    EXPECT_EQ(month, QStringLiteral("2024/03"));
    EXPECT_EQ(date->text(), QStringLiteral("2024/03/05"));

    // Double-click on a box that holds no date: today's month, and leaving keeps the text.
    date->setText(QStringLiteral("xx"));
    whenShown([&] {
        month = frmFgDate::instance().monthTag();
        QTest::keyClick(&frmFgDate::instance(), Qt::Key_Escape);
    });
    QTest::mouseDClick(date, Qt::LeftButton);
    // The box holds no date, so the calendar opens on the fixture's month, and Esc leaves the text
    // as it was.
    EXPECT_EQ(month, QStringLiteral("2024/05"));
    EXPECT_EQ(date->text(), QStringLiteral("xx"));
}

TEST_F(WindowTest, TheDateBoxIsCheckedWhenLeft) {
    load();
    QLineEdit* date = box(QStringLiteral("txtTKDateU(0)"));
    date->setFocus();
    date->setText(QStringLiteral("20240601"));
    QTest::keyClick(date, Qt::Key_Return);
    // Lets posted events run before focus and text are read.
    QCoreApplication::processEvents();
    // Eight digits are taken as a date and shown as 2024/06/01.
    EXPECT_EQ(date->text(), QStringLiteral("2024/06/01"));
    EXPECT_EQ(win->form().page[0].txtTKDateU, QStringLiteral("2024/06/01"));
    EXPECT_EQ(focused(), QStringLiteral("txtTKRemark"));

    date->setFocus();
    date->setText(QStringLiteral("2024/13/45"));
    QTest::keyClick(date, Qt::Key_Return);
    QCoreApplication::processEvents();
    // An impossible date keeps the focus in the box, selects the text and puts the error on the
    // status line.
    EXPECT_EQ(focused(), QStringLiteral("txtTKDateU(0)"));
    EXPECT_EQ(date->selectedText(), QStringLiteral("2024/13/45"));
    EXPECT_EQ(w<ElasticPanel>(QStringLiteral("elaMsg"))->caption(), QStringLiteral("日期格式錯誤"));

    // Leaving for the exit button does not check; a click on the status line empties it.
    w(QStringLiteral("cmdExit"))->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(focused(), QStringLiteral("cmdExit"));
    QTest::mouseClick(w(QStringLiteral("elaMsg")), Qt::LeftButton);
    EXPECT_EQ(w<ElasticPanel>(QStringLiteral("elaMsg"))->caption(), QString());
}

TEST_F(WindowTest, ALongRangeShowsProgressAndStopsOnEsc) {
    constexpr int kTotal = 5000;
    // 5000 vouchers, A00001 to A05000, all unused, redeemed as one range from page 1.
    addVouchers(kTotal);
    load();
    w<QTabWidget>(QStringLiteral("tabPage"))->setCurrentIndex(1);
    box(QStringLiteral("txtTKType(1)"))->setText(QStringLiteral("CG"));
    box(QStringLiteral("txtTKNoB"))->setText(QStringLiteral("A00001"));
    box(QStringLiteral("txtTKNoE"))->setText(QStringLiteral("A05000"));

    auto* panel = w<ElasticPanel>(QStringLiteral("elaMsg"));
    struct Seen {
        qint64 done = -1;
        int flood = -1;
        QString caption;
        bool stopShown = false, execEnabled = true, exitEnabled = true, busyPointer = false;
    } seen;
    bool pressed = false;
    // Acts on the first progress report strictly between start and end. It takes a snapshot of the
    // panel and the buttons, then posts an Esc that arrives when the range next lets events run.
    QObject::connect(&win->form(), &VoucherForm::rangeProgress, win.get(),
                     [&](qint64 done, qint64 total) {
                         if (pressed || done == 0 || done >= total) return;
                         pressed = true;
                         seen = {done,
                                 panel->floodPercent(),
                                 panel->caption(),
                                 w(QStringLiteral("cmdStop"))->isVisible(),
                                 w(QStringLiteral("cmdExec"))->isEnabled(),
                                 w(QStringLiteral("cmdExit"))->isEnabled(),
                                 host.busyPointer};
                         // The clerk's Esc arrives while events run inside the range.
                         QTimer::singleShot(0, win.get(), [&] {
                             QTest::keyClick(win->focusWidget() ? win->focusWidget() : win.get(),
                                             Qt::Key_Escape);
                         });
                     });
    QTest::mouseClick(w(QStringLiteral("cmdExec")), Qt::LeftButton);

    ASSERT_TRUE(pressed) << "the range ran without letting events in";
    EXPECT_GT(seen.done, 0);
    // The flood is the integer percentage; at 250 of 5000 done it is 5.
    EXPECT_EQ(seen.flood, int(seen.done * 100 / kTotal));
    EXPECT_EQ(seen.caption,
              QStringLiteral("批次處理中 %1 / %2 張，按 Esc 停止").arg(seen.done).arg(kTotal));
    EXPECT_TRUE(seen.stopShown);
    EXPECT_FALSE(seen.execEnabled);
    EXPECT_TRUE(seen.exitEnabled);  // leaving stops the range first
    EXPECT_TRUE(seen.busyPointer);

    // The voucher in hand finished; nothing after it was touched.
    const int lines = win->form().fgList.rows();
    // The voucher being worked on when Esc arrived is finished, so the grid can hold more lines
    // than the snapshot's count, but never all 5000.
    EXPECT_GE(lines, seen.done);
    EXPECT_LT(lines, kTotal);
    // Each grid line matches one row now set to S09, and every other row is still unused.
    EXPECT_EQ(db.count(QStringLiteral("select count(*) from tk_i where ustoreid = 'S09'")), lines);
    EXPECT_EQ(
        db.count(QStringLiteral("select count(*) from tk_i where ustoreid = 'S09' and "
                                "tkno > (select max(tkno) from tk_i where ustoreid = 'S09')")),
        0);
    EXPECT_EQ(db.count(QStringLiteral("select count(*) from tk_i where ustoreid = ''")),
              kTotal - lines);
    // Vouchers go in number order, so the last line is A plus the line count in five digits; 1234
    // lines end at A01234.
    EXPECT_EQ(win->form().fgList.text(lines - 1, 2),
              QStringLiteral("A%1").arg(lines, 5, 10, QLatin1Char('0')));
    EXPECT_EQ(panel->caption(), QStringLiteral("已停止：已處理 %1 / %2 張").arg(lines).arg(kTotal));
    EXPECT_EQ(panel->floodPercent(), 0);
    EXPECT_FALSE(w(QStringLiteral("cmdStop"))->isVisible());
    EXPECT_TRUE(w(QStringLiteral("cmdExec"))->isEnabled());
    EXPECT_FALSE(host.busyPointer);
    EXPECT_TRUE(host.messages().isEmpty());

    // The next range runs to its end and says so.
    box(QStringLiteral("txtTKNoB"))->setText(QStringLiteral("A04990"));
    box(QStringLiteral("txtTKNoE"))->setText(QStringLiteral("A05000"));
    // Disarms the progress slot so this range runs without an Esc.
    pressed = true;
    QTest::mouseClick(w(QStringLiteral("cmdExec")), Qt::LeftButton);
    // A04990 to A05000 inclusive is 11 vouchers.
    EXPECT_EQ(panel->caption(), QStringLiteral("批次作業結束：已處理 11 / 11 張"));
    // The start button had the focus and has it again.
    EXPECT_EQ(focused(), QStringLiteral("cmdExec"));
    saveScreenshot(win.get(), QStringLiteral("fmQV318_range"));
    EXPECT_EQ(win->form().fgList.rows(), lines + 11);
}

TEST_F(WindowTest, LeavingAndClosingAskFirst) {
    db.addVoucher(QStringLiteral("CG"), QStringLiteral("A00001"));
    load();
    int ended = -1;
    QObject::connect(win.get(), &fmQV318::programEnd, [&](int code) { ended = code; });
    QLineEdit* no = box(QStringLiteral("txtTKNo"));
    no->setText(QStringLiteral("A00001"));
    QTest::keyClick(no, Qt::Key_Return);
    ASSERT_EQ(win->form().fgList.rows(), 1);
    auto* panel = w<ElasticPanel>(QStringLiteral("elaMsg"));

    // No keeps everything, the grid included; both ways empty the status line first.
    for (const bool byFrame : {false, true}) {
        panel->setCaption(QStringLiteral("舊訊息"));
        host.msgAnswers = {false};
        if (byFrame)
            EXPECT_FALSE(win->close());
        else
            QTest::mouseClick(w(QStringLiteral("cmdExit")), Qt::LeftButton);
        EXPECT_TRUE(win->isVisible());
        EXPECT_EQ(panel->caption(), QString());
        EXPECT_EQ(win->form().fgList.rows(), 1);
        EXPECT_EQ(ended, -1);
    }
    ASSERT_EQ(host.yesNoBoxes(), QStringList({"確定要離開嗎?", "確定要離開嗎?"}));
    EXPECT_EQ(host.shown.last().icon, MsgIcon::Information);
    EXPECT_EQ(host.shown.last().title, QStringLiteral("QV318"));

    host.msgAnswers = {true};
    // Yes lets the close go through and emits programEnd with 0.
    EXPECT_TRUE(win->close());
    EXPECT_EQ(ended, 0);

    // Through the exit button (access key Z).
    ended = -1;
    load();
    QObject::connect(win.get(), &fmQV318::programEnd, [&](int code) { ended = code; });
    host.msgAnswers = {true};
    box(QStringLiteral("txtTKRemark"))->setFocus();
    QTest::keyClick(win->focusWidget(), Qt::Key_Z, Qt::AltModifier);
    // The access key presses the button, which clicks when its animation ends.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ended == 0; }));
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(win->isVisible());
}

TEST_F(WindowTest, OptionsFollowTheUpdateRight) {
    // With update right N, only the redeem option shows.
    gUFlag = QStringLiteral("N");
    load();
    EXPECT_TRUE(w(QStringLiteral("optTKUse"))->isVisible());
    EXPECT_FALSE(w(QStringLiteral("optCancel"))->isVisible());
    EXPECT_FALSE(w(QStringLiteral("optTKVoid"))->isVisible());
    EXPECT_FALSE(w(QStringLiteral("optDelete"))->isVisible());
    saveScreenshot(win.get(), QStringLiteral("fmQV318_clerk"));

    gUFlag = QStringLiteral("Y");
    load();
    const struct {
        const char* name;
        int mode;
    } options[] = {{"optCancel", VoucherForm::CancelRedeem},
                   {"optTKVoid", VoucherForm::Void},
                   {"optTKUse", VoucherForm::Redeem}};
    // With update right Y, clicking each option sets its mode; redeem comes last, so the window
    // ends in its start mode.
    for (const auto& o : options) {
        QTest::mouseClick(w(QLatin1String(o.name)), Qt::LeftButton);
        EXPECT_EQ(win->form().OpMode, o.mode) << o.name;
    }
}

TEST_F(WindowTest, AtHeadquartersTheStoreIsPicked) {
    // This APID runs the window as headquarters: the store boxes start empty and can be picked.
    gAPID = QStringLiteral("qhq");
    db.addVoucher(QStringLiteral("CG"), QStringLiteral("A00001"));
    load();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(box(QStringLiteral("txtUStoreID(%1)").arg(i))->text(), QString());
        // isHidden reads the button's own flag; isVisible would be false for page 1, which is not
        // the current tab.
        EXPECT_FALSE(w(QStringLiteral("cmdUStoreID(%1)").arg(i))->isHidden());
    }
    EXPECT_FALSE(w(QStringLiteral("cmdTKNo"))->isVisible());
    // The button is in the order now.
    box(QStringLiteral("txtTKDateU(0)"))->setFocus();
    QTest::keyClick(win->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(focused(), QStringLiteral("cmdUStoreID(0)"));

    QLineEdit* no = box(QStringLiteral("txtTKNo"));
    no->setText(QStringLiteral("A00001"));
    QTest::keyClick(no, Qt::Key_Return);
    // Redeeming with no store picked is refused with a message, and no grid line is added.
    EXPECT_EQ(host.messages(), QStringList({"回收票券時，一定要指定回收的分店"}));
    EXPECT_EQ(win->form().fgList.rows(), 0);
    saveScreenshot(win.get(), QStringLiteral("fmQV318_hq"));
}

}  // namespace
