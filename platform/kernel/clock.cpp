// The station clock record, ticks, the station zone and calendar conversions.
#include "platform/kernel/clock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "platform/board/boardconfig.h"
#include "platform/files/internal/atomicfile.h"
#include "platform/text/errors.h"
#include "platform/files/root.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/internal/waitable.h"

namespace platform {
// SetStationUtcMs calls this after it has stored the new offset and generation, so any waiter it
// wakes reads the new time.
void FireTimeChange();  // notify.cpp
}

using namespace platform;

namespace {

constexpr int64_t kMsPerDay = 86400000;
// 134774 days separate 1601-01-01 from 1970-01-01; the station keeps milliseconds since 1601 and
// moves them to the Unix epoch by this count.
constexpr int64_t kDays1601To1970 = 134774;
constexpr int64_t kMs1601To1970 = kDays1601To1970 * kMsPerDay;  // 11,644,473,600,000
// 30827-12-31 23:59:59.999 in ms since 1601.
constexpr int64_t kMaxMs = 922314988799999;

// ---- calendar arithmetic (proleptic Gregorian), days since 1970-01-01 ----
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of a year and January and
    // February belong to the year before. For example, 1970-01-01 gives y 1969, era 4, yoe 369,
    // doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // This rounds down even for negative years; each 400-year era holds 146097 days.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // This is the day of the March-based year: the (153 * month + 2) / 5 term counts the days of
    // the months before, with March as month 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Subtracting 719468 makes 1970-01-01 day 0, as the example above traces.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    // This undoes DaysFromCivil: it shifts the count to the March-based day, splits it into eras,
    // then finds the year of the era, the day of the year and the month.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // This takes out the leap days within the era, one every 4 years, less one every 100, plus one
    // at day 146096, so that dividing by 365 gives the year of the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // March-based months 10 and 11 are January and February of the next calendar year, hence the
    // month mapping and the year bump below.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // This is the Gregorian leap rule. m must be 1 to 12, which IsValidSystemTime checks before it
    // calls here.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

// The division rounds toward negative infinity: FloorDiv(-1, 1000) is -1 where -1 / 1000 is 0, so
// an instant just before 1970 falls in second -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ---- the shared clock record ----
struct ClockRecord {
    // The magic is written last when a record is set up, so a setup that stopped midway fails the
    // check and is done again.
    char magic[8];
    // This is station UTC minus host UTC in milliseconds, and it is the only field that setting
    // the clock changes.
    std::atomic<int64_t> offsetMs;
    std::atomic<uint64_t> generation;
    // This holds MonotonicNs at the station's boot; both tick counts are measured from it.
    std::atomic<int64_t> bootMonoNs;
    // This is added to the 64-bit millisecond count to form the 32-bit GetTickCount value.
    std::atomic<uint32_t> tickStart;
    uint32_t reserved;
    // This holds the host boot id from when bootMonoNs was taken, padded with NULs; a different id
    // means the monotonic clock started again.
    char bootId[40];
};
// The record is shared between processes through a mapping, where only lock-free atomics work
// without a lock object.
static_assert(std::atomic<int64_t>::is_always_lock_free);
constexpr char kMagic[8] = {'Z', 'A', 'V', 'O', 'C', 'L', 'K', '1'};
constexpr size_t kRecordSize = 4096;

std::string HostBootId() {
    std::ifstream f("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(f, id);
    // The id is cut to 39 characters so that it fits bootId with a NUL after it; an unreadable
    // file gives an empty id.
    return id.substr(0, 39);
}

struct ClockFile {
    int fd = -1;
    ClockRecord* rec = nullptr;

    ClockFile() {
        const std::string path = StatePath("clock");
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // Only a missing file is created. Any other open failure leaves fd at -1 and rec null, and
        // Record then falls back.
        if (fd < 0 && errno == ENOENT) {
            // Made whole under a temporary name, then linked in: readers never see half a record.
            std::string tmp = path + ".XXXXXX";
            platform::UniqueFd t(::mkstemp(tmp.data()));
            if (t) {
                ::fchmod(t.get(), 0600);
                // Another process may have linked its record in first: then that one stands.
                if (::ftruncate(t.get(), kRecordSize) == 0) (void)::link(tmp.c_str(), path.c_str());
                // This closes the temporary descriptor and drops its name; when link succeeded,
                // the file lives on under path.
                t.reset();
                ::unlink(tmp.c_str());
            }
            // The file is reopened by name, whichever process's record was linked in.
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        }
        if (fd < 0) return;
        struct stat st{};
        // A short file is extended with zero bytes so the whole mapping has file behind it; those
        // zeros then fail the magic check.
        if (::fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(kRecordSize))
            (void)!::ftruncate(fd, kRecordSize);
        // MAP_SHARED makes a store by one process visible to every process that maps the file.
        void* p = ::mmap(nullptr, kRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return;
        rec = static_cast<ClockRecord*>(p);
        // A new record, or a record from an earlier boot of the host: the station boots now.
        const std::string bootId = HostBootId();
        ::flock(fd, LOCK_EX);
        // This runs under the exclusive lock, so two processes starting together set the record up
        // once; the second one sees the magic and takes the branch below.
        if (std::memcmp(rec->magic, kMagic, sizeof kMagic) != 0) {
            rec->offsetMs.store(0);
            rec->generation.store(0);
            // The board configuration may start the 32-bit count near its wrap.
            rec->tickStart.store(static_cast<uint32_t>(BoardConfig::GetInt(L"Board", L"TickStart", 0)));
            rec->bootMonoNs.store(MonotonicNs());
            std::memset(rec->bootId, 0, sizeof rec->bootId);
            std::memcpy(rec->bootId, bootId.data(), bootId.size());
            std::memcpy(rec->magic, kMagic, sizeof kMagic);
        } else if (bootId != std::string(rec->bootId, strnlen(rec->bootId, sizeof rec->bootId)) ||
                   rec->bootMonoNs.load() > MonotonicNs()) {
            // This is the same record on a new host boot, seen as another id or a stored monotonic
            // time ahead of now. Only the boot time and id are renewed, so the offset, generation
            // and tick start carry over.
            rec->bootMonoNs.store(MonotonicNs());
            std::memset(rec->bootId, 0, sizeof rec->bootId);
            std::memcpy(rec->bootId, bootId.data(), bootId.size());
        }
        ::flock(fd, LOCK_UN);
    }
};

// When the record cannot be had (no state folder), the clock still runs: offset 0, boot now.
ClockRecord& Record() {
    // The record is resolved once per process; the rules for function-local statics make that
    // thread-safe.
    static ClockRecord* r = [] {
        static ClockFile* const f = new ClockFile;  // mapped for the life of the process (kept reachable)
        if (f->rec) return f->rec;
        // The fallback belongs to this process alone and is zero-filled: offset 0, generation 0
        // and tick start 0, shared with no other process.
        auto* fallback = static_cast<ClockRecord*>(::calloc(1, sizeof(ClockRecord)));
        fallback->bootMonoNs.store(MonotonicNs());
        return fallback;
    }();
    return *r;
}

// This is the host's real time in milliseconds since 1601; FloorDiv makes times before 1970 round
// down.
int64_t HostMs1601() { return FloorDiv(HostRealtimeNs(), 1000000) + kMs1601To1970; }

// ---- the zone ----
std::mutex g_zoneLock;
// This is the zone applied in this process, guarded by g_zoneLock.
std::string g_zone;
// Once the zone is applied, EnsureZone returns without taking the lock.
std::atomic<bool> g_zoneApplied{false};

// TZ and tzset change the zone for the whole process, and localtime_r in ZoneOffsetAt then follows
// it; callers hold g_zoneLock.
void ApplyZoneLocked(const std::string& tz) {
    g_zone = tz;
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
    g_zoneApplied.store(true, std::memory_order_release);
}

void EnsureZone() {
    if (g_zoneApplied.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(g_zoneLock);
    // The flag is checked again under the lock, so that two threads racing here read the file only
    // once.
    if (g_zoneApplied) return;
    // Only the first line counts, and a missing file or an empty line gives UTC0.
    std::ifstream f(StatePath("timezone"));
    std::string tz;
    std::getline(f, tz);
    while (!tz.empty() && (tz.back() == '\r' || tz.back() == ' ' || tz.back() == '\t')) tz.pop_back();
    ApplyZoneLocked(tz.empty() ? "UTC0" : tz);
}

// Offset of local time from UTC, in seconds, at a UTC instant.
int64_t ZoneOffsetAt(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm{};
    // tm_gmtoff is seconds east of UTC; an instant that localtime_r cannot convert counts as
    // offset 0.
    if (!::localtime_r(&t, &tm)) return 0;
    return tm.tm_gmtoff;
}

}  // namespace

// ---- conversions ----

bool IsValidSystemTime(const SYSTEMTIME& st) {
    // Only the date and clock fields are checked; wDayOfWeek is ignored.
    if (st.wYear < 1601 || st.wYear > 30827) return false;
    if (st.wMonth < 1 || st.wMonth > 12) return false;
    if (st.wDay < 1 || st.wDay > DaysInMonth(st.wYear, st.wMonth)) return false;
    return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

bool SystemTimeToMs(const SYSTEMTIME& st, int64_t* ms) {
    if (!IsValidSystemTime(st)) return false;
    // This counts days since 1601. For example, 1601-01-01 gives DaysFromCivil -134774, so days is
    // 0 and the result is 0 ms.
    int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
    *ms = days * kMsPerDay + ((int64_t(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
    return true;
}

bool MsToSystemTime(int64_t ms, SYSTEMTIME* st) {
    // Only times the SYSTEMTIME fields can hold are accepted; since ms is not negative, plain
    // division and remainder are enough below.
    if (ms < 0 || ms > kMaxMs || !st) return false;
    int64_t days = ms / kMsPerDay;
    int64_t rest = ms % kMsPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days - kDays1601To1970, &y, &m, &d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(rest / 3600000);
    st->wMinute = static_cast<WORD>(rest / 60000 % 60);
    st->wSecond = static_cast<WORD>(rest / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(rest % 1000);
    return true;
}

namespace {
uint64_t FtValue(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
void SetFt(FILETIME* ft, uint64_t v) {
    ft->dwLowDateTime = static_cast<DWORD>(v);
    ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}
// This is the last 100 ns unit of the last millisecond, since a FILETIME has 10000 units to a
// millisecond.
constexpr uint64_t kMaxFt = uint64_t(kMaxMs) * 10000 + 9999;
}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    int64_t ms;
    if (!st || !ft || !SystemTimeToMs(*st, &ms)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetFt(ft, uint64_t(ms) * 10000);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (!ft || !st || FtValue(*ft) > kMaxFt) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The sub-millisecond units are dropped; after the range check this conversion cannot fail.
    MsToSystemTime(static_cast<int64_t>(FtValue(*ft) / 10000), st);
    return TRUE;
}

int64_t UtcMsToLocalMs(int64_t utcMs) {
    EnsureZone();
    // The offset is looked up at the UTC instant in Unix seconds, rounded down.
    return utcMs + ZoneOffsetAt(FloorDiv(utcMs - kMs1601To1970, 1000)) * 1000;
}

int64_t LocalMsToUtcMs(int64_t localMs) {
    EnsureZone();
    // The offset at the instant the local time names: two steps settle it, except in the hour a
    // change to summer time skips, where the earlier offset is kept.
    int64_t localSec = FloorDiv(localMs - kMs1601To1970, 1000);
    // The first guess reads the local time as if it were UTC; the second step applies that offset
    // and looks again.
    int64_t off1 = ZoneOffsetAt(localSec);
    int64_t off2 = ZoneOffsetAt(localSec - off1);
    int64_t off = off2;
    // This check catches the skipped hour. In a zone going from +1 to +2 at 01:00 UTC, local 02:30
    // gives off1 +2 (at 02:30 UTC) and off2 +1 (at 00:30 UTC), but the offset at 01:30 UTC is +2,
    // so off1 is kept and the result is 00:30 UTC.
    if (ZoneOffsetAt(localSec - off2) != off2) off = off1;
    return localMs - off * 1000;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    if (!utc || !local || FtValue(*utc) > kMaxFt) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t v = FtValue(*utc);
    int64_t ms = static_cast<int64_t>(v / 10000);
    int64_t lms = UtcMsToLocalMs(ms);
    // The zone offset can carry a valid UTC time below 0 or past the last time, so the result is
    // checked again.
    if (lms < 0 || lms > kMaxMs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // v % 10000 restores the 100 ns units below the millisecond that the millisecond conversion
    // dropped.
    SetFt(local, uint64_t(lms) * 10000 + v % 10000);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    if (!utc || !local || FtValue(*local) > kMaxFt) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t v = FtValue(*local);
    int64_t ums = LocalMsToUtcMs(static_cast<int64_t>(v / 10000));
    // As above, the offset can carry the result out of range, so it is checked again.
    if (ums < 0 || ums > kMaxMs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SetFt(utc, uint64_t(ums) * 10000 + v % 10000);
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    uint64_t x = FtValue(*a), y = FtValue(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- zone ----

std::string StationTimeZone() {
    EnsureZone();
    // EnsureZone runs first so that a process that has not yet read the zone reads it; the copy is
    // taken under the lock because SetStationTimeZone may write g_zone.
    std::lock_guard<std::mutex> l(g_zoneLock);
    return g_zone;
}

bool SetStationTimeZone(const std::string& tz) {
    // The file is read back by its first line only, so a line break would cut the zone; a rejected
    // name changes nothing.
    if (tz.empty() || tz.size() > 255 || tz.find_first_of("\r\n") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // When the write fails, errno becomes the last error and the process keeps its zone.
    if (!platform::ReplaceHostFile(StatePath("timezone"), tz + '\n', 0644)) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // The zone is applied only in this process: a process that has already applied a zone keeps
    // it, since EnsureZone reads the file once per process.
    std::lock_guard<std::mutex> l(g_zoneLock);
    ApplyZoneLocked(tz);
    return true;
}

// ---- ticks ----

ULONGLONG GetTickCount64() {
    // This is measured from the shared boot time, so every process of the station reads the same
    // count; a negative difference gives 0.
    int64_t ns = MonotonicNs() - Record().bootMonoNs.load(std::memory_order_relaxed);
    return ns > 0 ? static_cast<ULONGLONG>(ns / 1000000) : 0;
}

DWORD GetTickCount() {
    // The sum is truncated to 32 bits: with a tick start of 2^32 - 60,000, GetTickCount wraps to 0
    // sixty seconds after boot.
    return static_cast<DWORD>(GetTickCount64() + Record().tickStart.load(std::memory_order_relaxed));
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    // This is the raw monotonic count, not measured from the station's boot as the ticks are.
    count->QuadPart = MonotonicNs();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = 1000000000;
    return TRUE;
}

// This changes the shared record, so ticks restart for every process of the station.
void StationBoot() { Record().bootMonoNs.store(MonotonicNs()); }
void SetTickStart(DWORD start) { Record().tickStart.store(start); }
DWORD GetTickStart() { return Record().tickStart.load(); }

// ---- the station clock ----

int64_t StationUtcMs() {
    // The acquire load pairs with the release store in SetStationUtcMs.
    int64_t ms = HostMs1601() + Record().offsetMs.load(std::memory_order_acquire);
    return ms < 0 ? 0 : (ms > kMaxMs ? kMaxMs : ms);  // a damaged record still gives a time
}
int64_t StationLocalMs() { return UtcMsToLocalMs(StationUtcMs()); }
uint64_t StationClockGeneration() { return Record().generation.load(); }

namespace platform {

int64_t DeadlineAtStationLocalMs(int64_t localMs) {
    // Station UTC is the host clock plus the offset, so the end is an instant of the host clock;
    // it is carried to the monotonic clock from two readings taken together, in nanoseconds.
    if (localMs <= 0) return kImmediate;
    if (localMs > kMaxMs) return kNoDeadline - 1;  // beyond the station clock's years
    const int64_t utcMs = LocalMsToUtcMs(localMs);
    const int64_t mono = MonotonicNs();
    const int64_t real = HostRealtimeNs();
    // __int128 keeps hostMs * 1,000,000 from overflowing, since kMaxMs milliseconds is about
    // 9.2e20 ns, beyond int64. Subtracting the offset and the 1970 shift gives host Unix
    // milliseconds.
    const __int128 hostMs = __int128(utcMs) - Record().offsetMs.load(std::memory_order_acquire) - kMs1601To1970;
    // For example, a local time that maps to a host instant 5 s after the realtime reading gives
    // left = 5,000,000,000 and a deadline 5 s past the monotonic reading.
    const __int128 left = hostMs * 1000000 - real;
    if (left <= 0) return kImmediate;
    const __int128 deadline = mono + left;
    return deadline >= kNoDeadline ? kNoDeadline - 1 : static_cast<int64_t>(deadline);
}

}  // namespace platform

bool SetStationUtcMs(int64_t ms) {
    if (ms < 0 || ms > kMaxMs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ClockRecord& r = Record();
    // Only the difference from the host clock is stored, so the station clock then runs at the
    // host clock's pace.
    r.offsetMs.store(ms - HostMs1601(), std::memory_order_release);
    // Every set counts, even one to the same time.
    r.generation.fetch_add(1);
    ::msync(&r, kRecordSize, MS_ASYNC);
    // The offset and generation are stored first, so woken events see the new time.
    FireTimeChange();
    return true;
}

bool SetStationLocalMs(int64_t ms) {
    if (ms < 0 || ms > kMaxMs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // The range was checked before the conversion; SetStationUtcMs checks the converted value
    // again, because the zone offset can carry it out of range.
    return SetStationUtcMs(LocalMsToUtcMs(ms));
}

void GetSystemTime(SYSTEMTIME* st) {
    // StationUtcMs is clamped to the valid range, so this conversion always fills st.
    if (st) MsToSystemTime(StationUtcMs(), st);
}

void GetLocalTime(SYSTEMTIME* st) {
    if (st) MsToSystemTime(StationLocalMs(), st);
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
    // The milliseconds become 100 ns units, with 0 below the millisecond.
    if (ft) SetFt(ft, uint64_t(StationUtcMs()) * 10000);
}

BOOL SetSystemTime(const SYSTEMTIME* st) {
    int64_t ms;
    // Invalid fields fail here before SetStationUtcMs runs, so neither the offset nor the
    // generation changes and no notification fires.
    if (!st || !SystemTimeToMs(*st, &ms)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SetStationUtcMs(ms) ? TRUE : FALSE;
}

BOOL SetLocalTime(const SYSTEMTIME* st) {
    int64_t ms;
    if (!st || !SystemTimeToMs(*st, &ms)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return SetStationLocalMs(ms) ? TRUE : FALSE;
}
