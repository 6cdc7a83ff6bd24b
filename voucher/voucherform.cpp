#include "voucher/voucherform.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <algorithm>
#include <optional>

#include "core/globals.h"
#include "core/logs.h"
#include "core/settings.h"
#include "core/runerror.h"
#include "db/adodb.h"
#include "db/columns.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/transaction.h"
#include "hqlink/protocol.h"
#include "hqlink/tcplink.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "platform/uihost.h"
#include "suite/aplog.h"
#include "suite/statusline.h"
#include "voucher/fdtk_i.h"
#include "voucher/voucherno.h"

namespace {
const QString kTab = QStringLiteral("\t");
constexpr int kEnterKey = 13;

bool isControl(QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// A value as one grid cell: the line is joined by tabs, so a tab or line break inside a value
// (a remark stored by another program, say) would move the cells after it.
QString cell(const QString& value) {
    if (std::none_of(value.cbegin(), value.cend(), isControl)) return value;
    QString out = value;
    for (QChar& c : out)
        if (isControl(c)) c = u' ';
    return out;
}

constexpr qint64 kRangeEventsMs = 50;
// After the last forward, the sent entry is removed this much later when nothing else came.
constexpr int kFlushMs = 1000;
const QString kUnreachable = QStringLiteral("無法連線到總部系統主機");
// A change headquarters' database kept out: the voucher is another store's.
const QString kKeptOut = QStringLiteral("票券屬其他單位，總部不允許此作業");
}  // namespace

// Marks the form busy for the length of one operation; nested operations keep it busy.
class VoucherForm::BusyScope {
public:
    explicit BusyScope(VoucherForm& f) : m_form(f), m_outer(!f.m_busy) {
        if (m_outer) {
            f.m_busy = true;
            Q_EMIT f.busyChanged(true);
        }
    }
    ~BusyScope() {
        if (m_outer) {
            m_form.m_busy = false;
            Q_EMIT m_form.busyChanged(false);
        }
    }

private:
    VoucherForm& m_form;
    bool m_outer;
};

// Holds the link for one piece of work.
class VoucherForm::LinkScope {
public:
    LinkScope(VoucherForm& f, bool keepIdle) : m_form(f), m_keepIdle(keepIdle) { ++f.m_linkHolds; }
    ~LinkScope() {
        if (--m_form.m_linkHolds > 0) return;
        if (m_keepIdle && gTCPKeepSec > 0 &&
            m_form.Winsock1.state() == QAbstractSocket::ConnectedState)
            m_form.m_linkIdle.start(gTCPKeepSec * 1000);
        else
            m_form.closeSocket();
    }
    LinkScope(const LinkScope&) = delete;
    LinkScope& operator=(const LinkScope&) = delete;

private:
    VoucherForm& m_form;
    bool m_keepIdle;
};

VoucherForm::VoucherForm(QObject* parent) : QObject(parent), outbox(gCNT) {
    m_linkIdle.setSingleShot(true);
    connect(&m_linkIdle, &QTimer::timeout, this, [this] {
        if (m_linkHolds == 0) closeSocket();
    });
    fgList.setCaptions(gridCaptions());
    fgList.setColumnHidden(11, true);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kFlushMs);
    connect(&m_flushTimer, &QTimer::timeout, this, [this] {
        if (m_busy)
            m_flushTimer.start();
        else
            skipFault([&] { outbox.flush(); });
    });
}

