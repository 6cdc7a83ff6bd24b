#include "voucher/reconcile.h"

#include <QSet>
#include <algorithm>
#include <optional>

#include "core/runerror.h"
#include "db/columns.h"
#include "db/connection.h"
#include "db/literals.h"
#include "hqlink/protocol.h"
#include "hqlink/tcplink.h"
#include "platform/clock.h"
#include "voucher/outbox.h"

namespace {

constexpr int kMaxBatchRows = 10000;
const QString kColumns = QStringLiteral("tkno, ustoreid, tkdateu, delmark");
constexpr int kColumnCount = 4;
const QString kTab = QStringLiteral("\t");

// What the server counts for one answer row (two bytes a character): the widest row of the
// columns above, with its separators and a date with its time.
constexpr qint64 kRowBytes =
    2 * (colwidth::tk_i::TKNo + colwidth::tk_i::UStoreID + 19 + colwidth::tk_i::DelMark + 3) + 1;
constexpr qint64 kHeaderBytes = 1024;

int batchRowsFor(qint64 frameBytes) {
    return int(std::clamp<qint64>((frameBytes - kHeaderBytes) / kRowBytes, 1, kMaxBatchRows));
}

// Both sides order the numbers by their bytes (UTF-8): SQLite does so anyway, PostgreSQL is
// told, whatever collation its database has; so a batch of headquarters' numbers and the
// store's numbers between the same bounds are the same set.
QString ordered(bool postgres) {
    return postgres ? QStringLiteral("tkno collate \"C\"") : QStringLiteral("tkno");
}

bool isPostgres(Connection& cn) {
    return cn.database().driverName() == u"QPSQL";
}

QString dayOf(const QVariant& value) {
    if (const auto d = readDateValue(value)) return d->date().toString(Qt::ISODate);
    return value.toString().trimmed();
}

}  // namespace

VoucherState VoucherState::fromRow(const QString& ustore, const QVariant& dateU,
                                   const QString& delMark) {
    VoucherState s;
    s.store = ustore;
    if (ustore.isEmpty()) {
        s.kind = Unused;
        return s;
    }
    s.kind = delMark.trimmed().compare(u"V", Qt::CaseInsensitive) == 0 ? Voided : Redeemed;
    s.date = dateU;
    return s;
}

bool VoucherState::sameAs(const VoucherState& other) const {
    if (kind != other.kind) return false;
    if (kind == Missing || kind == Unused) return true;
    return store == other.store && dayOf(date) == dayOf(other.date);
}

QString VoucherState::kindText() const {
    switch (kind) {
        case Missing:
            return QStringLiteral("無此券");
        case Unused:
            return QStringLiteral("未使用");
        case Redeemed:
            return QStringLiteral("已回收");
        case Voided:
            return QStringLiteral("已作廢");
    }
    return {};
}

QString VoucherState::dateText() const {
    if (date.isNull()) return {};
    const QString shown = DBDateDisp(date);
    return shown.isEmpty() ? date.toString().trimmed() : shown;
}

struct Reconciler::Row {
    QByteArray key;  // the number's bytes: the order both sides share
    QString number;
    VoucherState state;
};

namespace {

// The answer's table without its row of column names, which must be `columns`.
QStringList hqTable(TcpLink& link, const QString& tag, const QString& sql, bool* refused,
                    const QString& columns = {}) {
    QString reply;
    if (refused) *refused = false;
    if (!basSOCKET_SEND_TCPCMD(tag, QString::fromLatin1(hqproto::kRunQuery), sql, reply, link)) {
        if (refused) *refused = !link.gTCPStatus.isEmpty() && !link.isDead();
        throw RunError(kErrInternal, QStringLiteral("總部查詢失敗: ") + Outbox::failureText(link));
    }
    QStringList rows = reply.split(u';');
    if (!columns.isEmpty() && rows.first().compare(columns, Qt::CaseInsensitive) != 0)
        throw RunError(kErrInternal, QStringLiteral("總部回覆無法解讀: ") + rows.first().left(100));
    rows.removeFirst();
    return rows;
}

}  // namespace

