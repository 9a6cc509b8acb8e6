/*
 * Implements CSerialPort by handing the COMn: device to its CSerialLine member, which holds the
 * handle, name, line settings and UART mode and does the counted reads and writes. OpenComm and
 * CloseComm each build a LineSteps on the stack and pass it to the line's Open or Close. The line
 * then calls back through it into the port's own CloseComm, SetPower, GetCommState, SetCommState,
 * SetCommTimeouts, SetCommMask and FlushInput. Reads add to m_bytesRead and writes to
 * m_bytesWritten. The m_timeouts record outlives a closed port and is applied again at each
 * opening.
 */
#include "base/ports/serialport.h"

#include "base/ports/internal/serialdevice.h"
#include "platform/text/errors.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

using namespace serialdevice;

// The steps of the opening and closing, through the port's virtual operations and with its
// power states.
class CSerialPort::LineSteps final : public CSerialLine::Steps {
public:
    // Holds only a reference to the port, so a LineSteps lives just for one OpenComm or CloseComm
    // call.
    explicit LineSteps(CSerialPort& port) : p_(port) {}
    bool Close() override { return p_.CloseComm(); }
    // Reads the state before switching on, so that a failed opening can put the port back where it
    // was, e.g. at SERIAL_POWER_STANDBY rather than off.
    ULONG PowerUp() override {
        const SERIALPOWER found = p_.GetPower();
        p_.SetPower(SERIAL_POWER_ON);
        return found;
    }
    void RestorePower(ULONG state) override { p_.SetPower(static_cast<SERIALPOWER>(state)); }
    void PowerOff() override { p_.SetPower(SERIAL_POWER_OFF); }
    bool GetCommState(DCB* dcb) override { return p_.GetCommState(dcb) != 0; }
    bool SetCommState(DCB* dcb) override { return p_.SetCommState(dcb) != 0; }
    // Passes the port's own record, so SetCommTimeouts stores it unchanged and applies it to the
    // handle the line has just opened.
    bool ApplyTimeouts() override { return p_.SetCommTimeouts(p_.m_timeouts) != 0; }
    void SetCommMask(ULONG mask) override { p_.SetCommMask(mask); }
    void FlushInput() override { p_.FlushInput(); }

private:
    CSerialPort& p_;
};

// The delegated constructor leaves m_power off; the body then replaces it with the board's reading
// for "COM1:".
CSerialPort::CSerialPort() : CSerialPort(L"COM1:") { m_power = GetPower(); }

CSerialPort::CSerialPort(const wchar_t* name)
    : m_line(name), m_power(SERIAL_POWER_OFF), m_powerManagement(true) {
    m_timeouts = CSerialLine::kDefaultTimeouts;
}

CSerialPort::~CSerialPort() { CloseComm(); }

// Only settings are copied: the handle, power state, power-management switch and byte counters of
// this port stay.
CSerialPort& CSerialPort::operator=(const CSerialPort& other) {
    if (this == &other) return *this;
    m_line.CopySettings(other.m_line);
    m_timeouts = other.m_timeouts;
    return *this;
}

void CSerialPort::SetCommPort(const wchar_t* name) { m_line.SetName(name); }
void CSerialPort::SetBaudRate(ULONG baud) { m_line.baud = baud; }

void CSerialPort::SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                                   int handshake) {
    m_line.SetConfiguration(baud, dataBits, parity, stopBits, handshake);
}

// ---- time-outs ----

void CSerialPort::SetTimeouts(COMMTIMEOUTS& timeouts) { m_timeouts = timeouts; }

int CSerialPort::SetCommTimeouts(COMMTIMEOUTS& timeouts) {
    SetTimeouts(timeouts);
    // SetTimeouts has already stored the record, so a closed port still takes it up when it next
    // opens.
    if (!IsOpen()) return 0;  // kept for the next opening
    return ::SetCommTimeouts(m_line.handle, &m_timeouts);
}

int CSerialPort::GetPortType() { return PORT_TYPE_SERIAL; }

