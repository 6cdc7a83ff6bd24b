/*
 * Tests the helpers programs use on their forms. DispElaMsg lights a status panel and beeps,
 * ClearInputBoxes and SetInputColors act on input widgets, LoadFormCaptions relabels or hides
 * widgets from a caption file, and SetFormCenter places a form. HostScope installs a headless UI
 * host that counts beeps and boxes, and removes it again. Form builds a named widget tree shared
 * by the form tests, and CaptionFileTest writes caption files in the code page next to a temporary
 * program path.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QWidget>

#include "core/globals.h"
#include "platform/codepage.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "suite/formservices.h"
#include "suite/statusline.h"
#include "tests/support/testsupport.h"

namespace {

// Installs the headless host for its lifetime and removes it in the destructor, so a failed
// expectation cannot leave it installed for later tests.
class HostScope {
public:
    HostScope() { setUiHost(&host); }
    ~HostScope() { setUiHost(nullptr); }
    HeadlessUiHost host;
};

// Notes when the panel lit up and went dark again.
class TimedPanel final : public StatusPanel {
public:
    void setCaption(const QString& t) override { m_caption = t; }
    QString caption() const override { return m_caption; }
    // Records every percent with the time since clock started, so the test can measure how long
    // the panel stayed lit.
    void setFloodPercent(int p) override {
        m_flood = p;
        floods.append(p);
        stamps.append(clock.elapsed());
    }
    int floodPercent() const override { return m_flood; }
    QElapsedTimer clock;
    QList<int> floods;
    QList<qint64> stamps;

private:
    QString m_caption;
    int m_flood = 0;
};

// For each beep count the panel gets the caption and goes to 100 then 0 at least 195 ms apart
// (stamps 0 and 201 would pass), and the host counts that many beeps. A negative count gives none.
// Without a count two beeps sound; without a panel one box naming DispElaMsg is shown.
TEST(DispElaMsgTest, LightsThePanelWithBeepsFor200Ms) {
    for (const auto& [beeps, expected] :
         {std::pair{2, 2}, std::pair{0, 0}, std::pair{-1, 0}, std::pair{3, 3}}) {
        HostScope scope;
        TimedPanel panel;
        panel.clock.start();
        DispElaMsg(&panel, QStringLiteral("票券已兌換"), beeps);
        EXPECT_EQ(panel.caption(), QStringLiteral("票券已兌換"));
        EXPECT_EQ(panel.floods, QList<int>({100, 0}));
        EXPECT_GE(panel.stamps[1] - panel.stamps[0], 195);
        EXPECT_EQ(scope.host.beeps, expected);
    }
    HostScope scope;
    RecordingStatusPanel rec;
    DispElaMsg(&rec, QStringLiteral("x"));
    EXPECT_EQ(scope.host.beeps, 2);  // two by default
    EXPECT_EQ(rec.captions, QList<QString>({"x"}));

    DispElaMsg(nullptr, QStringLiteral("x"));
    ASSERT_EQ(scope.host.boxes().size(), 1);
    EXPECT_TRUE(scope.host.boxes()[0].contains(QStringLiteral("DispElaMsg")));
}

// w is declared first, so it exists before the member initialisers below call add; every child is
// owned by w and deleted with it.
struct Form {
    QWidget w;
    QLineEdit* txtNo = add<QLineEdit>("txtNo");
    QLineEdit* txtMemo = add<QLineEdit>("txtMemo");
    QComboBox* cboEdit = add<QComboBox>("cboEdit");
    QComboBox* cboList = add<QComboBox>("cboList");
    QLabel* lblName = add<QLabel>("lblName");
    QPushButton* cmdOK = add<QPushButton>("cmdOK");
    // Names with parentheses stand for control-array members; captionKey turns cmdUStoreID(1) into
    // the caption key cmdUStoreID1.
    QPushButton* cmdStore0 = add<QPushButton>("cmdUStoreID(0)");
    QPushButton* cmdStore1 = add<QPushButton>("cmdUStoreID(1)");
    QGroupBox* fraRange = add<QGroupBox>("fraRange");
    QCheckBox* chkAll = add<QCheckBox>("chkAll");
    QRadioButton* optOne = add<QRadioButton>("optOne");

    Form() {
        w.setObjectName(QStringLiteral("fmTest"));
        w.setWindowTitle(QStringLiteral("原標題"));
        txtNo->setText(QStringLiteral("123"));
        txtMemo->setText(QStringLiteral("memo"));
        cboEdit->setEditable(true);
        cboEdit->setCurrentText(QStringLiteral("free"));
        cboList->addItems({QStringLiteral("A"), QStringLiteral("B")});
        cboList->setCurrentIndex(1);
        lblName->setText(QStringLiteral("名稱"));
        cmdOK->setText(QStringLiteral("確定"));
        fraRange->setTitle(QStringLiteral("範圍"));
        chkAll->setText(QStringLiteral("全部"));
        w.resize(300, 200);
    }
    template <typename T>
    T* add(const char* name) {
        auto* c = new T(&w);
        c->setObjectName(QLatin1String(name));
        return c;
    }
};

// Line edits and editable combo boxes are emptied. A list-only combo box keeps its choice, labels
// keep their text, and no text property is added to the combo box.
TEST(FormServicesTest, ClearInputBoxesEmptiesTextAndFreeComboBoxes) {
    Form f;
    ClearInputBoxes(&f.w);
    EXPECT_EQ(f.txtNo->text(), QString());
    EXPECT_EQ(f.txtMemo->text(), QString());
    EXPECT_EQ(f.cboEdit->currentText(), QString());
    EXPECT_EQ(f.cboList->currentText(), QStringLiteral("B"));  // list-only keeps its choice
    EXPECT_EQ(f.lblName->text(), QStringLiteral("名稱"));
    EXPECT_FALSE(f.cboList->dynamicPropertyNames().contains("text"));
}

// A widget without a tab stop becomes read-only with a grey (224, 224, 224) background. Tab-stop
// widgets become editable and enabled with a (255, 255, 192) one, even if they were read-only or
// disabled before. The form is shown so grab paints real pixels.
TEST(FormServicesTest, SetInputColorsFollowsTheTabStop) {
    Form f;
    f.txtNo->setFocusPolicy(Qt::ClickFocus);  // no tab stop
    f.txtMemo->setReadOnly(true);
    f.cboEdit->setEnabled(false);
    f.optOne->setEnabled(false);
    f.w.show();
    SetInputColors(&f.w);
    EXPECT_TRUE(f.txtNo->isReadOnly());
    EXPECT_FALSE(f.txtMemo->isReadOnly());
    EXPECT_TRUE(f.cboEdit->isEnabled());
    EXPECT_TRUE(f.optOne->isEnabled());
    auto inside = [](QWidget* w) {
        return w->grab().toImage().pixelColor(w->width() / 2, w->height() / 2);
    };
    EXPECT_EQ(inside(f.txtNo), QColor(224, 224, 224));
    EXPECT_EQ(inside(f.txtMemo), QColor(255, 255, 192));
    // Applying twice keeps one colour rule.
    SetInputColors(&f.w);
    EXPECT_EQ(f.txtMemo->styleSheet().count(QStringLiteral("background-color")), 1);
}

// The caption file is written next to the program path set here. gCaptionFile is reset before and
// after each test so the default file name applies.
class CaptionFileTest : public testing::Test {
protected:
    void SetUp() override {
        sysinfo::setProgramPath(m_dir.filePath(QStringLiteral("QV318")));
        gCaptionFile.clear();
    }
    void TearDown() override {
        sysinfo::setProgramPath(QString());
        gCaptionFile.clear();
    }
    void write(const QString& name, const QString& text) {
        testsupport::writeBytes(m_dir.filePath(name), CodePage::encode(text));
    }
    QTemporaryDir m_dir;
    HostScope scope;
};

// Only the section named after the form applies. frmCaption sets the window title, _X_ hides a
// widget, and other values relabel buttons, frames and check boxes. Line edits can be hidden but
// not relabelled, combo boxes are left alone, and cmdUStoreID1 reaches only the second array
// member. The form is shown so visibility can be checked.
TEST_F(CaptionFileTest, RelabelsAndHidesByPrefix) {
    write(QStringLiteral("Caption.txt"),
          QStringLiteral("[fmTest]\r\nfrmCaption=票券兌換作業\r\nlblName=_X_\r\ncmdOK=存檔\r\n"
                         "cmdUStoreID1=第二家\r\nfraRange=號碼範圍\r\nchkAll=_X_\r\n"
                         "cboList=_X_\r\ntxtNo=_X_\r\ntxtMemo=不理會\r\n[other]\r\ncmdOK=錯\r\n"));
    Form f;
    f.w.show();
    LoadFormCaptions(&f.w);
    EXPECT_EQ(f.w.windowTitle(), QStringLiteral("票券兌換作業"));
    EXPECT_FALSE(f.lblName->isVisible());
    EXPECT_EQ(f.cmdOK->text(), QStringLiteral("存檔"));
    EXPECT_EQ(f.cmdStore0->text(), QString());
    EXPECT_EQ(f.cmdStore1->text(), QStringLiteral("第二家"));
    EXPECT_EQ(f.fraRange->title(), QStringLiteral("號碼範圍"));
    EXPECT_FALSE(f.chkAll->isVisible());
    EXPECT_TRUE(f.cboList->isVisible());  // combo boxes are not relabelled
    EXPECT_FALSE(f.txtNo->isVisible());
    EXPECT_EQ(f.txtMemo->text(), QStringLiteral("memo"));
    EXPECT_TRUE(scope.host.boxes().isEmpty());
}

// With gCaptionFile empty only Caption.txt is read, so Site.ini is ignored and nothing is
// reported; once gCaptionFile names Site.ini, it is read.
TEST_F(CaptionFileTest, NamedFileOrNoneAtAll) {
    write(QStringLiteral("Site.ini"), QStringLiteral("[fmTest]\r\ncmdOK=好\r\n"));
    Form f;
    LoadFormCaptions(&f.w);  // no Caption.txt: nothing changes, nothing is reported
    EXPECT_EQ(f.cmdOK->text(), QStringLiteral("確定"));
    EXPECT_EQ(f.w.windowTitle(), QStringLiteral("原標題"));
    EXPECT_TRUE(scope.host.boxes().isEmpty());
    gCaptionFile = QStringLiteral("Site.ini");
    LoadFormCaptions(&f.w);
    EXPECT_EQ(f.cmdOK->text(), QStringLiteral("好"));
    EXPECT_EQ(captionKey(QStringLiteral("cmdAlpha(31)")), QStringLiteral("cmdAlpha31"));
}

// The form is centred on the host's screen with 25 pixels taken from the height; for example, a
// 400x300 form on a 1024x768 screen lands at (312, 221).
TEST(FormPlacementTest, CentreLeavesRoomForTheTaskBar) {
    QWidget w;
    w.resize(400, 300);
    SetFormCenter(&w);
    const QSize s = uiHost().screenSize();
    EXPECT_EQ(w.pos(), QPoint((s.width() - 400) / 2, (s.height() - 300 - 25) / 2));
}

}  // namespace
