#include "hqlink/server/hqserver.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include "hqlink/server/worker.h"

HqServer::HqServer(const ServerConfig& config, QObject* parent)
    : QObject(parent), m_config(config), m_listener(this) {
    m_listener.setMaxPendingConnections(128);
}

HqServer::~HqServer() {
    stopWorkers();
}

bool HqServer::listen(QString& error) {
    const QHostAddress address(m_config.listenAddress);
    if (address.isNull()) {
        error = QStringLiteral("bad listen address: ") + m_config.listenAddress;
        return false;
    }
    if (!m_listener.listen(address, quint16(m_config.port))) {
        error = m_listener.errorString();
        return false;
    }
    const int count = qMax(1, m_config.dbWorkers);
    for (int i = 0; i < count; ++i) {
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("qhq-worker-%1").arg(i));
        auto worker = std::make_unique<ServerWorker>(m_config, i, m_clientCount);
        worker->moveToThread(thread.get());
        connect(worker.get(), &ServerWorker::finished, this, &HqServer::onWorkerFinished,
                Qt::QueuedConnection);
        thread->start();
        m_threads.push_back(std::move(thread));
        m_workers.push_back(std::move(worker));
    }
    return true;
}

QString HqServer::listenAddress() const {
    return m_listener.serverAddress().toString();
}

void HqServer::onIncoming(qintptr descriptor) {
    if (m_shuttingDown || m_clientCount.load() >= m_config.maxClients) {
        QTcpSocket socket;
        socket.setSocketDescriptor(descriptor);
        serverLog(QStringLiteral("refused %1:%2: %3")
                      .arg(socket.peerAddress().toString())
                      .arg(socket.peerPort())
                      .arg(m_shuttingDown ? QStringLiteral("closing")
                                          : QStringLiteral("too many clients")));
        socket.abort();
        return;
    }
    m_clientCount.fetch_add(1);
    ServerWorker* worker = pickWorker();
    const quint64 id = m_nextId++;
    QMetaObject::invokeMethod(
        worker, [worker, descriptor, id] { worker->adopt(descriptor, id); },
        Qt::QueuedConnection);
}

// A worker that is not inside a statement, with the fewest connections; failing that, the one
// with the fewest connections.
ServerWorker* HqServer::pickWorker() const {
    ServerWorker* best = nullptr;
    bool bestIdle = false;
    for (const auto& w : m_workers) {
        const bool idle = !w->isBusy();
        if (!best || (idle && !bestIdle) ||
            (idle == bestIdle && w->connectionCount() < best->connectionCount())) {
            best = w.get();
            bestIdle = idle;
        }
    }
    return best;
}

void HqServer::shutdown() {
    if (m_shuttingDown) return;
    m_shuttingDown = true;
    int busy = 0;
    for (const auto& w : m_workers) busy += w->isBusy() ? 1 : 0;
    serverLog(QStringLiteral("shutting down: %1 statements in flight, %2 connections")
                  .arg(busy)
                  .arg(m_clientCount.load()));
    m_listener.close();
    if (m_workers.empty()) {
        onWorkerFinished();
        return;
    }
    // Each worker gets to this after the statement it is running.
    for (const auto& w : m_workers) {
        ServerWorker* worker = w.get();
        QMetaObject::invokeMethod(
            worker, [worker] { worker->beginShutdown(); }, Qt::QueuedConnection);
    }
}

void HqServer::onWorkerFinished() {
    if (m_finished || ++m_workersFinished < int(m_workers.size())) return;
    m_finished = true;
    stopWorkers();
    serverLog(QStringLiteral("stopped"));
    emit finished();
}

void HqServer::stopWorkers() {
    for (size_t i = 0; i < m_workers.size(); ++i) {
        ServerWorker* worker = m_workers[i].get();
        if (m_threads[i]->isRunning()) {
            QMetaObject::invokeMethod(
                worker, [worker] { worker->stop(); }, Qt::BlockingQueuedConnection);
            m_threads[i]->quit();
            m_threads[i]->wait();
        }
    }
    m_workers.clear();
    m_threads.clear();
}
