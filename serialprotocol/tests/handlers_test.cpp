// The radio and data-modem handlers: alarms as packets on radio, BXP and RS-485 ports, the
// modem's numeric answers, the dial-string check, the redial cycles (virtual clock) and calls
// through a simulated Hayes modem behind the fake remote program (real time: the fake's lines
// run on threads of their own).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "bxpsupport/bxp.h"
#include "halvettest.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/sim/hayesmodem.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/porthandler.h"
#include "setup/station.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

using namespace halvettest;

namespace {

// Counts the non-overlapping matches of part in s. Each search resumes just after the previous
// match, so "aaaa" holds "aa" twice, not three times.
size_t CountOf(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
    return n;
}

// ParseModemResult reads a leading number and gives 255 when there is none. A leading space is
// passed over but a leading line feed is not. A value too big for an int stops at 2147483647, and
// a minus sign is kept. Among these cases IsFailedCall counts 3, 4, 6, 7, 8 and 255 as failed, and
// 0, 1, 2, 10 and -3 as not failed.
TEST(ModemAnswers, NumericResultsAndFailedCalls) {
    struct Case {
        const char* answer;
        int result;
        bool failed;
    } cases[] = {
        {"0", 0, false},   {"OK", 255, true},  {"", 255, true},      {"1", 1, false},  {"3", 3, true},
        {"4", 4, true},    {"6", 6, true},     {"7", 7, true},       {"8", 8, true},   {"2", 2, false},
        {"10", 10, false}, {" 1", 1, false},   {"00", 0, false},     {"\n0", 255, true}, {"CONNECT", 255, true},
        {"99999999999999", 2147483647, false}, {"-3", -3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, ParseModemResult(c.answer)) << c.answer;
        EXPECT_EQ(c.failed, IsFailedCall(ParseModemResult(c.answer))) << c.answer;
    }
}

// Accepted: the empty string, digits, one leading D, and the listed pause, wait, tone and
// punctuation characters in either case. Refused: a semicolon, a carriage return or other control
// byte, a tab, other letters, and a D anywhere but first, so "DD5" fails as well as "55D5".
TEST(ModemAnswers, DialStrings) {
    for (const wchar_t* good : {L"", L"5551234", L"D5551234", L"9W,555-1234", L"+1 (555) 123.4567", L"*70#P@!T5",
                                L"9w5p5t5"})
        EXPECT_TRUE(IsDialString(good)) << std::wstring(good);
    for (const wchar_t* bad : {L"555;ATZ", L"555\r", L"555\rATH", L"ATZ", L"55D5", L"5A", L"555\x01", L"5\t5",
                               L"555;", L"DD5"})
        EXPECT_FALSE(IsDialString(bad)) << std::wstring(bad);
}

// One handler on COM3 against the fake remote program.
class ModemHandlerTest : public ::testing::Test {
protected:
    // Port index 2 is the one the handler reports as COM3. The running event is manual-reset and
    // starts unsignalled; each handler gets it through TestSetManagerStopped, and nothing here
    // signals it.
    void SetUp() override {
        ASSERT_TRUE(Station.SetStationName(L"STN"));
        BXP.SetMasterID(L"BASE");
        setup.SetPort(2);
        running.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    }
    // The handler is destroyed before the alerts are cleared. ClearAlert(0) clears every alert, so
    // no test inherits one from the test before it.
    void TearDown() override {
        handler.reset();
        BXP.ClearAlert(0);
    }
    template <class H>
    H& Make(int connection) {
        // The connection kind is set before construction because the handler is built from setup.
        // Each call replaces any handler made earlier.
        setup.SetConnection(connection);
        auto* h = new H(setup, 2);
        handler.reset(h);
        handler->TestSetManagerStopped(running.get());
        return *h;
    }

