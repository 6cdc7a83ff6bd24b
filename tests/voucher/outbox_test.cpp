#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <functional>
#include <QSet>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "core/globals.h"
#include "core/runerror.h"
#include "db/connection.h"
#include "db/schema.h"
#include "hqlink/tcplink.h"
#include "platform/codepage.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/voucher/scripted_hq.h"
#include "tests/voucher/voucher_fixture.h"

namespace {

const QString kDown = QStringLiteral("無法連線到總部系統主機");
const QString kOkNotice = QStringLiteral("成功修改票券記錄");
const QStringList kStateCols = {"TKDateU", "UStoreID", "DelMark", "TKRemark", "CheckNo", "UpdDate"};

// A free loopback port with nobody listening.
QString closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return QString::number(s.serverPort());
}

}  // namespace

class OutboxTest : public EngineFixture {
protected:
    void seed(Connection& cn) {
        for (const char* no : {"U1", "U2", "U3"})
            cn.execute(QStringLiteral("insert into tk_i (CSNO, TKBatch, TKType, TKNo, TKPrice, "
                                      "StoreID, UStoreID, DelMark, CheckNo) values ('CS1', 'B01', "
                                      "'GIFT', '%1', 500, 'S01', '', '', 'CHK')")
                           .arg(QLatin1String(no)));
    }
    static QString many(int i) { return QStringLiteral("N%1").arg(i, 2, 10, QLatin1Char('0')); }
    void seedMany(Connection& cn, int n) {
        for (int i = 1; i <= n; ++i)
            cn.execute(QStringLiteral("insert into tk_i (CSNO, TKBatch, TKType, TKNo, TKPrice, "
                                      "StoreID, UStoreID, DelMark, CheckNo) values ('CS1', 'B01', "
                                      "'GIFT', '%1', 500, 'S01', '', '', 'CHK')")
                           .arg(many(i)));
    }
    // A headquarters database and the store with vouchers N01.. on both, each redeemed while
    // headquarters was down: one waiting change per voucher.
    void holdMany(const testsupport::PgServer& pg, Connection& hq, int n) {
        makeHq(pg, hq);
        seedMany(hq, n);
        seed(gCNT);
        seedMany(gCNT, n);
        form->HQHostIP = "127.0.0.1";
        form->HQPort = closedPort();
        for (int i = 1; i <= n; ++i) EXPECT_FALSE(exec(many(i)));
    }
    // The real command server on the headquarters database and a sending through it that
    // leaves nothing waiting; the server's log in `log`.
    void sendThroughServer(const testsupport::PgServer& pg, QString* log = nullptr) {
        testsupport::HqServerProcess server;
        ASSERT_TRUE(server.start(pg, hqDb)) << server.error().toStdString();
        form->HQHostIP = server.host();
        form->HQPort = server.portText();
        QString why;
        ASSERT_TRUE(form->sendOutbox(&why)) << why.toStdString();
        EXPECT_EQ(waiting(), 0);
        server.stop();
        if (log) *log = server.log();
    }
    qint64 waiting() { return form->outbox.count(); }
    // A value as text, dates in one form whatever the database keeps them as.
    static QString normalized(const QVariant& v) {
        if (v.isNull()) return QStringLiteral("<null>");
        if (v.typeId() == QMetaType::QDateTime)
            return v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (v.typeId() == QMetaType::QDate)
            return v.toDate().toString(QStringLiteral("yyyy-MM-dd 00:00:00"));
        QString t = v.toString();
        static const QRegularExpression date(QStringLiteral("^\\d{4}[-/]\\d\\d[-/]\\d\\d"));
        if (date.match(t).hasMatch()) {
            t.replace(u'/', u'-').replace(u'T', u' ');
            if (t.size() == 10) t += QStringLiteral(" 00:00:00");
            return t.left(19);
        }
        return t;
    }
    // The rows of both sides, as texts, for comparison.
    static QStringList rows(Connection& cn) {
        QStringList out;
        auto rs = cn.query(
            "select TKNo, TKDateU, UStoreID, DelMark, TKRemark, CheckNo, UpdDate from tk_i "
            "order by TKNo");
        for (; !rs->eof(); rs->moveNext()) {
            QStringList r;
            for (int i = 0; i < 7; ++i) r << normalized(rs->value(i));
            out << r.join(u'|');
        }
        return out;
    }
    // A headquarters database on the private PostgreSQL server.
    QString makeHq(const testsupport::PgServer& pg, Connection& hq) {
        hqDb = testsupport::createPgDatabase(pg, "qvt_hq");
        EXPECT_TRUE(hq.open(testsupport::pgConnectionText(pg, hqDb)));
        applySchema(hq, SchemaKind::Headquarters);
        seed(hq);
        return hqDb;
    }
    void TearDown() override {
        EngineFixture::TearDown();
        if (!hqDb.isEmpty()) testsupport::dropPgDatabase(*testsupport::testPg(), hqDb);
    }
    QString hqDb;
};

