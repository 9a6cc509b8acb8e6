// Test and tool control of the simulated board: what the board recorded, fault injection, and
// the hook that stands in for a board reset. Inert until called.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/kernel/types.h"

namespace boardtest {

// While set, a board reset (a watchdog's expiry, a reboot) calls the hook with its reason (the
// watchdog's name) instead of ending the processes. The reset log is still written.
PLATFORM_API void SetResetHook(std::function<void(const std::wstring& reason)> hook);
PLATFORM_API void ClearResetHook();

struct WatchdogState {
    std::wstring name;
    DWORD periodMs = 0;
    bool started = false;
    bool expired = false;
    unsigned kicks = 0;  // since the watchdog was made
};
PLATFORM_API std::vector<WatchdogState> Watchdogs();

// The recorded board state.
PLATFORM_API int UartMode(int comPort);            // 0 when never set
PLATFORM_API unsigned WakeResets(int comPort);
PLATFORM_API unsigned UartChangeBrackets();        // completed begin/end pairs
PLATFORM_API bool InternalLoopback(int comPort);   // MCR bit 0x10
PLATFORM_API bool ErrorLed();
PLATFORM_API unsigned ErrorLedWrites();
PLATFORM_API bool I2CBusPowered();
PLATFORM_API DWORD LastTone();
PLATFORM_API unsigned ToneCalls();
PLATFORM_API DWORD Outputs();
struct RegisterWrite {
    DWORD address;
    DWORD value;
    int width;  // 8, 16 or 32
};
// Writes to addresses outside the register table, oldest first (the last 64).
PLATFORM_API std::vector<RegisterWrite> StrayWrites();

// The next I2C write (or read) answers this code once.
PLATFORM_API void InjectI2CResult(bool onWrite, DWORD code);

// Back to a fresh board: watchdogs, power states, registers and records cleared.
PLATFORM_API void ResetBoardState();

}  // namespace boardtest
