// The packet tunnel through a session on a simulated line to a TCP service of the station's, on
// the virtual clock: opening and its refusals, the byte stream both ways with repeats and
// acknowledgements, the peer's silence, the peer's close and the logout.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "base/net/socketserver.h"
#include "remote/tests/packetlooptest.h"

namespace {

using namespace looptest;
using servicetest::Message;
using servicetest::Str;

// A TCP service on a free port: keeps what it reads, writes what the test gives it, and notes
// the connection's end.
class TTcpService : public TSocketServer {
public:
    // Listens for TCP on the loopback address only.
    TTcpService() : TSocketServer(TCPSocket, L"127.0.0.1") {}
    ~TTcpService() override { StopServer(); }
    // Tries up to 100 random ports from 20000 to 32000. It returns the first one for which
    // StartServer reports 0, or -1 when every try fails.
    int Start() {
        std::mt19937 gen(std::random_device{}());
        for (int tries = 0; tries < 100; ++tries) {
            const int port = std::uniform_int_distribution<int>(20000, 32000)(gen);
            if (StartServer(port) == 0) return port;
        }
        return -1;
    }
    // Runs once per accepted connection. Each pass first flushes whatever Give has queued, with a
    // 1000 ms write limit, then reads for up to 10 ms, so queued bytes go out within about one
    // read time-out.
    void ServerThread(TServerThread*, TSocket& socket) override {
        ++Connections;
        char buf[4096];
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                // The write happens under the lock so that Give cannot add bytes mid-write.
                // Clearing afterwards keeps bytes from being sent twice.
                if (!m_out.empty()) {
                    socket.Write(m_out.data(), static_cast<int>(m_out.size()), 1000);
                    m_out.clear();
                }
            }
            const int n = socket.Read(buf, sizeof buf, 10);
            // A zero-byte read on an open socket is only the 10 ms time-out, and the loop goes on.
            // A negative result, or zero with the socket closed, ends the connection.
            if (n < 0 || (n == 0 && socket.Closed())) break;
            std::lock_guard<std::mutex> hold(m_lock);
            m_in.append(buf, static_cast<size_t>(n));
        }
        // Set only after the loop exits; tests wait on it to see that the station dropped its
        // connection.
        Ended = true;
    }
    void Give(const std::string& bytes) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_out += bytes;
    }
    std::string Got() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_in;
    }
    // Counted once per ServerThread call. It shows whether a repeated SocketOpen made a second
    // connection.
    std::atomic<int> Connections{0};
    std::atomic<bool> Ended{false};

private:
    std::mutex m_lock;
    std::string m_in, m_out;
};

// Builds a message field of the opcode, two dwords and optional raw bytes, which is the SocketOpen
// shape of channel then port. An empty tail adds nothing.
TBXPData Dwords(TProtoOpcode op, DWORD a, DWORD b, const std::string& more = std::string()) {
    TBXPData d;
    d.Write(op);
    d.Write(a);
    d.Write(b);
    if (!more.empty()) d.Write(more.data(), static_cast<int>(more.size()));
    return d;
}

TBXPData Dword(TProtoOpcode op, DWORD a, const std::string& more = std::string()) {
    TBXPData d;
    d.Write(op);
    d.Write(a);
    if (!more.empty()) d.Write(more.data(), static_cast<int>(more.size()));
    return d;
}

// Copies four bytes at the offset in the first field's body. It returns 0 when there is no field
// or the body is too short, so a missing value reads the same as a real zero.
DWORD DwordAt(const TBXPData& d, size_t at) {
    const auto f = servicetest::Fields(d);
    DWORD v = 0;
    if (!f.empty() && f[0].second.size() >= at + 4) memcpy(&v, f[0].second.data() + at, 4);
    return v;
}

