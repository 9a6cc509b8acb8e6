// Basic programs on sockets, against socat peers on the loopback address (real clock). The
// peers listen on the station's shifted ports (the process's port offset), so the programs name
// the station's own port numbers.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socketserver.h"
#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/backend/sockethandle.h"
#include "basic/tests/basicrunner.h"
#include "testsupport/ports.h"
#include "testsupport/threads.h"

extern char** environ;

namespace {

using basictest::BasicStation;

std::vector<basictest::ModuleSource> Source(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* l : lines) text += std::string(l) + "\r\n";
    return {{"TEST.BAS", text}};
}

// socat with the arguments, until it ends or the test ends. It runs in a process group of its
// own, which the end of the test ends whole: a peer's shell left behind (socat does not pass its
// SIGTERM on) would hold the test's output open, and CTest would wait for it.
class Socat {
public:
    explicit Socat(std::vector<std::string> args) {
        args.insert(args.begin(), "socat");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&pid_, "socat", nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~Socat() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            Wait();
        }
    }
    bool Started() const { return pid_ > 0; }
    void Wait() {
        int st = 0;
        if (pid_ > 0) ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// Until something listens on the port (socat's start is bounded in real time).
bool Listening(int port, bool udp = false) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (udp ? !testsupport::PortFree(port) : !testsupport::PortFree(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string HostTemp(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()))).string();
}

TEST(BasicSocketHandle, TcpPeer) {
    BasicStation station(false);
    const int offset = testsupport::ChooseFreePortOffset({23});
    ASSERT_NE(offset, 0);
    const std::string in = HostTemp("basic-tcp-in-"), out = HostTemp("basic-tcp-out-");
    {
        std::ofstream script(in, std::ios::binary);
        script << "12,3.5,\"ab\",01/02/2008 10:00:00:000,00:01:00:000\r\"open,,9\rabc\ndef\rxxOK";
    }
    // The peer sends its lines at once and keeps what the station sends until it closes.
    Socat peer({"TCP-LISTEN:" + std::to_string(23 + offset) + ",bind=127.0.0.1,reuseaddr",
                "SYSTEM:cat " + in + "; cat > " + out});
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(Listening(23 + offset));
    ASSERT_TRUE(station.Load(Source({
        "PUBLIC FUNCTION Test",
        "  ON ERROR RESUME NEXT",
        "  OPEN \"127.0.0.1:23\" AS #1",
        "  S = \"open:\" & ERR",
        "  SETTIMEOUT 1, 20",
        "  A = 0: B = 0: C = 0: D = 0: E = 0",
        "  INPUT #1, A, B, C, D, E",
        "  S = S & \",\" & (A + 1) & \",\" & (B * 2) & \",\" & C & \",\" & MONTH(D) & \"/\" & DAY(D) & \",\" & MINUTE(E)",
        "  X = 5: Y = 6: Z = 0",
        "  INPUT #1, X, Y, Z",
        "  S = S & \"|\" & X & \",\" & Y & \",\" & Z & \",\" & TIMEOUT(1)",
        "  L = \"\"",
        "  LINE INPUT #1, L",
        "  S = S & \"|\" & L",
        "  WAITFOR 1, \"OK\"",
        "  S = S & \"|\" & ERR & \",\" & TIMEOUT(1)",
        "  SEEK 1, 1",
        "  S = S & \"|seek:\" & ERR",
        "  SETDTR 1, 1",
        "  S = S & \",setdtr:\" & ERR",
        "  SETPORT 1, &HFFFF, 8, 1, 0, 0",
        "  S = S & \",keepalive:\" & ERR",
        "  PRINT #1, \"bye\"",
        "  SETTIMEOUT 1, 0.3",
        "  WAITFOR 1, \"never\"",
        "  S = S & \"|\" & ERR & \",\" & TIMEOUT(1)",
        "  N = WRITEB(1, \"raw\", 3)",
        "  S = S & \",\" & N",
        "  OPEN \"127.0.0.1:abc\" AS #2",
        "  S = S & \"|letters:\" & ERR",
        "  Test = S",
        "END FUNCTION",
    }))) << station.CompileResult();
    station.Run();
    TBasicValue result;
    station.Call(L"Test", {}, &result);
    EXPECT_EQ(basictest::BytesOf(result),
              "open:0,13,7.,ab,1/2,1|5,6,9,-1|abcdef|0,0|seek:14,setdtr:18,keepalive:0|19,-1,3|letters:13");

    // WriteFields, which no statement uses, on the same connection; then the close.
    std::shared_ptr<TBasicFileTable> table = station.Runtime().GetFileTable();
    std::shared_ptr<TBasicHandle> h = table->Find(1);
    ASSERT_NE(h, nullptr);
    TBasicValue list;
    list.Element(0)->SetInteger(1);
    list.Element(1)->SetString("x");
    list.Element(2)->SetDouble(2.5);
    int error = -1;
    h->WriteFields(error, list, -1);
    EXPECT_FALSE(h->Timeout());
    h.reset();
    table->Close(error, 1);
    EXPECT_EQ(error, 0);
    peer.Wait();
    EXPECT_EQ(basictest::ReadFile(out), "bye\r\nraw1,\"x\",2.5\r\n");
    std::filesystem::remove(out);
    std::filesystem::remove(in);
}

