// The self-timed messenger against the simulated transmitter on the virtual clock: the wait for
// the window, the settings upload and the test transmission.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvanetest.h"
#include "platform/kernel/clock.h"
#include "base/values/timetext.h"
#include "engine/tests/outputtest.h"
#include "satellite/corvane.h"
#include "satellite/selftimedtag.h"

using namespace corvanetest;

namespace {

// One minute in milliseconds. TimesOf and endedAt are both in virtual milliseconds, so every
// timing check below is written in this unit.
constexpr int64_t kMinute = 60000;

// A messenger whose thread runs one wait for the window and keeps its answer.
class OneWait : public TSelfTimedMsgr {
public:
    explicit OneWait(TCorvane* c) : TSelfTimedMsgr(c) { Interval = L"01:00:00"; }
    // Stopping in the destructor joins the thread before the messenger's own members go away.
    ~OneWait() override { Stop(); }
    // Holds -1 until Run has an answer, then 1 if WaitForNext returned true and 0 if it returned
    // false. Tests poll it and reset it to -1 before each new Start.
    std::atomic<int> result{-1};
    std::atomic<int64_t> endedAt{0};  // ms on the line's clock

protected:
    // Each Start records exactly one answer, then parks on the stop event so the thread stays
    // alive until Stop. A later Start therefore runs a fresh wait rather than looping.
    void Run() override {
        result = WaitForNext() ? 1 : 0;
        // MonotonicNs divided by 1,000,000 gives milliseconds on the same clock as the request
        // times in TimesOf.
        endedAt = platform::MonotonicNs() / 1000000;
        WaitForSingleObject(GetStopEvent(), INFINITE);
    }
};

class SelfTimedTest : public TransmitterFixture {
protected:
    // Each test gets a fresh transmitter and a OneWait bound to it, built on top of the simulated
    // line the base fixture set up.
    void SetUp() override {
        TransmitterFixture::SetUp();
        corvane = std::make_unique<TCorvane>(2);
        // The tests make the self-timed tags themselves, without the transmitter's output tags.
        g_outputTagProviders.Remove(corvane.get());
        msgr = std::make_unique<OneWait>(corvane.get());
    }
    // The messenger is destroyed before the transmitter because OneWait was given the TCorvane
    // pointer in its constructor. Both are destroyed through testsupport::OnThread, in the same
    // way as the calls the tests make.
    void TearDown() override {
        testsupport::OnThread([this] {
            msgr.reset();
            corvane.reset();
            return 0;
        });
        TransmitterFixture::TearDown();
    }
    // Several tests need the transmitter's clock already synchronised, so that the wait goes
    // straight to measuring the window.
    void Synchronise() {
        ASSERT_TRUE(testsupport::OnThread([&] { return corvane->SynchronizeClock(); }));
        ASSERT_TRUE(corvane->IsTimeSynchronized());
    }
    void StartWait() {
        ASSERT_TRUE(msgr->Start());
    }
    // The default limit of 3,600,000 ms is one hour of virtual time, enough for any window the
    // tests set.
    void RunUntilAnswered(uint64_t limitMs = 3600000) {
        testsupport::RunUntil([&] { return msgr->result != -1; }, limitMs, 50);
    }
    // Times of the good requests of the opcode, in virtual ms since the fixture's start.
    std::vector<int64_t> TimesOf(uint16_t opcode) {
        std::vector<int64_t> out;
        for (const auto& r : tx.Requests())
            if (r.opcode == opcode && r.crcGood && !r.repeat) out.push_back(r.time / 1000000);
        return out;
    }
    // Counts the good 219 requests, which the tests treat as the window measurement whose reported
    // close decides the wait.
    int Count219() { return static_cast<int>(TimesOf(219).size()); }

    testsupport::ReportLines lines{testsupport::kDebugToError};
    std::unique_ptr<TCorvane> corvane;
    std::unique_ptr<OneWait> msgr;
};

}  // namespace

// ---- the wait for the window ----

