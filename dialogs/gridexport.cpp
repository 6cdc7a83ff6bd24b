/*
 * Turns a GridModel into clipboard text, a CSV file or printed pages, each limited to the visible
 * columns in model order; install attaches the three to a FlexGrid as actions with widget
 * shortcuts and a context menu. Printing sizes each column from its widest text, then turns the
 * page to landscape or caps the widest columns when needed. It wraps cells into lines, splits rows
 * into pages without breaking a row, and paints a heading, captions, rows and a page number on
 * every page. Page measures come from geometry, which is recomputed whenever the orientation
 * changes.
 */
#include "dialogs/gridexport.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QTextLayout>
#include <algorithm>

#include "dialogs/flexgrid.h"
#include "dialogs/layout.h"
#include "platform/gridmodel.h"
#include "platform/uihost.h"
#include "suite/formservices.h"

namespace gridexport {
namespace {

QList<int> visibleColumns(const GridModel& grid) {
    QList<int> cols;
    for (int c = 0; c < grid.cols(); ++c)
        if (!grid.isColumnHidden(c)) cols << c;
    return cols;
}

// Tabs and line breaks become single blanks, one for one: "a\tb\r\n" gives "a b" followed by two
// blanks.
QString flat(QString text) {
    for (QChar& c : text)
        if (c == u'\t' || c == u'\n' || c == u'\r') c = u' ';
    return text;
}

const QString kCopy = QStringLiteral("複製");
const QString kExportCsv = QStringLiteral("匯出 CSV…");
const QString kPrint = QStringLiteral("列印…");

// Page layout in device pixels of the printer, from the top left of the printable area.
struct PageGeometry {
    QFont font;
    // Font height times 5/4, which leaves a quarter of spacing between lines; at least 1, so
    // dividing by it always holds.
    int lineHeight;
    int headingLines;  // title, store and date, blank, captions
    // Top of the page-number line; rows must end above it.
    int bottom;
    int width;
};

PageGeometry geometry(QPrinter& printer) {
    PageGeometry g;
    // The printable area in printer pixels at the printer's resolution; a new orientation changes
    // it, which is why print recalculates.
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    g.font = dlg::mingFont(10);
    const QFontMetrics fm(g.font, &printer);
    g.lineHeight = std::max(1, fm.height() * 5 / 4);
    g.headingLines = 4;
    g.width = page.width();
    // One line at the foot for the page number.
    g.bottom = page.height() - g.lineHeight;
    return g;
}

// A cell's text in lines of at most `width`: broken between words where it can, anywhere
// else (a long number, Chinese text).
QStringList wrappedLines(const QString& text, const QFont& font, QPaintDevice* device, int width) {
    QTextLayout layout(text, font, device);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    // Giving each created line the width makes the layout break there; each line's text is cut
    // from the original string by its start and length.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // Empty text still yields one empty line, so a row keeps at least one line of height.
    if (lines.isEmpty()) lines << QString();
    return lines;
}

}  // namespace

// Plain text passes unchanged; a"b becomes "a""b" and x,y becomes "x,y".
QString csvField(const QString& text) {
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') &&
        !text.contains(u'\r'))
        return text;
    QString quoted = text;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QString tabText(const GridModel& grid, const QList<int>& rows) {
    const QList<int> cols = visibleColumns(grid);
    QStringList lines;
    for (int r : rows) {
        // Indices outside the model are skipped; order and repeats follow the given list.
        if (r < 0 || r >= grid.rows()) continue;
        QStringList cells;
        for (int c : cols) cells << flat(grid.text(r, c));
        lines << cells.join(u'\t');
    }
    // Every line ends in a newline, the last one included; when no row is valid the result is an
    // empty string, not a lone newline.
    return lines.isEmpty() ? QString() : lines.join(u'\n') + u'\n';
}

QByteArray csv(const GridModel& grid) {
    const QList<int> cols = visibleColumns(grid);
    QByteArray out("\xEF\xBB\xBF");
    auto line = [&](const QStringList& cells) {
        QStringList fields;
        for (const QString& cell : cells) fields << csvField(cell);
        out += fields.join(u',').toUtf8();
        out += "\r\n";
    };
    const QStringList captions = grid.captions();
    QStringList head;
    // captions.value gives an empty caption where the model has fewer captions than columns.
    for (int c : cols) head << captions.value(c);
    line(head);
    for (int r = 0; r < grid.rows(); ++r) {
        QStringList cells;
        // Cells are not flattened here: a line break stays in the field, and csvField then quotes
        // it.
        for (int c : cols) cells << grid.text(r, c);
        line(cells);
    }
    return out;
}

bool writeCsv(const GridModel& grid, const QString& path, QString* error) {
    QSaveFile file(path);
    // QSaveFile writes aside and replaces the target only on commit, so a failed write leaves any
    // existing file as it was; the message comes from the step that failed.
    if (!file.open(QIODevice::WriteOnly) || file.write(csv(grid)) < 0 || !file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

int linesPerPage(QPrinter& printer) {
    const PageGeometry g = geometry(printer);
    // Counts the text lines above the foot, less the four heading lines: a bottom of 6000 with
    // 100-pixel lines gives 60 − 4 = 56 rows. Never below 1.
    return std::max(1, g.bottom / g.lineHeight - g.headingLines);
}

bool print(QPrinter& printer, const GridModel& grid, const PrintHeading& heading, QString* error) {
    const QList<int> cols = visibleColumns(grid);
    const QStringList captions = grid.captions();
    PageGeometry g = geometry(printer);
    const QFontMetrics fm(g.font, &printer);
    const int inset = fm.averageCharWidth() / 2;

    // Paper has no tooltip: every column asks for its widest text (the model keeps it), the
    // page turns to landscape when the columns need more than its width, and where they
    // still do not fit, the widest columns wrap their text, the narrow ones stay whole.
    QList<int> widths;
    int total = 0;
    for (int c : cols) {
        // Adds two average character widths of padding to the wider of the column's widest text
        // and its caption.
        const int w = std::max(fm.horizontalAdvance(flat(grid.widestText(c))),
                               fm.horizontalAdvance(captions.value(c))) +
                      fm.averageCharWidth() * 2;
        widths << w;
        total += w;
    }
    // Only a portrait page is turned; geometry is redone because the width and bottom change with
    // the orientation.
    if (total > g.width && printer.pageLayout().orientation() == QPageLayout::Portrait) {
        printer.setPageOrientation(QPageLayout::Landscape);
        g = geometry(printer);
    }
    if (total > g.width && !widths.isEmpty()) {
        auto fitted = [&](int cap) {
            int sum = 0;
            for (int w : widths) sum += std::min(w, cap);
            return sum;
        };
        // Binary search for the largest cap whose capped widths still fit: widths 100, 300 and 500
        // on a 700-pixel page give cap 300 (100 + 300 + 300 = 700), where 301 would need 702.
        // Rounding mid up keeps lo moving when hi = lo + 1.
        int lo = 1, hi = *std::max_element(widths.cbegin(), widths.cend());
        while (lo < hi) {
            const int mid = (lo + hi + 1) / 2;
            if (fitted(mid) <= g.width)
                lo = mid;
            else
                hi = mid - 1;
        }
        for (int& w : widths) w = std::min(w, lo);
    }

    auto cellLines = [&](const QString& text, int width, const QFont& font) {
        // The inset is kept on both sides; a width too small for it still leaves 1 pixel.
        const int room = std::max(1, width - 2 * inset);
        const QFontMetrics metrics(font, &printer);
        if (metrics.horizontalAdvance(text) <= room) return QStringList{text};
        return wrappedLines(text, font, &printer, room);
    };
    // A row's lines, cell by cell, and its height in text lines.
    auto layoutRow = [&](const QStringList& cells, const QFont& font, int* lines) {
        QList<QStringList> out;
        *lines = 1;
        // cells and widths are both built over cols, so index i names the same column in each.
        for (int i = 0; i < cells.size(); ++i) {
            out << cellLines(flat(cells[i]), widths[i], font);
            *lines = std::max(*lines, int(out.last().size()));
        }
        return out;
    };
    auto cellsOf = [&](int r) {
        QStringList cells;
        for (int c : cols) cells << grid.text(r, c);
        return cells;
    };

    QFont bold = g.font;
    bold.setBold(true);
    QStringList head;
    for (int c : cols) head << captions.value(c);
    int headLines = 1;
    const QList<QStringList> headCells = layoutRow(head, bold, &headLines);
    // Title, store and date, a blank line, then the captions.
    const int top = g.lineHeight * 3 + headLines * g.lineHeight;

    // The first row of every page; a row never splits.
    QList<int> pageStarts{0};
    {
        int y = top;
        for (int r = 0; r < grid.rows(); ++r) {
            int lines = 1;
            layoutRow(cellsOf(r), g.font, &lines);
            const int h = lines * g.lineHeight;
            // A row that would cross the foot starts a new page unless it already starts one, so a
            // row taller than the page's space stays alone on its page.
            if (y + h > g.bottom && r > pageStarts.last()) {
                pageStarts << r;
                y = top;
            }
            y += h;
        }
    }
    // An empty grid still gives one page, with its heading and captions.
    const int pages = int(pageStarts.size());

    QPainter p;
    if (!p.begin(&printer)) {
        if (error) *error = QStringLiteral("無法開始列印");
        return false;
    }
    auto drawRow = [&](int y, const QList<QStringList>& cells) {
        int x = 0;
        for (int i = 0; i < cells.size(); ++i) {
            int ly = y;
            for (const QString& line : cells[i]) {
                // Each of a cell's lines drops by one line height, and the rectangle gives up the
                // inset on the left.
                p.drawText(QRect(x + inset, ly, widths[i] - inset, g.lineHeight),
                           Qt::AlignLeft | Qt::AlignVCenter, line);
                ly += g.lineHeight;
            }
            x += widths[i];
        }
    };

    for (int page = 0; page < pages; ++page) {
        // newPage comes only between pages, because QPainter::begin has already opened the first
        // one.
        if (page > 0) printer.newPage();
        int y = 0;
        p.setFont(bold);
        p.drawText(QRect(0, y, g.width, g.lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   heading.title);
        p.setFont(g.font);
        y += g.lineHeight;
        p.drawText(QRect(0, y, g.width, g.lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("門市: %1    日期: %2").arg(heading.store, heading.date));
        // Two lines: the store-and-date line and the blank line under it.
        y += g.lineHeight * 2;
        p.setFont(bold);
        drawRow(y, headCells);
        p.setFont(g.font);
        y += headLines * g.lineHeight;
        p.drawLine(0, y, g.width, y);
        // Takes rows up to the next page's start, or to the end on the last page; each row is laid
        // out again exactly as during pagination, so the heights match.
        const int last = page + 1 < pages ? pageStarts[page + 1] : grid.rows();
        for (int r = pageStarts[page]; r < last; ++r) {
            int lines = 1;
            const QList<QStringList> cells = layoutRow(cellsOf(r), g.font, &lines);
            drawRow(y, cells);
            y += lines * g.lineHeight;
        }
        p.drawText(QRect(0, g.bottom, g.width, g.lineHeight), Qt::AlignCenter,
                   QStringLiteral("第 %1 頁 / 共 %2 頁").arg(page + 1).arg(pages));
    }
    return p.end();
}

void install(FlexGrid* view, std::function<PrintHeading()> heading) {
    // Selected rows, each once and in ascending order; with nothing selected, the current row;
    // with neither, no rows at all.
    auto selectedRows = [view] {
        QList<int> rows;
        if (view->selectionModel())
            for (const QModelIndex& i : view->selectionModel()->selectedIndexes())
                if (!rows.contains(i.row())) rows << i.row();
        if (rows.isEmpty() && view->currentIndex().isValid()) rows << view->currentIndex().row();
        std::sort(rows.begin(), rows.end());
        return rows;
    };

    auto* copy = new QAction(kCopy, view);
    copy->setObjectName(QStringLiteral("actGridCopy"));
    copy->setShortcut(QKeySequence::Copy);
    // The shortcut acts only while this grid itself has the focus.
    copy->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(copy, &QAction::triggered, view, [view, selectedRows] {
        QApplication::clipboard()->setText(tabText(*view->grid(), selectedRows()));
    });

    auto* exportCsv = new QAction(kExportCsv, view);
    exportCsv->setObjectName(QStringLiteral("actGridExportCsv"));
    exportCsv->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    exportCsv->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(exportCsv, &QAction::triggered, view, [view] {
        const QString path = QFileDialog::getSaveFileName(
            view, kExportCsv, QDir::home().filePath(QStringLiteral("票券回收.csv")),
            QStringLiteral("CSV (*.csv)"));
        // An empty path means the file dialog was cancelled.
        if (path.isEmpty()) return;
        QString error;
        if (!writeCsv(*view->grid(), path, &error))
            uiHost().messageBox(QStringLiteral("無法寫入檔案 %1\n%2").arg(path, error),
                                MsgIcon::Critical, kExportCsv);
    });

    auto* printAct = new QAction(kPrint, view);
    printAct->setObjectName(QStringLiteral("actGridPrint"));
    printAct->setShortcut(QKeySequence::Print);
    printAct->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(printAct, &QAction::triggered, view, [view, heading] {
        QPrinter printer(QPrinter::HighResolution);
        QPrintDialog dialog(&printer, view);
        dialog.setWindowTitle(kPrint);
        // Inside the area the desktop leaves free like the other dialogs, also once its
        // options are opened.
        SetFormCenter(&dialog);
        if (dialog.exec() != QDialog::Accepted) return;
        QString error;
        // Without a heading callback, the pages get an empty title, store and date.
        if (!print(printer, *view->grid(), heading ? heading() : PrintHeading{}, &error))
            uiHost().messageBox(error, MsgIcon::Critical, kPrint);
    });

    view->addActions({copy, exportCsv, printAct});
    // The three actions become the grid's right-click menu.
    view->setContextMenuPolicy(Qt::ActionsContextMenu);
}

}  // namespace gridexport
