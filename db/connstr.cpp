/*
 * Splits a suite connection text into key/value pairs, kept in their order with braces removed,
 * and answers lookups by key in any letter case. It can rebuild the text without chosen keys,
 * re-bracing values that need it. It can also mask password values in a raw text while leaving
 * every other character in place.
 */
#include "db/connstr.h"

#include <QRegularExpression>

namespace {

// Only one outer pair is removed, after trimming: " {a b} " gives "a b", while a lone "{" stays as
// it is.
QString unbrace(QString v) {
    v = v.trimmed();
    if (v.size() >= 2 && v.startsWith(u'{') && v.endsWith(u'}')) v = v.mid(1, v.size() - 2);
    return v;
}

}  // namespace

// Each round looks for the next "=" and the next ";" from `i`. For a braced value the end is the
// first ";" after the closing brace, so "Driver={A;B};Server=x" yields Driver "A;B" and Server
// "x".
ConnText::ConnText(const QString& text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const qsizetype eq = text.indexOf(u'=', i);
        const qsizetype semi = text.indexOf(u';', i);
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            // A piece without "=": skip it.
            if (semi < 0) break;
            i = semi + 1;
            continue;
        }
        const QString key = text.mid(i, eq - i).trimmed();
        qsizetype j = eq + 1;
        while (j < n && text[j].isSpace()) ++j;
        qsizetype end;
        if (j < n && text[j] == u'{') {
            const qsizetype close = text.indexOf(u'}', j);
            end = close < 0 ? n : close + 1;
            const qsizetype next = text.indexOf(u';', end);
            end = next < 0 ? n : next;
        } else {
            const qsizetype next = text.indexOf(u';', j);
            end = next < 0 ? n : next;
        }
        // Pairs with an empty key are dropped. Repeated keys are all kept, and value() returns the
        // first of them.
        if (!key.isEmpty()) m_pairs.append({key, unbrace(text.mid(eq + 1, end - eq - 1))});
        i = end + 1;
    }
}

bool ConnText::has(const QString& key) const {
    for (const auto& p : m_pairs)
        if (p.first.compare(key, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QString ConnText::value(const QString& key) const {
    for (const auto& p : m_pairs)
        if (p.first.compare(key, Qt::CaseInsensitive) == 0) return p.second;
    return {};
}

QString ConnText::without(const QStringList& keys) const {
    QStringList parts;
    for (const auto& p : m_pairs) {
        if (keys.contains(p.first, Qt::CaseInsensitive)) continue;
        // A value is braced again when a plain value would be misread on parsing.
        const bool brace =
            p.second.contains(u';') || p.second.contains(u' ') || p.second.startsWith(u'{');
        parts.append(p.first + u'=' + (brace ? u'{' + p.second + u'}' : p.second));
    }
    return parts.join(u';');
}

bool isPasswordKey(const QString& key) {
    const QString k = key.trimmed().toLower();
    // Matches "PWD" or any key ending in "password", after trimming and lowering its case.
    return k == u"pwd" || k.endsWith(u"password");
}

QString maskPassword(const QString& connectionText) {
    // Keeps the text byte for byte except the values of password keys.
    static const QRegularExpression re(
        QStringLiteral(R"((^|;)([^;=]*(?:password|pwd)\s*=\s*)(\{[^}]*\}|[^;]*))"),
        QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(connectionText);
    while (it.hasNext()) {
        const auto m = it.next();
        // The pattern also accepts keys such as "MyPwd"; this check keeps their values unmasked.
        if (!isPasswordKey(m.captured(2).section(u'=', 0, 0))) continue;
        // Masked even when empty: the reader learns nothing about the password.
        out += connectionText.mid(last, m.capturedStart(3) - last) + QStringLiteral("****");
        last = m.capturedEnd(3);
    }
    out += connectionText.mid(last);
    return out;
}
