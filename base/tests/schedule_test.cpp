/*
 * Tests the text-to-time parsers, the next-slot calculation, the milliseconds-until conversion and
 * the timed wait, all compared as raw ticks in milliseconds. The parsing and scheduling tests are
 * tables whose rows are checked one by one, and each row is streamed into any failure message. The
 * clock tests first select the virtual clock and then move it with Advance or RunFor. The wait
 * tests run WaitForTime on TimedWaiter threads and poll them with Finished between clock steps.
 */
#include "base/values/timetext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/threads.h"

namespace {

using testsupport::Spawn;

// A zero-millisecond wait answers at once whether the thread has ended, so the test never blocks
// here.
bool Finished(HANDLE t) { return WaitForSingleObject(t, 0) == WAIT_OBJECT_0; }

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 3600000;

// The pieces are hours, minutes, seconds and milliseconds, so 1:2:3:4 is 3600000 + 120000 + 3000 +
// 4 = 3723004. In :5 the leading colon leaves 5 as the hour piece. The sign binds to the hour
// piece alone. 1193:02:47:296 sums to 4294967296, one past the 32-bit range.
TEST(TimeSchedule, StrToTimeSpan) {
    struct Case {
        const wchar_t* text;
        int64_t ms;
    } cases[] = {
        {L"-1", -3600000},
        {L"00:00:10:500", 10500},
        {L"01:02:03", 3723000},
        {L"1:2:3:4", 3723004},
        {L":5", 18000000},
        {L"", 0},
        {nullptr, 0},
        {L"1193:02:47:296", 4294967296},  // no 32-bit wrap in the span
        {L"99:59:59:999", 359999999},
        {L"-1:30", -3600000 + 30 * 60000},
        {L"2147483647", int64_t(2147483647) * 3600000},
        {L"99999999999", int64_t(2147483647) * 3600000},  // a piece saturates like wcstol
    };
    // A null pointer cannot be streamed, hence the (null) text.
    for (const auto& c : cases) EXPECT_EQ(StrToTimeSpan(c.text).GetTicks(), c.ms) << (c.text ? c.text : L"(null)");
}

// The 1970 row expects 11644473600000 ticks, so tick zero lies that many milliseconds before 1970.
TEST(TimeSchedule, StrToTime) {
    struct Case {
        const wchar_t* text;
        TTime time;
    } cases[] = {
        {L"12/25/2004 10:20:30", TTime(2004, 12, 25, 10, 20, 30, 0)},
        {L"12/25/2004", TTime(2004, 12, 25, 0, 0, 0, 0)},
        {L"12/25/2004 10:20:30:456", TTime(2004, 12, 25, 10, 20, 30, 456)},
        {L"01/01/1970 00:00:00", TTime(int64_t(11644473600000))},
        {L"2/3/2005 4:5:6", TTime(2005, 2, 3, 4, 5, 6, 0)},
        {L"12//25/2004 10::20", TTime(2004, 12, 25, 10, 20, 0, 0)},  // runs of separators count as one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrToTime(c.text).GetTicks(), c.time.GetTicks()) << c.text;
        // Checks that the expected value itself is nonzero, so a row cannot pass merely because
        // both sides came out zero.
        EXPECT_NE(c.time.GetTicks(), 0) << c.text;
    }
    EXPECT_EQ(StrToTime(L"12/25/2004 10:20:30").FormatDateTime(), CString(L"12/25/2004 10:20:30"));
}

// Only survival is checked. Out-of-range fields, a year beyond 32 bits, bare separators, negatives
// and nullptr all go in, and every result is dropped.
TEST(TimeSchedule, StrToTimeOfBadTextsNeverCrashes) {
    for (const wchar_t* text : {L"", L"garbage", L"13/45/2004 99:99:99", L"00/00/0000", L"02/30/1600 00:00:00",
                                L"12/25/99999999999 10:20", L"/ / :", L"-5/-5/-5 -5:-5:-5:-5"})
        (void)StrToTime(text);
    (void)StrToTime(nullptr);
}

// Traced from 10:07 with a 15-minute interval: the next slot is 10:15, and from 10:15 itself the
// next is 10:30. An offset of 5 minutes moves the slots to 10:05 and 10:20. The later and earlier
// spans add or take 1 minute from the slot found.
TEST(TimeSchedule, NextScheduledTime) {
    const TTime day(2004, 12, 25, 0, 0, 0, 0);
    const int64_t d = day.GetTicks();
    struct Case {
        int64_t now, interval, offset, later, earlier, next;
    } cases[] = {
        {d + 607 * kMinute, 15 * kMinute, 0, 0, 0, d + 615 * kMinute},
        {d + 615 * kMinute, 15 * kMinute, 0, 0, 0, d + 630 * kMinute},          // on the grid: the next one
        {d + 607 * kMinute, 15 * kMinute, 5 * kMinute, 0, 0, d + 620 * kMinute},
        {d + 607 * kMinute, 15 * kMinute, 0, 1 * kMinute, 0, d + 616 * kMinute},
        {d + 607 * kMinute, 15 * kMinute, 0, 0, 1 * kMinute, d + 614 * kMinute},
        {d + 607 * kMinute, 0, 5 * kMinute, 1 * kMinute, 0, d + 607 * kMinute},  // interval 0: now
        {d + 607 * kMinute, -15 * kMinute, 0, 0, 0, d + 607 * kMinute},         // negative: now
        {d + 10 * kHour, 24 * kHour, 6 * kHour, 0, 0, d + 30 * kHour},          // daily at 06:00
        {d + 5 * kHour, 24 * kHour, 6 * kHour, 0, 0, d + 6 * kHour},
    };
    // With a 24-hour interval and a 6-hour offset the slot is 06:00: from 10:00 it is the next
    // day's (d + 30 hours), and from 05:00 it is the same day's.
    for (const auto& c : cases)
        EXPECT_EQ(NextScheduledTime(TTime(c.now), TTimeSpan(c.interval), TTimeSpan(c.offset), TTimeSpan(c.later),
                                    TTimeSpan(c.earlier))
                      .GetTicks(),
                  c.next)
            << "now +" << (c.now - d) << " interval " << c.interval << " offset " << c.offset;
    // Extreme values give some time, never a fault.
    (void)NextScheduledTime(TTime(INT64_MAX), TTimeSpan(INT64_MAX), TTimeSpan(INT64_MIN), TTimeSpan(INT64_MAX),
                            TTimeSpan(INT64_MIN));
    (void)NextScheduledTime(TTime(INT64_MIN), TTimeSpan(1), TTimeSpan(INT64_MAX), TTimeSpan(0), TTimeSpan(0));
}

TEST(TimeSchedule, MSTil) {
    // The virtual clock does not move between these calls, so now stays exact and MSTil(now) is 0.
    ASSERT_TRUE(VirtualClock::Select());
    const TTime now = TTime::GetCurrentTime();
    EXPECT_EQ(MSTil(now + int64_t(2500)), 2500u);
    EXPECT_EQ(MSTil(now), 0u);
    EXPECT_EQ(MSTil(now - int64_t(1)), 0u);
    EXPECT_EQ(MSTil(TTime(int64_t(0))), 0u);
    EXPECT_EQ(MSTil(now + int64_t(0xFFFFFFFE)), 0xFFFFFFFEu);
    // Never "no limit", never wrapped short.
    EXPECT_EQ(MSTil(now + int64_t(0xFFFFFFFF)), 0xFFFFFFFEu);
    // Truncated to 32 bits, this span would be 5 ms; the answer clamps to 0xFFFFFFFE instead.
    EXPECT_EQ(MSTil(now + (int64_t(1) << 32) + 5), 0xFFFFFFFEu);
    EXPECT_EQ(MSTil(TTime(INT64_MAX)), 0xFFFFFFFEu);
    // Moves virtual time by 1000 ms, so the same target is now 2500 - 1000 = 1500 ms away.
    VirtualClock::Advance(1000);
    EXPECT_EQ(MSTil(now + int64_t(2500)), 1500u);
}

// Runs WaitForTime on its own thread from construction. It uses the single-handle overload for one
// handle and the array overload otherwise, then records the result and the time the wait ended.
// The spawn sits in the constructor body, after result and end are built, because the thread
// writes both.
struct TimedWaiter {
    TimedWaiter(const TTime& until, std::vector<HANDLE> handles) : hs(std::move(handles)) {
        thread = Spawn([this, until] {
            result = hs.size() == 1 ? WaitForTime(until, hs[0]) : WaitForTime(until, hs.data(), int(hs.size()));
            end = TTime::GetCurrentTime();
        });
    }
    ~TimedWaiter() { CloseHandle(thread); }
    std::vector<HANDLE> hs;
    std::atomic<DWORD> result{0xDEAD};
    TTime end;
    HANDLE thread;
};

TEST(TimeSchedule, WaitForTimeReturnsWhenTheTimeIsReached) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    const TTime until = TTime::GetCurrentTime() + TTimeSpan(10 * kMinute);
    TimedWaiter one(until, {stop});
    TimedWaiter two(until, {stop, stop});
    // At 10 minutes less 1 ms neither overload has returned. The last millisecond ends both with a
    // time-out at exactly the target.
    ASSERT_TRUE(VirtualClock::RunFor(10 * kMinute - 1));
    EXPECT_FALSE(Finished(one.thread));
    EXPECT_FALSE(Finished(two.thread));
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_TRUE(Finished(one.thread));
    ASSERT_TRUE(Finished(two.thread));
    EXPECT_EQ(one.result.load(), WAIT_TIMEOUT);
    EXPECT_EQ(two.result.load(), WAIT_TIMEOUT);
    EXPECT_EQ(one.end.GetTicks(), until.GetTicks());
    CloseHandle(stop);
}

