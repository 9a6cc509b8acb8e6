/*
 * Drives one serial port handle with stored settings, as CSerialComm does, but its power is kept
 * in SERIALPOWER levels, which run opposite to the board's device states, and is gated by
 * m_powerManagement. The setters only store settings; OpenComm takes the open mutex, powers the
 * port on, opens it and applies them, and CloseComm powers it off. SetCommTimeouts both stores
 * time-outs and, on an open port, applies them. Reads pass through ReadCounted and writes through
 * Put, and the platform's calls on the handle are wrapped as members.
 */
#include "base/serialport.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "base/serialdevice.h"
#include "platform/errors.h"
#include "platform/clock.h"
#include "platform/sync.h"

using namespace serialdevice;

namespace {

constexpr COMMTIMEOUTS kDefaultTimeouts = {50, 3, 500, 3, 5000};

void CopyName(wchar_t (&dst)[8], const wchar_t* src) {
    size_t n = src ? wcslen(src) : 0;
    if (n > 7) n = 7;
    if (n) wmemcpy(dst, src, n);
    dst[n] = L'\0';
}

}  // namespace

// Only the default constructor reads the power into the cache; one built from a name starts cached
// as SERIAL_POWER_OFF.
CSerialPort::CSerialPort() : CSerialPort(L"COM1:") { m_power = GetPower(); }

CSerialPort::CSerialPort(const wchar_t* name)
    : m_hComm(INVALID_HANDLE_VALUE), m_szPort(), m_baud(115200), m_handshake(1), m_dataBits(8), m_parity(NOPARITY),
      m_stopBits(ONESTOPBIT), m_uartMode(1), m_power(SERIAL_POWER_OFF), m_powerManagement(true) {
    CopyName(m_szPort, name);
    m_timeouts = kDefaultTimeouts;
}

CSerialPort::~CSerialPort() { CloseComm(); }

CSerialPort& CSerialPort::operator=(const CSerialPort& other) {
    if (this == &other) return *this;
    CopyName(m_szPort, other.m_szPort);
    m_baud = other.m_baud;
    m_handshake = other.m_handshake;
    m_dataBits = other.m_dataBits;
    m_parity = other.m_parity;
    m_stopBits = other.m_stopBits;
    m_timeouts = other.m_timeouts;
    m_uartMode = other.m_uartMode;
    return *this;
}

void CSerialPort::SetCommPort(const wchar_t* name) { CopyName(m_szPort, name); }
void CSerialPort::SetBaudRate(ULONG baud) { m_baud = baud; }

void CSerialPort::SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                                   int handshake) {
    m_baud = baud;
    m_dataBits = dataBits;
    m_parity = parity;
    m_stopBits = stopBits;
    m_handshake = handshake;
}

// ---- time-outs ----

void CSerialPort::SetTimeouts(COMMTIMEOUTS& timeouts) { m_timeouts = timeouts; }

// The time-outs are stored even when the port is closed, so the next OpenComm applies them.
int CSerialPort::SetCommTimeouts(COMMTIMEOUTS& timeouts) {
    SetTimeouts(timeouts);
    if (!IsOpen()) return 0;  // kept for the next opening
    return ::SetCommTimeouts(m_hComm, &m_timeouts);
}

int CSerialPort::GetPortType() { return PORT_TYPE_SERIAL; }

// ---- power, UART mode, wake ----

SERIALPOWER CSerialPort::GetPower() {
    // A name without the COM prefix counts as powered on. Board states are inverted: 0 (full on)
    // gives 4 and 4 (off) gives 0, with anything above 4 clamped first. A failed read leaves state
    // 0, so it reads as 4.
    if (!HasComPrefix(m_szPort)) return SERIAL_POWER_ON;
    DWORD state = 0;
    GetPortPower(m_szPort, state);
    if (state > 4) state = 4;
    return static_cast<SERIALPOWER>(4 - state);
}

SERIALPOWER CSerialPort::SetPower(SERIALPOWER state) {
    // Nothing is switched when power management is off or the state matches the cache; the cache
    // is returned then. The board gets 4 - state, so level 4 sets board state 0.
    if (!m_powerManagement || state == m_power) return m_power;
    DWORD code = DeviceCode(m_szPort);
    if (code) SetPortPower(code, 4 - DWORD(state));
    SERIALPOWER previous = m_power;
    m_power = state;
    return previous;
}

int CSerialPort::ResetWake() { return ResetBoardWake(m_hComm); }

