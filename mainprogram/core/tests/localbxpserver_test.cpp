// The local BXP server: local peers only, the request table, values of tags and setup paths,
// login reports, Paste, and the command line's answer, through the test suite's client.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>

#include "base/services/dctag.h"
#include "base/net/socket.h"
#include "base/users/users.h"
#include "base/values/value.h"
#include "bxptest.h"
#include "engine/core/engine.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/clipboard.h"
#include "platform/kernel/appwindow.h"
#include "platform/kernel/window.h"
#include "setup/propertypaths.h"

using namespace bxptest;

namespace {

// A current-data tag of the tests: value 0 a real, value 1 a text; quality of value 1 settable.
class TestTag : public TDCTag {
public:
    // Listed whole, unlisted before its own part goes: the server's threads read it.
    TestTag(const wchar_t* name, double v, bool curdata = true) : m_v(v), m_curdata(curdata) { SetName(name); }
    ~TestTag() override { Unlist(); }
    int GetNumValues() override { return 2; }
    int GetAlarm() override { return 0; }
    void SetAlarm(int) override {}
    // Value 0 is type 8 holding m_v, and value 1 is type 9 holding "ft", with quality 2 when
    // m_badUnits is set. Any other index returns false, which the tests below see as T_NIL.
    bool GetTag(int index, int& type, TValue& value, int& quality) override {
        quality = 0;
        if (index == 0) {
            type = 8;
            value = m_v;
            return true;
        }
        if (index == 1) {
            type = 9;
            value = CString(L"ft");
            quality = m_badUnits ? 2 : 0;
            return true;
        }
        return false;
    }
    // Only value 0 written as type 8 is accepted, so a Value write to index 1 is answered Nak.
    bool SetTag(int index, int type, TValue value, int) override {
        if (index != 0 || type != 8) return false;
        m_v = value.AsDouble();
        return true;
    }
    // Counts starts so that CurrentDataAndRecording can see that starting recording started the
    // tags.
    bool StartTag() override { return ++m_starts, true; }
    bool StopTag() override { return true; }
    // Returning false makes an EvalTag request on this tag answer Nak.
    bool EvalTag() override { return false; }
    // A tag built with curdata false is left out of the current-data listing.
    bool IsCurDataTag() override { return m_curdata; }
    bool IsViewableTag() override { return true; }
    double m_v;
    bool m_curdata;
    bool m_badUnits = false;
    int m_starts = 0;
};


// Adds nothing to ServerTest; the tests use its server, port, lines and Client.
class LocalBXPServer : public ServerTest {};

}  // namespace

TEST_F(LocalBXPServer, ServesLocalPeersOnly) {
    // Bound to loopback: the station's other address reaches nothing.
    const CString external = GetLocalIPAddress();
    // GetLocalIPAddress gives "IP unknown" when the station has no other address, and the probe is
    // then skipped; a nonzero Connect result means the connection failed.
    if (external != L"IP unknown") {
        TSocketClient probe;
        EXPECT_NE(0, probe.Connect(external.GetString(), port, TCPSocket));
    }
    // And a peer from elsewhere is not served.
    TSocket foreign(INVALID_SOCKET);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = inet_addr("10.1.2.3");
    foreign.SetPeer(peer);
    EXPECT_FALSE(foreign.IsConnectedLocal());
    server->ServerThread(nullptr, foreign);
    // A real local client is still answered afterwards.
    Client("assert c.request([(CheckWatchDog, b'')]) == [(Ack, b'')]");
}

