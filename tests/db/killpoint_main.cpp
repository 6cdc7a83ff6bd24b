// Store-like transactions in a process of their own, each with its session cut at a chosen
// point: the layer's connection goes through a relay in this process that reads PostgreSQL's
// messages and, once armed, ends the session after a given number of messages one way.
//
//   db_killpoint PORT DATABASE WARMUPS MODE KEY:POINT...
//
// POINT "cN" lets the server get the first N of the client's messages, "sN" lets the client
// get the first N of the server's; "n" cuts nothing and also reports how many went each way.
// MODE "close" closes the socket; "terminate" ends the backend with pg_terminate_backend from
// a connection of its own, the client getting the backend's farewell. Each transaction: BEGIN
// with a select that locks voucher KEY, then its update and its outbox entry with COMMIT;
// commitWith is tried even when the begin failed, as a careless caller would. Before each,
// WARMUPS transactions on KEY-warm (statements run as given the first time, prepared after).
// Prints per KEY "KEY begin 1|0", "KEY commit 1|0", "KEY cut 1|0", "KEY after 1|0" (a
// statement after it all) and for "n" "KEY messages C S" and "KEY first C S" (those of the
// first exchange).
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>
#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runerror.h"
#include "db/connection.h"
#include "db/transaction.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// One message of the protocol after the start-up: a type byte and a length that counts itself.
qsizetype messageSize(const std::string& buf) {
    if (buf.size() < 5) return -1;
    uint32_t len = 0;
    std::memcpy(&len, buf.data() + 1, 4);
    const size_t whole = 1 + size_t(ntohl(len));
    return buf.size() >= whole ? qsizetype(whole) : -1;
}

class CutRelay {
public:
    CutRelay(int serverPort, std::string database, std::string user, std::string password)
        : m_serverPort(serverPort),
          m_database(std::move(database)),
          m_user(std::move(user)),
          m_password(std::move(password)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 8) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::pipe(m_stop) != 0)
            throw std::runtime_error("relay: cannot listen");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { loop(); });
    }
    ~CutRelay() {
        (void)!::write(m_stop[1], "x", 1);
        m_thread.join();
        for (int fd : {m_listen, m_stop[0], m_stop[1]}) ::close(fd);
    }
    int port() const { return m_port; }

    // From now on the current session's messages are counted; `direction` 'c', 's' or 'n'.
    // Called while the client waits for nothing.
    void arm(char direction, int count, bool terminate, int backendPid) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = {direction, count, terminate, backendPid};
        m_armRequested = true;
        m_cut = false;
        m_seen[0] = 0;
        m_seen[1] = 0;
    }
    bool cut() const { return m_cut; }
    int clientMessages() const { return m_seen[0]; }
    int serverMessages() const { return m_seen[1]; }

private:
    struct Point {
        char direction = 'n';
        int count = 0;
        bool terminate = false;
        int pid = 0;
    };
    struct Pair {
        int client = -1;
        int server = -1;
        bool armed = false;
        Point point;
        std::string buf[2];  // [0] from the client, [1] from the server, not yet forwarded
    };

    void terminateBackend(int pid) {
        const std::string port = std::to_string(m_serverPort);
        const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
        const char* values[] = {"127.0.0.1", port.c_str(), m_database.c_str(), m_user.c_str(),
                                m_password.c_str(), nullptr};
        PGconn* c = PQconnectdbParams(keys, values, 0);
        // Not waited for here: its socket is read to its end below.
        // Only a session of this helper's own database: a process number read earlier may by
        // now belong to another test's session.
        const std::string sql = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                "pid = " + std::to_string(pid) +
                                " AND datname = current_database()";
        PQclear(PQexec(c, sql.c_str()));
        PQfinish(c);
    }

    // Ends the session: the server gets nothing more and is read to its end; the client gets
    // nothing more but, from a terminated backend, its last error.
    void finish(Pair& p, bool closeOnly) {
        m_cut = true;
        if (closeOnly) {
            ::close(p.client);
            ::shutdown(p.server, SHUT_WR);
        } else {
            terminateBackend(p.point.pid);
        }
        // The server's last words: with a terminated backend its farewell goes to the client.
        char b[65536];
        std::string rest;
        for (;;) {
            const ssize_t n = ::recv(p.server, b, sizeof b, 0);
            if (n <= 0) break;
            rest.append(b, size_t(n));
        }
        if (!closeOnly) {
            // Held answers are dropped; the error that ends the session is passed on.
            std::string held = p.buf[1] + rest;
            for (qsizetype size; (size = messageSize(held)) > 0; held.erase(0, size_t(size)))
                if (held[0] == 'E') sendAll(p.client, held.data(), size_t(size));
            ::close(p.client);
        }
        ::close(p.server);
        p.client = p.server = -1;
    }

    // Forwards the whole messages of one side, counting them, and cuts at the armed point.
    void pass(Pair& p, int side) {
        std::string& buf = p.buf[side];
        for (qsizetype size; p.client >= 0 && (size = messageSize(buf)) > 0;) {
            if (p.point.direction == (side == 0 ? 'c' : 's') && m_seen[side] == p.point.count) {
                finish(p, !p.point.terminate);
                return;
            }
            ++m_seen[side];
            if (!sendAll(side == 0 ? p.server : p.client, buf.data(), size_t(size))) return;
            buf.erase(0, size_t(size));
        }
    }

    void loop() {
        std::vector<Pair> pairs;
        for (;;) {
            std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (const Pair& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            const size_t polled = pairs.size();
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) break;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_armRequested && !pairs.empty()) {
                    pairs.back().armed = true;
                    pairs.back().point = m_armed;
                    m_armRequested = false;
                }
            }
            if (fds[1].revents & POLLIN) {
                Pair p;
                p.client = ::accept(m_listen, nullptr, nullptr);
                p.server = ::socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in to = loopback(m_serverPort);
                if (p.client >= 0 && p.server >= 0 &&
                    ::connect(p.server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                    int one = 1;
                    ::setsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    ::setsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    pairs.push_back(p);
                } else {
                    if (p.client >= 0) ::close(p.client);
                    if (p.server >= 0) ::close(p.server);
                }
            }
            char b[65536];
            for (size_t k = 0; k < polled; ++k) {
                Pair& p = pairs[k];
                for (int side = 0; side < 2; ++side) {
                    const pollfd& f = fds[2 + 2 * k + size_t(side)];
                    if (!(f.revents & (POLLIN | POLLHUP | POLLERR)) || p.client < 0) continue;
                    const ssize_t n = ::recv(f.fd, b, sizeof b, 0);
                    if (n <= 0) {
                        ::close(p.client);
                        ::close(p.server);
                        p.client = p.server = -1;
                        continue;
                    }
                    if (!p.armed) {
                        // Before the armed point (the start-up included) bytes go through.
                        if (!sendAll(side == 0 ? p.server : p.client, b, size_t(n))) {
                            ::close(p.client);
                            ::close(p.server);
                            p.client = p.server = -1;
                        }
                        continue;
                    }
                    p.buf[side].append(b, size_t(n));
                    pass(p, side);
                    // A cut session is not counted on; the next one goes through untouched.
                    if (p.client < 0) p.armed = false;
                }
            }
            std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
        }
        for (Pair& p : pairs) {
            ::close(p.client);
            ::close(p.server);
        }
    }

    int m_serverPort;
    std::string m_database;
    std::string m_user;
    std::string m_password;
    int m_listen = -1;
    int m_port = 0;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    bool m_armRequested = false;
    Point m_armed;
    std::atomic<bool> m_cut{false};
    std::atomic<int> m_seen[2] = {0, 0};
};