TEST_F(SelfTimedTest, ThirtyMinutesToTheCloseInsertsTwentySecondsBefore) {
    // Example: if the 219 goes out at t=0 with 30 minutes to the close, the close is at 1,800,000
    // ms. The answer must then land between 1,777,000 and 1,781,000, which is 20 s before the
    // close, minus up to 3 s and plus up to 1 s.
    Synchronise();
    tx.SetTimeTillClose(30 * kMinute);
    StartWait();
    testsupport::RunUntil([&] { return Count219() == 1; }, 60000, 5);
    const int64_t askedAt = TimesOf(219)[0];
    RunUntilAnswered();
    EXPECT_EQ(1, msgr->result);
    EXPECT_TRUE(lines.HasPrefix(L"ST WaitForNext: Corvane reported window closes in 0 hours, 29 minutes, 5"))
        << lines.All();
    // The close is 30 minutes after the 219 request; the answer comes 20 s before it (the
    // transmitter's present time is read one exchange later, so a little earlier still).
    const int64_t close = askedAt + 30 * kMinute;
    const int64_t at = static_cast<int64_t>(msgr->endedAt);
    EXPECT_LE(at, close - 20000 + 1000);
    EXPECT_GE(at, close - 20000 - 3000);
    // A single 219 and a single 31 show that a window in range is measured once, not polled.
    EXPECT_EQ(1, Count219());
    EXPECT_EQ(1u, TimesOf(31).size());
}

TEST_F(SelfTimedTest, TooCloseOrPastAsksAgainAfterAMinute) {
    Synchronise();
    // These are 20 s, 5 s, 30 s past, two hours, and one hour plus 5 s. Every one of them is out
    // of range, so the messenger measures again after a minute instead of answering.
    for (int64_t till : {20000LL, 5000LL, -30000LL, 2 * 3600000LL, 3600000LL + 5000}) {
        SCOPED_TRACE(till);
        // Records and result are cleared so that each case counts its own two 219s and its own
        // answer.
        tx.ClearRecords();
        msgr->result = -1;
        tx.SetTimeTillClose(till);
        StartWait();
        testsupport::RunUntil([&] { return Count219() == 2; }, 200000, 50);
        const auto asked = TimesOf(219);
        // The second 219 must come at least 60 s after the first but less than 70 s after it.
        EXPECT_GE(asked[1] - asked[0], kMinute);
        EXPECT_LT(asked[1] - asked[0], kMinute + 10000);
        EXPECT_EQ(-1, msgr->result);
        // Once the window is in range, the next measure decides.
        tx.SetTimeTillClose(2 * kMinute);
        RunUntilAnswered();
        EXPECT_EQ(1, msgr->result);
        const int64_t close = TimesOf(219).back() + 2 * kMinute;
        const int64_t at = static_cast<int64_t>(msgr->endedAt);
        EXPECT_LE(at, close - 20000 + 1000);
        EXPECT_GE(at, close - 20000 - 3000);
        EXPECT_GE(lines.Count(REPORT_DEBUG, L"ST WaitForNext: Waiting for valid time..."), 1);
        // The thread is stopped so that the next iteration's Start begins a new wait.
        testsupport::OnThread([&] { return msgr->Stop(); });
    }
}

TEST_F(SelfTimedTest, UnsynchronisedTransmitterIsSynchronisedAndMeasuredAgain) {
    // The transmitter is not synchronised here, so a 30-minute wait first synchronises it (one 35
    // request). It then answers 0, between 60 and 65 s after that request, so that the caller
    // measures again.
    tx.SetTimeTillClose(30 * kMinute);
    ASSERT_FALSE(corvane->IsTimeSynchronized());
    StartWait();
    RunUntilAnswered();
    EXPECT_EQ(0, msgr->result);
    EXPECT_TRUE(corvane->IsTimeSynchronized());
    EXPECT_EQ(1u, TimesOf(35).size());
    const int64_t at = static_cast<int64_t>(msgr->endedAt);
    EXPECT_GE(at, TimesOf(35)[0] + kMinute);
    EXPECT_LT(at, TimesOf(35)[0] + kMinute + 5000);
    // Ten minutes or less needs no synchronised clock.
    testsupport::OnThread([&] { return msgr->Stop(); });
    // A transmitter that was never synchronised, given 10 minutes to the close, answers 1 with no
    // 35 request at all.
    auto fresh = std::make_unique<TCorvane>(2);
    OneWait near(fresh.get());
    tx.ClearRecords();
    tx.SetTimeTillClose(10 * kMinute);
    ASSERT_TRUE(near.Start());
    testsupport::RunUntil([&] { return near.result != -1; }, 3600000, 50);
    EXPECT_EQ(1, near.result);
    EXPECT_TRUE(TimesOf(35).empty());
    testsupport::OnThread([&] { return near.Stop(); });
    testsupport::OnThread([&] {
        fresh.reset();
        return 0;
    });
}

