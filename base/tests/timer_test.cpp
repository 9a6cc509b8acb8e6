/*
 * Exercises TTimer's sleeping and waiting, mostly under the virtual clock, where
 * VirtualClock::RunFor moves time forward in virtual milliseconds while the test checks which
 * threads have finished. Sleeper runs one uSleep on its own thread, recording the counter before
 * and after; the assertions read counter differences as nanoseconds. The timer's Wait is timed the
 * same way from a spawned thread.
 */
#include "base/values/timetext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/threads.h"

namespace {

using testsupport::Spawn;

LONGLONG Nanoseconds() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// A zero timeout only asks whether the thread handle is signaled, that is, whether the thread has
// returned.
bool Finished(HANDLE t) { return WaitForSingleObject(t, 0) == WAIT_OBJECT_0; }

// A uSleep on its own platform thread under the virtual clock: how much virtual time it took.
struct Sleeper {
    explicit Sleeper(LONGLONG us) {
        start = Nanoseconds();
        thread = Spawn([this, us] {
            TTimer::uSleep(us);
            end = Nanoseconds();
        });
    }
    ~Sleeper() { CloseHandle(thread); }
    LONGLONG start;
    std::atomic<LONGLONG> end{0};
    HANDLE thread;
};

TEST(Timer, ShortSleepEndsJustPastItsDuration) {
    ASSERT_TRUE(VirtualClock::Select());
    // One character time at 9600 baud.
    Sleeper s(1041);
    ASSERT_TRUE(VirtualClock::RunFor(10));
    ASSERT_TRUE(Finished(s.thread));
    EXPECT_GE(s.end - s.start, 1041000);
    EXPECT_LE(s.end - s.start, 2000000);  // the yields of the last stretch are one virtual ms each
}

TEST(Timer, LongSleepSleepsThenYieldsTheLast50ms) {
    ASSERT_TRUE(VirtualClock::Select());
    Sleeper s(2000000);
    ASSERT_TRUE(VirtualClock::RunFor(1999));
    EXPECT_FALSE(Finished(s.thread));
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_TRUE(Finished(s.thread));
    // The sleep still ends exactly at 2000 ms: after 1999 ms it has not returned.
    EXPECT_EQ(s.end - s.start, 2000000000);
}

TEST(Timer, WaitCountsFromConstruction) {
    ASSERT_TRUE(VirtualClock::Select());
    const LONGLONG start = Nanoseconds();
    // The 500 ms count starts here: with 300 ms already spent, Wait needs only 200 more, so the
    // end lands 500 ms after start.
    TTimer timer(500000);
    VirtualClock::Advance(300);
    std::atomic<LONGLONG> end{0};
    HANDLE t = Spawn([&] {
        timer.Wait();
        end = Nanoseconds();
    });
    ASSERT_TRUE(VirtualClock::RunFor(199));
    EXPECT_FALSE(Finished(t));
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_TRUE(Finished(t));
    EXPECT_EQ(end - start, 500000000);
    CloseHandle(t);

    // Once the duration has passed, waiting again returns at once.
    HANDLE again = Spawn([&] { timer.Wait(); });
    ASSERT_TRUE(VirtualClock::RunFor(0));
    EXPECT_TRUE(Finished(again));
    CloseHandle(again);
}

TEST(Timer, ZeroOrNegativeDurationReturnsAtOnce) {
    ASSERT_TRUE(VirtualClock::Select());
    // None of these durations lets any virtual time pass.
    for (LONGLONG us : {0LL, -1LL, -5000000LL}) {
        Sleeper s(us);
        ASSERT_TRUE(VirtualClock::RunFor(0));
        EXPECT_TRUE(Finished(s.thread)) << us;
        EXPECT_EQ(s.end - s.start, 0) << us;
    }
}

TEST(Timer, RealClockSleepLastsAtLeastItsDuration) {
    const LONGLONG start = Nanoseconds();
    TTimer::uSleep(20000);
    EXPECT_GE(Nanoseconds() - start, 20000000);
}

}  // namespace
