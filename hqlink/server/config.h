#pragma once

#include <QString>
#include <QStringList>

// Settings of the command server: built-in defaults, then the configuration file, then the
// environment, then the command line.
struct ServerConfig {
    QString listenAddress = QStringLiteral("127.0.0.1");
    int port = 3504;  // 0: any free port (printed on standard output)
    QString accessCode = QStringLiteral("6093");
    qint64 maxFrameBytes = 4 * 1024 * 1024;
    int idleTimeoutSec = 120;
    int maxClients = 1000;
    int maxQueuedFrames = 16;
    int dbWorkers = 4;  // database connections

    QString dbHost = QStringLiteral("127.0.0.1");
    int dbPort = 5432;
    QString dbName = QStringLiteral("QHQ");
    QString dbUser = QStringLiteral("ZUVA");
    QString dbPassword;
    QString dbOptions;

    QString logFile;
    QString configFile;

    // Fills the config; false with a message in `error` on a bad value or option.
    bool load(const QStringList& args, QString& error, bool& helpOnly);
    static QString usage();
};