bool VoucherForm::connectHeadquartersDb(const QString& host) {
    // The host comes from the store's parameter table: it may not add keys to the text.
    static const QRegularExpression unsafe(QStringLiteral("[;{}=]"));
    if (host.contains(unsafe)) return false;
    auto setting = [](const char* key, const QString& fallback) {
        const QString v = ReadINI(gIniFile, QStringLiteral("PARAM"), QLatin1String(key));
        return v.isEmpty() ? fallback : v;
    };
    const QString user = setting("HQDBUser", QStringLiteral("ZUVA"));
    const QString password = setting("HQDBPassword", QStringLiteral("6093"));
    QString port = setting("HQDBPort", QStringLiteral("5432"));
    bool numeric = false;
    port.toUShort(&numeric);
    if (!numeric) port = QStringLiteral("5432");
    const QString text = QStringLiteral("DRIVER={PostgreSQL Unicode};DATABASE=QHQ;SERVER=") + host +
                         QStringLiteral(";PORT=") + port + QStringLiteral(";UID=") + user +
                         QStringLiteral(";PWD=") + password + u';';
    return ConnectADO(text, gCNT);
}

const QStringList& VoucherForm::gridCaptions() {
    static const QStringList captions =
        QStringLiteral(
            "序號|券別|券號|批次號|價格|售出日|售出單位|使用日|回收單位|備註說明|作業訊息|序號")
            .split(u'|');
    return captions;
}

void VoucherForm::showNotice(const QString& text) {
    if (m_rangeRunning) {
        // The clerk reads the notice beside the progress: it counts the voucher in hand.
        m_rangeNotice = text;
        Q_EMIT rangeProgress(m_rangeInHand, m_rangeTotal);
    }
    uiHost().showMsg(notice(text));
}

void VoucherForm::closeSocket() {
    m_linkIdle.stop();
    Winsock1.close();
}

bool VoucherForm::openLink() {
    m_linkIdle.stop();
    const QString target = HQHostIP + u'\n' + HQPort;
    if (Winsock1.state() == QAbstractSocket::ConnectedState && Winsock1.gTCPConnected &&
        target == m_linkTarget && !Outbox::linkLost(Winsock1))
        return true;
    m_linkTarget = target;
    return basSOCKET_Connect_TCPSrv(HQHostIP, HQPort, QString(), Winsock1);
}

bool VoucherForm::reopenLink() {
    closeSocket();
    return openLink();
}

void VoucherForm::releaseLink() {
    if (m_linkHolds == 0 || linkPerVoucher) closeSocket();
}

bool VoucherForm::acceptCall(const QString& dateU, const QString& storeId) {
    // Whatever the caller checked, no path stores a half-filled redemption.
    if (OpMode != Redeem && OpMode != Void) return true;
    if (OpMode == Redeem && storeId.trimmed().isEmpty()) {
        showNotice(QStringLiteral("回收票券時，一定要指定回收的分店"));
        return false;
    }
    // A void may go without a date (it is written as NULL); a date that does not read is
    // refused for both.
    const bool noDate = dateU.trimmed().isEmpty();
    if (!isDateValue(dateU) && !(OpMode == Void && noDate)) {
        showNotice(QStringLiteral("回收票券時，一定要指定回收日"));
        return false;
    }
    return true;
}

