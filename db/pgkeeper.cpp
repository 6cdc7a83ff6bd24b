/*
 * Watches the libpq session behind Qt's PostgreSQL driver. Before each statement, reopenIfLost
 * notices a lost session and opens it again. refuseInLostTransaction then refuses the rest of any
 * transaction that the loss took with it. After each statement, noteTransaction reads libpq's
 * transaction status to record whether a transaction is open and whether this statement began it.
 * It keeps the beginning statement's text so that canRunAgain and beginAgain can roll back and
 * begin again. fencePrepare and endFence put a savepoint around a step inside an open transaction,
 * so a failed step can be rolled back alone.
 */
#include "db/pgkeeper.h"

#include <poll.h>

#include <QSqlDriver>

#include "core/runerror.h"
#include "db/errorlist.h"
#include "db/shaper.h"

void PgKeeper::attach(const QSqlDatabase& db) {
    m_pg = nullptr;
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "pg_conn*") == 0)
        m_pg = *static_cast<PGconn* const*>(handle.constData());
}

void PgKeeper::detach() {
    m_pg = nullptr;
    m_broken = false;
    m_inTransaction = false;
    m_lostTransaction = false;
}

// True only for PGRES_COMMAND_OK, so a statement that returns rows counts as failed. Without a
// handle, nothing runs and the result is false.
bool PgKeeper::command(const char* sql) {
    if (!m_pg) return false;
    PGresult* r = PQexec(m_pg, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
}

bool PgKeeper::endsTransaction(const QString& sql) {
    const QString w = shaper::firstWord(sql);
    return w == u"commit" || w == u"end";
}

bool PgKeeper::sessionLost() {
    if (!m_pg) return false;
    // The farewell may come in a read of its own before the end of the stream.
    for (int reads = 0; reads < 4 && PQstatus(m_pg) == CONNECTION_OK; ++reads) {
        pollfd p{PQsocket(m_pg), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !PQconsumeInput(m_pg)) break;
    }
    return PQstatus(m_pg) == CONNECTION_BAD;
}

void PgKeeper::reopenIfLost(const QString& given, const std::function<bool()>& reopen) {
    if (!m_broken) {
        if (!sessionLost()) return;
        m_broken = true;
        // A transaction that was open when the session was lost becomes lost and stays so until
        // the caller ends it.
        m_lostTransaction = m_lostTransaction || m_inTransaction;
    }
    // Opening again closes first, which forgets the transaction: it stays lost.
    const bool lost = m_lostTransaction;
    const bool opened = reopen();
    m_lostTransaction = lost;
    m_broken = !opened;
    if (opened) return;
    // A ROLLBACK ends the lost transaction even when reopening fails. The error is still raised
    // afterwards.
    if (shaper::firstWord(given) == u"rollback") {
        m_lostTransaction = false;
        m_inTransaction = false;
    }
    const QString why = m_errors.isEmpty() ? QString() : m_errors.first().description;
    m_errors.set(kErrGeneric, QStringLiteral("資料庫連線已中斷，重新連線失敗: ") + why,
                 QStringLiteral("QPSQL"), QStringLiteral("08006"));
    m_errors.raise();
}

void PgKeeper::refuseInLostTransaction(const QString& given) {
    if (!m_lostTransaction) return;
    if (shaper::firstWord(given) == u"rollback") {
        m_lostTransaction = false;
        return;
    }
    // COMMIT or END clears the lost state but still fails, because the transaction's changes were
    // never written.
    if (endsTransaction(given)) m_lostTransaction = false;
    m_errors.set(
        kErrGeneric,
        QStringLiteral("資料庫連線曾中斷，進行中的交易已遺失，敘述未執行；交易內的變更均未寫入。"),
        QStringLiteral("QPSQL"), QStringLiteral("08006"));
    m_errors.raise();
}

void PgKeeper::noteTransaction(const QString& given, PGTransactionStatusType before) {
    const PGTransactionStatusType now = status();
    // Fresh only when this statement moved the session from idle into a transaction. Its text is
    // then kept so the transaction can be begun again.
    m_freshTransaction = before == PQTRANS_IDLE && now == PQTRANS_INTRANS;
    if (m_freshTransaction) m_beginText = given;
    if (now == PQTRANS_UNKNOWN) {
        // The session was lost under this statement: a transaction it did not end, or one it
        // may have begun, is lost, whatever answers came before the loss.
        const QString word = shaper::firstWord(given);
        m_inTransaction = ((before == PQTRANS_INTRANS || before == PQTRANS_INERROR) &&
                           !endsTransaction(given) && word != u"rollback") ||
                          word == u"begin" || word == u"start";
        m_lostTransaction = m_lostTransaction || m_inTransaction;
    } else {
        // A failed transaction still counts as open until the caller ends it.
        m_inTransaction = now == PQTRANS_INTRANS || now == PQTRANS_INERROR;
    }
}

// Inside a transaction, a savepoint fences the step. With no transaction the step runs without
// one. A failed, busy or unknown state is refused, and so is a savepoint that does not succeed.
PgKeeper::Fence PgKeeper::fencePrepare() {
    switch (status()) {
        case PQTRANS_INERROR:
        case PQTRANS_ACTIVE:
        case PQTRANS_UNKNOWN:
            return Fence::Refused;
        case PQTRANS_INTRANS:
            return command("SAVEPOINT qv_prepare") ? Fence::Fenced : Fence::Refused;
        default:
            return Fence::Open;
    }
}

void PgKeeper::endFence(Fence fence, bool prepared) {
    if (fence != Fence::Fenced) return;
    // Rolling back to the savepoint undoes a failed step and leaves the transaction usable. The
    // savepoint is released in both cases.
    if (!prepared) command("ROLLBACK TO SAVEPOINT qv_prepare");
    command("RELEASE SAVEPOINT qv_prepare");
}

// An idle session can simply run the statement again. A failed transaction qualifies only if the
// last statement began it: it is rolled back and its beginning statement is run again.
bool PgKeeper::canRunAgain() {
    switch (status()) {
        case PQTRANS_IDLE:
            return true;
        case PQTRANS_INERROR:
            return m_freshTransaction && command("ROLLBACK") &&
                   command(m_beginText.toUtf8().constData());
        default:
            return false;
    }
}

bool PgKeeper::beginAgain() {
    // Nothing can be begun again without a kept beginning statement, or while a lost transaction
    // is still pending.
    if (m_beginText.isEmpty() || m_lostTransaction) return false;
    // A refusal in the exchange left the transaction failed, its COMMIT not run.
    if (status() == PQTRANS_INERROR && !command("ROLLBACK")) return false;
    if (status() != PQTRANS_IDLE || !command(m_beginText.toUtf8().constData())) return false;
    m_inTransaction = true;
    m_freshTransaction = true;
    return true;
}

// Raises the error with SQLSTATE 25P02, naming source as the error's origin.
void PgKeeper::failRolledBack(const QString& source) {
    m_errors.set(
        kErrGeneric,
        QStringLiteral("交易中已有敘述失敗，COMMIT 已改為 ROLLBACK，交易內的變更均未寫入。"),
        source, QStringLiteral("25P02"));
    m_errors.raise();
}
