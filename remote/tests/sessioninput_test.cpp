// A session's input over a port in memory: the connection's start, the line editor and its
// history, frames among typed text, and the hang-ups.
#include <gtest/gtest.h>

#include "base/users/users.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "remote/service/mainlink.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"
#include "remote/tests/linktest.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/vclockrun.h"

namespace {

using namespace sessiontest;

// LineHandler and CaptureForwarder are static, so SetUp points them at this fixture's vectors and
// TearDown must clear them; left set, a later test's session would write into a destroyed fixture.
class SessionInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        // Zero keeps a failed login in these tests from pausing.
        TRemoteSession::FailedLoginDelayMs = 0;
        TRemoteSession::LineHandler = [this](TRemoteSession&, const CString& line) { Lines.push_back(line.ToAnsi()); };
        TRemoteSession::CaptureForwarder = [this](TRemoteSession&, unsigned char op, const void* data, int n) {
            Captured.emplace_back(op, std::string(static_cast<const char*>(data), static_cast<size_t>(n)));
        };
    }
    void TearDown() override {
        TRemoteSession::LineHandler = nullptr;
        TRemoteSession::CaptureForwarder = nullptr;
    }
    // Joins, in arrival order, the bodies of the captures with opcode 86, which the tests below
    // treat as raw data.
    std::string RawData() {
        std::string all;
        for (auto& [op, bytes] : Captured)
            if (op == 86) all += bytes;
        return all;
    }
    std::vector<std::string> Lines;
    std::vector<std::pair<int, std::string>> Captured;
};

// A terminal on a direct line with DSR: logged in at once on an open station.
struct TTerminalSession : TMemorySession {
    // Status is set before the first Type so the session's start sees it; an empty Type feeds no
    // bytes but lets that start run, which leaves the session logged in with its prompt written.
    TTerminalSession() {
        Port->Status = 32;
        Type("");
    }
};

TEST_F(SessionInput, TypedLineEchoesAndEntersTheHistoryOnce) {
    TTerminalSession t;
    ASSERT_TRUE(t.Session->LoggedIn);
    EXPECT_EQ("\\Flash Disk>", t.Port->TakeOutput());
    t.Type("DIR\r");
    EXPECT_EQ("DIR", t.Port->TakeOutput());
    t.Type("DIR\r");
    // Both lines reach LineHandler, but the repeated DIR is not added to History a second time.
    ASSERT_EQ((std::vector<std::string>{"DIR", "DIR"}), Lines);
    ASSERT_EQ(1u, t.Session->History.size());
    EXPECT_EQ(CString(L"DIR"), t.Session->History.front());
    // Eleven commands keep ten; an empty line passes on but is not kept.
    for (int i = 0; i < 11; ++i) t.Type("C" + std::to_string(i) + "\r");
    t.Type("\r");
    // DIR and C0 to C10 are twelve distinct lines; ten are kept with the newest at the front, so
    // C10 is first, C1 last, and C0 and DIR are gone.
    EXPECT_EQ(10u, t.Session->History.size());
    EXPECT_EQ(CString(L"C10"), t.Session->History.front());
    EXPECT_EQ(CString(L"C1"), t.Session->History.back());
    EXPECT_EQ("", Lines.back());
}

