// The command server's bounds: memory, turns at the database, guessing, safe defaults, and
// two instances sharing one database. Each runs the real server process over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "tests/hqlink/hqserver_fixture.h"
#include "tests/hqlink/rawclient.h"

namespace {

constexpr char kEnd = '\x03';

// A store speaking the wire format, from an address of its own on the loopback network.
class Store {
public:
    // `receiveBuffer`: the kernel's buffer for this end, small for a store that never reads, so
    // that what it does not read stays with the server.
    Store(quint16 port, const QString& from = QStringLiteral("127.0.0.1"), int receiveBuffer = 0) {
        m_socket.bind(QHostAddress(from), 0);
        if (receiveBuffer > 0) {
            m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBuffer);
            m_socket.setReadBufferSize(receiveBuffer);  // nor does Qt read on for it
        }
        m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        m_socket.waitForConnected(5000);
    }
    // Written while the event loop runs, however long the server takes to read it.
    void send(const QByteArray& bytes) { m_socket.write(bytes); }
    void command(const char* command, const QByteArray& payload) {
        send(QByteArray("QHQ ") + command + "00" + payload + kEnd);
    }
    QByteArray greet(const QString& code) {
        command("TCPCNT", code.toUtf8());
        return next().mid(4, 8);
    }
    // The next frame (terminator cut), or empty when none came in time.
    QByteArray next(int ms = 10000) {
        const QDeadlineTimer deadline(ms);
        for (;;) {
            m_in += m_socket.readAll();
            const qsizetype end = m_in.indexOf(kEnd);
            if (end >= 0) {
                const QByteArray frame = m_in.left(end);
                m_in.remove(0, end + 1);
                return frame;
            }
            if (deadline.hasExpired() || m_socket.state() != QAbstractSocket::ConnectedState)
                return {};
            QEventLoop wait;
            QObject::connect(&m_socket, &QTcpSocket::readyRead, &wait, &QEventLoop::quit);
            QObject::connect(&m_socket, &QTcpSocket::disconnected, &wait, &QEventLoop::quit);
            QTimer::singleShot(20, &wait, &QEventLoop::quit);
            wait.exec();
        }
    }
    bool allWritten() const { return m_socket.bytesToWrite() == 0; }

private:
    QTcpSocket m_socket;
    QByteArray m_in;
};

// Runs the event loop (so that stores' writes go out) until `done` or the deadline.
template <typename F>
bool awaitUntil(F done, int ms = 20000) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QEventLoop wait;
        QTimer::singleShot(20, &wait, &QEventLoop::quit);
        wait.exec();
    }
    return true;
}

// The most memory the process has held at once, in MiB.
qint64 peakMiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() / 1024;
    return -1;
}

class Database {
public:
    Database(const testsupport::PgServer& pg, const QString& name)
        : m_connection(QUuid::createUuid().toString(QUuid::Id128)),
          m_db(testsupport::openPgDatabase(pg, name, m_connection)) {}
    ~Database() {
        m_db.close();
        m_db = {};
        QSqlDatabase::removeDatabase(m_connection);
    }
    QString run(const QString& sql) {
        QSqlQuery q(m_db);
        if (!q.exec(sql)) throw std::runtime_error(sql.toStdString());
        return q.next() ? q.value(0).toString() : QString();
    }

private:
    QString m_connection;
    QSqlDatabase m_db;
};

class HqLimitsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto pg = testsupport::testPg();
        if (!pg) return;
        s_pg = *pg;
        s_db = testsupport::createPgDatabase(s_pg, QStringLiteral("qv_hqlimits"));
        Database(s_pg, s_db)
            .run(QStringLiteral("create table tk_i (RNo serial primary key, TKType varchar(10), "
                                "TKNo varchar(30), TKRemark varchar(100), unique (TKType, TKNo))"));
        // A store's code is made before a server starts, so that the server has read it.
        code();
    }
    static void TearDownTestSuite() {
        if (!s_db.isEmpty()) testsupport::dropPgDatabase(s_pg, s_db);
        s_db.clear();
    }
    // A server of this suite's database with the given settings (by environment variable).
    void start(testsupport::HqServerProcess& server, const QMap<QString, QString>& env = {}) {
        testsupport::HqServerOptions options;
        options.env = env;
        ASSERT_TRUE(server.start(s_pg, s_db, options)) << server.error().toStdString();
    }

