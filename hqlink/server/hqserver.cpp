#include "hqlink/server/hqserver.h"

#include <sys/socket.h>

#include <QHostAddress>
#include <QTcpSocket>
#include <cerrno>

#include "platform/codepage.h"

namespace {

const char kEnd = 3;
const QString kOk = QStringLiteral("00");
// Failure statuses of this server.
const QString kStatusDbError = QStringLiteral("01");
const QString kStatusBadFrame = QStringLiteral("02");
const QString kStatusUnknown = QStringLiteral("03");
const QString kStatusTooLarge = QStringLiteral("04");
const QString kStatusBusy = QStringLiteral("05");
const QString kStatusRefused = QStringLiteral("06");
const QString kStatusClosing = QStringLiteral("07");
const QString kStatusNotGreeted = QStringLiteral("08");
const QString kStatusBadCode = QStringLiteral("09");

bool sameSecret(const QByteArray& given, const QByteArray& secret) {
    // No early exit: the time taken tells nothing about how much of the code matched.
    unsigned diff = unsigned(given.size() != secret.size());
    for (qsizetype i = 0; i < given.size(); ++i)
        diff |= unsigned(uchar(given.at(i)) ^
                         uchar(secret.isEmpty() ? 0 : secret.at(i % secret.size())));
    return diff == 0;
}

QString printable(QString text, int max = 200) {
    for (QChar& ch : text)
        if (ch.unicode() < 32) ch = u' ';
    return text.size() > max ? text.left(max) + QStringLiteral("...") : text;
}

// The store closed its end (nothing left to read but the end of the stream), even if the
// event loop has not told us yet.
bool peerGone(const QTcpSocket* socket) {
    char b;
    const ssize_t n = ::recv(int(socket->socketDescriptor()), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

HqServer::HqServer(const ServerConfig& config, QObject* parent)
    : QObject(parent),
      m_config(config),
      m_pool(config),
      m_policy(config.policyStatements, config.policyWriteTables, config.policyReadTables,
               config.policyFunctions) {
    m_server.setMaxPendingConnections(128);
    connect(&m_server, &QTcpServer::newConnection, this, &HqServer::onNewConnection);
}

HqServer::~HqServer() {
    for (Client* c : std::as_const(m_clients)) {
        c->socket->disconnect(this);
        delete c->socket;
        delete c;
    }
}

bool HqServer::listen(QString& error) {
    const QHostAddress address(m_config.listenAddress);
    if (address.isNull()) {
        error = QStringLiteral("bad listen address: ") + m_config.listenAddress;
        return false;
    }
    if (!m_server.listen(address, quint16(m_config.port))) {
        error = m_server.errorString();
        return false;
    }
    return true;
}

QString HqServer::listenAddress() const {
    return m_server.serverAddress().toString();
}

void HqServer::onNewConnection() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        const QString peer =
            socket->peerAddress().toString() + u':' + QString::number(socket->peerPort());
        if (m_shuttingDown || m_clients.size() >= m_config.maxClients) {
            serverLog(QStringLiteral("refused %1: %2")
                          .arg(peer, m_shuttingDown ? QStringLiteral("closing")
                                                    : QStringLiteral("too many clients")));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* c = new Client;
        c->id = m_nextId++;
        c->socket = socket;
        c->peer = peer;
        c->idle.setSingleShot(true);
        c->idle.setInterval(m_config.idleTimeoutSec * 1000);
        m_clients.insert(c->id, c);
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadyRead(c); });
        connect(socket, &QTcpSocket::disconnected, this, [this, c] { onDisconnected(c); });
        connect(&c->idle, &QTimer::timeout, this, [this, c] {
            if (c->busy) {
                c->idle.start();
                return;
            }
            serverLog(QStringLiteral("#%1 idle for %2 s, closed")
                          .arg(c->id)
                          .arg(m_config.idleTimeoutSec));
            drop(c);
        });
        c->idle.start();
        serverLog(QStringLiteral("#%1 connected from %2").arg(c->id).arg(peer));
    }
}

