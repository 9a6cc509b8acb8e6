// Helpers for the socket, server and thread tests: platform threads running lambdas, and
// connected loopback sockets on ports the system chooses.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/net/socket.h"
#include "platform/text/errors.h"
#include "platform/net/net.h"
#include "platform/kernel/sync.h"
#include "testsupport/threads.h"

namespace nettest {

using testsupport::Spawn;

inline bool Joined(HANDLE thread, DWORD ms = 30000) {
    bool ok = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ok;
}

// Real elapsed time, for the few bounds on real latency (kept generous).
using testsupport::Stopwatch;

inline sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int LocalPort(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    winsock::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A TCP listener on a port the system chooses.
inline SOCKET Listener() {
    SOCKET l = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    winsock::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    winsock::listen(l, 16);
    return l;
}

// A connected pair: a TSocket client that connected by name, and the plain accepted handle.
struct Pair {
    std::unique_ptr<TSocket> client;
    SOCKET peer = INVALID_SOCKET;

    explicit Pair(TSocketType type = TCPSocket) {
        client = std::make_unique<TSocket>(INVALID_SOCKET);
        if (type == TCPSocket) {
            SOCKET l = Listener();
            EXPECT_EQ(client->Connect(L"localhost", LocalPort(l), TCPSocket), 0);
            peer = winsock::accept(l, nullptr, nullptr);
            closesocket(l);
        } else {
            peer = winsock::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = Loopback(0);
            winsock::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
            EXPECT_EQ(client->Connect(L"127.0.0.1", LocalPort(peer), UDPSocket), 0);
        }
    }
    ~Pair() {
        if (peer != INVALID_SOCKET) closesocket(peer);
    }
    int Send(const std::vector<unsigned char>& bytes) {
        return winsock::send(peer, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    }
    void ClosePeer() {
        closesocket(peer);
        peer = INVALID_SOCKET;
    }
};

inline std::vector<unsigned char> Bytes(const char* p, int n) {
    return std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(p) + (n < 0 ? 0 : n));
}

}  // namespace nettest
