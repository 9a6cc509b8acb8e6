// What the serial device and the serial port share: opening a COMn: device under its named
// mutex with power switching, the line settings they apply, the input flush, the character
// wait, and the board library's calls for port power, UART mode and wake reset.
#pragma once
#include "utils_api.h"
#include "platform/serial/serial.h"
#include "platform/kernel/types.h"

namespace serialdevice {

// The board's device code of a port name: 32 << (n - 1) for COM1 to COM9, 0 for any other
// name (COM0, COM10 and up, names without the COM prefix switch nothing).
UTILS_API DWORD DeviceCode(const wchar_t* name);
// Whether the name begins with the letters C, O, M in any case.
UTILS_API bool HasComPrefix(const wchar_t* name);

// The board library: the device power state of a port (0 full on .. 4 off; false when the
// board cannot tell), switching it (ordinal 40), the UART mode (ordinal 37) and the wake reset
// (ordinal 36).
UTILS_API bool GetPortPower(const wchar_t* name, DWORD& state);
UTILS_API bool SetPortPower(DWORD code, DWORD state);
UTILS_API int SetBoardUartMode(HANDLE h, int mode);
UTILS_API int ResetBoardWake(HANDLE h);

// The line settings of an opening: the record read from the device, changed as the system
// opens every port.
UTILS_API void ApplySettings(DCB& dcb, DWORD baud, int handshake, BYTE dataBits, BYTE parity, BYTE stopBits);

// Purges the receive queue, then reads and drops what is still reported waiting.
UTILS_API void FlushInput(HANDLE h);
// The driver's count of bytes waiting (0 when it cannot tell).
UTILS_API int BytesWaiting(HANDLE h);
// Waits until the driver's output queue is empty, polling its state.
UTILS_API void WaitOutputEmpty(HANDLE h);
// Flushes the device, then waits one character time (ten bit times) in microseconds.
UTILS_API void FlushAndWaitCharacter(HANDLE h, DWORD baud);

// The named mutex of a device: created or opened and taken within 5,000 ms; null (with the
// handle closed) on any other outcome.
UTILS_API HANDLE TakeOpenMutex(const wchar_t* name);
UTILS_API void ReleaseOpenMutex(HANDLE mutex);
UTILS_API void CloseOpenMutex(HANDLE& mutex);

}  // namespace serialdevice
