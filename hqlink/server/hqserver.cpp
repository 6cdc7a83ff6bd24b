#include "hqlink/server/hqserver.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QHostAddress>
#include <QSslCipher>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "hqlink/protocol.h"
#include "platform/codepage.h"

namespace {

const char kEnd = hqproto::kTerminator;
const QString kOk = QString::fromLatin1(hqproto::kOk);
// Failure statuses of this server.
const QString kStatusDbError = QStringLiteral("01");
const QString kStatusBadFrame = QStringLiteral("02");
const QString kStatusUnknown = QStringLiteral("03");
const QString kStatusTooLarge = QStringLiteral("04");
const QString kStatusBusy = QString::fromLatin1(hqproto::kStatusBusy);
const QString kStatusRefused = QStringLiteral("06");
const QString kStatusClosing = QStringLiteral("07");
const QString kStatusNotGreeted = QStringLiteral("08");
const QString kStatusBadCode = QStringLiteral("09");
const QString kStatusTlsRequired = QStringLiteral("10");

// A greeted store's socket takes at most this much from the network per turn, so a
// connection that is not being read holds no more than this inside the server.
constexpr qint64 kReadChunk = 16 * 1024;
// Room kept in the budget for the answer of a statement, before it runs: a change's answer
// holds a count or the database's text (cut to kMaxErrorChars), a query's a whole table.
constexpr qint64 kChangeAnswerRoom = 64 * 1024;
constexpr qsizetype kMaxErrorChars = 16 * 1024;
// Room beyond the budget that changes may use while it is full (sixteen at once), so that
// stores' changes go on while large frames or unread answers fill it.
constexpr qint64 kChangeReserve = 16 * kChangeAnswerRoom;
// Addresses remembered for failed greetings, and for greeting with the right code.
constexpr qsizetype kMaxSuspects = 65536;
constexpr qsizetype kMaxTrusted = 65536;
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
      m_book(config),
      m_policy(config.policyStatements, config.policyWriteTables, config.policyReadTables,
               config.policyFunctions) {
    m_server.setMaxPendingConnections(1024);
    m_server.setListenBacklogSize(1024);
    connect(&m_server, &QTcpServer::newConnection, this, &HqServer::onNewConnection);

    m_parkFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_parkFd >= 0) {
        m_parkNotifier = std::make_unique<QSocketNotifier>(m_parkFd, QSocketNotifier::Read);
        connect(m_parkNotifier.get(), &QSocketNotifier::activated, this, &HqServer::onParkedEvents);
    }
    m_roomTimer.setSingleShot(true);
    connect(&m_roomTimer, &QTimer::timeout, this, &HqServer::expireRoomWaiters);
    connect(&m_book, &StoreBook::read, this, &HqServer::storeCodesRead);
    m_book.start();
    loadColumns();
}

// The policy tells a column from a call in disguise by the names the catalog lists.
void HqServer::loadColumns() {
    if (m_columnsLoading || m_policy.columnsKnown()) return;
    m_columnsLoading = true;
    m_pool.submit({QString::fromLatin1(hqproto::kRunQuery), m_policy.columnsQuery(), nullptr,
                   QString(), 0, QString(), QString()},
                  [this](const DbResult& r) { columnsLoaded(r); });
}

void HqServer::columnsLoaded(const DbResult& r) {
    m_columnsLoading = false;
    if (r.ok) {
        QStringList rows = CodePage::decode(r.table).split(u';');
        rows.removeFirst();  // the column's name
        m_policy.setColumns(QSet<QString>(rows.begin(), rows.end()));
        serverLog(QStringLiteral("%1 column names of the allowed tables read").arg(rows.size()));
    } else {
        serverLog(QStringLiteral("cannot read the tables' columns (field selections refused "
                                 "until then): ") +
                  printable(r.payload, 500));
    }
    // Statements that came meanwhile are judged now.
    judgeWaiting(std::exchange(m_awaitingColumns, {}));
}

// Frames held back until the server could judge them (its columns, its stores' codes), in
// the order they came.
void HqServer::judgeWaiting(const std::vector<std::pair<quint64, QByteArray>>& waiting) {
    for (const auto& [id, frame] : waiting) {
        Client* c = m_clients.value(id);
        if (!c) continue;
        c->busy = false;
        if (c->closing) continue;
        handleFrame(c, frame);
        if (!c->busy) releaseReserve(c);
        dispatchNext(c);
    }
}

HqServer::~HqServer() {
    for (Client* c : std::as_const(m_clients)) {
        if (c->socket) c->socket->disconnect(this);
        delete c->socket;
        if (c->parkedFd >= 0) ::close(c->parkedFd);
        delete c;
    }
    m_parkNotifier.reset();
    if (m_parkFd >= 0) ::close(m_parkFd);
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

static qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

void HqServer::onNewConnection() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        QHostAddress a = socket->peerAddress();
        // An IPv4 peer on a dual-stack socket counts as its IPv4 address.
        bool v4 = false;
        const quint32 ip4 = a.toIPv4Address(&v4);
        if (v4) a = QHostAddress(ip4);
        const QString address = a.toString();
        const QString peer = address + u':' + QString::number(socket->peerPort());
        if (!admit(socket, address, peer)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        makeRoomForStranger(address);
        auto* c = new Client;
        c->id = m_nextId++;
        c->socket = socket;
        c->peer = peer;
        c->address = address;
        // Before the greeting only a little is read; the rest waits in the network.
        socket->setReadBufferSize(m_config.preGreetingBytes);
        c->idle.setSingleShot(true);
        c->idle.setInterval(m_config.greetingTimeoutSec * 1000);
        m_clients.insert(c->id, c);
        m_strangers.insert(c->id, c);
        ++m_strangersPerAddress[address];
        watchSocket(c, socket);
        c->park.setSingleShot(true);
        c->park.setInterval(200);
        connect(&c->park, &QTimer::timeout, this, [this, c] { park(c); });
        if (m_parkFd >= 0) c->park.start();
        connect(&c->idle, &QTimer::timeout, this, [this, c] {
            if (!c->greeted) {
                const QString why = QStringLiteral("did not greet within %1 s, closed")
                                        .arg(m_config.greetingTimeoutSec);
                if (c->parkedFd >= 0) return closeParked(c, why);
                serverLog(QStringLiteral("#%1 %2").arg(c->id).arg(why));
                c->socket->abort();
                return;
            }
            if (c->busy) {
                c->idle.start();
                return;
            }
            serverLog(QStringLiteral("#%1 idle for %2 s, closed")
                          .arg(who(c))
                          .arg(m_config.idleTimeoutSec));
            drop(c);
        });
        c->idle.start();
        serverLog(QStringLiteral("#%1 connected from %2").arg(c->id).arg(peer));
    }
}

