#include "hqlink/server/pgpool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <thread>

#include "hqlink/protocol.h"
#include "hqlink/server/dbparams.h"
#include "hqlink/server/serverlog.h"

namespace {

// Type numbers of the built-in types whose text is reshaped for the stores.
constexpr Oid kBoolOid = 16;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

// libpq waits for an unreachable host as long as TCP does; a store should hear sooner.
constexpr int kConnectTimeoutMs = 10000;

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
    enum class State { Closed, Connecting, Idle, Running };
    State state = State::Closed;
    PGconn* conn = nullptr;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> reader;
    std::unique_ptr<QSocketNotifier> writer;
    QTimer connectTimer;
    QTimer runTimer;
    // The job running now.
    Done done;
    int phase = 0;  // 0: the statement, 1: the reset after it
    bool answered = false;
    bool resetOk = false;
    bool cancelled = false;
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
        l->runTimer.setSingleShot(true);
        connect(&l->runTimer, &QTimer::timeout, this, [this, l] { onRunTimeout(*l); });
        m_links.push_back(std::move(link));
    }
}

PgPool::~PgPool() {
    for (auto& l : m_links) close(*l);
}

void PgPool::submit(DbJob job, Done done) {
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
            if (job.wanted && !job.wanted()) {
                DbResult r;
                r.dropped = true;
                done(r);
                continue;
            }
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
    // The server's own settings become the session's defaults, which the reset after every
    // statement returns to. Extra options ("key=value" pairs separated by ";" or blanks) win
    // over them; their "options" are added after ours.
    QString startup = QStringLiteral("-c DateStyle=ISO,YMD -c standard_conforming_strings=on");
    if (m_config.statementTimeoutSec > 0)
        startup +=
            QStringLiteral(" -c statement_timeout=%1").arg(m_config.statementTimeoutSec * 1000);
    DbParams params;
    QString paramsError;
    if (!params.build(m_config, "qhq-server", startup, paramsError)) {
        serverLog(paramsError);
        failFirstWaiting(paramsError);
        return;
    }
    link.conn = PQconnectStartParams(params.keys(), params.values(), 0);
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
            // Statement and reset go out together, so the reset costs no extra round trip.
            if (!PQenterPipelineMode(link.conn)) {
                const QString error = connectionError(link.conn);
                serverLog(QStringLiteral("database connection unusable: %1").arg(error));
                close(link);
                failFirstWaiting(error);
                pump();
                return;
            }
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
    link.select = job.command == QLatin1String(hqproto::kRunQuery);
    link.failed = false;
    link.headerDone = false;
    link.answered = false;
    link.resetOk = false;
    link.phase = 0;
    link.types.clear();
    link.table.clear();
    link.bytes = 0;
    link.count = 0;
    link.error.clear();
    link.done = std::move(done);
    link.cancelled = false;
    // The statement in its own implicit transaction, then a reset of everything a session can
    // carry (settings, role, temporary tables, prepared statements, cursors, listeners, locks),
    // so that nothing one store sends reaches the store served next on this connection. After
    // every statement whatever its kind: a function call or a setting changed by an allowed
    // statement must not outlive it either, and the reset runs after the store's answer, so it
    // costs the store no wait. The extended protocol also refuses a text with more than one
    // statement.
    const QByteArray sql = job.sql.toUtf8();
    if (!PQsendQueryParams(link.conn, sql.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
        finish(link, failure(connectionError(link.conn)));
        return;
    }
    // Rows one at a time, so a table too big for a frame is noticed without holding it all.
    if (link.select) PQsetSingleRowMode(link.conn);
    if (!PQpipelineSync(link.conn) ||
        !PQsendQueryParams(link.conn, "DISCARD ALL", 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !PQpipelineSync(link.conn)) {
        finish(link, failure(connectionError(link.conn)));
        return;
    }
    const int flushed = PQflush(link.conn);
    if (flushed < 0) {
        finish(link, failure(connectionError(link.conn)));
        return;
    }
    if (m_config.statementTimeoutSec > 0) {
        // The database enforces the limit itself; this catches a session whose limit was
        // changed by the options, or a database that no longer answers at all.
        link.runTimer.start((m_config.statementTimeoutSec + 5) * 1000);
    }
    watch(link, true, flushed == 1);
}

void PgPool::onSocketEvent(Link& link, bool writable) {
    switch (link.state) {
        case Link::State::Connecting:
            onConnectEvent(link);
            return;
        case Link::State::Running:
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
    int ends = 0;
    while (!PQisBusy(link.conn)) {
        PGresult* res = PQgetResult(link.conn);
        if (!res) {
            // The end of one query's results; its sync follows. Twice in a row would mean
            // nothing more is coming.
            if (++ends > 1) break;
            continue;
        }
        ends = 0;
        const ExecStatusType status = PQresultStatus(res);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(res);
            if (link.phase == 0) {
                // The statement's transaction has ended: the store hears the outcome now.
                link.phase = 1;
                answer(link);
                continue;
            }
            finish(link, {});
            return;
        }
        if (link.phase == 1) {
            link.resetOk = status == PGRES_COMMAND_OK;
            if (!link.resetOk)
                serverLog(QStringLiteral("session reset failed: %1")
                              .arg(QString::fromUtf8(PQresultErrorMessage(res)).trimmed()));
            PQclear(res);
            continue;
        }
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

// The store's answer, once its statement's transaction has ended; the reset may still run.
void PgPool::answer(Link& link) {
    if (link.answered) return;
    link.answered = true;
    DbResult r;
    r.ok = !link.failed;
    r.count = link.count;
    r.payload = link.failed ? link.error : link.table;
    Done done = std::move(link.done);
    link.done = nullptr;
    if (done) done(r);
}

// Ends the running job: the store hears `result` unless it was answered already. The
// connection is kept only when healthy, reset and outside any transaction; otherwise the next
// statement gets a fresh session.
void PgPool::finish(Link& link, DbResult result) {
    link.runTimer.stop();
    const bool keep = link.conn && PQstatus(link.conn) == CONNECTION_OK && link.answered &&
                      link.resetOk && PQtransactionStatus(link.conn) == PQTRANS_IDLE;
    if (keep) {
        link.state = Link::State::Idle;
        watch(link, true, false);
    } else if (link.state != Link::State::Closed) {
        close(link);
    }
    if (!link.answered) {
        link.answered = true;
        Done done = std::move(link.done);
        link.done = nullptr;
        if (done) done(result);
    }
    pump();
}

// A connection could not be made: the job first in line hears why; later ones try again.
void PgPool::failFirstWaiting(const QString& error) {
    if (m_queue.empty()) return;
    Done done = std::move(m_queue.front().second);
    m_queue.pop_front();
    done(failure(error));
}

void PgPool::cancelAll(const QString& reason) {
    while (!m_queue.empty()) failFirstWaiting(reason);
    for (auto& l : m_links)
        if (l->state == Link::State::Running) cancel(*l);
}

int PgPool::running() const {
    int n = 0;
    for (const auto& l : m_links) n += l->state == Link::State::Running && !l->answered;
    return n;
}

// Asks the database to stop the running statement. The request is a connection of its own
// that libpq makes blocking, so it goes out from a thread of its own.
void PgPool::cancel(Link& link) {
    if (link.cancelled || !link.conn) return;
    link.cancelled = true;
    PGcancel* request = PQgetCancel(link.conn);
    if (!request) return;
    std::thread([request] {
        char error[256];
        PQcancel(request, error, sizeof error);
        PQfreeCancel(request);
    }).detach();
}

// The statement outlived its limit by a margin: cancel it; if even that is not answered, the
// database is out of reach and the connection goes.
void PgPool::onRunTimeout(Link& link) {
    if (link.state != Link::State::Running) return;
    if (!link.cancelled) {
        serverLog(QStringLiteral("statement over its time limit, cancelling"));
        cancel(link);
        link.runTimer.start(5000);
        return;
    }
    serverLog(QStringLiteral("database not answering, connection closed"));
    close(link);
    finish(link, failure(QStringLiteral("總部資料庫沒有回應")));
}

void PgPool::close(Link& link) {
    link.runTimer.stop();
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
