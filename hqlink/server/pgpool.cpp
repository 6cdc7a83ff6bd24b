#include "hqlink/server/pgpool.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>

#include "hqlink/protocol.h"
#include "hqlink/server/dbparams.h"
#include "hqlink/server/serverlog.h"
#include "platform/codepage.h"

namespace {

// Type numbers of the built-in types whose text is reshaped for the stores.
constexpr Oid kBoolOid = 16;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;

// libpq waits for an unreachable host as long as TCP does; a store should hear sooner.
constexpr int kConnectTimeoutMs = 10000;

// libpq takes a whole row (or message) into memory before it hands it over, however large,
// and reads for as long as the socket has data. So the database sockets' reads are metered
// here: each may take only so much beyond the rows already handed over, and a row too large
// for any answer is cut off when that runs out, instead of held.
constexpr qint64 kUnparsedSlack = 1 << 20;

struct Meter {
    int fd;
    qint64 taken;      // bytes read so far
    qint64 allowance;  // bytes it may still read
};
std::mutex g_metersLock;
std::vector<Meter> g_meters;

Meter* meterOf(int fd) {
    for (Meter& m : g_meters)
        if (m.fd == fd) return &m;
    return nullptr;
}

void meter(int fd, qint64 allowance) {
    const std::lock_guard lock(g_metersLock);
    if (Meter* m = meterOf(fd))
        m->allowance = allowance;
    else
        g_meters.push_back({fd, 0, allowance});
}

qint64 taken(int fd) {
    const std::lock_guard lock(g_metersLock);
    const Meter* m = meterOf(fd);
    return m ? m->taken : 0;
}

void unmeter(int fd) {
    const std::lock_guard lock(g_metersLock);
    std::erase_if(g_meters, [fd](const Meter& m) { return m.fd == fd; });
}

}  // namespace

// libpq reads its sockets with recv(); this program's definition comes first, so those reads
// pass the meter. Every other socket reads as it would.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    {
        const std::lock_guard lock(g_metersLock);
        if (const Meter* m = meterOf(fd)) {
            if (m->allowance <= 0) {
                errno = EAGAIN;
                return -1;
            }
            len = size_t(qMin<qint64>(qint64(len), m->allowance));
        }
    }
    const ssize_t n = ::syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
    if (n > 0 && !(flags & MSG_PEEK)) {
        const std::lock_guard lock(g_metersLock);
        if (Meter* m = meterOf(fd)) {
            m->taken += n;
            m->allowance -= n;
        }
    }
    return n;
}

