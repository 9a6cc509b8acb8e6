// The station clock, its time zone, ticks and time conversions.
//
// Station UTC is the host's clock plus an offset kept under the root (".station/clock"), shared by
// the station's processes. Setting the station clock changes only that offset, never the host
// clock, and wakes every event registered in the station for the time-change notification.
// Station local time is station UTC in the station zone, a POSIX TZ string in ".station/timezone"
// (default "UTC0"). Ticks count from the station's boot on the monotonic clock.
// Under the virtual clock (platform/kernel/vclock.h) all of these follow virtual time.
#pragma once
#include <cstdint>
#include <string>

#include "platform_api.h"
#include "platform/kernel/types.h"

// ---- ticks ----
// Milliseconds since the station's boot, plus the station's tick start, in 32 bits: it wraps.
PLATFORM_API DWORD GetTickCount();
// Milliseconds since the station's boot.
PLATFORM_API ULONGLONG GetTickCount64();
// Nanoseconds: the frequency is 1,000,000,000.
PLATFORM_API BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
PLATFORM_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// A new boot of the station: ticks start again from 0 (the launcher calls this).
PLATFORM_API void StationBoot();
// The value the 32-bit tick count starts from (0 by default; 2^32 - 60,000 to test wrapping).
PLATFORM_API void SetTickStart(DWORD start);
PLATFORM_API DWORD GetTickStart();

// ---- the station clock ----
PLATFORM_API void GetSystemTime(SYSTEMTIME* st);
PLATFORM_API void GetLocalTime(SYSTEMTIME* st);
PLATFORM_API void GetSystemTimeAsFileTime(FILETIME* ft);
// Refuse invalid fields with 87 (and notify nothing); keep the given milliseconds.
PLATFORM_API BOOL SetSystemTime(const SYSTEMTIME* st);
PLATFORM_API BOOL SetLocalTime(const SYSTEMTIME* st);

// The same in milliseconds since 1601-01-01 (the system's time count).
PLATFORM_API int64_t StationUtcMs();
PLATFORM_API int64_t StationLocalMs();
PLATFORM_API bool SetStationUtcMs(int64_t ms);
PLATFORM_API bool SetStationLocalMs(int64_t ms);
// Bumped by every set of the station clock.
PLATFORM_API uint64_t StationClockGeneration();

// ---- time zone ----
PLATFORM_API std::string StationTimeZone();
// Writes ".station/timezone" and applies the zone to this process.
PLATFORM_API bool SetStationTimeZone(const std::string& tz);
PLATFORM_API int64_t UtcMsToLocalMs(int64_t utcMs);
PLATFORM_API int64_t LocalMsToUtcMs(int64_t localMs);

// ---- conversions, years 1601 to 30827; invalid fields are refused with 87 ----
PLATFORM_API BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
PLATFORM_API BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
PLATFORM_API BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
PLATFORM_API LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
PLATFORM_API bool IsValidSystemTime(const SYSTEMTIME& st);
// Milliseconds since 1601 <-> calendar fields (no zone involved); false outside the years.
PLATFORM_API bool SystemTimeToMs(const SYSTEMTIME& st, int64_t* ms);
PLATFORM_API bool MsToSystemTime(int64_t ms, SYSTEMTIME* st);
