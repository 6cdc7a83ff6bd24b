#include "db/connection.h"

#include <QScopeGuard>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "core/runerror.h"
#include "db/connstr.h"
#include "db/errorlist.h"
#include "db/keptcache.h"
#include "db/odbcside.h"
#include "db/pgkeeper.h"
#include "db/pgpipe.h"
#include "db/shaper.h"
#include "db/sqliteside.h"
#include "db/sqlrecordset.h"

// The facade: opens the product a connection text names and runs each statement through the
// rooms beside it: the shaper lifts its literals, the kept-statement cache holds the prepared
// statement of its shape, SQLite's side and PostgreSQL's transaction keeper do what their
// product needs around it.

Connection gCNT;

namespace {

// ADO's number for a provider this platform does not have.
constexpr long kErrProviderNotFound = 3706;

const QString kOdbcProvider = QStringLiteral("MSDASQL.1");

enum class Backend { None, Sqlite, Pg, Odbc };

std::atomic<int> gConnectionSeq{0};

// Open connections are closed before Qt's own connection registry goes away at exit
// (gCNT itself is destroyed after it).
QSet<Connection*>& liveConnections() {
    static auto* live = new QSet<Connection*>;
    return *live;
}

void closeAllAtExit() {
    for (Connection* c : liveConnections()) c->close();
}

}  // namespace

struct Connection::Impl {
    QString text;
    QString provider;
    QString qtName;
    QSqlDatabase db;
    Backend backend = Backend::None;
    bool open = false;
    int commandTimeout = 0;
    int connectTimeout = 15;
    QHash<QString, QString> props;
    ErrorList errors;
    KeptCache kept;
    SqliteSide sqlite;
    PgKeeper pg{errors};
    OdbcSide odbc{errors};
    PgPipe pipe;
    Connection* self = nullptr;
    // True while the connection is open; results that end with it hold a copy.
    std::shared_ptr<bool> session;
    // A SQLite result read whole, for the statement just run.
    std::optional<Rows> buffered;
    // Reused by run() from call to call, so that lifting literals allocates little.
    QString shapeBuffer;
    QVariantList valuesBuffer;

    [[noreturn]] void fail(const QSqlError& e) {
        errors.set(e, db.driverName(), backend == Backend::Pg);
        if (pg.sessionBad() || odbc.sessionBad()) {
            DbError& first = errors.first();
            first.description =
                QStringLiteral("資料庫連線已中斷，這筆敘述可能未完成；下一筆敘述會重新連線。") +
                first.description;
            if (first.sqlState.isEmpty()) first.sqlState = QStringLiteral("08006");
        }
        errors.raise();
    }

    void requireOpen() {
        if (!open) {
            errors.set(kErrNotConnected, QStringLiteral("物件關閉時，不允許操作。"),
                       QStringLiteral("ADODB.Connection"));
            errors.raise();
        }
    }

    int busyTimeoutMs() const { return (commandTimeout > 0 ? commandTimeout : 600) * 1000; }

    void forgetCache() {
        buffered.reset();
        kept.forget();
    }

    // Results are read whole on PostgreSQL and SQLite, and so stay complete while the caller
    // runs other statements between their rows. PostgreSQL's driver would otherwise fetch row
    // by row and any other statement would end an open result early. A SQLite statement left
    // open would hold its snapshot: the caller's own writes between the rows would be refused
    // once another program has written, and a table changed by another program under it is
    // more than Qt's driver can follow. SQLite's rows are read forward into `buffered`
    // (cheaper than the driver's own cache), and so are ODBC's: PostgreSQL's ODBC driver
    // (13.02) frees column details of its own at a schema change while a statement still open
    // points at them, and closing that statement then corrupts the heap; read whole, no
    // statement outlives its call.
    bool forwardOnly(const QString& sql) const {
        return backend != Backend::Pg && sql.trimmed().startsWith(u"select", Qt::CaseInsensitive);
    }

