// Times and durations in the texts of setups, menus and commands: parsing, checking before an
// edit is accepted, the next run of a schedule on its time grid, and waits until a time.
//   duration:      HH:MM:SS or HH:MM:SS:mmm (the parsers also take fewer or looser pieces)
//   date and time: MM/DD/YYYY HH:MM:SS, optionally followed by ':' and milliseconds
#pragma once
#include "utils_api.h"
#include "base/values/ttime.h"
#include "platform/kernel/types.h"

// Digits 0-9 only (no sign, no blanks, not empty), and the value from min to max inclusive.
UTILS_API bool ValidateInt(LPCTSTR text, int min, int max);
// MM/DD/YYYY with a day that exists in that month; the year is not checked further.
UTILS_API bool ValidateDate(LPCTSTR text);
// HH:MM:SS, or HH:MM:SS:mmm when milliseconds are allowed. Hours 0-24 for a time of day (and
// the whole at most 24:00:00), 0-99 for a duration; minutes and seconds 0-59.
UTILS_API bool ValidateTime(LPCTSTR text, bool milliseconds, bool timeOfDay);
// MM/DD/YYYY HH:MM:SS: a valid date, one blank, a valid time of day without milliseconds.
UTILS_API bool ValidateDateTime(LPCTSTR text);

// Hours, minutes, seconds and milliseconds separated by ':' (runs of ':' count as one, leading
// ones are skipped, a missing piece is 0, an unreadable one 0). Never fails.
UTILS_API DWORD StrToMS(LPCTSTR text);

// The next time after now on the grid offset + k * interval, in 32-bit milliseconds; now itself
// when the interval is 0.
UTILS_API DWORD NextScheduledTime(DWORD now, DWORD interval, DWORD offset);

// A duration text as a span: hours × 3600000 + minutes × 60000 + seconds × 1000 + milliseconds,
// in signed 64-bit; pieces as for StrToMS.
UTILS_API TTimeSpan StrToTimeSpan(LPCTSTR text);
// MM/DD/YYYY HH:MM:SS[:mmm] as a time: month and day end at '/', the year at a blank, the rest
// at ':'; missing pieces are 0.
UTILS_API TTime StrToTime(LPCTSTR text);

// The next time of a schedule: the grid time offset + k * interval after now, less earlier,
// plus later; now itself when the interval is 0 or negative. For now at or after
// offset - interval the grid time is the first one strictly after now.
UTILS_API TTime NextScheduledTime(const TTime& now, const TTimeSpan& interval, const TTimeSpan& offset, const TTimeSpan& later,
                        const TTimeSpan& earlier);

// Milliseconds from the station time until t; 0 when t is not in the future. A time 2^32 - 1 ms
// or more ahead gives 0xFFFFFFFE: the longest finite wait, never "no limit".
UTILS_API DWORD MSTil(const TTime& t);
// Waits on the handle(s) until the station time reaches t (to the nanosecond, on the station
// clock: no rounding to milliseconds); answers the wait's result (the index of the signalled
// handle, or WAIT_TIMEOUT). A clock set back during the wait does not end it early; include a
// TRTCChange among the handles to re-plan on every set of the clock.
UTILS_API DWORD WaitForTime(const TTime& t, HANDLE handle);
UTILS_API DWORD WaitForTime(const TTime& t, const HANDLE* handles, int count);

// Precise short waits on the performance counter: the last 50 ms are spent yielding, which
// keeps the end of the wait well below a scheduler tick.
class UTILS_API TTimer {
public:
    // Records the start; the duration is in microseconds.
    explicit TTimer(LONGLONG microseconds);
    // Returns once the duration has passed since the start.
    void Wait() const;
    // Returns once that many microseconds have passed since the call.
    static void uSleep(LONGLONG microseconds);

private:
    LONGLONG m_start;     // performance counter reading
    LONGLONG m_duration;  // microseconds
};
