// Time texts from setups, menus and commands: the checks, the parsers, the formatting of what
// they give, and the schedules built from them. A checked date and time formats back to itself;
// a schedule's next time lies on its grid, after now and at most one interval ahead.
// fuzz-links: Utils
#include <cwctype>
#include <string>

#include "base/values/timetext.h"
#include "fuzzsupport.h"

namespace {

// Runs the time-text checks, parsers and formatters over fuzzed text, or builds a schedule from
// fuzzed texts and checks its next time; the first input bool chooses which. Texts feeds one text
// to every parser and checks two round trips, while Schedule parses now, interval, offset and
// optional shifts before checking the result. kFar (2^60 ticks) bounds the values the grid checks
// accept, so that sums such as r - n and o - i stay within int64_t.
constexpr int64_t kFar = int64_t(1) << 60;

bool Digits(const std::wstring& s) {
    for (wchar_t c : s)
        if (c < L'0' || c > L'9') return false;
    return !s.empty();
}

void Texts(const std::wstring& text) {
    const wchar_t* t = text.c_str();
    (void)ValidateInt(t, 0, 59);
    (void)ValidateInt(t, -100, 100000);
    (void)ValidateDate(t);
    (void)ValidateTime(t, true, false);
    (void)ValidateTime(t, false, true);
    const bool dateTime = ValidateDateTime(t);
    (void)StrToMS(t);
    const TTimeSpan span = StrToTimeSpan(t);
    (void)span.FormatTime();
    (void)span.GetTotalHours();
    const TTime time = StrToTime(t);
    (void)time.FormatDateTime();
    (void)time.FormatTimeDate();
    (void)time.GetDayOfWeek();
    (void)time.GetDayOfYear();
    (void)time.GetDaysInMonth();
    // The text formats back to itself only when characters 6 to 9 are digits, characters 11 and 12
    // are not "24", and the parse gave nonzero ticks.
    if (dateTime && Digits(text.substr(6, 4)) && text.substr(11, 2) != L"24" && time.GetTicks() != 0)
        FUZZ_CHECK(CString(text.c_str()) == time.FormatDateTime());
    // A valid time parses to a span under 100 hours (360,000,000 ms, which fits a DWORD), and
    // StrToMS must give the same milliseconds.
    if (ValidateTime(t, true, false)) {
        const int64_t ms = span.GetTicks();
        FUZZ_CHECK(ms >= 0 && ms < 100LL * 3600000);
        FUZZ_CHECK(StrToMS(t) == static_cast<DWORD>(ms));
    }
}

void Schedule(FuzzedDataProvider& in) {
    const TTime now = StrToTime(fuzz::Text(in.ConsumeRandomLengthString(32)).c_str());
    const TTimeSpan interval = StrToTimeSpan(fuzz::Text(in.ConsumeRandomLengthString(24)).c_str());
    const TTimeSpan offset = StrToTimeSpan(fuzz::Text(in.ConsumeRandomLengthString(24)).c_str());
    const bool shifted = in.ConsumeBool();
    const TTimeSpan later = shifted ? StrToTimeSpan(fuzz::Text(in.ConsumeRandomLengthString(24)).c_str()) : TTimeSpan();
    const TTimeSpan earlier = shifted ? StrToTimeSpan(fuzz::Text(in.ConsumeRandomLengthString(24)).c_str()) : TTimeSpan();
    const TTime next = NextScheduledTime(now, interval, offset, later, earlier);
    (void)NextScheduledTime(static_cast<DWORD>(now.GetTicks()), static_cast<DWORD>(interval.GetTicks()),
                            static_cast<DWORD>(offset.GetTicks()));
    const int64_t i = interval.GetTicks(), o = offset.GetTicks(), n = now.GetTicks();
    if (i <= 0) {
        FUZZ_CHECK(next == now);
        return;
    }
    // Shifted schedules, a now more than one interval before the offset, and values beyond kFar
    // skip the grid checks.
    if (shifted || n < o - i || i > kFar || o > kFar || o < -kFar || n > kFar || n < -kFar) return;
    const int64_t r = next.GetTicks();
    // For example, i = 900000, o = 0 and n = 1000000 give r = 1800000: 800000 ahead and on the
    // grid.
    FUZZ_CHECK(r > n && r - n <= i);
    FUZZ_CHECK((r - o) % i == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        Texts(fuzz::Text(in.ConsumeRemainingBytesAsString()));
    } else {
        Schedule(in);
    }
    return 0;
}
