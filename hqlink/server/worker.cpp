/*
 * Serves the connections adopted by one worker on its thread. Each Client buffers incoming bytes
 * in pending, cuts them at the end byte into queued frames, and handles one frame per event-loop
 * turn through dispatchNext and handleFrame. A TCPCNT greeting with the configured access code
 * must come first. After it, SERVER and SELECT frames run on the worker's DbSession and are
 * answered through reply; refuse sends an error and then drops the link. The closing flag stops
 * reading, dispatching and replying. onDisconnected removes the client and posts its deletion, and
 * beginShutdown announces TCPCLS and emits finished.
 */
#include "hqlink/server/worker.h"

#include <QHostAddress>
#include <QTcpSocket>

#include "hqlink/server/serverlog.h"
#include "platform/codepage.h"

namespace {

// Byte 3 ends every frame in both directions.
const char kEnd = 3;
const QString kOk = QStringLiteral("00");
// Failure statuses of this server.
const QString kStatusDbError = QStringLiteral("01");
const QString kStatusBadFrame = QStringLiteral("02");
const QString kStatusUnknown = QStringLiteral("03");
const QString kStatusTooLarge = QStringLiteral("04");
const QString kStatusBusy = QStringLiteral("05");
const QString kStatusNotGreeted = QStringLiteral("08");
const QString kStatusBadCode = QStringLiteral("09");

// How long stores get to close their end after the close was announced.
constexpr int kShutdownGraceMs = 3000;

bool sameSecret(const QByteArray& given, const QByteArray& secret) {
    // No early exit: the time taken tells nothing about how much of the code matched.
    unsigned diff = unsigned(given.size() != secret.size());
    // The loop length follows the given code only. A size mismatch has already set diff, and the
    // secret is indexed modulo its size, so every given byte is still compared. For example,
    // "abcd" against a 3-byte secret compares the fourth byte with the first secret byte and still
    // fails on the size flag.
    for (qsizetype i = 0; i < given.size(); ++i)
        diff |= unsigned(uchar(given.at(i)) ^
                         uchar(secret.isEmpty() ? 0 : secret.at(i % secret.size())));
    return diff == 0;
}

QString printable(QString text, int max = 200) {
    // Control characters become spaces so one log entry stays on one line. Longer text is cut: 250
    // characters are logged as the first 200 plus "...".
    for (QChar& ch : text)
        if (ch.unicode() < 32) ch = u' ';
    return text.size() > max ? text.left(max) + QStringLiteral("...") : text;
}

}  // namespace

ServerWorker::ServerWorker(const ServerConfig& config, int index, std::atomic<int>& clientCount)
    : m_config(config), m_index(index), m_clientCount(clientCount) {}

ServerWorker::~ServerWorker() {
    stop();
}

DbSession& ServerWorker::db() {
    // Made on first use, so on the worker's own thread.
    if (!m_db)
        m_db = std::make_unique<DbSession>(m_config, QStringLiteral("qhq-worker-%1").arg(m_index));
    return *m_db;
}

