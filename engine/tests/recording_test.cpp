/*
 * Drives the engine's recording through synchronous and asynchronous Start and Stop,
 * StopRecording, application exit and setup replacement on a virtual clock. It then checks the run
 * times each measurement type is scheduled for. Status report lines, the engine's start and stop
 * hooks and an alarm-manager observer all append to one locked log. Each hook line records whether
 * the running and stop events are set and whether measurement 0 has a schedule, so a test can
 * compare the exact order of steps. Hooks that must hold a start or stop open wait on events the
 * test sets, so the eStarting or eStopping state can be seen in between.
 */
#include <gtest/gtest.h>

#include <string>

#include "bxpsupport/bxp.h"
#include "enginetest.h"
#include "modbus/mbmgr.h"
#include "setup/setup.h"

using namespace enginetest;

namespace {

// One log of what the sequences do, in order, with the state of the events at each step.
std::mutex g_logLock;
// Guarded by g_logLock because entries come from the engine's asynchronous start and stop threads
// as well as from the test thread.
std::vector<std::wstring> g_log;

void Log(const std::wstring& what) {
    std::lock_guard<std::mutex> g(g_logLock);
    g_log.push_back(what);
}
// Swaps the log out, so each call returns only the entries since the previous call; SetUp calls it
// to drop anything logged earlier.
std::vector<std::wstring> TakeLog() {
    std::lock_guard<std::mutex> g(g_logLock);
    std::vector<std::wstring> out;
    out.swap(g_log);
    return out;
}
// Polls both events with a zero timeout, so the caller never blocks. Each event shows 1 when
// signalled and 0 otherwise.
std::wstring Events() {
    std::wstring s = L" running=";
    s += WaitForSingleObject(Engine.m_hRunningEvent, 0) == WAIT_OBJECT_0 ? L"1" : L"0";
    s += L" stop=";
    s += WaitForSingleObject(Engine.m_hStopEvent, 0) == WAIT_OBJECT_0 ? L"1" : L"0";
    return s;
}
// Gives an empty string when there is no measurement at i, so with no measurements the hook lines
// carry no schedule part. The pointer is read under m_semSchedule, the lock the measurement keeps
// for its schedule.
std::wstring ScheduleOf(int i) {
    if (static_cast<size_t>(i) >= Measurements.size()) return L"";
    TMeasurement& m = *Measurements[static_cast<size_t>(i)];
    m.m_semSchedule.Lock();
    const bool has = m.m_pSchedule != nullptr;
    m.m_semSchedule.Unlock();
    return has ? L" schedule" : L" no schedule";
}

// Only REPORT_STATUS lines, such as Starting recording, enter the log. Debug and error lines are
// checked through the fixture's ReportLines instead.
void StatusLines(void*, int level, LPCTSTR text) {
    if (level == REPORT_STATUS) Log(text);
}

// Its lines carry the BXP prefix. The expected sequences place each one right after the matching
// hook line.
struct Observer : TAlarmMgr {
    void OnEngineStart() override { Log(L"BXP start" + Events() + ScheduleOf(0)); }
    void OnEngineStop() override { Log(L"BXP stop" + Events() + ScheduleOf(0)); }
};

// A manual-reset event created by the tests that need it. While it is unsignalled the start hook
// blocks and the engine stays in eStarting.
HANDLE g_holdStart = nullptr;  // the start hook waits for it while set

void StartHook() {
    Log(L"hook start" + Events() + ScheduleOf(0));
    if (g_holdStart) WaitForSingleObject(g_holdStart, INFINITE);
}
void StopHook() { Log(L"hook stop" + Events() + ScheduleOf(0)); }

class Recording : public ::testing::Test {
protected:
    // The clock starts at 10:07:12, so every schedule time below is counted from there. The hooks
    // are installed per test because tests replace them and TearDown clears them.
    void SetUp() override {
        UseVirtualClockAt(At(10, 7, 12));
        Recorder::Get().Install(eInstantaneous);
        Recorder::Get().Install(eAverage);
        Recorder::Get().Install(eAccumulate);
        Report.SetBypass(true);
        Report.Hook(&StatusLines, nullptr);
        Report.SetFilter(&StatusLines, REPORT_STATUS);
        Engine.m_lpfnOnEngineStart = &StartHook;
        Engine.m_lpfnOnEngineStop = &StopHook;
        TakeLog();
    }
    // Stops a recording a test left running so the next test starts stopped. Measurements is only
    // emptied; stack measurements placed by tests are not deleted through it.
    void TearDown() override {
        if (Engine.GetRecState() == CEngine::eRunning) StopRecording();
        Engine.ClearHooks();
        Report.UnHook(&StatusLines);
        Measurements.clear();
    }
    // Sets each measurement's m_nIndex to its position in Measurements.
    void Place(std::initializer_list<TMeasurement*> list) {
        Measurements = list;
        for (size_t i = 0; i < Measurements.size(); ++i) Measurements[i]->m_nIndex = static_cast<int>(i);
    }
    Observer observer;
    ReportLines lines;
};

}  // namespace