// ---- power, UART mode, wake ----

SERIALPOWER CSerialPort::GetPower() {
    // A name without the COM prefix is reported as on, and the board is not asked.
    if (!HasComPrefix(m_line.name)) return SERIAL_POWER_ON;
    DWORD state = 0;
    GetPortPower(m_line.name, state);
    // Board states above 4 count as 4, so they map to SERIAL_POWER_OFF; e.g. a board state of 1
    // gives 4 - 1 = SERIAL_POWER_LOW.
    if (state > 4) state = 4;
    return static_cast<SERIALPOWER>(4 - state);
}

SERIALPOWER CSerialPort::SetPower(SERIALPOWER state) {
    // With management off, or no change, the board is not touched and the current state comes
    // back.
    if (!m_powerManagement || state == m_power) return m_power;
    DWORD code = DeviceCode(m_line.name);
    // SERIAL_POWER_LOW (3) is sent to the board as state 1; a zero device code skips the board
    // call, but m_power still takes the new state.
    if (code) SetPortPower(code, 4 - DWORD(state));
    SERIALPOWER previous = m_power;
    m_power = state;
    return previous;
}

int CSerialPort::ResetWake() { return ResetBoardWake(m_line.handle); }

void CSerialPort::SetUartMode(int mode) { m_line.SetUartMode(mode); }

// ---- opening and closing ----

bool CSerialPort::IsOpen() { return m_line.IsOpen(); }

bool CSerialPort::OpenComm() {
    LineSteps steps(*this);
#ifndef ZAVO_REMOTE_BUILD
    // The named mutex is taken here; the remote build below opens the line without it.
    return m_line.Open(steps, true);
#else
    // The remote communications program opens its ports directly, without the named mutex.
    return m_line.Open(steps, false);
#endif
}

bool CSerialPort::CloseComm() {
    LineSteps steps(*this);
    return m_line.Close(steps);
}

// ---- reads ----

bool CSerialPort::GetChar(unsigned char* c) { return m_line.Read(c, 1, m_bytesRead) == 1; }

// The byte is widened by its value alone, without AnsiCharToWide.
bool CSerialPort::GetChar(wchar_t* c) {
    unsigned char b = 0;
    if (!GetChar(&b)) return false;
    *c = b;
    return true;
}

int CSerialPort::GetStr(unsigned char* buf, int n) { return m_line.ReadStr(buf, n, m_bytesRead); }

int CSerialPort::GetStr(wchar_t* buf, int n) {
    // The lambda goes through the byte GetStr, so the bytes are counted in m_bytesRead.
    return CSerialLine::ReadWide(buf, n, [this](unsigned char* bytes, int k) { return GetStr(bytes, k); });
}

int CSerialPort::Get(void* buf, int n, ULONG ms) {
    // Only the total read constant changes for this one read; with the default multiplier of 3,
    // Get(buf, 10, 2000) may wait 2000 + 3 * 10 = 2030 ms. The saved constant is written back
    // afterwards, even on a closed port.
    const ULONG saved = m_timeouts.ReadTotalTimeoutConstant;
    COMMTIMEOUTS t = m_timeouts;
    t.ReadTotalTimeoutConstant = ms;
    SetCommTimeouts(t);
    int got = m_line.Read(buf, n, m_bytesRead);
    t = m_timeouts;
    t.ReadTotalTimeoutConstant = saved;
    SetCommTimeouts(t);
    return got;
}

int CSerialPort::Get(void* buf, int n) { return m_line.Read(buf, n, m_bytesRead); }

