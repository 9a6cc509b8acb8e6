/*
 * Exercises threads, mutexes, critical sections, lazily made events and the per-thread random
 * generator. Each test starts threads with Spawn or the worker helpers, learns their results
 * through exit codes, atomics or events, and waits on the thread handles before closing them.
 * Tests on the virtual clock call VirtualClock::Select first, then use RunFor to move station
 * time; RunFor(0) lets spawned threads reach the point where they block before the test goes on.
 * WaitEndedThreadsGone is used where a thread must have fully ended, not just signalled its
 * handle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/handles.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "sync_helpers.h"

namespace {

// A thread created suspended does not run its function until resumed, yet its priority can be read
// and set meanwhile: 0 is accepted, while 8 and -1 fail and leave it at 0.
TEST(Threads, SuspendedStartPriorityAndExitCode) {
    std::atomic<bool> ran{false};
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE t = Spawn(
        [&] {
            ran = true;
            // After the resumes the thread waits on go, so it cannot end until the test sets the
            // event.
            WaitForSingleObject(go, INFINITE);
            return 42u;
        },
        CREATE_SUSPENDED, &tid);
    ASSERT_NE(nullptr, t);
    EXPECT_NE(0u, tid);
    EXPECT_NE(GetCurrentThreadId(), tid);
    EXPECT_EQ(THREAD_PRIORITY_NORMAL, GetThreadPriority(t));
    EXPECT_TRUE(SetThreadPriority(t, 0));
    EXPECT_EQ(0, GetThreadPriority(t));
    EXPECT_FALSE(SetThreadPriority(t, 8));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(SetThreadPriority(t, -1));
    EXPECT_EQ(0, GetThreadPriority(t));

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(t, 0));
    EXPECT_FALSE(ran.load());  // still suspended
    // ResumeThread returns the suspend count before the call: 1 for the thread created suspended,
    // then 0 once it is already running.
    EXPECT_EQ(1u, ResumeThread(t));
    EXPECT_EQ(0u, ResumeThread(t));
    SetEvent(go);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(42u, code);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));  // stays signalled
    CloseHandle(t);
    CloseHandle(go);
}

// A thread's handle is signalled when its function returns; its thread-local objects go after
// that. Waiting for the ended threads to be gone waits for those too.
std::atomic<bool> g_leaving{false};
// g_leaving and g_left record the destructor's start and end; g_mayLeave holds the destructor in
// its loop until the test lets it finish.
std::atomic<bool> g_mayLeave{false};
std::atomic<bool> g_left{false};
struct Lingering {
    // The destructor runs at thread exit, after the function has returned 7 and the handle is
    // signalled, and spins until g_mayLeave is set.
    ~Lingering() {
        g_leaving = true;
        while (!g_mayLeave) Sleep(1);
        g_left = true;
    }
};

TEST(Threads, GoneOnceTheirThreadLocalObjectsAre) {
    // No thread may still be ending at the start, or the checks below would count it.
    EXPECT_TRUE(WaitEndedThreadsGone(0));
    HANDLE h = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        thread_local Lingering lingering;
        (void)lingering;
        return 7;
    }, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    CloseHandle(h);
    // The handle is already signalled, but the thread-local destructor is still spinning, so a 50
    // ms wait for ended threads reports false.
    EXPECT_FALSE(WaitEndedThreadsGone(50));  // on its way out
    g_mayLeave = true;
    EXPECT_TRUE(WaitEndedThreadsGone(30000));
    EXPECT_TRUE(g_leaving);
    EXPECT_TRUE(g_left);
}

TEST(Threads, OwnPriorityThroughThePseudoHandle) {
    std::atomic<int> seen{-1};
    // The worker starts at the priority passed; it reads ABOVE_NORMAL and drops itself to IDLE,
    // and the handle still reports IDLE after the thread has ended.
    HANDLE t = StartWorkerThread(
        [](LPVOID arg) -> DWORD {
            static_cast<std::atomic<int>*>(arg)->store(GetThreadPriority(GetCurrentThread()));
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
            return 0;
        },
        &seen, THREAD_PRIORITY_ABOVE_NORMAL);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
    EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, seen.load());
    EXPECT_EQ(THREAD_PRIORITY_IDLE, GetThreadPriority(t));
    CloseHandle(t);
    // Priority 9 is refused and no thread is started.
    EXPECT_EQ(nullptr, StartWorkerThread([](LPVOID) -> DWORD { return 0; }, nullptr, 9));
}

TEST(Threads, DetachedWorkerRunsAtItsPriorityWithoutAHandle) {
    // Seen lives on the test's stack; the detached thread uses it only until it sets ended.
    struct Seen {
        std::atomic<int> priority{-1};
        HANDLE ended = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    } seen;
    ASSERT_TRUE(StartWorkerThreadDetached(
        [](LPVOID arg) -> DWORD {
            auto* s = static_cast<Seen*>(arg);
            s->priority.store(GetThreadPriority(GetCurrentThread()));
            SetEvent(s->ended);
            return 0;
        },
        &seen, THREAD_PRIORITY_BELOW_NORMAL));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(seen.ended, 30000));
    EXPECT_EQ(THREAD_PRIORITY_BELOW_NORMAL, seen.priority.load());
    // Waiting until the detached thread is gone keeps CloseHandle from closing the event while
    // that thread may still hold it.
    EXPECT_TRUE(WaitEndedThreadsGone(30000));
    CloseHandle(seen.ended);
    EXPECT_FALSE(StartWorkerThreadDetached([](LPVOID) -> DWORD { return 0; }, nullptr, 9));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // A null thread function is refused as well.
    EXPECT_FALSE(StartWorkerThreadDetached(nullptr, nullptr));
}

// A thread that ends owning a mutex abandons it; one that owned none and one that released
// what it took leave nothing behind.
TEST(Threads, EndingThreadsAbandonOnlyTheMutexesTheyStillOwn) {
    // Unnamed, and not owned at creation.
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    HANDLE none = Spawn([] { return 0u; });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(none, INFINITE));
    CloseHandle(none);
    HANDLE released = Spawn([m] {
        WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
        return 0u;
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(released, INFINITE));
    CloseHandle(released);
    // The thread that released before ending leaves the mutex free, so the test takes it plainly.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
    ASSERT_TRUE(ReleaseMutex(m));
    // This thread ends still owning the mutex.
    HANDLE kept = Spawn([m] { return WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0 ? 0u : 1u; });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(kept, INFINITE));
    CloseHandle(kept);
    // Abandonment is reported to the next taker, which still becomes owner, hence the release
    // below.
    EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(m, 0));
    ReleaseMutex(m);
    CloseHandle(m);
}

TEST(LazyEvents, MadeOnceWhenFirstAskedForAndClosedWithTheOwner) {
    HANDLE made = nullptr;
    {
        platform::LazyEvent e;
        // made() reports the event without creating it; Reset before any get() creates nothing.
        EXPECT_EQ(nullptr, e.made());
        e.Reset();  // nothing to reset
        EXPECT_EQ(nullptr, e.made());
        // Threads that ask at once all get the one event.
        constexpr int kAskers = 8;
        std::vector<HANDLE> got(kAskers);
        std::vector<HANDLE> threads;
        // Eight threads race on get(); every one must return the same handle, so only one event is
        // created.
        for (int i = 0; i < kAskers; ++i) threads.push_back(Spawn([&e, &got, i] {
            got[static_cast<size_t>(i)] = e.get();
            return 0u;
        }));
        for (HANDLE t : threads) {
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
            CloseHandle(t);
        }
        made = e.made();
        ASSERT_NE(nullptr, made);
        for (HANDLE h : got) EXPECT_EQ(made, h);
        // Manual reset, not signalled at first.
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
        SetEvent(e);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
        e.Reset();
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    }
    // The LazyEvent's destructor closed the event at the end of the block, so setting the old
    // handle fails.
    EXPECT_FALSE(SetEvent(made));  // closed with its owner
}

TEST(Threads, EitherSideMayCloseTheHandle) {
    // The thread closes a duplicate of its own handle; the creator's handle still works.
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The slot is on the heap because the thread frees it; DuplicateHandle fills it after the
    // spawn, and the thread reads it only after go is set.
    HANDLE* slot = new HANDLE(nullptr);
    HANDLE t = Spawn([go, slot] {
        WaitForSingleObject(go, INFINITE);
        BOOL ok = CloseHandle(*slot);
        delete slot;
        // Exit code 7 means the thread closed the duplicate of its own handle; t stays usable for
        // the waits below.
        return ok ? 7u : 0u;
    });
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t, GetCurrentProcess(), slot, 0, FALSE, DUPLICATE_SAME_ACCESS));
    SetEvent(go);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(7u, code);
    CloseHandle(t);
    CloseHandle(go);

    // The creator closes at once; the thread runs on.
    std::atomic<bool> done{false};
    HANDLE fin = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE u = Spawn([&] {
        done = true;
        SetEvent(fin);
        return 0u;
    });
    // Closing the creator's only handle at once does not stop the thread; fin tells the test it
    // ran, which also keeps the by-reference captures alive long enough.
    CloseHandle(u);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(fin, INFINITE));
    EXPECT_TRUE(done.load());
    CloseHandle(fin);
}

TEST(Threads, RandIsPerThreadAndStartsAtOne) {
    auto draw3 = [] {
        std::vector<int> v{PlatformRand(), PlatformRand(), PlatformRand()};
        return v;
    };
    std::vector<int> fresh;
    HANDLE t = Spawn([&] {
        fresh = draw3();
        return 0u;
    });
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    // A thread that never seeds starts from this fixed sequence, whatever other threads have
    // drawn.
    EXPECT_EQ((std::vector<int>{41, 18467, 6334}), fresh);

    // Two threads seeded alike draw the same sequence at the same time.
    std::vector<int> a, b;
    auto seeded = [](std::vector<int>* out) {
        return [out] {
            // Both threads seed 12345 and draw at the same time; with a shared state the draws
            // would interleave and the two vectors would differ.
            PlatformSrand(12345);
            for (int i = 0; i < 1000; ++i) {
                int v = PlatformRand();
                // Every value must lie in 0 to PLATFORM_RAND_MAX; exit code 1 flags one outside
                // it.
                if (v < 0 || v > PLATFORM_RAND_MAX) return 1u;
                out->push_back(v);
            }
            return 0u;
        };
    };
    HANDLE ta = Spawn(seeded(&a)), tb = Spawn(seeded(&b));
    HANDLE both[] = {ta, tb};
    WaitForSingleObject(both[0], INFINITE);
    WaitForSingleObject(both[1], INFINITE);
    CloseHandle(ta);
    CloseHandle(tb);
    EXPECT_EQ(1000u, a.size());
    EXPECT_EQ(a, b);
}

TEST(Mutexes, OwnershipRecursionAndNonOwnerRelease) {
    // Created owned, then taken once more below: the recursion count is 2.
    HANDLE m = CreateMutex(nullptr, TRUE, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));  // second acquisition
    HANDLE other = Spawn([m] {
        DWORD r = WaitForSingleObject(m, 0);
        BOOL released = ReleaseMutex(m);
        DWORD err = GetLastError();
        return (r == WAIT_TIMEOUT && !released && err == ERROR_NOT_OWNER) ? 0u : 1u;
    });
    WaitForSingleObject(other, INFINITE);
    DWORD code = 9;
    GetExitCodeThread(other, &code);
    EXPECT_EQ(0u, code) << "a non-owner's release must fail with 288 and change nothing";
    CloseHandle(other);

    // Runs a try-lock on another thread and returns its wait result as the exit code, releasing
    // again on success so the mutex stays free.
    auto tryFromOther = [m] {
        HANDLE t = Spawn([m] {
            DWORD r = WaitForSingleObject(m, 0);
            if (r == WAIT_OBJECT_0) ReleaseMutex(m);
            return r;
        });
        WaitForSingleObject(t, INFINITE);
        DWORD c = 0;
        GetExitCodeThread(t, &c);
        CloseHandle(t);
        return c;
    };
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WAIT_TIMEOUT, tryFromOther());  // one release is not enough
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WAIT_OBJECT_0, tryFromOther());
    // The count is back at 0, so a third release fails.
    EXPECT_FALSE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST(Mutexes, TimedWaitFollowsTheVirtualClock) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE m = CreateMutex(nullptr, TRUE, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    // The 5000 ms wait ends at exactly 5000 virtual ms, not at 4999.
    HANDLE t = Spawn([&] { return result = WaitForSingleObject(m, 5000); });
    ASSERT_TRUE(VirtualClock::RunFor(4999));
    EXPECT_EQ(0xDEADu, result.load());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_EQ(WAIT_TIMEOUT, result.load());
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);

    HANDLE u = Spawn([&] {
        DWORD r = WaitForSingleObject(m, 5000);
        if (r == WAIT_OBJECT_0) ReleaseMutex(m);
        return result = r;
    });
    // The test still owns the mutex from its creation; releasing it after 1000 ms hands it to u
    // well before u's timeout.
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ReleaseMutex(m);
    WaitForSingleObject(u, INFINITE);
    EXPECT_EQ(WAIT_OBJECT_0, result.load());
    CloseHandle(u);
    CloseHandle(m);
}

TEST(CriticalSections, RecursiveWithTryEnter) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    auto otherTries = [&] {
        HANDLE t = Spawn([&] {
            // Exit code 0 means the try failed because another thread holds the section.
            if (!TryEnterCriticalSection(&cs)) return 0u;
            LeaveCriticalSection(&cs);
            return 1u;
        });
        WaitForSingleObject(t, INFINITE);
        DWORD c = 0;
        GetExitCodeThread(t, &c);
        CloseHandle(t);
        return c;
    };
    EXPECT_EQ(0u, otherTries());
    LeaveCriticalSection(&cs);
    // Two enters need two leaves before another thread can enter.
    EXPECT_EQ(0u, otherTries());  // entered twice, left once
    LeaveCriticalSection(&cs);
    EXPECT_EQ(1u, otherTries());
    DeleteCriticalSection(&cs);
}

TEST(CriticalSections, ThreadsBlockedOnASectionLetTheVirtualClockRun) {
    ASSERT_TRUE(VirtualClock::Select());
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    const ULONGLONG start = GetTickCount64();
    std::atomic<ULONGLONG> entered{0};
    HANDLE holder = Spawn([&] {
        EnterCriticalSection(&cs);
        Sleep(10000);  // holds the section while it sleeps
        LeaveCriticalSection(&cs);
        return 0u;
    });
    // Lets holder enter first, so the second thread really finds the section taken.
    ASSERT_TRUE(VirtualClock::RunFor(0));
    HANDLE blocked = Spawn([&] {
        EnterCriticalSection(&cs);
        entered = GetTickCount64() - start;
        LeaveCriticalSection(&cs);
        return 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(20000));
    // holder leaves at 10000 virtual ms after its sleep, and the blocked thread enters at that
    // moment.
    EXPECT_EQ(10000u, entered.load());

    // The test itself holds the section: the blocked thread counts as settled.
    entered = 0;
    EnterCriticalSection(&cs);
    HANDLE again = Spawn([&] {
        EnterCriticalSection(&cs);
        entered = GetTickCount64() - start;
        LeaveCriticalSection(&cs);
        return 0u;
    });
    // RunFor proceeds though again is blocked on a section the test holds; time goes from 20000 to
    // 21000 while it waits.
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(0u, entered.load());
    LeaveCriticalSection(&cs);
    ASSERT_TRUE(VirtualClock::RunFor(0));
    // again enters when the test leaves at 21000 ms since start, with no further time passing.
    EXPECT_EQ(21000u, entered.load());
    for (HANDLE h : {holder, blocked, again}) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, INFINITE));
        CloseHandle(h);
    }
    DeleteCriticalSection(&cs);
}

}  // namespace
