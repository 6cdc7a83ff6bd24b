#pragma once

#include <QHash>
#include <QList>
#include <QObject>

#include "db/connection.h"
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Connection;
class QSqlQuery;
class TcpLink;

// One change kept for headquarters, as listed.
struct OutboxEntry {
    qint64 seq = 0;
    QString created;
    QString tkType;
    QString tkNo;
    QString statement;
    int attempts = 0;
    QString lastError;
    bool setAside = false;
};

// Changes bound for headquarters, kept in the store database's table tk_outbox with the
// statement exactly as it is sent. An entry is written in the same transaction as the local
// change (keep), so a death at any point leaves either no change or a change with its entry;
// it is removed once headquarters answered "00".
//
// Order matters per voucher: a later entry of a voucher never goes before an earlier one.
// An entry headquarters refuses for good (its policy, or the same answered error several
// times) is set aside with its reason; later entries of other vouchers go on, those of the
// same voucher wait behind it until it is put back in line (retry) or dropped.
//
// No store-database lock is held over a network round trip: an entry is claimed (ClaimedBy,
// ClaimedAt) in a short transaction before it is sent, so two senders (two workstations, the
// command line) never send the same voucher's entries at once. A claim lapses when its holder
// is gone (a process of this computer that no longer runs) or after a minute without news.
//
// Sending twice is harmless: every statement the engine forwards sets absolute values by key
// (update ... where tktype/tkno, delete ... where tktype/tkno), so an entry whose answer was
// lost may go again. Keep new statements that way.
class Outbox final : public QObject {
    Q_OBJECT
public:
    explicit Outbox(Connection& cn, QObject* parent = nullptr);
    ~Outbox() override;

    // The statements that keep a change, claimed by this process, which is about to send it,
    // and remove the entries this process has sent since the last time: to run in the
    // caller's transaction with the change (Transaction::commitWith). kept() reads the new
    // entry's Seq from their results, and whether any other entry is in the outbox; call
    // committed() once the transaction is committed.
    QList<Connection::Step> keepSteps(const QString& tkType, const QString& tkNo,
                                      const QString& statement);
    qint64 kept(const QList<Connection::StepResult>& results, bool* othersWaiting) const;
    void committed();

    // Opens the link again after it failed mid-way (the server closed it or went away);
    // true when the new one is greeted.
    using Reopen = std::function<bool()>;
    // The link failed under a command: closed, or the server announced it is closing.
    static bool linkLost(const TcpLink& link);

    enum class Sent { Yes, Failed, Unreachable };
    // Sends one kept entry (no other entry waiting) over a link already connected and
    // greeted. Yes on "00": its removal rides with the next transaction (or flush()). A link
    // lost on the way is opened again once (`reopen`) and the entry sent again; Unreachable
    // when that fails, which the caller records (unreachable()). Otherwise the failure is
    // recorded on the entry and `why` tells it.
    Sent sendKept(qint64 seq, const QString& statement, TcpLink& link, const QString& tag,
                  QString* why, const Reopen& reopen = {});
    // Records a failure to reach headquarters at all on a kept entry, and frees it.
    void unreachable(qint64 seq, const QString& why);
    // Removes the entries sent and not removed yet. Throws RunError.
    void flush();
    bool hasUnflushed() const { return !m_sent.isEmpty(); }

    // Whether changes of the voucher are still to reach headquarters (waiting or set aside,
    // not those sent and not yet removed); throws RunError.
    bool hasWaiting(const QString& tkType, const QString& tkNo);
    // No entry at all, waiting or set aside (one look by the key, however many rows were
    // removed since); throws RunError.
    bool isEmpty();
    // Entries waiting (not set aside) and set aside; throws RunError.
    qint64 count();
    qint64 setAsideCount();
    // Every entry, oldest first, the statement left out when `withStatement` is false.
    QList<OutboxEntry> list(bool withStatement = false);
    std::optional<OutboxEntry> entry(qint64 seq);
    // Puts set-aside entries back in line (one, or all); gives how many.
    int retry(std::optional<qint64> seq = std::nullopt);
    // Removes one entry; false when there is none with that Seq.
    bool drop(qint64 seq);

    // Opens one more link to headquarters; true when it is greeted.
    using OpenLink = std::function<bool(TcpLink&)>;

    // Sends the waiting entries over a link already connected and greeted, oldest first,
    // each voucher's in order. A long sending (and `openMore` given) also goes over a few more
    // links of its own, one entry on the way on each; a voucher's next entry goes only once
    // its earlier one is answered, so each voucher's order holds, not the order across them. A sent entry is removed in the transaction that records its
    // success; an entry refused for good is set aside; a failure to get an answer ends the
    // sending. True when nothing is left waiting afterwards and nothing was set aside (entries
    // set aside earlier do not count); otherwise `why` tells what stopped or refused. Throws
    // RunError on a database fault. A link lost on the way is opened again once (`reopen`).
    bool sendWaiting(TcpLink& link, const QString& tag, QString* why = nullptr,
                     const Reopen& reopen = {}, const OpenLink& openMore = {});
    // Whether the last sending sent this entry.
    bool lastSendingSent(qint64 seq) const { return m_sentInSending.contains(seq); }
    // Whether the last sending lost its link and could not open it again.
    bool lastSendingLostLink() const { return m_lostLink; }
    // Reasons of the entries the last sending set aside.
    QStringList lastSetAside() const { return m_setAsideInSending; }

    // Ends a sending in progress after the entry in hand; the sending then tells stoppedText().
    void requestStop() { m_stop = true; }
    static QString stoppedText() { return QStringLiteral("已停止"); }
    // Why a sending that leaves entries set aside did not empty the outbox.
    static QString setAsideText();

    // How many times the same answered error sets an entry aside: INI [PARAM]
    // "OutboxSetAsideAfter", default 3; a positive value here wins (tests).
    int setAsideAfter = 0;
    static int setAsideAfterSetting();
    // Links of a long sending, the first one included: INI [PARAM] "OutboxLinks", default 4
    // (1 sends over the first link only); a positive value here wins (tests, benchmark).
    int links = 0;
    static int linksSetting();

    // Texts of the failures kept as an entry's last error.
    static QString failureText(const TcpLink& link);

Q_SIGNALS:
    // The numbers waiting and set aside changed (after a failure, during and after a sending).
    void countChanged(qint64 waiting, qint64 setAside);
    // Sending progress: entries sent of those waiting when it began.
    void progress(qint64 sent, qint64 total);

private:
    struct Row;
    struct Outcome;
    struct Lane;
    enum class Failure { Transient, Counted, Final };
    static Failure classify(const TcpLink& link);
    Outcome failureOutcome(qint64 seq, const TcpLink& link, const QString& lastError, int repeats,
                           int limit) const;
    QSqlQuery& prepared(const QString& sql);
    QList<Row> readRows(qint64 after);
    bool heldByOther(const Row& r) const;
    Connection::Step claimStep(const Row& r) const;
    QList<Connection::Step> recordSteps(const QList<Outcome>& outcomes) const;
    void record(const QList<Outcome>& outcomes);
    Connection::Step releaseStep() const;
    void emitCounts();

    Connection& m_cn;
    QString m_holder;
    QString m_cacheFor;
    QHash<QString, std::shared_ptr<QSqlQuery>> m_cache;
    QList<qint64> m_sent;      // sent, to be removed
    qsizetype m_removing = 0;  // of m_sent, how many the open transaction removes
    QSet<qint64> m_sentInSending;
    QStringList m_setAsideInSending;
    bool m_stop = false;
    bool m_lostLink = false;
};
