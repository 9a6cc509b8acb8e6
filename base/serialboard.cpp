// The board library's calls of the serial device and the serial port: port power (ordinal 40
// and the power manager's state by name), UART mode (ordinal 37) and wake reset (ordinal 36).
// Until the board simulator joins the platform, port power reads as unknown and switches
// nothing, the wake reset answers "not done", and the UART mode goes straight to the port's
// line, which is what ordinal 37 does to it.
#include "base/serialdevice.h"

namespace serialdevice {

bool GetPortPower(const wchar_t*, DWORD& state) {
    state = 0;
    return false;
}

bool SetPortPower(DWORD, DWORD) { return false; }

int SetBoardUartMode(HANDLE h, int mode) { return CommSetUartMode(h, mode); }

int ResetBoardWake(HANDLE) { return 0; }

}  // namespace serialdevice
