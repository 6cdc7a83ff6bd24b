/*
 * Loopback TCP relay that forwards each accepted client to a fresh connection to the target port
 * and counts the client's turns. The constructor binds a kernel-chosen port, opens a self-pipe and
 * starts loop on its own thread. The destructor writes to the pipe to wake poll, joins the thread,
 * then closes the listener and the pipe. Only loop touches the connection pairs; m_turns is the
 * one value shared with the test thread, through the atomic.
 */
#include "tests/support/turnrelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void noDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const char* data, ssize_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // which would kill the test process.
        const ssize_t w = ::send(fd, data, size_t(n), MSG_NOSIGNAL);
        // Zero or an error counts as failure, and the caller then drops the whole pair.
        if (w <= 0) return false;
        data += w;
        n -= w;
    }
    return true;
}

}  // namespace

TurnRelay::TurnRelay(int targetPort) : m_target(targetPort) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port; getsockname then reads the chosen one back into
    // the same struct.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(m_stop) != 0)
        throw std::runtime_error("relay: cannot listen");
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { loop(); });
}

TurnRelay::~TurnRelay() {
    // The byte only serves to wake poll, and the loop stops on any event at the read end.
    if (m_stop[1] >= 0) (void)!::write(m_stop[1], "x", 1);
    if (m_thread.joinable()) m_thread.join();
    for (int fd : {m_listen, m_stop[0], m_stop[1]})
        if (fd >= 0) ::close(fd);
}

void TurnRelay::loop() {
    struct Pair {
        int client;
        int server;
        // Starts false, so the client's first send counts as a turn.
        bool clientSpokeLast = false;
    };
    std::vector<Pair> pairs;
    auto drop = [](Pair& p) {
        ::close(p.client);
        ::close(p.server);
        p.client = p.server = -1;
    };
    for (;;) {
        // Slots 0 and 1 hold the stop pipe and the listener, and pair k takes slot 2+2k for its
        // client and 3+2k for its server.
        std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        // Only pairs present before poll have slots; a pair accepted below is first served in the
        // next round.
        const size_t polled = pairs.size();
        // A failed poll, such as one interrupted by a signal, just rebuilds the set and polls
        // again.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            const int client = ::accept(m_listen, nullptr, nullptr);
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in to = loopback(m_target);
            // The upstream connect blocks; if it or accept fails, the client is closed at once, so
            // it sees its connection end.
            if (client >= 0 && server >= 0 &&
                ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                noDelay(client);
                noDelay(server);
                pairs.push_back({client, server});
            } else {
                if (client >= 0) ::close(client);
                if (server >= 0) ::close(server);
            }
        }
        char buf[65536];
        for (size_t k = 0; k < polled; ++k) {
            Pair& p = pairs[k];
            for (int side = 0; side < 2; ++side) {
                const pollfd& f = fds[2 + 2 * k + size_t(side)];
                // POLLHUP and POLLERR also lead to a recv so a closed side is noticed, and
                // p.client < 0 skips the server side of a pair dropped while reading its client
                // side.
                if (!(f.revents & (POLLIN | POLLHUP | POLLERR)) || p.client < 0) continue;
                const bool fromClient = side == 0;
                const ssize_t n = ::recv(f.fd, buf, sizeof buf, 0);
                if (n <= 0 || !sendAll(fromClient ? p.server : p.client, buf, n)) {
                    drop(p);
                    continue;
                }
                // Example: client, client, server, client counts 2, the first send and the one
                // after the server's answer.
                if (fromClient && !p.clientSpokeLast) ++m_turns;
                p.clientSpokeLast = fromClient;
            }
        }
        // Dropped pairs are erased only after the index loop, so k kept matching the fds slots
        // while it ran.
        std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
    // Pairs still open when the loop stops are closed here; the destructor closes only the
    // listener and the pipe.
    for (Pair& p : pairs)
        if (p.client >= 0) drop(p);
}

}  // namespace testsupport