    TComSetup setup;
    platform::UniqueHandle running;
    std::unique_ptr<TPortHandler> handler;
};

// Each kind gets a new peer that does not answer detection, so the alarm must go out as a packet
// with no detection exchange. The checks are: one frame whose first field is 29, no detect seen,
// and alert 3 cleared. The self-timed report then arrives as a frame whose first field is 3. The
// handler is reset inside the loop, so it is gone before that pass's PeerOnPort leaves scope.
TEST_F(ModemHandlerTest, RadioBXPAndRS485SendAlarmsAsPacketsWithoutDetection) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    for (int kind : {connRadio, connBXP, connRS485}) {
        BXPStation peer;
        peer.ackDetect = false;
        PeerOnPort on3(fake, 3, peer.Peer());
        Make<TRadioHandler>(kind);
        ASSERT_TRUE(handler->Start());
        BXP.RaiseAlert(3);
        EXPECT_TRUE(handler->SendAlarm()) << kind;
        ASSERT_EQ(1u, peer.Frames().size());
        EXPECT_EQ(29, peer.Frames()[0].fields[0]);
        EXPECT_EQ(0, peer.detects.load());
        EXPECT_FALSE(BXP.InAlert(3));
        EXPECT_TRUE(handler->SendSelfTimed());
        EXPECT_EQ(3, peer.Frames().back().fields[0]);
        handler.reset();
    }
}

// The peer answers only bytes that hold "AT\r". The answer string is guarded by a mutex because
// the fake calls the peer from its own thread. Unlike ParseModemResult alone, the command path
// turns "\n1\r" into 1. An empty answer is logged as no response and yields 255. Each of the seven
// cases sends "AT\r" once, hence the count of seven.
TEST_F(ModemHandlerTest, TheModemsAnswerToACommand) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    std::mutex mu;
    std::string answer;
    PeerOnPort on3(fake, 3, [&](const Bytes& sent) -> Bytes {
        std::lock_guard<std::mutex> g(mu);
        if (Text(sent).find("AT\r") == std::string::npos) return {};
        return Bytes(answer.begin(), answer.end());
    });
    auto& modem = Make<TDataModemHandler>(connModem);
    ASSERT_TRUE(handler->Start());
    handler->TestPort().SetCapture(true);
    struct Case {
        const char* answer;
        int result;
    } cases[] = {{"0\r", 0}, {"OK\r", 255}, {"\r", 255}, {"1\r", 1}, {"7\r", 7}, {"", 255}, {"\n1\r", 1}};
    testsupport::ReportLines lines(testsupport::kDebugToError);
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(mu);
            answer = c.answer;
        }
        EXPECT_EQ(c.result, modem.ModemCommand(L"AT", 1000)) << c.answer;
    }
    EXPECT_TRUE(lines.Contains(L"Sent \"AT\" to modem, received no response in "));
    EXPECT_TRUE(lines.Contains(L"Sent \"AT\" to modem, received \"OK\" in "));
    EXPECT_EQ(CountOf(Text(fake.SentOnPort(3)), "AT\r"), 7u);
}

// ---- the redial cycles, on the virtual clock (no call reaches the line) ----

class RedialTest : public ModemHandlerTest {
protected:
    // The virtual clock is selected before the base SetUp, so everything the fixture builds runs
    // on it. Each test starts with no stop requested and a five-minute redial delay.
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ModemHandlerTest::SetUp();
        modem = &Make<TDataModemHandler>(connModem);
        handler->TestSetStopRequest(false);
        setup.RedialDelay = L"00:05:00";
    }
    void TearDown() override {
        ModemHandlerTest::TearDown();
        testsupport::KeepTimeMovingAtExit();
    }
    TDataModemHandler* modem = nullptr;
};

