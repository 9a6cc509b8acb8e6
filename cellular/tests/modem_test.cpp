// The modem dialogue against a scripted AT responder on a simulated line, on the virtual clock.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cellular/modem.h"
#include "atresponder.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

namespace {

using testsupport::OnThread;

// Each test gets a modem on COM5, which SetUp maps to a simulated line with the scripted responder
// attached, all running on the virtual clock.
class ModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp stops the setup at the first failure, so a test never runs against a
        // port that did not open.
        ASSERT_TRUE(VirtualClock::Select());
        // Mapping and attaching come before OpenComm, so the port the modem opens is the line the
        // responder listens on.
        ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:CELL5"));
        ASSERT_TRUE(sim::AttachToPort(L"COM5:", &dev));
        modem.SetConfiguration(115200, 8, 0, 0, 1);
        ASSERT_TRUE(modem.OpenComm());
        // This 30000 ms default is the baseline that the command and hangup tests check is back in
        // place after calls that pass their own time-outs.
        modem.SetTimeout(30000);
    }
    void TearDown() override {
        // Torn down in the reverse order of SetUp: the port is closed before the responder leaves
        // the line.
        modem.CloseComm();
        sim::Detach(&dev);
    }

    AtResponder dev;
    TModem modem{CString(L"COM5:")};
};

// Fields are numbered from 1, and surrounding quotes are dropped, so field 2 of 1,"Carrier X",-73
// is Carrier X. A number of 0 or less, one past the end, an empty field, an empty pair of quotes
// or the field after a trailing comma all give an empty string. A lone quote with no partner is
// kept as it is.
TEST(ModemText, ExtractCsvFields) {
    struct Case {
        const wchar_t* text;
        int n;
        const wchar_t* field;
    } cases[] = {
        {L"1,\"Carrier X\",-73", 1, L"1"},        {L"1,\"Carrier X\",-73", 2, L"Carrier X"},
        {L"1,\"Carrier X\",-73", 3, L"-73"},      {L"1,\"Carrier X\",-73", 4, L""},
        {L"1,\"Carrier X\",-73", 5, L""},         {L"no commas", 1, L"no commas"},
        {L"no commas", 2, L""},                   {L"a,b", 0, L""},
        {L"a,b", -1, L""},                        {L"\",x", 1, L"\""},
        {L"a,,c", 2, L""},                        {L"a,\"\",c", 2, L""},
        {L"", 1, L""},                            {L"a,b,", 3, L""},
    };
    // On failure the message names the input text and the field asked for.
    for (const Case& c : cases)
        EXPECT_EQ(TModem::ExtractCsv(c.text, c.n), CString(c.field)) << testing::PrintToString(std::wstring(c.text))
                                                                   << " field " << c.n;
}

TEST(ModemText, TrimAndRedaction) {
    // Only the ends are trimmed: the leading CR LF and the trailing DEL and tab go, and the inner
    // space stays.
    EXPECT_EQ(TModem::Trim(CString(L"\r\n+CSQ: 20,0\x7f\t")), CString(L"+CSQ: 20,0"));
    // Everything after the equals sign, quotes included, becomes ****. The match ignores case and
    // covers AT+CLCK as well. A query with no equals sign is left alone.
    EXPECT_EQ(TModem::Redacted(CString(L"AT+CPIN=\"1234\"")), CString(L"AT+CPIN=****"));
    EXPECT_EQ(TModem::Redacted(CString(L"at+cpin=1234")), CString(L"at+cpin=****"));
    EXPECT_EQ(TModem::Redacted(CString(L"AT+CPIN?")), CString(L"AT+CPIN?"));
    EXPECT_EQ(TModem::Redacted(CString(L"AT+CLCK=\"SC\",1,\"1234\"")), CString(L"AT+CLCK=****"));
}

TEST(ModemText, CsqTable) {
    // The three valid points fit -113 plus 2 per step: 20 gives -113 + 40 = -73. Values of 32 and
    // above, and negatives, give 99.
    EXPECT_EQ(TModem::CsqStrength(0), -113);
    EXPECT_EQ(TModem::CsqStrength(20), -73);
    EXPECT_EQ(TModem::CsqStrength(31), -51);
    EXPECT_EQ(TModem::CsqStrength(32), 99);
    EXPECT_EQ(TModem::CsqStrength(99), 99);
    EXPECT_EQ(TModem::CsqStrength(-1), 99);
    // Quality maps 0 to 1 and 7 to 181, and the signal table below adds 3 to 11. Values of 8 and
    // above give 990.
    EXPECT_EQ(TModem::CsqQuality(0), 1);
    EXPECT_EQ(TModem::CsqQuality(7), 181);
    EXPECT_EQ(TModem::CsqQuality(8), 990);
    EXPECT_EQ(TModem::CsqQuality(99), 990);
}

