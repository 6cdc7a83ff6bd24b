#include "voucher/outbox.h"

#include <unistd.h>
#include <QDateTime>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>
#include <cerrno>
#include <csignal>
#include <vector>

#include "core/globals.h"
#include "core/runerror.h"
#include "core/settings.h"
#include "db/connection.h"
#include "db/transaction.h"
#include "hqlink/protocol.h"
#include "hqlink/tcplink.h"
#include "platform/clock.h"
#include "platform/uihost.h"

namespace {

// Entries read at a time: a long outbox is never held in memory as a whole.
constexpr int kBatch = 500;
// Entries claimed in one short transaction before they are sent, per link of the sending (so
// a claim's lease outlasts the sending of what it holds as it did with one link).
constexpr int kClaim = 100;
constexpr qint64 kEventsMs = 50;
constexpr int kErrorChars = 1000;  // the LastError column
// A claim without news for this long has lapsed. Longer than the link's longest wait for one
// entry (7 s to connect, 10 s for the answer), and a sending renews its claims between entries.
constexpr qint64 kLeaseMs = 60000;
constexpr int kDefaultSetAsideAfter = 3;
// One more than the command server lets one address run at once (3 of its 4 database
// connections by default): a statement then already waits there when one of ours ends, so
// headquarters does not idle for our round trip.
constexpr int kDefaultLinks = 4;
// More links only while this many claimed entries are still to go: a short outbox keeps one
// link, and with it the order across vouchers.
constexpr int kMoreLinksFrom = 16;

bool isPostgres(Connection& cn) {
    return cn.database().driverName() == u"QPSQL";
}

// The outbox's own statements fail as every statement on the connection does.
[[noreturn]] void fail(Connection& cn, const QSqlQuery& q) {
    cn.raise(q.lastError());
}

void exec(Connection& cn, QSqlQuery& q, const QVariantList& values) {
    for (int i = 0; i < values.size(); ++i) q.bindValue(i, values.at(i));
    if (!q.exec()) fail(cn, q);
}

QString seqList(const QList<qint64>& seqs) {
    QStringList out;
    out.reserve(seqs.size());
    for (qint64 s : seqs) out << QString::number(s);
    return out.join(u',');
}

Connection::Step removeStep(qint64 seq) {
    return {QStringLiteral("delete from tk_outbox where Seq = ?"), {seq}, true, false};
}

qint64 nowMs() {
    // A claim is about real time passing, not the business clock.
    return QDateTime::currentMSecsSinceEpoch();
}

QString voucherKey(const QString& type, const QString& no) {
    return type + QChar(0x1f) + no;
}

}  // namespace

struct Outbox::Row {
    qint64 seq = 0;
    QString key;
    bool setAside = false;
    QString claimedBy;
    qint64 claimedAt = 0;
    QString lastError;
    int repeats = 0;
};

struct Outbox::Outcome {
    qint64 seq = 0;
    bool sent = false;
    QString error;
    int repeats = 0;
    bool setAside = false;
};

Outbox::Outbox(Connection& cn, QObject* parent)
    : QObject(parent),
      m_cn(cn),
      m_holder(QSysInfo::machineHostName() + u'/' + QString::number(::getpid())) {}

Outbox::~Outbox() {
    if (!m_sent.isEmpty()) skipFault([&] { flush(); });
}

int Outbox::setAsideAfterSetting() {
    return ReadParamCount(QStringLiteral("OutboxSetAsideAfter"), kDefaultSetAsideAfter);
}

int Outbox::linksSetting() {
    return ReadParamCount(QStringLiteral("OutboxLinks"), kDefaultLinks);
}

QSqlQuery& Outbox::prepared(const QString& sql) {
    // Kept per session: a reopened connection prepares anew.
    const QString session = m_cn.database().connectionName();
    if (session != m_cacheFor) {
        m_cache.clear();
        m_cacheFor = session;
    }
    auto& slot = m_cache[sql];
    if (!slot) {
        auto q = std::make_shared<QSqlQuery>(m_cn.database());
        // Rows are taken whole: a forward-only query of Qt's PostgreSQL driver leaves its
        // session unfinished until the driver's next statement, and the transaction's exchange
        // that follows a look-up could then not go in one piece.
        q->setForwardOnly(false);
        if (!q->prepare(sql)) fail(m_cn, *q);
        slot = std::move(q);
    }
    slot->finish();
    return *slot;
}

