/*
 * Drives the remote client functions against a FakeRemoteService that plays the remote program on
 * numbered ports and, when StartShell is called, a command shell. Each test starts its own fake,
 * queues peers, handlers or incoming frames on it, calls a client function, and then checks the
 * return code together with the frames and fields the fake recorded. Tests that call
 * VirtualClock::Select move time only through RunFor, so the pool reaper, the restart wait and the
 * request timeouts are checked to the millisecond. Later tests cover the telnet calls, with a
 * LineServer or the fake shell on the far side, and TcpSession against a FakeSessionServer.
 */
#include "base/net/remoteclients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/services/loginpasswords.h"
#include "base/values/bxppacket.h"
#include "fake_remote.h"
#include "net_helpers.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

using namespace nettest;
using Bytes_ = std::vector<uint8_t>;

namespace {

// User name for the shell logins; CellPassword supplies the matching password.
const char* const kCellUser = "GPRSSetup";
// The cellular library's internal login, with the station's own password.
std::string CellPassword() { return GetInternalLoginPassword(EInternalLogin::Cellular).ToAnsi(); }

// A peer that answers every request frame with a reply frame of its own fields.
FakeRemoteService::LinePeer Answering(const Bytes_& fields) {
    // The lambda copies fields. A frame that cannot be parsed gets no reply. Otherwise the reply
    // reuses the request's address fields and sequence word, which is why RequestReplyAndNoMatch
    // reads back d, s and seq as they were sent.
    return [fields](const Bytes_& sent) {
        FakeRemoteService::Frame f;
        if (!FakeRemoteService::ParseFrame(sent, f)) return Bytes_{};
        return FakeRemoteService::MakeFrame(f.src, f.dest, f.flagSeq, fields);
    };
}

// A field with code 28 and first payload byte v. The patterns {x, 28, v} below match it, and a
// Value(6) frame passes by a {0, 28, 5} pattern.
Bytes_ Value(uint8_t v) { return FakeRemoteService::MakeField(28, {v, 0, 0, 0, 9}); }

TEST(RemoteClients, PortListAndMailBox) {
    FakeRemoteService fake;
    // Port n lands in ports[n - 1], so ports 1 and 3 fill slots 0 and 2, while port 12 lies beyond
    // the nine slots and is dropped.
    fake.SetPorts({{1, "COM1: 9600,N,8,1", "Modem"}, {3, "COM3:", "Radio"}, {12, "COM12:", "far"}});
    fake.SetMailBox({"first", "second"});
    ASSERT_TRUE(fake.Start());
    CString ports[9];
    // A stale entry in a slot with no port must be cleared by the call.
    ports[5] = L"stale";
    ASSERT_TRUE(GetRemotePortList(ports));
    EXPECT_EQ(ports[0], CString(L"Modem"));
    EXPECT_EQ(ports[2], CString(L"Radio"));
    EXPECT_TRUE(ports[1].IsEmpty());
    EXPECT_TRUE(ports[5].IsEmpty());
    TStringArray mail;
    ASSERT_TRUE(GetRemoteMailBox(mail));
    ASSERT_EQ(mail.size(), 2u);
    EXPECT_EQ(mail[1], CString(L"second"));
}

// Calls seconds apart share one connection; the reaper closes it once its last use lies 10 s
// back, and ends at its second pass in a row over an empty pool.
TEST(RemoteClients, PoolKeepsOneConnectionAndTheReaperEnds) {
    // From here on, time moves only through RunFor.
    ASSERT_TRUE(VirtualClock::Select());
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    CString ports[9];
    ASSERT_TRUE(GetRemotePortList(ports));  // t = 0: the reaper starts
    EXPECT_TRUE(RemotePoolReaperRunning());
    ASSERT_TRUE(VirtualClock::RunFor(3000));
    ASSERT_TRUE(GetRemotePortList(ports));  // last use t = 3000
    EXPECT_EQ(fake.Connections(), 1);
    EXPECT_EQ(RemotePoolIdleCount(), 1);

    ASSERT_TRUE(VirtualClock::RunFor(9999));  // first pass at t = 10000: 7 s old, kept
    EXPECT_EQ(RemotePoolIdleCount(), 1);
    ASSERT_TRUE(VirtualClock::RunFor(1));  // next pass at t = 13000: 10 s old, closed
    EXPECT_EQ(RemotePoolIdleCount(), 0);
    EXPECT_TRUE(RemotePoolReaperRunning());
    // From t = 13000, 9999 ms brings the clock to 22999, one short of the next pass at 23000.
    ASSERT_TRUE(VirtualClock::RunFor(9999));
    EXPECT_TRUE(RemotePoolReaperRunning());
    ASSERT_TRUE(VirtualClock::RunFor(1));  // the second pass in a row over an empty pool
    EXPECT_FALSE(RemotePoolReaperRunning());

    // A call after the reaper has ended opens a new connection and starts the reaper again.
    ASSERT_TRUE(GetRemotePortList(ports));
    EXPECT_EQ(fake.Connections(), 2);
    EXPECT_TRUE(RemotePoolReaperRunning());
}

TEST(RemoteClients, RestartTriesAgainAfterNak) {
    FakeRemoteService fake;
    // Counts the handler's calls. The first two answers carry code 1 and the third code 0, after
    // which RemoteRestart returns true.
    std::atomic<int> calls{0};
    fake.SetHandler(125, [&](const FakeRemoteService::Field&) {
        return FakeRemoteService::MakeField(++calls < 3 ? 1 : 0, {125});
    });
    ASSERT_TRUE(fake.Start());
    EXPECT_TRUE(RemoteRestart(L"COM1:9600,N,8,1"));
    ASSERT_TRUE(fake.WaitForOpcode(125, 3));
    const auto restarts = fake.Fields(125);
    ASSERT_EQ(restarts.size(), 3u);
    // The payload is the port text as ANSI with its terminator: 15 characters plus the zero make
    // 16 bytes.
    EXPECT_EQ(std::string(restarts[0].data.begin(), restarts[0].data.end()), std::string("COM1:9600,N,8,1", 16));

    // Answering code 1 every time makes RemoteRestart give up after five tries and return false.
    fake.SetHandler(125, [](const FakeRemoteService::Field&) { return FakeRemoteService::MakeField(1, {125}); });
    fake.ClearFields();
    EXPECT_FALSE(RemoteRestart(L"x"));
    EXPECT_TRUE(fake.WaitForOpcode(125, 5));
    EXPECT_EQ(fake.Fields(125).size(), 5u);
}

TEST(RemoteClients, RestartWaits61SecondsForItsAnswer) {
    ASSERT_TRUE(VirtualClock::Select());
    FakeRemoteService fake;
    // The handler sends no answer at all, so only the timeout can end the call.
    fake.SetHandler(125, [](const FakeRemoteService::Field&) { return Bytes_{}; });
    ASSERT_TRUE(fake.Start());
    std::atomic<int> result{-1};
    // RemoteRestart blocks, so it runs on its own thread; -1 means it has not returned yet.
    HANDLE caller = Spawn([&] { result = RemoteRestart(L"x") ? 1 : 0; });
    ASSERT_TRUE(fake.WaitForOpcode(125, 1));
    // At 60990 ms it is still waiting; 100 ms more reaches 61090, past the 61 s limit, and it
    // returns false.
    ASSERT_TRUE(VirtualClock::RunFor(60990));
    EXPECT_EQ(result.load(), -1);
    ASSERT_TRUE(VirtualClock::RunFor(100));
    ASSERT_TRUE(Joined(caller));
    EXPECT_EQ(result.load(), 0);
}

TEST(RemoteClients, RequestWithoutTheRemoteProgramFailsAtOnce) {
    ASSERT_TRUE(VirtualClock::Select());
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());  // fixes the port offset; then nothing listens
    fake.Stop();
    TBXPData request, reply;
    request.Write(TProtoOpcode::ValueReq);
    CString d, s;
    DWORD seq = 0;
    const TRemotePattern any{0, 16, 0};
    const uint64_t start = GetTickCount64();
    // With nothing listening, each connect attempt fails at once, so -3 comes back with no time
    // passing on the virtual clock.
    EXPECT_EQ(RemoteRequest(2, L"STN", L"PC", 5, request, 1, &any, d, s, seq, reply, 1, 100, 5000), -3);
    EXPECT_EQ(GetTickCount64() - start, 0u);  // five attempts, none waiting
}

