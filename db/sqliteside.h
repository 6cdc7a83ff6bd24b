#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>
#include <optional>

#include "db/keptcache.h"
#include "db/sqlrecordset.h"

struct sqlite3;
struct sqlite3_stmt;

// What a SQLite connection needs beyond Qt's driver: the SQL functions the statements use and
// SQLite lacks (qv_left, qv_right), the check of a SELECT against another program's change of
// the tables, and kept SELECTs run through SQLite's own interface. Owned by one connection,
// from its opening to its closing.
class SqliteSide final {
public:
    SqliteSide() = default;
    ~SqliteSide() { detach(); }
    SqliteSide(const SqliteSide&) = delete;
    SqliteSide& operator=(const SqliteSide&) = delete;

    // Takes the session of an open QSQLITE database and registers the functions; false when
    // either fails.
    bool attach(const QSqlDatabase& db);
    // Ends the statements of its own; before the database closes.
    void detach();
    sqlite3* handle() const { return m_handle; }

    // How long a statement waits for another program's lock, looking every millisecond.
    void setBusyTimeout(int ms);

    // Reads the tables anew as they stand: SQLite prepares from the tables as this connection
    // last read them.
    static void readSchemaAnew(const QSqlDatabase& db);

    // A SELECT's check against schema changes, sharing one read transaction with the
    // statement (its own when none is open). True when it began a transaction that endRead
    // must end; `moved` when kept statements are to be prepared anew.
    bool beginRead(const QSqlDatabase& db, bool& moved);
    void endRead(bool began);

    // Whether SQLite had to prepare a statement anew while running it, for tables another
    // program changed since this connection last read them. Qt's driver may then have misread
    // its columns (a new column reads NULL instead of its default): the result is not to be
    // trusted, and kept statements are to be prepared anew. `seen` is the count already known.
    static bool schemaMoved(const QSqlQuery& q, int& seen);

    // A kept SELECT whose columns Qt's driver has read once is run again through SQLite
    // itself: cheaper than the driver, and SQLite prepares the statement anew by itself when
    // another program changed its tables, which the driver cannot follow (its column list
    // would be stale). Values are read as the driver reads them. Done: its rows are in
    // `rows`. Moved: the tables changed; run afresh through the driver. Locked: the database
    // stayed locked for the whole wait. NotHere: the driver runs it.
    enum class Stepped { Done, Moved, Locked, NotHere };
    static Stepped stepKept(CachedQuery& c, const QVariantList& values, std::optional<Rows>& rows);

    // A kept statement without result columns (a change, BEGIN, COMMIT) the driver has run
    // once, run again through SQLite itself: the driver's work around it costs more than a
    // small change on a fast disk. Done: `c.changes` holds its count of changed rows.
    // Failed: `error` holds what the driver would have said; nothing is run again, as a
    // failed change may have ended the transaction. Locked and NotHere as for stepKept.
    enum class Changed { Done, Failed, Locked, NotHere };
    static Changed stepChange(CachedQuery& c, const QVariantList& values, QSqlError& error);

private:
    sqlite3* m_handle = nullptr;
    int m_busyMs = 0;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_commit = nullptr;
    sqlite3_stmt* m_schema = nullptr;
    int m_schemaVersion = -1;

    void finalizeStatements();
};
