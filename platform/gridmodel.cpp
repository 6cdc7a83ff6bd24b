#include "platform/gridmodel.h"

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
    m_cols = cols;
    for (QStringList& row : m_cells) {
        while (row.size() < cols) row.append(QString());
        while (row.size() > cols) row.removeLast();
    }
    m_hidden.resize(cols);
    m_widest.resize(cols);
    m_widestWidth.resize(cols);
    while (m_captions.size() > cols) m_captions.removeLast();
    endResetModel();
}

void GridModel::setRowCount(int rows) {
    rows = qMax(0, rows);
    beginResetModel();
    const QStringList empty = [&] {
        QStringList l;
        for (int c = 0; c < m_cols; ++c) l.append(QString());
        return l;
    }();
    m_cells.resize(rows, empty);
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
    QStringList stored = cells.mid(0, m_cols);
    while (stored.size() < m_cols) stored.append(QString());
    m_cells.append(stored);
    endInsertRows();
    for (int c = 0; c < m_cols; ++c) measure(c, stored[c]);
}

QString GridModel::text(int row, int col) const {
    if (row < 0 || row >= int(m_cells.size()) || col < 0 || col >= m_cols) return {};
    return m_cells[row][col];
}

void GridModel::setText(int row, int col, const QString& text) {
    if (row < 0 || row >= int(m_cells.size()) || col < 0 || col >= m_cols) return;
    m_cells[row][col] = text;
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