bool VoucherForm::TKExec(const QString& tkType, const QString& tkDscp, const QString& tkNo,
                         const QString& remark, const QString& dateU, const QString& storeId) {
    BusyScope busy(*this);
    bool result = false;
    const bool completed = runGuarded(QStringLiteral("fmQV318_TKExec"), [&] {
        if (!acceptCall(dateU, storeId)) return;
        // No voucher number holds a control character; the number is not looked up (a NUL
        // would end it early on its way to the database or to headquarters).
        if (std::any_of(tkNo.cbegin(), tkNo.cend(), isControl)) {
            showNotice(QStringLiteral("所指定的票券號不存在:") + tkNo);
            releaseLink();
            return;
        }
        const QString where = QStringLiteral(" Where tktype = ") + QuotStr(tkType) +
                              QStringLiteral("   and tkno = ") + QuotStr(tkNo);
        const bool forwarding = !HQHostIP.isEmpty();
        // Asked before the row is locked: no store-database lock waits on headquarters (when
        // headquarters decides, only its answer to the change itself is waited for locked).
        const bool checking = forwarding && hqCheck.asks() && (OpMode == Redeem || OpMode == Void);
        HqCheck hq;
        if (checking && hqCheck.decide)
            hq = readyToDecide(tkType, tkNo);
        else if (checking)
            hq = checkAtHeadquarters(
                Winsock1, [this] { return openLink(); }, HQLinkTag, outbox, tkType, tkNo);
        const bool deciding = checking && hqCheck.decide && hq.outcome == HqCheck::Free;
        m_hqDown = hq.linkDown;
        if (hq.outcome == HqCheck::NoAnswer && hqCheck.required) {
            showNotice(hq.refusalNotice(tkNo));
            closeSocket();
            return;
        }
        // One transaction from the read to the change and its entry for headquarters; armed
        // before its first statement, so a fault anywhere ends it.
        Transaction tx(gCNT);
        // Redeem and void change the row only when the test found it unused: the row stays
        // locked from the read to the change (SQLite: the write lock; PostgreSQL: the row).
        // The other operations test nothing.
        const bool locking = OpMode == Redeem || OpMode == Void;
        const QString select = QStringLiteral("select * from tk_i ") + where;
        auto rs = locking ? tx.beginWith(gDBType == u"PG_SQL" ? select + QStringLiteral(" for update")
                                                             : select)
                          : gCNT.query(select);
        if (rs->eof()) {
            rs->close();
            tx.rollback();
            showNotice(QStringLiteral("所指定的票券號不存在:") + tkNo);
            releaseLink();
            return;
        }
        const QString rowUStore = rs->text(QStringLiteral("UStoreID"));
        const QVariant rowDateU = rs->value(QStringLiteral("TKDateU"));
        const QString rowStore = rs->text(QStringLiteral("StoreID"));
        const QVariant rowDateS = rs->value(QStringLiteral("TKDateS"));
        const QString rowBatch = rs->text(QStringLiteral("TKBatch"));
        const QString rowRemark = rs->text(QStringLiteral("TKRemark"));
        const QString rowPrice = plainNumber(rs->value(QStringLiteral("TKPrice")));
        rs->close();

        QString line = cell(tkDscp) + kTab + cell(tkNo) + kTab + cell(rowBatch) + kTab + rowPrice +
                       kTab + DBDateDisp(rowDateS) + kTab + cell(rowStore) + kTab;
        const QString upddate =
            QuotStr(Clock::stamp(u'/'));
        // What is written is cut to the columns; the same text goes to headquarters.
        const QString store = fitColumn(storeId, colwidth::tk_i::UStoreID);
        const QString note = fitColumn(remark, colwidth::tk_i::TKRemark);
        const QString asRead =
            DBDateDisp(rowDateU) + kTab + cell(rowUStore) + kTab + cell(rowRemark) + kTab;
        // The remark as given, blanks at its ends included, as the line always showed it;
        // one longer than its column shows as it was cut.
        const QString shownRemark = columnLength(remark) > colwidth::tk_i::TKRemark ? note : remark;
        const QString asGiven =
            DBDateDisp(dateU) + kTab + cell(store) + kTab + cell(shownRemark) + kTab;

        QString pending;
        QString outcome;
        QString logAction;
        const QString head = line;  // the voucher's own columns, before the operation's
        switch (OpMode) {
            case Redeem:
            case Void: {
                // Both take an unused voucher and write the date, store and remark; void
                // also marks it.
                const bool voiding = OpMode == Void;
                if (!rowUStore.isEmpty() || hq.taken()) {
                    // Taken at headquarters only: its date and store show; the store's row
                    // follows it only when set so.
                    const bool hqOnly = rowUStore.isEmpty();
                    if (hqOnly && hqCheck.bringInLine) {
                        gCNT.execute(hq.bringInLineStatement(where, upddate));
                        if (tx.isOpen()) tx.commit();
                    }
                    tx.rollback();
                    line += (hqOnly ? hq.shownAsRead() : asRead) +
                            (voiding ? QStringLiteral("已回收，不可作廢票券")
                                     : QStringLiteral("已使用，不可重複回收")) +
                            kTab;
                    break;
                }
                pending = QStringLiteral("update tk_i set tkdateu = ") + QuotDate(dateU) +
                          QStringLiteral(" , ustoreid = ") + QuotStr(store) +
                          QStringLiteral(" , TKRemark = ") + QuotStr(note) +
                          (voiding ? QStringLiteral(" , DelMark = 'V' ") : QString()) +
                          QStringLiteral(" , upddate = ") + upddate + where;
                line += asGiven;
                outcome = voiding ? QStringLiteral("票券作廢") : QStringLiteral("票券回收");
                break;
            }
            case CancelRedeem:
                pending = QStringLiteral("update tk_i set tkdateu = NULL ") +
                          QStringLiteral(" , ustoreid = '' ") + QStringLiteral(" , CheckNo = '' ") +
                          QStringLiteral(" , DelMark = '' ") + QStringLiteral(" , upddate = ") +
                          upddate + where;
                line += kTab + kTab + cell(remark) + kTab;
                outcome = QStringLiteral("已取消回收");
                logAction = QStringLiteral("票券取消回收");
                break;
            case DeleteRecord:
                // Asked before anything is locked.
                if (!uiHost().showMsg(question(QStringLiteral("是否要刪除此張票券")))) {
                    line.clear();
                    break;
                }
                pending = QStringLiteral("Delete from tk_i") + where;
                line += asRead;
                outcome = QStringLiteral("已刪除");
                logAction = QStringLiteral("票券刪除");
                break;
            default:
                line.clear();
                break;
        }
        // The change and, when it goes to headquarters, its entry commit together, before
        // any dialog or network wait.
        qint64 seq = 0;
        bool othersWaiting = false;
        if (deciding && !pending.isEmpty()) {
            switch (decide(tx, pending)) {
                case HqDecision::Applied:
                    line += outcome + kTab;
                    AddTK(line);
                    showNotice(QStringLiteral("成功修改票券記錄"));
                    releaseLink();
                    result = true;
                    return;
                case HqDecision::Refused:
                    line = refusedByHeadquarters(head, tkType, tkNo, where, upddate);
                    if (line.isEmpty()) return;
                    AddTK(line);
                    releaseLink();
                    result = true;
                    return;
                case HqDecision::NoAnswer:
                    if (hqCheck.required) {
                        showNotice(HqCheck{HqCheck::NoAnswer, {}, m_decideWhy}.refusalNotice(tkNo));
                        closeSocket();
                        return;
                    }
                    // Offline: committed below with its entry, which the outbox sends later.
                    m_hqDown = true;
                    break;
            }
        }
        if (!pending.isEmpty()) {
            if (forwarding && !tx.isOpen()) tx.begin();
            QList<Connection::Step> steps;
            // Headquarters could not decide: the change ran already, its entry goes with COMMIT.
            if (!deciding) steps.append({pending, {}, false, false});
            if (forwarding) steps += outbox.keepSteps(tkType, tkNo, pending);
            const auto results = tx.commitWith(steps);
            if (forwarding) seq = outbox.kept(results, &othersWaiting);
            outbox.committed();
            // The row was read just now, so only the database's own rights on rows (headquarters'
            // database on the direct link) leave it unchanged: not done, and said so.
            if (!results.isEmpty() && results.first().rowsAffected == 0) {
                outcome = kKeptOut;
                logAction.clear();
            }
            line += outcome + kTab;
        }
        if (!line.isEmpty()) AddTK(line);
        if (!logAction.isEmpty())
            WriteAPLog(sysinfo::programBaseName(), logAction,
                       QStringLiteral("券別:") + tkDscp + QStringLiteral("  票號:") + tkNo);
        // Column widths follow the grid model as lines arrive.
        result = forwardToHeadquarters(pending, seq, othersWaiting);
    });
    if (!completed) closeSocket();
    return result;
}

