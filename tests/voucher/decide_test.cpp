// Headquarters decides before the store commits: two stores, each a process of its own on its
// own database (a SQLite and a PostgreSQL store), forward through the real qhq-server to a
// headquarters made by setup.sql, whose conflict trigger answers a change to another store's
// voucher with no row changed.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QUuid>

#include "db/connection.h"
#include "db/literals.h"
#include "db/schema.h"
#include "hqlink/tcplink.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"
#include "voucher/reconcile.h"

void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}

namespace {

using testsupport::Db;

const QString kRedeemed = QStringLiteral("票券回收");
const QString kUsed = QStringLiteral("已使用，不可重複回收");

QString nothingListens() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return QString::number(s.serverPort());
}

// One store process (store_main.cpp).
class StoreProcess {
public:
    StoreProcess(const QString& folder, const QString& connectionText, const QString& port,
                 const QString& store, const QString& settings, const QString& code) {
        m_p.setProgram(QStringLiteral(QV_STORE));
        m_p.setArguments({folder});
        m_p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_p.start();
        m_p.write(
            (connectionText + u'\n' + port + u'\n' + store + u'\n' + settings + u'\n' + code +
             u'\n')
                .toUtf8());
        m_p.waitForBytesWritten(10000);
    }
    ~StoreProcess() {
        m_p.closeWriteChannel();
        if (!m_p.waitForFinished(10000)) m_p.kill();
        m_p.waitForFinished(5000);
    }
    void send(const QString& command) {
        m_p.write((command + u'\n').toUtf8());
        m_p.waitForBytesWritten(10000);
    }
    QString answer() {
        while (!m_p.canReadLine())
            if (!m_p.waitForReadyRead(30000)) return QStringLiteral("(no answer)");
        return QString::fromUtf8(m_p.readLine()).trimmed();
    }
    // What the clerk saw: "ok|outcome|date|store|notice".
    QString run(const QString& command) {
        send(command);
        return answer();
    }
    void kill() {
        m_p.kill();
        m_p.waitForFinished(10000);
    }

private:
    QProcess m_p;
};

class DecideTest : public ::testing::Test {
protected:
    void SetUp() override {
        pg = testsupport::testPg();
        if (!pg) {
            if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "QV_PG_PORT not set in CI";
            GTEST_SKIP() << "no PostgreSQL (run through scripts/test)";
        }
        hqName = QStringLiteral("qv_decide_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const QString error = testsupport::runSetupSql(*pg, hqName, password());
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        stores[0] = createSqliteDatabase(dir.filePath(QStringLiteral("s001.db")));
        pgStore = testsupport::createPgDatabase(*pg, QStringLiteral("qvt_decide"));
        stores[1] = testsupport::pgConnectionText(*pg, pgStore);
        Connection c;
        ASSERT_TRUE(c.open(stores[1]));
        applySchema(c, SchemaKind::Store);
        c.close();
        testsupport::PgServer login = *pg;
        login.user = hqName;
        login.password = password();
        ASSERT_TRUE(server.start(login, hqName)) << server.error().toStdString();
    }

    void TearDown() override {
        server.stop();
        if (pg && !pgStore.isEmpty()) testsupport::dropPgDatabase(*pg, pgStore);
        if (pg && !hqName.isEmpty()) {
            testsupport::dropPgDatabase(*pg, hqName);
            Db(*pg, QStringLiteral("postgres"))
                .exec(QStringLiteral("drop role \"%1\"").arg(hqName));
        }
    }

    QString password() const { return QStringLiteral("pw-") + hqName; }

    // The same unused vouchers at headquarters and at both stores.
    void addVouchers(const QStringList& numbers) {
        QStringList rows;
        for (const QString& no : numbers)
            rows << QStringLiteral("('GIFT', %1, 500, 'HQ', '', '', '')").arg(QuotStr(no));
        const QString insert = QStringLiteral(
                                   "insert into tk_i (TKType, TKNo, TKPrice, StoreID, UStoreID, "
                                   "DelMark, CheckNo) values ") +
                               rows.join(u',');
        Db(*pg, hqName).exec(insert);
        for (const QString& text : stores) {
            Connection c;
            ASSERT_TRUE(c.open(text));
            c.execute(insert);
            c.close();
        }
    }

    std::unique_ptr<StoreProcess> store(int index, const QString& settings,
                                        const QString& port = {}) {
        auto p = std::make_unique<StoreProcess>(
            dir.filePath(QStringLiteral("prg%1").arg(index)), stores[index],
            port.isEmpty() ? server.portText() : port, index == 0 ? "S001" : "S002", settings,
            testsupport::storeCode(*pg, hqName, index == 0 ? "S001" : "S002"));
        EXPECT_EQ(p->answer(), QStringLiteral("ready"));
        return p;
    }

    // A store's own row: "UStoreID|TKDateU".
    QString storeRow(int index, const QString& no) {
        Connection c;
        if (!c.open(stores[index])) return QStringLiteral("cannot open the store");
        auto rs = c.query(QStringLiteral("select UStoreID, TKDateU from tk_i where TKType = "
                                         "'GIFT' and TKNo = ") +
                          QuotStr(no));
        const QString row =
            rs->eof() ? QStringLiteral("none") : rs->text(0) + u'|' + DBDateDisp(rs->value(1));
        rs->close();
        c.close();
        return row;
    }
    int outboxCount(int index) {
        Connection c;
        if (!c.open(stores[index])) return -1;
        auto rs = c.query(QStringLiteral("select count(*) from tk_outbox"));
        const int n = rs->eof() ? -1 : rs->value(0).toInt();
        rs->close();
        c.close();
        return n;
    }
    // Every voucher's redeeming store, by number.
    QMap<QString, QString> storeRows(int index) {
        QMap<QString, QString> out;
        Connection c;
        if (!c.open(stores[index])) return out;
        auto rs = c.query(QStringLiteral("select TKNo, UStoreID from tk_i"));
        for (; !rs->eof(); rs->moveNext()) out[rs->text(0)] = rs->text(1);
        rs->close();
        c.close();
        return out;
    }
    QMap<QString, QString> hqRows() {
        QMap<QString, QString> out;
        const QStringList rows =
            Db(*pg, hqName)
                .value("select string_agg(TKNo || '=' || UStoreID, ',' order by TKNo) from tk_i")
                .split(u',');
        for (const QString& r : rows) out[r.section(u'=', 0, 0)] = r.section(u'=', 1);
        return out;
    }
    QString hqStore(const QString& no) {
        return Db(*pg, hqName)
            .value(QStringLiteral("select UStoreID from tk_i where TKType = 'GIFT' and TKNo = %1")
                       .arg(QuotStr(no)));
    }

    QTemporaryDir dir;
    std::optional<testsupport::PgServer> pg;
    QString hqName;
    QString pgStore;
    QString stores[2];
    testsupport::HqServerProcess server;
};

}  // namespace

