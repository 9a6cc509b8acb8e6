// The cellular library's own command words, and the command-line relay against a loopback
// command server and the fake command shell on port 24.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/fake_remote.h"
#include "cellular/relay.h"
#include "gprstest.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "setup/station.h"
#include "testsupport/reportlines.h"

namespace {

using gprstest::GPRSTest;
using gprstest::RunUntilNet;
using gprstest::TestGPRS;
using testsupport::RunUntil;

const wchar_t kHelp[] =
    L"STAP [url[:port]]\tPerform a \"shoulder tap\" by opening a GPRS connection\r\n"
    L"\t\t\tto either the default command server or the specified\r\n\t\t\turl and port\r\n"
    L"SETPIP [url]\t\tSet the PrimaryIP for GPRS connections\r\n"
    L"SETSIP [url]\t\tSet the SecondaryIP for GPRS connections\r\n"
    L"SETCP [port]\t\tSet or show the default TCP port to be used for GPRS\r\n\t\t\tcommand sessions\r\n"
    L"POWER [ON|OFF]\t\tControls or displays the GPRS power state\r\n"
    L"HELP\t\t\tDisplays this list\r\n";
const wchar_t kUnsupported[] = L"SMS command is not supported. Use \"SMS HELP\" to see a list of commands.\r\n";
const wchar_t kRefused[] = L"Setup level is needed for that command\r\n";

// Polls the event with a zero timeout, so it never blocks and is true only when the event is
// already signalled; for an auto-reset event a successful wait also clears it, so each check
// should call it once.
bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// ---- the command table ----

struct Row {
    // True runs the command at setup level, false at data level.
    bool setup;
    const wchar_t* command;
    // The expected return value of SMSCommand: true when the first word is a known command, even
    // if the command is then refused.
    bool known;
    std::wstring reply;
    std::function<void(TestGPRS&)> before;  // settings other than the common ones
    std::function<void(TestGPRS&)> check;   // the command's effects
};

// The check for rows that must leave the device as it was. The three connect settings keep the
// values set in the loop, none of the three events is signalled, and neither a power switch nor an
// SMS notification was recorded.
void NoChange(TestGPRS& d) {
    EXPECT_EQ(CString(d.ConnectPrimaryIP.AsCString()), L"10.0.0.1");
    EXPECT_EQ(CString(d.ConnectSecondaryIP.AsCString()), L"10.0.0.2");
    EXPECT_EQ(d.ConnectPort.AsInteger(), 2001);
    EXPECT_FALSE(IsSet(d.GetRelayChangeEvent()));
    EXPECT_FALSE(IsSet(d.GetForcePowerOnEvent()));
    EXPECT_FALSE(IsSet(d.GetForcePowerOffEvent()));
    EXPECT_EQ(d.CountOf("SwitchPower"), 0);  // no relay
    EXPECT_EQ(d.CountOf("SMSNotify"), 0);
}
// Builds a check that the property named by the member pointer now holds value and that the relay
// change event was raised. The lambda keeps only the raw string pointer, so value must outlive the
// row, as a literal does.
auto Setting(TProperty TestGPRS::*p, const wchar_t* value) {
    return [p, value](TestGPRS& d) {
        EXPECT_EQ(CString((d.*p).AsCString()), value);
        EXPECT_TRUE(IsSet(d.GetRelayChangeEvent()));
    };
}
// Like Setting, but ConnectPort is compared as an integer. That is how the "SETCP abc" row proves
// a non-numeric argument is stored as 0.
auto Port(int port) {
    return [port](TestGPRS& d) {
        EXPECT_EQ(d.ConnectPort.AsInteger(), port);
        EXPECT_TRUE(IsSet(d.GetRelayChangeEvent()));
    };
}
// Checking that the off event stays clear catches a command that signals both events.
void PowerOn(TestGPRS& d) {
    EXPECT_TRUE(IsSet(d.GetForcePowerOnEvent()));
    EXPECT_FALSE(IsSet(d.GetForcePowerOffEvent()));
}
void PowerOff(TestGPRS& d) {
    EXPECT_TRUE(IsSet(d.GetForcePowerOffEvent()));
    EXPECT_FALSE(IsSet(d.GetForcePowerOnEvent()));
}
// A STAP relay ran (it took and gave back the modem's power) and nothing was notified.
void RelayRan(TestGPRS& d) {
    // The recorded operations must be exactly the single power-on, which shows no SMSNotify was
    // sent. The change event stays clear because STAP alters no setting.
    EXPECT_EQ(d.Ops(), std::vector<std::string>{"SwitchPower(on)"});
    EXPECT_FALSE(IsSet(d.GetRelayChangeEvent()));
}
// Builds a check that the only recorded operation is one notification carrying exactly this text,
// e.g. "SMSNotify(STAP by +15550100 failed (IP not defined))" when both hosts are empty.
auto Notified(const char* text) {
    return [text](TestGPRS& d) {
        EXPECT_EQ(d.Ops(), std::vector<std::string>{std::string("SMSNotify(") + text + ")"});
    };
}

class SMSCommands : public GPRSTest {};

// Each row is traced through SMSCommand. Word matching ignores case ("POWER On", "SetSip"), but a
// leading space makes the line unknown (" help"). Words after HELP are ignored. An empty quoted
// argument "\"\"" sets PrimaryIP to empty, yet only shows ConnectPort.
TEST_F(SMSCommands, TableOfCommandLinesAndAnswers) {
    // Uses the comma operator to clear both hosts, which leads to the "Neither primary nor
    // secondary IP defined" reply.
    const auto clearHosts = [](TestGPRS& d) { d.ConnectPrimaryIP = L"", d.ConnectSecondaryIP = L""; };
    // With only the secondary left, the STAP reply still names the empty primary slot, as in
    // ":2001".
    const auto onlySecond = [](TestGPRS& d) { d.ConnectPrimaryIP = L""; };
    const std::vector<Row> rows = {
        {true, L"power on", true, L"Turning power on\r\n", nullptr, PowerOn},
        {true, L"POWER On", true, L"Turning power on\r\n", nullptr, PowerOn},
        {true, L"Power ON", true, L"Turning power on\r\n", nullptr, PowerOn},
        {true, L"POWER off", true, L"Turning power off\r\n", nullptr, PowerOff},
        {true, L"POWER x", true, L"Power is off\r\n", nullptr, NoChange},
        {true, L"POWER", true, L"Power is off\r\n", nullptr, NoChange},
        {true, L"SETPIP \"\"", true, L"PrimaryIP changed to \r\n", nullptr, Setting(&TestGPRS::ConnectPrimaryIP, L"")},
        {true, L"SETPIP   srv.example", true, L"PrimaryIP changed to srv.example\r\n", nullptr,
         Setting(&TestGPRS::ConnectPrimaryIP, L"srv.example")},
        {true, L"setpip", true, L"PrimaryIP is 10.0.0.1\r\n", nullptr, NoChange},
        {true, L"SETSIP 10.9.9.9", true, L"SecondaryIP changed to 10.9.9.9\r\n", nullptr,
         Setting(&TestGPRS::ConnectSecondaryIP, L"10.9.9.9")},
        {true, L"SetSip", true, L"SecondaryIP is 10.0.0.2\r\n", nullptr, NoChange},
        {true, L"SETCP \"\"", true, L"ConnectPort is 2001\r\n", nullptr, NoChange},
        {true, L"SETCP 3000", true, L"ConnectPort changed to 3000\r\n", nullptr, Port(3000)},
        {true, L"SETCP abc", true, L"ConnectPort changed to 0\r\n", nullptr, Port(0)},
        {true, L"STAP host:2000", true, L"Created BXP/CL session to host:2000\r\n", nullptr, RelayRan},
        {true, L"STAP host", true, L"Created BXP/CL session to host:2001\r\n", nullptr, RelayRan},
        {true, L"STAP", true, L"Created BXP/CL session to 10.0.0.1:2001\r\n", nullptr, RelayRan},
        {true, L"STAP", true, L"Created BXP/CL session to :2001\r\n", onlySecond, RelayRan},
        {true, L"STAP host:abc", true, L"Port not defined\r\n", nullptr,
         Notified("STAP by +15550100 failed (port not defined)")},
        {true, L"STAP", true, L"Neither primary nor secondary IP defined\r\n", clearHosts,
         Notified("STAP by +15550100 failed (IP not defined)")},
        {true, L"help", true, kHelp, nullptr, NoChange},
        {true, L"HELP me", true, kHelp, nullptr, NoChange},
        {true, L" help", false, kUnsupported, nullptr, NoChange},
        {true, L"GET x", false, kUnsupported, nullptr, NoChange},
        {true, L"", false, kUnsupported, nullptr, NoChange},
        // A data-level sender may look, not change.
        {false, L"SETPIP 1.2.3.4", true, kRefused, nullptr, NoChange},
        {false, L"SETPIP \"\"", true, kRefused, nullptr, NoChange},
        {false, L"SETSIP 1.2.3.4", true, kRefused, nullptr, NoChange},
        {false, L"SETCP 1", true, kRefused, nullptr, NoChange},
        {false, L"STAP host:2000", true, kRefused, nullptr, NoChange},
        {false, L"POWER ON", true, kRefused, nullptr, NoChange},
        {false, L"power off", true, kRefused, nullptr, NoChange},
        {false, L"SETPIP", true, L"PrimaryIP is 10.0.0.1\r\n", nullptr, NoChange},
        {false, L"SETCP \"\"", true, L"ConnectPort is 2001\r\n", nullptr, NoChange},
        {false, L"POWER x", true, L"Power is off\r\n", nullptr, NoChange},
        {false, L"STAP", true, L"Created BXP/CL session to 10.0.0.1:2001\r\n", nullptr, RelayRan},
        {false, L"HELP", true, kHelp, nullptr, NoChange},
    };
    for (const Row& row : rows) {
        // Tags every failure with the row's command and level, since all rows share one loop body.
        SCOPED_TRACE(CString(row.command).ToAnsi() + (row.setup ? " (setup)" : " (data)"));
        // A new device per row, so events and recorded operations from one row cannot reach the
        // next.
        TestGPRS d;
        d.ConnectPrimaryIP = L"10.0.0.1";
        d.ConnectSecondaryIP = L"10.0.0.2";
        d.ConnectPort = 2001;
        // Runs after the defaults so a row can override them.
        if (row.before) row.before(d);
        // A STAP relay sees the device stopping and makes no connection.
        SetEvent(d.GetStopEvent());
        // Seeded with "old" so that expected replies lacking that prefix show SMSCommand
        // overwrites the buffer instead of appending to it.
        CString reply = L"old";
        EXPECT_EQ(d.SMSCommand(row.command, L"+15550100", reply, row.setup), row.known);
        EXPECT_EQ(std::wstring(reply.GetString()), row.reply);
        // Waits for any STAP relay started by the command to finish, so the check sees its final
        // effects. It returns at once when the count is already zero.
        RunUntil([&] { return d.GetStapRelayCount() == 0; });
        row.check(d);
    }
}

// Each report line starts with the device name "GPRS COM3:", followed by the originator string as
// given, such as "+15550100" or "CSD RING". The IP-not-defined failure instead names "User".
TEST_F(SMSCommands, ReportLinesNameTheDeviceAndTheOriginator) {
    testsupport::ReportLines lines;
    TestGPRS d;
    d.ConnectPrimaryIP = L"10.0.0.1";
    d.ConnectPort = 2001;
    // Set before any STAP, so the relays started below give up without connecting.
    SetEvent(d.GetStopEvent());
    CString reply;
    d.SMSCommand(L"SETPIP 10.1.1.1", L"+15550100", reply, true);
    d.SMSCommand(L"SETCP 2002", L"+15550100", reply, true);
    d.SMSCommand(L"STAP", L"CSD RING", reply, true);
    d.SMSCommand(L"STAP h:x", L"CSD RING", reply, true);
    d.ConnectPrimaryIP = L"";
    d.SMSCommand(L"STAP", L"CSD RING", reply, true);
    // A data-level SETSIP is refused, and the refusal report repeats the whole command line.
    d.SMSCommand(L"SETSIP 1.1.1.1", L"+15550199", reply, false);
    RunUntil([&] { return d.GetStapRelayCount() == 0; });
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"GPRS COM3: +15550100 changed PrimaryIP to 10.1.1.1"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"GPRS COM3: +15550100 changed ConnectPort to 2002"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"GPRS COM3: CSD RING created BXP/CL session to 10.1.1.1:2002"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"GPRS COM3: CSD RING failed to create BXP/CL session (Port not defined)"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"GPRS COM3: User failed to create BXP/CL session (IP not defined)"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"GPRS COM3: +15550199 refused SETSIP 1.1.1.1 (data level)"));
}

