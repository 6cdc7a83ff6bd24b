#pragma once

#include <QString>

class FlexGrid;
class Recordset;

// Fills a grid from a query on gCNT: one row per record (row state 9), the fixed rows kept,
// one column per field. True when a record was loaded; pvRecCount gets the grid's row
// count with the heading row.
bool FGLoad(FlexGrid* pFG, const QString& pvSQL, int* pvRecCount = nullptr);

// One record as a grid line: every field's text followed by a TAB (null as empty).
QString recordLine(const Recordset& rs);
