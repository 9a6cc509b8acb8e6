// Basic programs on several threads: tasks on their time grid on the virtual clock, sleeps,
// semaphores and events, and the task statements' errors.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "basic/backend/syncobjects.h"
#include "basic/backend/task.h"
#include "basic/tests/basicrunner.h"
#include "engine/core/engine.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/process.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

using basictest::BasicStation;
using testsupport::RunUntil;

// Basic source from lines separated by '|'.
std::string Lines(const std::string& body) {
    std::string text;
    // Each '|' becomes "\r\n", every other character is kept, and one more "\r\n" ends the last
    // line, so "A|B" gives "A\r\nB\r\n" and a Basic line number counts the '|'-separated parts
    // from 1.
    for (char c : body) text += c == '|' ? std::string("\r\n") : std::string(1, c);
    return text + "\r\n";
}

// Gives the ticks of a wall time on one fixed day, the same day the fixture's clock is set to, so
// tests can name times by hour, minute and second alone; At(12, 10, 0) is 12:10:00.000 on that
// day.
int64_t At(int h, int m, int s, int ms = 0) { return TTime(2024, 3, 5, h, m, s, ms).GetTicks(); }

class BasicTasks : public testing::Test {
protected:
    // The virtual clock is selected only when it is not selected yet, and every test then starts
    // at 12:03:20, so all grid times below are counted from that moment.
    void SetUp() override {
        if (!VirtualClock::IsSelected()) {
            ASSERT_TRUE(VirtualClock::Select());
        }
        BasicStation::SetClock(At(12, 3, 20));
    }
    // All tasks are stopped from a platform thread while virtual time advances in 100 ms steps, so
    // the programs' sleeps and waits can end before the station is destroyed. The wait function is
    // reset so a hook such as EarlyWait does not carry over into the next test.
    void TearDown() override {
        if (station) {
            // Every task told to stop; the programs' calls end.
            testsupport::OnThread([&] { return station->Runtime().StopAll() ? 1 : 0; }, 100);
            station.reset();
        }
        TBasicTask::SetWaitFunction(nullptr);
    }

    // Each call builds a fresh station with one program named TEST.BAS. If compiling fails,
    // ASSERT_TRUE returns from Load with the compile result as its message, and Run is never
    // called.
    void Load(const std::string& source) {
        station = std::make_unique<BasicStation>();
        ASSERT_TRUE(station->Load({{"TEST.BAS", Lines(source)}})) << station->CompileResult();
        station->Run();
    }
    // Calls a public FUNCTION on a platform thread while virtual time runs; its result's text.
    std::string Call(const wchar_t* name, uint64_t stepMs = 5) {
        // The lambda runs the call, and stepMs is the virtual-time step taken while it runs. A 1
        // ms step lets SleepWaitsItsTimeOrUntilBasicStops measure the 250 ms sleep exactly.
        return testsupport::OnThread(
            [&] {
                TBasicValue v;
                station->Call(name, {}, &v);
                return basictest::BytesOf(v);
            },
            stepMs);
    }
    // A STATIC variable's value, read once every task has come to a wait (a task started a
    // moment ago may be writing it).
    TBasicValue Static(const wchar_t* name) {
        VirtualClock::RunFor(0);
        TBasicRuntime& rt = station->Runtime();
        // A name that is not a variable of the program leaves v as the default value, Integer 0,
        // so StaticInt reads 0 for it.
        const TSymbol* s = rt.m_Variables.Lookup(name);
        TBasicValue v;
        // Deref follows a reference stored in the slot to its target, and Assign copies the value,
        // so the caller's copy stays the same when the task writes the variable later.
        if (s) v.Assign(rt.m_VariableArray.ElementRef(s->m_nIndex).Deref());
        return v;
    }
    int StaticInt(const wchar_t* name) { return Static(name).ArgInteger(); }
    int64_t StaticTime(const wchar_t* name) { return Static(name).GetTime(); }
    void RunUntilCount(const wchar_t* name, int n, uint64_t stepMs = 1000) {
        // Virtual time advances in stepMs steps until the STATIC variable reaches n; 6 * 3600 *
        // 1000 ms is six hours of virtual time.
        RunUntil([&] { return StaticInt(name) >= n; }, 6 * 3600 * 1000, stepMs);
    }

