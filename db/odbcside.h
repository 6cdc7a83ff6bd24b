#pragma once

#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <optional>

class ConnText;
class ErrorList;

// What a connection through unixODBC needs beyond Qt's driver: the connection text as the
// driver expects it, the caller's transaction as ODBC's own (autocommit off from BEGIN to its
// end), and a session lost under the program opened again before the next statement. ODBC
// tells a lost session only once a statement has met it: that statement fails, the next one
// runs on a new session. A transaction open at the loss is refused until the caller ends it,
// never continued in autocommit.
class OdbcSide final {
public:
    explicit OdbcSide(ErrorList& errors) : m_errors(errors) {}

    // The database name to give Qt's ODBC driver for a connection text: the text without
    // its Provider, the password under ODBC's own key once (PWD before Password=, as on
    // PostgreSQL), and a DSN text without its "DSN=", which the driver puts back.
    static QString databaseName(const ConnText& ct);

    // Takes the connection handle of an open QODBC database.
    void attach(const QSqlDatabase& db);
    // The connection closed: no session, no transaction.
    void detach();

    // Whether the driver knows the session is gone.
    bool sessionBad() const;

    // Before a statement: a session lost since the last one is opened again with `reopen`;
    // throws RunError when that fails. A ROLLBACK ends the caller's transaction even then.
    void reopenIfLost(const QString& given, const std::function<bool()>& reopen);
    // After a lost session the caller's transaction is gone: its later statements must not
    // run on their own, and its COMMIT is a failure; its ROLLBACK ends it. Throws RunError.
    void refuseInLostTransaction(const QString& given);

    // BEGIN, COMMIT and ROLLBACK written as statements run as ODBC's transaction calls: whether
    // the call succeeded (the driver's error in `db`), or nothing for any other statement.
    std::optional<bool> runTransactionStatement(const QString& given, QSqlDatabase& db);

private:
    [[noreturn]] void fail(const QString& why, const QString& sqlState);

    ErrorList& m_errors;
    void* m_dbc = nullptr;           // the connection handle while the connection is open
    bool m_broken = false;           // lost; to be opened again before the next statement
    bool m_inTransaction = false;    // BEGIN ran and nothing has ended it yet
    bool m_lostTransaction = false;  // its statements fail until the caller ends it
};
