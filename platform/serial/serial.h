// Serial ports: the communications calls of the board's operating system, over two backends.
//
// Port names ("COM1:".."COM99:", "GPR1:", "SMS1:", "MSC1:", ...) are looked up in the port map,
// <root>/.station/ports, one port per line:
//     COM1: = pty assume=CTS,DSR      a new pseudo-terminal per process; its far end is linked
//                                     as <root>/.station/pty/COM1
//     COM2: = tty:/dev/ttyUSB0        a host tty (real adapter or pseudo-terminal)
//     COM3: = sim:radio               a simulated line; a device simulator attaches to "radio"
//     COM6: = sim:plug67              two ports on one line: a cross-wired plug
//     COM7: = sim:plug67
//     COM4: = sim:COM4 loop           a loopback plug: TX to RX, RTS to CTS, DTR to DSR
//     COM5: = sim:COM5 echo           TX to RX only
//     COM3: = sim:plug23 cut=DTR      the port's DTR (or RTS, or both) does not reach the plug
// "assume=" names the lines a tty without modem lines (a pseudo-terminal) reports as on.
// An unmapped name fails to open with 2. A port is open in one place at a time: a second open,
// in this or another process, fails with 5.
//
// The time-out record is emulated exactly on the platform clock, for both backends.
#pragma once
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/files/handleio.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// ---- events (SetCommMask, WaitCommEvent) ----
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_RXFLAG = 0x0002;
constexpr DWORD EV_TXEMPTY = 0x0004;
constexpr DWORD EV_CTS = 0x0008;
constexpr DWORD EV_DSR = 0x0010;
constexpr DWORD EV_RLSD = 0x0020;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;
constexpr DWORD EV_RING = 0x0100;

// ---- modem status (GetCommModemStatus) ----
constexpr DWORD MS_CTS_ON = 0x0010;
constexpr DWORD MS_DSR_ON = 0x0020;
constexpr DWORD MS_RING_ON = 0x0040;
constexpr DWORD MS_RLSD_ON = 0x0080;

// ---- line functions (EscapeCommFunction) ----
constexpr DWORD SETXOFF = 1;
constexpr DWORD SETXON = 2;
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;
constexpr DWORD SETBREAK = 8;
constexpr DWORD CLRBREAK = 9;

// ---- errors (ClearCommError) ----
constexpr DWORD CE_RXOVER = 0x0001;
constexpr DWORD CE_OVERRUN = 0x0002;
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;

// ---- purge (PurgeComm) ----
constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};
static_assert(sizeof(COMSTAT) == 12);

// ---- the port calls ----
// A port is opened with CreateFile (platform/files/handleio.h) by its name, for reading and writing,
// OPEN_EXISTING, share mode 0. On failure: INVALID_HANDLE_VALUE with 2 (not in the map, or its
// device is missing) or 5 (open elsewhere). CloseHandle closes it.
// ReadFile and WriteFile follow the time-out record. A read answers TRUE with a short count on
// a time-out; a write answers TRUE with a short count when its total time-out ends first.
// Closing the port from another thread ends a read, write or wait in progress with FALSE.
// FlushFileBuffers returns when every byte written has left the line (bounded by the write
// time-outs for what is left; FALSE with 1460 when they end first).

PLATFORM_API BOOL SetupComm(HANDLE port, DWORD inQueue, DWORD outQueue);
PLATFORM_API BOOL GetCommState(HANDLE port, DCB* dcb);
// Every field is kept and answered back. Refused with 87: baud 0, data bits outside 5..8,
// parity above 4, stop bits above 2; with 50: RTS toggle, abort on error, and XON/XOFF flow
// control on a simulated line.
PLATFORM_API BOOL SetCommState(HANDLE port, DCB* dcb);
PLATFORM_API BOOL GetCommTimeouts(HANDLE port, COMMTIMEOUTS* t);
PLATFORM_API BOOL SetCommTimeouts(HANDLE port, COMMTIMEOUTS* t);
PLATFORM_API BOOL SetCommMask(HANDLE port, DWORD mask);
PLATFORM_API BOOL GetCommMask(HANDLE port, DWORD* mask);
// Waits for an event of the mask. Changing the mask from another thread ends the wait with
// TRUE and *mask 0; closing the port ends it with FALSE. `overlapped` must be null.
PLATFORM_API BOOL WaitCommEvent(HANDLE port, DWORD* mask, void* overlapped = nullptr);
PLATFORM_API BOOL EscapeCommFunction(HANDLE port, DWORD func);
PLATFORM_API BOOL SetCommBreak(HANDLE port);
PLATFORM_API BOOL ClearCommBreak(HANDLE port);
PLATFORM_API BOOL GetCommModemStatus(HANDLE port, DWORD* status);
PLATFORM_API BOOL ClearCommError(HANDLE port, DWORD* errors, COMSTAT* stat);
PLATFORM_API BOOL PurgeComm(HANDLE port, DWORD flags);

// ---- board side ----
// The UART mode set through the board (1 RS-232, 3 SDI-12 transmit, 4 RS-485, 5); a simulated
// line's far end sees it; a tty takes mode 4 as RS-485 where the driver can.
PLATFORM_API BOOL CommSetUartMode(HANDLE port, int mode);
PLATFORM_API int CommGetUartMode(HANDLE port);
// The UART's internal loopback (its modem control register), by port name: while on, the
// port's output returns to its own input (RTS to CTS, DTR to DSR) and nothing leaves it.
// Simulated lines only.
PLATFORM_API void CommSetInternalLoopback(LPCWSTR name, bool on);
// The port's name as it was opened ("" for another handle).
PLATFORM_API CString CommPortName(HANDLE port);
PLATFORM_API bool IsCommHandle(HANDLE port);

// ---- the port map ----
// The names in the map, in the map's order.
PLATFORM_API std::vector<CString> CommPortNames();
// The map's entry for a name ("" when unmapped), e.g. "sim:COM3 loop".
PLATFORM_API std::string CommPortMapping(LPCWSTR name);
// Sets (or with an empty spec removes) a port's entry; the file is rewritten atomically.
PLATFORM_API bool SetCommPortMapping(LPCWSTR name, const std::string& spec);
