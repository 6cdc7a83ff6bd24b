#pragma once

#include <QString>
#include <QVariant>
#include <functional>

class Connection;
class TcpLink;

// A voucher's state, read from a tk_i row by the engine's own rules: a voucher with no
// redeeming store is unused, whatever its date or mark say; one with a store is voided when
// marked "V", else redeemed.
struct VoucherState {
    enum Kind { Missing, Unused, Redeemed, Voided };
    Kind kind = Missing;
    QVariant date;  // TKDateU as read (a date value or a text); only a used voucher's counts
    QString store;  // UStoreID

    static VoucherState fromRow(const QString& ustore, const QVariant& dateU,
                                const QString& delMark);
    bool sameAs(const VoucherState& other) const;
    QString kindText() const;
    QString dateText() const;
};

// A voucher of headquarters' tk_i as read over the link.
struct HqVoucher {
    QString number;
    VoucherState state;
};

// The columns of tk_i both the reconciliation and the check before a change ask for:
// number, then what the state is read from.
QString hqVoucherColumns();
// Runs a query of hqVoucherColumns() at headquarters over `link` (connected and greeted) and
// reads each row by the engine's rules (headquarters writes NULL as empty text). Throws
// RunError when no answer came, when headquarters refused (`refused` then true) or when the
// answer cannot be read as those columns.
QList<HqVoucher> readHqVouchers(TcpLink& link, const QString& tag, const QString& sql,
                                bool* refused = nullptr);

// One voucher of the report.
struct ReconcileLine {
    QString type;
    QString number;
    VoucherState store;
    VoucherState hq;
    bool waiting = false;  // changes of it wait in the store's outbox
    bool mended = false;   // the store's row was brought in line with headquarters'
};

// Compares the store's tk_i with headquarters' through the command server link, one type at
// a time, in batches of numbers in byte order (each batch one query, its answer kept under
// the link's frame bound).
class Reconciler {
public:
    struct Options {
        QString type;  // empty: every type either side has
        QString from;  // bounds of the numbers (as stored), empty: open
        QString to;
        QString tag;
        int batchRows = 0;  // 0: as many as the frame bound takes, at most 10,000
        // This store's id, when a voucher free here that headquarters holds for this store
        // (and nothing of it waits in the outbox) is to get headquarters' date, store and
        // mark: what a store leaves when it dies after headquarters applied its change and
        // before its own COMMIT. Empty: only compared.
        QString mendFor;
    };
    struct Totals {
        qint64 compared = 0;
        qint64 differences = 0;
        qint64 waiting = 0;
        qint64 mended = 0;
    };

    // `link` is connected and greeted.
    Reconciler(Connection& store, TcpLink& link) : m_store(store), m_link(link) {}

    // Vouchers that differ, or have changes waiting, go to `report`; `progress` hears the
    // type in hand and how many of it were compared. Throws RunError when a side cannot be
    // read (headquarters' reason in the text).
    Totals run(const Options& options, const std::function<void(const ReconcileLine&)>& report,
               const std::function<void(const QString&, qint64)>& progress = {});

    // Whether either side has a voucher of the type.
    bool typeKnown(const QString& type, const QString& tag);

private:
    struct Row;
    QList<Row> hqRows(const QString& sql, const QString& tag);
    QStringList hqColumn(const QString& sql, const QString& tag);
    QStringList types(const QString& tag);
    bool mend(const QString& type, const ReconcileLine& line);

    Connection& m_store;
    TcpLink& m_link;
    bool m_refused = false;  // the last query was answered with a failure status
};