// An outage, a restart of the program, then the real command server back: headquarters ends
// exactly as the store, and the statements arrived in the order they were made.
TEST_P(OutboxTest, AfterAnOutageHeadquartersConvergesInOrder) {
    QV_REQUIRE_PG(pg);
    Connection hq;
    makeHq(pg, hq);
    seed(gCNT);
    form->HQHostIP = "127.0.0.1";
    form->HQPort = closedPort();
    EXPECT_FALSE(exec("U1", QStringLiteral("一")));
    EXPECT_FALSE(exec("U2", QStringLiteral("二")));
    EXPECT_FALSE(exec("U3", QStringLiteral("三")));
    form->OpMode = VoucherForm::CancelRedeem;
    EXPECT_FALSE(exec("U2", ""));
    // The clerk saw what the design shows; the changes wait.
    EXPECT_EQ(host.messages(), QStringList(4, kDown));
    EXPECT_EQ(waiting(), 4);

    // A restart: a new form on the store database opened again.
    form.reset();
    gCNT.close();
    ASSERT_TRUE(gCNT.open(db.connectionText));
    form = std::make_unique<VoucherForm>();
    form->elaMsg = &status;
    EXPECT_EQ(waiting(), 4);

    testsupport::HqServerProcess server;
    ASSERT_TRUE(server.start(pg, hqDb)) << server.error().toStdString();
    form->HQHostIP = server.host();
    form->HQPort = server.portText();
    QList<qint64> progress;
    QObject::connect(&form->outbox, &Outbox::progress,
                     [&](qint64 sent, qint64) { progress << sent; });
    QString why;
    ASSERT_TRUE(form->sendOutbox(&why)) << why.toStdString();
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(progress.last(), 4);
    server.stop();

    EXPECT_EQ(rows(hq), rows(gCNT));
    EXPECT_EQ(db.row("GIFT", "U2", {"UStoreID"}), QStringList{""});
    // The server's log: the four statements, in the order they were made.
    QStringList order;
    static const QRegularExpression sent(QStringLiteral("SERVER ok.*tkno = '(U\\d)'"));
    for (auto it = sent.globalMatch(server.log()); it.hasNext();) order << it.next().captured(1);
    EXPECT_EQ(order, (QStringList{"U1", "U2", "U3", "U2"}));
    hq.close();
}

// A server that applies a statement and drops the connection before answering: the entry
// goes again (safe: it sets absolute values) and headquarters ends as the store.
TEST_P(OutboxTest, AnAnswerLostAfterApplyingIsSentAgain) {
    QV_REQUIRE_PG(pg);
    Connection hq;
    makeHq(pg, hq);
    seed(gCNT);
    ScriptedHq hqServer;
    hqServer.apply = &hq;
    hqServer.mode = ScriptedHq::ApplyThenDrop;
    form->HQHostIP = "127.0.0.1";
    form->HQPort = hqServer.port();
    // The voucher opens its lost link again once and sends the change again.
    EXPECT_TRUE(exec("U1"));
    EXPECT_EQ(host.messages(), QStringList{QStringLiteral("成功修改票券記錄")})
        << testsupport::readBytes(gErrFile).toStdString();
    EXPECT_TRUE(form->sendOutbox());
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(hqServer.commands(), (QStringList{"TCPCNT", "SERVER", "TCPCNT", "SERVER"}));
    ASSERT_EQ(hqServer.statements.size(), 2);
    EXPECT_EQ(hqServer.statements[0], hqServer.statements[1]);
    EXPECT_EQ(rows(hq), rows(gCNT));
    hq.close();
}