// Setting the system time to its own current value counts as a clock change. The wait, already
// counting down from about 29 minutes 30 seconds, gives up with 0 within 10 s.
TEST_F(SelfTimedTest, ClockSetDuringTheWaitReschedules) {
    Synchronise();
    tx.SetTimeTillClose(30 * kMinute);
    StartWait();
    testsupport::RunUntil([&] { return lines.HasPrefix(L"ST WaitForNext: Next insertion in 0 hours, 29 minutes, 3"); }, 60000, 5);
    VirtualClock::RunFor(kMinute);
    SYSTEMTIME st{};
    GetSystemTime(&st);
    ASSERT_TRUE(SetSystemTime(&st));
    RunUntilAnswered(10000);
    EXPECT_EQ(0, msgr->result);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"ST WaitForNext: Rescheduling due to RTC change.")) << lines.All();
}

// Each case runs Stop on the thread and checks the real tick count, so the stop event has to cut
// the wait short in under 1000 ms of real time. A full virtual wait is not allowed to run out.
TEST_F(SelfTimedTest, StopEndsEveryWaitPromptly) {
    // In the wait for the window, in the minute's wait, and after the synchronisation.
    const struct {
        int64_t till;
        bool synchronised;
    } cases[] = {{30 * kMinute, true}, {5000, true}, {30 * kMinute, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.till);
        tx.ClearRecords();
        if (c.synchronised) Synchronise();
        tx.SetTimeTillClose(c.till);
        msgr->result = -1;
        StartWait();
        // The wait is only stopped once both the 219 and the 31 have gone out, so it is
        // interrupted after the measurement.
        testsupport::RunUntil([&] { return Count219() == 1 && TimesOf(31).size() == 1; }, 60000, 5);
        VirtualClock::RunFor(c.synchronised ? 10000 : 5000);
        const uint64_t before = GetTickCount64();
        EXPECT_TRUE(testsupport::OnThread([&] { return msgr->Stop(); }, 1));
        EXPECT_LT(GetTickCount64() - before, 1000u);
        EXPECT_EQ(0, msgr->result);
        EXPECT_GE(lines.Count(REPORT_DEBUG, L"ST WaitForNext: Received stop signal."), 1);
    }
}

// Three ShortData replies to opcode 31 make the measurement fail, and the pass ends with 0 rather
// than retrying until the window.
TEST_F(SelfTimedTest, FailedRequestEndsThePass) {
    Synchronise();
    tx.InjectFault(sim::CorvaneFault::ShortData, 31, 3);
    tx.SetTimeTillClose(30 * kMinute);
    StartWait();
    RunUntilAnswered();
    EXPECT_EQ(0, msgr->result);
}

// ---- upload and test transmission ----

