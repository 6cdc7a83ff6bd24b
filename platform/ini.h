#pragma once

#include <QString>

// Reads one value from a Windows-style initialisation file the way the profile-string
// call does: section and key without regard to case, the first match wins, a missing
// file, section or key gives empty text, the value is cut at 255 characters.
QString readProfileString(const QString& path, const QString& section, const QString& key);
