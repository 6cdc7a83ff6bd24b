#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "platform/codepage.h"
#include "platform/ini.h"
#include "tests/support/testsupport.h"

TEST(CodePage, RoundTripsBig5) {
    const QString text = QStringLiteral("記錄時間 abc");
    const QByteArray bytes = CodePage::encode(text);
    EXPECT_EQ(bytes, QByteArray("\xB0\x4F\xBF\xFD\xAE\xC9\xB6\xA1 abc"));
    EXPECT_EQ(CodePage::decode(bytes), text);
}
