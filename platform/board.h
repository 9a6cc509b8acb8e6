// The simulated board: what the board library gives the system on the real board (watchdogs,
// clocks, board record, device power, registers, boot flash, serial port modes, the I2C port).
// Board state that the station's processes share lives under the root; the board's own
// configuration is .station/board.ini (platform/boardconfig.h).
#pragma once
#include <cstdint>

#include "platform/types.h"

namespace board {

// ---- clocks ----
// Milliseconds since the station's boot.
int64_t TicksSinceBoot();
// The station's local time in milliseconds since 1601.
int64_t CurrentTime();
// The board clock behind new calibration identifiers: the station's local time in ms.
int64_t CalibrationClock();
// The real-time clock chip: the station's local time as calendar fields.
bool ReadRtc(SYSTEMTIME* st);

}  // namespace board
