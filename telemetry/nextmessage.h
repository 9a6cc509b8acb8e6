// The preview of a server-list device's next self-timed message on its status page: the message
// as it would go now, its size and the bytes a day of such messages would take. Formatting runs
// the telemetry formatter (and the Basic hook), so it is done at most once a second; the pages
// that share one stamp share that limit.
//
// Runs on the front-panel thread.
#pragma once
#include "base/values/ttime.h"
#include "platform/text/strings.h"
#include "telemetry_api.h"

class TTelemetryDevice;

struct TELEMETRY_API TNextMessageEstimate {
    CString message = L"None";
    CString size = L"0 bytes";
    CString perDay = L"0 bytes";

    // Nothing (false) when the stamp is less than 1000 ms old. Otherwise, with a next self-timed
    // time set, the message for now with its length and the day's bytes (24 x for an hour's
    // interval; "N/A" without an interval), else "None" and "0 bytes"; the stamp becomes now.
    bool Update(TTelemetryDevice& device, const TTime& nextSelfTimed, TTime& stamp);
};
