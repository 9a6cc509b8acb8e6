// The locks every library uses around its shared tables, and the event that fires when the
// station clock is set.
//   TCriticalSection / TCriticalLock   recursive section and its scope holder
//   TSemaphore / TSingleLock           a mutex (named ones exclude across processes) and its holder
//   TLock                              plain reader/writer lock: readers never wait for readers
//   TRWLock                            reader/writer lock with time-outs, per-thread read counts,
//                                      upgrade by the sole reader and re-entry by the writer
//   TRTCChange                         auto-reset event signalled on every clock change
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "utils_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class TCriticalSection {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Lock() { m_cs.lock(); }
    // Enters only when that needs no waiting.
    bool LockTry() { return m_cs.try_lock(); }
    void Unlock() { m_cs.unlock(); }

private:
    std::recursive_mutex m_cs;
};

// Holds a section from construction until Unlock or destruction.
class TCriticalLock {
public:
    explicit TCriticalLock(TCriticalSection& cs) : m_pcs(&cs) { cs.Lock(); }
    ~TCriticalLock() { Unlock(); }
    TCriticalLock(const TCriticalLock&) = delete;
    TCriticalLock& operator=(const TCriticalLock&) = delete;

    void Unlock() {
        if (m_pcs) {
            m_pcs->Unlock();
            m_pcs = nullptr;
        }
    }

private:
    TCriticalSection* m_pcs;
};

// A mutex, despite the name. Two TSemaphore objects of one name exclude each other, also in
// different processes of the station.
class UTILS_API TSemaphore {
public:
    TSemaphore();
    explicit TSemaphore(LPCTSTR name);
    virtual ~TSemaphore();
    TSemaphore(const TSemaphore&) = delete;
    TSemaphore& operator=(const TSemaphore&) = delete;

    // True once the mutex is held (also when its previous holder ended without releasing it).
    bool Lock(DWORD ms = INFINITE);
    bool Unlock();
    HANDLE GetHandle() const { return m_hMutex; }

private:
    HANDLE m_hMutex;
};

class UTILS_API TSingleLock {
public:
    TSingleLock(TSemaphore& sem, bool releaseOnDestruction) : m_sem(sem), m_bRelease(releaseOnDestruction) {}
    virtual ~TSingleLock();
    TSingleLock(const TSingleLock&) = delete;
    TSingleLock& operator=(const TSingleLock&) = delete;

    bool Lock(DWORD ms = INFINITE);
    bool Unlock();
    bool IsLocked() const { return m_bHeld; }

private:
    TSemaphore& m_sem;
    bool m_bRelease;
    bool m_bHeld = false;
};

// Readers never wait for other readers; a writer holds the section for the whole write, and
// waits for the last reader through the no-readers event.
class UTILS_API TLock {
public:
    TLock();
    ~TLock();
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

    void LockRead();
    void UnLockRead();
    bool LockWrite(DWORD ms);
    void UnLockWrite();

private:
    HANDLE m_hNoReaders;
    LONG m_nReaders = 0;
    TCriticalSection m_cs;
};

// Reader/writer lock of the shared tables (setup, tag list, device and port tables). A thread
// may hold any mix of read and write locks and must release each as often as it took it. The
// only reader may take the write lock (upgrade); the writer may read and write again.
class UTILS_API TRWLock {
public:
    TRWLock();
    virtual ~TRWLock();
    TRWLock(const TRWLock&) = delete;
    TRWLock& operator=(const TRWLock&) = delete;

    bool LockRead(DWORD ms = INFINITE);
    void UnlockRead();
    bool LockWrite(DWORD ms = INFINITE);
    void UnlockWrite();

private:
    HANDLE m_hReadersLeaving;
    DWORD m_dwSoleReader = 0;
    TSemaphore m_writer;
    TCriticalSection m_cs;
    std::unordered_map<DWORD, int> m_readers;  // thread id -> read locks held (>= 1)
};

// Auto-reset event set on every change of the station clock; each change (or Trigger) releases
// one wait. Threads that wait for a time include it in their wait and re-plan when it fires.
class UTILS_API TRTCChange {
public:
    TRTCChange();
    ~TRTCChange();
    TRTCChange(const TRTCChange&) = delete;
    TRTCChange& operator=(const TRTCChange&) = delete;

    HANDLE GetHandle() const { return m_hEvent; }
    // For a clock change the program made itself.
    void Trigger();
    const CString& GetName() const { return m_name; }

private:
    HANDLE m_hEvent = nullptr;
    CString m_name;
    CString* m_pPath = nullptr;
    static std::atomic<uint64_t> m_iCounter;
};