// Both start hooks run after the schedule exists but before the running event is set. On the stop,
// the stop event is set first. The schedule is still there for the engine hook and gone by the BXP
// hook.
TEST_F(Recording, StartAndStopSequencesInOrder) {
    TMeasurement m;
    Place({&m});
    Engine.Start(false);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eRunning);
    StopRecording();
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStopped);
    EXPECT_EQ(TakeLog(), (std::vector<std::wstring>{
                             L"Starting recording",
                             L"hook start running=0 stop=0 schedule",
                             L"BXP start running=0 stop=0 schedule",
                             L"Recording started",
                             L"Stopping recording",
                             L"hook stop running=0 stop=1 schedule",
                             L"BXP stop running=0 stop=1 no schedule",
                             L"Recording stopped",
                         }));
    // The stop event stays set after the stop, and the exit event is left unset.
    EXPECT_EQ(WaitForSingleObject(Engine.m_hStopEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(Engine.m_hExitEvent, 0), WAIT_TIMEOUT);
}

// With no measurements the hook lines carry no schedule part, and the running event is set once
// the start has finished.
TEST_F(Recording, EmptyStartRunsTheWholeSequence) {
    Engine.Start(false);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eRunning);
    EXPECT_EQ(TakeLog(), (std::vector<std::wstring>{L"Starting recording", L"hook start running=0 stop=0",
                                                    L"BXP start running=0 stop=0", L"Recording started"}));
    EXPECT_EQ(WaitForSingleObject(Engine.m_hRunningEvent, 0), WAIT_OBJECT_0);
}

// Start and Stop in a state that does not allow them change nothing, and say nothing.
TEST_F(Recording, WrongStatesChangeNothing) {
    Engine.Stop(false);
    Engine.Stop(true);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStopped);
    EXPECT_TRUE(TakeLog().empty());

    // Static because the hooks are captureless lambdas converted to function pointers. Start and
    // Stop called from inside a hook are ignored: the start hook sees eStarting and the stop hook
    // sees eStopping. Each sequence is logged once despite the repeated Start calls below.
    static std::vector<CEngine::ERecordingState> seen;
    Engine.m_lpfnOnEngineStart = [] {
        Engine.Start(false);
        Engine.Start(true);
        Engine.Stop(false);
        Engine.Stop(true);
        seen.push_back(Engine.GetRecState());
    };
    Engine.m_lpfnOnEngineStop = [] {
        Engine.Start(false);
        Engine.Start(true);
        Engine.Stop(false);
        Engine.Stop(true);
        seen.push_back(Engine.GetRecState());
    };
    Engine.Start(false);
    Engine.Start(false);
    Engine.Start(true);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eRunning);
    StopRecording();
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStopped);
    EXPECT_EQ(seen, (std::vector<CEngine::ERecordingState>{CEngine::eStarting, CEngine::eStopping}));
    const std::vector<std::wstring> log = TakeLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), L"Starting recording"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), L"Stopping recording"), 1);
}

// Start(true) returns at once in eStarting, although IsRunning already reports true. Holding the
// start hook keeps that state, and the unset running event, through a second of virtual time.
TEST_F(Recording, AsynchronousStartAndStop) {
    g_holdStart = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    Engine.Start(true);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStarting);
    EXPECT_TRUE(Engine.IsRunning());
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStarting);
    EXPECT_EQ(WaitForSingleObject(Engine.m_hRunningEvent, 0), WAIT_TIMEOUT);
    SetEvent(g_holdStart);
    testsupport::RunUntil([] { return Engine.GetRecState() == CEngine::eRunning; });
    EXPECT_EQ(WaitForSingleObject(Engine.m_hRunningEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Starting recording asynchronously"));

    // An asynchronous stop likewise returns at once in eStopping, with IsRunning already false.
    Engine.Stop(true);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStopping);
    EXPECT_FALSE(Engine.IsRunning());
    testsupport::RunUntil([] { return Engine.GetRecState() == CEngine::eStopped; });
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Stopping recording asynchronously"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Recording stopped"));
    CloseHandle(g_holdStart);
    g_holdStart = nullptr;
}

