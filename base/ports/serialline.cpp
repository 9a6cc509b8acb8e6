/*
 * Holds one serial line's handle, name and settings, and runs the opening and closing sequence,
 * with the power, line state, time-out, mask and flush steps supplied by a Steps object. Open
 * takes the port's named mutex, powers up, opens the device, applies the DCB, the UART mode and
 * the time-outs, then clears the mask and both queues. Any failure undoes what was done. Close
 * discards both queues, closes the handle and powers off. Reads and writes add the byte counts to
 * a counter that the caller passes in.
 */
#include "base/ports/serialline.h"

#include <cwchar>

#include "base/ports/internal/serialdevice.h"
#include "platform/text/errors.h"
#include "platform/files/handleio.h"
#include "platform/kernel/sync.h"

using namespace serialdevice;

// The handle is invalid until Open; the defaults are 115200 baud, 8 data bits, no parity, one stop
// bit, handshake on and UART mode 1.
CSerialLine::CSerialLine(const wchar_t* portName)
    : handle(INVALID_HANDLE_VALUE), name(), baud(115200), handshake(1), dataBits(8), parity(NOPARITY),
      stopBits(ONESTOPBIT), uartMode(1) {
    SetName(portName);
}

void CSerialLine::CopySettings(const CSerialLine& other) {
    SetName(other.name);
    baud = other.baud;
    handshake = other.handshake;
    dataBits = other.dataBits;
    parity = other.parity;
    stopBits = other.stopBits;
    uartMode = other.uartMode;
}

void CSerialLine::SetName(const wchar_t* src) {
    size_t n = src ? wcslen(src) : 0;
    // At most 7 characters are kept, then a terminator; "COM1:" uses 5.
    if (n > 7) n = 7;
    if (n) wmemmove(name, src, n);
    name[n] = L'\0';
}

void CSerialLine::SetConfiguration(ULONG baudRate, unsigned char bits, unsigned char parityCode,
                                   unsigned char stopCode, int handshakeOn) {
    baud = baudRate;
    dataBits = bits;
    parity = parityCode;
    stopBits = stopCode;
    handshake = handshakeOn;
}

void CSerialLine::SetUartMode(int mode) {
    uartMode = mode;
    if (!IsOpen()) return;
    // Queued output drains before the mode changes, so those bytes leave in the old mode.
    WaitOutputEmpty(handle);
    SetBoardUartMode(handle, mode);
}

// ---- opening and closing ----

bool CSerialLine::Open(Steps& steps, bool takeMutex) {
    if (IsOpen()) steps.Close();

    // Opening one device is one user's at a time, in every process of the station.
    HANDLE mutex = nullptr;
    // Without takeMutex the mutex stays null, and the release and close helpers ignore null.
    if (takeMutex) {
        mutex = TakeOpenMutex(name);
        if (!mutex) return false;
    }

    const ULONG found = steps.PowerUp();

    handle = CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        steps.RestorePower(found);
        ReleaseOpenMutex(mutex);
        CloseOpenMutex(mutex);
        // Power and mutex are undone first; the error code is then restored so that callers see
        // CreateFile's error.
        SetLastError(err);
        return false;
    }
    // The mutex guards the power-up and the opening; the open handle keeps others out now.
    ReleaseOpenMutex(mutex);

    ::SetupComm(handle, 32768, 32768);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool ok = steps.GetCommState(&dcb);
    if (ok) {
        ApplySettings(dcb, baud, handshake, dataBits, parity, stopBits);
        ok = steps.SetCommState(&dcb);
    }
    if (ok) {
        SetBoardUartMode(handle, uartMode);
        ok = steps.ApplyTimeouts();
    }
    if (!ok) {
        // Closing through the steps also closes the handle and powers the port off.
        steps.Close();
        CloseOpenMutex(mutex);
        return false;
    }
    steps.SetCommMask(0);
    ::PurgeComm(handle, PURGE_TXCLEAR);
    steps.FlushInput();
    CloseOpenMutex(mutex);
    return true;
}

bool CSerialLine::Close(Steps& steps) {
    if (!IsOpen()) return true;
    ::PurgeComm(handle, PURGE_TXCLEAR);
    steps.FlushInput();
    BOOL ok = CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    steps.PowerOff();
    return ok != FALSE;
}

// ---- reads and writes ----

int CSerialLine::Read(void* buf, int n, ULONG& counter) {
    if (n <= 0 || !IsOpen()) return 0;
    DWORD got = 0;
    // ReadFile's result is not checked; on failure got stays 0.
    ReadFile(handle, buf, DWORD(n), &got, nullptr);
    counter += got;
    return static_cast<int>(got);
}

int CSerialLine::ReadStr(unsigned char* buf, int n, ULONG& counter) {
    int got = Read(buf, n, counter);
    // The terminator goes after the bytes read, so buf needs room for n + 1 bytes.
    if (buf) buf[got] = 0;
    return got;
}

bool CSerialLine::Write(const void* buf, int n, ULONG& counter) {
    if (n < 1) return true;
    // The requested count is added before the open check, so it counts bytes asked for, not bytes
    // sent.
    counter += static_cast<ULONG>(n);
    if (!IsOpen()) return false;
    DWORD written = 0;
    return WriteFile(handle, buf, DWORD(n), &written, nullptr) && written == DWORD(n);
}

int CSerialLine::BytesWaiting() { return IsOpen() ? serialdevice::BytesWaiting(handle) : 0; }

void CSerialLine::FlushInput() {
    if (IsOpen()) serialdevice::FlushInput(handle);
}

void CSerialLine::WaitCharacter() {
    if (IsOpen()) FlushAndWaitCharacter(handle, baud);
}
