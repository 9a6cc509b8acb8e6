#include "base/net/thread.h"

#include <thread>

#include "platform/kernel/sync.h"

TThread::TThread(int) {}

TThread::~TThread() { Stop(); }

bool TThread::Run() {
    m_bDone.store(false, std::memory_order_release);
    m_bLoopEnded.store(false);
    m_hStopEvent.Reset();
    m_DoneEvent.Reset();
    // The done event and flag tell the end: the thread needs no handle.
    if (!StartWorkerThreadDetached(&TThread::BootStrap, this, THREAD_PRIORITY_NORMAL)) {
        m_bLoopEnded.store(true);
        if (HANDLE done = m_DoneEvent.made()) SetEvent(done);
        m_bDone.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

DWORD TThread::BootStrap(void* param) {
    auto* self = static_cast<TThread*>(param);
    self->ThreadLoop();
    // The end is marked before the event is looked for, and Stop makes the event before it
    // looks at the mark: one of the two sees the other, so a Stop never waits for an event
    // that nobody sets.
    self->m_bLoopEnded.store(true);
    if (HANDLE done = self->m_DoneEvent.made()) SetEvent(done);
    const bool autoDelete = self->m_bAutoDelete;
    // After this store the owner may destroy the object: it is not touched again.
    self->m_bDone.store(true, std::memory_order_release);
    if (autoDelete) delete self;
    return 0;
}

bool TThread::Stop() {
    if (IsDone()) return true;
    // A loop that has returned needs neither the request nor the wait (its thread is on its
    // last steps: a connection thread deleted as soon as it has finished serving).
    if (!m_bLoopEnded.load()) {
        SetEvent(m_hStopEvent);
        HANDLE done = m_DoneEvent.get();
        if (!m_bLoopEnded.load()) WaitForSingleObject(done, INFINITE);
    }
    // The loop's thread sets the flag right after the event. A timed sleep here would stand
    // still under a virtual clock that nobody advances, so the wait only yields.
    while (!IsDone()) std::this_thread::yield();
    return true;
}