void ServerWorker::adopt(qintptr descriptor, quint64 id) {
    auto* socket = new QTcpSocket(this);
    // This connection will never reach onDisconnected, so the shared count is lowered here
    // instead.
    if (!socket->setSocketDescriptor(descriptor)) {
        serverLog(QStringLiteral("#%1 not taken: %2").arg(id).arg(socket->errorString()));
        delete socket;
        m_clientCount.fetch_sub(1);
        return;
    }
    auto* c = new Client;
    c->id = id;
    c->socket = socket;
    c->idle.setSingleShot(true);
    // The timeout is in seconds: 300 gives a 300000 ms single-shot timer, restarted on each read
    // and after each statement.
    c->idle.setInterval(m_config.idleTimeoutSec * 1000);
    m_clients.insert(id, c);
    m_connections.fetch_add(1, std::memory_order_relaxed);
    // The lambdas hold the raw Client pointer. onDisconnected cuts the socket's connections to
    // this worker before the Client is freed.
    connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadyRead(c); });
    connect(socket, &QTcpSocket::disconnected, this, [this, c] { onDisconnected(c); });
    connect(&c->idle, &QTimer::timeout, this, [this, c] {
        serverLog(
            QStringLiteral("#%1 idle for %2 s, closed").arg(c->id).arg(m_config.idleTimeoutSec));
        drop(c);
    });
    c->idle.start();
    serverLog(QStringLiteral("#%1 connected from %2:%3")
                  .arg(id)
                  .arg(socket->peerAddress().toString())
                  .arg(socket->peerPort()));
    // A connection handed over during shutdown is told of the close at once and dropped.
    if (m_shuttingDown) {
        reply(c, QByteArray("QHQ "), QStringLiteral("TCPCLS"), kOk, 0,
              QStringLiteral("總部通訊服務程式關閉"));
        drop(c);
        return;
    }
    // What arrived before the socket was set up is not announced again.
    if (socket->bytesAvailable() > 0) onReadyRead(c);
}

void ServerWorker::onReadyRead(Client* c) {
    // After a close has begun, arriving bytes are read and thrown away so they do not pile up.
    if (c->closing) {
        c->socket->readAll();
        return;
    }
    c->idle.start();
    c->pending += c->socket->readAll();
    for (;;) {
        // Every complete frame is queued before any is handled. A tail without an end byte stays
        // in pending for the next read.
        const qsizetype p = c->pending.indexOf(kEnd);
        if (p < 0) break;
        QByteArray frame = c->pending.left(p);
        c->pending.remove(0, p + 1);
        // The limit applies without the end byte: a frame of exactly maxFrameBytes passes, and one
        // byte more is refused and the link dropped.
        if (frame.size() > m_config.maxFrameBytes) {
            serverLog(QStringLiteral("#%1 frame of %2 bytes over the limit")
                          .arg(c->id)
                          .arg(frame.size()));
            refuse(c, QByteArray("QHQ "), QStringLiteral("ERROR "), kStatusTooLarge,
                   QStringLiteral("訊框超過上限"));
            return;
        }
        if (c->frames.size() >= m_config.maxQueuedFrames) {
            serverLog(QStringLiteral("#%1 too many frames waiting").arg(c->id));
            refuse(c, QByteArray("QHQ "), QStringLiteral("ERROR "), kStatusBusy,
                   QStringLiteral("未回覆的指令過多"));
            return;
        }
        c->frames.enqueue(frame);
    }
    // An unfinished tail is capped at the same limit, so a store that never ends a frame cannot
    // grow the buffer without bound.
    if (c->pending.size() > m_config.maxFrameBytes) {
        serverLog(QStringLiteral("#%1 frame over %2 bytes without end")
                      .arg(c->id)
                      .arg(m_config.maxFrameBytes));
        refuse(c, QByteArray("QHQ "), QStringLiteral("ERROR "), kStatusTooLarge,
               QStringLiteral("訊框超過上限"));
        return;
    }
    dispatchNext(c);
}

// One frame at a time: a store that sends several at once gets the next one handled after
// the other connections of this worker had their turn.
void ServerWorker::dispatchNext(Client* c) {
    // Nothing is handled once the client is closing or the worker is shutting down.
    if (c->closing || m_shuttingDown || c->frames.isEmpty()) return;
    handleFrame(c, c->frames.dequeue());
    // resumePosted keeps at most one resume posted per client, however many reads arrive
    // meanwhile.
    if (c->closing || c->frames.isEmpty() || c->resumePosted) return;
    c->resumePosted = true;
    const quint64 id = c->id;
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            // The posted call looks the client up by id, because it may have disconnected and been
            // freed before the call runs.
            if (Client* next = m_clients.value(id)) {
                next->resumePosted = false;
                dispatchNext(next);
            }
        },
        Qt::QueuedConnection);
}

