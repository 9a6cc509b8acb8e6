// The wait machinery: per-thread wake descriptors, waiter lists, the one wait loop behind every
// wait and sleep of the platform, and the virtual clock that can drive them all.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/text/errors.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/internal/waitable.h"

namespace platform {
namespace {

std::atomic<uint64_t> g_forkGeneration{0};
std::atomic<uint64_t> g_pollCount{0};
std::atomic<bool> g_timeUsed{false};

int64_t HostNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The virtual clock, and the bookkeeping of blocked waits that RunFor needs.
struct VClock {
    std::mutex m;
    std::condition_variable changed;  // a waiter went to sleep or a platform thread ended
    std::atomic<bool> enabled{false};
    std::atomic<int64_t> mono{0};
    std::atomic<int64_t> realMinusMono{0};
    std::vector<Waiter*> waiters;
    int livePlatformThreads = 0;

    void WakeDueLocked() {
        int64_t now = mono.load();
        for (Waiter* w : waiters)
            if (w->deadline <= now && w->wakeFd >= 0) {
                uint64_t one = 1;
                (void)!::write(w->wakeFd, &one, sizeof one);
            }
    }

    // Every platform thread is blocked in a platform wait, and nothing they wait for is ready.
    bool QuiescentLocked(bool callerIsPlatform) {
        int sleepingPlatform = 0;
        for (Waiter* w : waiters) {
            if (!w->sleeping) {
                if (w->platformThread) return false;
                continue;
            }
            if (w->sectionOwner) {
                // Blocked on a critical section: settled while some thread holds it.
                if (w->sectionOwner->load() == 0) return false;
                if (w->platformThread) ++sleepingPlatform;
                continue;
            }
            if (!w->polled.empty() && ::poll(w->polled.data(), w->polled.size(), 0) > 0) return false;
            if (w->platformThread) ++sleepingPlatform;
        }
        return sleepingPlatform >= livePlatformThreads - (callerIsPlatform ? 1 : 0);
    }
};

VClock& Clock() {
    static VClock* c = new VClock;  // never destroyed: waits may run while the process exits
    return *c;
}

thread_local bool t_platformThread = false;

struct ThreadWake {
    platform::UniqueFd fd;
    uint64_t gen = 0;
    ~ThreadWake() {
        // A descriptor of an earlier generation is left alone: its number may be another's now.
        if (gen != g_forkGeneration.load()) (void)fd.release();
    }
};
thread_local ThreadWake t_wake;

struct OwnedList {
    std::vector<std::pair<const OwnedMutex*, std::weak_ptr<OwnedMutex>>> items;
    ~OwnedList() { AbandonOwnedMutexes(); }
};
thread_local OwnedList t_owned;
// The list was used: a thread that never owned a mutex does not touch it (and registers nothing
// for its end).
thread_local bool t_ownedUsed = false;

struct ThreadIdCache {
    DWORD tid = 0;
    uint64_t gen = 0;
};
thread_local ThreadIdCache t_tid;

void DrainWake(int fd) {
    uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
}

// The clock's lock is held across a fork (every use of the clock, its signals included, is under
// it): the child finds the clock as one moment left it, and takes it over from there; its
// waiters, the parent's other threads, are not there.
void ForkPrepare() { Clock().m.lock(); }

void ForkParent() { Clock().m.unlock(); }

void ForkChild() {
    g_forkGeneration.fetch_add(1);
    VClock& c = Clock();
    new (&c.changed) std::condition_variable;
    c.waiters.clear();
    c.livePlatformThreads = 0;
    c.m.unlock();
}

[[maybe_unused]] const bool g_atfork = [] {
    pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    return true;
}();

DWORD ResultOf(Acquire a, DWORD i) {
    switch (a) {
        case Acquire::Signalled: return WAIT_OBJECT_0 + i;
        case Acquire::Abandoned: return WAIT_ABANDONED_0 + i;
        case Acquire::Failed: SetLastError(ERROR_INVALID_HANDLE); return WAIT_FAILED;
        default: return WAIT_TIMEOUT;
    }
}

// The host lets a sleep of some length end late by its timer slack: a thousandth of the
// sleep (a two-hundredth for a thread of lowered priority), at most 100 ms, at least the
// thread's slack (50 µs). A long sleep therefore stops a hundredth short, at most 100 ms, and
// the wait loop sleeps again for the rest: each sleep's lateness is then covered by the part
// left out, and the last, short one ends within microseconds of the deadline. A wait of a
// second wakes three times, an hour's four; nothing spins.
int64_t HostSlackAllowance(int64_t left) {
    constexpr int64_t kShort = 1000000;     // 1 ms: slept whole
    constexpr int64_t kMost = 100000000;    // the host's largest slack
    return left <= kShort ? 0 : std::min(left / 100, kMost);
}

// One poll on the host's clock, until the deadline at the latest.
int HostPoll(pollfd* fds, nfds_t n, int64_t deadline) {
    timespec ts{};
    timespec* pts = nullptr;
    if (deadline != kNoDeadline) {
        int64_t left = std::max<int64_t>(0, deadline - MonotonicNs());
        left -= HostSlackAllowance(left);
        ts.tv_sec = left / 1000000000;
        ts.tv_nsec = left % 1000000000;
        pts = &ts;
    }
    return ::ppoll(fds, n, pts, nullptr);
}

// One blocking poll of a registered waiter: the wake descriptor first, then the objects' own.
void PollOnce(Waiter& w, std::vector<pollfd>& fds, int64_t deadline) {
    g_pollCount.fetch_add(1, std::memory_order_relaxed);
    VClock& c = Clock();
    if (c.enabled.load()) {
        {
            std::lock_guard<std::mutex> l(c.m);
            w.polled = fds;
            w.sleeping = true;
            c.changed.notify_all();
        }
        ::ppoll(fds.data(), fds.size(), nullptr, nullptr);
        std::lock_guard<std::mutex> l(c.m);
        w.sleeping = false;
    } else {
        HostPoll(fds.data(), fds.size(), deadline);
    }
    if (fds[0].revents & POLLIN) DrainWake(fds[0].fd);
}

void RegisterClock(Waiter& w) {
    VClock& c = Clock();
    if (!c.enabled.load()) return;
    std::lock_guard<std::mutex> l(c.m);
    c.waiters.push_back(&w);
}

void UnregisterClock(Waiter& w) {
    VClock& c = Clock();
    if (!c.enabled.load()) return;
    std::lock_guard<std::mutex> l(c.m);
    c.waiters.erase(std::remove(c.waiters.begin(), c.waiters.end(), &w), c.waiters.end());
}

}  // namespace

int64_t MonotonicNs() {
    VClock& c = Clock();
    if (c.enabled.load(std::memory_order_acquire)) return c.mono.load(std::memory_order_acquire);
    return HostNs(CLOCK_MONOTONIC);
}

int64_t HostRealtimeNs() {
    VClock& c = Clock();
    if (c.enabled.load(std::memory_order_acquire))
        return c.mono.load(std::memory_order_acquire) + c.realMinusMono.load(std::memory_order_relaxed);
    return HostNs(CLOCK_REALTIME);
}

int64_t DeadlineAfterMs(DWORD ms) {
    if (ms == INFINITE) return kNoDeadline;
    if (ms == 0) return kImmediate;
    return MonotonicNs() + int64_t(ms) * 1000000;
}

int ThreadWakeFd() {
    uint64_t gen = g_forkGeneration.load();
    if (!t_wake.fd || t_wake.gen != gen) {
        // Inherited from the parent: ours is our own.
        t_wake.fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        t_wake.gen = gen;
    }
    return t_wake.fd.get();
}

void Waitable::AddWaiter(Waiter* w, WaitSlot& slot) {
    std::lock_guard<std::mutex> l(lock_);
    // The same object may stand twice in one wait: one entry serves both.
    if (std::find(waiters_.begin(), waiters_.end(), w) == waiters_.end()) waiters_.push_back(w);
    slot.registered = true;
    OnWaiterAdded(slot);
}

void Waitable::RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> l(lock_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

void Waitable::WakeWaitersLocked() {
    for (Waiter* w : waiters_) {
        uint64_t one = 1;
        (void)!::write(w->wakeFd, &one, sizeof one);
    }
}

void Waitable::OnLastHandleClosed() {
    std::lock_guard<std::mutex> l(lock_);
    closed_.store(true, std::memory_order_release);
    WakeWaitersLocked();
}

DWORD WaitForObjects(Waitable* const* objects, DWORD n, int64_t deadline) {
    constexpr DWORD kLocal = 8;
    WaitSlot local[kLocal];
    std::vector<WaitSlot> heap;
    WaitSlot* slots = local;
    if (n > kLocal) {
        heap.resize(n);
        slots = heap.data();
    }
    // The first look takes nothing but locks: a zero-time wait makes no system call.
    for (DWORD i = 0; i < n; ++i) {
        Acquire a = objects[i]->TryAcquire(slots[i]);
        if (a != Acquire::NotReady) return ResultOf(a, i);
    }
    if (deadline == kImmediate) return WAIT_TIMEOUT;
    g_timeUsed.store(true);

    Waiter w;
    w.wakeFd = ThreadWakeFd();
    if (w.wakeFd < 0) {
        SetLastErrorFromErrno(errno);
        return WAIT_FAILED;
    }
    w.deadline = deadline;
    w.platformThread = t_platformThread;
    for (DWORD i = 0; i < n; ++i) objects[i]->AddWaiter(&w, slots[i]);
    RegisterClock(w);

    std::vector<pollfd> fds;
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        bool done = false;
        for (DWORD i = 0; i < n && !done; ++i) {
            Acquire a = objects[i]->TryAcquire(slots[i]);
            if (a != Acquire::NotReady) {
                result = ResultOf(a, i);
                done = true;
            }
        }
        if (done) break;
        if (deadline != kNoDeadline && MonotonicNs() >= deadline) {
            result = WAIT_TIMEOUT;
            break;
        }
        fds.clear();
        fds.push_back({w.wakeFd, POLLIN, 0});
        for (DWORD i = 0; i < n; ++i) {
            int fd = objects[i]->PollFd();
            if (fd >= 0) fds.push_back({fd, objects[i]->PollEvents(), 0});
        }
        PollOnce(w, fds, deadline);
    }

    UnregisterClock(w);
    for (DWORD i = 0; i < n; ++i) objects[i]->RemoveWaiter(&w);
    return result;
}

int PollUntil(pollfd* user, nfds_t n, int64_t deadline) {
    for (nfds_t i = 0; i < n; ++i) user[i].revents = 0;
    if (deadline == kImmediate) {
        int r = ::poll(user, n, 0);
        if (r < 0) SetLastErrorFromErrno(errno);
        return r;
    }
    g_timeUsed.store(true);
    if (!Clock().enabled.load()) {
        // On the host's clock nothing but the descriptors themselves ends the wait early: they
        // are polled as they stand, without the thread's wake descriptor or a copy.
        for (;;) {
            g_pollCount.fetch_add(1, std::memory_order_relaxed);
            const int r = HostPoll(user, n, deadline);
            if (r > 0) return r;
            for (nfds_t i = 0; i < n; ++i) user[i].revents = 0;
            if (deadline != kNoDeadline && MonotonicNs() >= deadline) return 0;
        }
    }
    Waiter w;
    w.wakeFd = ThreadWakeFd();
    w.deadline = deadline;
    w.platformThread = t_platformThread;
    RegisterClock(w);
    std::vector<pollfd> fds;
    int result = 0;
    for (;;) {
        fds.assign(1, pollfd{w.wakeFd, POLLIN, 0});
        fds.insert(fds.end(), user, user + n);
        PollOnce(w, fds, deadline);
        int ready = 0;
        for (nfds_t i = 0; i < n; ++i) {
            user[i].revents = fds[i + 1].revents;
            if (user[i].revents) ++ready;
        }
        if (ready) {
            result = ready;
            break;
        }
        if (deadline != kNoDeadline && MonotonicNs() >= deadline) break;
    }
    UnregisterClock(w);
    return result;
}

void NoteOwned(const std::shared_ptr<OwnedMutex>& m) {
    t_ownedUsed = true;
    t_owned.items.emplace_back(m.get(), m);
}

void NoteReleased(const OwnedMutex* m) {
    if (!t_ownedUsed) return;
    auto& v = t_owned.items;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->first == m) {
            v.erase(it);
            return;
        }
}

