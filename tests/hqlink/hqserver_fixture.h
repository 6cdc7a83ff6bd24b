#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "tests/support/testsupport.h"

namespace testsupport {

struct HqServerOptions {
    QString sharedCode;  // empty: none (left to the server's file)
    // The store program's default code (which the server no longer takes from anyone) made
    // the own code of a store "DEFAULT" in the database, for tests of the store program that
    // set no code of their own.
    bool defaultCodeStore = true;
    qint64 maxFrameBytes = 0;    // 0: the server's default
    int idleTimeoutSec = 0;      // 0: the server's default
    int dbWorkers = 0;           // 0: the server's default
    QString dbOptions;           // extra database connection options
    QMap<QString, QString> env;  // further settings, by environment variable
    QString executable;          // another build of the server (benchmarks)
    quint16 port = 0;            // 0: a free one (a restart passes the one it had)
};

// The real qhq-server as a child process on a free loopback port, working on one
// PostgreSQL database. Its log (standard error) goes to a file that tests can read.
class HqServerProcess final {
public:
    HqServerProcess() = default;
    ~HqServerProcess();
    HqServerProcess(const HqServerProcess&) = delete;
    HqServerProcess& operator=(const HqServerProcess&) = delete;

    // Starts the server and waits until it listens; false with error() otherwise.
    bool start(const PgServer& pg, const QString& database, const HqServerOptions& options = {});
    // SIGTERM, then waits for the exit; gives the exit code (-1 when it had to be killed).
    int stop();
    // SIGTERM without waiting.
    void terminate();
    bool isRunning() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QString portText() const { return QString::number(m_port); }
    qint64 pid() const;
    QString log() const;
    QString error() const { return m_error; }

    static QString executable();

private:
    std::unique_ptr<QProcess> m_process;
    std::unique_ptr<QTemporaryDir> m_dir;
    quint16 m_port = 0;
    QString m_error;
};

// A store's own code on `database` (default S001), made with `qhq-server stores add` the first
// time it is asked for and remembered per database and store. A database not made by setup.sql
// first gets the table of codes and the roles the server runs statements as: qhq_store with
// every right on its tables, qhq_reader with reading.
QString storeCode(const PgServer& pg, const QString& database,
                  const QString& store = QStringLiteral("S001"));
// The table of codes and the roles alone (and, given `defaultCode`, that code as store
// DEFAULT's); nothing in a database made by setup.sql but the code. Throws on failure.
void prepareStoreCodes(const PgServer& pg, const QString& database,
                       const QString& defaultCode = {});

// One of the server's own commands (`conflicts`, `report`) as a child process, with the
// database settings in its environment only (none of the caller's QHQ_* settings).
struct CommandOutput {
    int exitCode = -1;  // -1: it did not finish
    QByteArray bytes;   // standard output as written
    QString out, err;
};
CommandOutput runServerCommand(const QStringList& args, const PgServer& pg, const QString& database,
                               const QString& user, const QString& password,
                               const QString& dbPort = {});

}  // namespace testsupport