    // The captured report lines of these four kinds let tests count messages such as "Rescheduling
    // TICK." or the early-wake line.
    testsupport::ReportLines lines{REPORT_DEBUG | REPORT_STATUS | REPORT_WARNING | REPORT_ERROR};
    std::unique_ptr<BasicStation> station;
};

// A task that counts its runs and keeps the time of each of the first three.
const char* const kTick =
    "STATIC N = 0|STATIC T1 = 0|STATIC T2 = 0|STATIC T3 = 0|STATIC S1 = 0|STATIC ARG = 0|"
    "PUBLIC FUNCTION TICK(A)|N = N + 1|ARG = A|"
    "IF N = 1 THEN|T1 = NOW|S1 = GETSCHEDULEDTIME|END IF|"
    "IF N = 2 THEN|T2 = NOW|END IF|IF N = 3 THEN|T3 = NOW|END IF|"
    "TICK = 0|END FUNCTION|";

TEST_F(BasicTasks, ATaskRunsOnItsGrid) {
    Load(std::string(kTick) +
         "PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|STARTTASK \"TICK\", 5, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 10, 0)|"
         "Test = ERR|END FUNCTION");
    // Test returns ERR after STARTTASK under ON ERROR RESUME NEXT, so "0" means the task was
    // accepted.
    EXPECT_EQ(Call(L"Test"), "0");
    RunUntilCount(L"N", 3);
    // The clock starts at 12:03:20 and the interval is ten minutes, so the first run falls on the
    // next grid point, 12:10:00, and not at the start time. Both NOW and GETSCHEDULEDTIME show
    // that grid point, and the later runs follow at 12:20 and 12:30.
    EXPECT_EQ(StaticTime(L"T1"), At(12, 10, 0));
    EXPECT_EQ(StaticTime(L"S1"), At(12, 10, 0));
    EXPECT_EQ(StaticTime(L"T2"), At(12, 20, 0));
    EXPECT_EQ(StaticTime(L"T3"), At(12, 30, 0));
    EXPECT_EQ(StaticInt(L"ARG"), 5) << "the argument of STARTTASK";
}

TEST_F(BasicTasks, TheFirstRunIsOnTheStartIntervalsGrid) {
    BasicStation::SetClock(At(12, 3, 0));
    Load(std::string(kTick) +
         "PUBLIC FUNCTION Test|STARTTASK \"TICK\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 10, 0), TIMESERIAL(1, 0, 0)|"
         "END FUNCTION");
    Call(L"Test");
    RunUntilCount(L"N", 2);
    // From 12:03:00 the fifth argument of one hour puts the first run on the hourly grid at 13:00.
    // The ten-minute interval then takes over and gives 13:10.
    EXPECT_EQ(StaticTime(L"T1"), At(13, 0, 0));
    EXPECT_EQ(StaticTime(L"T2"), At(13, 10, 0));
}

TEST_F(BasicTasks, AOneShotTaskRunsOnceAtOnceAndIsThenGone) {
    Load(std::string(kTick) +
         "PUBLIC FUNCTION Test|STARTTASK \"TICK\", 7|END FUNCTION|"
         "PUBLIC FUNCTION Trig|ON ERROR RESUME NEXT|TRIGGERTASK \"TICK\"|Trig = ERR|END FUNCTION");
    Call(L"Test");
    RunUntilCount(L"N", 1, 5);
    // With only a name and an argument, STARTTASK runs the routine once, right away, at the start
    // time 12:03:20.
    EXPECT_EQ(StaticTime(L"T1"), At(12, 3, 20));
    EXPECT_EQ(StaticInt(L"ARG"), 7);
    RunUntil([&] { return WaitForSingleObject(station->Runtime().GetTaskEndedEvent(), 0) == WAIT_OBJECT_0; });
    // After the task-ended event is set, the task no longer exists: TRIGGERTASK fails with 45, the
    // same code it gives for an unknown name in TaskStatementErrors. An hour of virtual time then
    // adds no run.
    EXPECT_EQ(Call(L"Trig"), "45");
    VirtualClock::RunFor(3600 * 1000);
    EXPECT_EQ(StaticInt(L"N"), 1);
}