public:
    // A store's own code on this suite's database.
    static QString code(const QString& store = QStringLiteral("S001")) {
        return testsupport::storeCode(s_pg, s_db, store);
    }

    static inline testsupport::PgServer s_pg;
    static inline QString s_db;
};

TEST_F(HqLimitsTest, AnswersTooLargeAreCutWithoutHoldingThem) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    testsupport::HqServerProcess server;
    // The fifth waits for the four before it, however long they take here.
    start(server, {{QStringLiteral("QHQ_POLICY_FUNCTIONS"), QStringLiteral("*")},
                   {QStringLiteral("QHQ_MAX_WAIT_SEC"), QStringLiteral("0")}});
    // Ten rows of 100 MB each, four stores at once and a fifth as a change: each would need
    // about a gigabyte if held, against the 4 MiB an answer may carry.
    const QByteArray huge = "select lpad('x', 100000000, 'x') as big from generate_series(1, 10)";
    std::vector<std::unique_ptr<Store>> stores;
    for (const char* command : {"SELECT", "SELECT", "SELECT", "SELECT", "SERVER"}) {
        stores.push_back(std::make_unique<Store>(server.port()));
        ASSERT_EQ(stores.back()->greet(code()), QByteArray("TCPCNT00"));
        stores.back()->command(command, huge);
    }
    for (auto& store : stores) {
        const QByteArray answer = store->next(60000);
        EXPECT_EQ(answer.mid(10, 2), QByteArray("01"));
        EXPECT_EQ(CodePage::decode(answer.mid(18)), QStringLiteral("查詢結果超過訊框上限"));
        // The store is still served.
        store->command("SELECT", "select 'ok' as r");
        EXPECT_EQ(store->next(), QByteArray("QHQ SELECT00000001r;ok"));
    }
    // An answer that fits is whole, up to the limit itself.
    Store fits(server.port());
    ASSERT_EQ(fits.greet(code()), QByteArray("TCPCNT00"));
    fits.command("SELECT", "select lpad('y', 4194300, 'y') as y");
    EXPECT_EQ(fits.next().size(), 18 + 2 + 4194300);
    // Holding one of those rows alone would be 100 MB.
    EXPECT_LT(peakMiB(server.pid()), 64);
}

TEST_F(HqLimitsTest, FramesWaitingBehindSlowStatementsShareOneBudget) {
    QV_REQUIRE_PG(pg);
    Database db(pg, s_db);
    db.run(QStringLiteral("insert into tk_i (TKType, TKNo) values ('M', 'M1'), ('M', 'M2')"));
    code(QStringLiteral("S002"));
    testsupport::HqServerProcess server;
    start(server, {{QStringLiteral("QHQ_MAX_FRAME_BYTES"), QString::number(1 << 20)},
                   {QStringLiteral("QHQ_MAX_BUFFERED_BYTES"), QString::number(8 << 20)},
                   {QStringLiteral("QHQ_DB_WORKERS"), QStringLiteral("4")},
                   {QStringLiteral("QHQ_MAX_WAIT_SEC"), QStringLiteral("0")}});
    // The row these stores change is held elsewhere, so their changes wait at the database
    // while they send frame after frame behind them.
    Database holder(pg, s_db);
    holder.run(QStringLiteral("begin"));
    holder.run(QStringLiteral("select 1 from tk_i where tkno = 'M1' for update"));
    constexpr int kWaiting = 10, kFramesEach = 14;
    const QByteArray filler((1 << 20) - 64, 'f');
    std::vector<std::unique_ptr<Store>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<Store>(server.port()));
        ASSERT_EQ(waiting.back()->greet(code()), QByteArray("TCPCNT00"));
        waiting.back()->command("SERVER", "update tk_i set tkremark = 'w' where tkno = 'M1'");
        for (int f = 0; f < kFramesEach; ++f) waiting.back()->command("NOSUCH", filler);
    }
    ASSERT_TRUE(awaitUntil([&] {
        return server.log().contains(QStringLiteral("reading paused")) ||
               std::all_of(waiting.begin(), waiting.end(),
                           [](const auto& s) { return s->allWritten(); });
    }));

    // Meanwhile another store is served at once: the first holds no more than its share of
    // the database connections.
    Store other(server.port(), QStringLiteral("127.0.0.2"));
    ASSERT_EQ(other.greet(code(QStringLiteral("S002"))), QByteArray("TCPCNT00"));
    other.command("SERVER", "update tk_i set tkremark = 'other' where tkno = 'M2'");
    EXPECT_EQ(other.next(), QByteArray("QHQ SERVER00000001"));

    // Once the row is free every frame is answered, in order.
    holder.run(QStringLiteral("commit"));
    for (auto& s : waiting) {
        EXPECT_EQ(s->next(30000).left(12), QByteArray("QHQ SERVER00"));
        for (int f = 0; f < kFramesEach; ++f) ASSERT_EQ(s->next(30000).mid(4, 8), "ERROR 03");
    }
    EXPECT_TRUE(server.log().contains(QStringLiteral("reading resumed")));
    // 140 MiB of frames were sent; the server took them 8 MiB at a time.
    EXPECT_LT(peakMiB(server.pid()), 80);
}

