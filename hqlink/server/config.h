#pragma once

#include <QString>
#include <QStringList>

#include "hqlink/protocol.h"

// Settings of the command server: built-in defaults, then the configuration file, then the
// environment, then the command line.
struct ServerConfig {
    QString listenAddress = QStringLiteral("127.0.0.1");
    int port = hqproto::kDefaultPort;  // 0: any free port (printed on standard output)
    // A code every store may greet with, for the move to per-store codes; statements greeted
    // with it may read but not change. Empty: off.
    QString sharedCode;
    qint64 maxFrameBytes = hqproto::kMaxFrameBytes;
    int idleTimeoutSec = 120;
    int maxClients = 1000;
    // Greeted connections of one store at once (shared-code connections: of one address).
    int maxConnectionsPerStore = 20;
    int maxQueuedFrames = 16;
    int dbWorkers = 4;  // database connections
    // Database connections one store may hold at once; 0: all but one.
    int dbWorkersPerStore = 0;
    // Frames received, statements with room for their answers and answers not yet sent,
    // across all connections; past it the server stops reading and starting statements until
    // it drains.
    qint64 maxBufferedBytes = 64LL << 20;
    int statementTimeoutSec = 30;  // 0: no limit
    // A statement that waited this long for a database connection (or for room for its
    // answer) is answered busy, not run (0: it waits as long as it takes).
    int maxWaitSec = 5;
    int shutdownWaitSec = 30;

    // Connections that have not greeted yet.
    int greetingTimeoutSec = 10;
    qint64 preGreetingBytes = 4096;
    int maxStrangers = 4096;
    int maxStrangersPerAddress = 2048;
    int failuresBeforeBlock = 10;
    int blockSec = 600;
    // Failed greetings from all addresses together within blockSec past which only addresses
    // that greeted before are heard, for blockSec.
    int failuresBeforeLockdown = 100;
    QStringList allow;  // networks ("10.1.0.0/16"); empty: everyone

    // What stores may run.
    QStringList policyStatements{QStringLiteral("select"), QStringLiteral("insert"),
                                 QStringLiteral("update"), QStringLiteral("delete")};
    QStringList policyWriteTables{QStringLiteral("tk_i")};
    QStringList policyReadTables{QStringLiteral("tk_i"), QStringLiteral("xxparam"),
                                 QStringLiteral("xxcode"), QStringLiteral("xxaplog"),
                                 QStringLiteral("store")};
    QStringList policyFunctions = defaultFunctions();
    static QStringList defaultFunctions();

    QString dbHost = QStringLiteral("127.0.0.1");
    int dbPort = 5432;
    QString dbName = QStringLiteral("QHQ");
    QString dbUser = QStringLiteral("ZUVA");
    QString dbPassword;
    QString dbOptions;

    // TLS: the server's certificate and key (PEM files); with them stores may encrypt their
    // link, and with `tlsRequired` they must.
    QString tlsCertificate;
    QString tlsKey;
    bool tlsRequired = false;

    QString logFile;
    QString configFile;
    // Said once in the log at start (an old setting read under its new name).
    QStringList warnings;

    // Fills the config; false with a message in `error` on a bad value or option.
    bool load(const QStringList& args, QString& error, bool& helpOnly);
    // The database connections one store may hold at once.
    int workersPerStore() const;
    static QString usage();
};
