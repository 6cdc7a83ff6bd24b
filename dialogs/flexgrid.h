#pragma once

#include <QTableView>
#include <QVector>

#include "platform/gridmodel.h"

// The dialogs' grid. Rows are counted as the designer counts them: with a heading row,
// row 0 is the heading (the model's captions, frozen at the top) and data row r is model
// row r - 1; without one, fixed rows and columns are ordinary rows painted as headings.
class FlexGrid : public QTableView {
    Q_OBJECT
public:
    explicit FlexGrid(QWidget* parent = nullptr);

    // The model the view shows: its own, or a GridModel given with setModel (the window
    // shows the engine's). Copy, export and print read this one.
    GridModel* grid() const { return m_model; }
    void setModel(QAbstractItemModel* model) override;

    void setHeadingRow(bool on);
    bool hasHeadingRow() const { return m_heading; }
    void setFixedCells(int fixedRows, int fixedCols);
    int fixedRows() const { return m_fixedRows; }
    int fixedCols() const { return m_fixedCols; }

    // Row count with the heading row; cutting keeps the heading.
    int rows() const;
    void setRows(int rows);
    // Appends a data row (cells split at TABs) with its row state.
    void addItem(const QString& tabbedLine, int rowState = 0);
    int rowState(int row) const;
    QString textMatrix(int row, int col) const;

    // The current row in the designer's numbering; -1 when there is none.
    int row() const;
    void setRow(int row);
    int topRow() const;
    void setTopRow(int row);

    void autoSize(int fromCol, int toCol);
    void setColWidthTw(int col, int twips);
    void setRowHeightTw(int twips);
    void setHeadingHeightTw(int twips);
    void setRedraw(bool on);
    // Alignment of every cell; none keeps the view's own.
    void setCellAlignment(Qt::Alignment a) { m_align = a; }
    Qt::Alignment cellAlignment() const { return m_align; }

private:
    int offset() const { return m_heading ? 1 : 0; }
    void syncHeader();

    GridModel* m_model;
    QVector<int> m_states;
    bool m_heading = true;
    int m_fixedRows = 0;
    int m_fixedCols = 0;
    Qt::Alignment m_align;
};