// The three floods that once took the server far past its budget, scaled down: frames queued
// behind statements waiting at the database (with two budgets), and queries whose answers
// their stores never read. The server may hold its budget, one frame or answer past it (the
// one overdraft), and what its database connections take beyond the answers handed over
// (each at most twice max_frame_bytes plus 1 MiB); 8 MiB more are left for the program's own
// allocations under load. The unread answers are 8 MB each, more than the kernel's buffers
// (4 MiB at most) take off the server's hands.
TEST_F(HqLimitsTest, EachFloodStaysWithinTheBudget) {
    QV_REQUIRE_PG(pg);
    Database db(pg, s_db);
    db.run(QStringLiteral("insert into tk_i (TKType, TKNo) values ('F', 'F1')"));
    struct Case {
        const char* name;
        qint64 frameMiB, budgetMiB, workers;
        bool unreadAnswers;  // else frames behind a waiting statement
    };
    const Case cases[] = {
        {"frames behind waiting statements", 1, 4, 4, false},
        {"the same with a budget of 2 MiB", 1, 2, 4, false},
        {"answers never read", 8, 16, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HqServerProcess server;
        start(server,
              {{QStringLiteral("QHQ_MAX_FRAME_BYTES"), QString::number(c.frameMiB << 20)},
               {QStringLiteral("QHQ_MAX_BUFFERED_BYTES"), QString::number(c.budgetMiB << 20)},
               {QStringLiteral("QHQ_DB_WORKERS"), QString::number(c.workers)},
               {QStringLiteral("QHQ_DB_WORKERS_PER_ADDRESS"), QString::number(c.workers)},
               {QStringLiteral("QHQ_MAX_CONNECTIONS_PER_STORE"), QStringLiteral("100")},
               {QStringLiteral("QHQ_MAX_WAIT_SEC"), QString::number(c.unreadAnswers ? 2 : 0)}});
        {
            Store warm(server.port());
            ASSERT_EQ(warm.greet(code()), QByteArray("TCPCNT00"));
            warm.command("SELECT", "select 1 as n");
            ASSERT_EQ(warm.next(), QByteArray("QHQ SELECT00000001n;1"));
        }
        const qint64 base = peakMiB(server.pid());
        const qint64 bound = base + c.budgetMiB + c.frameMiB + c.workers * (2 * c.frameMiB + 1) + 8;

        std::vector<std::unique_ptr<Store>> flood;
        if (c.unreadAnswers) {
            constexpr int kLinks = 20;
            for (int i = 0; i < kLinks; ++i) {
                flood.push_back(
                    std::make_unique<Store>(server.port(), QStringLiteral("127.0.0.1"), 4096));
                ASSERT_EQ(flood.back()->greet(code()), QByteArray("TCPCNT00"));
                flood.back()->command("SELECT", "select lpad('x', 8000000, 'x') as big");
            }
            // Every query runs, or waits for room until it is answered busy.
            EXPECT_TRUE(awaitUntil(
                [&] {
                    const QString log = server.log();
                    return log.count(QStringLiteral("SELECT ok")) +
                               log.count(QStringLiteral("answered busy")) >=
                           kLinks;
                },
                30000));
        } else {
            Database holder(pg, s_db);
            holder.run(QStringLiteral("begin"));
            holder.run(QStringLiteral("select 1 from tk_i where tkno = 'F1' for update"));
            constexpr int kLinks = 10, kFramesEach = 8;
            const QByteArray filler((c.frameMiB << 20) - 64, 'f');
            for (int i = 0; i < kLinks; ++i) {
                flood.push_back(std::make_unique<Store>(server.port()));
                ASSERT_EQ(flood.back()->greet(code()), QByteArray("TCPCNT00"));
                flood.back()->command("SERVER", "update tk_i set tkremark = 'f' where tkno = 'F1'");
                for (int f = 0; f < kFramesEach; ++f) flood.back()->command("NOSUCH", filler);
            }
            // Sent as far as the server takes them.
            awaitUntil(
                [&] {
                    return std::all_of(flood.begin(), flood.end(),
                                       [](const auto& s) { return s->allWritten(); });
                },
                3000);
            const qint64 peak = peakMiB(server.pid());
            holder.run(QStringLiteral("commit"));
            // Nothing lost on the way: every frame is answered, in order.
            for (auto& s : flood) {
                EXPECT_EQ(s->next(30000).left(12), QByteArray("QHQ SERVER00"));
                for (int f = 0; f < kFramesEach; ++f)
                    ASSERT_EQ(s->next(30000).mid(4, 8), "ERROR 03");
            }
            EXPECT_LT(peak, bound) << "base " << base << " MiB";
        }
        const qint64 peak = peakMiB(server.pid());
        EXPECT_LT(peak, bound) << "base " << base << " MiB";
        std::printf("%s: base %lld MiB, peak %lld MiB, bound %lld MiB\n", c.name, qlonglong(base),
                    qlonglong(peak), qlonglong(bound));
    }
}

TEST_F(HqLimitsTest, HalfFramesShareOneBudget) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    testsupport::HqServerProcess server;
    start(server, {{QStringLiteral("QHQ_MAX_FRAME_BYTES"), QString::number(2 << 20)},
                   {QStringLiteral("QHQ_MAX_BUFFERED_BYTES"), QString::number(8 << 20)},
                   {QStringLiteral("QHQ_IDLE_TIMEOUT_SEC"), QStringLiteral("2")},
                   {QStringLiteral("QHQ_MAX_CONNECTIONS_PER_STORE"), QStringLiteral("200")}});
    // A hundred stores send a megabyte of a frame each and stop there.
    constexpr int kHalves = 100;
    std::vector<std::unique_ptr<Store>> halves;
    for (int i = 0; i < kHalves; ++i) {
        halves.push_back(std::make_unique<Store>(server.port()));
        ASSERT_EQ(halves.back()->greet(code()), QByteArray("TCPCNT00"));
        halves.back()->send(QByteArray("QHQ SERVER00") + QByteArray(1 << 20, 'h'));
    }
    // A store with a small change is served all the same.
    Store small(server.port());
    ASSERT_EQ(small.greet(code()), QByteArray("TCPCNT00"));
    small.command("SELECT", "select 1 as n");
    EXPECT_EQ(small.next(), QByteArray("QHQ SELECT00000001n;1"));
    // They are closed when idle, and held no more than the budget until then.
    EXPECT_TRUE(awaitUntil(
        [&] { return server.log().count(QStringLiteral("idle for 2 s, closed")) >= kHalves; }));
    // 100 MiB were sent.
    EXPECT_LT(peakMiB(server.pid()), 64);
}

