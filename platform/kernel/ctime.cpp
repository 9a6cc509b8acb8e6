/*
 * Builds CTime values, seconds since 1970 in UTC, from local calendar fields and reads such fields
 * back. Both directions go through milliseconds since 1601 and the station zone of clock.h. The
 * getters convert the stored seconds anew on each call.
 */
#include "platform/kernel/ctime.h"

#include "platform/kernel/clock.h"

namespace {

constexpr int64_t kMs1601To1970 = 11644473600000LL;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

CTime::CTime(int year, int month, int day, int hour, int minute, int second, int) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    int64_t local = 0;
    // Negative values are refused before the WORD casts can turn them into large ones. Month 0,
    // day 0 and fields that are too large are refused by SystemTimeToMs, and any refusal stores
    // -1; the dst argument is unused.
    if (year < 1601 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || !SystemTimeToMs(st, &local)) {
        time_ = -1;
        return;
    }
    // In zone UTC0, 1970-01-01 00:00:00 gives local = 11644473600000, so the result is
    // (11644473600000 - kMs1601To1970) / 1000 = 0; FloorDiv rounds times before 1970 down.
    time_ = FloorDiv(LocalMsToUtcMs(local) - kMs1601To1970, 1000);
}

CTime::CTime(const SYSTEMTIME& st, int dst)
    : CTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, dst) {}

CTime CTime::GetCurrentTime() { return CTime(FloorDiv(StationUtcMs() - kMs1601To1970, 1000)); }

SYSTEMTIME CTime::Fields() const {
    SYSTEMTIME st{};
    // A time outside the years 1601 to 30827 makes MsToSystemTime fail, and then every field stays
    // 0.
    MsToSystemTime(UtcMsToLocalMs(time_ * 1000 + kMs1601To1970), &st);
    return st;
}

bool CTime::GetAsSystemTime(SYSTEMTIME& st) const { return MsToSystemTime(UtcMsToLocalMs(time_ * 1000 + kMs1601To1970), &st); }
int CTime::GetYear() const { return Fields().wYear; }
int CTime::GetMonth() const { return Fields().wMonth; }
int CTime::GetDay() const { return Fields().wDay; }
int CTime::GetHour() const { return Fields().wHour; }
int CTime::GetMinute() const { return Fields().wMinute; }
int CTime::GetSecond() const { return Fields().wSecond; }
// wDayOfWeek counts Sunday as 0, so adding 1 makes Sunday 1.
int CTime::GetDayOfWeek() const { return Fields().wDayOfWeek + 1; }
