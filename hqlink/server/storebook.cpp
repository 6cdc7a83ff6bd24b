/*
 * Keeps a map from code hash to store id, filled from qhq_store over one nonblocking libpq
 * connection that socket notifiers drive. open() starts the connection, and socket events run
 * PQconnectPoll through onConnectEvent until it succeeds; then LISTEN and the select go out as one
 * text. onReadable gathers rows into m_next and swaps them into m_stores only when every result
 * came back without error, so a failed read keeps the codes read before. Notices and the refresh
 * timer call query() again, and a query already running sets m_again instead, so reads never
 * overlap. Any failure schedules a retry after kRetryMs on that same timer.
 */
#include "hqlink/server/storebook.h"

#include <libpq-fe.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSocketNotifier>

#include "hqlink/server/dbparams.h"
#include "hqlink/server/serverlog.h"

namespace {
constexpr int kRefreshMs = 60 * 1000;
constexpr int kRetryMs = 5 * 1000;
constexpr int kConnectTimeoutMs = 10 * 1000;
const char* const kChannel = "qhq_stores";
const char* const kSelect = "SELECT StoreID, CodeHash FROM qhq_store WHERE Revoked IS NULL";
}  // namespace

StoreBook::StoreBook(const ServerConfig& config, QObject* parent)
    : QObject(parent), m_config(config) {
    m_refresh.setSingleShot(true);
    // One timer serves refresh and retry: with no connection (after lost() or a failed open) it
    // connects again, otherwise it only reruns the select.
    connect(&m_refresh, &QTimer::timeout, this, [this] {
        if (!m_conn)
            open();
        else
            query();
    });
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(kConnectTimeoutMs);
    // Bounds the nonblocking connect at kConnectTimeoutMs; a stall is handled like a lost
    // connection, so a retry follows 5 s later.
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_connecting)
            lost(QStringLiteral("no connection within %1 s").arg(kConnectTimeoutMs / 1000));
    });
}

StoreBook::~StoreBook() {
    close();
}

QByteArray StoreBook::hashOf(const QByteArray& code) {
    return QCryptographicHash::hash(code, QCryptographicHash::Sha256).toHex();
}

bool StoreBook::validId(const QString& id) {
    // One to ten letters, digits, underscores or hyphens: "AB-12" passes, "a b" or an
    // eleven-character id does not.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,10}$"));
    return re.match(id).hasMatch();
}

void StoreBook::start() {
    open();
}

void StoreBook::open() {
    // Closing first means a reopen never leaves the previous connection or its notifiers behind.
    close();
    DbParams params;
    QString error;
    if (!params.build(m_config, "qhq-server stores", QString(), error)) return failed(error);
    m_conn = PQconnectStartParams(params.keys(), params.values(), 0);
    if (!m_conn || PQstatus(m_conn) == CONNECTION_BAD) {
        // The error text is taken before close() frees the connection it belongs to.
        const QString why = QString::fromUtf8(m_conn ? PQerrorMessage(m_conn) : "").trimmed();
        close();
        return failed(why);
    }
    m_connecting = true;
    m_connectTimer.start();
    watch(false, true);
}

