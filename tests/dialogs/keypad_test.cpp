/*
 * Drives the shared alphanumeric keypad dialog the same way. runPad schedules a callback with
 * whenShown, then an entry point (ShowInput, ShowInput2 or EnterPWD) blocks in the modal loop. The
 * callback records the title, message, echo mode and position, clicks keypad buttons by object
 * name and ends with Enter, Exit or the physical Return key. The entry points return true on
 * confirm and false on leave, and only a confirm writes the display into the caller's string. The
 * last test installs WidgetUiHost and checks that its message and input calls reach these same
 * shared dialogs.
 */
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include "dialogs/elasticpanel.h"
#include "dialogs/frmanumkey.h"
#include "tests/dialogs/dlgtest.h"

namespace {

frmANumKey& pad() {
    return frmANumKey::instance();
}

void press(const QString& name) {
    // Buttons are found by object name, such as cmdNum(3); a missing one fails the test and
    // nothing is clicked.
    auto* b = pad().findChild<QPushButton*>(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
}

struct Seen {
    QString title, message, display;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    bool displayFocused = false;
    QPoint pos;
};

// Opens an entry point, presses the keys, notes what the window showed, then ends with
// `last` ("cmdEnter", "cmdExit" or "Return" on the physical keyboard).
template <typename Call>
bool runPad(const QStringList& keys, const QString& last, Seen& seen, Call call,
            const QString& shot = {}) {
    // The keys and the ending are copied into the callback. seen is taken by reference and stays
    // valid because call() blocks until the window closes.
    whenShown([=, &seen] {
        seen.title = pad().windowTitle();
        seen.message = pad().findChild<ElasticPanel*>(QStringLiteral("elaMsg"))->caption();
        seen.echo = pad().display()->echoMode();
        // Position, title and echo mode are read before any key, so they show how the window
        // opened.
        seen.pos = pad().pos();
        for (const QString& k : keys) press(k);
        seen.display = pad().display()->text();
        // After mouse clicks on the keys, the display must still hold the focus so that keyboard
        // typing keeps working.
        seen.displayFocused = pad().focusWidget() == pad().display();
        if (!shot.isEmpty()) saveScreenshot(&pad(), shot);
        if (last == QLatin1String("Return"))
            QTest::keyClick(pad().display(), Qt::Key_Return);
        else
            press(last);
    });
    return call();
}

TEST(KeypadTest, KeysAppendTheirCaptions) {
    struct Case {
        QStringList keys;
        QString expected;
    } cases[] = {
        {{"cmdAlpha(1)"}, "A"},
        {{"cmdAlpha(26)", "cmdAlpha(27)", "cmdAlpha(31)"}, "Z%+"},
        {{"cmdAlpha(28)", "cmdAlpha(29)", "cmdAlpha(30)"}, "/.-"},
        {{"cmdNum(1)", "cmdNum(10)", "cmdNum(9)"}, "1009"},
        {{"cmdBack"}, ""},  // backspace on empty
        {{"cmdNum(7)", "cmdNum(8)", "cmdBack"}, "7"},
        {{"cmdNum(7)", "cmdDel", "cmdNum(0)"}, "0"},
    };
    // Each case starts from the word unchanged, so any result shows the display replaced it.
    // cmdNum(10) types 0, cmdBack drops the last character and does nothing on an empty display,
    // and cmdDel empties the whole display.
    for (const Case& c : cases) {
        QString text = QStringLiteral("unchanged");
        Seen seen;
        EXPECT_TRUE(runPad(c.keys, "cmdEnter", seen, [&] { return pad().ShowInput(text); }));
        EXPECT_EQ(text, c.expected) << c.keys.join(' ').toStdString();
        EXPECT_TRUE(seen.displayFocused);
    }
}

TEST(KeypadTest, ConfirmLeaveAndPhysicalEnter) {
    Seen seen;
    QString text = QStringLiteral("old");
    EXPECT_TRUE(runPad(
        {}, "cmdEnter", seen, [&] { return pad().ShowInput(text); }, QStringLiteral("frmANumKey")));
    EXPECT_EQ(text, QString());  // confirming an empty display empties the variable
    EXPECT_EQ(seen.title, QStringLiteral("英文數字輸入視窗"));
    EXPECT_EQ(seen.message, QString());

    text = QStringLiteral("old");
    // Exit returns false and leaves the variable as it was.
    EXPECT_FALSE(runPad({"cmdNum(5)"}, "cmdExit", seen, [&] { return pad().ShowInput(text); }));
    EXPECT_EQ(text, QStringLiteral("old"));

    // The second argument fills the display first: 12 plus the key 4 gives 124, confirmed with
    // Return on the keyboard.
    EXPECT_TRUE(runPad({"cmdNum(4)"}, "Return", seen,
                       [&] { return pad().ShowInput(text, QStringLiteral("12")); }));
    EXPECT_EQ(text, QStringLiteral("124"));
    EXPECT_FALSE(pad().isVisible());

    // Typing on the keyboard inserts at the caret.
    whenShown([] {
        // The caret goes after the a of ab, so typing x gives axb; keypad Enter confirms the same
        // way Return does.
        pad().display()->setCursorPosition(1);
        QTest::keyClicks(pad().display(), QStringLiteral("x"));
        QTest::keyClick(pad().display(), Qt::Key_Enter);
    });
    EXPECT_TRUE(pad().ShowInput(text, QStringLiteral("ab")));
    EXPECT_EQ(text, QStringLiteral("axb"));
}

TEST(KeypadTest, BottomRightAboveTheTaskBar) {
    Seen seen;
    QString text;
    runPad({}, "cmdExit", seen, [&] { return pad().ShowInput(text); });
    // By its frame: title bar and borders included.
    const QSize screen = uiHost().screenSize();
    const QSize frame = pad().frameGeometry().size();
    // The frame's bottom-right corner sits at the screen's right edge, dlg::px(375) above the
    // screen's bottom.
    EXPECT_EQ(seen.pos, QPoint(screen.width() - frame.width(),
                               screen.height() - frame.height() - dlg::px(375)));
    // The client area, without the frame, is 10530 by 6015 twips.
    EXPECT_EQ(pad().size(), QSize(dlg::px(10530), dlg::px(6015)));
}

TEST(KeypadTest, ShowInput2RemovesCardSentinelsAndShowsTheHeader) {
    const struct {
        QString typed, expected;
    } cases[] = {
        {";12345?", "12345"}, {";?", ";?"}, {"1234?", "1234?"}, {";1234", ";1234"}, {";A?", "A"}};
    // The leading semicolon and trailing question mark are removed only when both are present with
    // something between them. So ;12345? gives 12345, while ;? and strings missing either mark
    // stay as typed.
    for (const auto& c : cases) {
        QString text;
        Seen seen;
        EXPECT_TRUE(runPad({}, "cmdEnter", seen, [&] {
            return pad().ShowInput2(text, QStringLiteral("請刷卡"), c.typed);
        }));
        EXPECT_EQ(text, c.expected) << c.typed.toStdString();
        // The header becomes both the window title and the message.
        EXPECT_EQ(seen.title, QStringLiteral("請刷卡"));
        EXPECT_EQ(seen.message, QStringLiteral("請刷卡"));
        EXPECT_EQ(pad().display()->font().pointSizeF(), 24);
    }
    QString text;
    Seen seen;
    // With an empty header the default title comes back and the message is empty.
    runPad({}, "cmdExit", seen, [&] { return pad().ShowInput2(text, QString()); });
    EXPECT_EQ(seen.title, QStringLiteral("英文數字輸入視窗"));
    EXPECT_EQ(seen.message, QString());
}

TEST(KeypadTest, PasswordIsMaskedAndDoesNotOutliveItsCall) {
    QString pwd;
    Seen seen;
    // The letter key cmdAlpha(19) and the digit 1 give S1, and the display is masked while typing.
    EXPECT_TRUE(runPad(
        {"cmdAlpha(19)", "cmdNum(1)"}, "cmdEnter", seen, [&] { return pad().EnterPWD(pwd); },
        QStringLiteral("frmANumKey_password")));
    EXPECT_EQ(pwd, QStringLiteral("S1"));
    EXPECT_EQ(seen.title, QStringLiteral("密碼輸入視窗"));
    EXPECT_EQ(seen.message, QStringLiteral("請輸入密碼.."));
    EXPECT_EQ(seen.echo, QLineEdit::Password);
    EXPECT_EQ(pad().display()->text(), QString());  // nothing left in the hidden window
    EXPECT_EQ(pad().display()->displayText(), QString());

    // Leaving the password window leaves nothing behind either.
    EXPECT_FALSE(runPad({"cmdNum(9)"}, "cmdExit", seen, [&] { return pad().EnterPWD(pwd); }));
    EXPECT_EQ(pad().display()->text(), QString());

    QString plain;
    // A plain input afterwards is back to normal echo and the default title, so the password
    // settings do not carry over.
    EXPECT_TRUE(runPad({"cmdNum(2)"}, "cmdEnter", seen, [&] { return pad().ShowInput(plain); }));
    EXPECT_EQ(seen.echo, QLineEdit::Normal);
    EXPECT_EQ(seen.display, QStringLiteral("2"));
    EXPECT_EQ(seen.title, QStringLiteral("英文數字輸入視窗"));
    EXPECT_EQ(seen.message, QString());
}

TEST(KeypadTest, EscapeDoesNotLeave) {
    bool open = false;
    QString text = QStringLiteral("keep");
    whenShown([&] {
        // Escape leaves the window open and the text untouched; Exit then ends the call with
        // false.
        QTest::keyClick(pad().display(), Qt::Key_Escape);
        open = pad().isVisible();
        press(QStringLiteral("cmdExit"));
    });
    EXPECT_FALSE(pad().ShowInput(text));
    EXPECT_TRUE(open);
    EXPECT_EQ(text, QStringLiteral("keep"));
}

}  // namespace

#include "dialogs/frmsure.h"
#include "dialogs/widgetuihost.h"

namespace {

// WidgetUiHost sends showMsg to the shared frmSure and showInput to the shared keypad. The
// installed host is removed at the end so later tests do not use it.
TEST(WidgetUiHostTest, RoutesToTheSharedDialogs) {
    WidgetUiHost host;
    setUiHost(&host);
    whenShown([] { QTest::mouseClick(button(&frmSure::instance(), "cmdCancel"), Qt::LeftButton); });
    EXPECT_FALSE(uiHost().showMsg(question(QStringLiteral("是否要刪除此張票券"))));
    EXPECT_EQ(frmSure::instance().windowTitle(), QStringLiteral("訊息視窗"));

    QString text;
    whenShown([] {
        press(QStringLiteral("cmdNum(3)"));
        press(QStringLiteral("cmdEnter"));
    });
    // The second argument is the starting text: A plus the key 3 gives A3.
    EXPECT_TRUE(uiHost().showInput(text, QStringLiteral("A")));
    EXPECT_EQ(text, QStringLiteral("A3"));
    // The screen size comes from the primary screen's full geometry.
    EXPECT_EQ(uiHost().screenSize(), QGuiApplication::primaryScreen()->geometry().size());
    setUiHost(nullptr);
}

}  // namespace
