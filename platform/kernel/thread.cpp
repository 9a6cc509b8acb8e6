// Threads started by the platform: suspended start, recorded priorities, a handle that is
// signalled at the end, and the per-thread pseudo-random generator.
#include <thread>

#include "platform/text/errors.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/internal/waitable.h"

namespace platform {
namespace {

class ThreadObject : public Waitable {
public:
    Acquire TryAcquire(WaitSlot&) override {
        if (IsClosed()) return Acquire::Failed;
        return ended_.load(std::memory_order_acquire) ? Acquire::Signalled : Acquire::NotReady;
    }

    void Finish(DWORD code) {
        std::lock_guard<std::mutex> l(lock_);
        exitCode.store(code);
        ended_.store(true, std::memory_order_release);
        WakeWaitersLocked();
    }

    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
    std::atomic<DWORD> tid{0};

    // The start gate of a suspended thread.
    std::mutex gateLock;
    DWORD suspendCount = 0;
    std::shared_ptr<EventObject> gate;

private:
    std::atomic<bool> ended_{false};
};

// The calling thread's object: set for platform threads, made on demand for the others.
thread_local std::shared_ptr<ThreadObject> t_self;

std::shared_ptr<ThreadObject> Self() {
    if (!t_self) {
        t_self = std::make_shared<ThreadObject>();
        t_self->tid.store(GetCurrentThreadId());
    }
    return t_self;
}

std::shared_ptr<ThreadObject> ThreadOf(HANDLE h) {
    if (h == GetCurrentThread()) return Self();
    return LookupHandleAs<ThreadObject>(h);
}

thread_local uint32_t t_randSeed = 1;

}  // namespace

std::shared_ptr<KernelObject> CurrentThreadObject() { return Self(); }

}  // namespace platform

using namespace platform;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<ThreadObject>();
    if (flags & CREATE_SUSPENDED) {
        obj->suspendCount = 1;
        obj->gate = std::make_shared<EventObject>(true, false);
    }
    HANDLE h = InsertHandle(obj);
    PlatformThreadStarted();
    try {
        std::thread([obj, start, param] {
            MarkPlatformThread();
            t_self = obj;
            obj->tid.store(GetCurrentThreadId());
            obj->tid.notify_all();
            if (obj->gate) {
                Waitable* g = obj->gate.get();
                WaitForObjects(&g, 1, kNoDeadline);
            }
            DWORD code = start(param);
            AbandonOwnedMutexes();
            obj->Finish(code);
            t_self.reset();
            PlatformThreadEnded();
        }).detach();
    } catch (...) {
        PlatformThreadEnded();
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    obj->tid.wait(0);
    if (threadId) *threadId = obj->tid.load();
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE StartWorkerThread(LPTHREAD_START_ROUTINE start, LPVOID param, int priority, DWORD flags,
                         LPDWORD threadId) {
    if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Started suspended so that the priority is in place before the thread runs.
    HANDLE h = CreateThread(nullptr, 0, start, param, flags | CREATE_SUSPENDED, threadId);
    if (!h) return nullptr;
    SetThreadPriority(h, priority);
    if (!(flags & CREATE_SUSPENDED)) ResumeThread(h);
    return h;
}

DWORD ResumeThread(HANDLE h) {
    auto t = ThreadOf(h);
    if (!t) return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> l(t->gateLock);
    DWORD previous = t->suspendCount;
    if (previous > 0 && --t->suspendCount == 0) t->gate->Set();
    return previous;
}

BOOL SetThreadPriority(HANDLE h, int priority) {
    if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto t = ThreadOf(h);
    if (!t) return FALSE;
    t->priority.store(priority);
    return TRUE;
}

int GetThreadPriority(HANDLE h) {
    auto t = ThreadOf(h);
    return t ? t->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
    auto t = ThreadOf(h);
    if (!t) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = t->exitCode.load();
    return TRUE;
}

int PlatformRand() {
    t_randSeed = t_randSeed * 214013u + 2531011u;
    return static_cast<int>((t_randSeed >> 16) & 0x7FFF);
}

void PlatformSrand(unsigned int seed) { t_randSeed = seed; }