QString hqVoucherColumns() {
    return kColumns;
}

QList<HqVoucher> readHqVouchers(TcpLink& link, const QString& tag, const QString& sql,
                                bool* refused) {
    QList<HqVoucher> out;
    static const QString header = QString(kColumns).replace(QStringLiteral(", "), kTab);
    for (const QString& line : hqTable(link, tag, sql, refused, header)) {
        const QStringList f = line.split(kTab);
        // A number holding ";" or a tab cannot be told apart in the answer.
        if (f.size() != kColumnCount)
            throw RunError(kErrInternal, QStringLiteral("總部回覆無法解讀: ") + line.left(100));
        // Headquarters writes NULL as empty text, as the store's row reads it.
        out.append({f[0], VoucherState::fromRow(f[1], f[2].isEmpty() ? QVariant() : QVariant(f[2]),
                                                f[3])});
    }
    return out;
}

QStringList Reconciler::hqColumn(const QString& sql, const QString& tag) {
    return hqTable(m_link, tag, sql, &m_refused);
}

QList<Reconciler::Row> Reconciler::hqRows(const QString& sql, const QString& tag) {
    QList<Row> out;
    for (HqVoucher& v : readHqVouchers(m_link, tag, sql, &m_refused))
        out.append({v.number.toUtf8(), v.number, std::move(v.state)});
    return out;
}

