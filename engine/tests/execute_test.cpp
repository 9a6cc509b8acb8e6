#include <gtest/gtest.h>

#include "enginetest.h"

using namespace enginetest;

namespace {

class Execute : public ::testing::Test {
protected:
    void SetUp() override {
        UseVirtualClockAt(At(10, 7, 12));
        for (EMeasTypes t : {eInstantaneous, eAverage, eBasicFunction}) Recorder::Get().Install(t);
        m.m_nIndex = 0;
    }
    void TearDown() override {
        if (Engine.GetRecState() == CEngine::eRunning) StopRecording();
        Measurements.clear();
    }
    // Recording runs without measurements of its own: runs count as done.
    void Record() { Engine.Start(false); }
    static void Wait(HANDLE h) {
        ASSERT_NE(h, nullptr);
        testsupport::RunUntil([h] { return testsupport::Ended(h); });
        CloseHandle(h);
    }
    ReportLines lines;
    TMeasurement m;
};

}  // namespace

TEST_F(Execute, LiveSupportByType) {
    const struct {
        const wchar_t* type;
        bool live;
    } cases[] = {
        {L"Accumulate", false}, {L"Average", false},      {L"DewPoint", true},      {L"DiffResistance", true},
        {L"Evapotranspiration", false}, {L"Inclinometer", true}, {L"Instantaneous", true}, {L"MBOut", false},
        {L"SendTime", false},   {L"VectorAverage", false}, {L"VibratingWire", true}, {L"MyFunc", true},
    };
    for (const auto& c : cases) EXPECT_EQ(TMeasurement(c.type).SupportsLiveExecute(), c.live) << CString(c.type).ToAnsi();
}

// Live Average: inhibited with a line when called directly, silently skipped on its own thread.
TEST_F(Execute, LiveAverageIsRefused) {
    TMeasurement avg(L"Average");
    avg.Execute(Now(), true, false);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M0: Stage: Inhibiting execute (no live support)"));
    lines.Clear();
    Wait(avg.RequestLiveExecute());
    Wait(avg.RequestAsyncExecute(true, true));
    EXPECT_FALSE(lines.Contains(L"Inhibiting"));
    EXPECT_FALSE(lines.Contains(L"Requesting async execute"));
    EXPECT_EQ(Recorder::Get().Count(), 0u);

    Wait(m.RequestLiveExecute());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage: Requesting async execute"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Executing M1: Stage, live"));
    ASSERT_EQ(Recorder::Get().Count(), 1u);
    EXPECT_TRUE(Recorder::Get().Runs()[0].live);
}

TEST_F(Execute, DisabledIsRefused) {
    m.m_Enable = false;
    m.Execute(Now(), false, false);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage: Inhibiting execute (disabled)"));
    EXPECT_EQ(Recorder::Get().Count(), 0u);
}

// A time runs once while recording runs; while stopped, runs are not taken as done.
TEST_F(Execute, SameTimeRunsOnce) {
    m.Execute(At(10, 0, 0), false, false);
    m.Execute(At(10, 0, 0), false, false);
    EXPECT_EQ(Recorder::Get().Count(), 2u);
    EXPECT_EQ(m.GetTimeOfLastExecute(), TTime());
    EXPECT_TRUE(m.m_bFirstRun);

    Record();
    m.m_bFirstRun = true;
    m.Execute(At(10, 15, 0), false, false);
    m.Execute(At(10, 15, 0), false, false);
    EXPECT_EQ(Recorder::Get().Count(), 3u);
    EXPECT_EQ(m.GetTimeOfLastExecute(), At(10, 15, 0));
    EXPECT_FALSE(m.m_bFirstRun);
    m.Execute(At(10, 30, 0), false, false);
    EXPECT_EQ(Recorder::Get().Count(), 4u);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Executing M1: Stage, scheduled"));
}

// A menu holds the execute lock for 3 s: the run starts within 25 ms of its release.
TEST_F(Execute, WaitsForAHeldExecuteLock) {
    static TTime released;
    HANDLE holder = testsupport::Spawn([this] {
        m.LockExecute(INFINITE);
        Sleep(3000);
        released = Now();
        m.UnlockExecute();
    });
    ASSERT_TRUE(VirtualClock::RunFor(10));
    HANDLE runner = testsupport::Spawn([this] { m.Execute(At(10, 0, 0), false, false); });
    testsupport::RunUntil([&] { return testsupport::Ended(runner); });
    CloseHandle(runner);
    Wait(holder);
    ASSERT_EQ(Recorder::Get().Count(), 1u);
    const TTime started = Recorder::Get().Runs()[0].started;
    EXPECT_GE(started, released);
    EXPECT_LE(started - released, TTimeSpan(25));
    EXPECT_EQ(released, At(10, 7, 15, 0));
}

