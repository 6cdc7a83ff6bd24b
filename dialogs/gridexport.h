#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>

class FlexGrid;
class GridModel;
class QPrinter;

// Copy, CSV export and printing of a result grid. Only visible columns leave the program:
// hidden ones hold the engine's bookkeeping, not what the clerk sees.
namespace gridexport {

// The given model rows as tab-separated lines (visible columns, no captions). Tabs and line
// breaks inside a cell become blanks so that a pasted line keeps its cells.
QString tabText(const GridModel& grid, const QList<int>& rows);

// Every row with a caption line, UTF-8 with a byte-order mark (spreadsheet programs need it to
// read the Chinese text), fields quoted where they must be, CRLF line ends.
QByteArray csv(const GridModel& grid);
// One CSV field: quoted (quotes doubled) when it holds a comma, a quote or a line break.
QString csvField(const QString& text);
bool writeCsv(const GridModel& grid, const QString& path, QString* error = nullptr);

// What heads every printed page.
struct PrintHeading {
    QString title;
    QString store;
    QString date;
};

// Lines of the grid that fit on one page of this printer, when each fits on one text line.
int linesPerPage(QPrinter& printer);
// Prints heading and lines as a table, as many pages as needed, every cell whole: columns as
// wide as their widest text, the page turned to landscape when they need it, and where they
// still do not fit the widest ones wrap their text onto more lines. False when the printer
// cannot be started (its error is in *error).
bool print(QPrinter& printer, const GridModel& grid, const PrintHeading& heading,
           QString* error = nullptr);

// The grid's context menu and shortcuts: "複製" (Ctrl+C), "匯出 CSV…" (Ctrl+E) and "列印…"
// (Ctrl+P). heading() is asked when printing.
void install(FlexGrid* view, std::function<PrintHeading()> heading);

}  // namespace gridexport