TEST_F(LocalBXPServer, RequestTable) {
    // Named Level, while the script starts it as level, so tag names match without regard to case.
    TestTag level(L"Level", 1.0);
    Client(R"(
# 117 alone: an Ack without data and no EOT (the next answer is the next request's).
assert c.request([(CheckWatchDog, b'')]) == [(Ack, b'')]
assert c.request([(SelfTest, b'')]) == [(Ack, bytes([SelfTest]))]
# An unknown opcode: EOT.
assert c.request([(200, b'')]) == [(EOT, b'')]
# 35 is not answered: the first answer after it is that of 117.
c.login('ann', 'pw', 'COM1')
assert c.request([(CheckWatchDog, b'')]) == [(Ack, b'')]
# Several fields, one answer.
assert c.request([(SelfTest, b''), (Mail, b''), (30, b'')]) == [(Ack, bytes([7])), (Ack, bytes([41])), (Nak, bytes([30]))]
# A known field keeps an unknown one from adding EOT.
assert c.request([(200, b''), (SelfTest, b'')]) == [(Ack, bytes([7]))]
# Tags: a name that is no tag.
assert c.request([(StartTag, text('Nonesuch'))]) == [(Nak, bytes([StartTag]))]
assert c.request([(StartTag, text('level'))]) == [(Ack, bytes([StartTag]))]
assert c.request([(EvalTag, text('Level'))]) == [(Nak, bytes([EvalTag]))]
# No custom groups: the hook is refused, the command parser gives nothing.
assert c.request([(ComRunHook, text('ann') + text('pw') + text('x'))]) == [(Nak, b''), (ComRunHook, b'')]
assert c.request([(ComRunCommand, text('ann') + text('line') + text('COM1'))]) == [(Nak, b''), (ComRunCommand, b'')]
# Ack of a block relay drops what the message built.
assert c.request([(SelfTest, b''), (Ack, bytes([TagData])), (CheckWatchDog, b'')]) == [(Ack, b'')]
# An unknown command index: the documented answer.
assert c.special(12, '', 'ann') == ['Unsupported command\r\n']
# Cut fields and a wrong length get answers, never a hang.
c.send_raw(field(Data, bytes([ValueReq, 200, 0]) + b'Lev'))
assert c.recv() == [(Nak, bytes([ValueReq]))]
assert c.request([(Value, b'')]) == [(Nak, bytes([Value]))]
)");
}

TEST_F(LocalBXPServer, ValuesOfTagsAndSetupPaths) {
    TestTag level(L"Level", 2.5);
    // The setup paths TST1.Name and TST1.Password read and write this object; TST9 names no
    // setting and is refused.
    Settings settings(L"TST");
    settings.password = L"secret";
    Client(R"(
assert c.value_req('Level', [0, 1, 7]) == [(0, T_REAL, 2.5), (1, T_STR, 'ft'), (7, T_NIL, None)], c.value_req('Level', [0, 1, 7])
assert c.value_req('TST1.Name', [0, 1]) == [(0, T_STR, 'North'), (1, T_NIL, None)]
# A password is never shown as stored.
assert c.value_req('TST1.Password', [0]) == [(0, T_STR, '********')]
assert c.value_req('TST9.Name', [0]) == [(Nak, bytes([ValueReq]))]
# Writing: a tag value, a setting (index 0 only), a password.
assert c.value('Level', [(0, T_REAL, 4.0)]) == [(Ack, bytes([Value]))]
assert c.value('Level', [(1, T_REAL, 4.0)]) == [(Nak, bytes([Value]))]
assert c.value('TST1.Name', [(0, T_STR, 'South'), (1, T_STR, 'skipped')]) == [(Ack, bytes([Value]))]
assert c.value_req('TST1.Name', [0]) == [(0, T_STR, 'South')]
assert c.value('TST1.Password', [(0, T_STR, '')]) == [(Ack, bytes([Value]))]
assert c.value_req('TST1.Password', [0]) == [(0, T_STR, '')]
assert c.value('TST1.Nonesuch', [(0, T_LONG, 1)]) == [(Nak, bytes([Value]))]
)");
    // An answer longer than a field can say is not sent.
    settings.name = CString(L'x', 40000);
    // The name is asked for twice, so the answer cannot fit in a field; the server answers EOT
    // instead of a cut answer.
    Client("assert c.value_req('TST1.Name', [0, 0]) == [(EOT, b'')]");
    // The writes the script made reached the tag and the setting.
    EXPECT_EQ(4.0, level.m_v);
    EXPECT_TRUE(settings.password.IsEmpty());
}

TEST_F(LocalBXPServer, CurrentDataAndRecording) {
    // Hidden is left out of curdata because it is not a current-data tag; AirTemp's bad units make
    // its value 1 come back as T_NIL.
    TestTag stage(L"Stage", 1.25), air(L"AirTemp", -3.5), hidden(L"Hidden", 9.0, false);
    air.m_badUnits = true;
    // Recording has to be running for the script's first GetStatus to report 1 in its first byte.
    Engine.Start(false);
    ASSERT_TRUE(Engine.IsRunning());
    ClientWhileTimeRuns(R"(
tags = c.curdata()
assert sorted(tags) == ['AirTemp', 'Stage'], tags
assert tags['Stage'] == [(0, T_REAL, 1.25), (1, T_STR, 'ft')], tags
assert tags['AirTemp'] == [(0, T_REAL, -3.5), (1, T_NIL, None)], tags
assert c.request([(GetStatus, b'')]) == [(SystemStatus, bytes([1, 0, 0, 0]))]
assert c.request([(StopSDL, b'')]) == [(Ack, bytes([StopSDL]))]
assert c.request([(GetStatus, b'')]) == [(SystemStatus, bytes([0, 0, 0, 0]))]
assert c.request([(StartSDL, b'')]) == [(Ack, bytes([StartSDL]))]
assert c.request([(GetStatus, b'')]) == [(SystemStatus, bytes([1, 0, 0, 0]))]
# Erasing the setup stops recording.
assert c.request([(EraseSetup, b'')]) == [(Ack, bytes([EraseSetup]))]
assert c.request([(GetStatus, b'')]) == [(SystemStatus, bytes([0, 0, 0, 0]))]
assert c.request([(SaveSetup, b'')]) == [(Ack, bytes([SaveSetup]))]
)");
    // EraseSetup stopped the engine, and SaveSetup did not restart it.
    EXPECT_FALSE(Engine.IsRunning());
    EXPECT_GE(stage.m_starts, 1);  // recording's start starts the tags
}

