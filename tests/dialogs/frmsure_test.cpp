/*
 * Drives the shared confirmation dialog the way a clerk would. Each test schedules a callback with
 * whenShown, then calls SHOWMSG, which blocks in the dialog's modal loop. The callback runs from
 * the event loop inside that loop, records what is visible and then clicks a button or closes the
 * window. Layout is checked in twips through tw and in pixels through dlg::px. Because sure()
 * returns the same instance every time, AddLine rows and the BUTTONOPTION flag carry between
 * calls, so the fixture clears the list before each test. The last test checks the flood bar of
 * the panel type the dialog is built from.
 */
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "db/connection.h"
#include "dialogs/elasticpanel.h"
#include "dialogs/flexgrid.h"
#include "dialogs/frmsure.h"
#include "tests/dialogs/dlgtest.h"

namespace {

// Every call returns the one shared instance, so state left by one test is seen by the next unless
// SetUp clears it.
frmSure& sure() {
    return frmSure::instance();
}
// Searches only the shared dialog by object name; the nested test searches its second window
// through that window's own findChild instead.
ElasticPanel* panel(const char* name) {
    return sure().findChild<ElasticPanel*>(QLatin1String(name));
}

// Snapshot taken while the dialog is open, because once SHOWMSG returns the window is hidden; the
// rectangles are in twips.
struct Seen {
    QString title;
    QRect ok, cancel, option;
    bool okShown = false, cancelShown = false, optionShown = false, msgShown = false,
         listShown = false;
    bool buttonOption = true;
};

// Opens SHOWMSG, notes what the clerk sees, then presses `press`.
template <typename Call>
bool showAndPress(const char* press, Seen& seen, Call call, const QString& shot = {}) {
    // Scheduled before call() because call() does not return until the dialog closes. The callback
    // fires from inside that modal loop, and the reference to seen stays valid because call()
    // blocks until the press.
    whenShown([&seen, press, shot] {
        frmSure& d = sure();
        seen.title = d.windowTitle();
        seen.ok = tw(button(&d, "cmdOK"));
        seen.cancel = tw(button(&d, "cmdCancel"));
        seen.option = tw(button(&d, "cmdOption"));
        seen.okShown = button(&d, "cmdOK")->isVisible();
        seen.cancelShown = button(&d, "cmdCancel")->isVisible();
        seen.optionShown = button(&d, "cmdOption")->isVisible();
        seen.msgShown = panel("ela1")->isVisible();
        seen.listShown = panel("elaList")->isVisible();
        // Read while the window is up, so it is the flag's value during the call, before the press
        // can change it.
        seen.buttonOption = d.BUTTONOPTION;
        if (!shot.isEmpty()) saveScreenshot(&d, shot);
        // The word close stands for the window frame's close control rather than a button name.
        if (QLatin1String(press) == QLatin1String("close"))
            d.close();
        else
            QTest::mouseClick(button(&d, press), Qt::LeftButton);
    });
    return call();
}

class FrmSureTest : public testing::Test {
protected:
    // AddLine rows outlive earlier calls, so each test starts with an empty list.
    void SetUp() override { sure().ClearMsgFrom(); }
    // Installs a headless host for the test's lifetime so run-error boxes are recorded instead of
    // shown; the nested test checks that none were.
    HostScope scope;
};

TEST_F(FrmSureTest, MessageOnlyGivesTwoButtonsInThirdsAndTheAnswer) {
    // OK answers true and Cancel false; the layout checks repeat after both presses.
    for (auto [press, expected] : {std::pair{"cmdOK", true}, std::pair{"cmdCancel", false}}) {
        Seen seen;
        const bool r = showAndPress(
            press, seen, [] { return sure().SHOWMSG(QStringLiteral("是否要刪除此張票券")); },
            QStringLiteral("frmSure_question"));
        EXPECT_EQ(r, expected) << press;
        EXPECT_EQ(seen.title, QStringLiteral("訊息視窗"));
        EXPECT_TRUE(seen.okShown && seen.cancelShown && !seen.optionShown && seen.msgShown);
        // With only OK and Cancel visible, they sit at 1125 and 3690 twips; the hidden option
        // button takes no slot.
        EXPECT_EQ(seen.ok.left(), 1125);
        EXPECT_EQ(seen.cancel.left(), 3690);
        EXPECT_EQ(button(&sure(), "cmdOK")->text(), QStringLiteral("確定"));
        EXPECT_EQ(button(&sure(), "cmdCancel")->text(), QStringLiteral("取消"));
        // A message with no list rows and no short flag keeps the full height of 5910 twips.
        EXPECT_EQ(sure().windowHeightTw(), 5910);
        // The dialog hides itself before SHOWMSG returns.
        EXPECT_FALSE(sure().isVisible());
    }
    // Pixels follow the twips through the one conversion.
    EXPECT_EQ(button(&sure(), "cmdOK")->x(), dlg::px(1125));
    // Cancel's rectangle of 1380 by 615 twips at (3690, 90) is converted one value at a time.
    EXPECT_EQ(button(&sure(), "cmdCancel")->geometry(),
              QRect(dlg::px(3690), dlg::px(90), dlg::px(1380), dlg::px(615)));
}

TEST_F(FrmSureTest, NoticeInEitherCaseShowsOneCentredOk) {
    // The notice mode letter is accepted in either case.
    for (const QString& mode : {QStringLiteral("N"), QStringLiteral("n")}) {
        Seen seen;
        const bool r = showAndPress(
            "cmdOK", seen,
            [&] {
                return sure().SHOWMSG(QStringLiteral("票券不存在"), QStringLiteral("注意"), mode);
            },
            QStringLiteral("frmSure_notice"));
        EXPECT_TRUE(r);
        EXPECT_EQ(seen.title, QStringLiteral("注意"));
        EXPECT_FALSE(seen.cancelShown);
        // A single centred OK: (6195 - 1440) / 2 = 2377 twips, with integer division dropping the
        // half.
        EXPECT_EQ(seen.ok.left(), (6195 - 1440) / 2);
    }
}

TEST_F(FrmSureTest, BlankMessageHidesTheMessagePanelOnly) {
    Seen seen;
    EXPECT_FALSE(
        showAndPress("cmdCancel", seen, [] { return sure().SHOWMSG(QStringLiteral("   ")); }));
    EXPECT_FALSE(seen.msgShown);
    EXPECT_TRUE(seen.okShown && seen.cancelShown);
}

TEST_F(FrmSureTest, OptionsButtonLaysOutThreeAndAnswersTrueWithButtonOption) {
    Seen seen;
    // Arguments in order are message, title, mode, no recordset, OK text, Cancel text, no short
    // window and Options text; a non-empty Options text brings up the third button.
    const auto call = [] {
        return sure().SHOWMSG(QStringLiteral("票券已兌換，要列印嗎?"), QStringLiteral("兌換"),
                              QStringLiteral("Y"), nullptr, QStringLiteral("列印"),
                              QStringLiteral("取消"), false, QStringLiteral("明細"));
    };
    EXPECT_TRUE(showAndPress("cmdOption", seen, call, QStringLiteral("frmSure_options")));
    EXPECT_TRUE(seen.optionShown);
    // The leftover width is split into three gaps: (6195 - 1440 - 1380 - 960 - 10) / 3 = 2405 / 3
    // = 801. Options therefore sits at 10, OK at 1771 and Cancel at 4012.
    const int gap = (6195 - 1440 - 1380 - 960 - 10) / 3;
    EXPECT_EQ(seen.option.left(), 10);
    EXPECT_EQ(seen.ok.left(), 10 + 960 + gap);
    EXPECT_EQ(seen.cancel.left(), 10 + 960 + 1440 + 2 * gap);
    EXPECT_EQ(button(&sure(), "cmdOK")->text(), QStringLiteral("列印"));
    EXPECT_EQ(button(&sure(), "cmdOption")->text(), QStringLiteral("明細"));
    // Options also answers true; BUTTONOPTION is what tells that answer apart from OK.
    EXPECT_TRUE(sure().BUTTONOPTION);
    // OK answers true as well; the next call starts with BUTTONOPTION false.
    EXPECT_TRUE(showAndPress("cmdOK", seen, call));
    // seen.buttonOption was read while the second window was open, so the flag is cleared when
    // each call starts, not when it returns.
    EXPECT_FALSE(seen.buttonOption);
    EXPECT_FALSE(sure().BUTTONOPTION);
    // Without an Options title the button is gone again.
    showAndPress("cmdOK", seen, [] { return sure().SHOWMSG(QStringLiteral("x")); });
    EXPECT_FALSE(seen.optionShown);
}

TEST_F(FrmSureTest, ShortWindowOnlyWithoutListRows) {
    Seen seen;
    showAndPress(
        "cmdOK", seen,
        [] {
            // The seventh argument asks for the short window, which is given only while the list
            // has no rows.
            return sure().SHOWMSG(QStringLiteral("短"), QStringLiteral("t"), QStringLiteral("N"),
                                  nullptr, QStringLiteral("確定"), QStringLiteral("取消"), true);
        },
        QStringLiteral("frmSure_short"));
    EXPECT_EQ(sure().windowHeightTw(), 4200);
    // The bar follows the window's bottom.
    EXPECT_EQ(tw(panel("elaSure")).bottom() + 1, 4200 - 510);
    // One tab-separated row is enough to bring back the full height of 5910 twips.
    sure().AddLine(QStringLiteral("票號\t狀態"));
    showAndPress("cmdOK", seen, [] {
        return sure().SHOWMSG(QStringLiteral("長"), QStringLiteral("t"), QStringLiteral("N"),
                              nullptr, QStringLiteral("確定"), QStringLiteral("取消"), true);
    });
    EXPECT_EQ(sure().windowHeightTw(), 5910);
    EXPECT_TRUE(seen.listShown);
}

TEST_F(FrmSureTest, AddLineListStaysUntilClearedAndOneCellLinesAreNotShown) {
    // Lines without a tab give a one-column list, which stays hidden.
    sure().AddLine(QStringLiteral("只有一格"));
    sure().AddLine(QStringLiteral("第二行"));
    Seen seen;
    showAndPress("cmdOK", seen, [] { return sure().SHOWMSG(QStringLiteral("m")); });
    EXPECT_FALSE(seen.listShown);
    EXPECT_EQ(sure().list()->grid()->cols(), 1);

    sure().AddLine(QStringLiteral("0000123\t已兌換\t2024/05/05"));
    EXPECT_EQ(sure().list()->grid()->cols(), 3);  // follows the last line
    // All three lines are rows, the two one-cell lines included.
    EXPECT_EQ(sure().list()->rows(), 3);
    for (int i = 0; i < 2; ++i) {  // still there on the second call
        showAndPress(
            "cmdOK", seen, [] { return sure().SHOWMSG(QStringLiteral("下列票券無法兌換")); },
            i == 0 ? QStringLiteral("frmSure_list") : QString());
        EXPECT_TRUE(seen.listShown);
        EXPECT_TRUE(seen.msgShown);
        // The message shares the body with the list.
        EXPECT_EQ(tw(panel("ela1")).height(), 4605 - 1590 - 100);
    }
    // Once ClearMsgFrom has emptied the list, the message takes the whole body again: 4605 - 100 =
    // 4505 twips.
    sure().ClearMsgFrom();
    showAndPress("cmdOK", seen, [] { return sure().SHOWMSG(QStringLiteral("m")); });
    EXPECT_FALSE(seen.listShown);
    EXPECT_EQ(tw(panel("ela1")).height(), 4605 - 100);
    EXPECT_EQ(sure().list()->rows(), 0);
}

// Each field becomes a row and each record a column.
TEST_F(FrmSureTest, RecordsetIsListedTransposed) {
    QTemporaryDir dir;
    // The shared connection gCNT gets a fresh SQLite file in a temporary folder, so no data
    // outlives the test.
    ASSERT_TRUE(gCNT.open(QStringLiteral("Provider=SQLite3;Data Source=") + dir.filePath("t.db")));
    gCNT.execute(QStringLiteral("create table t (tk_no text, state text, memo text)"));
    gCNT.execute(QStringLiteral("insert into t values ('A001', 'Y', null)"));
    // The null memo in the first record must show as an empty cell.
    gCNT.execute(QStringLiteral("insert into t values ('A002', 'N', '作廢')"));

    auto rs = gCNT.query(QStringLiteral("select * from t order by tk_no"));
    Seen seen;
    showAndPress(
        "cmdOK", seen,
        [&] {
            return sure().SHOWMSG(QStringLiteral("票券資料"), QStringLiteral("訊息視窗"),
                                  QStringLiteral("N"), rs.get());
        },
        QStringLiteral("frmSure_recordset"));
    EXPECT_TRUE(seen.listShown);
    EXPECT_TRUE(rs->eof());  // read once, left at its end
    FlexGrid* g = sure().list();
    // Three fields give three rows; one caption column plus two records give three columns.
    ASSERT_EQ(g->rows(), 3);
    ASSERT_EQ(g->grid()->cols(), 3);
    // The field names sit in the one fixed column.
    EXPECT_EQ(g->fixedCols(), 1);
    const QStringList expected[] = {
        {"tk_no", "A001", "A002"}, {"state", "Y", "N"}, {"memo", "", "作廢"}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(g->textMatrix(r, c), expected[r][c]) << r << "," << c;

    // A recordset with no records replaces the earlier list with zero rows and hides it.
    auto empty = gCNT.query(QStringLiteral("select * from t where 1 <> 1"));
    showAndPress("cmdOK", seen, [&] {
        return sure().SHOWMSG(QStringLiteral("無資料"), QStringLiteral("t"), QStringLiteral("N"),
                              empty.get());
    });
    EXPECT_FALSE(seen.listShown);
    EXPECT_EQ(g->rows(), 0);
    gCNT.close();
}

TEST_F(FrmSureTest, CloseControlAndEscapeNeverConfirm) {
    Seen seen;
    // The first call is answered with OK so that the next call shows an earlier answer does not
    // carry over.
    EXPECT_TRUE(showAndPress("cmdOK", seen, [] { return sure().SHOWMSG(QStringLiteral("a")); }));
    // The frame's close control after an earlier OK does not repeat that OK.
    EXPECT_FALSE(showAndPress("close", seen, [] { return sure().SHOWMSG(QStringLiteral("b")); }));

    bool stillOpen = false;
    whenShown([&] {
        // Escape must leave the dialog open; OK then ends the modal loop so the test can go on.
        QTest::keyClick(&sure(), Qt::Key_Escape);
        stillOpen = sure().isVisible();
        QTest::mouseClick(button(&sure(), "cmdOK"), Qt::LeftButton);
    });
    EXPECT_TRUE(sure().SHOWMSG(QStringLiteral("c")));
    EXPECT_TRUE(stillOpen);
}

TEST_F(FrmSureTest, EnterActsOnTheFocusedButton) {
    whenShown([] {
        QPushButton* cancel = button(&sure(), "cmdCancel");
        // Focus is set explicitly because Enter goes to the focused widget, and an offscreen
        // window may have none.
        EXPECT_TRUE(focusOn(cancel));
        QTest::keyClick(cancel, Qt::Key_Return);
    });
    EXPECT_FALSE(sure().SHOWMSG(QStringLiteral("Enter")));
}

TEST_F(FrmSureTest, EnterInTheListAnswersNothing) {
    sure().AddLine(QStringLiteral("0000123\t已兌換"));
    sure().AddLine(QStringLiteral("0000124\t已作廢"));
    bool openAfterEnter = false;
    whenShown([&] {
        // Cancel had the focus first, then the clerk went into the list.
        EXPECT_TRUE(focusOn(button(&sure(), "cmdCancel")));
        EXPECT_TRUE(focusOn(sure().list()));
        // Both Return and keypad Enter go to the list. No button is a default one, so neither key
        // answers and the dialog stays open until OK is clicked.
        for (auto key : {Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(sure().list(), key);
        openAfterEnter = sure().isVisible();
        QTest::mouseClick(button(&sure(), "cmdOK"), Qt::LeftButton);
    });
    EXPECT_TRUE(sure().SHOWMSG(QStringLiteral("下列票券無法兌換")));
    EXPECT_TRUE(openAfterEnter);
    for (const char* name : {"cmdOK", "cmdCancel", "cmdOption"})
        EXPECT_FALSE(button(&sure(), name)->isDefault()) << name;
}

// Events run while the dialog waits (the engine's waits do so), and one of them asks again.
TEST_F(FrmSureTest, NestedCallGetsItsOwnWindowAndLeavesTheOpenOneAlone) {
    struct {
        bool nestedAnswer = true, nestedOption = false, separate = false, outerOpen = false;
        QString nestedText, nestedTitle, outerText, outerTitle;
    } seen;
    // Runs inside the first window's loop and asks a second question from there. The inner
    // whenShown is given the outer window, so it waits for a different modal widget.
    whenShown([&] {
        frmSure* outer = &sure();
        whenShown(
            [&, outer] {
                // The active modal window must be a separate frmSure, not the shared one reused.
                auto* nested = qobject_cast<frmSure*>(QApplication::activeModalWidget());
                ASSERT_NE(nested, nullptr);
                seen.separate = nested != outer;
                seen.nestedText =
                    nested->findChild<ElasticPanel*>(QStringLiteral("elaMsg"))->caption();
                seen.nestedTitle = nested->windowTitle();
                seen.outerText = panel("elaMsg")->caption();
                seen.outerTitle = outer->windowTitle();
                saveScreenshot(nested, QStringLiteral("frmSure_nested"));
                // Options on the nested window answers its call true and sets BUTTONOPTION, which
                // is read right after that call returns.
                QTest::mouseClick(button(nested, "cmdOption"), Qt::LeftButton);
            },
            outer);
        seen.nestedAnswer = sure().SHOWMSG(QStringLiteral("第二個問題"), QStringLiteral("第二"),
                                           QStringLiteral("Y"), nullptr, QStringLiteral("確定"),
                                           QStringLiteral("取消"), false, QStringLiteral("選項"));
        seen.nestedOption = sure().BUTTONOPTION;
        // Checked after the nested call has returned; the first window stays open throughout.
        seen.outerOpen = outer->isVisible();
        // The first question still waits for its own answer.
        QTest::mouseClick(button(outer, "cmdCancel"), Qt::LeftButton);
    });
    // The outer call answers false from Cancel and ends with BUTTONOPTION false, although the
    // nested call had set it.
    EXPECT_FALSE(sure().SHOWMSG(QStringLiteral("第一個問題"), QStringLiteral("第一")));
    EXPECT_FALSE(sure().BUTTONOPTION);
    EXPECT_TRUE(seen.separate);
    EXPECT_TRUE(seen.nestedAnswer);
    EXPECT_TRUE(seen.nestedOption);
    EXPECT_TRUE(seen.outerOpen);
    EXPECT_EQ(seen.nestedText, QStringLiteral("第二個問題"));
    EXPECT_EQ(seen.nestedTitle, QStringLiteral("第二"));
    EXPECT_EQ(seen.outerText, QStringLiteral("第一個問題"));
    EXPECT_EQ(seen.outerTitle, QStringLiteral("第一"));
    // The shared dialog still shows the first question after the nested window has closed.
    EXPECT_EQ(panel("elaMsg")->caption(), QStringLiteral("第一個問題"));
    EXPECT_TRUE(scope.host.boxes().isEmpty());

    // The shared dialog is itself again for the next call.
    Seen after;
    EXPECT_TRUE(showAndPress("cmdOK", after, [] { return sure().SHOWMSG(QStringLiteral("c")); }));
}

TEST(ElasticPanelTest, FloodBarLightsItsShareFromTheLeft) {
    ElasticPanel p;
    p.resize(200, 30);
    p.setBackColor(Qt::white);
    p.setFloodColor(QColor(0, 0, 160));
    p.setCaption(QStringLiteral("已兌換"));
    // Fills the left half of the bar in the flood colour; pixels 5 in from each edge fall in the
    // filled and unfilled parts.
    p.setFloodPercent(50);
    const QImage img = p.grab().toImage();
    EXPECT_EQ(img.pixelColor(5, 3), QColor(0, 0, 160));
    EXPECT_EQ(img.pixelColor(img.width() - 5, 3), QColor(Qt::white));
    // Percentages above 100 are stored as 100.
    p.setFloodPercent(150);
    EXPECT_EQ(p.floodPercent(), 100);
}

}  // namespace