// Refuses at the door: a server closing, an address outside the allowed networks, an address
// blocked for failed greetings.
bool HqServer::admit(QTcpSocket* socket, const QString& address, const QString& peer) {
    if (m_shuttingDown) {
        serverLog(QStringLiteral("refused %1: closing").arg(peer));
        return false;
    }
    if (!m_config.allow.isEmpty()) {
        if (m_allow.isEmpty())
            for (const QString& net : m_config.allow)
                m_allow.append(QHostAddress::parseSubnet(net));
        const QHostAddress a(address);
        const bool inside = std::any_of(m_allow.begin(), m_allow.end(),
                                        [&](const auto& net) { return a.isInSubnet(net); });
        if (!inside) {
            serverLog(QStringLiteral("refused %1: not in server/allow").arg(peer));
            return false;
        }
    }
    if (blocked(address)) {
        Suspect* s = suspect(address, false);
        ++s->refusedSinceLog;
        // One line per address every ten seconds, however hard it knocks.
        if (nowMs() - s->lastRefusalLogMs >= 10000) {
            serverLog(QStringLiteral("refused %1 connections from %2: blocked for failed greetings")
                          .arg(s->refusedSinceLog)
                          .arg(address));
            s->lastRefusalLogMs = nowMs();
            s->refusedSinceLog = 0;
        }
        return false;
    }
    Q_UNUSED(socket);
    return true;
}

