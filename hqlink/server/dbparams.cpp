/*
 * Builds libpq's connection arrays from the server settings. The fixed parameters are set first.
 * The extra options, parsed by libpq, then replace matching keys or are appended, and their
 * "options" value is joined after the existing one. keys() and values() point into m_params' byte
 * arrays.
 */
#include "hqlink/server/dbparams.h"

#include <libpq-fe.h>

#include <algorithm>

bool DbParams::build(const ServerConfig& config, const QByteArray& applicationName,
                     const QString& startupOptions, QString& error) {
    m_params = {
        {"host", config.dbHost.toUtf8()},         {"port", QByteArray::number(config.dbPort)},
        {"dbname", config.dbName.toUtf8()},       {"user", config.dbUser.toUtf8()},
        {"password", config.dbPassword.toUtf8()}, {"client_encoding", "UTF8"},
        {"application_name", applicationName},    {"options", startupOptions.toUtf8()}};
    // Semicolons become blanks, so "a=1;b=2" reads in libpq's blank-separated form.
    const QByteArray extra = config.dbOptions.toUtf8().replace(';', ' ');
    if (!extra.trimmed().isEmpty()) {
        char* parseError = nullptr;
        PQconninfoOption* parsed = PQconninfoParse(extra.constData(), &parseError);
        if (!parsed) {
            error = QStringLiteral("bad database options: ") +
                    QString::fromUtf8(parseError ? parseError : "").trimmed();
            PQfreemem(parseError);
            return false;
        }
        // The parsed list ends at a null keyword; entries the text did not set have no val and are
        // skipped.
        for (PQconninfoOption* o = parsed; o->keyword; ++o) {
            if (!o->val) continue;
            const QByteArray key(o->keyword);
            auto it = std::find_if(m_params.begin(), m_params.end(),
                                   [&](const auto& p) { return p.first == key; });
            if (it == m_params.end())
                m_params.emplace_back(key, QByteArray(o->val));
            else if (key == "options")
                it->second += ' ' + QByteArray(o->val);
            else
                it->second = o->val;
        }
        PQconninfoFree(parsed);
    }
    // Filled only after m_params is final: any later change to m_params would leave these pointers
    // dangling.
    m_keys.clear();
    m_values.clear();
    for (const auto& [k, v] : m_params) {
        m_keys.push_back(k.constData());
        m_values.push_back(v.constData());
    }
    // The null ends each array, as PQconnectdbParams expects.
    m_keys.push_back(nullptr);
    m_values.push_back(nullptr);
    return true;
}