TEST(RemoteClients, RequestReplyAndNoMatch) {
    FakeRemoteService fake;
    fake.SetPeer(2, Answering(Value(7)));
    ASSERT_TRUE(fake.Start());
    TBXPData request, reply;
    request.Write(TProtoOpcode::ValueReq);
    request.Write(static_cast<unsigned char>(3));
    CString d, s;
    DWORD seq = 0;
    // Only the second pattern matches Value(7), and the return value 1 is that pattern's index; a
    // single matching pattern returns 0 further down.
    const TRemotePattern patterns[2] = {{0, 29, 0}, {0, 28, 7}};
    EXPECT_EQ(RemoteRequest(2, L"STN", L"PC", 0x123, request, 2, patterns, d, s, seq, reply, -1, -1, 5000), 1);
    EXPECT_EQ(d, CString(L"PC"));
    EXPECT_EQ(s, CString(L"STN"));
    EXPECT_EQ(seq, 0x123u);
    EXPECT_EQ(reply.GetFirstOpcode(), TProtoOpcode::Value);
    // Exactly one field with code 118 reached the fake; it begins with the two names, each with
    // its zero, and is 47 bytes long in all.
    ASSERT_EQ(fake.Fields(118).size(), 1u);
    const Bytes_ head = fake.Fields(118)[0].data;
    EXPECT_EQ(Bytes_(head.begin(), head.begin() + 7), Bytes_({'S', 'T', 'N', 0, 'P', 'C', 0}));
    EXPECT_EQ(head.size(), 7u + 16u + 24u);
    // The request's frame went out on the port.
    FakeRemoteService::Frame sent;
    ASSERT_TRUE(FakeRemoteService::ParseFrame(fake.SentOnPort(2), sent));
    // The sent frame's fields end with the byte 3 written into the request.
    EXPECT_EQ(sent.fields, Bytes_({27, 1, 0, 3}));

    // No pattern matches: -1, and a stray message after the reply is not taken for the next one.
    fake.SetHandler(81, [](const FakeRemoteService::Field&) {
        Bytes_ a = FakeRemoteService::MakeField(120, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
        Bytes_ stray = FakeRemoteService::MakeField(81, {29, 0, 0});
        a.insert(a.end(), stray.begin(), stray.end());
        return a;
    });
    const TRemotePattern none{0, 29, 0};
    // -1 means a reply arrived but no pattern matched it.
    EXPECT_EQ(RemoteRequest(2, L"STN", L"PC", 9, request, 1, &none, d, s, seq, reply, 1, 100, 5000), -1);
    // Removing the handler restores the fake's default answer for later requests.
    fake.SetHandler(81, nullptr);
    EXPECT_EQ(RemoteRequest(2, L"STN", L"PC", 9, request, 2, patterns, d, s, seq, reply, 1, 3000, 5000), 1);
    EXPECT_EQ(reply.GetFirstOpcode(), TProtoOpcode::Value);
    // All three requests went over one pooled connection.
    EXPECT_EQ(fake.Connections(), 1);
}

TEST(RemoteClients, RequestOnAPortTheProgramDoesNotServe) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    TBXPData request, reply;
    request.Write(TProtoOpcode::ValueReq);
    CString d, s;
    DWORD seq = 0;
    const TRemotePattern any{0, 16, 0};
    // No ports are set on the fake, so port 12 is not served: five code-82 fields are sent, -3
    // comes back, and no code-118 field is ever sent.
    EXPECT_EQ(RemoteRequest(12, L"A", L"B", 1, request, 1, &any, d, s, seq, reply, 1, 100, 5000), -3);
    EXPECT_TRUE(fake.WaitForOpcode(82, 5));
    EXPECT_EQ(fake.Fields(82).size(), 5u);
    EXPECT_TRUE(fake.Fields(118).empty());
}