// Connections that have not greeted have slots of their own, in all and per address; when
// they are full the oldest silent one goes, so strangers can neither take the stores' slots
// nor keep a store from greeting.
void HqServer::makeRoomForStranger(const QString& address) {
    for (;;) {
        const bool addressFull =
            m_strangersPerAddress.value(address) >= m_config.maxStrangersPerAddress;
        if (!addressFull && m_strangers.size() < m_config.maxStrangers) return;
        Client* oldest = nullptr;
        for (Client* c : std::as_const(m_strangers)) {
            if (c->closing || (addressFull && c->address != address)) continue;
            oldest = c;
            break;
        }
        if (!oldest) return;
        if (oldest->parkedFd >= 0) {
            char b;
            if (::recv(oldest->parkedFd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
                unpark(oldest);
            } else {
                closeParked(oldest, QStringLiteral("closed before its greeting: no room for "
                                                   "strangers"));
                continue;
            }
        }
        // Its greeting may be waiting unread: honour it before judging it silent.
        if (oldest->socket) oldest->socket->waitForReadyRead(0);
        if (oldest->greeted || oldest->closing || !m_strangers.contains(oldest->id)) continue;
        serverLog(QStringLiteral("#%1 from %2 closed before its greeting: no room for strangers")
                      .arg(oldest->id)
                      .arg(oldest->address));
        forgetStranger(oldest);
        oldest->closing = true;
        oldest->socket->abort();
    }
}

void HqServer::forgetStranger(Client* c) {
    if (!m_strangers.remove(c->id)) return;
    auto it = m_strangersPerAddress.find(c->address);
    if (it != m_strangersPerAddress.end() && --it.value() <= 0) m_strangersPerAddress.erase(it);
}

void HqServer::becomeStore(Client* c) {
    if (c->greeted) return;
    forgetStranger(c);
    c->greeted = true;
    ++m_stores;
    c->socket->setReadBufferSize(kReadChunk);
    c->idle.setInterval(m_config.idleTimeoutSec * 1000);
    c->idle.start();
}

HqServer::Suspect* HqServer::suspect(const QString& address, bool create) {
    auto it = m_suspects.find(address);
    if (it != m_suspects.end()) return &it.value();
    if (!create) return nullptr;
    // Records go oldest first: those that have run out, and the oldest of all when the table
    // is full. So each failure costs the same however many addresses have failed.
    const qint64 now = nowMs();
    const qint64 window = qint64(m_config.blockSec) * 1000;
    while (!m_suspectOrder.empty()) {
        const auto& [oldest, serial] = m_suspectOrder.front();
        const auto s = m_suspects.find(oldest);
        const bool moved = s == m_suspects.end() || s->serial != serial;
        const bool runOut = !moved && s->blockedUntilMs <= now && now - s->firstFailureMs > window;
        if (!moved && !runOut && m_suspects.size() < kMaxSuspects) break;
        if (!moved) m_suspects.erase(s);
        m_suspectOrder.pop_front();
    }
    Suspect fresh;
    fresh.serial = m_nextSuspectSerial++;
    m_suspectOrder.emplace_back(address, fresh.serial);
    return &m_suspects.insert(address, fresh).value();
}

bool HqServer::blocked(const QString& address) {
    const Suspect* s = suspect(address, false);
    return s && s->blockedUntilMs > nowMs();
}

// Each failed greeting of an address delays that address's next greetings longer; too many
// within the block time block it for that long.
void HqServer::greetingFailed(Client* c) {
    Suspect* s = suspect(c->address, true);
    const qint64 now = nowMs();
    const qint64 window = qint64(m_config.blockSec) * 1000;
    if (now - s->firstFailureMs > window) {
        s->failures = 0;
        s->firstFailureMs = now;
        // A new count: to the back of the line for forgetting.
        s->serial = m_nextSuspectSerial++;
        m_suspectOrder.emplace_back(c->address, s->serial);
    }
    ++s->failures;
    // All addresses together: many addresses guessing a few times each are as many guesses.
    if (now - m_failureWindowMs > window) {
        m_failureWindowMs = now;
        m_failuresInWindow = 0;
    }
    if (++m_failuresInWindow >= m_config.failuresBeforeLockdown && m_lockdownUntilMs <= now) {
        m_lockdownUntilMs = now + window;
        m_failureWindowMs = now;
        m_failuresInWindow = 0;
        serverLog(QStringLiteral("%1 failed greetings from all addresses within %2 s: for %2 s "
                                 "only addresses that greeted before are heard")
                      .arg(m_config.failuresBeforeLockdown)
                      .arg(m_config.blockSec));
    }
    if (s->failures >= m_config.failuresBeforeBlock && s->blockedUntilMs <= now) {
        s->blockedUntilMs = now + qint64(m_config.blockSec) * 1000;
        serverLog(QStringLiteral("%1 blocked for %2 s after %3 failed greetings")
                      .arg(c->address)
                      .arg(m_config.blockSec)
                      .arg(s->failures));
    }
}

// During a lockdown an address that never greeted with the right code is refused without its
// code being looked at, so guessing from many addresses learns nothing.
bool HqServer::lockedOut(const QString& address) {
    const qint64 now = nowMs();
    if (m_lockdownUntilMs <= now || m_trusted.contains(address)) return false;
    ++m_lockedOutSinceLog;
    if (now - m_lockdownLogMs >= 10000) {
        serverLog(
            QStringLiteral("refused %1 greetings unchecked during the lockdown (last from %2)")
                .arg(m_lockedOutSinceLog)
                .arg(address));
        m_lockdownLogMs = now;
        m_lockedOutSinceLog = 0;
    }
    return true;
}

void HqServer::greetingSucceeded(const QString& address) {
    if (m_trusted.contains(address)) return;
    if (m_trusted.size() >= kMaxTrusted) {
        m_trusted.remove(m_trustedOrder.front());
        m_trustedOrder.pop_front();
    }
    m_trusted.insert(address, true);
    m_trustedOrder.push_back(address);
}

namespace {
// Delay before a greeting from an address with this many recent failures is looked at.
int greetingDelayMs(int failures) {
    return failures <= 0 ? 0 : int(qMin<qint64>(250LL << qMin(failures - 1, 6), 5000));
}
}  // namespace

void HqServer::watchSocket(Client* c, QTcpSocket* socket) {
    connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadyRead(c); });
    auto written = [this, c] {
        settle(c);
        if (c->frames.isEmpty() || c->busy || answersUnsent(c)) return;
        // The next statement waited for the answers before it to go out; it runs from the
        // event loop, not from inside the write that emitted this.
        const quint64 id = c->id;
        QMetaObject::invokeMethod(
            this,
            [this, id] {
                if (Client* c = m_clients.value(id)) dispatchNext(c);
            },
            Qt::QueuedConnection);
    };
    connect(socket, &QTcpSocket::bytesWritten, this, written);
    connect(socket, &QTcpSocket::disconnected, this, [this, c] { onDisconnected(c); });
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        // Answers leave an encrypted socket in two steps: the second tells they have gone.
        connect(tls, &QSslSocket::encryptedBytesWritten, this, written);
        connect(tls, &QSslSocket::encrypted, this, [this, c, tls] {
            serverLog(QStringLiteral("#%1 encrypted: %2 %3")
                          .arg(c->id)
                          .arg(tls->sessionCipher().protocolString(), tls->sessionCipher().name()));
        });
        connect(tls, &QSslSocket::errorOccurred, this,
                [this, c, tls](QAbstractSocket::SocketError e) {
                    if (e == QAbstractSocket::SslHandshakeFailedError ||
                        e == QAbstractSocket::SslInternalError)
                        serverLog(QStringLiteral("#%1 TLS handshake failed: %2")
                                      .arg(c->id)
                                      .arg(tls->errorString()));
                });
    }
}

void HqServer::park(Client* c) {
    // Only before its first byte: a socket that chose TLS keeps its handshake in the socket.
    if (c->greeted || c->closing || !c->socket || c->sniffed || c->strangerBytes > 0 ||
        c->socket->bytesAvailable() > 0 || c->socket->state() != QAbstractSocket::ConnectedState)
        return;
    const int fd = ::dup(int(c->socket->socketDescriptor()));
    if (fd < 0) return;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = c->id;
    if (::epoll_ctl(m_parkFd, EPOLL_CTL_ADD, fd, &e) != 0) {
        ::close(fd);
        return;
    }
    // The connection lives on in the duplicate; closing Qt's descriptor does not end it.
    QTcpSocket* socket = c->socket;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    c->socket = nullptr;
    c->parkedFd = fd;
}

void HqServer::unpark(Client* c) {
    const int fd = c->parkedFd;
    ::epoll_ctl(m_parkFd, EPOLL_CTL_DEL, fd, nullptr);
    c->parkedFd = -1;
    QTcpSocket* socket = m_server.makeSocket(fd);
    if (!socket) {
        c->parkedFd = fd;
        closeParked(c, QStringLiteral("lost while parked"));
        return;
    }
    socket->setReadBufferSize(m_config.preGreetingBytes);
    c->socket = socket;
    watchSocket(c, socket);
    readSoon(c->id);
}

