#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>
#include <QVector>

// A grid of text cells with caption columns, the model behind every grid of the program
// (the result grid, the dialogs' lists, tables read from headquarters). Appending a row
// costs the same at row 100,000 as at row 1: only the new row is measured, and each
// column keeps its widest text so a view can size the column without a rescan.
class GridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit GridModel(QObject* parent = nullptr);

    void setCaptions(const QStringList& captions);
    QStringList captions() const { return m_captions; }
    void setColumnCount(int cols);
    void setRowCount(int rows);  // data rows, without the caption row
    void clear();                // no rows, no columns

    int rows() const { return int(m_rows.size()); }
    int cols() const { return m_cols; }

    // Appends one row; cells beyond the column count are dropped, missing ones are empty.
    void appendRow(const QStringList& cells);
    // Appends one row from text whose cells are separated by tabs.
    void appendLine(const QString& line) { appendRow(line.split(u'\t')); }
    QString text(int row, int col) const;
    void setText(int row, int col, const QString& text);
    QStringList rowCells(int row) const;

    void setColumnHidden(int col, bool hidden);
    bool isColumnHidden(int col) const { return m_hidden.value(col, false); }
    // The widest text seen in a column (captions included), by display width (a CJK
    // character counts as two).
    QString widestText(int col) const { return m_widest.value(col); }
    static int displayWidth(const QString& text);

    int currentRow() const { return m_currentRow; }
    void setCurrentRow(int row);

    // QAbstractTableModel
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

Q_SIGNALS:
    void currentRowChanged(int row);
    void columnWidened(int col);

private:
    void measure(int col, const QString& text);

    // One row as one text and where each cell ends in it: a grid of 100,000 result lines
    // takes a fraction of the memory of a string per cell.
    struct Row {
        QString chars;
        QVarLengthArray<quint32, 12> ends;
        QString cell(int col) const;
        void setCell(int col, const QString& text);
        void resize(int cols);
    };
    Row makeRow(const QStringList& cells) const;

    int m_cols = 0;
    QStringList m_captions;
    QVector<Row> m_rows;
    QVector<bool> m_hidden;
    QVector<QString> m_widest;
    QVector<int> m_widestWidth;
    int m_currentRow = -1;
};