TEST(RemoteClients, SendAndWaitMessage) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    TBXPData data;
    data.Write(TProtoOpcode::Alarm);
    data.Write(static_cast<unsigned char>(1));
    // The frame goes out on port 4 with dest BASE and sequence 42, and the code-82 field carries
    // the port number.
    EXPECT_TRUE(RemoteSend(4, L"BASE", L"STN", 42, data, 3000));
    FakeRemoteService::Frame sent;
    ASSERT_TRUE(FakeRemoteService::ParseFrame(fake.SentOnPort(4), sent));
    EXPECT_EQ(sent.dest, "BASE");
    EXPECT_EQ(sent.flagSeq, 42u);
    EXPECT_EQ(fake.Fields(82)[0].data, Bytes_({4}));

    // Queues an incoming frame on port 4 before the wait starts; "*" accepts any address.
    fake.ReceiveOnPort(4, FakeRemoteService::MakeFrame("STN", "BASE", 77, Value(5)));
    TBXPData reply;
    CString d, s;
    DWORD seq = 0;
    const TRemotePattern pattern{77, 28, 5};
    EXPECT_EQ(RemoteWaitMessage(4, L"*", L"*", 1, &pattern, d, s, seq, reply, -1, 3000), 0);
    EXPECT_EQ(seq, 77u);
    EXPECT_EQ(s, CString(L"BASE"));
    EXPECT_EQ(reply.GetFirstOpcode(), TProtoOpcode::Value);
}

