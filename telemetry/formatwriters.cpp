// The table of the library's format writers, filled when the library loads.
#include "base/values/timetext.h"
#include "engine/inputs/input.h"
#include "telemetry/formats.h"
#include "telemetry/internal/formatcommon.h"

// Defaults to the IntBatt reading. The pseudobinary battery character reads through this pointer,
// so assigning it changes the source.
TTelemetryBattery g_TelemetryBattery = &IntBatt;

// StrToMS gives milliseconds, and integer division drops any part of a minute: 90000 ms gives 1.
uint32_t telemetryformat::IntervalMinutes(const TTelemetryTag* tag) {
    return static_cast<uint32_t>(StrToMS(tag->DataInterval.AsCString()) / 60000);
}

// FormatNIFC and FormatNFDRS have no slot of their own. The table reaches both through
// BuildFireWXMsg and its nfdrs flag.
TTelemetryWriters TelemetryFormatWriters() {
    TTelemetryWriters w;
    w.FormatPseudoBinaryB = &FormatPseudoBinaryB;
    w.FormatPseudoBinaryBNonInt = &FormatPseudoBinaryBNonInt;
    w.FormatPseudoBinaryC = &FormatPseudoBinaryC;
    w.FormatPseudoBinaryD = &FormatPseudoBinaryD;
    w.FormatSHEF = &FormatSHEF;
    w.BuildFireWXMsg = &BuildFireWXMsg;
    w.FormatHandar = &FormatHandar;
    w.FormatBXP = &FormatBXP;
    w.FormatText = &FormatText;
    w.FormatASCIIColumn = &FormatASCIIColumn;
    w.FormatCSV = &FormatCSV;
    w.FormatPseudoBinaryCAlarmTriggers = &FormatPseudoBinaryCAlarmTriggers;
    w.FormatPseudoBinaryDAlarmTriggers = &FormatPseudoBinaryDAlarmTriggers;
    w.FormatSHEFAlarmTriggers = &FormatSHEFAlarmTriggers;
    w.FormatHandarAlarmTriggers = &FormatHandarAlarmTriggers;
    w.FormatBXPAlarmTriggers = &FormatBXPAlarmTriggers;
    w.FormatTextAlarmTriggers = &FormatTextAlarmTriggers;
    w.FormatASCIIColumnAlarmTriggers = &FormatASCIIColumnAlarmTriggers;
    w.FormatCSVAlarmTriggers = &FormatCSVAlarmTriggers;
    return w;
}

namespace {
// The constructor of this namespace-scope object runs at static initialization and replaces the
// whole g_TelemetryWriters table.
struct InstallWriters {
    InstallWriters() { g_TelemetryWriters = TelemetryFormatWriters(); }
} g_installWriters;
}  // namespace
