// The SMS service against the cellular modem simulator's SMS channel and the fake command shell
// on port 24, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "base/services/loginpasswords.h"
#include "base/tests/fake_remote.h"
#include "cellular/sms.h"
#include "engine/core/engine.h"
#include "gprstest.h"
#include "platform/board/board.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/sim/cellularmodem.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

namespace {

using gprstest::GPRSTest;
using gprstest::TestGPRS;
using gprstest::RunUntilNet;
using testsupport::RunUntil;
using Ch = sim::CellularModem::Channel;

// Waits, with time at the shell's pace, until the fake shell has logged exactly this line; it
// returns true once that wait returns.
bool ShellTook(FakeRemoteService& shell, const std::string& line) {
    RunUntilNet([&] {
        const auto lines = shell.ShellLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
    return true;
}

// Device double for the SMS service's words. It records each command with its sender, adding
// "|data" below setup level. "HELP" in any case gets a fixed reply and true, a command starting
// "STAP" gets true with no reply, and anything else gets false.
class SMSDevice : public TestGPRS {
public:
    using TGPRS::DoTransmit;
    bool SMSCommand(const CString& command, const CString& originator, CString& reply, bool setupLevel) override {
        {
            // The service thread calls in here while the test reads Words(), so the list is
            // guarded.
            std::lock_guard<std::mutex> g(m_mu);
            // For example, "help|+15550100" at setup level, or "HELP|+15550199|data" at data
            // level.
            words.push_back(command.ToAnsi() + "|" + originator.ToAnsi() + (setupLevel ? "" : "|data"));
        }
        if (command.CompareNoCase(L"HELP") == 0) {
            reply = L"Help text\r\n";
            return true;
        }
        return command.Left(4) == L"STAP";
    }
    // Returns a copy taken under the lock, so callers may read it while the service keeps
    // appending.
    std::vector<std::string> Words() {
        std::lock_guard<std::mutex> g(m_mu);
        return words;
    }

private:
    std::mutex m_mu;
    std::vector<std::string> words;
};

// The service with its protected steps open.
class TestSMS : public TSMS {
public:
    explicit TestSMS(int port) : TSMS(port) {}
    using TSMS::m_dwLastRing;
    using TSMS::ParseCommand;
};

// Exact match, unlike HasPart, which looks for a substring in wide report lines.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
bool HasPart(const std::vector<std::wstring>& lines, const std::wstring& part) {
    for (const std::wstring& l : lines)
        if (l.find(part) != std::wstring::npos) return true;
    return false;
}

class SMSService : public GPRSTest {
protected:
    // Maps the three sim channels, attaches the modem, forces COM3 to full power and starts the
    // fake shell. The setup list holds one number in dialled form, which normalizes to 5550100.
    void SetUp() override {
        GPRSTest::SetUp();
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:CELL3"));
        ASSERT_TRUE(SetCommPortMapping(L"GPR3:", "sim:GPR3"));
        ASSERT_TRUE(SetCommPortMapping(L"SMS3:", "sim:SMS3"));
        ASSERT_TRUE(modem.AttachToPorts());
        power = board::SetPowerRequirement(L"COM3:", board::PwrDeviceD0, board::POWER_NAME | board::POWER_FORCE,
                                           nullptr, 0);
        d.ModemType = 0;
        d.SetupUserList = L"+1 (555) 0100";
        ASSERT_TRUE(shell.StartShell());
        // The shell answers "ping" with "pong" and anything else with "?", so "next" comes back as
        // "?".
        shell.SetShellCommand([](const std::string& line) { return line == "ping" ? "pong" : "?"; });
    }
    void TearDown() override {
        Stop();
        // The workers answer through the device, which goes first.
        RunUntil([&] { return sms().ActiveWorkers() == 0; });
        // The modem is detached and the power released only after the service has stopped and no
        // worker is still active.
        modem.Detach();
        board::ReleasePowerRequirement(power);
        GPRSTest::TearDown();
    }
    // The service is owned by the device d, not by the fixture.
    TSMS& sms() { return d.GetSMS(); }
    // Started, stored messages worked off, indications on and the thread waiting. Stored messages
    // go to the shell during the start: with any, time runs at the shell's pace (net).
    void Start(bool net = false) {
        // Counts how often indications have been switched on. Start waits for this count to rise
        // above its value before the signal, so a second Start in one test cannot be satisfied by
        // the first session's command.
        const auto on = [&] {
            const std::vector<std::string> c = Sms();
            return std::count(c.begin(), c.end(), "AT+CNMI=2,1");
        };
        const auto before = on();
        sms().SignalStart();
        const auto started = [&] { return sms().GetShortStatus() == L"Standby" && on() > before; };
        if (net)
            RunUntilNet(started);
        else
            RunUntil(started);
    }
    // Back at its wait with indications on (a message stored meanwhile waits for the next pass).
    void Idle() {
        // Checks the modem's current +CNMI setting rather than the command count, so it also holds
        // when indications were already on.
        RunUntil([&] { return sms().GetShortStatus() == L"Standby" && modem.Setting("+CNMI") == "2,1"; });
    }
    void Stop() {
        sms().SignalStop();
        RunUntil([&] { return sms().IsStopped(); });
    }
    // The commands the modem received on its SMS channel, in order.
    std::vector<std::string> Sms() { return modem.Commands(Ch::Sms); }

    // Numbered 3, like the sim: names mapped in SetUp. Members are destroyed in reverse order, so
    // d goes before shell and modem.
    sim::CellularModem modem{3};
    FakeRemoteService shell;
    SMSDevice d;
    HANDLE power = nullptr;
};

// A message stored before the first start is deleted with AT+CMGD=1,4 and never answered. One
// stored before a later start goes to the shell as "!ping", and "pong" goes back to its sender.
TEST_F(SMSService, FirstSessionDeletesStoredMessagesUnreadALaterStartAnswersThem) {
    modem.ReceiveSms("+15550100", "ping");
    Start();
    EXPECT_TRUE(modem.Store().empty());
    EXPECT_TRUE(Has(Sms(), "AT+CMGD=1,4"));
    EXPECT_TRUE(modem.Sent().empty());
    Stop();
    EXPECT_EQ(sms().GetShortStatus(), CString(L"Stopped"));

    modem.ReceiveSms("+15550100", "ping");
    Start(true);
    ASSERT_TRUE(ShellTook(shell, "!ping"));
    RunUntilNet([&] { return !modem.Sent().empty(); });
    EXPECT_EQ(modem.Sent()[0], std::make_pair(std::string("+15550100"), std::string("pong")));
    EXPECT_TRUE(modem.Store().empty());
    EXPECT_EQ(sms().RxCount.load(), 1u);
    EXPECT_NE(sms().LastRxTime.Get(), TTime());
}

// The body splits at "\r\n" and "\r" into three lines. The tab is dropped, so "he\tlp" becomes
// "help". The device's reply comes first and the shell's replies follow: "Help text\r\n" becomes
// "Help text\r", then "pong" and "?".
TEST_F(SMSService, ThreeLinesGiveOneAnswerBuiltInRepliesFirst) {
    Start();
    testsupport::ReportLines lines;
    // A tab goes, "help" is the device's own word, the other lines go to the command line.
    modem.ReceiveSms("+15550100", "ping\r\nhe\tlp\rnext");
    // The lines go to the shell while the message is deleted: time at the shell's pace.
    RunUntilNet([&] { return modem.Store().empty(); });
    ASSERT_TRUE(ShellTook(shell, "!next"));
    RunUntilNet([&] { return !modem.Sent().empty(); });
    EXPECT_EQ(modem.Sent()[0].second, "Help text\rpong?");
    EXPECT_TRUE(Has(d.Words(), "help|+15550100"));
    EXPECT_TRUE(ShellTook(shell, "!ping"));
    // Four characters each for ping, help and next.
    EXPECT_EQ(sms().RxBytes.load(), 12u);
    std::vector<CString> rx;
    sms().GetLastRx(rx);
    ASSERT_EQ(rx.size(), 3u);
    // The clock stands at 12:00:00, and entry 1 is the second line.
    EXPECT_EQ(rx[1], CString(L"12:00:00: help"));
    // Further messages push the oldest out of the six.
    for (size_t i = 0; i < 4; ++i) {
        // Each new message is received only after the service is back at its wait with indications
        // on. Reply i+1 is the (i+2)th sent, since the first answer is already there.
        Idle();
        modem.ReceiveSms("+15550100", "HELP");  // answered without the shell
        RunUntil([&] { return modem.Sent().size() == i + 2; });
    }
    // Three entries plus four gives seven, capped at six. The first entry drops out and "help"
    // moves to the front.
    sms().GetLastRx(rx);
    EXPECT_EQ(rx.size(), 6u);
    EXPECT_EQ(rx[0], CString(L"12:00:00: help"));
}

// The sender is missing from the setup list but listed for data, so the command is recorded with
// "|data".
TEST_F(SMSService, DataLevelSenderReachesTheWordsWithDataRights) {
    d.DataUserList = L"5550199";
    Start();
    modem.ReceiveSms("+15550199", "HELP");  // answered without the shell
    RunUntil([&] { return modem.Sent().size() == 1; });
    EXPECT_EQ(modem.Sent()[0], std::make_pair(std::string("+15550199"), std::string("Help text")));
    EXPECT_EQ(d.Words(), std::vector<std::string>{"HELP|+15550199|data"});
}

// "STAP " plus 195 x's is 200 characters. The first 160 are the 5-character prefix and 155 x's.
TEST_F(SMSService, LongTextIsReadAsItsFirst160Characters) {
    Start();
    modem.ReceiveSms("+15550100", "STAP " + std::string(195, 'x'));
    RunUntil([&] { return sms().RxCount.load() == 1 && modem.Store().empty(); });
    EXPECT_TRUE(Has(d.Words(), "STAP " + std::string(155, 'x') + "|+15550100"));
    EXPECT_EQ(sms().RxBytes.load(), 160u);
    EXPECT_TRUE(modem.Store().empty());
}

// Neither refused message counts, reaches the shell or shows its text in any report or in the
// last-received list. The warning gives only the sender and the length: "secret7 ping" is 12
// characters.
TEST_F(SMSService, RefusedSenderIsLoggedWithoutItsTextAndNotAnswered) {
    d.SetupPassword = L"Secret7";
    Start();
    testsupport::ReportLines lines;
    modem.ReceiveSms("+15550199", "secret7 ping");  // the password, but not from the list
    modem.ReceiveSms("+15550100", "wrong7 ping");   // the list, but not the password
    RunUntil([&] { return modem.Store().empty(); });
    EXPECT_TRUE(modem.Sent().empty());
    EXPECT_TRUE(HasPart(lines.Texts(REPORT_WARNING), L"failed authorization: from +15550199, 12 characters"));
    for (const std::wstring& l : lines.Texts()) {
        // "ecret7" matches both "Secret7" and "secret7".
        EXPECT_EQ(l.find(L"ecret7"), std::wstring::npos) << l;
        EXPECT_EQ(l.find(L"wrong7"), std::wstring::npos) << l;
    }
    std::vector<CString> rx;
    sms().GetLastRx(rx);
    for (const CString& l : rx) EXPECT_EQ(std::wstring(l.GetString()).find(L"7"), std::wstring::npos);
    EXPECT_EQ(sms().RxCount.load(), 0u);
    EXPECT_EQ(shell.ShellConnections(), 0);

    // The password in another case passes; it is cut and the rest runs at setup level.
    modem.ReceiveSms("+15550100", "SECRET7  ping ");
    // The password matches in any case. It is cut together with the surrounding spaces, so the
    // shell gets "!ping".
    RunUntilNet([&] { return modem.Store().empty(); });
    ASSERT_TRUE(ShellTook(shell, "!ping"));
    RunUntilNet([&] { return !modem.Sent().empty(); });
    EXPECT_EQ(modem.Sent()[0].second, "pong");
}

// An empty setup list with a password lets "pw" alone grant access, so each message is counted.
TEST_F(SMSService, UnreachableShellOrUnusableSenderSendsNothing) {
    d.SetupUserList = L"";
    d.SetupPassword = L"pw";
    shell.StopShell();
    Start();
    testsupport::ReportLines lines;
    modem.ReceiveSms("+15550100", "pw ping");
    RunUntil([&] { return modem.Store().empty() && sms().RxCount.load() == 1; });
    // With the shell down, nothing is sent even after twenty more seconds.
    VirtualClock::RunFor(20000);
    EXPECT_TRUE(modem.Sent().empty());

    // A sender that holds a quote or letters is answered nowhere.
    ASSERT_TRUE(shell.StartShell());
    // Neither sender gives a dialable number, so the device's help reply is never sent and no
    // AT+CMGS is ever issued. Both messages still count, bringing RxCount to 3.
    modem.ReceiveSms("Bob\"x", "pw help");
    modem.ReceiveSms("Operator", "pw help");
    RunUntil([&] { return sms().RxCount.load() == 3 && modem.Store().empty(); });
    VirtualClock::RunFor(20000);
    EXPECT_TRUE(modem.Sent().empty());
    EXPECT_TRUE(HasPart(lines.Texts(REPORT_WARNING), L"refuses to send SMS to a number that is not one"));
    for (const std::string& c : Sms()) EXPECT_EQ(c.find("AT+CMGS"), std::string::npos) << c;
}

// Pseudobinary B maps "~" to "9", while "x1?A~" is not pseudobinary and goes out unchanged. "(555)
// 0100" dials as 5550100. Control characters become spaces, "\r\n" becomes "\r" and trailing line
// ends go, so the third body is "a b c\rd" (7 characters) and the fourth is empty. TxBytes is
// 5+5+7=17.
TEST_F(SMSService, SendingMapsPseudobinaryRetriesAndCounts) {
    Start();
    const auto send = [&](const wchar_t* to, const wchar_t* text) {
        return testsupport::OnThread([&] { return sms().SendSMS(to, text, 60000); });
    };
    EXPECT_TRUE(send(L"+15550100", L"B1?A~"));
    EXPECT_TRUE(send(L"+15550100", L"x1?A~"));
    EXPECT_TRUE(send(L"(555) 0100", L"a\x1a" L"b\x1b" L"c\r\nd\r\n\r"));
    EXPECT_TRUE(send(L"5550100", L"\r\n\r\n"));
    const auto sent = modem.Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].second, "B1?A9");
    EXPECT_EQ(sent[1].second, "x1?A~");
    EXPECT_EQ(sent[2], std::make_pair(std::string("5550100"), std::string("a b c\rd")));
    EXPECT_EQ(sent[3].second, "");
    EXPECT_EQ(sms().TxBytes.load(), 5u + 5u + 7u);

    // The first of two refuses the prompt three times: false, one error, the second's bytes.
    sms().ClearCounts();
    modem.SetFault("AT+CMGS", sim::CellularModem::Fault::Error, 0, 3);
    // Sending to two numbers fails as a whole when the first fails. It counts one error, and only
    // the second recipient's 5 bytes are counted.
    EXPECT_FALSE(send(L"+15550100,+15550101", L"Level"));
    EXPECT_EQ(sms().ErrorCount.load(), 1u);
    EXPECT_EQ(sms().TxBytes.load(), 5u);
    EXPECT_EQ(modem.Sent().back(), std::make_pair(std::string("+15550101"), std::string("Level")));
    // An empty recipient list sends nothing and returns false.
    EXPECT_FALSE(send(L"", L"Level"));
    // The service comes back to its wait with indications on.
    RunUntil([&] { return sms().GetShortStatus() == L"Standby" && modem.Setting("+CNMI") == "2,1"; });
}

// Indications are switched off around the shared command and switched back on afterwards.
TEST_F(SMSService, ShareTurnsIndicationsOffAndBackOn) {
    Start();
    const size_t before = Sms().size();
    const CString reply = testsupport::OnThread([&] {
        if (!sms().BeginShare(10000)) return CString(L"no share");
        CString r = sms().HayesCommand(L"AT+CSQ", 5000);
        sms().EndShare();
        return r;
    });
    EXPECT_EQ(reply, CString(L"+CSQ: 20,0"));
    RunUntil([&] { return modem.Setting("+CNMI") == "2,1" && sms().GetShortStatus() == L"Standby"; });
    const std::vector<std::string> all = Sms();
    const std::vector<std::string> after(all.begin() + static_cast<long>(before), all.end());
    // Gives the position of a command after the start, or the list's size if it is absent. The
    // last check therefore also proves that indications were switched back on.
    const auto at = [&](const std::string& c) { return std::find(after.begin(), after.end(), c) - after.begin(); };
    EXPECT_LT(at("AT+CNMI=0"), at("AT+CSQ"));
    EXPECT_LT(at("AT+CSQ"), at("AT+CNMI=2,1"));
    EXPECT_LT(at("AT+CNMI=2,1"), static_cast<long>(after.size()));

    // A service that is not running lends nothing.
    Stop();
    EXPECT_FALSE(testsupport::OnThread([&] { return sms().BeginShare(2000); }));
}

// The fault makes "ATE1V1" go unanswered with no end. The event is reset first, so only this loss
// can set it.
TEST_F(SMSService, ModemThatStopsAnsweringRaisesReconnectAndANewSession) {
    d.ModemType = 2;  // checked by "AT"
    Start();
    ResetEvent(d.GetReconnectEvent());
    modem.SetFault("ATE1V1", sim::CellularModem::Fault::Silent, 0, -1);
    modem.ReceiveSms("+15550100", "ping");
    RunUntil([&] { return WaitForSingleObject(d.GetReconnectEvent(), 0) == WAIT_OBJECT_0; });
    const DWORD lost = GetTickCount();
    modem.SetFault("ATE1V1", sim::CellularModem::Fault::None, 0, 0);
    RunUntil([&] { return sms().GetShortStatus() == L"Starting"; });
    // The new session starts at least five seconds after the loss was seen.
    EXPECT_GE(GetTickCount() - lost, 5000u);
    RunUntil([&] { return sms().GetShortStatus() == L"Standby" && modem.Setting("+CNMI") == "2,1"; });
}

// While held, a stop signal leaves the service running for a minute of virtual time. Releasing the
// hold lets it stop.
TEST_F(SMSService, StopHoldKeepsTheServiceUpToItsLimit) {
    Start();
    sms().SetStopHold(true);
    sms().SignalStop();
    VirtualClock::RunFor(60000);
    EXPECT_FALSE(sms().IsStopped());
    sms().SetStopHold(false);
    RunUntil([&] { return sms().IsStopped(); });
    // A hold that is never released ends after its limit.
    Start();
    sms().SetStopHold(true);
    const DWORD t0 = GetTickCount();
    sms().SignalStop();
    RunUntil([&] { return sms().IsStopped(); }, 300000, 100);
    // An unreleased hold ends within its limit, plus ten seconds of slack for the polling.
    EXPECT_LE(GetTickCount() - t0, TSMS::StopHoldLimitMs + 10000);
}

// A service built apart from the device's own, with the last ring time set by hand. A ring inside
// the minute after the last one is ignored. One after that minute taps the device with "STAP" from
// "CSD RING" and starts a new minute. With the tap option off, the ring is only logged.
TEST_F(SMSService, RingRules) {
    d.CSDShoulderTap = true;
    TestSMS s(3);
    s.SetDevice(&d, nullptr);
    testsupport::ReportLines lines;
    // Within the first minute of the tick count: ignored.
    s.m_dwLastRing = GetTickCount() - 30000;
    s.ParseCommand(L"RING");
    EXPECT_TRUE(HasPart(lines.Texts(), L"SMS COM3: Ignoring RING messages from the modem for 31 more seconds"));
    s.m_dwLastRing = GetTickCount() - 61000;
    s.ParseCommand(L"RING");
    EXPECT_EQ(d.Words(), std::vector<std::string>{"STAP|CSD RING"});
    VirtualClock::RunFor(30000);
    s.ParseCommand(L"RING");
    EXPECT_TRUE(HasPart(lines.Texts(), L"for 31 more seconds"));
    EXPECT_EQ(d.Words().size(), 1u);
    d.CSDShoulderTap = false;
    VirtualClock::RunFor(61000);
    s.ParseCommand(L"RING");
    EXPECT_TRUE(HasPart(lines.Texts(), L"(CSDShoulderTap is OFF)"));
    EXPECT_EQ(d.Words().size(), 1u);
    EXPECT_EQ(s.GetState(), CString(L"Ring"));
}

// Authorize returns the level and strips a matched password from the line. A failed or partial
// match, such as "Secre", leaves the line as it was.
TEST(SMSText, AuthorizationTable) {
    using L = TSMS::ELevel;
    struct Row {
        const wchar_t *line, *sender, *setupPw, *setupList, *dataPw, *dataList;
        L level;
        const wchar_t* after;
    } rows[] = {
        // Closed while a level has neither a password nor a list.
        {L"GET", L"+15550100", L"", L"", L"", L"", L::None, L"GET"},
        {L"sEcReT GET ", L"+15550100", L"Secret", L"", L"", L"", L::Setup, L"GET"},
        {L"Secre", L"+15550100", L"Secret", L"", L"", L"", L::None, L"Secre"},
        // Missing from a non-empty setup list: data through a password or a list, else refused.
        {L"GET", L"+15550199", L"", L"5550100", L"", L"", L::None, L"GET"},
        {L"dpw GET", L"+15550199", L"", L"5550100", L"dpw", L"", L::Data, L"GET"},
        {L"GET", L"+15550199", L"", L"5550100", L"", L"5550199", L::Data, L"GET"},
        {L"GET", L"+1 (555) 0100", L"", L"5550100", L"", L"", L::Setup, L"GET"},
        {L"GET", L"0115550100", L"", L"1-555-0100,", L"", L"", L::Setup, L"GET"},
        // No digits: in no list, also one with an empty entry.
        {L"GET", L"Operator", L"", L",5550100", L"", L"", L::None, L"GET"},
        // Password and list both needed.
        {L"pw GET", L"+15550199", L"pw", L"5550100", L"", L"", L::None, L"pw GET"},
    };
    // Sender and list entries compare after normalizing: "0115550100" and "1-555-0100," both give
    // 5550100.
    for (const Row& r : rows) {
        CString line = r.line;
        EXPECT_EQ(TSMS::Authorize(line, r.sender, r.setupPw, r.setupList, r.dataPw, r.dataList), r.level)
            << testing::PrintToString(std::wstring(r.line)) << " from " << testing::PrintToString(std::wstring(r.sender));
        EXPECT_EQ(line, CString(r.after)) << testing::PrintToString(std::wstring(r.line));
    }
}

TEST(SMSText, NumbersBodiesAndPseudobinary) {
    // With true, the second argument normalizes each entry of a comma list: "00 44 20" becomes
    // 4420 and "011-5550100" becomes 5550100.
    EXPECT_EQ(TSMS::NormalizeNumbers(L"+1 (555) 0100", false), CString(L"5550100"));
    EXPECT_EQ(TSMS::NormalizeNumbers(L"00 44 20, 011-5550100", true), CString(L"4420,5550100"));
    EXPECT_TRUE(TSMS::NumberInList(L"+1 (555) 0100", L"999,5550100"));
    // An empty number matches nothing, even a list with an empty entry.
    EXPECT_FALSE(TSMS::NumberInList(L"", L",5550100"));
    // Spaces, parentheses and hyphens are dropped and a leading "+" kept. Quotes, commas, letters,
    // a lone or inner "+" and control characters all give an empty result.
    EXPECT_EQ(TSMS::DialableNumber(L"+1 (555) 010-0"), CString(L"+15550100"));
    for (const wchar_t* bad : {L"555\"0100", L"555,0100", L"Operator", L"+", L"5+55", L"555\r", L"12\x1a"})
        EXPECT_EQ(TSMS::DialableNumber(bad), CString()) << testing::PrintToString(std::wstring(bad));
    // Each of the three control characters becomes a space, "\r\n" becomes "\r" and trailing line
    // ends go.
    EXPECT_EQ(TSMS::SafeBody(L"a\x1a\x1b\tb\r\nc\r\r"), CString(L"a   b\rc"));
    EXPECT_TRUE(TSMS::IsPseudobinaryBC(L"B1?A~"));
    EXPECT_TRUE(TSMS::IsPseudobinaryBC(L"C2@.+"));
    EXPECT_FALSE(TSMS::IsPseudobinaryBC(L"B2@.+"));
    EXPECT_FALSE(TSMS::IsPseudobinaryBC(L"B1"));
    EXPECT_FALSE(TSMS::IsPseudobinaryBC(L"Bx?"));
    // "[" to "~" map to "1" to "9" in order.
    EXPECT_EQ(TSMS::MapPseudobinaryForGSM(L"B1[\\]^`{|}~?"), CString(L"B1123456789?"));
    // Tabs and other control bytes are dropped, and empty lines vanish.
    const auto lines = TSMS::SplitBody(std::string("a\tb\r\n\r\nc\x01\n\n"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], CString(L"ab"));
    EXPECT_EQ(lines[1], CString(L"c"));
}

TEST(SMSText, NamesAndStates) {
    // A service with no device and never started reports itself stopped, and a zero-length wait
    // for stop succeeds.
    TSMS s(2);
    EXPECT_EQ(s.GetMoniker(), CString(L"SMS2:"));
    EXPECT_EQ(s.GetFullName(), CString(L"SMS COM2:"));
    EXPECT_EQ(s.GetLongStatus(), CString(L"SMS2: Stopped\r\n"));
    EXPECT_FALSE(s.IsRunning());
    EXPECT_TRUE(s.IsStopped());
    EXPECT_TRUE(s.WaitForStop(0));
}

}  // namespace

