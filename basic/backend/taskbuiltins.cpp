// The built-ins with which programs on several threads wait, guard shared data, signal each
// other and start, trigger and stop their tasks.
#include "basic/backend/internal/taskbuiltins.h"

#include <memory>
#include <vector>

#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "basic/backend/syncobjects.h"
#include "basic/backend/task.h"
#include "engine/core/engine.h"
#include "platform/kernel/sync.h"

namespace basictasks {

namespace {

// A time-out in seconds as a wait: a negative one does not wait.
DWORD WaitMs(const TBasicBuiltinFrame& f, int i) {
    // A negative time-out becomes 0, so a wait of -5 only polls.
    const int32_t ms = f.ArgMilliseconds(i);
    return ms < 0 ? 0 : static_cast<DWORD>(ms);
}

// Puts a new object into the variable of argument 0 (an argument that is no variable keeps
// nothing) and answers the object the variable now holds.
template <class T, class Of>
T* PutObject(TBasicBuiltinFrame& f, T* made, Of of) {
    TBasicValue v;
    // From here v holds made, and it goes away with v at return, so the answer is read back from
    // the argument's variable instead of being taken from made.
    v.SetObject(made);
    f.WriteBack(0, v);
    return of(f.Arg(0));
}

void EventStatement(TBasicBuiltinFrame& f, bool set) {
    // An existing event is set or reset; otherwise a new event starts in the state asked for (set
    // by SetEvent, reset by ResetEvent) and takes the name from argument 1.
    if (TVariantEvent* e = BasicEventOf(f.Arg(0))) {
        if (set) ::SetEvent(e->GetHandle());
        else ::ResetEvent(e->GetHandle());
        return;
    }
    const CString name = f.GetCount() > 1 ? f.ArgText(1) : CString();
    PutObject(f, new TVariantEvent(set, name), &BasicEventOf);
}

}  // namespace

void Sleep(TBasicBuiltinFrame& f) {
    const DWORD ms = WaitMs(f, 0);
    // The run state reads Sleeping for the whole call.
    TBasicWaitState wait(f.GetRunState(), TBasicRunState::Sleeping);
    // A time-out of 0 or less only yields once.
    if (ms == 0) {
        ::Sleep(0);
        return;
    }
    // Waiting on the abort event lets an abort cut the sleep short.
    WaitForSingleObject(f.GetRuntime().GetAbortEvent(), ms);
}

void Lock(TBasicBuiltinFrame& f) {
    f.SetError(0);
    bool locked = false;
    // With no arguments the runtime semaphore is waited for without limit; with one argument it is
    // waited for with the time-out in argument 0.
    if (f.GetCount() < 2) {
        locked = f.GetRuntime().m_RuntimeSemaphore.Lock(f.GetCount() == 0 ? INFINITE : WaitMs(f, 0));
    } else {
        TVariantSemaphore* sem = BasicSemaphoreOf(f.Arg(0));
        std::unique_ptr<TVariantSemaphore> held;  // for an argument that is no variable
        // The new semaphore goes into argument 0's variable, so later Lock and Unlock calls on
        // that variable find it.
        if (!sem) {
            const CString name = f.GetCount() > 2 ? f.ArgText(2) : CString();
            sem = PutObject(f, new TVariantSemaphore(name), &BasicSemaphoreOf);
            // With no variable to hold it, the semaphore is local and goes away at return, so the
            // lock lasts only for this call.
            if (!sem) {
                held = std::make_unique<TVariantSemaphore>(name);
                sem = held.get();
            }
        }
        locked = sem->Lock(WaitMs(f, 1));
    }
    // The error is set only when the wait timed out.
    if (!locked) f.SetError(BASIC_ERR_LOCK_TIMEOUT);
}

void Unlock(TBasicBuiltinFrame& f) {
    f.SetError(0);
    if (f.GetCount() == 0) {
        f.GetRuntime().m_RuntimeSemaphore.Unlock();
        return;
    }
    // Unlock never creates a semaphore: argument 0 must already hold one.
    TVariantSemaphore* sem = BasicSemaphoreOf(f.Arg(0));
    if (!sem) {
        f.SetError(BASIC_ERR_INVALID_ARGUMENT);
        return;
    }
    sem->Unlock();
}

void SetEvent(TBasicBuiltinFrame& f) { EventStatement(f, true); }
void ResetEvent(TBasicBuiltinFrame& f) { EventStatement(f, false); }

void WaitEvent(TBasicBuiltinFrame& f) {
    f.SetError(0);
    // The result stays -1 on a time-out, a failed wait or an invalid event argument.
    f.SetResult(TBasicValue(-1));
    // The abort event is always handle 0, so a result of 0 means abort and event argument i
    // answers i; for example, with arguments 5, a and b, when b is set the result is 2.
    std::vector<HANDLE> handles{f.GetRuntime().GetAbortEvent()};
    for (int i = 1; i < f.GetCount(); ++i) {
        TVariantEvent* e = BasicEventOf(f.Arg(i));
        if (!e) {
            f.SetError(BASIC_ERR_INVALID_ARGUMENT);
            return;
        }
        handles.push_back(e->GetHandle());
    }
    const DWORD ms = WaitMs(f, 0);
    DWORD w;
    {
        TBasicWaitState wait(f.GetRunState(), TBasicRunState::Waiting);
        w = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
    }
    if (w < WAIT_OBJECT_0 + handles.size()) f.SetResult(TBasicValue(static_cast<int>(w - WAIT_OBJECT_0)));
}

void GetAbortEvent(TBasicBuiltinFrame& f) {
    TBasicValue v;
    v.SetObject(new TVariantEvent(f.GetRuntime().GetAbortEvent()));
    f.SetResult(std::move(v));
}

void GetStopEvent(TBasicBuiltinFrame& f) {
    TBasicValue v;
    v.SetObject(new TVariantEvent(Engine.m_hStopEvent));
    f.SetResult(std::move(v));
}

void GetScheduledTime(TBasicBuiltinFrame& f) { f.SetResult(TBasicValue(f.GetScheduledTime())); }

void StartTask(TBasicBuiltinFrame& f) {
    f.SetError(0);
    TBasicRuntime& rt = f.GetRuntime();
    const CString name = f.ArgText(0);
    const int c = f.GetCount();
    // Fewer than four arguments make a one-shot task whose offset, interval and start interval are
    // all 0.
    const bool oneShot = c < 4;
    TTimeSpan offset(0), interval(0), startInterval(0);
    if (!oneShot) {
        offset = TTimeSpan(f.Arg(2).GetTimeSpan());
        interval = TTimeSpan(f.Arg(3).GetTimeSpan());
        // Without argument 4, the first run uses the same grid as every later run.
        startInterval = c > 4 ? TTimeSpan(f.Arg(4).GetTimeSpan()) : interval;
    }
    rt.ReapTasks();
    rt.m_TasksLock.LockWrite(INFINITE);
    // Any entry of that name still in the map after ReapTasks gives the already-running error.
    if (rt.m_Tasks.Lookup(name)) {
        f.SetError(BASIC_ERR_TASK_ALREADY_RUNNING);
    } else {
        auto task = std::make_unique<TBasicTask>(rt, name, f.Arg(1), offset, interval, startInterval, oneShot);
        // The pointer is kept because the map takes ownership of task.
        TBasicTask* started = task.get();
        rt.m_Tasks.Add(name, std::move(task));
        started->Start();
    }
    rt.m_TasksLock.UnLockWrite();
}

void StopTask(TBasicBuiltinFrame& f) {
    f.SetError(0);
    TBasicRuntime& rt = f.GetRuntime();
    const CString name = f.ArgText(0);
    // Without a time-out, the wait has no limit.
    const DWORD ms = f.GetCount() > 1 ? WaitMs(f, 1) : INFINITE;
    rt.ReapTasks();
    // The wait happens without the lock: the task's routine may itself be starting, stopping or
    // triggering a task at this moment.
    HANDLE done = nullptr;
    rt.m_TasksLock.LockWrite(INFINITE);
    TBasicTask* task = rt.m_Tasks.Lookup(name);
    if (task) {
        // Under the lock the task only gets its stop event; the wait comes later.
        task->Stop(0);
        // The duplicate stays valid after the lock is released, even if the task is deleted in the
        // meantime.
        done = task->DuplicateDoneEvent();
    }
    rt.m_TasksLock.UnLockWrite();
    if (!task) {
        f.SetError(BASIC_ERR_TASK_NOT_RUNNING);
        return;
    }
    if (done) {
        // A thread that ended is reaped at once, without waiting for it to say so.
        if (WaitForSingleObject(done, ms) == WAIT_OBJECT_0) ::SetEvent(rt.GetTaskEndedEvent());
        CloseHandle(done);
    }
    rt.ReapTasks();
}

void TriggerTask(TBasicBuiltinFrame& f) {
    f.SetError(0);
    TBasicRuntime& rt = f.GetRuntime();
    rt.ReapTasks();
    // A read lock is enough because Trigger leaves the map unchanged.
    rt.m_TasksLock.LockRead();
    if (TBasicTask* task = rt.m_Tasks.Lookup(f.ArgText(0))) task->Trigger();
    else f.SetError(BASIC_ERR_TASK_NOT_RUNNING);
    rt.m_TasksLock.UnLockRead();
}

}  // namespace basictasks
