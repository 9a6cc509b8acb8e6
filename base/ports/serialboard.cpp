// The board library's calls of the serial device and the serial port: port power (ordinal 40,
// and API_GetDevicePwr for the state), UART mode (ordinal 37) and wake reset (ordinal 36).
#include "base/services/boardapi.h"
#include "base/services/norvoapi.h"
#include "base/ports/internal/serialdevice.h"

namespace serialdevice {

bool GetPortPower(const wchar_t* name, DWORD& state) {
    state = 0;
    DWORD code = DeviceCode(name);
    return code != 0 && API_GetDevicePwr(code, state);
}

bool SetPortPower(DWORD code, DWORD state) { return NORVOAPI::SetDevicePower(code, state) != FALSE; }

int SetBoardUartMode(HANDLE h, int mode) { return NORVOAPI::SetUartMode(h, mode); }

int ResetBoardWake(HANDLE h) { return NORVOAPI::ResetWake(h); }

}  // namespace serialdevice
