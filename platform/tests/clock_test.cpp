/*
 * Tests the station clock. It checks SYSTEMTIME to FILETIME conversion in both directions at the
 * edges of the range, and the inputs that are refused. Setting the time changes only the station's
 * offset and bumps a generation counter; the host clock is untouched. Other tests cover
 * millisecond precision on the virtual clock, POSIX TZ zones with summer-time edges, tick counters
 * that wrap or restart at boot, and waits the virtual clock ends exactly at their deadlines
 * without real waiting. Most tests select the virtual clock first; one shows it can no longer be
 * selected once time has been used.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>

#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "sync_helpers.h"

namespace {

// Unset fields stay zero, including wDayOfWeek.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    st.wSecond = WORD(s);
    st.wMilliseconds = WORD(ms);
    return st;
}

// Joins the two halves into one count of 100 ns units since 1601.
uint64_t Ft(const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

// Reads the host's wall clock, which the station offset does not affect.
int64_t HostRealtimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(Clock, FileTimeRoundTripsAndRefusals) {
    const struct {
        SYSTEMTIME st;
        uint64_t ft;
        WORD dayOfWeek;
    } rows[] = {
        {St(1601, 1, 1), 0, 1},
        {St(1970, 1, 1), 116444736000000000ull, 4},
        {St(2038, 1, 19, 3, 14, 8), 116444736000000000ull + 2147483648ull * 10000000ull, 2},
        {St(2000, 2, 29, 23, 59, 59, 999), 125963423999990000ull, 2},
        {St(30827, 12, 31, 23, 59, 59, 999), 9223149887999990000ull, 5},
    };
    for (const auto& row : rows) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&row.st, &ft)) << row.st.wYear;
        EXPECT_EQ(row.ft, Ft(ft)) << row.st.wYear;
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(row.st.wYear, back.wYear);
        EXPECT_EQ(row.st.wMonth, back.wMonth);
        EXPECT_EQ(row.st.wDay, back.wDay);
        EXPECT_EQ(row.st.wHour, back.wHour);
        EXPECT_EQ(row.st.wMinute, back.wMinute);
        EXPECT_EQ(row.st.wSecond, back.wSecond);
        EXPECT_EQ(row.st.wMilliseconds, back.wMilliseconds);
        EXPECT_EQ(row.dayOfWeek, back.wDayOfWeek) << row.st.wYear;
    }
    // Refused: month 13, 30 February, hour 24, minute 60, second 60, 1000 ms, year 1600, year
    // 30828, month 0, day 0, and 29 February 2100, which is not a leap year.
    const SYSTEMTIME bad[] = {
        St(2031, 13, 1), St(2031, 2, 30), St(2031, 1, 1, 24), St(2031, 1, 1, 0, 60),
        St(2031, 1, 1, 0, 0, 60), St(2031, 1, 1, 0, 0, 0, 1000), St(1600, 12, 31), St(30828, 1, 1),
        St(2031, 0, 1), St(2031, 1, 0), St(2100, 2, 29),
    };
    for (const auto& st : bad) {
        FILETIME ft{};
        // Clearing the error first keeps a stale code from satisfying the check.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    }
    // Low half all ones and high half 0x80000000 is at least 2^63, past the highest valid value.
    FILETIME beyond{0xFFFFFFFFu, 0x80000000u};
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&beyond, &st));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(Clock, SettingChangesOnlyTheOffset) {
    // This test runs on the real clock, so up to five seconds may pass before the time is read
    // back.
    const int64_t hostBefore = HostRealtimeMs();
    SYSTEMTIME want = St(2031, 1, 1, 12, 0, 0, 250);
    const uint64_t gen = StationClockGeneration();
    ASSERT_TRUE(SetSystemTime(&want));
    EXPECT_EQ(gen + 1, StationClockGeneration());
    SYSTEMTIME now{};
    GetSystemTime(&now);
    EXPECT_EQ(2031, now.wYear);
    EXPECT_EQ(1, now.wMonth);
    EXPECT_EQ(1, now.wDay);
    EXPECT_EQ(12, now.wHour);
    EXPECT_EQ(0, now.wMinute);
    EXPECT_LE(now.wSecond, 5);
    EXPECT_EQ(3, now.wDayOfWeek);  // a Wednesday
    // The host clock still tells today's time.
    EXPECT_LT(std::llabs(HostRealtimeMs() - hostBefore), 60000);

    // Refused: nothing changes, nothing is notified.
    SYSTEMTIME bad = St(2031, 2, 30, 12);
    EXPECT_FALSE(SetSystemTime(&bad));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(SetLocalTime(&bad));
    // Neither refused call bumped the generation.
    EXPECT_EQ(gen + 1, StationClockGeneration());
    GetSystemTime(&now);
    EXPECT_EQ(2031, now.wYear);
}

TEST(Clock, VirtualTimeKeepsTheGivenMilliseconds) {
    ASSERT_TRUE(VirtualClock::Select());
    SYSTEMTIME want = St(2031, 1, 1, 12, 0, 0, 250);
    ASSERT_TRUE(SetSystemTime(&want));
    int64_t ms = StationUtcMs();
    SYSTEMTIME now{};
    GetSystemTime(&now);
    EXPECT_EQ(250, now.wMilliseconds);
    EXPECT_EQ(0, now.wSecond);
    // 250 + 1750 = 2000 ms, so the reading is exactly second 2 with 0 ms.
    VirtualClock::Advance(1750);
    EXPECT_EQ(ms + 1750, StationUtcMs());
    GetSystemTime(&now);
    EXPECT_EQ(2, now.wSecond);
    EXPECT_EQ(0, now.wMilliseconds);
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // The FILETIME is the station's millisecond count times 10000, so StationUtcMs counts from
    // 1601.
    EXPECT_EQ(uint64_t(ms + 1750) * 10000, Ft(ft));
}

TEST(Clock, ZonesApplyToLocalTime) {
    ASSERT_TRUE(VirtualClock::Select());
    EXPECT_EQ("UTC0", StationTimeZone());
    SYSTEMTIME utc = St(2030, 6, 1, 12);
    ASSERT_TRUE(SetSystemTime(&utc));
    SYSTEMTIME local{};
    GetLocalTime(&local);
    EXPECT_EQ(12, local.wHour);

    ASSERT_TRUE(SetStationTimeZone("EST5EDT,M3.2.0,M11.1.0"));
    EXPECT_EQ("EST5EDT,M3.2.0,M11.1.0", StationTimeZone());
    GetLocalTime(&local);
    // In June the zone is on summer time, UTC-4, so 12:00 UTC is 08:00 local; UTC itself is
    // unchanged.
    EXPECT_EQ(8, local.wHour);  // summer: UTC-4
    GetSystemTime(&utc);
    EXPECT_EQ(12, utc.wHour);

    // Around the change to summer time on 2030-03-10 at 02:00 local (07:00 UTC).
    const struct {
        SYSTEMTIME utc;
        int localHour;
    } rows[] = {
        {St(2030, 3, 10, 6, 59), 1},
        {St(2030, 3, 10, 7, 0), 3},
        {St(2030, 11, 3, 5, 30), 1},  // first 01:30 (summer)
        {St(2030, 11, 3, 6, 30), 1},  // second 01:30 (winter)
        {St(2030, 1, 15, 12), 7},
    };
    for (const auto& row : rows) {
        FILETIME u{}, l{}, back{};
        ASSERT_TRUE(SystemTimeToFileTime(&row.utc, &u));
        ASSERT_TRUE(FileTimeToLocalFileTime(&u, &l));
        SYSTEMTIME ls{};
        FileTimeToSystemTime(&l, &ls);
        EXPECT_EQ(row.localHour, ls.wHour) << row.utc.wMonth << "/" << row.utc.wDay << " " << row.utc.wHour;
        ASSERT_TRUE(LocalFileTimeToFileTime(&l, &back));
        // Local back to UTC picks the first 01:30, so the round trip holds for every row but the
        // second one.
        if (!(row.utc.wMonth == 11 && row.utc.wHour == 6)) {  // the repeated hour maps to its first
            EXPECT_EQ(Ft(u), Ft(back));
        }
    }

    // Setting the local clock goes through the zone.
    SYSTEMTIME winterLocal = St(2030, 1, 15, 7, 30);
    // 07:30 in January is EST, so the stored UTC time is 12:30.
    ASSERT_TRUE(SetLocalTime(&winterLocal));
    GetSystemTime(&utc);
    EXPECT_EQ(12, utc.wHour);
    EXPECT_EQ(30, utc.wMinute);
    // An empty zone string is refused.
    EXPECT_FALSE(SetStationTimeZone(""));
}

TEST(Clock, TicksWrapFromTheTickStart) {
    ASSERT_TRUE(VirtualClock::Select());
    // 2000 ms from 2^32 - 1000 wraps the 32-bit count to 1000. The count is then below t0, but
    // their unsigned difference is still 2000, and the 64-bit count never wraps.
    SetTickStart(0xFFFFFFFFu - 999);  // 2^32 - 1,000
    const DWORD t0 = GetTickCount();
    const ULONGLONG t64 = GetTickCount64();
    EXPECT_GE(t0, 0xFFFFFFFFu - 999);
    LARGE_INTEGER q0, q1, f;
    QueryPerformanceCounter(&q0);
    QueryPerformanceFrequency(&f);
    // The performance counter runs at 10^9 per second, so 2000 ms is 2×10^9 counts.
    EXPECT_EQ(1000000000, f.QuadPart);

    std::atomic<bool> slept{false};
    HANDLE t = Spawn([&] {
        Sleep(2000);
        slept = true;
        return 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(2000));
    EXPECT_TRUE(slept.load());
    const DWORD t1 = GetTickCount();
    EXPECT_LT(t1, t0);  // wrapped
    EXPECT_EQ(2000u, DWORD(t1 - t0));
    EXPECT_EQ(t64 + 2000, GetTickCount64());
    QueryPerformanceCounter(&q1);
    EXPECT_EQ(2000000000, q1.QuadPart - q0.QuadPart);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

TEST(Clock, BootStartsTicksAgain) {
    ASSERT_TRUE(VirtualClock::Select());
    VirtualClock::Advance(5000);
    StationBoot();
    // Boot restarts the tick count at 0, whatever time had passed before.
    EXPECT_EQ(0u, GetTickCount64());
    VirtualClock::Advance(10);
    EXPECT_EQ(10u, GetTickCount64());
}

TEST(VirtualClockTest, SixtySecondWaitEndsWithTheAdvance) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    RealStopwatch sw;
    HANDLE t = Spawn([&] { return result = WaitForSingleObject(e, 60000); });
    // RunFor(0) lets the waiter block before the clock moves; 59999 ms leave it waiting and the
    // last millisecond ends it with a timeout.
    ASSERT_TRUE(VirtualClock::RunFor(0));
    VirtualClock::Advance(59999);
    ASSERT_TRUE(VirtualClock::RunFor(0));
    EXPECT_EQ(0xDEADu, result.load());
    VirtualClock::Advance(1);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
    EXPECT_EQ(WAIT_TIMEOUT, result.load());
    // Under 10 real seconds shows the 60 s wait was never spent in real time.
    EXPECT_LT(sw.Seconds(), 10.0);
    CloseHandle(t);
    CloseHandle(e);
}

TEST(VirtualClockTest, RunForJumpsToEachDeadline) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    const ULONGLONG start = GetTickCount64();
    std::atomic<ULONGLONG> at24h{0}, at500{0}, sleeps{0};
    RealStopwatch sw;
    HANDLE a = Spawn([&] {
        DWORD r = WaitForSingleObject(never, 24u * 3600 * 1000);
        at24h = GetTickCount64() - start;
        return r;
    });
    HANDLE b = Spawn([&] {
        DWORD r = WaitForSingleObject(never, 500);
        at500 = GetTickCount64() - start;
        return r;
    });
    HANDLE c = Spawn([&] {  // a busy sleeper: every minute, for two hours
        for (int i = 0; i < 120; ++i) {
            Sleep(60000);
            ++sleeps;
        }
        return 0u;
    });
    // RunFor reaches each deadline in turn: 500 ms, every one of the 120 one-minute sleeps, then
    // 24 h. It stops exactly at 25 h.
    ASSERT_TRUE(VirtualClock::RunFor(25ull * 3600 * 1000));
    EXPECT_EQ(25ull * 3600 * 1000, GetTickCount64() - start);
    EXPECT_EQ(24ull * 3600 * 1000, at24h.load());
    EXPECT_EQ(500u, at500.load());
    EXPECT_EQ(120u, sleeps.load());
    EXPECT_LT(sw.Seconds(), 10.0);  // well under 1 s on an idle machine
    for (HANDLE t : {a, b, c}) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
        DWORD code = 0;
        GetExitCodeThread(t, &code);
        // The waiting threads return their wait result as the exit code; the sleeper returns 0,
        // which is not checked.
        if (t != c) {
            EXPECT_EQ(WAIT_TIMEOUT, code);
        }
        CloseHandle(t);
    }
    CloseHandle(never);
}

TEST(VirtualClockTest, HalfSecondWaitTimesOutAtItsDeadlineNotBefore) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE never = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    HANDLE t = Spawn([&] { return result = WaitForSingleObject(never, 500); });
    // At 499 ms the 500 ms wait is still pending; it times out at exactly 500.
    ASSERT_TRUE(VirtualClock::RunFor(499));
    EXPECT_EQ(0xDEADu, result.load());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_EQ(WAIT_TIMEOUT, result.load());
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    CloseHandle(never);
}

TEST(VirtualClockTest, SelectedOnlyBeforeTimeIsUsed) {
    // Using the clock first makes Select fail, and Advance and RunFor then fail too.
    Sleep(1);
    EXPECT_FALSE(VirtualClock::Select());
    EXPECT_FALSE(VirtualClock::IsSelected());
    EXPECT_FALSE(VirtualClock::Advance(10));
    EXPECT_FALSE(VirtualClock::RunFor(10));
}

TEST(VirtualClockTest, SleepZeroIsOneMillisecond) {
    ASSERT_TRUE(VirtualClock::Select());
    const ULONGLONG start = GetTickCount64();
    std::atomic<int> spins{0};
    HANDLE t = Spawn([&] {
        // The short precise wait of the serial code: yield until the counter has moved 1,041 µs.
        LARGE_INTEGER a, b;
        QueryPerformanceCounter(&a);
        do {
            Sleep(0);
            ++spins;
            QueryPerformanceCounter(&b);
        } while (b.QuadPart - a.QuadPart < 1041000);
        return 0u;
    });
    // RunFor still stops at exactly 100 ms, long after the spinning thread has finished.
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));
    EXPECT_EQ(2, spins.load());
    EXPECT_EQ(100u, GetTickCount64() - start);
    CloseHandle(t);
}

}  // namespace
