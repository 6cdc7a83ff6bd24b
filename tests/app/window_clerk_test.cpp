// The window as a clerk meets it: export, copy and print of the grid it shows, its place on
// a small screen, Enter on buttons, leaving during a range, readable columns, pastes,
// screen readers.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolTip>
#include <QTranslator>

#include "app/program.h"
#include "core/settings.h"
#include "dialogs/elasticpanel.h"
#include "dialogs/flexgrid.h"
#include "dialogs/frmcode.h"
#include "tests/app/window_fixture.h"
#include "tests/dialogs/pdftext.h"
#include "voucher/fdtk_i.h"

namespace {

class WindowClerkTest : public WindowTest {
protected:
    // A range on the second page, started with its button.
    void startRange(const QString& from, const QString& to) {
        w<QTabWidget>(QStringLiteral("tabPage"))->setCurrentIndex(1);
        box(QStringLiteral("txtTKType(1)"))->setText(QStringLiteral("CG"));
        box(QStringLiteral("txtTKDscp(1)"))->setText(QStringLiteral("折價券"));
        box(QStringLiteral("txtTKNoB"))->setText(from);
        box(QStringLiteral("txtTKNoE"))->setText(to);
        QTest::mouseClick(w(QStringLiteral("cmdExec")), Qt::LeftButton);
    }
    FlexGrid* grid() const { return w<FlexGrid>(QStringLiteral("fgList")); }
    // A key on the grid, as the clerk presses it with the grid focused.
    void gridKey(Qt::Key key) {
        ASSERT_TRUE(focusOn(grid()));
        QTest::keyClick(grid(), key, Qt::ControlModifier);
    }
};

QString lineOf(const GridModel& g, int row) {
    QStringList cells = g.rowCells(row);
    cells.removeLast();  // the hidden bookkeeping column
    return cells.join(u'\t');
}

TEST_F(WindowClerkTest, CopyExportAndPrintTakeTheLinesTheGridShows) {
    constexpr int kLines = 303;
    addVouchers(kLines);
    load();
    startRange(QStringLiteral("A00001"), QStringLiteral("A00303"));
    const GridModel& shown = *static_cast<GridModel*>(grid()->model());
    ASSERT_EQ(shown.rows(), kLines);
    EXPECT_EQ(grid()->grid(), &shown);

    // Copy: the selected line, tab-separated.
    grid()->selectRow(149);
    gridKey(Qt::Key_C);
    const QString copied = QApplication::clipboard()->text();
    EXPECT_TRUE(copied.startsWith(QStringLiteral("150\t折價券\tA00150\tB01\t500\t")))
        << copied.toStdString();
    EXPECT_TRUE(copied.endsWith(QStringLiteral("\t票券回收\n"))) << copied.toStdString();
    EXPECT_EQ(copied, lineOf(shown, 149) + u'\n');

    // Export: the clerk names the file in the save dialog.
    QTemporaryDir dir;
    const QString csvPath = dir.filePath(QStringLiteral("lines.csv"));
    whenShown([&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        d->selectFile(csvPath);
        static_cast<QDialog*>(d)->accept();
    });
    gridKey(Qt::Key_E);
    QFile csv(csvPath);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QByteArray bytes = csv.readAll();
    const QList<QByteArray> lines = bytes.split('\n');
    ASSERT_EQ(lines.size(), kLines + 2);  // captions, the lines, nothing after the last CR LF
    EXPECT_EQ(lines[0], QByteArray("\xEF\xBB\xBF") +
                            QStringLiteral("序號,券別,券號,批次號,價格,售出日,售出單位,使用日,"
                                           "回收單位,備註說明,作業訊息\r")
                                .toUtf8());
    EXPECT_EQ(lines[150], (lineOf(shown, 149).replace(u'\t', u',') + u'\r').toUtf8());
    EXPECT_TRUE(lines[kLines].startsWith(QStringLiteral("303,折價券,A00303,").toUtf8()))
        << lines[kLines].toStdString();
    EXPECT_EQ(lines[kLines + 1], QByteArray());

    // Print: the clerk chooses the PDF file in the print dialog.
    const QString pdfPath = dir.filePath(QStringLiteral("lines.pdf"));
    whenShown([&] {
        auto* d = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        auto* printers = d->findChild<QComboBox*>(QStringLiteral("printers"));
        ASSERT_NE(printers, nullptr);
        printers->setCurrentIndex(printers->count() - 1);  // print to a PDF file
        auto* file = d->findChild<QLineEdit*>(QStringLiteral("filename"));
        ASSERT_NE(file, nullptr);
        file->setText(pdfPath);
        static_cast<QDialog*>(d)->accept();
    });
    gridKey(Qt::Key_P);
    QFile pdf(pdfPath);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    const QByteArray pdfBytes = pdf.readAll();
    const int pages = pdftext::pageCount(pdfBytes);
    EXPECT_GE(pages, 2);
    const QStringList texts = pdftext::pages(pdfBytes);
    ASSERT_EQ(texts.size(), pages);
    // Blanks are drawn as glyphs of their own (the font maps them to a tab).
    auto bare = [](QString s) { return s.remove(QRegularExpression(QStringLiteral("\\s"))); };
    EXPECT_TRUE(bare(texts.first()).contains(QStringLiteral("1折價券A00001B01500")))
        << texts.first().left(400).toStdString();
    EXPECT_FALSE(texts.first().contains(QStringLiteral("A00303")));
    EXPECT_TRUE(bare(texts.last()).contains(QStringLiteral("303折價券A00303B01500")));
    EXPECT_TRUE(bare(texts.last()).contains(QStringLiteral("第%1頁/共%1頁").arg(pages)))
        << texts.last().right(300).toStdString();
    EXPECT_TRUE(host.boxes().isEmpty());
}

// The window and its frame inside the available area of a 1280 x 800 screen with a task
// bar, at 1x and at 1.5x (the same screen then offers 853 x 533 to the program).
class SmallScreenHost : public HeadlessUiHost {
public:
    QSize screen;
    QRect area;
    QSize screenSize() const override { return screen; }
    QRect availableArea() const override { return area; }
};

TEST_F(WindowClerkTest, TheWindowStaysInsideTheAvailableAreaOfASmallScreen) {
    enum Expect { Designed, OnTheAreasBottom, OnTheAreasTop };
    const struct {
        const char* name;
        QSize screen;
        QRect area;
        Expect expect;
    } cases[] = {
        // The designed place: right edge on the screen's, bottom 25 px above its bottom.
        {"1x, low task bar", {1280, 800}, {0, 0, 1280, 780}, Designed},
        // A taller task bar moves it up just enough.
        {"1x, tall task bar", {1280, 800}, {0, 0, 1280, 760}, OnTheAreasBottom},
        // At 1.5x it cannot fit as designed: the grid gives up lines, the heading stays.
        {"1.5x", {853, 533}, {0, 0, 853, 507}, OnTheAreasTop},
        {"1.5x, task bar at the top", {853, 533}, {0, 27, 853, 506}, OnTheAreasTop},
    };
    for (const auto& c : cases) {
        SmallScreenHost small;
        small.screen = c.screen;
        small.area = c.area;
        setUiHost(&small);
        load();
        win->placeOnScreen();
        // Placed by the frame (title bar and borders), not by the inside of the window.
        const QRect frame = win->frameGeometry();
        const int right = c.screen.width() - frame.width();
        const QPoint expected =
            c.expect == Designed           ? QPoint(right, c.screen.height() - frame.height() - 25)
            : c.expect == OnTheAreasBottom ? QPoint(right, c.area.bottom() + 1 - frame.height())
                                           : QPoint(right, c.area.top());
        EXPECT_EQ(frame.topLeft(), expected) << c.name;
        EXPECT_TRUE(c.area.contains(frame)) << c.name;
        if (c.expect == OnTheAreasTop) {
            EXPECT_EQ(frame.bottom(), c.area.bottom()) << c.name;
        }
        // The status band and its exit button close the window; the grid keeps a few lines.
        auto* band = w(QStringLiteral("elaSBar"));
        EXPECT_EQ(band->geometry().bottom(), win->height() - 1) << c.name;
        EXPECT_GE(grid()->height(), dlg::px(1200)) << c.name;
        if (c.expect != OnTheAreasTop) {
            EXPECT_EQ(grid()->height(), dlg::px(3945)) << c.name;
        }
        if (c.expect == OnTheAreasTop)
            saveScreenshot(win.get(), QStringLiteral("fmQV318_small_screen"));
        setUiHost(&host);
        win.reset();
    }
}

TEST_F(WindowClerkTest, EnterPressesTheFocusedButton) {
    addType(QStringLiteral("CG"), QStringLiteral("折價券"), QStringLiteral("CG"));
    load();
    const struct {
        int page;
        const char* button;
        bool picker;  // opens a list of its own (the others ask through the host)
    } buttons[] = {{0, "cmdTKType(0)", true}, {0, "cmdTKNo", false},     {0, "cmdExit", false},
                   {1, "cmdTKNoB", false},    {1, "cmdTKType(1)", true}, {1, "cmdTKNoE", false},
                   {1, "cmdExec", false}};
    for (const auto& b : buttons) {
        w<QTabWidget>(QStringLiteral("tabPage"))->setCurrentIndex(b.page);
        auto* button = w<QPushButton>(QLatin1String(b.button));
        int clicks = 0;
        const auto c = QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
        // What the button opens is left at once; the clerk says No to leaving.
        if (b.picker)
            whenShown([] { QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape); });
        host.msgAnswers = {false};
        host.inputAnswers = {std::nullopt};
        ASSERT_TRUE(focusOn(button)) << b.button;
        QTest::keyClick(button, Qt::Key_Return);
        EXPECT_EQ(clicks, 1) << b.button;
        QObject::disconnect(c);
    }
    EXPECT_EQ(host.yesNoBoxes(), QStringList{QStringLiteral("確定要離開嗎?")});
    EXPECT_TRUE(win->isVisible());
}

