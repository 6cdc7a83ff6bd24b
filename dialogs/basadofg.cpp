/*
 * Fills a FlexGrid from a gCNT query, one TAB-separated line per record, as addItem splits it into
 * cells.
 */
#include "dialogs/basadofg.h"

#include "core/runerror.h"
#include "db/connection.h"
#include "dialogs/flexgrid.h"

namespace {
constexpr int kLoadedRowState = 9;
}

QString recordLine(const Recordset& rs) {
    QString line;
    for (int i = 0; i < rs.fieldCount(); ++i) line += rs.text(i) + u'\t';
    return line;
}

bool FGLoad(FlexGrid* pFG, const QString& pvSQL, int* pvRecCount) {
    bool result = false;
    std::unique_ptr<Recordset> rs;
    runGuarded(QStringLiteral("FGLoad\r\npvSQL:") + pvSQL, [&] {
        rs = gCNT.query(pvSQL);
        pFG->setRedraw(false);
        // The grid is cut back to its heading or fixed rows before anything is added, so a reload
        // replaces old data. An empty result leaves it cut and returns false.
        pFG->setRows(pFG->hasHeadingRow() ? 1 : pFG->fixedRows());
        if (rs->eof()) return;
        pFG->grid()->setColumnCount(rs->fieldCount());
        while (!rs->eof()) {
            pFG->addItem(recordLine(*rs), kLoadedRowState);
            rs->moveNext();
        }
        if (pvRecCount) *pvRecCount = pFG->rows();
        result = true;
    });
    // Whatever happened, the recordset is closed and the grid drawn again.
    skipFault([&] {
        if (rs) rs->close();
    });
    skipFault([&] {
        pFG->setRedraw(true);
        if (pFG->rows() >= 2) pFG->setRow(1);
    });
    return result;
}