TEST_F(BasicTasks, AFunctionThatReturnsNonZeroEndsItsTask) {
    Load("STATIC N = 0|PUBLIC FUNCTION ONCE(A)|N = N + 1|ONCE = 1|END FUNCTION|"
         "PUBLIC FUNCTION Test|STARTTASK \"ONCE\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 0, 10)|END FUNCTION|"
         "PUBLIC FUNCTION Trig|ON ERROR RESUME NEXT|TRIGGERTASK \"ONCE\"|Trig = ERR|END FUNCTION");
    Call(L"Test");
    RunUntilCount(L"N", 1);
    RunUntil([&] { return WaitForSingleObject(station->Runtime().GetTaskEndedEvent(), 0) == WAIT_OBJECT_0; });
    // ONCE returns 1, so its task ends after the first run even though its interval is ten
    // seconds. A trigger then finds no task (45), and N stays 1 for another minute.
    EXPECT_EQ(Call(L"Trig"), "45");
    VirtualClock::RunFor(60 * 1000);
    EXPECT_EQ(StaticInt(L"N"), 1);
}

TEST_F(BasicTasks, ATaskOfAPublicSubRunsUntilItIsStopped) {
    Load("STATIC N = 0|STATIC ARG = 0|PUBLIC SUB EVERY(A)|N = N + 1|ARG = A|END SUB|"
         "PUBLIC FUNCTION Test|STARTTASK \"EVERY\", 3, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 0, 10)|END FUNCTION|"
         "PUBLIC FUNCTION Halt|ON ERROR RESUME NEXT|STOPTASK \"EVERY\", 5|Halt = ERR|END FUNCTION");
    Call(L"Test");
    RunUntilCount(L"N", 3);
    // A SUB returns no value, so nothing ends its task; it runs every ten seconds with its
    // argument 3 until STOPTASK.
    EXPECT_EQ(StaticInt(L"ARG"), 3);
    EXPECT_EQ(Call(L"Halt"), "0");
    const int n = StaticInt(L"N");
    VirtualClock::RunFor(60 * 1000);
    EXPECT_EQ(StaticInt(L"N"), n);
    // The count read just after STOPTASK must not change over a minute of virtual time, and the
    // stopped task must be gone from the task map.
    EXPECT_TRUE(station->Runtime().m_Tasks.IsEmpty()) << "reaped after the stop";
}

TEST_F(BasicTasks, AClockSetForwardReschedulesOnTheStartGrid) {
    BasicStation::SetClock(At(12, 3, 0));
    Load(std::string(kTick) +
         "PUBLIC FUNCTION Test|STARTTASK \"TICK\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 10, 0), TIMESERIAL(1, 0, 0)|"
         "END FUNCTION");
    Call(L"Test");
    // At 12:03:01 the first run is due at 13:00. Setting the hour to 13 makes the time 13:03:01,
    // so that grid point has passed, and the task moves to the next hourly point, 14:00.
    VirtualClock::RunFor(1000);
    SYSTEMTIME st{};
    // GetLocalTime is read first so that only the hour changes and the date, minutes and seconds
    // are kept.
    GetLocalTime(&st);
    st.wHour = 13;
    ASSERT_TRUE(SetLocalTime(&st));
    RunUntil([&] { return lines.Count(L"Rescheduling TICK.") >= 1; });
    EXPECT_NE(station->Runtime().GetStatus().Find(L"runs next at 14:00:00, Waiting"), -1)
        << station->Runtime().GetStatus().ToAnsi();
    RunUntilCount(L"N", 1);
    EXPECT_EQ(StaticTime(L"T1"), At(14, 0, 0));
}

// Wakes the first timed wait 5 ms before its time.
DWORD EarlyWait(DWORD count, const HANDLE* handles, DWORD ms) {
    static std::atomic<bool> once{false};
    // The static flag makes the early wake happen once per process: exchange returns the old
    // value, so only the first timed wait longer than 5 ms is cut short. Shorter waits, and every
    // later wait, get their full time. FALSE returns when any of the handles is signalled.
    if (ms > 5 && !once.exchange(true)) return WaitForMultipleObjects(count, handles, FALSE, ms - 5);
    return WaitForMultipleObjects(count, handles, FALSE, ms);
}