// Closing the window or pressing 結束 while a range runs: the range stops after the voucher
// in hand, then the clerk is asked as 結束 always asks.
TEST_F(WindowClerkTest, LeavingDuringARangeStopsItThenAsks) {
    constexpr int kTotal = 3000;
    addVouchers(kTotal);
    load();
    int ended = -1;
    QObject::connect(win.get(), &fmQV318::programEnd, [&](int code) { ended = code; });
    for (const bool byFrame : {true, false}) {
        const bool answer = !byFrame;  // No after the close box, Yes after 結束
        host.msgAnswers = {answer};
        bool asked = false;
        bool exitEnabled = false;
        const auto c = QObject::connect(
            &win->form(), &VoucherForm::rangeProgress, win.get(), [&](qint64 done, qint64 total) {
                if (asked || done == 0 || done >= total) return;
                asked = true;
                exitEnabled = w(QStringLiteral("cmdExit"))->isEnabled();
                QTimer::singleShot(0, win.get(), [&] {
                    if (byFrame)
                        EXPECT_FALSE(win->close());
                    else
                        QTest::mouseClick(w(QStringLiteral("cmdExit")), Qt::LeftButton);
                });
            });
        const int before = win->form().fgList.rows();
        startRange(byFrame ? QStringLiteral("A00001") : QStringLiteral("A01501"),
                   byFrame ? QStringLiteral("A01500") : QStringLiteral("A03000"));
        QObject::disconnect(c);
        ASSERT_TRUE(asked);
        EXPECT_TRUE(exitEnabled);
        const int done = win->form().fgList.rows() - before;
        EXPECT_GT(done, 0);
        EXPECT_LT(done, 1500);
        EXPECT_TRUE(QTest::qWaitFor([&] { return host.yesNoBoxes().size() == (byFrame ? 1 : 2); }));
        EXPECT_EQ(host.yesNoBoxes().last(), QStringLiteral("確定要離開嗎?"));
        EXPECT_EQ(win->form().fgList.rows() - before, done) << "nothing ran after the stop";
        EXPECT_EQ(ended, byFrame ? -1 : 0);
        EXPECT_EQ(win->isVisible(), byFrame);
    }
}

