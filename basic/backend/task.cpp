// The Basic task's thread: the task loop on the grid of its intervals, its four events and the
// clock-change re-plan.
#include "basic/backend/task.h"

#include "base/services/locks.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "basic/backend/value.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"

namespace {

// How long the destructor's Stop waits for the task's thread before it reports that the thread did
// not end.
constexpr DWORD kDeleteWaitMs = 60000;
// A timed run more than 1000 ms past its scheduled time is only reported as late; it still runs.
constexpr int64_t kLateMs = 1000;

// Waits for any one handle, not all of them (FALSE), and answers WAIT_OBJECT_0 plus the lowest
// index that is signalled, or WAIT_TIMEOUT.
DWORD PlatformWait(DWORD count, const HANDLE* handles, DWORD ms) { return WaitForMultipleObjects(count, handles, FALSE, ms); }

// Atomic because SetWaitFunction may swap it while task threads read it; each task loop loads it
// once when it begins, so a swap reaches only loops that begin afterwards.
std::atomic<TBasicTask::WaitFn> g_Wait{&PlatformWait};

}  // namespace

struct TBasicTask::TState {
    TBasicRuntime* runtime = nullptr;
    // The runtime's events by value: a thread that outlives its runtime only fails to set them.
    HANDLE hAbort = nullptr;
    HANDLE hTaskEnded = nullptr;
    CString name;
    TTimeSpan interval;
    TTimeSpan offset;
    TTimeSpan startInterval;
    // Manual-reset and created set, so a task whose thread was never started reads as not running;
    // Start resets it and the thread sets it as its last act.
    platform::UniqueHandle hDone{CreateEvent(nullptr, TRUE, TRUE, nullptr)};
    // Manual-reset: once set, it stays set, so every later wait of the loop returns index 1 and
    // the loop leaves.
    platform::UniqueHandle hStop{CreateEvent(nullptr, TRUE, FALSE, nullptr)};
    // Auto-reset: each triggered wake consumes it, so several Trigger calls before the loop waits
    // again give one run.
    platform::UniqueHandle hTrigger{CreateEvent(nullptr, FALSE, FALSE, nullptr)};
    // Element 0 takes the FUNCTION's result and element 1 holds the argument.
    TBasicValue args;
    bool oneShot = false;
    // Written by the task's thread and read by status callers on other threads, hence atomic.
    std::atomic<int64_t> nextRun{0};
    std::atomic<bool> running{false};
    std::atomic<bool> triggered{false};
};

namespace {

using TState = TBasicTask::TState;

void ReportTimes(const wchar_t* fmt, const CString& name, const TTime& now, const TTime& scheduled) {
    Report.Debug(fmt, name, now.GetHour(), now.GetMinute(), now.GetSecond(), now.GetMillisecond(), scheduled.GetHour(),
                 scheduled.GetMinute(), scheduled.GetSecond(), scheduled.GetMillisecond());
}

// One call of the routine at the scheduled time; true when its result ends the task.
bool CallRoutine(TState& s, const TTime& scheduled) {
    TBasicRuntime& rt = *s.runtime;
    int error = 0;
    const TSymbol* function = rt.m_Functions.Lookup(s.name);
    const TSymbol* sub = rt.m_Subs.Lookup(s.name);
    // A public SUB is called only when there is no public FUNCTION of the name; when both exist,
    // the FUNCTION wins, and when neither does, the call still goes to CallFunction.
    if ((!function || function->m_nKind != SYMBOL_PUBLIC_FUNCTION) && sub && sub->m_nKind == SYMBOL_PUBLIC_SUB) {
        // A SUB has its parameter in slot 0 and no result.
        TBasicValue locals;
        // A fresh array for each call, whose slot 0 gets the argument from element 1 of args.
        locals.SetArray();
        locals.Element(0)->Assign(s.args.ElementRef(1));
        rt.CallSub(error, s.name, locals, scheduled);
        return false;
    }
    // Cleared so that a result left by the previous run cannot end the task on this run.
    s.args.Element(0)->Clear();
    rt.CallFunction(error, s.name, s.args, scheduled);
    // Any nonzero integer result ends the task; ArgInteger truncates, so a result of 0.7 reads as
    // 0 and the task goes on.
    return s.args.ElementRef(0).Deref().ArgInteger() != 0;
}

void TaskLoop(TState& s) {
    // The first run lies on the grid of startInterval; every later run uses interval.
    TTime next = NextScheduledTime(TTime::GetCurrentTime(), s.startInterval, s.offset, TTimeSpan(0), TTimeSpan(0));
    s.nextRun = next.GetTicks();
    TRTCChange change;
    // The order sets priority: abort (0) and stop (1) outrank the clock change (2) and the trigger
    // (3) when several are signalled at once.
    const HANDLE waits[4] = {s.hAbort, s.hStop.get(), change.GetHandle(), s.hTrigger.get()};
    const TBasicTask::WaitFn wait = g_Wait.load();
    for (;;) {
        const TTime scheduled = next;
        const DWORD w = wait(4, waits, MSTil(next));
        const TTime now = TTime::GetCurrentTime();
        // A clock change re-plans from startInterval without a run.
        if (w == WAIT_OBJECT_0 + 2) {
            next = NextScheduledTime(now, s.startInterval, s.offset, TTimeSpan(0), TTimeSpan(0));
            s.nextRun = next.GetTicks();
            Report.Debug(L"Rescheduling %s.", s.name);
            continue;
        }
        // Abort, stop or a failed wait end the loop without a run.
        if (w != WAIT_OBJECT_0 + 3 && w != WAIT_TIMEOUT) break;
        next = NextScheduledTime(now, s.interval, s.offset, TTimeSpan(0), TTimeSpan(0));
        bool end = false;
        // The flags are set before the call, so IsTriggered and IsCalling show this run while it
        // lasts.
        if (w == WAIT_OBJECT_0 + 3) {
            s.triggered = true;
            s.running = true;
            end = CallRoutine(s, scheduled);
            s.running = false;
            s.triggered = false;
        } else {
            // A wake before the scheduled time does not run; the loop only re-plans and waits
            // again.
            if (now < scheduled) {
                ReportTimes(L"Task %s woke early. Going back to sleep. Current = %02d:%02d:%02d:%03d, Scheduled = "
                            L"%02d:%02d:%02d:%03d.",
                            s.name, now, scheduled);
                s.nextRun = next.GetTicks();
                continue;
            }
            if ((now - scheduled).GetTicks() > kLateMs)
                ReportTimes(L"Task %s starting late. Current = %02d:%02d:%02d:%03d, Scheduled = %02d:%02d:%02d:%03d.",
                            s.name, now, scheduled);
            s.running = true;
            end = CallRoutine(s, scheduled);
            s.running = false;
        }
        s.nextRun = next.GetTicks();
        // A one-shot task ends after its first run, timed or triggered; a clock change does not
        // count as a run.
        if (end || s.oneShot) break;
        // Yields the processor after each timed run.
        if (w == WAIT_TIMEOUT) Sleep(0);
    }
}

DWORD TaskThread(LPVOID param) {
    // The thread's share of the task: the task may be deleted while its routine still runs.
    const std::unique_ptr<std::shared_ptr<TState>> hold(static_cast<std::shared_ptr<TState>*>(param));
    TState& s = **hold;
    PlatformSrand(static_cast<unsigned int>(TTime::GetCurrentTime().GetTicks()));
    TaskLoop(s);
    const HANDLE ended = s.hTaskEnded;
    // hDone is set before the runtime's task-ended event, so any waiter woken by the second
    // already sees this task as not running.
    SetEvent(s.hDone.get());
    SetEvent(ended);
    return 0;
}

}  // namespace

