/*
 * Wraps QProcess for blocking and detached starts, with the child's output forwarded to this
 * program's own channels. The blocking call polls in 100 ms steps, runs pending UI events between
 * polls, and maps a failed start or a crash onto the offset codes.
 */
#include "platform/process.h"

#include <QProcess>

#include "platform/uihost.h"

int runProcessAndWait(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    // With -1 the wait has no time limit.
    if (!process.waitForStarted(-1)) return kRunStartErrorOffset + 2;
    while (!process.waitForFinished(100)) {
        // waitForFinished also returns false once the process is gone, so the state check ends the
        // loop.
        if (process.state() == QProcess::NotRunning) break;
        uiHost().processEvents();
    }
    if (process.exitStatus() == QProcess::CrashExit) return kRunStartErrorOffset + 1067;
    return process.exitCode();
}

bool startProcessDetached(const QString& program, const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    if (process.startDetached()) return true;
    if (error)
        *error = process.error() == QProcess::UnknownError
                     ? QStringLiteral("cannot start %1").arg(program)
                     : process.errorString();
    return false;
}