QList<Connection::Step> Outbox::keepSteps(const QString& tkType, const QString& tkNo,
                                          const QString& statement) {
    m_removing = m_sent.size();
    const QVariant created = Clock::stamp(u'-');
    // Bound, not quoted: the statement is kept byte for byte, blanks at its ends included.
    const QString insert = QStringLiteral(
        "insert into tk_outbox (Created, TKType, TKNo, Statement, Attempts, ClaimedBy, "
        "ClaimedAt, SetAside, Repeats) values (?, ?, ?, ?, 0, ?, ?, 0, 0)");
    QList<Connection::Step> steps;
    if (isPostgres(m_cn)) {
        // One statement: the removals, the entry, and whether anything else waits (the
        // subquery sees the table as the statement began, the entry not yet in it).
        const QString gone = u'{' + seqList(m_sent) + u'}';
        steps.append({QStringLiteral("with gone as (delete from tk_outbox where Seq = any(cast(? as "
                                     "bigint[]))) ") +
                          insert +
                          QStringLiteral(" returning Seq, exists (select 1 from tk_outbox where "
                                         "not (Seq = any(cast(? as bigint[]))))"),
                      {gone, created, tkType, tkNo, statement, m_holder, nowMs(), gone},
                      true,
                      true});
        return steps;
    }
    // One kept statement per sent entry (mostly one: the change before): cheaper than a list
    // in the text, prepared anew every time, or a list read as a bound value.
    for (const qint64 seq : m_sent) steps.append(removeStep(seq));
    steps.append({insert + QStringLiteral(" returning Seq, exists (select 1 from tk_outbox o "
                                          "where o.Seq <> tk_outbox.Seq)"),
                  {created, tkType, tkNo, statement, m_holder, nowMs()},
                  true,
                  true});
    return steps;
}

qint64 Outbox::kept(const QList<Connection::StepResult>& results, bool* othersWaiting) const {
    const QVariantList row = results.isEmpty() ? QVariantList() : results.last().firstRow;
    if (row.size() < 2)
        throw RunError(kErrInternal, QStringLiteral("待傳總部的修改無法寫入"));
    if (othersWaiting) *othersWaiting = row.at(1).toBool();
    return row.at(0).toLongLong();
}

void Outbox::committed() {
    m_sent.remove(0, std::min(m_removing, m_sent.size()));
    m_removing = 0;
}

void Outbox::flush() {
    if (m_sent.isEmpty()) return;
    QList<Connection::Step> steps;
    for (const qint64 seq : m_sent) steps.append(removeStep(seq));
    m_cn.executeAndCommit(steps, false);
    m_sent.clear();
    m_removing = 0;
}

Outbox::Failure Outbox::classify(const TcpLink& link) {
    if (link.gTCPName.compare(QLatin1String(hqproto::kClosing), Qt::CaseInsensitive) == 0)
        return Failure::Transient;
    if (link.gTCPStatus == QLatin1String(hqproto::kStatusRefused)) return Failure::Final;
    // Headquarters read the statement and could not apply it: the database refused it, or
    // the frame itself was refused. Sent again unchanged it fails again.
    for (const char* s : {hqproto::kStatusDbError, "02", "03", "04"})
        if (link.gTCPStatus == QLatin1String(s)) return Failure::Counted;
    return Failure::Transient;
}

Outbox::Outcome Outbox::failureOutcome(qint64 seq, const TcpLink& link, const QString& lastError,
                                       int repeats, int limit) const {
    Outcome o;
    o.seq = seq;
    o.error = failureText(link).left(kErrorChars);
    switch (classify(link)) {
        case Failure::Final:
            o.repeats = repeats + 1;
            o.setAside = true;
            break;
        case Failure::Counted:
            o.repeats = lastError == o.error ? repeats + 1 : 1;
            o.setAside = o.repeats >= limit;
            break;
        case Failure::Transient:
            o.repeats = repeats;
            break;
    }
    return o;
}

