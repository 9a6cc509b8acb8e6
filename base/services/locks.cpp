#include "base/services/locks.h"

#include <unistd.h>

#include "base/services/report.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/notify.h"
#include "platform/kernel/sync.h"

// ---- TSemaphore ----

TSemaphore::TSemaphore() : m_hMutex(CreateMutex(nullptr, FALSE, nullptr)) {}

TSemaphore::TSemaphore(LPCTSTR name) : m_hMutex(CreateMutex(nullptr, FALSE, name)) {}

TSemaphore::~TSemaphore() {
    if (m_hMutex) CloseHandle(m_hMutex);
}

bool TSemaphore::Lock(DWORD ms) {
    if (!m_hMutex) return false;
    const DWORD r = WaitForSingleObject(m_hMutex, ms);
    // A mutex left behind by a thread that ended is ours now: answering false would leave it
    // held by a caller that believes it is not.
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0;
}

bool TSemaphore::Unlock() { return m_hMutex && ReleaseMutex(m_hMutex); }

// ---- TSingleLock ----

TSingleLock::~TSingleLock() {
    if (m_bRelease && m_bHeld) m_sem.Unlock();
}

bool TSingleLock::Lock(DWORD ms) {
    if (!m_sem.Lock(ms)) return false;
    m_bHeld = true;
    return true;
}

bool TSingleLock::Unlock() {
    const bool ok = m_sem.Unlock();
    m_bHeld = false;
    return ok;
}

// ---- TLock ----

TLock::TLock() : m_hNoReaders(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {}

TLock::~TLock() {
    if (m_hNoReaders) CloseHandle(m_hNoReaders);
}

void TLock::LockRead() {
    m_cs.Lock();
    if (m_nReaders == 0) ResetEvent(m_hNoReaders);
    ++m_nReaders;
    m_cs.Unlock();
}

void TLock::UnLockRead() {
    m_cs.Lock();
    if (m_nReaders-- == 1) SetEvent(m_hNoReaders);
    m_cs.Unlock();
}

bool TLock::LockWrite(DWORD ms) {
    for (;;) {
        if (WaitForSingleObject(m_hNoReaders, ms) != WAIT_OBJECT_0) return false;
        m_cs.Lock();
        if (m_nReaders == 0) return true;  // the held section is the write lock
        m_cs.Unlock();
    }
}

void TLock::UnLockWrite() { m_cs.Unlock(); }

// ---- TRWLock ----

// The readers-leaving event is only ever pulsed. It starts not signalled: a signalled start
// would let a writer that meets readers before the first release spin without waiting.
TRWLock::TRWLock() : m_hReadersLeaving(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

TRWLock::~TRWLock() {
    if (m_hReadersLeaving) CloseHandle(m_hReadersLeaving);
    m_cs.Lock();
    m_readers.clear();
    m_cs.Unlock();
}

bool TRWLock::LockRead(DWORD ms) {
    if (!m_writer.Lock(ms)) return false;
    m_cs.Lock();
    ++m_readers[GetCurrentThreadId()];
    m_dwSoleReader = m_readers.size() == 1 ? m_readers.begin()->first : 0;
    m_cs.Unlock();
    m_writer.Unlock();
    return true;
}

void TRWLock::UnlockRead() {
    m_cs.Lock();
    auto it = m_readers.find(GetCurrentThreadId());
    if (it == m_readers.end()) {
        Report.Debug(L"UnlockRead() while no read lock active!");
        m_cs.Unlock();
        return;
    }
    if (--it->second == 0) m_readers.erase(it);
    if (m_readers.size() == 1) {
        m_dwSoleReader = m_readers.begin()->first;
        PulseEvent(m_hReadersLeaving);
    } else if (m_readers.empty()) {
        m_dwSoleReader = 0;
        PulseEvent(m_hReadersLeaving);
    } else {
        m_dwSoleReader = 0;
    }
    m_cs.Unlock();
}

bool TRWLock::LockWrite(DWORD ms) {
    // No clock for a wait without end: a lock taken while the library unloads from a program
    // that has no station must not make one.
    const DWORD start = ms == INFINITE ? 0 : GetTickCount();
    const DWORD me = GetCurrentThreadId();
    DWORD remaining = ms;
    auto recompute = [&] {
        if (ms == INFINITE) return;
        const DWORD elapsed = GetTickCount() - start;
        remaining = elapsed >= ms ? 0 : ms - elapsed;
    };
    for (;;) {
        if (m_writer.Lock(remaining)) {
            m_cs.Lock();
            const bool alone = m_readers.empty() || (m_readers.size() == 1 && m_readers.begin()->first == me);
            m_cs.Unlock();
            if (alone) return true;  // the held mutex is the write lock
            m_writer.Unlock();
        }
        recompute();
        if (WaitForSingleObject(m_hReadersLeaving, remaining < 100 ? remaining : 100) == WAIT_FAILED) return false;
        recompute();
        if (remaining == 0) return false;
    }
}

void TRWLock::UnlockWrite() {
    if (!m_writer.Unlock()) Report.Debug(L"UnlockWrite() of unowned semaphore!");
}

// ---- TRTCChange ----

std::atomic<uint64_t> TRTCChange::m_iCounter{0};

TRTCChange::TRTCChange() {
    Report.Debug(L"Initializing RTC change event.");
    // The count's high half is the process id: named events are shared by every program of the
    // station, and two programs' "RTCChangeEvent01" would be one auto-reset event that a clock
    // change sets once, waking only one of them.
    const uint64_t n = (static_cast<uint64_t>(static_cast<uint32_t>(::getpid())) << 32) | ++m_iCounter;
    m_name.Format(L"RTCChangeEvent%u%u", static_cast<DWORD>(n >> 32), static_cast<DWORD>(n));
    m_hEvent = CreateEvent(nullptr, FALSE, FALSE, m_name);
    if (!m_hEvent) {
        Report.Warning(L"Failed creating RTC change event.");
        return;
    }
    m_pPath = new CString(CString(L"\\\\.\\Notifications\\NamedEvents\\") + m_name);
    if (!CeRunAppAtEvent(*m_pPath, NOTIFICATION_EVENT_TIME_CHANGE)) Report.Warning(L"Failed installing RTC change event.");
}

TRTCChange::~TRTCChange() {
    if (m_hEvent) {
        CeRunAppAtEvent(*m_pPath, NOTIFICATION_EVENT_NONE);
        CloseHandle(m_hEvent);
    }
    delete m_pPath;
}

void TRTCChange::Trigger() {
    if (m_hEvent) SetEvent(m_hEvent);
}
