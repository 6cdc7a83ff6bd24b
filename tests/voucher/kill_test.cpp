#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <functional>

#include "core/globals.h"
#include "core/settings.h"
#include "db/adodb.h"
#include "db/connection.h"
#include "db/literals.h"
#include "db/schema.h"
#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "tests/db/privatepg.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/voucher/scripted_hq.h"
#include "tests/voucher/voucher_fixture.h"

namespace {

const QString kUnreachable = QStringLiteral("無法連線到總部系統主機");
const QString kSent = QStringLiteral("成功修改票券記錄");

// Runs events until `done` holds or the time is up.
bool await(const std::function<bool()>& done, int ms = 30000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A till in its own process (till_main.cpp).
class Till {
public:
    Till(const QString& folder, const QString& connectionText, const QString& hqPort) {
        m_p.setProgram(QStringLiteral(QV_TILL));
        m_p.setArguments({folder});
        m_p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_p, &QProcess::readyReadStandardOutput, [this] {
            while (m_p.canReadLine()) lines << QString::fromUtf8(m_p.readLine()).trimmed();
        });
        m_p.start();
        m_p.write((connectionText + u'\n' + hqPort + QStringLiteral("\nS09\n")).toUtf8());
    }
    ~Till() {
        if (m_p.state() == QProcess::NotRunning) return;
        m_p.closeWriteChannel();
        if (!m_p.waitForFinished(10000)) m_p.kill();
        m_p.waitForFinished(10000);
    }
    void send(const QString& line) { m_p.write((line + u'\n').toUtf8()); }
    bool sees(const QString& line) {
        return await([&] { return lines.contains(line) || m_p.state() == QProcess::NotRunning; }) &&
               lines.contains(line);
    }
    // Runs one command to its end, answering its notices.
    bool run(const QString& command) {
        const qsizetype from = lines.size();
        send(command);
        const bool ended = await([&] {
            for (qsizetype i = from; i < lines.size(); ++i) {
                if (lines[i].startsWith(u"notice: ")) {
                    lines[i] = QStringLiteral("(") + lines[i] + QStringLiteral(")");
                    send(QStringLiteral("ok"));
                }
                if (lines[i].startsWith(u"done ")) return true;
            }
            return m_p.state() == QProcess::NotRunning;
        });
        return ended && lines.last() == u"done 1";
    }
    void kill() {
        m_p.kill();
        m_p.waitForFinished(10000);
    }
    bool killed() const { return m_p.exitStatus() == QProcess::CrashExit; }
    QStringList lines;

private:
    QProcess m_p;
};

// What both sides hold of a voucher.
QStringList stateOf(Connection& cn, const QString& no) {
    auto rs = cn.query(QStringLiteral("select TKDateU, UStoreID, DelMark, TKRemark from tk_i "
                                      "where tktype = 'GIFT' and tkno = ") +
                       QuotStr(no));
    if (rs->eof()) return {};
    return {DBDateDisp(rs->value(0), QStringLiteral("YYYY/MM/DD")), rs->text(1), rs->text(2),
            rs->text(3)};
}

void seed(Connection& cn, const QStringList& numbers) {
    for (const QString& no : numbers)
        cn.execute(QStringLiteral("insert into tk_i (CSNO, TKBatch, TKType, TKNo, TKPrice, "
                                  "StoreID, UStoreID, DelMark, CheckNo) values ('CS1', 'B01', "
                                  "'GIFT', ") +
                   QuotStr(no) + QStringLiteral(", 500, 'S01', '', '', 'CHK')"));
}

}  // namespace

class KillTest : public EngineFixture {
protected:
    void TearDown() override {
        hq.close();
        EngineFixture::TearDown();
        if (!hqDb.isEmpty()) testsupport::dropPgDatabase(*testsupport::testPg(), hqDb);
    }
    bool makeHq(const testsupport::PgServer& pg, const QStringList& numbers) {
        hqDb = testsupport::createPgDatabase(pg, "qvt_hq");
        if (!hq.open(testsupport::pgConnectionText(pg, hqDb))) return false;
        applySchema(hq, SchemaKind::Headquarters);
        seed(hq, numbers);
        return true;
    }
    qint64 entriesOf(const QString& no) {
        return db.count(QStringLiteral("select count(*) from tk_outbox where tkno = ") +
                        QuotStr(no));
    }
    Connection hq;
    QString hqDb;
};

