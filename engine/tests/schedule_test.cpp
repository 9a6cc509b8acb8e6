#include <gtest/gtest.h>

#include "enginetest.h"

using namespace enginetest;

namespace {

class Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        UseVirtualClockAt(At(10, 7, 12));
        Recorder::Get().Install(eInstantaneous);
        BeginSchedules();
    }
    ReportLines lines;
    TMeasurement m;
};

}  // namespace

// Runs carry their grid point; with a window (add, subtract) the first start may lie in the past.
TEST_F(Schedule, RunsOnItsGrid) {
    const struct {
        const wchar_t *time, *interval, *add, *subtract;
        std::vector<TTime> runs;  // within 25 minutes of 10:07:12
    } cases[] = {
        {L"00:00:00", L"00:15:00", nullptr, nullptr, {At(10, 15, 0), At(10, 30, 0)}},
        {L"00:05:00", L"00:15:00", nullptr, nullptr, {At(10, 20, 0)}},
        {L"00:00:00", L"00:15:00", L"00:01:00", L"00:15:00", {At(10, 1, 0), At(10, 16, 0), At(10, 31, 0)}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetStationLocalMs(At(10, 7, 12).GetTicks()));
        BeginSchedules();
        const size_t before = Recorder::Get().Count();
        auto* s = c.add ? new CSchedule(c.time, c.interval, c.add, c.subtract, m) : new CSchedule(c.time, c.interval, m);
        ASSERT_TRUE(s->Start());
        ASSERT_TRUE(VirtualClock::RunFor(25 * 60000));
        EndSchedule(s);
        const std::vector<RunRecord> all = Recorder::Get().Runs();
        const std::vector<RunRecord> runs(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(Times(runs), c.runs) << CString(c.time).ToAnsi();
        for (const RunRecord& r : runs) {
            EXPECT_FALSE(r.live);
            // A run starts at its time, or at once when that was already past.
            EXPECT_EQ(r.started, std::max(r.time, At(10, 7, 12)));
        }
    }
    // The window's first time had passed: run at once, reported late.
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Schedule Stage starting late. Current = 10:07:12:000, Scheduled = 10:01:00:000."));
}

TEST_F(Schedule, IntervalZeroRunsOnlyWhenAsked) {
    CSchedule s(L"00:00:00", L"00:00:00", m);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(VirtualClock::RunFor(3600000));
    EXPECT_EQ(Recorder::Get().Count(), 0u);
    s.RunNow();
    testsupport::RunUntil([] { return Recorder::Get().Count() == 1; });
    const RunRecord r = Recorder::Get().Runs()[0];
    EXPECT_TRUE(r.live);
    EXPECT_EQ(r.time, At(11, 7, 12));
    SetEvent(Engine.m_hStopEvent);
}

// A run for 10:15 lasting to 10:31:10: 10:30 follows at once, late, then 10:45.
TEST_F(Schedule, LongRunIsFollowedByALateRun) {
    Recorder::Get().body = [](TMeasurement&, const TTime& t, bool) {
        if (t == At(10, 15, 0)) Sleep(16 * 60000 + 10000);
    };
    auto* s = new CSchedule(L"00:00:00", L"00:15:00", m);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(VirtualClock::RunFor(40 * 60000));
    EndSchedule(s);
    const std::vector<RunRecord> runs = Recorder::Get().Runs();
    ASSERT_EQ(Times(runs), (std::vector<TTime>{At(10, 15, 0), At(10, 30, 0), At(10, 45, 0)}));
    EXPECT_EQ(runs[1].started, At(10, 31, 10));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Schedule Stage finished beyond next start time"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Schedule Stage starting late. Current = 10:31:10:000, Scheduled = 10:30:00:000."));
}

TEST_F(Schedule, ClockSetForwardReplans) {
    auto* s = new CSchedule(L"00:00:00", L"00:15:00", m);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    m.m_semTimes.Lock();
    m.m_tmLastExecute = At(10, 0, 0);
    m.m_semTimes.Unlock();
    ASSERT_TRUE(SetStationLocalMs(At(11, 7, 13).GetTicks()));
    testsupport::RunUntil([&] { return lines.Has(REPORT_DEBUG, L"Rescheduling Stage."); });
    EXPECT_EQ(m.GetTimeOfLastExecute(), TTime());
    ASSERT_TRUE(VirtualClock::RunFor(10 * 60000));
    EndSchedule(s);
    EXPECT_EQ(Times(Recorder::Get().Runs()), std::vector<TTime>{At(11, 15, 0)});
}

TEST_F(Schedule, RescheduleWakesTheThreadAtOnce) {
    auto* s = new CSchedule(L"00:00:00", L"00:15:00", m);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    s->Reschedule(L"00:00:00", L"00:01:00");
    ASSERT_TRUE(VirtualClock::RunFor(2 * 60000));
    EndSchedule(s);
    EXPECT_EQ(Times(Recorder::Get().Runs()), (std::vector<TTime>{At(10, 8, 0), At(10, 9, 0)}));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Rescheduling Stage."));
}

// The stop reaches the thread during a run: it ends after the run, and the destructor waits.
TEST_F(Schedule, StopDuringARunEndsTheThreadAfterIt) {
    Recorder::Get().duration = 50000;
    auto* s = new CSchedule(L"00:00:00", L"00:15:00", m);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(VirtualClock::RunFor(8 * 60000 + 18000));  // 10:15:30, inside the run
    ASSERT_TRUE(m.IsExecuting());
    EndSchedule(s);
    EXPECT_EQ(Now(), At(10, 15, 50));
    EXPECT_EQ(Times(Recorder::Get().Runs()), std::vector<TTime>{At(10, 15, 0)});
    EXPECT_FALSE(lines.Contains(L"did not shutdown"));
    // A run ended by the stop does not count as done.
    EXPECT_EQ(m.GetTimeOfLastExecute(), TTime());
}

// A thread still running after 60 s keeps its events and lock: it ends later without harm.
TEST_F(Schedule, GivingUpOnTheThreadFreesNothingItUses) {
    Recorder::Get().duration = 3 * 60000;
    auto* s = new CSchedule(L"00:00:00", L"00:15:00", m);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(VirtualClock::RunFor(8 * 60000 + 10000));  // 10:15:22
    ASSERT_TRUE(m.IsExecuting());
    SetEvent(Engine.m_hStopEvent);
    testsupport::OnThread([s] {
        delete s;
        return 0;
    });
    EXPECT_EQ(Now(), At(10, 16, 22));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Schedule Stage did not shutdown. System may be unstable."));
    testsupport::RunUntil([&] { return !m.IsExecuting(); });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(Recorder::Get().Count(), 1u);
}

// Reschedule from another thread while the schedule thread ends and deletes its clock-change
// object.
TEST_F(Schedule, RescheduleWhileTheThreadEnds) {
    Recorder::Get().duration = 3 * 60000;
    auto* s = new CSchedule(L"00:00:00", L"00:15:00", m);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(VirtualClock::RunFor(8 * 60000 + 10000));  // 10:15:22, in the run
    SetEvent(Engine.m_hStopEvent);
    HANDLE racer = testsupport::Spawn([s] {
        for (int i = 0; i < 4000; ++i) {
            s->Reschedule(L"00:00:00", L"00:05:00");
            Sleep(50);
        }
    });
    testsupport::RunUntil([&] { return testsupport::Ended(racer); });
    CloseHandle(racer);
    EndSchedule(s);
    EXPECT_FALSE(lines.Contains(L"did not shutdown"));
    EXPECT_EQ(Recorder::Get().Count(), 1u);
}
