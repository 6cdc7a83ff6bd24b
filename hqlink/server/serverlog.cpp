#include "hqlink/server/serverlog.h"

#include <QDateTime>
#include <QFile>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_logMutex;
QString g_logFile;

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

void setServerLogFile(const QString& path) {
    std::lock_guard lock(g_logMutex);
    g_logFile = path;
}

void serverLog(const QString& text) {
    const QByteArray line = stamp() + text.toUtf8() + '\n';
    std::lock_guard lock(g_logMutex);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    if (!g_logFile.isEmpty()) {
        QFile f(g_logFile);
        if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write(line);
    }
}