    bool readWhole(QSqlQuery& q) {
        if ((backend != Backend::Sqlite && backend != Backend::Odbc) || !q.isSelect()) return true;
        Rows all;
        all.record = q.record();
        const int n = all.record.count();
        while (q.next()) {
            QVariantList row;
            row.reserve(n);
            for (int i = 0; i < n; ++i) row.append(q.value(i));
            all.rows.append(std::move(row));
        }
        if (q.lastError().isValid()) return false;
        buffered = std::move(all);
        return true;
    }

    bool schemaMoved(const QSqlQuery& q, int& seen) const {
        return backend == Backend::Sqlite && SqliteSide::schemaMoved(q, seen);
    }

    // The prepared statement for a shape, or null when the statement is to run as given.
    std::shared_ptr<CachedQuery> prepared(const QString& shape) {
        // Through ODBC a statement lives for its one run (see forwardOnly()): a kept one would
        // outlive a schema change.
        if (backend == Backend::Odbc) return nullptr;
        std::shared_ptr<CachedQuery> c;
        switch (kept.find(shape, &c)) {
            case KeptCache::Found::Idle:
                return c;
            case KeptCache::Found::Busy:
            case KeptCache::Found::Refused:
                return nullptr;
            case KeptCache::Found::Absent:
                break;
        }
        const PgKeeper::Fence fence =
            backend == Backend::Pg ? pg.fencePrepare() : PgKeeper::Fence::Open;
        if (fence == PgKeeper::Fence::Refused) return nullptr;
        c = kept.prepare(db, shape,
                         backend == Backend::Sqlite ? shaper::renameSqliteCalls(shape) : shape,
                         backend == Backend::Pg, forwardOnly(shape));
        pg.endFence(fence, c != nullptr);
        return c;
    }

    std::shared_ptr<CachedQuery> execKept(const std::shared_ptr<CachedQuery>& c) {
        for (qsizetype i = 0; i < valuesBuffer.size(); ++i)
            c->query.bindValue(int(i), valuesBuffer.at(i));
        c->changesKnown = false;
        if (c->query.exec() && readWhole(c->query)) {
            c->busy = true;
            if (buffered && buffered->record.count() > 0) {
                c->record = buffered->record;
                c->fieldNames.clear();
                for (int i = 0; i < c->record.count(); ++i)
                    c->fieldNames.append(c->record.fieldName(i));
                buffered->names = c->fieldNames;
                c->hasRecord = true;
            }
            c->change = backend == Backend::Sqlite && !c->query.isSelect();
            return c;
        }
        return nullptr;
    }

    // What every statement meets first: a lost PostgreSQL session opened again, a closed
    // connection refused, tables changed by any connection followed.
    void ready(const QString& given) {
        buffered.reset();
        const auto reopen = [this] {
            return self->open(QString(text), connectTimeout, commandTimeout);
        };
        if (backend == Backend::Pg) pg.reopenIfLost(given, reopen);
        if (backend == Backend::Odbc) odbc.reopenIfLost(given, reopen);
        requireOpen();
        if (backend == Backend::Pg) pg.refuseInLostTransaction(given);
        if (backend == Backend::Odbc) odbc.refuseInLostTransaction(given);
        if (kept.followSchemaGeneration()) {
            pipe.forget();
            if (backend == Backend::Sqlite) SqliteSide::readSchemaAnew(db);
        }
    }

    [[noreturn]] void fail(const PgPipe::Result& r) {
        fail(QSqlError(QStringLiteral("Unable to create query"), r.message,
                       QSqlError::StatementError, r.sqlState));
    }

    // The session was lost during an exchange whose statement `r` may have had its answer.
    [[noreturn]] void failLost(const PgPipe::Result& r) {
        QString why = r.ok ? QString() : r.message;
        if (why.isEmpty()) why = QString::fromUtf8(PQerrorMessage(pg.session())).trimmed();
        fail(QSqlError(QStringLiteral("Unable to create query"), why,
                       QSqlError::ConnectionError, QStringLiteral("08006")));
    }

