// The window with headquarters going away, as the clerk sees it: the mode label, the closing
// notice of a kept link, a range that headquarters stops, the notice under a closing link.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>

#include "dialogs/elasticpanel.h"
#include "dialogs/frmsure.h"
#include "dialogs/widgetuihost.h"
#include "tests/app/window_fixture.h"
#include "tests/voucher/scripted_hq.h"

namespace {

const QString kForwarded = QStringLiteral("成功修改票券記錄");
const QString kUnreachable = QStringLiteral("無法連線到總部系統主機");
const QString kConnected = QStringLiteral("Connected.  ");

class WindowHqTest : public WindowTest {
protected:
    // The window, forwarding to the scripted headquarters.
    fmQV318& loadForwarding() {
        fmQV318& f = load();
        f.form().HQHostIP = QStringLiteral("127.0.0.1");
        f.form().HQPort = hq.port();
        return f;
    }
    void redeem(const QString& number) {
        QLineEdit* no = box(QStringLiteral("txtTKNo"));
        no->setText(number);
        QTest::keyClick(no, Qt::Key_Return);
    }
    QString mode() const { return w<QLabel>(QStringLiteral("lblMode"))->text(); }
    bool linkClosed() {
        return QTest::qWaitFor(
            [&] { return win->form().Winsock1.state() == QAbstractSocket::UnconnectedState; });
    }

    ScriptedHq hq;
};

// A link kept for the clerk's next voucher when headquarters shuts down: nothing was asked
// of it, so no box; the link closes and the mode label no longer says "Connected.". The next
// voucher finds headquarters gone and says so once.
TEST_F(WindowHqTest, AClosingNoticeOnTheKeptLinkIsQuiet) {
    for (const char* no : {"A00001", "A00002"})
        db.addVoucher(QStringLiteral("CG"), QLatin1String(no));
    loadForwarding();
    EXPECT_EQ(mode(), QString());
    redeem(QStringLiteral("A00001"));
    EXPECT_EQ(host.messages(), QStringList{kForwarded});
    EXPECT_EQ(mode(), kConnected);
    ASSERT_EQ(win->form().Winsock1.state(), QAbstractSocket::ConnectedState);

    hq.shutDown();
    ASSERT_TRUE(linkClosed());
    EXPECT_EQ(host.boxes(), QStringList());
    EXPECT_EQ(mode(), QString());

    redeem(QStringLiteral("A00002"));
    EXPECT_EQ(host.messages(), (QStringList{kForwarded, kUnreachable}));
    EXPECT_EQ(host.boxes(), QStringList());
    EXPECT_EQ(mode(), QString());
    EXPECT_EQ(win->form().outbox.count(), 1);
}

// A statement that crosses headquarters' shutdown gets the closing notice for its answer:
// that is its failure, told once by the notice the engine always gives.
TEST_F(WindowHqTest, AClosingNoticeUnderAStatementIsThatStatementsFailureToldOnce) {
    db.addVoucher(QStringLiteral("CG"), QStringLiteral("A00001"));
    loadForwarding();
    hq.mode = ScriptedHq::ClosingNotice;
    redeem(QStringLiteral("A00001"));
    EXPECT_EQ(host.messages(), QStringList{kUnreachable});
    EXPECT_EQ(host.boxes(), QStringList());
    EXPECT_EQ(mode(), QString());
    EXPECT_EQ(db.row(QStringLiteral("CG"), QStringLiteral("A00001"), {"UStoreID"}),
              QStringList{"S09"});
    EXPECT_EQ(win->form().outbox.count(), 1);
}

// A range that headquarters stops: while its notice is up the progress counts the voucher in
// hand; afterwards the status line says that the range stopped and why, cut with "…" where
// the band of waiting changes takes its room, whole in its tooltip.
TEST_F(WindowHqTest, ARangeHeadquartersStopsSaysWhyAndCountsTheVoucherInHand) {
    constexpr int kTotal = 40;
    addVouchers(kTotal);
    loadForwarding();
    hq.onStatement = [&](const QString&) {
        if (hq.statements.size() == 2) hq.mode = ScriptedHq::ClosingNotice;
    };
    auto* panel = w<ElasticPanel>(QStringLiteral("elaMsg"));
    QString progressAtNotice;
    host.onShowMsg = [&](const ShowMsgRequest& r) {
        if (r.msg == kUnreachable) progressAtNotice = panel->caption();
    };
    w<QTabWidget>(QStringLiteral("tabPage"))->setCurrentIndex(1);
    box(QStringLiteral("txtTKType(1)"))->setText(QStringLiteral("CG"));
    box(QStringLiteral("txtTKNoB"))->setText(QStringLiteral("A00001"));
    box(QStringLiteral("txtTKNoE"))->setText(QStringLiteral("A00040"));
    QTest::mouseClick(w(QStringLiteral("cmdExec")), Qt::LeftButton);

    EXPECT_EQ(host.messages(), (QStringList{kForwarded, kUnreachable}));
    EXPECT_EQ(host.boxes(), QStringList());
    EXPECT_EQ(win->form().fgList.rows(), 2);
    EXPECT_EQ(progressAtNotice, QStringLiteral("批次處理中 2 / 40 張，按 Esc 停止"));
    const QString stopped =
        QStringLiteral("批次作業中止：無法連線到總部系統主機，已處理 2 / 40 張");
    EXPECT_EQ(panel->caption(), stopped);
    EXPECT_EQ(mode(), QString());

    // The change that did not reach headquarters waits; its band takes room from the line.
    auto* band = w<QLabel>(QStringLiteral("lblOutbox"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return band->isVisible(); }));
    EXPECT_EQ(band->text(), QStringLiteral("待傳總部: 1"));
    EXPECT_LE(panel->geometry().right(), band->geometry().left());
    EXPECT_TRUE(panel->shownCaption().endsWith(QChar(0x2026)))
        << panel->shownCaption().toStdString();
    EXPECT_TRUE(stopped.startsWith(panel->shownCaption().chopped(1)));
    EXPECT_EQ(panel->toolTip(), stopped);
    saveScreenshot(win.get(), QStringLiteral("fmQV318_hq_gone"));

