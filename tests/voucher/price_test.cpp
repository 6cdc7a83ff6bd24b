/*
 * Checks that plainNumber gives one text for a price, whether it arrives as an integer, a double,
 * padded or trailing-zero text, unparsable text or a null value. Magnitudes from 1e15 up switch to
 * exponent form: 999999999999999 stays plain, while 1000000000000000 gives "1e+15".
 */
#include <gtest/gtest.h>

#include <QVariant>

#include "voucher/fdtk_i.h"

// A price reads the same whichever type the database gave it in.
TEST(PlainNumber, ShowsAPriceAlikeFromNumbersAndTexts) {
    const struct {
        QVariant value;
        const char* shown;
    } cases[] = {
        {QVariant(qint64(500)), "500"},
        {QVariant(int(-3)), "-3"},
        {QVariant(qint64(0)), "0"},
        {QVariant(qint64(999999999999999LL)), "999999999999999"},
        {QVariant(qint64(1000000000000000LL)), "1e+15"},
        {QVariant(qint64(-1000000000000001LL)), "-1e+15"},
        {QVariant(500.0), "500"},
        {QVariant(12.5), "12.5"},
        {QVariant(QStringLiteral(" 42 ")), "42"},
        {QVariant(QStringLiteral("12.50")), "12.5"},
        {QVariant(QStringLiteral("abc")), "0"},
        {QVariant(), "0"},
    };
    for (const auto& c : cases) {
        // The streamed text names the failing case's input.
        EXPECT_EQ(plainNumber(c.value), QString::fromLatin1(c.shown)) << c.value.toString().toStdString();
        // The same number given as its text.
        if (c.value.typeId() == QMetaType::LongLong || c.value.typeId() == QMetaType::Int) {
            EXPECT_EQ(plainNumber(c.value), plainNumber(QVariant(c.value.toString())));
        }
    }
}
