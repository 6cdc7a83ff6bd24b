#pragma once

#include <QString>

// The per-user settings store shared by every program of the suite (application,
// section, key -> text). It lives in the user's configuration folder
// (~/.config/qv-suite/settings.ini); QV_SUITE_SETTINGS names another folder.
class UserSettings final {
public:
    static QString filePath();
    static QString get(const QString& app, const QString& section, const QString& key,
                       const QString& fallback = {});
    static void save(const QString& app, const QString& section, const QString& key,
                     const QString& value);
    static void remove(const QString& app, const QString& section, const QString& key);
};