// Slow statements from more addresses than there are database connections: a store's change
// that found no connection within max_wait_sec is answered busy (a status its outbox takes as
// "try later"), not kept waiting behind every slow statement, and is not applied.
TEST_F(HqLimitsTest, AStatementThatWaitsTooLongIsAnsweredBusy) {
    QV_REQUIRE_PG(pg);
    Database db(pg, s_db);
    db.run(QStringLiteral("insert into tk_i (TKType, TKNo) values ('H', 'H1')"));
    // Stores of their own: turns and shares go by store.
    code(QStringLiteral("H1"));
    for (int i = 1; i <= 8; ++i) code(QStringLiteral("F%1").arg(i));
    for (int i = 1; i <= 4; ++i) code(QStringLiteral("W%1").arg(i));
    testsupport::HqServerProcess server;
    QMap<QString, QString> env = testsupport::openPolicy();
    env.insert(QStringLiteral("QHQ_DB_WORKERS"), QStringLiteral("4"));
    env.insert(QStringLiteral("QHQ_MAX_WAIT_SEC"), QStringLiteral("1"));
    env.insert(QStringLiteral("QHQ_SHUTDOWN_WAIT_SEC"), QStringLiteral("0"));
    start(server, env);
    {
        // The four database connections open first, so that the flood finds them ready.
        std::vector<std::unique_ptr<Store>> warm;
        for (int i = 1; i <= 4; ++i) {
            warm.push_back(
                std::make_unique<Store>(server.port(), QStringLiteral("127.0.4.%1").arg(i)));
            ASSERT_EQ(warm.back()->greet(code(QStringLiteral("W%1").arg(i))),
                      QByteArray("TCPCNT00"));
            warm.back()->command("SELECT", "select pg_sleep(0.5) as s");
        }
        for (auto& s : warm) ASSERT_EQ(s->next().mid(4, 8), QByteArray("SELECT00"));
    }
    std::vector<std::unique_ptr<Store>> flood;
    for (int i = 1; i <= 8; ++i) {
        flood.push_back(
            std::make_unique<Store>(server.port(), QStringLiteral("127.0.3.%1").arg(i)));
        ASSERT_EQ(flood.back()->greet(code(QStringLiteral("F%1").arg(i))), QByteArray("TCPCNT00"));
        flood.back()->command("SELECT", "select pg_sleep(60) as s");
    }
    // Four hold the connections; the other four are told they waited too long.
    ASSERT_TRUE(awaitUntil([&] { return server.log().count(QStringLiteral("answered busy")) >= 4; },
                           15000));
    int busy = 0;
    for (auto& s : flood) {
        const QByteArray answer = s->next(500);
        if (answer.isEmpty()) continue;
        EXPECT_EQ(answer.mid(4, 8), QByteArray("SELECT05"));
        ++busy;
    }
    EXPECT_EQ(busy, 4);

    Store honest(server.port(), QStringLiteral("127.0.0.2"));
    ASSERT_EQ(honest.greet(code(QStringLiteral("H1"))), QByteArray("TCPCNT00"));
    QElapsedTimer t;
    t.start();
    honest.command("SERVER", "update tk_i set tkremark = 'honest' where tkno = 'H1'");
    const QByteArray answer = honest.next(15000);
    EXPECT_EQ(answer.mid(4, 8), QByteArray("SERVER05"));
    EXPECT_EQ(CodePage::decode(answer.mid(18)),
              QStringLiteral("總部資料庫忙碌，指令未執行，請稍後再送"));
    EXPECT_LT(t.elapsed(), 10000);  // not after the 60 s statements ahead of it
    EXPECT_EQ(db.run(QStringLiteral("select coalesce(tkremark, '-') from tk_i where tkno = 'H1'")),
              QStringLiteral("-"));
    EXPECT_TRUE(server.log().contains(QStringLiteral("answered busy")));
}