// To run inside the caller's transaction.
QList<Connection::Step> Outbox::recordSteps(const QList<Outcome>& outcomes) const {
    QList<Connection::Step> steps;
    QList<qint64> sent;
    for (const Outcome& o : outcomes) {
        if (o.sent) {
            sent.append(o.seq);
            continue;
        }
        steps.append({QStringLiteral("update tk_outbox set Attempts = Attempts + 1, LastError = ?, "
                                     "Repeats = ?, SetAside = ?, ClaimedBy = NULL, ClaimedAt = NULL "
                                     "where Seq = ?"),
                      {o.error, o.repeats, o.setAside ? 1 : 0, o.seq},
                      true,
                      false});
    }
    // The sent ones go in one statement: numbers only.
    if (!sent.isEmpty())
        steps.append({QStringLiteral("delete from tk_outbox where Seq in (") + seqList(sent) + u')',
                      {},
                      false,
                      false});
    return steps;
}

void Outbox::record(const QList<Outcome>& outcomes) {
    m_cn.executeAndCommit(recordSteps(outcomes), false);
}

bool Outbox::linkLost(const TcpLink& link) {
    return link.isDead() ||
           link.gTCPName.compare(QLatin1String(hqproto::kClosing), Qt::CaseInsensitive) == 0;
}

namespace {
enum class Exchange { Ok, Failed, Lost, Waiting };
}  // namespace

// One link of a sending, with at most one SERVER frame on the way. A link lost on the way
// (before the send or under it) is opened again once and the frame sent again: safe, as every
// forwarded statement sets absolute values by key.
struct Outbox::Lane {
    TcpLink* link = nullptr;
    Reopen reopen;
    std::unique_ptr<TcpLink> owned;
    const Row* row = nullptr;  // the entry on the way, in a sending
    QString statement;
    bool busy = false;
    bool reopened = false;

    bool due() const { return link->commandDone(); }

    void send(const QString& tag) {
        busy = true;
        runGuarded(QStringLiteral("basSOCKET_SEND_TCPCMD"), [&] {
            link->startCommand(tag, QString::fromLatin1(hqproto::kRunStatement), statement);
        });
    }

    // The answer of the frame on the way, once due; Waiting when it went again over the link
    // opened anew (only when `mayReopen`).
    Exchange settle(const QString& tag, bool mayReopen) {
        Exchange answer = Exchange::Ok;
        if (!link->finishCommand()) {
            if (reopened || !reopen || !mayReopen || !Outbox::linkLost(*link)) {
                answer = Exchange::Failed;
            } else {
                reopened = true;
                if (reopen()) {
                    send(tag);
                    return Exchange::Waiting;
                }
                answer = Exchange::Lost;
            }
        }
        busy = false;
        return answer;
    }

    // Sends one statement and waits for its answer.
    Exchange exchange(const QString& tag, const QString& text) {
        statement = text;
        send(tag);
        for (;;) {
            waitLinks({link}, link->commandMsLeft(), [this] { return due(); });
            const Exchange answer = settle(tag, true);
            if (answer != Exchange::Waiting) return answer;
        }
    }
};

Outbox::Sent Outbox::sendKept(qint64 seq, const QString& statement, TcpLink& link,
                              const QString& tag, QString* why, const Reopen& reopen) {
    Lane lane;
    lane.link = &link;
    lane.reopen = reopen;
    const Exchange answer = lane.exchange(tag, statement);
    if (answer == Exchange::Ok) {
        m_sent.append(seq);
        return Sent::Yes;
    }
    if (answer == Exchange::Lost) return Sent::Unreachable;
    const Outcome o = failureOutcome(seq, link, QString(), 0,
                                     setAsideAfter > 0 ? setAsideAfter : setAsideAfterSetting());
    if (why) *why = o.error;
    record({o});  // one statement: its own transaction
    emitCounts();
    return Sent::Failed;
}