// A sent entry is removed with the next change or once the form is idle; until then it is
// neither waiting nor sent again, and sent entries never pile up.
TEST_P(OutboxTest, ASentEntryGoesWithTheNextChangeAndIsNeverSentAgain) {
    const int n = 40;
    seedMany(gCNT, n);
    ScriptedHq hq;
    form->HQHostIP = "127.0.0.1";
    form->HQPort = hq.port();
    int most = 0;
    form->runAsOnePiece([&] {
        for (int i = 1; i <= n; ++i) {
            ASSERT_TRUE(exec(many(i)));
            ASSERT_EQ(hq.statements.size(), i) << "voucher " << i;
            EXPECT_TRUE(hq.statements.last().contains(many(i)));
            most = std::max(most, db.count("select count(*) from tk_outbox"));
        }
    });
    EXPECT_EQ(host.messages(), QStringList(n, kOkNotice));
    EXPECT_EQ(most, 1);
    // Idle: the form removes the rest on its own.
    QDeadlineTimer deadline(10000);
    while (db.count("select count(*) from tk_outbox") > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    EXPECT_EQ(db.count("select count(*) from tk_outbox"), 0);
    // A sending finds nothing left to send.
    EXPECT_TRUE(form->sendOutbox());
    EXPECT_EQ(hq.statements.size(), n);
}

// A long outbox goes over a few links at once; every change arrives once, and a voucher's
// changes in the order they were made.
TEST_P(OutboxTest, ALongOutboxGoesOverSeveralLinksEachVouchersChangesInOrder) {
    QV_REQUIRE_PG(pg);
    constexpr int kVouchers = 40;
    Connection hq;
    holdMany(pg, hq, kVouchers);
    form->OpMode = VoucherForm::CancelRedeem;
    EXPECT_FALSE(exec(many(5), ""));
    form->OpMode = VoucherForm::Redeem;
    EXPECT_FALSE(exec(many(5), QStringLiteral("再")));
    form->OpMode = VoucherForm::CancelRedeem;
    EXPECT_FALSE(exec(many(5), ""));
    ASSERT_EQ(waiting(), kVouchers + 3);

    QString log;
    ASSERT_NO_FATAL_FAILURE(sendThroughServer(pg, &log));
    EXPECT_EQ(log.count(QStringLiteral(" greeted")), 4) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("SERVER ok")), kVouchers + 3);
    EXPECT_EQ(rows(hq).join(u'\n').toStdString(), rows(gCNT).join(u'\n').toStdString());
    QStringList n05;
    static const QRegularExpression applied(
        QStringLiteral("SERVER ok[^\\n]*tkno = 'N05'"));
    for (auto it = applied.globalMatch(log); it.hasNext();) {
        const QString line = it.next().captured(0);
        n05 << (line.contains(QStringLiteral("tkdateu = NULL"))   ? QStringLiteral("cancel")
                : line.contains(QStringLiteral("TKRemark = '再'")) ? QStringLiteral("again")
                                                                    : QStringLiteral("redeem"));
    }
    EXPECT_EQ(n05, (QStringList{"redeem", "cancel", "again", "cancel"}));
    hq.close();
}

// Headquarters goes away in the middle of a long sending over several links: what it did
// not answer stays waiting, and once it is back the two sides end the same.
TEST_P(OutboxTest, HeadquartersGoneMidwayThroughALongSendingLosesNothing) {
    QV_REQUIRE_PG(pg);
    constexpr int kVouchers = 60;
    Connection hq;
    holdMany(pg, hq, kVouchers);
    ASSERT_EQ(waiting(), kVouchers);

    {
        ScriptedHq gone;
        gone.apply = &hq;
        gone.goneAfter = 25;
        form->HQPort = gone.port();
        QString why;
        EXPECT_FALSE(form->sendOutbox(&why));
        EXPECT_FALSE(why.isEmpty());
        EXPECT_GE(gone.statements.size(), 25);
        EXPECT_LT(gone.statements.size(), kVouchers);
    }
    const qint64 left = waiting();
    EXPECT_GT(left, 0);
    EXPECT_LT(left, kVouchers);
    // Whatever left the outbox was applied at headquarters.
    QSet<QString> stillWaiting;
    for (const OutboxEntry& e : form->outbox.list()) stillWaiting.insert(e.tkNo);
    for (int i = 1; i <= kVouchers; ++i) {
        if (stillWaiting.contains(many(i))) continue;
        auto rs = hq.query(
            QStringLiteral("select UStoreID from tk_i where TKNo = '%1'").arg(many(i)));
        EXPECT_EQ(rs->text(0), "S09") << many(i).toStdString();
    }

    ASSERT_NO_FATAL_FAILURE(sendThroughServer(pg));
    EXPECT_EQ(rows(hq).join(u'\n').toStdString(), rows(gCNT).join(u'\n').toStdString());
    hq.close();
}

