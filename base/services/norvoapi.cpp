/*
 * Forwards each NORVOAPI call to its board counterpart. Extra DWORD arguments the callers pass are
 * accepted and dropped. Pointer outputs are checked for null before the board is read. Board calls
 * that give no result are reported as TRUE.
 */
#include "base/services/norvoapi.h"

#include <cwchar>

#include "platform/board/board.h"

namespace NORVOAPI {

// Only the name and the period reach the board; the four trailing arguments are ignored whatever
// their values.
HANDLE CreateWatchdog(LPCWSTR name, DWORD periodMs, DWORD, DWORD, DWORD, DWORD) {
    return board::CreateWatchdog(name, periodMs);
}
HANDLE OpenWatchdog(LPCWSTR name, DWORD) { return board::OpenWatchdog(name); }
BOOL StartWatchdog(HANDLE watchdog, DWORD) { return board::StartWatchdog(watchdog); }
BOOL KickWatchdog(HANDLE watchdog, DWORD) { return board::KickWatchdog(watchdog); }
BOOL StopWatchdog(HANDLE watchdog, DWORD) { return board::StopWatchdog(watchdog); }

BOOL GetTicksSinceBoot(int64_t* value) {
    // A null pointer answers FALSE without touching the board; otherwise the board's count is
    // stored and the call succeeds. The two clock readers below follow the same rule.
    if (!value) return FALSE;
    *value = board::TicksSinceBoot();
    return TRUE;
}

BOOL GetCurrentTime(int64_t* value) {
    if (!value) return FALSE;
    *value = board::CurrentTime();
    return TRUE;
}

BOOL GetCalibrationClock(int64_t* value) {
    if (!value) return FALSE;
    *value = board::CalibrationClock();
    return TRUE;
}

// The board's result is folded to exactly TRUE or FALSE, so callers may compare with TRUE.
BOOL ReadRtc(SYSTEMTIME* time) { return board::ReadRtc(time) ? TRUE : FALSE; }

BOOL GetBoardRecord(BYTE* record) { return board::ReadBoardRecord(record) ? TRUE : FALSE; }
BOOL SetDevicePower(DWORD device, DWORD state) { return board::SetDevicePower(device, state); }

BOOL GetKernelVersion(LPWSTR buffer, DWORD size) {
    const std::wstring v = board::KernelVersion();
    // size counts characters and must leave room for the terminating zero: for "6.31.3" (6
    // characters) a size of 6 fails and 7 copies all 7 characters. On failure the buffer is left
    // as it was.
    if (!buffer || size <= v.size()) return FALSE;
    std::wmemcpy(buffer, v.c_str(), v.size() + 1);
    return TRUE;
}

BOOL SetSerialDebugOutput(BOOL on) {
    // The board call returns nothing, so this and the tone, output and register writes below
    // answer TRUE whatever happened.
    board::SetSerialDebug(on != FALSE);
    return TRUE;
}

BOOL Tone(DWORD hz) {
    board::Tone(hz);
    return TRUE;
}

BOOL SetOutputs(DWORD setMask, DWORD clearMask) {
    board::SetOutputs(setMask, clearMask);
    return TRUE;
}

// Register reads return the board's value unchanged and have no failure result.
DWORD ReadRegister(DWORD address) { return board::ReadRegister32(address); }
BOOL WriteRegister(DWORD address, DWORD value) {
    board::WriteRegister32(address, value);
    return TRUE;
}
BYTE ReadByte(DWORD address) { return board::ReadRegister8(address); }
BOOL WriteByte(DWORD address, BYTE value) {
    board::WriteRegister8(address, value);
    return TRUE;
}
WORD ReadWord(DWORD address) { return board::ReadRegister16(address); }
BOOL WriteWord(DWORD address, WORD value) {
    board::WriteRegister16(address, value);
    return TRUE;
}
BOOL ReadBootFlash(DWORD address, void* buffer, DWORD length) { return board::ReadBootFlash(address, buffer, length); }

BOOL BeginUartChange(HANDLE port) { return board::BeginUartChange(port); }
BOOL EndUartChange(HANDLE port) { return board::EndUartChange(port); }
int ResetWake(HANDLE port) { return board::ResetWake(port); }
int SetUartMode(HANDLE port, int mode) { return board::SetUartMode(port, mode); }

HANDLE OpenI2C(DWORD controller, DWORD mode) { return board::OpenI2C(controller, mode); }
BOOL SetI2CPower(HANDLE port, BOOL on) { return board::SetI2CPower(port, on); }
BOOL SetI2CReadTimeout(HANDLE port, DWORD ms) { return board::SetI2CReadTimeout(port, ms); }
BOOL SetI2CWriteTimeout(HANDLE port, DWORD ms) { return board::SetI2CWriteTimeout(port, ms); }
DWORD ReadI2CMessage(HANDLE port, BYTE* buffer, DWORD size) { return board::ReadI2CMessage(port, buffer, size); }
DWORD WriteI2CMessage(HANDLE port, const BYTE* frame) { return board::WriteI2CMessage(port, frame); }
DWORD GetI2CBusState(HANDLE port) { return board::GetI2CBusState(port); }

}  // namespace NORVOAPI
