#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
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
    // Whose turn it is: waiting jobs take turns by key (the store, or for the shared code its
    // address), and one key holds no more connections at once than its share.
    QString key;
    qint64 sinceMs = 0;  // waiting since (milliseconds since the epoch); 0: from submit()
    // The database role the statement runs as, and the store it comes from (the session's
    // qhq.store_id); no role: the server's own query, as its login.
    QString role;
    QString storeId;
};

struct DbResult {
    bool ok = false;
    bool dropped = false;  // never sent: nobody wanted it any more
    bool busy = false;     // never sent: it waited server/max_wait_sec for a connection
    qint64 count = 0;      // rows affected or returned
    QByteArray table;      // a query's table, in the stores' code page
    QString payload;       // the database's error text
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

    using Waiting = std::pair<DbJob, Done>;
    struct Lane {
        std::deque<Waiting> jobs;
        int running = 0;
    };

    void pump();
    void expireWaiting();
    bool takeNext(Waiting& next);
    void endTurn(Link& link);
    void open(Link& link);
    void onConnectEvent(Link& link);
    void start(Link& link, DbJob job, Done done);
    void onSocketEvent(Link& link, bool writable);
    void readResults(Link& link);
    void answer(Link& link);
    void finish(Link& link, DbResult result);
    void tooLarge(Link& link);
    bool appendCell(QByteArray& table, char separator, const struct pg_result* res, int row,
                    int col, unsigned int type) const;
    void failFirstWaiting(const QString& error);
    void close(Link& link);
    void watch(Link& link, bool read, bool write);
    bool stillAlive(Link& link);
    void cancel(Link& link);
    void onRunTimeout(Link& link);

    const ServerConfig m_config;
    std::vector<std::unique_ptr<Link>> m_links;
    QHash<QString, Lane> m_lanes;
    std::deque<QString> m_turns;  // keys with jobs waiting, next turn first
    size_t m_waiting = 0;
    QTimer* m_waitTimer = nullptr;  // the next waiting job to run out of time
    bool m_asciiAsIs = false;       // the stores' code page writes ASCII as it is
};
