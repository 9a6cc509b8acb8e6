// The remote-operations server with test clients on loopback: offering a request to one client
// after the other, reserving the accepting connection, dropping unasked messages, and closing
// a connection that sends a malformed field.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/users/remoteops.h"
#include "base/net/socketserver.h"
#include "platform/net/net.h"
#include "testsupport/ports.h"
#include "testsupport/threads.h"

namespace {

using testsupport::Spawn;
using testsupport::Stopwatch;

// A test view of the server: how many connections it serves.
struct Probe : TRemoteOps {
    size_t Connections() {
        EnterCriticalSection(&m_ListLock);
        size_t n = 0;
        for (TServerThread* t : m_ServerList) n += !t->IsDone();
        LeaveCriticalSection(&m_ListLock);
        return n;
    }
};

// The server on a port offset of its own, so that tests running in parallel never meet.
std::unique_ptr<Probe> StartServer() {
    for (int tries = 0; tries < 50; ++tries) {
        unsetenv("ZAVO_PORT_OFFSET");
        if (testsupport::ChoosePortOffset(GUI_PORT) == 0) continue;
        auto server = std::make_unique<Probe>();
        if (!server->IsDone()) return server;
    }
    return nullptr;
}

TBXPData Field(TProtoOpcode op, unsigned char byte) {
    TBXPData d;
    d.Write(op);
    d.Write(byte);
    d.StopEncapsulate();
    return d;
}

// A client that answers each request with the next answer of its script: 'A' Ack, 'N' Nak,
// 'C' closes the connection; after the script it answers Ack.
class Client {
public:
    explicit Client(std::string script) : m_script(std::move(script)) {
        EXPECT_EQ(socket.Connect(L"127.0.0.1", GUI_PORT, TCPSocket), 0);
    }
    ~Client() { Stop(); }
    void Run() {
        m_thread = Spawn([this] {
            size_t next = 0;
            for (;;) {
                TBXPData request;
                if (!socket.Read(request, 0)) return;
                ++requests;
                const char what = next < m_script.size() ? m_script[next++] : 'A';
                if (what == 'C') {
                    socket.Close(false);
                    return;
                }
                TBXPData answer = Field(what == 'A' ? TProtoOpcode::Ack : TProtoOpcode::Nak, 70);
                socket.Write(answer, 5000);
            }
        });
    }
    void Stop() {
        if (!m_thread) return;
        socket.Abort();
        WaitForSingleObject(m_thread, 30000);
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    TSocketClient socket;
    std::atomic<int> requests{0};

private:
    std::string m_script;
    HANDLE m_thread = nullptr;
};

// The server side of a reserved connection, as the holder of the id reaches it.
std::string ReadOnReserved(unsigned int id, TBXPData& send) {
    TSocket s(static_cast<SOCKET>(id));
    s.Write(send, 5000);
    TBXPData back;
    std::string text;
    if (s.Read(back, 10000)) text.assign(back.Get()(), static_cast<size_t>(back.Get().GetLength()));
    s.SetSocket(INVALID_SOCKET);  // the connection stays the server's
    return text;
}

bool WaitFor(const std::function<bool()>& f) {
    Stopwatch w;
    while (!f()) {
        if (w.Seconds() > 30) return false;
        Sleep(5);
    }
    return true;
}

size_t Served(Probe& server) { return server.Connections(); }

TEST(RemoteOps, NoClientGivesNoneAtOnce) {
    auto server = StartServer();
    ASSERT_TRUE(server);
    TBXPData req = Field(TProtoOpcode::FileReq, 1);
    Stopwatch w;
    EXPECT_EQ(server->LockClient(req), 0xFFFFFFFFu);
    EXPECT_LT(w.Seconds(), 5);
    EXPECT_EQ(RemoteOps, nullptr);  // the main program publishes it
}

TEST(RemoteOps, ANakMovesOnAndTheFirstIsFreeAgain) {
    auto server = StartServer();
    ASSERT_TRUE(server);
    Client first("N");
    ASSERT_TRUE(WaitFor([&] { return Served(*server) == 1; }));  // the first is first in the list
    Client second("");
    first.Run();
    second.Run();
    ASSERT_TRUE(WaitFor([&] { return Served(*server) == 2; }));
    TBXPData req = Field(TProtoOpcode::FileReq, 1);
    const unsigned int id = server->LockClient(req);
    ASSERT_NE(id, 0xFFFFFFFFu);
    EXPECT_EQ(first.requests, 1);
    EXPECT_EQ(second.requests, 1);
    // The holder of the id talks to the second client: it answers Ack to anything.
    TBXPData hello = Field(TProtoOpcode::FileData, 9);
    EXPECT_EQ(ReadOnReserved(id, hello).substr(0, 1), std::string(1, '\0'));
    EXPECT_EQ(second.requests, 2);
    // The first is free again and accepts now; the second stays reserved.
    const unsigned int again = server->LockClient(req);
    EXPECT_NE(again, 0xFFFFFFFFu);
    EXPECT_NE(again, id);
    EXPECT_EQ(first.requests, 2);
    EXPECT_EQ(server->LockClient(req), 0xFFFFFFFFu);
    server->UnLockClient(id);
    server->UnLockClient(again);
}

TEST(RemoteOps, UnaskedMessagesAreDroppedAndReleasedConnectionsServeAgain) {
    auto server = StartServer();
    ASSERT_TRUE(server);
    Client c("");
    ASSERT_TRUE(WaitFor([&] { return Served(*server) == 1; }));
    // An unasked Nak is read and dropped: it is no answer to what comes later.
    TBXPData nak = Field(TProtoOpcode::Nak, 69);
    ASSERT_TRUE(c.socket.Write(nak, 5000));
    ASSERT_TRUE(WaitFor([&] { return c.socket.GetInputCount(0) == 0; }));
    c.Run();
    TBXPData req = Field(TProtoOpcode::FileReq, 1);
    Stopwatch w;
    unsigned int id = 0xFFFFFFFFu;
    // The dropped message may still be on its way to the server's reader: asking again is
    // what a caller does.
    while (id == 0xFFFFFFFFu && w.Seconds() < 30) id = server->LockClient(req);
    ASSERT_NE(id, 0xFFFFFFFFu);
    EXPECT_EQ(server->LockClient(req), 0xFFFFFFFFu);  // reserved
    const int asked = c.requests;
    server->UnLockClient(id);
    // Read by its thread again, and claimable again once the thread has freed it.
    unsigned int again = 0xFFFFFFFFu;
    EXPECT_TRUE(WaitFor([&] { return (again = server->LockClient(req)) != 0xFFFFFFFFu; }));
    EXPECT_EQ(again, id);
    // Asked again. An answer may overtake its count: an earlier Ack still on its way (the one
    // to a request that the dropped Nak answered first) can be what this claim took.
    EXPECT_TRUE(WaitFor([&] { return c.requests > asked; }));
    server->UnLockClient(id);
}

TEST(RemoteOps, AClientClosingWhileAskedMovesOnAtOnce) {
    auto server = StartServer();
    ASSERT_TRUE(server);
    Client first("C");
    ASSERT_TRUE(WaitFor([&] { return Served(*server) == 1; }));
    Client second("");
    first.Run();
    second.Run();
    ASSERT_TRUE(WaitFor([&] { return Served(*server) == 2; }));
    TBXPData req = Field(TProtoOpcode::FileReq, 1);
    Stopwatch w;
    const unsigned int id = server->LockClient(req);
    EXPECT_LT(w.Seconds(), 30);  // far below the two minutes an answer may take
    ASSERT_NE(id, 0xFFFFFFFFu);
    EXPECT_EQ(first.requests, 1);
    EXPECT_EQ(second.requests, 1);
    server->UnLockClient(id);
}

TEST(RemoteOps, AMalformedFieldClosesOnlyThatConnection) {
    auto server = StartServer();
    ASSERT_TRUE(server);
    Client bad("");
    Client good("");
    ASSERT_TRUE(WaitFor([&] { return Served(*server) == 2; }));
    good.Run();
    // A Data field wrapping a field that claims 50 bytes of which 5 follow.
    const unsigned char bytes[] = {81, 8, 0, 71, 50, 0, 1, 2, 3, 4, 5};
    ASSERT_EQ(bad.socket.Write(reinterpret_cast<const char*>(bytes), sizeof bytes, 5000), int(sizeof bytes));
    char c;
    EXPECT_LE(bad.socket.Read(&c, 1, 10000), 0);  // closed by the server
    ASSERT_TRUE(WaitFor([&] { return Served(*server) == 1; }));
    TBXPData req = Field(TProtoOpcode::FileReq, 1);
    const unsigned int id = server->LockClient(req);
    EXPECT_NE(id, 0xFFFFFFFFu);
    EXPECT_EQ(good.requests, 1);
    server->UnLockClient(id);
}

TEST(RemoteOps, StopsWhileAConnectionIsReserved) {
    auto server = StartServer();
    ASSERT_TRUE(server);
    Client c("");
    c.Run();
    ASSERT_TRUE(WaitFor([&] { return Served(*server) == 1; }));
    TBXPData req = Field(TProtoOpcode::FileReq, 1);
    ASSERT_NE(server->LockClient(req), 0xFFFFFFFFu);
    server.reset();  // returns: the reserved connection does not hold the stop up
    char b;
    EXPECT_LE(c.socket.Read(&b, 1, 10000), 0);
}

}  // namespace
