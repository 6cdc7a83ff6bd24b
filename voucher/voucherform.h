#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

#include "db/columns.h"
#include "hqlink/protocol.h"
#include "hqlink/tcplink.h"
#include "platform/gridmodel.h"
#include "voucher/hqcheck.h"
#include "voucher/outbox.h"

class StatusPanel;
class Transaction;

// What the redemption window holds and does, without widgets: the values the engine reads
// (operation, headquarters host and tag, fixed length), the boxes of both pages as texts,
// the result grid model, the headquarters socket, and the engine and entry handlers. The
// window binds its controls to these; tests drive them directly.
class VoucherForm : public QObject {
    Q_OBJECT
public:
    enum OpModes { Redeem = 0, CancelRedeem = 1, DeleteRecord = 2, Void = 3 };

    // One page's boxes (index 0: single voucher, 1: batch).
    struct Page {
        QString txtTKType;
        QString txtTKDscp;
        QString txtUStoreID;
        QString txtTKDateU;
    };

    explicit VoucherForm(QObject* parent = nullptr);

    static const QStringList& gridCaptions();

    // Re-opens gCNT on headquarters' voucher database, where the store's parameters send the
    // form (host from them, login from the settings file). False when it could not.
    static bool connectHeadquartersDb(const QString& host);

    // The most the number and remark boxes take: what the tk_i columns hold. The window
    // sets them as the boxes' maximum lengths; the handlers refuse longer texts.
    static constexpr int TKNoMaxLength = colwidth::tk_i::TKNo;
    static constexpr int TKRemarkMaxLength = colwidth::tk_i::TKRemark;

    int OpMode = Redeem;
    QString HQHostIP;
    QString HQLinkTag = QString::fromLatin1(hqproto::kTag);
    QString HQPort = QStringLiteral("3504");
    int FixedLen = 0;
    // Asking headquarters before a redeem or void (store parameters TKQHQCheck...).
    HqCheckSettings hqCheck;

    Page page[2];
    QString txtTKNo;
    QString txtTKRemark;
    QString txtTKNoB;
    QString txtTKNoE;

    GridModel fgList;
    TcpLink Winsock1;
    StatusPanel* elaMsg = nullptr;
    // Every voucher greets its own link, as before links were kept (benchmarks compare).
    bool linkPerVoucher = false;
    // Runs between headquarters' applying a change and the store's COMMIT (kill tests).
    std::function<void()> onDecided;
    // Changes bound for headquarters: each forwarded change is kept there with the change
    // itself; waiting ones are sent ahead of every new forward.
    Outbox outbox;

    // The engine: one voucher.
    bool TKExec(const QString& tkType, const QString& tkDscp, const QString& tkNo,
                const QString& remark, const QString& dateU, const QString& storeId);
    void AddTK(const QString& line);

    // The entry rules.
    bool DataCheck(const QString& pvStoreID, const QString& pvOPDate);
    void txtTKNo_KeyDown(int keyCode);
    void cmdTKNo_Click();
    void cmdExec_Click();
    void cmdTKNoB_Click();
    void cmdTKNoE_Click();
    // False refuses leaving the box (the focus stays there).
    bool txtTKDateU_Validate(int index);

    // Sends the changes waiting for headquarters (start-up, the timer, the clerk's menu).
    // True when none is left, waiting or set aside; false also when busy or no headquarters
    // host is set while changes wait. `why` tells what stopped it.
    bool sendOutbox(QString* why = nullptr);

    // A list of vouchers of the caller's own (a batch from a file), each handed to TKExec by
    // `work`: busy throughout, and one headquarters link for all of them, as a range has.
    void runAsOnePiece(const std::function<void()>& work);

    bool isBusy() const { return m_busy; }
    // A range in progress ends after the voucher in hand, a sending after the entry in hand;
    // nothing further is touched.
    void requestStop();
    bool isSending() const { return m_sending; }
    bool isRangeRunning() const { return m_rangeRunning; }
    // Why the last range ended at a voucher that failed: the notice it showed (empty when it
    // ran to its end, was stopped by the clerk, or failed without a notice).
    QString rangeStopReason() const { return m_rangeStopReason; }

Q_SIGNALS:
    // A handler changed box texts; the window copies them back into its controls.
    void boxesChanged();
    void selectAllRequested(const QString& control, int index);
    void focusRequested(const QString& control, int index);
    // While busy the window takes no new voucher input.
    void busyChanged(bool busy);
    // Range progress: vouchers handled so far of the whole range.
    void rangeProgress(qint64 done, qint64 total);
    void rangeStarted(qint64 total);
    // done: vouchers handled; stopped: the clerk asked to stop before the end.
    void rangeFinished(qint64 done, qint64 total, bool stopped);
    // A sending of the outbox began or ended (it can be stopped meanwhile).
    void sendingChanged(bool sending);

private:
    void showNotice(const QString& text);
    void closeSocket();
    // The link of a piece of work (a range, a sending, a single voucher): greeted once,
    // used by every voucher of it, closed when it ends (a single voucher's stays open for
    // gTCPKeepSec). A voucher outside any piece of work closes it after itself.
    class LinkScope;
    bool openLink();
    bool reopenLink();
    void releaseLink();
    // The engine's own check of its arguments: true when the operation may go on.
    bool acceptCall(const QString& dateU, const QString& storeId);
    bool forwardToHeadquarters(const QString& pending, qint64 seq, bool othersWaiting);
    // Headquarters decides: the link open and the voucher's earlier changes sent (Free), or
    // why it cannot decide now (NoAnswer).
    HqCheck readyToDecide(const QString& tkType, const QString& tkNo);
    // Runs the change in `tx`, has headquarters apply it and commits only when it did; rolls
    // back when it refused, or did not answer and an answer is required.
    HqDecision::Outcome decide(Transaction& tx, const QString& pending);
    // The line of a change headquarters refused; empty (after a notice) when its row cannot
    // be read as taken.
    QString refusedByHeadquarters(const QString& line, const QString& tkType, const QString& tkNo,
                                  const QString& where, const QString& upddate);
    bool sendWaitingEntries(QString* why, const Outbox::Reopen& reopen);
    bool execPage(int index, const QString& tkNo, const QString& remark);
    // A box text the columns can take: no control characters, not too long. Shows why not.
    bool acceptBox(const QString& text, const QString& name, int width, const QString& tooLong);
    bool acceptNumber(const QString& number);
    bool acceptRemark();

    class BusyScope;
    bool m_busy = false;
    bool m_rangeRunning = false;
    bool m_stopRequested = false;
    qint64 m_rangeInHand = 0;  // the voucher of the range in hand, counted from 1
    qint64 m_rangeTotal = 0;
    QString m_rangeNotice;  // the notice shown for the voucher in hand
    QString m_rangeStopReason;
    bool m_sending = false;
    bool m_hqDown = false;  // the check found headquarters unreachable for this voucher
    QString m_decideWhy;    // why headquarters did not decide the last change
    // Sent entries are removed with the next change, or by this once the form is idle.
    QTimer m_flushTimer;
    int m_linkHolds = 0;
    QString m_linkTarget;  // host and port the open link greeted
    QTimer m_linkIdle;
};