TEST_F(LocalBXPServer, ClockNoticeAndDebugMessagesReachTheSystemLog) {
    auto* system = new CLogDesc(CString(PENTAR_SYSTEM_LOG), 65536, true, false);
    // Reports reach the system log only through the hooked LogMessage, so the log must exist
    // before the script runs.
    ASSERT_TRUE(Pentar.CreateLog(system));
    Report.Hook(&LogMessage, nullptr);
    Client(R"(
import struct
c.send([(SetClock, time_field(2026, 12, 14, 7, 59, 3))])
c.send([(DebugMessage, struct.pack('<i', 8) + text('Modem failed on COM3'))])
c.send([(SetDebugFilter, struct.pack('<i', 14))])
assert c.request([(CheckWatchDog, b'')]) == [(Ack, b'')]
)");
    // Unhooked before the checks so that later reports stay out of the log.
    Report.UnHook(&LogMessage);
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"System time changed from 12/14/2026 07:59:03 by remote command."));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Modem failed on COM3"));
    // SetDebugFilter stores the value sent as the serial debug filter.
    EXPECT_EQ(14, Report.GetSerialDebugFilter());
    bool found = false;
    LOGCURSOR cursor(system->GetLog());
    // Scans every log entry for a note holding the debug text; GotoTop fails on an empty log,
    // which leaves found false.
    if (cursor.GotoTop()) do {
            wchar_t note[LOG_TEXT_CHARS];
            LONGLONG t = 0;
            if (cursor.IsNote() && cursor.ReadNote(t, note) && std::wstring(note).find(L"Modem failed on COM3") != std::wstring::npos)
                found = true;
        } while (cursor.MoveNext());
    EXPECT_TRUE(found);
    // The logs are emptied so that later tests start without them.
    Pentar.Empty();
}

TEST(LoginReports, FiveAWindowThenTheCount) {
    TLocalBXPServer server(0);
    // 4294907296 is 2^32 - 60000, so the tick count wraps one minute after the first login, and
    // the window has to be measured across the wrap.
    const DWORD t0 = 4294907296u;  // the tick count wraps in the middle
    // A result of -1 means the login is reported plainly; the first five for a name are.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(-1, server.DecideLoginReport(L"ann", t0 + i * 1000u)) << i;
    // A result of 0 means the report is held back.
    EXPECT_EQ(0, server.DecideLoginReport(L"ANN", t0 + 5000u));  // the sixth, names without case
    // Logins are counted per name, so bob's first login is still reported plainly.
    EXPECT_EQ(-1, server.DecideLoginReport(L"bob", t0 + 5000u));
    // A login a minute: held back for ten minutes from the sixth, then the count, still held.
    DWORD t = t0 + 5000u;
    int result = 0;
    int logins = 1;
    // From t0+5000 to t0+605000 the loop runs ten times, so logins ends at 11, the sixth login
    // plus the ten that follow, and the result must equal it.
    while (result == 0) {
        t += 60000u;
        ++logins;
        result = server.DecideLoginReport(L"ann", t);
    }
    EXPECT_EQ(t0 + 605000u, t);  // ten minutes from the first login
    EXPECT_EQ(logins, result);
    // Reporting the count opens a new window, so the very next login is held again.
    EXPECT_EQ(0, server.DecideLoginReport(L"ann", t + 60000u));
    // A quiet spell ends the throttling once the window is over.
    EXPECT_EQ(2, server.DecideLoginReport(L"ann", t + 700000u));
    // Just after that, the name is back to plain reports.
    EXPECT_EQ(-1, server.DecideLoginReport(L"ann", t + 700001u));
}

