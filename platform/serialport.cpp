/*
 * Maps suite port names to device files under a replaceable folder and works on them through POSIX
 * calls. devicePath only builds a path; canOpen and configure each open the device without
 * blocking, do their work and close it again, so no descriptor outlives a call. The folder is
 * process-wide state that setDeviceFolder replaces, and an empty folder goes back to /dev.
 */
#include "platform/serialport.h"

#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace serialport {
namespace {

QString& deviceFolder() {
    static QString folder = QStringLiteral("/dev");
    return folder;
}

// Only the listed rates are known; B0 stands for any other rate, and configure turns it into an
// error.
speed_t toSpeed(int baud) {
    switch (baud) {
        case 50:
            return B50;
        case 75:
            return B75;
        case 110:
            return B110;
        case 134:
            return B134;
        case 150:
            return B150;
        case 200:
            return B200;
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 1800:
            return B1800;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
    }
}

// errno is read at call time, so this has to run before any call that may change it.
QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

void setDeviceFolder(const QString& folder) {
    deviceFolder() = folder.isEmpty() ? QStringLiteral("/dev") : folder;
}

// Example: "com3" gives n = 3 and /dev/ttyS2, "LPT1" gives /dev/lp0; "COM0" fails the n < 1 check
// and "COM1234" the three-digit limit.
QString devicePath(const QString& portName) {
    static const QRegularExpression form(QStringLiteral("^(COM|LPT)(\\d{1,3})$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(portName);
    if (!m.hasMatch()) return {};
    const int n = m.captured(2).toInt();
    if (n < 1) return {};
    const bool serial = m.captured(1).compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0;
    return deviceFolder() + (serial ? QStringLiteral("/ttyS") : QStringLiteral("/lp")) +
           QString::number(n - 1);
}

bool canOpen(const QString& devicePath) {
    if (devicePath.isEmpty()) return false;
    // Non-blocking: a serial line without carrier must not hold the start-up.
    const int fd = ::open(QFile::encodeName(devicePath).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool configure(const QString& devicePath, int baud, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const speed_t speed = toSpeed(baud);
    if (speed == B0) return fail(QStringLiteral("unsupported speed %1").arg(baud));
    if (devicePath.isEmpty()) return fail(QStringLiteral("no device"));
    const int fd = ::open(QFile::encodeName(devicePath).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errnoText());
    termios tio{};
    bool ok = ::tcgetattr(fd, &tio) == 0;
    if (ok) {
        // Parity, the second stop bit and the size bits are cleared, then 8 data bits, CLOCAL
        // (ignore modem lines) and CREAD (enable the receiver) are set.
        tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE);
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        ok = ::cfsetispeed(&tio, speed) == 0 && ::cfsetospeed(&tio, speed) == 0 &&
             ::tcsetattr(fd, TCSANOW, &tio) == 0;
    }
    // The error text is taken before close, which can change errno.
    const QString why = ok ? QString() : errnoText();
    ::close(fd);
    // True on success; otherwise fail records the reason and gives false.
    return ok || fail(why);
}

}  // namespace serialport
