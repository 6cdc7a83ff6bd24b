/*
 * Reads and writes single text values in one INI file shared by the suite, addressing each value
 * by application, section and key joined into a three-level QSettings key. Each call opens its own
 * QSettings on the file, so nothing is cached between calls, and save and remove sync before
 * returning.
 */
#include "platform/usersettings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace {
QString groupKey(const QString& app, const QString& section, const QString& key) {
    // QSettings treats '/' as a separator; keep each level one name.
    auto clean = [](QString s) { return s.replace(u'/', u'_').replace(u'\\', u'_'); };
    // Example: app QM3, section A/B, key k gives QM3/A_B/k, so a slash inside a name cannot add a
    // level.
    return clean(app) + u'/' + clean(section) + u'/' + clean(key);
}
}  // namespace

QString UserSettings::filePath() {
    QString dir = qEnvironmentVariable("QV_SUITE_SETTINGS");
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
              QStringLiteral("/qv-suite");
    return QDir(dir).filePath(QStringLiteral("settings.ini"));
}

QString UserSettings::get(const QString& app, const QString& section, const QString& key,
                          const QString& fallback) {
    QSettings store(filePath(), QSettings::IniFormat);
    return store.value(groupKey(app, section, key), fallback).toString();
}

void UserSettings::save(const QString& app, const QString& section, const QString& key,
                        const QString& value) {
    const QString path = filePath();
    // Only save creates the folder, so the first write on a fresh account has a place for the
    // file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings store(path, QSettings::IniFormat);
    store.setValue(groupKey(app, section, key), value);
    store.sync();
}

void UserSettings::remove(const QString& app, const QString& section, const QString& key) {
    QSettings store(filePath(), QSettings::IniFormat);
    store.remove(groupKey(app, section, key));
    store.sync();
}