class Tunnel : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        port = service.Start();
        ASSERT_GT(port, 0);
    }
    // Opens a tunnel with the channel id; the station handle.
    DWORD OpenTunnel(TLoopSession& l, DWORD channel, DWORD seq) {
        l.Send(seq, Dwords(TProtoOpcode::SocketOpen, channel, static_cast<DWORD>(port)));
        const TDecoded a = l.Next();
        EXPECT_EQ(std::vector<int>{63}, Opcodes(a.data));
        EXPECT_EQ(seq, a.flagSeq);
        EXPECT_EQ(channel, DwordAt(a.data, 0));
        return DwordAt(a.data, 4);
    }
    TTcpService service;
    int port = 0;
};

TEST_F(Tunnel, RefusedOpenings) {
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    TLoopSession& l = Open(L"BXP", 2);
    // With the service stopped, even its own port refuses. Every target in the list must get
    // opcode 64 back with channel 9, and none may reach the main program's server.
    service.StopServer();
    for (DWORD target : {static_cast<DWORD>(port), 52734u, 52733u, 24u, 70000u}) {
        SCOPED_TRACE(target);
        l.Send(40, Dwords(TProtoOpcode::SocketOpen, 9, target));
        const TDecoded a = l.Next();
        EXPECT_EQ(std::vector<int>{64}, Opcodes(a.data));
        EXPECT_EQ(9u, DwordAt(a.data, 0));
    }
    EXPECT_EQ(0u, main.Received().size());  // the main program's server was never reached
    // A Retrieval user may not open one.
    servicetest::WriteUsers({L"ret|pw|3|5|0"});
    TLoopSession& com = Open(L"COM", 3);
    // The COM session must show its login prompt before the Login packet is sent.
    com.Pc->Type("\r");
    RunUntil([&] { return com.Pc->Received().find("Login user: ") != std::string::npos; });
    com.Send(1, Message(TProtoOpcode::Login, Str("ret") + Str("pw")));
    EXPECT_EQ(std::vector<int>{0}, Opcodes(com.Next().data));
    com.Send(2, Dwords(TProtoOpcode::SocketOpen, 9, static_cast<DWORD>(port)));
    // For this user, the opening gets opcode 37 back instead of the 63 of a successful open.
    EXPECT_EQ(std::vector<int>{37}, Opcodes(com.Next().data));
}

TEST_F(Tunnel, ARepeatedWriteReachesTheServiceOnce) {
    TLoopSession& l = Open(L"BXP", 2);
    const DWORD handle = OpenTunnel(l, 5, 100);
    // The same write goes out twice with sequence 101. Both copies are acknowledged with opcode
    // 66, but the service must receive "abc" only once.
    for (int i = 0; i < 2; ++i) {
        l.Send(101, Dword(TProtoOpcode::SocketWrite, handle, "abc"));
        const TDecoded a = l.Next();
        EXPECT_EQ(std::vector<int>{66}, Opcodes(a.data));
        EXPECT_EQ(101u, a.flagSeq);
        EXPECT_EQ(handle, DwordAt(a.data, 0));
    }
    l.Send(102, Dword(TProtoOpcode::SocketWrite, handle, "de"));
    EXPECT_EQ(std::vector<int>{66}, Opcodes(l.Next().data));
    RunUntil([&] { return service.Got().size() >= 5; });
    // Extra time lets any duplicate arrive, so the exact "abcde" check would catch it.
    VirtualClock::RunFor(500);
    EXPECT_EQ("abcde", service.Got());
    // A repeated SocketOpen is answered again, with no second connection.
    EXPECT_EQ(handle, OpenTunnel(l, 5, 103));
    EXPECT_EQ(1, service.Connections.load());
}

