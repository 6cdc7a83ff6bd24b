#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "hqlink/server/config.h"
#include "hqlink/server/conflicts.h"
#include "hqlink/server/hqserver.h"
#include "hqlink/server/reports.h"
#include "hqlink/server/stores.h"

namespace {
int g_signalPipe[2] = {-1, -1};

void onSignal(int signal) {
    const char b = signal == SIGHUP ? 'h' : 't';
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &b, 1);
}
}  // namespace

int main(int argc, char** argv) {
    // Frames and answers of up to megabytes come and go: from their own mappings, returned to
    // the system when freed, rather than from a heap that the C library's moving threshold
    // would let grow and fragment for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Qt's plain poll loop: the GLib one signals its wake-up descriptor on every change of the
    // sockets it watches, which is several needless system calls per forwarded change.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "conflicts") == 0) return runConflictsCommand(app.arguments());
    if (argc > 1 && qstrcmp(argv[1], "report") == 0) return runReportCommand(app.arguments());
    if (argc > 1 && qstrcmp(argv[1], "stores") == 0) return runStoresCommand(app.arguments());
    ServerConfig config;
    QString error;
    bool helpOnly = false;
    if (!config.load(app.arguments(), error, helpOnly)) {
        std::fprintf(stderr, "qhq-server: %s\n%s", qPrintable(error),
                     qPrintable(ServerConfig::usage()));
        return 2;
    }
    if (helpOnly) {
        std::fputs(qPrintable(ServerConfig::usage()), stdout);
        std::fputs(
            "   or: qhq-server conflicts [--since DATE] [--csv] [--config FILE]\n"
            "   or: qhq-server report outstanding|redeemed ... (report --help)\n"
            "   or: qhq-server stores add ID | list | revoke ID | rotate ID [--config FILE]\n",
            stdout);
        return 0;
    }
    if (!setServerLogFile(config.logFile))
        serverLog(QStringLiteral("cannot open the log file %1").arg(config.logFile));
    for (const QString& warning : std::as_const(config.warnings))
        serverLog(QStringLiteral("warning: ") + warning);

    // Every store, every stranger and every database connection holds a descriptor.
    const rlim_t needed =
        rlim_t(config.maxClients) + rlim_t(config.maxStrangers) + rlim_t(config.dbWorkers) * 2 + 64;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < needed) {
        files.rlim_cur = qMin(needed, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < needed)
            serverLog(QStringLiteral("warning: the descriptor limit %1 is below the %2 that "
                                     "max_clients %3 needs; raise LimitNOFILE")
                          .arg(qulonglong(files.rlim_cur))
                          .arg(qulonglong(needed))
                          .arg(config.maxClients));
    }

    if (::pipe(g_signalPipe) != 0) return 1;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    HqServer server(config);
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &server, [&] {
        char b = 0;
        if (::read(g_signalPipe[0], &b, 1) != 1) return;
        if (b == 'h') {
            // Log rotation: the old file was moved away.
            if (reopenServerLog())
                serverLog(QStringLiteral("log file opened again"));
            else
                serverLog(QStringLiteral("cannot open the log file again"));
            return;
        }
        server.shutdown();
    });
    QObject::connect(&server, &HqServer::finished, &app, &QCoreApplication::quit);

    if (!server.listen(error)) {
        serverLog(QStringLiteral("cannot listen on %1:%2: %3")
                      .arg(config.listenAddress)
                      .arg(config.port)
                      .arg(error));
        return 1;
    }
    serverLog(QStringLiteral("listening on %1:%2, database %3 on %4:%5 as %6, %7 connections")
                  .arg(server.listenAddress())
                  .arg(server.port())
                  .arg(config.dbName, config.dbHost)
                  .arg(config.dbPort)
                  .arg(config.dbUser)
                  .arg(config.dbWorkers));
    if (!config.sharedCode.isEmpty())
        serverLog(
            QStringLiteral("the shared code is on: stores greeting with it may read, not "
                           "change (remove server/shared_code once each has its own)"));
    // The first line on standard output tells a supervisor (or a test) where to connect.
    std::printf("listening %s %u\n", qPrintable(server.listenAddress()), unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