TEST_F(WindowClerkTest, TheOutcomeStaysInSightAndCutTextsShowWhole) {
    db.addVoucher(QStringLiteral("CG"), QStringLiteral("A00001"));
    db.addVoucher(QStringLiteral("CG"), QString(30, u'9'));
    load();
    const QString remark = QString(50, u'註') + QString(50, u'x');
    box(QStringLiteral("txtTKRemark"))->setText(remark);
    QLineEdit* no = box(QStringLiteral("txtTKNo"));
    for (const QString& number : {QStringLiteral("A00001"), QString(30, u'9')}) {
        no->setText(number);
        QTest::keyClick(no, Qt::Key_Return);
    }
    ASSERT_EQ(win->form().fgList.rows(), 2);
    FlexGrid* g = grid();
    QCoreApplication::processEvents();
    const int outcomeLeft = g->columnViewportPosition(10);
    const QFontMetrics fm(g->font());
    EXPECT_GE(outcomeLeft, 0);
    EXPECT_LE(outcomeLeft + fm.horizontalAdvance(QStringLiteral("票券回收")),
              g->viewport()->width());
    EXPECT_LE(outcomeLeft + g->columnWidth(10), g->viewport()->width() + 1);
    // Every caption whole: on one line, or, where the texts took the room, on two lines of a
    // header that has room for two.
    const QFontMetrics header = g->horizontalHeader()->fontMetrics();
    const bool twoLines = g->horizontalHeader()->height() >= 2 * header.height();
    for (int c = 0; c < 11; ++c) {
        const QString caption = g->model()->headerData(c, Qt::Horizontal).toString();
        const QString widestLine = twoLines ? caption.left((caption.size() + 1) / 2) : caption;
        EXPECT_GE(g->columnWidth(c), header.horizontalAdvance(widestLine)) << c;
    }

    // The cut remark shows whole in its tooltip; a text that fits shows none.
    auto tip = [&](int row, int col) {
        const QRect cell = g->visualRect(g->model()->index(row, col));
        QHelpEvent help(QEvent::ToolTip, cell.center(), g->viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(g->viewport(), &help);
        return help.isAccepted() ? QToolTip::text() : QString();
    };
    EXPECT_LT(g->columnWidth(9), fm.horizontalAdvance(remark));
    EXPECT_EQ(tip(0, 9), remark);
    EXPECT_EQ(tip(1, 10), QString());
    saveScreenshot(win.get(), QStringLiteral("fmQV318_long_texts"));
}

// A paste longer than the box's column is refused whole, with a notice; one that fits stays.
TEST_F(WindowClerkTest, APasteLongerThanTheColumnIsRefusedWithANotice) {
    load();
    const struct {
        const char* box;
        int limit;
        QString notice;
    } boxes[] = {{"txtTKNo", 30, QStringLiteral("輸入的票券號碼太長")},
                 {"txtTKNoE", 30, QStringLiteral("輸入的票券號碼太長")},
                 {"txtTKRemark", 100, QStringLiteral("備註說明太長，最多 100 個字")}};
    for (const auto& b : boxes) {
        w<QTabWidget>(QStringLiteral("tabPage"))->setCurrentIndex(QByteArray(b.box) == "txtTKNoE");
        QLineEdit* e = box(QLatin1String(b.box));
        e->setText(QStringLiteral("12"));
        ASSERT_TRUE(focusOn(e));
        QCoreApplication::processEvents();  // the box selects its text when focused
        e->end(false);
        host.clear();
        QApplication::clipboard()->setText(QString(10000, u'7'));
        QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !host.messages().isEmpty(); })) << b.box;
        EXPECT_EQ(host.messages(), QStringList{b.notice}) << b.box;
        EXPECT_EQ(e->text(), QStringLiteral("12")) << b.box;

        host.clear();
        QApplication::clipboard()->setText(QString(b.limit - 2, u'7'));
        QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
        QCoreApplication::processEvents();
        EXPECT_EQ(e->text(), QStringLiteral("12") + QString(b.limit - 2, u'7')) << b.box;
        EXPECT_TRUE(host.messages().isEmpty()) << b.box;
    }
}

