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

    // `x.name` and `(x).name` run name(x) when name is not a column, so a field selection is
    // allowed only for a name that is a column of a table stores may use and no function's
    // name. Those names come from the database's catalog, by this query (one column, one name
    // a row); empty when no field selection needs checking. Until setColumns() every field
    // selection is refused.
    QString columnsQuery() const;
    void setColumns(const QSet<QString>& columns);
    bool columnsKnown() const { return m_columnsKnown || columnsQuery().isEmpty(); }

private:
    struct List {
        bool any = false;
        QSet<QString> names;  // each name's parts joined by NUL, lower case
        bool allows(const QStringList& name, QStringView implicitSchema) const;
    };
    static List makeList(const QStringList& names);
    bool fieldAllowed(const QString& name) const;
    class Walk;

    List m_kinds, m_write, m_read, m_functions;
    QSet<QString> m_columns;
    bool m_columnsKnown = false;
};
