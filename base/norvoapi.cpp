/*
 * Forwards each call to the platform's board functions; the three clock getters answer FALSE for a
 * null pointer, and otherwise store the value and answer TRUE.
 */
#include "base/norvoapi.h"

#include "platform/board.h"

namespace NORVOAPI {

BOOL GetTicksSinceBoot(int64_t* value) {
    if (!value) return FALSE;
    *value = board::TicksSinceBoot();
    return TRUE;
}

BOOL GetCurrentTime(int64_t* value) {
    if (!value) return FALSE;
    *value = board::CurrentTime();
    return TRUE;
}

BOOL GetCalibrationClock(int64_t* value) {
    if (!value) return FALSE;
    *value = board::CalibrationClock();
    return TRUE;
}

BOOL ReadRtc(SYSTEMTIME* time) { return board::ReadRtc(time) ? TRUE : FALSE; }

}  // namespace NORVOAPI
