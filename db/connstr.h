#pragma once

#include <QList>
#include <QPair>
#include <QString>

// Connection texts of the suite: key=value pairs separated by ";", keys in any letter case,
// values optionally braced ({PostgreSQL Unicode}).
class ConnText final {
public:
    explicit ConnText(const QString& text);

    bool has(const QString& key) const;
    // The value of the first pair with that key (braces removed), or empty text.
    QString value(const QString& key) const;
    const QList<QPair<QString, QString>>& pairs() const { return m_pairs; }

    // The text rebuilt without the pairs whose keys are listed.
    QString without(const QStringList& keys) const;

private:
    QList<QPair<QString, QString>> m_pairs;
};

// Whether a key holds a password ("PWD", "Password", "Jet OLEDB:Database Password"...).
bool isPasswordKey(const QString& key);
// The text with every password value replaced by "****"; everything else as it was.
QString maskPassword(const QString& connectionText);
