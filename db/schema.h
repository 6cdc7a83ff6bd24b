#pragma once

#include <QString>
#include <QStringList>

class Connection;

// The databases this program works on, created from the scripts under db/schema/.
enum class SchemaKind {
    Store,         // the store database: voucher tables and the tables start-up upgrades
    Rights,        // the suite's menu database: groups, users, rights
    Headquarters,  // the headquarters voucher database ("QHQ")
};

// The statements that create a database of that kind, for SQLite or PostgreSQL.
QStringList schemaStatements(SchemaKind kind, bool postgres);

// The statements that create the store's outbox table (tk_outbox), for start-up to add it
// to a store database made before it existed.
QStringList outboxTableStatements(bool postgres);
// The columns added to an outbox table made before claims and set-aside entries (both
// dialects).
QStringList outboxColumnStatements();

// Runs them on an open connection (SQLite or PostgreSQL, by its driver). Throws RunError.
void applySchema(Connection& cn, SchemaKind kind);

// The connection text of a SQLite database file, as the suite writes it.
QString sqliteConnectionText(const QString& path);

// Creates a SQLite database file of that kind (WAL journal) and gives its connection text.
// Throws RunError when the file exists or cannot be made.
QString createSqliteDatabase(const QString& path, SchemaKind kind = SchemaKind::Store);