TEST_F(SessionInput, HistoryRecallWithTheCursorKeys) {
    TTerminalSession t;
    for (const char* c : {"ONE\r", "TWO\r", "THREE\r"}) t.Type(c);
    // Empties the output so the next check sees only what the recall writes.
    t.Port->TakeOutput();
    // ESC [ A is the ANSI cursor-up sequence and ESC [ B cursor-down; the first up brings back the
    // newest line and writes it to the terminal.
    t.Type("\x1b[A");
    EXPECT_EQ(CString(L"THREE"), t.Session->InputLine);
    EXPECT_EQ("THREE", t.Port->TakeOutput());
    // Three more ups from THREE go to TWO, then ONE, then stay on ONE, the oldest entry.
    for (int i = 0; i < 3; ++i) t.Type("\x1b[A");
    EXPECT_EQ(CString(L"ONE"), t.Session->InputLine);
    // Down past the newest brings back what was typed before the recall.
    t.Session->History.clear();
    for (const char* c : {"ONE\r", "TWO\r"}) t.Type(c);
    // Typed but not entered, so "pa" is what the down key past TWO restores.
    t.Type("pa");
    t.Type("\x1b[A");
    EXPECT_EQ(CString(L"TWO"), t.Session->InputLine);
    t.Type("\x1b[B");
    EXPECT_EQ(CString(L"pa"), t.Session->InputLine);
    // Each ESC erases what is on the line.
    t.Port->TakeOutput();
    t.Type("\x1b");
    // One "\b \b" per character, backspace, a space over it, backspace again, here twice for the
    // two letters of "pa".
    EXPECT_EQ("\b \b\b \b", t.Port->TakeOutput());
    EXPECT_TRUE(t.Session->InputLine.IsEmpty());
    // Backspace takes one character.
    t.Type("ab\b");
    EXPECT_EQ(CString(L"a"), t.Session->InputLine);
    EXPECT_EQ("ab\b \b", t.Port->TakeOutput());
}

TEST_F(SessionInput, MachineModeAndTheLengthLimit) {
    TTerminalSession t;
    t.Port->TakeOutput();
    // A line beginning with '!' sets MachineMode to 2 and stops the echo; the line passed on lacks
    // the '!'.
    t.Type("!quiet");
    EXPECT_EQ(2, t.Session->MachineMode);
    EXPECT_EQ("", t.Port->TakeOutput());
    t.Type("\r");
    EXPECT_EQ("quiet", Lines.back());
    EXPECT_TRUE(t.Session->History.empty());  // machine lines are not kept
    t.Type(std::string(1100, 'x') + "\r");
    // 1100 characters are typed, but the line passed on is 1024 long.
    EXPECT_EQ(1024u, Lines.back().size());
}

TEST_F(SessionInput, FramesAmongTypedText) {
    TTerminalSession t;
    t.Session->CaptureCount = 1;
    t.Type("typed");
    const std::string frame = linktest::Frame(L"NORVO", L"PC", 7, linktest::Field(TProtoOpcode::Ack));
    TBXPPacket got;
    // The frame follows "typed" on the same input; afterwards InputLine is empty and got holds
    // exactly the frame's bytes.
    EXPECT_EQ(PACKET_OK, t.Type(frame, &got));
    EXPECT_TRUE(t.Session->InputLine.IsEmpty());
    const TData bytes = got.Get();
    EXPECT_EQ(frame, std::string(bytes(), static_cast<size_t>(bytes.GetLength())));
    ASSERT_FALSE(Captured.empty());
    EXPECT_EQ(88, Captured.back().first);
    // DLE and any byte but SOH is raw data, not typed text.
    Captured.clear();
    t.Type(std::string("\x10Z", 2));
    EXPECT_EQ(std::string("\x10Z", 2), RawData());
    EXPECT_TRUE(t.Session->InputLine.IsEmpty());
    // An over-long frame is dropped as raw data.
    Captured.clear();
    // DLE SOH plus 20600 bytes makes 20602 in all: the first capture carries 20480 of them, the
    // remaining 122 stay under the 200 bound on FrameBuffer, and with no complete frame Type
    // reports PACKET_TIMEOUT.
    EXPECT_EQ(PACKET_TIMEOUT, t.Type(std::string("\x10\x01", 2) + std::string(20600, 'a')));
    ASSERT_FALSE(Captured.empty());
    EXPECT_EQ(20480u, Captured[0].second.size());
    EXPECT_TRUE(t.Session->FrameBuffer.size() < 200);
    // DC1 is answered with ACK on a logged-in session.
    t.Session->FrameBuffer.clear();
    t.Port->TakeOutput();
    t.Type("\x11");
    EXPECT_EQ("\x06", t.Port->TakeOutput());
}

