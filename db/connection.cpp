#include "db/connection.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>

#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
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

// Where the quoted text, quoted name or comment that starts at i ends (one past it; the
// text's end when it is not closed), or i itself when none starts there. Doubled quotes stay
// inside; brackets quote names on SQLite only (PostgreSQL subscripts arrays with them).
qsizetype skipQuotedOrComment(QStringView s, qsizetype i, bool brackets) {
    const qsizetype n = s.size();
    const QChar c = s[i];
    if (c == u'-' || c == u'/') {
        if (i + 1 >= n || s[i + 1] != (c == u'-' ? u'-' : u'*')) return i;
        const qsizetype end = c == u'-' ? s.indexOf(u'\n', i + 2) : s.indexOf(u"*/", i + 2);
        return end < 0 ? n : end + (c == u'-' ? 1 : 2);
    }
    QChar close;
    if (c == u'\'' || c == u'"' || c == u'`')
        close = c;
    else if (c == u'[' && brackets)
        close = u']';
    else
        return i;
    for (qsizetype j = i + 1; j < n; ++j) {
        if (s[j] != close) continue;
        if (close != u']' && j + 1 < n && s[j + 1] == close) {
            ++j;
            continue;
        }
        return j + 1;
    }
    return n;
}

// LEFT and RIGHT are join keywords to SQLite's parser, so a call Left(x, n) cannot reach a
// function of that name: outside quotes and comments such calls are renamed to ours.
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
        const qsizetype skipped = skipQuotedOrComment(sql, i, true);
        if (skipped != i) {
            out += QStringView(sql).mid(i, skipped - i);
            i = skipped;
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

enum : unsigned char {
    kPlain,
    kStop,
    kDash,
    kSlash,
    kQuote,
    kWord,
    kOpen,
    kClose,
    kSemicolon,
    kBracket
};

// How liftLiterals treats each ASCII character.
constexpr auto kLiftClass = [] {
    std::array<unsigned char, 128> t{};
    for (const char c : {'?', '"', '$', ':', '@', '\\', '`'})
        t[static_cast<unsigned char>(c)] = kStop;
    for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = kWord;
    for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = kWord;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = kWord;
    t['_'] = kWord;
    t['-'] = kDash;
    t['/'] = kSlash;
    t['\''] = kQuote;
    t['('] = kOpen;
    t[')'] = kClose;
    t[';'] = kSemicolon;
    t['['] = kBracket;
    return t;
}();

bool isWordChar(QChar c) {
    const char16_t u = c.unicode();
    return u < 128 ? kLiftClass[u] == kWord : c.isLetterOrNumber();
}

// The words that matter to where literals may be lifted, with the clauses they end.
enum Keyword : unsigned {
    kwNone = 0,
    kwSelect = 1,
    kwBy = 2,
    kwOrder = 4,
    kwGroup = 8,
    kwPartition = 16,
    kwEndsSelectList = 32,  // from, where, into
    kwEndsAny = 64,         // having, limit, offset, union, intersect, except, window, fetch, for
};

unsigned keywordOf(const QChar* w, qsizetype len) {
    if (len < 2 || len > 9) return kwNone;
    // Most words are names: a quick look at the first letter first.
    switch (w[0].unicode() | 0x20) {
        case 'b':
        case 'e':
        case 'f':
        case 'g':
        case 'h':
        case 'i':
        case 'l':
        case 'o':
        case 'p':
        case 's':
        case 'u':
        case 'w':
            break;
        default:
            return kwNone;
    }
    char low[10];
    for (qsizetype i = 0; i < len; ++i) {
        const char16_t u = w[i].unicode();
        if (u >= 128) return kwNone;
        low[i] = char(u >= 'A' && u <= 'Z' ? u + 32 : u);
    }
    low[len] = 0;
    static const struct {
        const char* word;
        unsigned kind;
    } table[] = {
        {"select", kwSelect},
        {"by", kwBy},
        {"order", kwOrder | kwEndsSelectList | kwEndsAny},
        {"group", kwGroup | kwEndsSelectList | kwEndsAny},
        {"partition", kwPartition},
        {"from", kwEndsSelectList},
        {"where", kwEndsSelectList},
        {"into", kwEndsSelectList},
        {"having", kwEndsSelectList | kwEndsAny},
        {"limit", kwEndsSelectList | kwEndsAny},
        {"offset", kwEndsSelectList | kwEndsAny},
        {"union", kwEndsSelectList | kwEndsAny},
        {"intersect", kwEndsSelectList | kwEndsAny},
        {"except", kwEndsSelectList | kwEndsAny},
        {"window", kwEndsSelectList | kwEndsAny},
        {"fetch", kwEndsSelectList | kwEndsAny},
        {"for", kwEndsSelectList | kwEndsAny},
    };
    for (const auto& k : table)
        if (std::strcmp(low, k.word) == 0) return k.kind;
    return kwNone;
}

// Statements are built as text with their values written in as literals. To run them at
// the cost of a prepared statement, the text literals are lifted out into bound values and
// the prepared statement is kept per remaining shape. Only plain DML is treated this way,
// and only where a bound value means what the literal meant: not in a select list (a
// column is named after its text), not in ORDER BY, GROUP BY or PARTITION BY (a constant
// there is refused or means a position), not with a prefix (E'..', X'..'). Statements with
// comments, quoted names or placeholders run as given.
bool liftLiterals(const QString& sql, bool sqlite, QString& shape, QVariantList& values) {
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
    shape.reserve(n + 8);
    values.clear();
    const QChar* s = sql.constData();
    qsizetype segment = 0;
    int depth = 0;
    // Literals stay in place from this depth on, while a select list or BY clause lasts.
    int keepFrom = -1;
    bool keepIsSelectList = false;
    unsigned lastWord = kwNone;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (c >= 128) continue;
        switch (kLiftClass[c]) {
            case kPlain:
                continue;
            case kStop:
                return false;  // placeholders, quoted names: run as given
            case kDash:
            case kSlash:
                if (i + 1 < n && s[i + 1] == (c == u'-' ? u'-' : u'*'))
                    return false;  // comments: run as given
                continue;
            case kBracket:
                if (sqlite) return false;  // a quoted name
                continue;
            case kSemicolon:
                for (qsizetype j = i + 1; j < n; ++j)
                    if (!s[j].isSpace()) return false;  // more than one statement
                continue;
            case kOpen:
                ++depth;
                continue;
            case kClose:
                if (--depth < 0) return false;
                if (keepFrom > depth) keepFrom = -1;
                continue;
            case kWord: {
                qsizetype j = i + 1;
                while (j < n && isWordChar(s[j])) ++j;
                if (c > '9') {
                    const unsigned kw = keywordOf(s + i, j - i);
                    if (keepFrom == depth &&
                        (kw & (keepIsSelectList ? kwEndsSelectList : kwEndsAny)))
                        keepFrom = -1;
                    if (keepFrom < 0) {
                        if (kw == kwSelect) {
                            keepFrom = depth;
                            keepIsSelectList = true;
                        } else if (kw == kwBy && (lastWord & (kwOrder | kwGroup | kwPartition))) {
                            keepFrom = depth;
                            keepIsSelectList = false;
                        }
                    }
                    lastWord = kw;
                }
                i = j - 1;
                continue;
            }
            default:
                break;
        }
        // A literal; one with a prefix (E'..', X'..', U&'..') is not a plain text.
        if (i > 0 && (isWordChar(s[i - 1]) || s[i - 1] == u'&')) return false;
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
        lastWord = kwNone;
        if (keepFrom >= 0) {
            // Kept in place: nothing in it may look like a placeholder to the driver.
            for (qsizetype k = from; k < j; ++k) {
                const char16_t u = s[k].unicode();
                if (u < 128 && kLiftClass[u] == kStop) return false;
            }
            i = j;
            continue;
        }
        shape.append(QStringView(s + segment, i - segment));
        shape.append(u'?');
        // A word or bracket right after the literal must not run into the placeholder.
        if (j + 1 < n && !s[j + 1].isSpace() && s[j + 1] != u',' && s[j + 1] != u')' &&
            s[j + 1] != u';')
            shape.append(u' ');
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

// Whether the statement, past blanks and comments, begins with SELECT.
bool isSelect(const QString& sql) {
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        if (sql[i].isSpace()) {
            ++i;
            continue;
        }
        const QChar c = sql[i];
        if (c != u'-' && c != u'/') break;
        const qsizetype past = skipQuotedOrComment(sql, i, false);
        if (past == i) break;
        i = past;
    }
    return QStringView(sql).mid(i, 6).compare(u"select", Qt::CaseInsensitive) == 0;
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
    int reprepares = 0;  // SQLite's count of its own new preparations of the statement
    QSqlRecord record;
    // Field positions by the names callers asked for; checked against the record on use.
    QHash<QString, int> names;
};

// A result read whole into memory: its columns and rows.
struct Rows {
    QSqlRecord record;
    QList<QVariantList> rows;
};

class SqlRecordset final : public Recordset {
public:
    // A result read whole; `names` (optional) is the kept statement whose name positions it
    // shares. The statement itself is not touched again.
    SqlRecordset(Rows&& rows, std::shared_ptr<CachedQuery> names,
                 std::shared_ptr<const bool> session)
        : m_names(std::move(names)),
          m_q(nullptr),
          m_rows(std::move(rows.rows)),
          m_record(std::move(rows.record)),
          m_session(std::move(session)) {
        m_eof = m_rows.isEmpty();
    }
    // `session`, when given, is false once the connection has closed: the result ends then.
    SqlRecordset(QSqlQuery&& query, std::shared_ptr<const bool> session)
        : m_own(std::move(query)),
          m_q(&*m_own),
          m_record(m_q->record()),
          m_session(std::move(session)) {
        m_eof = !m_q->next();
    }
    SqlRecordset(std::shared_ptr<CachedQuery> cached, std::shared_ptr<const bool> session)
        : m_cached(std::move(cached)),
          m_q(&m_cached->query),
          m_record(recordOf(*m_cached)),
          m_session(std::move(session)) {
        m_eof = !m_q->next();
    }
    ~SqlRecordset() override { close(); }

    bool eof() const override {
        return m_eof || (m_cached && m_cached->dead) || (m_session && !*m_session);
    }
    void moveNext() override {
        if (eof())
            throw RunError(kErrBofEof, QStringLiteral("BOF 或 EOF 為真，或目前的記錄已被刪除。"));
        if (!m_q)
            m_eof = ++m_pos >= m_rows.size();
        else
            m_eof = !m_q->next();
    }
    void close() override {
        if (m_closed) return;
        m_closed = true;
        m_eof = true;
        if (!m_q) {
            m_rows.clear();
        } else if (m_cached) {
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
        const std::shared_ptr<CachedQuery>& kept = m_cached ? m_cached : m_names;
        if (!kept) return m_record.indexOf(name);
        QHash<QString, int>& names = kept->names;
        const auto it = names.constFind(name);
        if (it != names.constEnd()) {
            if (kept->fixedRecord) return *it;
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
        return m_q ? m_q->value(i) : m_rows.at(m_pos).at(i);
    }

    std::optional<QSqlQuery> m_own;
    std::shared_ptr<CachedQuery> m_cached;
    std::shared_ptr<CachedQuery> m_names;
    QSqlQuery* m_q;
    QList<QVariantList> m_rows;
    qsizetype m_pos = 0;
    QSqlRecord m_record;
    std::shared_ptr<const bool> m_session;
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
        if (pg && PQstatus(pg) == CONNECTION_BAD) {
            DbError& first = errors.first();
            first.description =
                QStringLiteral("資料庫連線已中斷，這筆敘述可能未完成；下一筆敘述會重新連線。") +
                first.description;
            if (first.sqlState.isEmpty()) first.sqlState = QStringLiteral("08006");
        }
        throw RunError(errors.first().number, errors.first().description);
    }

    void requireOpen() {
        if (!open) {
            setError(kErrNotConnected, QStringLiteral("物件關閉時，不允許操作。"),
                     QStringLiteral("ADODB.Connection"));
            throw RunError(kErrNotConnected, errors.first().description);
        }
    }

    // On closing, the kept statements end here. A result still read from ends with them on
    // SQLite, as the driver ends its other results; on PostgreSQL it was read whole and
    // reads on, as the driver's other results do.
    void dropCache() {
        auto end = [this](const std::shared_ptr<CachedQuery>& c) {
            if (c->busy && backend == Backend::Pg) return;
            if (c->busy) c->query.finish();
            c->dead = true;
        };
        for (auto& c : cache) end(c);
        for (const auto& w : retired)
            if (auto c = w.lock()) end(c);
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

    // Results are read whole on PostgreSQL and SQLite, and so stay complete while the caller
    // runs other statements between their rows. PostgreSQL's driver would otherwise fetch row
    // by row and any other statement would end an open result early. A SQLite statement left
    // open would hold its snapshot: the caller's own writes between the rows would be refused
    // once another program has written, and a table changed by another program under it is
    // more than Qt's driver can follow. SQLite's rows are read forward into `buffered`
    // (cheaper than the driver's own cache); other drivers read forward only.
    bool forwardOnly(const QString& sql) const {
        return backend != Backend::Pg && sql.trimmed().startsWith(u"select", Qt::CaseInsensitive);
    }

    std::optional<Rows> buffered;

    bool readWhole(QSqlQuery& q) {
        if (backend != Backend::Sqlite || !q.isSelect()) return true;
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

    // True while the connection is open; results that end with it hold a copy.
    std::shared_ptr<bool> session;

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
        buffered.reset();
        try {
            reopenIfBroken();
        } catch (...) {
            // A ROLLBACK ends the caller's transaction even while the server is out of reach:
            // the session it ran in is gone, so nothing of it is left to refuse later.
            if (firstWord(given) == u"rollback") {
                lostTransaction = false;
                pgInTransaction = false;
            }
            throw;
        }
        requireOpen();
        refuseInLostTransaction(given);
        const PGTransactionStatusType before =
            backend == Backend::Pg ? pgTransaction() : PQTRANS_UNKNOWN;
        const bool rolledBack = before == PQTRANS_INERROR && endsTransaction(given);
        const unsigned generation = gSchemaGeneration.load(std::memory_order_relaxed);
        if (generation != schemaGeneration) {
            forgetCache();
            schemaGeneration = generation;
            // SQLite prepares from the tables as this connection last read them: read anew.
            if (backend == Backend::Sqlite)
                QSqlQuery(db).exec(QStringLiteral("SELECT 1 FROM sqlite_master LIMIT 1"));
        }
        std::shared_ptr<CachedQuery> result;
        try {
            result = runStatement(given, direct);
        } catch (...) {
            noteTransaction(given, before);
            throw;
        }
        noteTransaction(given, before);
        if (rolledBack) failRolledBack();
        return result;
    }

    // Whether the last statement opened a transaction, and with which text.
    bool pgFreshTransaction = false;
    QString pgBeginText;

    void noteTransaction(const QString& given, PGTransactionStatusType before) {
        if (backend != Backend::Pg) return;
        const PGTransactionStatusType now = pgTransaction();
        pgFreshTransaction = before == PQTRANS_IDLE && now == PQTRANS_INTRANS;
        if (pgFreshTransaction) pgBeginText = given;
        if (now == PQTRANS_UNKNOWN) {
            // The session was lost under this statement: a transaction it did not end is lost.
            pgInTransaction = (before == PQTRANS_INTRANS || before == PQTRANS_INERROR) &&
                              !endsTransaction(given) && firstWord(given) != u"rollback";
        } else {
            pgInTransaction = now == PQTRANS_INTRANS || now == PQTRANS_INERROR;
        }
    }

    // A PostgreSQL session lost (the server restarted, the session was ended) is opened again
    // with the same text before the next statement; the statement that was running when it
    // was lost is not run again, it may have been applied.
    Connection* self = nullptr;
    int connectTimeout = 15;
    bool broken = false;           // lost; to be opened again before the next statement
    bool pgInTransaction = false;  // a transaction was open after the last statement
    bool lostTransaction = false;  // its statements fail until the caller ends it

    // A session the server has ended since the last statement leaves its socket readable (a
    // farewell and the end of the stream): reading it tells libpq.
    bool pgSessionLost() {
        if (!open || !pg) return false;
        // The farewell may come in a read of its own before the end of the stream.
        for (int reads = 0; reads < 4 && PQstatus(pg) == CONNECTION_OK; ++reads) {
            pollfd p{PQsocket(pg), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !PQconsumeInput(pg)) break;
        }
        return PQstatus(pg) == CONNECTION_BAD;
    }

    void reopenIfBroken() {
        if (backend != Backend::Pg) return;
        if (!broken) {
            if (!pgSessionLost()) return;
            broken = true;
            lostTransaction = lostTransaction || pgInTransaction;
        }
        const bool lost = lostTransaction;
        const bool opened = self->open(QString(text), connectTimeout, commandTimeout);
        lostTransaction = lost;
        broken = !opened;
        if (!opened) {
            const QString why = errors.isEmpty() ? QString() : errors.first().description;
            setError(kErrGeneric, QStringLiteral("資料庫連線已中斷，重新連線失敗: ") + why,
                     QStringLiteral("QPSQL"), QStringLiteral("08006"));
            throw RunError(errors.first().number, errors.first().description);
        }
    }

    // After a lost session the caller's transaction is gone: its later statements must not
    // run on their own, and its COMMIT is a failure; its ROLLBACK ends it.
    void refuseInLostTransaction(const QString& given) {
        if (!lostTransaction) return;
        if (firstWord(given) == u"rollback") {
            lostTransaction = false;
            return;
        }
        if (endsTransaction(given)) lostTransaction = false;
        setError(kErrGeneric,
                 QStringLiteral(
                     "資料庫連線曾中斷，進行中的交易已遺失，敘述未執行；交易內的變更均未寫入。"),
                 QStringLiteral("QPSQL"), QStringLiteral("08006"));
        throw RunError(errors.first().number, errors.first().description);
    }

    // After a kept statement was refused for a table changed by another program: whether it
    // can be prepared anew and run once more. It did not run; but a refusal inside a
    // transaction ends the transaction, which is begun again only when nothing had been done
    // in it yet.
    bool canRunAgain() {
        switch (pgTransaction()) {
            case PQTRANS_IDLE:
                return true;
            case PQTRANS_INERROR:
                return pgFreshTransaction && pgCommand("ROLLBACK") &&
                       pgCommand(pgBeginText.toUtf8().constData());
            default:
                return false;
        }
    }

    // A kept SELECT on SQLite is checked against another program's changes of the tables
    // before it runs: Qt's driver cannot follow a kept statement whose columns change (it
    // reads past its column list). The check and the statement share one read transaction
    // (its own when none is open), so that the check costs no transaction of its own.
    sqlite3_stmt* sqliteBegin = nullptr;
    sqlite3_stmt* sqliteCommit = nullptr;
    sqlite3_stmt* sqliteSchemaStmt = nullptr;
    int sqliteSchemaVersion = -1;

    sqlite3* sqliteHandle() const {
        if (backend != Backend::Sqlite || !open) return nullptr;
        const QVariant handle = db.driver()->handle();
        if (qstrcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
        return *static_cast<sqlite3* const*>(handle.constData());
    }

    static bool stepOnce(sqlite3_stmt* stmt, int* value = nullptr) {
        const int rc = sqlite3_step(stmt);
        if (value && rc == SQLITE_ROW) *value = sqlite3_column_int(stmt, 0);
        sqlite3_reset(stmt);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    }

    void finalizeSqliteStatements() {
        for (sqlite3_stmt** s : {&sqliteBegin, &sqliteCommit, &sqliteSchemaStmt}) {
            if (*s) sqlite3_finalize(*s);
            *s = nullptr;
        }
        sqliteSchemaVersion = -1;
    }

    // Begins the read (when no transaction is open) and follows a changed schema; true when
    // it began a transaction that endSqliteRead must end.
    bool beginSqliteRead() {
        sqlite3* h = sqliteHandle();
        if (!h) return false;
        if (!sqliteSchemaStmt &&
            (sqlite3_prepare_v2(h, "BEGIN", -1, &sqliteBegin, nullptr) != SQLITE_OK ||
             sqlite3_prepare_v2(h, "COMMIT", -1, &sqliteCommit, nullptr) != SQLITE_OK ||
             sqlite3_prepare_v2(h, "PRAGMA schema_version", -1, &sqliteSchemaStmt, nullptr) !=
                 SQLITE_OK)) {
            finalizeSqliteStatements();
            forgetCache();
            return false;
        }
        const bool began = sqlite3_get_autocommit(h) && stepOnce(sqliteBegin);
        int version = -1;
        if (!stepOnce(sqliteSchemaStmt, &version)) version = -1;
        if (version < 0 || version != sqliteSchemaVersion) {
            if (sqliteSchemaVersion >= 0 || version < 0) {
                forgetCache();
                QSqlQuery(db).exec(QStringLiteral("SELECT 1 FROM sqlite_master LIMIT 1"));
            }
            sqliteSchemaVersion = version;
        }
        return began;
    }

    void endSqliteRead(bool began) {
        if (began && sqliteCommit && !sqlite3_get_autocommit(sqliteHandle()))
            stepOnce(sqliteCommit);
    }

    // Whether SQLite had to prepare a statement anew while running it, for tables another
    // program changed since this connection last read them. Qt's driver may then have misread
    // its columns (a new column reads NULL instead of its default): the result is not to be
    // trusted, and kept statements are to be prepared anew. `seen` is the count already known.
    bool sqliteSchemaMoved(const QSqlQuery& q, int& seen) const {
        if (backend != Backend::Sqlite || !q.isSelect()) return false;
        const QVariant handle = q.result()->handle();
        if (qstrcmp(handle.typeName(), "sqlite3_stmt*") != 0) return false;
        sqlite3_stmt* stmt = *static_cast<sqlite3_stmt* const*>(handle.constData());
        if (!stmt) return false;
        const int n = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        if (n == seen) return false;
        seen = n;
        return true;
    }

    std::shared_ptr<CachedQuery> execKept(const std::shared_ptr<CachedQuery>& c) {
        for (qsizetype i = 0; i < valuesBuffer.size(); ++i)
            c->query.bindValue(int(i), valuesBuffer.at(i));
        if (c->query.exec() && readWhole(c->query)) {
            c->busy = true;
            if (buffered && buffered->record.count() > 0) {
                c->record = buffered->record;
                c->hasRecord = true;
            }
            return c;
        }
        return nullptr;
    }

    // A kept SELECT whose columns Qt's driver has read once is run again through SQLite
    // itself: cheaper than the driver, and SQLite prepares the statement anew by itself when
    // another program changed its tables, which the driver cannot follow (its column list
    // would be stale). Values are read as the driver reads them.
    enum class Stepped { Done, Moved, Locked, NotHere };

    Stepped stepKept(CachedQuery& c) {
        const QVariant handle = c.query.result()->handle();
        if (qstrcmp(handle.typeName(), "sqlite3_stmt*") != 0) return Stepped::NotHere;
        sqlite3_stmt* stmt = *static_cast<sqlite3_stmt* const*>(handle.constData());
        if (!stmt || sqlite3_bind_parameter_count(stmt) != valuesBuffer.size())
            return Stepped::NotHere;
        sqlite3_reset(stmt);
        for (qsizetype i = 0; i < valuesBuffer.size(); ++i) {
            const QVariant& v = valuesBuffer.at(i);
            int rc;
            if (v.isNull()) {
                rc = sqlite3_bind_null(stmt, int(i + 1));
            } else if (v.typeId() == QMetaType::QString) {
                // The text stays in valuesBuffer until the statement is reset below.
                const QString& s = *static_cast<const QString*>(v.constData());
                // A null text binds as NULL, as the driver binds it.
                rc = s.isNull() ? sqlite3_bind_null(stmt, int(i + 1))
                                : sqlite3_bind_text16(stmt, int(i + 1), s.utf16(),
                                                      int(s.size() * sizeof(QChar)), SQLITE_STATIC);
            } else {
                return Stepped::NotHere;
            }
            if (rc != SQLITE_OK) return Stepped::NotHere;
        }
        const int n = c.record.count();
        Rows all;
        all.record = c.record;
        bool first = true;
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (first) {
                first = false;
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
                        row.append(QVariant(QMetaType::fromType<QString>()));
                        break;
                    case SQLITE_BLOB:
                        row.append(QVariant(
                            QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt, i)),
                                       sqlite3_column_bytes(stmt, i))));
                        break;
                    default: {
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
        buffered = std::move(all);
        return Stepped::Done;
    }

    // `again`: the second run of a query whose first result was read for tables as they were.
    std::shared_ptr<CachedQuery> runStatement(const QString& given,
                                              std::optional<QSqlQuery>& direct,
                                              bool again = false) {
        const bool lifted =
            (backend == Backend::Sqlite || backend == Backend::Pg) &&
            liftLiterals(given, backend == Backend::Sqlite, shapeBuffer, valuesBuffer);
        bool noWait = false;
        if (lifted && backend == Backend::Sqlite && !again) {
            const auto it = cache.constFind(shapeBuffer);
            if (it != cache.constEnd() && !(*it)->busy && (*it)->hasRecord) {
                const std::shared_ptr<CachedQuery> c = *it;
                switch (stepKept(*c)) {
                    case Stepped::Done:
                        c->busy = true;
                        return c;
                    case Stepped::Moved:
                        buffered.reset();
                        forgetCache();
                        return runStatement(given, direct, true);
                    case Stepped::Locked:
                        if (sqlite3* h = sqliteHandle()) {
                            sqlite3_busy_timeout(h, 0);
                            noWait = true;
                        }
                        break;
                    case Stepped::NotHere:
                        break;
                }
            }
        }
        const auto wait = qScopeGuard([&] {
            if (!noWait) return;
            if (sqlite3* h = sqliteHandle())
                sqlite3_busy_timeout(h, (commandTimeout > 0 ? commandTimeout : 600) * 1000);
        });
        // Through the driver, a SELECT is checked against schema changes first.
        const bool began =
            !again && backend == Backend::Sqlite && isSelect(given) && beginSqliteRead();
        const auto end = qScopeGuard([&] { endSqliteRead(began); });
        if (lifted) {
            if (auto c = prepared(shapeBuffer)) {
                if (execKept(c)) {
                    if (again || !sqliteSchemaMoved(c->query, c->reprepares)) return c;
                    c->query.finish();
                    c->busy = false;
                    buffered.reset();
                    forgetCache();
                    return runStatement(given, direct, true);
                }
                QSqlError e = c->query.lastError();
                c->query.finish();
                // PostgreSQL refuses a kept statement whose result columns another program
                // has changed ("cached plan must not change result type").
                const bool changed =
                    backend == Backend::Pg && e.nativeErrorCode() == u"0A000" && canRunAgain();
                cache.remove(shapeBuffer);
                if (!changed) fail(e);
                if (auto again = prepared(shapeBuffer)) {
                    if (execKept(again)) return again;
                    e = again->query.lastError();
                    again->query.finish();
                    cache.remove(shapeBuffer);
                    fail(e);
                }
            }
        }
        const QString sql = backend == Backend::Sqlite ? renameSqliteCalls(given) : given;
        direct.emplace(db);
        direct->setForwardOnly(forwardOnly(sql));
        const bool ok = direct->exec(sql) && readWhole(*direct);
        if (changesSchema(given)) ++gSchemaGeneration;
        if (!ok) fail(direct->lastError());
        int reprepares = 0;
        if (!again && sqliteSchemaMoved(*direct, reprepares)) {
            direct.reset();
            buffered.reset();
            forgetCache();
            return runStatement(given, direct, true);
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
    d->session = std::make_shared<bool>(true);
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
        d->finalizeSqliteStatements();
        d->db.close();
        d->db = QSqlDatabase();
        QSqlDatabase::removeDatabase(d->qtName);
        d->qtName.clear();
    }
    d->open = false;
    d->pg = nullptr;
    d->broken = false;
    d->pgInTransaction = false;
    d->lostTransaction = false;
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
    return d->errors;
}

void Connection::clearErrors() {
    d->errors.clear();
}

std::unique_ptr<Recordset> Connection::query(const QString& sql) {
    std::optional<QSqlQuery> direct;
    // A SQLite result ends when its connection closes, as the driver's own results do; a
    // PostgreSQL result, held whole by the driver, reads on.
    std::shared_ptr<const bool> session;
    if (d->backend == Backend::Sqlite) session = d->session;
    auto c = d->run(sql, direct);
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
    std::optional<QSqlQuery> direct;
    auto c = d->run(sql, direct);
    d->buffered.reset();
    if (c) {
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