// A later change of a voucher never overtakes an earlier one: not while the earlier one is
// refused, and not when headquarters comes back between the two.
TEST_P(OutboxTest, ANewChangeNeverOvertakesAWaitingOne) {
    seed(gCNT);
    form->HQHostIP = "127.0.0.1";
    form->HQPort = closedPort();
    EXPECT_FALSE(exec("U1", QStringLiteral("先")));
    ASSERT_EQ(waiting(), 1);

    // Back, but refusing: the waiting one is tried, the new one joins behind it unsent.
    ScriptedHq hq;
    hq.mode = ScriptedHq::Fail;
    hq.failPayload = "refused";
    form->HQPort = hq.port();
    form->OpMode = VoucherForm::CancelRedeem;
    EXPECT_TRUE(exec("U1", ""));
    ASSERT_EQ(hq.statements.size(), 1);
    EXPECT_TRUE(hq.statements[0].startsWith("update tk_i set tkdateu = '2024-05-01'"));
    EXPECT_EQ(waiting(), 2);
    {
        auto rs = gCNT.query("select Attempts, LastError from tk_outbox order by Seq");
        EXPECT_EQ(rs->text(0), "2");
        EXPECT_EQ(rs->text(1), "refused");
    }

    // Back for good: the next change sends the two waiting first, in order, then itself.
    hq.mode = ScriptedHq::Succeed;
    host.clear();
    form->OpMode = VoucherForm::Redeem;
    EXPECT_TRUE(exec("U1", QStringLiteral("後")));
    ASSERT_EQ(hq.statements.size(), 4);
    EXPECT_TRUE(hq.statements[1].startsWith("update tk_i set tkdateu = '2024-05-01'"));
    EXPECT_TRUE(hq.statements[2].startsWith("update tk_i set tkdateu = NULL"));
    EXPECT_TRUE(hq.statements[3].contains(QStringLiteral("TKRemark = '後'")));
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(host.messages(), QStringList{kOkNotice});
}

// The outbox belongs to its store database.
TEST_P(OutboxTest, EachStoreDatabaseHasItsOwnOutbox) {
    seed(gCNT);
    form->HQHostIP = "127.0.0.1";
    form->HQPort = closedPort();
    EXPECT_FALSE(exec("U1"));
    EXPECT_EQ(waiting(), 1);
    VoucherDb other;
    gCNT.close();
    QString why;
    ASSERT_TRUE(other.open(GetParam(), &why)) << why.toStdString();
    EXPECT_EQ(waiting(), 0);
    other.close();
    ASSERT_TRUE(gCNT.open(db.connectionText));
    EXPECT_EQ(waiting(), 1);
}

// A statement of 1 MB is kept and sent byte for byte.
TEST_P(OutboxTest, AMegabyteStatementIsKeptWhole) {
    const QString big = QStringLiteral("update tk_i set TKRemark = '") + QString(1 << 20, u'券') +
                        QStringLiteral("' Where tktype = 'GIFT'   and tkno = 'U1' ");
    {
        QSqlQuery q(gCNT.database());
        ASSERT_TRUE(q.prepare("insert into tk_outbox (TKType, TKNo, Statement) values (?, ?, ?)"));
        q.addBindValue("GIFT");
        q.addBindValue("U1");
        q.addBindValue(big);
        ASSERT_TRUE(q.exec());
    }
    ScriptedHq hq;
    form->HQHostIP = "127.0.0.1";
    form->HQPort = hq.port();
    ASSERT_TRUE(form->sendOutbox()) << host.messages().join(u';').toStdString()
                                    << testsupport::readBytes(gErrFile).toStdString();
    ASSERT_EQ(hq.statements.size(), 1);
    EXPECT_TRUE(hq.statements[0] == big);
}