// No phone number is set, so each of the three cycles dials nothing and only waits out the delay.
// That comes to 3 × 5 = 15 minutes of virtual time, matched exactly because nothing else moves the
// clock. The undelivered alarm still stamps the last-alarm time with the current time.
TEST_F(RedialTest, TenEmptyNumbersWaitTheDelayEachCycle) {
    BXP.RaiseAlert(3);
    setup.NumRedials = 3;
    const ULONGLONG start = GetTickCount64();
    std::atomic<bool> result{true};
    HANDLE t = testsupport::Spawn([&] { result = modem->SendAlarm(); });
    testsupport::RunUntil([&] { return testsupport::Ended(t); }, 20 * 60 * 1000, 1000);
    CloseHandle(t);
    EXPECT_FALSE(result);
    EXPECT_EQ(15 * 60 * 1000u, GetTickCount64() - start);
    EXPECT_EQ(TTime::GetCurrentTime().GetTicks(), handler->GetLastAlarm().GetTicks());
}

// With zero redials no cycle runs at all, so the clock does not move, yet the alarm time is still
// stamped.
TEST_F(RedialTest, NoRedialsDialsNothingAndStampsTheAlarmTime) {
    BXP.RaiseAlert(3);
    setup.NumRedials = 0;
    setup.PhoneNumber1 = L"5551234";
    const ULONGLONG start = GetTickCount64();
    // Nothing waits: the call returns on the test's own thread while time stands.
    EXPECT_FALSE(modem->SendAlarm());
    EXPECT_EQ(0u, GetTickCount64() - start);
    EXPECT_EQ(TTime::GetCurrentTime().GetTicks(), handler->GetLastAlarm().GetTicks());
}

// After one virtual minute the caller is still inside its first five-minute delay. Raising the
// stop request ends the call within ten virtual milliseconds. A stopped cycle leaves the
// last-alarm time at zero, unlike the undelivered alarms above.
TEST_F(RedialTest, AStopDuringTheDelayEndsTheCycles) {
    setup.NumRedials = 5;
    std::atomic<bool> result{true};
    HANDLE t = testsupport::Spawn([&] { result = modem->SendAlarm(); });
    ASSERT_TRUE(VirtualClock::RunFor(60000));
    EXPECT_FALSE(testsupport::Ended(t));
    const ULONGLONG stopped = GetTickCount64();
    handler->TestSetStopRequest(true);
    testsupport::RunUntil([&] { return testsupport::Ended(t); }, 1000, 1);
    CloseHandle(t);
    EXPECT_FALSE(result);
    EXPECT_LT(GetTickCount64() - stopped, 10u);
    EXPECT_EQ(0, handler->GetLastAlarm().GetTicks());
}

// Both numbers carry command text and each is refused. The warning names neither number, so the
// command text never reaches the log.
TEST_F(RedialTest, ANumberWithCommandTextIsRefused) {
    testsupport::ReportLines lines;
    BXP.RaiseAlert(3);
    EXPECT_FALSE(modem->DialAlarm(L"555;ATZ", 1, 1));
    EXPECT_FALSE(modem->DialAlarm(L"555\rATH", 1, 1));
    EXPECT_TRUE(lines.Has(REPORT_WARNING,
                          L"COM3: a phone number holds characters that are not dial characters; not dialled."));
    EXPECT_FALSE(lines.Contains(L"ATZ"));
    EXPECT_FALSE(lines.Contains(L"ATH"));
    // No alert: nothing is dialled.
    BXP.ClearAlert(0);
    EXPECT_FALSE(modem->DialAlarm(L"5551234", 1, 1));
}

// ---- calls through a simulated Hayes modem ----