HqCheck VoucherForm::readyToDecide(const QString& tkType, const QString& tkNo) {
    HqCheck r;
    r.outcome = HqCheck::NoAnswer;
    r.why = kUnreachable;
    // Opened before the row is locked: the connect wait is not the lock's.
    if (!openLink()) {
        r.linkDown = true;
        return r;
    }
    // The voucher's earlier changes go first; headquarters decides on its latest row.
    if (outbox.hasWaiting(tkType, tkNo)) {
        QString why;
        skipFault([&] { sendWaitingEntries(&why, [this] { return reopenLink(); }); });
        if (outbox.hasWaiting(tkType, tkNo)) {
            r.linkDown = outbox.lastSendingLostLink();
            if (!why.isEmpty()) r.why = why;
            return r;
        }
        if (!openLink()) {
            r.linkDown = true;
            return r;
        }
    }
    r.outcome = HqCheck::Free;
    return r;
}

HqDecision::Outcome VoucherForm::decide(Transaction& tx, const QString& pending) {
    // The change runs first (a change the store database refuses never reaches headquarters);
    // the row and, on SQLite, the database stay locked until headquarters answered.
    if (!tx.isOpen()) tx.begin();
    gCNT.executeAndCommit({{pending, {}, false, false}}, false);
    const HqDecision d = decideAtHeadquarters(Winsock1, HQLinkTag, pending, hqCheck.decideMs);
    m_decideWhy = d.why;
    if (d.outcome == HqDecision::Applied) {
        if (onDecided) onDecided();
        // Headquarters has it: no entry to send.
        tx.commit();
    } else if (d.outcome == HqDecision::Refused || hqCheck.required) {
        tx.rollback();
    }
    return d.outcome;
}

