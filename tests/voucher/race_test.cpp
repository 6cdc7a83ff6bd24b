#include <gtest/gtest.h>

#include <QProcess>

#include "db/connection.h"
#include "tests/voucher/voucher_fixture.h"

namespace {

// A workstation process (workstation_main.cpp) redeeming at its own store.
class Workstation {
public:
    Workstation(const QString& folder, const QString& connectionText, const QString& store) {
        m_p.setProgram(QStringLiteral(QV_WORKSTATION));
        m_p.setArguments({folder});
        m_p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_p.start();
        m_p.write((connectionText + u'\n' + store + u'\n').toUtf8());
    }
    ~Workstation() {
        m_p.closeWriteChannel();
        if (!m_p.waitForFinished(10000)) m_p.kill();
    }
    void send(const QString& number) {
        m_p.write((number + u'\n').toUtf8());
        m_p.waitForBytesWritten(10000);  // out now, not when the other one is waited for
    }
    QString answer() {
        while (!m_p.canReadLine())
            if (!m_p.waitForReadyRead(30000)) return QStringLiteral("(no answer)");
        return QString::fromUtf8(m_p.readLine()).trimmed();
    }

private:
    QProcess m_p;
};

}  // namespace

using RaceTest = EngineFixture;

// Two tills on one database get the same voucher at the same moment, voucher after voucher:
// exactly one redeems it, the other is told it is used, and the row holds the winner's store.
TEST_P(RaceTest, SameVoucherAtTwoWorkstationsIsRedeemedOnce) {
    constexpr int kVouchers = 150;
    for (int i = 1; i <= kVouchers; ++i) db.addVoucher("GIFT", QStringLiteral("R%1").arg(i));
    Workstation a(db.dir.filePath("A"), db.connectionText, "S01");
    Workstation b(db.dir.filePath("B"), db.connectionText, "S02");
    ASSERT_EQ(a.answer(), "ready");
    ASSERT_EQ(b.answer(), "ready");
    const QString redeemed = QStringLiteral("票券回收");
    const QString used = QStringLiteral("已使用，不可重複回收");
    int twice = 0;
    int wrongStore = 0;
    for (int i = 1; i <= kVouchers; ++i) {
        const QString no = QStringLiteral("R%1").arg(i);
        // Both are waiting on their input: the two writes are the barrier.
        a.send(no);
        b.send(no);
        const QString outA = a.answer();
        const QString outB = b.answer();
        ASSERT_TRUE((outA == redeemed && outB == used) || (outA == used && outB == redeemed) ||
                    (outA == redeemed && outB == redeemed))
            << no.toStdString() << ": " << outA.toStdString() << " / " << outB.toStdString();
        if (outA == outB) {
            ++twice;
            continue;
        }
        const QString winner = outA == redeemed ? "S01" : "S02";
        if (db.row("GIFT", no, {"UStoreID"}) != QStringList{winner}) ++wrongStore;
    }
    EXPECT_EQ(twice, 0) << "vouchers redeemed at both workstations";
    EXPECT_EQ(wrongStore, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, RaceTest, ::testing::Values(false, true), backendName);