    // Runs a statement; the query that holds its result, or the cached one. With `bound`,
    // `given` holds ? placeholders for its values.
    std::shared_ptr<CachedQuery> run(const QString& given, std::optional<QSqlQuery>& direct,
                                     const QVariantList* bound = nullptr) {
        ready(given);
        // Qt's driver hands libpq the text up to its first NUL: a statement cut there could
        // do something else than the one given.
        if (backend == Backend::Pg && given.contains(QChar(0))) {
            errors.set(kErrGeneric, QStringLiteral("敘述含有 NUL 字元，敘述未執行"),
                       QStringLiteral("QPSQL"), QStringLiteral("22021"));
            errors.raise();
        }
        if (backend == Backend::Odbc) {
            // The caller's transaction is ODBC's own: BEGIN turns autocommit off until it ends.
            if (const auto ran = odbc.runTransactionStatement(given, db)) {
                if (!*ran) fail(db.lastError());
                direct.emplace(db);
                return nullptr;
            }
        }
        const PGTransactionStatusType before =
            backend == Backend::Pg ? pg.status() : PQTRANS_UNKNOWN;
        const bool rolledBack = before == PQTRANS_INERROR && PgKeeper::endsTransaction(given);
        std::shared_ptr<CachedQuery> result;
        {
            // Failed or not, the statement may have begun or ended a transaction.
            const auto note = qScopeGuard([&] {
                if (backend == Backend::Pg) pg.noteTransaction(given, before);
            });
            result = runStatement(given, direct, false, bound);
        }
        if (rolledBack) pg.failRolledBack(db.driverName());
        return result;
    }

    static bool keptAsIs(const QString& sql) {
        return sql == u"BEGIN IMMEDIATE" || sql == u"COMMIT" || sql == u"ROLLBACK";
    }

