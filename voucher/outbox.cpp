#include "voucher/outbox.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "core/runerror.h"
#include "db/connection.h"
#include "hqlink/protocol.h"
#include "hqlink/tcplink.h"
#include "platform/clock.h"
#include "platform/uihost.h"

namespace {

// Entries taken per read: a long outbox is never held in memory as a whole.
constexpr int kBatch = 500;
constexpr qint64 kEventsMs = 50;
constexpr int kErrorChars = 1000;  // the LastError column

bool isPostgres(Connection& cn) {
    return cn.database().driverName() == u"QPSQL";
}

[[noreturn]] void fail(const QSqlQuery& q) {
    const QSqlError e = q.lastError();
    throw RunError(e.nativeErrorCode().toLong() ? e.nativeErrorCode().toLong() : kErrInternal,
                   e.text());
}

QSqlQuery run(Connection& cn, const QString& sql, const QVariantList& values = {}) {
    QSqlQuery q(cn.database());
    q.setForwardOnly(true);
    if (!q.prepare(sql)) fail(q);
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) fail(q);
    return q;
}

}  // namespace

Outbox::Outbox(Connection& cn, QObject* parent) : QObject(parent), m_cn(cn) {}

Outbox::~Outbox() = default;

void Outbox::add(const QString& tkType, const QString& tkNo, const QString& statement,
                 const QString& error) {
    // Bound, not quoted: the statement is kept byte for byte, blanks at its ends included.
    run(m_cn,
        QStringLiteral("insert into tk_outbox (Created, TKType, TKNo, Statement, Attempts, "
                       "LastError) values (?, ?, ?, ?, 1, ?)"),
        {Clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), tkType, tkNo, statement,
         error.left(kErrorChars)});
    Q_EMIT countChanged(count());
}

qint64 Outbox::count() {
    QSqlQuery q = run(m_cn, QStringLiteral("select count(*) from tk_outbox"));
    return q.next() ? q.value(0).toLongLong() : 0;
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

void Outbox::begin() {
    // SQLite: the write lock from the start, so a second sender (another workstation, the
    // command line) waits instead of sending the same entries out of order.
    m_cn.execute(isPostgres(m_cn) ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
}

void Outbox::commit() {
    m_cn.execute(QStringLiteral("COMMIT"));
}

void Outbox::rollback() noexcept {
    try {
        m_cn.execute(QStringLiteral("ROLLBACK"));
    } catch (...) {
    }
}

bool Outbox::sendOne(qint64 seq, TcpLink& link, const QString& tag, bool& gone, QString* why) {
    gone = false;
    // Prepared once per sending: a long outbox costs no preparation per entry.
    if (!m_select) {
        m_select = std::make_unique<QSqlQuery>(m_cn.database());
        m_select->setForwardOnly(true);
        // PostgreSQL: the row stays locked until its fate is recorded; a second sender waits
        // and then finds it gone.
        if (!m_select->prepare(QStringLiteral("select Statement from tk_outbox where Seq = ?") +
                               (isPostgres(m_cn) ? QStringLiteral(" for update") : QString())))
            fail(*m_select);
        m_delete = std::make_unique<QSqlQuery>(m_cn.database());
        if (!m_delete->prepare(QStringLiteral("delete from tk_outbox where Seq = ?")))
            fail(*m_delete);
    }
    QSqlQuery& q = *m_select;
    q.addBindValue(seq);
    if (!q.exec()) fail(q);
    if (!q.next()) {
        q.finish();
        gone = true;
        return true;
    }
    const QString statement = q.value(0).toString();
    q.finish();
    QString reply;
    if (basSOCKET_SEND_TCPCMD(tag, QString::fromLatin1(hqproto::kRunStatement), statement, reply,
                              link)) {
        m_delete->addBindValue(seq);
        if (!m_delete->exec()) fail(*m_delete);
        return true;
    }
    const QString text = failureText(link);
    run(m_cn,
        QStringLiteral("update tk_outbox set Attempts = Attempts + 1, LastError = ? where Seq = ?"),
        {text.left(kErrorChars), seq});
    if (why) *why = text;
    return false;
}

bool Outbox::sendWaiting(TcpLink& link, const QString& tag, QString* why) {
    m_stop = false;
    const auto release = qScopeGuard([this] {
        m_select.reset();
        m_delete.reset();
    });
    QList<qint64> seqs;
    auto readBatch = [&](qint64 after) {
        seqs.clear();
        QSqlQuery q = run(m_cn,
                          QStringLiteral("select Seq from tk_outbox where Seq > ? order by Seq "
                                         "limit %1")
                              .arg(kBatch),
                          {after});
        while (q.next()) seqs.append(q.value(0).toLongLong());
    };
    // One round trip when nothing waits; by the key, so rows just sent and removed are not
    // read again.
    {
        auto rs = m_cn.query(QStringLiteral("select Seq from tk_outbox order by Seq limit 1"));
        const bool none = rs->eof();
        rs->close();
        if (none) return true;
    }
    readBatch(-1);
    if (seqs.isEmpty()) return true;

    const qint64 total = count();
    qint64 sent = 0;
    Q_EMIT progress(0, total);
    // Removals are committed every few dozen milliseconds, not one by one: a sender that
    // dies before its commit only sends those entries again, which is harmless.
    bool inTransaction = false;
    QElapsedTimer sinceCommit;
    auto commitNow = [&] {
        if (!inTransaction) return;
        inTransaction = false;
        commit();
        Q_EMIT progress(sent, total);
        uiHost().processEvents();
    };
    bool ok = true;
    try {
        while (!seqs.isEmpty() && ok) {
            const qint64 last = seqs.last();
            for (qint64 seq : std::as_const(seqs)) {
                if (m_stop) {
                    if (why) *why = QStringLiteral("已停止");
                    ok = false;
                    break;
                }
                if (!inTransaction) {
                    begin();
                    inTransaction = true;
                    sinceCommit.start();
                }
                bool gone = false;
                if (!sendOne(seq, link, tag, gone, why)) {
                    ok = false;
                    break;
                }
                if (!gone) ++sent;
                if (sinceCommit.elapsed() >= kEventsMs) commitNow();
            }
            if (ok) {
                commitNow();
                readBatch(last);
            }
        }
        commitNow();
    } catch (...) {
        if (inTransaction) rollback();
        throw;
    }
    Q_EMIT progress(sent, total);
    Q_EMIT countChanged(count());
    return ok;
}
