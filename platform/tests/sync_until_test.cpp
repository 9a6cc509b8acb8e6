// Waits until a station time (WaitForMultipleObjectsUntil), on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/kernel/clock.h"
#include "platform/kernel/notify.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/text/errors.h"
#include "sync_helpers.h"

namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 3600000;

int64_t Counter() {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// A thread waiting on the handles until the station time; it notes the result, the station
// time and the counter (nanoseconds) when the wait returned.
struct UntilWaiter {
    UntilWaiter(int64_t until, std::vector<HANDLE> handles) : hs(std::move(handles)) {
        thread = Spawn([this, until] {
            const DWORD r = WaitForMultipleObjectsUntil(DWORD(hs.size()), hs.empty() ? nullptr : hs.data(), FALSE, until);
            endLocalMs = StationLocalMs();
            endNs = Counter();
            result = r;
        });
    }
    ~UntilWaiter() {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    bool Finished() const { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }
    std::vector<HANDLE> hs;
    std::atomic<DWORD> result{0xDEAD};
    std::atomic<int64_t> endLocalMs{0}, endNs{0};
    HANDLE thread;
};

TEST(Wait, UntilWakesOnAnObject) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE other = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    const int64_t start = StationLocalMs();
    UntilWaiter w(start + 10 * kMinute, {other, e});
    ASSERT_TRUE(VirtualClock::RunFor(kMinute));
    EXPECT_FALSE(w.Finished());
    SetEvent(e);
    ASSERT_TRUE(VirtualClock::RunFor(0));
    ASSERT_TRUE(w.Finished());
    EXPECT_EQ(1u, w.result.load());
    EXPECT_EQ(start + kMinute, w.endLocalMs.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));  // the auto-reset event was taken
    CloseHandle(e);
    CloseHandle(other);
}

// The wait ends at the nanosecond the station time reaches the end: the station's milliseconds
// do not begin on the counter's, and a span of whole milliseconds would end up to one late.
TEST(Wait, UntilTimesOutWhenTheStationTimeReachesTheEnd) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    const int64_t startNs = Counter();
    const int64_t start = StationLocalMs();
    const int64_t until = start + 1500;
    UntilWaiter w(until, {never});
    UntilWaiter sleeper(until, {});  // no handles: a sleep until then
    ASSERT_TRUE(VirtualClock::RunFor(1499));
    EXPECT_FALSE(w.Finished());
    EXPECT_FALSE(sleeper.Finished());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_TRUE(w.Finished());
    ASSERT_TRUE(sleeper.Finished());
    for (const UntilWaiter* x : {&w, &sleeper}) {
        EXPECT_EQ(WAIT_TIMEOUT, x->result.load());
        EXPECT_EQ(until, x->endLocalMs.load());
        const int64_t slept = x->endNs.load() - startNs;
        EXPECT_LE(slept, 1500 * int64_t(1000000));
        EXPECT_GT(slept, 1499 * int64_t(1000000));
    }
    CloseHandle(never);
}

TEST(Wait, UntilATimeAlreadyReachedOnlyLooks) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    const int64_t now = StationLocalMs();
    const uint64_t polls = VirtualClock::PollCount();
    for (int64_t until : {now, now - 1, now - kHour, int64_t(0), INT64_MIN}) {
        EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjectsUntil(1, &e, FALSE, until)) << until;
        EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjectsUntil(0, nullptr, FALSE, until)) << until;
    }
    SetEvent(e);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjectsUntil(1, &e, FALSE, now - 1));
    EXPECT_EQ(polls, VirtualClock::PollCount());
    EXPECT_EQ(now, StationLocalMs());

    // What the wait takes: as WaitForMultipleObjects, and no handles at all.
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjectsUntil(1, nullptr, FALSE, now));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjectsUntil(257, &e, FALSE, now));
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjectsUntil(1, &e, TRUE, now));
    HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t(0x7FFFFFF0));
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjectsUntil(1, &bogus, FALSE, now + kHour));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    CloseHandle(e);
}

// The clock set back while the wait sleeps: the end is a station time, still ahead, and the wait
// goes on to it. Set forward past the end: a time-change event among the handles ends the wait.
TEST(Wait, UntilFollowsTheStationClockWhenItIsSet) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    const int64_t start = StationLocalMs();
    {
        const int64_t until = start + 10 * kMinute;
        UntilWaiter w(until, {never});
        ASSERT_TRUE(VirtualClock::RunFor(kMinute));
        ASSERT_TRUE(SetStationLocalMs(StationLocalMs() - kHour));
        ASSERT_TRUE(VirtualClock::RunFor(9 * kMinute));
        EXPECT_FALSE(w.Finished());
        ASSERT_TRUE(VirtualClock::RunFor(kHour - 1));
        EXPECT_FALSE(w.Finished());
        ASSERT_TRUE(VirtualClock::RunFor(1));
        ASSERT_TRUE(w.Finished());
        EXPECT_EQ(WAIT_TIMEOUT, w.result.load());
        EXPECT_EQ(until, w.endLocalMs.load());
    }
    {
        HANDLE change = CreateEvent(nullptr, FALSE, FALSE, L"UntilClockChange");
        ASSERT_TRUE(CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\UntilClockChange", NOTIFICATION_EVENT_TIME_CHANGE));
        const int64_t until = StationLocalMs() + 10 * kMinute;
        UntilWaiter w(until, {never, change});
        ASSERT_TRUE(VirtualClock::RunFor(kMinute));
        ASSERT_TRUE(SetStationLocalMs(until + kHour));
        ASSERT_TRUE(VirtualClock::RunFor(0));
        ASSERT_TRUE(w.Finished());
        EXPECT_EQ(1u, w.result.load());
        // The time has passed now: another wait until it only looks.
        EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjectsUntil(1, &never, FALSE, until));
        CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\UntilClockChange", NOTIFICATION_EVENT_NONE);
        CloseHandle(change);
    }
    CloseHandle(never);
}

}  // namespace

namespace {

// On the host clock a long sleep stops short of its end, to leave room for the host's timer
// slack, and sleeps again for the rest: the wait still never ends before its time (a lower bound
// only, whatever the load).
TEST(Wait, HostClockWaitsNeverEndEarly) {
    HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    for (DWORD ms : {2u, 40u, 400u}) {
        RealStopwatch sw;
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(never, ms));
        EXPECT_GE(sw.Seconds() * 1000.0, double(ms)) << ms;
    }
    const int64_t until = StationLocalMs() + 300;
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjectsUntil(1, &never, FALSE, until));
    EXPECT_GE(StationLocalMs(), until);
    CloseHandle(never);
}

}  // namespace
