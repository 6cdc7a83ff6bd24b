// The window and its dialogs for a screen reader, and the boxes while the engine works.
#include <QAccessible>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include "dialogs/flexgrid.h"
#include "dialogs/frmanumkey.h"
#include "dialogs/frmcode.h"
#include "dialogs/frmcombo.h"
#include "dialogs/frmfgdate.h"
#include "dialogs/frmsure.h"
#include "tests/app/window_fixture.h"

namespace {

QString spoken(QObject* o) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
    return a ? a->text(QAccessible::Name) : QString();
}

// Every widget under `root` the keyboard or the mouse can focus, without a spoken name.
QStringList unnamedFocusable(QWidget* root) {
    QStringList out;
    const auto widgets = root->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        if (w->focusPolicy() == Qt::NoFocus) continue;
        if (spoken(w).trimmed().isEmpty())
            out << root->objectName() + u'/' + QString::fromLatin1(w->metaObject()->className()) +
                       u' ' + w->objectName();
    }
    return out;
}

TEST_F(WindowTest, EveryFocusableControlHasASpokenName) {
    addType(QStringLiteral("CG"), QStringLiteral("折價券"), QStringLiteral("CG"));
    fmQV318& f = load();
    QList<QWidget*> windows{&f,
                            &frmSure::instance(),
                            &frmANumKey::instance(),
                            &frmFgDate::instance(),
                            &frmCode::instance(),
                            &frmCombo::instance()};
    for (QWidget* window : windows)
        EXPECT_EQ(unnamedFocusable(window).join(u'\n').toStdString(), std::string());

    // Boxes say their caption and are labelled by it (the label link).
    const struct {
        const char* box;
        const char* name;
        const char* label;
    } boxes[] = {
        {"txtTKDateU(0)", "回收日", "回收日:"},
        {"txtUStoreID(0)", "回收分店", "回收分店:"},
        {"txtTKRemark", "備註", "備註:"},
        {"txtDispTKType(0)", "券別", "券別:"},
        {"txtTKNo", "回收券號", "回收券號:"},
        {"txtTKDateU(1)", "回收日(查詢日)", "回收日(查詢日):"},
        {"txtUStoreID(1)", "回收分店", "回收分店:"},
        {"txtDispTKType(1)", "券別", "卷別:"},
        {"txtTKNoB", "回收起號", "回收起號:"},
        {"txtTKNoE", "回收迄號", "回收迄號:"},
    };
    for (const auto& b : boxes) {
        QLineEdit* e = box(QLatin1String(b.box));
        EXPECT_EQ(spoken(e), QString::fromUtf8(b.name)) << b.box;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(e);
        const auto labels = a->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1) << b.box;
        auto* label = qobject_cast<QLabel*>(labels.first().first->object());
        ASSERT_NE(label, nullptr) << b.box;
        EXPECT_EQ(label->text(), QString::fromUtf8(b.label)) << b.box;
        EXPECT_EQ(label->parentWidget(), e->parentWidget()) << b.box;  // on the box's page
    }
    // Buttons without words say what they do; the exit button without its access key, which
    // stays in its caption.
    const struct {
        const char* control;
        const char* name;
    } named[] = {{"cmdTKType(0)", "選擇券別"},
                 {"cmdTKNo", "以鍵盤輸入回收券號"},
                 {"cmdUStoreID(1)", "選擇回收分店"},
                 {"cmdTKNoB", "以鍵盤輸入回收起號"},
                 {"cmdTKNoE", "以鍵盤輸入回收迄號"},
                 {"cmdExit", "結束"},
                 {"fgList", "回收結果"},
                 {"optTKUse", "票券回收"}};
    for (const auto& n : named)
        EXPECT_EQ(spoken(w(QLatin1String(n.control))), QString::fromUtf8(n.name)) << n.control;
    EXPECT_EQ(w<QPushButton>(QStringLiteral("cmdExit"))->text(), QStringLiteral("&Z結束"));
    EXPECT_EQ(f.windowTitle(), QStringLiteral("fmQV318"));

    // The keypad's picture key, the calendar's arrows and grid, the lists of the dialogs.
    EXPECT_EQ(spoken(frmANumKey::instance().findChild<QWidget*>(QStringLiteral("cmdBack"))),
              QStringLiteral("退格"));
    EXPECT_EQ(spoken(frmANumKey::instance().findChild<QWidget*>(QStringLiteral("txtDisp"))),
              QStringLiteral("輸入內容"));
    EXPECT_EQ(spoken(frmFgDate::instance().prevArrow()), QStringLiteral("上個月"));
    EXPECT_EQ(spoken(frmFgDate::instance().nextArrow()), QStringLiteral("下個月"));
    EXPECT_EQ(spoken(frmFgDate::instance().calendar()), QStringLiteral("日曆"));
    EXPECT_EQ(spoken(frmSure::instance().list()), QStringLiteral("清單"));
    EXPECT_EQ(spoken(frmCode::instance().grid()), QStringLiteral("代碼清單"));
    EXPECT_EQ(spoken(frmCombo::instance().grid()), QStringLiteral("選取清單"));
}