// Two stores get the same vouchers at the same moment, voucher after voucher, with
// headquarters up: each voucher is redeemed at exactly one store, and headquarters holds that
// store; the other store is told it is used, with headquarters' date and store.
TEST_F(DecideTest, TwoStoresRacingTheSameVouchersRedeemEachOnce) {
    constexpr int kVouchers = 200;
    QStringList numbers;
    for (int i = 1; i <= kVouchers; ++i)
        numbers << QStringLiteral("D%1").arg(i, 4, 10, QChar(u'0'));
    addVouchers(numbers);
    auto a = store(0, QStringLiteral("decide"));
    auto b = store(1, QStringLiteral("decide"));
    int twice = 0, none = 0, wrong = 0;
    QMap<QString, QString> winners;
    for (const QString& no : numbers) {
        // Both wait on their input: the two writes are the barrier.
        a->send(QStringLiteral("R ") + no);
        b->send(QStringLiteral("R ") + no);
        const QStringList outA = a->answer().split(u'|');
        const QStringList outB = b->answer().split(u'|');
        const bool wonA = outA.value(1) == kRedeemed, wonB = outB.value(1) == kRedeemed;
        if (wonA && wonB) {
            ++twice;
            continue;
        }
        const QString winner = wonA ? "S001" : "S002";
        const QStringList& loser = wonA ? outB : outA;
        // The loser sees what headquarters holds.
        if (wonA == wonB || loser != QStringList{"1", kUsed, "2024/05/01", winner, ""}) {
            ++none;
            ADD_FAILURE() << no.toStdString() << ": " << outA.join(u'|').toStdString() << " / "
                          << outB.join(u'|').toStdString();
            continue;
        }
        winners[no] = winner;
    }
    const auto hq = hqRows(), atA = storeRows(0), atB = storeRows(1);
    for (auto w = winners.cbegin(); w != winners.cend(); ++w) {
        const bool atWinner = w.value() == "S001";
        if (hq.value(w.key()) != w.value() || (atWinner ? atA : atB).value(w.key()) != w.value() ||
            !(atWinner ? atB : atA).value(w.key()).isEmpty()) {
            ++wrong;
            ADD_FAILURE() << w.key().toStdString() << " won by " << w.value().toStdString()
                          << ": headquarters " << hq.value(w.key()).toStdString() << ", S001 "
                          << atA.value(w.key()).toStdString() << ", S002 "
                          << atB.value(w.key()).toStdString();
        }
    }
    EXPECT_EQ(twice, 0) << "vouchers redeemed at both stores";
    EXPECT_EQ(none, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(outboxCount(0), 0);
    EXPECT_EQ(outboxCount(1), 0);
}

// Killed after headquarters applied the change and before the store's COMMIT: headquarters
// holds the voucher for this store, the store's row is free and nothing waits in its outbox.
// The other store is refused; the next attempt at that store goes through and brings the row
// in line, and so does a reconciliation.
TEST_F(DecideTest, ADeathBetweenHeadquartersAnswerAndCommitIsMendedAfterwards) {
    for (const bool byReconciling : {false, true}) {
        SCOPED_TRACE(byReconciling ? "reconciled" : "the next attempt");
        const QString no = byReconciling ? QStringLiteral("K2") : QStringLiteral("K1");
        addVouchers({no});
        {
            auto a = store(0, QStringLiteral("decide hold"));
            a->send(QStringLiteral("R ") + no);
            ASSERT_EQ(a->answer(), QStringLiteral("decided"));
            a->kill();
        }
        EXPECT_EQ(hqStore(no), "S001");
        EXPECT_EQ(storeRow(0, no), "|");
        EXPECT_EQ(outboxCount(0), 0);

        auto b = store(1, QStringLiteral("decide"));
        EXPECT_EQ(b->run(QStringLiteral("R ") + no), "1|" + kUsed + "|2024/05/01|S001|");
        EXPECT_EQ(storeRow(1, no), "|");

        if (byReconciling) {
            Connection cn;
            ASSERT_TRUE(cn.open(stores[0]));
            TcpLink link;
            ASSERT_TRUE(basSOCKET_Connect_TCPSrv(server.host(), server.portText(), {}, link));
            Reconciler::Options o;
            o.tag = QStringLiteral("QHQ ");
            o.mendFor = QStringLiteral("S001");
            QStringList lines;
            const auto totals = Reconciler(cn, link).run(o, [&](const ReconcileLine& l) {
                lines << l.number +
                             (l.mended ? QStringLiteral(" mended") : QStringLiteral(" differs"));
            });
            link.close();
            cn.close();
            EXPECT_EQ(lines, QStringList{"K2 mended"});
            EXPECT_EQ(totals.mended, 1);
            EXPECT_EQ(totals.differences, 0);
        } else {
            auto a = store(0, QStringLiteral("decide"));
            EXPECT_EQ(a->run(QStringLiteral("R ") + no),
                      "1|" + kRedeemed + "|2024/05/01|S001|成功修改票券記錄");
        }
        EXPECT_EQ(storeRow(0, no), "S001|2024/05/01");
        EXPECT_EQ(hqStore(no), "S001");
        EXPECT_EQ(outboxCount(0), 0);
    }
}

// Headquarters unreachable, or slower than the store waits with the row locked: refused when
// an answer is required, otherwise redeemed here with its entry waiting in the outbox. A
// change headquarters applied after the store stopped waiting is the store's own: its next
// attempt goes through.
TEST_F(DecideTest, HeadquartersDownOrSlowFollowsCheckRequired) {
    struct Case {
        const char* name;
        bool required;
        bool slow;  // headquarters is up but its row is locked; else nobody listens
        const char* seen;
        const char* row;
        int waiting;
    };
    const Case cases[] = {
        {"down, required", true, false, "0||||無法向總部查核票券:N1，未作業 無法連線到總部系統主機",
         "|", 0},
        {"down, offline", false, false, "0|票券回收|2024/05/01|S001|無法連線到總部系統主機",
         "S001|2024/05/01", 1},
        {"slow, required", true, true, "0||||無法向總部查核票券:N3，未作業 總部未在 300 毫秒內回覆",
         "|", 0},
        {"slow, offline", false, true, "0|票券回收|2024/05/01|S001|無法連線到總部系統主機",
         "S001|2024/05/01", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString no = QStringLiteral("N%1").arg(++n);
        addVouchers({no});
        // Each case starts with an empty outbox.
        {
            Connection cn;
            ASSERT_TRUE(cn.open(stores[0]));
            cn.execute(QStringLiteral("delete from tk_outbox"));
            cn.close();
        }
        Db holder(*pg, hqName);
        if (c.slow) {
            holder.exec("begin");
            holder.exec(
                QStringLiteral("select 1 from tk_i where TKNo = %1 for update").arg(QuotStr(no)));
        }
        {
            auto a = store(0,
                           QStringLiteral("decide ms=300") +
                               (c.required ? QStringLiteral(" required") : QString()),
                           c.slow ? QString() : nothingListens());
            EXPECT_EQ(a->run(QStringLiteral("R ") + no), QString::fromUtf8(c.seen));
        }
        EXPECT_EQ(storeRow(0, no), QString::fromUtf8(c.row));
        EXPECT_EQ(outboxCount(0), c.waiting);
        if (c.slow) {
            // The change arrives once the row is free: headquarters holds it for this store.
            holder.exec("rollback");
            QDeadlineTimer deadline(20000);
            while (hqStore(no) != "S001" && !deadline.hasExpired()) QThread::msleep(10);
            EXPECT_EQ(hqStore(no), "S001");
        } else {
            EXPECT_EQ(hqStore(no), "");
        }
        // Headquarters up again: a voucher left free here goes through at the next attempt
        // (headquarters may hold it for this store already); one redeemed offline is used.
        auto a = store(0, QStringLiteral("decide required"));
        EXPECT_EQ(a->run(QStringLiteral("R ") + no).section(u'|', 1, 1),
                  c.waiting ? kUsed : kRedeemed);
        EXPECT_EQ(storeRow(0, no), "S001|2024/05/01");
    }
}
