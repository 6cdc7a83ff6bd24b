#pragma once

#include <QString>
#include <QVariantList>

// The statement shaper: reads statement text as this program writes it and gives back its
// shape (the text with its plain text literals lifted into placeholders) and the lifted
// values, renames the calls SQLite cannot parse, and answers what kind of statement a text
// is. Pure text in and out: no database, no Qt SQL.
namespace shaper {

// Lifts the text literals of plain DML out into bound values where a bound value means what
// the literal meant. False when the statement is to run as given (then `shape` and `values`
// are not to be used). The buffers are reused from call to call.
bool liftLiterals(const QString& sql, bool sqlite, QString& shape, QVariantList& values);

// Left(x, n) and Right(x, n) outside quotes and comments renamed to qv_left and qv_right.
QString renameSqliteCalls(const QString& sql);

// Whether the statement, past blanks and comments, begins with SELECT.
bool isSelect(const QString& sql);

// The statement's first word, lower-cased.
QString firstWord(const QString& sql);

// CREATE, ALTER, DROP and the like.
bool changesSchema(const QString& sql);

}  // namespace shaper