void AbandonOwnedMutexes() {
    if (!t_ownedUsed) return;
    DWORD me = GetCurrentThreadId();
    auto items = std::move(t_owned.items);
    t_owned.items.clear();
    for (auto& [raw, weak] : items)
        if (auto m = weak.lock()) m->AbandonByThread(me);
}

void PlatformThreadStarted() {
    VClock& c = Clock();
    std::lock_guard<std::mutex> l(c.m);
    ++c.livePlatformThreads;
}

void PlatformThreadEnded() {
    VClock& c = Clock();
    std::lock_guard<std::mutex> l(c.m);
    --c.livePlatformThreads;
    c.changed.notify_all();
}

void MarkPlatformThread() { t_platformThread = true; }

void EnterSection(std::recursive_mutex& m, const std::atomic<DWORD>& owner) {
    if (m.try_lock()) return;
    VClock& c = Clock();
    if (!c.enabled.load()) {
        m.lock();
        return;
    }
    Waiter w;
    w.platformThread = t_platformThread;
    w.sectionOwner = &owner;
    {
        std::lock_guard<std::mutex> l(c.m);
        w.sleeping = true;
        c.waiters.push_back(&w);
        c.changed.notify_all();
    }
    m.lock();
    std::lock_guard<std::mutex> l(c.m);
    c.waiters.erase(std::remove(c.waiters.begin(), c.waiters.end(), &w), c.waiters.end());
}