TEST_F(BasicTasks, AnEarlyWakeWaitsAgainForTheSameTime) {
    TBasicTask::SetWaitFunction(&EarlyWait);
    Load(std::string(kTick) +
         "PUBLIC FUNCTION Test|STARTTASK \"TICK\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 10, 0)|END FUNCTION");
    Call(L"Test");
    RunUntilCount(L"N", 1, 5);
    // The task wakes at 12:09:59.995, logs the early wake exactly once, waits again for the same
    // scheduled time, and its run still reads 12:10:00.
    EXPECT_EQ(StaticTime(L"T1"), At(12, 10, 0));
    EXPECT_EQ(lines.Count(L"Task TICK woke early. Going back to sleep. Current = 12:09:59:995, Scheduled = 12:10:00:000."),
              1)
        << basictest::Narrow(lines.All());
}

TEST_F(BasicTasks, TheStatusListsATriggeredAndAWaitingTask) {
    Load("STATIC N = 0|STATIC T = 0|STATIC S = 0|PUBLIC FUNCTION SLOW(A)|N = N + 1|T = NOW|S = GETSCHEDULEDTIME|"
         "SLEEP 60|END FUNCTION|"
         "PUBLIC FUNCTION QUICK(A)|END FUNCTION|"
         "PUBLIC FUNCTION Test|STARTTASK \"SLOW\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 10, 0)|"
         "STARTTASK \"QUICK\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 0, 30)|TRIGGERTASK \"SLOW\"|END FUNCTION");
    Call(L"Test");
    // TRIGGERTASK starts SLOW at once, at 12:03:20, instead of waiting for 12:10:00.
    RunUntilCount(L"N", 1, 5);
    // A triggered run sees the grid time it was waiting for, not the time it started.
    EXPECT_EQ(StaticTime(L"T"), At(12, 3, 20));
    EXPECT_EQ(StaticTime(L"S"), At(12, 10, 0));
    EXPECT_EQ(station->Runtime().GetStatus().ToAnsi(),
              "  Program TEST.BAS:\r\n"
              "    SLOW is sleeping at line 8\r\n"
              "   Task Status:\r\n"
              "      SLOW runs every 00:10:00, runs next at 12:10:00, Triggered\r\n"
              "      QUICK runs every 00:00:30, runs next at 12:03:30, Waiting\r\n");
}

TEST_F(BasicTasks, TaskStatementErrors) {
    Load(std::string(kTick) +
         "PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|STARTTASK \"TICK\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 10, 0)|"
         "A = ERR|STARTTASK \"TICK\", 0|B = ERR|STOPTASK \"NONE\"|C = ERR|TRIGGERTASK \"NONE\"|D = ERR|"
         "STOPTASK \"TICK\"|E = ERR|Test = A & \" \" & B & \" \" & C & \" \" & D & \" \" & E|END FUNCTION");
    // The expected string reads: the first STARTTASK gives 0, a second STARTTASK of the same
    // routine gives 44, STOPTASK and TRIGGERTASK of an unknown name both give 45, and stopping
    // TICK gives 0.
    EXPECT_EQ(Call(L"Test"), "0 44 45 45 0");
}

// STOPTASK waits for a task without holding the task map, whose routine may meanwhile trigger
// another task.
TEST_F(BasicTasks, StoppingATaskThatTriggersAnother) {
    Load("STATIC DONE = 0|STATIC TRIG = -1|"
         "PUBLIC FUNCTION OTHER(A)|END FUNCTION|"
         "PUBLIC FUNCTION BUSY(A)|ON ERROR RESUME NEXT|SLEEP 2|TRIGGERTASK \"OTHER\"|TRIG = ERR|END FUNCTION|"
         "PUBLIC FUNCTION STOPPER(A)|STOPTASK \"BUSY\"|DONE = 1|STOPPER = 1|END FUNCTION|"
         "PUBLIC FUNCTION Test|STARTTASK \"OTHER\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(1, 0, 0)|"
         "STARTTASK \"BUSY\", 0|STARTTASK \"STOPPER\", 0, TIMESERIAL(0, 0, 0), TIMESERIAL(0, 0, 1)|END FUNCTION");
    Call(L"Test");
    // BUSY sleeps from 12:03:20 to 12:03:22; STOPPER stops it at 12:03:21.
    RunUntilCount(L"DONE", 1, 5);
    // BUSY's TRIGGERTASK of OTHER succeeded while STOPPER was stopping BUSY. DONE becomes 1 only
    // at 12:03:22, when BUSY's sleep ends, so STOPTASK returned only after BUSY's routine had
    // finished.
    EXPECT_EQ(StaticInt(L"TRIG"), 0);
    EXPECT_EQ(TTime::GetCurrentTime().GetTicks(), At(12, 3, 22));
}

