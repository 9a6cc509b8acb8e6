// The setup's write lock held by another thread (the lock belongs to a thread) for as long as
// the holder lives.
#pragma once
#include <thread>

#include "platform/kernel/sync.h"
#include "setup/setup.h"
#include "testsupport/vclockrun.h"

class TSetupLockHolder {
public:
    TSetupLockHolder()
        : m_hHeld(CreateEvent(nullptr, TRUE, FALSE, nullptr)), m_hRelease(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {
        m_Thread = std::thread([this] {
            ::Setup.LockWrite(INFINITE);
            SetEvent(m_hHeld);
            WaitForSingleObject(m_hRelease, INFINITE);
            ::Setup.UnlockWrite();
        });
        testsupport::RunUntil([this] { return WaitForSingleObject(m_hHeld, 0) == WAIT_OBJECT_0; });
    }
    ~TSetupLockHolder() {
        SetEvent(m_hRelease);
        m_Thread.join();
        CloseHandle(m_hHeld);
        CloseHandle(m_hRelease);
    }
    TSetupLockHolder(const TSetupLockHolder&) = delete;
    TSetupLockHolder& operator=(const TSetupLockHolder&) = delete;

private:
    HANDLE m_hHeld;
    HANDLE m_hRelease;
    std::thread m_Thread;
};