    // `again`: the second run of a query whose first result was read for tables as they were.
    std::shared_ptr<CachedQuery> runStatement(const QString& given,
                                              std::optional<QSqlQuery>& direct, bool again = false,
                                              const QVariantList* bound = nullptr) {
        bool lifted = false;
        if (bound) {
            shapeBuffer = given;
            valuesBuffer = *bound;
            lifted = true;
        } else {
            lifted = (backend == Backend::Sqlite || backend == Backend::Pg) &&
                     shaper::liftLiterals(given, backend == Backend::Sqlite, shapeBuffer,
                                          valuesBuffer);
            // SQLite's transaction statements are kept prepared too: three per voucher.
            if (!lifted && backend == Backend::Sqlite && keptAsIs(given)) {
                shapeBuffer = given;
                valuesBuffer.clear();
                lifted = true;
            }
        }
        bool noWait = false;
        // The database stayed locked for the whole wait: the driver runs it once more without.
        const auto lockedThrough = [&] {
            if (!sqlite.handle()) return;
            sqlite.setBusyTimeout(0);
            noWait = true;
        };
        if (lifted && backend == Backend::Sqlite && !again) {
            std::shared_ptr<CachedQuery> c;
            const bool idle = kept.find(shapeBuffer, &c) == KeptCache::Found::Idle;
            if (idle && c->change) {
                QSqlError e;
                switch (SqliteSide::stepChange(*c, valuesBuffer, e)) {
                    case SqliteSide::Changed::Done:
                        c->busy = true;
                        return c;
                    case SqliteSide::Changed::Failed:
                        fail(e);
                    case SqliteSide::Changed::Locked:
                        lockedThrough();
                        break;
                    case SqliteSide::Changed::NotHere:
                        break;
                }
            } else if (idle && c->hasRecord) {
                switch (SqliteSide::stepKept(*c, valuesBuffer, buffered)) {
                    case SqliteSide::Stepped::Done:
                        c->busy = true;
                        return c;
                    case SqliteSide::Stepped::Moved:
                        forgetCache();
                        return runStatement(given, direct, true, bound);
                    case SqliteSide::Stepped::Locked:
                        lockedThrough();
                        break;
                    case SqliteSide::Stepped::NotHere:
                        break;
                }
            }
        }
        const auto wait = qScopeGuard([&] {
            if (noWait) sqlite.setBusyTimeout(busyTimeoutMs());
        });
        // Through the driver, a SELECT is checked against schema changes first.
        bool moved = false;
        const bool began = !again && backend == Backend::Sqlite && shaper::isSelect(given) &&
                           sqlite.beginRead(db, moved);
        if (moved) kept.forget();
        const auto end = qScopeGuard([&] { sqlite.endRead(began); });
        if (lifted) {
            if (auto c = prepared(shapeBuffer)) {
                if (execKept(c)) {
                    if (again || !schemaMoved(c->query, c->reprepares)) return c;
                    c->query.finish();
                    c->busy = false;
                    forgetCache();
                    return runStatement(given, direct, true, bound);
                }
                QSqlError e = c->query.lastError();
                c->query.finish();
                // PostgreSQL refuses a kept statement whose result columns another program
                // has changed ("cached plan must not change result type").
                const bool changed =
                    backend == Backend::Pg && e.nativeErrorCode() == u"0A000" && pg.canRunAgain();
                kept.remove(shapeBuffer);
                if (!changed) fail(e);
                if (auto again = prepared(shapeBuffer)) {
                    if (execKept(again)) return again;
                    e = again->query.lastError();
                    again->query.finish();
                    kept.remove(shapeBuffer);
                    fail(e);
                }
            }
        }
        const QString sql = backend == Backend::Sqlite ? shaper::renameSqliteCalls(given) : given;
        direct.emplace(db);
        direct->setForwardOnly(forwardOnly(sql));
        bool ok = false;
        if (bound) {
            ok = direct->prepare(sql);
            for (qsizetype i = 0; ok && i < bound->size(); ++i)
                direct->bindValue(int(i), bound->at(i));
            ok = ok && direct->exec() && readWhole(*direct);
        } else {
            ok = direct->exec(sql) && readWhole(*direct);
        }
        if (shaper::changesSchema(given)) KeptCache::noteSchemaChange();
        if (!ok) fail(direct->lastError());
        int reprepares = 0;
        if (!again && schemaMoved(*direct, reprepares)) {
            direct.reset();
            forgetCache();
            return runStatement(given, direct, true, bound);
        }
        return nullptr;
    }
};

Connection::Connection() : d(std::make_unique<Impl>()) {
    d->self = this;
    liveConnections().insert(this);
}

Connection::~Connection() {
    liveConnections().remove(this);
    close();
}

