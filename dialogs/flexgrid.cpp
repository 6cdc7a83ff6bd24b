/*
 * The dialogs' grid view over a GridModel. offset() converts the designer's row numbers to model
 * rows: it is 1 when a heading row occupies row 0, otherwise 0. Row states live in m_states beside
 * the model, one per data row, and setRows and addItem change both together. A delegate paints
 * fixed rows and columns as headings when there is no heading row, and applies the grid-wide cell
 * alignment. Sizes given in twips go through dlg::px.
 */
#include "dialogs/flexgrid.h"

#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "dialogs/layout.h"

namespace {

// Fixed cells look like headings: grey, bold.
class FixedCellDelegate : public QStyledItemDelegate {
public:
    explicit FixedCellDelegate(FlexGrid* grid) : QStyledItemDelegate(grid), m_grid(grid) {}

protected:
    // Fixed cells are painted as headings only without a heading row. A zero cellAlignment keeps
    // the style's own alignment.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const bool fixed = !m_grid->hasHeadingRow() && (index.row() < m_grid->fixedRows() ||
                                                        index.column() < m_grid->fixedCols());
        if (m_grid->cellAlignment()) option->displayAlignment = m_grid->cellAlignment();
        if (fixed) {
            option->backgroundBrush = QColor(224, 224, 224);
            option->font.setBold(true);
        }
    }

private:
    FlexGrid* m_grid;
};

}  // namespace

// The view is read-only and selects single whole rows. Scrolling is per item, so the vertical
// scroll bar's value is a model row index, which setTopRow sets directly.
FlexGrid::FlexGrid(QWidget* parent) : QTableView(parent), m_model(new GridModel(this)) {
    QTableView::setModel(m_model);
    setItemDelegate(new FixedCellDelegate(this));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    setStyleSheet(QStringLiteral(
        "QTableView { gridline-color: #B0B0B0; selection-background-color: #000080;"
        " selection-color: white; }"
        "QHeaderView::section { background-color: #E0E0E0; border: 0px;"
        " border-right: 1px solid #909090; border-bottom: 1px solid #909090; padding: 2px; }"));
}

void FlexGrid::setModel(QAbstractItemModel* model) {
    // A model that is not a GridModel is shown, but m_model keeps the previous one, which rows,
    // text and states still read.
    if (auto* g = qobject_cast<GridModel*>(model)) m_model = g;
    QTableView::setModel(model);
}

void FlexGrid::setHeadingRow(bool on) {
    m_heading = on;
    horizontalHeader()->setVisible(on);
    viewport()->update();
}

void FlexGrid::setFixedCells(int fixedRows, int fixedCols) {
    m_fixedRows = qMax(0, fixedRows);
    m_fixedCols = qMax(0, fixedCols);
    viewport()->update();
}

int FlexGrid::rows() const {
    return m_model->rows() + offset();
}

void FlexGrid::setRows(int rows) {
    // Counts at or below the offset empty the model: with a heading, setRows(1) and setRows(0)
    // both leave no data rows.
    const int data = qMax(0, rows - offset());
    m_model->setRowCount(data);
    m_states.resize(data);
}

void FlexGrid::addItem(const QString& tabbedLine, int rowState) {
    m_model->appendLine(tabbedLine);
    m_states.append(rowState);
}

int FlexGrid::rowState(int row) const {
    return m_states.value(row - offset(), 0);
}

QString FlexGrid::textMatrix(int row, int col) const {
    if (m_heading && row == 0) return m_model->captions().value(col);
    return m_model->text(row - offset(), col);
}

int FlexGrid::row() const {
    const QModelIndex i = currentIndex();
    return i.isValid() ? i.row() + offset() : -1;
}

void FlexGrid::setRow(int row) {
    const int r = row - offset();
    // A row outside the data, such as heading row 0, clears the current index rather than
    // clamping.
    if (r < 0 || r >= m_model->rows()) {
        setCurrentIndex(QModelIndex());
        return;
    }
    setCurrentIndex(m_model->index(r, 0));
}

// The first row shown whole: at the end of the list the view aligns the last row with the
// bottom and the row above the top is only partly shown.
int FlexGrid::topRow() const {
    // rowAt(0) is the row under the viewport's top edge. If it starts above that edge, the next
    // row is counted, unless there is none.
    int r = rowAt(0);
    if (r < 0) return offset();
    if (rowViewportPosition(r) < 0 && r + 1 < m_model->rows()) ++r;
    return r + offset();
}

void FlexGrid::setTopRow(int row) {
    // Clamped to the data rows: with a heading and 10 model rows, setTopRow(0) and setTopRow(50)
    // scroll to model rows 0 and 9.
    const int r = qBound(0, row - offset(), qMax(0, m_model->rows() - 1));
    verticalScrollBar()->setValue(r);
}

void FlexGrid::autoSize(int fromCol, int toCol) {
    // Room on both sides of the widest text, so the cells do not touch the grid lines.
    for (int c = fromCol; c <= toCol && c < m_model->cols(); ++c) {
        const int content = qMax(sizeHintForColumn(c), horizontalHeader()->sectionSizeHint(c));
        setColumnWidth(c, content + dlg::px(120));
    }
}

void FlexGrid::setColWidthTw(int col, int twips) {
    setColumnWidth(col, dlg::px(twips));
}

void FlexGrid::setRowHeightTw(int twips) {
    verticalHeader()->setDefaultSectionSize(dlg::px(twips));
}

void FlexGrid::setHeadingHeightTw(int twips) {
    horizontalHeader()->setFixedHeight(dlg::px(twips));
}

void FlexGrid::setRedraw(bool on) {
    setUpdatesEnabled(on);
}
