// The session object and the table: the reset after a logout, the telnet port's settings by
// local port, the packet size of each session, MgrListLock's time limit with shared sessions,
// and the port reconfiguration.
#include <gtest/gtest.h>

#include "base/ports/telnetport.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "platform/net/net.h"
#include "platform/serial/serial.h"
#include "remote/tests/linktest.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

using namespace servicetest;
using namespace sessiontest;

// Every session out of the table, its thread and link ended.
void ClearTable() {
    for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
        if (TSessionRef s = g_Sessions.Get(slot)) s->SetStop(true);
    for (auto& t : g_Sessions.Threads) t.reset();
    for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
        if (TSessionRef s = g_Sessions.Take(slot)) s->Stop();
    g_Sessions.ReplacementConsole.reset();
    g_Sessions.ReplacementIndex = -1;
    g_Sessions.ConsoleIndex = -1;
}

class SessionTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        TRemoteSession::FailedLoginDelayMs = 0;
    }
    void TearDown() override { ClearTable(); }
};

TEST_F(SessionTable, ResetClearsTheSessionAndSendsWhatIsOwed) {
    TScriptedMain main;
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    auto other = std::make_shared<TRemoteSession>(3, L"COM3:9600", L"COM3:", 9600, Kind(L"COM"));
    other->ReportFilter = 16;
    g_Sessions.Set(3, other);
    sessiontest::TMemorySession t;
    TRemoteSession& s = *t.Session;
    ASSERT_TRUE(s.Login(L"op", L""));
    s.ReportFilter = 4;
    s.InputLine = L"typed";
    s.History.push_front(L"DIR");
    s.CurrentDir = L"\\Windows";
    s.MachineMode = 2;
    s.PromptOn = s.CommandInput = s.PacketDetect = s.PacketMode = false;
    s.DebugCommands = s.ClientMode = s.PacketTraffic = true;
    s.ExtendedCommands = L"x";
    s.PendingMessages.push_back(L"m");
    s.MessagesPending = true;
    s.FrameBuffer = "\x10";
    s.Reset(true);
    EXPECT_FALSE(s.LoggedIn);
    EXPECT_TRUE(s.UserName.IsEmpty());
    EXPECT_TRUE(s.InputLine.IsEmpty());
    EXPECT_TRUE(s.History.empty());
    EXPECT_EQ(CString(L"\\Flash Disk"), s.CurrentDir);
    EXPECT_EQ(0, s.MachineMode);
    EXPECT_TRUE(s.PromptOn && s.CommandInput && s.PacketDetect && s.PacketMode);
    EXPECT_FALSE(s.DebugCommands || s.ClientMode || s.PacketTraffic);
    EXPECT_TRUE(s.ExtendedCommands.IsEmpty());
    EXPECT_TRUE(s.PendingMessages.empty());
    EXPECT_FALSE(s.MessagesPending);
    EXPECT_TRUE(s.FrameBuffer.empty());
    EXPECT_EQ(0u, s.ReportFilter);
    EXPECT_FALSE(s.LoginNotified);
    // Login, then the filter of the sessions left, then the logout.
    auto got = main.WaitFor(3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(35, FirstOpcode(got[0]));
    EXPECT_EQ(109, FirstOpcode(got[1]));
    EXPECT_EQ(std::string("\x10\x00\x00\x00", 4), Fields(got[1])[0].second);
    EXPECT_EQ(38, FirstOpcode(got[2]));
    // Nothing is owed a second time.
    s.Reset(true);
    Sleep(200);
    EXPECT_EQ(3u, main.Received().size());
}

// A connection accepted on a station port, the session's end and the far end.
struct TAccepted {
    explicit TAccepted(int port) {
        SOCKET l = winsock::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        winsock::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
        EXPECT_EQ(0, winsock::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a));
        EXPECT_EQ(0, winsock::listen(l, 4));
        client = std::make_unique<TSocket>(INVALID_SOCKET);
        EXPECT_EQ(0, client->Connect(L"localhost", port, TCPSocket));
        accepted = new TSocket(winsock::accept(l, nullptr, nullptr));
        closesocket(l);
    }
    std::string Read(int n) {
        std::string out(static_cast<size_t>(n), '\0');
        const int got = client->Read(out.data(), n, 2000);
        out.resize(static_cast<size_t>(got > 0 ? got : 0));
        return out;
    }
    std::unique_ptr<TSocket> client;
    TSocket* accepted;  // the session's
};