TEST(BasicSocketHandle, UdpPeer) {
    BasicStation station(false);
    const int offset = testsupport::ChooseFreePortOffset({24});
    ASSERT_NE(offset, 0);
    // One datagram in, the answer back to its sender; the answer waits for the datagram, or socat
    // may find its child gone before it has handed the datagram over and drop the answer.
    Socat peer({"UDP-RECVFROM:" + std::to_string(24 + offset) + ",bind=127.0.0.1,reuseaddr", "SYSTEM:read l; printf 'pong\\r'"});
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(Listening(24 + offset, true));
    ASSERT_TRUE(station.Load(Source({
        "PUBLIC FUNCTION Test",
        "  OPEN \"127.0.0.1:24,udp\" AS #1",
        "  SETTIMEOUT 1, 20",
        "  PRINT #1, \"ping\"",
        "  L = \"\"",
        "  LINE INPUT #1, L",
        "  Test = L & \",\" & TIMEOUT(1)",
        "  CLOSE #1",
        "END FUNCTION",
    }))) << station.CompileResult();
    station.Run();
    TBasicValue result;
    EXPECT_EQ(station.Call(L"Test", {}, &result), 0);
    EXPECT_EQ(basictest::BytesOf(result), "pong,0");
}

// A connection that a Basic socket server accepted is lent to a number: closing the number
// leaves it open for its server.
TEST(BasicSocketHandle, AttachedConnectionStaysTheServers) {
    BasicStation station(false);
    const int offset = testsupport::ChooseFreePortOffset({80});
    ASSERT_NE(offset, 0);
    Socat peer({"TCP-LISTEN:" + std::to_string(80 + offset) + ",bind=127.0.0.1,reuseaddr", "SYSTEM:printf 'one\\rtwo\\r'; sleep 30"});
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(Listening(80 + offset));
    TSocketClient accepted;
    ASSERT_EQ(accepted.Connect(L"127.0.0.1", 80, TCPSocket), 0);
    TBasicFileTable table;
    int error = -1, number = -1;
    table.AttachSocket(&accepted, error, number);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(number, 1);
    TData line;
    table.SetTimeout(error, number, 20000);
    table.LineInput(error, number, line);
    EXPECT_EQ(std::string(line(), size_t(line.GetLength())), "one");
    table.Close(error, number);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(accepted.Closed());
    char buf[8] = {};
    EXPECT_EQ(accepted.Read(buf, 4, 20000), 4);
    EXPECT_EQ(std::string(buf, 4), "two\r");
}

// A statement still reading on one thread while another closes its number: the number is free
// at once, the read ends by its time-out, and the connection closes with the last user.
TEST(BasicSocketHandle, CloseWhileAReadWaits) {
    BasicStation station(false);
    const int offset = testsupport::ChooseFreePortOffset({502});
    ASSERT_NE(offset, 0);
    Socat peer({"TCP-LISTEN:" + std::to_string(502 + offset) + ",bind=127.0.0.1,reuseaddr", "SYSTEM:sleep 30"});
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(Listening(502 + offset));
    TBasicFileTable table;
    int error = -1, number = 4;
    table.Open(error, L"localhost:502", number, BASIC_MODE_BINARY, true, false);
    ASSERT_EQ(error, 0);
    table.SetTimeout(error, 4, 500);
    HANDLE reader = testsupport::Spawn([&] {
        int e = -1;
        TData line;
        table.LineInput(e, 4, line);
        // A close that comes first leaves the number free: INVALID FILENUM (10).
        return (e == 0 && line.GetLength() == 0) || e == 10 ? 0 : 1;
    });
    HANDLE closer = testsupport::Spawn([&] {
        int e = -1;
        table.Close(e, 4);
        return e == 0 && !table.IsInUse(4) ? 0 : 1;
    });
    for (HANDLE h : {reader, closer}) {
        EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        DWORD code = 9;
        GetExitCodeThread(h, &code);
        EXPECT_EQ(code, 0u) << (h == reader ? "the reader" : "the closer");
        CloseHandle(h);
    }
}

}  // namespace