// POWER without an argument reports a word derived from four inputs. Unpowered gives "off" with no
// uses and "turning on" with one. Powered, scheduled and with no uses gives "turning off". Powered
// with one use gives "on" when scheduled and "on*" when neither scheduled nor forced.
TEST_F(SMSCommands, PowerStateWords) {
    struct State {
        bool powered;
        int uses;
        bool scheduled, forced;
        const wchar_t* word;
    };
    const State states[] = {
        {false, 0, false, false, L"off"},      {false, 1, false, false, L"turning on"},
        {true, 0, true, false, L"turning off"}, {true, 1, true, false, L"on"},
        {true, 2, false, true, L"on"},         {true, 1, false, false, L"on*"},
    };
    for (const State& s : states) {
        TestGPRS d;
        d.SetPowered(s.powered);
        d.SetPowerUses(s.uses);
        d.SetScheduledOn(s.scheduled);
        d.SetForced(s.forced, false);
        CString reply;
        EXPECT_TRUE(d.SMSCommand(L"POWER", L"console", reply, true));
        EXPECT_EQ(reply, CString(L"Power is ") + s.word + L"\r\n");
        // Leaves the device unpowered with no uses before it goes out of scope at the end of the
        // iteration.
        d.SetPowered(false);
        d.SetPowerUses(0);
    }
}

