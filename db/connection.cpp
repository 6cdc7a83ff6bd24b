#include "db/connection.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <QHash>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "core/runerror.h"
#include "db/connstr.h"

Connection gCNT;

namespace {

// ADO's numbers for the faults that do not come from a driver.
constexpr long kErrProviderNotFound = 3706;
constexpr long kErrItemNotFound = 3265;
constexpr long kErrBofEof = 3021;
constexpr long kErrGeneric = -2147467259;  // E_FAIL, for driver faults without a number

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

// SQL functions that the statements use and SQLite lacks; counted in characters.
qsizetype utf8Advance(const unsigned char* s, qsizetype len, qsizetype chars) {
    qsizetype i = 0;
    while (i < len && chars > 0) {
        ++i;
        while (i < len && (s[i] & 0xC0) == 0x80) ++i;
        --chars;
    }
    return i;
}

qsizetype utf8Count(const unsigned char* s, qsizetype len) {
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
    const qsizetype skip = n <= 0 ? len : utf8Advance(s, len, qMax<qsizetype>(0, total - n));
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(s + skip), int(len - skip),
                        SQLITE_TRANSIENT);
}

// LEFT and RIGHT are join keywords to SQLite's parser, so a call Left(x, n) cannot reach a
// function of that name: outside string literals such calls are renamed to ours.
QString renameSqliteCalls(const QString& sql) {
    if (!sql.contains(QStringLiteral("left"), Qt::CaseInsensitive) &&
        !sql.contains(QStringLiteral("right"), Qt::CaseInsensitive))
        return sql;
    QString out;
    out.reserve(sql.size() + 8);
    const qsizetype n = sql.size();
    auto isWord = [](QChar c) { return c.isLetterOrNumber() || c == u'_'; };
    for (qsizetype i = 0; i < n;) {
        const QChar c = sql[i];
        if (c == u'\'' || c == u'"') {
            const qsizetype end = sql.indexOf(c, i + 1);
            const qsizetype stop = end < 0 ? n : end + 1;
            out += QStringView(sql).mid(i, stop - i);
            i = stop;
            continue;
        }
        if (isWord(c) && (i == 0 || !isWord(sql[i - 1]))) {
            qsizetype j = i;
            while (j < n && isWord(sql[j])) ++j;
            const QStringView word = QStringView(sql).mid(i, j - i);
            qsizetype k = j;
            while (k < n && sql[k].isSpace()) ++k;
            const bool call = k < n && sql[k] == u'(';
            if (call && (word.compare(u"left", Qt::CaseInsensitive) == 0 ||
                         word.compare(u"right", Qt::CaseInsensitive) == 0))
                out += QStringLiteral("qv_");
            out += word;
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

bool registerSqliteFunctions(const QSqlDatabase& db) {
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0) return false;
    sqlite3* h = *static_cast<sqlite3* const*>(handle.constData());
    if (!h) return false;
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    return sqlite3_create_function_v2(h, "qv_left", 2, flags, nullptr, sqlLeft, nullptr, nullptr,
                                      nullptr) == SQLITE_OK &&
           sqlite3_create_function_v2(h, "qv_right", 2, flags, nullptr, sqlRight, nullptr, nullptr,
                                      nullptr) == SQLITE_OK;
}

enum : unsigned char { kPlain, kStop, kDash, kSlash, kQuote };

// How liftLiterals treats each ASCII character.
constexpr auto kLiftClass = [] {
    std::array<unsigned char, 128> t{};
    for (const char c : {'?', '"', '$', ':', '@', '\\'}) t[static_cast<unsigned char>(c)] = kStop;
    t['-'] = kDash;
    t['/'] = kSlash;
    t['\''] = kQuote;
    return t;
}();

// Statements are built as text with their values written in as literals. To run them at
// the cost of a prepared statement, the text literals are lifted out into bound values and
// the prepared statement is kept per remaining shape. Only plain DML is treated this way.
bool liftLiterals(const QString& sql, QString& shape, QVariantList& values) {
    qsizetype b = 0;
    const qsizetype n = sql.size();
    while (b < n && sql[b].isSpace()) ++b;
    const QStringView head = QStringView(sql).mid(b, 6);
    if (head.compare(u"select", Qt::CaseInsensitive) != 0 &&
        head.compare(u"insert", Qt::CaseInsensitive) != 0 &&
        head.compare(u"update", Qt::CaseInsensitive) != 0 &&
        head.compare(u"delete", Qt::CaseInsensitive) != 0)
        return false;
    // resize(0) rather than clear(): the buffers are reused from call to call.
    shape.resize(0);
    shape.reserve(n);
    values.clear();
    const QChar* s = sql.constData();
    qsizetype segment = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (c >= 128 || kLiftClass[c] == kPlain) continue;
        switch (kLiftClass[c]) {
            case kStop:
                return false;  // placeholders, quoted names: run as given
            case kDash:
            case kSlash:
                if (i + 1 < n && s[i + 1] == (c == u'-' ? u'-' : u'*'))
                    return false;  // comments: run as given
                continue;
            default:
                break;
        }
        shape.append(QStringView(s + segment, i - segment));
        const qsizetype from = i + 1;
        qsizetype j = from;
        bool doubled = false;
        for (;; ++j) {
            if (j >= n) return false;  // unterminated: let the database say so
            if (s[j] != u'\'') continue;
            if (j + 1 < n && s[j + 1] == u'\'') {
                doubled = true;
                ++j;
                continue;
            }
            break;
        }
        shape.append(u'?');
        // '' is an empty text, not NULL: a null QString would bind as NULL.
        QString value = j == from ? QString::fromUtf16(u"", 0) : QString(s + from, j - from);
        if (doubled) value.replace(QStringLiteral("''"), QStringLiteral("'"));
        values.append(QVariant(std::move(value)));
        i = j;
        segment = j + 1;
    }
    shape.append(QStringView(s + segment, n - segment));
    return !values.isEmpty();
}

// The statement's first word, lower-cased.
QString firstWord(const QString& sql) {
    qsizetype i = 0;
    const qsizetype n = sql.size();
    while (i < n && sql[i].isSpace()) ++i;
    qsizetype j = i;
    while (j < n && (sql[j].isLetter() || sql[j] == u'_')) ++j;
    return sql.mid(i, j - i).toLower();
}

// Counts the changes of table shapes made by any connection of the program: a kept statement
// must not outlive one (PostgreSQL refuses it; Qt's SQLite driver misreads its new columns).
std::atomic<unsigned> gSchemaGeneration{0};

// CREATE, ALTER, DROP and the like.
bool changesSchema(const QString& sql) {
    const QStringView text = QStringView(sql).trimmed();
    for (const char16_t* word : {u"create", u"alter", u"drop", u"rename"})
        if (text.startsWith(QStringView(word), Qt::CaseInsensitive)) return true;
    return false;
}

struct CachedQuery {
    QSqlQuery query;
    bool busy = false;
    bool dead = false;
    // PostgreSQL fixes a prepared statement's columns (a changed table fails the statement),
    // so its record is read once; SQLite may re-derive the columns, so its record is re-read.
    bool fixedRecord = false;
    bool hasRecord = false;
    QSqlRecord record;
    // Field positions by the names callers asked for; checked against the record on use.
    QHash<QString, int> names;
};

class SqlRecordset final : public Recordset {
public:
    explicit SqlRecordset(QSqlQuery&& query)
        : m_own(std::move(query)), m_q(&*m_own), m_record(m_q->record()) {
        m_eof = !m_q->next();
    }
    explicit SqlRecordset(std::shared_ptr<CachedQuery> cached)
        : m_cached(std::move(cached)), m_q(&m_cached->query), m_record(recordOf(*m_cached)) {
        m_eof = !m_q->next();
    }
    ~SqlRecordset() override { close(); }

    bool eof() const override { return m_eof || (m_cached && m_cached->dead); }
    void moveNext() override {
        if (eof())
            throw RunError(kErrBofEof, QStringLiteral("BOF 或 EOF 為真，或目前的記錄已被刪除。"));
        m_eof = !m_q->next();
    }
    void close() override {
        if (m_closed) return;
        m_closed = true;
        m_eof = true;
        if (m_cached) {
            if (!m_cached->dead) m_cached->query.finish();
            m_cached->busy = false;
        } else {
            m_own->finish();
        }
    }
    int fieldCount() const override { return m_record.count(); }
    QStringList fieldNames() const override {
        QStringList names;
        for (int i = 0; i < m_record.count(); ++i) names.append(m_record.fieldName(i));
        return names;
    }
    QVariant value(const QString& name) const override {
        const int i = indexOf(name);
        if (i < 0)
            throw RunError(kErrItemNotFound,
                           QStringLiteral("在集合中找不到對應於要求名稱或序數的項目: ") + name);
        return valueAt(i);
    }
    QVariant value(int index) const override {
        if (index < 0 || index >= m_record.count())
            throw RunError(kErrItemNotFound,
                           QStringLiteral("在集合中找不到對應於要求名稱或序數的項目: ") +
                               QString::number(index));
        return valueAt(index);
    }

private:
    static QSqlRecord recordOf(CachedQuery& c) {
        if (!c.fixedRecord) return c.query.record();
        if (!c.hasRecord) {
            c.record = c.query.record();
            c.hasRecord = true;
        }
        return c.record;
    }

    int indexOf(const QString& name) const {
        if (!m_cached) return m_record.indexOf(name);
        QHash<QString, int>& names = m_cached->names;
        const auto it = names.constFind(name);
        if (it != names.constEnd()) {
            if (m_cached->fixedRecord) return *it;
            // SQLite may have re-read the columns since: the position must still be the name's.
            if (*it < m_record.count()) {
                const QString found = m_record.fieldName(*it);
                if (found == name || found.compare(name, Qt::CaseInsensitive) == 0) return *it;
            }
        }
        const int i = m_record.indexOf(name);
        if (i >= 0) {
            if (names.size() >= 256) names.clear();
            names.insert(name, i);
        }
        return i;
    }
    QVariant valueAt(int i) const {
        if (eof())
            throw RunError(kErrBofEof, QStringLiteral("BOF 或 EOF 為真，或目前的記錄已被刪除。"));
        return m_q->value(i);
    }

    std::optional<QSqlQuery> m_own;
    std::shared_ptr<CachedQuery> m_cached;
    QSqlQuery* m_q;
    QSqlRecord m_record;
    bool m_eof = true;
    bool m_closed = false;
};

}  // namespace

