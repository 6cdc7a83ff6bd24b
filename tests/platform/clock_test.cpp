#include <gtest/gtest.h>

#include <QDateTime>
#include <ctime>

#include "platform/clock.h"

// The clock keeps the local offset for a minute; what it gives is still the wall time of the
// zone the process runs in, on the first reading and on later ones.
TEST(ClockTest, GivesTheLocalWallTime) {
    const QByteArray saved = qgetenv("TZ");
    for (const char* zone : {"Asia/Taipei", "America/New_York", "UTC"}) {
        qputenv("TZ", zone);
        ::tzset();
        Clock::reset();
        for (int reading = 0; reading < 3; ++reading) {
            const QDateTime before = QDateTime::currentDateTime();
            const QDateTime now = Clock::now();
            const QDateTime after = QDateTime::currentDateTime();
            EXPECT_GE(now, before) << zone;
            EXPECT_LE(now, after) << zone;
            EXPECT_EQ(now.offsetFromUtc(), before.offsetFromUtc()) << zone;
            // Wall time, as upddate values and log stamps are written.
            EXPECT_LE(before.toString("yyyy/MM/dd HH:mm:ss"), now.toString("yyyy/MM/dd HH:mm:ss"));
            EXPECT_GE(after.toString("yyyy/MM/dd HH:mm:ss"), now.toString("yyyy/MM/dd HH:mm:ss"));
        }
    }
    if (saved.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    ::tzset();
}

// The stamp written into upddate and the outbox reads as QDateTime would write it.
TEST(ClockTest, StampsAsTheDateTimeWouldBeWritten) {
    const QDateTime cases[] = {
        QDateTime(QDate(2024, 5, 1), QTime(9, 5, 7)),
        QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59)),
        QDateTime(QDate(2026, 1, 9), QTime(0, 0, 0)),
        QDateTime(QDate(812, 3, 4), QTime(1, 2, 3)),
    };
    for (const QDateTime& t : cases) {
        Clock::set(t);
        EXPECT_EQ(Clock::stamp(u'/'), t.toString("yyyy/MM/dd HH:mm:ss"));
        EXPECT_EQ(Clock::stamp(u'-'), t.toString("yyyy-MM-dd HH:mm:ss"));
    }
    Clock::reset();
    const QString before = QDateTime::currentDateTime().toString("yyyy/MM/dd HH:mm:ss");
    const QString stamp = Clock::stamp(u'/');
    const QString after = QDateTime::currentDateTime().toString("yyyy/MM/dd HH:mm:ss");
    EXPECT_LE(before, stamp);
    EXPECT_GE(after, stamp);
}
