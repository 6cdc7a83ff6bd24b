/*
 * Tests the voucher-number helpers against tables of cases: padding or cutting a number to a fixed
 * length, reading a leading number, and expanding a start and end number into the list a clerk
 * would get.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "voucher/voucherno.h"

// Lengths count bytes, a CJK character taking two. A short number gets zeros on the left, and a
// long one keeps its leftmost bytes, e.g. 1234567890 at 8 gives 12345678. A character that would
// not fit whole is dropped before padding, so 12券 at 3 gives 012.
TEST(VoucherNo, NormalizeToFixedLength) {
    struct Case {
        QString number;
        int length;
        QString want;
    } cases[] = {
        {"1234", 8, "00001234"},
        {"1234567890", 8, "12345678"},
        {"", 4, "0000"},
        {"ABCDEFGH", 8, "ABCDEFGH"},
        {QStringLiteral("券12"), 6, QStringLiteral("00券12")},  // a CJK character is two bytes
        {QStringLiteral("12券"), 3, QStringLiteral("012")},     // never half a character
        {QStringLiteral("券券"), 4, QStringLiteral("券券")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NormalizeVoucherNo(c.number, c.length), c.want)
            << c.number.toStdString() << " " << c.length;
}

TEST(VoucherNo, LeadingNumber) {
    EXPECT_EQ(leadingNumber("00010"), 10);
    EXPECT_EQ(leadingNumber(" 12AB"), 12);
    EXPECT_EQ(leadingNumber("A123"), 0);
    EXPECT_EQ(leadingNumber(""), 0);
}

// Each case walks the range by index from first to last through numberAt and also checks count().
// A start after the end still gives a value, but an empty range.
TEST(VoucherNo, RangesExpandAsTheClerkExpects) {
    struct Case {
        QString start, end;
        int fixedLen;
        QStringList want;
    } cases[] = {
        {"A123400001", "A123400003", 0, {"A123400001", "A123400002", "A123400003"}},
        {"AB-0098", "AB-0101", 0, {"AB-0098", "AB-0099", "AB-0100", "AB-0101"}},
        {"AB00098", "AB00100", 0, {"AB00098", "AB00099", "AB00100"}},  // no dash: five digits
        {"12345", "12347", 0, {"12345", "12346", "12347"}},
        {"00098", "00100", 0, {"98", "99", "100"}},  // empty prefix: plain integers
        {"1234", "1236", 10, {"0000001234", "0000001235", "0000001236"}},
        {"X0000009", "Y0000011", 0, {"X0000009", "X0000010", "X0000011"}},  // end prefix ignored
        {"A00005", "A00003", 0, {}},
    };
    for (const Case& c : cases) {
        const auto range = expandRange(c.start, c.end, c.fixedLen);
        ASSERT_TRUE(range.has_value()) << c.start.toStdString();
        QStringList got;
        for (qint64 i = range->first; i <= range->last; ++i) got << range->numberAt(i);
        EXPECT_EQ(got, c.want) << c.start.toStdString();
        EXPECT_EQ(range->count(), c.want.size());
    }
}

// A start shorter than the end's number gives no value and fills the error text. With a fixed
// length of 8, 1 to 3 still expands.
TEST(VoucherNo, StartShorterThanTheCounterCannotBeExpanded) {
    for (const QString start : {"1234", "A-12", ""}) {
        QString error;
        EXPECT_FALSE(expandRange(start, "99999", 0, &error).has_value()) << start.toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_TRUE(expandRange("1", "3", 8).has_value());  // a fixed length needs no prefix
}
