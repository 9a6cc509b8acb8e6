/*
 * Implements the millisecond span and point-in-time types. Spans split their count by plain
 * division. Points reach the calendar through the Windows file-time conversion, multiplying or
 * dividing by 10000 between milliseconds and 100-nanosecond units, while hour, minute, second and
 * millisecond come straight from the count. The calendar getters and the formatters share Fields,
 * which gives all-zero fields for a time the conversion refuses. The current-time statics read the
 * board through NORVOAPI.
 */
#include "base/values/ttime.h"

#include "base/services/norvoapi.h"
#include "platform/kernel/clock.h"

namespace {

// Days before each month's first day in a common year; GetDayOfYear adds one after February in a
// leap year.
constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// ---- TTimeSpan ----

TTimeSpan::TTimeSpan(int days, int hours, int minutes, int seconds, int milliseconds)
    : m_span(int64_t(days) * 86400000 + int64_t(hours) * 3600000 + int64_t(minutes) * 60000 + int64_t(seconds) * 1000 +
             milliseconds) {}

int64_t TTimeSpan::GetDays() const { return m_span / 86400000; }
// Each part subtracts the next larger whole unit. Example: for 90061001 ms, GetDays is 1, and
// 90061001 / 3600000 = 25 hours less 24 gives 1; minutes, seconds and milliseconds likewise come
// to 1 each.
int TTimeSpan::GetHours() const { return static_cast<int>(m_span / 3600000 - GetDays() * 24); }
int TTimeSpan::GetMinutes() const { return static_cast<int>(m_span / 60000 - (m_span / 3600000) * 60); }
int TTimeSpan::GetSeconds() const { return static_cast<int>(m_span / 1000 - (m_span / 60000) * 60); }
int TTimeSpan::GetMilliseconds() const { return static_cast<int>(m_span - (m_span / 1000) * 1000); }
// Narrowed to int, which holds about 245000 years of hours.
int TTimeSpan::GetTotalHours() const { return static_cast<int>(m_span / 3600000); }
int64_t TTimeSpan::GetTotalMinutes() const { return m_span / 60000; }
int64_t TTimeSpan::GetTotalSeconds() const { return m_span / 1000; }

CString TTimeSpan::FormatTime() const {
    CString s;
    s.Format(L"%02d:%02d:%02d", GetHours(), GetMinutes(), GetSeconds());
    return s;
}

// ---- TTime ----

TTime::TTime(const FILETIME& ft)
    : m_time(static_cast<int64_t>(((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000)) {}

TTime::TTime(const SYSTEMTIME& st) {
    FILETIME ft{};
    // On a refused conversion the count keeps its default of 0, meaning no time.
    if (SystemTimeToFileTime(&st, &ft)) *this = TTime(ft);
}

TTime::TTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    // Out-of-range fields must not wrap into valid ones on the way into 16 bits.
    if (year < 0 || year > 0xFFFF || month < 0 || month > 0xFFFF || day < 0 || day > 0xFFFF || hour < 0 ||
        hour > 0xFFFF || minute < 0 || minute > 0xFFFF || second < 0 || second > 0xFFFF || millisecond < 0 ||
        millisecond > 0xFFFF)
        return;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    // SystemTimeToFileTime ignores the day of the week, so 0 here has no effect.
    st.wDayOfWeek = 0;
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    st.wMilliseconds = static_cast<WORD>(millisecond);
    *this = TTime(st);
}

bool TTime::GetAsSystemTime(SYSTEMTIME& st) const {
    // v is used only once the range check below has passed.
    const uint64_t v = static_cast<uint64_t>(m_time) * 10000u;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    // A negative count, or one beyond the file times, is refused rather than wrapped.
    if (m_time < 0 || static_cast<uint64_t>(m_time) > UINT64_MAX / 10000u) return false;
    return FileTimeToSystemTime(&ft, &st) != FALSE;
}

SYSTEMTIME TTime::Fields() const {
    SYSTEMTIME st{};
    // On refusal the fields are reset to all zero, so GetYear, GetMonth and GetDay read 0.
    if (!GetAsSystemTime(st)) st = SYSTEMTIME{};
    return st;
}

int TTime::GetYear() const { return Fields().wYear; }
int TTime::GetMonth() const { return Fields().wMonth; }
int TTime::GetDay() const { return Fields().wDay; }
int TTime::GetDayOfWeek() const { return Fields().wDayOfWeek; }
// Every day is exactly 86400000 ms from a midnight, so the time of day needs no calendar: 3661000
// ms gives hour 1, minute 1 and second 1.
int TTime::GetHour() const { return static_cast<int>((m_time / 3600000) % 24); }
int TTime::GetMinute() const { return static_cast<int>((m_time / 60000) % 60); }
int TTime::GetSecond() const { return static_cast<int>((m_time / 1000) % 60); }
int TTime::GetMillisecond() const { return static_cast<int>(m_time % 1000); }
// Example: 3661000 ms gives 3661.
int TTime::GetSecondsIntoDay() const { return static_cast<int>((m_time % 86400000) / 1000); }
bool TTime::IsLeapYear() const { return LeapYear(GetYear()); }

int TTime::GetDayOfYear() const {
    const SYSTEMTIME st = Fields();
    if (st.wMonth < 1 || st.wMonth > 12) return 0;
    // Example: 1 March of a leap year gives 1 + 59 + 1 = 61; the zero fields of a refused time
    // fail the month check and give 0.
    return st.wDay + kDaysBefore[st.wMonth - 1] + ((st.wMonth > 2 && LeapYear(st.wYear)) ? 1 : 0);
}

int TTime::GetDaysInMonth() const {
    const SYSTEMTIME st = Fields();
    if (st.wMonth < 1 || st.wMonth > 12) return 0;
    // February of a leap year gives 28 + 1 = 29.
    return kDaysIn[st.wMonth - 1] + ((st.wMonth == 2 && LeapYear(st.wYear)) ? 1 : 0);
}

CTime TTime::GetCTime() const {
    const SYSTEMTIME st = Fields();
    // Date parts come from Fields; time parts come from the count.
    return CTime(st.wYear, st.wMonth, st.wDay, GetHour(), GetMinute(), GetSecond(), -1);
}

TTime TTime::GetCurrentTime() {
    // v starts at 0, so a call that leaves it unwritten yields a time of 0, which formats as
    // "None".
    int64_t v = 0;
    NORVOAPI::GetCurrentTime(&v);
    return TTime(v);
}

int64_t TTime::GetCurrentTimePC() {
    int64_t v = 0;
    NORVOAPI::GetCalibrationClock(&v);
    return v;
}

int64_t TTime::GetTicksSinceBoot() {
    int64_t v = 0;
    NORVOAPI::GetTicksSinceBoot(&v);
    return v;
}

CString TTime::FormatDate() const {
    // The check comes before Fields, so a time of 0 shows "None", while any other refused time
    // shows "00/00/0000" from the zeroed fields.
    if (m_time == 0) return CString(L"None");
    const SYSTEMTIME st = Fields();
    CString s;
    s.Format(L"%02d/%02d/%04d", int(st.wMonth), int(st.wDay), int(st.wYear));
    return s;
}

CString TTime::FormatTime() const {
    // The time of day comes from the count alone, never from Fields.
    if (m_time == 0) return CString(L"None");
    CString s;
    s.Format(L"%02d:%02d:%02d", GetHour(), GetMinute(), GetSecond());
    return s;
}

CString TTime::FormatDateTime() const {
    if (m_time == 0) return CString(L"None");
    const SYSTEMTIME st = Fields();
    CString s;
    s.Format(L"%02d/%02d/%04d %02d:%02d:%02d", int(st.wMonth), int(st.wDay), int(st.wYear), GetHour(), GetMinute(),
             GetSecond());
    return s;
}

CString TTime::FormatTimeDate() const {
    if (m_time == 0) return CString(L"None");
    const SYSTEMTIME st = Fields();
    CString s;
    s.Format(L"%02d:%02d:%02d %02d/%02d/%04d", GetHour(), GetMinute(), GetSecond(), int(st.wMonth), int(st.wDay),
             int(st.wYear));
    return s;
}