bool Connection::open(const QString& connectionText, int connectTimeoutSec, int commandTimeoutSec) {
    close();
    d->errors.clear();
    d->props.clear();
    d->text = connectionText;
    d->commandTimeout = commandTimeoutSec;
    d->connectTimeout = connectTimeoutSec;
    const ConnText ct(connectionText);
    d->provider =
        ct.has(QStringLiteral("Provider")) ? ct.value(QStringLiteral("Provider")) : kOdbcProvider;
    const QString provider = d->provider;
    const QString driver = ct.value(QStringLiteral("DRIVER"));
    const QString dsn = ct.value(QStringLiteral("DSN"));
    const bool odbcProvider = provider.startsWith(QStringLiteral("MSDASQL"), Qt::CaseInsensitive);

    auto pick = [&](std::initializer_list<const char*> keys) {
        for (const char* k : keys)
            if (ct.has(QLatin1String(k))) return ct.value(QLatin1String(k));
        return QString();
    };
    const QString secret = pick({"PWD", "Password"});
    d->errors.setSecret(secret);
    d->props.insert(QStringLiteral("provider"), provider);

    QString qtDriver;
    if (provider.startsWith(QStringLiteral("SQLite"), Qt::CaseInsensitive) ||
        (odbcProvider && driver.contains(QStringLiteral("SQLite"), Qt::CaseInsensitive))) {
        d->backend = Backend::Sqlite;
        qtDriver = QStringLiteral("QSQLITE");
    } else if (provider.startsWith(QStringLiteral("PostgreSQL"), Qt::CaseInsensitive) ||
               (odbcProvider &&
                driver.contains(QStringLiteral("PostgreSQL"), Qt::CaseInsensitive))) {
        d->backend = Backend::Pg;
        qtDriver = QStringLiteral("QPSQL");
    } else if (odbcProvider && (!driver.isEmpty() || !dsn.isEmpty())) {
        d->backend = Backend::Odbc;
        qtDriver = QStringLiteral("QODBC");
    } else if (odbcProvider) {
        d->errors.set(
            kErrGeneric, QStringLiteral("[unixODBC]找不到資料來源名稱且未指定預設驅動程式"),
            QStringLiteral("Microsoft OLE DB Provider for ODBC Drivers"), QStringLiteral("IM002"));
        return false;
    } else {
        d->errors.set(kErrProviderNotFound,
                      QStringLiteral("找不到提供者 \"%1\"，本平台無法使用此提供者。")
                          .arg(provider.isEmpty() ? QStringLiteral("(空白)") : provider),
                      QStringLiteral("ADODB.Connection"));
        return false;
    }

    d->qtName = QStringLiteral("qv-db-%1").arg(++gConnectionSeq);
    d->db = QSqlDatabase::addDatabase(qtDriver, d->qtName);
    static const bool atExit = [] { return std::atexit(closeAllAtExit) == 0; }();
    Q_UNUSED(atExit);
    const int busyMs = (commandTimeoutSec > 0 ? commandTimeoutSec : 600) * 1000;
    switch (d->backend) {
        case Backend::Sqlite: {
            const QString file = pick({"Database", "Data Source", "DBQ"});
            d->props.insert(QStringLiteral("data source"), file);
            if (file.isEmpty()) {
                d->errors.set(kErrGeneric, QStringLiteral("連線字串未指定資料庫檔案"),
                              QStringLiteral("QSQLITE"));
                close();
                return false;
            }
            d->db.setDatabaseName(file);
            d->db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyMs));
            break;
        }
        case Backend::Pg: {
            const QString server = pick({"SERVER", "Data Source", "Location", "HOST"});
            const QString database = pick({"DATABASE", "Initial Catalog"});
            d->props.insert(QStringLiteral("data source"), server);
            d->props.insert(QStringLiteral("initial catalog"), database);
            d->props.insert(QStringLiteral("user id"), pick({"UID", "User ID"}));
            d->db.setHostName(server);
            const QString port = ct.value(QStringLiteral("PORT"));
            if (!port.isEmpty()) d->db.setPort(port.toInt());
            d->db.setDatabaseName(database);
            d->db.setUserName(pick({"UID", "User ID"}));
            d->db.setPassword(secret);
            if (connectTimeoutSec > 0)
                d->db.setConnectOptions(
                    QStringLiteral("connect_timeout=%1").arg(connectTimeoutSec));
            break;
        }
        case Backend::Odbc: {
            d->props.insert(QStringLiteral("data source"), pick({"SERVER", "Data Source", "DSN"}));
            d->props.insert(QStringLiteral("initial catalog"),
                            pick({"DATABASE", "Initial Catalog"}));
            d->props.insert(QStringLiteral("user id"), pick({"UID", "User ID"}));
            d->db.setDatabaseName(OdbcSide::databaseName(ct));
            if (connectTimeoutSec > 0)
                d->db.setConnectOptions(
                    QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1;SQL_ATTR_CONNECTION_TIMEOUT=%1")
                        .arg(connectTimeoutSec));
            break;
        }
        case Backend::None:
            break;
    }

    if (!d->db.open()) {
        d->errors.set(d->db.lastError(), d->db.driverName(), d->backend == Backend::Pg);
        close();
        return false;
    }
    d->open = true;
    d->session = std::make_shared<bool>(true);
    if (d->backend == Backend::Pg) {
        d->pg.attach(d->db);
        d->pipe.attach(d->pg.session());
    }
    if (d->backend == Backend::Odbc) d->odbc.attach(d->db);
    QSqlQuery q(d->db);
    if (d->backend == Backend::Sqlite) {
        // A change the clerk has seen is on disk.
        q.exec(QStringLiteral("PRAGMA synchronous = FULL"));
        if (!d->sqlite.attach(d->db)) {
            d->errors.set(kErrGeneric, QStringLiteral("無法登錄 SQLite 函數"),
                          QStringLiteral("QSQLITE"));
            close();
            return false;
        }
        d->sqlite.setBusyTimeout(d->busyTimeoutMs());
    } else if (d->backend == Backend::Pg && commandTimeoutSec > 0) {
        q.exec(QStringLiteral("SET statement_timeout = %1").arg(commandTimeoutSec * 1000));
    }
    return true;
}