// A long outbox goes in batches with progress, and the window's events keep running.
TEST_P(OutboxTest, AHundredThousandEntriesDrainWithProgress) {
    constexpr int kEntries = 100000;
    {
        QSqlQuery q(gCNT.database());
        gCNT.execute("BEGIN");
        ASSERT_TRUE(q.prepare("insert into tk_outbox (TKType, TKNo, Statement) values (?, ?, ?)"));
        for (int i = 0; i < kEntries; ++i) {
            q.addBindValue("GIFT");
            q.addBindValue(QString::number(i));
            q.addBindValue(QStringLiteral("update tk_i set ustoreid = 'S1' Where tktype = 'GIFT'"
                                          "   and tkno = '%1'")
                               .arg(i));
            ASSERT_TRUE(q.exec());
        }
        gCNT.execute("COMMIT");
    }
    ScriptedHq hq;
    form->HQHostIP = "127.0.0.1";
    form->HQPort = hq.port();
    QList<qint64> progress;
    QObject::connect(&form->outbox, &Outbox::progress, [&](qint64 sent, qint64 total) {
        EXPECT_EQ(total, kEntries);
        progress << sent;
    });
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    ASSERT_TRUE(form->sendOutbox()) << host.messages().join(u';').toStdString()
                                    << testsupport::readBytes(gErrFile).toStdString();
    EXPECT_EQ(waiting(), 0);
    ASSERT_EQ(hq.statements.size(), kEntries);
    // Several links: every entry once, in no set order across vouchers.
    const QSet<QString> distinct(hq.statements.begin(), hq.statements.end());
    EXPECT_EQ(distinct.size(), kEntries);
    EXPECT_TRUE(distinct.contains(QStringLiteral(
        "update tk_i set ustoreid = 'S1' Where tktype = 'GIFT'   and tkno = '99999'")));
    EXPECT_GT(progress.size(), 2);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.last(), kEntries);
    EXPECT_GT(ticks, 0);
}

// A database that will not keep the entry for headquarters does not take the change either:
// the two commit together or not at all, and the fault is reported.
TEST_P(OutboxTest, AChangeWhoseEntryCannotBeKeptIsNotMade) {
    seed(gCNT);
    gCNT.execute("drop table tk_outbox");
    form->HQHostIP = "127.0.0.1";
    form->HQPort = closedPort();
    EXPECT_FALSE(exec("U1"));
    EXPECT_EQ(db.row("GIFT", "U1", {"UStoreID"}), QStringList{""});
    EXPECT_EQ(form->fgList.rows(), 0);
    EXPECT_TRUE(testsupport::readBytes(gErrFile).contains("fmQV318_TKExec"));
    // Nothing was sent, and the next voucher runs on a usable session.
    form->HQHostIP.clear();
    EXPECT_TRUE(exec("U2"));
    EXPECT_EQ(db.row("GIFT", "U2", {"UStoreID"}), QStringList{"S09"});
}

// The outbox's own statements fail as the connection's do: the driver's code (a SQL state
// that is not a number gives the generic one), the text without the connection's password.
TEST_P(OutboxTest, TheOutboxsOwnFailuresReadLikeTheConnections) {
    if (!GetParam()) GTEST_SKIP() << "a password only on PostgreSQL";
    seed(gCNT);
    form->HQHostIP = "127.0.0.1";
    form->HQPort = closedPort();
    EXPECT_FALSE(exec("U1"));
    const qint64 seq = db.count("select min(Seq) from tk_outbox");
    ASSERT_GT(seq, 0);
    // A constraint whose name is the password: the database's text then holds it.
    gCNT.execute(QStringLiteral("alter table tk_outbox add constraint \"%1\" check (Attempts < 1) "
                                "not valid")
                     .arg(db.pg->password));
    struct Case {
        const char* what;
        std::function<void()> run;
        long number;
    };
    const QList<Case> cases{
        {"a check violated (23514)", [&] { form->outbox.unreachable(seq, "down"); }, 23514},
        {"an undefined table (42P01)",
         [&] {
             gCNT.execute("alter table tk_outbox rename to tk_outbox_gone");
             form->outbox.unreachable(seq, "down");
         },
         -2147467259},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.run();
            ADD_FAILURE() << "no failure";
        } catch (const RunError& e) {
            EXPECT_EQ(e.number(), c.number);
            EXPECT_FALSE(e.description().contains(db.pg->password)) << e.description().toStdString();
            EXPECT_FALSE(e.description().isEmpty());
        }
    }
    gCNT.execute("alter table tk_outbox_gone rename to tk_outbox");
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboxTest, ::testing::Values(false, true), backendName);
