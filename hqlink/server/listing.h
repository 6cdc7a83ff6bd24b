#pragma once

#include <libpq-fe.h>

#include <QDate>
#include <QList>
#include <QStringList>
#include <memory>

// What the server's read-only commands (`conflicts`, `report`) share: the database the
// server's settings name, and their output, an aligned table ending with "共 N 筆", or CSV.
namespace listing {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Connects as the server does (configuration file from `configArgs`, then QHQ_*
// environment). Null with the reason written to standard error, prefixed by `command`;
// `exitCode` is then 2 for a configuration the command cannot read, 1 for the database.
Connection connect(const QStringList& configArgs, const char* command, int& exitCode);

// YYYY-MM-DD or YYYY/MM/DD; an invalid date otherwise.
QDate parseDate(const QString& text);

struct Table {
    QStringList captions;
    QList<bool> numeric;  // per column: right-aligned in the text form
    QList<QStringList> rows;
    QStringList totals;   // empty: no totals line
};

// Writes the table to standard output: CSV in UTF-8 with a byte-order mark, or aligned
// columns (a Chinese character takes two) followed by "共 N 筆" with N the rows listed.
void print(const Table& table, bool csv);

// The rows of a result as texts, NULL as empty.
QList<QStringList> rowsOf(PGresult* result);

}  // namespace listing