QString VoucherForm::refusedByHeadquarters(const QString& line, const QString& tkType,
                                           const QString& tkNo, const QString& where,
                                           const QString& upddate) {
    // The store's row is unlocked again: headquarters' is read as the check reads it.
    const HqCheck hq = readAtHeadquarters(Winsock1, HQLinkTag, tkType, tkNo);
    if (!hq.taken()) {
        showNotice(
            HqCheck{HqCheck::NoAnswer,
                    {},
                    hq.outcome == HqCheck::NoAnswer ? hq.why : QStringLiteral("總部未接受此筆修改")}
                .refusalNotice(tkNo));
        closeSocket();
        return {};
    }
    if (hqCheck.bringInLine) gCNT.execute(hq.bringInLineStatement(where, upddate));
    return line + hq.shownAsRead() +
           (OpMode == Void ? QStringLiteral("已回收，不可作廢票券")
                           : QStringLiteral("已使用，不可重複回收")) +
           kTab;
}

bool VoucherForm::forwardToHeadquarters(const QString& pending, qint64 seq, bool othersWaiting) {
    if (HQHostIP.isEmpty()) {
        releaseLink();
        return true;
    }
    auto unreachable = [&](bool recorded) {
        if (seq && !recorded) skipFault([&] { outbox.unreachable(seq, kUnreachable); });
        showNotice(kUnreachable);
        closeSocket();
        return false;
    };
    // The check found no headquarters for this voucher: no second wait for a connection.
    if (m_hqDown || !openLink()) return unreachable(false);
    if (pending.isEmpty()) {
        releaseLink();
        return true;
    }
    const Outbox::Reopen reopen = [this] { return reopenLink(); };
    QString why;
    bool sent = false;
    if (othersWaiting) {
        // Changes still waiting go first, over this connection, each voucher's in order; this
        // one goes with them unless an earlier change of its voucher is held back.
        skipFault([&] { sendWaitingEntries(&why, reopen); });
        sent = outbox.lastSendingSent(seq);
        if (!sent && outbox.lastSendingLostLink()) return unreachable(true);
        if (!sent && why.isEmpty()) why = QStringLiteral("待傳總部的修改無法讀取");
    } else {
        Outbox::Sent result = Outbox::Sent::Failed;
        skipFault(
            [&] { result = outbox.sendKept(seq, pending, Winsock1, HQLinkTag, &why, reopen); });
        if (result == Outbox::Sent::Unreachable) return unreachable(false);
        sent = result == Outbox::Sent::Yes;
        if (sent) m_flushTimer.start();
    }
    if (sent) {
        showNotice(QStringLiteral("成功修改票券記錄"));
    } else {
        const QString message = QStringLiteral("修改總公司票券銷售記錄失敗");
        WriteAPLog(sysinfo::programBaseName(), QStringLiteral("修改票券"), message,
                   Winsock1.gTCPReply);
        DispElaMsg(elaMsg, message);
        WriteLog(pending);
    }
    releaseLink();
    return true;
}

