/*
 * Turns voucher numbers into their stored form: padding or cutting a number to a fixed code-page
 * byte length, reading a text's leading digits, and splitting a batch's start and end texts into a
 * prefix, counter width and counter bounds that numberAt rebuilds.
 */
#include "voucher/voucherno.h"

#include "core/runerror.h"
#include "platform/codepage.h"

QString NormalizeVoucherNo(const QString& number, int length) {
    QString text;
    skipFault([&] {
        // A zero or negative length leaves the result empty.
        if (length <= 0) return;
        int bytes = 0;
        qsizetype keep = 0;
        // Whole characters only: a two-byte character that does not fit is dropped and
        // its place filled with "0", so the result is always `length` bytes.
        while (keep < number.size()) {
            // A surrogate pair is measured and kept as one character.
            const qsizetype step =
                number[keep].isHighSurrogate() && keep + 1 < number.size() ? 2 : 1;
            const int b = CodePage::byteLength(number.mid(keep, step));
            if (bytes + b > length) break;
            bytes += b;
            keep += step;
        }
        // With one byte per character, "AB12" and length 6 give bytes 4, so "00AB12".
        text = QString(length - bytes, u'0') + number.left(keep);
    });
    return text;
}

qint64 leadingNumber(const QString& text) {
    const QString t = text.trimmed();
    qint64 value = 0;
    // At most 18 digits are read, which keeps the value within qint64.
    for (qsizetype i = 0; i < t.size() && i < 18; ++i) {
        const QChar c = t[i];
        if (c < u'0' || c > u'9') break;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

QString VoucherRange::numberAt(qint64 counter) const {
    if (fixedLen > 0) return NormalizeVoucherNo(QString::number(counter), fixedLen);
    if (prefix.isEmpty()) return QString::number(counter);
    return prefix + QString::number(counter).rightJustified(width, u'0');
}

std::optional<VoucherRange> expandRange(const QString& start, const QString& end, int fixedLen,
                                        QString* error) {
    VoucherRange range;
    const QString s = start.trimmed();
    const QString e = end.trimmed();
    if (fixedLen > 0) {
        range.fixedLen = fixedLen;
        range.first = leadingNumber(s);
        range.last = leadingNumber(e);
        return range;
    }
    // A "-" five from the end marks a 4-digit counter: "A-0012" gives prefix "A-", width 4, first
    // 12.
    range.width = (s.size() >= 5 && s[s.size() - 5] == u'-') ? 4 : 5;
    if (s.size() < range.width) {
        if (error)
            *error = QStringLiteral("起號至少要有 %1 碼流水號，無法展開號碼範圍").arg(range.width);
        return std::nullopt;
    }
    range.prefix = s.left(s.size() - range.width);
    range.first = leadingNumber(s.right(range.width));
    // Only the end's last width characters count; its prefix is not compared.
    range.last = leadingNumber(e.right(range.width));
    return range;
}