void Connection::close() {
    if (!d->qtName.isEmpty()) {
        // A result still read from ends with the kept statements on SQLite, as the driver
        // ends its other results; on PostgreSQL it was read whole and reads on, as the
        // driver's other results do.
        d->kept.drop(d->backend == Backend::Pg);
        d->sqlite.detach();
        d->db.close();
        d->db = QSqlDatabase();
        QSqlDatabase::removeDatabase(d->qtName);
        d->qtName.clear();
    }
    d->open = false;
    d->pg.detach();
    d->pipe.detach();
    d->odbc.detach();
    if (d->session) *d->session = false;
    d->session.reset();
}

bool Connection::isOpen() const {
    return d->open && d->db.isOpen();
}

QString Connection::provider() const {
    return d->provider;
}

QString Connection::connectionString() const {
    return d->text;
}

QString Connection::property(const QString& name) const {
    const QString key = name.trimmed().toLower();
    if (isPasswordKey(key)) return {};
    auto it = d->props.constFind(key);
    if (it != d->props.constEnd()) return *it;
    return ConnText(d->text).value(name);
}

const QList<DbError>& Connection::errors() const {
    return d->errors.list();
}

void Connection::clearErrors() {
    d->errors.clear();
}

std::unique_ptr<Recordset> Connection::query(const QString& sql) {
    return queryWith(sql, nullptr);
}

std::unique_ptr<Recordset> Connection::queryWith(const QString& sql, const QVariantList* bound) {
    std::optional<QSqlQuery> direct;
    auto c = d->run(sql, direct, bound);
    // A SQLite result ends when its connection closes, as the driver's own results do; a
    // PostgreSQL result, held whole by the driver, reads on. An ODBC result ends too: a
    // statement of its own would have gone with the connection. Taken after the run, which
    // may have opened a lost session again.
    std::shared_ptr<const bool> session;
    if (d->backend == Backend::Sqlite || d->backend == Backend::Odbc) session = d->session;
    if (d->buffered) {
        // Read whole already: the statement is free for the next use at once.
        auto rs = std::make_unique<SqlRecordset>(std::move(*d->buffered), c, std::move(session));
        d->buffered.reset();
        if (c) {
            c->query.finish();
            c->busy = false;
        }
        return rs;
    }
    if (c) return std::make_unique<SqlRecordset>(std::move(c), std::move(session));
    return std::make_unique<SqlRecordset>(std::move(*direct), std::move(session));
}

long Connection::execute(const QString& sql) {
    return executeWith(sql, nullptr);
}

