#pragma once

// Contract of the data-access layer (the stand-in for the connection / result-set
// interface). Implemented in connection.cpp.

#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

struct DbError {
    long number = 0;
    QString description;
    QString source;
    QString sqlState;
    long nativeError = 0;
};

// A forward-only result set. Fields by name (any case) or index; NULL is a distinct
// value (isNull) that text() reads as empty text.
class Recordset {
public:
    virtual ~Recordset() = default;
    virtual bool eof() const = 0;
    virtual void moveNext() = 0;
    virtual void close() = 0;
    virtual int fieldCount() const = 0;
    virtual QStringList fieldNames() const = 0;
    // Throws RunError for an unknown field name or index.
    virtual QVariant value(const QString& name) const = 0;
    virtual QVariant value(int index) const = 0;
    QString text(const QString& name) const;
    QString text(int index) const;
    bool isNull(const QString& name) const { return value(name).isNull(); }
};

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens from a suite connection text (ADO / ODBC forms). False with errors() filled.
    bool open(const QString& connectionText, int connectTimeoutSec = 15,
              int commandTimeoutSec = 30);
    void close();
    bool isOpen() const;
    // The text's Provider value, or "MSDASQL.1" for an ODBC text.
    QString provider() const;
    QString connectionString() const;
    // Named properties, at least "Data Source".
    QString property(const QString& name) const;
    const QList<DbError>& errors() const;
    void clearErrors();

    // Both throw RunError (driver code and text) when the statement fails; the failure is
    // also added to errors().
    std::unique_ptr<Recordset> query(const QString& sql);
    long execute(const QString& sql);  // rows affected

    // A statement run with others as one exchange where the product allows it. `bound`:
    // `sql` holds ? placeholders for `values`; otherwise it is written out in full.
    struct Step {
        QString sql;
        QVariantList values;
        bool bound = false;
        bool returnsRows = false;
    };
    struct StepResult {
        long rowsAffected = 0;
        QVariantList firstRow;  // a step that returns rows: its first row
    };
    // Runs `beginText` and then `sql` (a query) as one exchange on PostgreSQL, one after the
    // other elsewhere. Throws RunError; once `beginText` ran, the transaction is the caller's.
    std::unique_ptr<Recordset> beginAndQuery(const QString& beginText, const QString& sql);
    // Runs `steps` and then, with `commit`, COMMIT: one exchange on PostgreSQL, one by one
    // elsewhere. Throws RunError at the first failure; the transaction is left to the caller
    // to roll back.
    QList<StepResult> executeAndCommit(const QList<Step>& steps, bool commit);

    QSqlDatabase database() const;
    // A statement the caller ran itself on database() failed: recorded in errors() and thrown
    // as this connection's own failures are (driver code, text scrubbed of the password).
    [[noreturn]] void raise(const QSqlError& e);

    // A table or view name from outside, in any case and optionally qualified by its schema
    // ("main.store", "public.store"), as the database lists it; empty text when the
    // database does not list it. Only what this gives may go into a statement as a name.
    QString listedTable(const QString& name) const;

private:
    std::unique_ptr<Recordset> queryWith(const QString& sql, const QVariantList* bound);
    long executeWith(const QString& sql, const QVariantList* bound);

    struct Impl;
    std::unique_ptr<Impl> d;
};

// The one open database connection of the program.
extern Connection gCNT;
