#include "hqlink/server/serverlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_logMutex;
QString g_logFile;
int g_logFd = -1;

// With the mutex held.
bool openLogFile() {
    if (g_logFd >= 0) ::close(g_logFd);
    g_logFd = -1;
    if (g_logFile.isEmpty()) return true;
    // Statements and addresses are not for everyone on the machine.
    g_logFd = ::open(QFile::encodeName(g_logFile).constData(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    return g_logFd >= 0;
}

// Local time to the second, formatted once per second: converting every stamp costs more
// than the rest of a forwarded change.
QByteArray stamp() {
    static thread_local qint64 lastSecond = -1;
    static thread_local char prefix[32];
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 sec = ms / 1000;
    if (sec != lastSecond) {
        lastSecond = sec;
        const time_t t = time_t(sec);
        tm local{};
        localtime_r(&t, &local);
        std::strftime(prefix, sizeof prefix, "%Y-%m-%d %H:%M:%S", &local);
    }
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d ", prefix, int(ms % 1000));
    return QByteArray(out);
}

}  // namespace

bool setServerLogFile(const QString& path) {
    std::lock_guard lock(g_logMutex);
    g_logFile = path;
    return openLogFile();
}

bool reopenServerLog() {
    std::lock_guard lock(g_logMutex);
    return openLogFile();
}

void serverLog(const QString& text) {
    const QByteArray line = stamp() + text.toUtf8() + '\n';
    std::lock_guard lock(g_logMutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    if (g_logFd >= 0) [[maybe_unused]]
        const ssize_t n = ::write(g_logFd, line.constData(), size_t(line.size()));
}
