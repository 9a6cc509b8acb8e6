/*
 * Exercises TSocketServer through a subclass that counts served connections and the threads it
 * creates, with helpers that connect clients and gather report lines. Each test starts a server,
 * drives it with TSocketClient connections or datagrams, and stops it, checking that StopServer
 * ends every connection and deletes every server thread. Covered are port choice and reuse, bind
 * failures and retried starts, the connection limit and the reaping of ended threads, stopping
 * under load, UDP replies, loopback-only binding, the port offset and abortive client close.
 */
#include "base/net/socketserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "base/services/report.h"
#include "base/values/bxpdata.h"
#include "net_helpers.h"
#include "platform/kernel/vclock.h"
#include "testsupport/ports.h"

using namespace nettest;

namespace {

// Rises in every CountingThread constructor and falls in its destructor, so zero after StopServer
// means every server thread was deleted, not just ended.
std::atomic<int> g_threadsAlive{0};

class CountingThread : public TServerThread {
public:
    CountingThread(TSocketServer& server, SOCKET s) : TServerThread(server, s, 0) { ++g_threadsAlive; }
    ~CountingThread() override { --g_threadsAlive; }
};

// Wraps the server so tests can set a handler per connection and wait on the number of connections
// served.
class TestServer : public TSocketServer {
public:
    using Handler = std::function<void(TServerThread*, TSocket&)>;

    explicit TestServer(TSocketType type = TCPSocket, const wchar_t* bind = nullptr) : TSocketServer(type, bind) {}
    // A derived server stops before its own parts go away.
    ~TestServer() override {
        StopServer();
        // Closed only after StopServer has returned, so no handler thread can still signal the
        // event.
        CloseHandle(served);
    }

    // Counts and signals before the handler runs, so a connection counts as served even while its
    // handler blocks in a read.
    void ServerThread(TServerThread* thread, TSocket& socket) override {
        ++calls;
        SetEvent(served);
        if (handler) handler(thread, socket);
    }

    // The event is auto-reset and one signal may stand for several calls, so the counter is
    // rechecked after every wake. The timeout applies to each wait, and on a timeout the result is
    // a last check of the count.
    bool WaitCalls(int n, DWORD ms = 30000) {
        for (;;) {
            if (calls.load() >= n) return true;
            if (WaitForSingleObject(served, ms) != WAIT_OBJECT_0) return calls.load() >= n;
            ResetEvent(served);
        }
    }

    // Reads the base's thread list under the base's own lock, so the size is not read while the
    // server adds or reaps threads.
    size_t ListSize() {
        EnterCriticalSection(&m_ListLock);
        size_t n = m_ServerList.size();
        LeaveCriticalSection(&m_ListLock);
        return n;
    }

