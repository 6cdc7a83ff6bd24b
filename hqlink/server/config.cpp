#include "hqlink/server/config.h"

#include <QFileInfo>
#include <QSettings>

namespace {

const char* const kDefaultConfig = "/etc/qhq-server/qhq-server.conf";

bool toInt(const QString& text, int lo, qint64 hi, qint64& out) {
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok || v < lo || v > hi) return false;
    out = v;
    return true;
}

struct Key {
    const char* file;  // group/key in the configuration file
    const char* env;   // environment variable
    enum Kind { Text, Int } kind;
    qint64 lo, hi;
};

}  // namespace

QString ServerConfig::usage() {
    return QStringLiteral(
        "usage: qhq-server [--config FILE] [--listen ADDRESS] [--port PORT]\n"
        "  FILE defaults to $QHQ_CONFIG, else /etc/qhq-server/qhq-server.conf when present.\n"
        "  PORT 0 picks a free port; the chosen address and port are printed on stdout.\n");
}

bool ServerConfig::load(const QStringList& args, QString& error, bool& helpOnly) {
    helpOnly = false;
    QString listenArg, portArg;
    configFile = qEnvironmentVariable("QHQ_CONFIG");
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        auto next = [&](QString& into) {
            if (i + 1 >= args.size()) return false;
            into = args.at(++i);
            return true;
        };
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            helpOnly = true;
            return true;
        } else if (a == QLatin1String("--config")) {
            if (!next(configFile)) return error = QStringLiteral("--config needs a file"), false;
        } else if (a == QLatin1String("--listen")) {
            if (!next(listenArg)) return error = QStringLiteral("--listen needs an address"), false;
        } else if (a == QLatin1String("--port")) {
            if (!next(portArg)) return error = QStringLiteral("--port needs a number"), false;
        } else {
            error = QStringLiteral("unknown option: ") + a;
            return false;
        }
    }
    if (configFile.isEmpty() && QFileInfo::exists(QLatin1String(kDefaultConfig)))
        configFile = QLatin1String(kDefaultConfig);
    if (!configFile.isEmpty() && !QFileInfo(configFile).isReadable()) {
        error = QStringLiteral("cannot read configuration file ") + configFile;
        return false;
    }

    struct Binding {
        Key key;
        QString* text;
        qint64* number;
    };
    qint64 port64 = port, frame = maxFrameBytes, idle = idleTimeoutSec, clients = maxClients,
           queued = maxQueuedFrames, workers = dbWorkers, dbPort64 = dbPort;
    const Binding bindings[] = {
        {{"server/listen", "QHQ_LISTEN", Key::Text, 0, 0}, &listenAddress, nullptr},
        {{"server/port", "QHQ_PORT", Key::Int, 0, 65535}, nullptr, &port64},
        {{"server/access_code", "QHQ_ACCESS_CODE", Key::Text, 0, 0}, &accessCode, nullptr},
        {{"server/max_frame_bytes", "QHQ_MAX_FRAME_BYTES", Key::Int, 64, 256LL << 20},
         nullptr,
         &frame},
        {{"server/idle_timeout_sec", "QHQ_IDLE_TIMEOUT_SEC", Key::Int, 1, 86400}, nullptr, &idle},
        {{"server/max_clients", "QHQ_MAX_CLIENTS", Key::Int, 1, 100000}, nullptr, &clients},
        {{"server/max_queued_frames", "QHQ_MAX_QUEUED_FRAMES", Key::Int, 1, 10000},
         nullptr,
         &queued},
        {{"server/db_workers", "QHQ_DB_WORKERS", Key::Int, 1, 256}, nullptr, &workers},
        {{"database/host", "QHQ_DB_HOST", Key::Text, 0, 0}, &dbHost, nullptr},
        {{"database/port", "QHQ_DB_PORT", Key::Int, 1, 65535}, nullptr, &dbPort64},
        {{"database/name", "QHQ_DB_NAME", Key::Text, 0, 0}, &dbName, nullptr},
        {{"database/user", "QHQ_DB_USER", Key::Text, 0, 0}, &dbUser, nullptr},
        {{"database/password", "QHQ_DB_PASSWORD", Key::Text, 0, 0}, &dbPassword, nullptr},
        {{"database/options", "QHQ_DB_OPTIONS", Key::Text, 0, 0}, &dbOptions, nullptr},
        {{"log/file", "QHQ_LOG_FILE", Key::Text, 0, 0}, &logFile, nullptr},
    };

    auto apply = [&](const Binding& b, const QString& value, const QString& where) {
        if (b.key.kind == Key::Text) {
            *b.text = value;
            return true;
        }
        if (toInt(value, int(b.key.lo), b.key.hi, *b.number)) return true;
        error = QStringLiteral("bad value for %1 (%2)").arg(QLatin1String(b.key.file), where);
        return false;
    };

    if (!configFile.isEmpty()) {
        QSettings file(configFile, QSettings::IniFormat);
        for (const Binding& b : bindings) {
            const QString k = QLatin1String(b.key.file);
            if (file.contains(k) && !apply(b, file.value(k).toString(), configFile)) return false;
        }
    }
    for (const Binding& b : bindings) {
        if (qEnvironmentVariableIsSet(b.key.env) &&
            !apply(b, qEnvironmentVariable(b.key.env), QLatin1String(b.key.env)))
            return false;
    }
    if (!listenArg.isEmpty()) listenAddress = listenArg;
    if (!portArg.isEmpty() && !toInt(portArg, 0, 65535, port64)) {
        error = QStringLiteral("bad --port ") + portArg;
        return false;
    }
    if (accessCode.isEmpty()) {
        error = QStringLiteral("the access code must not be empty");
        return false;
    }
    port = int(port64);
    maxFrameBytes = frame;
    idleTimeoutSec = int(idle);
    maxClients = int(clients);
    maxQueuedFrames = int(queued);
    dbWorkers = int(workers);
    dbPort = int(dbPort64);
    return true;
}