void HqServer::closeParked(Client* c, const QString& why) {
    if (c->parkedFd < 0) return;
    serverLog(QStringLiteral("#%1 from %2 %3").arg(c->id).arg(c->address, why));
    ::epoll_ctl(m_parkFd, EPOLL_CTL_DEL, c->parkedFd, nullptr);
    ::close(c->parkedFd);
    c->parkedFd = -1;
    c->closing = true;
    c->idle.stop();
    c->park.stop();
    forgetStranger(c);
    m_clients.remove(c->id);
    QMetaObject::invokeMethod(
        this, [c] { delete c; }, Qt::QueuedConnection);
    maybeFinishShutdown();
}

void HqServer::onParkedEvents() {
    epoll_event events[64];
    const int n = ::epoll_wait(m_parkFd, events, 64, 0);
    for (int i = 0; i < n; ++i) {
        Client* c = m_clients.value(events[i].data.u64);
        if (c && c->parkedFd >= 0) unpark(c);
    }
}

void HqServer::readSoon(quint64 id) {
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            if (Client* c = m_clients.value(id); c && c->socket) onReadyRead(c);
        },
        Qt::QueuedConnection);
}

void HqServer::onReadyRead(Client* c) {
    c->park.stop();
    if (c->closing) {
        c->socket->readAll();
        return;
    }
    if (!c->sniffed && !sniff(c)) return;
    if (c->paused) return;
    if (c->greeted && c->held > 0 && m_held >= m_config.maxBufferedBytes && !mayOverdraw(c)) {
        // Left in the network until the budget drains. A connection that holds nothing still
        // brings in a little, so a store with one small change is not kept out by the others.
        c->paused = true;
        m_paused.push_back(c->id);
        if (!m_pauseLogged) {
            m_pauseLogged = true;
            serverLog(
                QStringLiteral("reading paused: %1 bytes held, over server/max_buffered_bytes")
                    .arg(m_held));
        }
        return;
    }
    const QByteArray data = c->socket->readAll();
    if (!c->greeted) {
        c->strangerBytes += data.size();
        if (c->strangerBytes > m_config.preGreetingBytes) {
            serverLog(QStringLiteral("#%1 sent over %2 bytes without greeting, closed")
                          .arg(who(c))
                          .arg(m_config.preGreetingBytes));
            forgetStranger(c);
            c->closing = true;
            c->socket->abort();
            return;
        }
    }
    c->pending += data;
    bool whole = false;
    for (;;) {
        // Only the new bytes are searched: a large frame arrives in many small pieces.
        const qsizetype p = c->pending.indexOf(kEnd, c->scanned);
        if (p < 0) {
            c->scanned = c->pending.size();
            break;
        }
        whole = true;
        // The frame keeps the bytes it came in, the rest moves on: no copy of a large frame.
        QByteArray rest = c->pending.mid(p + 1);
        QByteArray frame = std::move(c->pending);
        frame.truncate(p);
        frame.squeeze();
        c->pending = std::move(rest);
        c->scanned = 0;
        if (frame.size() > m_config.maxFrameBytes) {
            serverLog(QStringLiteral("#%1 frame of %2 bytes over the limit")
                          .arg(who(c))
                          .arg(frame.size()));
            refuse(c, QByteArray(hqproto::kTag), QStringLiteral("ERROR "), kStatusTooLarge,
                   QStringLiteral("訊框超過上限"));
            return;
        }
        if (c->frames.size() >= m_config.maxQueuedFrames) {
            serverLog(QStringLiteral("#%1 too many frames waiting").arg(who(c)));
            refuse(c, QByteArray(hqproto::kTag), QStringLiteral("ERROR "), kStatusBusy,
                   QStringLiteral("未回覆的指令過多"));
            return;
        }
        c->queuedBytes += frame.size();
        c->frames.enqueue(frame);
    }
    // Only whole frames count as activity: a byte now and then does not keep a link open.
    if (c->greeted && whole) c->idle.start();
    // The overdraft finishes one frame; the connection then waits like the others.
    if (whole && c->id == m_overdraft) c->overdraftFrameDone = true;
    if (c->pending.size() > m_config.maxFrameBytes) {
        serverLog(QStringLiteral("#%1 frame over %2 bytes without end")
                      .arg(who(c))
                      .arg(m_config.maxFrameBytes));
        refuse(c, QByteArray(hqproto::kTag), QStringLiteral("ERROR "), kStatusTooLarge,
               QStringLiteral("訊框超過上限"));
        return;
    }
    settle(c);
    dispatchNext(c);
}

bool HqServer::sniff(Client* c) {
    char first = 0;
    if (c->socket->peek(&first, 1) != 1) return false;
    c->sniffed = true;
    if (first == kTlsHandshakeByte) {
        auto* tls = qobject_cast<QSslSocket*>(c->socket);
        if (!tls) {
            serverLog(QStringLiteral("#%1 began a TLS handshake, but no tls/certificate is set: "
                                     "closed")
                          .arg(c->id));
            forgetStranger(c);
            c->closing = true;
            c->socket->abort();
            return false;
        }
        // The handshake takes the bytes read so far; its frames come out decrypted.
        c->tls = true;
        c->park.stop();
        tls->startServerEncryption();
        return false;
    }
    if (m_config.tlsRequired) {
        // Said in clear, as the store speaks: it should not wait out its connect for nothing.
        serverLog(QStringLiteral("#%1 plain connection refused: tls/required").arg(c->id));
        refuse(
            c, QByteArray(hqproto::kTag), QString::fromLatin1(hqproto::kGreeting),
            kStatusTlsRequired,
            QStringLiteral("總部只接受加密連線，請設定門市參數 TKQHQTLS（總部憑證指紋），未連線"));
        return false;
    }
    return true;
}

bool HqServer::answersUnsent(const Client* c) const {
    return c->socket && unsentBytes(c->socket) > 0;
}