void CSerialPort::SetUartMode(int mode) {
    m_uartMode = mode;
    if (!IsOpen()) return;
    WaitOutputEmpty(m_hComm);
    SetBoardUartMode(m_hComm, mode);
}

// ---- opening and closing ----

bool CSerialPort::IsOpen() { return m_hComm != INVALID_HANDLE_VALUE; }

bool CSerialPort::OpenComm() {
    if (IsOpen()) CloseComm();

#ifndef ZAVO_REMOTE_BUILD
    // Opening one device is one user's at a time, in every process of the station. (The remote
    // communications program opens its ports directly.)
    HANDLE mutex = TakeOpenMutex(m_szPort);
    if (!mutex) return false;
#else
    HANDLE mutex = nullptr;
#endif

    // found is restored if CreateFile fails. SetPower compares with the cached m_power, not with
    // found, and it skips when the cache already holds SERIAL_POWER_ON.
    const SERIALPOWER found = GetPower();
    SetPower(SERIAL_POWER_ON);

    m_hComm = CreateFile(m_szPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hComm == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        SetPower(found);
        ReleaseOpenMutex(mutex);
        CloseOpenMutex(mutex);
        SetLastError(err);
        return false;
    }
    ReleaseOpenMutex(mutex);

    ::SetupComm(m_hComm, 32768, 32768);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(&dcb)) {
        CloseComm();
        CloseOpenMutex(mutex);
        return false;
    }
    ApplySettings(dcb, m_baud, m_handshake, m_dataBits, m_parity, m_stopBits);
    if (!SetCommState(&dcb)) {
        CloseComm();
        CloseOpenMutex(mutex);
        return false;
    }
    SetBoardUartMode(m_hComm, m_uartMode);
    // m_timeouts itself is applied to the now open handle; a zero result ends the opening through
    // CloseComm.
    if (!SetCommTimeouts(m_timeouts)) {
        CloseComm();
        CloseOpenMutex(mutex);
        return false;
    }
    SetCommMask(0);
    ::PurgeComm(m_hComm, PURGE_TXCLEAR);
    FlushInput();
    CloseOpenMutex(mutex);
    return true;
}

bool CSerialPort::CloseComm() {
    if (!IsOpen()) return true;
    ::PurgeComm(m_hComm, PURGE_TXCLEAR);
    FlushInput();
    BOOL ok = CloseHandle(m_hComm);
    m_hComm = INVALID_HANDLE_VALUE;
    // The handle is already marked invalid, so the port is powered off whatever CloseHandle
    // returned.
    SetPower(SERIAL_POWER_OFF);
    return ok != FALSE;
}

// ---- reads ----

int CSerialPort::ReadCounted(void* buf, int n) {
    if (n <= 0 || !IsOpen()) return 0;
    DWORD got = 0;
    ReadFile(m_hComm, buf, DWORD(n), &got, nullptr);
    m_bytesRead += got;
    return static_cast<int>(got);
}

bool CSerialPort::GetChar(unsigned char* c) { return ReadCounted(c, 1) == 1; }

bool CSerialPort::GetChar(wchar_t* c) {
    unsigned char b = 0;
    if (!GetChar(&b)) return false;
    *c = b;
    return true;
}

int CSerialPort::GetStr(unsigned char* buf, int n) {
    int got = ReadCounted(buf, n);
    if (buf) buf[got] = 0;
    return got;
}

int CSerialPort::GetStr(wchar_t* buf, int n) {
    std::vector<unsigned char> bytes(static_cast<size_t>(n > 0 ? n : 0) + 1, 0);
    int got = GetStr(bytes.data(), n);
    int len = static_cast<int>(strnlen(reinterpret_cast<char*>(bytes.data()), static_cast<size_t>(got)));
    for (int i = 0; i < len; ++i) buf[i] = AnsiCharToWide(bytes[size_t(i)]);
    buf[len] = L'\0';
    return got;
}

int CSerialPort::Get(void* buf, int n, ULONG ms) {
    const ULONG saved = m_timeouts.ReadTotalTimeoutConstant;
    // SetCommTimeouts also stores t in m_timeouts. The restore therefore starts from m_timeouts
    // and puts back only the saved constant.
    COMMTIMEOUTS t = m_timeouts;
    t.ReadTotalTimeoutConstant = ms;
    SetCommTimeouts(t);
    int got = ReadCounted(buf, n);
    t = m_timeouts;
    t.ReadTotalTimeoutConstant = saved;
    SetCommTimeouts(t);
    return got;
}

int CSerialPort::Get(void* buf, int n) { return ReadCounted(buf, n); }

