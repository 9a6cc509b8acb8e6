// The Telemetry library's exported C functions: Basic programs raise, reset, enable and disable
// telemetry alarms through them, on every device (port 0) or on the device of one com port, and
// forget every missed transmission; the main program reads the library's path and version.
#pragma once
#include "platform/kernel/types.h"
#include "telemetry_api.h"

extern "C" {
// SignalAlarm on the matching devices (with a port, the first match only); true when one matched.
TELEMETRY_API bool SignalTelemetryAlarm(int port, bool entering);
// ResetAlarm likewise.
TELEMETRY_API bool ResetTelemetryAlarm(int port);
// A device's Port equals the number (0 matches only a device on port 0).
TELEMETRY_API bool IsTelemetrySupported(int port);
// A matching device is in alarm.
TELEMETRY_API bool IsTelemetryInAlarm(int port);
// EnableAlarm / DisableAlarm on every device when the switch changes; nothing otherwise.
TELEMETRY_API void EnableTelemetryAlarm();
TELEMETRY_API void DisableTelemetryAlarm();
// The switch (on at load); read without a lock.
TELEMETRY_API bool IsTelemetryAlarmEnabled();
// Forgets every device's missed transmissions and deletes "System\Brenik\Retransmit\"; the
// result is that of the key's deletion.
TELEMETRY_API bool ClearMissedTxTimes();
TELEMETRY_API LPCTSTR GetTelemetryPath();
TELEMETRY_API LPCTSTR GetTelemetryVersion();
}