TEST_F(WindowClerkTest, ScreenReadersReadTheStatusLineAndTheFileDate) {
    const QString exe = db.dir.filePath(QStringLiteral("PRG/QV318"));
    QDir().mkpath(QFileInfo(exe).path());
    QFile file(exe);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2026, 12, 13), QTime(5, 30, 23)),
                                 QFileDevice::FileModificationTime));
    file.close();
    load();
    auto* status = w<ElasticPanel>(QStringLiteral("elaMsg"));
    // The file date as the program writes dates elsewhere.
    EXPECT_EQ(status->caption(), QStringLiteral("檔案日期:2026/12/13 05:30:23"));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(status);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), status->caption());

    QLineEdit* date = box(QStringLiteral("txtTKDateU(0)"));
    date->setFocus();
    date->setText(QStringLiteral("2024/13/45"));
    QTest::keyClick(date, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("日期格式錯誤"));
    QTest::mouseClick(status, Qt::LeftButton);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("狀態列"));
}

// Vouchers as the demo store has them: batches and sale dates, one unused, one redeemed.
void addDemoVouchers() {
    const struct {
        const char *no, *batch, *ustore, *dateU;
    } vouchers[] = {{"00000015", "GC500-B01", "", ""},
                    {"00001501", "GC500-B04", "S002", "2026/12/06"}};
    for (const auto& v : vouchers) {
        TK_I_Rec rec;
        rec[TK_I_Rec::CSNO] = QStringLiteral("CS0001");
        rec[TK_I_Rec::TKBatch] = QLatin1String(v.batch);
        rec[TK_I_Rec::TKType] = QStringLiteral("GC500");
        rec[TK_I_Rec::TKNo] = QLatin1String(v.no);
        rec[TK_I_Rec::TKPrice] = QStringLiteral("500");
        rec[TK_I_Rec::TKDateS] = QStringLiteral("2026/11/13");
        rec[TK_I_Rec::TKDateU] = QLatin1String(v.dateU);
        rec[TK_I_Rec::StoreID] = QStringLiteral("HQ");
        rec[TK_I_Rec::UStoreID] = QLatin1String(v.ustore);
        ASSERT_TRUE(ADD_TK_I(rec, gCNT)) << v.no;
    }
}