void ServerWorker::handleFrame(Client* c, const QByteArray& frame) {
    // The tag is echoed in the answer, padded with spaces when the frame is shorter than four
    // bytes.
    const QByteArray tag = frame.left(4).leftJustified(4, ' ');
    // Twelve bytes is the least a frame can have: the tag in bytes 0-3, the command in 4-9, and
    // the body from offset 12.
    if (frame.size() < 12) {
        serverLog(QStringLiteral("#%1 malformed frame of %2 bytes").arg(c->id).arg(frame.size()));
        // Before the greeting, a short frame ends the connection. After it, only an error frame is
        // sent and the link stays open.
        if (!c->greeted) {
            refuse(c, tag, QStringLiteral("ERROR "), kStatusNotGreeted,
                   QStringLiteral("連線尚未確認"));
            return;
        }
        reply(c, tag, QStringLiteral("ERROR "), kStatusBadFrame, 0, QStringLiteral("訊框格式錯誤"));
        return;
    }
    const QString command = QString::fromLatin1(frame.mid(4, 6));
    if (command == QLatin1String("TCPCNT")) {
        const QByteArray code = frame.mid(12);
        // The whole body from offset 12 is the code. It is compared with the configured access
        // code, encoded through the code page.
        if (!sameSecret(code, CodePage::encode(m_config.accessCode))) {
            serverLog(QStringLiteral("#%1 greeting refused: wrong access code").arg(c->id));
            refuse(c, tag, command, kStatusBadCode, QStringLiteral("連線存取碼錯誤"));
            return;
        }
        c->greeted = true;
        reply(c, tag, command, kOk, 0, QString());
        serverLog(QStringLiteral("#%1 greeted").arg(c->id));
        return;
    }
    if (!c->greeted) {
        serverLog(QStringLiteral("#%1 %2 before the greeting, closed")
                      .arg(c->id)
                      .arg(printable(command)));
        refuse(c, tag, QStringLiteral("ERROR "), kStatusNotGreeted, QStringLiteral("連線尚未確認"));
        return;
    }
    // Only these two commands reach the database. Any other command after the greeting gets an
    // error frame and the link stays open.
    if (command != QLatin1String("SERVER") && command != QLatin1String("SELECT")) {
        serverLog(QStringLiteral("#%1 unknown command %2").arg(c->id).arg(printable(command)));
        reply(c, tag, QStringLiteral("ERROR "), kStatusUnknown, 0, QStringLiteral("不明的指令"));
        return;
    }
    const QString sql = CodePage::decode(frame.mid(12));
    // Other threads read this flag through isBusy while the statement blocks this thread.
    m_busy.store(true, std::memory_order_relaxed);
    const DbResult r = db().run({command, sql});
    m_busy.store(false, std::memory_order_relaxed);
    // The answer first, the log line after: the store is waiting.
    reply(c, tag, command, r.ok ? kOk : kStatusDbError, r.count, r.payload);
    // Restarted so the time the statement took does not count toward the idle limit.
    c->idle.start();
    if (r.ok)
        serverLog(QStringLiteral("#%1 %2 ok, %3 rows: %4")
                      .arg(c->id)
                      .arg(command)
                      .arg(r.count)
                      .arg(printable(sql)));
    else
        serverLog(QStringLiteral("#%1 %2 failed: %3: %4")
                      .arg(c->id)
                      .arg(command, printable(r.payload, 500), printable(sql)));
}