namespace {

using gprstest::At;

// Scheduled SMS copies go to each number in the list through the service. "(555) 0101" goes out in
// dialable form as 5550101.
TEST_F(SMSService, ScheduledCopyWithoutServersGoesOutThroughTheService) {
    Start();
    d.realTransmit = true;
    d.realSMS = true;
    d.Enabled = true;
    d.SMSTxMode = L"Scheduled";
    d.SMSTxList = L"+15550100,(555) 0101";
    d.TxInterval = L"00:01:00";
    Engine.Start(false);
    d.SetRecording(true);
    d.SetTask(TGPRS::taskSelfTimed, At(12, 0, 0));
    TData message;
    d.FormatSelfTimed(message, At(12, 0, 0), 1);
    testsupport::ReportLines lines(testsupport::kAllLevels);
    EXPECT_TRUE(testsupport::OnThread([&] { return d.DoTransmit(); }, 1)) << lines.All();
    const auto sent = modem.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "+15550100");
    EXPECT_EQ(sent[1].first, "5550101");
    // A Pseudobinary-C message: its characters outside the GSM alphabet mapped.
    const CString text = CString(message.Left(160));
    ASSERT_TRUE(TSMS::IsPseudobinaryBC(text));
    EXPECT_EQ(sent[0].second, TSMS::MapPseudobinaryForGSM(TSMS::SafeBody(text)).ToAnsi());
    EXPECT_EQ(sent[1].second, sent[0].second);
    EXPECT_FALSE(sent[0].second.empty());
    enginetest::StopRecording();
}

}  // namespace
