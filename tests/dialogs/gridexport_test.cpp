/*
 * Checks the grid export helpers on a GridModel: CSV text and files, tab text for the clipboard,
 * and the actions that gridexport::install adds to a FlexGrid. It also prints to PDF files and
 * reads back their page count and page text through pdftext. The helpers leave out hidden columns,
 * so fill adds a hidden third column that must never show up.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QPrinter>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "dialogs/flexgrid.h"
#include "dialogs/gridexport.h"
#include "platform/gridmodel.h"
#include "tests/dialogs/pdftext.h"

namespace {

// Three columns, the last one hidden as the result grid hides its bookkeeping column.
void fill(GridModel& g, int rows) {
    // Row keys are padded with zeros to six digits, so row 3 gives A000003.
    g.setCaptions({QStringLiteral("票號"), QStringLiteral("備註"), QStringLiteral("內部")});
    g.setColumnHidden(2, true);
    for (int r = 0; r < rows; ++r)
        g.appendRow({QStringLiteral("A%1").arg(r, 6, 10, QChar(u'0')), QStringLiteral("回收"),
                     QStringLiteral("x")});
}

}  // namespace

TEST(GridExport, CsvHasBomCaptionsAndQuotesWhatNeedsIt) {
    GridModel g;
    g.setCaptions({QStringLiteral("票號"), QStringLiteral("備註"), QStringLiteral("內部")});
    g.setColumnHidden(2, true);
    g.appendRow(
        {QStringLiteral("A001"), QStringLiteral("生日,禮券 \"特價\""), QStringLiteral("h")});
    g.appendRow({QStringLiteral("A002"), QStringLiteral("折價券"), QStringLiteral("h")});

    // The expected bytes are a UTF-8 byte order mark, then the captions without the hidden one,
    // with CRLF after every line. The cell holding a comma and quotes is wrapped in quotes with
    // each inner quote doubled; a plain cell is left bare.
    const QByteArray expected =
        QByteArray("\xEF\xBB\xBF") + QStringLiteral(
                                         "票號,備註\r\n"
                                         "A001,\"生日,禮券 \"\"特價\"\"\"\r\n"
                                         "A002,折價券\r\n")
                                         .toUtf8();
    EXPECT_EQ(gridexport::csv(g), expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    // writeCsv writes exactly the bytes that csv returns.
    ASSERT_TRUE(gridexport::writeCsv(g, path));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), expected);

    QString error;
    // A folder that does not exist makes writeCsv fail and fill in the error text.
    EXPECT_FALSE(
        gridexport::writeCsv(g, dir.filePath(QStringLiteral("no/such/dir/x.csv")), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(GridExport, CopyGivesTheChosenLinesWithTheirCellsKept) {
    GridModel g;
    fill(g, 3);
    // A tab and a newline inside a cell each become a space, keeping the cell one field on one
    // line.
    g.setText(1, 1, QStringLiteral("a\tb\nc"));
    // Only the listed rows appear, cells joined by tabs, each line ended by a newline.
    EXPECT_EQ(gridexport::tabText(g, {0, 1}), QStringLiteral("A000000\t回收\nA000001\ta b c\n"));

    // Through the view's own action: the selected lines reach the clipboard.
    FlexGrid view;
    // The view shows its own model, the one its grid returns.
    view.setModel(view.grid());
    fill(*view.grid(), 3);
    // install adds the copy, CSV and print actions and makes them the context menu.
    gridexport::install(&view, {});
    view.selectRow(2);
    QAction* copy = view.findChild<QAction*>(QStringLiteral("actGridCopy"));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(view.findChild<QAction*>(QStringLiteral("actGridExportCsv")), nullptr);
    ASSERT_NE(view.findChild<QAction*>(QStringLiteral("actGridPrint")), nullptr);
    EXPECT_EQ(view.contextMenuPolicy(), Qt::ActionsContextMenu);
    // Copy takes only the selected row 2 and skips the hidden column.
    copy->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("A000002\t回收\n"));
}

TEST(GridExport, PrintingToPdfTakesOnePagePerSoManyLines) {
    QTemporaryDir dir;
    auto pdfPrinter = [&](QPrinter& printer, const QString& name) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(dir.filePath(name));
    };
    QPrinter probe(QPrinter::HighResolution);
    pdfPrinter(probe, QStringLiteral("probe.pdf"));
    // Lines per page depend on the printer's page, so the probe uses the same PDF setup as the
    // real runs.
    const int perPage = gridexport::linesPerPage(probe);
    ASSERT_GT(perPage, 10);

    for (int rows : {0, 1, perPage, perPage + 1, 250}) {
        QPrinter printer(QPrinter::HighResolution);
        const QString name = QStringLiteral("grid%1.pdf").arg(rows);
        pdfPrinter(printer, name);
        GridModel g;
        fill(g, rows);
        ASSERT_TRUE(gridexport::print(printer, g,
                                      {QStringLiteral("票券回收作業"), QStringLiteral("A001"),
                                       QStringLiteral("2026/12/13")}));
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // Row count rounded up to whole pages, at least one, so zero rows still print one page.
        // With 40 lines a page, for example, 250 rows give (250 + 39) / 40 = 7.
        const int expected = std::max(1, (rows + perPage - 1) / perPage);
        EXPECT_EQ(pdftext::pageCount(f.readAll()), expected)
            << rows << " lines, " << perPage << " per page";
    }
}

// Lines whose remark needs several printed lines: every line whole on one page (none split
// between two), the pages numbered to their count.
TEST(GridExport, WrappedLinesPrintWholeAcrossPages) {
    QTemporaryDir dir;
    GridModel g;
    g.setCaptions({QStringLiteral("序號"), QStringLiteral("券號"), QStringLiteral("備註說明"),
                   QStringLiteral("作業訊息")});
    constexpr int kRows = 90;
    auto remark = [](int r) {
        // Each remark is R, the row number in three digits and 97 more characters, too long for
        // one printed line.
        return QStringLiteral("R%1").arg(r, 3, 10, QChar(u'0')) + QString(97, u'註');
    };
    for (int r = 0; r < kRows; ++r)
        g.appendRow({QString::number(r + 1), QStringLiteral("A%1").arg(r, 6, 10, QChar(u'0')),
                     remark(r), QStringLiteral("已使用，不可重複回收")});
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("wrapped.pdf")));
    const int onePerLine = gridexport::linesPerPage(printer);
    ASSERT_TRUE(gridexport::print(printer, g, {QStringLiteral("票券回收作業"), {}, {}}));
    QFile f(dir.filePath(QStringLiteral("wrapped.pdf")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const QStringList pages = pdftext::pages(bytes);
    const int count = int(pages.size());
    // More pages than lines of one text line each would take.
    EXPECT_GT(count, (kRows + onePerLine - 1) / onePerLine);
    QStringList bare;
    // Whitespace is dropped from each page so line breaks inside a wrapped cell do not stop the
    // match.
    for (QString p : pages) bare << p.remove(QRegularExpression(QStringLiteral("\\s")));
    for (int r = 0; r < kRows; ++r) {
        const QString line = QString::number(r + 1) +
                             QStringLiteral("A%1").arg(r, 6, 10, QChar(u'0')) + remark(r) +
                             QStringLiteral("已使用，不可重複回收");
        int on = 0;
        for (const QString& p : bare) on += p.contains(line) ? 1 : 0;
        // Each row's joined cells must be found on exactly one page; a row split between two pages
        // would be found on neither.
        EXPECT_EQ(on, 1) << "line " << r + 1;
    }
    for (int p = 0; p < count; ++p)
        EXPECT_TRUE(bare[p].contains(QStringLiteral("第%1頁/共%2頁").arg(p + 1).arg(count))) << p;
    // No text may be cut short with an ellipsis character.
    EXPECT_FALSE(bare.join(QString()).contains(QChar(0x2026)));
}