// The Modbus manager starts, stops and reports recording only once the engine has handed it
// its functions at start-up; both of its calls are asynchronous.
TEST_F(Recording, ModbusReachesRecordingThroughTheEngineHooks) {
    // Before OnAppInit the manager's start changes nothing. After it, start and stop go through
    // the engine's asynchronous paths, and IsRecording turns false as soon as the stop is asked
    // for.
    MBMgr.StartRecording();
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStopped);
    ASSERT_TRUE(Engine.OnAppInit());
    EXPECT_FALSE(MBMgr.IsRecording());
    MBMgr.StartRecording();
    testsupport::RunUntil([] { return Engine.GetRecState() == CEngine::eRunning; });
    EXPECT_TRUE(MBMgr.IsRecording());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Starting recording asynchronously"));
    MBMgr.StopRecording();
    EXPECT_FALSE(MBMgr.IsRecording());
    testsupport::RunUntil([] { return Engine.GetRecState() == CEngine::eStopped; });
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Stopping recording asynchronously"));
}

TEST_F(Recording, RunningTime) {
    // Static for the same captureless-lambda reason; -1 shows whether the stop hook ever ran. The
    // running time counts from the start at 10:07:12, reaches 5000 ms after 5 s of virtual time,
    // and is already 0 inside the stop hook.
    static TTimeSpan whileStopping = -1;
    Engine.m_lpfnOnEngineStop = [] { whileStopping = Engine.GetRunningTime(); };
    EXPECT_EQ(Engine.GetRunningTime(), TTimeSpan(0));
    Engine.Start(false);
    EXPECT_EQ(Engine.GetLastRunTime(), At(10, 7, 12));
    ASSERT_TRUE(VirtualClock::RunFor(5000));
    EXPECT_EQ(Engine.GetRunningTime(), TTimeSpan(5000));
    StopRecording();
    EXPECT_EQ(whileStopping, TTimeSpan(0));
    EXPECT_EQ(Engine.GetRunningTime(), TTimeSpan(0));
}

// M1 runs for 20 s when the stop comes; M2's schedule is deleted only after that run ended.
TEST_F(Recording, StopWaitsForARunningExecution) {
    // Both measurements keep the default interval, so both run at 10:15:00. RunFor of 485000 ms
    // from 10:07:12 gives 10:15:05, five seconds into M1's 20-second run. The stop then returns at
    // 10:15:20 when that run ends, and the log shows M2 still had its schedule at that moment.
    TMeasurement m1, m2;
    Place({&m1, &m2});
    Recorder::Get().body = [&m1](TMeasurement& m, const TTime&, bool) {
        if (&m != &m1) return;
        Sleep(20000);
        Log(L"M1 run ends," + ScheduleOf(1));
    };
    Engine.m_lpfnOnEngineStop = [] {};
    Engine.Start(false);
    ASSERT_TRUE(VirtualClock::RunFor(7 * 60000 + 48000 + 5000));  // 10:15:05, M1 is running
    ASSERT_TRUE(m1.IsExecuting());
    StopRecording();
    EXPECT_EQ(Now(), At(10, 15, 20));
    const std::vector<std::wstring> log = TakeLog();
    const auto ends = std::find(log.begin(), log.end(), L"M1 run ends, schedule");
    ASSERT_NE(ends, log.end());
    EXPECT_NE(std::find(ends, log.end(), L"Recording stopped"), log.end());
    EXPECT_EQ(m1.GetTimeOfLastExecute(), TTime());  // cut short by the stop
    EXPECT_EQ(m2.GetTimeOfLastExecute(), At(10, 15, 0));
    EXPECT_FALSE(lines.Contains(L"did not shutdown"));
}