// While a range runs, its page's boxes take no typing (what the range works on is what they
// said when it started); afterwards they take it again, and the locked boxes stay locked.
TEST_F(WindowTest, TheBoxesTakeNoTypingWhileARangeRuns) {
    constexpr int kTotal = 3000;
    addVouchers(kTotal);
    load();
    w<QTabWidget>(QStringLiteral("tabPage"))->setCurrentIndex(1);
    box(QStringLiteral("txtTKType(1)"))->setText(QStringLiteral("CG"));
    QLineEdit* from = box(QStringLiteral("txtTKNoB"));
    from->setText(QStringLiteral("A00001"));
    box(QStringLiteral("txtTKNoE"))->setText(QStringLiteral("A03000"));
    bool typed = false;
    QStringList during;
    QObject::connect(&win->form(), &VoucherForm::rangeProgress, win.get(),
                     [&](qint64 done, qint64 total) {
                         if (typed || done == 0 || done >= total) return;
                         typed = true;
                         for (const char* name : {"txtTKNoB", "txtTKNoE", "txtTKDateU(1)"}) {
                             QLineEdit* b = box(QLatin1String(name));
                             b->setFocus();
                             b->end(false);
                             QTest::keyClicks(b, QStringLiteral("99"));
                             during << b->text();
                         }
                         win->form().requestStop();
                     });
    QTest::mouseClick(w(QStringLiteral("cmdExec")), Qt::LeftButton);
    ASSERT_TRUE(typed);
    EXPECT_EQ(during, (QStringList{"A00001", "A03000", "2024/05/20"}));
    EXPECT_EQ(win->form().txtTKNoB, QStringLiteral("A00001"));

    EXPECT_FALSE(from->isReadOnly());
    from->setFocus();
    from->end(false);
    QTest::keyClicks(from, QStringLiteral("9"));
    EXPECT_EQ(from->text(), QStringLiteral("A000019"));
    EXPECT_TRUE(box(QStringLiteral("txtUStoreID(1)"))->isReadOnly());
}

// The boxes' colours belong to the boxes: the context menu of a yellow box is a menu's colour.
TEST_F(WindowTest, ATextBoxsContextMenuKeepsItsOwnColours) {
    load();
    const QColor yellow(255, 255, 192), grey(224, 224, 224);
    auto centre = [](QWidget* w) {
        return w->grab().toImage().pixelColor(w->width() / 2, w->height() - 4);
    };
    QLineEdit* remark = box(QStringLiteral("txtTKRemark"));
    EXPECT_EQ(centre(remark), yellow);
    EXPECT_EQ(centre(box(QStringLiteral("txtUStoreID(0)"))), grey);
    std::unique_ptr<QMenu> menu(remark->createStandardContextMenu());
    ASSERT_EQ(menu->parent(), remark);  // what makes the box's style sheet reach it
    menu->adjustSize();
    const QImage image = menu->grab().toImage();
    int taken = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == yellow) ++taken;
    EXPECT_EQ(taken, 0);
}

}  // namespace