TBasicTask::TBasicTask(TBasicRuntime& runtime, const CString& name, const TBasicValue& argument, const TTimeSpan& offset,
                       const TTimeSpan& interval, const TTimeSpan& startInterval, bool oneShot)
    : m_pState(std::make_shared<TState>()) {
    TState& s = *m_pState;
    s.runtime = &runtime;
    s.hAbort = runtime.GetAbortEvent();
    s.hTaskEnded = runtime.GetTaskEndedEvent();
    s.name = name;
    s.offset = offset;
    s.interval = interval;
    s.startInterval = startInterval;
    s.oneShot = oneShot;
    s.args.SetArray();
    // Element 0 stays free for the FUNCTION's result.
    s.args.Element(1)->Assign(argument);
}

TBasicTask::~TBasicTask() {
    // When the wait times out, the thread is only reported; its share keeps the state valid until
    // it ends.
    if (m_pState && !Stop(kDeleteWaitMs)) Report.Error(L"Task did not shutdown gracefully. System may be unstable.");
}

bool TBasicTask::Start() {
    if (!m_pState) return false;
    // Reset before the thread exists, so IsRunning is true from this point on.
    ResetEvent(m_pState->hDone.get());
    ResetEvent(m_pState->runtime->GetTasksEmptyEvent());
    // A heap copy of the shared_ptr becomes the thread's parameter; TaskThread deletes it.
    auto* share = new std::shared_ptr<TState>(m_pState);
    HANDLE h = StartWorkerThread(&TaskThread, share, THREAD_PRIORITY_NORMAL);
    // With no thread, Start deletes the share itself and sets hDone again, so the task reads as
    // ended.
    if (!h) {
        delete share;
        SetEvent(m_pState->hDone.get());
        return false;
    }
    // The thread handle is not kept; the thread's end is tracked only through hDone.
    CloseHandle(h);
    return true;
}

bool TBasicTask::IsRunning() const {
    // A wait of 0 ms only polls the event.
    return m_pState && WaitForSingleObject(m_pState->hDone.get(), 0) != WAIT_OBJECT_0;
}

void TBasicTask::Trigger() {
    if (m_pState) SetEvent(m_pState->hTrigger.get());
}

bool TBasicTask::Stop(DWORD ms) {
    if (!m_pState) return true;
    SetEvent(m_pState->hStop.get());
    // With ms 0 this only sets the stop event and answers whether the thread had already ended.
    return WaitForSingleObject(m_pState->hDone.get(), ms) == WAIT_OBJECT_0;
}

HANDLE TBasicTask::DuplicateDoneEvent() const {
    HANDLE h = nullptr;
    // Null when there is no state or duplication fails.
    if (!m_pState ||
        !DuplicateHandle(GetCurrentProcess(), m_pState->hDone.get(), GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return h;
}

CString TBasicTask::GetName() const { return m_pState ? m_pState->name : CString(); }
TTimeSpan TBasicTask::GetInterval() const { return m_pState ? m_pState->interval : TTimeSpan(0); }
TTime TBasicTask::GetNextRun() const { return TTime(m_pState ? m_pState->nextRun.load() : 0); }
bool TBasicTask::IsCalling() const { return m_pState && m_pState->running.load(); }
bool TBasicTask::IsTriggered() const { return m_pState && m_pState->triggered.load(); }

// Null puts back the platform wait.
void TBasicTask::SetWaitFunction(WaitFn wait) { g_Wait = wait ? wait : &PlatformWait; }
