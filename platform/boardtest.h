// Test and tool control of the simulated board: what the board recorded, fault injection, and
// the hook that stands in for a board reset. Inert until called.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace boardtest {

// While set, a board reset (a watchdog's expiry, a reboot) calls the hook with its reason (the
// watchdog's name) instead of ending the processes. The reset log is still written.
void SetResetHook(std::function<void(const std::wstring& reason)> hook);
void ClearResetHook();

struct WatchdogState {
    std::wstring name;
    DWORD periodMs = 0;
    bool started = false;
    bool expired = false;
};
std::vector<WatchdogState> Watchdogs();

// The recorded board state.
int UartMode(int comPort);            // 0 when never set
unsigned WakeResets(int comPort);
unsigned UartChangeBrackets();        // completed begin/end pairs
bool InternalLoopback(int comPort);   // MCR bit 0x10
bool ErrorLed();
unsigned ErrorLedWrites();
bool I2CBusPowered();
DWORD LastTone();
unsigned ToneCalls();
DWORD Outputs();
struct RegisterWrite {
    DWORD address;
    DWORD value;
    int width;  // 8, 16 or 32
};
// Writes to addresses outside the register table, oldest first (the last 64).
std::vector<RegisterWrite> StrayWrites();

// The next I2C write (or read) answers this code once.
void InjectI2CResult(bool onWrite, DWORD code);

// Back to a fresh board: watchdogs, power states, registers and records cleared.
void ResetBoardState();

}  // namespace boardtest