TEST(TimeSchedule, WaitForTimeReturnsEarlyOnStopOrClockChange) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    TRTCChange clock;
    const TTime start = TTime::GetCurrentTime();
    const TTime until = start + TTimeSpan(10 * kMinute);

    // The station clock is set past the time: the clock-change event ends the wait.
    {
        TimedWaiter w(until, {stop, clock.GetHandle()});
        ASSERT_TRUE(VirtualClock::RunFor(kMinute));
        EXPECT_FALSE(Finished(w.thread));
        // Puts the station time an hour past the target. RunFor(0) then lets the woken thread run
        // without moving virtual time.
        ASSERT_TRUE(SetStationLocalMs(until.GetTicks() + kHour));
        ASSERT_TRUE(VirtualClock::RunFor(0));
        ASSERT_TRUE(Finished(w.thread));
        EXPECT_EQ(w.result.load(), 1u);
        EXPECT_EQ(MSTil(until), 0u);  // the caller re-plans: the time has passed
    }

    // The stop event ends the wait.
    {
        const TTime later = TTime::GetCurrentTime() + TTimeSpan(10 * kMinute);
        TimedWaiter w(later, {stop, clock.GetHandle()});
        ASSERT_TRUE(VirtualClock::RunFor(kMinute));
        EXPECT_FALSE(Finished(w.thread));
        SetEvent(stop);
        ASSERT_TRUE(VirtualClock::RunFor(0));
        ASSERT_TRUE(Finished(w.thread));
        EXPECT_EQ(w.result.load(), 0u);
        EXPECT_LT(w.end.GetTicks(), later.GetTicks());
    }

    // The clock set back, with no clock-change event to wake the wait: it goes on until the
    // station time reaches the time, not for the span it had left.
    ResetEvent(stop);
    {
        const TTime later = TTime::GetCurrentTime() + TTimeSpan(10 * kMinute);
        TimedWaiter w(later, {stop});
        ASSERT_TRUE(VirtualClock::RunFor(kMinute));
        // One minute in, 9 minutes remain. Setting the station time back an hour makes the target
        // 1 hour 9 minutes away, so 1 ms short of that the wait is still on.
        ASSERT_TRUE(SetStationLocalMs(TTime::GetCurrentTime().GetTicks() - kHour));
        ASSERT_TRUE(VirtualClock::RunFor(kHour + 9 * kMinute - 1));
        EXPECT_FALSE(Finished(w.thread));
        ASSERT_TRUE(VirtualClock::RunFor(1));
        ASSERT_TRUE(Finished(w.thread));
        EXPECT_EQ(w.result.load(), WAIT_TIMEOUT);
        EXPECT_EQ(w.end.GetTicks(), later.GetTicks());
    }

    // A time already past: the wait only looks.
    ResetEvent(stop);
    // A past time only polls: WAIT_TIMEOUT with stop clear, 0 with stop set. A handle count of 0
    // or less answers WAIT_FAILED.
    EXPECT_EQ(WaitForTime(start, stop), WAIT_TIMEOUT);
    SetEvent(stop);
    EXPECT_EQ(WaitForTime(start, stop), 0u);
    HANDLE none[1] = {stop};
    EXPECT_EQ(WaitForTime(start, none, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForTime(start, none, -1), WAIT_FAILED);
    CloseHandle(stop);
}

}  // namespace