// Brings the connection's share of the budget up to date.
void HqServer::settle(Client* c) {
    const qint64 held = c->pending.size() + c->queuedBytes + c->statementBytes +
                        (c->socket ? unsentBytes(c->socket) : 0);
    m_held += held - c->held;
    c->held = held;
    // The overdraft is spent once the frame or answer it was for has gone out again (the
    // start of a next frame read with it stays, and waits like the others).
    if (c->id == m_overdraft && c->overdraftFrameDone && !c->busy && c->queuedBytes == 0 &&
        c->statementBytes == 0 && !answersUnsent(c))
        return passOverdraft();
    if (m_held < m_config.maxBufferedBytes) resumeSoon();
}

void HqServer::resumeSoon() {
    if (m_resumeQueued || (m_paused.empty() && m_roomWaiters.empty())) return;
    m_resumeQueued = true;
    QMetaObject::invokeMethod(this, &HqServer::resumePaused, Qt::QueuedConnection);
}

// While the budget is full, one connection at a time may go past it: to finish the frame it
// has begun (frames half read by many connections cannot hold each other up for good), or to
// run its statement (so queued frames waiting for room cannot either). Only one in all: the
// budget is never exceeded by more than one frame or answer.
bool HqServer::mayOverdraw(Client* c) {
    if (c->pending.isEmpty()) return false;  // nothing begun
    if (m_overdraft == 0) {
        m_overdraft = c->id;
        c->overdraftFrameDone = false;
        return true;
    }
    return m_overdraft == c->id && !c->overdraftFrameDone;
}

// Room for the answer of the connection's next statement, 0 for a frame that is answered
// without the database.
qint64 HqServer::answerRoom(const Client* c, const QByteArray& frame) const {
    if (!c->greeted) return 0;
    const QByteArray command = frame.mid(hqproto::kCommandPos, hqproto::kCommandLen);
    if (command == hqproto::kRunStatement) return kChangeAnswerRoom;
    if (command == hqproto::kRunQuery)
        return qMax(m_config.maxFrameBytes, kChangeAnswerRoom) + hqproto::kReplyPayloadPos + 1;
    return 0;
}

bool HqServer::affordAnswer(Client* c, qint64 room) {
    if (room == 0 || m_held + room <= m_config.maxBufferedBytes) return true;
    if (room <= kChangeAnswerRoom && m_reserveUsed + room <= kChangeReserve) {
        c->reserveRoom = room;
        m_reserveUsed += room;
        return true;
    }
    if (m_overdraft == 0) {
        m_overdraft = c->id;
        c->overdraftFrameDone = true;  // it reads no further past the budget
    }
    return m_overdraft == c->id;
}

// The change's room beyond the budget is free again: it was answered, or never ran.
void HqServer::releaseReserve(Client* c) {
    m_reserveUsed -= c->reserveRoom;
    c->reserveRoom = 0;
}

// Its next statement runs once the budget has room for the answer; past max_wait_sec it is
// answered busy instead.
void HqServer::waitForRoom(Client* c) {
    if (c->roomSinceMs == 0) c->roomSinceMs = nowMs();
    if (c->waitingRoom) return;
    c->waitingRoom = true;
    m_roomWaiters.push_back(c->id);
    if (!m_pauseLogged) {
        m_pauseLogged = true;
        serverLog(QStringLiteral("statements wait for room: %1 bytes held, over "
                                 "server/max_buffered_bytes")
                      .arg(m_held));
    }
    if (m_config.maxWaitSec > 0 && !m_roomTimer.isActive())
        m_roomTimer.start(m_config.maxWaitSec * 1000);
}

void HqServer::expireRoomWaiters() {
    const qint64 now = nowMs();
    const qint64 limit = qint64(m_config.maxWaitSec) * 1000;
    qint64 next = -1;
    std::deque<quint64> waiters;
    waiters.swap(m_roomWaiters);
    for (const quint64 id : waiters) {
        Client* c = m_clients.value(id);
        if (!c || !c->waitingRoom) continue;
        if (c->closing || c->frames.isEmpty()) {
            c->waitingRoom = false;
            continue;
        }
        if (now - c->roomSinceMs < limit) {
            m_roomWaiters.push_back(id);
            const qint64 due = c->roomSinceMs + limit - now;
            next = next < 0 ? due : qMin(next, due);
            continue;
        }
        c->waitingRoom = false;
        c->roomSinceMs = 0;
        const QByteArray frame = c->frames.dequeue();
        c->queuedBytes -= frame.size();
        const QString command =
            QString::fromLatin1(frame.mid(hqproto::kCommandPos, hqproto::kCommandLen));
        serverLog(QStringLiteral("#%1 %2 not run, answered busy: no room for its answer in %3 s")
                      .arg(who(c))
                      .arg(command)
                      .arg(m_config.maxWaitSec));
        reply(c, frame.left(hqproto::kTagLen).leftJustified(hqproto::kTagLen, ' '), command,
              kStatusBusy, 0, QStringLiteral("總部忙碌，指令未執行，請稍後再送"));
    }
    if (next >= 0) m_roomTimer.start(int(qMax<qint64>(1, next)));
}

// The connection is gone: nothing of it counts any more.
void HqServer::release(Client* c) {
    c->pending.clear();
    c->frames.clear();
    c->queuedBytes = 0;
    c->statementBytes = 0;
    releaseReserve(c);
    m_held -= c->held;
    c->held = 0;
    c->waitingRoom = false;
    if (c->id == m_overdraft) return passOverdraft();
    if (m_held < m_config.maxBufferedBytes) resumeSoon();
}

// The overdraft is free again: whoever waits longest for it may take it.
void HqServer::passOverdraft() {
    m_overdraft = 0;
    resumeSoon();
}

