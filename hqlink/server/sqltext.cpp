#include "hqlink/server/sqltext.h"

namespace {

bool identChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_';
}

// Dollar-quote tag starting at i ("$$" or "$name$"); empty when there is none.
QString dollarTag(const QString& s, qsizetype i) {
    if (s.at(i) != u'$') return {};
    qsizetype j = i + 1;
    if (j < s.size() && s.at(j).isDigit()) return {};  // $1 is a parameter
    while (j < s.size() && identChar(s.at(j))) ++j;
    if (j < s.size() && s.at(j) == u'$') return s.mid(i, j - i + 1);
    return {};
}

}  // namespace

int countStatements(const QString& sql) {
    int count = 0;
    bool content = false;
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = sql.at(i);
        if (c == u';') {
            if (content) ++count;
            content = false;
            ++i;
        } else if (c.isSpace()) {
            ++i;
        } else if (c == u'-' && i + 1 < n && sql.at(i + 1) == u'-') {
            while (i < n && sql.at(i) != u'\n') ++i;
        } else if (c == u'/' && i + 1 < n && sql.at(i + 1) == u'*') {
            int depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (sql.at(i) == u'/' && i + 1 < n && sql.at(i + 1) == u'*') {
                    ++depth;
                    i += 2;
                } else if (sql.at(i) == u'*' && i + 1 < n && sql.at(i + 1) == u'/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
        } else if (c == u'\'' || c == u'"') {
            content = true;
            // E'...' strings take backslash escapes.
            const bool escapes = c == u'\'' && i > 0 &&
                                 (sql.at(i - 1) == u'E' || sql.at(i - 1) == u'e') &&
                                 (i < 2 || !identChar(sql.at(i - 2)));
            ++i;
            while (i < n) {
                if (escapes && sql.at(i) == u'\\') {
                    i += 2;
                } else if (sql.at(i) == c) {
                    if (i + 1 < n && sql.at(i + 1) == c) {
                        i += 2;
                    } else {
                        ++i;
                        break;
                    }
                } else {
                    ++i;
                }
            }
        } else if (c == u'$') {
            content = true;
            const QString tag = dollarTag(sql, i);
            if (tag.isEmpty()) {
                ++i;
                continue;
            }
            const qsizetype close = sql.indexOf(tag, i + tag.size());
            i = close < 0 ? n : close + tag.size();
        } else {
            content = true;
            // Keep identifiers whole so that a "$" inside one is not taken for a quote.
            if (identChar(c)) {
                while (i < n && (identChar(sql.at(i)) || sql.at(i) == u'$')) ++i;
            } else {
                ++i;
            }
        }
    }
    if (content) ++count;
    return count;
}
