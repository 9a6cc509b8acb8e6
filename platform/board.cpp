/*
 * Board clocks: boot ticks from GetTickCount64, current and calibration time from StationLocalMs,
 * RTC fields from GetLocalTime.
 */
#include "platform/board.h"

#include "platform/clock.h"

namespace board {

int64_t TicksSinceBoot() { return static_cast<int64_t>(GetTickCount64()); }
int64_t CurrentTime() { return StationLocalMs(); }
int64_t CalibrationClock() { return StationLocalMs(); }

bool ReadRtc(SYSTEMTIME* st) {
    if (!st) return false;
    GetLocalTime(st);
    return true;
}

}  // namespace board
