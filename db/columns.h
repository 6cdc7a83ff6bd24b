#pragma once

#include <QString>

// Widths of the text columns the program writes, as the schema scripts declare them (the same
// on SQLite and PostgreSQL). PostgreSQL refuses a longer value; SQLite would keep it.
namespace colwidth {
namespace tk_i {
constexpr int CSNO = 20;
constexpr int TKBatch = 20;
constexpr int TKType = 10;
constexpr int TKNo = 30;
constexpr int CheckNo = 20;
constexpr int StoreID = 10;
constexpr int DelMark = 1;
constexpr int UStoreID = 10;
constexpr int EStoreID = 10;
constexpr int TKRemark = 100;
}  // namespace tk_i
namespace xxAPLOG {
constexpr int UserID = 20;
constexpr int LoginWS = 30;
constexpr int ProgID = 20;
constexpr int ActionID = 40;
constexpr int Action = 40;
constexpr int LogMsg = 1000;
constexpr int Remark = 1000;
}  // namespace xxAPLOG
}  // namespace colwidth

// The value as it fits a column of the given width in characters: the blanks at its ends
// dropped (as QuotStr drops them), then cut from the right. A pair of UTF-16 units that makes
// one character is never split.
QString fitColumn(const QString& value, int width);

// Characters the databases count for a text column (UTF-16 pairs count once).
qsizetype columnLength(const QString& value);