// The lockdown guards the shared code only: a store's own code is far too long to guess, and
// refusing it from an address not seen before (after a restart, every address) would let a few
// wrong greetings keep every store out.
TEST_F(HqLimitsTest, GuessingFromManyAddressesLocksOutTheSharedCodeOnly) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    const QString shared = QStringLiteral("shared-Code-7741");
    testsupport::HqServerProcess server;
    start(server, {{QStringLiteral("QHQ_FAILURES_BEFORE_LOCKDOWN"), QStringLiteral("5")},
                   {QStringLiteral("QHQ_BLOCK_SEC"), QStringLiteral("60")},
                   {QStringLiteral("QHQ_SHARED_CODE"), shared}});
    Store known(server.port(), QStringLiteral("127.0.0.2"));
    ASSERT_EQ(known.greet(shared), QByteArray("TCPCNT00"));
    // One wrong guess from each of five addresses: no address is blocked on its own.
    for (int i = 1; i <= 5; ++i) {
        Store guess(server.port(), QStringLiteral("127.0.1.%1").arg(i));
        EXPECT_EQ(guess.greet(QStringLiteral("%1").arg(1000 + i)), QByteArray("TCPCNT09"));
    }
    EXPECT_TRUE(
        server.log().contains(QStringLiteral("5 failed greetings from all addresses within 60 s")));
    // Now an address that never greeted is refused even with the right shared code...
    Store stranger(server.port(), QStringLiteral("127.0.1.6"));
    EXPECT_EQ(stranger.greet(shared), QByteArray("TCPCNT09"));
    // ...while an address that greeted before still gets in with it,
    Store again(server.port(), QStringLiteral("127.0.0.2"));
    EXPECT_EQ(again.greet(shared), QByteArray("TCPCNT00"));
    // and a store with its own code gets in from any address.
    Store own(server.port(), QStringLiteral("127.0.1.7"));
    EXPECT_EQ(own.greet(code()), QByteArray("TCPCNT00"));
}

