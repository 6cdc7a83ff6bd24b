/*
 * Stores each row as one joined string plus the end offset of each cell, and serves it to Qt views
 * as a flat table. makeRow, Row::setCell and Row::resize keep ends at exactly m_cols entries,
 * never decreasing, with the last equal to chars.size(). Every path that adds or changes text
 * (appendRow, setText, setCaptions) goes through measure, which keeps each column's widest text
 * and emits columnWidened only when a column grows. Changes of shape (column count, row count,
 * clear) reset the whole model; appends and edits send the finer insert and dataChanged notices.
 */
#include "platform/gridmodel.h"

GridModel::GridModel(QObject* parent) : QAbstractTableModel(parent) {}

QString GridModel::Row::cell(int col) const {
    // A cell runs from the previous cell's end to its own: cells "ab", "", "cde" give chars
    // "abcde" and ends 2,2,5, so cell 2 is mid(2, 3).
    const quint32 start = col > 0 ? ends[col - 1] : 0;
    return chars.mid(start, ends[col] - start);
}

void GridModel::Row::setCell(int col, const QString& text) {
    const quint32 start = col > 0 ? ends[col - 1] : 0;
    // The signed length change shifts every end from this cell on; replacing the empty cell 1
    // above with "xy" turns ends 2,2,5 into 2,4,7, and a shorter text gives a negative shift.
    const qint64 delta = qint64(text.size()) - qint64(ends[col] - start);
    chars.replace(start, ends[col] - start, text);
    for (qsizetype c = col; c < ends.size(); ++c) ends[c] = quint32(qint64(ends[c]) + delta);
}

// Shrinking cuts the text after the last kept cell; growing adds empty cells that all end at the
// current text end.
void GridModel::Row::resize(int cols) {
    const qsizetype old = ends.size();
    if (cols < old) {
        chars.truncate(cols > 0 ? ends[cols - 1] : 0);
        ends.resize(cols);
        return;
    }
    const quint32 end = quint32(chars.size());
    ends.resize(cols);
    for (qsizetype c = old; c < cols; ++c) ends[c] = end;
}

// Sizes are summed first so chars is allocated once; cells past m_cols are ignored, and missing
// ones end where the previous cell ended, so they are empty.
GridModel::Row GridModel::makeRow(const QStringList& cells) const {
    Row row;
    qsizetype size = 0;
    for (int c = 0; c < m_cols && c < cells.size(); ++c) size += cells[c].size();
    row.chars.reserve(size);
    row.ends.resize(m_cols);
    for (int c = 0; c < m_cols; ++c) {
        if (c < cells.size()) row.chars += cells[c];
        row.ends[c] = quint32(row.chars.size());
    }
    row.chars.squeeze();
    return row;
}

QStringList GridModel::rowCells(int row) const {
    QStringList cells;
    if (row < 0 || row >= int(m_rows.size())) return cells;
    for (int c = 0; c < m_cols; ++c) cells.append(m_rows[row].cell(c));
    return cells;
}

// Characters at U+1100 and above count as two columns, everything below as one: "AB" plus two CJK
// characters gives 1+1+2+2 = 6.
int GridModel::displayWidth(const QString& text) {
    int width = 0;
    for (QChar c : text) width += c.unicode() >= 0x1100 ? 2 : 1;
    return width;
}

// Only a strictly wider text replaces the kept one, so the first of equally wide texts stays, and
// the kept width never shrinks.
void GridModel::measure(int col, const QString& text) {
    if (col < 0 || col >= m_cols) return;
    const int w = displayWidth(text);
    if (w > m_widestWidth[col]) {
        m_widestWidth[col] = w;
        m_widest[col] = text;
        Q_EMIT columnWidened(col);
    }
}

// Captions may outnumber columns: the grid first grows to fit them (a model reset), then each
// caption is measured like a cell.
void GridModel::setCaptions(const QStringList& captions) {
    if (int(captions.size()) > m_cols) setColumnCount(int(captions.size()));
    m_captions = captions;
    for (int c = 0; c < int(captions.size()); ++c) measure(c, captions[c]);
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, qMax(0, m_cols - 1));
}

// All rows and every per-column vector are resized inside one reset; a new column starts empty in
// every row and has no widest text yet.
void GridModel::setColumnCount(int cols) {
    cols = qMax(0, cols);
    beginResetModel();
    m_cols = cols;
    for (Row& row : m_rows) row.resize(cols);
    m_hidden.resize(cols);
    m_widest.resize(cols);
    m_widestWidth.resize(cols);
    while (m_captions.size() > cols) m_captions.removeLast();
    endResetModel();
}

void GridModel::setRowCount(int rows) {
    rows = qMax(0, rows);
    beginResetModel();
    // New rows are copies of one empty row of the current width, and existing rows keep their
    // cells; the current row is pulled back to the last row, or -1 when no rows are left.
    m_rows.resize(rows, makeRow({}));
    if (m_currentRow >= rows) m_currentRow = rows - 1;
    endResetModel();
}

void GridModel::clear() {
    beginResetModel();
    m_rows.clear();
    m_cols = 0;
    m_captions.clear();
    m_hidden.clear();
    m_widest.clear();
    m_widestWidth.clear();
    m_currentRow = -1;
    endResetModel();
}

// Only the new row is inserted and measured, so views see one row insertion rather than a reset;
// missing cells are measured as empty text.
void GridModel::appendRow(const QStringList& cells) {
    const int row = int(m_rows.size());
    beginInsertRows(QModelIndex(), row, row);
    m_rows.append(makeRow(cells));
    endInsertRows();
    for (int c = 0; c < m_cols; ++c) measure(c, c < cells.size() ? cells[c] : QString());
}

QString GridModel::text(int row, int col) const {
    if (row < 0 || row >= int(m_rows.size()) || col < 0 || col >= m_cols) return {};
    return m_rows[row].cell(col);
}

void GridModel::setText(int row, int col, const QString& text) {
    if (row < 0 || row >= int(m_rows.size()) || col < 0 || col >= m_cols) return;
    m_rows[row].setCell(col, text);
    measure(col, text);
    const QModelIndex i = index(row, col);
    Q_EMIT dataChanged(i, i, {Qt::DisplayRole});
}

// Only the flag is stored; no signal is sent, so a view has to ask isColumnHidden itself.
void GridModel::setColumnHidden(int col, bool hidden) {
    if (col >= 0 && col < m_cols) m_hidden[col] = hidden;
}

void GridModel::setCurrentRow(int row) {
    // The signal is sent on every call, even when the row does not change.
    m_currentRow = row;
    Q_EMIT currentRowChanged(row);
}

int GridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int GridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_cols;
}

QVariant GridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
    return text(index.row(), index.column());
}

// Horizontal sections give the caption, or empty text past the last one; vertical sections are
// numbered from 1.
QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) return m_captions.value(section);
    return section + 1;
}
