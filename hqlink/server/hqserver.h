#pragma once

#include <QObject>
#include <QTcpServer>
#include <atomic>
#include <memory>
#include <vector>

#include "hqlink/server/config.h"
#include "hqlink/server/serverlog.h"

class QThread;
class ServerWorker;

// The headquarters command server: greets stores, runs their forwarded statements on the
// headquarters database and answers in the link's frame format. This thread only accepts;
// each connection is served by one of the workers.
class HqServer final : public QObject {
    Q_OBJECT
public:
    explicit HqServer(const ServerConfig& config, QObject* parent = nullptr);
    ~HqServer() override;

    bool listen(QString& error);
    QString listenAddress() const;
    quint16 port() const { return m_listener.serverPort(); }
    // Stops accepting, lets statements in flight finish and answers them, sends "TCPCLS" to
    // every connected store and emits finished().
    void shutdown();

Q_SIGNALS:
    void finished();

private:
    class Listener final : public QTcpServer {
    public:
        explicit Listener(HqServer* owner) : m_owner(owner) {}

    protected:
        void incomingConnection(qintptr descriptor) override { m_owner->onIncoming(descriptor); }

    private:
        HqServer* m_owner;
    };

    void onIncoming(qintptr descriptor);
    ServerWorker* pickWorker() const;
    void onWorkerFinished();
    void stopWorkers();

    const ServerConfig m_config;
    Listener m_listener;
    std::vector<std::unique_ptr<QThread>> m_threads;
    std::vector<std::unique_ptr<ServerWorker>> m_workers;
    std::atomic<int> m_clientCount{0};
    quint64 m_nextId = 1;
    int m_workersFinished = 0;
    bool m_shuttingDown = false;
    bool m_finished = false;
};
