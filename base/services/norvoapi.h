// The board library as the base library and a few components call it. On the board each call
// is an ordinal of the board library; here each has a name, and the ordinal stands beside it.
// The arguments are those the callers pass, in their order; results follow the board library:
// nonzero (TRUE) on success, a handle or null, or an I2C result code (0 success, 1 to 11).
#pragma once
#include <cstdint>

#include "utils_api.h"
#include "platform/kernel/types.h"

namespace NORVOAPI {

// ---- watchdogs ----
// 1: a named hardware watchdog of the given period; the callers pass 0, 2, 0, 0 after it.
// Null on failure. The watchdog belongs to the board: closing the handle leaves it running.
UTILS_API HANDLE CreateWatchdog(LPCWSTR name, DWORD periodMs, DWORD a3 = 0, DWORD a4 = 2, DWORD a5 = 0, DWORD a6 = 0);
// Opens a watchdog another process created (name, 0); null when there is none.
UTILS_API HANDLE OpenWatchdog(LPCWSTR name, DWORD a2 = 0);
// 47, 35, 48: start, kick, stop (handle, 0).
UTILS_API BOOL StartWatchdog(HANDLE watchdog, DWORD a2 = 0);
UTILS_API BOOL KickWatchdog(HANDLE watchdog, DWORD a2 = 0);
UTILS_API BOOL StopWatchdog(HANDLE watchdog, DWORD a2 = 0);

// ---- clocks ----
// 6: ticks since boot, in ms.
UTILS_API BOOL GetTicksSinceBoot(int64_t* value);
// 17: the station's current time as a time count (ms since 1601).
UTILS_API BOOL GetCurrentTime(int64_t* value);
// 21: the board clock for new calibration identifiers, in ms.
UTILS_API BOOL GetCalibrationClock(int64_t* value);
// 9: the real-time clock chip's time.
UTILS_API BOOL ReadRtc(SYSTEMTIME* time);

// ---- board ----
// 10: the 24-byte board record: byte 4 the board type, bytes 5 to 20 the serial number.
UTILS_API BOOL GetBoardRecord(BYTE* record);
// 40: switches a device (codes 1, 2, 4, 8, 16, 32 << (n - 1) for COMn) to a power state 0..4.
UTILS_API BOOL SetDevicePower(DWORD device, DWORD state);
// The kernel version text ("6.31.3").
UTILS_API BOOL GetKernelVersion(LPWSTR buffer, DWORD size);
// The serial debug output switch.
UTILS_API BOOL SetSerialDebugOutput(BOOL on);
// 32: a tone of hz (0 stops it); 43: board outputs on and off by masks (the tone output is bit 24).
UTILS_API BOOL Tone(DWORD hz);
UTILS_API BOOL SetOutputs(DWORD setMask, DWORD clearMask);

// ---- registers and memory ----
// 53, 54: a 32-bit register (0x14800000 CPLD version, 0x14900000 CPLD extra register,
// 0x14A00000 / 0x14B00000 error LED on / off with 0x20, 0x21C324 bit 0x80000 Ethernet power).
UTILS_API DWORD ReadRegister(DWORD address);
UTILS_API BOOL WriteRegister(DWORD address, DWORD value);
// 55, 56: a byte; 60, 61: 16 bits.
UTILS_API BYTE ReadByte(DWORD address);
UTILS_API BOOL WriteByte(DWORD address, BYTE value);
UTILS_API WORD ReadWord(DWORD address);
UTILS_API BOOL WriteWord(DWORD address, WORD value);
// 57: copies boot-flash bytes.
UTILS_API BOOL ReadBootFlash(DWORD address, void* buffer, DWORD length);

// ---- serial ports ----
// 27, 49: bracket a change of the port's modem control register.
UTILS_API BOOL BeginUartChange(HANDLE port);
UTILS_API BOOL EndUartChange(HANDLE port);
// 36: resets the port's wake-up detection.
UTILS_API int ResetWake(HANDLE port);
// 37: the port's line mode: 1 RS-232, 3 SDI-12 transmit, 4 RS-485.
UTILS_API int SetUartMode(HANDLE port, int mode);

// ---- the I2C port ----
// 29: opens the port (4, then the caller's mode); closed with CloseHandle.
UTILS_API HANDLE OpenI2C(DWORD controller, DWORD mode);
// 42: bus power.
UTILS_API BOOL SetI2CPower(HANDLE port, BOOL on);
// 44 and 46: the read and write time-outs in ms (INFINITE: no limit).
UTILS_API BOOL SetI2CReadTimeout(HANDLE port, DWORD ms);
UTILS_API BOOL SetI2CWriteTimeout(HANDLE port, DWORD ms);
// 34: one received message into the buffer: 0, or a code (2 at the time-out).
UTILS_API DWORD ReadI2CMessage(HANDLE port, BYTE* buffer, DWORD size);
// 50: one message frame; its own length bytes give its size.
UTILS_API DWORD WriteI2CMessage(HANDLE port, const BYTE* frame);
// 11: the bus state.
UTILS_API DWORD GetI2CBusState(HANDLE port);

}  // namespace NORVOAPI