// Statements waiting for room and connections set aside while the budget was full try again,
// the longest waiting first; while it is still full, the first that can takes the overdraft.
void HqServer::resumePaused() {
    m_resumeQueued = false;
    const bool full = m_held >= m_config.maxBufferedBytes;
    if (full && m_overdraft != 0) return;
    if (!full && m_pauseLogged) {
        m_pauseLogged = false;
        serverLog(QStringLiteral("reading resumed: %1 bytes held").arg(m_held));
    }
    // Statements first: once answered they give back what they hold.
    std::deque<quint64> waiters;
    waiters.swap(m_roomWaiters);
    for (const quint64 id : waiters) {
        Client* c = m_clients.value(id);
        if (!c || !c->waitingRoom) continue;
        c->waitingRoom = false;
        dispatchNext(c);
    }
    std::deque<quint64> paused;
    paused.swap(m_paused);
    for (const quint64 id : paused) {
        Client* c = m_clients.value(id);
        if (!c || !c->paused) continue;
        c->paused = false;
        if (c->socket && !c->closing) onReadyRead(c);
    }
}

void HqServer::dispatchNext(Client* c) {
    while (!c->busy && !c->closing && !c->frames.isEmpty()) {
        // A store's next statement waits until its earlier answers have gone out: answers
        // nobody reads do not pile up here.
        if (!m_shuttingDown && answersUnsent(c)) break;
        if (!m_shuttingDown && !affordAnswer(c, answerRoom(c, c->frames.head()))) {
            waitForRoom(c);
            break;
        }
        const QByteArray frame = c->frames.dequeue();
        c->queuedBytes -= frame.size();
        if (!m_shuttingDown) {
            handleFrame(c, frame);
            if (!c->busy) releaseReserve(c);  // answered without the database
            settle(c);
            continue;
        }
        // Closing: the store hears that its statement did not run, before the close notice.
        const QString command =
            QString::fromLatin1(frame.mid(hqproto::kCommandPos, hqproto::kCommandLen));
        const bool known = command == QLatin1String(hqproto::kRunStatement) ||
                           command == QLatin1String(hqproto::kRunQuery) ||
                           command == QLatin1String(hqproto::kGreeting);
        serverLog(QStringLiteral("#%1 %2 not run: closing").arg(who(c)).arg(printable(command)));
        reply(c, frame.left(hqproto::kTagLen).leftJustified(hqproto::kTagLen, ' '),
              known ? command : QStringLiteral("ERROR "), kStatusClosing, 0,
              QStringLiteral("總部通訊服務程式正在關閉，指令未執行"));
    }
    settle(c);
}

// The greeting's code names the store: looked up by its hash among the stores' codes, or the
// shared code of the move to per-store codes.
void HqServer::greet(Client* c, const QByteArray& tag, const QString& command,
                     const QByteArray& frame) {
    if (blocked(c->address)) {
        serverLog(QStringLiteral("#%1 greeting from %2 refused: address blocked")
                      .arg(who(c))
                      .arg(c->address));
        refuse(c, tag, command, kStatusBadCode, QStringLiteral("連線存取碼錯誤"));
        return;
    }
    const Suspect* s = suspect(c->address, false);
    const int delay = s ? greetingDelayMs(s->failures) : 0;
    if (delay > 0 && !c->greetingDelayed) {
        // Looked at later; the connection waits, holding only its stranger's slot.
        c->greetingDelayed = true;
        c->busy = true;
        const quint64 id = c->id;
        QTimer::singleShot(delay, this, [this, id, frame] {
            Client* c = m_clients.value(id);
            if (!c || c->closing) return;
            c->busy = false;
            handleFrame(c, frame);
            dispatchNext(c);
        });
        return;
    }
    c->greetingDelayed = false;
    // Blanks around the code (a setting written with one) do not make it another code.
    const QByteArray code = frame.mid(hqproto::kRequestPayloadPos).trimmed();
    const QByteArray hash = StoreBook::hashOf(code);
    const QString store = m_book.storeOf(hash);
    bool shared = false;
    if (store.isEmpty()) {
        if (!m_book.loaded() && !m_bookTried) {
            // Judged once the codes have been read (the first reading is under way).
            c->busy = true;
            m_awaitingBook.emplace_back(c->id, frame);
            return;
        }
        // Per-store codes are too long to guess; the lockdown guards the shared one: an
        // address that never greeted is refused without the code being looked at.
        if (lockedOut(c->address)) {
            refuse(c, tag, command, kStatusBadCode, QStringLiteral("連線存取碼錯誤"));
            return;
        }
        const QByteArray sharedCode = CodePage::encode(m_config.sharedCode.trimmed());
        shared = !sharedCode.isEmpty() && sameSecret(code, sharedCode);
        if (!shared && !m_book.loaded()) {
            // Not a wrong code as far as anyone can tell: nothing is counted against it.
            serverLog(QStringLiteral("#%1 greeting from %2 not judged: the store codes could not "
                                     "be read")
                          .arg(who(c))
                          .arg(c->address));
            refuse(c, tag, command, kStatusBusy,
                   QStringLiteral("總部暫時無法確認存取碼，請稍後再試"));
            return;
        }
        if (!shared) {
            greetingFailed(c);
            const Suspect* after = suspect(c->address, false);
            serverLog(QStringLiteral("#%1 greeting from %2 refused: wrong access code (%3 "
                                     "failures, next greetings wait %4 ms)")
                          .arg(who(c))
                          .arg(c->address)
                          .arg(after->failures)
                          .arg(greetingDelayMs(after->failures)));
            refuse(c, tag, command, kStatusBadCode, QStringLiteral("連線存取碼錯誤"));
            return;
        }
    }
    if (c->greeted) {
        // A second greeting on a greeted connection: it stays who it was.
        if (shared != c->shared || store != c->store) {
            serverLog(QStringLiteral("#%1 greeted again as another store, closed").arg(who(c)));
            refuse(c, tag, command, kStatusBadCode, QStringLiteral("連線存取碼錯誤"));
            return;
        }
        reply(c, tag, command, kOk, 0, QString());
        return;
    }
    const QString label = shared ? QStringLiteral("shared code") : store;
    // Shared-code connections count (and take turns) by address, stores by their id.
    const QString key =
        shared ? QStringLiteral("address ") + c->address : QStringLiteral("store ") + store;
    if (m_perStore.value(key) >= m_config.maxConnectionsPerStore) {
        serverLog(QStringLiteral("#%1 %2 refused: %3 connections of it open")
                      .arg(c->id)
                      .arg(shared ? label + QStringLiteral(" from ") + c->address : label)
                      .arg(m_perStore.value(key)));
        refuse(c, tag, command, kStatusBusy, QStringLiteral("總部連線數已滿"));
        return;
    }
    if (m_stores >= m_config.maxClients) {
        serverLog(QStringLiteral("#%1 %2 refused: %3 stores connected")
                      .arg(c->id)
                      .arg(label)
                      .arg(m_stores));
        refuse(c, tag, command, kStatusBusy, QStringLiteral("總部連線數已滿"));
        return;
    }
    c->store = store;
    c->shared = shared;
    c->codeHash = hash;
    c->turnKey = key;
    ++m_perStore[key];
    becomeStore(c);
    greetingSucceeded(c->address);
    reply(c, tag, command, kOk, 0, QString());
    serverLog(QStringLiteral("#%1 greeted from %2").arg(who(c)).arg(c->address));
}

