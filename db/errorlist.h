#pragma once

#include <QList>
#include <QSqlError>
#include <QString>

#include "db/connection.h"

// ADO's number for driver faults without a number of their own (E_FAIL).
constexpr long kErrGeneric = -2147467259;

// A connection's error list, as errors() gives it: the last failure, its texts scrubbed of the
// connection's password before anything else sees them.
class ErrorList final {
public:
    // The password to scrub; kept only for that.
    void setSecret(const QString& secret) { m_secret = secret; }
    QString scrub(QString s) const;

    const QList<DbError>& list() const { return m_list; }
    bool isEmpty() const { return m_list.isEmpty(); }
    void clear() { m_list.clear(); }
    DbError& first() { return m_list.first(); }

    void set(long number, const QString& description, const QString& source,
             const QString& sqlState = {}, long native = 0);
    // A driver's error; `withState` gives its code as the SQL state (PostgreSQL's codes are).
    void set(const QSqlError& e, const QString& source, bool withState);
    // Throws the first error as a RunError.
    [[noreturn]] void raise() const;

private:
    QList<DbError> m_list;
    QString m_secret;
};
