#include "hqlink/server/dbsession.h"

#include <dlfcn.h>
#include <poll.h>

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include "hqlink/server/sqltext.h"

namespace {

QString errorText(const QSqlError& e) {
    QString text = e.databaseText().trimmed();
    if (text.isEmpty()) text = e.text().trimmed();
    return text;
}

DbResult failure(const QString& text) {
    DbResult r;
    r.payload = text;
    return r;
}

QString cellText(const QVariant& v) {
    if (v.isNull()) return {};
    switch (v.typeId()) {
        case QMetaType::QDate:
            return v.toDate().toString(QStringLiteral("yyyy/MM/dd"));
        case QMetaType::QDateTime:
            return v.toDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
        default:
            return v.toString();
    }
}

// The few calls of the PostgreSQL client library that tell the state of a connection without
// a round trip; taken from the copy the database driver already loaded.
struct PgState {
    int (*status)(const void*) = nullptr;             // CONNECTION_OK = 0
    int (*transactionStatus)(const void*) = nullptr;  // PQTRANS_IDLE = 0
    int (*socket)(const void*) = nullptr;

    static const PgState& get() {
        static const PgState s = [] {
            PgState p;
            void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
            if (!lib) return p;
            p.status = reinterpret_cast<int (*)(const void*)>(::dlsym(lib, "PQstatus"));
            p.transactionStatus =
                reinterpret_cast<int (*)(const void*)>(::dlsym(lib, "PQtransactionStatus"));
            p.socket = reinterpret_cast<int (*)(const void*)>(::dlsym(lib, "PQsocket"));
            if (!p.status || !p.transactionStatus || !p.socket) p = PgState();
            return p;
        }();
        return s;
    }
    bool usable() const { return status != nullptr; }
};

const void* pgConnection(const QSqlDatabase& db) {
    const QVariant h = db.driver() ? db.driver()->handle() : QVariant();
    // Qt registers the handle under the struct's own name.
    if (!h.isValid() ||
        (qstrcmp(h.typeName(), "PGconn*") != 0 && qstrcmp(h.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<void* const*>(h.constData());
}

// An idle connection has nothing to say; anything readable (or a hang-up) means the server
// ended the session, e.g. after a restart.
bool looksDead(const PgState& pq, const void* conn) {
    if (pq.status(conn) != 0) return true;
    pollfd p{pq.socket(conn), POLLIN, 0};
    return p.fd < 0 || ::poll(&p, 1, 0) != 0;
}

}  // namespace

DbSession::DbSession(const ServerConfig& config, const QString& connectionName)
    : m_config(config), m_name(connectionName) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
    db.setHostName(m_config.dbHost);
    db.setPort(m_config.dbPort);
    db.setDatabaseName(m_config.dbName);
    db.setUserName(m_config.dbUser);
    db.setPassword(m_config.dbPassword);
    db.setConnectOptions(m_config.dbOptions);
}

DbSession::~DbSession() {
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

// One statement on an idle connection is its own transaction at the database: one round trip
// instead of three. A statement that opens a transaction block (BEGIN) has it rolled back so
// that nothing carries over to the next statement.
namespace {
DbResult runAlone(QSqlDatabase& db, const QString& sql, const PgState& pq, const void* conn) {
    // Not forward-only: that mode reads in single rows and leaves the connection busy until the
    // next statement, which would look like an open transaction below.
    QSqlQuery q(db);
    const bool ok = q.exec(sql);
    DbResult r;
    if (ok) {
        r.ok = true;
        r.count = qMax(0, q.numRowsAffected());
    } else {
        r.payload = errorText(q.lastError());
    }
    q.finish();
    if (pq.status(conn) != 0) {
        db.close();
    } else if (pq.transactionStatus(conn) != 0) {
        QSqlQuery end(db);
        if (!end.exec(QStringLiteral("ROLLBACK"))) db.close();
    }
    return r;
}
}  // namespace

DbResult DbSession::run(const DbJob& job) {
    const int statements = countStatements(job.sql);
    if (statements == 0) return failure(QStringLiteral("沒有指令"));
    if (statements > 1) return failure(QStringLiteral("每個訊框只能有一個指令"));

    QSqlDatabase db = QSqlDatabase::database(m_name, false);
    if (job.command == QLatin1String("SERVER")) {
        if (!db.isOpen() && !db.open()) return failure(errorText(db.lastError()));
        const PgState& pq = PgState::get();
        if (const void* conn = pq.usable() ? pgConnection(db) : nullptr) {
            if (looksDead(pq, conn)) {
                db.close();
                if (!db.open()) return failure(errorText(db.lastError()));
                conn = pgConnection(db);
            }
            if (conn) return runAlone(db, job.sql, pq, conn);
        }
    }
    // Each statement runs in its own transaction; a dropped connection is opened again once.
    bool begun = false;
    for (int attempt = 0; attempt < 2 && !begun; ++attempt) {
        if (!db.isOpen() && !db.open()) return failure(errorText(db.lastError()));
        begun = db.transaction();
        if (!begun) db.close();
    }
    if (!begun) return failure(errorText(db.lastError()));

    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.setNumericalPrecisionPolicy(QSql::HighPrecision);
    if (!q.exec(job.sql)) {
        const QString text = errorText(q.lastError());
        q.finish();
        if (!db.rollback()) db.close();
        return failure(text);
    }
    DbResult r;
    r.ok = true;
    if (job.command == QLatin1String("SELECT")) {
        const QSqlRecord rec = q.record();
        QStringList names;
        for (int c = 0; c < rec.count(); ++c) names << rec.fieldName(c);
        QString table = names.join(u'\t');
        qint64 bytes = table.size();
        while (q.next()) {
            QStringList cells;
            for (int c = 0; c < rec.count(); ++c) cells << cellText(q.value(c));
            const QString line = cells.join(u'\t');
            bytes += line.size() * 2 + 1;
            if (bytes > m_config.maxFrameBytes) {
                q.finish();
                db.rollback();
                return failure(QStringLiteral("查詢結果超過訊框上限"));
            }
            table += u';';
            table += line;
            ++r.count;
        }
        r.payload = table;
    } else {
        r.count = qMax(0, q.numRowsAffected());
    }
    q.finish();
    if (!db.commit()) {
        const QString text = errorText(db.lastError());
        db.rollback();
        return failure(text);
    }
    return r;
}