void HqServer::onReadyRead(Client* c) {
    if (c->closing) {
        c->socket->readAll();
        return;
    }
    c->idle.start();
    c->pending += c->socket->readAll();
    for (;;) {
        const qsizetype p = c->pending.indexOf(kEnd);
        if (p < 0) break;
        QByteArray frame = c->pending.left(p);
        c->pending.remove(0, p + 1);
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

void HqServer::dispatchNext(Client* c) {
    while (!c->busy && !c->closing && !m_shuttingDown && !c->frames.isEmpty())
        handleFrame(c, c->frames.dequeue());
}

void HqServer::handleFrame(Client* c, const QByteArray& frame) {
    const QByteArray tag = frame.left(4).leftJustified(4, ' ');
    if (frame.size() < 12) {
        serverLog(QStringLiteral("#%1 malformed frame of %2 bytes").arg(c->id).arg(frame.size()));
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
    if (command != QLatin1String("SERVER") && command != QLatin1String("SELECT")) {
        serverLog(QStringLiteral("#%1 unknown command %2").arg(c->id).arg(printable(command)));
        reply(c, tag, QStringLiteral("ERROR "), kStatusUnknown, 0, QStringLiteral("不明的指令"));
        return;
    }
    const QString sql = CodePage::decode(frame.mid(12));
    const QString refusal = m_policy.check(sql);
    if (!refusal.isEmpty()) {
        serverLog(QStringLiteral("#%1 %2 refused: %3: %4")
                      .arg(c->id)
                      .arg(command, refusal, printable(sql)));
        reply(c, tag, command, kStatusRefused, 0, refusal);
        return;
    }
    c->busy = true;
    ++m_inFlight;
    const quint64 id = c->id;
    // A store that gave up while its statement waited for a connection must not have it
    // applied behind its back.
    auto wanted = [this, id] {
        Client* c = m_clients.value(id);
        return c && !c->closing && !peerGone(c->socket);
    };
    m_pool.submit({command, sql, wanted}, [this, id, tag, command, sql](const DbResult& r) {
        onResult(id, tag, command, sql, r);
    });
}

void HqServer::onResult(quint64 id, const QByteArray& tag, const QString& command,
                        const QString& sql, const DbResult& r) {
    --m_inFlight;
    Client* c = m_clients.value(id);
    if (r.dropped) {
        serverLog(QStringLiteral("#%1 %2 dropped unrun, the store is gone: %3")
                      .arg(id)
                      .arg(command, printable(sql)));
        if (c) drop(c);
        maybeFinishShutdown();
        return;
    }
    // The answer first, the log line after: the store is waiting.
    if (c) {
        c->busy = false;
        reply(c, tag, command, r.ok ? kOk : kStatusDbError, r.count, r.payload);
        c->idle.start();
    }
    if (r.ok)
        serverLog(QStringLiteral("#%1 %2 ok, %3 rows: %4")
                      .arg(id)
                      .arg(command)
                      .arg(r.count)
                      .arg(printable(sql)));
    else
        serverLog(QStringLiteral("#%1 %2 failed: %3: %4")
                      .arg(id)
                      .arg(command, printable(r.payload, 500), printable(sql)));
    if (c)
        dispatchNext(c);
    else
        serverLog(QStringLiteral("#%1 gone before its answer").arg(id));
    maybeFinishShutdown();
}

void HqServer::reply(Client* c, const QByteArray& tag, const QString& name, const QString& status,
                     qint64 count, const QString& payload) {
    if (c->closing) return;
    QByteArray body = CodePage::encode(payload);
    body.replace(kEnd, ' ');  // the terminator can never appear inside a frame
    QByteArray frame;
    frame.reserve(body.size() + 19);
    frame += tag;
    frame += name.toLatin1().leftJustified(6, ' ', true);
    frame += status.toLatin1();
    frame += QByteArray::number(qMin<qint64>(count, 999999)).rightJustified(6, '0');
    frame += body;
    frame += kEnd;
    c->socket->write(frame);
    // Out now rather than on the next turn of the event loop.
    c->socket->flush();
    // A store that does not read its answers is not allowed to pile them up here.
    if (c->socket->bytesToWrite() > 4 * m_config.maxFrameBytes) {
        serverLog(QStringLiteral("#%1 not reading its answers, closed").arg(c->id));
        c->closing = true;
        c->frames.clear();
        QTcpSocket* socket = c->socket;
        QMetaObject::invokeMethod(
            socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
    }
}

void HqServer::refuse(Client* c, const QByteArray& tag, const QString& name, const QString& status,
                      const QString& payload) {
    reply(c, tag, name, status, 0, payload);
    drop(c);
}

void HqServer::drop(Client* c) {
    if (c->closing) return;
    c->closing = true;
    c->frames.clear();
    c->idle.stop();
    c->socket->disconnectFromHost();
}

void HqServer::onDisconnected(Client* c) {
    if (!m_clients.remove(c->id)) return;
    serverLog(QStringLiteral("#%1 disconnected").arg(c->id));
    // The caller up the stack may still hold c: free it once control is back in the loop.
    c->closing = true;
    c->idle.stop();
    c->socket->disconnect(this);
    QMetaObject::invokeMethod(
        this,
        [c] {
            delete c->socket;
            delete c;
        },
        Qt::QueuedConnection);
    maybeFinishShutdown();
}

void HqServer::shutdown() {
    if (m_shuttingDown) return;
    m_shuttingDown = true;
    serverLog(QStringLiteral("shutting down: %1 statements in flight, %2 connections")
                  .arg(m_inFlight)
                  .arg(m_clients.size()));
    m_server.close();
    for (Client* c : std::as_const(m_clients)) c->frames.clear();
    maybeFinishShutdown();
}

void HqServer::maybeFinishShutdown() {
    if (!m_shuttingDown) return;
    if (m_inFlight == 0 && !m_closingSent) {
        m_closingSent = true;
        const auto clients = m_clients.values();
        for (Client* c : clients) {
            reply(c, QByteArray("QHQ "), QStringLiteral("TCPCLS"), kOk, 0,
                  QStringLiteral("總部通訊服務程式關閉"));
            drop(c);
        }
        // Stores that do not close their end are not waited for long.
        QTimer::singleShot(3000, this, &HqServer::finishShutdown);
    }
    if (m_closingSent && m_clients.isEmpty()) finishShutdown();
}

void HqServer::finishShutdown() {
    if (m_finished) return;
    m_finished = true;
    const auto clients = m_clients.values();
    for (Client* c : clients) c->socket->abort();
    serverLog(QStringLiteral("stopped"));
    emit finished();
}
