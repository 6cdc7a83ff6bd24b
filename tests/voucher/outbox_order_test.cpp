#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "core/globals.h"
#include "db/connection.h"
#include "hqlink/protocol.h"
#include "hqlink/tcplink.h"
#include "tests/support/testsupport.h"
#include "tests/voucher/scripted_hq.h"
#include "tests/voucher/voucher_fixture.h"

namespace {

const QString kStoreNotice = QStringLiteral("回收票券時，一定要指定回收的分店");
const QString kDateNotice = QStringLiteral("回收票券時，一定要指定回收日");

QString updateOf(const QString& no, const QString& remark) {
    return QStringLiteral("update tk_i set TKRemark = '%1' Where tktype = 'GIFT'   and tkno = '%2'")
        .arg(remark, no);
}

}  // namespace

class OutboxOrderTest : public EngineFixture {
protected:
    void addEntry(const QString& no, const QString& statement) {
        QSqlQuery q(gCNT.database());
        ASSERT_TRUE(q.prepare("insert into tk_outbox (TKType, TKNo, Statement) values (?, ?, ?)"));
        q.addBindValue("GIFT");
        q.addBindValue(no);
        q.addBindValue(statement);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    void useHq(const ScriptedHq& hq) {
        form->HQHostIP = "127.0.0.1";
        form->HQPort = hq.port();
    }
    // The store database as a second till has it: its own connection that never waits for a
    // lock, so a lock held by the first shows as a failure at once.
    QSqlDatabase secondTill() {
        const QString name = QStringLiteral("second-till");
        QSqlDatabase till;
        if (db.postgres) {
            till = testsupport::openPgDatabase(*testsupport::testPg(), db.pgDatabase, name);
            QSqlQuery(till).exec("SET lock_timeout = 1");
        } else {
            till = QSqlDatabase::addDatabase("QSQLITE", name);
            till.setDatabaseName(gCNT.property("Data Source"));
            till.setConnectOptions("QSQLITE_BUSY_TIMEOUT=0");
            till.open();
        }
        return till;
    }
    void TearDown() override {
        QSqlDatabase::database("second-till", false).close();
        QSqlDatabase::removeDatabase("second-till");
        resetTCPState();
        EngineFixture::TearDown();
    }
};

// Whatever path calls the engine, a redemption or void is never stored with a date it cannot
// read, nor a redemption without its store; the operations that need neither go ahead (a void
// without a date stores none).
TEST_P(OutboxOrderTest, TheEngineRefusesAHalfFilledRedemption) {
    const struct {
        const char* name;
        int op;
        QString date, store, notice, outcome;
    } cases[] = {
        {"redeem, no store", VoucherForm::Redeem, "2024/05/01", "", kStoreNotice, ""},
        {"redeem, no store or date", VoucherForm::Redeem, "", " ", kStoreNotice, ""},
        {"redeem, no date", VoucherForm::Redeem, "", "S09", kDateNotice, ""},
        {"redeem, unreadable date", VoucherForm::Redeem, "2026/12/1315", "S09", kDateNotice, ""},
        {"void, no date", VoucherForm::Void, "", "S09", "", QStringLiteral("票券作廢")},
        {"void, unreadable date", VoucherForm::Void, "2024/13/01", "", kDateNotice, ""},
        {"void, no store", VoucherForm::Void, "2024/05/01", "", "", QStringLiteral("票券作廢")},
        {"cancel, neither", VoucherForm::CancelRedeem, "", "", "", QStringLiteral("已取消回收")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString no = QStringLiteral("H%1").arg(++n);
        db.addVoucher("GIFT", no);
        host.clear();
        form->OpMode = c.op;
        const int lines = form->fgList.rows();
        const bool ok = exec(no, "", c.date, c.store);
        if (c.notice.isEmpty()) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(host.messages().isEmpty());
            EXPECT_EQ(lastLine()[10], c.outcome);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(host.messages(), QStringList{c.notice});
        EXPECT_EQ(form->fgList.rows(), lines);
        EXPECT_EQ(db.row("GIFT", no, {"TKDateU", "UStoreID", "DelMark"}),
                  (QStringList{"<null>", "", ""}));
    }
    EXPECT_EQ(db.row("GIFT", "H5", {"TKDateU", "UStoreID", "DelMark"}),
              (QStringList{"<null>", "S09", "V"}));
}

// The grid shows the remark as the clerk gave it; the row keeps it as SQL writes it.
TEST_P(OutboxOrderTest, TheRemarkShowsAsGiven) {
    db.addVoucher("GIFT", "U1");
    ASSERT_TRUE(exec("U1", " x'y "));
    EXPECT_EQ(lastLine()[9], " x'y ");
    EXPECT_EQ(db.row("GIFT", "U1", {"TKRemark"}), QStringList{"x'y"});
}

// A fault inside one voucher's transaction (a refused statement, a lock held past the wait)
// fails that call only: the next vouchers run on a usable session.
TEST_P(OutboxOrderTest, AFaultInAVoucherEndsOnlyItsCall) {
    for (int i = 1; i <= 20; ++i) db.addVoucher("GIFT", QStringLiteral("N%1").arg(i));
    db.addVoucher("GIFT", "L1");
    // PostgreSQL refuses a NUL in a statement (42601); SQLite looks for that number.
    exec(QStringLiteral("N1") + QChar(0) + QStringLiteral("x"));
    gCNT.close();
    ASSERT_TRUE(gCNT.open(db.connectionText, 5, 1));  // a lock is waited for one second
    QSqlDatabase other = secondTill();
    QSqlQuery hold(other);
    ASSERT_TRUE(hold.exec(db.postgres ? "BEGIN" : "BEGIN IMMEDIATE"));
    if (db.postgres) {
        ASSERT_TRUE(hold.exec("select * from tk_i where tkno = 'L1' for update"));
    }
    EXPECT_FALSE(exec("L1"));
    EXPECT_TRUE(testsupport::readBytes(gErrFile).contains("fmQV318_TKExec"));
    ASSERT_TRUE(hold.exec("ROLLBACK"));
    host.clear();
    EXPECT_TRUE(exec("L1"));
    for (int i = 1; i <= 20; ++i) EXPECT_TRUE(exec(QStringLiteral("N%1").arg(i))) << i;
    EXPECT_EQ(db.count("select count(*) from tk_i where ustoreid = 'S09'"), 21);
    EXPECT_TRUE(host.messages().isEmpty()) << host.messages().join(u'\n').toStdString();
}

// While the outbox is sent, nothing of the store database stays locked over a round trip:
// a second till that never waits for a lock redeems and keeps its own entry between every
// statement sent and its answer.
TEST_P(OutboxOrderTest, ASecondTillWorksWhileTheFirstSends) {
    constexpr int kEntries = 30;
    for (int i = 1; i <= kEntries; ++i) {
        addEntry(QStringLiteral("E%1").arg(i), updateOf(QStringLiteral("E%1").arg(i), "x"));
        db.addVoucher("GIFT", QStringLiteral("T%1").arg(i));
    }
    QSqlDatabase till = secondTill();
    int worked = 0;
    QStringList failures;
    ScriptedHq hq;
    hq.onStatement = [&](const QString&) {
        if (hq.statements.size() > kEntries) return;  // its own entries, sent in the same go
        QSqlQuery q(till);
        const QString no = QStringLiteral("T%1").arg(hq.statements.size());
        const bool ok =
            q.exec(db.postgres ? "BEGIN" : "BEGIN IMMEDIATE") &&
            q.exec("update tk_i set ustoreid = 'S02' where tktype = 'GIFT' and tkno = '" + no +
                   "'") &&
            q.exec("insert into tk_outbox (TKType, TKNo, Statement) values ('GIFT', '" + no +
                   "', 'x')") &&
            q.exec("COMMIT");
        if (ok) {
            ++worked;
        } else {
            failures << q.lastError().text();
            q.exec("ROLLBACK");
        }
    };
    useHq(hq);
    QString why;
    EXPECT_TRUE(form->sendOutbox(&why)) << why.toStdString();
    EXPECT_EQ(hq.statements.size(), 2 * kEntries);
    EXPECT_EQ(worked, kEntries) << failures.join(u'\n').toStdString();
    EXPECT_EQ(db.count("select count(*) from tk_i where ustoreid = 'S02'"), kEntries);
}

// An entry headquarters refuses for good is set aside with its reason; later entries of other
// vouchers go on, later ones of the same voucher wait behind it. Put back in line, the two go
// in their order.
TEST_P(OutboxOrderTest, ARefusedEntryIsSetAsideAndHoldsOnlyItsVoucher) {
    addEntry("A", updateOf("A", "1"));
    addEntry("B", updateOf("B", "1"));
    addEntry("A", updateOf("A", "2"));
    addEntry("C", updateOf("C", "1"));
    ScriptedHq hq;
    hq.mode = ScriptedHq::Fail;
    hq.failStatus = "06";
    hq.failPayload = CodePage::encode(QStringLiteral("總部不接受此類指令：X"));
    hq.onStatement = [&](const QString& sql) {
        hq.mode = sql.contains("tkno = 'A'") ? ScriptedHq::Fail : ScriptedHq::Succeed;
    };
    useHq(hq);
    QString why;
    EXPECT_FALSE(form->sendOutbox(&why));
    EXPECT_EQ(hq.statements, (QStringList{updateOf("A", "1"), updateOf("B", "1"),
                                          updateOf("C", "1")}));
    EXPECT_EQ(why, QStringLiteral("總部不接受此類指令：X"));
    EXPECT_EQ(form->outbox.count(), 1);
    EXPECT_EQ(form->outbox.setAsideCount(), 1);
    const QList<OutboxEntry> left = form->outbox.list(true);
    ASSERT_EQ(left.size(), 2);
    EXPECT_TRUE(left[0].setAside);
    EXPECT_EQ(left[0].lastError, QStringLiteral("總部不接受此類指令：X"));
    EXPECT_EQ(left[0].attempts, 1);
    EXPECT_FALSE(left[1].setAside);
    EXPECT_EQ(left[1].statement, updateOf("A", "2"));

    // A later sending leaves both alone; then, back in line, both go in order.
    hq.statements.clear();
    EXPECT_FALSE(form->sendOutbox());
    EXPECT_TRUE(hq.statements.isEmpty());
    EXPECT_EQ(form->outbox.retry(), 1);
    hq.onStatement = nullptr;
    hq.mode = ScriptedHq::Succeed;
    EXPECT_TRUE(form->sendOutbox());
    EXPECT_EQ(hq.statements, (QStringList{updateOf("A", "1"), updateOf("A", "2")}));
    EXPECT_TRUE(form->outbox.list().isEmpty());
}

// An entry set aside is left for the staff: no later sending reports the outbox empty while it
// is there, whether it had others to send or not; put back in line and sent, it is.
TEST_P(OutboxOrderTest, ASendingNeverCallsAnOutboxWithAnEntrySetAsideEmpty) {
    addEntry("A", updateOf("A", "1"));
    ScriptedHq hq;
    hq.mode = ScriptedHq::Fail;
    hq.failStatus = "06";
    useHq(hq);
    EXPECT_FALSE(form->sendOutbox());
    EXPECT_EQ(form->outbox.setAsideCount(), 1);
    hq.mode = ScriptedHq::Succeed;
    for (const char* other : {"", "B"}) {
        SCOPED_TRACE(other);
        if (*other) addEntry(other, updateOf(other, "1"));
        QString why;
        EXPECT_FALSE(form->sendOutbox(&why));
        EXPECT_EQ(why, Outbox::setAsideText());
        EXPECT_EQ(form->outbox.count(), 0);
    }
    EXPECT_EQ(form->outbox.retry(), 1);
    EXPECT_TRUE(form->sendOutbox());
    EXPECT_TRUE(form->outbox.isEmpty());
}

// The same answered error again and again sets the entry aside after the configured count;
// a failure to get any answer never does.
TEST_P(OutboxOrderTest, TheSameErrorSetsAsideAfterItsCount) {
    form->outbox.setAsideAfter = 3;
    addEntry("D", updateOf("D", "1"));
    ScriptedHq hq;
    hq.mode = ScriptedHq::Fail;
    hq.failStatus = "01";
    hq.failPayload = "duplicate key value";
    useHq(hq);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(form->outbox.setAsideCount(), 0);
        EXPECT_FALSE(form->sendOutbox());
    }
    EXPECT_EQ(form->outbox.setAsideCount(), 1);
    EXPECT_EQ(hq.statements.size(), 3);

    addEntry("E", updateOf("E", "1"));
    hq.mode = ScriptedHq::Silent;
    gTCPWaitSec = 1;
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(form->sendOutbox());
    EXPECT_EQ(form->outbox.setAsideCount(), 1);
    EXPECT_EQ(form->outbox.count(), 1);
}

// Headquarters busy, or any status this store does not know, means "try later": the entry
// is sent again as often as it takes and never set aside for it.
TEST_P(OutboxOrderTest, ABusyAnswerIsTriedAgainAndNeverSetsAside) {
    form->outbox.setAsideAfter = 2;
    addEntry("F", updateOf("F", "1"));
    ScriptedHq hq;
    hq.mode = ScriptedHq::Fail;
    hq.failPayload = CodePage::encode(QStringLiteral("總部資料庫忙碌，指令未執行，請稍後再送"));
    useHq(hq);
    for (const char* status : {hqproto::kStatusBusy, "10"}) {
        SCOPED_TRACE(status);
        hq.failStatus = status;
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(form->sendOutbox());
        EXPECT_EQ(form->outbox.setAsideCount(), 0);
        EXPECT_EQ(form->outbox.count(), 1);
    }
    EXPECT_EQ(hq.statements.size(), 6);
    hq.mode = ScriptedHq::Succeed;
    EXPECT_TRUE(form->sendOutbox());
    EXPECT_EQ(form->outbox.count(), 0);
}

// Stop during a sending: the entry in hand is finished, the rest waits.
TEST_P(OutboxOrderTest, StopEndsASendingAfterTheEntryInHand) {
    for (int i = 1; i <= 10; ++i)
        addEntry(QStringLiteral("S%1").arg(i), updateOf(QStringLiteral("S%1").arg(i), "x"));
    ScriptedHq hq;
    hq.onStatement = [&](const QString&) {
        if (hq.statements.size() == 3) form->requestStop();
    };
    useHq(hq);
    QList<bool> sending;
    QObject::connect(form.get(), &VoucherForm::sendingChanged,
                     [&](bool on) { sending << on; });
    QString why;
    EXPECT_FALSE(form->sendOutbox(&why));
    EXPECT_EQ(why, Outbox::stoppedText());
    EXPECT_EQ(hq.statements.size(), 3);
    EXPECT_EQ(form->outbox.count(), 7);
    EXPECT_EQ(sending, (QList<bool>{true, false}));
    EXPECT_TRUE(form->sendOutbox());
    EXPECT_EQ(hq.statements.size(), 10);
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboxOrderTest, ::testing::Values(false, true), backendName);