bool VoucherForm::sendWaitingEntries(QString* why, const Outbox::Reopen& reopen) {
    m_sending = true;
    Q_EMIT sendingChanged(true);
    const auto done = qScopeGuard([this] {
        m_sending = false;
        Q_EMIT sendingChanged(false);
    });
    // A long outbox also goes over a few links of its own; one link per voucher keeps one.
    Outbox::OpenLink more;
    if (!linkPerVoucher)
        more = [this](TcpLink& link) {
            return basSOCKET_Connect_TCPSrv(HQHostIP, HQPort, QString(), link);
        };
    return outbox.sendWaiting(Winsock1, HQLinkTag, why, reopen, more);
}

bool VoucherForm::sendOutbox(QString* why) {
    if (m_busy) {
        if (why) *why = QStringLiteral("作業中");
        return false;
    }
    BusyScope busy(*this);
    LinkScope link(*this, false);
    bool empty = false;
    runGuarded(QStringLiteral("fmQV318_SendOutbox"), [&] {
        if (outbox.isEmpty()) {
            empty = true;
            return;
        }
        // Entries set aside are left for the staff: the outbox is not empty.
        if (outbox.count() == 0) {
            if (why) *why = Outbox::setAsideText();
            return;
        }
        if (HQHostIP.isEmpty()) {
            if (why) *why = QStringLiteral("未設定總部主機");
            return;
        }
        if (!openLink()) {
            if (why) *why = kUnreachable;
            return;
        }
        empty = sendWaitingEntries(why, [this] { return reopenLink(); });
        if (empty && outbox.setAsideCount() > 0) {
            empty = false;
            if (why) *why = Outbox::setAsideText();
        }
    });
    return empty;
}

void VoucherForm::AddTK(const QString& line) {
    runGuarded(QStringLiteral("fmQV318_AddTK"), [&] {
        if (line.isEmpty()) return;
        fgList.appendLine(QStringLiteral("1") + kTab + line);
        // Lines are only ever appended, so the rows before keep their numbers.
        const int row = fgList.rows() - 1;
        fgList.setText(row, 0, QString::number(row + 1));
        fgList.setCurrentRow(row);
    });
}

bool VoucherForm::DataCheck(const QString& pvStoreID, const QString& pvOPDate) {
    bool result = false;
    runGuarded(QStringLiteral("fmQV318_DateCheck"), [&] {
        if (OpMode != Redeem) {
            result = true;
            return;
        }
        if (pvStoreID.isEmpty()) {
            showNotice(QStringLiteral("回收票券時，一定要指定回收的分店"));
            return;
        }
        if (pvOPDate.isEmpty()) {
            showNotice(QStringLiteral("回收票券時，一定要指定回收日"));
            return;
        }
        result = true;
    });
    return result;
}