long Connection::executeWith(const QString& sql, const QVariantList* bound) {
    std::optional<QSqlQuery> direct;
    auto c = d->run(sql, direct, bound);
    d->buffered.reset();
    if (c) {
        const long n = c->changesKnown ? c->changes : long(c->query.numRowsAffected());
        c->query.finish();
        c->busy = false;
        return n;
    }
    // An inactive query: a transaction statement run as ODBC's own call.
    return direct->isActive() ? direct->numRowsAffected() : 0;
}

std::unique_ptr<Recordset> Connection::beginAndQuery(const QString& beginText, const QString& sql) {
    if (d->backend == Backend::Pg) {
        d->ready(beginText);
        const PGTransactionStatusType before = d->pg.status();
        QList<PgPipe::Result> results;
        PgPipe::Result begun, committed;
        if (before == PQTRANS_IDLE &&
            d->pipe.run({{sql, {}, false}}, true, false, results, begun, committed)) {
            d->pg.noteTransaction(beginText, before);
            if (!begun.ok) d->fail(begun);
            // The query ran in the transaction too: it is no longer fresh.
            d->pg.noteTransaction(sql, PQTRANS_INTRANS);
            PgPipe::Result& r = results.first();
            // A session lost anywhere in the exchange took the transaction and its locks with
            // it, whatever answers came first: the rows are of no use.
            if (d->pg.status() == PQTRANS_UNKNOWN) d->failLost(r);
            if (r.ok) return std::make_unique<SqlRecordset>(std::move(r.rows), nullptr, nullptr);
            // A kept statement refused for a table changed under it: nothing was done in the
            // transaction yet, so it begins again and the statement runs as given.
            if (r.sqlState != u"0A000") d->fail(r);
            execute(QStringLiteral("ROLLBACK"));
        }
    }
    execute(beginText);
    return query(sql);
}

QList<Connection::StepResult> Connection::executeAndCommit(const QList<Step>& steps, bool commit) {
    QList<StepResult> out;
    out.reserve(steps.size());
    if (d->backend == Backend::Pg && commit) {
        d->ready(steps.isEmpty() ? QStringLiteral("COMMIT") : steps.first().sql);
        const PGTransactionStatusType before = d->pg.status();
        // The caller's transaction is not there (ended, or lost with a session opened anew
        // since): its last statements must not run on their own.
        if (before == PQTRANS_IDLE) {
            d->errors.set(kErrGeneric,
                          QStringLiteral("交易已不在進行中，敘述未執行；交易內的變更均未寫入。"),
                          QStringLiteral("QPSQL"), QStringLiteral("25P01"));
            d->errors.raise();
        }
        const bool fresh = d->pg.freshTransaction();
        QList<PgPipe::Item> items;
        items.reserve(steps.size());
        for (const Step& s : steps) items.append({s.sql, s.values, s.bound});
        QList<PgPipe::Result> results;
        PgPipe::Result begun, committed;
        bool ran = before == PQTRANS_INTRANS &&
                   d->pipe.run(items, false, true, results, begun, committed);
        if (ran) d->pg.noteTransaction(QStringLiteral("COMMIT"), before);
        // A kept statement refused for a table another program changed, in a transaction
        // that had done nothing before this exchange: nothing of it was kept, so it is begun
        // again and the exchange runs once more, the statement prepared anew.
        const auto changedUnder = [&] {
            return std::any_of(results.cbegin(), results.cend(), [](const PgPipe::Result& r) {
                return !r.ok && r.sqlState == u"0A000";
            });
        };
        if (ran && fresh && changedUnder() && d->pg.beginAgain()) {
            ran = d->pipe.run(items, false, true, results, begun, committed);
            if (ran) d->pg.noteTransaction(QStringLiteral("COMMIT"), PQTRANS_INTRANS);
        }
        if (ran) {
            for (const PgPipe::Result& r : results)
                if (!r.ok && !r.aborted) d->fail(r);
            if (!committed.ok) d->fail(committed);
            if (committed.command.compare(u"ROLLBACK", Qt::CaseInsensitive) == 0)
                d->pg.failRolledBack(d->db.driverName());
            for (PgPipe::Result& r : results) {
                StepResult sr;
                sr.rowsAffected = r.rowsAffected;
                if (r.hasRows && !r.rows.rows.isEmpty()) sr.firstRow = std::move(r.rows.rows.first());
                out.append(std::move(sr));
            }
            return out;
        }
    }
    for (const Step& s : steps) {
        StepResult sr;
        const QVariantList* bound = s.bound ? &s.values : nullptr;
        if (s.returnsRows) {
            // Counted as the server counts a command with rows: the rows it gave.
            auto rs = queryWith(s.sql, bound);
            for (; !rs->eof(); rs->moveNext())
                if (sr.rowsAffected++ == 0)
                    for (int i = 0; i < rs->fieldCount(); ++i) sr.firstRow.append(rs->value(i));
            rs->close();
        } else {
            sr.rowsAffected = executeWith(s.sql, bound);
        }
        out.append(std::move(sr));
    }
    if (commit) execute(QStringLiteral("COMMIT"));
    return out;
}

