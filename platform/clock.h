// The station clock, its time zone, ticks and time conversions.
//
// Station UTC is the host's clock plus an offset kept under the root (".station/clock"), shared by
// the station's processes. Setting the station clock changes only that offset, never the host
// clock, and wakes every event registered in the station for the time-change notification.
// Station local time is station UTC in the station zone, a POSIX TZ string in ".station/timezone"
// (default "UTC0"). Ticks count from the station's boot on the monotonic clock.
// Under the virtual clock (platform/vclock.h) all of these follow virtual time.
#pragma once
#include <cstdint>
#include <string>

#include "platform/types.h"

// ---- ticks ----
// Milliseconds since the station's boot, plus the station's tick start, in 32 bits: it wraps.
DWORD GetTickCount();
// Milliseconds since the station's boot.
ULONGLONG GetTickCount64();
// Nanoseconds: the frequency is 1,000,000,000.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// A new boot of the station: ticks start again from 0 (the launcher calls this).
void StationBoot();
// The value the 32-bit tick count starts from (0 by default; 2^32 - 60,000 to test wrapping).
void SetTickStart(DWORD start);
DWORD GetTickStart();

// ---- the station clock ----
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);
// Refuse invalid fields with 87 (and notify nothing); keep the given milliseconds.
BOOL SetSystemTime(const SYSTEMTIME* st);
BOOL SetLocalTime(const SYSTEMTIME* st);

// The same in milliseconds since 1601-01-01 (the system's time count).
int64_t StationUtcMs();
int64_t StationLocalMs();
bool SetStationUtcMs(int64_t ms);
bool SetStationLocalMs(int64_t ms);
// Bumped by every set of the station clock.
uint64_t StationClockGeneration();

// ---- time zone ----
std::string StationTimeZone();
// Writes ".station/timezone" and applies the zone to this process.
bool SetStationTimeZone(const std::string& tz);
int64_t UtcMsToLocalMs(int64_t utcMs);
int64_t LocalMsToUtcMs(int64_t localMs);

// ---- conversions, years 1601 to 30827; invalid fields are refused with 87 ----
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);
bool IsValidSystemTime(const SYSTEMTIME& st);
// Milliseconds since 1601 <-> calendar fields (no zone involved); false outside the years.
bool SystemTimeToMs(const SYSTEMTIME& st, int64_t* ms);
bool MsToSystemTime(int64_t ms, SYSTEMTIME* st);
