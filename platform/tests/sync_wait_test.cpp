/*
 * Exercises the platform's emulated waits on events, mutexes, thread handles and foreign waitables
 * through WaitForMultipleObjects and WaitForSingleObject. Most tests create objects, change their
 * state from the test thread or from threads started by Spawn, and check the returned index or
 * error code. Tests that depend on timing first select the virtual clock and then call RunFor(0),
 * so spawned waiters are blocked before any state changes and each wake-up is deterministic. An
 * any-of wait reports the lowest signalled index and acquires only that object, and several tests
 * check the other objects' state against the reported value.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/kernel/internal/waitable.h"
#include "sync_helpers.h"

namespace {

// Owns n events created unset, manual-reset unless manual is FALSE, and closes them all when
// destroyed, so each table row or test starts from fresh state.
struct Events {
    std::vector<HANDLE> h;
    Events(int n, BOOL manual = TRUE) {
        for (int i = 0; i < n; ++i) h.push_back(CreateEvent(nullptr, manual, FALSE, nullptr));
    }
    ~Events() {
        for (HANDLE e : h) CloseHandle(e);
    }
};

// Each row sets a subset of five fresh events and expects the zero-timeout any-of wait to report
// the lowest set index, e.g. {3, 1} gives 1. The empty row gets WAIT_TIMEOUT because nothing is
// signalled and the timeout is 0.
TEST(Wait, LowestSignalledIndexWins) {
    const struct {
        std::vector<int> set;
        DWORD expected;
    } rows[] = {
        {{3, 1}, 1}, {{4}, 4}, {{0, 1, 2, 3, 4}, 0}, {{2, 4}, 2}, {{}, WAIT_TIMEOUT},
    };
    // A new Events per row keeps one row's signals out of the next, since these events are
    // manual-reset and stay set.
    for (const auto& row : rows) {
        Events ev(5);
        for (int i : row.set) SetEvent(ev.h[i]);
        EXPECT_EQ(row.expected, WaitForMultipleObjects(5, ev.h.data(), FALSE, 0));
    }
}

TEST(Wait, OnlyTheReportedAutoResetEventIsConsumed) {
    // An auto-reset event at 2 and a manual-reset event at 5 are set: 2 is reported and consumed,
    // 5 stays set.
    std::vector<HANDLE> h;
    // Every event is manual-reset except index 2, because i != 2 is false only there.
    for (int i = 0; i < 7; ++i) h.push_back(CreateEvent(nullptr, i != 2, FALSE, nullptr));
    SetEvent(h[2]);
    SetEvent(h[5]);
    EXPECT_EQ(2u, WaitForMultipleObjects(7, h.data(), FALSE, 0));
    // Event 5 is reported again on each wait because a satisfied wait does not consume a
    // manual-reset event.
    EXPECT_EQ(5u, WaitForMultipleObjects(7, h.data(), FALSE, 0));
    EXPECT_EQ(5u, WaitForMultipleObjects(7, h.data(), FALSE, 0));
    // An auto-reset event that is set but lies behind a signalled lower index keeps its state.
    SetEvent(h[2]);
    SetEvent(h[1]);
    // Index 1 is manual-reset and wins, so the auto-reset event at 2 is left untouched.
    EXPECT_EQ(1u, WaitForMultipleObjects(7, h.data(), FALSE, 0));
    // The single wait takes the auto-reset event's pending signal and the next wait finds it gone,
    // which proves the earlier any-of wait left it set.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h[2], 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h[2], 0));
    for (HANDLE e : h) CloseHandle(e);
}

TEST(Wait, AbandonedMutexReportsItsIndex) {
    Events ev(4);
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    // The spawned thread acquires the mutex and returns without releasing it, so the mutex is
    // abandoned. Joining with INFINITE makes sure the thread has ended before the check.
    HANDLE t = Spawn([m] { return WaitForSingleObject(m, 0); });  // takes it and ends holding it
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
    std::vector<HANDLE> h = ev.h;
    h.push_back(m);
    // The mutex sits at index 4 after the four unset events, so the result is WAIT_ABANDONED_0 +
    // 4. This wait also makes the calling thread the owner.
    EXPECT_EQ(WAIT_ABANDONED_0 + 4, WaitForMultipleObjects(5, h.data(), FALSE, 0));
    // Now ours, normally held: a second wait is a recursive take.
    EXPECT_EQ(4u, WaitForMultipleObjects(5, h.data(), FALSE, 0));
    // Two acquisitions need two releases. The third release fails because the calling thread no
    // longer holds the mutex.
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
    CloseHandle(t);
    CloseHandle(m);
}

TEST(Wait, LimitsAndBadArguments) {
    // A wait on 256 handles is accepted and reports the last index, so 256 is the limit that the
    // 257-entry call below exceeds.
    Events ev(256);
    SetEvent(ev.h[255]);
    EXPECT_EQ(255u, WaitForMultipleObjects(256, ev.h.data(), FALSE, 0));
    std::vector<HANDLE> more = ev.h;
    more.push_back(ev.h[0]);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(257, more.data(), FALSE, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // A count of zero and wait-all mode are both rejected with WAIT_FAILED.
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(0, ev.h.data(), FALSE, 0));
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, ev.h.data(), TRUE, 0));  // no wait-all

    // The second entry was never returned by a create call, so the whole wait fails with
    // ERROR_INVALID_HANDLE.
    HANDLE bogus[] = {ev.h[0], reinterpret_cast<HANDLE>(uintptr_t(12345))};
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, bogus, FALSE, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(SetEvent(nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    EXPECT_FALSE(SetEvent(m));  // not an event
    CloseHandle(m);
}

// Runs 1000 zero-timeout waits over 255 unset events, plus mutex take and release pairs and a
// final signalled wait. The counter VirtualClock::PollCount() must not change, so zero-timeout
// waits must answer from the objects' state alone.
TEST(Wait, ZeroTimeWaitsMakeNoSystemCall) {
    Events ev(255);
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    uint64_t before = VirtualClock::PollCount();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(255, ev.h.data(), FALSE, 0));
        // Taking and releasing the mutex in each round keeps its recursion count at zero across
        // the loop.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
        ASSERT_TRUE(ReleaseMutex(m));
    }
    SetEvent(ev.h[7]);
    EXPECT_EQ(7u, WaitForMultipleObjects(255, ev.h.data(), FALSE, 0));
    EXPECT_EQ(before, VirtualClock::PollCount());
    CloseHandle(m);
}

// Closing an event while another thread waits on it forever must end that wait with WAIT_FAILED
// and ERROR_INVALID_HANDLE. No later handle may reuse a closed handle's value.
TEST(Wait, ClosingWakesTheWaiterAndHandlesNeverRecur) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The waiter's last error is read on the waiting thread and handed to the main thread through
    // an atomic.
    std::atomic<DWORD> error{0};
    HANDLE t = Spawn([&] {
        DWORD r = WaitForSingleObject(e, INFINITE);
        error = GetLastError();
        return r;
    });
    ASSERT_TRUE(VirtualClock::RunFor(0));  // the waiter is blocked now
    // The stopwatch measures real time, not virtual time, so it bounds how long the close takes to
    // reach the blocked waiter.
    RealStopwatch sw;
    ASSERT_TRUE(CloseHandle(e));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
    EXPECT_LT(sw.Seconds(), 1.0);  // 10 ms on an idle machine; generous under load
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    // The test reads the thread's exit code as the value its lambda returned, here the failed
    // wait's result.
    EXPECT_EQ(WAIT_FAILED, code);
    EXPECT_EQ(ERROR_INVALID_HANDLE, error.load());
    // A second close of the same value fails because the handle is already gone.
    EXPECT_FALSE(CloseHandle(e));
    CloseHandle(t);

    // e and t are both closed, so neither value may come back, and neither may any value among
    // 100000 fresh events. Each new event is closed at once, so an allocator that reused freed
    // values would repeat one here.
    std::set<HANDLE> seen{e, t};
    for (int i = 0; i < 100000; ++i) {
        HANDLE x = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        ASSERT_TRUE(seen.insert(x).second) << "handle value came back";
        ASSERT_NE(INVALID_HANDLE_VALUE, x);
        CloseHandle(x);
    }
}

// One wait lists e twice after an unset event. Setting e must report index 1, the first occurrence
// of e.
TEST(Wait, TheSameHandleTwiceInOneWait) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE other = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // Three rounds repeat the wait, so any registration left behind by a finished wait would show
    // up in a later round or in the checks below.
    for (int round = 0; round < 3; ++round) {
        std::atomic<DWORD> got{0xDEAD};
        HANDLE t = Spawn([&] {
            HANDLE h[] = {other, e, e};
            // The result is stored before the thread returns, so the main thread can read the
            // index after joining.
            return got = WaitForMultipleObjects(3, h, FALSE, 1000);
        });
        ASSERT_TRUE(VirtualClock::RunFor(0));
        SetEvent(e);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
        EXPECT_EQ(1u, got.load());
        CloseHandle(t);
    }
    // Later changes of state must not reach the finished waits.
    SetEvent(e);
    ResetEvent(e);
    SetEvent(e);
    // The last set must still be pending. If a finished wait's registration on e had survived, it
    // could have consumed this auto-reset signal.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    CloseHandle(e);
    CloseHandle(other);
}

// Closing the original handle leaves the duplicate working, so the event outlives the closing of
// one of its two handles.
TEST(Wait, DuplicatedHandleKeepsTheObject) {
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE d = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_NE(e, d);
    CloseHandle(e);
    EXPECT_TRUE(SetEvent(d));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(d, 0));
    CloseHandle(d);
}

// For both event kinds, two threads block on an unset event and PulseEvent releases the current
// waiters: both for manual-reset, exactly one for auto-reset, as counted in woke. The event is
// left unset afterwards, so the zero-timeout wait and a thread that starts after the pulse both
// time out.
TEST(Events, PulseReleasesOnlyCurrentWaiters) {
    ASSERT_TRUE(VirtualClock::Select());
    for (BOOL manual : {TRUE, FALSE}) {
        HANDLE e = CreateEvent(nullptr, manual, FALSE, nullptr);
        std::atomic<int> woke{0};
        // On success the comma expression increments woke before yielding 0u. A timeout returns
        // 1u.
        HANDLE a = Spawn([&] { return WaitForSingleObject(e, 1000) == WAIT_OBJECT_0 ? ++woke, 0u : 1u; });
        HANDLE b = Spawn([&] { return WaitForSingleObject(e, 1000) == WAIT_OBJECT_0 ? ++woke, 0u : 1u; });
        ASSERT_TRUE(VirtualClock::RunFor(0));
        ASSERT_TRUE(PulseEvent(e));
        // A wait that begins after the pulse does not see it.
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
        HANDLE late = Spawn([&] { return WaitForSingleObject(e, 500); });
        // 2000 virtual ms passes the 1000 ms waits of a and b and the 500 ms wait of late, so
        // every thread has finished when it is joined.
        ASSERT_TRUE(VirtualClock::RunFor(2000));
        HANDLE both[] = {a, b};
        for (HANDLE t : both) ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
        EXPECT_EQ(manual ? 2 : 1, woke.load()) << (manual ? "manual" : "auto");
        DWORD code = 0;
        GetExitCodeThread(late, &code);
        EXPECT_EQ(WAIT_TIMEOUT, code);
        for (HANDLE h : {a, b, late, e}) CloseHandle(h);
    }
}

// A manual-reset event's set releases every wait blocked at that moment, also when the event is
// reset before the waiter looks: two watchers of one named event that each reset it (the main
// program's device watcher and the log manager's) both wake. A wait begun after the reset does
// not see the set.
TEST(Events, SetReleasesEveryBlockedWaitOfAManualEventThoughResetAtOnce) {
    ASSERT_TRUE(VirtualClock::Select());
    // Runs once with a single unnamed event shared by both watchers, and once with two handles
    // that open the same named event.
    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"DeviceChange"}) {
        SCOPED_TRACE(name ? "named" : "unnamed");
        HANDLE e = CreateEvent(nullptr, TRUE, FALSE, name);
        HANDLE other = name ? CreateEvent(nullptr, TRUE, FALSE, name) : e;  // the other watcher's handle
        std::atomic<int> woke{0};
        // Each watcher waits up to 10000 ms, resets the event through its own handle and counts
        // itself. It returns 1 if its wait timed out.
        auto watcher = [&](HANDLE mine) {
            return [&woke, mine] {
                if (WaitForSingleObject(mine, 10000) != WAIT_OBJECT_0) return 1u;
                ResetEvent(mine);
                ++woke;
                return 0u;
            };
        };
        HANDLE a = Spawn(watcher(e)), b = Spawn(watcher(other));
        ASSERT_TRUE(VirtualClock::RunFor(0));  // both are blocked
        // The set is followed at once by a reset through the other handle. A waiter that only
        // checked the current state after waking would find the event unset and miss the set.
        ASSERT_TRUE(SetEvent(e));
        ASSERT_TRUE(ResetEvent(other));
        // This wait starts after the reset and must time out after 500 ms.
        HANDLE late = Spawn([&] { return WaitForSingleObject(e, 500); });
        // 10000 virtual ms lets each watcher's 10000 ms wait run to its end, so a missed set shows
        // up as exit code 1 rather than as a hang.
        ASSERT_TRUE(VirtualClock::RunFor(10000));
        for (HANDLE t : {a, b}) {
            DWORD code = 0xDEAD;
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
            GetExitCodeThread(t, &code);
            EXPECT_EQ(0u, code) << "a watcher missed the set";
        }
        EXPECT_EQ(2, woke.load());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(late, INFINITE));
        DWORD code = 0;
        GetExitCodeThread(late, &code);
        EXPECT_EQ(WAIT_TIMEOUT, code);
        for (HANDLE h : {a, b, late}) CloseHandle(h);
        if (other != e) CloseHandle(other);
        CloseHandle(e);
    }
}

// Setting an auto-reset event while two threads block releases one of them. The other stays
// blocked until its 10000 ms timeout, which the second RunFor reaches, so woke stays 1.
TEST(Events, AutoResetWakesExactlyOneOfTwo) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> woke{0};
    auto waiter = [&] { return WaitForSingleObject(e, 10000) == WAIT_OBJECT_0 ? ++woke, 0u : 1u; };
    HANDLE a = Spawn(waiter), b = Spawn(waiter);
    ASSERT_TRUE(VirtualClock::RunFor(0));
    SetEvent(e);
    ASSERT_TRUE(VirtualClock::RunFor(0));
    EXPECT_EQ(1, woke.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));  // consumed
    ASSERT_TRUE(VirtualClock::RunFor(10000));
    EXPECT_EQ(1, woke.load());
    HANDLE both[] = {a, b};
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(1, &both[0], FALSE, INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(1, &both[1], FALSE, INFINITE));
    for (HANDLE h : {a, b, e}) CloseHandle(h);
}

// A manual-reset event created set stays set across waits until ResetEvent. An auto-reset event
// created set satisfies one wait and then reads as unset.
TEST(Events, InitialStateAndReset) {
    HANDLE m = CreateEvent(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
    ResetEvent(m);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m, 0));
    HANDLE a = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(a, 0));
    CloseHandle(m);
    CloseHandle(a);
}

// A waitable of another area, as sockets and serial lines add them: a host descriptor plus a
// look that takes nothing.
class PipeReadable : public platform::Waitable {
public:
    explicit PipeReadable(int fd) : fd_(fd) {}
    // Returns Failed once the handle is closed. Otherwise it polls the pipe without blocking:
    // readable data gives Signalled and no data gives NotReady. It never reads, so the data stays
    // in the pipe for the test to remove.
    platform::Acquire TryAcquire(platform::WaitSlot&) override {
        if (IsClosed()) return platform::Acquire::Failed;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 ? platform::Acquire::Signalled : platform::Acquire::NotReady;
    }
    // Returns the pipe's read end as this waitable's host descriptor.
    int PollFd() override { return fd_; }

private:
    int fd_;
};

// Three rounds wait on a pipe, a thread handle and an auto-reset event. In round n only source n
// is made ready, and the reported index must be n.
TEST(Wait, MixedSourcesEachWakeTheWaitAlone) {
    ASSERT_TRUE(VirtualClock::Select());
    int p[2];
    ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
    // The pipe's read end is registered as a handle, so it can go into the same wait as native
    // objects.
    HANDLE pipeHandle = platform::InsertHandle(std::make_shared<PipeReadable>(p[0]));
    HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The worker blocks on the manual-reset gate, so its thread handle becomes signalled only when
    // the gate is set and the worker ends.
    HANDLE worker = Spawn([gate] { return WaitForSingleObject(gate, INFINITE); });

    for (int source = 0; source < 3; ++source) {
        HANDLE h[] = {pipeHandle, worker, ev};
        std::atomic<DWORD> got{0xDEAD};
        HANDLE waiter = Spawn([&] { return got = WaitForMultipleObjects(3, h, FALSE, 60000); });
        ASSERT_TRUE(VirtualClock::RunFor(0));
        // Nothing is ready yet, so the waiter must still be blocked with got at its marker value.
        ASSERT_EQ(0xDEADu, got.load());
        if (source == 0) {
            ASSERT_EQ(1, ::write(p[1], "x", 1));
        }
        if (source == 1) SetEvent(gate);
        if (source == 2) SetEvent(ev);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, INFINITE));
        EXPECT_EQ(DWORD(source), got.load());
        CloseHandle(waiter);
        if (source == 0) {
            char c;
            // The byte is read back so the pipe stops being readable. The pipe sits at index 0 and
            // would otherwise win every later round.
            ASSERT_EQ(1, ::read(p[0], &c, 1));
        }
        if (source == 1) {  // a fresh worker that has not ended, for the next round
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, INFINITE));
            // The gate is reset before the respawn. Otherwise the new worker would end at once and
            // index 1 would be ready in round 2.
            ResetEvent(gate);
            CloseHandle(worker);
            worker = Spawn([gate] { return WaitForSingleObject(gate, INFINITE); });
        }
    }
    // Opens the gate so the last worker ends and its handle can be closed.
    SetEvent(gate);
    WaitForSingleObject(worker, INFINITE);
    for (HANDLE x : {pipeHandle, ev, gate, worker}) CloseHandle(x);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Wait, StressManyThreadsOnEventsAndMutexes) {
    // Producers set auto-reset events, consumers wait on all of them and count; a shared mutex
    // guards a counter that must end exact.
    constexpr int kEvents = 6, kConsumers = 4, kProducers = 4, kRounds = 2000;
    std::vector<HANDLE> ev;
    // i % 2 makes the events at even indices auto-reset and those at odd indices manual-reset.
    for (int i = 0; i < kEvents; ++i) ev.push_back(CreateEvent(nullptr, i % 2, FALSE, nullptr));
    HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    std::atomic<long> taken{0};
    long guarded = 0;
    std::vector<HANDLE> threads;
    for (int c = 0; c < kConsumers; ++c)
        threads.push_back(Spawn([&] {
            // stop sits at index 0, so event i sits at index i + 1. A reported index r is even
            // exactly when it names an odd, manual-reset event.
            std::vector<HANDLE> h{stop};
            h.insert(h.end(), ev.begin(), ev.end());
            for (;;) {
                // The 50 ms timeout keeps the loop going even without a signal. The thread returns
                // 0 only when stop is reported and 1 on failure.
                DWORD r = WaitForMultipleObjects(DWORD(h.size()), h.data(), FALSE, 50);
                if (r == WAIT_OBJECT_0) return 0u;
                if (r == WAIT_FAILED) return 1u;
                if (r != WAIT_TIMEOUT) {
                    ++taken;
                    if (r % 2 == 0) ResetEvent(h[r]);  // the manual ones
                }
            }
        }));
    std::vector<HANDLE> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.push_back(Spawn([&, p] {
            for (int i = 0; i < kRounds; ++i) {
                // Each producer cycles through the events, offset by its own number, and pulses
                // another event every seventh round.
                SetEvent(ev[(i + p) % kEvents]);
                if (i % 7 == 0) PulseEvent(ev[(i * 3 + p) % kEvents]);
                // The second, zero-timeout take must succeed because this thread already owns the
                // mutex. guarded is a plain long, so only the mutex keeps increments from being
                // lost.
                if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 1u;
                if (WaitForSingleObject(m, 0) != WAIT_OBJECT_0) return 1u;  // recursive
                ++guarded;
                ReleaseMutex(m);
                ReleaseMutex(m);
            }
            return 0u;
        }));
    // All producers are joined before stop is set, so the consumers keep draining until every
    // signal has been made.
    for (HANDLE t : producers) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
        DWORD code = 9;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(0u, code);
        CloseHandle(t);
    }
    SetEvent(stop);
    for (HANDLE t : threads) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
        DWORD code = 9;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(0u, code);
        CloseHandle(t);
    }
    // Each producer adds kRounds under the mutex, so the total must be exactly 4 * 2000 = 8000.
    EXPECT_EQ(long(kProducers) * kRounds, guarded);
    EXPECT_GT(taken.load(), 0);
    for (HANDLE e : ev) CloseHandle(e);
    CloseHandle(stop);
    CloseHandle(m);
}

}  // namespace
