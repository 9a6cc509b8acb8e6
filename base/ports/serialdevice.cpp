/*
 * Low-level helpers for a serial handle, all built on Win32 communication calls. They map a COMn:
 * name to a device code, fill a DCB from line settings, report or drain the input queue, wait for
 * output to drain, and take the named mutex that makes opening a port exclusive across processes.
 */
#include "base/ports/internal/serialdevice.h"

#include <vector>

#include "base/values/timetext.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"

namespace serialdevice {

bool HasComPrefix(const wchar_t* name) {
    if (!name) return false;
    auto up = [](wchar_t c) { return (c >= L'a' && c <= L'z') ? wchar_t(c - L'a' + L'A') : c; };
    // Compares case-insensitively, for ASCII letters only; the && chain stops at the first
    // mismatch, so it never reads past a short name's terminator.
    return up(name[0]) == L'C' && up(name[1]) == L'O' && up(name[2]) == L'M';
}

DWORD DeviceCode(const wchar_t* name) {
    if (!HasComPrefix(name)) return 0;
    wchar_t d = name[3];
    if (d < L'1' || d > L'9') return 0;
    // One digit only: "COM10:" is not COM1.
    wchar_t next = name[4];
    if (next >= L'0' && next <= L'9') return 0;
    // COM1 gives 32 and COM3 gives 32 << 2 = 128; COM0 and COM10 give 0.
    return DWORD(32) << (d - L'1');
}

void ApplySettings(DCB& dcb, DWORD baud, int handshake, BYTE dataBits, BYTE parity, BYTE stopBits) {
    dcb.BaudRate = baud;
    dcb.fBinary = TRUE;
    dcb.fParity = parity != NOPARITY;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // Any nonzero handshake selects CTS/RTS hardware flow; zero turns CTS flow off and holds RTS
    // off.
    if (handshake) {
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else {
        dcb.fOutxCtsFlow = FALSE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
    }
    dcb.ByteSize = dataBits;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.EofChar = 1;
}

int BytesWaiting(HANDLE h) {
    DWORD errors = 0;
    COMSTAT st{};
    // ClearCommError also clears the port's error state; if the call fails, the queue reads as
    // empty.
    if (!ClearCommError(h, &errors, &st)) return 0;
    return static_cast<int>(st.cbInQue);
}

void FlushInput(HANDLE h) {
    PurgeComm(h, PURGE_RXCLEAR);
    int n = BytesWaiting(h);
    if (n <= 0) return;
    std::vector<BYTE> drop(static_cast<size_t>(n));
    // Only what is already there: a read that takes it must not wait for more.
    COMMTIMEOUTS saved{}, now{0xFFFFFFFFu, 0, 0, 0, 0};
    // The saved time-outs are put back only if both getting and setting them succeeded.
    bool restore = GetCommTimeouts(h, &saved) && SetCommTimeouts(h, &now);
    DWORD got = 0;
    ReadFile(h, drop.data(), DWORD(n), &got, nullptr);
    if (restore) SetCommTimeouts(h, &saved);
}

void WaitOutputEmpty(HANDLE h) {
    for (;;) {
        DWORD errors = 0;
        COMSTAT st{};
        // A failed status call also ends the wait.
        if (!ClearCommError(h, &errors, &st) || st.cbOutQue == 0) return;
        Sleep(1);  // the board's own loop polls without pause; a platform wait lets time pass
    }
}

void FlushAndWaitCharacter(HANDLE h, DWORD baud) {
    FlushFileBuffers(h);
    if (baud == 0) return;
    // Sleeps for ten bit times in microseconds: at 115200 baud that is 10000000 / 115200 = 86 µs.
    TTimer::uSleep(LONGLONG(10000000) / baud);
}

HANDLE TakeOpenMutex(const wchar_t* name) {
    // The mutex is named after the port, so every process that opens the same name shares it; the
    // wait is limited to 5000 ms.
    HANDLE m = CreateMutex(nullptr, FALSE, name);
    if (!m) return nullptr;
    DWORD r = WaitForSingleObject(m, 5000);
    if (r != WAIT_OBJECT_0) {
        // An abandoned mutex is ours now: let it go, or it would stay held by this thread.
        if (r == WAIT_ABANDONED_0) ReleaseMutex(m);
        CloseHandle(m);
        return nullptr;
    }
    return m;
}

void ReleaseOpenMutex(HANDLE mutex) {
    if (mutex) ReleaseMutex(mutex);
}

void CloseOpenMutex(HANDLE& mutex) {
    // The handle is set to null, so a second call does nothing.
    if (mutex) CloseHandle(mutex);
    mutex = nullptr;
}

}  // namespace serialdevice
