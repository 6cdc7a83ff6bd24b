#pragma once

#include <atomic>
#include <memory>
#include <thread>

namespace testsupport {

// A relay on loopback in front of a server port: what a client sends goes through it, and it
// counts the client's turns, each time the client sends after the server has answered (one
// exchange with the server). It runs on its own thread: the client's calls may block.
class TurnRelay {
public:
    explicit TurnRelay(int targetPort);
    ~TurnRelay();
    TurnRelay(const TurnRelay&) = delete;
    TurnRelay& operator=(const TurnRelay&) = delete;

    int port() const { return m_port; }
    int turns() const { return m_turns.load(); }
    void resetTurns() { m_turns = 0; }

private:
    void loop();

    int m_target;
    int m_listen = -1;
    int m_port = 0;
    int m_stop[2] = {-1, -1};
    std::atomic<int> m_turns{0};
    std::thread m_thread;
};

}  // namespace testsupport