TEST_F(Tunnel, TheServicesBytesLeaveOnePacketAtATime) {
    // 3000 bytes with at most 1024 - 75 = 949 body bytes each need at least four packets, each
    // waiting for its own acknowledgement.
    TLoopSession& l = Open(L"BXP", 2, 9600);  // packets of 1024
    OpenTunnel(l, 6, 200);
    std::string sent;
    for (int i = 0; i < 3000; ++i) sent += static_cast<char>('A' + i % 26);
    service.Give(sent);
    std::string got;
    while (got.size() < sent.size()) {
        const TDecoded a = l.Next();
        ASSERT_EQ(std::vector<int>{65}, Opcodes(a.data));
        EXPECT_EQ(6u, DwordAt(a.data, 0));
        // The first four body bytes are the channel; the rest is the service's data.
        const std::string body = servicetest::Fields(a.data)[0].second.substr(4);
        EXPECT_LE(body.size(), 1024u - 75u);
        EXPECT_GE(body.size(), 1u);
        got += body;
        // Nothing more until this one is acknowledged.
        if (got.size() < sent.size()) {
            EXPECT_TRUE(l.Quiet(500));
        }
        // The acknowledgement echoes the packet's flag sequence and carries the channel (6), not
        // the station handle.
        l.Send(a.flagSeq, Dword(TProtoOpcode::SocketWriteAck, 6));
    }
    EXPECT_EQ(sent, got);
}

TEST_F(Tunnel, AnUnansweredPacketIsRepeatedThenTheTunnelCloses) {
    TLoopSession& l = Open(L"BXP", 2);
    OpenTunnel(l, 7, 300);
    service.Give("x");
    const TDecoded first = l.Next();
    ASSERT_EQ(std::vector<int>{65}, Opcodes(first.data));
    // Two more tries with the same flag sequence, then the station's close.
    const TDecoded second = l.Next(), third = l.Next();
    EXPECT_EQ(first.flagSeq, second.flagSeq);
    EXPECT_EQ(first.flagSeq, third.flagSeq);
    const TDecoded close = l.Next();
    EXPECT_EQ(std::vector<int>{68}, Opcodes(close.data));
    EXPECT_EQ(7u, DwordAt(close.data, 0));
}

TEST_F(Tunnel, SixtySilentSecondsCloseTheTunnel) {
    TLoopSession& l = Open(L"BXP", 2);
    OpenTunnel(l, 8, 400);
    const DWORD start = GetTickCount();
    // The limit is set well past the 60 s of silence that is expected to pass before the close.
    const TDecoded close = l.Next(200000);
    EXPECT_EQ(std::vector<int>{68}, Opcodes(close.data));
    EXPECT_EQ(8u, DwordAt(close.data, 0));
    // The close must come between 60 and 62 seconds of virtual time after the open.
    EXPECT_GE(GetTickCount() - start, 60000u);
    EXPECT_LT(GetTickCount() - start, 62000u);
    RunUntil([&] { return service.Ended.load(); });
}

TEST_F(Tunnel, ThePeersCloseIsAnsweredOnce) {
    TLoopSession& l = Open(L"BXP", 2);
    const DWORD handle = OpenTunnel(l, 9, 500);
    l.Send(501, Dword(TProtoOpcode::SocketClose, handle));
    const TDecoded a = l.Next();
    EXPECT_EQ(std::vector<int>{68}, Opcodes(a.data));
    EXPECT_EQ(501u, a.flagSeq);
    EXPECT_EQ(9u, DwordAt(a.data, 0));
    // A full 20 s passes with no frame, so the peer's close gets exactly one answer.
    EXPECT_TRUE(l.Quiet(20000));
    RunUntil([&] { return service.Ended.load(); });
}

TEST_F(Tunnel, ALogoutEndsEveryTunnelOfTheSession) {
    TLoopSession& l = Open(L"BXP", 2);
    OpenTunnel(l, 1, 600);
    OpenTunnel(l, 2, 601);
    l.Send(602, Message(TProtoOpcode::Logout));
    // The two tunnels close at once and meet on the port's write lock.
    ASSERT_TRUE(AdvanceUntil([&] { return l.Frames().size() >= l.Seen + 3; }));
    std::vector<DWORD> closed;
    for (int i = 0; i < 3; ++i) {
        const TDecoded a = l.Next();
        const auto ops = Opcodes(a.data);
        if (ops == std::vector<int>{68}) {
            closed.push_back(DwordAt(a.data, 0));
        } else {
            EXPECT_EQ(std::vector<int>{0}, ops);  // the logout's Ack
        }
    }
    // The order of the two closes is not fixed, so they are sorted before comparing.
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ((std::vector<DWORD>{1, 2}), closed);
}

}  // namespace
