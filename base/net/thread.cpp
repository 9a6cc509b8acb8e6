#include "base/net/thread.h"

#include <thread>

#include "platform/kernel/sync.h"

TThread::TThread(int)
    : m_hStopEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)), m_hDoneEvent(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {}

TThread::~TThread() {
    Stop();
    CloseHandle(m_hStopEvent);
    CloseHandle(m_hDoneEvent);
}

bool TThread::Run() {
    m_bDone.store(false, std::memory_order_release);
    ResetEvent(m_hStopEvent);
    ResetEvent(m_hDoneEvent);
    HANDLE h = StartWorkerThread(&TThread::BootStrap, this, THREAD_PRIORITY_NORMAL);
    if (!h) {
        SetEvent(m_hDoneEvent);
        m_bDone.store(true, std::memory_order_release);
        return false;
    }
    CloseHandle(h);  // the done event and flag tell the end
    return true;
}

DWORD TThread::BootStrap(void* param) {
    auto* self = static_cast<TThread*>(param);
    self->ThreadLoop();
    SetEvent(self->m_hDoneEvent);
    const bool autoDelete = self->m_bAutoDelete;
    // After this store the owner may destroy the object: it is not touched again.
    self->m_bDone.store(true, std::memory_order_release);
    if (autoDelete) delete self;
    return 0;
}

bool TThread::Stop() {
    if (IsDone()) return true;
    SetEvent(m_hStopEvent);
    WaitForSingleObject(m_hDoneEvent, INFINITE);
    // The loop's thread sets the flag right after the event. A timed sleep here would stand
    // still under a virtual clock that nobody advances, so the wait only yields.
    while (!IsDone()) std::this_thread::yield();
    return true;
}
