#include "db/sqliteside.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QSqlDriver>
#include <QSqlResult>

namespace {

// Counted in characters.
qsizetype utf8Advance(const unsigned char* s, qsizetype len, qsizetype chars) {
    // Each character is its lead byte plus following 10xxxxxx bytes. For a, é (bytes 61 C3 A9) and
    // chars 2 the offset is 3; with fewer characters than asked the result is len.
    qsizetype i = 0;
    while (i < len && chars > 0) {
        ++i;
        while (i < len && (s[i] & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}

qsizetype utf8Count(const unsigned char* s, qsizetype len) {
    // Counts the bytes that are not continuation bytes; a, é gives 2.
    qsizetype n = 0;
    for (qsizetype i = 0; i < len; ++i)
        if ((s[i] & 0xC0) != 0x80) ++n;
    return n;
}

void sqlLeft(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const auto* s = sqlite3_value_text(argv[0]);
    const int len = sqlite3_value_bytes(argv[0]);
    const sqlite3_int64 n = sqlite3_value_int64(argv[1]);
    // A count of zero or less gives an empty text. Example: qv_left('aéb', 2) ends at byte 3 and
    // returns aé.
    const qsizetype end = n <= 0 ? 0 : utf8Advance(s, len, n);
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(s), int(end), SQLITE_TRANSIENT);
}

void sqlRight(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const auto* s = sqlite3_value_text(argv[0]);
    const int len = sqlite3_value_bytes(argv[0]);
    const sqlite3_int64 n = sqlite3_value_int64(argv[1]);
    const qsizetype total = utf8Count(s, len);
    // Skips the first total - n characters; n of zero or less gives an empty text, n at or above
    // total the whole text. Example: 'aéb' with n 2 skips 1 byte and returns éb.
    const qsizetype skip = n <= 0 ? len : utf8Advance(s, len, qMax<qsizetype>(0, total - n));
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(s + skip), int(len - skip),
                        SQLITE_TRANSIENT);
}
}  // namespace

bool SqliteSide::attach(const QSqlDatabase& db) {
    detach();
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0) return false;
    m_handle = *static_cast<sqlite3* const*>(handle.constData());
    if (!m_handle) return false;
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    return sqlite3_create_function_v2(m_handle, "qv_left", 2, flags, nullptr, sqlLeft, nullptr,
                                      nullptr, nullptr) == SQLITE_OK &&
           sqlite3_create_function_v2(m_handle, "qv_right", 2, flags, nullptr, sqlRight, nullptr,
                                      nullptr, nullptr) == SQLITE_OK;
}

void SqliteSide::detach() {
    finalizeStatements();
    m_handle = nullptr;
}

void SqliteSide::finalizeStatements() {
    for (sqlite3_stmt** s : {&m_begin, &m_commit, &m_schema}) {
        if (*s) sqlite3_finalize(*s);
        *s = nullptr;
    }
    // With no version recorded, the next beginRead takes the version it reads as its base and
    // reports no move.
    m_schemaVersion = -1;
}

namespace {

// SQLite's own wait looks ever more rarely (every 100 ms in the end); a till that takes the
// lock again right after each COMMIT (a range, above all one that waits on headquarters with
// the lock held) then keeps a waiting till out until it ends. A look every millisecond finds
// the moments between its transactions.
int waitForLock(void* ms, int looks) {
    // looks counts the calls made for this one lock; returning 0 makes the statement fail with
    // SQLITE_BUSY. With ms 500 the 500th call gives up, after about 500 sleeps of 1 ms.
    if (looks >= *static_cast<int*>(ms)) return 0;
    sqlite3_sleep(1);
    return 1;
}

}  // namespace

void SqliteSide::setBusyTimeout(int ms) {
    if (!m_handle) return;
    m_busyMs = ms;
    // The handler reads m_busyMs through its address, so a later call changes the limit; zero or
    // less removes the handler and a lock fails at once.
    sqlite3_busy_handler(m_handle, ms > 0 ? waitForLock : nullptr, &m_busyMs);
}

void SqliteSide::readSchemaAnew(const QSqlDatabase& db) {
    QSqlQuery(db).exec(QStringLiteral("SELECT 1 FROM sqlite_master LIMIT 1"));
}

