/*
 * Runs a throwaway PostgreSQL cluster in a temporary folder, so tests can stop and restart the
 * server under an open connection. start must come first: it picks the binaries, initializes a
 * UTF8 cluster with trust authentication, takes a free local port and starts the server. restart,
 * stop, startAgain and restartInBackground then all call pg_ctl with the same data folder, log
 * file and wait flag. Under root, each command runs as postgres through runuser. Failures are kept
 * in error(), and the destructor stops a server that start brought up.
 */
#pragma once

// A PostgreSQL server of the test's own, to be stopped and restarted under a connection.

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

class PrivatePg {
public:
    // Stops only a server that start brought up, using immediate mode so teardown does not wait
    // for client sessions to end.
    ~PrivatePg() {
        if (m_started)
            pgCtl({QStringLiteral("-m"), QStringLiteral("immediate"), QStringLiteral("stop")});
    }

    QString error() const { return m_error; }

    bool start() {
        // The loop keeps overwriting m_bin, so of the listed version folders that contain initdb,
        // the last one in the listing wins.
        const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql"))
                                         .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& v : versions)
            if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/initdb").arg(v)))
                m_bin = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(v);
        if (m_bin.isEmpty()) return fail(QStringLiteral("no PostgreSQL binaries"));
        if (!m_dir.isValid()) return fail(QStringLiteral("no temporary folder"));
        // PostgreSQL refuses to run as root, so the folder is handed to postgres, and launch runs
        // every command as that user.
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw || ::chown(qPrintable(m_dir.path()), pw->pw_uid, pw->pw_gid) != 0)
                return fail(QStringLiteral("cannot hand the folder to postgres"));
        }
        // Trust authentication accepts any password, which is why connectionText can pass
        // PWD=unused; -U postgres matches its UID.
        if (!run(m_bin + QStringLiteral("/initdb"),
                 {QStringLiteral("-D"), data(), QStringLiteral("-U"), QStringLiteral("postgres"),
                  QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"),
                  QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8")}))
            return false;
        // Port 0 lets the system choose a free local port. The probe is closed right away so the
        // server can bind that port.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) return fail(QStringLiteral("no free port"));
        m_port = probe.serverPort();
        probe.close();
        // m_started is set only when the first start succeeds, so the destructor never tries to
        // stop a cluster that never ran.
        m_started = startAgain();
        return m_started;
    }
    bool restart() {
        return pgCtl({QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("restart")});
    }
    // A fast restart that runs while the caller goes on; wait on `p` for its end.
    void restartInBackground(QProcess& p) {
        // Unlike run, this returns without waiting, and failures are not recorded in m_error; the
        // caller checks p.
        launch(p, m_bin + QStringLiteral("/pg_ctl"),
               ctlArgs({QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("restart")}));
    }
    bool stop() {
        return pgCtl({QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("stop")});
    }
    // Reuses the port chosen by start, so a connection text made before a stop reaches the server
    // again afterwards. -k puts the Unix socket in the temporary folder, and fsync is off to speed
    // up tests.
    bool startAgain() {
        return pgCtl({QStringLiteral("-o"),
                      QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off")
                          .arg(m_port)
                          .arg(m_dir.path()),
                      QStringLiteral("start")});
    }

    // The first arg fills %1 with the port and the second fills %2 with the database, matching the
    // text's placeholders.
    QString connectionText(const QString& database = QStringLiteral("postgres")) const {
        return QStringLiteral(
                   "DRIVER={PostgreSQL Unicode};DATABASE=%2;SERVER=127.0.0.1;PORT=%1;UID="
                   "postgres;PWD=unused")
            .arg(m_port)
            .arg(database);
    }

private:
    QString data() const { return m_dir.filePath(QStringLiteral("data")); }

    bool fail(const QString& why) {
        m_error = why;
        return false;
    }

    bool pgCtl(const QStringList& args) {
        return run(m_bin + QStringLiteral("/pg_ctl"), ctlArgs(args));
    }

    static void launch(QProcess& p, const QString& program, const QStringList& args) {
        if (::geteuid() == 0)
            p.start(QStringLiteral("runuser"),
                    QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                QStringLiteral("--"), program} +
                        args);
        else
            p.start(program, args);
    }

    // -w makes pg_ctl wait until the start, stop or restart has completed, and -l sends server
    // output to server.log in the folder.
    QStringList ctlArgs(const QStringList& args) const {
        return QStringList{QStringLiteral("-D"), data(), QStringLiteral("-l"),
                           m_dir.filePath(QStringLiteral("server.log")), QStringLiteral("-w")} +
               args;
    }

    // Waits up to 60 seconds. A timeout, crash or nonzero exit stores the program path plus its
    // stderr and stdout in m_error and returns false.
    bool run(const QString& program, const QStringList& args) {
        QProcess p;
        launch(p, program, args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0)
            return fail(
                program + QStringLiteral(": ") +
                QString::fromLocal8Bit(p.readAllStandardError() + p.readAllStandardOutput()));
        return true;
    }

    QTemporaryDir m_dir;
    QString m_bin;
    quint16 m_port = 0;
    bool m_started = false;
    QString m_error;
};


// Starts `server` (a PrivatePg) or skips the test; under CI, where PostgreSQL is there, a
// failure to start fails it.
#define QV_START_PRIVATE_PG(server)                                                          \
    do {                                                                                     \
        if (!(server).start()) {                                                             \
            if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << (server).error().toStdString(); \
            GTEST_SKIP() << "cannot start a PostgreSQL server: "                             \
                         << (server).error().toStdString();                                  \
        }                                                                                    \
    } while (0)