// A live run meeting a scheduled run of the same measurement waits for it, then does nothing.
TEST_F(Execute, LiveRequestDuringARunIsDropped) {
    Recorder::Get().duration = 10000;
    HANDLE scheduled = testsupport::Spawn([this] { m.Execute(At(10, 0, 0), false, false); });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_TRUE(m.IsExecuting());
    HANDLE live = m.RequestLiveExecute();
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(VirtualClock::RunFor(5000));
    EXPECT_FALSE(testsupport::Ended(live));
    Wait(live);
    EXPECT_EQ(Now(), At(10, 7, 22));
    Wait(scheduled);
    ASSERT_EQ(Recorder::Get().Count(), 1u);
    EXPECT_FALSE(Recorder::Get().Runs()[0].live);
}

namespace {

// A sampling run: one sample a second until the period ends.
void SampleLoop(TMeasurement& m, const TTime&, bool) {
    for (;;) {
        m.m_semTimes.Lock();
        const bool last = m.m_tmNextSample >= m.m_tmPeriodEnd;
        m.m_tmNextSample += 1000;
        ++m.m_nIterations;
        m.m_semTimes.Unlock();
        if (last || !m.WaitForNextSample()) return;
    }
}

// The only measurement: a sampling run over 15 minutes, its samples taken by SampleLoop.
void SampleOverQuarterHours(TMeasurement& avg) {
    avg.m_SampleDuration = L"00:15:00";
    Measurements = {&avg};
    avg.m_nIndex = 0;
    Recorder::Get().body = &SampleLoop;
}

}  // namespace

// Recording stops during a 15-minute Average run: the run ends at once, not taken as done.
TEST_F(Execute, StopDuringAnAverageRun) {
    TMeasurement avg(L"Average");
    SampleOverQuarterHours(avg);
    Record();
    ASSERT_TRUE(VirtualClock::RunFor(3 * 60000));  // the run for 10:00:01 began at 10:07:12
    ASSERT_TRUE(avg.IsExecuting());
    StopRecording();
    EXPECT_LT(Now(), At(10, 10, 14));
    ASSERT_EQ(Recorder::Get().Count(), 1u);
    const RunRecord r = Recorder::Get().Runs()[0];
    EXPECT_EQ(r.time, At(10, 0, 1));
    EXPECT_EQ(r.ended, At(10, 10, 12));
    EXPECT_EQ(avg.GetTimeOfLastExecute(), TTime());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Schedule Stage starting late. Current = 10:07:12:000, Scheduled = 10:00:01:000."));
}

// The clock set back before the running period aborts the sampling run.
TEST_F(Execute, ClockSetBackAbortsASamplingRun) {
    Record();
    m.m_Interval = L"00:15:00";
    m.m_tmNextRun = At(10, 30, 0);
    m.m_tmNextSample = At(10, 20, 0);
    static bool result = true;
    HANDLE h = testsupport::Spawn([this] { result = m.WaitForNextSample(); });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_TRUE(SetStationLocalMs(At(10, 14, 0).GetTicks()));
    Wait(h);
    EXPECT_FALSE(result);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage: measurement abort due to clock change"));
}

// A sampling run registers for clock changes once, not at every sample (a registration writes the
// station's notification table), and a clock set back still ends it.
TEST_F(Execute, ASamplingRunRegistersForClockChangesOnce) {
    TMeasurement avg(L"Average");
    SampleOverQuarterHours(avg);
    const auto registrations = [this] { return lines.Count(L"Initializing RTC change event."); };
    const auto iterations = [&avg] {
        avg.m_semTimes.Lock();
        const int n = avg.m_nIterations;
        avg.m_semTimes.Unlock();
        return n;
    };
    Record();
    EXPECT_TRUE(VirtualClock::RunFor(5000));  // the run for 10:00:01 began at 10:07:12
    EXPECT_TRUE(avg.IsExecuting());
    const int before = registrations();
    const int samples = iterations();
    EXPECT_TRUE(VirtualClock::RunFor(60000));
    EXPECT_TRUE(avg.IsExecuting());
    EXPECT_GE(iterations() - samples, 60);
    EXPECT_EQ(registrations(), before);

    EXPECT_TRUE(SetStationLocalMs(At(9, 30, 0).GetTicks()));
    testsupport::RunUntil([&avg] { return !avg.IsExecuting(); });
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage: measurement abort due to clock change"));
    StopRecording();  // before the measurement goes
}

TEST_F(Execute, WaitExecuteRules) {
    TMeasurement waiter;
    waiter.m_nIndex = 1;
    waiter.m_MeasName = L"Level";
    // Not recording: at once.
    EXPECT_TRUE(m.WaitExecute(At(12, 0, 0), waiter, 0));

    Measurements = {&m};
    Record();
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_EQ(m.GetTimeOfCurrentSample(0), At(10, 15, 0));
    // An earlier time has its value: at once.
    EXPECT_TRUE(m.WaitExecute(At(10, 14, 59), waiter, 0));
    EXPECT_EQ(Now(), At(10, 7, 13));
    // The current sample time itself waits for the run.
    static bool got = false;
    HANDLE h = testsupport::Spawn([this, &waiter] { got = m.WaitExecute(At(10, 15, 0), waiter, 0); });
    testsupport::RunUntil([h] { return testsupport::Ended(h); });
    CloseHandle(h);
    EXPECT_TRUE(got);
    EXPECT_EQ(Now(), At(10, 15, 0));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage: signaling references (1)"));
    EXPECT_TRUE(m.m_References.empty());
}

