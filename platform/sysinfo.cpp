/*
 * Answers user, host, program-location and network questions for the rest of the program. Setters
 * let tests override the user name and the program path, which otherwise come from the system on
 * each call.
 */
#include "platform/sysinfo.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QSysInfo>

namespace {
QString g_programPath;
QString g_userName;
}  // namespace

namespace sysinfo {

QString userName() {
    // An override comes first, then the password entry of the effective user, then USER; the
    // result is empty when all three fail.
    if (!g_userName.isEmpty()) return g_userName;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

void setUserName(const QString& name) {
    g_userName = name;
}

QString computerName() {
    return QSysInfo::machineHostName();
}

static QString programPath() {
    if (!g_programPath.isEmpty()) return g_programPath;
    if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
    // Without a QCoreApplication the path is read from the /proc/self/exe link, which Linux
    // provides.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QString programDir() {
    return QFileInfo(programPath()).absolutePath();
}

QString programBaseName() {
    return QFileInfo(programPath()).completeBaseName();
}

void setProgramPath(const QString& fullPath) {
    g_programPath = fullPath;
}

bool isNetworkAlive() {
    // True as soon as one non-loopback interface is both up and running; addresses are not
    // checked.
    for (const QNetworkInterface& nif : QNetworkInterface::allInterfaces()) {
        const auto flags = nif.flags();
        if ((flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning) &&
            !(flags & QNetworkInterface::IsLoopBack))
            return true;
    }
    return false;
}

}  // namespace sysinfo
