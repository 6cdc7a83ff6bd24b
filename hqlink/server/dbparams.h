#pragma once

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

#include "hqlink/server/config.h"

// libpq's connection parameters for the headquarters database, as the server's settings give
// them: its own, then the extra options of database/options ("key=value" pairs separated by ";"
// or blanks), which win; their "options" are added after `startupOptions`.
class DbParams {
public:
    // False with libpq's reason in `error` when the extra options cannot be read.
    bool build(const ServerConfig& config, const QByteArray& applicationName,
               const QString& startupOptions, QString& error);
    // Null-terminated arrays for PQconnectdbParams / PQconnectStartParams; valid while this
    // object lives unchanged.
    const char* const* keys() const { return m_keys.data(); }
    const char* const* values() const { return m_values.data(); }

private:
    std::vector<std::pair<QByteArray, QByteArray>> m_params;
    std::vector<const char*> m_keys, m_values;
};