TEST_F(SessionInput, FramesOutsidePacketModeAreCounted) {
    TTerminalSession t;
    t.Session->PacketMode = false;
    // The good frame carries this station name where the other carries ELSE; flipping bits of the
    // last byte of a copy makes the bad one.
    g_stationName = L"NORVO";
    std::string good = linktest::Frame(L"NORVO", L"PC", 1, linktest::Field(TProtoOpcode::Ack));
    std::string other = linktest::Frame(L"ELSE", L"PC", 1, linktest::Field(TProtoOpcode::Ack));
    std::string bad = good;
    bad[bad.size() - 1] ^= 0x55;
    EXPECT_EQ(PACKET_TIMEOUT, t.Type(good + other + bad));
    const TLinkStatistics s = t.Session->GetStatistics();
    // All three frames are counted in the total, the damaged one under LINK_STAT_BAD, and only the
    // good one under LINK_STAT_RX.
    EXPECT_EQ(3u, s.Counters[LINK_STAT_TOTAL]);
    EXPECT_EQ(1u, s.Counters[LINK_STAT_BAD]);
    EXPECT_EQ(1u, s.Counters[LINK_STAT_RX]);
}

TEST_F(SessionInput, PasswordPhaseEchoesStars) {
    // With a users file in place the terminal is not logged in at once; it prompts for the user
    // and waits with a 60000 ms idle timeout.
    servicetest::WriteUsers({L"op|pw|0|5|0"});
    TTerminalSession t;
    EXPECT_EQ("\r\nLogin user: ", t.Port->TakeOutput());
    EXPECT_TRUE(t.Session->LoginPending);
    EXPECT_EQ(60000u, t.Session->IdleTimeoutMs);
    // PasswordPhase is set by hand, so each typed character echoes as one star: two characters
    // give "**".
    t.Session->PasswordPhase = true;
    t.Type("pw");
    EXPECT_EQ("**", t.Port->TakeOutput());
}

TEST_F(SessionInput, ConnectionStartByKind) {
    // A packet port is logged in from the start and never prompts.
    {
        TMemorySession b(L"BXP", 9600);
        // A byte is typed, yet nothing is echoed and no prompt is written.
        b.Type("x");
        EXPECT_TRUE(b.Session->LoggedIn);
        EXPECT_TRUE(b.Session->NoCarrierCheck);
        EXPECT_FALSE(b.Session->PromptOn);
        EXPECT_EQ("", b.Port->Output());
    }
    // A direct line without DSR becomes connected on its first byte.
    {
        TMemorySession c;
        // An empty Type does not start this session; the first real byte both starts it and
        // becomes the first character of InputLine.
        c.Type("");
        EXPECT_FALSE(c.Session->LoggedIn);
        c.Type("a");
        EXPECT_TRUE(c.Session->LoggedIn);
        EXPECT_TRUE(c.Session->NoCarrierCheck);
        EXPECT_EQ(CString(L"a"), c.Session->InputLine);
    }
    // A modem without carrier: its bytes are no input, and nothing starts.
    {
        TMemorySession m(L"MODEM");
        m.Session->CaptureCount = 1;
        // The modem text goes to raw data through the capture hook, not to the line editor.
        m.Type("\r\nRING\r\n");
        EXPECT_FALSE(m.Session->LoggedIn);
        EXPECT_FALSE(m.Session->InputAvailable());
        EXPECT_EQ("\r\nRING\r\n", RawData());
    }
}