// A till killed at each step of a forwarded change: after the local commit, while the notice
// is up, while it waits for the answer, after headquarters applied it but before its entry was
// removed. The change and its entry survive together; after a restart the next change of the
// voucher goes behind it, and headquarters ends as the store.
TEST_P(KillTest, AKilledTillLosesNoChangeForHeadquarters) {
    QV_REQUIRE_PG(pg);
    enum Step { AfterCommit, NoticeUp, AwaitingAnswer, AppliedNotRemoved };
    const struct {
        const char* name;
        Step step;
        QString no;
    } cases[] = {
        {"after the local commit", AfterCommit, "K1"},
        {"notice up", NoticeUp, "K2"},
        {"waiting for the answer", AwaitingAnswer, "K3"},
        {"applied, entry not removed", AppliedNotRemoved, "K4"},
    };
    const QStringList numbers = {"K1", "K2", "K3", "K4"};
    seed(gCNT, numbers);
    ASSERT_TRUE(makeHq(pg, numbers));
    testsupport::HqServerProcess server;
    ASSERT_TRUE(server.start(pg, hqDb)) << server.error().toStdString();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Redeemed and forwarded as usual first.
        {
            Till till(db.dir.filePath("T"), db.connectionText, server.portText());
            ASSERT_TRUE(till.sees("ready"));
            ASSERT_TRUE(till.run("R " + c.no + " first"));
        }
        // Then a cancel, killed at the step.
        ScriptedHq stand;
        stand.apply = &hq;
        QString port = stand.port();
        if (c.step == NoticeUp) port = QStringLiteral("1");  // nobody listens there
        Till till(db.dir.filePath("T"), db.connectionText, port);
        ASSERT_TRUE(till.sees("ready"));
        if (c.step == AfterCommit) stand.onGreeting = [&] { till.kill(); };
        if (c.step == AwaitingAnswer) {
            stand.mode = ScriptedHq::Silent;
            stand.onStatement = [&](const QString&) { till.kill(); };
        }
        till.send("C " + c.no);
        if (c.step == NoticeUp || c.step == AppliedNotRemoved) {
            ASSERT_TRUE(till.sees("notice: " + (c.step == NoticeUp ? kUnreachable : kSent)));
            till.kill();
        }
        ASSERT_TRUE(await([&] { return till.killed(); }));
        EXPECT_EQ(stateOf(gCNT, c.no)[1], "");  // the local change stands...
        EXPECT_EQ(entriesOf(c.no), 1);          // ...with its entry
        EXPECT_EQ(stateOf(hq, c.no)[1], c.step == AppliedNotRemoved ? "" : "S09");

        // Restarted: a void goes behind the waiting cancel, then all is sent.
        Till again(db.dir.filePath("T"), db.connectionText, server.portText());
        ASSERT_TRUE(again.sees("ready"));
        EXPECT_TRUE(again.run("V " + c.no + " last"));
        EXPECT_TRUE(again.run("send"));
        EXPECT_EQ(entriesOf(c.no), 0);
        EXPECT_EQ(stateOf(gCNT, c.no)[2], "V");
        EXPECT_EQ(stateOf(hq, c.no), stateOf(gCNT, c.no));
    }
    // Each voucher's statements reached headquarters in the order they were made (a change
    // sent again right after itself is harmless).
    for (const QString& no : numbers) {
        QStringList order;
        for (const QString& line : server.log().split(u'\n')) {
            if (!line.contains(u"SERVER ok") || !line.contains("tkno = '" + no + "'")) continue;
            const QString kind = line.contains("DelMark = 'V'")    ? "void"
                                 : line.contains("tkdateu = NULL") ? "cancel"
                                                                   : "redeem";
            if (order.isEmpty() || order.last() != kind) order << kind;
        }
        EXPECT_EQ(order, (QStringList{"redeem", "cancel", "void"})) << no.toStdString();
    }
}

// A till killed in the middle of a long sending over several links, with statements on the
// way on each (the last one applied at headquarters, its answer never read): nothing sent is
// lost, nothing unsent is taken for sent, and the next sending ends both sides equal.
TEST_P(KillTest, ATillKilledInTheMiddleOfALongSendingLosesNothing) {
    QV_REQUIRE_PG(pg);
    QStringList numbers;
    for (int i = 1; i <= 40; ++i) numbers << QStringLiteral("L%1").arg(i, 2, 10, QLatin1Char('0'));
    seed(gCNT, numbers);
    ASSERT_TRUE(makeHq(pg, numbers));
    {
        // Headquarters down: every redemption is made and waits (each run ends "done 0").
        Till till(db.dir.filePath("T"), db.connectionText, QStringLiteral("1"));
        ASSERT_TRUE(till.sees("ready"));
        for (const QString& no : numbers) till.run("R " + no + " held");
    }
    ASSERT_EQ(db.count("select count(*) from tk_outbox"), numbers.size());

    ScriptedHq stand;
    stand.apply = &hq;
    Till till(db.dir.filePath("T"), db.connectionText, stand.port());
    ASSERT_TRUE(till.sees("ready"));
    stand.onStatement = [&](const QString&) {
        if (stand.statements.size() == 15) till.kill();
    };
    till.send("send");
    ASSERT_TRUE(await([&] { return till.killed(); }));
    const QStringList greetings = stand.commands().filter("TCPCNT");
    EXPECT_GT(greetings.size(), 1);  // it went over more than one link
    // Whatever left the outbox reached headquarters.
    for (const QString& no : numbers) {
        if (entriesOf(no) != 0) continue;
        EXPECT_EQ(stateOf(hq, no), stateOf(gCNT, no)) << no.toStdString();
    }
    EXPECT_GT(db.count("select count(*) from tk_outbox"), 0);

    testsupport::HqServerProcess server;
    ASSERT_TRUE(server.start(pg, hqDb)) << server.error().toStdString();
    Till again(db.dir.filePath("T"), db.connectionText, server.portText());
    ASSERT_TRUE(again.sees("ready"));
    EXPECT_TRUE(again.run("send"));
    EXPECT_EQ(db.count("select count(*) from tk_outbox"), 0);
    for (const QString& no : numbers) EXPECT_EQ(stateOf(hq, no), stateOf(gCNT, no)) << no.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Backends, KillTest, ::testing::Values(false, true), backendName);