TEST_F(SessionTable, TelnetPortSettingsByLocalPort) {
    {
        TAccepted c(24);
        TRemoteSession s(20, L"NET20:115200", L"COM20:", 115200, Kind(L"COM"), c.accepted);
        auto* port = dynamic_cast<CTelnetPort*>(s.Port.get());
        ASSERT_TRUE(port);
        EXPECT_TRUE(port->IsRaw());
        ASSERT_TRUE(port->OpenComm());
        ASSERT_TRUE(port->Put("\xFF", 1));
        EXPECT_EQ("\xFF", c.Read(8));  // written once, nothing offered
    }
    {
        TAccepted c(1023);
        TRemoteSession s(21, L"NET21:115200", L"COM21:", 115200, Kind(L"COM"), c.accepted);
        auto* port = dynamic_cast<CTelnetPort*>(s.Port.get());
        ASSERT_TRUE(port);
        EXPECT_TRUE(port->IsTelnet());
        ASSERT_TRUE(port->OpenComm());
        const std::string offer = c.Read(12);
        ASSERT_FALSE(offer.empty());
        EXPECT_EQ('\xFF', offer[0]);  // negotiation at once
        EXPECT_EQ(std::string("\xFF\xFB\x03", 3), c.Read(3));  // and the offer to suppress go-ahead
        ASSERT_TRUE(port->Put("\xFF", 1));
        EXPECT_EQ(std::string("\xFF\xFF", 2), c.Read(2));
    }
    {
        TAccepted c(23);
        TRemoteSession s(22, L"NET22:115200", L"COM22:", 115200, Kind(L"COM"), c.accepted);
        auto* port = dynamic_cast<CTelnetPort*>(s.Port.get());
        ASSERT_TRUE(port);
        EXPECT_FALSE(port->IsTelnet() || port->IsRaw());
        ASSERT_TRUE(port->OpenComm());  // the peer does not answer the offer: raw
        EXPECT_EQ(std::string("\xFF\xFB\x03", 3), c.Read(3));
        EXPECT_TRUE(port->IsRaw());
    }
}

TEST_F(SessionTable, EachSessionUsesItsOwnPacketSize) {
    TRemoteSession slow(2, L"RADIO2:1200", L"COM2:", 1200, Kind(L"RADIO"));
    TRemoteSession fast(3, L"COM3:115200", L"COM3:", 115200, Kind(L"COM"));
    EXPECT_EQ(1024, slow.PacketSize());
    EXPECT_EQ(11520, fast.PacketSize());
    EXPECT_EQ(11520, TRemoteSession::DesiredBXPPacketSize.load());  // the last one constructed
    EXPECT_EQ(65535 - 3 - 75, TRemoteSession::PacketSizeFor(4000000));
    EXPECT_EQ(1024, TRemoteSession::PacketSizeFor(9600));
    EXPECT_EQ(1920, TRemoteSession::PacketSizeFor(19200));
}

TEST_F(SessionTable, AHoldNeverGivenBackDelaysAChangeBySixtySeconds) {
    ASSERT_TRUE(VirtualClock::Select());
    auto gone = std::make_shared<TRemoteSession>(2, L"COM2:9600", L"COM2:", 9600, Kind(L"COM"));
    auto listening = std::make_shared<TRemoteSession>(3, L"COM3:9600", L"COM3:", 9600, Kind(L"COM"));
    listening->ReportFilter = 8;
    listening->LoggedIn = true;  // at its prompt
    g_Sessions.Set(2, gone);
    g_Sessions.Set(3, listening);
    gone.reset();
    auto walk = std::make_unique<TTableWalk>(g_Sessions);  // never given back
    const DWORD start = GetTickCount();
    testsupport::OnThread(
        [] {
            g_Sessions.LockTableForChange();
            g_Sessions.Take(2);
            g_Sessions.UnlockTable();
            return 0;
        },
        100);
    EXPECT_GE(GetTickCount() - start, 60000u);
    EXPECT_LT(GetTickCount() - start, 61000u);
    EXPECT_NE(std::string::npos, remotetest::DebugLog().find("Error: MgrListLock was not released after 60 sec"));
    ASSERT_EQ(1u, listening->PendingMessages.size());
    EXPECT_EQ(CString(L"Error: MgrListLock was not released after 60 sec\r\n"), listening->PendingMessages[0]);
    listening->LoggedIn = false;  // no hang-up at its end: time stands still
    // The walker still uses the session that the change took out of the table.
    EXPECT_FALSE(g_Sessions.Get(2));
    EXPECT_EQ(CString(L"COM2:9600"), (*walk)[2]->Description);
    std::weak_ptr<TRemoteSession> last = (*walk)[2];
    walk.reset();
    EXPECT_TRUE(last.expired());  // the last holder freed it
    // A change with no hold out goes on at once.
    const DWORD again = GetTickCount();
    g_Sessions.LockTableForChange();
    g_Sessions.UnlockTable();
    EXPECT_EQ(again, GetTickCount());
}

