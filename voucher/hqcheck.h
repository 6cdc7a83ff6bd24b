#pragma once

#include <QString>

#include <functional>

#include "voucher/reconcile.h"

class Outbox;
class TcpLink;

// Store parameters (xxPARAM) of the check at headquarters before a redeem or void. Flags: "Y"
// switches on.
struct HqCheckSettings {
    bool enabled = false;      // TKQHQCheck: ask headquarters first
    bool required = false;     // TKQHQCheckRequired: refuse when headquarters gives no answer
    bool bringInLine = false;  // TKQHQCheckSync: a voucher taken at headquarters is written
                               // into the store's own row too
    // TKQHQDecide: headquarters applies the change before the store commits it (the store's
    // row stays locked meanwhile); reads headquarters' answers as the check does.
    bool decide = false;
    // TKQHQDecideMs: the longest wait for headquarters' answer with the row locked; past it
    // headquarters counts as unreachable.
    int decideMs = 2000;

    bool asks() const { return enabled || decide; }

    // Reads them from the parameter table of the current connection.
    static HqCheckSettings fromParams();
};

// What headquarters said of one voucher before it is redeemed or voided here.
struct HqCheck {
    enum Outcome {
        NotAsked,  // check off, another operation, or the store's own changes of the voucher
                   // still wait for headquarters (its row is older than the store's)
        Free,      // unused there, or headquarters has no such voucher
        Taken,     // redeemed or voided there, by any store
        NoAnswer,  // unreachable, refused the query, or an answer that cannot be read
    };
    Outcome outcome = NotAsked;
    VoucherState state;     // headquarters' reading when Taken
    QString why;            // when NoAnswer
    bool linkDown = false;  // no connection at all: the forward need not try again

    bool taken() const { return outcome == Taken; }
    // The line's columns 7 and 8 (date, store) from headquarters' row, 9 (remark) empty, each
    // followed by a tab.
    QString shownAsRead() const;
    // Writes headquarters' date, store and mark into the store's row (`where` picks it);
    // never forwarded: it only repeats what headquarters holds.
    QString bringInLineStatement(const QString& where, const QString& upddate) const;
    // The notice when the check is required and headquarters gave no answer.
    QString refusalNotice(const QString& tkNo) const;
};

// Asks headquarters for the voucher's row over `link`, which `connect` opens and greets when
// it is not open; the link stays open, so the forward after the change goes on the same one.
// Throws RunError only for a fault of the store database.
HqCheck checkAtHeadquarters(TcpLink& link, const std::function<bool()>& connect, const QString& tag,
                            Outbox& outbox, const QString& tkType, const QString& tkNo);
// The voucher's row at headquarters over `link` (connected and greeted): Free, Taken or
// NoAnswer. Never throws.
HqCheck readAtHeadquarters(TcpLink& link, const QString& tag, const QString& tkType,
                           const QString& tkNo);

// What headquarters did with a change sent for it to decide.
struct HqDecision {
    enum Outcome {
        Applied,   // answered done, one row changed: the voucher is this store's there
        Refused,   // answered done, nothing changed: headquarters keeps another store's
        NoAnswer,  // unreachable, too slow, or a failure status: headquarters did not decide
    };
    Outcome outcome = NoAnswer;
    QString why;  // when NoAnswer
};
// Sends `statement` on `link` (connected and greeted) and waits at most `waitMs` for the
// answer. A link left with an answer on the way is closed. Never throws.
HqDecision decideAtHeadquarters(TcpLink& link, const QString& tag, const QString& statement,
                                int waitMs);
