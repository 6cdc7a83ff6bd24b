// The headquarters link of a piece of work, with the real command server: a range is greeted
// once and forwards every change over that connection; a link the server closes under it is
// opened again once; headquarters gone stops the range with its notice.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include "db/connection.h"
#include "db/schema.h"
#include "hqlink/tcplink.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/support/turnrelay.h"
#include "tests/voucher/voucher_fixture.h"

namespace {

const QString kForwarded = QStringLiteral("成功修改票券記錄");
const QString kUnreachable = QStringLiteral("無法連線到總部系統主機");
constexpr int kVouchers = 12;

QString number(int i) {
    return QString::number(i).rightJustified(4, u'0');
}

int countOf(const QString& log, const QString& what) {
    return int(log.count(what));
}

// Voucher numbers of the changes the server applied, in the order of its log.
QStringList appliedNumbers(const QString& log) {
    static const QRegularExpression applied(
        QStringLiteral("SERVER ok, 1 rows: update tk_i .* and tkno = '(\\d+)'"));
    QStringList out;
    for (auto it = applied.globalMatch(log); it.hasNext();) out << it.next().captured(1);
    return out;
}

QStringList numbers(int first, int last) {
    QStringList out;
    for (int i = first; i <= last; ++i) out << number(i);
    return out;
}

}  // namespace

class LinkTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QV_REQUIRE_PG(pg);
        m_pg = pg;
        m_hqDb = testsupport::createPgDatabase(m_pg, "qvt_link");
        ASSERT_TRUE(m_hq.open(testsupport::pgConnectionText(m_pg, m_hqDb)));
        applySchema(m_hq, SchemaKind::Headquarters);
        for (int i = 1; i <= kVouchers; ++i) {
            db.addVoucher("GIFT", number(i));
            m_hq.execute(QStringLiteral("insert into tk_i (TKType, TKNo, TKPrice, UStoreID, "
                                        "DelMark) values ('GIFT', '%1', 500, '', '')")
                             .arg(number(i)));
        }
        ASSERT_TRUE(server.start(m_pg, m_hqDb)) << server.error().toStdString();
        form->HQHostIP = server.host();
        form->HQPort = server.portText();
        form->FixedLen = 4;
        form->page[0] = {"GIFT", QStringLiteral("禮券"), "S09", "2024/05/01"};
        form->page[1] = form->page[0];
    }
    void TearDown() override {
        server.stop();
        m_hq.close();
        if (!m_hqDb.isEmpty()) testsupport::dropPgDatabase(m_pg, m_hqDb);
        resetTCPState();
        EngineFixture::TearDown();
    }

    void range(int first, int last) {
        form->txtTKNoB = number(first);
        form->txtTKNoE = number(last);
        form->cmdExec_Click();
    }
    // Runs `act` once the n-th change has been forwarded (its notice is up).
    void afterForwarded(int n, std::function<void()> act) {
        host.onShowMsg = [this, n, act, seen = 0](const ShowMsgRequest& r) mutable {
            if (r.msg == kForwarded && ++seen == n) act();
        };
    }
    QStringList redeemedAtHq() {
        QStringList out;
        auto rs = m_hq.query("select TKNo from tk_i where UStoreID = 'S09' order by TKNo");
        for (; !rs->eof(); rs->moveNext()) out << rs->text(0);
        return out;
    }
    // Waits until the form's link is closed, letting events run.
    bool linkClosesWithin(int ms) {
        const QDeadlineTimer deadline(ms);
        QEventLoop loop;
        QTimer tick;
        QObject::connect(&form->Winsock1, &TcpLink::linkEvent, &loop, &QEventLoop::quit);
        QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
        tick.start(50);
        while (form->Winsock1.state() != QAbstractSocket::UnconnectedState &&
               !deadline.hasExpired())
            loop.exec();
        return form->Winsock1.state() == QAbstractSocket::UnconnectedState;
    }

    // The store database opened again through `relay`, which counts the exchanges with it.
    void openThroughRelay(const testsupport::TurnRelay& relay) {
        QString viaRelay = db.connectionText;
        viaRelay.replace(QStringLiteral("PORT=%1").arg(db.pg->port),
                         QStringLiteral("PORT=%1").arg(relay.port()));
        gCNT.close();
        ASSERT_TRUE(gCNT.open(viaRelay));
    }

    testsupport::HqServerProcess server;
    Connection m_hq;
    testsupport::PgServer m_pg;
    QString m_hqDb;
};

