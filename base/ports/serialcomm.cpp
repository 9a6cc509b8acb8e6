/*
 * Drives one board serial port through a CSerialLine. This class keeps the time-outs, the power
 * state and the byte counters, while the line holds the handle and line settings and does the
 * opening, closing, reading and writing. OpenComm and CloseComm give the line a LineSteps object
 * that calls back into this port for power, time-outs, line state, event mask and input flushing.
 * SetPower treats m_power as the current state, so m_power is read from the device at construction
 * and again at each power-up.
 */
#include "base/ports/serialcomm.h"

#include <cstring>
#include <cwchar>

#include "base/ports/internal/serialdevice.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"

using namespace serialdevice;

// The steps of the opening and closing that the device does its own way: its power states
// (0 full on .. 4 off) and its time-outs; the line state and event mask go to the handle.
class CSerialComm::LineSteps final : public CSerialLine::Steps {
public:
    explicit LineSteps(CSerialComm& comm) : c_(comm) {}
    bool Close() override { return c_.CloseComm(); }
    // Records the state found before switching to full on, so that SetPower's equality check
    // starts from the real state and the line can restore this state if the open fails.
    ULONG PowerUp() override {
        const ULONG found = c_.GetPower();
        c_.m_power = found;
        c_.SetPower(0);
        return found;
    }
    void RestorePower(ULONG state) override { c_.SetPower(state); }
    void PowerOff() override { c_.SetPower(4); }
    bool GetCommState(DCB* dcb) override { return ::GetCommState(c_.m_line.handle, dcb) != FALSE; }
    bool SetCommState(DCB* dcb) override { return ::SetCommState(c_.m_line.handle, dcb) != FALSE; }
    bool ApplyTimeouts() override { return c_.ApplyTimeouts(); }
    void SetCommMask(ULONG mask) override { ::SetCommMask(c_.m_line.handle, mask); }
    void FlushInput() override { c_.FlushInput(); }

private:
    CSerialComm& c_;
};

CSerialComm::CSerialComm() : CSerialComm(L"COM1:") {}

CSerialComm::CSerialComm(const wchar_t* name)
    : m_line(name), m_timeouts(CSerialLine::kDefaultTimeouts), m_power(0), m_bytesWritten(0), m_bytesRead(0) {
    // Reads the real state so that a later SetPower with the same value skips the device call.
    m_power = GetPower();
}

CSerialComm::~CSerialComm() { CloseComm(); }

CSerialComm& CSerialComm::operator=(const CSerialComm& other) {
    if (this == &other) return *this;
    m_line.CopySettings(other.m_line);
    m_timeouts = other.m_timeouts;
    return *this;
}

void CSerialComm::SetCommPort(const wchar_t* name) { m_line.SetName(name); }
void CSerialComm::SetBaudRate(ULONG baud) { m_line.baud = baud; }
void CSerialComm::SetTimeouts(COMMTIMEOUTS& timeouts) { m_timeouts = timeouts; }

void CSerialComm::SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                                   int handshake) {
    m_line.SetConfiguration(baud, dataBits, parity, stopBits, handshake);
}

// ---- power, UART mode, wake ----

ULONG CSerialComm::GetPower() {
    DWORD state = 0;
    // A name that is not a single-digit COM port, or a failed query, reads as 0, the full-on
    // state.
    if (!DeviceCode(m_line.name) || !GetPortPower(m_line.name, state)) return 0;
    return state;
}

ULONG CSerialComm::SetPower(ULONG state) {
    // An unchanged state makes no device call, and the answer is then the state itself rather than
    // a previous one.
    if (state == m_power) return state;
    DWORD code = DeviceCode(m_line.name);
    if (code) SetPortPower(code, state);
    ULONG previous = m_power;
    m_power = state;
    return previous;
}

int CSerialComm::ResetWake() { return ResetBoardWake(m_line.handle); }

void CSerialComm::SetUartMode(int mode) { m_line.SetUartMode(mode); }

// ---- opening and closing ----

