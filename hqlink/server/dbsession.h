#pragma once

#include <QString>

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

// One database connection, used only by the thread that created the session.
class DbSession final {
public:
    DbSession(const ServerConfig& config, const QString& connectionName);
    ~DbSession();
    DbSession(const DbSession&) = delete;
    DbSession& operator=(const DbSession&) = delete;

    DbResult run(const DbJob& job);

private:
    const ServerConfig m_config;
    const QString m_name;
};
