// Threads started by the platform: suspended start, recorded priorities, a handle that is
// signalled at the end, and the per-thread pseudo-random generator.
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
    bool tidWanted = false;  // the starter waits for the id: the new thread tells it

    // The start gate of a suspended thread.
    std::mutex gateLock;
    DWORD suspendCount = 0;
    std::shared_ptr<EventObject> gate;

private:
    std::atomic<bool> ended_{false};
};

// Platform threads on their way out: their function has returned, and the C library has not yet
// run their thread-local destructors and released its records of them. A thread-specific key's
// destructor runs only after those (as the thread ends), so that is where a thread stops counting.
struct Departures {
    std::mutex m;
    std::condition_variable gone;
    int leaving = 0;
    pthread_key_t key;
    Departures() {
        pthread_key_create(&key, [](void*) {
            Departures& d = Get();
            std::lock_guard<std::mutex> l(d.m);
            --d.leaving;
            d.gone.notify_all();
        });
    }
    static Departures& Get() {
        // Never destroyed: threads may leave after the static objects went.
        static Departures* d = new Departures;
        return *d;
    }
    // The calling thread's function has returned.
    void Leaving() {
        {
            std::lock_guard<std::mutex> l(m);
            ++leaving;
        }
        pthread_setspecific(key, this);
    }
};

// The calling thread's object: a platform thread's is held by its start for as long as it runs
// (a plain pointer: nothing to register for the thread's end); the others' is made on demand.
thread_local ThreadObject* t_platformSelf = nullptr;
thread_local std::shared_ptr<ThreadObject> t_self;

std::shared_ptr<ThreadObject> Self() {
    if (t_platformSelf) return std::static_pointer_cast<ThreadObject>(t_platformSelf->shared_from_this());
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

namespace {

// Starts the thread of the object; false when no thread could be made.
bool Launch(const std::shared_ptr<ThreadObject>& obj, LPTHREAD_START_ROUTINE start, LPVOID param) {
    PlatformThreadStarted();
    Departures& departures = Departures::Get();
    try {
        std::thread([obj, start, param, &departures] {
            MarkPlatformThread();
            t_platformSelf = obj.get();
            if (obj->tidWanted) {
                obj->tid.store(GetCurrentThreadId());
                obj->tid.notify_all();
            }
            if (obj->gate) {
                Waitable* g = obj->gate.get();
                WaitForObjects(&g, 1, kNoDeadline);
            }
            DWORD code = start(param);
            AbandonOwnedMutexes();
            // Counted before the handle is signalled: whoever saw it signalled and waits for the
            // threads on their way out waits for this one too.
            departures.Leaving();
            obj->Finish(code);
            t_platformSelf = nullptr;
            PlatformThreadEnded();
        }).detach();
    } catch (...) {
        PlatformThreadEnded();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

std::shared_ptr<ThreadObject> NewThreadObject(int priority) {
    auto obj = std::make_shared<ThreadObject>();
    obj->priority.store(priority);
    return obj;
}

// A thread with its priority recorded before it runs. The caller goes on at once unless it asks
// for the thread's id, which only the new thread can tell.
HANDLE StartThread(LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags, LPDWORD threadId, int priority) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = NewThreadObject(priority);
    if (flags & CREATE_SUSPENDED) {
        obj->suspendCount = 1;
        obj->gate = std::make_shared<EventObject>(true, false);
    }
    obj->tidWanted = threadId != nullptr;
    HANDLE h = InsertHandle(obj);
    if (!Launch(obj, start, param)) {
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId) {
        obj->tid.wait(0);
        *threadId = obj->tid.load();
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

bool ValidPriority(int priority) {
    if (priority >= THREAD_PRIORITY_TIME_CRITICAL && priority <= THREAD_PRIORITY_IDLE) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD threadId) {
    return StartThread(start, param, flags, threadId, THREAD_PRIORITY_NORMAL);
}

bool WaitEndedThreadsGone(DWORD ms) {
    Departures& d = Departures::Get();
    std::unique_lock<std::mutex> l(d.m);
    return d.gone.wait_for(l, std::chrono::milliseconds(ms), [&] { return d.leaving == 0; });
}

HANDLE StartWorkerThread(LPTHREAD_START_ROUTINE start, LPVOID param, int priority, DWORD flags,
                         LPDWORD threadId) {
    if (!ValidPriority(priority)) return nullptr;
    // The priority is in place before the thread runs, and the caller does not wait for the
    // thread to come to its start.
    return StartThread(start, param, flags, threadId, priority);
}

bool StartWorkerThreadDetached(LPTHREAD_START_ROUTINE start, LPVOID param, int priority) {
    if (!ValidPriority(priority)) return false;
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!Launch(NewThreadObject(priority), start, param)) return false;
    SetLastError(ERROR_SUCCESS);
    return true;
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

uint32_t PlatformRandom32() {
    uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;  // no random source (never on a kernel this runs on)
        }
    }
    return value;
}
