#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QQueue>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "hqlink/server/config.h"
#include "hqlink/server/pgpool.h"
#include "hqlink/server/serverlog.h"
#include "hqlink/server/sqltext.h"
#include "hqlink/server/storebook.h"
#include "hqlink/server/tls.h"

class QTcpSocket;

// The headquarters command server: greets stores, runs their forwarded statements on the
// headquarters database and answers in the link's frame format. One thread does it all; no
// call here waits on a store or on the database.
class HqServer final : public QObject {
    Q_OBJECT
public:
    explicit HqServer(const ServerConfig& config, QObject* parent = nullptr);
    ~HqServer() override;

    // Lets stores encrypt their link (before listen()); see loadServerTls().
    void setTls(const QSslConfiguration& tls) { m_server.setTls(tls); }
    bool listen(QString& error);
    QString listenAddress() const;
    quint16 port() const { return m_server.serverPort(); }
    // Stops accepting, lets statements in flight finish and answers them, sends "TCPCLS" to
    // every connected store and emits finished().
    void shutdown();

Q_SIGNALS:
    void finished();

private:
    struct Client {
        quint64 id = 0;
        QTcpSocket* socket = nullptr;
        QString peer;
        QString address;
        QByteArray pending;
        qsizetype scanned = 0;     // of `pending`, searched for the terminator already
        qint64 strangerBytes = 0;  // received before the greeting
        bool greetingDelayed = false;
        QQueue<QByteArray> frames;
        qint64 queuedBytes = 0;     // of `frames`
        qint64 statementBytes = 0;  // the statement handed to the database, until answered
        // Counted in the server's budget: pending, queued, the statement with room for its
        // answer, answers unsent.
        qint64 held = 0;
        bool paused = false;              // not read until the budget drains
        bool overdraftFrameDone = false;  // finished the frame the overdraft was for
        bool waitingRoom = false;         // its next statement waits for room in the budget
        qint64 roomSinceMs = 0;           // since when (0: it does not wait)
        qint64 reserveRoom = 0;           // its statement's room taken beyond the budget
        bool greeted = false;
        // Who greeted: a store by its own code, or anyone with the shared code (store empty).
        QString store;
        bool shared = false;
        QByteArray codeHash;  // of the store's code, to notice its revocation
        QString turnKey;      // its turns at the database and its count of connections
        bool busy = false;
        bool closing = false;
        QTimer idle;
        // A stranger silent since it connected waits outside the event loop, whose cost grows
        // with every socket it watches; it comes back when it speaks.
        QTimer park;
        int parkedFd = -1;
        bool sniffed = false;  // its first byte told plain from TLS
        bool tls = false;      // it asked for TLS (never parked from then on)
    };

    // What the server remembers of an address whose greetings failed.
    struct Suspect {
        quint64 serial = 0;  // its place in m_suspectOrder
        int failures = 0;
        qint64 firstFailureMs = 0;
        qint64 blockedUntilMs = 0;
        qint64 lastRefusalLogMs = 0;
        int refusedSinceLog = 0;
    };

    // "12 S001": the connection's number and, once greeted, who it is, for its log lines.
    QString who(const Client* c) const;
    void greet(Client* c, const QByteArray& tag, const QString& command, const QByteArray& frame);
    void storeCodesRead(bool ok);
    void loadColumns();
    void columnsLoaded(const DbResult& r);
    void judgeWaiting(const std::vector<std::pair<quint64, QByteArray>>& waiting);
    void onNewConnection();
    bool admit(QTcpSocket* socket, const QString& address, const QString& peer);
    void makeRoomForStranger(const QString& address);
    void becomeStore(Client* c);
    void forgetStranger(Client* c);
    Suspect* suspect(const QString& address, bool create);
    bool blocked(const QString& address);
    void greetingFailed(Client* c);
    bool lockedOut(const QString& address);
    void greetingSucceeded(const QString& address);
    void settle(Client* c);
    void release(Client* c);
    void resumePaused();
    void resumeSoon();
    void passOverdraft();
    bool mayOverdraw(Client* c);
    qint64 answerRoom(const Client* c, const QByteArray& frame) const;
    bool affordAnswer(Client* c, qint64 room);
    void releaseReserve(Client* c);
    void waitForRoom(Client* c);
    void expireRoomWaiters();
    bool answersUnsent(const Client* c) const;
    void watchSocket(Client* c, QTcpSocket* socket);
    void park(Client* c);
    void unpark(Client* c);
    void closeParked(Client* c, const QString& why);
    void onParkedEvents();
    // Plain or TLS, by the connection's first byte; false while it is not to be read on.
    bool sniff(Client* c);
    void onReadyRead(Client* c);
    // Reads the client's socket from the event loop, if it is still there by then.
    void readSoon(quint64 id);
    void onDisconnected(Client* c);
    void handleFrame(Client* c, const QByteArray& frame);
    void dispatchNext(Client* c);
    void onResult(quint64 id, const QString& who, const QByteArray& tag, const QString& command,
                  const QString& sql, const DbResult& r);
    void reply(Client* c, const QByteArray& tag, const QString& name, const QString& status,
               qint64 count, const QString& payload);
    void replyBytes(Client* c, const QByteArray& tag, const QString& name, const QString& status,
                    qint64 count, QByteArray body);
    void refuse(Client* c, const QByteArray& tag, const QString& name, const QString& status,
                const QString& payload);
    void drop(Client* c);
    void maybeFinishShutdown();
    void finishShutdown();

    const ServerConfig m_config;
    LinkServer m_server;
    PgPool m_pool;
    StoreBook m_book;
    std::vector<std::pair<quint64, QByteArray>> m_awaitingBook;  // greetings before the codes
    bool m_bookTried = false;        // the codes' first reading has ended, well or not
    QHash<QString, int> m_perStore;  // greeted connections by turn key
    StatementPolicy m_policy;
    bool m_columnsLoading = false;
    std::vector<std::pair<quint64, QByteArray>> m_awaitingColumns;
    QHash<quint64, Client*> m_clients;
    QMap<quint64, Client*> m_strangers;  // not greeted yet, oldest first
    QHash<QString, int> m_strangersPerAddress;
    int m_stores = 0;  // greeted connections
    QHash<QString, Suspect> m_suspects;
    std::deque<std::pair<QString, quint64>> m_suspectOrder;  // oldest first
    quint64 m_nextSuspectSerial = 1;
    // Failed greetings of all addresses together, and the lockdown they lead to.
    qint64 m_failureWindowMs = 0;
    int m_failuresInWindow = 0;
    qint64 m_lockdownUntilMs = 0;
    qint64 m_lockdownLogMs = 0;
    int m_lockedOutSinceLog = 0;
    QHash<QString, bool> m_trusted;  // addresses that greeted with the right code
    std::deque<QString> m_trustedOrder;
    qint64 m_held = 0;  // bytes of all connections counted in the budget
    std::deque<quint64> m_paused;
    std::deque<quint64> m_roomWaiters;  // connections whose next statement waits for room
    QTimer m_roomTimer;
    qint64 m_reserveUsed = 0;  // changes' room beyond the budget
    bool m_resumeQueued = false;
    bool m_pauseLogged = false;
    // The one connection that may go past the budget (see mayOverdraw()).
    quint64 m_overdraft = 0;
    QList<QPair<QHostAddress, int>> m_allow;
    int m_parkFd = -1;  // epoll set of parked strangers
    std::unique_ptr<QSocketNotifier> m_parkNotifier;
    quint64 m_nextId = 1;
    int m_inFlight = 0;
    bool m_shuttingDown = false;
    bool m_closingSent = false;
    bool m_finished = false;
};
