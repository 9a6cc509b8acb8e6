// The board library as the base library and a few components call it. On the board each call
// is an ordinal of the board library; here each has a name, and the ordinal is noted with it.
// Results follow the board library: nonzero (TRUE) on success, a handle or null.
#pragma once
#include <cstdint>

#include "platform/types.h"

namespace NORVOAPI {

// ---- clocks ----
// 6: ticks since boot, in ms.
BOOL GetTicksSinceBoot(int64_t* value);
// 17: the station's current time as a time count (ms since 1601).
BOOL GetCurrentTime(int64_t* value);
// 21: the board clock for new calibration identifiers, in ms.
BOOL GetCalibrationClock(int64_t* value);
// 9: the real-time clock chip's time.
BOOL ReadRtc(SYSTEMTIME* time);

}  // namespace NORVOAPI
