#include "platform/net/net.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/board/boardconfig.h"
#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "sync_helpers.h"
#include "testsupport/ports.h"

namespace {

using Clock = std::chrono::steady_clock;

class OffsetEnv {
public:
    explicit OffsetEnv(const char* value) {
        if (value) setenv("ZAVO_PORT_OFFSET", value, 1);
        else unsetenv("ZAVO_PORT_OFFSET");
    }
    ~OffsetEnv() { unsetenv("ZAVO_PORT_OFFSET"); }
};

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

int LocalPort(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(winsock::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
}

// A listening socket on a port the system chooses.
SOCKET Listener(int port = 0) {
    SOCKET l = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(winsock::bind(l, Sa(a), sizeof a), 0) << WSAGetLastError();
    EXPECT_EQ(winsock::listen(l, 0x7FFFFFFF), 0);
    return l;
}

// A connected pair: client and accepted server side.
void Pair(SOCKET& client, SOCKET& server) {
    SOCKET l = Listener();
    client = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(LocalPort(l));
    ASSERT_EQ(winsock::connect(client, Sa(a), sizeof a), 0) << WSAGetLastError();
    server = winsock::accept(l, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    closesocket(l);
}

TEST(NetPorts, OffsetAppliesToWellKnownPortsOnly) {
    struct Case {
        const char* env;
        int offset;
    } envs[] = {{nullptr, 0},   {"10000", 10000}, {"1001", 1001},   {"12800", 12800},
                {"1000", 0},    {"12801", 0},     {"abc", 0},       {"10000x", 0},
                {"13000", 0},   {"65536", 0},     {"-10000", 0},    {"99999999999999999999", 0}};
    for (const auto& e : envs) {
        OffsetEnv env(e.env);
        EXPECT_EQ(StationPortOffset(), e.offset) << (e.env ? e.env : "unset");
        for (int p : {23, 24, 80, 502, 1023, 52732, 52733, 52734, 52735})
            EXPECT_EQ(StationPort(p), p + e.offset) << p;
        for (int p : {0, 21, 25, 5020, 8080, 52731, 52736, 65535}) EXPECT_EQ(StationPort(p), p) << p;
    }
}

// No offset the station takes moves a port past 65535 (where it would wrap round to a low
// port): the largest puts the last shifted port at 65535 exactly.
TEST(NetPorts, NoOffsetTakesAPortPast65535) {
    int highest = 0;
    for (int offset = 1001; offset <= 12800; ++offset) {
        OffsetEnv env(std::to_string(offset).c_str());
        for (int p : {23, 24, 80, 502, 1023, 52732, 52733, 52734, 52735}) highest = std::max(highest, StationPort(p));
    }
    EXPECT_EQ(65535, highest);
}

// On an offset whose ports nothing else holds (a station running beside the tests holds those of
// its own offset); a port taken after all fails the test at once.
TEST(NetPorts, ServerAndClientMeetAtTheShiftedPort) {
    const int offset = testsupport::ChooseFreePortOffset({52733, 52734});
    ASSERT_NE(offset, 0) << "no offset found under which ports 52733 and 52734 are free";
    OffsetEnv env(std::to_string(offset).c_str());
    SOCKET l = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in la = Loopback(52734);
    ASSERT_EQ(winsock::bind(l, Sa(la), sizeof la), 0)
        << "port " << 52734 + offset << " is taken by another program (error " << WSAGetLastError() << ")";
    ASSERT_EQ(winsock::listen(l, 4), 0);
    EXPECT_EQ(LocalPort(l), 52734 + offset);
    in_addr addr{};
    ASSERT_EQ(ResolveIPv4("localhost", addr), 0);
    SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(52734);
    a.sin_addr = addr;
    ASSERT_EQ(winsock::connect(c, Sa(a), sizeof a), 0) << WSAGetLastError();
    SOCKET s = winsock::accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(winsock::send(c, "hi", 2, 0), 2);
    char buf[4] = {};
    EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), 2);
    for (SOCKET x : {c, s, l}) closesocket(x);

    // Datagrams: the server's port is shifted on bind and on sendto; the reply goes to the
    // sender's own (unshifted) address.
    SOCKET u = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in ua = Loopback(52733);
    ASSERT_EQ(winsock::bind(u, Sa(ua), sizeof ua), 0)
        << "port " << 52733 + offset << " is taken by another program (error " << WSAGetLastError() << ")";
    EXPECT_EQ(LocalPort(u), 52733 + offset);
    SOCKET uc = winsock::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(winsock::sendto(uc, "ping", 4, 0, Sa(ua), sizeof ua), 4);
    sockaddr_in from{};
    int fromLen = sizeof from;
    EXPECT_EQ(winsock::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 4);
    EXPECT_EQ(ntohs(from.sin_port), LocalPort(uc));
    EXPECT_EQ(winsock::sendto(u, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fromLen), 4);
    EXPECT_EQ(winsock::recv(uc, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    closesocket(u);
    closesocket(uc);
}

TEST(NetNames, Resolution) {
    struct Case {
        std::string name;
        int result;
        const char* address;
    } cases[] = {
        {"localhost", 0, "127.0.0.1"},
        {"LocalHost", 0, "127.0.0.1"},
        {"127.0.0.1", 0, "127.0.0.1"},
        {"192.0.2.77", 0, "192.0.2.77"},
        {"255.255.255.255", 0, "255.255.255.255"},
        {"0.0.0.0", 0, "0.0.0.0"},
        // The classic forms besides the four decimal numbers.
        {"10.1", 0, "10.0.0.1"},
        {"010.0.0.1", 0, "8.0.0.1"},
        {"0x7f.0.0.1", 0, "127.0.0.1"},
        {"192.0.2.78 ", 0, "192.0.2.78"},
        {"", WSAHOST_NOT_FOUND, nullptr},
        {"no-such-host.invalid", WSAHOST_NOT_FOUND, nullptr},
        {std::string(256, 'a'), WSAHOST_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        in_addr a{};
        EXPECT_EQ(ResolveIPv4(c.name.c_str(), a), c.result) << c.name;
        if (c.address) {
            EXPECT_EQ(IPv4Text(a), c.address) << c.name;
        }
    }
    in_addr none{};
    EXPECT_EQ(ResolveIPv4(nullptr, none), WSAHOST_NOT_FOUND);
}

TEST(NetNames, StationAddressIsNotLoopback) {
    in_addr a{};
    if (!StationIPv4(a)) GTEST_SKIP() << "no network interface besides loopback";
    EXPECT_NE(ntohl(a.s_addr) >> 24, 127u);
    char name[256];
    EXPECT_EQ(winsock::gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_EQ(winsock::gethostname(name, 1), SOCKET_ERROR);
}

TEST(NetNames, PinnedAddressAndNameWin) {
    ASSERT_TRUE(BoardConfig::Set(L"Network", L"Address", L"198.51.100.7"));
    ASSERT_TRUE(BoardConfig::Set(L"Network", L"HostName", L"station-7"));
    in_addr a{};
    ASSERT_TRUE(StationIPv4(a));
    EXPECT_EQ(IPv4Text(a), "198.51.100.7");
    char name[64];
    ASSERT_EQ(winsock::gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, "station-7");
    EXPECT_EQ(winsock::gethostname(name, 9), SOCKET_ERROR);  // no room for the terminator
    // A pinned value that is no address is ignored.
    ASSERT_TRUE(BoardConfig::Set(L"Network", L"Address", L"not an address"));
    in_addr b{};
    if (StationIPv4(b)) {
        EXPECT_NE(IPv4Text(b), "198.51.100.7");
    }
}

TEST(NetOptions, WindowsNumbersAreTranslated) {
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    struct Case {
        int level, name, value;
    } ints[] = {
        {0xFFFF, 8, 1},      // keep-alive
        {0xFFFF, 4, 1},      // reuse address
        {0xFFFF, 0x20, 1},   // broadcast
        {6, 1, 1},           // no delay
        {0xFFFF, 8, 0},
    };
    for (const auto& c : ints) {
        int v = c.value;
        ASSERT_EQ(winsock::setsockopt(s, c.level, c.name, reinterpret_cast<char*>(&v), sizeof v), 0);
        int got = -1, len = sizeof got;
        ASSERT_EQ(winsock::getsockopt(s, c.level, c.name, reinterpret_cast<char*>(&got), &len), 0);
        EXPECT_EQ(got != 0, c.value != 0) << c.level << "/" << c.name;
    }
    int type = 0, len = sizeof type;
    ASSERT_EQ(winsock::getsockopt(s, 0xFFFF, 0x1008, reinterpret_cast<char*>(&type), &len), 0);
    EXPECT_EQ(type, 1);  // stream

    WSLINGER l{1, 0};
    ASSERT_EQ(winsock::setsockopt(s, 0xFFFF, 0x80, reinterpret_cast<char*>(&l), sizeof l), 0);
    WSLINGER back{};
    len = sizeof back;
    ASSERT_EQ(winsock::getsockopt(s, 0xFFFF, 0x80, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_EQ(back.l_onoff, 1);
    EXPECT_EQ(back.l_linger, 0);

    DWORD ms = 1234;
    ASSERT_EQ(winsock::setsockopt(s, 0xFFFF, 0x1006, reinterpret_cast<char*>(&ms), sizeof ms), 0);
    DWORD msBack = 0;
    len = sizeof msBack;
    ASSERT_EQ(winsock::getsockopt(s, 0xFFFF, 0x1006, reinterpret_cast<char*>(&msBack), &len), 0);
    EXPECT_EQ(msBack, 1234u);

    // Host numbers and unknown options are refused.
    int v = 1;
    for (auto [level, name] : {std::pair{0xFFFF, 0x1234}, std::pair{1, 9}, std::pair{0, 8}, std::pair{6, 2}}) {
        EXPECT_EQ(winsock::setsockopt(s, level, name, reinterpret_cast<char*>(&v), sizeof v), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    }
    closesocket(s);
}

TEST(NetSockets, HandlesNeverRecurAndClosedOnesAreRefused) {
    std::set<SOCKET> seen;
    for (int i = 0; i < 2000; ++i) {
        SOCKET s = winsock::socket(AF_INET, i % 2 ? SOCK_DGRAM : SOCK_STREAM, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        EXPECT_TRUE(seen.insert(s).second);
        ASSERT_EQ(closesocket(s), 0);
        EXPECT_EQ(closesocket(s), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    }
    char c;
    EXPECT_EQ(winsock::recv(*seen.begin(), &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(winsock::socket(AF_INET6, SOCK_STREAM, 0), INVALID_SOCKET);
}

TEST(NetSockets, DataCountsTimeoutsAndNonBlocking) {
    SOCKET c, s;
    Pair(c, s);
    ULONG n = 99;
    ASSERT_EQ(ioctlsocket(s, WS_FIONREAD, &n), 0);
    EXPECT_EQ(n, 0u);

    WSFDSET rd;
    WsFdZero(rd);
    WsFdSet(s, rd);
    timeval tv{0, 50000};
    EXPECT_EQ(winsock::select(0, &rd, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(rd.fd_count, 0u);

    ASSERT_EQ(winsock::send(c, "abcdef", 6, 0), 6);
    WsFdZero(rd);
    WsFdSet(s, rd);
    EXPECT_EQ(winsock::select(0, &rd, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(WsFdIsSet(s, rd));
    ASSERT_EQ(ioctlsocket(s, WS_FIONREAD, &n), 0);
    EXPECT_EQ(n, 6u);
    char buf[16];
    EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), 6);

    ULONG on = 1;
    ASSERT_EQ(ioctlsocket(s, WS_FIONBIO, &on), 0);
    EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ULONG off = 0;
    ASSERT_EQ(ioctlsocket(s, WS_FIONBIO, &off), 0);

    DWORD ms = 100;
    ASSERT_EQ(winsock::setsockopt(s, 0xFFFF, 0x1006, reinterpret_cast<char*>(&ms), sizeof ms), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));

    // The peer's close: readable with nothing to read.
    closesocket(c);
    WsFdZero(rd);
    WsFdSet(s, rd);
    EXPECT_EQ(winsock::select(0, &rd, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(ioctlsocket(s, WS_FIONREAD, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), 0);
    closesocket(s);
}

// The no-wait flag: one call on a blocking socket takes what can be done now and never waits.
TEST(NetSockets, NoWaitCallsOnABlockingSocket) {
    SOCKET c, s;
    Pair(c, s);
    char buf[4096];
    EXPECT_EQ(winsock::recv(s, buf, sizeof buf, WS_MSG_NOWAIT), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(winsock::send(c, "abc", 3, WS_MSG_NOWAIT), 3);
    // A blocking read of the first byte makes sure the rest has arrived.
    ASSERT_EQ(winsock::recv(s, buf, 1, 0), 1);
    EXPECT_EQ(winsock::recv(s, buf + 1, sizeof buf - 1, WS_MSG_NOWAIT), 2);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // A full socket: the flagged send stops short (or refuses) where a plain one would wait.
    int small = 4096;
    ASSERT_EQ(winsock::setsockopt(c, WS_SOL_SOCKET, WS_SO_SNDBUF, reinterpret_cast<char*>(&small), sizeof small), 0);
    std::string block(1 << 16, 'x');
    int sent = 0;
    for (int i = 0; i < 1000; ++i) {
        int r = winsock::send(c, block.data(), static_cast<int>(block.size()), WS_MSG_NOWAIT);
        if (r == SOCKET_ERROR) {
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            break;
        }
        EXPECT_LE(r, static_cast<int>(block.size()));
        sent += r;
    }
    EXPECT_GT(sent, 0);
    EXPECT_EQ(winsock::send(c, block.data(), 1, WS_MSG_NOWAIT), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    closesocket(c);
    closesocket(s);
}

// Closing a handle ends the calls blocked on it in other threads: an abortive or a plain close,
// a receive, an accept, a select (on a set or one socket), a datagram's receive, a send into a
// full connection, a connect waiting for its handshake, a count of input without a limit, a
// waiting receive with and without one.
TEST(NetSockets, CloseWakesBlockedCalls) {
    enum What { Recv, Accept, Select, RecvFrom, RecvPlainClose, Send, SelectOne, Connect, InputCount, RecvWait,
                RecvWaitLimited };
    for (What what : {Recv, Accept, Select, RecvFrom, RecvPlainClose, Send, SelectOne, Connect, InputCount, RecvWait,
                      RecvWaitLimited}) {
        SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
        SOCKET target;
        // Connect: a listener whose queue is full drops the attempt's handshake, so the connect
        // waits for the answer of a retry.
        SOCKET full = INVALID_SOCKET, queued = INVALID_SOCKET;
        sockaddr_in fullAddress{};
        if (what == Accept) {
            target = Listener();
        } else if (what == Connect) {
            full = winsock::socket(AF_INET, SOCK_STREAM, 0);
            fullAddress = Loopback(0);
            ASSERT_EQ(winsock::bind(full, Sa(fullAddress), sizeof fullAddress), 0);
            ASSERT_EQ(winsock::listen(full, 0), 0);
            fullAddress = Loopback(LocalPort(full));
            queued = winsock::socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_EQ(winsock::connect(queued, Sa(fullAddress), sizeof fullAddress), 0);
            target = winsock::socket(AF_INET, SOCK_STREAM, 0);
        } else if (what == RecvFrom) {
            target = winsock::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = Loopback(0);
            ASSERT_EQ(winsock::bind(target, Sa(a), sizeof a), 0);
        } else {
            Pair(c, s);
            target = s;
        }
        std::atomic<int> result{12345};
        std::atomic<int> error{0};
        // More than both ends' buffers hold: the send waits for room the peer never makes.
        std::vector<char> block(what == Send ? 64 << 20 : 0, 's');
        std::thread t([&] {
            char buf[8];
            int r = 0;
            if (what == Recv || what == RecvPlainClose) r = winsock::recv(target, buf, sizeof buf, 0);
            if (what == Send) r = winsock::send(target, block.data(), static_cast<int>(block.size()), 0);
            if (what == RecvFrom) r = winsock::recvfrom(target, buf, sizeof buf, 0, nullptr, nullptr);
            if (what == Accept) r = winsock::accept(target, nullptr, nullptr) == INVALID_SOCKET ? -1 : 0;
            if (what == Select) {
                WSFDSET rd;
                WsFdZero(rd);
                WsFdSet(target, rd);
                r = winsock::select(0, &rd, nullptr, nullptr, nullptr);
            }
            if (what == SelectOne) r = winsock::selectone(target, false, INFINITE);
            if (what == InputCount) r = winsock::inputcount(target, INFINITE, false);
            if (what == RecvWait) r = winsock::recvwait(target, buf, sizeof buf, INFINITE, false);
            if (what == RecvWaitLimited) r = winsock::recvwait(target, buf, sizeof buf, 60000, true);
            if (what == Connect) r = winsock::connect(target, Sa(fullAddress), sizeof fullAddress);
            error = WSAGetLastError();
            result = r;
        });
        // Give the thread a chance to block; the result does not depend on it.
        for (int i = 0; i < 100 && result == 12345; ++i) std::this_thread::yield();
        auto t0 = Clock::now();
        WSLINGER l{1, 0};
        if (what == Recv) winsock::setsockopt(target, 0xFFFF, 0x80, reinterpret_cast<char*>(&l), sizeof l);
        ASSERT_EQ(closesocket(target), 0);
        t.join();
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << what;
        EXPECT_EQ(result, SOCKET_ERROR) << what;
        EXPECT_TRUE(error == WSAEINTR || error == WSAENOTSOCK) << what << " " << error;
        if (c != INVALID_SOCKET && what != Send) {
            // The close reaches the peer as an end of the connection.
            char buf[4];
            int r = winsock::recv(c, buf, sizeof buf, 0);
            EXPECT_LE(r, 0) << what;
        }
        if (c != INVALID_SOCKET) closesocket(c);
        if (full != INVALID_SOCKET) {
            closesocket(queued);
            closesocket(full);
        }
    }
}

// The count of input: what has come (written in pieces, then partly read), nothing in time, the
// peer's end only once everything before it is read, and the sockets it is not for.
TEST(NetSockets, InputCountTellsWhatHasCome) {
    SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
    Pair(c, s);
    for (bool waitFirst : {false, true}) {
        EXPECT_EQ(winsock::inputcount(s, 0, waitFirst), 0);
        auto t0 = Clock::now();
        EXPECT_EQ(winsock::inputcount(s, 50, waitFirst), 0);
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(40));
    }
    ASSERT_EQ(winsock::send(c, "abc", 3, 0), 3);
    ASSERT_EQ(winsock::send(c, "defgh", 5, 0), 5);
    // The first piece may come alone; both have come once the count says so.
    int count = 0;
    for (int i = 0; i < 100 && count < 8; ++i) count = winsock::inputcount(s, INFINITE, i == 0);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(winsock::inputcount(s, 0, true), 8);
    char buf[16];
    ASSERT_EQ(winsock::recv(s, buf, 3, 0), 3);
    EXPECT_EQ(winsock::inputcount(s, 1000, true), 5);
    // A large write: the count is all that has come, as FIONREAD tells it.
    std::string block(100000, 'b');
    std::thread writer([&] { EXPECT_EQ(winsock::send(c, block.data(), static_cast<int>(block.size()), 0), 100000); });
    int got = 0;
    while (got < 100005) {
        const int n = winsock::inputcount(s, INFINITE, false);
        ULONG fionread = 0;
        ASSERT_EQ(ioctlsocket(s, WS_FIONREAD, &fionread), 0);
        ASSERT_GT(n, 0);
        EXPECT_LE(static_cast<ULONG>(n), fionread);
        std::vector<char> in(static_cast<size_t>(n));
        ASSERT_EQ(winsock::recv(s, in.data(), n, 0), n);
        got += n;
    }
    writer.join();
    // The peer's end after its last bytes: first the bytes, then the end, every time it is asked.
    ASSERT_EQ(winsock::send(c, "z", 1, 0), 1);
    ASSERT_EQ(closesocket(c), 0);
    EXPECT_EQ(winsock::inputcount(s, INFINITE, true), 1);
    ASSERT_EQ(winsock::recv(s, buf, sizeof buf, 0), 1);
    for (DWORD ms : {INFINITE, DWORD{0}, DWORD{100}}) {
        EXPECT_EQ(winsock::inputcount(s, ms, true), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEDISCON);
    }
    ASSERT_EQ(closesocket(s), 0);
    EXPECT_EQ(winsock::inputcount(s, 0, false), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

    // Not connected: nothing to read, at once; a datagram socket is not asked this way.
    SOCKET lone = winsock::socket(AF_INET, SOCK_STREAM, 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(winsock::inputcount(lone, 5000, false), 0);
    EXPECT_EQ(winsock::inputcount(lone, 5000, true), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    closesocket(lone);
    SOCKET dgram = winsock::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(winsock::inputcount(dgram, 0, false), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(dgram);
}

// The waiting receive: what has come at once, nothing in time, a wait that data ends, the peer's
// end; the time limit it leaves on the socket ends no later wait without one.
TEST(NetSockets, RecvWaitTakesWhatHasCome) {
    SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
    Pair(c, s);
    char buf[16];
    ASSERT_EQ(winsock::send(c, "abc", 3, 0), 3);
    EXPECT_EQ(winsock::recvwait(s, buf, sizeof buf, 5000, true), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    for (bool waitFirst : {false, true}) {
        const auto t0 = Clock::now();
        EXPECT_EQ(winsock::recvwait(s, buf, sizeof buf, 50, waitFirst), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
        EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(40));
    }
    // A wait without a limit after one with it (50 ms, the last left on the socket): only data
    // ends it.
    std::atomic<int> counted{12345}, got{12345};
    std::thread waiter([&] {
        counted = winsock::inputcount(s, INFINITE, true);
        got = winsock::recvwait(s, buf, sizeof buf, INFINITE, false);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the 50 ms left on it
    ASSERT_EQ(winsock::send(c, "xyz", 3, 0), 3);
    waiter.join();
    EXPECT_EQ(counted.load(), 3);
    EXPECT_EQ(got.load(), 3);
    // The peer's end, after its last bytes, at once and every time.
    ASSERT_EQ(winsock::send(c, "z", 1, 0), 1);
    ASSERT_EQ(closesocket(c), 0);
    EXPECT_EQ(winsock::recvwait(s, buf, sizeof buf, 5000, true), 1);
    for (DWORD ms : {INFINITE, DWORD{0}, DWORD{5000}}) EXPECT_EQ(winsock::recvwait(s, buf, sizeof buf, ms, true), 0);
    ASSERT_EQ(closesocket(s), 0);
    EXPECT_EQ(winsock::recvwait(s, buf, sizeof buf, 0, false), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    SOCKET dgram = winsock::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(winsock::recvwait(dgram, buf, sizeof buf, 0, false), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(dgram);
}

// select on one socket answers as select on a set of one: data, room to write, the peer's close,
// the time-out, a handle that is no socket.
TEST(NetSockets, SelectOneAnswersAsSelect) {
    SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
    Pair(c, s);
    auto viaSelect = [](SOCKET x, bool write) {
        WSFDSET set;
        WsFdZero(set);
        WsFdSet(x, set);
        timeval zero{0, 0};
        return winsock::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &zero);
    };
    EXPECT_EQ(winsock::selectone(s, false, 0), 0);
    EXPECT_EQ(winsock::selectone(s, false, 0), viaSelect(s, false));
    EXPECT_EQ(winsock::selectone(s, true, 0), 1);
    EXPECT_EQ(winsock::selectone(s, true, 0), viaSelect(s, true));
    ASSERT_EQ(winsock::send(c, "x", 1, 0), 1);
    EXPECT_EQ(winsock::selectone(s, false, INFINITE), 1);
    EXPECT_EQ(viaSelect(s, false), 1);
    char b;
    ASSERT_EQ(winsock::recv(s, &b, 1, 0), 1);
    ASSERT_EQ(closesocket(c), 0);
    EXPECT_EQ(winsock::selectone(s, false, 5000), 1);  // the peer's close reads
    ASSERT_EQ(closesocket(s), 0);
    EXPECT_EQ(winsock::selectone(s, false, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// An abortive close (linger 0) with no call blocked on the socket: the peer sees the
// connection end at once, also when the socket was bound to an event that outlives it (the
// event keeps its last socket).
TEST(NetSockets, AnAbortiveCloseEndsTheConnectionAtOnce) {
    for (bool bound : {false, true}) {
        SOCKET c, s;
        Pair(c, s);
        HANDLE ev = WSACreateEvent();
        if (bound) {
            ASSERT_EQ(WSAEventSelect(s, ev, FD_READ | FD_CLOSE), 0);
        }
        WSLINGER l{1, 0};
        ASSERT_EQ(winsock::setsockopt(s, 0xFFFF, 0x80, reinterpret_cast<char*>(&l), sizeof l), 0);
        ASSERT_EQ(closesocket(s), 0);
        DWORD ms = 20000;  // bounds a fault only: the end is there at once
        ASSERT_EQ(winsock::setsockopt(c, 0xFFFF, 0x1006, reinterpret_cast<char*>(&ms), sizeof ms), 0);
        char buf[4];
        const int r = winsock::recv(c, buf, sizeof buf, 0);
        // The reset, or the end a shutdown sent before it; never a wait for the time-out.
        EXPECT_TRUE(r == 0 || (r == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET))
            << bound << " " << r << " " << WSAGetLastError();
        closesocket(c);
        WSACloseEvent(ev);
    }
}

// Fuzz runs set ZAVO_NET_LOCAL_ONLY: a user's program that names another host fails at once
// and sends nothing off the machine; loopback works as ever.
TEST(NetSockets, LocalOnlyRefusesOtherHostsAtOnce) {
    ASSERT_EQ(setenv("ZAVO_NET_LOCAL_ONLY", "1", 1), 0);
    in_addr a{};
    EXPECT_EQ(ResolveIPv4("example.com", a), WSAHOST_NOT_FOUND);
    EXPECT_EQ(ResolveIPv4("localhost", a), 0);
    ASSERT_EQ(ResolveIPv4("192.0.2.77", a), 0);  // a literal address is no look-up
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(80);
    far.sin_addr = a;
    SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(winsock::connect(c, Sa(far), sizeof far), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENETUNREACH);
    closesocket(c);
    SOCKET u = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_EQ(winsock::sendto(u, "x", 1, 0, Sa(far), sizeof far), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENETUNREACH);
    closesocket(u);

    SOCKET l = Listener();
    SOCKET n = winsock::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in near = Loopback(LocalPort(l));
    EXPECT_EQ(winsock::connect(n, Sa(near), sizeof near), 0) << WSAGetLastError();
    for (SOCKET x : {n, l}) closesocket(x);
}

TEST(NetSockets, ConnectRefusedAndBadArguments) {
    SOCKET l = Listener();
    int port = LocalPort(l);
    closesocket(l);
    SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(winsock::connect(c, Sa(a), sizeof a), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    EXPECT_EQ(winsock::connect(c, Sa(a), 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    closesocket(c);

    // A port in use by a listener.
    SOCKET l1 = Listener();
    SOCKET l2 = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b = Loopback(LocalPort(l1));
    EXPECT_EQ(winsock::bind(l2, Sa(b), sizeof b), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(l1);
    closesocket(l2);
}

TEST(NetSockets, ListenerRebindsAtOnceAfterClose) {
    SOCKET l = Listener();
    int port = LocalPort(l);
    SOCKET c, s;
    c = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    ASSERT_EQ(winsock::connect(c, Sa(a), sizeof a), 0);
    s = winsock::accept(l, nullptr, nullptr);
    // The server side closes first, leaving its port in TIME_WAIT.
    closesocket(s);
    closesocket(l);
    char buf[1];
    winsock::recv(c, buf, 1, 0);
    closesocket(c);
    SOCKET again = Listener(port);
    EXPECT_EQ(LocalPort(again), port);
    closesocket(again);
}

// A listening socket made before the virtual clock was chosen: its accept waits in the
// platform's wait, which the clock sees (in the host's call time could not run).
TEST(NetEvents, ASocketMadeBeforeTheVirtualClockWaitsOnIt) {
    SOCKET l = Listener();
    ASSERT_TRUE(VirtualClock::Select());
    std::atomic<SOCKET> accepted{INVALID_SOCKET};
    HANDLE acceptor = Spawn([&] {
        accepted = winsock::accept(l, nullptr, nullptr);
        return 0;
    });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(accepted.load(), INVALID_SOCKET);
    SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(LocalPort(l));
    ASSERT_EQ(winsock::connect(c, Sa(a), sizeof a), 0) << WSAGetLastError();
    ASSERT_EQ(WaitForSingleObject(acceptor, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(accepted.load(), INVALID_SOCKET);
    CloseHandle(acceptor);
    closesocket(accepted.load());
    closesocket(c);
    closesocket(l);
}

// The data-ready event joins a multi-object wait and wakes it on data and on the peer's close.
TEST(NetEvents, DataReadyEventWakesMultiWait) {
    ASSERT_TRUE(VirtualClock::Select());
    SOCKET c, s;
    Pair(c, s);
    HANDLE ready = WSACreateEvent();
    HANDLE other = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(ready, WSA_INVALID_EVENT);
    ASSERT_EQ(WSAEventSelect(s, ready, FD_READ | FD_CLOSE), 0);

    // Bound: non-blocking for life.
    char buf[8];
    EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ULONG off = 0;
    EXPECT_EQ(ioctlsocket(s, WS_FIONBIO, &off), SOCKET_ERROR);
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);

    for (int round = 0; round < 3; ++round) {
        HANDLE h[] = {other, ready};
        std::atomic<DWORD> got{0xDEAD};
        HANDLE waiter = Spawn([&] { return got = WaitForMultipleObjects(2, h, FALSE, 60000); });
        ASSERT_TRUE(VirtualClock::RunFor(0));
        ASSERT_EQ(got.load(), 0xDEADu) << round;
        if (round == 0) {
            ASSERT_EQ(winsock::send(c, "data", 4, 0), 4);
        }
        if (round == 1) SetEvent(other);
        if (round == 2) closesocket(c);
        ASSERT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(got.load(), round == 1 ? 0u : 1u) << round;
        CloseHandle(waiter);
        if (round == 0) {
            EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);  // level: while data waits
            EXPECT_EQ(winsock::recv(s, buf, sizeof buf, 0), 4);
            ResetEvent(ready);
            EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);
        }
    }
    // The event's own state counts too, and closing the socket unbinds it.
    closesocket(s);
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT);
    WSASetEvent(ready);
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);  // manual reset
    EXPECT_TRUE(WSACloseEvent(ready));
    CloseHandle(other);

    // Only Winsock events can be bound.
    SOCKET x = winsock::socket(AF_INET, SOCK_STREAM, 0);
    HANDLE plain = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WSAEventSelect(x, plain, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    CloseHandle(plain);
    closesocket(x);
}

// Socket time-outs follow the platform clock: virtual time in tests.
TEST(NetEvents, TimeoutsFollowTheVirtualClock) {
    ASSERT_TRUE(VirtualClock::Select());
    SOCKET c, s;
    Pair(c, s);
    DWORD ms = 500;
    ASSERT_EQ(winsock::setsockopt(s, 0xFFFF, 0x1006, reinterpret_cast<char*>(&ms), sizeof ms), 0);
    std::atomic<int> result{12345};
    std::atomic<uint64_t> at{0};
    const uint64_t start = GetTickCount64();
    HANDLE reader = Spawn([&] {
        char buf[4];
        int r = winsock::recv(s, buf, sizeof buf, 0);
        at = GetTickCount64() - start;
        result = r == SOCKET_ERROR ? -WSAGetLastError() : r;
        return 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(499));
    EXPECT_EQ(result.load(), 12345);
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_EQ(WaitForSingleObject(reader, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(result.load(), -WSAETIMEDOUT);
    EXPECT_EQ(at.load(), 500u);
    CloseHandle(reader);

    std::atomic<int> selected{12345};
    HANDLE selector = Spawn([&] {
        WSFDSET rd;
        WsFdZero(rd);
        WsFdSet(s, rd);
        timeval tv{2, 0};
        selected = winsock::select(0, &rd, nullptr, nullptr, &tv);
        return 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(1999));
    EXPECT_EQ(selected.load(), 12345);
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_EQ(WaitForSingleObject(selector, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(selected.load(), 0);
    CloseHandle(selector);

    // A count of input and a receive that wait: on this clock too, also with the wait first.
    for (bool receive : {false, true}) {
        for (bool waitFirst : {false, true}) {
            std::atomic<int> answered{12345};
            HANDLE waiter = Spawn([&] {
                char buf[4];
                answered = receive ? winsock::recvwait(s, buf, sizeof buf, 300, waitFirst)
                                   : winsock::inputcount(s, 300, waitFirst);
                return 0u;
            });
            ASSERT_TRUE(VirtualClock::RunFor(299));
            EXPECT_EQ(answered.load(), 12345);
            ASSERT_TRUE(VirtualClock::RunFor(1));
            ASSERT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
            EXPECT_EQ(answered.load(), receive ? SOCKET_ERROR : 0);
            CloseHandle(waiter);
        }
    }
    closesocket(c);
    closesocket(s);
}

// Runs f in a child process and answers its exit status (or -1).
int InChild(const std::function<int()>& f) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(f());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(NetNames, NoInterfaceButLoopbackMeansUnknown) {
    int r = InChild([] {
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        in_addr a{};
        return StationIPv4(a) ? 1 : 0;
    });
    if (r == 77) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(r, 0);
}

TEST(NetPorts, PrivilegedPortWithoutOffsetIsRefused) {
    int r = InChild([] {
        unsetenv("ZAVO_PORT_OFFSET");
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
        SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(80);
        if (winsock::bind(s, Sa(a), sizeof a) == 0) return 78;  // the host lets anyone bind low ports
        return WSAGetLastError() == WSAEACCES ? 0 : 1;
    });
    if (r == 77 || r == 78) GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_EQ(r, 0);
}

TEST(NetStartup, Counted) {
    WSADATA d{};
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartupCount(), 1);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSAStartupCount(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

}  // namespace
