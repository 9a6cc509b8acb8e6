// The board as every library and program reaches it: board type and model name, serial number,
// device power, the error LED, the CPLD registers, the I2C port, the boot-flash version texts,
// reboot and the shut-down request, and the boot count. Only the base library and the few
// components that need the board library's own calls go to the board library directly.
#pragma once
#include "utils_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"
#include "base/services/watchdog.h"

// ---- device power ----
// Device codes, one bit each.
constexpr DWORD API_DEVICE_BOARD = 1;     // switched off by the main program's board set-up
constexpr DWORD API_DEVICE_USB = 2;
constexpr DWORD API_DEVICE_ETHERNET = 4;
constexpr DWORD API_DEVICE_LED1 = 8;
// COMn, n = 1 to 9: 32 << (n - 1).
constexpr DWORD API_DeviceCom(int n) { return n >= 1 && n <= 9 ? DWORD(32) << (n - 1) : 0; }

// Power states: 0 full on (D0), 1 low power, 2 standby, 3 sleep, 4 off (D4).
constexpr DWORD API_POWER_ON = 0;
constexpr DWORD API_POWER_OFF = 4;

// Ethernet: 0 when its power bit is set, else 4; LED1 and COM1..COM9: the power manager's
// state of the device. The state is set to 0 first; false for any other device.
UTILS_API bool API_GetDevicePwr(DWORD device, DWORD& state);
// True when the board switched the device.
UTILS_API bool API_SetDevicePwr(DWORD device, DWORD state);
// Mode 0 off, 1 on, 2 low power (Ethernet only), anything else sleep.
UTILS_API bool API_SetEthernetPower(int mode);
UTILS_API bool API_SetUSBPower(int mode);

// ---- boot count (HKEY_LOCAL_MACHINE\Comm, "BootCount") ----
// 0, after a warning, when it cannot be read.
UTILS_API DWORD API_ReadResetCount();
UTILS_API void API_WriteResetCount(DWORD count);

// ---- board type and model ----
// Each reads the board record; each answers true when the record cannot be read.
UTILS_API bool API_IsNorvo();
UTILS_API bool API_IsPexo();
UTILS_API bool API_IsZavo();
UTILS_API bool API_IsVelk();
// The model name ("Norvo", "Pexo", "Zavo" or "Velk"). It names the main program's mutex, the
// setup file and the folders on the card, so it is read from the board once, on first use,
// with retries, and then kept for the life of the process: a later failed read of the board
// record never changes it. "Norvo" when the record could not be read at all.
UTILS_API CString API_GetApp();

// The board serial number; "Empty" when the record holds none, "Error!" when it cannot be read.
UTILS_API void API_GetSerialNum(CString& serial);
// The monitor and loader version texts from the boot flash; false (the texts untouched) when
// the flash is erased or cannot be read.
UTILS_API bool API_GetLoaderAndMonitorVersion(CString& loader, CString& monitor);
// Whether the operating system is of major version 6 or later (worked out once).
UTILS_API bool API_CE6();
// The main window of the program's application object, or null when there is none.
UTILS_API HWND API_GetMainWnd();

// ---- reboot and shut-down ----
// Resets the board at once.
UTILS_API void API_Reboot();
// The shut-down request of a component ("Shutdown", "Basic", "Modbus", "LAN", "I2C"): sets the
// station's named event "ShutdownSignal" (with reboot) or "ShutdownNoRebootSignal" (without).
// With reboot it first starts a board watchdog of 60 seconds named after the requester, so that
// the board resets if the orderly shut-down and reboot do not follow.
UTILS_API void API_Shutdown(LPCTSTR requester, bool reboot);

// ---- CPLD and the error LED ----
// The low 8 bits of the CPLD extra register.
UTILS_API BYTE API_GetCPLDXtraRegister();
// The CPLD version 0 to 15, or -1 when no CPLD answers.
UTILS_API int API_GetCPLDVersion();
// "Zavo, ver C" for version 2; "Norvo, ver A" without a CPLD.
UTILS_API CString API_GetCPLDVersionStr();
// Stores the state and switches the LED (also when it is unchanged); answers the previous state.
UTILS_API bool API_SetErrorLED(bool on);
// The stored state, not read back from the board.
UTILS_API bool API_GetErrorLED();

// ---- the I2C port ----
// The first argument is not used; the second is passed on to the board. Null on failure.
UTILS_API HANDLE API_OpenI2C(int unused, int mode);
UTILS_API bool API_CloseI2C(HANDLE port);
// One received message within the time-out: 0, or the board's result code.
UTILS_API DWORD API_ReadI2CMessage(HANDLE port, BYTE* buffer, DWORD size, DWORD timeoutMs);
// One message frame (its own length bytes give its size) within the time-out: 0 when written.
UTILS_API DWORD API_WriteI2CMessage(HANDLE port, const BYTE* frame, DWORD timeoutMs);
UTILS_API DWORD API_GetI2CBusState(HANDLE port);
UTILS_API BOOL API_SetI2CPower(HANDLE port, bool on);
