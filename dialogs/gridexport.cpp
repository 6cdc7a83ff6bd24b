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
#include <algorithm>

#include "dialogs/flexgrid.h"
#include "dialogs/layout.h"
#include "platform/gridmodel.h"
#include "platform/uihost.h"

namespace gridexport {
namespace {

QList<int> visibleColumns(const GridModel& grid) {
    QList<int> cols;
    for (int c = 0; c < grid.cols(); ++c)
        if (!grid.isColumnHidden(c)) cols << c;
    return cols;
}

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
    int lineHeight;
    int headingLines;  // title, store and date, blank, captions
    int bottom;
    int width;
};

PageGeometry geometry(QPrinter& printer) {
    PageGeometry g;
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

}  // namespace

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
        if (r < 0 || r >= grid.rows()) continue;
        QStringList cells;
        for (int c : cols) cells << flat(grid.text(r, c));
        lines << cells.join(u'\t');
    }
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
    for (int c : cols) head << captions.value(c);
    line(head);
    for (int r = 0; r < grid.rows(); ++r) {
        QStringList cells;
        for (int c : cols) cells << grid.text(r, c);
        line(cells);
    }
    return out;
}

bool writeCsv(const GridModel& grid, const QString& path, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(csv(grid)) < 0 || !file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

int linesPerPage(QPrinter& printer) {
    const PageGeometry g = geometry(printer);
    return std::max(1, g.bottom / g.lineHeight - g.headingLines);
}

bool print(QPrinter& printer, const GridModel& grid, const PrintHeading& heading, QString* error) {
    const PageGeometry g = geometry(printer);
    const int perPage = linesPerPage(printer);
    const int pages = std::max(1, (grid.rows() + perPage - 1) / perPage);
    const QList<int> cols = visibleColumns(grid);

    QPainter p;
    if (!p.begin(&printer)) {
        if (error) *error = QStringLiteral("無法開始列印");
        return false;
    }
    p.setFont(g.font);
    const QFontMetrics fm(g.font, &printer);

    // Column widths from the widest text the model has seen, shrunk together to the page.
    QList<int> widths;
    int total = 0;
    const QStringList captions = grid.captions();
    for (int c : cols) {
        const int w = std::max(fm.horizontalAdvance(grid.widestText(c)),
                               fm.horizontalAdvance(captions.value(c))) +
                      fm.averageCharWidth() * 2;
        widths << w;
        total += w;
    }
    if (total > g.width && total > 0)
        for (int& w : widths) w = int(qint64(w) * g.width / total);

    auto row = [&](int y, const QStringList& cells) {
        int x = 0;
        for (int i = 0; i < cells.size(); ++i) {
            const QRect cell(x, y, widths[i], g.lineHeight);
            p.drawText(
                cell.adjusted(fm.averageCharWidth() / 2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                fm.elidedText(flat(cells[i]), Qt::ElideRight, widths[i] - fm.averageCharWidth()));
            x += widths[i];
        }
    };

    for (int page = 0; page < pages; ++page) {
        if (page > 0) printer.newPage();
        int y = 0;
        QFont bold = g.font;
        bold.setBold(true);
        p.setFont(bold);
        p.drawText(QRect(0, y, g.width, g.lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   heading.title);
        p.setFont(g.font);
        y += g.lineHeight;
        p.drawText(QRect(0, y, g.width, g.lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("門市: %1    日期: %2").arg(heading.store, heading.date));
        y += g.lineHeight * 2;
        QStringList head;
        for (int c : cols) head << captions.value(c);
        p.setFont(bold);
        row(y, head);
        p.setFont(g.font);
        y += g.lineHeight;
        p.drawLine(0, y, g.width, y);
        const int first = page * perPage;
        const int last = std::min(grid.rows(), first + perPage);
        for (int r = first; r < last; ++r) {
            QStringList cells;
            for (int c : cols) cells << grid.text(r, c);
            row(y, cells);
            y += g.lineHeight;
        }
        p.drawText(QRect(0, g.bottom, g.width, g.lineHeight), Qt::AlignCenter,
                   QStringLiteral("第 %1 頁 / 共 %2 頁").arg(page + 1).arg(pages));
    }
    return p.end();
}

void install(FlexGrid* view, std::function<PrintHeading()> heading) {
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
        if (dialog.exec() != QDialog::Accepted) return;
        QString error;
        if (!print(printer, *view->grid(), heading ? heading() : PrintHeading{}, &error))
            uiHost().messageBox(error, MsgIcon::Critical, kPrint);
    });

    view->addActions({copy, exportCsv, printAct});
    view->setContextMenuPolicy(Qt::ActionsContextMenu);
}

}  // namespace gridexport
