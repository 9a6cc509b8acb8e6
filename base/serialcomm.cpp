/*
 * Wraps one serial port handle together with its stored settings, raw power state and byte
 * counters. The constructor and setters only record the name, line settings, time-outs and UART
 * mode. OpenComm takes the open mutex, powers the port up, opens it and applies those settings in
 * turn, and CloseComm powers it off again. Reads pass through ReadCounted and writes through Put,
 * which keep the running byte counts. Power states are the board's device states, 0 full on and 4
 * off.
 */
#include "base/serialcomm.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "base/serialdevice.h"
#include "platform/errors.h"
#include "platform/sync.h"

using namespace serialdevice;

namespace {

// In COMMTIMEOUTS order: a read of n bytes ends once 50 ms pass between bytes or after 500 + 3 × n
// ms, so 100 bytes wait at most 800 ms; a write may take 5000 + 3 × n ms.
constexpr COMMTIMEOUTS kDefaultTimeouts = {50, 3, 500, 3, 5000};

// At most 7 characters plus the terminator are kept, so "COM1:" fits whole; a null name gives an
// empty one.
void CopyName(wchar_t (&dst)[8], const wchar_t* src) {
    size_t n = src ? wcslen(src) : 0;
    if (n > 7) n = 7;
    if (n) wmemcpy(dst, src, n);
    dst[n] = L'\0';
}

}  // namespace

CSerialComm::CSerialComm() : CSerialComm(L"COM1:") {}

CSerialComm::CSerialComm(const wchar_t* name)
    : m_hComm(INVALID_HANDLE_VALUE), m_szPort(), m_baud(115200), m_handshake(1), m_dataBits(8), m_parity(NOPARITY),
      m_stopBits(ONESTOPBIT), m_uartMode(1), m_timeouts(kDefaultTimeouts), m_power(0), m_bytesWritten(0),
      m_bytesRead(0) {
    CopyName(m_szPort, name);
    m_power = GetPower();
}

CSerialComm::~CSerialComm() { CloseComm(); }

// Only the name and line settings are copied. The handle, power cache and counters stay this
// object's own, and an open port takes the new settings only at its next OpenComm.
CSerialComm& CSerialComm::operator=(const CSerialComm& other) {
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

void CSerialComm::SetCommPort(const wchar_t* name) { CopyName(m_szPort, name); }
void CSerialComm::SetBaudRate(ULONG baud) { m_baud = baud; }
void CSerialComm::SetTimeouts(COMMTIMEOUTS& timeouts) { m_timeouts = timeouts; }

void CSerialComm::SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                                   int handshake) {
    m_baud = baud;
    m_dataBits = dataBits;
    m_parity = parity;
    m_stopBits = stopBits;
    m_handshake = handshake;
}

// ---- power, UART mode, wake ----

ULONG CSerialComm::GetPower() {
    DWORD state = 0;
    // Zero when the name has no device code or the power manager cannot answer, which reads the
    // same as full power.
    if (!DeviceCode(m_szPort) || !GetPortPower(m_szPort, state)) return 0;
    return state;
}

ULONG CSerialComm::SetPower(ULONG state) {
    // A state equal to the cache returns at once without switching. Without a device code only the
    // cache changes. The previous cached state is returned.
    if (state == m_power) return state;
    DWORD code = DeviceCode(m_szPort);
    if (code) SetPortPower(code, state);
    ULONG previous = m_power;
    m_power = state;
    return previous;
}

int CSerialComm::ResetWake() { return ResetBoardWake(m_hComm); }

void CSerialComm::SetUartMode(int mode) {
    m_uartMode = mode;
    if (!IsOpen()) return;
    WaitOutputEmpty(m_hComm);
    SetBoardUartMode(m_hComm, mode);
}

// ---- opening and closing ----

bool CSerialComm::ApplyTimeouts() { return ::SetCommTimeouts(m_hComm, &m_timeouts) != FALSE; }

bool CSerialComm::OpenComm() {
    if (IsOpen()) CloseComm();

    // Opening one device is one user's at a time, in every process of the station.
    HANDLE mutex = TakeOpenMutex(m_szPort);
    if (!mutex) return false;

    // The cache is refreshed first, so SetPower(0) skips only when the port really is at full
    // power; found is kept to restore if CreateFile fails.
    const ULONG found = GetPower();
    m_power = found;
    SetPower(0);

    m_hComm = CreateFile(m_szPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hComm == INVALID_HANDLE_VALUE) {
        // Saved before the power and mutex calls, which may overwrite it, and set again so the
        // caller sees why CreateFile failed.
        DWORD err = GetLastError();
        SetPower(found);
        ReleaseOpenMutex(mutex);
        CloseOpenMutex(mutex);
        SetLastError(err);
        return false;
    }
    // The mutex guards the power-up and the opening; the open handle keeps others out now.
    ReleaseOpenMutex(mutex);

    ::SetupComm(m_hComm, 32768, 32768);

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Each later failure closes through CloseComm, which leaves the port at state 4 rather than
    // the found state, and then drops the mutex handle.
    if (!::GetCommState(m_hComm, &dcb)) {
        CloseComm();
        CloseOpenMutex(mutex);
        return false;
    }
    ApplySettings(dcb, m_baud, m_handshake, m_dataBits, m_parity, m_stopBits);
    if (!::SetCommState(m_hComm, &dcb)) {
        CloseComm();
        CloseOpenMutex(mutex);
        return false;
    }
    SetBoardUartMode(m_hComm, m_uartMode);
    if (!ApplyTimeouts()) {
        CloseComm();
        CloseOpenMutex(mutex);
        return false;
    }
    ::SetCommMask(m_hComm, 0);
    ::PurgeComm(m_hComm, PURGE_TXCLEAR);
    FlushInput();
    CloseOpenMutex(mutex);
    return true;
}

