// Points in time and durations, both a signed 64-bit count of milliseconds. A TTime counts from
// 00:00:00.000 on 1 January 1601 (a file time divided by 10000); 0 means no time at all and
// formats as "None". Neither type converts between time zones: a TTime holds whatever clock
// time it was given, usually the station's local time from the board.
#pragma once
#include <cstdint>

#include "utils_api.h"
#include "platform/kernel/ctime.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class UTILS_API TTimeSpan {
public:
    TTimeSpan() = default;
    TTimeSpan(const TTimeSpan&) = default;
    TTimeSpan(int64_t milliseconds) : m_span(milliseconds) {}
    // Parts may be negative or beyond their usual range; the sum is taken in 64 bits.
    TTimeSpan(int days, int hours, int minutes, int seconds, int milliseconds);

    static int64_t GetTicksPerSecond() { return 1000; }
    int64_t GetTicks() const { return m_span; }

    // Each part truncates toward zero, so every part of a negative span is 0 or negative.
    int64_t GetDays() const;
    int GetHours() const;
    int GetMinutes() const;
    int GetSeconds() const;
    int GetMilliseconds() const;
    int GetTotalHours() const;
    int64_t GetTotalMinutes() const;
    int64_t GetTotalSeconds() const;
    int64_t GetTotalMilliseconds() const { return m_span; }
    CTimeSpan GetCTimeSpan() const { return CTimeSpan(GetTotalSeconds()); }

    TTimeSpan operator+(const TTimeSpan& o) const { return TTimeSpan(m_span + o.m_span); }
    TTimeSpan operator+(int64_t ms) const { return TTimeSpan(m_span + ms); }
    TTimeSpan operator-(const TTimeSpan& o) const { return TTimeSpan(m_span - o.m_span); }
    TTimeSpan operator-(int64_t ms) const { return TTimeSpan(m_span - ms); }
    TTimeSpan& operator+=(const TTimeSpan& o) { m_span += o.m_span; return *this; }
    TTimeSpan& operator+=(int64_t ms) { m_span += ms; return *this; }
    TTimeSpan& operator-=(const TTimeSpan& o) { m_span -= o.m_span; return *this; }
    TTimeSpan& operator-=(int64_t ms) { m_span -= ms; return *this; }
    TTimeSpan& operator=(const TTimeSpan& o) = default;
    TTimeSpan& operator=(int64_t ms) { m_span = ms; return *this; }

    bool operator==(const TTimeSpan& o) const { return m_span == o.m_span; }
    bool operator!=(const TTimeSpan& o) const { return m_span != o.m_span; }
    bool operator<(const TTimeSpan& o) const { return m_span < o.m_span; }
    bool operator>(const TTimeSpan& o) const { return m_span > o.m_span; }
    bool operator<=(const TTimeSpan& o) const { return m_span <= o.m_span; }
    bool operator>=(const TTimeSpan& o) const { return m_span >= o.m_span; }
    bool operator<(int64_t ms) const { return m_span < ms; }
    bool operator>(int64_t ms) const { return m_span > ms; }
    bool operator<=(int64_t ms) const { return m_span <= ms; }
    bool operator>=(int64_t ms) const { return m_span >= ms; }

    // "HH:MM:SS" of GetHours, GetMinutes and GetSeconds: whole days are not shown.
    CString FormatTime() const;

private:
    int64_t m_span = 0;
};

class UTILS_API TTime {
public:
    TTime() = default;
    TTime(const TTime&) = default;
    TTime(int64_t milliseconds) : m_time(milliseconds) {}
    // The 100-nanosecond count divided by 10000, truncating.
    TTime(const FILETIME& ft);
    // Through a file time; fields that name no valid time from 1601 on give 0 (no time).
    TTime(const SYSTEMTIME& st);
    TTime(int year, int month, int day, int hour, int minute, int second, int millisecond);

    static int64_t GetTicksPerSecond() { return 1000; }
    int64_t GetTicks() const { return m_time; }

    // The calendar fields through the file-time conversion; false for a time it refuses.
    bool GetAsSystemTime(SYSTEMTIME& st) const;
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetDayOfWeek() const;  // 0 = Sunday
    // On the count itself, in signed 64-bit arithmetic.
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetMillisecond() const;
    int GetSecondsIntoDay() const;
    bool IsLeapYear() const;
    int GetDayOfYear() const;    // 1 for 1 January; 0 when the month is not 1 to 12
    int GetDaysInMonth() const;  // 0 when the month is not 1 to 12
    // From the local calendar fields, letting the station's zone decide on summer time.
    CTime GetCTime() const;

    // The station's time from the board, the board's clock for calibration identifiers, and
    // the board's ticks since boot.
    static TTime GetCurrentTime();
    static int64_t GetCurrentTimePC();
    static int64_t GetTicksSinceBoot();

    TTime operator+(const TTimeSpan& s) const { return TTime(m_time + s.GetTicks()); }
    TTime operator+(int64_t ms) const { return TTime(m_time + ms); }
    TTime operator-(const TTimeSpan& s) const { return TTime(m_time - s.GetTicks()); }
    TTime operator-(int64_t ms) const { return TTime(m_time - ms); }
    TTimeSpan operator-(const TTime& o) const { return TTimeSpan(m_time - o.m_time); }
    TTime& operator+=(const TTimeSpan& s) { m_time += s.GetTicks(); return *this; }
    TTime& operator+=(int64_t ms) { m_time += ms; return *this; }
    TTime& operator-=(const TTimeSpan& s) { m_time -= s.GetTicks(); return *this; }
    TTime& operator-=(int64_t ms) { m_time -= ms; return *this; }
    TTime& operator=(const TTime& o) = default;
    TTime& operator=(int64_t ms) { m_time = ms; return *this; }

    bool operator==(const TTime& o) const { return m_time == o.m_time; }
    bool operator!=(const TTime& o) const { return m_time != o.m_time; }
    bool operator<(const TTime& o) const { return m_time < o.m_time; }
    bool operator>(const TTime& o) const { return m_time > o.m_time; }
    bool operator<=(const TTime& o) const { return m_time <= o.m_time; }
    bool operator>=(const TTime& o) const { return m_time >= o.m_time; }

    // Each gives "None" for a time of 0.
    CString FormatDate() const;      // MM/DD/YYYY
    CString FormatTime() const;      // HH:MM:SS
    CString FormatDateTime() const;  // MM/DD/YYYY HH:MM:SS
    CString FormatTimeDate() const;  // HH:MM:SS MM/DD/YYYY

private:
    SYSTEMTIME Fields() const;
    int64_t m_time = 0;
};
