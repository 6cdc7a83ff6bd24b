#include "app/singleinstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include "platform/sysinfo.h"

SingleInstance::SingleInstance(const QString& lockPath) : m_lock(lockPath) {
    // A running copy may stay for days: only a dead holder makes the lock stale, never age.
    m_lock.setStaleLockTime(0);
}

bool SingleInstance::tryLock() {
    return m_lock.isLocked() || m_lock.tryLock(0);
}

QString SingleInstance::lockPathFor(const QString& programDir, const QString& baseName) {
    // The user's runtime folder is private to the user and emptied at log-out.
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QFileInfo(dir).isDir()) dir = QDir::tempPath();
    const QByteArray folder = QFileInfo(programDir).canonicalFilePath().toUtf8();
    const QByteArray hash =
        QCryptographicHash::hash(folder.isEmpty() ? programDir.toUtf8() : folder,
                                 QCryptographicHash::Sha1)
            .toHex()
            .left(12);
    // The user's name too: the fallback folder is shared by every user.
    return dir + u'/' + baseName + u'-' + sysinfo::userName() + u'-' + QString::fromLatin1(hash) +
           QStringLiteral(".lock");
}