// The responder echoes each command by default, and the reply taken is the line after that echo.
TEST_F(ModemTest, CommandSkipsTheEchoAndReadsTheReply) {
    dev.Script("AT+CGMR", {"10.00.146"});
    EXPECT_EQ(OnThread([&] { return modem.HayesCommand(CString(L"AT+CGMR"), 5000); }), CString(L"10.00.146"));
    // Raw shows exactly what went over the line: the command followed by a single CR.
    EXPECT_EQ(dev.Raw(), "AT+CGMR\r");
    // The 5000 ms given to this call does not stick, and the 30000 ms default is back afterwards.
    EXPECT_EQ(modem.GetTimeout(), 30000u);
}

TEST_F(ModemTest, ModemWithoutEchoStillAnswers) {
    // With echo off, the first line is already the answer. Finishing under the 2000 ms limit shows
    // the modem does not wait out the time-out for an echo that never comes.
    dev.SetEcho(false);
    dev.Script("ATE0", {"OK"});
    DWORD took = 0;
    CString reply = OnThread([&] {
        DWORD t0 = GetTickCount();
        CString r = modem.HayesCommand(CString(L"ATE0"), 2000);
        took = GetTickCount() - t0;
        return r;
    });
    EXPECT_EQ(reply, CString(L"OK"));
    EXPECT_LT(took, 2000u);
}

TEST_F(ModemTest, SilenceGivesAnEmptyReplyAfterTheTimeout) {
    // An empty scripted reply means the responder stays silent.
    dev.Script("AT+CSQ", {""});
    DWORD took = 0;
    CString reply = OnThread([&] {
        DWORD t0 = GetTickCount();
        CString r = modem.HayesCommand(CString(L"AT+CSQ"), 3000);
        took = GetTickCount() - t0;
        return r;
    });
    EXPECT_TRUE(reply.IsEmpty());
    // These bounds show a single wait of the full 3000 ms with no second try.
    EXPECT_GE(took, 3000u);
    EXPECT_LT(took, 5000u);
}

// HayesRetry sends up to the given number of tries and stops at the first answer that is not
// ERROR. The responder plays its scripted replies in order and repeats the last.
TEST_F(ModemTest, RetryReturnsErrorAfterThreeTries) {
    dev.Script("AT#BND?", {"ERROR"});
    EXPECT_EQ(OnThread([&] { return modem.HayesRetry(CString(L"AT#BND?"), 3, 5000); }), CString(L"ERROR"));
    EXPECT_EQ(dev.Count("AT#BND?"), 3);

    // ERROR followed by a real answer means two sends, and the real answer is returned.
    dev.Script("AT+CREG?", {"ERROR", "+CREG: 0,1"});
    EXPECT_EQ(OnThread([&] { return modem.HayesRetry(CString(L"AT+CREG?"), 3, 5000); }), CString(L"+CREG: 0,1"));
    EXPECT_EQ(dev.Count("AT+CREG?"), 2);
}

