#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

struct SqlToken {
    enum Kind {
        Word,     // keyword or name, ASCII letters lowered
        Quoted,   // "name", quotes removed and doubled quotes undone
        UQuoted,  // U&"name" (escapes left as written)
        String,   // any string constant, dollar-quoted bodies included
        Number,
        Param,  // $1
        Op,
        LParen,
        RParen,
        Comma,
        Semicolon,
        Dot,
        Other,
    };
    Kind kind;
    QString text;
};

// Splits an SQL text by the database's own lexical rules (standard_conforming_strings on, which
// the server sets for its sessions): comments end at CR or LF, block comments nest, E'' strings
// take backslash escapes, dollar quotes end only at the same tag. Comments and blanks are left
// out. False, with the tokens so far and a reason in `error`, on a text the database would not
// lex either (a string, quoted name or comment that never ends).
bool lexSql(const QString& sql, QList<SqlToken>& tokens, QString* error = nullptr);

// Number of statements in an SQL text: pieces between ";" tokens that hold anything.
int countStatements(const QString& sql);

// What a store may run: statement kinds, tables it may write and read, functions it may call.
// "*" in a list allows anything of that sort.
class StatementPolicy {
public:
    // `harmless`: functions known to leave nothing behind in the session.
    StatementPolicy(const QStringList& kinds, const QStringList& writeTables,
                    const QStringList& readTables, const QStringList& functions,
                    const QStringList& harmless = {});
    // Empty when the text is one statement the policy allows; else the reason, for the store.
    // `plain` tells whether it is a plain query or data change calling only harmless
    // functions, which cannot leave anything behind in the database session.
    QString check(const QString& sql, bool* plain = nullptr) const;

private:
    struct List {
        bool any = false;
        QSet<QString> names;
        bool allows(const QString& name, const QString& implicitSchema) const;
    };
    static List makeList(const QStringList& names);

    List m_kinds, m_write, m_read, m_functions, m_harmless;
};
