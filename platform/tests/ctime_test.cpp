/*
 * Checks that CTime reads its calendar fields in the station's time zone, and that CTimeSpan
 * splits a count of seconds into signed day, hour, minute and second parts.
 */
#include <gtest/gtest.h>

#include "platform/kernel/clock.h"
#include "platform/kernel/ctime.h"

namespace {

TEST(CTime, LocalFieldsInTheStationZone) {
    const CTime t(2021, 7, 1, 12, 30, 15);
    EXPECT_EQ(1625142615, t.GetTime());  // the default zone is UTC
    EXPECT_EQ(2021, t.GetYear());
    EXPECT_EQ(7, t.GetMonth());
    EXPECT_EQ(1, t.GetDay());
    EXPECT_EQ(12, t.GetHour());
    EXPECT_EQ(30, t.GetMinute());
    EXPECT_EQ(15, t.GetSecond());
    EXPECT_EQ(5, t.GetDayOfWeek());  // Thursday; 1 is Sunday
    ASSERT_TRUE(SetStationTimeZone("CET-1CEST,M3.5.0,M10.5.0/3"));
    const CTime s(2021, 7, 1, 12, 30, 15);
    // Under the zone set above, July is two hours ahead of UTC, so the same wall-clock time is
    // 7200 seconds earlier.
    EXPECT_EQ(1625142615 - 2 * 3600, s.GetTime());
    EXPECT_EQ(12, s.GetHour());
    // February 30 is refused with -1 rather than rolled over into March.
    EXPECT_EQ(-1, CTime(2021, 2, 30, 0, 0, 0).GetTime());
    EXPECT_EQ(3600, (CTime(2021, 7, 1, 13, 30, 15) - s).GetTotalSeconds());
}

TEST(CTimeSpan, Parts) {
    const CTimeSpan s(1, 2, 3, 4);
    EXPECT_EQ(93784, s.GetTotalSeconds());
    EXPECT_EQ(1, s.GetDays());
    EXPECT_EQ(2, s.GetHours());
    EXPECT_EQ(3, s.GetMinutes());
    EXPECT_EQ(4, s.GetSeconds());
    EXPECT_EQ(26, s.GetTotalHours());
    const CTimeSpan n(-93784);
    EXPECT_EQ(-1, n.GetDays());
    EXPECT_EQ(-2, n.GetHours());
    EXPECT_EQ(-4, n.GetSeconds());
}

}  // namespace
