#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "hqlink/server/config.h"

struct DbJob {
    QString command;  // "SERVER" or "SELECT"
    QString sql;
    // Asked just before the statement is sent; false drops the job unrun (its store is gone).
    std::function<bool()> wanted;
};

struct DbResult {
    bool ok = false;
    bool dropped = false;  // never sent: nobody wanted it any more
    qint64 count = 0;      // rows affected or returned
    QString payload;       // the table, or the database's error text
};

// A few PostgreSQL connections driven by the event loop of the thread that owns the pool.
// Nothing here waits on the database, so the thread that serves the stores also runs their
// statements: a forwarded change costs no hop between threads, and a slow statement only
// occupies its own connection.
class PgPool final : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const DbResult&)>;

    explicit PgPool(const ServerConfig& config, QObject* parent = nullptr);
    ~PgPool() override;

    // Runs the job on the first free connection, opening one when needed. `done` runs on this
    // thread, possibly before submit() returns (a refused text, a database that cannot be
    // reached).
    void submit(DbJob job, Done done);
    // Fails the jobs still waiting with `reason` and asks the database to cancel the running
    // ones (they then end with the database's text).
    void cancelAll(const QString& reason);
    int running() const;

private:
    struct Link;

    void pump();
    void open(Link& link);
    void onConnectEvent(Link& link);
    void start(Link& link, DbJob job, Done done);
    void onSocketEvent(Link& link, bool writable);
    void readResults(Link& link);
    void answer(Link& link);
    void finish(Link& link, DbResult result);
    void failFirstWaiting(const QString& error);
    void close(Link& link);
    void watch(Link& link, bool read, bool write);
    bool stillAlive(Link& link);
    void cancel(Link& link);
    void onRunTimeout(Link& link);

    const ServerConfig m_config;
    std::vector<std::unique_ptr<Link>> m_links;
    std::deque<std::pair<DbJob, Done>> m_queue;
};