void Outbox::unreachable(qint64 seq, const QString& why) {
    exec(m_cn, prepared(QStringLiteral("update tk_outbox set Attempts = Attempts + 1, LastError = ?, "
                                 "ClaimedBy = NULL, ClaimedAt = NULL where Seq = ?")),
         {why.left(kErrorChars), seq});
    emitCounts();
}

QString Outbox::setAsideText() {
    return QStringLiteral("待傳總部的修改有擱置中的項目，需由總部人員處理");
}

qint64 Outbox::count() {
    if (!m_sent.isEmpty()) flush();
    QSqlQuery& q = prepared(QStringLiteral("select count(*) from tk_outbox where SetAside = 0"));
    exec(m_cn, q, {});
    const qint64 n = q.next() ? q.value(0).toLongLong() : 0;
    q.finish();
    return n;
}

bool Outbox::isEmpty() {
    if (!m_sent.isEmpty()) flush();
    QSqlQuery& q = prepared(QStringLiteral("select Seq from tk_outbox order by Seq limit 1"));
    exec(m_cn, q, {});
    const bool none = !q.next();
    q.finish();
    return none;
}

bool Outbox::hasWaiting(const QString& tkType, const QString& tkNo) {
    QSqlQuery& q =
        prepared(QStringLiteral("select Seq from tk_outbox where TKType = ? and TKNo = ?"));
    exec(m_cn, q, {tkType, tkNo});
    bool any = false;
    while (!any && q.next()) any = !m_sent.contains(q.value(0).toLongLong());
    q.finish();
    return any;
}

qint64 Outbox::setAsideCount() {
    QSqlQuery& q = prepared(QStringLiteral("select count(*) from tk_outbox where SetAside <> 0"));
    exec(m_cn, q, {});
    const qint64 n = q.next() ? q.value(0).toLongLong() : 0;
    q.finish();
    return n;
}

void Outbox::emitCounts() {
    qint64 waiting = 0;
    qint64 aside = 0;
    skipFault([&] {
        waiting = count();
        aside = setAsideCount();
        Q_EMIT countChanged(waiting, aside);
    });
}

namespace {
OutboxEntry entryFrom(const QSqlQuery& q, bool withStatement) {
    OutboxEntry e;
    e.seq = q.value(0).toLongLong();
    const QVariant created = q.value(1);
    e.created = created.typeId() == QMetaType::QDateTime
                    ? created.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                    : created.toString().replace(u'T', u' ').left(19);
    e.tkType = q.value(2).toString();
    e.tkNo = q.value(3).toString();
    e.attempts = q.value(4).toInt();
    e.lastError = q.value(5).toString();
    e.setAside = q.value(6).toInt() != 0;
    if (withStatement) e.statement = q.value(7).toString();
    return e;
}
const QString kEntryColumns = QStringLiteral(
    "select Seq, Created, TKType, TKNo, Attempts, LastError, SetAside, Statement "
    "from tk_outbox ");
}  // namespace

QList<OutboxEntry> Outbox::list(bool withStatement) {
    if (!m_sent.isEmpty()) flush();
    QSqlQuery q(m_cn.database());
    q.setForwardOnly(true);
    if (!q.exec(kEntryColumns + QStringLiteral("order by Seq"))) fail(m_cn, q);
    QList<OutboxEntry> out;
    while (q.next()) out.append(entryFrom(q, withStatement));
    return out;
}

std::optional<OutboxEntry> Outbox::entry(qint64 seq) {
    QSqlQuery q(m_cn.database());
    q.setForwardOnly(true);
    if (!q.prepare(kEntryColumns + QStringLiteral("where Seq = ?"))) fail(m_cn, q);
    exec(m_cn, q, {seq});
    if (!q.next()) return std::nullopt;
    return entryFrom(q, true);
}

