// TBasicTask: a Basic task, a public FUNCTION (or, when there is none of that name, a public
// SUB) that runs on a thread of its own on a time grid, once, or when triggered. The runtime's
// tasks map holds them by the routine's name.
//
// The task's thread shares the task's state with the map: deleting the task waits up to 60 s
// for the thread, and a thread that is still running after that keeps the state alive until it
// ends.
#pragma once
#include <atomic>
#include <memory>

#include "basic_api.h"
#include "base/values/ttime.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"

class TBasicRuntime;
class TBasicValue;

class BASIC_API TBasicTask {
public:
    // The argument goes into element 1 of the call's array; one-shot: runs once, at once.
    TBasicTask(TBasicRuntime& runtime, const CString& name, const TBasicValue& argument, const TTimeSpan& offset,
               const TTimeSpan& interval, const TTimeSpan& startInterval, bool oneShot);
    TBasicTask(const TBasicTask&) = delete;
    TBasicTask& operator=(const TBasicTask&) = delete;
    // Stop with 60000 ms; a thread that has not ended by then is reported and left to end.
    virtual ~TBasicTask();

    // Starts the task's thread (priority 3); false when it could not be made.
    bool Start();
    // True while the task's thread runs.
    virtual bool IsRunning() const;
    bool HasEnded() const { return !IsRunning(); }
    // A run now (the trigger event).
    void Trigger();
    // Sets the task's stop event and waits up to ms for its thread to end (0: does not wait,
    // INFINITE: without limit); true when it ended.
    virtual bool Stop(DWORD ms);
    // A second handle to the event that is set once the thread has ended, for a caller that
    // waits without holding the task; the caller closes it. Null for a stand-in.
    HANDLE DuplicateDoneEvent() const;

    // What the status report shows: read without a lock, for display only.
    virtual CString GetName() const;
    virtual TTimeSpan GetInterval() const;
    virtual TTime GetNextRun() const;
    // Its routine is running; the running call was started by the trigger.
    virtual bool IsCalling() const;
    virtual bool IsTriggered() const;

    // The wait of the task loop (a test replaces it to wake a task early).
    using WaitFn = DWORD (*)(DWORD count, const HANDLE* handles, DWORD ms);
    static void SetWaitFunction(WaitFn wait);

    struct TState;

protected:
    // For stand-ins that answer the status themselves.
    TBasicTask() = default;

private:
    std::shared_ptr<TState> m_pState;
};
