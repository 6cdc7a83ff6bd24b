#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "dialogs/elasticpanel.h"
#include "dialogs/flexgrid.h"
#include "dialogs/frmcode.h"
#include "dialogs/frmcombo.h"
#include "dialogs/frmfgdate.h"
#include "tests/app/window_fixture.h"

namespace {

TEST_F(WindowTest, StartsAsDesignedInAStore) {
    SetParamValue(QStringLiteral("TKQHQIP"), QStringLiteral("hq.example"));
    SetParamValue(QStringLiteral("TKFixedLens"), QStringLiteral("8"));
    fmQV318& f = load();

    EXPECT_EQ(f.form().HQHostIP, QStringLiteral("HQ.EXAMPLE"));
    EXPECT_EQ(f.form().HQLinkTag, QStringLiteral("QHQ "));
    EXPECT_EQ(f.form().FixedLen, 8);
    EXPECT_EQ(f.form().OpMode, VoucherForm::Redeem);
    EXPECT_TRUE(w<QRadioButton>(QStringLiteral("optTKUse"))->isChecked());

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
    EXPECT_EQ(grid->model()->columnCount(), 12);
    EXPECT_EQ(grid->model()->rowCount(), 0);
    EXPECT_EQ(grid->model()->headerData(10, Qt::Horizontal).toString(), QStringLiteral("作業訊息"));
    EXPECT_TRUE(grid->isColumnHidden(11));
    EXPECT_FALSE(grid->isColumnHidden(10));

    EXPECT_EQ(w<QLabel>(QStringLiteral("lblStatus"))->text(), QStringLiteral("clerk01"));
    EXPECT_EQ(w<QLabel>(QStringLiteral("lblMode"))->text(), QString());
    EXPECT_EQ(w<QLabel>(QStringLiteral("lblHead(2)"))->text(), QStringLiteral("2024/05/20"));
    EXPECT_TRUE(w<QLabel>(QStringLiteral("lblHead(1)"))->toolTip().startsWith(u'V'));
    EXPECT_EQ(w<QTabWidget>(QStringLiteral("tabPage"))->currentIndex(), 0);
    EXPECT_TRUE(host.shown.isEmpty());

    saveScreenshot(&f, QStringLiteral("fmQV318"));
}

TEST_F(WindowTest, TypingANumberAndEnterRedeemsIt) {
    db.addVoucher(QStringLiteral("CG"), QStringLiteral("A00001"));
    load();
    QLineEdit* no = box(QStringLiteral("txtTKNo"));
    no->setFocus();
    QTest::keyClicks(no, QStringLiteral("A00001"));
    QTest::keyClick(no, Qt::Key_Return);

    EXPECT_EQ(db.row(QStringLiteral("CG"), QStringLiteral("A00001"), {"UStoreID", "TKDateU"}),
              QStringList({"S09", "2024/05/20"}));
    const GridModel& grid = win->form().fgList;
    ASSERT_EQ(grid.rows(), 1);
    EXPECT_EQ(grid.text(0, 0), QStringLiteral("1"));
    EXPECT_EQ(grid.text(0, 2), QStringLiteral("A00001"));
    EXPECT_EQ(grid.text(0, 10), QStringLiteral("票券回收"));
    EXPECT_EQ(focused(), QStringLiteral("txtTKNo"));
    EXPECT_EQ(no->selectedText(), QStringLiteral("A00001"));
    // Buttons come back once the voucher is done.
    EXPECT_TRUE(w(QStringLiteral("cmdExit"))->isEnabled());
    EXPECT_FALSE(host.busyPointer);

    // The same number again is refused in the grid, not in the database.
    QTest::keyClick(no, Qt::Key_Return);
    ASSERT_EQ(grid.rows(), 2);
    EXPECT_EQ(grid.text(1, 10), QStringLiteral("已使用，不可重複回收"));
}

TEST_F(WindowTest, EnterAndArrowsWalkTheDesignedOrder) {
    load();
    auto* tabs = w<QTabWidget>(QStringLiteral("tabPage"));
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
    addType(QStringLiteral("GIFT"), QStringLiteral("禮券"), QStringLiteral(" G1 "));
    addType(QStringLiteral("NOPC"), QStringLiteral("無顯示碼"), QString());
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
        for (int r = 1; r < g->rows(); ++r) listed << g->textMatrix(r, 0);
        const QRect cell = g->visualRect(g->grid()->index(2, 0));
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
    EXPECT_EQ(month, QStringLiteral("2024/05"));
    EXPECT_EQ(date->text(), QStringLiteral("xx"));
}

TEST_F(WindowTest, TheDateBoxIsCheckedWhenLeft) {
    load();
    QLineEdit* date = box(QStringLiteral("txtTKDateU(0)"));
    date->setFocus();
    date->setText(QStringLiteral("20240601"));
    QTest::keyClick(date, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(date->text(), QStringLiteral("2024/06/01"));
    EXPECT_EQ(win->form().page[0].txtTKDateU, QStringLiteral("2024/06/01"));
    EXPECT_EQ(focused(), QStringLiteral("txtTKRemark"));

    date->setFocus();
    date->setText(QStringLiteral("2024/13/45"));
    QTest::keyClick(date, Qt::Key_Return);
    QCoreApplication::processEvents();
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

}  // namespace