int CSerialPort::GetStr(CString& text, ULONG ms) {
    text.Empty();
    const DWORD start = GetTickCount();
    unsigned char buf[512];
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        // Unsigned tick arithmetic stays right across the counter's wrap; once ms has passed, each
        // further read gets a zero constant.
        ULONG remaining = elapsed < ms ? ms - elapsed : 0;
        int got = Get(buf, sizeof buf, remaining);
        if (got > 0) text += CString(AnsiToWide(reinterpret_cast<char*>(buf), static_cast<size_t>(got)));
        // A full 512-byte block means more may be waiting, so the loop reads again; an empty read
        // keeps looping until ms has passed.
        if (got > 0 && got < int(sizeof buf)) break;
        if (GetTickCount() - start >= ms) break;
    }
    return text.GetLength();
}

// ---- writes ----

bool CSerialPort::Put(const void* buf, int n) { return m_line.Write(buf, n, m_bytesWritten); }

bool CSerialPort::Put(const void* buf, int n, ULONG) { return Put(buf, n); }

// The wait for the output to drain happens even when the write failed; the result is the write's.
bool CSerialPort::PutAndWait(const void* buf, int n) {
    if (n < 1) return true;
    bool ok = Put(buf, n);
    WaitForTxEmpty();
    return ok;
}

bool CSerialPort::PutAndWait(const void* buf, int n, ULONG) { return PutAndWait(buf, n); }

// Only the low byte goes out, e.g. L'\x0141' is sent as 0x41.
bool CSerialPort::PutChar(wchar_t c) { return PutChar(static_cast<unsigned char>(c & 0xFF)); }

bool CSerialPort::PutChar(unsigned char c) { return Put(&c, 1); }

bool CSerialPort::PutStr(CString text) { return PutStr(const_cast<wchar_t*>(text.GetString()), text.GetLength()); }

bool CSerialPort::PutStr(wchar_t* text, int n) {
    if (!text || n < 1) return true;
    // The converted byte count may differ from n, so the byte length of the result is what gets
    // written.
    std::string bytes = WideToAnsi(text, static_cast<size_t>(n));
    return PutStr(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

bool CSerialPort::PutStr(const unsigned char* text, int n) { return Put(text, n); }

// ---- input queue and waits ----

int CSerialPort::NumberBytesInputBuffer() { return m_line.BytesWaiting(); }

bool CSerialPort::KeyPressed() { return NumberBytesInputBuffer() != 0; }

void CSerialPort::FlushInput() { m_line.FlushInput(); }

// Flushing first means only characters that arrive after the call end the wait, which has no time
// limit; clearing the mask afterwards stops further events from being recorded.
void CSerialPort::WaitOnRx() {
    FlushInput();
    SetCommMask(EV_RXCHAR);
    ULONG ev = 0;
    WaitCommEvent(&ev);
    SetCommMask(0);
}

// The extra character makes sure there is something to drain, and WaitCharacter then gives it one
// character time.
void CSerialPort::WaitForTxEmpty(wchar_t c) {
    PutChar(c);
    m_line.WaitCharacter();
}

void CSerialPort::WaitForTxEmpty() { m_line.WaitCharacter(); }

// ---- the platform's calls on the handle ----

int CSerialPort::SetCommState(DCB* dcb) { return ::SetCommState(m_line.handle, dcb); }
// Each of these forwards to the platform call of the same name on the line's handle and answers
// its result, nonzero on success.
int CSerialPort::GetCommState(DCB* dcb) { return ::GetCommState(m_line.handle, dcb); }
int CSerialPort::SetCommMask(ULONG mask) { return ::SetCommMask(m_line.handle, mask); }
int CSerialPort::GetCommMask(ULONG* mask) { return ::GetCommMask(m_line.handle, mask); }
int CSerialPort::EscapeCommFunction(ULONG func) { return ::EscapeCommFunction(m_line.handle, func); }
int CSerialPort::SetCommBreak() { return ::SetCommBreak(m_line.handle); }
int CSerialPort::ClearCommBreak() { return ::ClearCommBreak(m_line.handle); }
int CSerialPort::GetCommModemStatus(ULONG* status) { return ::GetCommModemStatus(m_line.handle, status); }
int CSerialPort::WaitCommEvent(ULONG* mask) { return ::WaitCommEvent(m_line.handle, mask, nullptr); }
