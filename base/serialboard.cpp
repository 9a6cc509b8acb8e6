// The board library's calls of the serial device and the serial port: port power (ordinal 40,
// and the platform's power state of the device by name, as API_GetDevicePwr answers it for
// COM1 to COM9), UART mode (ordinal 37) and wake reset (ordinal 36).
#include "base/norvoapi.h"
#include "base/serialdevice.h"
#include "platform/board.h"

namespace serialdevice {

bool GetPortPower(const wchar_t* name, DWORD& state) {
    state = 0;
    if (!DeviceCode(name)) return false;
    // The power manager knows the device by its name in lower case, "com1:".
    wchar_t lower[6] = {L'c', L'o', L'm', name[3], L':', 0};
    return board::GetDevicePowerByName(lower, state);
}

bool SetPortPower(DWORD code, DWORD state) { return NORVOAPI::SetDevicePower(code, state) != FALSE; }

int SetBoardUartMode(HANDLE h, int mode) { return NORVOAPI::SetUartMode(h, mode); }

int ResetBoardWake(HANDLE h) { return NORVOAPI::ResetWake(h); }

}  // namespace serialdevice
