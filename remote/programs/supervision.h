// Supervision of the main program. Once the main program says it is up (StartWatchDog, 115),
// the board watchdog "RemoteWD" is kicked from every pass of every session loop, so that a
// hung Remote resets the board; and every two minutes the main program is asked over the
// loopback link whether it still answers (CheckWatchDog, 117). Two failed checks in a row
// reboot the station in order: "Reboot60Sec" is armed, "ShutdownSignal" set, the main program
// given time to end, then the board reset. "/DEBUG" turns the chain off.
#pragma once
#include <functional>

#include "platform/kernel/types.h"
#include "platform/text/strings.h"

constexpr DWORD SUPERVISION_WATCHDOG_PERIOD_MS = 120000;  // "RemoteWD"
constexpr DWORD SUPERVISION_CHECK_INTERVAL_MS = 120000;
constexpr DWORD SUPERVISION_CHECK_TIMEOUT_MS = 10000;
constexpr DWORD REBOOT_WATCHDOG_PERIOD_MS = 60000;  // "Reboot60Sec"

void StartSupervisionWatchdog();
void StopSupervisionWatchdog();
// The effects of StartWatchDog (115) and StopWatchDog (116).
void OnStartWatchDog();
void OnStopWatchDog();
// One pass of a session loop; writeToPort writes a text to the caller's own port.
void CheckMainProgram(const std::function<void(const CString&)>& writeToPort);
// "Reboot60Sec" armed for good, "ShutdownSignal" set.
void ArmRebootWatchdog();
// ArmRebootWatchdog, the wait for the main program to end, then the board's forced reset.
void RebootStation();

// For the tests: whether supervision is on, whether "RemoteWD" is held, the last check's result.
bool SupervisionEnabled();
bool SupervisionWatchdogOpen();
bool LastSupervisionCheckPassed();
