#include <QAccessible>
#include <QTest>

#include "dialogs/elasticpanel.h"
#include "dialogs/frmanumkey.h"
#include "dialogs/frmsure.h"
#include "platform/placement.h"
#include "tests/dialogs/dlgtest.h"

namespace {

using placement::Anchor;

// Frames of the size given (client plus title bar and borders) against a 1280 x 800 screen.
TEST(PlacementTest, TheFrameGoesByTheRuleThenInsideTheAvailableArea) {
    const QRect screen(0, 0, 1280, 800);
    const struct {
        const char* name;
        Anchor anchor;
        QSize frame;
        QRect area;
        QPoint expected;
    } cases[] = {
        // The keypad at 1x with a 21 px title bar: its frame's bottom 25 px above the edge.
        {"bottom right", Anchor::BottomRight, {706, 426}, screen, {574, 349}},
        // A task bar taller than the room the rule leaves: the frame sits on it.
        {"task bar 60 px", Anchor::BottomRight, {706, 426}, {0, 0, 1280, 740}, {574, 314}},
        // A frame taller than the area starts at its top, so its title bar stays reachable.
        {"too tall", Anchor::BottomRight, {1237, 941}, {0, 0, 1280, 760}, {43, 0}},
        {"too tall, bar on top", Anchor::BottomRight, {1237, 941}, {0, 30, 1280, 770}, {43, 30}},
        {"too wide, bar at the left",
         Anchor::BottomRight,
         {1300, 400},
         {40, 0, 1240, 800},
         {40, 375}},
        {"centre", Anchor::Center, {417, 415}, screen, {431, 180}},
        {"centre, task bar on top", Anchor::Center, {417, 415}, {0, 200, 1280, 600}, {431, 200}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(placement::framePos(c.anchor, c.frame, screen, c.area, 25), c.expected) << c.name;
}

// A small screen with a task bar at its foot, as 1280 x 800 at 1.5x offers it to the program.
class SmallScreenHost : public HeadlessUiHost {
public:
    QSize screenSize() const override { return {853, 533}; }
    QRect availableArea() const override { return {0, 0, 853, 500}; }
};

TEST(PlacementTest, KeypadAndMessageDialogStayInsideTheAvailableArea) {
    SmallScreenHost host;
    setUiHost(&host);
    QRect keypad;
    whenShown([&] {
        keypad = frmANumKey::instance().frameGeometry();
        QTest::mouseClick(button(&frmANumKey::instance(), "cmdExit"), Qt::LeftButton);
    });
    QString text;
    frmANumKey::instance().ShowInput(text);
    EXPECT_TRUE(host.availableArea().contains(keypad)) << keypad.y() << " " << keypad.height();
    EXPECT_EQ(keypad.right(), 852);
    EXPECT_EQ(keypad.bottom(), 499);  // the rule's 25 px above the edge would be under the bar

    QRect sure;
    QString title;
    QAccessibleInterface* message = nullptr;
    QString spoken;
    whenShown([&] {
        frmSure& d = frmSure::instance();
        sure = d.frameGeometry();
        title = d.windowTitle();
        message = QAccessible::queryAccessibleInterface(d.findChild<ElasticPanel*>("elaMsg"));
        spoken = message ? message->text(QAccessible::Name) : QString();
        QTest::mouseClick(button(&d, "cmdOK"), Qt::LeftButton);
    });
    frmSure::instance().SHOWMSG(QStringLiteral("票券不存在"), QString(), QStringLiteral("N"));
    EXPECT_TRUE(host.availableArea().contains(sure));
    EXPECT_EQ(sure.left(), (853 - sure.width()) / 2);
    // An empty title stays empty: not the program's name in its place.
    EXPECT_TRUE(title.trimmed().isEmpty());
    EXPECT_FALSE(title.isEmpty());
    EXPECT_EQ(spoken, QStringLiteral("票券不存在"));
    setUiHost(nullptr);
}

}  // namespace
