// The operating system's power and start-up calls of the programs in the boot launch list: the
// power manager's system power state (a reset is a board reset, never the host's) and the
// launch list's start-up signal, which is recorded for the tests and the board CLI.
#pragma once
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/board/board.h"
#include "platform/kernel/types.h"

constexpr DWORD POWER_STATE_ON = 0x00010000;
constexpr DWORD POWER_STATE_OFF = 0x00020000;
constexpr DWORD POWER_STATE_IDLE = 0x00100000;
constexpr DWORD POWER_STATE_RESET = 0x00800000;
using board::POWER_FORCE;

// With POWER_STATE_RESET: a board reset whose reason names the calling program; it returns only
// under the board's reset test hook. POWER_STATE_OFF powers the station off (board::PowerOff).
// A state name, ON or IDLE is recorded and changes nothing; any other state is not supported
// here (50).
PLATFORM_API DWORD SetSystemPowerState(LPCWSTR stateName, DWORD state, DWORD options);

// Tells the launch list that the program has started; recorded with the process and program.
PLATFORM_API BOOL SignalStarted(DWORD sequence);

namespace board {

struct StartedSignal {
    int pid = 0;
    DWORD sequence = 0;
    std::wstring program;  // board path of the program
};
// The system power states asked for other than a reset, oldest first ("OFF", "UserIdle").
PLATFORM_API std::vector<std::wstring> RequestedPowerStates();

// The start-up signals of the station, oldest first.
PLATFORM_API std::vector<StartedSignal> StartedSignals();

}  // namespace board