// The far end of a data call: answers DC1 with ACK and a framed alarm with its Ack.
class CalledStation {
public:
    // m_thread is declared last, so the modem reference, the stop flag and the frame position are
    // all initialised before Run starts. The destructor sets the flag and joins, so Run has ended
    // before any member is destroyed.
    explicit CalledStation(sim::HayesModem& modem) : m_modem(modem), m_thread([this] { Run(); }) {}
    ~CalledStation() {
        m_stop = true;
        m_thread.join();
    }
    // These are atomic because the test thread reads them while Run updates them.
    std::atomic<int> acks{0}, alarms{0};

private:
    // PeerReceived gives everything received so far, so seen keeps each byte from being scanned
    // twice. Every DC1 (0x11) gets one ACK (0x06) at once, and the pair 0x10 0x01 marks where a
    // frame begins. A frame can arrive over several passes, so parsing is retried from m_frameAt
    // until ParseFrame succeeds. The reply keeps the request's flag sequence and echoes its first
    // field byte.
    void Run() {
        size_t seen = 0;
        while (!m_stop) {
            const std::string got = m_modem.PeerReceived();
            for (; seen < got.size(); ++seen) {
                if (got[seen] == 0x11) {
                    m_modem.PeerSend("\x06");
                    ++acks;
                }
                if (got[seen] == 0x10 && seen + 1 < got.size() && got[seen + 1] == 0x01) m_frameAt = seen;
            }
            if (m_frameAt != std::string::npos) {
                FakeRemoteService::Frame f;
                const std::string tail = got.substr(m_frameAt);
                if (FakeRemoteService::ParseFrame(Bytes(tail.begin(), tail.end()), f)) {
                    m_frameAt = std::string::npos;
                    ++alarms;
                    const Bytes reply = FakeRemoteService::MakeFrame(f.src, f.dest, f.flagSeq,
                                                                     FakeRemoteService::MakeField(0, {f.fields[0]}));
                    m_modem.PeerSend(Text(reply));
                }
            }
            // The 5 ms poll keeps the thread from spinning while the call is under way.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    sim::HayesModem& m_modem;
    std::atomic<bool> m_stop{false};
    size_t m_frameAt = std::string::npos;
    std::thread m_thread;
};

// The device is attached before the fake starts. Numbers 1, 2 and 4 are set and number 3 is left
// empty, and the dialled list shows the empty number is skipped: busy, then no answer, then the
// connect that delivers.
TEST_F(ModemHandlerTest, FailedCallsAreSkippedUntilOneDelivers) {
    sim::HayesModem hayes;
    FakeRemoteService fake;
    ASSERT_TRUE(fake.AttachDevice(3, &hayes));
    hayes.SetDialResult("5551", sim::DialOutcome::Busy, 50 * sim::kMs);
    hayes.SetDialResult("5552", sim::DialOutcome::NoAnswer, 50 * sim::kMs);
    hayes.SetDialResult("5553", sim::DialOutcome::Connect, 50 * sim::kMs);
    ASSERT_TRUE(fake.Start());
    CalledStation station(hayes);
    Make<TDataModemHandler>(connModem);
    setup.NumRedials = 1;
    setup.PhoneNumber1 = L"5551";
    setup.PhoneNumber2 = L"5552";
    setup.PhoneNumber4 = L"5553";
    ASSERT_TRUE(handler->Start());
    testsupport::ReportLines lines(testsupport::kDebugToError);
    BXP.RaiseAlert(3);
    const ULONGLONG start = GetTickCount64();
    EXPECT_TRUE(handler->SendAlarm());
    EXPECT_EQ((std::vector<std::string>{"5551", "5552", "5553"}), hayes.Dialled());
    // BUSY and NO ANSWER end their calls at once: no detection and no text report into a modem
    // in command state (each would take twenty seconds).
    EXPECT_LT(GetTickCount64() - start, 30000u);
    // Every command the modem received starts with "AT", so nothing else was written while the
    // modem was in command state.
    for (const std::string& c : hayes.Commands()) EXPECT_EQ(0u, c.rfind("AT", 0)) << c;
    EXPECT_EQ(1, station.alarms.load());
    EXPECT_GE(station.acks.load(), 1);
    EXPECT_FALSE(BXP.InAlert(0));
    // Each call began with the answering profile.
    const auto commands = hayes.Commands();
    // The profile sets S0 to 1, and the simulated modem's register 0 still holds that value after
    // the calls.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "ATQ0E0V0S0=1"), commands.end());
    EXPECT_EQ(1, hayes.Register(0));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Dialing Alarm (1/1) on MODEM3: to 5552."));
    EXPECT_EQ(0, handler->GetLastAlarm().GetTicks());  // a delivered call leaves it alone
}

}  // namespace