// Each pass reads with the time left until ms. A full 512-byte read means more may be waiting, so
// the loop goes on; a shorter non-empty read ends it, and empty reads repeat until ms has passed.
// With ms 1000, 512 bytes arriving after 300 ms followed by 20 bytes in the remaining 700 ms give
// 532 converted bytes. The unsigned tick difference keeps working across the counter's wrap. The
// text length in characters is returned.
int CSerialPort::GetStr(CString& text, ULONG ms) {
    text.Empty();
    const DWORD start = GetTickCount();
    unsigned char buf[512];
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        ULONG remaining = elapsed < ms ? ms - elapsed : 0;
        int got = Get(buf, sizeof buf, remaining);
        if (got > 0) text += CString(AnsiToWide(reinterpret_cast<char*>(buf), static_cast<size_t>(got)));
        if (got > 0 && got < int(sizeof buf)) break;
        if (GetTickCount() - start >= ms) break;
    }
    return text.GetLength();
}

// ---- writes ----

bool CSerialPort::Put(const void* buf, int n) {
    if (n < 1) return true;
    m_bytesWritten += static_cast<ULONG>(n);
    if (!IsOpen()) return false;
    DWORD written = 0;
    return WriteFile(m_hComm, buf, DWORD(n), &written, nullptr) && written == DWORD(n);
}

// The time-out argument is ignored.
bool CSerialPort::Put(const void* buf, int n, ULONG) { return Put(buf, n); }

bool CSerialPort::PutAndWait(const void* buf, int n) {
    if (n < 1) return true;
    bool ok = Put(buf, n);
    WaitForTxEmpty();
    return ok;
}

bool CSerialPort::PutAndWait(const void* buf, int n, ULONG) { return PutAndWait(buf, n); }

bool CSerialPort::PutChar(wchar_t c) { return PutChar(static_cast<unsigned char>(c & 0xFF)); }

bool CSerialPort::PutChar(unsigned char c) { return Put(&c, 1); }

bool CSerialPort::PutStr(CString text) { return PutStr(const_cast<wchar_t*>(text.GetString()), text.GetLength()); }

bool CSerialPort::PutStr(wchar_t* text, int n) {
    if (!text || n < 1) return true;
    std::string bytes = WideToAnsi(text, static_cast<size_t>(n));
    return PutStr(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

bool CSerialPort::PutStr(const unsigned char* text, int n) { return Put(text, n); }

// ---- input queue and waits ----

int CSerialPort::NumberBytesInputBuffer() { return IsOpen() ? BytesWaiting(m_hComm) : 0; }

// True when any byte is waiting; nothing is read.
bool CSerialPort::KeyPressed() { return NumberBytesInputBuffer() != 0; }

void CSerialPort::FlushInput() {
    if (IsOpen()) serialdevice::FlushInput(m_hComm);
}

// The flush means only a byte arriving after this call ends the blocking wait; the mask is reset
// to 0 afterwards.
void CSerialPort::WaitOnRx() {
    FlushInput();
    SetCommMask(EV_RXCHAR);
    ULONG ev = 0;
    WaitCommEvent(&ev);
    SetCommMask(0);
}

void CSerialPort::WaitForTxEmpty(wchar_t c) {
    PutChar(c);
    if (IsOpen()) FlushAndWaitCharacter(m_hComm, m_baud);
}

void CSerialPort::WaitForTxEmpty() {
    if (IsOpen()) FlushAndWaitCharacter(m_hComm, m_baud);
}

// ---- the platform's calls on the handle ----

int CSerialPort::SetCommState(DCB* dcb) { return ::SetCommState(m_hComm, dcb); }
// Each wrapper returns the platform call's BOOL as an int and acts on m_hComm without checking
// that the port is open.
int CSerialPort::GetCommState(DCB* dcb) { return ::GetCommState(m_hComm, dcb); }
int CSerialPort::SetCommMask(ULONG mask) { return ::SetCommMask(m_hComm, mask); }
int CSerialPort::GetCommMask(ULONG* mask) { return ::GetCommMask(m_hComm, mask); }
int CSerialPort::EscapeCommFunction(ULONG func) { return ::EscapeCommFunction(m_hComm, func); }
int CSerialPort::SetCommBreak() { return ::SetCommBreak(m_hComm); }
int CSerialPort::ClearCommBreak() { return ::ClearCommBreak(m_hComm); }
int CSerialPort::GetCommModemStatus(ULONG* status) { return ::GetCommModemStatus(m_hComm, status); }
int CSerialPort::WaitCommEvent(ULONG* mask) { return ::WaitCommEvent(m_hComm, mask, nullptr); }