TEST_F(SelfTimedTest, UploadByTypeAndFormat) {
    // Asks the model first, because the upload depends on it: the same settings give type 300 on
    // model 1 and 301 on model 3. It returns the opcodes sent, with every 847 removed.
    auto upload = [&](int model) {
        tx.ClearRecords();
        tx.SetModel(static_cast<uint8_t>(model));
        EXPECT_TRUE(testsupport::OnThread([&] { return corvane->QueryModel() && msgr->SendSettings(); }));
        std::vector<uint16_t> ops;
        for (uint16_t op : tx.Opcodes())
            if (op != 847) ops.push_back(op);
        return ops;
    };
    // Every upload sends these, in this order. The extra opcodes depend on type, model and format.
    const std::vector<uint16_t> common = {202, 206, 204, 208, 212, 214, 223, 225, 42};
    auto with = [&](std::initializer_list<uint16_t> more) {
        std::vector<uint16_t> v = common;
        v.insert(v.end(), more);
        return v;
    };
    // INSAT: the second ID only when enabled.
    msgr->Type = L"INSAT";
    msgr->SatID2 = L"0A0B0C0D";
    // With the INSAT second ID disabled, the transmitter keeps 0xFFFFFFFF even though SatID2 is
    // set. The type code is 4800.
    EXPECT_EQ(with({232}), upload(1));
    EXPECT_EQ(0xFFFFFFFFu, tx.Config().insatSecondId);
    EXPECT_EQ(4800, tx.Config().selfTimedType);
    msgr->EnableSatID2 = true;
    upload(1);
    EXPECT_EQ(0x0A0B0C0Du, tx.Config().insatSecondId);
    // Another type never sends it, whatever the setting.
    msgr->Type = L"GOES 300";
    upload(1);
    EXPECT_EQ(0xFFFFFFFFu, tx.Config().insatSecondId);
    EXPECT_EQ(300, tx.Config().selfTimedType);
    // 251 only for ARGOS/SCD; 862 with its big-endian float on models 2 and 3.
    msgr->Type = L"ARGOS/SCD";
    msgr->SCDChannel = 17;
    EXPECT_EQ(with({251, 232}), upload(1));
    EXPECT_EQ(17, tx.Config().selfTimedSecondChannel);
    msgr->Type = L"GOES 300";
    // On model 3, opcode 862 is added, with power selector 3 and the output power for GOES 300.
    EXPECT_EQ(with({862, 232}), upload(3));
    EXPECT_EQ(301, tx.Config().selfTimedType);
    EXPECT_EQ(3, tx.Config().powerSelector);
    EXPECT_FLOAT_EQ(static_cast<float>(corvane->GetOutputPower(L"GOES 300")), tx.Config().outputPower);
    // The 862 payload is the selector byte followed by the float's IEEE bits, most significant
    // byte first. Example: 0x41200000 would go as 3, 0x41, 0x20, 0x00, 0x00.
    for (const auto& r : tx.Requests())
        if (r.opcode == 862) {
            float f = static_cast<float>(corvane->GetOutputPower(L"GOES 300"));
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            EXPECT_EQ(Bytes({3, int(bits >> 24), int(bits >> 16 & 0xFF), int(bits >> 8 & 0xFF), int(bits & 0xFF)}), r.data);
        }
    // The data-format mode by format.
    const struct {
        const wchar_t* format;
        int mode;  // -1: none sent
    } formats[] = {{L"SHEF", 0},    {L"SHEF Fixed", 0}, {L"Bin Int", 2},  {L"Bin Non-Int", 2},
                   {L"NIFC", -1},   {L"NFDRS", -1},     {L"Handar", -1}, {L"ASCII Column", -1}};
    for (const auto& f : formats) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(f.format)));
        msgr->Format = f.format;
        tx.ClearRecords();
        const auto ops = upload(1);
        EXPECT_EQ(f.mode >= 0 ? with({232}) : common, ops);
        if (f.mode >= 0) {
            EXPECT_EQ(f.mode, tx.Config().dataFormatMode);
        }
    }
}

// Without InitCorvane only 236, 216 and 218 go out, and the next GPS sync is marked to be skipped.
TEST_F(SelfTimedTest, TestTransmission) {
    corvane->InitCorvane = false;
    EXPECT_TRUE(testsupport::OnThread([&] { return msgr->TransmitNow(L"TEST 1"); }));
    EXPECT_EQ((std::vector<uint16_t>{236, 216, 218}), tx.Opcodes());
    EXPECT_TRUE(tx.Config().skipNextGpsSync);
    // With InitCorvane the common settings (led by 40) and the messenger's (including 202) go out
    // first. The same three test opcodes still close the list.
    corvane->InitCorvane = true;
    tx.ClearRecords();
    EXPECT_TRUE(testsupport::OnThread([&] { return msgr->TransmitNow(L"TEST 2"); }));
    const auto ops = tx.Opcodes();
    ASSERT_GE(ops.size(), 4u);
    // The common settings, then the messenger's, come first.
    EXPECT_EQ(40, ops[0]);
    EXPECT_NE(ops.end(), std::find(ops.begin(), ops.end(), 202));
    EXPECT_EQ((std::vector<uint16_t>{236, 216, 218}), std::vector<uint16_t>(ops.end() - 3, ops.end()));
    // A failed settings upload sends no test.
    tx.ClearRecords();
    // Three silent replies to 202 fail the settings upload, and TransmitNow returns false without
    // ever sending 218.
    tx.InjectFault(sim::CorvaneFault::Silence, 202, 3);
    EXPECT_FALSE(testsupport::OnThread([&] { return msgr->TransmitNow(L"TEST 3"); }));
    for (uint16_t op : tx.Opcodes()) EXPECT_NE(218, op);
}

