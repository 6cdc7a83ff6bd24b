#pragma once

#include <QString>
#include <optional>

// Brings a voucher number to exactly `length` bytes of the code page: leading "0"s for a
// short one, cut from the right for a long one (never inside a two-byte character).
QString NormalizeVoucherNo(const QString& number, int length);

// The number formed by a text's leading digits (after blanks); 0 when it starts otherwise.
qint64 leadingNumber(const QString& text);

// The numbers of a range, as the batch page expands them.
struct VoucherRange {
    QString prefix;
    int width = 0;     // counter digits after a prefix (4 or 5); 0 with a fixed length
    int fixedLen = 0;  // > 0: every number is the counter padded to this length
    qint64 first = 0;
    qint64 last = 0;

    QString numberAt(qint64 counter) const;
    qint64 count() const { return last >= first ? last - first + 1 : 0; }
};

// Expands trimmed start and end texts. Without a fixed length a start shorter than the
// counter width has no prefix to cut off: nullopt, with the clerk's message in `error`.
std::optional<VoucherRange> expandRange(const QString& start, const QString& end, int fixedLen,
                                        QString* error = nullptr);
