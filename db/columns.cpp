/*
 * Measures and cuts text by characters rather than UTF-16 units: a low surrogate that follows a
 * high one counts with it, so a cut never separates the pair.
 */
#include "db/columns.h"

qsizetype columnLength(const QString& value) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < value.size(); ++i)
        if (!value.at(i).isLowSurrogate() || i == 0 || !value.at(i - 1).isHighSurrogate()) ++n;
    return n;
}

QString fitColumn(const QString& value, int width) {
    qsizetype b = 0;
    qsizetype e = value.size();
    while (b < e && value.at(b) == u' ') ++b;
    while (e > b && value.at(e - 1) == u' ') --e;
    qsizetype end = b;
    // For "  abc " and width 2: b is 2, e is 5, and two steps give end 4, so the result is "ab".
    for (int chars = 0; end < e && chars < width; ++chars) {
        end += value.at(end).isHighSurrogate() && end + 1 < e && value.at(end + 1).isLowSurrogate()
                   ? 2
                   : 1;
    }
    if (b == 0 && end == value.size()) return value;
    return value.mid(b, end - b);
}