// ---- the relay ----

// A loopback command server: one listening socket on a free port of 127.0.0.1.
class LoopbackServer {
public:
    // Binding with port 0 lets the kernel pick a free loopback port, which getsockname then reads
    // back. The listen backlog is 4.
    LoopbackServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        // Converts from network byte order before storing.
        m_port = ntohs(a.sin_port);
        ::listen(m_fd, 4);
    }
    // Closes only descriptors still open. Close and ClosedPort set them to -1, so nothing is
    // closed twice.
    ~LoopbackServer() {
        if (m_conn >= 0) ::close(m_conn);
        if (m_fd >= 0) ::close(m_fd);
    }
    int Port() const { return m_port; }
    // A port where nothing listens.
    static int ClosedPort() {
        // Binds a free port and then closes its socket, so the returned number has no listener
        // behind it.
        LoopbackServer s;
        ::close(s.m_fd);
        // Prevents the destructor of s from closing the descriptor again.
        s.m_fd = -1;
        return s.Port();
    }
    // Waits up to ms for a pending connection and accepts only once one is ready, so accept does
    // not block. It returns false on timeout.
    bool Accept(int ms = 10000) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        m_conn = ::accept(m_fd, nullptr, nullptr);
        return m_conn >= 0;
    }
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. The byte count is ignored.
    void Send(const std::string& s) { [[maybe_unused]] ssize_t n = ::send(m_conn, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads until what came ends with the text; false on a close or after 10 s.
    bool ReadUntil(const std::string& end) {
        // Runs 1000 rounds of polls up to 10 ms each, about 10 s in all. The ending is checked
        // before each read, so text buffered by an earlier call counts. m_in is never cleared, so
        // In() returns everything received so far.
        for (int i = 0; i < 1000; ++i) {
            if (m_in.size() >= end.size() && m_in.compare(m_in.size() - end.size(), end.size(), end) == 0) return true;
            pollfd p{m_conn, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1) continue;
            char buf[2048];
            const ssize_t r = ::recv(m_conn, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error; either ends the wait.
            if (r <= 0) return false;
            m_in.append(buf, static_cast<size_t>(r));
        }
        return false;
    }
    // True when the relay closed the connection within 10 s.
    bool ClosedByPeer() {
        // Runs 100 polls of 100 ms each. Any data that arrives is read and discarded, and only a
        // recv result of zero or less counts as closed.
        pollfd p{m_conn, POLLIN, 0};
        char buf[256];
        for (int i = 0; i < 100; ++i) {
            if (::poll(&p, 1, 100) == 1 && ::recv(m_conn, buf, sizeof buf, 0) <= 0) return true;
        }
        return false;
    }
    // Closing from the server side is what ends the relay's session in the first test.
    void Close() {
        ::close(m_conn);
        m_conn = -1;
    }
    const std::string& In() const { return m_in; }

private:
    int m_fd = -1;
    int m_conn = -1;
    int m_port = 0;
    std::string m_in;
};

// Every relay test starts the command shell and adds the "op"/"secret" account that the login
// exchanges type in.
class BXPCLRelay : public GPRSTest {
protected:
    void SetUp() override {
        GPRSTest::SetUp();
        ASSERT_TRUE(shell.StartShell());
        shell.AddUser("op", "secret");
    }
    // Runs the server's side on a thread while virtual time runs at real pace.
    void Converse(const std::function<void()>& server) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            server();
            done = true;
        });
        RunUntilNet([&] { return done.load(); });
        t.join();
    }
    FakeRemoteService shell;
};