namespace {

// A row as it travelled: message type, length, field count, then each field's length and
// bytes.
qint64 wireSize(const PGresult* res, int row) {
    qint64 n = 7;
    for (int c = 0; c < PQnfields(res); ++c) n += 4 + PQgetlength(res, row, c);
    return n;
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
    int phase = 0;    // 0: the statement, 1: the reset after it
    int prelude = 0;  // results still to come of the role and store set before the statement
    bool answered = false;
    bool resetOk = false;
    bool cancelled = false;
    bool select = false;
    bool failed = false;
    bool headerDone = false;
    std::vector<Oid> types;
    QByteArray table;
    qint64 count = 0;
    QString error;
    // Bytes the socket had handed to libpq when the job started, and the rows' share of what
    // it has taken since.
    qint64 takenAtStart = 0;
    qint64 rowBytes = 0;
    QString key;
    bool inTurn = false;
};

PgPool::PgPool(const ServerConfig& config, QObject* parent) : QObject(parent), m_config(config) {
    QByteArray ascii(128, '\0');
    for (int i = 0; i < 128; ++i) ascii[i] = char(i);
    m_asciiAsIs = CodePage::encode(QString::fromLatin1(ascii)) == ascii;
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
    m_waitTimer = new QTimer(this);
    m_waitTimer->setSingleShot(true);
    connect(m_waitTimer, &QTimer::timeout, this, &PgPool::expireWaiting);
}

PgPool::~PgPool() {
    for (auto& l : m_links) close(*l);
}

void PgPool::submit(DbJob job, Done done) {
    // The client library would end the statement at the first NUL, silently dropping the rest
    // of it (a WHERE clause, say).
    if (job.sql.contains(QChar(0))) return done(failure(QStringLiteral("指令含有無效字元")));
    if (job.sinceMs == 0) job.sinceMs = QDateTime::currentMSecsSinceEpoch();
    Lane& lane = m_lanes[job.key];
    if (lane.jobs.empty()) m_turns.push_back(job.key);
    lane.jobs.emplace_back(std::move(job), std::move(done));
    ++m_waiting;
    pump();
    // Not from here: a store's answer must not run inside another store's submit.
    if (m_waiting > 0 && m_config.maxWaitSec > 0 && !m_waitTimer->isActive())
        m_waitTimer->start(m_config.maxWaitSec * 1000);
}

// Jobs that waited server/max_wait_sec for a connection are not run: their stores hear at
// once that headquarters is busy, rather than after every slow statement ahead of them.
void PgPool::expireWaiting() {
    if (m_config.maxWaitSec <= 0) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 limit = qint64(m_config.maxWaitSec) * 1000;
    qint64 next = std::numeric_limits<qint64>::max();
    std::vector<Done> expired;
    for (auto it = m_lanes.begin(); it != m_lanes.end();) {
        // A lane's jobs wait in the order they came: the oldest first.
        auto& jobs = it->jobs;
        while (!jobs.empty() && now - jobs.front().first.sinceMs >= limit) {
            expired.push_back(std::move(jobs.front().second));
            jobs.pop_front();
            --m_waiting;
        }
        if (!jobs.empty()) next = qMin(next, jobs.front().first.sinceMs + limit);
        if (jobs.empty() && it->running <= 0)
            it = m_lanes.erase(it);
        else
            ++it;
    }
    if (!expired.empty()) {
        std::erase_if(m_turns, [this](const QString& key) {
            const auto lane = m_lanes.constFind(key);
            return lane == m_lanes.cend() || lane->jobs.empty();
        });
    }
    if (next != std::numeric_limits<qint64>::max())
        m_waitTimer->start(int(qBound<qint64>(1, next - now, limit)));
    DbResult busy;
    busy.busy = true;
    busy.payload = QStringLiteral("總部資料庫忙碌，指令未執行，請稍後再送");
    for (Done& done : expired) done(busy);
}

// The next job in turn: keys take turns, each at the back of the line once served, and a key
// that holds its share of connections is passed over until one comes back.
bool PgPool::takeNext(Waiting& next) {
    const int share = m_config.workersPerStore();
    for (size_t tries = m_turns.size(); tries > 0; --tries) {
        const QString key = std::move(m_turns.front());
        m_turns.pop_front();
        Lane& lane = m_lanes[key];
        if (lane.running >= share) {
            m_turns.push_back(key);
            continue;
        }
        next = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        --m_waiting;
        if (!lane.jobs.empty()) m_turns.push_back(key);
        return true;
    }
    return false;
}

// The connection is free again: its key may take another.
void PgPool::endTurn(Link& link) {
    if (!link.inTurn) return;
    link.inTurn = false;
    auto it = m_lanes.find(link.key);
    if (it == m_lanes.end()) return;
    if (--it->running <= 0 && it->jobs.empty()) m_lanes.erase(it);
}

// Gives waiting jobs to free connections, opening connections while jobs outnumber those
// being opened.
void PgPool::pump() {
    while (m_waiting > 0) {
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
            Waiting next;
            if (!takeNext(next)) break;
            auto& [job, done] = next;
            if (job.wanted && !job.wanted()) {
                const auto lane = m_lanes.find(job.key);
                if (lane != m_lanes.end() && lane->jobs.empty() && lane->running == 0)
                    m_lanes.erase(lane);
                DbResult r;
                r.dropped = true;
                done(r);
                continue;
            }
            start(*idle, std::move(job), std::move(done));
            continue;
        }
        if (closed && connecting < int(m_waiting)) {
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
    link.count = 0;
    link.error.clear();
    link.takenAtStart = taken(PQsocket(link.conn));
    meter(PQsocket(link.conn), 2 * m_config.maxFrameBytes + kUnparsedSlack);
    link.rowBytes = 0;
    link.key = job.key;
    link.inTurn = true;
    ++m_lanes[job.key].running;
    link.done = std::move(done);
    link.cancelled = false;
    // The store's role and identity, the statement, in one implicit transaction (a failed SET
    // leaves the statement unrun), then a reset of everything a session can carry (role,
    // settings, temporary tables, prepared statements, cursors, listeners, locks), so that
    // nothing one store sends reaches the store served next on this connection. After every
    // statement whatever its kind: a function call or a setting changed by an allowed
    // statement must not outlive it either, and the reset runs after the store's answer, so it
    // costs the store no wait. The extended protocol also refuses a text with more than one
    // statement.
    link.prelude = 0;
    if (!job.role.isEmpty()) {
        // Both from the server alone: the role is one of its own names, the id matched
        // [A-Za-z0-9_-] when its code was read; quoted all the same.
        const QByteArray role = "SET ROLE \"" + job.role.toUtf8().replace('"', "\"\"") + '"';
        const QByteArray store =
            "SET qhq.store_id = '" + job.storeId.toUtf8().replace('\'', "''") + '\'';
        if (!PQsendQueryParams(link.conn, role.constData(), 0, nullptr, nullptr, nullptr, nullptr,
                               0) ||
            !PQsendQueryParams(link.conn, store.constData(), 0, nullptr, nullptr, nullptr, nullptr,
                               0)) {
            finish(link, failure(connectionError(link.conn)));
            return;
        }
        link.prelude = 2;
    }
    const QByteArray sql = job.sql.toUtf8();
    if (!PQsendQueryParams(link.conn, sql.constData(), 0, nullptr, nullptr, nullptr, nullptr, 0)) {
        finish(link, failure(connectionError(link.conn)));
        return;
    }
    // Rows one at a time, so a table too big for a frame is noticed without holding it all;
    // a statement that is not a query may return rows too (RETURNING, a SELECT sent as one).
    // Behind the role's SETs it is switched on when the statement's turn comes.
    if (link.prelude == 0) PQsetSingleRowMode(link.conn);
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
            if (link.phase == 0 && link.prelude > 0 && --link.prelude == 0 && !link.failed)
                PQsetSingleRowMode(link.conn);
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
        if (link.phase == 0 && link.prelude > 0) {
            // The role's SETs: only a failure matters, and then the statement did not run.
            if (status != PGRES_COMMAND_OK && !link.failed) {
                link.failed = true;
                link.error = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
                if (link.error.isEmpty()) link.error = connectionError(link.conn);
            }
            PQclear(res);
            continue;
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
                const int rows = PQntuples(res);
                for (int row = 0; row < rows; ++row) link.rowBytes += wireSize(res, row);
                if (!link.select) {
                    if (status == PGRES_TUPLES_OK)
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
                    link.table = CodePage::encode(names.join(u'\t'));
                }
                // The table grows in the form it is sent in, cell by cell, and is cut as soon
                // as it would not fit into one answer.
                for (int row = 0; row < rows; ++row) {
                    for (int c = 0; c < cols; ++c) {
                        if (!appendCell(link.table, c ? '\t' : ';', res, row, c,
                                        link.types[size_t(c)])) {
                            PQclear(res);
                            tooLarge(link);
                            return;
                        }
                    }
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
    // What libpq holds now is the start of a message it waits to complete. Past what any
    // answer could carry, it is not waited for.
    if (link.state == Link::State::Running) {
        const qint64 limit = 2 * m_config.maxFrameBytes + kUnparsedSlack;
        const qint64 held = taken(link.fd) - link.takenAtStart - link.rowBytes;
        if (held >= limit)
            tooLarge(link);
        else
            meter(link.fd, limit - held);
    }
}

// Appends `separator` and the cell; false when the table would outgrow an answer.
bool PgPool::appendCell(QByteArray& table, char separator, const PGresult* res, int row, int col,
                        Oid type) const {
    const char* v = PQgetvalue(res, row, col);
    const int n = PQgetlength(res, row, col);
    const bool plain = m_asciiAsIs && type != kBoolOid && type != kDateOid &&
                       type != kTimestampOid && type != kTimestampTzOid &&
                       std::all_of(v, v + n, [](char ch) { return uchar(ch) < 0x80; });
    // ASCII text goes over as it is, without a copy on the way; the rest is converted.
    const QByteArray converted =
        plain ? QByteArray() : CodePage::encode(cellText(res, row, col, type));
    const qsizetype size = plain ? n : converted.size();
    if (table.size() + 1 + size > m_config.maxFrameBytes) return false;
    table += separator;
    if (plain)
        table.append(v, n);
    else
        table += converted;
    return true;
}

// The rest is not worth reading: the connection goes, and the database drops the statement
// with it.
void PgPool::tooLarge(Link& link) {
    serverLog(QStringLiteral("a result over %1 bytes cut off").arg(m_config.maxFrameBytes));
    close(link);
    finish(link, failure(QStringLiteral("查詢結果超過訊框上限")));
}

// The store's answer, once its statement's transaction has ended; the reset may still run.
void PgPool::answer(Link& link) {
    if (link.answered) return;
    link.answered = true;
    DbResult r;
    r.ok = !link.failed;
    r.count = link.count;
    if (link.failed)
        r.payload = link.error;
    else
        r.table = std::move(link.table);
    Done done = std::move(link.done);
    link.done = nullptr;
    if (done) done(r);
}

// Ends the running job: the store hears `result` unless it was answered already. The
// connection is kept only when healthy, reset and outside any transaction; otherwise the next
// statement gets a fresh session.
void PgPool::finish(Link& link, DbResult result) {
    link.runTimer.stop();
    endTurn(link);
    const bool keep = link.conn && PQstatus(link.conn) == CONNECTION_OK && link.answered &&
                      link.resetOk && PQtransactionStatus(link.conn) == PQTRANS_IDLE;
    if (keep) {
        // Between statements anything may be read: it is the server ending the session.
        meter(PQsocket(link.conn), std::numeric_limits<qint64>::max() / 2);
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
    if (m_turns.empty()) return;
    const QString key = std::move(m_turns.front());
    m_turns.pop_front();
    Lane& lane = m_lanes[key];
    Done done = std::move(lane.jobs.front().second);
    lane.jobs.pop_front();
    --m_waiting;
    if (!lane.jobs.empty())
        m_turns.push_back(key);
    else if (lane.running == 0)
        m_lanes.remove(key);
    done(failure(error));
}

void PgPool::cancelAll(const QString& reason) {
    while (m_waiting > 0) failFirstWaiting(reason);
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
    if (link.conn) unmeter(PQsocket(link.conn));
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
