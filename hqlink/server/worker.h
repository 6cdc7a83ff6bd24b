#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QQueue>
#include <QTimer>
#include <atomic>
#include <memory>

#include "hqlink/server/config.h"
#include "hqlink/server/dbsession.h"

class QTcpSocket;

// Serves the connections handed to it on its own thread, with its own database connection:
// a forwarded statement is read, run and answered without crossing threads. The accepting
// thread hands new connections to a worker that is not running a statement, so one slow
// statement holds up only the connections already on its worker.
class ServerWorker final : public QObject {
    Q_OBJECT
public:
    ServerWorker(const ServerConfig& config, int index, std::atomic<int>& clientCount);
    ~ServerWorker() override;

    // Readable from any thread, for placing new connections.
    bool isBusy() const { return m_busy.load(std::memory_order_relaxed); }
    int connectionCount() const { return m_connections.load(std::memory_order_relaxed); }

    // The following run on the worker's thread.
    void adopt(qintptr descriptor, quint64 id);
    // Work in flight is done by the time this runs: announce the close to every connection and
    // emit finished() once they are gone (or after a grace period).
    void beginShutdown();
    // Drops whatever is left and closes the database connection.
    void stop();

Q_SIGNALS:
    void finished();

private:
    struct Client {
        quint64 id = 0;
        QTcpSocket* socket = nullptr;
        QByteArray pending;
        QQueue<QByteArray> frames;
        bool greeted = false;
        bool closing = false;
        bool resumePosted = false;
        QTimer idle;
    };

    void onReadyRead(Client* c);
    void onDisconnected(Client* c);
    void dispatchNext(Client* c);
    void handleFrame(Client* c, const QByteArray& frame);
    void reply(Client* c, const QByteArray& tag, const QString& name, const QString& status,
               qint64 count, const QString& payload);
    void refuse(Client* c, const QByteArray& tag, const QString& name, const QString& status,
                const QString& payload);
    void drop(Client* c);
    void maybeFinished();
    DbSession& db();

    const ServerConfig m_config;
    const int m_index;
    std::atomic<int>& m_clientCount;
    std::atomic<bool> m_busy{false};
    std::atomic<int> m_connections{0};
    std::unique_ptr<DbSession> m_db;
    QHash<quint64, Client*> m_clients;
    bool m_shuttingDown = false;
    bool m_finishedSent = false;
};
