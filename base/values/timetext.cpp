/*
 * Parses and checks time and duration texts, computes schedule times, and waits. Pieces splits a
 * private copy of a text the way wcstok does, and ParseDuration and StrToTime read numbers from
 * it. The Validate functions check fixed-width digit fields by their positions. The schedule
 * functions round up to a grid using wide or unsigned arithmetic. The waits either hand a time to
 * the wait call or spin on the performance counter.
 */
#include "base/values/timetext.h"

#include <cwchar>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/text/strings.h"
#include "platform/kernel/sync.h"

namespace {

// Pieces of a text in the manner of wcstok: the delimiters may change from piece to piece,
// runs of delimiters count as one, leading ones are skipped; null once the text is used up.
class Pieces {
public:
    // The text is copied, so terminators can be written into it without touching the caller's
    // string.
    explicit Pieces(LPCTSTR text) : buf_(text ? text : L"") {}

    const wchar_t* Next(const wchar_t* delims) {
        if (done_) return nullptr;
        const size_t n = buf_.size();
        while (pos_ < n && std::wcschr(delims, buf_[pos_])) ++pos_;
        if (pos_ >= n) {
            done_ = true;
            return nullptr;
        }
        const size_t start = pos_;
        while (pos_ < n && !std::wcschr(delims, buf_[pos_])) ++pos_;
        // The delimiter is overwritten so the piece ends there, and the next call starts after it.
        // For "1::2" with ":" the pieces are "1" and "2".
        if (pos_ < n)
            buf_[pos_++] = L'\0';
        else
            done_ = true;
        return buf_.c_str() + start;
    }

    // The next piece read as a base-10 number (leading blanks, a sign, digits); 0 when missing.
    LONG Number(const wchar_t* delims) {
        const wchar_t* p = Next(delims);
        return p ? WcsToL(p, nullptr, 10) : 0;
    }

private:
    std::wstring buf_;
    size_t pos_ = 0;
    bool done_ = false;
};

struct Duration {
    LONG hours, minutes, seconds, milliseconds;
};

Duration ParseDuration(LPCTSTR text) {
    Pieces p(text);
    Duration d;
    // Every piece ends at ':', so "1:30" gives 1 hour, 30 minutes and 0 for the rest.
    d.hours = p.Number(L":");
    d.minutes = p.Number(L":");
    d.seconds = p.Number(L":");
    d.milliseconds = p.Number(L":");
    return d;
}

int64_t DurationMs(const Duration& d) {
    // Each part is widened to 64 bits before multiplying; "99:59:59" gives 359,999,000.
    return int64_t(d.hours) * 3600000 + int64_t(d.minutes) * 60000 + int64_t(d.seconds) * 1000 + d.milliseconds;
}

bool ValidatePart(LPCTSTR text, size_t first, size_t count, int min, int max) {
    return ValidateInt(std::wstring(text + first, count).c_str(), min, max);
}

LONGLONG Counter() {
    LARGE_INTEGER c;
    c.QuadPart = 0;
    // The value is zeroed first, so a failed query reads as 0.
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// Waits until microseconds have passed since the counter read start.
void WaitFrom(LONGLONG start, LONGLONG microseconds) {
    LARGE_INTEGER f;
    f.QuadPart = 0;
    // A zero duration or an unreadable frequency returns at once.
    if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0 || microseconds == 0) return;
    auto elapsed = [&] {
        // The 128-bit product keeps counter ticks times a million from overflowing.
        return static_cast<LONGLONG>(static_cast<__int128>(Counter() - start) * 1000000 / f.QuadPart);
    };
    for (LONGLONG e = elapsed(); e < microseconds; e = elapsed()) {
        const LONGLONG remaining = microseconds - e;
        if (remaining > 50000) {
            // Sleeps in whole milliseconds until about 50 ms remain, then only yields: with
            // 200,000 microseconds left it sleeps 150 ms.
            const LONGLONG ms = (remaining - 50000) / 1000;
            Sleep(ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms));
        } else {
            Sleep(0);
        }
    }
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

bool ValidateInt(LPCTSTR text, int min, int max) {
    if (!text || !*text) return false;
    // Leading zeros are accepted, so "0005" reads as 5.
    int64_t value = 0;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p < L'0' || *p > L'9') return false;
        // Past any int the value only needs to stay out of range.
        if (value <= INT32_MAX) value = value * 10 + (*p - L'0');
    }
    return value >= min && value <= max;
}