// The store-like transaction on voucher `key`; what the caller learnt.
struct Outcome {
    bool begun = false;
    bool committed = false;
};

Outcome redeem(Connection& cn, const QString& key, const std::function<void()>& begun = {}) {
    Outcome o;
    Transaction tx(cn);
    try {
        auto rs = tx.beginWith(QStringLiteral("select * from zz_voucher where no = '") + key +
                               QStringLiteral("' for update"));
        o.begun = !rs->eof();
    } catch (const RunError&) {
    }
    if (begun) begun();
    try {
        const QString update = QStringLiteral("update zz_voucher set n = n + 1 where no = '") +
                               key + u'\'';
        const auto results = tx.commitWith(
            {{update, {}, false, false},
             {QStringLiteral("insert into zz_outbox (no, statement) values (?, ?) returning seq"),
              {key, update},
              true,
              true}});
        o.committed = results.size() == 2 && !results[1].firstRow.isEmpty();
    } catch (const RunError&) {
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 6) return 2;
    const int port = std::atoi(argv[1]);
    const QString database = QString::fromLocal8Bit(argv[2]);
    const int warmups = std::atoi(argv[3]);
    const bool terminate = qstrcmp(argv[4], "terminate") == 0;
    // The server's login as the tests have it (scripts/test).
    const QString user = qEnvironmentVariable("QV_PG_USER", QStringLiteral("postgres"));
    const QString password = qEnvironmentVariable("QV_PG_PASSWORD");
    CutRelay relay(port, database.toStdString(), user.toStdString(), password.toStdString());
    Connection cn;
    if (!cn.open(QStringLiteral("DRIVER={PostgreSQL Unicode};DATABASE=%1;SERVER=127.0.0.1;"
                                "PORT=%2;UID=%3;PWD=%4")
                     .arg(database)
                     .arg(relay.port())
                     .arg(user, password),
                 5, 30)) {
        std::cout << "cannot open" << std::endl;
        return 1;
    }
    for (int a = 5; a < argc; ++a) {
        const QStringList point = QString::fromLocal8Bit(argv[a]).split(u':');
        if (point.size() != 2 || point[1].isEmpty()) return 2;
        const QString& key = point[0];
        const std::string k = key.toStdString();
        const char direction = char(point[1][0].unicode());
        const int count = point[1].mid(1).toInt();
        for (int i = 0; i < warmups; ++i) redeem(cn, key + QStringLiteral("-warm"));
        int pid = 0;
        try {
            pid = cn.query(QStringLiteral("select pg_backend_pid()"))->value(0).toInt();
        } catch (const RunError&) {
        }
        relay.arm(direction, count, terminate, pid);
        int firstClient = 0;
        int firstServer = 0;
        const Outcome o = redeem(cn, key, [&] {
            firstClient = relay.clientMessages();
            firstServer = relay.serverMessages();
        });
        const int clientMessages = relay.clientMessages();
        const int serverMessages = relay.serverMessages();
        bool after = false;
        try {
            after = cn.query(QStringLiteral("select count(*) from zz_voucher"))->value(0).toInt() > 0;
        } catch (const RunError&) {
        }
        std::cout << k << " begin " << o.begun << '\n'
                  << k << " commit " << o.committed << '\n'
                  << k << " cut " << relay.cut() << '\n'
                  << k << " after " << after << std::endl;
        if (direction == 'n')
            std::cout << k << " messages " << clientMessages << ' ' << serverMessages << '\n'
                      << k << " first " << firstClient << ' ' << firstServer << std::endl;
    }
    cn.close();
    return 0;
}
