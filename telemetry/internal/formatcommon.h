// What the format writers share: which tags a message holds, value texts, the battery reading,
// the two writers only the device reaches, and the table of the library's writers.
#pragma once
#include <cmath>
#include <cstdint>

#include "base/values/data.h"
#include "base/values/ttime.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "platform/text/strings.h"
#include "telemetry/telemetrydevice.h"
#include "telemetry/telemetrytag.h"
#include "telemetry_api.h"

namespace telemetryformat {

// Not excluded, and its measurement is enabled.
inline bool Eligible(const TTelemetryTag* tag) {
    return tag->GetDataContent() != TxContentExclude && tag->GetOutput().GetMeasurement().IsEnabled();
}

// Eligible and selected for an alarm message; the caller marks it.
inline bool Selected(const TTelemetryTag* tag, uint32_t select) { return Eligible(tag) && (tag->GetState() & select); }

// A number no layout can show (not a number, infinite) takes the layout's missing mark.
inline bool Representable(const CSensorData& r) { return std::isfinite(r.m_Value.AsDouble()); }

// The tag's DataInterval in whole minutes.
uint32_t IntervalMinutes(const TTelemetryTag* tag);

// The text stored as 8-bit characters.
inline void Store(TData& msg, const CString& text) { msg = TData(text); }

}  // namespace telemetryformat

// The battery voltage the pseudobinary formats send (IntBatt); the tests put a fake in its place.
using TTelemetryBattery = double (*)(bool* ok);
extern TELEMETRY_API TTelemetryBattery g_TelemetryBattery;

bool FormatSHEFAlarmTriggers(TData& msg, TTelemetryTags& tags, bool fixed, uint32_t select, uint32_t mark);
bool FormatCSVAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark);

// The library's own writers (the table the devices use is filled with them at load).
TELEMETRY_API TTelemetryWriters TelemetryFormatWriters();
