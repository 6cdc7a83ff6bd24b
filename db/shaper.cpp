#include "db/shaper.h"

#include <array>
#include <cstring>

namespace shaper {

namespace {

// Where the quoted text, quoted name or comment that starts at i ends (one past it; the
// text's end when it is not closed), or i itself when none starts there. Doubled quotes stay
// inside; brackets quote names on SQLite only (PostgreSQL subscripts arrays with them).
qsizetype skipQuotedOrComment(QStringView s, qsizetype i, bool brackets) {
    const qsizetype n = s.size();
    const QChar c = s[i];
    if (c == u'-' || c == u'/') {
        if (i + 1 >= n || s[i + 1] != (c == u'-' ? u'-' : u'*')) return i;
        const qsizetype end = c == u'-' ? s.indexOf(u'\n', i + 2) : s.indexOf(u"*/", i + 2);
        return end < 0 ? n : end + (c == u'-' ? 1 : 2);
    }
    QChar close;
    if (c == u'\'' || c == u'"' || c == u'`')
        close = c;
    else if (c == u'[' && brackets)
        close = u']';
    else
        return i;
    for (qsizetype j = i + 1; j < n; ++j) {
        if (s[j] != close) continue;
        if (close != u']' && j + 1 < n && s[j + 1] == close) {
            ++j;
            continue;
        }
        return j + 1;
    }
    return n;
}

}  // namespace

// LEFT and RIGHT are join keywords to SQLite's parser, so a call Left(x, n) cannot reach a
// function of that name: outside quotes and comments such calls are renamed to ours.
QString renameSqliteCalls(const QString& sql) {
    if (!sql.contains(QStringLiteral("left"), Qt::CaseInsensitive) &&
        !sql.contains(QStringLiteral("right"), Qt::CaseInsensitive))
        return sql;
    QString out;
    out.reserve(sql.size() + 8);
    const qsizetype n = sql.size();
    auto isWord = [](QChar c) { return c.isLetterOrNumber() || c == u'_'; };
    for (qsizetype i = 0; i < n;) {
        const QChar c = sql[i];
        const qsizetype skipped = skipQuotedOrComment(sql, i, true);
        if (skipped != i) {
            out += QStringView(sql).mid(i, skipped - i);
            i = skipped;
            continue;
        }
        if (isWord(c) && (i == 0 || !isWord(sql[i - 1]))) {
            qsizetype j = i;
            while (j < n && isWord(sql[j])) ++j;
            const QStringView word = QStringView(sql).mid(i, j - i);
            qsizetype k = j;
            while (k < n && sql[k].isSpace()) ++k;
            const bool call = k < n && sql[k] == u'(';
            if (call && (word.compare(u"left", Qt::CaseInsensitive) == 0 ||
                         word.compare(u"right", Qt::CaseInsensitive) == 0))
                out += QStringLiteral("qv_");
            out += word;
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

namespace {

enum : unsigned char {
    kPlain,
    kStop,
    kDash,
    kSlash,
    kQuote,
    kWord,
    kOpen,
    kClose,
    kSemicolon,
    kBracket
};

// How liftLiterals treats each ASCII character.
constexpr auto kLiftClass = [] {
    std::array<unsigned char, 128> t{};
    for (const char c : {'?', '"', '$', ':', '@', '\\', '`'})
        t[static_cast<unsigned char>(c)] = kStop;
    for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = kWord;
    for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = kWord;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = kWord;
    t['_'] = kWord;
    t['-'] = kDash;
    t['/'] = kSlash;
    t['\''] = kQuote;
    t['('] = kOpen;
    t[')'] = kClose;
    t[';'] = kSemicolon;
    t['['] = kBracket;
    return t;
}();

bool isWordChar(QChar c) {
    const char16_t u = c.unicode();
    return u < 128 ? kLiftClass[u] == kWord : c.isLetterOrNumber();
}

// The words that matter to where literals may be lifted, with the clauses they end.
enum Keyword : unsigned {
    kwNone = 0,
    kwSelect = 1,
    kwBy = 2,
    kwOrder = 4,
    kwGroup = 8,
    kwPartition = 16,
    kwEndsSelectList = 32,  // from, where, into
    kwEndsAny = 64,         // having, limit, offset, union, intersect, except, window, fetch, for
};

unsigned keywordOf(const QChar* w, qsizetype len) {
    if (len < 2 || len > 9) return kwNone;
    // Most words are names: a quick look at the first letter first.
    switch (w[0].unicode() | 0x20) {
        case 'b':
        case 'e':
        case 'f':
        case 'g':
        case 'h':
        case 'i':
        case 'l':
        case 'o':
        case 'p':
        case 's':
        case 'u':
        case 'w':
            break;
        default:
            return kwNone;
    }
    char low[10];
    for (qsizetype i = 0; i < len; ++i) {
        const char16_t u = w[i].unicode();
        if (u >= 128) return kwNone;
        low[i] = char(u >= 'A' && u <= 'Z' ? u + 32 : u);
    }
    low[len] = 0;
    static const struct {
        const char* word;
        unsigned kind;
    } table[] = {
        {"select", kwSelect},
        {"by", kwBy},
        {"order", kwOrder | kwEndsSelectList | kwEndsAny},
        {"group", kwGroup | kwEndsSelectList | kwEndsAny},
        {"partition", kwPartition},
        {"from", kwEndsSelectList},
        {"where", kwEndsSelectList},
        {"into", kwEndsSelectList},
        {"having", kwEndsSelectList | kwEndsAny},
        {"limit", kwEndsSelectList | kwEndsAny},
        {"offset", kwEndsSelectList | kwEndsAny},
        {"union", kwEndsSelectList | kwEndsAny},
        {"intersect", kwEndsSelectList | kwEndsAny},
        {"except", kwEndsSelectList | kwEndsAny},
        {"window", kwEndsSelectList | kwEndsAny},
        {"fetch", kwEndsSelectList | kwEndsAny},
        {"for", kwEndsSelectList | kwEndsAny},
    };
    for (const auto& k : table)
        if (std::strcmp(low, k.word) == 0) return k.kind;
    return kwNone;
}

}  // namespace

// Statements are built as text with their values written in as literals. To run them at
// the cost of a prepared statement, the text literals are lifted out into bound values and
// the prepared statement is kept per remaining shape. Only plain DML is treated this way,
// and only where a bound value means what the literal meant: not in a select list (a
// column is named after its text), not in ORDER BY, GROUP BY or PARTITION BY (a constant
// there is refused or means a position), not with a prefix (E'..', X'..'). Statements with
// comments, quoted names or placeholders run as given.
bool liftLiterals(const QString& sql, bool sqlite, QString& shape, QVariantList& values) {
    qsizetype b = 0;
    const qsizetype n = sql.size();
    while (b < n && sql[b].isSpace()) ++b;
    const QStringView head = QStringView(sql).mid(b, 6);
    if (head.compare(u"select", Qt::CaseInsensitive) != 0 &&
        head.compare(u"insert", Qt::CaseInsensitive) != 0 &&
        head.compare(u"update", Qt::CaseInsensitive) != 0 &&
        head.compare(u"delete", Qt::CaseInsensitive) != 0)
        return false;
    // resize(0) rather than clear(): the buffers are reused from call to call.
    shape.resize(0);
    shape.reserve(n + 8);
    values.clear();
    const QChar* s = sql.constData();
    qsizetype segment = 0;
    int depth = 0;
    // Literals stay in place from this depth on, while a select list or BY clause lasts.
    int keepFrom = -1;
    bool keepIsSelectList = false;
    unsigned lastWord = kwNone;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i].unicode();
        if (c >= 128) continue;
        switch (kLiftClass[c]) {
            case kPlain:
                continue;
            case kStop:
                return false;  // placeholders, quoted names: run as given
            case kDash:
            case kSlash:
                if (i + 1 < n && s[i + 1] == (c == u'-' ? u'-' : u'*'))
                    return false;  // comments: run as given
                continue;
            case kBracket:
                if (sqlite) return false;  // a quoted name
                continue;
            case kSemicolon:
                for (qsizetype j = i + 1; j < n; ++j)
                    if (!s[j].isSpace()) return false;  // more than one statement
                continue;
            case kOpen:
                ++depth;
                continue;
            case kClose:
                if (--depth < 0) return false;
                if (keepFrom > depth) keepFrom = -1;
                continue;
            case kWord: {
                qsizetype j = i + 1;
                while (j < n && isWordChar(s[j])) ++j;
                if (c > '9') {
                    const unsigned kw = keywordOf(s + i, j - i);
                    if (keepFrom == depth &&
                        (kw & (keepIsSelectList ? kwEndsSelectList : kwEndsAny)))
                        keepFrom = -1;
                    if (keepFrom < 0) {
                        if (kw == kwSelect) {
                            keepFrom = depth;
                            keepIsSelectList = true;
                        } else if (kw == kwBy && (lastWord & (kwOrder | kwGroup | kwPartition))) {
                            keepFrom = depth;
                            keepIsSelectList = false;
                        }
                    }
                    lastWord = kw;
                }
                i = j - 1;
                continue;
            }
            default:
                break;
        }
        // A literal; one with a prefix (E'..', X'..', U&'..') is not a plain text.
        if (i > 0 && (isWordChar(s[i - 1]) || s[i - 1] == u'&')) return false;
        const qsizetype from = i + 1;
        qsizetype j = from;
        bool doubled = false;
        for (;; ++j) {
            if (j >= n) return false;  // unterminated: let the database say so
            if (s[j] != u'\'') continue;
            if (j + 1 < n && s[j + 1] == u'\'') {
                doubled = true;
                ++j;
                continue;
            }
            break;
        }
        lastWord = kwNone;
        if (keepFrom >= 0) {
            // Kept in place: nothing in it may look like a placeholder to the driver.
            for (qsizetype k = from; k < j; ++k) {
                const char16_t u = s[k].unicode();
                if (u < 128 && kLiftClass[u] == kStop) return false;
            }
            i = j;
            continue;
        }
        shape.append(QStringView(s + segment, i - segment));
        shape.append(u'?');
        // A word or bracket right after the literal must not run into the placeholder.
        if (j + 1 < n && !s[j + 1].isSpace() && s[j + 1] != u',' && s[j + 1] != u')' &&
            s[j + 1] != u';')
            shape.append(u' ');
        // '' is an empty text, not NULL: a null QString would bind as NULL.
        QString value = j == from ? QString::fromUtf16(u"", 0) : QString(s + from, j - from);
        if (doubled) value.replace(QStringLiteral("''"), QStringLiteral("'"));
        values.append(QVariant(std::move(value)));
        i = j;
        segment = j + 1;
    }
    shape.append(QStringView(s + segment, n - segment));
    return !values.isEmpty();
}

// Whether the statement, past blanks and comments, begins with SELECT.
bool isSelect(const QString& sql) {
    const qsizetype n = sql.size();
    qsizetype i = 0;
    while (i < n) {
        if (sql[i].isSpace()) {
            ++i;
            continue;
        }
        const QChar c = sql[i];
        if (c != u'-' && c != u'/') break;
        const qsizetype past = skipQuotedOrComment(sql, i, false);
        if (past == i) break;
        i = past;
    }
    return QStringView(sql).mid(i, 6).compare(u"select", Qt::CaseInsensitive) == 0;
}

// The statement's first word, lower-cased.
QString firstWord(const QString& sql) {
    qsizetype i = 0;
    const qsizetype n = sql.size();
    while (i < n && sql[i].isSpace()) ++i;
    qsizetype j = i;
    while (j < n && (sql[j].isLetter() || sql[j] == u'_')) ++j;
    return sql.mid(i, j - i).toLower();
}

bool changesSchema(const QString& sql) {
    const QStringView text = QStringView(sql).trimmed();
    for (const char16_t* word : {u"create", u"alter", u"drop", u"rename"})
        if (text.startsWith(QStringView(word), Qt::CaseInsensitive)) return true;
    return false;
}

}  // namespace shaper