TEST_P(LinkTest, RangeGoesOverOneGreetedLink) {
    range(1, kVouchers);
    EXPECT_EQ(host.messages(), QStringList(QList<QString>(kVouchers, kForwarded)));
    EXPECT_EQ(form->Winsock1.state(), QAbstractSocket::UnconnectedState);  // closed at its end
    EXPECT_EQ(redeemedAtHq(), numbers(1, kVouchers));
    EXPECT_EQ(form->outbox.count(), 0);
    server.stop();
    const QString log = server.log();
    EXPECT_EQ(countOf(log, " connected from "), 1) << log.toStdString();
    EXPECT_EQ(countOf(log, " greeted"), 1);
    // Each change its own frame, applied once, in the order of the range.
    EXPECT_EQ(appliedNumbers(log), numbers(1, kVouchers)) << log.toStdString();
}

TEST_P(LinkTest, SingleVoucherKeepsItsLinkForAWhile) {
    for (int i : {1, 2}) {
        form->txtTKNo = number(i);
        form->txtTKNo_KeyDown(13);
        EXPECT_EQ(form->Winsock1.state(), QAbstractSocket::ConnectedState);
    }
    // The clerk's next voucher used the same link; left alone, it closes.
    gTCPKeepSec = 1;
    form->txtTKNo = number(3);
    form->txtTKNo_KeyDown(13);
    EXPECT_TRUE(linkClosesWithin(10000));
    // Without a keep time, it closes with the voucher.
    gTCPKeepSec = 0;
    form->txtTKNo = number(4);
    form->txtTKNo_KeyDown(13);
    EXPECT_EQ(form->Winsock1.state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(host.messages(), QStringList(QList<QString>(4, kForwarded)));
    server.stop();
    const QString log = server.log();
    EXPECT_EQ(countOf(log, " connected from "), 2) << log.toStdString();
    EXPECT_EQ(appliedNumbers(log), numbers(1, 4));
}

// The server goes away and comes back on its port between two vouchers: the voucher in hand
// finds its link closed, opens it again once and is forwarded; the later ones go on over the
// new link.
TEST_P(LinkTest, LinkClosedMidRangeIsOpenedAgainOnce) {
    QString firstLog;
    afterForwarded(5, [&] {
        const quint16 port = server.port();
        server.stop();
        firstLog = server.log();
        testsupport::HqServerOptions again;
        again.port = port;
        ASSERT_TRUE(server.start(m_pg, m_hqDb, again)) << server.error().toStdString();
    });
    range(1, kVouchers);
    EXPECT_EQ(host.messages(), QStringList(QList<QString>(kVouchers, kForwarded)));
    EXPECT_EQ(form->fgList.rows(), kVouchers);
    EXPECT_EQ(redeemedAtHq(), numbers(1, kVouchers));
    EXPECT_EQ(form->outbox.count(), 0);
    EXPECT_EQ(countOf(firstLog, " connected from "), 1) << firstLog.toStdString();
    EXPECT_EQ(appliedNumbers(firstLog), numbers(1, 5));
    server.stop();
    const QString log = server.log();
    EXPECT_EQ(countOf(log, " connected from "), 1) << log.toStdString();
    EXPECT_EQ(appliedNumbers(log), numbers(6, kVouchers)) << log.toStdString();
}

// Headquarters gone for good: the voucher in hand tries once more, then the range stops there
// with the notice; its change stays local and waits in the outbox.
TEST_P(LinkTest, HeadquartersGoneStopsTheRangeAtThatVoucher) {
    afterForwarded(5, [&] { server.stop(); });
    range(1, kVouchers);
    QStringList expected(QList<QString>(5, kForwarded));
    expected << kUnreachable;
    EXPECT_EQ(host.messages(), expected);
    EXPECT_EQ(form->fgList.rows(), 6);
    EXPECT_EQ(db.row("GIFT", number(6), {"UStoreID"}), QStringList{"S09"});
    EXPECT_EQ(db.row("GIFT", number(7), {"UStoreID"}), QStringList{""});
    EXPECT_EQ(redeemedAtHq(), numbers(1, 5));
    const QList<OutboxEntry> waiting = form->outbox.list();
    ASSERT_EQ(waiting.size(), 1);
    EXPECT_EQ(waiting[0].tkNo, number(6));
    EXPECT_FALSE(waiting[0].setAside);
}

// On a PostgreSQL store a forwarded redemption is two exchanges with the store's database:
// BEGIN with the read that locks the row, then the change, its entry for headquarters and
// COMMIT. What the clerk sees and what headquarters gets stay as they were.
TEST_P(LinkTest, AForwardedRedemptionIsTwoExchangesWithTheStoreDatabase) {
    if (!db.postgres) GTEST_SKIP() << "a SQLite store has no exchanges";
    testsupport::TurnRelay relay(db.pg->port);
    ASSERT_NO_FATAL_FAILURE(openThroughRelay(relay));
    range(1, 2);  // a session's first statements run as given, then they are prepared
    relay.resetTurns();
    range(3, kVouchers);
    EXPECT_EQ(relay.turns(), 2 * (kVouchers - 2));
    EXPECT_EQ(host.messages(), QStringList(QList<QString>(kVouchers, kForwarded)));
    EXPECT_EQ(redeemedAtHq(), numbers(1, kVouchers));
    EXPECT_EQ(db.count(QStringLiteral("select count(*) from tk_i where UStoreID = 'S09'")),
              kVouchers);
    EXPECT_EQ(form->outbox.count(), 0);
    gCNT.close();  // before the relay goes
}

// With the check at headquarters, one exchange more: the look-up of the voucher's waiting
// entries; BEGIN still goes with the read that locks the row.
TEST_P(LinkTest, ACheckedRedemptionIsThreeExchangesWithTheStoreDatabase) {
    if (!db.postgres) GTEST_SKIP() << "a SQLite store has no exchanges";
    form->hqCheck.enabled = true;
    testsupport::TurnRelay relay(db.pg->port);
    ASSERT_NO_FATAL_FAILURE(openThroughRelay(relay));
    range(1, 2);
    relay.resetTurns();
    range(3, kVouchers);
    EXPECT_EQ(relay.turns(), 3 * (kVouchers - 2));
    EXPECT_EQ(redeemedAtHq(), numbers(1, kVouchers));
    EXPECT_EQ(form->outbox.count(), 0);
    gCNT.close();  // before the relay goes
}

// Where headquarters decides: the look-up of the voucher's waiting entries, BEGIN with the
// read that locks the row, the change, and COMMIT once headquarters applied it (no entry).
TEST_P(LinkTest, ADecidedRedemptionIsFourExchangesWithTheStoreDatabase) {
    if (!db.postgres) GTEST_SKIP() << "a SQLite store has no exchanges";
    form->hqCheck.decide = true;
    testsupport::TurnRelay relay(db.pg->port);
    ASSERT_NO_FATAL_FAILURE(openThroughRelay(relay));
    range(1, 2);
    relay.resetTurns();
    range(3, kVouchers);
    EXPECT_EQ(relay.turns(), 4 * (kVouchers - 2));
    EXPECT_EQ(redeemedAtHq(), numbers(1, kVouchers));
    EXPECT_EQ(db.count(QStringLiteral("select count(*) from tk_i where UStoreID = 'S09'")),
              kVouchers);
    EXPECT_EQ(db.count(QStringLiteral("select count(*) from tk_outbox")), 0);
    gCNT.close();  // before the relay goes
}

// Sending the outbox over one link: each claim brings its statement, a batch of claims is one
// exchange with the store's database and the sent entries go in one statement, so the whole
// sending takes fewer exchanges with the store's database than it has entries.
TEST_P(LinkTest, SendingTheOutboxTakesFewerExchangesThanEntries) {
    if (!db.postgres) GTEST_SKIP() << "a SQLite store has no exchanges";
    testsupport::TurnRelay relay(db.pg->port);
    ASSERT_NO_FATAL_FAILURE(openThroughRelay(relay));
    // Enough entries that the sending's own few exchanges (counts, reading, recording a few
    // times a second) stay well below one per entry.
    constexpr int kEntries = 60;
    for (int i = kVouchers + 1; i <= kEntries; ++i) {
        db.addVoucher("GIFT", number(i));
        m_hq.execute(QStringLiteral("insert into tk_i (TKType, TKNo, TKPrice, UStoreID, DelMark) "
                                    "values ('GIFT', '%1', 500, '', '')")
                         .arg(number(i)));
    }
    const quint16 port = server.port();
    server.stop();
    for (int i = 1; i <= kEntries; ++i) {
        form->txtTKNo = number(i);
        form->txtTKNo_KeyDown(13);
    }
    ASSERT_EQ(form->outbox.count(), kEntries);
    testsupport::HqServerOptions again;
    again.port = port;
    ASSERT_TRUE(server.start(m_pg, m_hqDb, again)) << server.error().toStdString();
    relay.resetTurns();
    QString why;
    EXPECT_TRUE(form->sendOutbox(&why)) << why.toStdString();
    EXPECT_LT(relay.turns(), kEntries / 2);
    EXPECT_EQ(form->outbox.count(), 0);
    EXPECT_EQ(redeemedAtHq(), numbers(1, kEntries));
    server.stop();
    // Over several links: each once, in no set order across vouchers.
    QStringList applied = appliedNumbers(server.log());
    applied.sort();
    EXPECT_EQ(applied, numbers(1, kEntries));
    gCNT.close();  // before the relay goes
}

INSTANTIATE_TEST_SUITE_P(Backends, LinkTest, ::testing::Values(false, true), backendName);
