/*
 * Appends one record per call to the activity log or to a named text file, in the 8-bit code page
 * with CR LF, opening and closing the file each time; WriteLog's faults are only recorded, while
 * WriteTEXT's are also shown.
 */
#include "core/logs.h"

#include <QFile>
#include <QFileInfo>

#include "core/globals.h"
#include "core/runerror.h"
#include "platform/clock.h"
#include "platform/codepage.h"

namespace {

void appendRecord(const QString& path, const QString& record) {
    if (path.isEmpty()) throw RunError(kErrFileNotFound, QStringLiteral("未設定檔案路徑"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw RunError(kErrFileAccess, file.errorString() + QStringLiteral(": ") + path);
    const QByteArray bytes = CodePage::encode(record);
    if (file.write(bytes) != bytes.size())
        throw RunError(kErrFileAccess, file.errorString() + QStringLiteral(": ") + path);
    file.close();
}

// Gives -1 for an empty path or a path that is not a file, which never exceeds a limit, so the
// size checks then do nothing.
qint64 sizeOf(const QString& path) {
    if (path.isEmpty()) return -1;
    const QFileInfo info(path);
    return info.isFile() ? info.size() : -1;
}

}  // namespace

void WriteLog(const QString& text, const QString& path) {
    runLogged(QStringLiteral("WriteLog"), [&] {
        const QString stamp = Clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss' => '"));
        // An empty path means gLogFile; if that is empty too, appendRecord throws and the fault is
        // only recorded.
        appendRecord(path.isEmpty() ? gLogFile : path, stamp + text + QStringLiteral("\r\n"));
    });
}

void WriteTEXT(const QString& text, const QString& path) {
    runGuarded(QStringLiteral("WriteTEXT"),
               [&] { appendRecord(path, text + QStringLiteral("\r\n")); });
}

void CheckLogSize(int limit) {
    skipFault([&] {
        // A limit of 100 means 102,400 bytes; a larger log replaces any earlier .Bak copy before
        // it is removed.
        if (sizeOf(gLogFile) <= qint64(limit) * 1024) return;
        const QString backup = gLogFile + QStringLiteral(".Bak");
        QFile::remove(backup);
        QFile::copy(gLogFile, backup);
        QFile::remove(gLogFile);
    });
}

void CheckErrSize(int limit) {
    skipFault([&] {
        if (sizeOf(gErrFile) > qint64(limit) * 1024) QFile::remove(gErrFile);
    });
}
