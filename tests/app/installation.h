#pragma once

#include <QDir>
#include <QFile>
#include <QString>

#include "app/demo/demodata.h"
#include "core/settings.h"
#include "platform/usersettings.h"

namespace testsupport {

// What the suite's menu program writes to the per-user settings for the program `apid`: its
// id, the store database's text and its password.
inline void handOverSettings(const QString& apid, const QString& storeText) {
    UserSettings::save(handoff::kApp, handoff::kSection, handoff::kAPID, apid);
    UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("ADOCntStr"), apid, storeText);
    UserSettings::save(QStringLiteral("WN_BOX"), QStringLiteral("DBPWD"), apid,
                       Encrypt(QStringLiteral("pw"), QString::fromLatin1(kDefaultDbPasswordKey)));
}

// What the suite's menu program leaves for QV318 in `dir`: the settings above for the demo's
// program id, and a copy of the program in bin/. Gives the program's path; empty when it could
// not be copied.
inline QString handOverInstallation(const QDir& dir, const QString& storeText) {
    handOverSettings(QString::fromLatin1(demo::kApid), storeText);
    const QString exe = dir.filePath(QStringLiteral("bin/QV318"));
    return QFile::copy(QStringLiteral(QV318_PATH), exe) ? exe : QString();
}

}  // namespace testsupport