// The store's PostgreSQL restarted in the middle of a forwarded range: the voucher in hand
// fails, the session is opened again, the range runs again to its end, and after a sending
// headquarters equals the store.
TEST(StoreRestart, ARangeRunsOnAfterTheStoreDatabaseRestarted) {
    QV_REQUIRE_PG(pg);
    PrivatePg store;
    QV_START_PRIVATE_PG(store);
    VoucherDb files;  // the program folder and logs
    resetGlobals();
    sysinfo::setProgramPath(files.dir.filePath(QStringLiteral("PRG/QV318")));
    QDir(files.dir.path()).mkpath(QStringLiteral("LOG"));
    InitGlobal(QString(), files.dir.filePath(QStringLiteral("LOG")));
    Clock::set(QDateTime(QDate(2024, 5, 1), QTime(10, 5, 0)));
    HeadlessUiHost host;
    setUiHost(&host);
    const auto cleanup = qScopeGuard([] {
        gCNT.close();
        setUiHost(nullptr);
        Clock::reset();
        sysinfo::setProgramPath({});
        resetGlobals();
    });

    QStringList numbers;
    for (int i = 1; i <= 400; ++i) numbers << QString::number(i).rightJustified(5, u'0');
    ASSERT_TRUE(gCNT.open(store.connectionText(), 5));
    applySchema(gCNT, SchemaKind::Store);
    basADODB_SetDBType(&gCNT);
    seed(gCNT, numbers);
    Connection hq;
    const QString hqDb = testsupport::createPgDatabase(pg, "qvt_hq");
    const auto dropHq = qScopeGuard([&] {
        hq.close();
        testsupport::dropPgDatabase(pg, hqDb);
    });
    ASSERT_TRUE(hq.open(testsupport::pgConnectionText(pg, hqDb)));
    applySchema(hq, SchemaKind::Headquarters);
    seed(hq, numbers);
    testsupport::HqServerProcess server;
    ASSERT_TRUE(server.start(pg, hqDb)) << server.error().toStdString();

    VoucherForm form;
    form.HQHostIP = server.host();
    form.HQPort = server.portText();
    form.FixedLen = 5;
    form.page[1] = {"GIFT", QStringLiteral("禮券"), "S09", "2024/05/01"};
    form.txtTKNoB = numbers.first();
    form.txtTKNoE = numbers.last();
    QProcess restart;
    QObject::connect(&form, &VoucherForm::rangeProgress, [&](qint64 done, qint64) {
        if (done >= 20 && restart.state() == QProcess::NotRunning && restart.exitCode() == 0 &&
            restart.program().isEmpty())
            store.restartInBackground(restart);
    });
    form.cmdExec_Click();
    ASSERT_FALSE(restart.program().isEmpty()) << "the range ended before the restart";
    if (restart.state() != QProcess::NotRunning) {
        ASSERT_TRUE(restart.waitForFinished(60000));
    }
    ASSERT_EQ(restart.exitCode(), 0);

    // Again over the whole range: every voucher is handled, none refused for a lost session.
    qint64 handled = -1;
    QObject::connect(&form, &VoucherForm::rangeFinished,
                     [&](qint64 done, qint64, bool) { handled = done; });
    form.cmdExec_Click();
    EXPECT_EQ(handled, numbers.size()) << host.messages().join(u'\n').toStdString();
    QString why;
    EXPECT_TRUE(form.sendOutbox(&why)) << why.toStdString();
    EXPECT_EQ(form.outbox.count(), 0);
    for (const QString& no : numbers) ASSERT_EQ(stateOf(hq, no), stateOf(gCNT, no)) << no.toStdString();
    EXPECT_EQ(stateOf(gCNT, numbers.last())[1], "S09");
}
