// A stand-in program started by suite-settings: takes the handoff over with SetRight and
// reports what it got to the test's local socket.
#include <QCoreApplication>
#include <QLocalSocket>

#include "core/globals.h"
#include "platform/usersettings.h"
#include "suite/rights.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Without a local server name to report to, it exits with 2 before touching the handoff.
    if (argc < 2) return 2;
    gAPID = QStringLiteral("QM");
    QString msg;
    const bool granted = SetRight(QStringLiteral("qv318"), msg);
    // Read after SetRight, so the report shows what is left in the handoff's user id entry.
    const QString left = UserSettings::get(handoff::kApp, handoff::kSection, handoff::kUserID);
    // The test compares the whole line, so the fields keep this order and are joined by | with a
    // closing newline for readLine.
    const QStringList report = {granted ? QStringLiteral("granted") : QStringLiteral("refused"),
                                gUserID,
                                gGrpID,
                                gAFlag,
                                gDFlag,
                                gUFlag,
                                gPFlag,
                                QStringLiteral("left:") + left,
                                msg};
    QLocalSocket socket;
    socket.connectToServer(QString::fromLocal8Bit(argv[1]));
    // Exits 1 if the test's server does not accept within 10 seconds.
    if (!socket.waitForConnected(10000)) return 1;
    socket.write(report.join(u'|').toUtf8() + '\n');
    socket.waitForBytesWritten(10000);
    socket.disconnectFromServer();
    return 0;
}
