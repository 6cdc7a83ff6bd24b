#include "hqlink/server/pgpool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <QSocketNotifier>
#include <QTimer>

#include "hqlink/server/serverlog.h"
#include "hqlink/server/sqltext.h"

namespace {

// Type numbers of the built-in types whose text is reshaped for the stores.
constexpr Oid kBoolOid = 16;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

// libpq waits for an unreachable host as long as TCP does; a store should hear sooner.
constexpr int kConnectTimeoutMs = 10000;

// A value for a libpq connection string: quoted, with quotes and backslashes escaped.
QByteArray connectionValue(const QString& value) {
    QByteArray out = "'";
    for (const char ch : value.toUtf8()) {
        if (ch == '\'' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + '\'';
}

// The client library would print notices raw on standard error; they go to the log as one
// short line instead.
void logNotice(void*, const char* message) {
    QString text = QString::fromUtf8(message).simplified();
    if (text.size() > 300) text = text.left(300) + QStringLiteral("...");
    serverLog(QStringLiteral("database: ") + text);
}

DbResult failure(const QString& text) {
    DbResult r;
    r.payload = text;
    return r;
}

QString connectionError(const PGconn* conn) {
    const QString text = QString::fromUtf8(conn ? PQerrorMessage(conn) : "").trimmed();
    return text.isEmpty() ? QStringLiteral("無法連線到總部資料庫") : text;
}

// Dates and times as the stores write them ("yyyy/MM/dd", "yyyy/MM/dd HH:mm:ss"); the
// connection asks for ISO output, so the text is "yyyy-MM-dd[ HH:mm:ss[.ffffff][+zz]]".
QString cellText(const PGresult* res, int row, int col, Oid type) {
    if (PQgetisnull(res, row, col)) return {};
    const char* v = PQgetvalue(res, row, col);
    const int n = PQgetlength(res, row, col);
    switch (type) {
        case kBoolOid:
            return v[0] == 't' ? QStringLiteral("true") : QStringLiteral("false");
        case kDateOid:
        case kTimestampOid:
        case kTimestampTzOid: {
            const bool isDate = type == kDateOid;
            const int keep = isDate ? 10 : 19;
            if (n < keep || v[4] != '-' || v[7] != '-') break;  // infinity, BC dates
            QString text = QString::fromLatin1(v, keep);
            text[4] = u'/';
            text[7] = u'/';
            return text;
        }
        default:
            break;
    }
    return QString::fromUtf8(v, n);
}

}  // namespace

struct PgPool::Link {
    enum class State { Closed, Connecting, Idle, Running, Resetting };
    State state = State::Closed;
    PGconn* conn = nullptr;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> reader;
    std::unique_ptr<QSocketNotifier> writer;
    QTimer connectTimer;
    // The job running now.
    Done done;
    bool select = false;
    bool failed = false;
    bool headerDone = false;
    std::vector<Oid> types;
    QString table;
    qint64 bytes = 0;
    qint64 count = 0;
    QString error;
};

PgPool::PgPool(const ServerConfig& config, QObject* parent) : QObject(parent), m_config(config) {
    const int count = qMax(1, config.dbWorkers);
    for (int i = 0; i < count; ++i) {
        auto link = std::make_unique<Link>();
        Link* l = link.get();
        l->connectTimer.setSingleShot(true);
        l->connectTimer.setInterval(kConnectTimeoutMs);
        connect(&l->connectTimer, &QTimer::timeout, this, [this, l] {
            if (l->state != Link::State::Connecting) return;
            serverLog(QStringLiteral("database connection not made in %1 s")
                          .arg(kConnectTimeoutMs / 1000));
            close(*l);
            failFirstWaiting(QStringLiteral("連線總部資料庫逾時"));
            pump();
        });
        m_links.push_back(std::move(link));
    }
}

PgPool::~PgPool() {
    for (auto& l : m_links) close(*l);
}

void PgPool::submit(DbJob job, Done done) {
    const int statements = countStatements(job.sql);
    if (statements == 0) return done(failure(QStringLiteral("沒有指令")));
    if (statements > 1) return done(failure(QStringLiteral("每個訊框只能有一個指令")));
    // The client library would end the statement at the first NUL, silently dropping the rest
    // of it (a WHERE clause, say).
    if (job.sql.contains(QChar(0))) return done(failure(QStringLiteral("指令含有無效字元")));
    m_queue.emplace_back(std::move(job), std::move(done));
    pump();
}

// Gives waiting jobs to free connections, opening connections while jobs outnumber those
// being opened.
void PgPool::pump() {
    while (!m_queue.empty()) {
        Link* idle = nullptr;
        Link* closed = nullptr;
        int connecting = 0;
        for (auto& l : m_links) {
            if (l->state == Link::State::Idle && !idle) idle = l.get();
            if (l->state == Link::State::Closed && !closed) closed = l.get();
            if (l->state == Link::State::Connecting) ++connecting;
        }
        if (idle) {
            if (!stillAlive(*idle)) {
                serverLog(QStringLiteral("database connection lost, opening another"));
                close(*idle);
                continue;
            }
            auto [job, done] = std::move(m_queue.front());
            m_queue.pop_front();
            start(*idle, std::move(job), std::move(done));
            continue;
        }
        if (closed && connecting < int(m_queue.size())) {
            open(*closed);
            continue;
        }
        break;
    }
}

void PgPool::open(Link& link) {
    // Extra options come last, as "key=value" pairs separated by ";" or blanks, and win over
    // what is set before them.
    QByteArray info;
    for (const auto& [key, value] :
         {std::pair{"host", m_config.dbHost}, {"port", QString::number(m_config.dbPort)},
          {"dbname", m_config.dbName}, {"user", m_config.dbUser},
          {"password", m_config.dbPassword}, {"client_encoding", QStringLiteral("UTF8")},
          {"application_name", QStringLiteral("qhq-server")},
          {"options", QStringLiteral("-c DateStyle=ISO,YMD")}})
        info += QByteArray(key) + '=' + connectionValue(value) + ' ';
    info += m_config.dbOptions.toUtf8().replace(';', ' ');
    link.conn = PQconnectStart(info.constData());
    if (!link.conn || PQstatus(link.conn) == CONNECTION_BAD) {
        const QString error = connectionError(link.conn);
        close(link);
        failFirstWaiting(error);
        return;
    }
    PQsetNoticeProcessor(link.conn, logNotice, nullptr);
    link.state = Link::State::Connecting;
    link.connectTimer.start();
    watch(link, false, true);
}

void PgPool::onConnectEvent(Link& link) {
    switch (PQconnectPoll(link.conn)) {
        case PGRES_POLLING_READING:
            watch(link, true, false);
            return;
        case PGRES_POLLING_WRITING:
            watch(link, false, true);
            return;
        case PGRES_POLLING_OK:
            link.connectTimer.stop();
            PQsetnonblocking(link.conn, 1);
            link.state = Link::State::Idle;
            watch(link, true, false);
            pump();
            return;
        default: {
            const QString error = connectionError(link.conn);
            serverLog(QStringLiteral("database connection failed: %1").arg(error));
            close(link);
            failFirstWaiting(error);
            pump();
            return;
        }
    }
}

void PgPool::start(Link& link, DbJob job, Done done) {
    link.state = Link::State::Running;
    link.select = job.command == QLatin1String("SELECT");
    link.failed = false;
    link.headerDone = false;
    link.types.clear();
    link.table.clear();
    link.bytes = 0;
    link.count = 0;
    link.error.clear();
    link.done = std::move(done);
    if (!PQsendQuery(link.conn, job.sql.toUtf8().constData())) {
        finish(link, failure(connectionError(link.conn)));
        return;
    }
    // Rows one at a time, so a table too big for a frame is noticed without holding it all.
    if (link.select) PQsetSingleRowMode(link.conn);
    const int flushed = PQflush(link.conn);
    if (flushed < 0) {
        finish(link, failure(connectionError(link.conn)));
        return;
    }
    watch(link, true, flushed == 1);
}

void PgPool::onSocketEvent(Link& link, bool writable) {
    switch (link.state) {
        case Link::State::Connecting:
            onConnectEvent(link);
            return;
        case Link::State::Running:
        case Link::State::Resetting:
            if (writable) {
                const int flushed = PQflush(link.conn);
                if (flushed < 0) {
                    finish(link, failure(connectionError(link.conn)));
                    return;
                }
                watch(link, true, flushed == 1);
                return;
            }
            readResults(link);
            return;
        case Link::State::Idle:
            // Nothing is expected: this is the server ending the session (a restart, an
            // administrator); the next statement gets a new connection.
            PQconsumeInput(link.conn);
            serverLog(QStringLiteral("database connection ended by the server: %1")
                          .arg(connectionError(link.conn)));
            close(link);
            return;
        case Link::State::Closed:
            return;
    }
}

void PgPool::readResults(Link& link) {
    if (!PQconsumeInput(link.conn)) {
        finish(link, failure(connectionError(link.conn)));
        return;
    }
    while (!PQisBusy(link.conn)) {
        PGresult* res = PQgetResult(link.conn);
        if (!res) {
            if (link.state == Link::State::Resetting) {
                finish(link, {});
                return;
            }
            DbResult r;
            r.ok = !link.failed;
            r.count = link.count;
            r.payload = link.failed ? link.error : link.table;
            finish(link, std::move(r));
            return;
        }
        const ExecStatusType status = PQresultStatus(res);
        switch (status) {
            case PGRES_COMMAND_OK:
                link.count = QByteArray(PQcmdTuples(res)).toLongLong();
                break;
            case PGRES_EMPTY_QUERY:
                break;
            case PGRES_SINGLE_TUPLE:
            case PGRES_TUPLES_OK: {
                if (!link.select) {
                    link.count = QByteArray(PQcmdTuples(res)).toLongLong();
                    break;
                }
                const int cols = PQnfields(res);
                if (!link.headerDone) {
                    link.headerDone = true;
                    QStringList names;
                    for (int c = 0; c < cols; ++c) {
                        names << QString::fromUtf8(PQfname(res, c));
                        link.types.push_back(PQftype(res, c));
                    }
                    link.table = names.join(u'\t');
                    link.bytes = link.table.size();
                }
                for (int row = 0; row < PQntuples(res); ++row) {
                    QString line;
                    for (int c = 0; c < cols; ++c) {
                        if (c) line += u'\t';
                        line += cellText(res, row, c, link.types[size_t(c)]);
                    }
                    link.bytes += line.size() * 2 + 1;
                    if (link.bytes > m_config.maxFrameBytes) {
                        PQclear(res);
                        // The rest is not worth reading: the connection goes, and the
                        // database drops the query with it.
                        close(link);
                        finish(link, failure(QStringLiteral("查詢結果超過訊框上限")));
                        return;
                    }
                    link.table += u';';
                    link.table += line;
                    ++link.count;
                }
                break;
            }
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH: {
                PQclear(res);
                close(link);
                finish(link, failure(QStringLiteral("不支援 COPY 指令")));
                return;
            }
            default:
                if (!link.failed) {
                    link.failed = true;
                    link.error = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
                    if (link.error.isEmpty()) link.error = connectionError(link.conn);
                }
                break;
        }
        PQclear(res);
    }
}

// Ends the running job: the connection is kept when it is healthy and outside any
// transaction; a statement that left a transaction open has it rolled back first.
void PgPool::finish(Link& link, DbResult result) {
    Done done = std::move(link.done);
    link.done = nullptr;
    if (!link.conn || PQstatus(link.conn) != CONNECTION_OK) {
        close(link);
    } else if (PQtransactionStatus(link.conn) != PQTRANS_IDLE) {
        if (link.state == Link::State::Resetting || !PQsendQuery(link.conn, "ROLLBACK") ||
            PQflush(link.conn) < 0) {
            close(link);
        } else {
            link.state = Link::State::Resetting;
            watch(link, true, false);
        }
    } else {
        link.state = Link::State::Idle;
        watch(link, true, false);
    }
    if (done) done(result);
    pump();
}

// A connection could not be made: the job first in line hears why; later ones try again.
void PgPool::failFirstWaiting(const QString& error) {
    if (m_queue.empty()) return;
    Done done = std::move(m_queue.front().second);
    m_queue.pop_front();
    done(failure(error));
}

void PgPool::close(Link& link) {
    link.reader.reset();
    link.writer.reset();
    link.fd = -1;
    link.connectTimer.stop();
    if (link.conn) PQfinish(link.conn);
    link.conn = nullptr;
    link.state = Link::State::Closed;
}

void PgPool::watch(Link& link, bool read, bool write) {
    const int fd = PQsocket(link.conn);
    if (fd != link.fd) {
        link.reader.reset();
        link.writer.reset();
        link.fd = fd;
        if (fd < 0) return;
        Link* l = &link;
        link.reader = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        link.writer = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        link.reader->setEnabled(false);
        link.writer->setEnabled(false);
        connect(link.reader.get(), &QSocketNotifier::activated, this,
                [this, l] { onSocketEvent(*l, false); });
        connect(link.writer.get(), &QSocketNotifier::activated, this,
                [this, l] { onSocketEvent(*l, true); });
    }
    if (!link.reader) return;
    // Only what changes: each switch is work for the event loop.
    if (link.reader->isEnabled() != read) link.reader->setEnabled(read);
    if (link.writer->isEnabled() != write) link.writer->setEnabled(write);
}

// An idle connection has nothing to say: anything readable is the server ending the session,
// which is better found before a statement is sent than after.
bool PgPool::stillAlive(Link& link) {
    if (PQstatus(link.conn) != CONNECTION_OK) return false;
    pollfd p{PQsocket(link.conn), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}