// A task whose routine is still running when its deletion stops waiting for it: the error line,
// and the thread goes on with the task's state until it ends.
TEST_F(BasicTasks, ATaskDeletedWhileItsRoutineRunsEndsLater) {
    Load("STATIC DONE = 0|PUBLIC FUNCTION STUCK(A)|LOCK|UNLOCK|DONE = 1|END FUNCTION|"
         "PUBLIC FUNCTION Test|STARTTASK \"STUCK\", 0|END FUNCTION");
    TBasicRuntime& rt = station->Runtime();
    // The test holds the runtime semaphore, so STUCK's plain LOCK blocks and its routine is still
    // running when its task is deleted.
    ASSERT_TRUE(rt.m_RuntimeSemaphore.Lock(INFINITE));
    Call(L"Test");
    VirtualClock::RunFor(1000);
    testsupport::OnThread(
        [&] {
            // Clearing the task map under the write lock deletes STUCK's task while its thread is
            // blocked in LOCK. The deletion stops waiting for it and reports the error line
            // instead.
            rt.m_TasksLock.LockWrite(INFINITE);
            rt.m_Tasks.RemoveAll();
            rt.m_TasksLock.UnLockWrite();
            return 0;
        },
        1000);
    EXPECT_EQ(lines.Count(L"Task did not shutdown gracefully. System may be unstable."), 1);
    EXPECT_EQ(StaticInt(L"DONE"), 0);
    // Releasing the semaphore lets STUCK's LOCK return. Its thread then runs on to set DONE, and
    // the task-ended event is signalled after that.
    rt.m_RuntimeSemaphore.Unlock();
    RunUntil([&] { return WaitForSingleObject(rt.GetTaskEndedEvent(), 0) == WAIT_OBJECT_0; });
    EXPECT_EQ(StaticInt(L"DONE"), 1);
}

// ---- sleeps, semaphores and events ----

TEST_F(BasicTasks, SleepWaitsItsTimeOrUntilBasicStops) {
    Load("PUBLIC FUNCTION Test|SLEEP 0.25|END FUNCTION|PUBLIC FUNCTION Long|SLEEP 10|END FUNCTION");
    const ULONGLONG start = GetTickCount64();
    Call(L"Test", 1);
    // In 1 ms steps of virtual time, SLEEP 0.25 takes exactly 250 ms of tick count.
    EXPECT_EQ(GetTickCount64() - start, 250u);

    bool stopped = false;
    const ULONGLONG before = GetTickCount64();
    // The station is stopped while Long is in SLEEP 10, so the call returns BASIC_ERR_ABORT in
    // less than the 10 s the sleep asked for.
    EXPECT_EQ(station->CallUntilStopped(L"Long", stopped), BASIC_ERR_ABORT);
    EXPECT_TRUE(stopped);
    EXPECT_LT(GetTickCount64() - before, 10000u);
}

TEST_F(BasicTasks, LockWithoutAVariableIsTheRuntimesSemaphore) {
    Load("STATIC E = -1|STATIC T = 0|"
         "PUBLIC FUNCTION OTHER(A)|ON ERROR RESUME NEXT|T = TIMER|LOCK 1|E = ERR|T = TIMER - T|END FUNCTION|"
         "PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|LOCK|STARTTASK \"OTHER\", 0|SLEEP 2|LOCK 0|"
         "Test = ERR|UNLOCK|UNLOCK|END FUNCTION");
    EXPECT_EQ(Call(L"Test"), "0") << "the holder locks again without waiting";
    // LOCK with no variable uses the runtime semaphore. Test holds it through SLEEP 2, so OTHER's
    // LOCK 1 fails with the lock timeout, and T, the TIMER difference around that LOCK, is the
    // full 1 second it waited.
    EXPECT_EQ(StaticInt(L"E"), BASIC_ERR_LOCK_TIMEOUT);
    EXPECT_EQ(StaticInt(L"T"), 1);
}