// The reconfiguration from a table of option texts.
class Reconfiguration : public SessionTable {
protected:
    void Build(const wchar_t* options, bool com1) {
        g_options = options;
        for (const TPlannedSession& p : PlanPortSessions(options, false)) Put(p);
        if (com1 && !g_Sessions.Get(1)) Put(DefaultConsoleSession());
    }
    void Put(const TPlannedSession& p) {
        g_Sessions.Set(p.spec.PortNumber, MakePortSession(p));
        if (g_Sessions.ConsoleIndex < 0) g_Sessions.ConsoleIndex = p.spec.PortNumber;
    }
    void Run(const wchar_t* pending) {
        g_pendingOptions = pending;
        ::DeleteFile(L"\\flash disk\\Autoexec.bat");
        ReconfigurePorts();
    }
    bool Rewritten() { return remotetest::BoardFileExists(L"\\flash disk\\Autoexec.bat"); }
};

TEST_F(Reconfiguration, TheTable) {
    // The same specifications: nothing changes and no rewrite.
    {
        Build(L"COM2:9600 COM3:1200", true);
        TSessionRef before2 = g_Sessions.Get(2), before1 = g_Sessions.Get(1);
        Run(L"COM2:9600 COM3:1200");
        EXPECT_EQ(before2, g_Sessions.Get(2));
        EXPECT_EQ(before1, g_Sessions.Get(1));
        EXPECT_FALSE(Rewritten());
        EXPECT_TRUE(g_pendingOptions.IsEmpty());
        // "/F" changed: the boot list is rewritten, the sessions stay.
        Run(L"COM2:9600 COM3:1200 /FOTHER");
        EXPECT_EQ(before2, g_Sessions.Get(2));
        EXPECT_TRUE(Rewritten());
        ClearTable();
    }
    // The console's port no longer named: the first named port becomes the console.
    {
        Build(L"COM2:9600 COM3:1200", false);
        ASSERT_EQ(2, g_Sessions.ConsoleIndex.load());
        TSessionRef console = g_Sessions.Get(2);
        Run(L"COM3:1200 COM4:9600");
        ASSERT_TRUE(g_Sessions.ReplacementConsole);
        EXPECT_EQ(3, g_Sessions.ReplacementIndex);
        EXPECT_TRUE(console->IsStopping());  // its loop returns and the swap follows
        EXPECT_TRUE(g_Sessions.Get(4));
        EXPECT_TRUE(Rewritten());
        EXPECT_FALSE(g_pendingOptions.IsEmpty());  // emptied by the swap
        ClearTable();
    }
    // A session on slot 2 that is no longer named is removed; COM1 stays; COM15 is made.
    {
        Build(L"COM2:9600", true);
        g_Sessions.ConsoleIndex = 1;
        TSessionRef com1 = g_Sessions.Get(1);
        Run(L"COM3:9600 COM15:4800");
        EXPECT_FALSE(g_Sessions.Get(2));
        ASSERT_TRUE(g_Sessions.Get(3));
        ASSERT_TRUE(g_Sessions.Get(15));
        EXPECT_EQ(CString(L"COM15:4800"), g_Sessions.Get(15)->Description);
        EXPECT_TRUE(g_Sessions.Threads[15]);
        EXPECT_EQ(com1, g_Sessions.Get(1));
        EXPECT_FALSE(g_Sessions.ReplacementConsole);
        EXPECT_TRUE(g_pendingOptions.IsEmpty());
        ClearTable();
    }
}

}  // namespace

namespace {

// Real time, generously: until the condition holds (false after 30 s).
bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 3000; ++i) {
        if (cond()) return true;
        Sleep(10);
    }
    return cond();
}

// The end: the console loop (on the thread) returns with no replacement, then the shut-down's
// session steps.
void EndTheProgram(TRemoteApp& app, HANDLE console, const std::atomic<bool>& again) {
    app.EndProgram();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(console, 30000));
    CloseHandle(console);
    EXPECT_FALSE(again);
    for (auto& step : app.m_Sessions.holdAndStopSessions) step();
    for (auto& step : app.m_Sessions.deleteSessions) step();
    g_appEnding = false;
}