// The stores' codes were read again: a store whose code was revoked or replaced is cut off,
// and greetings that waited for the first reading are judged.
void HqServer::storeCodesRead(bool ok) {
    m_bookTried = true;
    if (ok) {
        const auto clients = m_clients.values();
        for (Client* c : clients) {
            if (!c->greeted || c->shared || c->closing) continue;
            if (m_book.storeOf(c->codeHash) == c->store) continue;
            serverLog(QStringLiteral("#%1 code revoked or replaced: connection ended").arg(who(c)));
            drop(c);
        }
    }
    judgeWaiting(std::exchange(m_awaitingBook, {}));
}

QString HqServer::who(const Client* c) const {
    if (!c->greeted) return QString::number(c->id);
    return QString::number(c->id) + u' ' + (c->shared ? QStringLiteral("shared code") : c->store);
}

void HqServer::handleFrame(Client* c, const QByteArray& frame) {
    const QByteArray tag = frame.left(hqproto::kTagLen).leftJustified(hqproto::kTagLen, ' ');
    if (frame.size() < 12) {
        serverLog(QStringLiteral("#%1 malformed frame of %2 bytes").arg(who(c)).arg(frame.size()));
        if (!c->greeted) {
            refuse(c, tag, QStringLiteral("ERROR "), kStatusNotGreeted,
                   QStringLiteral("連線尚未確認"));
            return;
        }
        reply(c, tag, QStringLiteral("ERROR "), kStatusBadFrame, 0, QStringLiteral("訊框格式錯誤"));
        return;
    }
    const QString command =
        QString::fromLatin1(frame.mid(hqproto::kCommandPos, hqproto::kCommandLen));
    if (command == QLatin1String(hqproto::kGreeting)) return greet(c, tag, command, frame);
    if (!c->greeted) {
        serverLog(QStringLiteral("#%1 %2 before the greeting, closed")
                      .arg(who(c))
                      .arg(printable(command)));
        refuse(c, tag, QStringLiteral("ERROR "), kStatusNotGreeted, QStringLiteral("連線尚未確認"));
        return;
    }
    if (command != QLatin1String(hqproto::kRunStatement) &&
        command != QLatin1String(hqproto::kRunQuery)) {
        serverLog(QStringLiteral("#%1 unknown command %2").arg(who(c)).arg(printable(command)));
        reply(c, tag, QStringLiteral("ERROR "), kStatusUnknown, 0, QStringLiteral("不明的指令"));
        return;
    }
    const QString sql = CodePage::decode(frame.mid(hqproto::kRequestPayloadPos));
    const QString refusal = m_policy.check(sql);
    if (!refusal.isEmpty() && !m_policy.columnsKnown()) {
        // It may be refused only for want of the columns: judged again once they are read.
        loadColumns();
        if (m_columnsLoading) {
            c->busy = true;
            m_awaitingColumns.emplace_back(c->id, frame);
            return;
        }
    }
    if (!refusal.isEmpty()) {
        serverLog(QStringLiteral("#%1 %2 refused: %3: %4")
                      .arg(who(c))
                      .arg(command, refusal, printable(sql)));
        reply(c, tag, command, kStatusRefused, 0, refusal);
        return;
    }
    c->busy = true;
    ++m_inFlight;
    // Held as text until answered, with room for the answer.
    c->statementBytes = sql.size() * qint64(sizeof(QChar)) + answerRoom(c, frame);
    // The time it waited for that room counts against max_wait_sec too.
    const qint64 since = c->roomSinceMs ? c->roomSinceMs : nowMs();
    c->roomSinceMs = 0;
    const quint64 id = c->id;
    // A store that gave up while its statement waited for a connection must not have it
    // applied behind its back.
    auto wanted = [this, id] {
        Client* c = m_clients.value(id);
        return c && !c->closing && !peerGone(c->socket);
    };
    // Stores take turns at the database by store, and run as the store: the shared code as a
    // reader only.
    const QString label = who(c);
    m_pool.submit(
        {command, sql, wanted, c->turnKey, since,
         c->shared ? QStringLiteral("qhq_reader") : QStringLiteral("qhq_store"), c->store},
        [this, id, label, tag, command, sql](const DbResult& r) {
            onResult(id, label, tag, command, sql, r);
        });
}

