#pragma once

#include <QList>
#include <memory>

#include "db/connection.h"

// One transaction of the store database as a scope. The guard exists before its first
// statement: whatever fails from BEGIN to COMMIT (a lock timeout, a refused statement, a lost
// session), leaving the scope ends the transaction with ROLLBACK, so the next caller finds a
// usable session. SQLite takes the write lock at the start (BEGIN IMMEDIATE), so two
// workstations never both read a row as it was before the other's change; PostgreSQL begins
// a plain transaction (rows are locked by the statements themselves); through ODBC the
// driver's own transaction (autocommit off until it ends). A product without transactions
// runs its statements one by one, as before, except that begin() through an ODBC driver
// without them is refused.
class Transaction final {
public:
    explicit Transaction(Connection& cn) noexcept : m_cn(cn) {}
    ~Transaction() { rollback(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Throws RunError; the guard is armed before BEGIN runs.
    void begin();
    // Begins and runs the transaction's first statement, a query: on PostgreSQL one exchange
    // with the server. Throws RunError; the guard is armed before either runs.
    std::unique_ptr<Recordset> beginWith(const QString& sql);
    // Throws RunError; a failed COMMIT leaves the guard armed, so the scope still ends it.
    void commit();
    // Runs the transaction's last statements and commits: on PostgreSQL one exchange with the
    // server. Throws RunError; a failure leaves the guard armed. Without a transaction open,
    // the statements run on their own.
    QList<Connection::StepResult> commitWith(const QList<Connection::Step>& steps);
    // Never throws; a failure to roll back is skipped (the session may be gone).
    void rollback() noexcept;
    bool isOpen() const { return m_open; }
    // Whether this connection's product runs inside a transaction at all.
    static bool supported(const Connection& cn);

private:
    Connection& m_cn;
    bool m_open = false;
};