// Exit during an asynchronous start: the start ends, recording stops, and only then the exit
// event is set.
TEST_F(Recording, ExitDuringAnAsynchronousStartStopsFirst) {
    // OnAppExit runs on its own thread because it blocks until the held start finishes; after 30 s
    // it has still not set the exit event. Once the hook is released, the start completes,
    // recording stops and the schedule is gone before OnAppExit returns.
    TMeasurement m;
    Place({&m});
    g_holdStart = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    Engine.Start(true);
    static CEngine::ERecordingState atExit;
    static bool scheduleAtExit = true;
    HANDLE exiting = testsupport::Spawn([&m] {
        Engine.OnAppExit();
        atExit = Engine.GetRecState();
        m.m_semSchedule.Lock();
        scheduleAtExit = m.m_pSchedule != nullptr;
        m.m_semSchedule.Unlock();
    });
    ASSERT_TRUE(VirtualClock::RunFor(30000));
    EXPECT_EQ(WaitForSingleObject(Engine.m_hExitEvent, 0), WAIT_TIMEOUT);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStarting);
    SetEvent(g_holdStart);
    testsupport::RunUntil([&] { return testsupport::Ended(exiting); });
    CloseHandle(exiting);
    EXPECT_EQ(atExit, CEngine::eStopped);
    EXPECT_FALSE(scheduleAtExit);
    EXPECT_EQ(WaitForSingleObject(Engine.m_hExitEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Recording stopped"));
    CloseHandle(g_holdStart);
    g_holdStart = nullptr;
}

// OnAppExit runs on a platform thread so virtual time can advance while it stops recording.
TEST_F(Recording, ExitWhileRunningStopsThenSetsTheExitEvent) {
    Engine.Start(false);
    testsupport::OnThread([] {
        Engine.OnAppExit();
        return 0;
    });
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStopped);
    EXPECT_EQ(WaitForSingleObject(Engine.m_hExitEvent, 0), WAIT_OBJECT_0);
}

// Without a thread for the start or the stop, the state goes back and an error says so.
TEST_F(Recording, NoThreadPutsTheStateBack) {
    // A starter that returns no handle makes each asynchronous request fail: the async start falls
    // back to eStopped, and the async stop leaves the state at eRunning. Start(false) still
    // succeeds with this starter. Passing nullptr afterwards restores the default so the last stop
    // can end the recording.
    SetEngineThreadStarterForTest([](LPTHREAD_START_ROUTINE, LPVOID, int, DWORD) -> HANDLE { return nullptr; });
    Engine.Start(true);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStopped);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Failed creating the recording start thread"));
    Engine.Start(false);
    Engine.Stop(true);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eRunning);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Failed creating the recording stop thread"));
    SetEngineThreadStarterForTest(nullptr);
    Engine.Stop(true);
    testsupport::RunUntil([] { return Engine.GetRecState() == CEngine::eStopped; });
}

// ---- the schedule each type asks for ----

TEST_F(Recording, ScheduleRuleByType) {
    // Traced over one hour from 10:07:12. The average keeps a 15-minute interval, and each
    // period's run comes at its end minus the 5-minute duration plus one 1-minute sample interval,
    // e.g. 10:15 - 5 + 1 = 10:11. The accumulation has one run, at 10:10, the first 10-minute grid
    // point, for the period ending 11:00. The instantaneous runs 30 s past each minute, 60 times
    // from 10:07:30 to 11:06:30.
    TMeasurement avg(L"Average"), acc(L"Accumulate"), inst, acc0(L"Accumulate");
    avg.m_SampleInterval = L"00:01:00";
    avg.m_SampleDuration = L"00:05:00";
    acc.m_Interval = L"01:00:00";
    acc.m_SampleInterval = L"00:10:00";
    inst.m_Time = L"00:00:30";
    inst.m_Interval = L"00:01:00";
    acc0.m_Interval = L"00:00:00";
    acc0.m_SampleInterval = L"00:20:00";
    Place({&avg, &acc, &inst, &acc0});
    Engine.m_lpfnOnEngineStop = [] {};
    Engine.Start(false);
    ASSERT_TRUE(VirtualClock::RunFor(60 * 60000));  // to 11:07:12
    StopRecording();

    const std::vector<RunRecord> a = Recorder::Get().RunsOf(avg);
    EXPECT_EQ(Times(a), (std::vector<TTime>{At(10, 11, 0), At(10, 26, 0), At(10, 41, 0), At(10, 56, 0)}));
    std::vector<TTime> ends;
    for (const RunRecord& r : a) ends.push_back(r.periodEnd);
    EXPECT_EQ(ends, (std::vector<TTime>{At(10, 15, 0), At(10, 30, 0), At(10, 45, 0), At(11, 0, 0)}));

    const std::vector<RunRecord> c = Recorder::Get().RunsOf(acc);
    ASSERT_EQ(Times(c), std::vector<TTime>{At(10, 10, 0)});
    EXPECT_EQ(c[0].periodEnd, At(11, 0, 0));

    const std::vector<TTime> i = Times(Recorder::Get().RunsOf(inst));
    ASSERT_EQ(i.size(), 60u);
    EXPECT_EQ(i.front(), At(10, 7, 30));
    EXPECT_EQ(i.back(), At(11, 6, 30));

    // Interval 0: every grid point of the sample interval.
    EXPECT_EQ(Times(Recorder::Get().RunsOf(acc0)), (std::vector<TTime>{At(10, 20, 0), At(10, 40, 0), At(11, 0, 0)}));
}

