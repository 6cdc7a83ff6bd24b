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

void Clock::set(const QDateTime& fixed) {
    g_fixed = fixed;
}

void Clock::reset() {
    g_fixed = QDateTime();
    g_offset = {};  // the zone is read again
}