TEST_F(Execute, WaitExecuteTimesOut) {
    TMeasurement waiter;
    waiter.m_nIndex = 1;
    waiter.m_MeasName = L"Level";
    m.m_Interval = L"00:00:00";  // never runs by itself
    Measurements = {&m};
    Record();
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    static bool got = true;
    HANDLE h = testsupport::Spawn([this, &waiter] { got = m.WaitExecute(At(10, 8, 13), waiter, 0); });
    testsupport::RunUntil([h] { return testsupport::Ended(h); });
    CloseHandle(h);
    EXPECT_FALSE(got);
    EXPECT_EQ(Now(), At(10, 8, 12, 975));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG,
                          L"M2: Level time-out (59975ms) waiting for M1: Stage, cur=10:07:12, des=10:08:13"));
    m.m_semSchedule.Lock();
    EXPECT_TRUE(m.m_References.empty());
    m.m_semSchedule.Unlock();
}

TEST_F(Execute, GetDataOutOfRange) {
    CSensorData d;
    EXPECT_FALSE(m.GetData(-1, d));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"GetData() M1: Stage: idx -1 out of range"));
    EXPECT_FALSE(m.GetData(m.GetOutputCount(), d));
    CString expected;
    expected.Format(L"GetData() M1: Stage: idx %d out of range", m.GetOutputCount());
    EXPECT_TRUE(lines.Has(REPORT_ERROR, expected));
}

TEST_F(Execute, KickBackNeedsAnInputThatTakesIt) {
    CSensorData d;
    EXPECT_FALSE(m.SupportsKickBack());
    m.KickBack(d);
    TMeasurement avg(L"Average");
    EXPECT_FALSE(avg.SupportsKickBack());
}

// Fifty measurements at 1 s for one virtual hour: exactly 3,600 runs each.
TEST(ExecuteMany, FiftyMeasurementsForAnHour) {
    UseVirtualClockAt(At(10, 0, 0));
    Recorder::Get().Install(eInstantaneous);
    Report.SetBypass(true);

    std::vector<std::unique_ptr<TMeasurement>> list;
    for (int i = 0; i < 50; ++i) {
        list.push_back(std::make_unique<TMeasurement>());
        list.back()->m_Interval = L"00:00:01";
        list.back()->m_nIndex = i;
        Measurements.push_back(list.back().get());
    }
    Engine.Start(false);
    // A minute at a time: each step settles well within the clock's real-time bound.
    bool ran = true;
    for (int minute = 0; minute < 60 && ran; ++minute) ran = VirtualClock::RunFor(60000);
    StopRecording();
    Measurements.clear();
    ASSERT_TRUE(ran);
    for (const auto& m : list) {
        const std::vector<RunRecord> runs = Recorder::Get().RunsOf(*m);
        ASSERT_EQ(runs.size(), 3600u) << m->GetFullName().ToAnsi();
        EXPECT_EQ(runs.front().time, At(10, 0, 1));
        EXPECT_EQ(runs.back().time, At(11, 0, 0));
    }
}

// Asynchronous starts and stops while other threads ask for live runs.
TEST_F(Execute, StartsAndStopsWhileRunNowIsAsked) {
    std::vector<std::unique_ptr<TMeasurement>> list;
    for (int i = 0; i < 5; ++i) {
        list.push_back(std::make_unique<TMeasurement>());
        list.back()->m_Interval = L"00:00:02";
        list.back()->m_nIndex = i;
        Measurements.push_back(list.back().get());
    }
    Recorder::Get().duration = 300;
    static std::atomic<bool> done{false};
    std::vector<HANDLE> askers;
    for (int i = 0; i < 3; ++i)
        askers.push_back(testsupport::Spawn([&list, i] {
            while (!done) {
                list[static_cast<size_t>(i)]->RunNow();
                list[static_cast<size_t>(i + 1)]->Reschedule();
                Sleep(7);
            }
        }));
    for (int cycle = 0; cycle < 15; ++cycle) {
        Engine.Start(true);
        testsupport::RunUntil([] { return Engine.GetRecState() == CEngine::eRunning; });
        ASSERT_TRUE(VirtualClock::RunFor(2500));
        Engine.Stop(true);
        testsupport::RunUntil([] { return Engine.GetRecState() == CEngine::eStopped; });
    }
    done = true;
    for (HANDLE h : askers) Wait(h);
    EXPECT_GT(Recorder::Get().Count(), 30u);
    EXPECT_FALSE(lines.Contains(L"did not shutdown"));
}