bool CSerialComm::CloseComm() {
    // Already closed returns true, so the destructor and repeated calls do nothing.
    if (!IsOpen()) return true;
    ::PurgeComm(m_hComm, PURGE_TXCLEAR);
    FlushInput();
    BOOL ok = CloseHandle(m_hComm);
    m_hComm = INVALID_HANDLE_VALUE;
    SetPower(4);
    return ok != FALSE;
}

// ---- reads ----

int CSerialComm::ReadCounted(void* buf, int n) {
    // Zero for a non-positive count or a closed port. The ReadFile result is not checked; the
    // bytes it delivered within the time-outs are counted and returned.
    if (n <= 0 || !IsOpen()) return 0;
    DWORD got = 0;
    ReadFile(m_hComm, buf, DWORD(n), &got, nullptr);
    m_bytesRead += got;
    return static_cast<int>(got);
}

bool CSerialComm::GetChar(unsigned char* c) { return ReadCounted(c, 1) == 1; }

bool CSerialComm::GetChar(wchar_t* c) {
    unsigned char b = 0;
    if (!GetChar(&b)) return false;
    *c = b;
    return true;
}

int CSerialComm::GetStr(unsigned char* buf, int n) {
    int got = ReadCounted(buf, n);
    // The terminator goes at buf[got], so the buffer must hold n + 1 bytes.
    if (buf) buf[got] = 0;
    return got;
}

int CSerialComm::GetStr(wchar_t* buf, int n) {
    std::vector<unsigned char> bytes(static_cast<size_t>(n > 0 ? n : 0) + 1, 0);
    int got = GetStr(bytes.data(), n);
    // Conversion stops at the first zero byte, but the bytes read are returned: "AB\0C" gives
    // L"AB" and 4.
    int len = static_cast<int>(strnlen(reinterpret_cast<char*>(bytes.data()), static_cast<size_t>(got)));
    for (int i = 0; i < len; ++i) buf[i] = AnsiCharToWide(bytes[size_t(i)]);
    buf[len] = L'\0';
    return got;
}

int CSerialComm::Get(void* buf, int n) { return ReadCounted(buf, n); }

int CSerialComm::Get(void* buf, int n, ULONG ms) {
    // The read's total constant is swapped for ms and restored afterwards; on a closed port only
    // the member changes. With the defaults, Get(buf, 10, 200) waits at most 200 + 3 × 10 = 230
    // ms.
    const ULONG saved = m_timeouts.ReadTotalTimeoutConstant;
    m_timeouts.ReadTotalTimeoutConstant = ms;
    if (IsOpen()) ApplyTimeouts();
    int got = ReadCounted(buf, n);
    m_timeouts.ReadTotalTimeoutConstant = saved;
    if (IsOpen()) ApplyTimeouts();
    return got;
}

// ---- writes ----

bool CSerialComm::Put(const void* buf, int n) {
    // True when there is nothing to send; false on a closed port; otherwise true only when
    // WriteFile succeeds and writes every byte.
    if (n < 1) return true;
    m_bytesWritten += static_cast<ULONG>(n);
    if (!IsOpen()) return false;
    DWORD written = 0;
    return WriteFile(m_hComm, buf, DWORD(n), &written, nullptr) && written == DWORD(n);
}

bool CSerialComm::PutStr(const char* text) { return Put(text, text ? static_cast<int>(strlen(text)) : 0); }

bool CSerialComm::PutStr(const unsigned char* text) { return PutStr(reinterpret_cast<const char*>(text)); }

bool CSerialComm::PutStr(wchar_t* text, int n) {
    if (!text || n < 1) return true;
    std::string bytes = WideToAnsi(text, static_cast<size_t>(n));
    return Put(bytes.data(), static_cast<int>(bytes.size()));
}

bool CSerialComm::PutStr(wchar_t* text) { return PutStr(text, text ? static_cast<int>(wcslen(text)) : 0); }

bool CSerialComm::PutStr(CString text) { return PutStr(const_cast<wchar_t*>(text.GetString()), text.GetLength()); }

bool CSerialComm::PutAndWait(const void* buf, int n) {
    if (n < 1) return true;
    bool ok = Put(buf, n);
    WaitForTxEmpty();
    return ok;
}

// ---- input queue and waits ----

int CSerialComm::NumberBytesInputBuffer() { return IsOpen() ? BytesWaiting(m_hComm) : 0; }

void CSerialComm::FlushInput() {
    if (IsOpen()) serialdevice::FlushInput(m_hComm);
}

void CSerialComm::WaitOnRx() {
    // Because the queue is flushed first, only a byte arriving after this call ends the wait.
    // WaitCommEvent blocks until then, and the mask goes back to 0.
    FlushInput();
    ::SetCommMask(m_hComm, EV_RXCHAR);
    DWORD ev = 0;
    ::WaitCommEvent(m_hComm, &ev, nullptr);
    ::SetCommMask(m_hComm, 0);
}

void CSerialComm::WaitForTxEmpty() {
    if (IsOpen()) FlushAndWaitCharacter(m_hComm, m_baud);
}

void CSerialComm::WaitForTxEmpty(wchar_t c) {
    PutChar(c);
    WaitForTxEmpty();
}
