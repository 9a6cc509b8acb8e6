// The steps of the start-up: one copy at a time, the Ethernet markers, the screen hook, the
// sessions the options ask for, the servers' shared retries, the serial debug switch and the
// wait for the end without a console.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "platform/board/board.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/net/net.h"
#include "remote/discovery/discoveryserver.h"
#include "remote/startup/identity.h"
#include "remote/startup/remoteapp.h"
#include "remote/tests/remotetest.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/vclockrun.h"

namespace {

using remotetest::Count;
using remotetest::DebugLog;

// The tests count this exact text in the debug log, so it must match what the start-up code writes
// character for character.
const char kDiscoveryWarning[] =
    "Warning. Remote cannot the auto detect service. This should only occur if more then one copy is running.\r\n";

// A host socket that holds a UDP port on every address, without sharing it.
class HeldUdpPort {
public:
    // No socket options are set before bind. Bound only reports whether bind returned 0. If
    // socket() fails, fd_ is -1, the bind fails, and Bound is false.
    explicit HeldUdpPort(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~HeldUdpPort() { Release(); }
    bool Bound() const { return bound_; }
    // Setting fd_ to -1 makes a second call, including the one from the destructor after an
    // explicit Release, do nothing.
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool bound_ = false;
};

TEST(Startup, TheServersShareOneBudgetOfRetriesAndRemoteRunsOn) {
    // A positive port offset must be chosen before any server is built, since the held port below
    // is derived from the station's offset.
    ASSERT_GT(testsupport::ChoosePortOffset(REMOTE_PORT), 0);
    // While this port is held, the discovery server's binds fail. That is what drives it through
    // the whole retry budget.
    HeldUdpPort held(REMOTE_PORT + StationPortOffset());
    ASSERT_TRUE(held.Bound());
    // On the virtual clock, the elapsed tick count can be compared exactly, and 31 seconds of
    // retries cost no real time.
    ASSERT_TRUE(VirtualClock::Select());
    TRemoteApp app;
    app.ConstructServers();
    ASSERT_EQ(5u, app.m_Servers.size());  // the service server, telnet 23, 24 and 1023, discovery
    const int ports[] = {REMOTE_PORT, 23, 24, 1023};
    // Indexes 0 to 3 are the service and telnet servers, in this order. Discovery is the fifth
    // entry.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ports[i], app.m_Servers[i].port);
    const uint64_t start = GetTickCount64();
    // StartServers runs on a helper thread, and the elapsed time is read only after it has
    // returned.
    testsupport::OnThread([&] {
        app.StartServers();
        return 0;
    });
    // 31 retries a second apart, then the warning; the start-up goes on.
    EXPECT_EQ(31000u, GetTickCount64() - start);
    // The warning is written once, after the last retry, not once per attempt.
    EXPECT_EQ(1u, Count(DebugLog(), kDiscoveryWarning));
    EXPECT_TRUE(app.m_pDiscovery->IsDone());
    // The console is still created after discovery gave up, so start-up was not aborted.
    app.CreateDefaultConsole();
    // The service and telnet ports started at once; a second copy finds them free once the
    // first has gone.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(app.m_Servers[i].server->IsDone());
        // Each port server is stopped so that the second app below can bind the same ports.
        testsupport::OnThread([&] { return app.m_Servers[i].server->StopServer(); });
    }
    // The port freed during the retries: the server starts, nothing is written.
    TRemoteApp second;
    second.ConstructServers();
    // Spawn does not wait for StartServers, so the test can advance virtual time while discovery
    // retries.
    HANDLE starting = testsupport::Spawn([&] { second.StartServers(); });
    // After 4.5 seconds, at one retry a second, several binds have failed and StartServers is
    // still running.
    ASSERT_TRUE(VirtualClock::RunFor(4500));
    EXPECT_FALSE(testsupport::Ended(starting));
    // Freeing the port in the middle of the budget lets a later retry succeed.
    held.Release();
    testsupport::RunUntil([&] { return testsupport::Ended(starting); });
    CloseHandle(starting);
    EXPECT_FALSE(second.m_pDiscovery->IsDone());
    // The count stays at the one warning left by the first app, so the second app wrote none.
    EXPECT_EQ(1u, Count(DebugLog(), kDiscoveryWarning));
}

TEST(Startup, SessionsOfTheOptionsAndTheDefaultConsole) {
    struct Row {
        const wchar_t* options;
        // In every row, console equals the port number of the first name listed here, or -1 when
        // the list is empty. For example, COM3 is created before the default COM1, giving console
        // 3.
        std::vector<const wchar_t*> created;  // in order
        int console;
        bool warned;
    } rows[] = {
        {L"", {L"COM1:115200"}, 1, false},
        {L"COM3:9600 RADIO12:1200", {L"COM3:9600", L"RADIO12:1200", L"COM1:115200"}, 3, false},
        {L"COM1:9600 COM2:1200", {L"COM1:9600", L"COM2:1200"}, 1, false},
        {L"/NOCOM1 COM1:9600 COM2:1200", {L"COM2:1200"}, 2, true},
        {L"/NOCOM1", {}, -1, true},
        {L"COM25:9600 COM3:1200", {L"COM3:1200", L"COM1:115200"}, 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(CString(r.options).ToAnsi());
        // The debug log keeps earlier output, so each row compares against the count taken just
        // before it runs.
        const size_t warnings =
            Count(DebugLog(), "Warning: COM1 support in Remote has been disabled by the /NOCOM1 option.\r\n");
        TRemoteApp app;
        std::vector<CString> created;
        // Replacing the create hook records each planned session's name in order without opening a
        // port.
        app.m_Sessions.create = [&](const TPlannedSession& p) {
            created.push_back(p.name);
            return true;
        };
        g_options = r.options;
        // The test derives NoCom1 from the options itself, so CreatePortSessions sees both
        // settings consistently.
        g_remoteOptions.NoCom1 = g_options.Find(L"/NOCOM1") >= 0;
        app.CreatePortSessions();
        app.CreateDefaultConsole();
        ASSERT_EQ(r.created.size(), created.size());
        for (size_t i = 0; i < created.size(); ++i) EXPECT_EQ(CString(r.created[i]), created[i]);
        EXPECT_EQ(r.console, app.m_nConsoleIndex);
        EXPECT_EQ(warnings + (r.warned ? 1 : 0),
                  Count(DebugLog(), "Warning: COM1 support in Remote has been disabled by the /NOCOM1 option.\r\n"));
    }
    // A session that cannot be made leaves its slot empty.
    TRemoteApp app;
    // Every creation fails, so COM2 is planned but never becomes a session.
    app.m_Sessions.create = [](const TPlannedSession&) { return false; };
    g_options = L"COM2:9600";
    g_remoteOptions.NoCom1 = false;
    app.CreatePortSessions();
    app.CreateDefaultConsole();
    // With no session created, there is no console, just as in the /NOCOM1-only row.
    EXPECT_EQ(-1, app.m_nConsoleIndex);
}

TEST(Startup, WithoutAConsoleTheProgramWaitsForItsEnd) {
    ASSERT_TRUE(VirtualClock::Select());
    TRemoteApp app;
    // RunConsole is spawned because it blocks until the program ends.
    HANDLE running = testsupport::Spawn([&] { app.RunConsole(); });
    // Ten seconds of virtual time pass without RunConsole returning.
    ASSERT_TRUE(VirtualClock::RunFor(10000));
    EXPECT_FALSE(testsupport::Ended(running));
    // EndProgram alone releases RunConsole and leaves g_appEnding set.
    app.EndProgram();
    testsupport::RunUntil([&] { return testsupport::Ended(running); });
    CloseHandle(running);
    EXPECT_TRUE(g_appEnding);
}

TEST(Startup, EthernetMarkers) {
    struct Row {
        const char* marker;
        DWORD state;
    } rows[] = {{"ETHERNET.ON", 0}, {"ETHERNET.AUTO", 1}, {nullptr, 4}, {"both", 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.marker ? r.marker : "none");
        // Both markers are removed first so that files from an earlier row cannot affect this one.
        std::filesystem::remove(remotetest::HostPath(L"\\Flash Disk\\ETHERNET.ON"));
        std::filesystem::remove(remotetest::HostPath(L"\\Flash Disk\\ETHERNET.AUTO"));
        const std::string m = r.marker ? r.marker : "";
        if (m == "ETHERNET.ON" || m == "both") remotetest::WriteBoardFile(L"\\Flash Disk\\ETHERNET.ON", "");
        if (m == "ETHERNET.AUTO" || m == "both") remotetest::WriteBoardFile(L"\\Flash Disk\\ETHERNET.AUTO", "");
        // Every row starts from state 4, which is why the row with no marker expects 4 to be read
        // back.
        ASSERT_TRUE(board::SetDevicePower(4, 4));
        TRemoteApp::SwitchEthernetPower();
        // Starting at 99 matches no row's expected value, so a read that left the value unchanged
        // could not pass.
        DWORD state = 99;
        ASSERT_TRUE(board::GetDevicePower(4, state));
        EXPECT_EQ(r.state, state);
    }
}

TEST(Startup, TheScreenHookTellsWhetherItExisted) {
    TRemoteApp first, second;
    // Both objects stay alive, so the second opens the hook while the first still holds it.
    first.OpenScreenHook();
    EXPECT_FALSE(first.ScreenHookExisted());
    second.OpenScreenHook();
    EXPECT_TRUE(second.ScreenHookExisted());
}

// Serial debug stays on while no value has been written and when the value is 1. Only a value of 0
// turns it off.
TEST(Startup, SerialDebugIsSwitchedOffByTheRegistryOnly) {
    board::SetSerialDebug(true);
    TRemoteApp::ApplySerialDebugSwitch();
    EXPECT_TRUE(board::SerialDebug());
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK", L"SERIALDEBUG", 1));
    TRemoteApp::ApplySerialDebugSwitch();
    EXPECT_TRUE(board::SerialDebug());
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK", L"SERIALDEBUG", 0));
    TRemoteApp::ApplySerialDebugSwitch();
    EXPECT_FALSE(board::SerialDebug());
}

TEST(Startup, OneCopyAtATime) {
    testsupport::Channel held, release;
    const pid_t other = testsupport::Fork([&] {
        // The forked child takes the named mutex with initial ownership and holds it until it
        // receives the release message.
        HANDLE m = CreateMutex(nullptr, TRUE, L"Remote");
        held.Send('h');
        release.Receive();
        CloseHandle(m);
        return 0;
    });
    // Waiting for 'h' guarantees the mutex is held before this process tries to take it.
    ASSERT_EQ('h', held.Receive());
    ASSERT_TRUE(VirtualClock::Select());
    TRemoteApp app;
    // /MULTIPLE takes no mutex.
    EXPECT_TRUE(app.TakeSingleInstance(L"COM1: /MULTIPLE"));
    const uint64_t start = GetTickCount64();
    EXPECT_FALSE(testsupport::OnThread([&] { return app.TakeSingleInstance(L"COM1:"); }, 100));
    // The whole wait is exactly 60000 ms of virtual time, matching the two log lines below.
    EXPECT_EQ(60000u, GetTickCount64() - start);
    const std::string log = DebugLog();
    EXPECT_EQ(1u, Count(log, "Remote.exe is already running, waiting up to 60 seconds for it to terminate.\r\n"));
    EXPECT_EQ(1u, Count(log, "The other Remote.exe did not close within 60 seconds, so terminating.\r\n"));
    // The other copy ends: this one takes over.
    release.Send('r');
    // Reap must return 0, the child's exit code, before the mutex can be taken again.
    EXPECT_EQ(0, testsupport::Reap(other));
    EXPECT_TRUE(testsupport::OnThread([&] {
        const bool got = app.TakeSingleInstance(L"COM1:");
        // The mutex is released on the same thread that took it, so the test leaves it free.
        app.ReleaseSingleInstance();
        return got;
    }));
}

}  // namespace