QStringList Reconciler::types(const QString& tag) {
    QSet<QString> all;
    auto rs = m_store.query(QStringLiteral("select distinct tktype from tk_i"));
    for (; !rs->eof(); rs->moveNext()) all.insert(rs->text(0));
    rs->close();
    for (const QString& t : hqColumn(QStringLiteral("select distinct tktype from tk_i"), tag))
        all.insert(t);
    QStringList list(all.cbegin(), all.cend());
    std::sort(list.begin(), list.end(),
              [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    return list;
}

bool Reconciler::typeKnown(const QString& type, const QString& tag) {
    const QString sql = QStringLiteral("select tktype from tk_i where tktype = ") + QuotStr(type);
    // The row limit at headquarters only: not every store database knows one.
    auto rs = m_store.query(sql);
    const bool local = !rs->eof();
    rs->close();
    return local || !hqColumn(sql + QStringLiteral(" limit 1"), tag).isEmpty();
}

Reconciler::Totals Reconciler::run(const Options& o,
                                   const std::function<void(const ReconcileLine&)>& report,
                                   const std::function<void(const QString&, qint64)>& progress) {
    int batch = o.batchRows > 0 ? o.batchRows : batchRowsFor(gTCPMaxFrameBytes);
    const bool localPg = isPostgres(m_store);

    // What waits for headquarters is no difference yet.
    QSet<QPair<QString, QString>> waiting;
    {
        auto rs = m_store.query(QStringLiteral("select TKType, TKNo from tk_outbox"));
        for (; !rs->eof(); rs->moveNext()) waiting.insert({rs->text(0), rs->text(1)});
        rs->close();
    }

    Totals totals;
    const QStringList typeList = o.type.isEmpty() ? types(o.tag) : QStringList{o.type};
    for (const QString& type : typeList) {
        qint64 done = 0;
        // Bounds of the batch in hand: numbers after `after` (or from `from` on, first time).
        std::optional<QString> after;
        for (;;) {
            auto bounds = [&](bool postgres, const std::optional<QString>& upTo) {
                QString w = QStringLiteral(" where tktype = ") + QuotStr(type);
                if (after)
                    w += QStringLiteral(" and ") + ordered(postgres) + QStringLiteral(" > ") +
                         QuotStr(*after);
                else if (!o.from.isEmpty())
                    w += QStringLiteral(" and ") + ordered(postgres) + QStringLiteral(" >= ") +
                         QuotStr(o.from);
                if (upTo)
                    w += QStringLiteral(" and ") + ordered(postgres) + QStringLiteral(" <= ") +
                         QuotStr(*upTo);
                return w;
            };
            const std::optional<QString> to =
                o.to.isEmpty() ? std::nullopt : std::optional<QString>(o.to);
            QList<Row> hq;
            for (;;) {
                try {
                    hq =
                        hqRows(QStringLiteral("select ") + kColumns + QStringLiteral(" from tk_i") +
                                   bounds(true, to) + QStringLiteral(" order by ") + ordered(true) +
                                   QStringLiteral(" limit ") + QString::number(batch),
                               o.tag);
                    break;
                } catch (const RunError&) {
                    // The server refuses an answer over its frame bound as a whole (its bound
                    // may be below ours): fewer rows a batch. Any other refusal ends the same.
                    if (!m_refused || batch <= 1) throw;
                    batch /= 2;
                }
            }
            // A full batch ends at its last number; the store's rows up to the same number
            // are its partners.
            const bool full = hq.size() >= batch;
            const std::optional<QString> upTo =
                full ? std::optional<QString>(hq.last().number) : to;

            QList<Row> local;
            auto rs = m_store.query(QStringLiteral("select ") + kColumns +
                                    QStringLiteral(" from tk_i") + bounds(localPg, upTo) +
                                    QStringLiteral(" order by ") + ordered(localPg));
            for (; !rs->eof(); rs->moveNext()) {
                const QString no = rs->text(0);
                local.append({no.toUtf8(), no,
                              VoucherState::fromRow(rs->text(1), rs->value(2), rs->text(3))});
            }
            rs->close();

            auto byKey = [](const Row& a, const Row& b) { return a.key < b.key; };
            std::sort(hq.begin(), hq.end(), byKey);
            std::sort(local.begin(), local.end(), byKey);
            qsizetype i = 0;
            qsizetype j = 0;
            while (i < local.size() || j < hq.size()) {
                ReconcileLine line;
                line.type = type;
                if (j >= hq.size() || (i < local.size() && local[i].key < hq[j].key)) {
                    line.number = local[i].number;
                    line.store = local[i++].state;
                } else if (i >= local.size() || hq[j].key < local[i].key) {
                    line.number = hq[j].number;
                    line.hq = hq[j++].state;
                } else {
                    line.number = local[i].number;
                    line.store = local[i++].state;
                    line.hq = hq[j++].state;
                }
                ++totals.compared;
                ++done;
                line.waiting = waiting.contains({type, line.number});
                if (line.waiting) {
                    ++totals.waiting;
                } else if (!line.store.sameAs(line.hq)) {
                    const bool ours = !o.mendFor.isEmpty() && line.hq.store == o.mendFor &&
                                      line.store.kind == VoucherState::Unused &&
                                      line.hq.kind != VoucherState::Unused &&
                                      line.hq.kind != VoucherState::Missing;
                    line.mended = ours && mend(type, line);
                    ++(line.mended ? totals.mended : totals.differences);
                } else {
                    continue;
                }
                report(line);
            }
            if (progress) progress(type, done);
            if (!full) break;
            // QuotStr drops blanks at a number's end: such a number could bound a batch
            // forever.
            if (after == upTo)
                throw RunError(kErrInternal, QStringLiteral("券號無法分批比對: ") + *upTo);
            after = upTo;
        }
    }
    return totals;
}

bool Reconciler::mend(const QString& type, const ReconcileLine& line) {
    // Only a row still free here, with nothing of it on its way to headquarters; never
    // forwarded: it repeats what headquarters holds.
    const QString key = QStringLiteral("tktype = ") + QuotStr(type) +
                        QStringLiteral(" and tkno = ") + QuotStr(line.number);
    const QString sql =
        QStringLiteral("update tk_i set tkdateu = ") + QuotDate(line.hq.date) +
        QStringLiteral(" , ustoreid = ") + QuotStr(line.hq.store) +
        QStringLiteral(" , DelMark = ") +
        QuotStr(line.hq.kind == VoucherState::Voided ? QStringLiteral("V") : QString()) +
        QStringLiteral(" , upddate = ") + QuotStr(Clock::stamp(u'/')) + QStringLiteral(" where ") +
        key +
        QStringLiteral(
            " and coalesce(ustoreid, '') = '' and not exists (select 1 from "
            "tk_outbox where ") +
        key + u')';
    return m_store.execute(sql) == 1;
}
