// The holder of one named board watchdog. It stands on its own (the board library only), so that
// the small programs that link no library of the system (the crash-dump watcher) compile it in.
#pragma once
#include "utils_api.h"
#include "platform/kernel/types.h"

// Holder of a named board watchdog (60 seconds unless given). The watchdog belongs to the board:
// it keeps running after its holder is gone unless stopped.
class UTILS_API THardwareWatchdog {
public:
    static constexpr DWORD PERIOD_MS = 60000;

    explicit THardwareWatchdog(LPCTSTR name, DWORD periodMs = PERIOD_MS);
    THardwareWatchdog(const THardwareWatchdog&) = delete;
    THardwareWatchdog& operator=(const THardwareWatchdog&) = delete;
    // Stops the watchdog and closes the handle.
    virtual ~THardwareWatchdog();

    // Starts it once; answers whether it runs.
    bool Start();
    // Answers whether it is stopped.
    bool Stop();
    // Keeps a started watchdog from expiring; false when it does not run.
    bool Kick();
    // Stops it and lets go of the handle.
    void Close();
    // Lets go of the handle and leaves a started watchdog running on the board.
    void Detach();
    bool IsCreated() const { return m_hWatchdog != nullptr; }

private:
    HANDLE m_hWatchdog = nullptr;
    bool m_bStarted = false;
};