QString Recordset::text(const QString& name) const {
    const QVariant v = value(name);
    return v.isNull() ? QString() : v.toString();
}

QString Recordset::text(int index) const {
    const QVariant v = value(index);
    return v.isNull() ? QString() : v.toString();
}

struct Connection::Impl {
    QString text;
    QString provider;
    QString qtName;
    QSqlDatabase db;
    Backend backend = Backend::None;
    bool open = false;
    int commandTimeout = 0;
    QString secret;  // the password, kept only to scrub it from driver texts
    QHash<QString, QString> props;
    QList<DbError> errors;

    QHash<QString, std::shared_ptr<CachedQuery>> cache;
    QSet<QString> uncached;
    QList<std::weak_ptr<CachedQuery>> retired;  // forgotten while a result was open
    unsigned schemaGeneration = 0;

    QString scrub(QString s) const {
        if (secret.size() >= 3) s.replace(secret, QStringLiteral("****"));
        return maskPassword(s);
    }

    void setError(long number, const QString& description, const QString& source,
                  const QString& sqlState = {}, long native = 0) {
        errors.clear();
        errors.append({number, scrub(description), source, sqlState, native});
    }

    void setError(const QSqlError& e) {
        const QString code = e.nativeErrorCode();
        bool ok = false;
        const long num = code.toLong(&ok);
        QString text = e.databaseText();
        if (!e.driverText().isEmpty() && !text.contains(e.driverText()))
            text = text.isEmpty() ? e.driverText() : e.driverText() + QStringLiteral(": ") + text;
        const QString source = db.driverName();
        const QString state = backend == Backend::Pg ? code : QString();
        setError(ok ? num : kErrGeneric, text.trimmed(), source, state, ok ? num : 0);
    }