void StoreBook::watch(bool read, bool write) {
    const int fd = PQsocket(m_conn);
    // The descriptor can change while PQconnectPoll runs, so the notifiers are rebuilt whenever
    // PQsocket gives a new one; at -1 none are kept.
    if (fd != m_fd) {
        m_reader.reset();
        m_writer.reset();
        m_fd = fd;
        if (fd < 0) return;
        m_reader = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        m_writer = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(m_reader.get(), &QSocketNotifier::activated, this, [this] {
            if (m_connecting)
                onConnectEvent();
            else
                onReadable();
        });
        connect(m_writer.get(), &QSocketNotifier::activated, this, [this] {
            if (m_connecting) return onConnectEvent();
            // Once connected, writable means output is still queued: PQflush returns 1 while some
            // remains, so write watching stays on only then, and -1 is a failure.
            const int flushed = PQflush(m_conn);
            if (flushed < 0) return lost(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
            watch(true, flushed == 1);
        });
    }
    if (!m_reader) return;
    m_reader->setEnabled(read);
    m_writer->setEnabled(write);
}

void StoreBook::onConnectEvent() {
    switch (PQconnectPoll(m_conn)) {
        case PGRES_POLLING_READING:
            return watch(true, false);
        case PGRES_POLLING_WRITING:
            return watch(false, true);
        case PGRES_POLLING_OK: {
            m_connecting = false;
            m_connectTimer.stop();
            // Nonblocking, so PQsendQuery and PQflush never stall the event loop on a full socket.
            PQsetnonblocking(m_conn, 1);
            // Listening first: a change committed after this is heard, one before it is read.
            const QByteArray sql = QByteArray("LISTEN ") + kChannel + "; " + kSelect;
            if (!PQsendQuery(m_conn, sql.constData()))
                return lost(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
            m_querying = true;
            m_next.clear();
            m_ok = true;
            const int flushed = PQflush(m_conn);
            watch(true, flushed == 1);
            return;
        }
        default:
            return lost(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
    }
}

void StoreBook::query() {
    if (!m_conn || m_connecting) return;
    if (m_querying) {
        m_again = true;
        return;
    }
    if (!PQsendQuery(m_conn, kSelect))
        return lost(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
    m_querying = true;
    m_next.clear();
    m_ok = true;
    const int flushed = PQflush(m_conn);
    watch(true, flushed == 1);
}

void StoreBook::onReadable() {
    if (!PQconsumeInput(m_conn) || PQstatus(m_conn) != CONNECTION_OK)
        return lost(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
    // PQgetResult gives null after the last result of the sent text; the combined text yields a
    // command result for LISTEN and then the rows.
    while (m_querying && !PQisBusy(m_conn)) {
        PGresult* res = PQgetResult(m_conn);
        if (!res) {
            m_querying = false;
            if (!m_ok) {
                failed(m_lastError);
            } else {
                // The count is logged on the first load, on any change, and once when reading
                // works again after a logged failure.
                const bool changed = !m_loaded || m_next != m_stores;
                m_stores = std::exchange(m_next, {});
                m_loaded = true;
                if (changed || !m_said.isEmpty())
                    serverLog(QStringLiteral("store codes read: %1 in use").arg(m_stores.size()));
                m_said.clear();
                m_refresh.start(kRefreshMs);
                emit read(true);
            }
            break;
        }
        const ExecStatusType status = PQresultStatus(res);
        if (status == PGRES_TUPLES_OK) {
            for (int row = 0; row < PQntuples(res); ++row) {
                const QString id = QString::fromUtf8(PQgetvalue(res, row, 0)).trimmed();
                // The id goes into the session's setting: only the form stores are given.
                if (!validId(id)) {
                    serverLog(QStringLiteral("store code of %1 skipped: not a store id")
                                  .arg(id.left(20)));
                    continue;
                }
                // Hashes are trimmed and lowercased to match hashOf(); when two rows share a hash,
                // the later row's id wins.
                m_next.insert(QByteArray(PQgetvalue(res, row, 1)).trimmed().toLower(), id);
            }
        } else if (status != PGRES_COMMAND_OK && m_ok) {
            m_ok = false;
            m_lastError = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
        }
        PQclear(res);
    }
    bool heard = false;
    // A notice's payload is never read: any notice on the channel means the table is read again.
    while (PGnotify* n = PQnotifies(m_conn)) {
        heard = true;
        PQfreemem(n);
    }
    // While a query still runs, a notice only sets m_again, and the reread starts when that query
    // ends.
    if (!m_querying && (heard || m_again)) {
        m_again = false;
        query();
    } else if (heard) {
        m_again = true;
    }
}

void StoreBook::failed(const QString& why) {
    const QString text = why.isEmpty() ? QStringLiteral("no reason given") : why;
    // Once, not every few seconds while it lasts.
    if (text != m_said)
        serverLog(QStringLiteral("cannot read the store codes (qhq_store): %1").arg(text));
    m_said = text;
    m_ok = false;
    m_refresh.start(kRetryMs);
    emit read(false);
}

// The connection is gone or unusable: the codes read last stay, and it is opened again soon.
void StoreBook::lost(const QString& why) {
    close();
    failed(why);
}

// m_stores and m_loaded stay, so storeOf() keeps answering from the last good read; m_fd at -1
// makes the next watch() build new notifiers.
void StoreBook::close() {
    m_reader.reset();
    m_writer.reset();
    m_fd = -1;
    m_connecting = false;
    m_querying = false;
    m_connectTimer.stop();
    if (m_conn) PQfinish(m_conn);
    m_conn = nullptr;
}
