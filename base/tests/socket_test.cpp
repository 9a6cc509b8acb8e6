/*
 * Tests TSocket over loopback connections made by the nettest Pair helper, which holds a client
 * TSocket and a raw peer socket that the tests drive with winsock calls. The tests cover byte
 * reads with time-outs, peer closes, field messages read into and written from TBXPData, datagram
 * sockets, connects, address names, the data-ready event, aborts, graceful closes, and handing a
 * socket over. Tests that select the virtual clock check exact elapsed times by stepping it with
 * RunFor from the main thread while a spawned thread blocks. The last test uses an external socat
 * process as a real echo peer.
 */
#include "base/net/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/values/bxpdata.h"
#include "net_helpers.h"
#include "platform/board/boardconfig.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

using namespace nettest;

namespace {

// Copies the message's current bytes into a vector so that a whole message can be compared with an
// expected byte list.
std::vector<unsigned char> MessageBytes(TBXPData& msg) {
    TData d = msg.Get();
    return Bytes(static_cast<const char*>(d), d.GetLength());
}

TEST(Socket, ReadOfNothingAndWithoutHandle) {
    Pair p;
    char buf[4];
    // Reads of zero or negative length return 0 at once and do not count as a close.
    EXPECT_EQ(p.client->Read(buf, 0, 100), 0);
    EXPECT_EQ(p.client->Read(buf, -3, 100), 0);
    EXPECT_FALSE(p.client->Closed());

    // Without a handle every call fails: counts and writes give -1, readiness and name queries
    // give false, and the socket counts as closed.
    TSocket none(INVALID_SOCKET);
    EXPECT_EQ(none.Read(buf, 0, 100), -1);
    EXPECT_EQ(none.Read(buf, 4, 100), -1);
    EXPECT_EQ(none.Write("x", 1, 100), -1);
    EXPECT_EQ(none.GetInputCount(0), -1);
    EXPECT_FALSE(none.ReadyToWrite(0));
    EXPECT_TRUE(none.Closed());
    EXPECT_EQ(none.Close(true), -1);
    EXPECT_EQ(none.Abort(), -1);
    CString ip;
    int port;
    EXPECT_FALSE(none.GetConnectName(ip, port));
}

// Four bytes and then silence: the read returns the four once the wait for more runs out.
TEST(Socket, ShortReadReturnsAfterTheTimeout) {
    // The virtual clock is selected, so the reader's 500 ms wait ends only after RunFor has
    // advanced time by 500. After 499 the result still holds the sentinel.
    ASSERT_TRUE(VirtualClock::Select());
    Pair p;
    ASSERT_EQ(p.Send({1, 2, 3, 4}), 4);
    // 12345 is a sentinel that means Read has not returned yet.
    std::atomic<int> got{12345};
    std::atomic<uint64_t> at{0};
    const uint64_t start = GetTickCount64();
    char buf[10] = {};
    HANDLE reader = Spawn([&] {
        got = p.client->Read(buf, 10, 500);
        at = GetTickCount64() - start;
        return 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(499));
    EXPECT_EQ(got.load(), 12345);
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_TRUE(Joined(reader));
    EXPECT_EQ(got.load(), 4);
    // Virtual time makes the elapsed time exact: the short read returns at the full 500 ms limit,
    // not when the first bytes come.
    EXPECT_EQ(at.load(), 500u);
    EXPECT_EQ(std::string(buf, 4), std::string("\1\2\3\4"));
    EXPECT_FALSE(p.client->Closed());

    // Nothing at all: 0 after the time-out, still open.
    HANDLE idle = Spawn([&] {
        got = p.client->Read(buf, 10, 200);
        return 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(200));
    ASSERT_TRUE(Joined(idle));
    EXPECT_EQ(got.load(), 0);
    EXPECT_FALSE(p.client->Closed());
}

TEST(Socket, PeerCloseGivesMinusOneThenClosed) {
    // The same close is checked with no data pending and with two bytes pending, which must still
    // be delivered before the -1.
    for (bool withData : {false, true}) {
        Pair p;
        if (withData) {
            ASSERT_EQ(p.Send({9, 9}), 2);
        }
        p.ClosePeer();
        char buf[8];
        if (withData) {
            EXPECT_EQ(p.client->Read(buf, 8, 5000), 2);  // what came before the close
        }
        EXPECT_EQ(p.client->Read(buf, 8, 5000), -1);
        EXPECT_TRUE(p.client->Closed());
        // A read that finds the close also gives up the handle, so later reads and writes fail
        // with -1.
        EXPECT_EQ(p.client->GetSocket(), INVALID_SOCKET);
        EXPECT_EQ(p.client->Read(buf, 8, 5000), -1);
        EXPECT_EQ(p.client->Write("x", 1, 100), -1);
    }
    // Closed() notices the peer's close by itself, without a read.
    Pair q;
    q.ClosePeer();
    bool closed = false;
    // Polls for up to about 5 s (1000 tries of 5 ms) until Closed() reports the close without any
    // read being made.
    for (int i = 0; i < 1000 && !closed; ++i) {
        closed = q.client->Closed();
        if (!closed) Sleep(5);
    }
    EXPECT_TRUE(closed);
}

TEST(Socket, FieldMessages) {
    struct Case {
        std::vector<unsigned char> wire;
        std::vector<unsigned char> message;
    } cases[] = {
        {{81, 3, 0, 5, 0, 0}, {5, 0, 0}},  // the Data field's header is dropped
        {{3, 1, 0, 7}, {3, 1, 0, 7}},      // any other field stays whole
        {{0, 0, 0}, {0, 0, 0}},
        {{81, 0, 0}, {}},
    };
    // Each case uses a fresh pair and a message that already holds a Ping, so the check also shows
    // that Read replaces the old content. In the fourth case the Data field has a zero length,
    // which gives an empty message.
    for (const auto& c : cases) {
        Pair p;
        ASSERT_EQ(p.Send(c.wire), static_cast<int>(c.wire.size()));
        TBXPData msg;
        msg.Write(TProtoOpcode::Ping);  // whatever was in it goes
        ASSERT_TRUE(p.client->Read(msg, 1000));
        EXPECT_EQ(MessageBytes(msg), c.message);
    }

    // A longer body arrives in pieces; a body cut short by the peer's close fails.
    Pair p;
    // The two bytes after the field byte are a little-endian length: 0x10 + 0x27 × 256 = 10000.
    std::vector<unsigned char> big = {200, 0x10, 0x27};  // 10,000 bytes of data
    for (int i = 0; i < 10000; ++i) big.push_back(static_cast<unsigned char>(i));
    // The peer sends in 1000-byte pieces from its own thread, so one Read must put the message
    // together from several receives within its 5000 ms.
    std::thread sender([&] {
        for (size_t at = 0; at < big.size(); at += 1000)
            winsock::send(p.peer, reinterpret_cast<const char*>(big.data() + at), static_cast<int>(std::min<size_t>(1000, big.size() - at)), 0);
    });
    TBXPData msg;
    EXPECT_TRUE(p.client->Read(msg, 5000));
    sender.join();
    EXPECT_EQ(MessageBytes(msg), big);
    // The header says 10 body bytes (length bytes 10, 0), but only 1 and 2 arrive before the
    // close, so the read fails and leaves the message empty.
    ASSERT_EQ(p.Send({5, 10, 0, 1, 2}), 5);
    p.ClosePeer();
    EXPECT_FALSE(p.client->Read(msg, 5000));
    EXPECT_TRUE(MessageBytes(msg).empty());

    // Writing a message writes all of its bytes.
    Pair w;
    TBXPData out;
    out.Write(TProtoOpcode::Value);
    out.Write(DWORD(0x01020304));
    ASSERT_TRUE(w.client->Write(out, 1000));
    char buf[16];
    ASSERT_EQ(winsock::recv(w.peer, buf, sizeof buf, 0), 7);
    // The seven bytes are a field byte, a little-endian length of 4 and the DWORD low byte first,
    // so 0x01020304 goes out as 4, 3, 2, 1.
    EXPECT_EQ(Bytes(buf, 7), (std::vector<unsigned char>{28, 4, 0, 4, 3, 2, 1}));
}

TEST(Socket, DatagramFieldMessages) {
    // A datagram pair: the peer sends to the client's own bound port, which is found with
    // GetSockName.
    Pair p(UDPSocket);
    int clientPort = 0;
    CString ip;
    ASSERT_TRUE(p.client->GetSockName(ip, clientPort));
    sockaddr_in to = Loopback(clientPort);
    const unsigned char wrapped[] = {81, 3, 0, 5, 0, 0};
    const unsigned char plain[] = {3, 1, 0, 7};
    for (auto [bytes, n, want] : {std::tuple{wrapped, 6, std::vector<unsigned char>{5, 0, 0}},
                                  std::tuple{plain, 4, std::vector<unsigned char>{3, 1, 0, 7}}}) {
        ASSERT_EQ(winsock::sendto(p.peer, reinterpret_cast<const char*>(bytes), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), n);
        TBXPData msg;
        ASSERT_TRUE(p.client->Read(msg, 2000));
        EXPECT_EQ(MessageBytes(msg), want);
    }
    // An empty datagram is no close.
    ASSERT_EQ(winsock::sendto(p.peer, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // A zero-length datagram adds nothing to the count within the 200 ms wait, and the socket
    // stays open.
    EXPECT_EQ(p.client->GetInputCount(200), 0);
    EXPECT_FALSE(p.client->Closed());

}

// An unconnected datagram socket answers the last sender.
TEST(Socket, DatagramReplyGoesToTheLastSender) {
    // The server is bound to loopback port 0, so the system picks a free port, and LocalPort reads
    // it back as the target.
    TSocket server(UDPSocket);
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(winsock::bind(server.GetSocket(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in to = Loopback(LocalPort(server.GetSocket()));
    SOCKET first = winsock::socket(AF_INET, SOCK_DGRAM, 0);
    SOCKET second = winsock::socket(AF_INET, SOCK_DGRAM, 0);
    // For each sender in turn, GetConnectName must report that sender's port, and Write must reach
    // that sender, so the reply address follows the latest datagram.
    for (SOCKET sender : {first, second}) {
        ASSERT_EQ(winsock::sendto(sender, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
        char buf[8];
        ASSERT_EQ(server.Read(buf, sizeof buf, 2000), 3);
        CString ip;
        int port = 0;
        ASSERT_TRUE(server.GetConnectName(ip, port));
        EXPECT_EQ(port, LocalPort(sender));
        EXPECT_EQ(ip, L"127.0.0.1");
        ASSERT_EQ(server.Write(CString(L"re"), 1000), 2);
        ASSERT_EQ(winsock::recv(sender, buf, sizeof buf, 0), 2);
    }
    closesocket(first);
    closesocket(second);
}

TEST(Socket, ConnectResults) {
    TSocket s(INVALID_SOCKET);
    // A name that does not resolve gives WSAHOST_NOT_FOUND. So does a 256-character name.
    EXPECT_EQ(s.Connect(L"no-such-host.invalid", 80, TCPSocket), WSAHOST_NOT_FOUND);
    EXPECT_NE(s.GetSocket(), INVALID_SOCKET);  // the new socket stays, unconnected
    std::wstring longName(256, L'a');
    EXPECT_EQ(s.Connect(longName.c_str(), 80, TCPSocket), WSAHOST_NOT_FOUND);

    // A free port is found by opening a listener and closing it. A connect to that port is then
    // refused, and the refused connect gives -1 and drops the handle.
    SOCKET l = Listener();
    int port = LocalPort(l);
    closesocket(l);
    EXPECT_EQ(s.Connect(L"127.0.0.1", port, TCPSocket), -1);
    EXPECT_EQ(s.GetSocket(), INVALID_SOCKET);
    EXPECT_TRUE(s.Closed());

    TSocket u(INVALID_SOCKET);
    // Connecting a datagram socket to the broadcast address succeeds and turns on SO_BROADCAST.
    ASSERT_EQ(u.Connect(L"255.255.255.255", 9, UDPSocket), 0);
    EXPECT_TRUE(u.IsUDP());
    int on = 0, len = sizeof on;
    ASSERT_EQ(winsock::getsockopt(u.GetSocket(), WS_SOL_SOCKET, WS_SO_BROADCAST, reinterpret_cast<char*>(&on), &len), 0);
    EXPECT_EQ(on, 1);
}

TEST(Socket, NamesAndLocalPeer) {
    Pair p;
    CString ip;
    int port = 0;
    ASSERT_TRUE(p.client->GetConnectName(ip, port));
    EXPECT_EQ(ip, L"127.0.0.1");
    sockaddr_in a{};
    int len = sizeof a;
    winsock::getsockname(p.peer, reinterpret_cast<sockaddr*>(&a), &len);
    // The client's connect name must be the peer's own local port, as read by getsockname.
    EXPECT_EQ(port, ntohs(a.sin_port));
    ASSERT_TRUE(p.client->GetSockName(ip, port));
    EXPECT_EQ(ip, L"127.0.0.1");
    EXPECT_NE(port, 0);
    EXPECT_TRUE(p.client->IsConnectedLocal());

    CString local = GetLocalIPAddress();
    // The station address is never the loopback text. It is either the station's IPv4 address or
    // "IP unknown" when none is found.
    EXPECT_NE(local, L"127.0.0.1");
    in_addr addr{};
    if (StationIPv4(addr)) EXPECT_EQ(local, CString(IPv4Text(addr).c_str()));
    else EXPECT_EQ(local, L"IP unknown");

    // The address pinned in the board configuration is the station's.
    ASSERT_TRUE(BoardConfig::Set(L"Network", L"Address", L"127.0.0.1"));
    // Once the board configuration pins an address, GetLocalIPAddress returns it as given, even
    // one that belongs to no interface.
    EXPECT_EQ(GetLocalIPAddress(), L"127.0.0.1");
    EXPECT_TRUE(p.client->IsConnectedLocal());
    ASSERT_TRUE(BoardConfig::Set(L"Network", L"Address", L"192.0.2.200"));
    EXPECT_EQ(GetLocalIPAddress(), L"192.0.2.200");
    EXPECT_TRUE(p.client->IsConnectedLocal());  // loopback peers stay local
}

TEST(Socket, TextIsWrittenAsEightBit) {
    Pair p;
    ASSERT_EQ(p.client->Write(CString(L"A\u20ac\u00e9\u4e2d"), 1000), 4);
    char buf[8];
    ASSERT_EQ(winsock::recv(p.peer, buf, sizeof buf, 0), 4);
    // Each character becomes one byte: 'A' stays, the euro sign becomes 0x80, é becomes 0xE9, and
    // a character with no one-byte form becomes '?'.
    EXPECT_EQ(Bytes(buf, 4), (std::vector<unsigned char>{'A', 0x80, 0xE9, '?'}));
}

TEST(Socket, InputCountFlushAndWritability) {
    Pair p;
    EXPECT_EQ(p.client->GetInputCount(0), 0);
    EXPECT_TRUE(p.client->ReadyToWrite(1000));
    std::vector<unsigned char> lots(5000, 'z');
    ASSERT_EQ(p.Send(lots), 5000);
    int count = 0;
    // The 5000 bytes may arrive in several pieces, so the count is polled with waits of up to 1000
    // ms until all of them have come.
    for (int i = 0; i < 100 && count < 5000; ++i) count = p.client->GetInputCount(1000);
    EXPECT_EQ(count, 5000);
    // FlushInput throws away the pending bytes without closing the connection.
    p.client->FlushInput();
    EXPECT_EQ(p.client->GetInputCount(0), 0);
    EXPECT_FALSE(p.client->Closed());
    p.client->DisableBuffer();
    EXPECT_EQ(p.client->Write("ok", 2, 1000), 2);
}

// What has come is counted without a wait while no answer is awaited; after a write the wait
// comes first (the answer has most likely not come yet). Either way the count is the same, and
// a peer's close reads as -1.
TEST(Socket, InputCountLooksFirstUnlessAnAnswerIsAwaited) {
    Pair p;
    ASSERT_EQ(p.Send({1, 2, 3}), 3);
    int count = 0;
    for (int i = 0; i < 100 && count < 3; ++i) count = p.client->GetInputCount(1000);
    ASSERT_EQ(count, 3);
    // While no answer is awaited, a count taken when data is already pending makes no poll. After
    // the Write the next count polls once before it counts, and gives the same 3.
    const uint64_t polls = VirtualClock::PollCount();
    EXPECT_EQ(p.client->GetInputCount(1000), 3);
    EXPECT_EQ(VirtualClock::PollCount(), polls);
    ASSERT_EQ(p.client->Write("q", 1, 1000), 1);
    EXPECT_EQ(p.client->GetInputCount(1000), 3);
    EXPECT_EQ(VirtualClock::PollCount(), polls + 1);
    char buf[4];
    EXPECT_EQ(p.client->Read(buf, 3, 1000), 3);
    p.ClosePeer();
    // After the peer closes, the count is -1 even with a long wait, and the socket is then closed.
    EXPECT_EQ(p.client->GetInputCount(10000), -1);
    EXPECT_TRUE(p.client->Closed());
}

// The data-ready event wakes a wait on several objects; reading then takes the data.
TEST(Socket, DataReadyEventInAMultiWait) {
    Pair p;
    HANDLE mine = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE ready = p.client->GetDataReadyEventFlag();
    // Each call returns the same event handle, so the event can be put into a wait array once and
    // reused.
    EXPECT_EQ(p.client->GetDataReadyEventFlag(), ready);
    HANDLE both[] = {mine, ready};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    ASSERT_EQ(p.Send({1, 2, 3}), 3);
    // Index 1 is the socket's event, so the multi-wait was woken by the data and not by the
    // caller's own event.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    char buf[8];
    // Armed: a time-out of 0 means no limit.
    EXPECT_EQ(p.client->Read(buf, 3, 0), 3);
    // Reading the pending data resets the event, so a new wait times out until more data comes.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    p.ClosePeer();
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(p.client->Read(buf, 3, 0), -1);
    EXPECT_TRUE(p.client->Closed());
    // Closing set the event, so a waiter finds the state.
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);
    CloseHandle(mine);
}

TEST(Socket, AbortFromAnotherThreadWakesABlockedRead) {
    // Covers a zero time-out, no limit, and a 60 s limit with the event armed first, so Abort is
    // checked against each waiting path.
    for (int ms : {0, -1 /* no limit */, 60000}) {
        Pair p;
        if (ms == 60000) p.client->GetDataReadyEventFlag();
        std::atomic<int> got{12345};
        HANDLE entered = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        HANDLE reader = Spawn([&] {
            SetEvent(entered);
            char buf[8];
            got = p.client->Read(buf, 8, ms);
            return 0u;
        });
        ASSERT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
        // The reader holds the read lock while it waits: the socket counts as open.
        while (got == 12345 && !p.client->Closed() && p.client->GetSocket() != INVALID_SOCKET) {
            Sleep(1);
            break;
        }
        Stopwatch sw;
        // Abort is called from the main thread while the reader blocks. It returns 0, wakes the
        // reader with -1, and ends the connection for the peer.
        EXPECT_EQ(p.client->Abort(), 0);
        ASSERT_TRUE(Joined(reader));
        EXPECT_LT(sw.Seconds(), 2.0);  // 10 ms on an idle machine
        EXPECT_EQ(got.load(), -1) << ms;
        EXPECT_TRUE(p.client->Closed());
        // The peer sees the connection end.
        char c;
        // recv returns 0 on an orderly end or an error on a reset; either one shows the connection
        // is gone.
        EXPECT_LE(winsock::recv(p.peer, &c, 1, 0), 0);
        CloseHandle(entered);
    }
}

TEST(Socket, GracefulCloseAgainstASenderEndsWithinItsBound) {
    Pair p;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::vector<char> chunk(512, 'x');
        while (!stop) {
            if (winsock::send(p.peer, chunk.data(), static_cast<int>(chunk.size()), 0) < 0) break;
            std::this_thread::yield();
        }
    });
    // Let the sender get going: the first byte has come.
    ASSERT_GT(p.client->GetInputCount(10000), 0);
    Stopwatch sw;
    EXPECT_EQ(p.client->Close(true), 0);
    double took = sw.Seconds();
    stop = true;
    sender.join();
    // A peer that keeps sending holds up the graceful close, which ends within a bound: at least
    // 0.9 s and less than 10 s. The handle is gone afterwards.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(p.client->GetSocket(), INVALID_SOCKET);

    // Against a quiet peer that closes on the shut-down, the close is quick.
    Pair q;
    std::thread closer([&] {
        char c;
        // The shut-down reaches the peer as the end of the stream. The peer then closes, and that
        // lets the graceful close finish early.
        winsock::recv(q.peer, &c, 1, 0);  // the shut-down arrives as the end
        q.ClosePeer();
    });
    Stopwatch sw2;
    EXPECT_EQ(q.client->Close(true), 0);
    closer.join();
    EXPECT_LT(sw2.Seconds(), 5.0);
}

TEST(Socket, ResetGivesAFreshSocketOnlyWhenClosed) {
    TSocket s(TCPSocket);
    SOCKET first = s.GetSocket();
    ASSERT_NE(first, INVALID_SOCKET);
    EXPECT_FALSE(s.Closed());  // a fresh socket is not an ended connection
    // Reset on an open socket returns the same handle. Only after Abort does it make a new handle
    // of the same kind.
    EXPECT_EQ(s.Reset(), first);
    s.Abort();
    SOCKET second = s.Reset();
    EXPECT_NE(second, INVALID_SOCKET);
    EXPECT_NE(second, first);
    EXPECT_FALSE(s.IsUDP());

    TSocket u(UDPSocket);
    EXPECT_TRUE(u.IsUDP());
    u.Close(false);
    SOCKET fresh = u.Reset();
    ASSERT_NE(fresh, INVALID_SOCKET);
    int type = 0, len = sizeof type;
    // The socket made by Reset after a UDP close is again a datagram socket.
    ASSERT_EQ(winsock::getsockopt(fresh, WS_SOL_SOCKET, WS_SO_TYPE, reinterpret_cast<char*>(&type), &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
}

TEST(Socket, SetSocketHandsOverWithoutClosing) {
    Pair p;
    TSocket other(INVALID_SOCKET);
    // SetSocket returns the handle it held before. Taking the handle away with INVALID_SOCKET does
    // not close it, so the second socket can write through it.
    SOCKET h = p.client->SetSocket(INVALID_SOCKET);
    EXPECT_EQ(other.SetSocket(h), INVALID_SOCKET);
    EXPECT_EQ(other.Write("hi", 2, 1000), 2);
    char buf[4];
    EXPECT_EQ(winsock::recv(p.peer, buf, sizeof buf, 0), 2);
}

// socat as a real peer: it echoes what it gets over a real TCP connection.
TEST(Socket, EchoThroughSocat) {
    if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
    SOCKET l = Listener();
    int port = LocalPort(l);
    // The port is freed so that socat can listen on it.
    closesocket(l);  // socat listens on this free port
    std::string cmd = "socat -T 10 TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr EXEC:cat &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    TSocket s(INVALID_SOCKET);
    int r = -1;
    // socat starts in the background, so the connect is retried for up to about 5 s (500 tries, 10
    // ms apart) until the listener is up.
    for (int i = 0; i < 500 && r != 0; ++i) {
        r = s.Connect(L"localhost", port, TCPSocket);
        if (r != 0) Sleep(10);
    }
    ASSERT_EQ(r, 0);
    TBXPData msg;
    msg.Write(TProtoOpcode::DebugMessage);
    msg.Write("hello from the station");
    ASSERT_TRUE(s.Write(msg, 5000));
    TBXPData back;
    ASSERT_TRUE(s.Read(back, 5000));
    // The echoed bytes come back as one field message that must be the same as the one written.
    EXPECT_EQ(MessageBytes(back), MessageBytes(msg));
    EXPECT_EQ(s.Close(true), 0);
}

}  // namespace