TEST_F(LocalBXPServer, LoginAndLogoutNotices) {
    // Six logins of ann with the extra argument 1: only five of them are reported.
    Client(R"(
for i in range(6):
    c.login('ann', 'pw', 'COM1', 1)
c.login('bob', 'x', '')
assert c.request([(CheckWatchDog, b'')]) == [(Ack, b'')]
)");
    EXPECT_EQ(5, lines.Count(L"Remote user ann logged in on COM1."));
    // An empty port is reported as Unknown.
    EXPECT_TRUE(lines.Has(L"Remote user bob logged in on Unknown."));
    // The empty port counts as the flag: bob is the station's remote login.
    {
        // The remote-login fields are shared, so they are read under RemoteLoginLock.
        TCriticalLock lock(RemoteLoginLock);
        EXPECT_EQ(CString(L"bob"), RemoteUserName);
        EXPECT_EQ(CString(L"x"), RemotePassword);
        EXPECT_NE(0u, RemoteLoginTime);
    }

    // A login a minute: the first more than ten minutes after the first login reports the count.
    for (int minute = 1; minute <= 11; ++minute) {
        // The virtual clock moves a minute before each login so the throttling window can run out.
        VirtualClock::Advance(60000);
        Client("c.login('ann', 'pw', 'COM1')\nassert c.request([(CheckWatchDog, b'')]) == [(Ack, b'')]");
    }
    // The held logins end up as a count in the one report.
    EXPECT_TRUE(lines.Has(L"Remote user ann logged in on COM1, 12 previous logins were not reported to reduce load."));
    lines.Clear();
    VirtualClock::Advance(30000);
    // A logout with an empty name on TCP ends the station's remote login, which is bob's here, and
    // clears the shared name, password and time.
    Client(R"(
c.logout('ann', 'COM1')
c.logout('', 'TCP')
assert c.request([(CheckWatchDog, b'')]) == [(Ack, b'')]
)");
    EXPECT_TRUE(lines.Contains(L"Remote user ann logged out on COM1. Active for"));
    EXPECT_TRUE(lines.Contains(L"Remote user bob logged out on TCP. Active for"));
    {
        TCriticalLock lock(RemoteLoginLock);
        EXPECT_TRUE(RemoteUserName.IsEmpty());
        EXPECT_TRUE(RemotePassword.IsEmpty());
        EXPECT_EQ(0u, RemoteLoginTime);
    }
}

TEST_F(LocalBXPServer, PasteTypesControlVIntoTheMainWindow) {
    // With no main window the clipboard cannot be opened; the request is still acknowledged, and
    // the failure is only a debug report.
    Client("assert c.request([(Paste, text('abc'))]) == [(Ack, bytes([Paste]))]");
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Failed opening clipboard"));

    HWND window = CreateMessageWindow(nullptr, nullptr);
    // Once a main window is set, the text goes onto the clipboard and the key messages are posted
    // to that window.
    SetApplicationMainWindow(window);
    Client("assert c.request([(Paste, text('12.5'))]) == [(Ack, bytes([Paste]))]");
    CString pasted;
    EXPECT_TRUE(GetClipboardText(pasted));
    EXPECT_EQ(CString(L"12.5"), pasted);
    // Left Control down, V down, V up, Control up.
    const std::pair<UINT, WPARAM> expect[] = {{0x0100, 0xA2}, {0x0100, 'V'}, {0x0101, 'V'}, {0x0101, 0xA2}};
    for (const auto& e : expect) {
        MSG msg{};
        // PM_REMOVE takes each message off the queue, so the next peek sees the key that follows.
        ASSERT_TRUE(PeekMessage(&msg, window, 0, 0, PM_REMOVE));
        EXPECT_EQ(e.first, msg.message);
        EXPECT_EQ(e.second, msg.wParam);
    }
    SetApplicationMainWindow(nullptr);
    DestroyWindow(window);
}

TEST(PacketSize, ClampedToWhatTheFieldsHold) {
    // 0 and 99 are raised to BXP_MIN_PACKET_SIZE, 4294967295 is cut to BXP_MAX_PACKET_SIZE, and
    // 1024 passes unchanged.
    EXPECT_EQ(BXP_MIN_PACKET_SIZE, ClampBXPPacketSize(0));
    EXPECT_EQ(BXP_MIN_PACKET_SIZE, ClampBXPPacketSize(99));
    EXPECT_EQ(1024, ClampBXPPacketSize(1024));
    EXPECT_EQ(BXP_MAX_PACKET_SIZE, ClampBXPPacketSize(4294967295LL));
}