void ServerWorker::reply(Client* c, const QByteArray& tag, const QString& name,
                         const QString& status, qint64 count, const QString& payload) {
    // Nothing is sent once a close has begun, so no answer follows a refusal or a close notice.
    if (c->closing) return;
    QByteArray body = CodePage::encode(payload);
    body.replace(kEnd, ' ');  // the terminator can never appear inside a frame
    QByteArray frame;
    // The 19 bytes are 4 of tag, 6 of name, 2 of status, 6 of count and the end byte.
    frame.reserve(body.size() + 19);
    frame += tag;
    frame += name.toLatin1().leftJustified(6, ' ', true);
    frame += status.toLatin1();
    // The count is capped at six digits and zero-padded: 42 gives "000042", and 1234567 gives
    // "999999".
    frame += QByteArray::number(qMin<qint64>(count, 999999)).rightJustified(6, '0');
    frame += body;
    frame += kEnd;
    c->socket->write(frame);
    // Out now rather than on the next turn of the event loop.
    c->socket->flush();
    // A store that does not read its answers is not allowed to pile them up here.
    if (c->socket->bytesToWrite() > 4 * m_config.maxFrameBytes) {
        serverLog(QStringLiteral("#%1 not reading its answers, closed").arg(c->id));
        // Marked closing and emptied at once, so nothing more is handled or answered. The abort
        // itself runs on a later event-loop turn.
        c->closing = true;
        c->frames.clear();
        QTcpSocket* socket = c->socket;
        QMetaObject::invokeMethod(
            socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
    }
}

void ServerWorker::refuse(Client* c, const QByteArray& tag, const QString& name,
                          const QString& status, const QString& payload) {
    // The reply goes out before drop sets closing, which would otherwise suppress it.
    reply(c, tag, name, status, 0, payload);
    drop(c);
}

void ServerWorker::drop(Client* c) {
    if (c->closing) return;
    c->closing = true;
    c->frames.clear();
    c->idle.stop();
    // disconnectFromHost lets pending data be written first, so a refusal or close notice can
    // still reach the store.
    c->socket->disconnectFromHost();
}

void ServerWorker::onDisconnected(Client* c) {
    // A client already removed, by stop or by an earlier call, is ignored, so the counts fall once
    // per connection.
    if (!m_clients.remove(c->id)) return;
    m_connections.fetch_sub(1, std::memory_order_relaxed);
    m_clientCount.fetch_sub(1);
    serverLog(QStringLiteral("#%1 disconnected").arg(c->id));
    // The caller up the stack may still hold c: free it once control is back in the loop.
    c->closing = true;
    c->idle.stop();
    // Cuts the readyRead and disconnected lambdas so they cannot reach the client again before it
    // is freed.
    c->socket->disconnect(this);
    QMetaObject::invokeMethod(
        this,
        [c] {
            delete c->socket;
            delete c;
        },
        Qt::QueuedConnection);
    // During shutdown this may have been the last client, in which case finished is emitted.
    maybeFinished();
}

void ServerWorker::beginShutdown() {
    if (m_shuttingDown) return;
    m_shuttingDown = true;
    // A copy, because drop may lead straight to onDisconnected removing entries from m_clients.
    const auto clients = m_clients.values();
    for (Client* c : clients) {
        c->frames.clear();
        reply(c, QByteArray("QHQ "), QStringLiteral("TCPCLS"), kOk, 0,
              QStringLiteral("總部通訊服務程式關閉"));
        drop(c);
    }
    // Stores that do not close their end are not waited for long.
    QTimer::singleShot(kShutdownGraceMs, this, [this] {
        // After 3000 ms every remaining socket is aborted. finished is emitted here only if
        // maybeFinished has not already emitted it.
        const auto left = m_clients.values();
        for (Client* c : left) c->socket->abort();
        if (!m_finishedSent) {
            m_finishedSent = true;
            emit finished();
        }
    });
    // With no clients left, finished is emitted right away.
    maybeFinished();
}

void ServerWorker::maybeFinished() {
    if (!m_shuttingDown || m_finishedSent || !m_clients.isEmpty()) return;
    m_finishedSent = true;
    emit finished();
}

void ServerWorker::stop() {
    const auto clients = m_clients.values();
    // Cleared first, and each socket is cut from this worker before its abort, so no
    // onDisconnected runs for these clients. The shared count is lowered here once for each of
    // them.
    m_clients.clear();
    for (Client* c : clients) {
        c->socket->disconnect(this);
        c->socket->abort();
        delete c->socket;
        delete c;
        m_clientCount.fetch_sub(1);
    }
    m_connections.store(0, std::memory_order_relaxed);
    // Closes the database connection; db() would open a new one on its next use.
    m_db.reset();
}
