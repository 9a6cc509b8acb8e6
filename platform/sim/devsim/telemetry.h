// zavo-devsim's telemetry simulators: the satellite transmitter, the cellular modem, the
// Iridium SBD modem and the ALERT receiver, each attached to the station's simulated lines
// through their sockets, printing on standard output what the device received, one line each.
#pragma once
#include <signal.h>

#include <string>

namespace devsim {

// Whether the name is one of the telemetry simulators.
bool IsTelemetrySimulator(const std::string& kind);
// The usage lines of the telemetry simulators.
const char* TelemetryUsage();
// Runs the simulator until one of the signals of `ends` (blocked in every thread) comes: 0, or
// 2 with a message on standard error for a port, line or script fault. The root is set already.
int RunTelemetrySimulator(const std::string& kind, const std::string& port, const std::string& script,
                          const sigset_t& ends);

}  // namespace devsim
