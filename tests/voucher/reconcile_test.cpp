#include <gtest/gtest.h>

#include <QTcpServer>

#include "core/runerror.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/schema.h"
#include "hqlink/tcplink.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/voucher/voucher_fixture.h"
#include "voucher/reconcile.h"

namespace {

QString closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return QString::number(s.serverPort());
}

QString no(int i) {
    return QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0'));
}

// A reported line as "type no | store side | headquarters side | note".
QString text(const ReconcileLine& l) {
    auto side = [](const VoucherState& s) {
        return QStringList{s.kindText(), s.dateText(), s.store}.join(u' ').trimmed();
    };
    return l.type + u' ' + l.number + QStringLiteral(" | ") + side(l.store) +
           QStringLiteral(" | ") + side(l.hq) + QStringLiteral(" | ") +
           (l.waiting ? QStringLiteral("waiting") : QStringLiteral("differs"));
}

}  // namespace

// A store (SQLite or PostgreSQL) and a headquarters database holding the same vouchers,
// compared through the real command server.
class ReconcileTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QV_REQUIRE_PG(pg);
        hqDb = testsupport::createPgDatabase(pg, QStringLiteral("qvt_rec_hq"));
        ASSERT_TRUE(hq.open(testsupport::pgConnectionText(pg, hqDb)));
        applySchema(hq, SchemaKind::Headquarters);
        // GIFT 0001-0025: 0011-0015 redeemed at S002, 0016-0018 voided; CG 0001-0005.
        for (int i = 1; i <= 25; ++i)
            both(QStringLiteral("GIFT"), no(i),
                 i > 10 && i <= 18 ? QStringLiteral("S002") : QString(),
                 i > 10 && i <= 18 ? QStringLiteral("2024/04/20") : QString(),
                 i > 15 && i <= 18 ? QStringLiteral("V") : QString());
        for (int i = 1; i <= 5; ++i) both(QStringLiteral("CG"), no(i));
        ASSERT_TRUE(server.start(pg, hqDb)) << server.error().toStdString();
    }
    void TearDown() override {
        link.close();
        server.stop();
        hq.close();
        if (!hqDb.isEmpty()) testsupport::dropPgDatabase(*testsupport::testPg(), hqDb);
        EngineFixture::TearDown();
    }

    void both(const QString& type, const QString& number, const QString& ustore = {},
              const QString& dateU = {}, const QString& delMark = {}) {
        db.addVoucher(type, number, ustore, dateU, delMark);
        hq.execute(QStringLiteral("insert into tk_i (TKType, TKNo, UStoreID, TKDateU, DelMark) "
                                  "values (%1, %2, %3, %4, %5)")
                       .arg(QuotStr(type), QuotStr(number), QuotStr(ustore),
                            dateU.isEmpty() ? QStringLiteral("NULL") : QuotStr(dateU),
                            QuotStr(delMark)));
    }

    // Compares and gives the reported lines; the batches are small so that they matter.
    QStringList reconcile(Reconciler::Options o = {}, Reconciler::Totals* totals = nullptr) {
        if (link.state() != QAbstractSocket::ConnectedState) {
            gTCPWaitSec = 10;
            gTCPEndChar = QString(QChar(3));
            EXPECT_TRUE(basSOCKET_Connect_TCPSrv(server.host(), server.portText(), {}, link));
        }
        if (o.batchRows == 0) o.batchRows = 4;
        o.tag = QStringLiteral("QHQ ");
        QStringList lines;
        Reconciler r(gCNT, link);
        const auto t = r.run(o, [&](const ReconcileLine& l) { lines << text(l); });
        if (totals) *totals = t;
        return lines;
    }

    Connection hq;
    QString hqDb;
    testsupport::HqServerProcess server;
    TcpLink link;
};

// Equal; a redemption while headquarters is down waits in the outbox and is no difference;
// once the outbox is sent the two are equal again.
TEST_P(ReconcileTest, AnOutageWaitsThenTheSidesAgree) {
    Reconciler::Totals t;
    EXPECT_EQ(reconcile({}, &t), QStringList());
    EXPECT_EQ(t.compared, 30);
    EXPECT_EQ(t.differences, 0);

    form->HQHostIP = server.host();
    form->HQPort = closedPort();
    form->OpMode = VoucherForm::Redeem;
    EXPECT_FALSE(exec(no(3)));  // headquarters unreachable: kept for it
    ASSERT_EQ(form->outbox.count(), 1);

    EXPECT_EQ(reconcile({}, &t),
              QStringList{"GIFT 0003 | 已回收 2024/05/01 S09 | 未使用 | waiting"});
    EXPECT_EQ(t.differences, 0);
    EXPECT_EQ(t.waiting, 1);

    form->HQPort = server.portText();
    ASSERT_TRUE(form->sendOutbox());
    EXPECT_EQ(reconcile({}, &t), QStringList());
    EXPECT_EQ(t.compared, 30);
    EXPECT_EQ(t.waiting, 0);
}