void HqServer::onResult(quint64 id, const QString& who, const QByteArray& tag,
                        const QString& command, const QString& sql, const DbResult& r) {
    --m_inFlight;
    Client* c = m_clients.value(id);
    if (r.dropped) {
        serverLog(QStringLiteral("#%1 %2 dropped unrun, the store is gone: %3")
                      .arg(who)
                      .arg(command, printable(sql)));
        if (c) drop(c);
        maybeFinishShutdown();
        return;
    }
    // The answer first, the log line after: the store is waiting.
    if (c) {
        c->busy = false;
        c->statementBytes = 0;
        releaseReserve(c);
        if (r.ok)
            replyBytes(c, tag, command, kOk, r.count, r.table);
        else
            reply(c, tag, command, r.busy ? kStatusBusy : kStatusDbError, r.count,
                  r.payload.left(kMaxErrorChars));
        c->idle.start();
    }
    if (r.ok)
        serverLog(QStringLiteral("#%1 %2 ok, %3 rows: %4")
                      .arg(who)
                      .arg(command)
                      .arg(r.count)
                      .arg(printable(sql)));
    else if (r.busy)
        serverLog(QStringLiteral("#%1 %2 not run, answered busy: it waited %3 s for a database "
                                 "connection: %4")
                      .arg(who)
                      .arg(command)
                      .arg(m_config.maxWaitSec)
                      .arg(printable(sql)));
    else
        serverLog(QStringLiteral("#%1 %2 failed: %3: %4")
                      .arg(who)
                      .arg(command, printable(r.payload, 500), printable(sql)));
    if (c)
        dispatchNext(c);
    else
        serverLog(QStringLiteral("#%1 gone before its answer").arg(who));
    maybeFinishShutdown();
}

void HqServer::reply(Client* c, const QByteArray& tag, const QString& name, const QString& status,
                     qint64 count, const QString& payload) {
    if (c->closing || !c->socket) return;
    replyBytes(c, tag, name, status, count, CodePage::encode(payload));
}

void HqServer::replyBytes(Client* c, const QByteArray& tag, const QString& name,
                          const QString& status, qint64 count, QByteArray body) {
    if (c->closing || !c->socket) return;
    body.replace(kEnd, ' ');  // the terminator can never appear inside a frame
    QByteArray frame;
    frame.reserve(hqproto::kReplyPayloadPos + 1 + (body.size() < 4096 ? body.size() : 0));
    frame += tag;
    frame += name.toLatin1().leftJustified(hqproto::kCommandLen, ' ', true);
    frame += status.toLatin1();
    frame +=
        QByteArray::number(qMin<qint64>(count, 999999)).rightJustified(hqproto::kNumberLen, '0');
    if (body.size() < 4096) {
        frame += body;
        frame += kEnd;
        c->socket->write(frame);
    } else {
        // A large table is handed to the socket as it is (shared, not copied).
        c->socket->write(frame);
        c->socket->write(body);
        c->socket->write(QByteArray(1, kEnd));
    }
    // Out now rather than on the next turn of the event loop.
    c->socket->flush();
    // A store that does not read its answers is not allowed to pile them up here.
    if (unsentBytes(c->socket) > 4 * m_config.maxFrameBytes) {
        serverLog(QStringLiteral("#%1 not reading its answers, closed").arg(who(c)));
        c->closing = true;
        c->frames.clear();
        c->queuedBytes = 0;
        QTcpSocket* socket = c->socket;
        QMetaObject::invokeMethod(
            socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
    }
    settle(c);
}

void HqServer::refuse(Client* c, const QByteArray& tag, const QString& name, const QString& status,
                      const QString& payload) {
    reply(c, tag, name, status, 0, payload);
    drop(c);
}

void HqServer::drop(Client* c) {
    if (c->parkedFd >= 0) return closeParked(c, QStringLiteral("closed"));
    if (c->closing) return;
    c->closing = true;
    c->frames.clear();
    c->queuedBytes = 0;
    c->idle.stop();
    c->socket->disconnectFromHost();
    settle(c);
    if (c->id == m_overdraft) passOverdraft();
}

void HqServer::onDisconnected(Client* c) {
    if (!m_clients.remove(c->id)) return;
    forgetStranger(c);
    if (c->greeted) --m_stores;
    if (!c->turnKey.isEmpty()) {
        auto it = m_perStore.find(c->turnKey);
        if (it != m_perStore.end() && --it.value() <= 0) m_perStore.erase(it);
    }
    release(c);
    serverLog(QStringLiteral("#%1 disconnected").arg(who(c)));
    // The caller up the stack may still hold c: free it once control is back in the loop.
    c->closing = true;
    c->idle.stop();
    c->park.stop();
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
    const auto clients = m_clients.values();
    for (Client* c : clients) dispatchNext(c);
    // Statements in flight get a while to finish; then they are cancelled, and a database
    // that does not even answer the cancel is not waited for either.
    QTimer::singleShot(m_config.shutdownWaitSec * 1000, this, [this] {
        if (m_closingSent || m_inFlight == 0) return;
        serverLog(QStringLiteral("shutdown wait over: cancelling %1 statements").arg(m_inFlight));
        m_pool.cancelAll(QStringLiteral("總部通訊服務程式關閉，指令已取消"));
    });
    QTimer::singleShot((m_config.shutdownWaitSec + 10) * 1000, this, [this] {
        if (m_closingSent) return;
        serverLog(QStringLiteral("%1 statements still unanswered, closing anyway").arg(m_inFlight));
        m_inFlight = 0;
        maybeFinishShutdown();
    });
    maybeFinishShutdown();
}

void HqServer::maybeFinishShutdown() {
    if (!m_shuttingDown) return;
    if (m_inFlight == 0 && !m_closingSent) {
        m_closingSent = true;
        const auto clients = m_clients.values();
        for (Client* c : clients) {
            // Not "00": a store reads the first frame after its statement as the answer, and
            // one whose statement crossed this notice must not take it for a success.
            reply(c, QByteArray(hqproto::kTag), QString::fromLatin1(hqproto::kClosing),
                  kStatusClosing, 0, QStringLiteral("總部通訊服務程式關閉"));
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
    for (Client* c : clients) {
        if (c->socket)
            c->socket->abort();
        else
            closeParked(c, QStringLiteral("closed"));
    }
    serverLog(QStringLiteral("stopped"));
    emit finished();
}
