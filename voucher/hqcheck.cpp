/*
 * Carries out the check with headquarters before a voucher is redeemed or voided. fromParams reads
 * the switches from the parameter table. checkAtHeadquarters connects and skips asking, leaving
 * NotAsked, while the outbox still holds this store's unsent changes for the voucher. Otherwise
 * readAtHeadquarters reads headquarters' tk_i row and sorts it into Free, Taken or NoAnswer.
 * decideAtHeadquarters sends a change and takes the changed-row count as the verdict, turning link
 * faults into NoAnswer with a reason.
 */
#include "voucher/hqcheck.h"

#include "core/runerror.h"
#include "db/literals.h"
#include "db/params.h"
#include "hqlink/protocol.h"
#include "hqlink/tcplink.h"
#include "voucher/outbox.h"

namespace {

// A parameter is on only when it exists and reads Y in either case, blanks ignored; a missing one
// is off.
bool flag(const char* id) {
    QString value;
    return getParamValue(QString::fromLatin1(id), value) &&
           value.trimmed().compare(u"Y", Qt::CaseInsensitive) == 0;
}

const QString kTab = QStringLiteral("\t");

}  // namespace

HqCheckSettings HqCheckSettings::fromParams() {
    HqCheckSettings s;
    s.enabled = flag("TKQHQCheck");
    s.required = flag("TKQHQCheckRequired");
    s.bringInLine = flag("TKQHQCheckSync");
    s.decide = flag("TKQHQDecide");
    QString ms;
    bool numeric = false;
    const int wait =
        getParamValue(QStringLiteral("TKQHQDecideMs"), ms) ? ms.trimmed().toInt(&numeric) : 0;
    // A missing, non-numeric or non-positive wait keeps the default decideMs.
    if (numeric && wait > 0) s.decideMs = wait;
    return s;
}

QString HqCheck::shownAsRead() const {
    QString store = state.store;
    // Control characters in the store become spaces so the line's tab-separated columns stay
    // intact; a tab in the store would otherwise start a new column.
    for (QChar& c : store)
        if (c.unicode() < 0x20) c = u' ';
    return DBDateDisp(state.date) + kTab + store + kTab + kTab;
}

QString HqCheck::bringInLineStatement(const QString& where, const QString& upddate) const {
    // The mark is V for a voided voucher and empty for any other state.
    return QStringLiteral("update tk_i set tkdateu = ") + QuotDate(state.date) +
           QStringLiteral(" , ustoreid = ") + QuotStr(state.store) +
           QStringLiteral(" , DelMark = ") +
           QuotStr(state.kind == VoucherState::Voided ? QStringLiteral("V") : QString()) +
           QStringLiteral(" , upddate = ") + upddate + where;
}

QString HqCheck::refusalNotice(const QString& tkNo) const {
    return QStringLiteral("無法向總部查核票券:") + tkNo + QStringLiteral("，未作業\n") + why;
}

HqCheck checkAtHeadquarters(TcpLink& link, const std::function<bool()>& connect, const QString& tag,
                            Outbox& outbox, const QString& tkType, const QString& tkNo) {
    HqCheck r;
    if (!connect()) {
        r.outcome = HqCheck::NoAnswer;
        r.linkDown = true;
        r.why = QStringLiteral("無法連線到總部系統主機");
        return r;
    }
    // What this store changed and headquarters has not received yet is newer than its row.
    if (outbox.hasWaiting(tkType, tkNo)) return r;
    return readAtHeadquarters(link, tag, tkType, tkNo);
}

HqCheck readAtHeadquarters(TcpLink& link, const QString& tag, const QString& tkType,
                           const QString& tkNo) {
    HqCheck r;
    const QString sql = QStringLiteral("select ") + hqVoucherColumns() +
                        QStringLiteral(" from tk_i where tktype = ") + QuotStr(tkType) +
                        QStringLiteral(" and tkno = ") + QuotStr(tkNo);
    try {
        const QList<HqVoucher> rows = readHqVouchers(link, tag, sql);
        // Type and number are headquarters' key: one row at most, and the one asked for.
        if (rows.size() > 1 || (rows.size() == 1 && QuotStr(rows[0].number) != QuotStr(tkNo)))
            throw RunError(kErrInternal, QStringLiteral("總部回覆無法解讀"));
        if (rows.isEmpty() || rows[0].state.kind == VoucherState::Unused) {
            r.outcome = HqCheck::Free;
            return r;
        }
        // A date headquarters gives must read as one, as the store's own would.
        const QVariant& date = rows[0].state.date;
        if (!date.isNull() && !readDateValue(date))
            throw RunError(kErrInternal, QStringLiteral("總部回覆無法解讀: ") + date.toString());
        r.outcome = HqCheck::Taken;
        r.state = rows[0].state;
    } catch (const RunError& e) {
        r.outcome = HqCheck::NoAnswer;
        r.why = e.description();
        // linkDown follows only whether the link itself is dead, so a refused or unreadable answer
        // still lets the forward try the same link.
        r.linkDown = link.isDead();
    }
    return r;
}

HqDecision decideAtHeadquarters(TcpLink& link, const QString& tag, const QString& statement,
                                int waitMs) {
    HqDecision d;
    bool sent = false;
    // A send that throws inside the guard leaves sent false; the link is then closed and nothing
    // is decided.
    runGuarded(QStringLiteral("basSOCKET_UpdateData"), [&] {
        link.startCommand(tag, QString::fromLatin1(hqproto::kRunStatement), statement);
        sent = true;
    });
    if (!sent) {
        link.close();
        d.why = QStringLiteral("無法連線到總部系統主機");
        return d;
    }
    // Waits the shorter of waitMs and the command's time left, e.g. 2000 ms against 800 left waits
    // 800, and ends early once the command is done.
    waitLinks({&link}, qMin<qint64>(waitMs, link.commandMsLeft()),
              [&link] { return link.commandDone(); });
    // Whether a reply came is taken before finishCommand, whose result then tells whether that
    // reply was a success.
    const bool replied = link.gTCPReplied;
    const bool ok = link.finishCommand();
    if (!replied) {
        // The answer may still come; it must not be taken for the next command's.
        const bool dead = link.isDead();
        link.close();
        d.why = dead ? QStringLiteral("無法連線到總部系統主機")
                     : QStringLiteral("總部未在 %1 毫秒內回覆").arg(waitMs);
        return d;
    }
    if (!ok) {
        d.why = Outbox::failureText(link);
        return d;
    }
    // The row count is the verdict: one changed row means applied, and none means headquarters
    // keeps another store's. Any other count is unreadable and stays NoAnswer.
    if (link.gTCPRows == 1) {
        d.outcome = HqDecision::Applied;
    } else if (link.gTCPRows == 0) {
        d.outcome = HqDecision::Refused;
    } else {
        d.why = QStringLiteral("總部回覆無法解讀");
    }
    return d;
}
