#pragma once

#include <QLockFile>
#include <QString>

// One running copy per installation and user. The lock is a file that names the process
// holding it, so a copy that was killed does not keep later copies out.
class SingleInstance final {
public:
    explicit SingleInstance(const QString& lockPath);

    // True when no other copy holds the lock (it stays held until this object goes).
    bool tryLock();
    bool isLocked() const { return m_lock.isLocked(); }

    // The lock of a program: the user's runtime folder, the program's base name and a
    // short hash of its folder, so that two installations do not block each other.
    static QString lockPathFor(const QString& programDir, const QString& baseName);

private:
    QLockFile m_lock;
};
