/*
 * Table-driven checks of the text helpers for times and dates: parsing a colon-separated time into
 * milliseconds, validating integers, dates, times and date-times against fixed formats, and
 * finding the next scheduled moment. Each case prints its input on failure, with "(null)" for a
 * null pointer, which every function accepts.
 */
#include "base/values/timetext.h"

#include <gtest/gtest.h>

namespace {

// Pieces are hours, minutes, seconds and milliseconds, e.g. "01:02:03" = 3,600,000 + 120,000 +
// 3,000 = 3,723,000. Signs are read, so "+1:-1" = 3,600,000 − 60,000. "1193:02:47:295" sums to
// 4,294,967,295, the largest DWORD, and one millisecond more wraps to 0.
TEST(TimeText, StrToMS) {
    struct Case {
        const wchar_t* text;
        DWORD ms;
    } cases[] = {
        {L"01:02:03", 3723000},
        {L"1:2:3:4", 3723004},
        {L"90", 324000000},           // a lone piece is hours
        {L"", 0},
        {L":5", 18000000},            // the leading ':' is skipped, so 5 is hours
        {L"00:15:00", 900000},
        {L"00::15", 900000},          // a run of ':' is one separator
        {L"1:2:3:4:5", 3723004},      // pieces after the fourth are ignored
        {L" 1: 2", 3720000},          // leading blanks of a piece
        {L"+1:-1", 3540000},
        {L"x:1", 60000},              // an unreadable piece is 0
        {L"2x:30", 9000000},          // digits up to the first other character
        {L"24:00:00", 86400000},
        {L"1193:02:47:295", 4294967295u},
        {L"1193:02:47:296", 0},       // unsigned 32-bit arithmetic wraps
        {L"-1", DWORD(-3600000)},
        {nullptr, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(StrToMS(c.text), c.ms) << (c.text ? c.text : L"(null)");
}

// Only plain digits pass: no sign, no blanks. "00" fails because 0 is below the minimum 1, "007"
// passes as 7, and a 20-digit number fails even with the largest int as maximum.
TEST(TimeText, ValidateInt) {
    struct Case {
        const wchar_t* text;
        int min, max;
        bool ok;
    } cases[] = {
        {L"0", 0, 0, true},     {L"12", 1, 12, true},   {L"13", 1, 12, false}, {L"00", 1, 12, false},
        {L"", 0, 10, false},    {L"-1", -5, 5, false},  {L"+1", 0, 5, false},  {L" 1", 0, 5, false},
        {L"1 ", 0, 5, false},   {L"0a", 0, 99, false},  {L"007", 0, 10, true}, {nullptr, 0, 1, false},
        {L"99999999999999999999", 0, 2147483647, false}, {L"2147483647", 0, 2147483647, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValidateInt(c.text, c.min, c.max), c.ok) << (c.text ? c.text : L"(null)") << " " << c.min << ".." << c.max;
}

// Month/day/four-digit-year with two-digit month and day and '/' separators. Leap years follow the
// century rule: 2000 and 2004 have February 29, 1900 and 2001 do not.
TEST(TimeText, ValidateDate) {
    struct Case {
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {L"02/29/2000", true},  {L"02/29/2004", true},  {L"02/29/1900", false}, {L"04/31/2004", false},
        {L"13/01/2004", false}, {L"00/10/2004", false}, {L"1/2/2004", false},   {L"02/28/1900", true},
        {L"12/31/2004", true},  {L"01/32/2004", false}, {L"01/00/2004", false}, {L"06/30/2004", true},
        {L"09/31/2004", false}, {L"11/31/2004", false}, {L"08/31/2004", true},  {L"02/29/2001", false},
        {L"01-01-2004", false}, {L"01/01/20045", false}, {L"", false},          {nullptr, false},
        {L"1a/01/2004", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidateDate(c.text), c.ok) << (c.text ? c.text : L"(null)");
}

// With ms, ":" and exactly three digits may follow the seconds but are not required. With
// timeOfDay the hours end at 24:00:00(:000); without it, two-digit hours up to 99 pass. Minutes
// and seconds stop at 59.
TEST(TimeText, ValidateTime) {
    struct Case {
        const wchar_t* text;
        bool ms, timeOfDay, ok;
    } cases[] = {
        {L"24:00:00", false, true, true},
        {L"24:00:01", false, true, false},
        {L"99:59:59", false, false, true},
        {L"99:59:59", false, true, false},
        {L"12:00:00:999", true, false, true},
        {L"12:00:00:999", false, false, false},
        {L"12:00:00", true, true, true},
        {L"24:00:00:000", true, true, true},
        {L"24:00:00:001", true, true, false},
        {L"12:0a:00", false, false, false},
        {L"12:60:00", false, false, false},
        {L"12:00:60", false, false, false},
        {L"12.00.00", false, false, false},
        {L"12:00:00.999", true, false, false},
        {L"12:00:00:99", true, false, false},
        {L"1:00:00", false, false, false},
        {L"", false, false, false},
        {nullptr, true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValidateTime(c.text, c.ms, c.timeOfDay), c.ok)
            << (c.text ? c.text : L"(null)") << " ms " << c.ms << " time of day " << c.timeOfDay;
}

// A single blank must separate date and time; milliseconds are not accepted, and 24:00:00 is.
TEST(TimeText, ValidateDateTime) {
    struct Case {
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {L"01/31/2005 23:59:59", true},   {L"01/31/2005  23:59:59", false}, {L"02/29/2005 12:00:00", false},
        {L"01/31/2005 24:00:00", true},   {L"01/31/2005 24:00:01", false},  {L"01/31/2005T23:59:59", false},
        {L"01/31/2005 23:59:59:000", false}, {nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidateDateTime(c.text), c.ok) << (c.text ? c.text : L"(null)");
}

// The next time after now that is a multiple of interval plus offset, e.g. 607 min with 15 and
// offset 5 gives 620, since 605 is already past. A now that lies exactly on a point moves on to
// the next one (615 → 630). An interval of 0 returns now.
TEST(TimeText, NextScheduledTime32) {
    const DWORD min = 60000;
    struct Case {
        DWORD now, interval, offset, next;
    } cases[] = {
        {607 * min, 15 * min, 0, 615 * min},
        {615 * min, 15 * min, 0, 630 * min},
        {607 * min, 15 * min, 5 * min, 620 * min},
        {607 * min, 0, 5 * min, 607 * min},
        {0, 1000, 0, 1000},
        {999, 1000, 0, 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NextScheduledTime(c.now, c.interval, c.offset), c.next) << c.now << " " << c.interval << " " << c.offset;
}

}  // namespace