bool VoucherForm::execPage(int index, const QString& tkNo, const QString& remark) {
    const Page& p = page[index];
    return TKExec(p.txtTKType, p.txtTKDscp, tkNo, remark, DBDateSave(p.txtTKDateU), p.txtUStoreID);
}

bool VoucherForm::acceptBox(const QString& text, const QString& name, int width,
                            const QString& tooLong) {
    if (std::any_of(text.cbegin(), text.cend(), isControl)) {
        showNotice(name + QStringLiteral("不可含有 Tab、換行等控制字元，請重新輸入"));
        return false;
    }
    if (columnLength(text.trimmed()) > width) {
        showNotice(tooLong);
        return false;
    }
    return true;
}

bool VoucherForm::acceptNumber(const QString& number) {
    return acceptBox(number, QStringLiteral("票券號碼"), TKNoMaxLength,
                     QStringLiteral("輸入的票券號碼太長"));
}

bool VoucherForm::acceptRemark() {
    return acceptBox(txtTKRemark, QStringLiteral("備註說明"), TKRemarkMaxLength,
                     QStringLiteral("備註說明太長，最多 %1 個字").arg(TKRemarkMaxLength));
}

void VoucherForm::txtTKNo_KeyDown(int keyCode) {
    if (keyCode != kEnterKey || m_busy) return;
    BusyScope busy(*this);
    LinkScope link(*this, true);
    runGuarded(QStringLiteral("fmQV318_txtTKNo_KeyDown"), [&] {
        if (!DataCheck(page[0].txtUStoreID, page[0].txtTKDateU)) return;
        if (txtTKNo.trimmed().isEmpty()) {
            showNotice(QStringLiteral("請輸入票券號碼"));
            return;
        }
        if (FixedLen > 0) {
            txtTKNo = NormalizeVoucherNo(txtTKNo, FixedLen);
            Q_EMIT boxesChanged();
        }
        if (!acceptNumber(txtTKNo) || !acceptRemark()) return;
        if (execPage(0, txtTKNo, txtTKRemark))
            Q_EMIT selectAllRequested(QStringLiteral("txtTKNo"), 0);
    });
}

void VoucherForm::cmdTKNo_Click() {
    if (m_busy) return;
    BusyScope busy(*this);
    LinkScope link(*this, true);
    runGuarded(QStringLiteral("fmQV318_cmdTKNo_Click"), [&] {
        if (!DataCheck(page[0].txtUStoreID, page[0].txtTKDateU)) return;
        QString number;
        if (!uiHost().showInput(number, std::nullopt)) return;
        if (FixedLen > 0) {
            if (number.size() > FixedLen) {
                showNotice(QStringLiteral("輸入的票券號碼太長"));
                return;
            }
            number = NormalizeVoucherNo(number, FixedLen);
            txtTKNo = number;
            Q_EMIT boxesChanged();
        }
        if (!acceptNumber(number) || !acceptRemark()) return;
        execPage(0, number, txtTKRemark);
    });
}

