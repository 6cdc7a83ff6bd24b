#pragma once

#include <QObject>
#include <QString>
#include <memory>

class Connection;
class QSqlQuery;
class TcpLink;

// Changes headquarters did not take (no connection, no answer, a refusal, the server
// closing), kept in the store database's table tk_outbox with the statement exactly as it
// was sent, and sent again, oldest first, until headquarters answers "00".
//
// Sending twice is harmless: every statement the engine forwards sets absolute values by key
// (update ... where tktype/tkno, delete ... where tktype/tkno), so an entry whose answer was
// lost may go again. Keep new statements that way.
class Outbox final : public QObject {
    Q_OBJECT
public:
    explicit Outbox(Connection& cn, QObject* parent = nullptr);
    ~Outbox() override;

    // Keeps one change; throws RunError when the database refuses it.
    void add(const QString& tkType, const QString& tkNo, const QString& statement,
             const QString& error);
    // Entries waiting; throws RunError.
    qint64 count();

    // Sends the waiting entries over a link already connected and greeted, oldest first.
    // Each sent entry is removed in the transaction that records its success; the first
    // failure is recorded on its entry (attempts, last error) and ends the sending, so
    // nothing later overtakes it. True when the outbox is empty afterwards; otherwise `why`
    // tells what stopped it. Throws RunError on a database fault.
    bool sendWaiting(TcpLink& link, const QString& tag, QString* why = nullptr);

    // Ends a sending in progress after the entry in hand.
    void requestStop() { m_stop = true; }

    // Texts of the failures kept as an entry's last error.
    static QString failureText(const TcpLink& link);

Q_SIGNALS:
    // The number waiting changed (after an add, while and after sending).
    void countChanged(qint64 waiting);
    // Sending progress: entries sent of those waiting when it began.
    void progress(qint64 sent, qint64 total);

private:
    bool sendOne(qint64 seq, TcpLink& link, const QString& tag, bool& gone, QString* why);
    void begin();
    void commit();
    void rollback() noexcept;

    Connection& m_cn;
    std::unique_ptr<QSqlQuery> m_select;
    std::unique_ptr<QSqlQuery> m_delete;
    bool m_stop = false;
};