// With Time 00:05 and Interval 15 minutes the grid is :05, :20, :35 and :50. From 10:21 the next
// point is 10:35.
TEST_F(SelfTimedTest, ScheduledTimeOnTheGrid) {
    msgr->Time = L"00:05:00";
    msgr->Interval = L"00:15:00";
    const TTime ref = StrToTime(L"03/04/2026 10:21:00");
    // A reference lying exactly on the grid (10:35) gives the following point, 10:50, not itself.
    EXPECT_EQ(StrToTime(L"03/04/2026 10:35:00").GetTicks(), msgr->GetScheduledTime(ref).GetTicks());
    EXPECT_EQ(StrToTime(L"03/04/2026 10:50:00").GetTicks(),
              msgr->GetScheduledTime(StrToTime(L"03/04/2026 10:35:00")).GetTicks());
}

// ---- the thread ----

TEST_F(SelfTimedTest, ThreadInsertsEachWindowAndKeepsTheClocksInStep) {
    outputtest::Station station{1};
    TSelfTimedMsgr& st = corvane->m_SelfTimed;
    st.Interval = L"00:05:00";
    TSelfTimedTag a(station.Add(L"HG"), *corvane, 1), b(station.Add(L"PC"), *corvane, 1);
    a.Content = L"All";
    b.Content = L"All";
    // Giving b sequence 1 makes it collide with a. Starting the thread then logs the overlap
    // warning exactly once, even across two windows.
    b.SetSequence(1);  // overlaps a
    a.GetOutput().m_LogScheduledTime = false;
    b.GetOutput().m_LogScheduledTime = false;
    a.GetOutput().m_Log = L"";
    b.GetOutput().m_Log = L"";
    CSensorData r;
    r.m_Value = 1.5;
    r.m_TimeStamp = TTime::GetCurrentTime();
    r.m_Quality = qualityGood;
    a.ProcessData(r, false);
    Synchronise();
    tx.ClearRecords();
    // Two minutes to the close puts each insertion about 100 s after its 219, within -3 s/+5 s.
    tx.SetTimeTillClose(2 * kMinute);
    ASSERT_TRUE(st.Start());
    testsupport::RunUntil([&] { return TimesOf(216).size() == 2; }, 3600000, 50);
    EXPECT_EQ(1, lines.Count(REPORT_WARNING, L"SelfTimed sequences overlap")) << lines.All();
    const auto inserts = TimesOf(216);
    const auto asked = TimesOf(219);
    // Each insertion 20 s before the close reported by its 219, then 80 s for the transmission and a
    // clock synchronisation before the next window is measured.
    EXPECT_LE(inserts[0], asked[0] + 2 * kMinute - 20000 + 5000);
    EXPECT_GE(inserts[0], asked[0] + 2 * kMinute - 20000 - 3000);
    // The next 219 comes at least 80 s after the insertion, matching the logged 1 minute 20 second
    // wait for the transmission. A 35 synchronisation also happens between the two windows.
    EXPECT_GE(asked[1] - inserts[0], 80000);
    EXPECT_FALSE(TimesOf(35).empty());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Waiting for self-timed tx to complete: 0 hours, 1 minutes, 20 seconds."));
    for (const auto& req : tx.Requests())
        if (req.opcode == 216) {
            EXPECT_EQ(0u, req.data.find(":HG ")) << req.data;
            EXPECT_NE(std::string::npos, req.data.find(" #15 1.50 :PC ")) << req.data;
            EXPECT_EQ(" #15 M ", req.data.substr(req.data.size() - 7)) << req.data;
        }
    EXPECT_TRUE(testsupport::OnThread([&] { return st.Stop(); }, 1));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Self-timed messenger thread exiting"));
    EXPECT_EQ(0, lines.Count(REPORT_WARNING, L"Failed formatting self-timed tx data."));
}

namespace {

// Empties the message and reports failure, so FormatAndSend must not insert anything.
bool ClearingHook(TData& message, int, int) {
    message = TData(CString(L""));
    return false;
}

}  // namespace

TEST_F(SelfTimedTest, AHookThatClearsTheMessageStopsTheInsertion) {
    outputtest::Station station{1};
    TSelfTimedMsgr& st = corvane->m_SelfTimed;
    TSelfTimedTag a(station.Add(L"HG"), *corvane, 1);
    a.Content = L"All";
    a.GetOutput().m_Log = L"";
    st.m_pFormatHook = &ClearingHook;
    // With the hook, nothing is sent and the formatting warning is logged. Without it, exactly one
    // 216 goes out, holding HG's group with its missing value.
    EXPECT_FALSE(testsupport::OnThread([&] { return st.FormatAndSend(); }));
    EXPECT_TRUE(tx.Opcodes().empty());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Failed formatting self-timed tx data.")) << lines.All();
    st.m_pFormatHook = nullptr;
    EXPECT_TRUE(testsupport::OnThread([&] { return st.FormatAndSend(); }));
    EXPECT_EQ((std::vector<uint16_t>{216}), tx.Opcodes());
    const std::string inserted = tx.SelfTimedBuffer();
    EXPECT_EQ(0u, inserted.find(":HG ")) << inserted;
    EXPECT_EQ(" #15 M ", inserted.substr(inserted.size() - 7)) << inserted;
}