// After one second the interval becomes one minute, and Reschedule moves the next run to 10:08:00
// instead of 10:15:00. No further run is due before the clock stops at 10:08:13.
TEST_F(Recording, RescheduleFollowsChangedProperties) {
    TMeasurement m;
    Place({&m});
    Engine.m_lpfnOnEngineStop = [] {};
    Engine.Start(false);
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    m.m_Interval = L"00:01:00";
    m.Reschedule();
    ASSERT_TRUE(VirtualClock::RunFor(60000));
    StopRecording();
    EXPECT_EQ(Times(Recorder::Get().RunsOf(m)), std::vector<TTime>{At(10, 8, 0)});
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage, rescheduling"));
    // After the stop the measurement has no schedule to hand anything to.
    lines.Clear();
    // After the stop, neither call produces a rescheduling line.
    m.Reschedule();
    m.RunNow();
    EXPECT_FALSE(lines.Contains(L"rescheduling"));
}

// ---- the setup replaced while recording ----

// Replacing the setup while recording runs stops recording before the measurements go: no
// schedule is left on a deleted measurement.
TEST_F(Recording, InitSetupWhileRunningStopsFirst) {
    // Allocated with new because InitSetup empties Measurements and the measurements go with it.
    // InitSetup runs on a platform thread so the stop it performs can advance virtual time.
    Measurements = {new TMeasurement(), new TMeasurement(L"Average")};
    for (size_t i = 0; i < Measurements.size(); ++i) Measurements[i]->m_nIndex = static_cast<int>(i);
    Engine.Start(false);
    ASSERT_TRUE(VirtualClock::RunFor(2 * 60000));
    TakeLog();
    EXPECT_TRUE(testsupport::OnThread([] { return Engine.InitSetup(); }));
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStopped);
    EXPECT_TRUE(Measurements.empty());
    const std::vector<std::wstring> log = TakeLog();
    EXPECT_NE(std::find(log.begin(), log.end(), L"hook stop running=0 stop=1 schedule"), log.end());
    EXPECT_EQ(log.back(), L"Recording stopped");
}

// A stop on its way when the setup is replaced: the measurements stay until it has ended.
TEST_F(Recording, InitSetupDuringAStopWaitsForIt) {
    // The stop hook blocks on holdStop, so Stop(true) stays in eStopping. The spawned InitSetup
    // must neither end nor remove the measurement within 30 s of virtual time, only after the hook
    // is released.
    Measurements = {new TMeasurement()};
    Measurements[0]->m_nIndex = 0;
    static HANDLE holdStop;
    holdStop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    Engine.m_lpfnOnEngineStop = [] { WaitForSingleObject(holdStop, INFINITE); };
    Engine.Start(false);
    Engine.Stop(true);
    HANDLE init = testsupport::Spawn([] { Engine.InitSetup(); });
    ASSERT_TRUE(VirtualClock::RunFor(30000));
    EXPECT_FALSE(testsupport::Ended(init));
    EXPECT_EQ(Measurements.size(), 1u);
    SetEvent(holdStop);
    testsupport::RunUntil([&] { return testsupport::Ended(init); });
    CloseHandle(init);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStopped);
    EXPECT_TRUE(Measurements.empty());
    CloseHandle(holdStop);
}

// A start that comes while a setup is being read (under the setup's write lock) waits for the
// whole new setup and builds its schedules from it, never from the old or a half-read one.
TEST_F(Recording, AStartDuringASetupReplacementTakesTheNewSetup) {
    // While the test holds the setup write lock, the asynchronous start stays in eStarting.
    // InitSetup still returns at once and empties the list. The measurement pushed next is the one
    // the start schedules after the lock is released.
    Measurements = {new TMeasurement()};
    Measurements[0]->m_nIndex = 0;
    ASSERT_TRUE(::Setup.LockWrite(INFINITE));
    Engine.Start(true);
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStarting);
    EXPECT_TRUE(Engine.InitSetup());  // the start has taken nothing yet: no wait for it
    EXPECT_TRUE(Measurements.empty());
    auto* fresh = new TMeasurement();
    fresh->m_nIndex = 0;
    Measurements.push_back(fresh);
    EXPECT_EQ(Engine.GetRecState(), CEngine::eStarting);
    ::Setup.UnlockWrite();
    testsupport::RunUntil([] { return Engine.GetRecState() == CEngine::eRunning; });
    EXPECT_EQ(ScheduleOf(0), L" schedule");
    StopRecording();
    // Deleted here because TearDown only clears Measurements.
    delete fresh;
}
