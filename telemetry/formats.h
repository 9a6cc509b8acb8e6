// The message formats of the telemetry devices: the free writers, exported under their C names.
// Each replaces the message with the tags' readings in its layout; base stations decode these
// bytes, so they are exact.
//
// select and mark of the alarm-trigger writers: a tag is written when its state bits share a
// bit with select; the bits of mark are then set in its state (the devices pass 1 and 2).
#pragma once
#include <cstdint>

#include "base/values/bxpdata.h"
#include "base/values/data.h"
#include "base/values/ttime.h"
#include "telemetry/telemetrytag.h"
#include "telemetry_api.h"

extern "C" {
// ---- pseudobinary: six-bit characters ----
TELEMETRY_API bool FormatPseudoBinaryB(TData& msg, TTelemetryTags& tags, int group, int numVals, TTime time);
TELEMETRY_API bool FormatPseudoBinaryBNonInt(TData& msg, TTelemetryTags& tags, int group, TTime time);
TELEMETRY_API bool FormatPseudoBinaryC(TData& msg, TTelemetryTags& tags, int group, TTime time);
TELEMETRY_API bool FormatPseudoBinaryD(TData& msg, TTelemetryTags& tags, int group, TTime time);
TELEMETRY_API bool FormatPseudoBinaryCAlarmTriggers(TData& msg, TTelemetryTags& tags, int group, uint32_t select,
                                                    uint32_t mark);
TELEMETRY_API bool FormatPseudoBinaryDAlarmTriggers(TData& msg, TTelemetryTags& tags, int group, uint32_t select,
                                                    uint32_t mark);
// The characters of the family: battery (0.234 V a step, "@" at 10.6 V), data age in minutes,
// day of the year and minute of the day.
TELEMETRY_API void PseudoBinaryBattery(char out[1]);
TELEMETRY_API void PseudoBinaryAge(int minutes, char out[1]);
TELEMETRY_API void PseudoBinaryDay(const TTime& t, char out[2]);
TELEMETRY_API void PseudoBinaryMinute(const TTime& t, char out[2]);

// ---- SHEF (fixed: SHEFFIX, seven columns a value) ----
TELEMETRY_API bool FormatSHEF(TData& msg, TTelemetryTags& tags, bool fixed, TTime time);

// ---- fire weather and Handar ----
// false (and "Bad setup") when a label the layout needs has no tag.
TELEMETRY_API bool BuildFireWXMsg(TData& msg, TTelemetryTags& tags, bool nfdrs, TTime time);
TELEMETRY_API bool FormatNIFC(TData& msg, TTelemetryTags& tags, TTime time);
TELEMETRY_API bool FormatNFDRS(TData& msg, TTelemetryTags& tags, TTime time);
TELEMETRY_API bool FormatHandar(TData& msg, TTelemetryTags& tags, TTime time);
TELEMETRY_API bool FormatHandarAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark);

// ---- BXP fields, text report, ASCII columns, CSV ----
// opcode 3 (current data), 5 (time-tagged data) or 29 (alarm).
TELEMETRY_API bool FormatBXP(TData& msg, TProtoOpcode opcode, TTelemetryTags& tags, TTime time, bool alarmMode,
                             uint32_t select, uint32_t mark);
TELEMETRY_API bool FormatBXPAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark);
TELEMETRY_API bool FormatText(TData& msg, TTelemetryTags& tags, TTime time);
TELEMETRY_API bool FormatTextAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark);
TELEMETRY_API bool FormatASCIIColumn(TData& msg, TTelemetryTags& tags, int numVals, TTime time);
TELEMETRY_API bool FormatASCIIColumnAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select,
                                                  uint32_t mark);
TELEMETRY_API bool FormatCSV(TData& msg, TTelemetryTags& tags, TTime time);
}