TEST_F(BXPCLRelay, LoginLinesThenBytesRelayedUnchangedBothWays) {
    testsupport::ReportLines lines;
    LoopbackServer server;
    // Only a primary address is given, and there is no owner device.
    TBXPCLRelay relay(L"STAP by +15550100", L"127.0.0.1", L"", server.Port(), L"Station1", L"pw", true, false,
                      nullptr);
    ASSERT_TRUE(relay.Start());
    Converse([&] {
        ASSERT_TRUE(server.Accept());
        // The two login lines, then the command line's own login prompt.
        ASSERT_TRUE(server.ReadUntil("Login user: "));
        // The relay first writes the station name and the password, each ended by a bare CR. After
        // that comes the command line's own output, starting with CRLF and the login prompt.
        EXPECT_EQ(server.In(), "Station1\rpw\r\r\nLogin user: ");
        server.Send("op\r");
        // The prompt has two leading spaces, so the match must include them.
        ASSERT_TRUE(server.ReadUntil("  Password: "));
        server.Send("secret\r");
        ASSERT_TRUE(server.ReadUntil("\r\n\\Flash Disk>"));
        // A byte above 0x7F and shell-special punctuation must cross the relay unchanged both
        // ways. The shell echoes the text, then shows its prompt.
        server.Send("echo h\xe9llo ~`{}\r");
        ASSERT_TRUE(server.ReadUntil("h\xe9llo ~`{}\r\n\r\n\\Flash Disk>"));
        server.Close();
    });
    // The shell records the line without its CR.
    EXPECT_TRUE(shell.WaitForShellLine("echo h\xe9llo ~`{}"));
    RunUntilNet([&] { return relay.IsDone(); });
    const std::wstring port = std::to_wstring(server.Port());
    // The report lines use the originator string as their prefix, followed by the address and
    // port.
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"STAP by +15550100 BXP/CL connected to 127.0.0.1:" + port));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"STAP by +15550100 BXP/CL disconnected from 127.0.0.1:" + port));
    EXPECT_FALSE(relay.IsConnected());
}