// The start-up's session steps: sessions from the specifications and the default COM1, the
// console's link, a thread for every other session, the console loop, and the end.
TEST_F(SessionTable, StartUpStepsRunTheSessionsUntilTheEnd) {
    servicetest::WriteUsers({L"op|pw|0|5|0"});
    TTerminal com1(sim::kCts | sim::kDsr), com2(sim::kCts | sim::kDsr), bxp(sim::kCts | sim::kDsr);
    const std::pair<const wchar_t*, TTerminal*> lines[] = {{L"COM1:", &com1}, {L"COM2:", &com2}, {L"COM3:", &bxp}};
    for (const auto& [port, device] : lines) {
        ASSERT_TRUE(SetCommPortMapping(port, "sim:" + CString(port).ToAnsi().substr(0, 4)));
        ASSERT_TRUE(sim::AttachToPort(port, device));
    }
    TRemoteApp app;
    InstallSessionSteps(app);
    g_options = L"COM2:9600 BXP3:9600";
    app.CreatePortSessions();
    app.CreateDefaultConsole();
    ASSERT_EQ(2, g_Sessions.ConsoleIndex.load());
    ASSERT_TRUE(g_Sessions.Get(1) && g_Sessions.Get(3));
    for (auto& step : app.m_Sessions.startConsoleLink) step();
    for (auto& step : app.m_Sessions.startSessionThreads) step();
    EXPECT_FALSE(g_Sessions.Threads[2]);
    EXPECT_TRUE(g_Sessions.Threads[1] && g_Sessions.Threads[3]);
    TPacketInbox inbox;
    g_Sessions.Get(3)->AddListener(&inbox);
    std::atomic<bool> again{true};
    HANDLE console = testsupport::Spawn([&] { again = app.m_Sessions.runConsoleLoop(); });
    // Terminals on COM1 and on the console see the login prompt once they press Enter on the open
    // port (the opening drops what came before); a peer's frame reaches the link.
    for (int slot : {1, 2, 3}) EXPECT_TRUE(Eventually([slot] { return g_Sessions.Get(slot)->PortReady.load(); }));
    com1.Type("\r");
    com2.Type("\r");
    EXPECT_TRUE(Eventually([&] { return com1.Received().find("\r\nLogin user: ") != std::string::npos; }));
    EXPECT_TRUE(Eventually([&] { return com2.Received().find("\r\nLogin user: ") != std::string::npos; }));
    bxp.Type(linktest::Frame(L"NORVO", L"PC", 3, linktest::Field(TProtoOpcode::Ack)));
    EXPECT_TRUE(Eventually([&] { return inbox.Queue.Count() > 0; }));
    EXPECT_EQ("", bxp.Received());  // a packet port never prompts
    g_Sessions.Get(3)->RemoveListener(&inbox);
    EndTheProgram(app, console, again);
    for (int slot = 0; slot < TSessionTable::SLOTS; ++slot) EXPECT_FALSE(g_Sessions.Get(slot));
    for (const auto& [port, device] : lines) sim::Detach(device);
}

// The console loop swaps in the replacement console that the reconfiguration handed over.
TEST_F(SessionTable, ConsoleLoopSwapsInTheReplacement) {
    TRemoteApp app;
    InstallSessionSteps(app);
    ASSERT_TRUE(app.m_Sessions.create(DefaultConsoleSession()));
    TSessionRef old = g_Sessions.Get(1);
    ASSERT_EQ(1, g_Sessions.ConsoleIndex.load());
    TPlannedSession next;
    int pos = 0;
    ASSERT_TRUE(NextPortSpec(L"COM4:9600", pos, next.spec, next.name, next.device));
    TSessionRef replacement = MakePortSession(next);
    g_pendingOptions = L"COM4:9600";
    std::atomic<int> loops{0};
    std::atomic<bool> again{true};
    HANDLE console = testsupport::Spawn([&] {
        while ((again = app.m_Sessions.runConsoleLoop())) ++loops;
    });
    g_Sessions.LockTableForChange();
    g_Sessions.ReplacementConsole = replacement;
    g_Sessions.ReplacementIndex = 4;
    g_Sessions.UnlockTable();
    old->SetStop(true);
    EXPECT_TRUE(Eventually([&] { return loops.load() == 1; }));
    EXPECT_EQ(4, g_Sessions.ConsoleIndex.load());
    EXPECT_EQ(replacement, g_Sessions.Get(4));
    EXPECT_FALSE(g_Sessions.Get(1));
    EXPECT_TRUE(g_pendingOptions.IsEmpty());
    EXPECT_FALSE(replacement->IsStopping());
    EndTheProgram(app, console, again);
}

}  // namespace