QSqlDatabase Connection::database() const {
    return d->db;
}

void Connection::raise(const QSqlError& e) {
    d->fail(e);
}

namespace {

QString findListed(const QStringList& listed, QStringView name) {
    for (const QString& l : listed)
        if (QStringView(l).compare(name, Qt::CaseInsensitive) == 0) return l;
    return {};
}

QStringList firstColumn(QSqlQuery& q) {
    QStringList out;
    if (!q.exec()) return out;
    while (q.next()) out.append(q.value(0).toString());
    return out;
}

}  // namespace

QString Connection::listedTable(const QString& name) const {
    if (!isOpen()) return {};
    const QString wanted = name.trimmed();
    if (wanted.isEmpty()) return {};
    const QString plain =
        findListed(d->db.tables(QSql::Tables) + d->db.tables(QSql::Views), wanted);
    if (!plain.isEmpty()) return plain;

    // schema.table: both parts listed, the table within that schema.
    const qsizetype dot = wanted.indexOf(u'.');
    if (dot <= 0 || dot == wanted.size() - 1 || wanted.indexOf(u'.', dot + 1) >= 0) return {};
    const QStringView schemaPart = QStringView(wanted).left(dot);
    const QStringView tablePart = QStringView(wanted).mid(dot + 1);
    QSqlQuery q(d->db);
    QStringList schemas;
    if (d->backend == Backend::Sqlite) {
        q.prepare(QStringLiteral("PRAGMA database_list"));
        if (q.exec())
            while (q.next()) schemas.append(q.value(1).toString());
    } else if (d->backend == Backend::Pg) {
        q.prepare(QStringLiteral("SELECT nspname FROM pg_namespace"));
        schemas = firstColumn(q);
    }
    const QString schema = findListed(schemas, schemaPart);
    if (schema.isEmpty()) return {};
    QStringList tables;
    if (d->backend == Backend::Sqlite) {
        // The schema is a listed name; quoted all the same.
        const QString master =
            schema.compare(u"temp", Qt::CaseInsensitive) == 0
                ? QStringLiteral("sqlite_temp_master")
                : d->db.driver()->escapeIdentifier(schema, QSqlDriver::TableName) +
                      QStringLiteral(".sqlite_master");
        q.prepare(QStringLiteral("SELECT name FROM ") + master +
                  QStringLiteral(" WHERE type IN ('table', 'view')"));
    } else {
        q.prepare(QStringLiteral(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = ?"));
        q.addBindValue(schema);
    }
    const QString table = findListed(firstColumn(q), tablePart);
    if (table.isEmpty()) return {};
    return schema + u'.' + table;
}