namespace {

bool stepOnce(sqlite3_stmt* stmt, int* value = nullptr) {
    const int rc = sqlite3_step(stmt);
    if (value && rc == SQLITE_ROW) *value = sqlite3_column_int(stmt, 0);
    sqlite3_reset(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

}  // namespace

bool SqliteSide::beginRead(const QSqlDatabase& db, bool& moved) {
    moved = false;
    if (!m_handle) return false;
    // The three are prepared together on first use, tested through m_schema; when one fails all
    // are dropped and moved asks for kept statements to be prepared anew.
    if (!m_schema && (sqlite3_prepare_v2(m_handle, "BEGIN", -1, &m_begin, nullptr) != SQLITE_OK ||
                      sqlite3_prepare_v2(m_handle, "COMMIT", -1, &m_commit, nullptr) != SQLITE_OK ||
                      sqlite3_prepare_v2(m_handle, "PRAGMA schema_version", -1, &m_schema,
                                         nullptr) != SQLITE_OK)) {
        finalizeStatements();
        moved = true;
        return false;
    }
    // BEGIN runs only outside a transaction; inside one the SELECT shares it, began stays false
    // and endRead commits nothing.
    const bool began = sqlite3_get_autocommit(m_handle) && stepOnce(m_begin);
    int version = -1;
    // Read after BEGIN, inside the transaction the SELECT then runs in; a failed read counts as
    // -1.
    if (!stepOnce(m_schema, &version)) version = -1;
    // First call: version 7 is stored and nothing moves. Later 7 then 8: moved, schema read anew,
    // 8 stored. A failed read always moves and stores -1, so the next good read is a new base.
    if (version < 0 || version != m_schemaVersion) {
        if (m_schemaVersion >= 0 || version < 0) {
            moved = true;
            readSchemaAnew(db);
        }
        m_schemaVersion = version;
    }
    return began;
}

void SqliteSide::endRead(bool began) {
    // Commits only a transaction it began, and only while one is still open, as the statement may
    // have ended it.
    if (began && m_commit && !sqlite3_get_autocommit(m_handle)) stepOnce(m_commit);
}

bool SqliteSide::schemaMoved(const QSqlQuery& q, int& seen) {
    if (!q.isSelect()) return false;
    const QVariant handle = q.result()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3_stmt*") != 0) return false;
    sqlite3_stmt* stmt = *static_cast<sqlite3_stmt* const*>(handle.constData());
    if (!stmt) return false;
    // Counts how often SQLite re-prepared this statement. Example: seen 0 and a count of 1 reports
    // a move and sets seen to 1; a next call at 1 reports none.
    const int n = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (n == seen) return false;
    seen = n;
    return true;
}

namespace {

sqlite3_stmt* keptStatement(const CachedQuery& c) {
    const QVariant handle = c.query.result()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3_stmt*") != 0) return nullptr;
    return *static_cast<sqlite3_stmt* const*>(handle.constData());
}

// Binds texts, numbers and NULLs as the driver binds them; false for any other value (the
// driver runs the statement then).
bool bindAll(sqlite3_stmt* stmt, const QVariantList& values) {
    // A count mismatch rejects before any value is bound; the reset comes first because SQLite
    // binds only to a statement that is not running.
    if (sqlite3_bind_parameter_count(stmt) != values.size()) return false;
    sqlite3_reset(stmt);
    for (qsizetype i = 0; i < values.size(); ++i) {
        const QVariant& v = values.at(i);
        const int at = int(i + 1);
        int rc;
        if (v.isNull()) {
            rc = sqlite3_bind_null(stmt, at);
        } else {
            switch (v.typeId()) {
                case QMetaType::QString: {
                    // The text stays in values until the statement is reset.
                    const QString& s = *static_cast<const QString*>(v.constData());
                    // A null text binds as NULL, as the driver binds it.
                    rc = s.isNull() ? sqlite3_bind_null(stmt, at)
                                    : sqlite3_bind_text16(stmt, at, s.utf16(),
                                                          int(s.size() * sizeof(QChar)),
                                                          SQLITE_STATIC);
                    break;
                }
                case QMetaType::Int:
                case QMetaType::Bool:
                    rc = sqlite3_bind_int(stmt, at, v.toInt());
                    break;
                case QMetaType::UInt:
                case QMetaType::LongLong:
                    rc = sqlite3_bind_int64(stmt, at, v.toLongLong());
                    break;
                case QMetaType::Double:
                    rc = sqlite3_bind_double(stmt, at, v.toDouble());
                    break;
                default:
                    return false;
            }
        }
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

}  // namespace

SqliteSide::Stepped SqliteSide::stepKept(CachedQuery& c, const QVariantList& values,
                                         std::optional<Rows>& rows) {
    sqlite3_stmt* stmt = keptStatement(c);
    if (!stmt) return Stepped::NotHere;
    if (!bindAll(stmt, values)) return Stepped::NotHere;
    const int n = c.record.count();
    Rows all;
    all.record = c.record;
    all.names = c.fieldNames;
    bool first = true;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (first) {
            first = false;
            // Checked only after the first step, as SQLite prepares anew inside sqlite3_step; a
            // new reprepare count or column count means the stored record no longer fits.
            if (sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0) != c.reprepares ||
                sqlite3_column_count(stmt) != n) {
                sqlite3_reset(stmt);
                return Stepped::Moved;
            }
        }
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            // The driver runs it again and reports the error as it does; when the
            // database was locked for the whole wait, without waiting once more.
            sqlite3_reset(stmt);
            // The low 8 bits are the primary code: SQLITE_BUSY_SNAPSHOT (517) gives SQLITE_BUSY
            // (5).
            const int primary = rc & 0xff;
            return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? Stepped::Locked
                                                                      : Stepped::NotHere;
        }
        QVariantList row;
        row.reserve(n);
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_INTEGER:
                    row.append(QVariant(qint64(sqlite3_column_int64(stmt, i))));
                    break;
                case SQLITE_FLOAT:
                    row.append(QVariant(sqlite3_column_double(stmt, i)));
                    break;
                case SQLITE_NULL:
                    // A NULL becomes a null QVariant of type QString, not an invalid QVariant.
                    row.append(QVariant(QMetaType::fromType<QString>()));
                    break;
                case SQLITE_BLOB:
                    row.append(
                        QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt, i)),
                                            sqlite3_column_bytes(stmt, i))));
                    break;
                default: {
                    // Remaining values are read as UTF-16 text, fetched before its byte count,
                    // which is halved to give the QChar count.
                    const void* text = sqlite3_column_text16(stmt, i);
                    row.append(QVariant(
                        QString(static_cast<const QChar*>(text),
                                sqlite3_column_bytes16(stmt, i) / qsizetype(sizeof(QChar)))));
                    break;
                }
            }
        }
        all.rows.append(std::move(row));
    }
    sqlite3_reset(stmt);
    // rows is set only on Done; every other outcome leaves it as it was.
    rows = std::move(all);
    return Stepped::Done;
}

SqliteSide::Changed SqliteSide::stepChange(CachedQuery& c, const QVariantList& values,
                                           QSqlError& error) {
    sqlite3_stmt* stmt = keptStatement(c);
    // A statement with result columns, a count mismatch or a failed bind leaves the statement to
    // the driver.
    if (!stmt || sqlite3_column_count(stmt) != 0 || !bindAll(stmt, values)) return Changed::NotHere;
    const int rc = sqlite3_step(stmt);
    sqlite3* db = sqlite3_db_handle(stmt);
    if (rc == SQLITE_DONE) {
        c.changes = long(sqlite3_changes(db));
        c.changesKnown = true;
        sqlite3_reset(stmt);
        return Changed::Done;
    }
    const int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        // Nothing was changed: the driver runs it again, without waiting once more.
        sqlite3_reset(stmt);
        return Changed::Locked;
    }
    // Worded as the driver words a failed step.
    error = QSqlError(QCoreApplication::translate("QSQLiteResult", "Unable to fetch row"),
                      QString(static_cast<const QChar*>(sqlite3_errmsg16(db))),
                      QSqlError::ConnectionError, QString::number(rc));
    sqlite3_reset(stmt);
    return Changed::Failed;
}