int Outbox::retry(std::optional<qint64> seq) {
    QSqlQuery q(m_cn.database());
    const QString sql =
        QStringLiteral("update tk_outbox set SetAside = 0, Repeats = 0 where SetAside <> 0");
    if (!q.prepare(seq ? sql + QStringLiteral(" and Seq = ?") : sql)) fail(m_cn, q);
    exec(m_cn, q, seq ? QVariantList{*seq} : QVariantList{});
    const int n = q.numRowsAffected();
    emitCounts();
    return n;
}

bool Outbox::drop(qint64 seq) {
    QSqlQuery q(m_cn.database());
    if (!q.prepare(QStringLiteral("delete from tk_outbox where Seq = ?"))) fail(m_cn, q);
    exec(m_cn, q, {seq});
    const bool gone = q.numRowsAffected() == 1;
    emitCounts();
    return gone;
}

QString Outbox::failureText(const TcpLink& link) {
    if (!link.gTCPReply.isEmpty()) return link.gTCPReply;
    if (link.gTCPName.compare(QLatin1String(hqproto::kClosing), Qt::CaseInsensitive) == 0)
        return QStringLiteral("遠端TCP通訊服務程式已關閉");
    if (link.isDead()) return QStringLiteral("總部主機中斷連線");
    if (link.gTCPReplied || !link.gTCPStatus.isEmpty())
        return QStringLiteral("總部主機回覆失敗: ") + link.gTCPStatus;
    return QStringLiteral("總部主機沒有回應");
}

QList<Outbox::Row> Outbox::readRows(qint64 after) {
    QSqlQuery& q = prepared(
        QStringLiteral("select Seq, TKType, TKNo, SetAside, ClaimedBy, ClaimedAt, LastError, "
                       "Repeats from tk_outbox where Seq > ? order by Seq limit %1")
            .arg(kBatch));
    exec(m_cn, q, {after});
    QList<Row> rows;
    while (q.next()) {
        Row r;
        r.seq = q.value(0).toLongLong();
        r.key = voucherKey(q.value(1).toString(), q.value(2).toString());
        r.setAside = q.value(3).toInt() != 0;
        r.claimedBy = q.value(4).toString();
        r.claimedAt = q.value(5).toLongLong();
        r.lastError = q.value(6).toString();
        r.repeats = q.value(7).toInt();
        rows.append(std::move(r));
    }
    q.finish();
    return rows;
}

