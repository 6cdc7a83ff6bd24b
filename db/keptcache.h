#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <memory>

// The kept-statement cache of one connection: a prepared statement per statement shape,
// reused while the tables keep their shapes. A change of a table's shape by any connection of
// the program starts a new schema generation; from then on every connection prepares anew.

struct CachedQuery {
    QSqlQuery query;
    bool busy = false;
    bool dead = false;
    // PostgreSQL fixes a prepared statement's columns (a changed table fails the statement),
    // so its record is read once; SQLite may re-derive the columns, so its record is re-read.
    bool fixedRecord = false;
    bool hasRecord = false;
    int reprepares = 0;  // SQLite's count of its own new preparations of the statement
    // SQLite: a statement without result columns the driver has run once; run through SQLite
    // itself from then on, its count of changed rows kept here.
    bool change = false;
    long changes = -1;
    bool changesKnown = false;
    QSqlRecord record;
    QStringList fieldNames;  // record's, in its order
    // Field positions by the names callers asked for; checked against the record on use.
    QHash<QString, int> names;
};

class KeptCache final {
public:
    // A statement that changed a table's shape (CREATE, ALTER, DROP...) was run.
    static void noteSchemaChange();

    // Forgets the kept statements when a table's shape changed since the last call; true then.
    bool followSchemaGeneration();

    enum class Found { Idle, Busy, Refused, Absent };
    // What is kept for a shape; `kept` is set for Idle and Busy.
    Found find(const QString& shape, std::shared_ptr<CachedQuery>* kept = nullptr) const;

    // Prepares `text` on `db` and keeps it for `shape`; null, and the shape remembered as one
    // to run as given, when the database refuses it.
    std::shared_ptr<CachedQuery> prepare(const QSqlDatabase& db, const QString& shape,
                                         const QString& text, bool fixedRecord, bool forwardOnly);

    void remove(const QString& shape) { m_cache.remove(shape); }

    // Kept statements are prepared anew from here on; results still open read on to their end.
    void forget();

    // On closing, the kept statements end here. A result still read from ends with them,
    // unless `busyReadOn` (a result read whole, that reads on after the connection closed).
    void drop(bool busyReadOn);

private:
    QHash<QString, std::shared_ptr<CachedQuery>> m_cache;
    QSet<QString> m_uncached;
    QList<std::weak_ptr<CachedQuery>> m_retired;  // forgotten while a result was open
    unsigned m_schemaGeneration = 0;
};