    [[noreturn]] void fail(const QSqlError& e) {
        setError(e);
        throw RunError(errors.first().number, errors.first().description);
    }

    void requireOpen() {
        if (!open) {
            setError(kErrNotConnected, QStringLiteral("物件關閉時，不允許操作。"),
                     QStringLiteral("ADODB.Connection"));
            throw RunError(kErrNotConnected, errors.first().description);
        }
    }

    // On closing: the kept statements, those still read from too, end here.
    void dropCache() {
        for (auto& c : cache) {
            if (c->busy) c->query.finish();
            c->dead = true;
        }
        for (const auto& w : retired)
            if (auto c = w.lock()) {
                if (c->busy) c->query.finish();
                c->dead = true;
            }
        retired.clear();
        cache.clear();
        uncached.clear();
    }

    // Kept statements are prepared anew from here on; results still open read on to their end.
    void forgetCache() {
        retired.removeIf([](const std::weak_ptr<CachedQuery>& w) { return w.expired(); });
        for (auto& c : cache)
            if (c->busy) retired.append(c);
        cache.clear();
        uncached.clear();
    }

    // Results are read forward only, except on PostgreSQL: its driver then fetches row by row
    // and any other statement on the connection would end an open result early. Read whole,
    // a result stays complete while the caller runs other statements between its rows.
    bool forwardOnly(const QString& sql) const {
        return backend != Backend::Pg && sql.trimmed().startsWith(u"select", Qt::CaseInsensitive);
    }