// Read a line on the screen: the type, batch and sale date show whole at the normal size (a
// cut text would show in a tooltip); only the outcome column yields what it does not need.
TEST_F(WindowClerkTest, ColumnsShowTheirTextWholeWhereTheWindowHasRoom) {
    addDemoVouchers();
    load();
    box(QStringLiteral("txtTKType(0)"))->setText(QStringLiteral("GC500"));
    box(QStringLiteral("txtTKDscp(0)"))->setText(QStringLiteral("五百元禮券"));
    QLineEdit* no = box(QStringLiteral("txtTKNo"));
    FlexGrid* g = grid();
    auto cut = [&](int row, int col) {
        const QModelIndex index = g->model()->index(row, col);
        const QRect cell = g->visualRect(index);
        QHelpEvent help(QEvent::ToolTip, cell.center(), g->viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(g->viewport(), &help);
        return help.isAccepted();
    };
    for (const char* number : {"00000015", "00001501"}) {
        no->setText(QLatin1String(number));
        QTest::keyClick(no, Qt::Key_Return);
        QCoreApplication::processEvents();
        const int row = win->form().fgList.rows() - 1;
        for (int col = 0; col <= 10; ++col)
            EXPECT_FALSE(cut(row, col))
                << number << " column " << col << " "
                << g->model()->index(row, col).data().toString().toStdString() << " in "
                << g->columnWidth(col) << " px";
        // Nothing beyond the grid's right edge.
        EXPECT_LE(g->columnViewportPosition(10) + g->columnWidth(10), g->viewport()->width() + 1);
    }
    EXPECT_EQ(win->form().fgList.text(1, 10), QStringLiteral("已使用，不可重複回收"));
    saveScreenshot(win.get(), QStringLiteral("fmQV318_columns"));
}

// Printed, a line keeps its longest outcome and a remark as long as the column holds: paper
// has no tooltip. The text is read back from the PDF.
TEST_F(WindowClerkTest, PrintingKeepsTheOutcomeAndALongRemarkWhole) {
    addDemoVouchers();
    load();
    box(QStringLiteral("txtTKType(0)"))->setText(QStringLiteral("GC500"));
    box(QStringLiteral("txtTKDscp(0)"))->setText(QStringLiteral("五百元禮券"));
    const QString remark = QString(40, u'註') + QStringLiteral("-") + QString(59, u'x');
    ASSERT_EQ(remark.size(), 100);
    box(QStringLiteral("txtTKRemark"))->setText(remark);
    QLineEdit* no = box(QStringLiteral("txtTKNo"));
    for (const char* number : {"00000015", "00000015", "00001501"}) {
        no->setText(QLatin1String(number));
        QTest::keyClick(no, Qt::Key_Return);
    }
    ASSERT_EQ(win->form().fgList.rows(), 3);
    ASSERT_EQ(win->form().fgList.text(1, 9), remark);
    ASSERT_EQ(win->form().fgList.text(1, 10), QStringLiteral("已使用，不可重複回收"));

    QTemporaryDir dir;
    const QString pdfPath = dir.filePath(QStringLiteral("lines.pdf"));
    whenShown([&] {
        auto* d = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        auto* printers = d->findChild<QComboBox*>(QStringLiteral("printers"));
        ASSERT_NE(printers, nullptr);
        printers->setCurrentIndex(printers->count() - 1);
        d->findChild<QLineEdit*>(QStringLiteral("filename"))->setText(pdfPath);
        static_cast<QDialog*>(d)->accept();
    });
    gridKey(Qt::Key_P);
    QFile pdf(pdfPath);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    const QByteArray bytes = pdf.readAll();
    ASSERT_EQ(pdftext::pageCount(bytes), 1);
    auto bare = [](QString s) { return s.remove(QRegularExpression(QStringLiteral("\\s"))); };
    const QString text = bare(pdftext::pages(bytes).first());
    EXPECT_FALSE(text.contains(QChar(0x2026))) << text.toStdString();
    // Each cell whole, in the order of the line; a wrapped cell's lines follow each other.
    for (const QString& line :
         {QStringLiteral("1五百元禮券00000015GC500-B01500") +
              QStringLiteral("2026/11/13HQ2024/05/20S09") + remark + QStringLiteral("票券回收"),
          QStringLiteral("2五百元禮券00000015GC500-B01500") +
              QStringLiteral("2026/11/13HQ2024/05/20S09") + remark +
              QStringLiteral("已使用，不可重複回收"),
          QStringLiteral("3五百元禮券00001501GC500-B04500") +
              QStringLiteral("2026/11/13HQ2026/12/06S002已使用，不可重複回收")})
        EXPECT_TRUE(text.contains(line)) << line.toStdString() << "\n" << text.toStdString();
    // Wider than a portrait page: printed across.
    static const QRegularExpression box(
        QStringLiteral("/MediaBox\\s*\\[\\s*0\\s+0\\s+([\\d.]+)\\s+([\\d.]+)"));
    const auto m = box.match(QString::fromLatin1(bytes));
    ASSERT_TRUE(m.hasMatch());
    EXPECT_GT(m.captured(1).toDouble(), m.captured(2).toDouble());
    EXPECT_TRUE(host.boxes().isEmpty());
}

// The print dialog opens inside the area of a 1280 x 800 screen at 1.5x, and stays there when
// its options are opened.
TEST_F(WindowClerkTest, ThePrintDialogStaysInsideTheAvailableArea) {
    SmallScreenHost small;
    small.screen = {853, 533};
    small.area = {0, 0, 853, 507};
    setUiHost(&small);
    addVouchers(3);
    load();
    startRange(QStringLiteral("A00001"), QStringLiteral("A00003"));
    QRect closed, opened;
    whenShown([&] {
        auto* d = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        closed = d->frameGeometry();
        QPushButton* options = nullptr;
        for (QPushButton* b : d->findChildren<QPushButton*>())
            if (b->text().contains(QStringLiteral(">>"))) options = b;
        ASSERT_NE(options, nullptr);
        options->click();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return d->frameGeometry().height() > closed.height(); }, 1000));
        QCoreApplication::processEvents();
        opened = d->frameGeometry();
        saveScreenshot(d, QStringLiteral("print_dialog_options"));
        static_cast<QDialog*>(d)->reject();
    });
    gridKey(Qt::Key_P);
    setUiHost(&host);
    EXPECT_TRUE(small.area.contains(closed)) << closed.y() << "+" << closed.height();
    EXPECT_GT(opened.height(), closed.height());
    ASSERT_LE(opened.height(), small.area.height());
    EXPECT_TRUE(small.area.contains(opened)) << opened.y() << "+" << opened.height();
}

TEST(QtTranslations, QtsOwnTextsAreTraditionalChinese) {
    const auto translators = loadQtTranslations();
    ASSERT_FALSE(translators.empty());
    QDialogButtonBox buttons(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "Save As"), QStringLiteral("Save As"));
}

}  // namespace
