// Forwarded changes per second through the link and qhq-server, each store greeting with its
// own code, against an earlier server (--baseline PATH, built by bench/run-hqlink; by default
// the last one with one shared code for all stores, greeted with it) and against a bare
// exchange of the same frames and the same update; then many stores at once against one server
// and against the earlier one, without and with a crowd of silent connections; then the same
// stores spread over two instances sharing the database, and over two of which one is stopped
// halfway. Beside them, one store's kept link in clear and encrypted (TLS, handshake once per
// link). Run with a PostgreSQL from scripts/lib.sh (qv_pg_start):
//   hqlink_bench [--full] [--baseline PATH] [--tls-only]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hqlink/tcplink.h"
#include "platform/uihost.h"
#include "tests/hqlink/hqserver_fixture.h"

namespace {

constexpr int kRows = 10000;

QSqlDatabase openDb(const testsupport::PgServer& pg, const QString& name) {
    return testsupport::openPgDatabase(pg, name, QUuid::createUuid().toString(QUuid::Id128));
}

void exec(QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.exec(sql)) throw std::runtime_error(q.lastError().text().toStdString());
}

QString updateSql(int i) {
    return QStringLiteral(
               "update tk_i set tkdateu = '2024/05/01' , ustoreid = 'S01' , TKRemark = '%1' , "
               "upddate = '2024/05/01 10:05:00' Where tktype = 'B'   and tkno = 'B%2'")
        .arg(i)
        .arg(i % kRows, 5, 10, QChar(u'0'));
}

// Blocking socket helpers for the bare exchange and the load clients. A store numbered `from`
// (1-254) connects from its own loopback address 127.0.1.<from>, as stores have addresses of
// their own.
int dial(quint16 port, int from = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from > 0) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | unsigned(from));
        ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const QByteArray& b) {
    qsizetype off = 0;
    while (off < b.size()) {
        const ssize_t n = ::send(fd, b.constData() + off, size_t(b.size() - off), MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += n;
    }
    return true;
}

QByteArray readFrame(int fd) {
    QByteArray out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        out.append(buf, n);
        const qsizetype p = out.indexOf('\x03');
        if (p >= 0) return out.left(p);
    }
}

// One forwarded change as a store does it, by hand: connect, greet with `code`, update, close.
bool bareChange(quint16 port, const QByteArray& frame, const QByteArray& code, int from = 0) {
    const int fd = dial(port, from);
    if (fd < 0) return false;
    bool ok = sendAll(fd, "QHQ TCPCNT00" + code + '\x03') && readFrame(fd).mid(10, 2) == "00" &&
              sendAll(fd, frame) && readFrame(fd).mid(10, 2) == "00";
    ::close(fd);
    return ok;
}

// The bare server: accepts, answers the greeting, runs the statement, answers; one thread,
// one database connection, none of our code.
class BareServer {
public:
    BareServer(const testsupport::PgServer& pg, const QString& dbName) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 128);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this, pg, dbName] { run(pg, dbName); });
    }
    ~BareServer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    quint16 port = 0;

private:
    void run(const testsupport::PgServer& pg, const QString& dbName) {
        QSqlDatabase db = openDb(pg, dbName);
        QSqlQuery q(db);
        while (!m_stop) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) break;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            for (;;) {
                const QByteArray f = readFrame(fd);
                if (f.isEmpty()) break;
                if (f.mid(4, 6) == "TCPCNT") {
                    sendAll(fd, QByteArray("QHQ TCPCNT00000000\x03"));
                } else {
                    const bool ok = q.exec(QString::fromUtf8(f.mid(12)));
                    sendAll(fd, QByteArray("QHQ SERVER") + (ok ? "00" : "01") + "000001\x03");
                }
            }
            ::close(fd);
        }
    }
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Connections that connect and never say a word; whichever the server closes is opened again
// at once, so the crowd stays as large as it can for the whole run.
class SilentCrowd {
public:
    SilentCrowd(quint16 port, int size) : m_port(port) {
        for (int i = 0; i < size; ++i) m_fds.push_back(dial(port));
        m_thread = std::thread([this] { run(); });
    }
    ~SilentCrowd() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }
    int reopened() const { return m_reopened; }