    // The PostgreSQL session under Qt's driver, taken once the connection is open.
    PGconn* pg = nullptr;

    PGconn* pgConn() const { return open ? pg : nullptr; }

    void takePgHandle() {
        pg = nullptr;
        if (backend != Backend::Pg) return;
        const QVariant handle = db.driver()->handle();
        if (qstrcmp(handle.typeName(), "pg_conn*") == 0)
            pg = *static_cast<PGconn* const*>(handle.constData());
    }

    PGTransactionStatusType pgTransaction() const {
        PGconn* conn = pgConn();
        return conn ? PQtransactionStatus(conn) : PQTRANS_UNKNOWN;
    }

    bool pgCommand(const char* sql) {
        PGconn* conn = pgConn();
        if (!conn) return false;
        PGresult* r = PQexec(conn, sql);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return ok;
    }

    // The prepared statement for a shape, or null when the statement is to run as given.
    std::shared_ptr<CachedQuery> prepared(const QString& shape) {
        auto it = cache.constFind(shape);
        if (it != cache.constEnd()) return (*it)->busy ? nullptr : *it;
        if (uncached.contains(shape)) return nullptr;
        // PostgreSQL ends an open transaction at the first refused statement, a refused
        // PREPARE included: inside one, the attempt is fenced by a savepoint, and in a
        // transaction that has failed already nothing is prepared.
        bool fenced = false;
        if (backend == Backend::Pg) {
            const PGTransactionStatusType t = pgTransaction();
            if (t == PQTRANS_INERROR || t == PQTRANS_ACTIVE || t == PQTRANS_UNKNOWN) return nullptr;
            if (t == PQTRANS_INTRANS) {
                if (!pgCommand("SAVEPOINT qv_prepare")) return nullptr;
                fenced = true;
            }
        }
        if (cache.size() >= 128) forgetCache();
        auto c = std::make_shared<CachedQuery>();
        c->query = QSqlQuery(db);
        c->fixedRecord = backend == Backend::Pg;
        c->query.setForwardOnly(forwardOnly(shape));
        const bool ok =
            c->query.prepare(backend == Backend::Sqlite ? renameSqliteCalls(shape) : shape);
        if (fenced) {
            if (!ok) pgCommand("ROLLBACK TO SAVEPOINT qv_prepare");
            pgCommand("RELEASE SAVEPOINT qv_prepare");
        }
        if (!ok) {
            uncached.insert(shape);
            return nullptr;
        }
        cache.insert(shape, c);
        return c;
    }

    // Reused by run() from call to call, so that lifting literals allocates little.
    QString shapeBuffer;
    QVariantList valuesBuffer;

    // PostgreSQL answers a COMMIT of a failed transaction by rolling it back, without an
    // error: to the caller that is a failure.
    [[noreturn]] void failRolledBack() {
        setError(
            kErrGeneric,
            QStringLiteral("交易中已有敘述失敗，COMMIT 已改為 ROLLBACK，交易內的變更均未寫入。"),
            db.driverName(), QStringLiteral("25P02"));
        throw RunError(errors.first().number, errors.first().description);
    }

    static bool endsTransaction(const QString& sql) {
        const QString w = firstWord(sql);
        return w == u"commit" || w == u"end";
    }

