// The thread of a satellite messenger: started once (never a second beside a running one),
// stopped by its stop event and waited for without a time limit.
#pragma once
#include <functional>

#include "base/services/locks.h"
#include "corvane_api.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"

class CORVANE_API TMessengerThread {
public:
    TMessengerThread();
    // Stops a running thread and waits for it.
    ~TMessengerThread();
    TMessengerThread(const TMessengerThread&) = delete;
    TMessengerThread& operator=(const TMessengerThread&) = delete;

    // False when a thread is already held or cannot be created; otherwise resets the stop event
    // and runs body on a new worker thread of priority 3.
    bool Start(std::function<void()> body);
    // False when no thread runs; otherwise sets the stop event, waits for the thread and lets
    // its handle go.
    bool Stop();
    bool IsRunning();
    // Manual reset, signalled while no thread runs.
    HANDLE GetStopEvent() const { return m_hStopEvent.get(); }

private:
    static DWORD ThreadProc(LPVOID param);

    platform::UniqueHandle m_hStopEvent;
    platform::UniqueHandle m_hThread;
    std::function<void()> m_Body;
    TSemaphore m_ThreadLock;  // a platform mutex: its holder waits for the thread
};