TEST_F(BasicTasks, SemaphoreVariablesAndTheirCopies) {
    Load("STATIC E = -1|STATIC S = 5|STATIC C = 0|STATIC M = 0|STATIC N = 0|"
         "PUBLIC FUNCTION COPY(A)|ON ERROR RESUME NEXT|LOCK C, 0|E = ERR|UNLOCK C|END FUNCTION|"
         "PUBLIC FUNCTION NAMED(A)|ON ERROR RESUME NEXT|LOCK N, 0, \"BasicTestSem\"|E = ERR|END FUNCTION|"
         "PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|LOCK S, 1|A = ERR|C = S|E = -1|STARTTASK \"COPY\", 0|SLEEP 1|"
         "B = E|LOCK M, 1, \"BasicTestSem\"|N = M|E = -1|STARTTASK \"NAMED\", 0|SLEEP 1|"
         "Test = A & \" \" & B & \" \" & E|UNLOCK M|UNLOCK S|END FUNCTION|"
         "PUBLIC FUNCTION Bad|ON ERROR RESUME NEXT|V = 0|SETEVENT V|UNLOCK V|Bad = ERR|END FUNCTION");
    // An unnamed copy is a new mutex (free); a named copy is the same (held by the caller).
    EXPECT_EQ(Call(L"Test"), "0 0 33");
    // LOCK S, 1 turned the Integer S into a semaphore. C = S gives COPY a new free mutex, so its
    // LOCK C, 0 succeeds and B is 0. N = M copies the named semaphore that Test's thread holds, so
    // NAMED's LOCK N, 0 fails with 33.
    EXPECT_NE(BasicSemaphoreOf(Static(L"S")), nullptr) << "an Integer became a semaphore";
    // SETEVENT makes V an event, and UNLOCK of an event fails with 29, the same code WAITEVENT
    // gives for an Integer below.
    EXPECT_EQ(Call(L"Bad"), "29");
}

TEST_F(BasicTasks, EventsAndWaits) {
    Load("PUBLIC FUNCTION Set|V = 0|SETEVENT V|Set = WAITEVENT(5, V)|END FUNCTION|"
         "PUBLIC FUNCTION Never|V = 0|RESETEVENT V|Never = WAITEVENT(2, V)|END FUNCTION|"
         "PUBLIC FUNCTION Bad|ON ERROR RESUME NEXT|X = 1|R = WAITEVENT(1, X)|Bad = R & \" \" & ERR|END FUNCTION|"
         "PUBLIC FUNCTION Multi|A = 0|B = 0|C = 0|SETEVENT A|RESETEVENT B|SETEVENT C|RESETEVENT A|Multi = WAITEVENT(0, A, B, C)|"
         "END FUNCTION|"
         "PUBLIC FUNCTION Test|V = 0|RESETEVENT V|Test = WAITEVENT(10, V)|END FUNCTION");
    ULONGLONG start = GetTickCount64();
    // WAITEVENT returns the 1-based position of the signalled event, so a single event that is set
    // gives 1.
    EXPECT_EQ(Call(L"Set"), "1");
    EXPECT_LE(GetTickCount64() - start, 5u) << "at once (the first step of virtual time)";
    start = GetTickCount64();
    // A reset event times out after the 2 s asked for and gives -1; the 5 ms bounds allow one
    // virtual-time step.
    EXPECT_EQ(Call(L"Never"), "-1");
    EXPECT_GE(GetTickCount64() - start, 2000u);
    EXPECT_LE(GetTickCount64() - start, 2005u);
    EXPECT_EQ(Call(L"Bad"), "-1 29");
    // A and B are reset and C is set, so a zero timeout returns 3, C's position in the list.
    EXPECT_EQ(Call(L"Multi"), "3");

    // The abort event (set when Basic stops) ends the wait with 0.
    std::string result;
    HANDLE h = testsupport::Spawn([&] {
        TBasicValue v;
        station->Call(L"Test", {}, &v);
        result = basictest::BytesOf(v);
    });
    VirtualClock::RunFor(1000);
    SetEvent(station->Runtime().GetAbortEvent());
    RunUntil([&] { return testsupport::Ended(h); });
    CloseHandle(h);
    // The abort event is reset so that it does not stay set for the rest of the fixture's use of
    // the station.
    ResetEvent(station->Runtime().GetAbortEvent());
    EXPECT_EQ(result, "0");
}

