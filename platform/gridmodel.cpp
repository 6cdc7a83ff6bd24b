#include "platform/gridmodel.h"

namespace {

// A packed row: for each cell the end offset of its text (two UTF-16 units, high half
// first), then the cells' texts one after the other.
QString packRow(const QStringList& cells, int cols) {
    qsizetype length = 0;
    for (int c = 0; c < cols && c < cells.size(); ++c) length += cells[c].size();
    QString row;
    row.reserve(2 * cols + length);
    quint32 end = 0;
    for (int c = 0; c < cols; ++c) {
        if (c < cells.size()) end += quint32(cells[c].size());
        row.append(QChar(ushort(end >> 16)));
        row.append(QChar(ushort(end & 0xFFFF)));
    }
    for (int c = 0; c < cols && c < cells.size(); ++c) row.append(cells[c]);
    return row;
}

quint32 cellEnd(const QString& row, int col) {
    return (quint32(row[2 * col].unicode()) << 16) | row[2 * col + 1].unicode();
}

QString cellOf(const QString& row, int cols, int col) {
    const quint32 start = col == 0 ? 0 : cellEnd(row, col - 1);
    const quint32 end = cellEnd(row, col);
    return row.mid(2 * cols + start, end - start);
}

QStringList unpackRow(const QString& row, int cols) {
    QStringList cells;
    cells.reserve(cols);
    for (int c = 0; c < cols; ++c) cells.append(cellOf(row, cols, c));
    return cells;
}

}  // namespace

GridModel::GridModel(QObject* parent) : QAbstractTableModel(parent) {}

int GridModel::displayWidth(const QString& text) {
    int width = 0;
    for (QChar c : text) width += c.unicode() >= 0x1100 ? 2 : 1;
    return width;
}

void GridModel::measure(int col, const QString& text) {
    if (col < 0 || col >= m_cols) return;
    const int w = displayWidth(text);
    if (w > m_widestWidth[col]) {
        m_widestWidth[col] = w;
        m_widest[col] = text;
        Q_EMIT columnWidened(col);
    }
}

void GridModel::setCaptions(const QStringList& captions) {
    if (int(captions.size()) > m_cols) setColumnCount(int(captions.size()));
    m_captions = captions;
    for (int c = 0; c < int(captions.size()); ++c) measure(c, captions[c]);
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, qMax(0, m_cols - 1));
}

void GridModel::setColumnCount(int cols) {
    cols = qMax(0, cols);
    beginResetModel();
    for (QString& row : m_cells) row = packRow(unpackRow(row, m_cols), cols);
    m_cols = cols;
    m_hidden.resize(cols);
    m_widest.resize(cols);
    m_widestWidth.resize(cols);
    while (m_captions.size() > cols) m_captions.removeLast();
    endResetModel();
}

void GridModel::setRowCount(int rows) {
    rows = qMax(0, rows);
    beginResetModel();
    m_cells.resize(rows, packRow({}, m_cols));
    if (m_currentRow >= rows) m_currentRow = rows - 1;
    endResetModel();
}

void GridModel::clear() {
    beginResetModel();
    m_cells.clear();
    m_cols = 0;
    m_captions.clear();
    m_hidden.clear();
    m_widest.clear();
    m_widestWidth.clear();
    m_currentRow = -1;
    endResetModel();
}

void GridModel::appendRow(const QStringList& cells) {
    const int row = int(m_cells.size());
    beginInsertRows(QModelIndex(), row, row);
    m_cells.append(packRow(cells, m_cols));
    endInsertRows();
    for (int c = 0; c < m_cols && c < cells.size(); ++c) measure(c, cells[c]);
}

QString GridModel::text(int row, int col) const {
    if (row < 0 || row >= int(m_cells.size()) || col < 0 || col >= m_cols) return {};
    return cellOf(m_cells[row], m_cols, col);
}

QStringList GridModel::rowCells(int row) const {
    if (row < 0 || row >= int(m_cells.size())) return {};
    return unpackRow(m_cells[row], m_cols);
}

void GridModel::setText(int row, int col, const QString& text) {
    if (row < 0 || row >= int(m_cells.size()) || col < 0 || col >= m_cols) return;
    QStringList cells = unpackRow(m_cells[row], m_cols);
    cells[col] = text;
    m_cells[row] = packRow(cells, m_cols);
    measure(col, text);
    const QModelIndex i = index(row, col);
    Q_EMIT dataChanged(i, i, {Qt::DisplayRole});
}

void GridModel::setColumnHidden(int col, bool hidden) {
    if (col >= 0 && col < m_cols) m_hidden[col] = hidden;
}

void GridModel::setCurrentRow(int row) {
    m_currentRow = row;
    Q_EMIT currentRowChanged(row);
}

int GridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_cells.size());
}

int GridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_cols;
}

QVariant GridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
    return text(index.row(), index.column());
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) return m_captions.value(section);
    return section + 1;
}