    // Runs a statement; the query that holds its result, or the cached one.
    std::shared_ptr<CachedQuery> run(const QString& given, std::optional<QSqlQuery>& direct) {
        requireOpen();
        const bool rolledBack =
            backend == Backend::Pg && pgTransaction() == PQTRANS_INERROR && endsTransaction(given);
        const unsigned generation = gSchemaGeneration.load(std::memory_order_relaxed);
        if (generation != schemaGeneration) {
            forgetCache();
            schemaGeneration = generation;
            // SQLite prepares from the tables as this connection last read them: read anew.
            if (backend == Backend::Sqlite)
                QSqlQuery(db).exec(QStringLiteral("SELECT 1 FROM sqlite_master LIMIT 1"));
        }
        if ((backend == Backend::Sqlite || backend == Backend::Pg) &&
            liftLiterals(given, shapeBuffer, valuesBuffer)) {
            if (auto c = prepared(shapeBuffer)) {
                for (qsizetype i = 0; i < valuesBuffer.size(); ++i)
                    c->query.bindValue(int(i), valuesBuffer.at(i));
                if (c->query.exec()) {
                    c->busy = true;
                    return c;
                }
                const QSqlError e = c->query.lastError();
                c->query.finish();
                // Prepared anew next time: PostgreSQL refuses a kept statement whose table
                // has changed since (another program may change it).
                cache.remove(shapeBuffer);
                fail(e);
            }
        }
        const QString sql = backend == Backend::Sqlite ? renameSqliteCalls(given) : given;
        direct.emplace(db);
        direct->setForwardOnly(forwardOnly(sql));
        const bool ok = direct->exec(sql);
        if (changesSchema(given)) ++gSchemaGeneration;
        if (!ok) fail(direct->lastError());
        if (rolledBack) failRolledBack();
        return nullptr;
    }
};

Connection::Connection() : d(std::make_unique<Impl>()) {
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
    d->secret = pick({"PWD", "Password"});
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
        d->setError(kErrGeneric, QStringLiteral("[unixODBC]找不到資料來源名稱且未指定預設驅動程式"),
                    QStringLiteral("Microsoft OLE DB Provider for ODBC Drivers"),
                    QStringLiteral("IM002"));
        return false;
    } else {
        d->setError(kErrProviderNotFound,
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
                d->setError(kErrGeneric, QStringLiteral("連線字串未指定資料庫檔案"),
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
            d->db.setPassword(d->secret);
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
            d->db.setDatabaseName(ct.without({QStringLiteral("Provider")}));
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
        d->setError(d->db.lastError());
        close();
        return false;
    }
    d->open = true;
    d->takePgHandle();
    QSqlQuery q(d->db);
    if (d->backend == Backend::Sqlite) {
        // A change the clerk has seen is on disk.
        q.exec(QStringLiteral("PRAGMA synchronous = FULL"));
        if (!registerSqliteFunctions(d->db)) {
            d->setError(kErrGeneric, QStringLiteral("無法登錄 SQLite 函數"),
                        QStringLiteral("QSQLITE"));
            close();
            return false;
        }
    } else if (d->backend == Backend::Pg && commandTimeoutSec > 0) {
        q.exec(QStringLiteral("SET statement_timeout = %1").arg(commandTimeoutSec * 1000));
    }
    return true;
}

void Connection::close() {
    if (!d->qtName.isEmpty()) {
        d->dropCache();
        d->db.close();
        d->db = QSqlDatabase();
        QSqlDatabase::removeDatabase(d->qtName);
        d->qtName.clear();
    }
    d->open = false;
    d->pg = nullptr;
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
    return d->errors;
}

void Connection::clearErrors() {
    d->errors.clear();
}

std::unique_ptr<Recordset> Connection::query(const QString& sql) {
    std::optional<QSqlQuery> direct;
    if (auto c = d->run(sql, direct)) return std::make_unique<SqlRecordset>(std::move(c));
    return std::make_unique<SqlRecordset>(std::move(*direct));
}

long Connection::execute(const QString& sql) {
    std::optional<QSqlQuery> direct;
    if (auto c = d->run(sql, direct)) {
        const long n = c->query.numRowsAffected();
        c->query.finish();
        c->busy = false;
        return n;
    }
    return direct->numRowsAffected();
}

QSqlDatabase Connection::database() const {
    return d->db;
}
