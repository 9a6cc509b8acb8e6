// The base of the system's worker threads. A derived class overrides ThreadLoop, which runs on
// a thread of its own after Run, watches the stop event and returns when it is signalled.
// Its owner stops it (Stop) before deleting it, or the derived class stops it in its own
// destructor: the base's destructor comes too late, once the derived members are gone.
#pragma once
#include <atomic>

#include "utils_api.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/types.h"

class UTILS_API TThread {
public:
    explicit TThread(int unused = 0);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the loop on a new thread at normal priority; false when no thread could be made
    // (the object is then done).
    bool Run();
    // Asks the loop to end and waits until its thread is finished with the object. Never from
    // inside the object's own ThreadLoop.
    bool Stop();
    bool IsDone() const { return m_bDone.load(std::memory_order_acquire); }

protected:
    virtual void ThreadLoop() {}

    // Manual reset; set by Stop, reset by Run. Made when first used: a loop that never looks at
    // it, stopped by other means (a connection by its socket's close), needs none.
    platform::LazyEvent m_hStopEvent;
    bool m_bAutoDelete = false;  // the object deletes itself when its loop ends
    std::atomic<bool> m_bDone{true};

private:
    static DWORD BootStrap(void* param);

    // Set when the loop has returned; made only by a Stop that has to wait for that.
    platform::LazyEvent m_DoneEvent;
    std::atomic<bool> m_bLoopEnded{true};
};