TEST_F(SessionInput, AutoLogonRunsTheLoginHook) {
    servicetest::TScriptedMain main;
    // The script acknowledges only opcode 96; every other message is kept without reply.
    main.SetScript([](const TBXPData& m) -> std::vector<TBXPData> {
        if (servicetest::FirstOpcode(m) == 96) return {servicetest::Message(TProtoOpcode::Ack)};
        return {};
    });
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    // AutoLogon is switched on only around the construction and reset at once, since it is a
    // global that later tests would see.
    g_remoteOptions.AutoLogon = true;
    TTerminalSession t;
    g_remoteOptions.AutoLogon = false;
    EXPECT_TRUE(t.Session->LoggedIn);
    EXPECT_EQ(CString(L"AUTO"), t.Session->UserName);
    EXPECT_FALSE(t.Session->PromptOn);
    const auto got = main.WaitFor(2);
    ASSERT_GE(got.size(), 2u);
    // First comes the 35 notice, then the 96 hook message, whose first field holds the user, an
    // empty text and the port.
    EXPECT_EQ(35, servicetest::FirstOpcode(got[0]));
    EXPECT_EQ(96, servicetest::FirstOpcode(got[1]));
    const auto fields = servicetest::Fields(got[1]);
    EXPECT_EQ((std::vector<std::string>{"AUTO", "", "COM2:"}), servicetest::Texts(fields[0].second));
    // A refused hook hangs up.
    main.SetScript([](const TBXPData&) -> std::vector<TBXPData> { return {servicetest::Message(TProtoOpcode::Nak)}; });
    {
        // RunLoginHook is called with PortWriteLock held, as HangUp is below; with the Nak reply
        // the session ends up logged out.
        TCriticalLock hold(t.Session->PortWriteLock);
        t.Session->RunLoginHook(L"AUTO", L"");
    }
    EXPECT_FALSE(t.Session->LoggedIn);
}

class SessionInputClock : public SessionInput {
protected:
    // The virtual clock is selected before the base SetUp runs.
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        SessionInput::SetUp();
    }
};

TEST_F(SessionInputClock, LoginPromptTimesOutAfterSixtySeconds) {
    servicetest::WriteUsers({L"op|pw|0|5|0"});
    // Held by pointer so the session can be destroyed inside OnThread below, like the Type calls
    // that drive its timers.
    auto t = std::make_unique<TTerminalSession>();
    ASSERT_TRUE(t->Session->LoginPending);
    ASSERT_TRUE(VirtualClock::RunFor(59000));
    testsupport::OnThread([&] { return t->Type(""); });
    EXPECT_TRUE(t->Session->LoginPending);
    // After 59 s the login is still pending; 1.5 s more, 60.5 s in all, passes the sixty-second
    // limit and ends it.
    ASSERT_TRUE(VirtualClock::RunFor(1500));
    testsupport::OnThread([&] { return t->Type(""); });
    EXPECT_FALSE(t->Session->LoginPending);
    testsupport::OnThread([&] {
        t.reset();
        return 0;
    });
}

TEST_F(SessionInputClock, ModemLosingCarrierIsHungUp) {
    // A modem session is hung up when DCD drops.
    TMemorySession m(L"MODEM");
    m.Port->Status = 128;
    testsupport::OnThread([&] { return m.Type(""); });  // the connect pause runs on the clock
    ASSERT_TRUE(m.Session->LoggedIn);
    EXPECT_TRUE(m.Session->ModemConnected);
    // Status 0 drops the line state seen at start; the next Type notices it and logs the session
    // out.
    m.Port->Status = 0;
    testsupport::OnThread([&] { return m.Type(""); });
    EXPECT_FALSE(m.Session->LoggedIn);
    const auto escapes = m.Port->Escapes();
    ASSERT_GE(escapes.size(), 2u);
    EXPECT_EQ(6u, escapes[escapes.size() - 2]);  // DTR dropped
    EXPECT_EQ(5u, escapes.back());               // and raised again a second later
}

TEST_F(SessionInputClock, ModemHangUpKeepsDtrDownForASecond) {
    TMemorySession m(L"MODEM");
    const DWORD start = GetTickCount();
    testsupport::OnThread([&] {
        TCriticalLock hold(m.Session->PortWriteLock);
        m.Session->HangUp();
        return 0;
    });
    // GetTickCount is read before and after, so HangUp must take at least 1000 ms and issue
    // exactly two escapes.
    EXPECT_GE(GetTickCount() - start, 1000u);
    EXPECT_EQ((std::vector<ULONG>{6, 5}), m.Port->Escapes());
}

}  // namespace
