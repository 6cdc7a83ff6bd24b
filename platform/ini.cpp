/*
 * Looks up one key in an INI-style file by scanning its lines once, tracking whether the current
 * section matches. The file goes through CodePage::decodeFile, so both UTF-8 and code-page files
 * are read.
 */
#include "platform/ini.h"

#include <QFile>

#include "platform/codepage.h"

namespace {
constexpr int kMaxValue = 255;
}

QString readProfileString(const QString& path, const QString& section, const QString& key) {
    if (path.isEmpty()) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QString text = CodePage::decodeFile(file.readAll());
    const QString wantSection = section.trimmed();
    const QString wantKey = key.trimmed();

    bool inSection = false;
    // Lines are split on '\n' only; trimming removes a trailing '\r', so CRLF files read the same.
    for (QStringView line : QStringView(text).split(u'\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u';')) continue;
        if (line.startsWith(u'[')) {
            const qsizetype close = line.indexOf(u']');
            // A header without ']' is skipped and leaves the section state unchanged.
            if (close < 0) continue;
            inSection =
                line.mid(1, close - 1).trimmed().compare(wantSection, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection) continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) continue;
        // The first matching key in any matching section wins, even if that section appears again
        // further down.
        if (line.left(eq).trimmed().compare(wantKey, Qt::CaseInsensitive) != 0) continue;
        QStringView value = line.mid(eq + 1).trimmed();
        // One pair of matching quotes is stripped: 'a b' gives a b.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        QString result = value.toString();
        // Text from an embedded NUL on is dropped before the 255-character cap.
        const qsizetype nul = result.indexOf(QChar(0));
        if (nul >= 0) result.truncate(nul);
        return result.left(kMaxValue);
    }
    return {};
}