bool CSerialComm::ApplyTimeouts() { return ::SetCommTimeouts(m_line.handle, &m_timeouts) != FALSE; }

bool CSerialComm::OpenComm() {
    LineSteps steps(*this);
    return m_line.Open(steps, true);
}

bool CSerialComm::CloseComm() {
    LineSteps steps(*this);
    return m_line.Close(steps);
}

// ---- reads ----

bool CSerialComm::GetChar(unsigned char* c) { return m_line.Read(c, 1, m_bytesRead) == 1; }

bool CSerialComm::GetChar(wchar_t* c) {
    // The byte is widened as it is, with no code-page conversion.
    unsigned char b = 0;
    if (!GetChar(&b)) return false;
    *c = b;
    return true;
}

int CSerialComm::GetStr(unsigned char* buf, int n) { return m_line.ReadStr(buf, n, m_bytesRead); }

int CSerialComm::GetStr(wchar_t* buf, int n) {
    return CSerialLine::ReadWide(buf, n, [this](unsigned char* bytes, int k) { return GetStr(bytes, k); });
}

int CSerialComm::Get(void* buf, int n) { return m_line.Read(buf, n, m_bytesRead); }

int CSerialComm::Get(void* buf, int n, ULONG ms) {
    // Only the total constant is replaced; the handle gets it only while open, and the stored
    // value is put back afterwards, so later reads keep the configured time-outs.
    const ULONG saved = m_timeouts.ReadTotalTimeoutConstant;
    m_timeouts.ReadTotalTimeoutConstant = ms;
    if (IsOpen()) ApplyTimeouts();
    int got = m_line.Read(buf, n, m_bytesRead);
    m_timeouts.ReadTotalTimeoutConstant = saved;
    if (IsOpen()) ApplyTimeouts();
    return got;
}

// ---- writes ----

bool CSerialComm::Put(const void* buf, int n) { return m_line.Write(buf, n, m_bytesWritten); }

bool CSerialComm::PutStr(const char* text) { return Put(text, text ? static_cast<int>(strlen(text)) : 0); }

bool CSerialComm::PutStr(const unsigned char* text) { return PutStr(reinterpret_cast<const char*>(text)); }

bool CSerialComm::PutStr(wchar_t* text, int n) {
    // A null text or a count below 1 sends nothing and counts as success.
    if (!text || n < 1) return true;
    std::string bytes = WideToAnsi(text, static_cast<size_t>(n));
    // Sends the converted byte count, which can differ from n.
    return Put(bytes.data(), static_cast<int>(bytes.size()));
}

bool CSerialComm::PutStr(wchar_t* text) { return PutStr(text, text ? static_cast<int>(wcslen(text)) : 0); }

bool CSerialComm::PutStr(CString text) { return PutStr(const_cast<wchar_t*>(text.GetString()), text.GetLength()); }

bool CSerialComm::PutAndWait(const void* buf, int n) {
    // The wait follows the write even when Put failed; the answer is Put's result.
    if (n < 1) return true;
    bool ok = Put(buf, n);
    WaitForTxEmpty();
    return ok;
}

// ---- input queue and waits ----

int CSerialComm::NumberBytesInputBuffer() { return m_line.BytesWaiting(); }

void CSerialComm::FlushInput() { m_line.FlushInput(); }

void CSerialComm::WaitOnRx() {
    // Input already queued is dropped, so only a byte that arrives after the call ends the wait;
    // the mask is cleared afterwards so events stop being reported.
    FlushInput();
    ::SetCommMask(m_line.handle, EV_RXCHAR);
    DWORD ev = 0;
    ::WaitCommEvent(m_line.handle, &ev, nullptr);
    ::SetCommMask(m_line.handle, 0);
}

void CSerialComm::WaitForTxEmpty() { m_line.WaitCharacter(); }

void CSerialComm::WaitForTxEmpty(wchar_t c) {
    // Sends the low byte of c, then waits as WaitForTxEmpty does.
    PutChar(c);
    WaitForTxEmpty();
}
