// The data-log look-ups the telemetry tags fall back to when a value is no longer in their
// buffer: the log library's by default; the tests put fakes in their place.
#pragma once
#include "engine/outputs/linereading.h"
#include "platform/text/strings.h"
#include "setup/sensordata.h"
#include "telemetry_api.h"

using TTelemetryLogLookups = TLineLogLookups;
// Changed only while no tag looks (tests set them before they start).
extern TELEMETRY_API TTelemetryLogLookups g_TelemetryLogLookups;