bool Outbox::heldByOther(const Row& r) const {
    if (r.claimedBy.isEmpty() || r.claimedBy == m_holder) return false;
    if (nowMs() - r.claimedAt > kLeaseMs) return false;
    // A holder on this computer that no longer runs (killed, crashed) holds nothing.
    const qsizetype slash = r.claimedBy.lastIndexOf(u'/');
    if (slash > 0 && r.claimedBy.left(slash) == QSysInfo::machineHostName()) {
        bool ok = false;
        const qint64 pid = r.claimedBy.mid(slash + 1).toLongLong(&ok);
        if (ok && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return false;
    }
    return true;
}

Connection::Step Outbox::claimStep(const Row& r) const {
    // Taken only as it was read: a second sender that claimed it meanwhile keeps it. The
    // statement comes with the claim.
    return {QStringLiteral("update tk_outbox set ClaimedBy = ?, ClaimedAt = ? where Seq = ? and "
                           "SetAside = 0 and coalesce(ClaimedBy, '') = coalesce(?, '') and "
                           "coalesce(ClaimedAt, 0) = ? returning Statement"),
            {m_holder, nowMs(), r.seq, r.claimedBy, r.claimedAt},
            true,
            true};
}

Connection::Step Outbox::releaseStep() const {
    return {QStringLiteral("update tk_outbox set ClaimedBy = NULL, ClaimedAt = NULL where ClaimedBy = ?"),
            {m_holder},
            true,
            false};
}

bool Outbox::sendWaiting(TcpLink& link, const QString& tag, QString* why, const Reopen& reopen,
                         const OpenLink& openMore) {
    m_stop = false;
    m_lostLink = false;
    m_sentInSending.clear();
    m_setAsideInSending.clear();
    flush();
    const int limit = setAsideAfter > 0 ? setAsideAfter : setAsideAfterSetting();
    // The timer's and the clerk's sending mostly finds nothing: one cheap look.
    if (isEmpty()) {
        Q_EMIT countChanged(0, 0);
        return true;
    }
    const qint64 total = count();
    if (total == 0) {
        skipFault([&] { Q_EMIT countChanged(0, setAsideCount()); });
        return true;
    }
    qint64 sent = 0;
    Q_EMIT progress(0, total);

    QList<Outcome> outcomes;
    // Whatever ends the sending, what was learnt is kept and the rest is freed for others.
    auto finish = qScopeGuard([&] {
        skipFault([&] {
            Transaction tx(m_cn);
            tx.begin();
            tx.commitWith(recordSteps(outcomes) << releaseStep());
        });
    });
    // Vouchers whose later entries must wait: an earlier entry failed, is set aside, or is
    // another sender's.
    QSet<QString> blocked;
    QString lastReason;
    bool heldElsewhere = false;
    bool stopped = false;
    QElapsedTimer sinceRecord;
    sinceRecord.start();
    auto recordNow = [&] {
        Transaction tx(m_cn);
        tx.begin();
        tx.commitWith(recordSteps(outcomes));
        outcomes.clear();
        Q_EMIT progress(sent, total);
        uiHost().processEvents();
        sinceRecord.restart();
    };

    // The first link is the caller's; more are opened (and closed at the end) as the amount
    // waiting asks for them.
    std::vector<std::unique_ptr<Lane>> lanes;
    lanes.push_back(std::make_unique<Lane>());
    lanes.front()->link = &link;
    lanes.front()->reopen = reopen;
    const int maxLinks = openMore ? (links > 0 ? links : linksSetting()) : 1;
    bool noMoreLinks = maxLinks <= 1;

    qint64 after = -1;
    while (!stopped) {
        const QList<Row> rows = readRows(after);
        if (rows.isEmpty()) break;
        after = rows.last().seq;
        qsizetype i = 0;
        while (i < rows.size() && !stopped) {
            // Claim the next few in one short transaction (on PostgreSQL one exchange with the
            // server), recording what is known so far.
            QList<std::pair<const Row*, QString>> claimed;
            {
                QList<Connection::Step> steps = recordSteps(outcomes);
                const qsizetype firstClaim = steps.size();
                QList<const Row*> asked;
                for (; i < rows.size() && asked.size() < kClaim * qsizetype(lanes.size()); ++i) {
                    const Row& r = rows[i];
                    if (blocked.contains(r.key)) continue;
                    const bool held = !r.setAside && heldByOther(r);
                    if (r.setAside || held) {
                        heldElsewhere = heldElsewhere || held;
                        blocked.insert(r.key);
                        continue;
                    }
                    steps.append(claimStep(r));
                    asked.append(&r);
                }
                Transaction tx(m_cn);
                tx.begin();
                const auto results = tx.commitWith(steps);
                outcomes.clear();
                // In order: an entry not claimed (another sender's, or gone) holds back the
                // later ones of its voucher, claimed or not; those claimed are freed at the end.
                for (qsizetype k = 0; k < asked.size(); ++k) {
                    const Row* r = asked.at(k);
                    const QVariantList& row = results.at(firstClaim + k).firstRow;
                    if (row.isEmpty())
                        blocked.insert(r->key);
                    else if (!blocked.contains(r->key))
                        claimed.append({r, row.first().toString()});
                }
            }
            // One entry on the way per link. A voucher's next entry waits until its earlier
            // one is answered: each voucher's order holds whatever link answers first.
            QList<qsizetype> pending;  // of `claimed`, not yet sent, in order
            for (qsizetype k = 0; k < claimed.size(); ++k) pending.append(k);
            QSet<QString> onTheWay;
            // The oldest entry whose voucher has nothing on the way; one of a blocked voucher
            // is dropped from the list (left claimed; the end of the sending frees it).
            auto nextEntry = [&]() -> qsizetype {
                for (qsizetype p = 0; p < pending.size();) {
                    const qsizetype k = pending.at(p);
                    const QString& key = claimed.at(k).first->key;
                    if (blocked.contains(key)) {
                        pending.remove(p);
                    } else if (onTheWay.contains(key)) {
                        ++p;
                    } else {
                        pending.remove(p);
                        return k;
                    }
                }
                return -1;
            };
            for (;;) {
                if (m_stop && !stopped) {
                    stopped = true;
                    lastReason = stoppedText();
                }
                if (!stopped) {
                    for (qsizetype l = 0; l < qsizetype(lanes.size()); ++l) {
                        Lane& lane = *lanes[size_t(l)];
                        if (lane.busy) continue;
                        const qsizetype j = nextEntry();
                        if (j < 0) break;
                        lane.row = claimed.at(j).first;
                        lane.statement = claimed.at(j).second;
                        onTheWay.insert(lane.row->key);
                        lane.send(tag);
                        // Every link busy and much still to go: one more link.
                        if (l + 1 == qsizetype(lanes.size()) && !noMoreLinks &&
                            pending.size() >= kMoreLinksFrom) {
                            auto more = std::make_unique<Lane>();
                            more->owned = std::make_unique<TcpLink>();
                            more->link = more->owned.get();
                            // Its refusals and closing notice are told once, by the sending.
                            more->link->quietReplies = true;
                            TcpLink* raw = more->link;
                            more->reopen = [openMore, raw] { return openMore(*raw); };
                            if (openMore(*raw))
                                lanes.push_back(std::move(more));
                            else
                                noMoreLinks = true;
                            noMoreLinks = noMoreLinks || qsizetype(lanes.size()) >= maxLinks;
                        }
                    }
                }
                // Recorded while the links carry the next entries, not between answer and send.
                if (sinceRecord.elapsed() >= kEventsMs) recordNow();
                QList<TcpLink*> busy;
                qint64 wait = 0;
                for (const auto& lane : lanes)
                    if (lane->busy) {
                        busy.append(lane->link);
                        wait = std::max(wait, lane->link->commandMsLeft());
                    }
                if (busy.isEmpty()) break;
                waitLinks(busy, wait, [&] {
                    for (const auto& lane : lanes)
                        if (lane->busy && lane->due()) return true;
                    return false;
                });
                for (const auto& lanePtr : lanes) {
                    Lane& lane = *lanePtr;
                    if (!lane.busy || !lane.due()) continue;
                    const Exchange answer = lane.settle(tag, !stopped);
                    if (answer == Exchange::Waiting) continue;
                    const Row* r = lane.row;
                    lane.row = nullptr;
                    onTheWay.remove(r->key);
                    if (answer == Exchange::Lost) m_lostLink = true;
                    if (answer == Exchange::Ok) {
                        outcomes.append({r->seq, true, {}, 0, false});
                        m_sentInSending.insert(r->seq);
                        ++sent;
                        continue;
                    }
                    const Outcome o =
                        failureOutcome(r->seq, *lane.link, r->lastError, r->repeats, limit);
                    outcomes.append(o);
                    blocked.insert(r->key);
                    lastReason = o.error;
                    if (o.setAside) m_setAsideInSending.append(o.error);
                    // No answer at all: headquarters is of no use for the rest; what is on
                    // the way on other links is still waited for.
                    if (classify(*lane.link) == Failure::Transient) stopped = true;
                }
            }
        }
    }
    finish.dismiss();
    {
        Transaction tx(m_cn);
        tx.begin();
        tx.commitWith(recordSteps(outcomes) << releaseStep());
    }
    Q_EMIT progress(sent, total);
    const qint64 left = count();
    Q_EMIT countChanged(left, setAsideCount());
    if ((left > 0 || !m_setAsideInSending.isEmpty()) && why) {
        if (!lastReason.isEmpty())
            *why = lastReason;
        else if (heldElsewhere)
            *why = QStringLiteral("待傳總部的修改正由其他程式傳送中");
        else
            *why = QStringLiteral("待傳總部的修改等待同一票券擱置中的修改");
    }
    // Entries set aside now are left for the staff: not done either.
    return left == 0 && m_setAsideInSending.isEmpty();
}