// Equal sequences are not an overlap under NIFC. After a full start and one measurement, no
// warning of any kind has been logged.
TEST_F(SelfTimedTest, NoOverlapWarningWhereValuesGoByLabel) {
    outputtest::Station station{1};
    TSelfTimedMsgr& st = corvane->m_SelfTimed;
    TSelfTimedTag a(station.Add(L"PCH"), *corvane, 1), b(station.Add(L"USH"), *corvane, 1);
    a.Content = L"All";
    b.Content = L"All";
    b.SetSequence(a.GetSequence());
    st.Format = L"NIFC";
    ASSERT_TRUE(st.Start());
    testsupport::RunUntil([&] { return Count219() >= 1; }, 60000, 5);
    EXPECT_TRUE(testsupport::OnThread([&] { return st.Stop(); }, 1));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Self-timed messenger thread starting"));
    EXPECT_EQ(0, lines.Count(REPORT_WARNING)) << lines.All();
}

// At 30 minutes to the close the insertion lands about 29 min 40 s after the 219, within -3 s/+5
// s. It carries the single value 2.50.
TEST_F(SelfTimedTest, ThirtyMinutesToTheCloseTheMessageGoesInTwentySecondsBefore) {
    outputtest::Station station{1};
    TSelfTimedMsgr& st = corvane->m_SelfTimed;
    TSelfTimedTag a(station.Add(L"HG"), *corvane, 1);
    a.Content = L"All";
    a.GetOutput().m_Log = L"";
    a.GetOutput().m_LogScheduledTime = false;
    CSensorData r;
    r.m_Value = 2.5;
    r.m_TimeStamp = TTime::GetCurrentTime();
    r.m_Quality = qualityGood;
    a.ProcessData(r, false);
    Synchronise();
    tx.ClearRecords();
    tx.SetTimeTillClose(30 * kMinute);
    ASSERT_TRUE(st.Start());
    testsupport::RunUntil([&] { return TimesOf(216).size() == 1; }, 3600000, 50);
    ASSERT_EQ(1u, TimesOf(216).size());
    // 29 min 40 s after the window was measured (the present time is read one exchange later).
    const int64_t inserted = TimesOf(216)[0], asked = TimesOf(219)[0];
    EXPECT_LE(inserted, asked + 30 * kMinute - 20000 + 5000);
    EXPECT_GE(inserted, asked + 30 * kMinute - 20000 - 3000);
    for (const auto& req : tx.Requests()) {
        if (req.opcode == 216) {
            EXPECT_EQ(0u, req.data.find(":HG ")) << req.data;
            EXPECT_EQ(" #15 2.50 ", req.data.substr(req.data.size() - 10)) << req.data;
        }
    }
    EXPECT_TRUE(testsupport::OnThread([&] { return st.Stop(); }, 1));
}

// After the clock change the thread measures the window a second time, and no 216 is sent from the
// abandoned wait.
TEST_F(SelfTimedTest, TheThreadMeasuresAgainAfterTheClockWasSet) {
    TSelfTimedMsgr& st = corvane->m_SelfTimed;
    Synchronise();
    tx.ClearRecords();
    tx.SetTimeTillClose(30 * kMinute);
    ASSERT_TRUE(st.Start());
    testsupport::RunUntil([&] { return lines.HasPrefix(L"ST WaitForNext: Next insertion in 0 hours, 29 minutes, 3"); }, 60000, 5);
    VirtualClock::RunFor(kMinute);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    ASSERT_TRUE(SetSystemTime(&now));
    testsupport::RunUntil([&] { return Count219() == 2; }, 60000, 5);
    EXPECT_EQ(2, Count219());
    EXPECT_TRUE(TimesOf(216).empty());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"ST WaitForNext: Rescheduling due to RTC change.")) << lines.All();
    EXPECT_TRUE(testsupport::OnThread([&] { return st.Stop(); }, 1));
}