TEST_F(BXPCLRelay, DeviceStopDuringASessionClosesBothConnections) {
    testsupport::ReportLines lines;
    LoopbackServer server;
    TestGPRS d;
    d.SetPowerUses(1);
    TBXPCLRelay relay(d.GetFullName(), L"", L"127.0.0.1", server.Port(), L"Station1", L"pw", false, false, &d);
    ASSERT_TRUE(relay.Start());
    // Starting the relay takes one power use through the owner device.
    EXPECT_EQ(d.Ops(), std::vector<std::string>{"SwitchPower(on)"});  // the owner's use
    Converse([&] {
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.ReadUntil("Login user: "));
        // The secondary address's two lines go out in one write.
        EXPECT_EQ(server.In(), "Station1\rpw\r\r\nLogin user: ");
    });
    EXPECT_TRUE(relay.IsConnected());
    EXPECT_EQ(relay.GetConnectedAddress(), L"127.0.0.1");
    // Recorded so the final comparison shows the stop started no fresh shell session.
    const int before = shell.ShellConnections();
    // The owner's stop event must end the session and close the server's side of the connection.
    SetEvent(d.GetStopEvent());
    Converse([&] { EXPECT_TRUE(server.ClosedByPeer()); });
    RunUntilNet([&] { return lines.Contains(L"BXP/CL disconnected from 127.0.0.1:"); });
    // The originator passed was the device's full name, so that name prefixes the report.
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"GPRS COM3: BXP/CL disconnected from 127.0.0.1:" +
                                             std::to_wstring(server.Port())));
    RunUntil([&] { return relay.IsDone(); });
    EXPECT_EQ(shell.ShellConnections(), before);  // no new session after the stop
    relay.Stop();
    // The power-off appears only after Stop, closing the pair with the power-on taken at Start.
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"SwitchPower(on)", "SwitchPower(off)"}));
}

