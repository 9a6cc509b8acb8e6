// The class library's time types: CTime, seconds since 1970 (UTC), read and built through the
// station's time zone; CTimeSpan, a signed count of seconds.
#pragma once
#include <cstdint>

#include "platform_api.h"
#include "platform/kernel/types.h"

class CTimeSpan {
public:
    CTimeSpan() = default;
    CTimeSpan(int64_t seconds) : span_(seconds) {}
    CTimeSpan(LONG days, int hours, int minutes, int seconds)
        : span_(int64_t(days) * 86400 + int64_t(hours) * 3600 + int64_t(minutes) * 60 + seconds) {}

    int64_t GetTimeSpan() const { return span_; }
    int64_t GetDays() const { return span_ / 86400; }
    int64_t GetTotalHours() const { return span_ / 3600; }
    LONG GetHours() const { return static_cast<LONG>(GetTotalHours() - GetDays() * 24); }
    int64_t GetTotalMinutes() const { return span_ / 60; }
    LONG GetMinutes() const { return static_cast<LONG>(GetTotalMinutes() - GetTotalHours() * 60); }
    int64_t GetTotalSeconds() const { return span_; }
    LONG GetSeconds() const { return static_cast<LONG>(GetTotalSeconds() - GetTotalMinutes() * 60); }

    CTimeSpan operator+(CTimeSpan o) const { return CTimeSpan(span_ + o.span_); }
    CTimeSpan operator-(CTimeSpan o) const { return CTimeSpan(span_ - o.span_); }
    CTimeSpan& operator+=(CTimeSpan o) { span_ += o.span_; return *this; }
    CTimeSpan& operator-=(CTimeSpan o) { span_ -= o.span_; return *this; }
    bool operator==(CTimeSpan o) const { return span_ == o.span_; }
    bool operator<(CTimeSpan o) const { return span_ < o.span_; }
    bool operator>(CTimeSpan o) const { return span_ > o.span_; }
    bool operator<=(CTimeSpan o) const { return span_ <= o.span_; }
    bool operator>=(CTimeSpan o) const { return span_ >= o.span_; }

private:
    int64_t span_ = 0;
};

class PLATFORM_API CTime {
public:
    CTime() = default;
    CTime(int64_t seconds) : time_(seconds) {}
    // Local calendar fields in the station's zone; dst -1 lets the zone decide whether summer
    // time applies (0 and 1 are taken the same way). Fields that name no valid time give -1.
    CTime(int year, int month, int day, int hour, int minute, int second, int dst = -1);
    CTime(const SYSTEMTIME& st, int dst = -1);

    static CTime GetCurrentTime();

    int64_t GetTime() const { return time_; }
    // Local fields in the station's zone; day of week 1 = Sunday.
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;
    bool GetAsSystemTime(SYSTEMTIME& st) const;

    CTime operator+(CTimeSpan s) const { return CTime(time_ + s.GetTimeSpan()); }
    CTime operator-(CTimeSpan s) const { return CTime(time_ - s.GetTimeSpan()); }
    CTimeSpan operator-(CTime o) const { return CTimeSpan(time_ - o.time_); }
    CTime& operator+=(CTimeSpan s) { time_ += s.GetTimeSpan(); return *this; }
    CTime& operator-=(CTimeSpan s) { time_ -= s.GetTimeSpan(); return *this; }
    bool operator==(CTime o) const { return time_ == o.time_; }
    bool operator<(CTime o) const { return time_ < o.time_; }
    bool operator>(CTime o) const { return time_ > o.time_; }
    bool operator<=(CTime o) const { return time_ <= o.time_; }
    bool operator>=(CTime o) const { return time_ >= o.time_; }

private:
    SYSTEMTIME Fields() const;
    int64_t time_ = 0;
};