void VoucherForm::cmdExec_Click() {
    if (m_busy) return;
    BusyScope busy(*this);
    LinkScope link(*this, false);
    runGuarded(QStringLiteral("fmQV318_cmdExec_Click"), [&] {
        if (!DataCheck(page[1].txtUStoreID, page[1].txtTKDateU)) return;
        if (FixedLen > 0 && (txtTKNoB.size() > FixedLen || txtTKNoE.size() > FixedLen)) {
            showNotice(QStringLiteral("輸入的票券號碼太長"));
            return;
        }
        if (txtTKNoB.trimmed().isEmpty()) {
            showNotice(QStringLiteral("需輸入起號"));
            Q_EMIT focusRequested(QStringLiteral("txtTKNoB"), 0);
            return;
        }
        if (!acceptNumber(txtTKNoB) || !acceptNumber(txtTKNoE)) {
            Q_EMIT focusRequested(QStringLiteral("txtTKNoB"), 0);
            return;
        }
        if (txtTKNoE.trimmed().isEmpty()) {
            txtTKNoE = txtTKNoB;
            Q_EMIT boxesChanged();
        } else if (leadingNumber(txtTKNoE) < leadingNumber(txtTKNoB)) {
            showNotice(QStringLiteral("起號不應該大於迄號"));
            Q_EMIT focusRequested(QStringLiteral("txtTKNoB"), 0);
            return;
        }
        QString error;
        const auto range = expandRange(txtTKNoB, txtTKNoE, FixedLen, &error);
        if (!range) {
            showNotice(error);
            Q_EMIT focusRequested(QStringLiteral("txtTKNoB"), 0);
            return;
        }
        const qint64 total = range->count();
        qint64 done = 0;
        m_stopRequested = false;
        m_rangeNotice.clear();
        m_rangeStopReason.clear();
        m_rangeTotal = total;
        m_rangeRunning = true;
        Q_EMIT rangeStarted(total);
        // Whatever ends the loop (a failing voucher, a stop, a fault), the window learns
        // how far it went.
        struct RangeEnd {
            VoucherForm& f;
            const qint64& done;
            qint64 total;
            ~RangeEnd() {
                f.m_rangeRunning = false;
                Q_EMIT f.rangeFinished(done, total, f.m_stopRequested);
                f.m_stopRequested = false;
            }
        } rangeEnd{*this, done, total};
        // Events run a few times a second: the window repaints and the clerk can stop,
        // without paying a repaint per voucher.
        QElapsedTimer sinceEvents;
        sinceEvents.start();
        for (qint64 i = range->first; i <= range->last && !m_stopRequested; ++i) {
            m_rangeInHand = i - range->first + 1;
            m_rangeNotice.clear();
            const bool ok = execPage(1, range->numberAt(i), QString());
            done = m_rangeInHand;
            if (!ok) {
                m_rangeStopReason = m_rangeNotice;
                break;
            }
            if (done == total || sinceEvents.elapsed() >= kRangeEventsMs) {
                Q_EMIT rangeProgress(done, total);
                uiHost().processEvents();
                sinceEvents.restart();
            }
        }
        Q_EMIT rangeProgress(done, total);
    });
}

void VoucherForm::runAsOnePiece(const std::function<void()>& work) {
    BusyScope busy(*this);
    LinkScope link(*this, false);
    work();
}

void VoucherForm::requestStop() {
    if (m_rangeRunning) m_stopRequested = true;
    if (m_sending) outbox.requestStop();
}

void VoucherForm::cmdTKNoB_Click() {
    if (m_busy) return;
    runGuarded(QStringLiteral("fmQV318_cmdTKNoB_Click"), [&] {
        QString text;
        if (!uiHost().showInput(text, std::nullopt)) return;
        txtTKNoB = text;
        Q_EMIT boxesChanged();
    });
}

void VoucherForm::cmdTKNoE_Click() {
    if (m_busy) return;
    runGuarded(QStringLiteral("fmQV318_cmdTKNoE_Click"), [&] {
        QString text;
        if (!uiHost().showInput(text, std::nullopt)) return;
        txtTKNoE = text;
        Q_EMIT boxesChanged();
    });
}

bool VoucherForm::txtTKDateU_Validate(int index) {
    bool accept = false;
    const bool completed = runGuarded(QStringLiteral("fmQV318_txtTKDateU_Validate"), [&] {
        QString& box = page[index].txtTKDateU;
        if (box.trimmed().isEmpty()) {
            accept = true;
            return;
        }
        const QString withSep = dateAddSep(box);
        if (!DBDateSave(withSep).isEmpty()) {
            box = withSep;
            Q_EMIT boxesChanged();
            accept = true;
            return;
        }
        DispElaMsg(elaMsg, QStringLiteral("日期格式錯誤"));
        Q_EMIT selectAllRequested(QStringLiteral("txtTKDateU"), index);
    });
    return completed ? accept : false;
}
