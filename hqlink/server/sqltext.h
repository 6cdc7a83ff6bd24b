#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

// What a store may run: statement kinds, tables it may write and read, functions it may call.
// "*" in a list allows anything of that sort. The text is judged on PostgreSQL's own parse tree
// (libpg_query, the database's grammar), so the policy reads a statement exactly as the
// database will: no comment, quote, alias or keyword trick can hide a table or a call.
class StatementPolicy {
public:
    StatementPolicy(const QStringList& kinds, const QStringList& writeTables,
                    const QStringList& readTables, const QStringList& functions);
    // Empty when the text is one statement the policy allows; else the reason, for the store.
    QString check(const QString& sql) const;

private:
    struct List {
        bool any = false;
        QSet<QString> names;
        bool allows(const QString& name, QStringView implicitSchema) const;
    };
    static List makeList(const QStringList& names);
    class Walk;

    List m_kinds, m_write, m_read, m_functions;
};