TEST_F(BXPCLRelay, TheDevicesRelayUsesItsSettingsAndGivesBackItsPowerUse) {
    LoopbackServer server;
    // The station name becomes the login name the relay sends, and ConnectPassword the password.
    Station.SetStationName(L"ZAVO7");
    TestGPRS d;
    d.realRelay = true;
    d.ConnectPrimaryIP = L"127.0.0.1";
    d.ConnectPort = server.Port();
    d.ConnectPassword = L"secret7";
    d.SetPowerUses(1);
    d.StartBXPCL();
    EXPECT_TRUE(d.IsRelayRunningNow());
    Converse([&] {
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.ReadUntil("Login user: "));
        EXPECT_EQ(server.In(), "ZAVO7\rsecret7\r\r\nLogin user: ");
    });
    // Started once only.
    d.StartBXPCL();
    // A second StartBXPCL while the relay runs creates nothing new.
    EXPECT_EQ(d.CountOf("CreateRelay"), 1);
    // The relay's graceful closes take station time.
    testsupport::OnThread([&] {
        d.StopBXPCL();
        return true;
    });
    EXPECT_FALSE(d.IsRelayRunningNow());
    Converse([&] { EXPECT_TRUE(server.ClosedByPeer()); });
    // The order shows the relay is created before power is switched on and deleted before power is
    // switched off.
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"CreateRelay", "SwitchPower(on)", "DeleteRelay", "SwitchPower(off)"}));
}