    // A short text fits again and takes its tooltip away.
    QTest::mouseClick(panel, Qt::LeftButton);
    EXPECT_EQ(panel->shownCaption(), QString());
    EXPECT_EQ(panel->toolTip(), QString());
}

// The notice of a forwarded voucher on the real message box, headquarters shutting down while
// it is up: no box comes over it and it keeps its text.
TEST_F(WindowHqTest, TheNoticeStaysWholeWhileHeadquartersCloses) {
    WidgetUiHost real;
    setUiHost(&real);
    db.addVoucher(QStringLiteral("CG"), QStringLiteral("A00001"));
    loadForwarding();
    // A box that would come over the notice is recorded and closed.
    QStringList over;
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* t : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<QMessageBox*>(t); m && m->isVisible()) {
                over << m->text();
                m->close();
            }
    });
    closer.start();
    QString caption;
    QImage painted;
    whenShown([&] {
        frmSure& notice = frmSure::instance();
        hq.shutDown();
        EXPECT_TRUE(linkClosed());
        QCoreApplication::processEvents();
        auto* text = notice.findChild<ElasticPanel*>(QStringLiteral("elaMsg"));
        caption = text->caption();
        painted = text->grab().toImage();
        saveScreenshot(&notice, QStringLiteral("frmSure_hq_closing"));
        QTest::mouseClick(button(&notice, "cmdOK"), Qt::LeftButton);
    });
    redeem(QStringLiteral("A00001"));
    setUiHost(&host);
    EXPECT_EQ(over, QStringList());
    EXPECT_EQ(caption, kForwarded);
    // Text painted: dark pixels on the light panel.
    int dark = 0;
    for (int y = 0; y < painted.height(); ++y)
        for (int x = 0; x < painted.width(); ++x)
            if (QColor(painted.pixel(x, y)).lightness() < 100) ++dark;
    EXPECT_GT(dark, 50);
    EXPECT_EQ(mode(), QString());
}

}  // namespace
