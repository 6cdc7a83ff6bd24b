#pragma once

#include <QDateTime>

// The one source of "now": log stamps, upddate values, today's date on the form.
// Tests pin it with set(); reset() goes back to the system clock. The local offset is read
// once a minute (and after reset()), not on every reading.
class Clock final {
public:
    static QDateTime now();
    static QDate today() { return now().date(); }
    // Now as "yyyy<sep>MM<sep>dd HH:mm:ss", written out by hand: QDateTime::toString looks up
    // the calendar and parses its format on every call, a cost paid per voucher.
    static QString stamp(char16_t dateSep);
    static void set(const QDateTime& fixed);
    static void reset();
};