private:
    void run() {
        std::vector<pollfd> p(m_fds.size());
        while (!m_stop) {
            for (size_t i = 0; i < m_fds.size(); ++i) p[i] = {m_fds[i], POLLIN, 0};
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            for (size_t i = 0; i < m_fds.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[256];
                if (m_fds[i] >= 0 && ::recv(m_fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
                if (m_fds[i] >= 0) ::close(m_fds[i]);
                m_fds[i] = dial(m_port);
                ++m_reopened;
            }
        }
    }
    quint16 m_port;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_reopened{0};
    std::thread m_thread;
};

qint64 peakKiB(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// CPU time (user + system, ms) and voluntary context switches of all threads of a process:
// unlike rates, these hardly move when other work shares the machine.
struct ProcCost {
    double cpuMs = 0;
    qint64 switches = 0;
};

ProcCost procCost(qint64 pid) {
    ProcCost c;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (f.size() > 12)
            c.cpuMs = (f.at(11).toLongLong() + f.at(12).toLongLong()) * 1000.0 /
                      double(::sysconf(_SC_CLK_TCK));
    }
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(t + QStringLiteral("/status")));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                c.switches += line.mid(24).trimmed().toLongLong();
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool full = app.arguments().contains(QStringLiteral("--full"));
    const qsizetype b = app.arguments().indexOf(QStringLiteral("--baseline"));
    const QString baselinePath =
        b > 0 && b + 1 < app.arguments().size() ? app.arguments().at(b + 1) : QString();
    // A thousand silent connections and a hundred stores, each a descriptor here.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const auto pgOpt = testsupport::testPg();
    if (!pgOpt) {
        std::fprintf(stderr, "needs QV_PG_PORT (source scripts/lib.sh; qv_pg_start)\n");
        return 2;
    }
    const testsupport::PgServer pg = *pgOpt;
    const QString dbName = testsupport::createPgDatabase(pg, QStringLiteral("qv_hqbench"));
    {
        QSqlDatabase db = openDb(pg, dbName);
        exec(
            db,
            QStringLiteral(
                "create table tk_i (RNo serial primary key, CSNO varchar(20), TKBatch varchar(20), "
                "TKType varchar(10), TKNo varchar(30), TKPrice numeric(12,2), TKDateS date, "
                "TKDateU date, TKDateE date, CheckNo varchar(20), StoreID varchar(10), "
                "DelMark varchar(1), UStoreID varchar(10), EStoreID varchar(10), "
                "TKRemark varchar(100), FileDate timestamp, UpdDate timestamp, "
                "unique (TKType, TKNo))"));
        exec(db, QStringLiteral("insert into tk_i (TKType, TKNo) select 'B', 'B' || "
                                "lpad(g::text, 5, '0') from generate_series(0, %1) g")
                     .arg(kRows - 1));
    }
    HeadlessUiHost host;
    setUiHost(&host);

    // This server knows each store by its own code; the earlier one takes the shared "6093".
    const QByteArray sharedCode = "6093";
    const QByteArray storeCode = testsupport::storeCode(pg, dbName, QStringLiteral("S01")).toUtf8();
    testsupport::HqServerOptions own;
    own.defaultCodeStore = false;
    testsupport::HqServerProcess server;
    if (!server.start(pg, dbName, own)) {
        std::fprintf(stderr, "%s\n", qPrintable(server.error()));
        return 1;
    }
    BareServer bare(pg, dbName);
    // Today's server, the reference for the cost of the session reset and the statement check.
    testsupport::HqServerProcess baseline;
    if (!baselinePath.isEmpty()) {
        testsupport::HqServerOptions options;
        options.executable = baselinePath;
        if (!baseline.start(pg, dbName, options)) {
            std::fprintf(stderr, "baseline: %s\n", qPrintable(baseline.error()));
            return 1;
        }
    }
    const bool withBaseline = baseline.isRunning();

    const bool tlsOnly = app.arguments().contains(QStringLiteral("--tls-only"));
    if (!tlsOnly) {
        std::printf(
            "Forwarded changes, one store on loopback (connect, greeting, SERVER update, close)\n");
        std::printf("%8s %10s %10s %10s %10s %10s %10s %14s %12s\n", "changes", "link/s",
                    "before/s", "bare/s", "x before", "x bare", "ms/change", "bare->server/s",
                    "server us/chg");
    }
    QList<int> sizes{1000, 10000};
    if (full) sizes << 100000;
    // The three loops take turns in chunks, so that whatever else the machine does weighs on
    // all of them alike.
    constexpr int kChunk = 250;
    const auto measure = [&](int n, bool report) {
        TcpLink link;
        QElapsedTimer t;
        qint64 oursNs = 0, bareNs = 0, serverNs = 0, beforeNs = 0;
        double serverCpuMs = 0;
        qint64 serverSwitches = 0;
        int failed = 0;
        for (int from = 0; from < n; from += kChunk) {
            const int to = qMin(n, from + kChunk);
            t.start();
            gTCPAccessCode = QString::fromUtf8(storeCode);
            for (int i = from; i < to; ++i) {
                QString reply;
                if (!basSOCKET_Connect_TCPSrv(server.host(), server.portText(), {}, link) ||
                    !basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                           updateSql(i), reply, link))
                    ++failed;
                link.close();
            }
            oursNs += t.nsecsElapsed();
            if (withBaseline) {
                t.start();
                gTCPAccessCode = QString::fromUtf8(sharedCode);
                for (int i = from; i < to; ++i) {
                    QString reply;
                    if (!basSOCKET_Connect_TCPSrv(baseline.host(), baseline.portText(), {}, link) ||
                        !basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                               updateSql(i), reply, link))
                        ++failed;
                    link.close();
                }
                beforeNs += t.nsecsElapsed();
            }
            t.start();
            for (int i = from; i < to; ++i)
                if (!bareChange(bare.port,
                                QByteArray("QHQ SERVER00") + updateSql(i).toUtf8() + '\x03',
                                sharedCode))
                    ++failed;
            bareNs += t.nsecsElapsed();
            // The bare store against our server: splits the cost between the two sides.
            const ProcCost before = procCost(server.pid());
            t.start();
            for (int i = from; i < to; ++i)
                if (!bareChange(server.port(),
                                QByteArray("QHQ SERVER00") + updateSql(i).toUtf8() + '\x03',
                                storeCode))
                    ++failed;
            serverNs += t.nsecsElapsed();
            const ProcCost after = procCost(server.pid());
            serverCpuMs += after.cpuMs - before.cpuMs;
            serverSwitches += after.switches - before.switches;
        }
        if (!report) return;
        const double ours = n / (oursNs / 1e9);
        const double bareRate = n / (bareNs / 1e9);
        const double serverOnly = n / (serverNs / 1e9);
        const double before = withBaseline ? n / (beforeNs / 1e9) : 0;
        std::printf("%8d %10.0f %10.0f %10.0f %10.2f %10.2f %10.3f %14.0f %12.0f%s\n", n, ours,
                    before, bareRate, withBaseline ? ours / before : 0.0, ours / bareRate,
                    1000.0 / ours, serverOnly, serverCpuMs * 1000.0 / n,
                    failed ? "  FAILURES" : "");
        (void)serverSwitches;
        std::fflush(stdout);
    };
    // Warm both sides first: the server opens its database connection on first use, the bare
    // server before the run.
    if (!tlsOnly) {
        measure(500, false);
        for (int n : sizes) measure(n, true);
    }

    // One store's kept link (greeted once, then change after change), in clear against the
    // plain server and encrypted against one that requires TLS, and both with a fresh
    // connection per change (the handshake each time). The loops take turns in chunks.
    {
        // The loops above leave the code of whichever server went last.
        gTCPAccessCode = QString::fromUtf8(storeCode);
        QTemporaryDir pairDir;
        QProcess make;
        make.start(testsupport::HqServerProcess::executable(),
                   {QStringLiteral("tls-selfsigned"), pairDir.path()});
        make.waitForFinished(60000);
        const QString pin = QRegularExpression(QStringLiteral("TKQHQTLS\\): (\\S+)"))
                                .match(QString::fromUtf8(make.readAllStandardOutput()))
                                .captured(1);
        testsupport::HqServerProcess tlsServer;
        testsupport::HqServerOptions options;
        options.env.insert(QStringLiteral("QHQ_TLS_CERTIFICATE"),
                           pairDir.filePath(QStringLiteral("qhq-server.crt")));
        options.env.insert(QStringLiteral("QHQ_TLS_KEY"),
                           pairDir.filePath(QStringLiteral("qhq-server.key")));
        options.env.insert(QStringLiteral("QHQ_TLS_REQUIRED"), QStringLiteral("true"));
        // The same pair offered, not required: plain stores on a server that also speaks TLS.
        testsupport::HqServerProcess offerServer;
        testsupport::HqServerOptions offer = options;
        offer.env.insert(QStringLiteral("QHQ_TLS_REQUIRED"), QStringLiteral("false"));
        if (pin.isEmpty() || !tlsServer.start(pg, dbName, options) ||
            !offerServer.start(pg, dbName, offer)) {
            std::fprintf(stderr, "TLS server: %s%s\n", qPrintable(tlsServer.error()),
                         qPrintable(offerServer.error()));
            return 1;
        }
        std::printf(
            "\nOne store, kept link (greeted once) and a fresh connection per change: "
            "plain against TLS\n");
        std::printf("%8s %10s %10s %8s %13s %8s %12s %12s %8s\n", "changes", "kept/s", "kept TLS/s",
                    "x plain", "plain@offer/s", "x plain", "fresh/s", "fresh TLS/s", "x plain");
        const auto keptRun = [&](int n, bool report) {
            TcpLink plain, tls, offered;
            qint64 ns[5] = {};
            int failed = 0;
            QElapsedTimer t;
            gTCPTls.clear();
            if (!basSOCKET_Connect_TCPSrv(server.host(), server.portText(), {}, plain) ||
                !basSOCKET_Connect_TCPSrv(offerServer.host(), offerServer.portText(), {}, offered))
                ++failed;
            gTCPTls = pin;
            if (!basSOCKET_Connect_TCPSrv(tlsServer.host(), tlsServer.portText(), {}, tls))
                ++failed;
            const int fresh = qMax(1, n / 10);  // a connection each costs more: fewer of them
            for (int from = 0; from < n; from += kChunk) {
                const int to = qMin(n, from + kChunk);
                // Short turns, each link first in its turn as often as the others: the load of
                // a shared machine drifts within seconds.
                constexpr int kTurn = 25;
                for (int sub = from; sub < to; sub += kTurn) {
                    for (int kk = 0; kk < 3; ++kk) {
                        const int k = (kk + sub / kTurn) % 3;
                        TcpLink& link = k == 0 ? plain : k == 1 ? tls : offered;
                        t.start();
                        for (int i = sub; i < qMin(to, sub + kTurn); ++i) {
                            QString reply;
                            if (!basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "),
                                                       QStringLiteral("SERVER"), updateSql(i),
                                                       reply, link))
                                ++failed;
                        }
                        ns[k] += t.nsecsElapsed();
                    }
                }
                for (int k = 0; k < 2; ++k) {
                    testsupport::HqServerProcess& target = k == 0 ? server : tlsServer;
                    gTCPTls = k == 0 ? QString() : pin;
                    TcpLink link;
                    t.start();
                    for (int i = from / 10; i < qMin(fresh, to / 10); ++i) {
                        QString reply;
                        if (!basSOCKET_Connect_TCPSrv(target.host(), target.portText(), {}, link) ||
                            !basSOCKET_SEND_TCPCMD(QStringLiteral("QHQ "), QStringLiteral("SERVER"),
                                                   updateSql(i), reply, link))
                            ++failed;
                        link.close();
                    }
                    ns[3 + k] += t.nsecsElapsed();
                }
            }
            gTCPTls.clear();
            if (!report) return;
            const double keptPlain = n / (ns[0] / 1e9), keptTls = n / (ns[1] / 1e9);
            const double keptOffered = n / (ns[2] / 1e9);
            const double freshPlain = fresh / (ns[3] / 1e9), freshTls = fresh / (ns[4] / 1e9);
            std::printf("%8d %10.0f %10.0f %8.2f %13.0f %8.2f %12.0f %12.0f %8.2f%s\n", n,
                        keptPlain, keptTls, keptTls / keptPlain, keptOffered,
                        keptOffered / keptPlain, freshPlain, freshTls, freshTls / freshPlain,
                        failed ? "  FAILURES" : "");
            std::fflush(stdout);
        };
        keptRun(500, false);
        for (int n : sizes) keptRun(n, true);
        tlsServer.stop();
        offerServer.stop();
    }
    if (tlsOnly) {
        server.stop();
        baseline.stop();
        testsupport::dropPgDatabase(pg, dbName);
        return 0;
    }

    // Many stores at once, each from its own address: each inserts its own rows through fresh
    // connections. Against our server and the earlier one in turn, quiet and with a thousand
    // silent connections held open against the server under test all along; then spread over
    // two instances of ours, and over two of which the first is stopped a quarter of the way.
    constexpr int kClients = 100, kEach = 100;
    // Each of the hundred stores with its own code (this server; the earlier one: shared).
    std::vector<QByteArray> codes;
    for (int c = 0; c < kClients; ++c)
        codes.push_back(
            testsupport::storeCode(pg, dbName, QStringLiteral("S%1").arg(c, 3, 10, QChar(u'0')))
                .toUtf8());
    int totalFailures = 0;
    int run = 0;
    struct Load {
        double rate = 0;
        int answered = 0;  // answered 00
        int lost = 0;      // answered 00 yet not in the database
    };
    testsupport::HqServerProcess second;
    const auto load = [&](const char* what, QList<testsupport::HqServerProcess*> targets,
                          int crowdSize, bool stopFirst) {
        std::unique_ptr<SilentCrowd> crowd;
        if (crowdSize) crowd = std::make_unique<SilentCrowd>(targets.front()->port(), crowdSize);
        const QString type = QStringLiteral("L%1").arg(run++);
        std::vector<quint16> ports;
        for (auto* t : targets) ports.push_back(t->port());
        const bool earlier = targets.front() == &baseline;
        std::atomic<int> failures{0}, done{0};
        std::vector<std::vector<char>> ok(kClients, std::vector<char>(kEach, 0));
        QElapsedTimer t;
        t.start();
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                for (int i = 0; i < kEach; ++i) {
                    const QByteArray frame =
                        QStringLiteral(
                            "QHQ SERVER00insert into tk_i (TKType, TKNo, StoreID) values ('%3', "
                            "'%3-%1-%2', 'S%1')\x03")
                            .arg(c, 3, 10, QChar(u'0'))
                            .arg(i, 3, 10, QChar(u'0'))
                            .arg(type)
                            .toUtf8();
                    // Stores spread over the instances as a balancer would; one that gets no
                    // answer from its instance goes to the next.
                    for (size_t attempt = 0; attempt < 2 * ports.size() && !ok[c][i]; ++attempt)
                        ok[c][i] = bareChange(ports[(c + attempt) % ports.size()], frame,
                                              earlier ? sharedCode : codes[size_t(c)], c + 1);
                    if (!ok[c][i]) ++failures;
                    ++done;
                    done.notify_all();
                }
            });
        }
        if (stopFirst) {
            for (int n = done; n < kClients * kEach / 4; n = done) done.wait(n);
            targets.front()->terminate();
        }
        for (std::thread& th : clients) th.join();
        const double secs = t.nsecsElapsed() / 1e9;
        const int reopened = crowd ? crowd->reopened() : 0;
        crowd.reset();
        Load result;
        result.rate = kClients * kEach / secs;
        QSet<QString> present;
        {
            QSqlDatabase db = openDb(pg, dbName);
            QSqlQuery q(db);
            q.exec(QStringLiteral("select tkno from tk_i where tktype = '%1'").arg(type));
            while (q.next()) present.insert(q.value(0).toString());
        }
        for (int c = 0; c < kClients; ++c)
            for (int i = 0; i < kEach; ++i) {
                if (!ok[c][i]) continue;
                ++result.answered;
                if (!present.contains(QStringLiteral("%1-%2-%3")
                                          .arg(type)
                                          .arg(c, 3, 10, QChar(u'0'))
                                          .arg(i, 3, 10, QChar(u'0'))))
                    ++result.lost;
            }
        QStringList peaks;
        for (auto* target : targets) {
            const qint64 peak = target->isRunning() ? peakKiB(target->pid()) : -1;
            peaks << (peak < 0 ? QStringLiteral("stopped")
                               : QString::number(peak / 1024) + QStringLiteral(" MiB"));
        }
        std::printf("%-34s %6d %8.2f %9.0f %8d %8d %6d %6d   %s\n", what, crowdSize, secs,
                    result.rate, result.answered, int(present.size()), result.lost, reopened,
                    qPrintable(peaks.join(QStringLiteral(", "))));
        std::fflush(stdout);
        totalFailures += result.lost + (stopFirst ? 0 : failures.load());
        return result;
    };
    std::printf(
        "\nLoad: %d stores x %d inserts, fresh connection each, each store from its own "
        "address\n",
        kClients, kEach);
    std::printf("%-34s %6s %8s %9s %8s %8s %6s %6s   %s\n", "server", "silent", "s", "changes/s",
                "00", "rows", "lost", "reopen", "peak memory");
    // Each pair in both orders (ABBA), so that a machine whose load drifts weighs on both alike.
    const auto pair = [&](int crowd, double& ours, double& before) {
        const Load a = load("this server", {&server}, crowd, false);
        if (withBaseline) {
            before = load("earlier server", {&baseline}, crowd, false).rate;
            before = (before + load("earlier server", {&baseline}, crowd, false).rate) / 2;
        }
        ours = (a.rate + load("this server", {&server}, crowd, false).rate) / 2;
    };
    double quietRate = 0, quietBefore = 0, crowdRate = 0, crowdBefore = 0;
    pair(0, quietRate, quietBefore);
    pair(1000, crowdRate, crowdBefore);
    if (!second.start(pg, dbName, own)) {
        std::fprintf(stderr, "second instance: %s\n", qPrintable(second.error()));
        return 1;
    }
    const Load two = load("two instances", {&server, &second}, 0, false);
    const Load stopped = load("two, the first stopped at 25 %", {&second, &server}, 0, true);
    second.stop();
    server.stop();
    testsupport::dropPgDatabase(pg, dbName);
    std::printf("\nWith the silent crowd: x %.2f of the rate without it\n", crowdRate / quietRate);
    if (withBaseline)
        std::printf(
            "Against the earlier server (means of two runs each): x %.2f quiet, x %.2f "
            "with the crowd\n",
            quietRate / quietBefore, crowdRate / crowdBefore);
    std::printf(
        "Two instances: x %.2f of one; with one stopped halfway: %d answered 00, %d of "
        "them lost\n",
        two.rate / quietRate, stopped.answered, stopped.lost);
    baseline.stop();
    return totalFailures == 0 ? 0 : 1;
}
