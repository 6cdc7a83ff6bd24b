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
#include <memory>

#include "hqlink/server/config.h"
#include "hqlink/server/pgpool.h"
#include "hqlink/server/serverlog.h"
#include "hqlink/server/sqltext.h"

class QTcpSocket;

// The headquarters command server: greets stores, runs their forwarded statements on the
// headquarters database and answers in the link's frame format. One thread does it all; no
// call here waits on a store or on the database.
class HqServer final : public QObject {
    Q_OBJECT
public:
    explicit HqServer(const ServerConfig& config, QObject* parent = nullptr);
    ~HqServer() override;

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
        qint64 strangerBytes = 0;  // received before the greeting
        bool greetingDelayed = false;
        QQueue<QByteArray> frames;
        bool greeted = false;
        bool busy = false;
        bool closing = false;
        QTimer idle;
        // A stranger silent since it connected waits outside the event loop, whose cost grows
        // with every socket it watches; it comes back when it speaks.
        QTimer park;
        int parkedFd = -1;
    };

    // What the server remembers of an address whose greetings failed.
    struct Suspect {
        int failures = 0;
        qint64 firstFailureMs = 0;
        qint64 blockedUntilMs = 0;
        qint64 lastRefusalLogMs = 0;
        int refusedSinceLog = 0;
    };

    void onNewConnection();
    bool admit(QTcpSocket* socket, const QString& address, const QString& peer);
    void makeRoomForStranger(const QString& address);
    void becomeStore(Client* c);
    void forgetStranger(Client* c);
    Suspect* suspect(const QString& address, bool create);
    bool blocked(const QString& address);
    void greetingFailed(Client* c);
    void watchSocket(Client* c, QTcpSocket* socket);
    void park(Client* c);
    void unpark(Client* c);
    void closeParked(Client* c, const QString& why);
    void onParkedEvents();
    void onReadyRead(Client* c);
    void onDisconnected(Client* c);
    void handleFrame(Client* c, const QByteArray& frame);
    void dispatchNext(Client* c);
    void onResult(quint64 id, const QByteArray& tag, const QString& command, const QString& sql,
                  const DbResult& r);
    void reply(Client* c, const QByteArray& tag, const QString& name, const QString& status,
               qint64 count, const QString& payload);
    void refuse(Client* c, const QByteArray& tag, const QString& name, const QString& status,
                const QString& payload);
    void drop(Client* c);
    void maybeFinishShutdown();
    void finishShutdown();

    const ServerConfig m_config;
    QTcpServer m_server;
    PgPool m_pool;
    StatementPolicy m_policy;
    QHash<quint64, Client*> m_clients;
    QMap<quint64, Client*> m_strangers;  // not greeted yet, oldest first
    QHash<QString, int> m_strangersPerAddress;
    int m_stores = 0;  // greeted connections
    QHash<QString, Suspect> m_suspects;
    QList<QPair<QHostAddress, int>> m_allow;
    int m_parkFd = -1;  // epoll set of parked strangers
    std::unique_ptr<QSocketNotifier> m_parkNotifier;
    quint64 m_nextId = 1;
    int m_inFlight = 0;
    bool m_shuttingDown = false;
    bool m_closingSent = false;
    bool m_finished = false;
};