// Changes on one side only are listed with both sides' values; what the engine's rules read
// as the same state is no difference.
TEST_P(ReconcileTest, DifferencesShowBothSides) {
    const struct {
        const char* sql;   // on headquarters
        const char* line;  // expected, or empty for no difference
    } cases[] = {
        {"update tk_i set UStoreID = 'S003', TKDateU = '2024-05-02' where tkno = '0002' and "
         "tktype = 'GIFT'",
         "GIFT 0002 | 未使用 | 已回收 2024/05/02 S003 | differs"},
        {"update tk_i set DelMark = 'V' where tkno = '0011' and tktype = 'GIFT'",
         "GIFT 0011 | 已回收 2024/04/20 S002 | 已作廢 2024/04/20 S002 | differs"},
        {"update tk_i set TKDateU = '2024-04-21' where tkno = '0012' and tktype = 'GIFT'",
         "GIFT 0012 | 已回收 2024/04/20 S002 | 已回收 2024/04/21 S002 | differs"},
        {"update tk_i set UStoreID = 'S001' where tkno = '0013' and tktype = 'GIFT'",
         "GIFT 0013 | 已回收 2024/04/20 S002 | 已回收 2024/04/20 S001 | differs"},
        {"update tk_i set UStoreID = '', TKDateU = NULL, DelMark = '' where tkno = '0016' and "
         "tktype = 'GIFT'",
         "GIFT 0016 | 已作廢 2024/04/20 S002 | 未使用 | differs"},
        {"delete from tk_i where tkno = '0020' and tktype = 'GIFT'",
         "GIFT 0020 | 未使用 | 無此券 | differs"},
        {"insert into tk_i (TKType, TKNo, UStoreID) values ('GIFT', '0026', '')",
         "GIFT 0026 | 無此券 | 未使用 | differs"},
        {"insert into tk_i (TKType, TKNo, UStoreID) values ('HQONLY', '0001', '')",
         "HQONLY 0001 | 無此券 | 未使用 | differs"},
        // Unused by the rules: a mark or a date without a store.
        {"update tk_i set DelMark = 'V', TKDateU = '2024-01-01' where tkno = '0004' and "
         "tktype = 'GIFT'",
         ""},
        // The same day with a time of day.
        {"update tk_i set TKDateU = '2024-04-20 13:45:00' where tkno = '0014' and tktype = 'GIFT'",
         ""},
    };
    QStringList expected;
    for (const auto& c : cases) {
        hq.execute(QString::fromUtf8(c.sql));
        if (*c.line) expected << QString::fromUtf8(c.line);
    }
    std::sort(expected.begin(), expected.end());
    Reconciler::Totals t;
    QStringList got = reconcile({}, &t);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(t.differences, expected.size());
    EXPECT_EQ(t.compared, 32);
}

// The type and the number bounds (inclusive) limit what is compared, whatever the batches.
TEST_P(ReconcileTest, TypeAndRangeLimitTheComparison) {
    for (const char* n : {"0001", "0005", "0009", "0010", "0020"})
        hq.execute(QStringLiteral("update tk_i set UStoreID = 'S003' where tkno = '%1'")
                       .arg(QLatin1String(n)));
    const struct {
        const char* name;
        QString type, from, to;
        int batch;
        qint64 compared;
        QStringList numbers;
    } cases[] = {
        {"all",
         {},
         {},
         {},
         4,
         30,
         {"CG 0001", "CG 0005", "GIFT 0001", "GIFT 0005", "GIFT 0009", "GIFT 0010", "GIFT 0020"}},
        {"one type", "CG", {}, {}, 4, 5, {"CG 0001", "CG 0005"}},
        {"range", "GIFT", "0005", "0010", 2, 6, {"GIFT 0005", "GIFT 0009", "GIFT 0010"}},
        {"range, one batch",
         "GIFT",
         "0005",
         "0010",
         100,
         6,
         {"GIFT 0005", "GIFT 0009", "GIFT 0010"}},
        {"from only", "GIFT", "0010", {}, 3, 16, {"GIFT 0010", "GIFT 0020"}},
        {"to only", "GIFT", {}, "0004", 3, 4, {"GIFT 0001"}},
        {"every type, a range", {}, "0002", "0005", 3, 8, {"CG 0005", "GIFT 0005"}},
        {"a range with nothing", "GIFT", "0100", "0200", 3, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reconciler::Options o;
        o.type = c.type;
        o.from = c.from;
        o.to = c.to;
        o.batchRows = c.batch;
        Reconciler::Totals t;
        QStringList numbers;
        for (const QString& l : reconcile(o, &t)) numbers << l.section(u' ', 0, 1);
        EXPECT_EQ(numbers, c.numbers);
        EXPECT_EQ(t.compared, c.compared);
    }
}

// Headquarters refusing the query, or gone: a run error with its reason, never "equal".
TEST_P(ReconcileTest, HeadquartersFailingIsAnError) {
    reconcile();
    server.stop();
    Reconciler r(gCNT, link);
    Reconciler::Options o;
    o.tag = QStringLiteral("QHQ ");
    try {
        r.run(o, [](const ReconcileLine&) {});
        ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
        EXPECT_TRUE(e.description().startsWith(QStringLiteral("總部查詢失敗: ")))
            << e.description().toStdString();
    }
}

// A server whose frame bound is below what a batch would need: the batches shrink until its
// answers fit, and the comparison is whole.
TEST_P(ReconcileTest, BatchesShrinkUnderTheServersFrameBound) {
    server.stop();
    testsupport::HqServerOptions small;
    small.maxFrameBytes = 400;  // a few rows of an answer
    ASSERT_TRUE(server.start(*testsupport::testPg(), hqDb, small)) << server.error().toStdString();
    hq.execute(QStringLiteral("update tk_i set UStoreID = 'S003' where tkno = '0021'"));
    Reconciler::Options o;
    o.batchRows = 1000;
    Reconciler::Totals t;
    EXPECT_EQ(reconcile(o, &t), QStringList{"GIFT 0021 | 未使用 | 已回收  S003 | differs"});
    EXPECT_EQ(t.compared, 30);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReconcileTest, ::testing::Values(false, true), backendName);