uint64_t PollCount() { return g_pollCount.load(); }

}  // namespace platform

using namespace platform;

DWORD GetCurrentThreadId() {
    uint64_t gen = g_forkGeneration.load(std::memory_order_relaxed);
    if (t_tid.tid == 0 || t_tid.gen != gen) {
        t_tid.tid = static_cast<DWORD>(::gettid());
        t_tid.gen = gen;
    }
    return t_tid.tid;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

void Sleep(DWORD ms) {
    VClock& c = Clock();
    if (ms == 0) {
        if (!c.enabled.load()) {
            sched_yield();
            return;
        }
        ms = 1;  // under the virtual clock a yield is one millisecond
    }
    WaitForObjects(nullptr, 0, DeadlineAfterMs(ms));
}

// ---- the virtual clock (test API) ----

bool VirtualClock::Select() {
    VClock& c = Clock();
    std::lock_guard<std::mutex> l(c.m);
    if (c.enabled.load()) return true;
    if (g_timeUsed.load()) return false;
    int64_t mono = HostNs(CLOCK_MONOTONIC);
    c.realMinusMono.store(HostNs(CLOCK_REALTIME) - mono);
    c.mono.store(mono);
    c.enabled.store(true, std::memory_order_release);
    return true;
}

bool VirtualClock::IsSelected() { return Clock().enabled.load(); }

namespace platform {

bool KeepHostClock() {
    VClock& c = Clock();
    // Once time has been used the clock cannot be selected any more: no lock is needed.
    if (g_timeUsed.load(std::memory_order_acquire)) return !c.enabled.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> l(c.m);
    if (c.enabled.load()) return false;
    g_timeUsed.store(true, std::memory_order_release);
    return true;
}

}  // namespace platform

bool VirtualClock::Advance(uint64_t ms) {
    VClock& c = Clock();
    if (!c.enabled.load()) return false;
    std::lock_guard<std::mutex> l(c.m);
    c.mono.fetch_add(int64_t(ms) * 1000000);
    c.WakeDueLocked();
    return true;
}

bool VirtualClock::RunFor(uint64_t ms) {
    VClock& c = Clock();
    if (!c.enabled.load()) return false;
    const bool callerIsPlatform = t_platformThread;
    const int64_t realLimit = HostNs(CLOCK_MONOTONIC) + 30 * int64_t(1000000000);
    std::unique_lock<std::mutex> l(c.m);
    const int64_t target = c.mono.load() + int64_t(ms) * 1000000;
    for (;;) {
        // Let everything that can run at this instant run first.
        while (!c.QuiescentLocked(callerIsPlatform)) {
            if (HostNs(CLOCK_MONOTONIC) > realLimit) return false;
            c.changed.wait_until(l, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        }
        int64_t now = c.mono.load();
        if (now >= target) return true;
        int64_t next = target;
        for (Waiter* w : c.waiters)
            if (w->deadline > now && w->deadline < next) next = w->deadline;
        c.mono.store(next);
        c.WakeDueLocked();
    }
}

uint64_t VirtualClock::PollCount() { return platform::PollCount(); }