// The wait lasts until a frame that matches arrives (one that matches no pattern passes by),
// or ends with -1 once its time is up.
TEST(RemoteClients, WaitMessageWaitsForItsFrame) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    const TRemotePattern pattern{0, 28, 5};
    TBXPData reply;
    CString d, s;
    DWORD seq = 0;
    std::atomic<int> result{-9};
    // The wait runs on its own thread; WaitForWaiting makes sure it is already waiting before any
    // frame is delivered.
    HANDLE waiter = Spawn([&] { result = RemoteWaitMessage(4, L"STN", L"*", 1, &pattern, d, s, seq, reply, 20000, 30000); });
    ASSERT_TRUE(fake.WaitForWaiting(1));
    // Rejected because Value(6) fails the pattern.
    fake.ReceiveOnPort(4, FakeRemoteService::MakeFrame("STN", "BASE", 3, Value(6)));
    // Rejected because its address is not STN.
    fake.ReceiveOnPort(4, FakeRemoteService::MakeFrame("OTHER", "BASE", 4, Value(5)));
    // Matches, so the wait returns 0 with seq 5.
    fake.ReceiveOnPort(4, FakeRemoteService::MakeFrame("STN", "BASE", 5, Value(5)));
    ASSERT_TRUE(Joined(waiter));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(seq, 5u);
    EXPECT_EQ(reply.GetFirstOpcode(), TProtoOpcode::Value);

    // Nothing more comes: -1 after the wait; the frames seen before are not offered again.
    const uint64_t start = GetTickCount64();
    EXPECT_EQ(RemoteWaitMessage(4, L"STN", L"*", 1, &pattern, d, s, seq, reply, 300, 30000), -1);
    EXPECT_GE(GetTickCount64() - start, 300u);
}

// ---- telnet functions against the fake command shell ----

struct ShellFixture : ::testing::Test {
    // Each test gets a fresh fake with the remote program and the shell running.
    FakeRemoteService fake;
    std::mutex mu;
    std::vector<Bytes_> packets;
    void SetUp() override {
        ASSERT_TRUE(fake.Start());
        ASSERT_TRUE(fake.StartShell());
        // The callback runs on the fake's thread, so the record is guarded by mu. Each packet is
        // answered with a code-0 field that echoes the packet's first byte.
        fake.SetShellPacket([this](const Bytes_& fields) {
            std::lock_guard<std::mutex> g(mu);
            packets.push_back(fields);
            return FakeRemoteService::MakeField(0, {fields.empty() ? uint8_t(0) : fields[0]});
        });
    }
    // Counts the packets under the lock, for polling from the test thread.
    size_t Packets() {
        std::lock_guard<std::mutex> g(mu);
        return packets.size();
    }
};

TEST_F(ShellFixture, TelnetRequestWithoutWaitOnlyWrites) {
    TBXPData request, reply;
    request.Write(TProtoOpcode::Ping);
    CString d, s;
    DWORD seq = 0;
    // A wait of 0 sends the packet and returns 0 without reading any reply.
    EXPECT_EQ(TelnetRequest(L"localhost", REMOTE_SHELL_PORT, kCellUser, CellPassword().c_str(), L"*", L"MAINAPP", 11, request,
                            d, s, seq, reply, 0, false, false, true),
              0);
    // Polls up to 1000 times, using a 10 ms wait for a line that never comes, until the packet
    // reaches the fake.
    for (int i = 0; i < 1000 && Packets() < 1; ++i) fake.WaitForShellLine("never", 10);
    ASSERT_EQ(Packets(), 1u);
    EXPECT_EQ(packets[0][0], 74);
}