// The flag is passed by reference and only ever cleared. A failed command sets it false, and later
// commands leave it false but are still sent.
TEST_F(ModemTest, RetryOkClearsButNeverSets) {
    dev.Script("AT+IPR=115200", {"ERROR"});
    bool ok = OnThread([&] {
        bool r = true;
        modem.HayesRetryOK(CString(L"AT+IPR=115200"), r);
        modem.HayesRetryOK(CString(L"AT+ICF=3"), r);
        return r;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(dev.Count("AT+ICF=3"), 1);  // still sent
}

// A reply that lacks the first value, the colon or the second value, or is a bare OK, fails and
// leaves both outputs at 0.
TEST_F(ModemTest, SignalStrengthAndQuality) {
    struct Case {
        const char* reply;
        bool ok;
        int strength, quality;
    } cases[] = {
        {"+CSQ: 20,0", true, -73, 1}, {"+CSQ: 99,99", true, 99, 990}, {"+CSQ: 0,7", true, -113, 181},
        {"+CSQ: 31,3", true, -51, 11}, {"+CSQ: ,3", false, 0, 0},     {"+CSQ 20,0", false, 0, 0},
        {"+CSQ: 20", false, 0, 0},     {"OK", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Rescripted for each case so each call sees only its own reply.
        dev.Script("AT+CSQ", {c.reply});
        int s = 0, q = 0;
        bool ok = OnThread([&] { return modem.GetSignalStrengthAndQuality(s, q); });
        EXPECT_EQ(ok, c.ok) << c.reply;
        EXPECT_EQ(s, c.strength) << c.reply;
        EXPECT_EQ(q, c.quality) << c.reply;
    }
}

// Each +CMS ERROR: 311 to AT+CMGF? leads to one PIN entry, so two errors give two AT+CPIN commands
// before +CMGF: 1 ends the wait. The status text passed in is cleared on success.
TEST_F(ModemTest, PinSentOncePerRequestThenReady) {
    dev.Script("AT+CMGF?", {"+CMS ERROR: 311", "+CMS ERROR: 311", "+CMGF: 1"});
    dev.Script("AT+CPIN?", {"+CPIN: READY"});
    // Captures report lines while in scope. The loop at the end checks that the PIN appears in
    // none of them.
    testsupport::ReportLines lines;
    CString status = L"old";
    bool ready = OnThread([&] { return modem.WaitForModemReady(CString(L"4321"), status, 30000); });
    EXPECT_TRUE(ready);
    EXPECT_TRUE(status.IsEmpty());
    EXPECT_EQ(dev.Count("AT+CPIN=\"4321\""), 2);
    EXPECT_EQ(dev.Count("AT+CMGF?"), 3);
    for (const std::wstring& l : lines.Texts()) EXPECT_EQ(l.find(L"4321"), std::wstring::npos) << l;
}

// A SIM in a state other than READY ends the wait with the CPIN reply as the status. With an empty
// PIN, no PIN command is sent.
TEST_F(ModemTest, SimInAnotherStateFails) {
    dev.Script("AT+CMGF?", {"+CMS ERROR: 311"});
    dev.Script("AT+CPIN?", {"+CPIN: SIM PUK"});
    CString status;
    EXPECT_FALSE(OnThread([&] { return modem.WaitForModemReady(CString(), status, 30000); }));
    EXPECT_EQ(status, CString(L"+CPIN: SIM PUK"));
    EXPECT_EQ(dev.Count("AT+CPIN=\"\""), 0);
}

// Commands lists each command without its CR, in the order sent. AT+CMGF=1 is sent even though the
// query already answered 1.
TEST_F(ModemTest, InitModemSequence) {
    dev.Script("AT+CMGF?", {"+CMGF: 1"});
    CString status;
    EXPECT_TRUE(OnThread([&] { return modem.InitModem(true, CString(), status, true); }));
    std::vector<std::string> want = {"AT&F1E1V1&P", "AT&D2&S0 S0=0", "AT+CMGF?", "AT+CMGF=1",
                                     "AT+CSCS=\"PCCP437\"", "AT+CSDH=1", "AT&W0"};
    EXPECT_EQ(dev.Commands(), want);
}

// The escape and ATH go out as one raw write. DTR is dropped and raised again at least 200 ms
// later on the virtual clock, and the default time-out is restored.
TEST_F(ModemTest, HangupDropsAndRaisesDtr) {
    OnThread([&] {
        modem.Hangup();
        return 0;
    });
    EXPECT_EQ(dev.Raw(), "+++ATH\r");
    auto dtr = dev.DtrChanges();
    ASSERT_GE(dtr.size(), 2u);
    // The last two DTR changes are a drop followed by a raise.
    EXPECT_FALSE(dtr[dtr.size() - 2].first);
    EXPECT_TRUE(dtr.back().first);
    EXPECT_GE(dtr.back().second - dtr[dtr.size() - 2].second, 200 * sim::kMs);
    EXPECT_EQ(modem.GetTimeout(), 30000u);
}

// Without the AT probe the answer comes from the line alone. With the probe, ATE1V1 is sent, and
// silence turns the answer to false.
TEST_F(ModemTest, ConnectedByDsrOrByAt) {
    EXPECT_TRUE(OnThread([&] { return modem.IsConnected(false); }));
    EXPECT_TRUE(OnThread([&] { return modem.IsConnected(true); }));
    dev.Script("ATE1V1", {""});
    EXPECT_FALSE(OnThread([&] { return modem.IsConnected(true); }));
}

// A stop (the abort check answering true) ends the waits at once.
struct StopFlag {
    // Atomic because the test thread sets it while the spawned thread reads it.
    std::atomic<bool> stop{false};
    // Returns true at once on a stop. Otherwise it sleeps the requested time and then reports the
    // flag as it stands.
    static bool Check(void* ctx, DWORD ms) {
        auto* self = static_cast<StopFlag*>(ctx);
        if (self->stop) return true;
        Sleep(ms);
        return self->stop.load();
    }
};

// First, a signal query against a silent modem is still running after 12 s of virtual time, and
// once stopped it ends with at most one more AT+CSQ. Then a modem-ready wait with a 30000 ms
// limit, stopped after 3000 ms, returns in under 6000 ms.
TEST_F(ModemTest, StopEndsTheWaits) {
    StopFlag flag;
    modem.SetAbortCheck(&StopFlag::Check, &flag);
    dev.Script("AT+CSQ", {""});
    dev.Script("AT+CMGF?", {""});
    HANDLE h = testsupport::Spawn([&] {
        int s = 0, q = 0;
        return modem.GetSignalStrengthAndQuality(s, q) ? 1 : 0;
    });
    ASSERT_TRUE(VirtualClock::RunFor(12000));
    EXPECT_FALSE(testsupport::Ended(h));
    const int before = dev.Count("AT+CSQ");
    flag.stop = true;
    // Advances until the spawned thread has ended, with 40000 as the bound.
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 40000);
    CloseHandle(h);
    EXPECT_LE(dev.Count("AT+CSQ"), before + 1);

    // Cleared so the second wait starts without a stop.
    flag.stop = false;
    DWORD took = 0;
    h = testsupport::Spawn([&] {
        DWORD t0 = GetTickCount();
        CString status;
        modem.WaitForModemReady(CString(), status, 30000);
        took = GetTickCount() - t0;
    });
    ASSERT_TRUE(VirtualClock::RunFor(3000));
    flag.stop = true;
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 40000);
    CloseHandle(h);
    EXPECT_LT(took, 6000u);
}

}  // namespace