TEST_F(HqLimitsTest, ConfigurationValuesAreTakenVerbatim) {
    QV_REQUIRE_PG(pg);
    (void)pg;
    struct Case {
        const char* name;
        QByteArray line;    // in [server]
        QString code;       // the code a store must send
        QString truncated;  // what a reader cutting at ";" or blanks would have made of it
    };
    const Case cases[] = {
        {"semicolon and hash", "shared_code = Kx9;Qm#7/z", QStringLiteral("Kx9;Qm#7/z"),
         QStringLiteral("Kx9")},
        {"quoted, blanks kept", "shared_code = \"  two words; \"", QStringLiteral("  two words; "),
         QStringLiteral("two words")},
        {"the old name", "access_code = Kx9;Qm#7/z", QStringLiteral("Kx9;Qm#7/z"),
         QStringLiteral("Kx9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("qhq-server.conf"));
        testsupport::writeBytes(
            path, "; comment\n[server]\n" + c.line + "\nallow = \"127.0.0.0/8, 10.0.0.0/8\"\n");
        testsupport::HqServerProcess server;
        testsupport::HqServerOptions options;
        options.env.insert(QStringLiteral("QHQ_CONFIG"), path);
        ASSERT_TRUE(server.start(s_pg, s_db, options)) << server.error().toStdString();
        Store cut(server.port(), QStringLiteral("127.0.0.3"));
        EXPECT_EQ(cut.greet(c.truncated), QByteArray("TCPCNT09"));
        Store whole(server.port(), QStringLiteral("127.0.0.4"));
        EXPECT_EQ(whole.greet(c.code), QByteArray("TCPCNT00"));
    }
}

TEST_F(HqLimitsTest, TheBuiltInCodeIsRefusedOnANetworkAddress) {
    const QStringList anyV4{QStringLiteral("--listen"), QStringLiteral("0.0.0.0")};
    // An address no interface here has: a code accepted there gets as far as listening, which
    // fails (exit 1), without the test opening a port to the network.
    const QStringList unassigned{QStringLiteral("--listen"), QStringLiteral("192.0.2.1")};
    struct Case {
        const char* name;
        QStringList args;
        QString code;  // empty: none set
        int exitCode;  // 0: it starts
        const char* says;
    };
    const Case cases[] = {
        // Without a shared code only the stores' own codes get in: fine on any address.
        {"no shared code", unassigned, {}, 1, "cannot listen"},
        {"all interfaces, code set to it", anyV4, QStringLiteral("6093"), 2,
         "built-in access code"},
        {"the built-in code with a blank", anyV4, QStringLiteral("6093 "), 2,
         "built-in access code"},
        {"the built-in code between blanks", anyV4, QStringLiteral(" 6093\t"), 2,
         "built-in access code"},
        {"IPv6 any",
         {QStringLiteral("--listen"), QStringLiteral("::")},
         QStringLiteral("6093"),
         2,
         "built-in access code"},
        {"a four-digit code", anyV4, QStringLiteral("4711"), 2, "at least 16"},
        {"15 characters and blanks", anyV4, QStringLiteral("  0123456789abcde  "), 2,
         "at least 16"},
        {"16 characters", unassigned, QStringLiteral("0123456789abcdef"), 1, "cannot listen"},
        {"loopback", {QStringLiteral("--listen"), QStringLiteral("127.0.0.1")}, {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess server;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& key : env.keys())
            if (key.startsWith(QLatin1String("QHQ_"))) env.remove(key);
        if (!c.code.isEmpty()) env.insert(QStringLiteral("QHQ_ACCESS_CODE"), c.code);
        env.insert(QStringLiteral("QHQ_CONFIG"), QStringLiteral("/dev/null"));
        server.setProcessEnvironment(env);
        server.start(testsupport::HqServerProcess::executable(),
                     c.args + QStringList{QStringLiteral("--port"), QStringLiteral("0")});
        ASSERT_TRUE(server.waitForStarted(10000));
        if (c.exitCode == 0) {
            ASSERT_TRUE(server.waitForReadyRead(10000));
            EXPECT_TRUE(server.readLine().startsWith("listening 127.0.0.1 "));
            server.terminate();
            server.waitForFinished(10000);
            continue;
        }
        ASSERT_TRUE(server.waitForFinished(10000));
        EXPECT_EQ(server.exitCode(), c.exitCode);
        const QString error = QString::fromUtf8(server.readAllStandardError());
        EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error.toStdString();
        if (c.exitCode == 2) {
            EXPECT_TRUE(error.contains(QStringLiteral("server/access_code")))
                << error.toStdString();
            EXPECT_TRUE(error.contains(QStringLiteral("server/shared_code")))
                << error.toStdString();
            EXPECT_FALSE(error.contains(c.code.trimmed()));
        }
        EXPECT_TRUE(server.readAllStandardOutput().isEmpty());
    }
}

// One forwarded change as a store makes it, on a fresh connection with blocking calls (for
// threads): the first frame after the statement is its answer, as the store's link takes it.
QByteArray forward(quint16 port, const QByteArray& sql) {
    return testsupport::blockingExchange(port, INADDR_LOOPBACK, "QHQ SERVER00" + sql, 20,
                                         HqLimitsTest::code().toUtf8());
}

TEST_F(HqLimitsTest, StoppingOneOfTwoInstancesLosesNoAnsweredChange) {
    QV_REQUIRE_PG(pg);
    Database db(pg, s_db);
    constexpr int kStores = 8, kEach = 40;
    db.run(QStringLiteral("insert into tk_i (TKType, TKNo) select 'T', 'T' || g from "
                          "generate_series(0, %1) g")
               .arg(kStores * kEach - 1));
    testsupport::HqServerProcess first, second;
    start(first);
    start(second);
    const quint16 ports[2] = {first.port(), second.port()};
    // As behind a balancer: stores alternate between the instances, and one that gets no
    // success from the first it tries goes to the other.
    std::atomic<int> answered{0};
    std::vector<std::vector<bool>> done(kStores, std::vector<bool>(kEach));
    std::vector<std::thread> stores;
    for (int s = 0; s < kStores; ++s) {
        stores.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                const int n = s * kEach + i;
                const QByteArray sql =
                    QByteArray("update tk_i set tkremark = 'done' where tkno = 'T") +
                    QByteArray::number(n) + "'";
                for (int attempt = 0; attempt < 4 && !done[s][i]; ++attempt) {
                    const QByteArray answer = forward(ports[(n + attempt) % 2], sql);
                    done[s][i] = answer.mid(10, 2) == "00";
                }
                ++answered;
                answered.notify_all();
            }
        });
    }
    // Stopped while the stores are in full swing.
    for (int n = answered; n < kStores * kEach / 4; n = answered) answered.wait(n);
    first.terminate();
    for (std::thread& t : stores) t.join();
    EXPECT_EQ(first.stop(), 0);

    int succeeded = 0;
    for (int s = 0; s < kStores; ++s) {
        for (int i = 0; i < kEach; ++i) {
            if (!done[s][i]) continue;
            ++succeeded;
            const QString tkno = QStringLiteral("T%1").arg(s * kEach + i);
            EXPECT_EQ(db.run(QStringLiteral("select coalesce(tkremark, '-') from tk_i where tkno "
                                            "= '%1'")
                                 .arg(tkno)),
                      QStringLiteral("done"))
                << tkno.toStdString() << " was answered 00";
        }
    }
    // With the other instance there, every change got through.
    EXPECT_EQ(succeeded, kStores * kEach);
}

TEST_F(HqLimitsTest, TheClosingNoticeIsNeverTakenForASuccess) {
    QV_REQUIRE_PG(pg);
    Database db(pg, s_db);
    db.run(QStringLiteral("insert into tk_i (TKType, TKNo) values ('C', 'C1')"));
    testsupport::HqServerProcess server;
    start(server);
    Store store(server.port());
    ASSERT_EQ(store.greet(code()), QByteArray("TCPCNT00"));
    server.terminate();
    ASSERT_TRUE(awaitUntil([&] { return server.log().contains(QStringLiteral("stopped")); }));
    // The store's change crossed the closing notice: the first frame it reads after sending
    // is the notice, which must not say "00".
    store.command("SERVER", "update tk_i set tkremark = 'late' where tkno = 'C1'");
    const QByteArray notice = store.next();
    EXPECT_EQ(notice.mid(4, 6), QByteArray("TCPCLS"));
    EXPECT_NE(notice.mid(10, 2), QByteArray("00"));
    EXPECT_EQ(db.run(QStringLiteral("select coalesce(tkremark, '-') from tk_i where tkno = 'C1'")),
              QStringLiteral("-"));
}

}  // namespace
