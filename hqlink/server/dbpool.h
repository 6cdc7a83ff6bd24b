#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hqlink/server/config.h"

struct DbJob {
    QString command;  // "SERVER" or "SELECT"
    QString sql;
};

struct DbResult {
    bool ok = false;
    qint64 count = 0;  // rows affected or returned
    QString payload;   // the table, or the database's error text
};

// Runs statements on a few worker threads, each with its own database connection, so the
// network side never waits for the database.
class DbPool final {
public:
    using Done = std::function<void(const DbResult&)>;

    DbPool(const ServerConfig& config);
    ~DbPool();
    void start();
    // `done` runs on a worker thread.
    void submit(DbJob job, Done done);
    // Finishes the queued jobs, then stops the workers.
    void stop();

private:
    void workerMain(int index);
    DbResult run(const QString& connectionName, const DbJob& job);

    const ServerConfig m_config;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::pair<DbJob, Done>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
