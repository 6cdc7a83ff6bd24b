#pragma once

#include <libpq-fe.h>

#include <QSqlDatabase>
#include <QString>
#include <functional>

class ErrorList;

// The PostgreSQL transaction keeper of one connection: follows the session under Qt's driver
// (whether a transaction is open, failed or lost with the session), fences what must not end
// the caller's transaction, and refuses the statements of a transaction lost with its session
// until the caller ends it. A lost session is opened again before the next statement; the
// statement that was running when it was lost is not run again, it may have been applied.
class PgKeeper final {
public:
    explicit PgKeeper(ErrorList& errors) : m_errors(errors) {}

    // Takes the session of an open QPSQL database.
    void attach(const QSqlDatabase& db);
    // The connection closed: no session, no transaction.
    void detach();

    PGTransactionStatusType status() const {
        return m_pg ? PQtransactionStatus(m_pg) : PQTRANS_UNKNOWN;
    }
    // The session under Qt's driver while the connection is open.
    PGconn* session() const { return m_pg; }
    // Whether the session is known to be gone.
    bool sessionBad() const { return m_pg && PQstatus(m_pg) == CONNECTION_BAD; }

    // Before a statement: a session lost since the last one is opened again with `reopen`;
    // throws RunError when that fails. A ROLLBACK ends the caller's transaction even while
    // the server is out of reach: the session it ran in is gone, so nothing of it is left to
    // refuse later.
    void reopenIfLost(const QString& given, const std::function<bool()>& reopen);
    // After a lost session the caller's transaction is gone: its later statements must not
    // run on their own, and its COMMIT is a failure; its ROLLBACK ends it. Throws RunError.
    void refuseInLostTransaction(const QString& given);
    // After a statement that began with the session in `before`.
    void noteTransaction(const QString& given, PGTransactionStatusType before);

    // PostgreSQL ends an open transaction at the first refused statement, a refused PREPARE
    // included: inside one, preparing is fenced by a savepoint, and in a transaction that has
    // failed already nothing is prepared.
    enum class Fence { Open, Fenced, Refused };
    Fence fencePrepare();
    void endFence(Fence fence, bool prepared);

    // After a kept statement was refused for a table changed by another program ("cached
    // plan must not change result type"): whether it can be prepared anew and run once more.
    // It did not run. Outside a transaction it simply runs again; a refusal inside one ends
    // the transaction, which is rolled back and begun again when nothing had been done in it
    // yet (the refused statement was its first). Later in a transaction the call fails: what
    // the transaction read or locked before cannot be taken back.
    bool canRunAgain();
    // Whether the last statement began the transaction now open, nothing else done in it.
    bool freshTransaction() const { return m_freshTransaction; }
    // For a transaction that was fresh before an exchange ended it (rolled back, nothing
    // kept): begins it again with the text that began it. False when it cannot.
    bool beginAgain();

    // PostgreSQL answers a COMMIT of a failed transaction by rolling it back, without an
    // error: to the caller that is a failure. Throws RunError.
    [[noreturn]] void failRolledBack(const QString& source);

    static bool endsTransaction(const QString& sql);

private:
    bool command(const char* sql);
    // A session the server has ended since the last statement leaves its socket readable (a
    // farewell and the end of the stream): reading it tells libpq.
    bool sessionLost();

    ErrorList& m_errors;
    PGconn* m_pg = nullptr;          // the session under Qt's driver while the connection is open
    bool m_broken = false;           // lost; to be opened again before the next statement
    bool m_inTransaction = false;    // a transaction was open after the last statement
    bool m_lostTransaction = false;  // its statements fail until the caller ends it
    // Whether the last statement opened a transaction, and with which text.
    bool m_freshTransaction = false;
    QString m_beginText;
};
