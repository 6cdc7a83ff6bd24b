#include "platform/clock.h"

namespace {
QDateTime g_fixed;

// The local offset from UTC, taken again once a minute: asking the system for local time
// reads the time zone file anew every time, a cost paid per voucher. Offsets change only at
// whole minutes.
struct LocalOffset {
    qint64 minute = -1;
    int seconds = 0;
};
LocalOffset g_offset;
}  // namespace

QDateTime Clock::now() {
    if (g_fixed.isValid()) return g_fixed;
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    const qint64 minute = ms / 60000;
    if (minute != g_offset.minute) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
        g_offset.seconds = local.offsetFromUtc();
        g_offset.minute = minute;
        return local;
    }
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, g_offset.seconds);
}

QString Clock::stamp(char16_t dateSep) {
    const QDateTime t = now();
    const QDate d = t.date();
    const QTime h = t.time();
    const int year = d.year();
    if (year < 1000 || year > 9999)
        return t.toString(QStringLiteral("yyyy%1MM%1dd HH:mm:ss").arg(QChar(dateSep)));
    QString out(19, Qt::Uninitialized);
    char16_t* p = reinterpret_cast<char16_t*>(out.data());
    auto two = [&p](int v) {
        *p++ = char16_t(u'0' + v / 10);
        *p++ = char16_t(u'0' + v % 10);
    };
    two(year / 100);
    two(year % 100);
    *p++ = dateSep;
    two(d.month());
    *p++ = dateSep;
    two(d.day());
    *p++ = u' ';
    two(h.hour());
    *p++ = u':';
    two(h.minute());
    *p++ = u':';
    two(h.second());
    return out;
}

void Clock::set(const QDateTime& fixed) {
    g_fixed = fixed;
}

void Clock::reset() {
    g_fixed = QDateTime();
    g_offset = {};  // the zone is read again
}