TEST_F(BXPCLRelay, StapWithBothAddressesDownMakesSixTriesThenOneNotification) {
    testsupport::ReportLines lines;
    TestGPRS d;
    d.ConnectPrimaryIP = L"127.0.0.1";
    d.ConnectSecondaryIP = L"localhost";
    // The same closed port serves both addresses, so every try fails.
    d.ConnectPort = LoopbackServer::ClosedPort();
    const std::wstring port = std::to_wstring(d.ConnectPort.AsInteger());
    const std::wstring failed = L"STAP by +15550100 BXP/CL could not connect to localhost:" + port;
    CString reply;
    const DWORD start = GetTickCount();
    ASSERT_TRUE(d.SMSCommand(L"STAP", L"+15550100", reply, true));
    // The reply names the primary even though that connection will fail.
    EXPECT_EQ(reply, L"Created BXP/CL session to 127.0.0.1:" + CString(port.c_str()) + L"\r\n");
    // The secondary's failures are reported: its three tries follow the primary's three.
    std::vector<DWORD> at;
    RunUntil([&] {
        // Records the elapsed time whenever the number of secondary failure lines grows. Tries are
        // 5 s apart, so the secondary's three reports land near 15, 20 and 25 s, within 20 ms.
        if (lines.Count(REPORT_STATUS, failed) > static_cast<int>(at.size())) at.push_back(GetTickCount() - start);
        return d.GetStapRelayCount() == 0;
    }, 120000, 1);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_NEAR(at[0], 15000, 20);
    EXPECT_NEAR(at[1], 20000, 20);
    EXPECT_NEAR(at[2], 25000, 20);
    // Six failed tries produce exactly one notification, and it is the last operation.
    EXPECT_EQ(d.CountOf("SMSNotify"), 1);
    EXPECT_EQ(d.Ops().back(), "SMSNotify(STAP by +15550100 failed (could not connect))");
    EXPECT_FALSE(lines.Contains(L"could not connect to 127.0.0.1"));  // a failed connect is silent there
    // Ended for good: no further try.
    EXPECT_TRUE(VirtualClock::RunFor(60000));
    // Another 60 s of virtual time adds no report, which shows the STAP relay has ended.
    EXPECT_EQ(lines.Count(REPORT_STATUS, failed), 3);
}

TEST_F(BXPCLRelay, DeviceRelayPausesAfterEveryFailureAndWaitsWithoutAddress) {
    testsupport::ReportLines lines;
    const int port = LoopbackServer::ClosedPort();
    {
        // Only a secondary address is set and there is no owner, so the relay keeps retrying until
        // stopped.
        TBXPCLRelay relay(L"R", L"", L"127.0.0.1", port, L"S", L"p", false, false, nullptr);
        ASSERT_TRUE(relay.Start());
        // Three tries, the pause after the pass, three more: 5 s apart, never at once.
        const DWORD start = GetTickCount();
        std::vector<DWORD> at;
        RunUntil([&] {
            if (lines.Count(REPORT_STATUS) > static_cast<int>(at.size())) at.push_back(GetTickCount() - start);
            return at.size() >= 6;
        }, 120000, 1);
        relay.Stop();
        EXPECT_TRUE(relay.IsDone());
        // Entry i is expected near i × 5000 ms, from 0 up to 25000. The pause after a full pass is
        // the same 5 s as the gap between tries.
        for (size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(at[i], 5000 * i, 20) << i;
    }
    // Counted after the relay has been destroyed, so no later line can add to it.
    const int tries = lines.Count(REPORT_STATUS);
    EXPECT_EQ(tries, 6);

    // Nothing to connect to: the thread only waits for its stop.
    TBXPCLRelay idle(L"R", L"", L"", port, L"S", L"p", false, false, nullptr);
    // With both addresses empty the thread makes no tries. Across 600 s of virtual time no report
    // appears, and IsDone stays false until Stop.
    ASSERT_TRUE(idle.Start());
    EXPECT_TRUE(VirtualClock::RunFor(600000));
    EXPECT_FALSE(idle.IsDone());
    EXPECT_EQ(lines.Count(REPORT_STATUS), tries);
    idle.Stop();
    EXPECT_TRUE(idle.IsDone());
}

}  // namespace