TEST_F(ShellFixture, TelnetRequestLogsInAndReads) {
    TBXPData request, reply;
    request.Write(TProtoOpcode::Ping);
    CString d, s;
    DWORD seq = 0;
    EXPECT_EQ(TelnetRequest(L"localhost", REMOTE_SHELL_PORT, kCellUser, CellPassword().c_str(), L"*", L"MAINAPP", 0x10FF10,
                            request, d, s, seq, reply, 5000, false, false, true),
              0);
    // The caller's sequence number comes back in seq, and the shell's echo arrives as an Ack.
    EXPECT_EQ(seq, 0x10FF10u);
    EXPECT_EQ(reply.GetFirstOpcode(), TProtoOpcode::Ack);
    // The pooled connection is logged in already.
    EXPECT_EQ(TelnetRequest(L"localhost", REMOTE_SHELL_PORT, kCellUser, CellPassword().c_str(), L"*", L"MAINAPP", 5, request,
                            d, s, seq, reply, 5000, true, false, true),
              0);
    // Both requests used one shell connection.
    EXPECT_EQ(fake.ShellConnections(), 1);
    // Without a login the shell answers PleaseLogin; a wrong password is refused.
    EXPECT_EQ(TelnetRequest(L"localhost", REMOTE_SHELL_PORT, L"", L"", L"*", L"X", 6, request, d, s, seq, reply, 5000,
                            true, false, true),
              TELNET_LOGIN_REFUSED);
    EXPECT_EQ(TelnetRequest(L"localhost", REMOTE_SHELL_PORT, kCellUser, L"wrong", L"*", L"X", 7, request, d, s, seq,
                            reply, 5000, true, false, true),
              TELNET_LOGIN_REFUSED);
}

TEST_F(ShellFixture, TelnetCommandRunsOnTheCommandLine) {
    CString out;
    // The command text ends with CR; the captured output must contain the echoed words.
    EXPECT_EQ(TelnetCommand(L"echo hello there\r", kCellUser, CellPassword().c_str(), out, 1000, 3000, 300, false), 0);
    EXPECT_NE(std::wstring(out.GetString()).find(L"hello there"), std::wstring::npos);
    EXPECT_TRUE(fake.WaitForShellLine("echo hello there"));
}

// StartShell is never called, so the shell port has no listener.
TEST(RemoteClients, TelnetHostThatCannotBeReached) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    CString reply;
    EXPECT_EQ(TelnetReport(L"localhost", REMOTE_SHELL_PORT, L"", L"", L"x\r", reply, L"", L"", L"", 1000, true, true),
              TELNET_NO_CONNECTION);
}

// A plain server that reads one line, answers it, and reads the answer to its answer.
struct LineServer {
    // Members initialise in declaration order, so listener exists before port is read from it.
    SOCKET listener = Listener();
    int port = LocalPort(listener);
    std::string seen;
    HANDLE thread = nullptr;
    // Accepts one client on its own thread and reads until want bytes arrive or the client closes.
    // It sends reply once, after the first CR it sees, and then goes on reading the client's
    // answer.
    void Run(std::string reply, size_t want) {
        thread = Spawn([this, reply, want] {
            SOCKET s = winsock::accept(listener, nullptr, nullptr);
            char buf[256];
            bool answered = false;
            while (seen.size() < want) {
                const int r = winsock::recv(s, buf, sizeof buf, 0);
                // A closed or failed socket ends the loop before want is reached.
                if (r <= 0) break;
                seen.append(buf, static_cast<size_t>(r));
                if (!answered && seen.find('\r') != std::string::npos) {
                    winsock::send(s, reply.data(), static_cast<int>(reply.size()), 0);
                    answered = true;
                }
            }
            closesocket(s);
        });
    }
    // The test joins the thread before this destructor closes the listener.
    ~LineServer() { closesocket(listener); }
};

TEST(RemoteClients, TelnetReportAnswersTheReplyLine) {
    LineServer server;
    // The probe (3 bytes), "status\r", then our answer "yes\r".
    server.Run("OK\r\n", 3 + 7 + 4);
    CString reply;
    EXPECT_EQ(TelnetReport(L"127.0.0.1", server.port, L"", L"", L"status\r", reply, L"ok", L"yes\r", L"no\r", 5000,
                           true, false),
              0);
    ASSERT_TRUE(Joined(server.thread));
    // The reply line is stored without its CR LF, and the server then saw "yes\r" rather than
    // "no\r".
    EXPECT_EQ(reply, CString(L"OK"));
    EXPECT_EQ(server.seen, std::string("\xff\xfb\x03status\ryes\r"));

    LineServer quiet;
    // Expects just the 7 bytes of "status\r".
    quiet.Run("", 7);
    // With the last argument true and no wait, only "status\r" is written: no 3-byte probe, and
    // nothing is read.
    EXPECT_EQ(TelnetReport(L"127.0.0.1", quiet.port, L"", L"", L"status\r", reply, L"ok", L"yes\r", L"no\r", 0, true,
                           true),
              0);  // no wait: written, nothing read
    ASSERT_TRUE(Joined(quiet.thread));
    EXPECT_EQ(quiet.seen, "status\r");
}

