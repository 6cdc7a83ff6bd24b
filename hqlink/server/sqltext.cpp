#include "hqlink/server/sqltext.h"

namespace {

bool isSpace(QChar c) {
    // Only these: a non-breaking or ideographic space is part of a name to the database.
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v';
}

bool identStart(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool identCont(QChar c) {
    return identStart(c) || c.isDigit() || c == u'$';
}

bool isDigit(QChar c) {
    return c.unicode() >= '0' && c.unicode() <= '9';
}

bool opChar(QChar c) {
    return QStringView(u"~!@#^&|`?+-*/%<>=").contains(c);
}

QString asciiLower(QStringView s) {
    QString out = s.toString();
    for (QChar& c : out)
        if (c.unicode() >= 'A' && c.unicode() <= 'Z') c = QChar(c.unicode() + 32);
    return out;
}

}  // namespace

bool lexSql(const QString& sql, QList<SqlToken>& tokens, QString* error) {
    const qsizetype n = sql.size();
    qsizetype i = 0;
    auto fail = [&](const char* why) {
        if (error) *error = QString::fromLatin1(why);
        return false;
    };
    auto at = [&](qsizetype k) { return k < n ? sql.at(k) : QChar(); };
    // A quoted run from the opening quote at i; backslash escapes when asked. Leaves i after the
    // closing quote; false when it never closes.
    auto quoted = [&](QChar q, bool backslash, QString* body) {
        ++i;
        while (i < n) {
            const QChar c = sql.at(i);
            if (backslash && c == u'\\') {
                if (body && i + 1 < n) *body += sql.at(i + 1);
                i += 2;
            } else if (c == q) {
                if (at(i + 1) == q) {
                    if (body) *body += q;
                    i += 2;
                } else {
                    ++i;
                    return true;
                }
            } else {
                if (body) *body += c;
                ++i;
            }
        }
        return false;
    };
    while (i < n) {
        const QChar c = sql.at(i);
        if (isSpace(c)) {
            ++i;
        } else if (c == u'-' && at(i + 1) == u'-') {
            while (i < n && sql.at(i) != u'\n' && sql.at(i) != u'\r') ++i;
        } else if (c == u'/' && at(i + 1) == u'*') {
            int depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (sql.at(i) == u'/' && at(i + 1) == u'*') {
                    ++depth;
                    i += 2;
                } else if (sql.at(i) == u'*' && at(i + 1) == u'/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
            if (depth > 0) return fail("unterminated comment");
        } else if (c == u'\'') {
            if (!quoted(c, false, nullptr)) return fail("unterminated string");
            tokens.append(SqlToken{SqlToken::String, QString()});
        } else if (c == u'"') {
            QString body;
            if (!quoted(c, false, &body)) return fail("unterminated quoted name");
            tokens.append(SqlToken{SqlToken::Quoted, body});
        } else if ((c == u'u' || c == u'U') && at(i + 1) == u'&' &&
                   (at(i + 2) == u'\'' || at(i + 2) == u'"')) {
            const QChar q = at(i + 2);
            i += 2;
            QString body;
            if (!quoted(q, false, &body)) return fail("unterminated string");
            tokens.append(SqlToken{q == u'"' ? SqlToken::UQuoted : SqlToken::String, body});
        } else if (QStringView(u"eEbBxXnN").contains(c) && at(i + 1) == u'\'') {
            ++i;
            if (!quoted(u'\'', c == u'e' || c == u'E', nullptr)) return fail("unterminated string");
            tokens.append(SqlToken{SqlToken::String, QString()});
        } else if (identStart(c)) {
            const qsizetype start = i;
            while (i < n && identCont(sql.at(i))) ++i;
            tokens.append(
                SqlToken{SqlToken::Word, asciiLower(QStringView(sql).mid(start, i - start))});
        } else if (isDigit(c) || (c == u'.' && isDigit(at(i + 1)))) {
            while (i < n && (isDigit(sql.at(i)) || sql.at(i) == u'.')) ++i;
            if ((at(i) == u'e' || at(i) == u'E') &&
                (isDigit(at(i + 1)) ||
                 ((at(i + 1) == u'+' || at(i + 1) == u'-') && isDigit(at(i + 2))))) {
                i += 2;
                while (i < n && isDigit(sql.at(i))) ++i;
            }
            tokens.append(SqlToken{SqlToken::Number, QString()});
        } else if (c == u'$') {
            if (isDigit(at(i + 1))) {
                ++i;
                while (i < n && isDigit(sql.at(i))) ++i;
                tokens.append(SqlToken{SqlToken::Param, QString()});
                continue;
            }
            qsizetype j = i + 1;
            if (identStart(at(j))) {
                ++j;
                while (j < n && identCont(sql.at(j)) && sql.at(j) != u'$') ++j;
            }
            if (at(j) != u'$') {
                ++i;
                tokens.append(SqlToken{SqlToken::Other, QStringLiteral("$")});
                continue;
            }
            const QString tag = sql.mid(i, j - i + 1);
            const qsizetype close = sql.indexOf(tag, j + 1);
            if (close < 0) return fail("unterminated dollar-quoted string");
            i = close + tag.size();
            tokens.append(SqlToken{SqlToken::String, QString()});
        } else if (opChar(c)) {
            const qsizetype start = i;
            while (i < n && opChar(sql.at(i)) && !(sql.at(i) == u'-' && at(i + 1) == u'-') &&
                   !(sql.at(i) == u'/' && at(i + 1) == u'*'))
                ++i;
            tokens.append(SqlToken{SqlToken::Op, sql.mid(start, i - start)});
        } else {
            SqlToken::Kind kind = SqlToken::Other;
            if (c == u'(') kind = SqlToken::LParen;
            if (c == u')') kind = SqlToken::RParen;
            if (c == u',') kind = SqlToken::Comma;
            if (c == u';') kind = SqlToken::Semicolon;
            if (c == u'.') kind = SqlToken::Dot;
            tokens.append(SqlToken{kind, QString(c)});
            ++i;
        }
    }
    return true;
}

int countStatements(const QString& sql) {
    QList<SqlToken> tokens;
    lexSql(sql, tokens);
    int count = 0;
    bool content = false;
    for (const SqlToken& t : std::as_const(tokens)) {
        if (t.kind == SqlToken::Semicolon) {
            count += content;
            content = false;
        } else {
            content = true;
        }
    }
    return count + content;
}

StatementPolicy::List StatementPolicy::makeList(const QStringList& names) {
    List l;
    for (const QString& name : names) {
        if (name == QLatin1String("*")) l.any = true;
        l.names.insert(asciiLower(name));
    }
    return l;
}

// A qualified name passes when listed as written, or when its schema is the one that holds the
// listed unqualified names.
bool StatementPolicy::List::allows(const QString& name, const QString& implicitSchema) const {
    if (any || names.contains(name)) return true;
    const QString prefix = implicitSchema + u'.';
    return name.startsWith(prefix) && names.contains(name.mid(prefix.size()));
}

StatementPolicy::StatementPolicy(const QStringList& kinds, const QStringList& writeTables,
                                 const QStringList& readTables, const QStringList& functions,
                                 const QStringList& harmless)
    : m_kinds(makeList(kinds)),
      m_write(makeList(writeTables)),
      m_read(makeList(readTables)),
      m_functions(makeList(functions)),
      m_harmless(makeList(harmless)) {
    m_harmless.any = false;
}

namespace {

// Words that may stand before "(" without being a function call.
const QSet<QString>& notCalls() {
    static const QSet<QString> words{
        "all",    "and",          "any",       "array",     "as",       "between",   "by",
        "case",   "cast",         "conflict",  "cube",      "distinct", "do",        "else",
        "except", "exists",       "filter",    "for",       "from",     "group",     "having",
        "ilike",  "in",           "intersect", "is",        "join",     "lateral",   "like",
        "limit",  "materialized", "not",       "of",        "offset",   "on",        "only",
        "or",     "order",        "over",      "partition", "range",    "recursive", "returning",
        "rollup", "row",          "rows",      "select",    "set",      "sets",      "similar",
        "some",   "table",        "then",      "union",     "using",    "values",    "when",
        "where",  "window",       "with",      "within",    "into",     "insert",    "update",
        "delete", "escape",       "groups",    "fetch",     "returns",  "default",   "key",
        "nulls",  "first",        "last",      "asc",       "desc"};
    return words;
}

// Words that end a FROM list at their own depth.
const QSet<QString>& clauseEnds() {
    static const QSet<QString> words{
        "where", "group",     "having", "window",    "order", "limit",  "offset", "fetch", "for",
        "union", "intersect", "except", "returning", "set",   "select", "values", "into"};
    return words;
}

}  // namespace

QString StatementPolicy::check(const QString& sql, bool* plain) const {
    bool plainSink = false;
    if (!plain) plain = &plainSink;
    *plain = false;
    QList<SqlToken> all;
    QString lexError;
    if (!lexSql(sql, all, &lexError)) return QStringLiteral("指令寫法無法辨識：") + lexError;
    // One statement: a trailing ";" is fine, a second statement is not.
    QList<SqlToken> t;
    int statements = 0;
    bool content = false;
    for (const SqlToken& tok : std::as_const(all)) {
        if (tok.kind == SqlToken::Semicolon) {
            statements += content;
            content = false;
            continue;
        }
        if (statements > 0) return QStringLiteral("每個訊框只能有一個指令");
        content = true;
        t.append(tok);
    }
    if (t.isEmpty()) return QStringLiteral("沒有指令");

    const auto isWord = [&](qsizetype k, const char* w) {
        return k >= 0 && k < t.size() && t.at(k).kind == SqlToken::Word &&
               t.at(k).text == QLatin1String(w);
    };
    const auto isName = [&](qsizetype k) {
        return k >= 0 && k < t.size() &&
               (t.at(k).kind == SqlToken::Word || t.at(k).kind == SqlToken::Quoted);
    };
    for (const SqlToken& tok : std::as_const(t))
        if (tok.kind == SqlToken::UQuoted) return QStringLiteral("總部不接受以 U& 寫的名稱");

    // The statement's kind is its first word; a query in parentheses, VALUES, TABLE and WITH
    // are read as queries, and every change inside is checked below on its own.
    qsizetype first = 0;
    while (first < t.size() && t.at(first).kind == SqlToken::LParen) ++first;
    if (first >= t.size() || t.at(first).kind != SqlToken::Word)
        return QStringLiteral("指令寫法無法辨識");
    QString kind = t.at(first).text;
    if (kind == QLatin1String("values") || kind == QLatin1String("table") ||
        kind == QLatin1String("with"))
        kind = QStringLiteral("select");
    const auto kindAllowed = [&](const QString& k) {
        return m_kinds.any || m_kinds.names.contains(k);
    };
    if (!kindAllowed(kind)) return QStringLiteral("總部不接受此類指令：") + kind.toUpper();
    if (m_kinds.any && m_write.any && m_read.any && m_functions.any) return {};
    // Any other kind may change the session; "*" may let one in below.
    bool harmlessOnly =
        !m_kinds.any && (kind == QLatin1String("select") || kind == QLatin1String("insert") ||
                         kind == QLatin1String("update") || kind == QLatin1String("delete"));

    // A dotted name starting at k; `end` is left after it.
    const auto nameAt = [&](qsizetype k, qsizetype& end) {
        QString name;
        end = k;
        while (isName(end)) {
            name += t.at(end).text;
            ++end;
            if (end + 1 < t.size() && t.at(end).kind == SqlToken::Dot && isName(end + 1)) {
                name += u'.';
                ++end;
            } else {
                break;
            }
        }
        return name;
    };

    enum class Paren { Call, Other };
    QList<Paren> parens;
    QList<bool> inFrom{false};  // per depth: a FROM list is open
    QList<bool> inWith{false};  // per depth: the names of a WITH list come next
    QSet<qsizetype> skipCall;   // names followed by "(" that are not calls
    QSet<QString> cteNames;
    // Next name is a table: read (FROM, JOIN, ...) or written (INSERT INTO, UPDATE, DELETE).
    enum class Expect { None, Read, Write } expect = Expect::None;

    for (qsizetype k = 0; k < t.size(); ++k) {
        const SqlToken& tok = t.at(k);
        // FROM ( subquery ): its own tables are checked inside.
        if (!isName(k)) expect = Expect::None;
        const bool callFrame = !parens.isEmpty() && parens.last() == Paren::Call;
        if (tok.kind == SqlToken::LParen) {
            const bool call =
                k > 0 && isName(k - 1) && !skipCall.contains(k - 1) &&
                !(t.at(k - 1).kind == SqlToken::Word && notCalls().contains(t.at(k - 1).text));
            parens.append(call ? Paren::Call : Paren::Other);
            inFrom.append(false);
            inWith.append(false);
            continue;
        }
        if (tok.kind == SqlToken::RParen) {
            if (!parens.isEmpty()) {
                parens.removeLast();
                inFrom.removeLast();
                inWith.removeLast();
            }
            continue;
        }
        if (tok.kind == SqlToken::Comma) {
            if (inFrom.last()) expect = Expect::Read;
            if (inWith.last() && isName(k + 1)) {
                cteNames.insert(t.at(k + 1).text);
                skipCall.insert(k + 1);
            }
            continue;
        }
        if (isName(k)) {
            const QString& w = tok.text;
            const bool word = tok.kind == SqlToken::Word;
            if (expect != Expect::None) {
                if (word && (w == QLatin1String("only") || w == QLatin1String("lateral"))) continue;
                qsizetype end;
                const QString name = nameAt(k, end);
                const bool call = end < t.size() && t.at(end).kind == SqlToken::LParen;
                if (!call || expect == Expect::Write) {
                    if (expect == Expect::Write) {
                        if (!m_write.allows(name, QStringLiteral("public")))
                            return QStringLiteral("總部不接受寫入資料表：") + name;
                        skipCall.insert(end - 1);  // INSERT INTO t (columns)
                    } else if (!cteNames.contains(name) &&
                               !m_read.allows(name, QStringLiteral("public"))) {
                        return QStringLiteral("總部不接受讀取資料表：") + name;
                    }
                    expect = Expect::None;
                    k = end - 1;
                    continue;
                }
                expect = Expect::None;  // a function in FROM: checked as a call below
            }
            if (word && (w == QLatin1String("as") || w == QLatin1String("with") ||
                         w == QLatin1String("recursive"))) {
                // An alias with column names, a WITH name: not calls.
                if (isName(k + 1)) skipCall.insert(k + 1);
                if (w == QLatin1String("with")) inWith.last() = true;
                if (w != QLatin1String("as") && isName(k + 1)) cteNames.insert(t.at(k + 1).text);
                continue;
            }
            if (word && clauseEnds().contains(w)) inFrom.last() = false;
            if (word && (w == QLatin1String("select") || w == QLatin1String("insert") ||
                         w == QLatin1String("update") || w == QLatin1String("delete") ||
                         w == QLatin1String("values")))
                inWith.last() = false;
            if (word && w == QLatin1String("select")) {
                if (!kindAllowed(w)) return QStringLiteral("總部不接受此類指令：SELECT");
                continue;
            }
            if (word && w == QLatin1String("into")) {
                if (!isWord(k - 1, "insert")) return QStringLiteral("總部不接受 SELECT INTO");
                expect = Expect::Write;
                continue;
            }
            if (word && (w == QLatin1String("insert") || w == QLatin1String("delete") ||
                         (w == QLatin1String("update") && !isWord(k - 1, "for") &&
                          !isWord(k - 1, "key") && !isWord(k - 1, "do")))) {
                if (!kindAllowed(w)) return QStringLiteral("總部不接受此類指令：") + w.toUpper();
                if (w == QLatin1String("update")) expect = Expect::Write;
                if (w == QLatin1String("delete")) {
                    if (!isWord(k + 1, "from")) return QStringLiteral("指令寫法無法辨識");
                    ++k;
                    expect = Expect::Write;
                }
                continue;
            }
            if (word && w == QLatin1String("merge"))
                return QStringLiteral("總部不接受此類指令：MERGE");
            if (word && (w == QLatin1String("from") || w == QLatin1String("join") ||
                         (w == QLatin1String("table") && !isWord(k - 1, "only")) ||
                         (w == QLatin1String("using") &&
                          !(k + 1 < t.size() && t.at(k + 1).kind == SqlToken::LParen)))) {
                // FROM inside a call is an argument word: extract(year from d).
                if (w == QLatin1String("from") && callFrame) continue;
                expect = Expect::Read;
                if (w != QLatin1String("table")) inFrom.last() = true;
                continue;
            }
            // A call: a name right before "(".
            qsizetype end;
            const QString name = nameAt(k, end);
            if (end < t.size() && t.at(end).kind == SqlToken::LParen &&
                !skipCall.contains(end - 1) && !(word && end == k + 1 && notCalls().contains(w))) {
                if (!m_functions.allows(name, QStringLiteral("pg_catalog")))
                    return QStringLiteral("總部不接受呼叫函式：") + name;
                if (!m_harmless.allows(name, QStringLiteral("pg_catalog"))) harmlessOnly = false;
            }
            k = end - 1;
            continue;
        }
    }
    *plain = harmlessOnly;
    return {};
}