    Handler handler;
    std::atomic<int> calls{0};
    std::atomic<int> created{0};
    HANDLE served = CreateEvent(nullptr, FALSE, FALSE, nullptr);

protected:
    // created counts every thread ever made, including reaped ones, so a test can tell reaping
    // apart from never creating.
    TServerThread* CreateServerThread(SOCKET socket) override {
        ++created;
        auto* t = new CountingThread(*this, socket);
        PrepareToRun(t);
        t->Run();
        return t;
    }
};

// Reads until the connection ends: a handler that sits in a read as real ones do.
void ReadUntilClosed(TServerThread*, TSocket& s) {
    char buf[64];
    // A timeout of -1 waits without limit; the loop ends only when the peer closes or the server
    // closes the socket.
    while (s.Read(buf, sizeof buf, -1) > 0) {
    }
}

// A failed connect is recorded as a non-fatal failure, and the client is returned anyway.
std::unique_ptr<TSocketClient> Client(int port) {
    auto c = std::make_unique<TSocketClient>();
    EXPECT_EQ(c->Connect(L"localhost", port, TCPSocket), 0);
    return c;
}

TEST(SocketServer, StartOnAChosenPortServeStopAndStartAgain) {
    TestServer server;
    EXPECT_TRUE(server.IsDone());
    EXPECT_FALSE(server.IsUDP());
    std::atomic<int> peerPort{0};
    server.handler = [&](TServerThread* t, TSocket& s) {
        CString ip;
        int port = 0;
        if (s.GetConnectName(ip, port) && ip == L"127.0.0.1") peerPort = port;
        EXPECT_NE(t, nullptr);
        TBXPData msg;
        while (s.Read(msg, -1)) s.Write(msg, 5000);  // echo
    };
    // Port 0 lets the system choose a port, which GetPort then reports.
    ASSERT_EQ(server.StartServer(0), 0);
    EXPECT_FALSE(server.IsDone());
    const int port = server.GetPort();
    ASSERT_GT(port, 0);

    auto c = Client(port);
    TBXPData msg;
    msg.Write(TProtoOpcode::Ping);
    msg.Write(DWORD(7));
    ASSERT_TRUE(c->Write(msg, 5000));
    TBXPData back;
    ASSERT_TRUE(c->Read(back, 10000));
    EXPECT_EQ(back.Get(), msg.Get());
    CString ip;
    int mine = 0;
    ASSERT_TRUE(c->GetSockName(ip, mine));
    EXPECT_EQ(peerPort.load(), mine);  // the handler's socket has the accepted peer's address

    // Stopping twice returns 0 both times, and no server thread is left alive after the first
    // stop.
    EXPECT_EQ(server.StopServer(), 0);
    EXPECT_TRUE(server.IsDone());
    EXPECT_EQ(server.StopServer(), 0);
    EXPECT_EQ(g_threadsAlive.load(), 0);
    char b;
    EXPECT_EQ(c->Read(&b, 1, 10000), -1);  // the connection was ended

    // The same port again at once.
    ASSERT_EQ(server.StartServer(port), 0);
    EXPECT_EQ(server.GetPort(), port);
    auto c2 = Client(port);
    ASSERT_TRUE(c2->Write(msg, 5000));
    ASSERT_TRUE(c2->Read(back, 10000));
    server.StopServer();
}

TEST(SocketServer, PortInUseStartsNothing) {
    TestServer first;
    ASSERT_EQ(first.StartServer(0), 0);
    TestServer second;
    // The failed start returns SOCKET_ERROR, leaves WSAEADDRINUSE as the last error and leaves the
    // server done; stopping a server that never started still returns 0.
    EXPECT_EQ(second.StartServer(first.GetPort()), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    EXPECT_TRUE(second.IsDone());
    EXPECT_EQ(second.StopServer(), 0);

    // A bind address that cannot be resolved fails the start with WSAEADDRNOTAVAIL.
    TestServer nowhere(TCPSocket, L"not-an-address.invalid");
    EXPECT_EQ(nowhere.StartServer(0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    EXPECT_TRUE(nowhere.IsDone());
}

// The report lines of the levels a hook hears, while the object lives.
class ReportLines {
public:
    // The hook is registered with this object as its context and removed again by its function
    // alone.
    ReportLines() { Report.Hook(&ReportLines::Heard, this); }
    ~ReportLines() { Report.UnHook(&ReportLines::Heard); }
    // Returns a copy made under the lock, so callers can iterate while report threads keep
    // appending.
    std::vector<std::pair<int, std::wstring>> Lines() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }

private:
    // A null text is stored as an empty line.
    static void Heard(void* context, int level, LPCTSTR text) {
        auto* self = static_cast<ReportLines*>(context);
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_lines.emplace_back(level, text ? text : L"");
    }
    std::mutex m_lock;
    std::vector<std::pair<int, std::wstring>> m_lines;
};

// A held port: one Error naming the server, the port and the reason; the server listens as soon
// as the port is free and says so. Stopped while it still tries, it ends at once.
TEST(SocketServer, HeldPortIsReportedAndTriedAgainUntilFree) {
    Report.SetBypass(true);  // keep the lines off the network
    ReportLines reports;
    auto holder = std::make_unique<TestServer>();
    ASSERT_EQ(holder->StartServer(0), 0);
    const int port = holder->GetPort();
    TestServer server;
    server.handler = [](TServerThread*, TSocket& s) { s.Write("hi", 2, 1000); };
    // The start fails at once, but the server keeps trying in the background and stays done until
    // the port is free.
    EXPECT_EQ(server.StartServerRetrying(port, L"Test server"), SOCKET_ERROR);
    EXPECT_TRUE(server.IsDone());
    const std::wstring error = L"Test server cannot listen on TCP port " + std::to_wstring(port) + L": " +
                               ErrorText(WSAEADDRINUSE).GetString() + L" (10048) Trying again every second.";
    auto errors = [&] {
        int n = 0;
        // Each bool result adds 0 or 1, counting the lines that equal the expected error exactly.
        for (const auto& [level, text] : reports.Lines()) n += level == REPORT_ERROR && text == error;
        return n;
    };
    EXPECT_EQ(1, errors());

    // Destroying the holder frees the port; the loop then polls every 20 ms for up to 30 seconds
    // until the server listens.
    holder.reset();
    Stopwatch watch;
    while (server.IsDone() && watch.Seconds() < 30) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(server.IsDone()) << "the server did not listen once the port was free";
    auto c = Client(port);
    char buf[2] = {};
    EXPECT_EQ(c->Read(buf, 2, 10000), 2);
    // The retrying thread says so once it listens: the client may be served before the line.
    auto said = [&] {
        for (const auto& [level, text] : reports.Lines())
            if (level == REPORT_STATUS && text == L"Test server listening on TCP port " + std::to_wstring(port) + L".")
                return true;
        return false;
    };
    Stopwatch told;
    while (!said() && told.Seconds() < 30) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(said());
    EXPECT_EQ(1, errors()) << "the failure is reported once, not at every try";
    server.StopServer();

    // Stopped while trying: nothing listens afterwards, and a start that succeeds at once
    // reports nothing.
    TestServer holder2;
    ASSERT_EQ(holder2.StartServer(0), 0);
    TestServer late;
    EXPECT_EQ(late.StartServerRetrying(holder2.GetPort(), L"Late server"), SOCKET_ERROR);
    // Taken after the failed start; the stop and the immediate successful restart that follow must
    // add no lines.
    const size_t before = reports.Lines().size();
    EXPECT_EQ(late.StopServer(), 0);
    holder2.StopServer();
    EXPECT_TRUE(late.IsDone());
    EXPECT_EQ(late.StartServerRetrying(holder2.GetPort(), L"Late server"), 0);
    EXPECT_FALSE(late.IsDone());
    EXPECT_EQ(before, reports.Lines().size());
    late.StopServer();
}

// A limit of 2 holds a third client off until a connection ends; the ended connection's
// thread is deleted at the next acceptance.
TEST(SocketServer, ConnectionLimitHoldsTheThirdClientOff) {
    // The connection limit is checked under the virtual clock, so waiting out time needs no real
    // delay.
    ASSERT_TRUE(VirtualClock::Select());
    TestServer server;
    server.handler = ReadUntilClosed;
    server.SetMaxServers(2);
    ASSERT_EQ(server.StartServer(0), 0);
    auto a = Client(server.GetPort());
    auto b = Client(server.GetPort());
    ASSERT_TRUE(server.WaitCalls(2));
    auto third = Client(server.GetPort());  // the system accepts it; the server does not serve it
    // The third client stays unserved even after the virtual clock has been run forward.
    ASSERT_TRUE(VirtualClock::RunFor(20000));
    EXPECT_EQ(server.calls.load(), 2);
    EXPECT_EQ(server.ListSize(), 2u);

    a.reset();  // a's handler returns, its thread ends
    // The third is served at once, with no virtual time passing.
    Stopwatch sw;
    // Bounded by 20 real seconds; yielding lets the server's threads take the third client on.
    while (server.calls.load() < 3 && sw.Seconds() < 20) {
        ASSERT_TRUE(VirtualClock::RunFor(0));
        std::this_thread::yield();
    }
    EXPECT_EQ(server.calls.load(), 3);
    ASSERT_TRUE(VirtualClock::RunFor(0));
    EXPECT_EQ(server.ListSize(), 2u);  // a's thread was reaped when the third was taken on
    // Three threads were made in all; the two alive are b's and the third client's.
    EXPECT_EQ(server.created.load(), 3);
    EXPECT_EQ(g_threadsAlive.load(), 2);
    server.StopServer();
    EXPECT_EQ(g_threadsAlive.load(), 0);
}

TEST(SocketServer, FrozenListKeepsEndedThreads) {
    TestServer server;
    server.handler = [](TServerThread*, TSocket& s) { s.Write("bye", 3, 5000); };  // ends at once
    ASSERT_EQ(server.StartServer(0), 0);
    // While the list is frozen, ended threads stay in it instead of being deleted at the next
    // acceptance.
    server.FreezeServerList();
    char buf[4];
    for (int i = 1; i <= 3; ++i) {
        auto c = Client(server.GetPort());
        ASSERT_TRUE(server.WaitCalls(i));
        EXPECT_EQ(c->Read(buf, 3, 10000), 3);
        // Reading -1 shows that the server ended the connection once the handler returned.
        EXPECT_EQ(c->Read(buf, 1, 10000), -1);  // its handler has returned
    }
    EXPECT_EQ(server.ListSize(), 3u);  // nothing reaped while frozen
    server.UnFreezeServerList();
    auto c = Client(server.GetPort());
    ASSERT_TRUE(server.WaitCalls(4));
    EXPECT_EQ(c->Read(buf, 3, 10000), 3);
    // At most one thread remains, because the fourth connection's own thread may also have ended
    // already.
    EXPECT_LE(server.ListSize(), 1u);  // the three ended threads went at this acceptance
    server.StopServer();
    EXPECT_EQ(g_threadsAlive.load(), 0);
}

TEST(SocketServer, StopWhileThirtyHandlersWaitInReads) {
    TestServer server;
    // These handlers never return on their own, so StopServer must end each blocked read itself.
    server.handler = ReadUntilClosed;
    ASSERT_EQ(server.StartServer(0), 0);
    std::vector<std::unique_ptr<TSocketClient>> clients;
    for (int i = 0; i < 30; ++i) clients.push_back(Client(server.GetPort()));
    ASSERT_TRUE(server.WaitCalls(30));
    EXPECT_EQ(g_threadsAlive.load(), 30);
    Stopwatch sw;
    EXPECT_EQ(server.StopServer(), 0);
    EXPECT_LT(sw.Seconds(), 10.0);  // a fraction of a second on an idle machine
    EXPECT_TRUE(server.IsDone());
    EXPECT_EQ(server.ListSize(), 0u);
    EXPECT_EQ(g_threadsAlive.load(), 0);
    char b;
    for (auto& c : clients) EXPECT_EQ(c->Read(&b, 1, 10000), -1);
}

// Connections that arrive while the server stops never leave a thread behind.
TEST(SocketServer, StopRacesWithArrivingConnections) {
    TestServer server;
    server.handler = ReadUntilClosed;
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(server.StartServer(0), 0);
        const int port = server.GetPort();
        std::atomic<bool> stop{false};
        // Connects and drops as fast as it can, so connections keep arriving while the server
        // stops.
        std::thread dialer([&] {
            while (!stop) {
                TSocketClient c;
                c.Connect(L"127.0.0.1", port, TCPSocket);
            }
        });
        // Waits for three more connections, up to 10 seconds, and ignores the result; stop is set
        // only after StopServer, so dialing goes on throughout the stop.
        server.WaitCalls(server.calls.load() + 3, 10000);
        EXPECT_EQ(server.StopServer(), 0);
        stop = true;
        dialer.join();
        EXPECT_EQ(g_threadsAlive.load(), 0);
    }
}

TEST(SocketServer, DatagramsReachTheHandlerAndTheReplyTheSender) {
    TestServer server(UDPSocket);
    EXPECT_TRUE(server.IsUDP());
    std::atomic<int> senderPort{0};
    std::atomic<bool> noThread{false};
    // For datagrams the handler gets no thread object, and the reply written to the socket goes
    // back to the sender's address.
    server.handler = [&](TServerThread* t, TSocket& s) {
        noThread = t == nullptr;
        TBXPData msg;
        if (!s.Read(msg, 1000)) return;
        CString ip;
        int port = 0;
        if (s.GetConnectName(ip, port) && ip == L"127.0.0.1") senderPort = port;
        TBXPData reply;
        reply.Write(TProtoOpcode::Ack);
        reply.Write(static_cast<unsigned char>(msg.GetFirstOpcode()));
        s.Write(reply, 1000);
    };
    ASSERT_EQ(server.StartServer(0), 0);
    ASSERT_GT(server.GetPort(), 0);
    for (int i = 0; i < 3; ++i) {
        TSocketClient c;
        ASSERT_EQ(c.Connect(L"localhost", server.GetPort(), UDPSocket), 0);
        TBXPData req;
        req.Write(TProtoOpcode::GetVersionInfo);
        ASSERT_TRUE(c.Write(req, 1000));
        TBXPData reply;
        ASSERT_TRUE(c.Read(reply, 10000));
        CString ip;
        int mine = 0;
        ASSERT_TRUE(c.GetSockName(ip, mine));
        EXPECT_EQ(senderPort.load(), mine);
        EXPECT_TRUE(noThread.load());
        TData d = reply.Get();
        ASSERT_EQ(d.GetLength(), 4);
        EXPECT_EQ(static_cast<unsigned char>(d[0]), 0);
        EXPECT_EQ(static_cast<unsigned char>(d[3]), 113);
    }
    EXPECT_EQ(server.StopServer(), 0);
    EXPECT_TRUE(server.IsDone());
}

TEST(SocketServer, LocalOnlyServerRefusesTheExternalAddress) {
    in_addr external{};
    // The test is skipped when no external IPv4 address exists to dial.
    if (!StationIPv4(external)) GTEST_SKIP() << "no external interface";
    TestServer server(TCPSocket, L"127.0.0.1");
    server.handler = ReadUntilClosed;
    ASSERT_EQ(server.StartServer(0), 0);
    TSocketClient outside;
    EXPECT_EQ(outside.Connect(CString(IPv4Text(external).c_str()), server.GetPort(), TCPSocket), -1);
    auto inside = Client(server.GetPort());
    EXPECT_TRUE(server.WaitCalls(1));
    server.StopServer();
}

// On an offset whose port nothing else holds; a port taken after all fails the test at once.
TEST(SocketServer, WellKnownPortIsShiftedOnBothSides) {
    // The offset is chosen so that port 52734 shifted by it is free, and the test then uses 52734
    // on both sides.
    const int offset = testsupport::ChooseFreePortOffset({52734});
    ASSERT_NE(offset, 0) << "no offset found under which port 52734 is free";
    TestServer server;
    server.handler = [](TServerThread*, TSocket& s) { s.Write("hi", 2, 1000); };
    ASSERT_EQ(server.StartServer(52734), 0) << "port " << 52734 + offset << " is taken by another program";
    // The server and the client's peer name both report the unshifted port.
    EXPECT_EQ(server.GetPort(), 52734);
    CString ip;
    TSocketClient c;
    ASSERT_EQ(c.Connect(L"localhost", 52734, TCPSocket), 0);
    int port = 0;
    ASSERT_TRUE(c.GetConnectName(ip, port));
    EXPECT_EQ(port, 52734);
    char buf[2];
    EXPECT_EQ(c.Read(buf, 2, 10000), 2);
    SOCKET probe = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in direct = Loopback(52734 + offset);
    unsetenv("ZAVO_PORT_OFFSET");
    // A raw connect to 52734 plus the offset succeeds, so the socket really listens on the shifted
    // port.
    EXPECT_EQ(winsock::connect(probe, reinterpret_cast<sockaddr*>(&direct), sizeof direct), 0);
    closesocket(probe);
    server.StopServer();
}

TEST(SocketServer, ClientDestroyedWhileConnectedClosesWithoutDraining) {
    SOCKET l = Listener();
    auto c = std::make_unique<TSocketClient>();
    EXPECT_EQ(c->GetSocket(), INVALID_SOCKET);
    EXPECT_FALSE(c->IsUDP());
    ASSERT_EQ(c->Connect(L"127.0.0.1", LocalPort(l), TCPSocket), 0);
    SOCKET peer = winsock::accept(l, nullptr, nullptr);
    std::atomic<bool> stop{false};
    // Floods the client so that data is waiting unread when it is destroyed; the loop ends once a
    // send fails or stop is set.
    std::thread sender([&] {
        std::vector<char> chunk(256, 'y');
        while (!stop && winsock::send(peer, chunk.data(), static_cast<int>(chunk.size()), 0) > 0) std::this_thread::yield();
    });
    // Waits until input is pending, so the destruction below happens with unread data.
    ASSERT_GT(c->GetInputCount(10000), 0);
    Stopwatch sw;
    c.reset();
    EXPECT_LT(sw.Seconds(), 0.9);  // a graceful close would have drained for a second
    stop = true;
    sender.join();
    closesocket(peer);
    closesocket(l);
}

}  // namespace