// ---- TcpSession ----

TEST(RemoteClients, TcpSessionAcknowledgedByCarriageReturn) {
    FakeRemoteService fake;
    // The shell runs only so the test can check that an acknowledged session never connects to it.
    ASSERT_TRUE(fake.StartShell());
    FakeSessionServer server;
    HANDLE t = Spawn([&] {
        // A lone CR is the acknowledgement.
        if (server.Accept()) server.Send("\r");
    });
    // A manual-reset event that starts unsignalled.
    HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(TcpSession(L"127.0.0.1", server.port, L"1.0.0", L"STATION", L"secret", L"2", L"T=21.5", stop), 0);
    ASSERT_TRUE(Joined(t));
    // The fields are joined by CR, the key is left out, and a final \x03 byte closes the body; the
    // server must then receive the check code computed over the body with the key.
    const std::string body = "1.0.0\rSTATION\r2\rT=21.5\x03";
    EXPECT_EQ(server.line, body + TcpSessionCheckCode(body, L"secret").ToAnsi());
    EXPECT_EQ(server.line.find("secret"), std::string::npos);
    EXPECT_EQ(fake.ShellConnections(), 0);
    // The code depends on the key.
    EXPECT_NE(TcpSessionCheckCode(body, L"secret"), TcpSessionCheckCode(body, L"other"));
    CloseHandle(stop);
}

TEST(RemoteClients, TcpSessionOtherAnswerOrNone) {
    FakeSessionServer server;
    HANDLE t = Spawn([&] {
        if (server.Accept()) server.Send("NO");
    });
    // Any answer other than the CR gives -3; the stop handle may be null.
    EXPECT_EQ(TcpSession(L"127.0.0.1", server.port, L"a", L"b", L"k", L"c", L"d", nullptr), -3);
    ASSERT_TRUE(Joined(t));
}

TEST(RemoteClients, TcpSessionBridgesToTheCommandLineUntilStopped) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.StartShell());
    FakeSessionServer server;
    HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> bridged{false};
    HANDLE t = Spawn([&] {
        if (!server.Accept()) return;
        // After "!login=12345", the login and an echo command are relayed to the shell, and its
        // output returns over the session. Setting stop then ends TcpSession with 0.
        server.Send("!login=12345\r");
        server.Send(std::string(kCellUser) + "\r" + CellPassword() + "\recho over the bridge\r");
        bridged = server.ReadUntil("over the bridge").find("over the bridge") != std::string::npos;
        SetEvent(stop);
    });
    EXPECT_EQ(TcpSession(L"127.0.0.1", server.port, L"v", L"n", L"k", L"1", L"m", stop), 0);
    ASSERT_TRUE(Joined(t));
    EXPECT_TRUE(bridged.load());
    // The "!login" line itself also reached the shell.
    EXPECT_TRUE(fake.WaitForShellLine("!login=12345"));
    CloseHandle(stop);
}

TEST(RemoteClients, TcpSessionWithoutCommandLine) {
    FakeRemoteService fake;  // no shell
    ASSERT_TRUE(fake.Start());
    // Starting and then stopping the fake leaves no shell listening.
    fake.Stop();
    FakeSessionServer server;
    std::string told;
    HANDLE t = Spawn([&] {
        if (!server.Accept()) return;
        server.Send("!login=12345\r");
        told = server.ReadUntil("\r\n");
    });
    // TcpSession returns 1 and sends the error line to the session peer.
    EXPECT_EQ(TcpSession(L"127.0.0.1", server.port, L"v", L"n", L"k", L"1", L"m", nullptr), 1);
    ASSERT_TRUE(Joined(t));
    EXPECT_EQ(told, "Error! Could not access command line\r\n");
}

}  // namespace