TEST_F(BasicTasks, NamedEventsCopiesAndTheBorrowedEvents) {
    // A named event that exists keeps its state; a copy of an unnamed one is another event.
    TVariantEvent first(true, L"BasicTestEvent");
    TVariantEvent second(false, L"BasicTestEvent");
    // The second constructor asks for a reset event, but the named event already exists, so it
    // keeps the set state that first gave it.
    EXPECT_EQ(WaitForSingleObject(second.GetHandle(), 0), WAIT_OBJECT_0);
    std::unique_ptr<TBasicObject> sameNamed(second.Clone());
    ResetEvent(first.GetHandle());
    // The clone of the named event opens the same event, so resetting first also clears it.
    EXPECT_NE(WaitForSingleObject(static_cast<TVariantEvent*>(sameNamed.get())->GetHandle(), 0), WAIT_OBJECT_0);
    TVariantEvent unnamed(false);
    std::unique_ptr<TBasicObject> other(unnamed.Clone());
    SetEvent(unnamed.GetHandle());
    // The clone of an unnamed event is a separate event, so setting the original leaves the copy
    // clear.
    EXPECT_NE(WaitForSingleObject(static_cast<TVariantEvent*>(other.get())->GetHandle(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(first.GetClassName(), L"TVariantEvent");

    // GETSTOPEVENT wraps the engine's stop event: set when recording stops; neither wrapper
    // closes what it borrowed.
    Load("PUBLIC FUNCTION Test|E = GETSTOPEVENT|F = E|Test = WAITEVENT(10, F)|END FUNCTION|"
         "PUBLIC FUNCTION Borrow|E = GETABORTEVENT|F = E|Borrow = 1|END FUNCTION");
    ResetEvent(Engine.m_hStopEvent);
    std::atomic<bool> done{false};
    std::string result;
    HANDLE h = testsupport::Spawn([&] {
        TBasicValue v;
        station->Call(L"Test", {}, &v);
        result = basictest::BytesOf(v);
        done = true;
    });
    VirtualClock::RunFor(3000);
    // F is a copy of GETSTOPEVENT, and after 3 s of its 10 s wait Test has not returned.
    EXPECT_FALSE(done.load());
    SetEvent(Engine.m_hStopEvent);
    RunUntil([&] { return testsupport::Ended(h); });
    CloseHandle(h);
    // Setting the engine's stop event ends Test's wait through the copy with 1.
    EXPECT_EQ(result, "1");
    EXPECT_EQ(Call(L"Borrow"), "1");
    // Borrow's two wrappers of the abort event are destroyed when it returns. Both handles still
    // answer WaitForSingleObject afterwards, the stop event still set and the abort event not
    // WAIT_FAILED.
    EXPECT_EQ(WaitForSingleObject(Engine.m_hStopEvent, 0), WAIT_OBJECT_0) << "still open";
    EXPECT_NE(WaitForSingleObject(station->Runtime().GetAbortEvent(), 0), WAIT_FAILED) << "still open";
}

// A second process of the station holds the named semaphore (forked before this process starts
// a thread).
TEST(BasicSemaphoreProcesses, ANamedSemaphoreExcludesAnotherProcess) {
    testsupport::Channel held, release;
    const pid_t child = testsupport::Fork([&] {
        TVariantSemaphore sem(L"BasicTestProcSem");
        // The child holds the named semaphore until the parent sends 'r'. Any failure to lock
        // makes the child exit with 1, which Reap then reports.
        if (!sem.Lock(INFINITE)) return 1;
        held.Send('h');
        release.Receive();
        sem.Unlock();
        return 0;
    });
    ASSERT_EQ(held.Receive(), 'h');
    BasicStation::SetClock(At(12, 3, 20));
    BasicStation station;
    ASSERT_TRUE(station.Load({{"TEST.BAS", Lines("PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|S = 0|"
                                                 "LOCK S, 1, \"BasicTestProcSem\"|Test = ERR|END FUNCTION")}}));
    station.Run();
    auto call = [&] {
        return testsupport::OnThread([&] {
            TBasicValue v;
            station.Call(L"Test", {}, &v);
            return basictest::BytesOf(v);
        });
    };
    // While the child holds "BasicTestProcSem", LOCK S, 1 in this process fails with 33 after its
    // 1 s timeout.
    EXPECT_EQ(call(), "33");
    release.Send('r');
    EXPECT_EQ(testsupport::Reap(child), 0);
    // After the child unlocks and exits with 0, the same LOCK succeeds.
    EXPECT_EQ(call(), "0");
}

}  // namespace
