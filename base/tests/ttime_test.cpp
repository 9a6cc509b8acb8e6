/*
 * Checks TTime, a point in time counted in milliseconds from 1 January 1601 with 0 meaning no
 * time, and TTimeSpan, a signed millisecond difference. The tests build times from FILETIME
 * values, calendar fields, SYSTEMTIME and raw tick counts, then read back fields and formatted
 * strings. They also check the arithmetic and comparisons between times, spans and plain integers.
 * The last two tests drive the platform clock layer: VirtualClock must be selected before
 * SetLocalTime, and the station time zone decides what GetCTime returns.
 */
#include <gtest/gtest.h>

#include "base/values/ttime.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

namespace {

// Splits a 64-bit count of 100-ns intervals into the low and high 32-bit halves of a FILETIME.
FILETIME Ft(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

// 116444736000000000 hundred-nanosecond units divided by 10000 give 11644473600000 ms. Day of week
// counts Sunday as 0, so the Thursday here is 4.
TEST(TTime, UnixEpochFromFileTime) {
    const TTime t(Ft(116444736000000000ULL));
    EXPECT_EQ(11644473600000, t.GetTicks());
    EXPECT_EQ(L"01/01/1970 00:00:00", t.FormatDateTime());
    EXPECT_EQ(4, t.GetDayOfWeek());
    EXPECT_EQ(L"01/01/1970", t.FormatDate());
    EXPECT_EQ(L"00:00:00 01/01/1970", t.FormatTimeDate());
    // The 100-ns remainder is dropped.
    EXPECT_EQ(11644473600000, TTime(Ft(116444736000009999ULL)).GetTicks());
    EXPECT_EQ(1000, TTime::GetTicksPerSecond());
}

// Tick count 0 prints as "None" in every format, yet the field getters still decode it as the
// calendar's first day, 1 January 1601.
TEST(TTime, ZeroIsNoTime) {
    const TTime t;
    EXPECT_EQ(L"None", t.FormatDate());
    EXPECT_EQ(L"None", t.FormatTime());
    EXPECT_EQ(L"None", t.FormatDateTime());
    EXPECT_EQ(L"None", t.FormatTimeDate());
    EXPECT_EQ(1601, t.GetYear());
    EXPECT_EQ(1, t.GetMonth());
    EXPECT_EQ(1, t.GetDay());
    EXPECT_EQ(1, TTime(1).GetDayOfWeek());  // 1 January 1601 was a Monday
}

// Each row tests a leap-year rule: 2000 is a leap year as a multiple of 400, 1900 and 2100 are not
// as plain centuries, and 2024 is. Day of year counts from 1, so 1 March is day 31+29+1 = 61 in
// 2000 and day 60 in 2001. Every row must also come back unchanged through SYSTEMTIME.
TEST(TTime, CalendarFieldsAndDaysTable) {
    const struct {
        int y, mo, d;
        int dayOfYear, daysInMonth;
        bool leap;
    } rows[] = {
        {2000, 3, 1, 61, 31, true},  {2001, 3, 1, 60, 31, false}, {2000, 2, 10, 41, 29, true},
        {1900, 2, 10, 41, 28, false}, {2024, 12, 31, 366, 31, true}, {2023, 12, 31, 365, 31, false},
        {1601, 1, 1, 1, 31, false},   {2100, 2, 28, 59, 28, false},
    };
    for (const auto& r : rows) {
        const TTime t(r.y, r.mo, r.d, 13, 14, 15, 16);
        ASSERT_NE(0, t.GetTicks()) << r.y << "-" << r.mo << "-" << r.d;
        EXPECT_EQ(r.y, t.GetYear());
        EXPECT_EQ(r.mo, t.GetMonth());
        EXPECT_EQ(r.d, t.GetDay());
        EXPECT_EQ(13, t.GetHour());
        EXPECT_EQ(14, t.GetMinute());
        EXPECT_EQ(15, t.GetSecond());
        EXPECT_EQ(16, t.GetMillisecond());
        EXPECT_EQ(13 * 3600 + 14 * 60 + 15, t.GetSecondsIntoDay());
        EXPECT_EQ(r.dayOfYear, t.GetDayOfYear()) << r.y << "-" << r.mo << "-" << r.d;
        EXPECT_EQ(r.daysInMonth, t.GetDaysInMonth());
        EXPECT_EQ(r.leap, t.IsLeapYear());
        SYSTEMTIME st{};
        ASSERT_TRUE(t.GetAsSystemTime(st));
        EXPECT_EQ(t.GetTicks(), TTime(st).GetTicks());
    }
    // The formatter drops milliseconds instead of rounding them, so 999 ms still prints as
    // 13:14:15.
    EXPECT_EQ(L"03/01/2000 13:14:15", TTime(2000, 3, 1, 13, 14, 15, 999).FormatDateTime());
}

// Any field out of range gives tick count 0. The cases are 29 February in a non-leap year, month
// 13, 0 or -1, hour 24, minute 60, millisecond 1000, and a year before 1601. The last is a day of
// 1 + 65536, whose low 16 bits alone would read as day 1.
TEST(TTime, InvalidFieldsGiveNoTime) {
    const int rows[][7] = {
        {2021, 2, 29, 0, 0, 0, 0}, {2021, 13, 1, 0, 0, 0, 0}, {2021, 1, 1, 24, 0, 0, 0}, {1600, 12, 31, 0, 0, 0, 0},
        {2021, 0, 1, 0, 0, 0, 0},  {2021, -1, 1, 0, 0, 0, 0}, {2021, 1, 1, 0, 60, 0, 0}, {2021, 1, 1, 0, 0, 0, 1000},
        {2021, 1, 1 + 65536, 0, 0, 0, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(0, TTime(r[0], r[1], r[2], r[3], r[4], r[5], r[6]).GetTicks()) << r[0] << "-" << r[1] << "-" << r[2];
    SYSTEMTIME st{};
    // A negative tick count has no SYSTEMTIME, and the calendar-based getters return 0 for it.
    EXPECT_FALSE(TTime(-1).GetAsSystemTime(st));
    EXPECT_EQ(0, TTime(-1).GetMonth());
    EXPECT_EQ(0, TTime(-1).GetDayOfYear());
    EXPECT_EQ(0, TTime(-1).GetDaysInMonth());
    // The count-based fields follow the signed arithmetic.
    EXPECT_EQ(-1, TTime(-1).GetMillisecond());
}

// b lies 12 h and 500 ms before a, so b - a is -(12*3600000 + 500) = -43200500 ms, and adding that
// span back to a gives b. Plain integers act as millisecond spans in arithmetic and set the tick
// count on assignment.
TEST(TTime, ArithmeticAndComparisons) {
    const TTime a(2021, 6, 1, 12, 0, 0, 0), b(2021, 5, 31, 23, 59, 59, 500);
    const TTimeSpan d = b - a;
    EXPECT_EQ(-12 * 3600000 - 500, d.GetTicks());
    EXPECT_TRUE(d < 0);
    EXPECT_EQ(b, a + d);
    EXPECT_EQ(a, b - d);
    EXPECT_EQ(a.GetTicks() + 5, (a + 5).GetTicks());
    EXPECT_EQ(a.GetTicks() - 5, (a - 5).GetTicks());
    TTime c = a;
    c += TTimeSpan(0, 1, 0, 0, 0);
    c -= 3600000;
    EXPECT_EQ(a, c);
    c = 42;
    EXPECT_EQ(42, c.GetTicks());
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(a > b);
    EXPECT_TRUE(a >= a && a <= a);
    EXPECT_TRUE(a != b);
    // A span straddling midnight prints without the days.
    EXPECT_EQ(L"23:59:59", b.FormatTime());
}

// The constructor takes days, hours, minutes, seconds and ms, so 1 d 2 h 3 min 4 s 5 ms = 86400000
// + 7200000 + 180000 + 4000 + 5 = 93784005. The per-part getters truncate toward zero: every part
// of a negative span is negative, and -1500 ms splits into -1 s and -500 ms. The total getters
// count whole units, so 93784005 ms is 26 whole hours.
TEST(TTimeSpan, PartsOfPositiveAndNegativeSpans) {
    const TTimeSpan s(1, 2, 3, 4, 5);
    EXPECT_EQ(93784005, s.GetTicks());
    EXPECT_EQ(L"02:03:04", s.FormatTime());
    const struct {
        int64_t ms;
        int64_t days;
        int hours, minutes, seconds, millis;
        int totalHours;
        int64_t totalMinutes, totalSeconds;
    } rows[] = {
        {93784005, 1, 2, 3, 4, 5, 26, 1563, 93784},
        {-93784005, -1, -2, -3, -4, -5, -26, -1563, -93784},
        {-1500, 0, 0, 0, -1, -500, 0, 0, -1},
        {90000000, 1, 1, 0, 0, 0, 25, 1500, 90000},
        {999, 0, 0, 0, 0, 999, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        const TTimeSpan t(r.ms);
        EXPECT_EQ(r.days, t.GetDays()) << r.ms;
        EXPECT_EQ(r.hours, t.GetHours()) << r.ms;
        EXPECT_EQ(r.minutes, t.GetMinutes()) << r.ms;
        EXPECT_EQ(r.seconds, t.GetSeconds()) << r.ms;
        EXPECT_EQ(r.millis, t.GetMilliseconds()) << r.ms;
        EXPECT_EQ(r.totalHours, t.GetTotalHours()) << r.ms;
        EXPECT_EQ(r.totalMinutes, t.GetTotalMinutes()) << r.ms;
        EXPECT_EQ(r.totalSeconds, t.GetTotalSeconds()) << r.ms;
        EXPECT_EQ(r.ms, t.GetTotalMilliseconds());
        EXPECT_EQ(r.totalSeconds, t.GetCTimeSpan().GetTotalSeconds());
    }
    // FormatTime shows only the hours within a day, so 25 hours prints as 01:00:00.
    EXPECT_EQ(L"01:00:00", TTimeSpan(0, 25, 0, 0, 0).FormatTime());
    // Parts out of their usual range, or negative, still add up in 64 bits.
    EXPECT_EQ(-1000, TTimeSpan(0, 0, 1, -61, 0).GetTicks());
    EXPECT_EQ(int64_t(100000) * 86400000, TTimeSpan(100000, 0, 0, 0, 0).GetTicks());
}

// Integers mix with spans in +, -, compound assignment and every comparison, each read as a
// millisecond count.
TEST(TTimeSpan, ArithmeticAndComparisons) {
    TTimeSpan s(1000);
    EXPECT_EQ(1500, (s + 500).GetTicks());
    EXPECT_EQ(500, (s - TTimeSpan(500)).GetTicks());
    s += TTimeSpan(1000);
    s -= 500;
    EXPECT_EQ(1500, s.GetTicks());
    s = 7;
    EXPECT_EQ(7, s.GetTicks());
    EXPECT_TRUE(TTimeSpan(-1) < TTimeSpan(0));
    EXPECT_TRUE(TTimeSpan(-1) < 0);
    EXPECT_TRUE(TTimeSpan(5) >= 5);
    EXPECT_TRUE(TTimeSpan(5) <= 5);
    EXPECT_TRUE(TTimeSpan(6) > 5);
    EXPECT_TRUE(TTimeSpan(5) == TTimeSpan(5));
    EXPECT_TRUE(TTimeSpan(5) != TTimeSpan(6));
    EXPECT_EQ(1000, TTimeSpan::GetTicksPerSecond());
}

// With the virtual clock selected, SetLocalTime sets the wall-clock reading and Advance moves it
// and the ticks since boot together by exactly 1500 ms. The SYSTEMTIME initializer runs year,
// month, day of week, day, hour, minute, second, milliseconds.
TEST(TTime, CurrentTimeComesFromTheStationClock) {
    ASSERT_TRUE(VirtualClock::Select());
    SYSTEMTIME st{2031, 1, 0, 1, 12, 0, 0, 250};
    ASSERT_TRUE(SetLocalTime(&st));
    const TTime now = TTime::GetCurrentTime();
    EXPECT_EQ(L"01/01/2031 12:00:00", now.FormatDateTime());
    EXPECT_EQ(250, now.GetMillisecond());
    EXPECT_EQ(now.GetTicks(), TTime::GetCurrentTimePC());
    const int64_t boot = TTime::GetTicksSinceBoot();
    VirtualClock::Advance(1500);
    EXPECT_EQ(boot + 1500, TTime::GetTicksSinceBoot());
    EXPECT_EQ(now + 1500, TTime::GetCurrentTime());
    // The class library's time of the same local fields (the station's zone is UTC).
    const CTime c = now.GetCTime();
    EXPECT_EQ(1925035200, c.GetTime());
    EXPECT_EQ(2031, c.GetYear());
    EXPECT_EQ(12, c.GetHour());
}

// The zone is a POSIX TZ rule: UTC-5 in standard time, with daylight time from the second Sunday
// of March to the first Sunday of November. GetCTime reads the TTime's fields as local time in
// that zone. So 16:00 is 20:00 UTC in July and 21:00 UTC in January, while GetHour still reports
// the local 16.
TEST(TTime, CTimeFollowsTheStationZone) {
    ASSERT_TRUE(SetStationTimeZone("EST5EDT,M3.2.0,M11.1.0"));
    // Summer: 4 hours behind UTC; winter: 5.
    EXPECT_EQ(1625097600 + 16 * 3600 + 4 * 3600, TTime(2021, 7, 1, 16, 0, 0, 0).GetCTime().GetTime());
    EXPECT_EQ(1609459200 + 16 * 3600 + 5 * 3600, TTime(2021, 1, 1, 16, 0, 0, 0).GetCTime().GetTime());
    EXPECT_EQ(16, TTime(2021, 7, 1, 16, 0, 0, 0).GetCTime().GetHour());
}

}  // namespace
