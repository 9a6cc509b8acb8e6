// Loopback servers for the transmission tests and the server benchmark, on host sockets at free
// ports of 127.0.0.1 (the tests' BXP peer is the test suite's client in its peer-station mode;
// this in-process one serves the benchmark, which measures the station and not the peer):
//   TcpSink:  takes connections one after another and keeps what each one sent (until the
//             station closes it); Stop closes the listener, Start listens again on the same port.
//   BxpPeer:  a peer station's telnet port: takes framed BXP packets without a login and answers
//             each with Ack or Nak of its first opcode, or with nothing, as its script says for
//             the packet's number (from 0, over all connections); it keeps every packet with the
//             number of the connection that brought it.
// Both run on threads of their own, independent of the platform's clock.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "base/tests/fake_remote.h"

namespace servertest {

class LoopbackServer {
public:
    LoopbackServer() { Start(); }
    virtual ~LoopbackServer() { Stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool Start() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 8) != 0) return false;
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_running = true;
        m_thread = std::thread([this] { Loop(); });
        return true;
    }
    void Stop() {
        if (!m_running.exchange(false)) return;
        m_thread.join();
        ::close(m_fd);
    }
    int Connections() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_connections;
    }

    int port = 0;

protected:
    bool Running() const { return m_running; }
    // Serves one connection (its number from 1) until it ends or the server stops.
    virtual void Serve(int fd, int connection) = 0;
    std::mutex m_mu;

private:
    void Loop() {
        while (m_running) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            int n;
            {
                std::lock_guard<std::mutex> g(m_mu);
                n = ++m_connections;
            }
            Serve(c, n);
            ::close(c);
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    int m_connections = 0;
};

class TcpSink : public LoopbackServer {
public:
    ~TcpSink() override { Stop(); }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_received;
    }
    // The count of messages once it reaches n, or after 10 s: a message is recorded when its
    // connection closes, which can come after the sender has moved on.
    size_t WaitFor(size_t n) {
        for (int i = 0; i < 1000 && Received().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Received().size();
    }

protected:
    void Serve(int fd, int) override {
        std::string got;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) break;
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        std::lock_guard<std::mutex> g(m_mu);
        m_received.push_back(got);
    }

private:
    std::vector<std::string> m_received;
};

class BxpPeer : public LoopbackServer {
public:
    enum Answer { Ack, Nak, Silent };
    struct Packet {
        int connection;
        FakeRemoteService::Frame frame;
    };
    ~BxpPeer() override { Stop(); }

    void Script(int packet, Answer a) {
        std::lock_guard<std::mutex> g(m_mu);
        m_script[packet] = a;
    }
    std::vector<Packet> Packets() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_packets;
    }

protected:
    void Serve(int fd, int connection) override {
        std::vector<uint8_t> frame;
        bool inFrame = false;
        int tail = -1;  // CRC bytes still to come after DLE ETX
        uint8_t prev = 0;
        uint8_t buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready == 0 && Running()) continue;
            if (ready != 1) return;
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) return;
            for (ssize_t i = 0; i < r; ++i) {
                uint8_t b = buf[i];
                if (!inFrame) {
                    // Telnet offers and anything else between frames are passed over.
                    if (prev == 0x10 && b == 0x01) {
                        inFrame = true;
                        frame = {0x10, 0x01};
                        prev = 0;
                    } else {
                        prev = b;
                    }
                    continue;
                }
                frame.push_back(b);
                if (tail > 0) {
                    if (--tail == 0) {
                        inFrame = false;
                        tail = -1;
                        prev = 0;
                        Answer1(fd, connection, frame);
                    }
                    continue;
                }
                if (prev == 0x10 && b == 0x03) {
                    tail = 2;
                    b = 0;
                } else if (prev == 0x10 && b == 0x10) {
                    b = 0;  // an escaped DLE
                }
                prev = b;
            }
        }
    }

private:
    void Answer1(int fd, int connection, const std::vector<uint8_t>& bytes) {
        FakeRemoteService::Frame f;
        if (!FakeRemoteService::ParseFrame(bytes, f)) return;
        Answer a;
        {
            std::lock_guard<std::mutex> g(m_mu);
            const int n = static_cast<int>(m_packets.size());
            m_packets.push_back({connection, f});
            a = m_script.count(n) ? m_script[n] : Ack;
        }
        if (a == Silent) return;
        const uint8_t first = f.fields.empty() ? 0 : f.fields[0];
        const auto reply = FakeRemoteService::MakeFrame(f.src, "PEER", f.flagSeq,
                                                        FakeRemoteService::MakeField(a == Ack ? 0 : 1, {first}));
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::map<int, Answer> m_script;
    std::vector<Packet> m_packets;
};

// A port of 127.0.0.1 where nothing listens (connections are refused).
inline int ClosedPort() {
    TcpSink s;
    const int p = s.port;
    return p;
}

}  // namespace servertest