bool ValidateDate(LPCTSTR text) {
    if (!text || std::wcslen(text) != 10) return false;
    if (text[2] != L'/' || text[5] != L'/') return false;
    if (!ValidatePart(text, 0, 2, 1, 12) || !ValidatePart(text, 3, 2, 1, 31)) return false;
    const int month = _wtoi(std::wstring(text, 2).c_str());
    const int day = _wtoi(std::wstring(text + 3, 2).c_str());
    const int year = _wtoi(std::wstring(text + 6, 4).c_str());
    switch (month) {
    case 4: case 6: case 9: case 11:
        return day <= 30;
    case 2:
        // A year divisible by 100 is a leap year only when it is also divisible by 400.
        return day <= (IsLeap(year) ? 29 : 28);
    default:
        return true;
    }
}

bool ValidateTime(LPCTSTR text, bool milliseconds, bool timeOfDay) {
    if (!text) return false;
    const size_t len = std::wcslen(text);
    if (len != 8 && !(milliseconds && len == 12)) return false;
    if (text[2] != L':' || text[5] != L':') return false;
    if (len == 12 && (text[8] != L':' || !ValidatePart(text, 9, 3, 0, 999))) return false;
    if (!ValidatePart(text, 0, 2, 0, timeOfDay ? 24 : 99)) return false;
    if (!ValidatePart(text, 3, 2, 0, 59) || !ValidatePart(text, 6, 2, 0, 59)) return false;
    // Hours up to 24 pass the field check, so the total decides: "24:00:00" is 86,400,000 ms and
    // passes, while "24:00:01" is 86,401,000 and fails.
    if (timeOfDay && DurationMs(ParseDuration(text)) > 86400000) return false;
    return true;
}

bool ValidateDateTime(LPCTSTR text) {
    if (!text || std::wcslen(text) != 19 || text[10] != L' ') return false;
    return ValidateDate(std::wstring(text, 10).c_str()) && ValidateTime(text + 11, false, true);
}

DWORD StrToMS(LPCTSTR text) {
    const Duration d = ParseDuration(text);
    // DWORD arithmetic wraps modulo 2^32. For example, "01:02:03:004" gives ((1 * 60 + 2) * 60 +
    // 3) * 1000 + 4 = 3,723,004.
    return ((DWORD(d.hours) * 60 + DWORD(d.minutes)) * 60 + DWORD(d.seconds)) * 1000 + DWORD(d.milliseconds);
}

DWORD NextScheduledTime(DWORD now, DWORD interval, DWORD offset) {
    if (interval == 0) return now;
    // Unsigned subtraction keeps the grid correct across a wrap of the 32-bit count. With now 25,
    // interval 10 and offset 3, k is 3 and the result is 33; now 23 also gives 33.
    const DWORD k = (now - offset + interval) / interval;
    return offset + k * interval;
}

TTimeSpan StrToTimeSpan(LPCTSTR text) { return TTimeSpan(DurationMs(ParseDuration(text))); }

TTime StrToTime(LPCTSTR text) {
    Pieces p(text);
    const int month = p.Number(L"/");
    const int day = p.Number(L"/");
    const int year = p.Number(L" ");
    const int hour = p.Number(L":");
    const int minute = p.Number(L":");
    const int second = p.Number(L":");
    const int ms = p.Number(L":");
    return TTime(year, month, day, hour, minute, second, ms);
}

TTime NextScheduledTime(const TTime& now, const TTimeSpan& interval, const TTimeSpan& offset, const TTimeSpan& later,
                        const TTimeSpan& earlier) {
    const __int128 i = interval.GetTicks();
    if (i <= 0) return now;
    // Wide arithmetic: extreme inputs give a wrapped result, never undefined behaviour.
    const __int128 k = (__int128(now.GetTicks()) - offset.GetTicks() + i) / i;
    const __int128 r = k * i + offset.GetTicks() - earlier.GetTicks() + later.GetTicks();
    return TTime(static_cast<int64_t>(static_cast<uint64_t>(r)));
}

DWORD MSTil(const TTime& t) {
    const int64_t now = TTime::GetCurrentTime().GetTicks();
    const int64_t then = t.GetTicks();
    if (then <= now) return 0;
    // Subtracting as unsigned avoids signed overflow when the two times are far apart.
    const uint64_t d = static_cast<uint64_t>(then) - static_cast<uint64_t>(now);
    return d >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(d);
}

DWORD WaitForTime(const TTime& t, HANDLE handle) {
    // The single handle is passed by its address as a one-element array.
    return WaitForMultipleObjectsUntil(1, &handle, FALSE, t.GetTicks());
}

DWORD WaitForTime(const TTime& t, const HANDLE* handles, int count) {
    if (count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return WaitForMultipleObjectsUntil(static_cast<DWORD>(count), handles, FALSE, t.GetTicks());
}

// The counter is read at construction, so Wait measures from that point, not from the call to
// Wait.
TTimer::TTimer(LONGLONG microseconds) : m_start(Counter()), m_duration(microseconds) {}

void TTimer::Wait() const { WaitFrom(m_start, m_duration); }

void TTimer::uSleep(LONGLONG microseconds) { WaitFrom(Counter(), microseconds); }
