// The SDI-12 data line.
#include "buses/sdi/sdiline.h"

#include <string>

#include "base/services/norvoapi.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "platform/kernel/clock.h"
#include "platform/files/handleio.h"
#include "platform/serial/serial.h"
#include "platform/kernel/sync.h"

namespace {

// UART modes of the board's serial ports.
constexpr int kUartRs232 = 1;
// Set on the port before each transmission in PutStr, and at open on COM4: only; after sending,
// only COM5: is switched back to kUartRs232.
constexpr int kUartSdiTransmit = 3;

// Read time-outs: a byte, or nothing after 11 + 11 ms.
constexpr DWORD kReadTimeoutMs = 11;

// Marks that CTxTimer holds no last character, so Restart(255) leaves a timer whose Expired always
// answers true.
BYTE NoChar() { return 255; }

}  // namespace

// ---- timers ----

CTimer::CTimer(unsigned long intervalMs) : m_interval(intervalMs), m_start(GetTickCount()) {}

// An expired timer starts one interval in the past; the unsigned subtraction also works near tick
// zero: interval 70 at tick 30 gives a start of 2^32 - 40, and 30 minus that is 70 modulo 2^32, so
// Expired is true at once.
CTimer::CTimer(unsigned long intervalMs, bool expired)
    : m_interval(intervalMs), m_start(expired ? GetTickCount() - static_cast<DWORD>(intervalMs) : GetTickCount()) {}

// Unsigned tick arithmetic keeps the elapsed time right across the tick count's wraparound.
bool CTimer::Expired() const { return GetTickCount() - m_start >= m_interval; }
void CTimer::Expire() { m_start = GetTickCount() - m_interval; }
void CTimer::Restart() { m_start = GetTickCount(); }

CTxTimer::CTxTimer(unsigned long intervalMs) : m_interval(intervalMs), m_start(GetTickCount()), m_last(NoChar()) {}

CTxTimer::CTxTimer(unsigned long intervalMs, bool expired)
    : m_interval(intervalMs),
      m_start(expired ? GetTickCount() - static_cast<DWORD>(intervalMs) : GetTickCount()),
      m_last(NoChar()) {}

CTxTimer::CTxTimer(const CTxTimer& o) : m_interval(o.m_interval), m_start(o.m_start.load()), m_last(o.m_last.load()) {}

CTxTimer& CTxTimer::operator=(const CTxTimer& o) {
    m_interval = o.m_interval;
    m_start = o.m_start.load();
    m_last = o.m_last.load();
    return *this;
}

// Answers false only when c is the byte last given to Restart and the interval has not run out:
// after Restart('0') at tick 1000 with interval 70, Expired('0') is false at 1050 and true at
// 1070, while Expired('1') is true at any time.
bool CTxTimer::Expired(wchar_t c) const {
    const BYTE last = m_last.load();
    // c above 0xFF can never match the stored byte, so it always counts as expired.
    if (last == NoChar() || static_cast<unsigned>(c) > 0xFF || static_cast<BYTE>(c) != last) return true;
    return GetTickCount() - m_start.load() >= m_interval;
}

void CTxTimer::Restart(wchar_t c) {
    m_start = GetTickCount();
    m_last = static_cast<BYTE>(c);
}

// Clears the last character as well as backdating the start, so Expired answers true for every
// character.
void CTxTimer::Expire() {
    m_last = NoChar();
    m_start = GetTickCount() - m_interval;
}

// ---- the line ----

CSDIComm::CSDIComm() = default;

CSDIComm::CSDIComm(const CString& portName) : m_portName(portName) {}

void CSDIComm::SetCommPort(const CString& portName) { m_portName = portName; }

void CSDIComm::SetBaudRate(unsigned long baud) { m_baud = static_cast<DWORD>(baud); }

void CSDIComm::SetConfiguration(unsigned long baud, unsigned char byteSize, unsigned char parity,
                                unsigned char stopBits, int extra) {
    m_baud = static_cast<DWORD>(baud);
    m_byteSize = byteSize;
    m_parity = parity;
    m_stopBits = stopBits;
    m_extra = extra;
}

// Reopening closes the old handle first; the port is powered before CreateFile and powered off
// again if the open fails.
bool CSDIComm::OpenComm() {
    if (IsOpen()) CloseComm();
    SetPower(SDIPOWER_ON);
    m_hPort = CreateFile(m_portName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hPort == INVALID_HANDLE_VALUE) {
        SetPower(SDIPOWER_OFF);
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(m_hPort, &dcb) != FALSE;
    if (ok) {
        dcb.BaudRate = m_baud;
        dcb.fBinary = 1;
        dcb.fParity = 0;  // the parity is ours, in bit 7
        dcb.fOutxCtsFlow = 0;
        dcb.fOutxDsrFlow = 0;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fDsrSensitivity = 0;
        dcb.fOutX = 0;
        dcb.fInX = 0;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fAbortOnError = 0;
        dcb.ByteSize = m_byteSize;
        dcb.Parity = m_parity;
        dcb.StopBits = m_stopBits;
        ok = SetCommState(m_hPort, &dcb) != FALSE;
    }
    // Only COM4: gets the transmit mode at open; other ports get it in PutStr.
    if (ok && EqualNoCase(m_portName.GetString(), L"COM4:")) NORVOAPI::SetUartMode(m_hPort, kUartSdiTransmit);
    if (ok) {
        // The read interval, per-byte and constant timeouts are each 11 ms, so a one-byte ReadFile
        // waits at most 11 + 11 ms; zero write timeouts set no write time limit.
        COMMTIMEOUTS t{kReadTimeoutMs, kReadTimeoutMs, kReadTimeoutMs, 0, 0};
        ok = SetCommTimeouts(m_hPort, &t) != FALSE;
    }
    if (!ok) {
        CloseComm();
        return false;
    }
    return true;
}

bool CSDIComm::CloseComm() {
    bool ok = true;
    if (IsOpen()) {
        // Pending output is dropped and waiting input read away before the handle is closed.
        PurgeComm(m_hPort, PURGE_TXABORT | PURGE_TXCLEAR);
        FlushInput();
        ok = CloseHandle(m_hPort) != FALSE;
        m_hPort = INVALID_HANDLE_VALUE;
    }
    SetPower(SDIPOWER_OFF);
    return ok;
}

int CSDIComm::NumberBytesInputBuffer() {
    if (!IsOpen()) return 0;
    DWORD errors = 0;
    COMSTAT stat{};
    // A failed status query reports an empty queue, so callers read nothing.
    if (!ClearCommError(m_hPort, &errors, &stat)) return 0;
    return static_cast<int>(stat.cbInQue);
}

bool CSDIComm::KeyPressed() { return NumberBytesInputBuffer() > 0; }

void CSDIComm::FlushInput() {
    unsigned char buf[64];
    // Reads the queue in chunks of at most 64 bytes until it is empty; a failed or empty read ends
    // the loop so it cannot spin.
    for (int n = NumberBytesInputBuffer(); n > 0; n = NumberBytesInputBuffer()) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(n < static_cast<int>(sizeof buf) ? n : static_cast<int>(sizeof buf));
        if (!ReadFile(m_hPort, buf, want, &got, nullptr) || got == 0) break;
    }
}

unsigned char CSDIComm::MakeEvenParity(unsigned char c) {
    int bits = 0;
    // Counts the set bits: '0' (0x30, two bits) is sent unchanged, '1' (0x31, three bits) becomes
    // 0xB1.
    for (unsigned char v = c; v; v >>= 1) bits += v & 1;
    return (bits & 1) ? static_cast<unsigned char>(c | 0x80) : c;
}

bool CSDIComm::GetChar(unsigned char* c) {
    m_bParityError = false;
    if (!IsOpen() || !c) return false;
    unsigned char b = 0;
    DWORD got = 0;
    if (!ReadFile(m_hPort, &b, 1, &got, nullptr) || got != 1) return false;
    *c = static_cast<unsigned char>(b & 0x7F);
    // The count runs over the whole received byte, bit 7 included, so a byte with even parity over
    // eight bits has an even count and passes.
    int bits = 0;
    for (unsigned char v = b; v; v >>= 1) bits += v & 1;
    if (bits & 1) {
        Report.Debug(L"SDI data with bad parity: 0x%02x", static_cast<int>(b));
        m_bParityError = true;
        return false;
    }
    return true;
}

bool CSDIComm::GetStr(unsigned char* buffer, int count) {
    if (!buffer) return false;
    buffer[0] = 0;
    // On a failed read the failing slot is zeroed, so buffer holds the characters read so far.
    for (int i = 0; i < count; ++i) {
        if (!GetChar(&buffer[i])) {
            buffer[i] = 0;
            return false;
        }
        buffer[i + 1] = 0;
    }
    return true;
}

bool CSDIComm::GetStr(unsigned char* buffer) {
    // The cap keeps the read within a buffer of kMaxWaitingChars + 1; with nothing waiting it
    // answers true and an empty string.
    int n = NumberBytesInputBuffer();
    if (n > kMaxWaitingChars) n = kMaxWaitingChars;
    return GetStr(buffer, n);
}

bool CSDIComm::PutStr(const CString& command, bool sendBreak, unsigned long breakMs, unsigned long markMs,
                      unsigned long& sentAt) {
    std::string bytes = command.ToAnsi();
    // Every byte of the ANSI text gets its parity bit before anything is sent.
    for (char& c : bytes) c = static_cast<char>(MakeEvenParity(static_cast<unsigned char>(c)));

    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    SetRTS();
    if (sendBreak) {
        SetBreak();
        // Break and marking times are given in milliseconds and slept in microseconds.
        TTimer::uSleep(static_cast<LONGLONG>(breakMs) * 1000);
        ClearBreak();
    }
    TTimer::uSleep(static_cast<LONGLONG>(markMs) * 1000);
    NORVOAPI::SetUartMode(m_hPort, kUartSdiTransmit);

    // Ten bits a character on the line; the write returns before they have all left.
    const DWORD txMs = m_baud ? static_cast<DWORD>(bytes.size() * 10000 / m_baud) : 0;
    const DWORD tick = GetTickCount();
    DWORD written = 0;
    const bool ok = IsOpen() && WriteFile(m_hPort, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    const DWORD elapsed = GetTickCount() - tick;
    if (elapsed < txMs + 2) Sleep(txMs + 2 - elapsed);
    // Taken after the wait, so response timing starts at the end of the transmission rather than
    // at the write call.
    sentAt = GetTickCount();

    // The line hears itself: read the command back up to its last character.
    if (ok && !bytes.empty()) {
        const unsigned char last = static_cast<unsigned char>(bytes.back());
        // Echo bytes are compared with parity included; the loop ends at the first byte equal to
        // the last one sent, or when a read times out after 22 ms.
        for (;;) {
            unsigned char b = 0;
            DWORD got = 0;
            if (!ReadFile(m_hPort, &b, 1, &got, nullptr) || got != 1) break;
            if (b == last) break;
        }
    }
    ClearRTS();
    // Only COM5: is returned to RS-232 mode here.
    if (EqualNoCase(m_portName.GetString(), L"COM5:")) NORVOAPI::SetUartMode(m_hPort, kUartRs232);
    return ok;
}

bool CSDIComm::SetRTS() { return IsOpen() && EscapeCommFunction(m_hPort, SETRTS); }
bool CSDIComm::ClearRTS() { return IsOpen() && EscapeCommFunction(m_hPort, CLRRTS); }
bool CSDIComm::SetDTR() { return IsOpen() && EscapeCommFunction(m_hPort, SETDTR); }
bool CSDIComm::ClearDTR() { return IsOpen() && EscapeCommFunction(m_hPort, CLRDTR); }
int CSDIComm::SetBreak() { return IsOpen() ? SetCommBreak(m_hPort) : FALSE; }
int CSDIComm::ClearBreak() { return IsOpen() ? ClearCommBreak(m_hPort) : FALSE; }

SDIPOWER CSDIComm::SetPower(SDIPOWER state) {
    const SDIPOWER previous = m_power;
    // Asking for the current state switches nothing on the board.
    if (state != m_power) {
        const wchar_t* name = m_portName.GetString();
        // COM1: .. COM9: only; another name switches nothing on the board.
        if (m_portName.GetLength() >= 4 && EqualNoCase(std::wstring(name, 3).c_str(), L"COM") && name[3] >= L'1' &&
            name[3] <= L'9') {
            // One bit per port, starting at 32: COM1: gives 32, COM5: gives 32 << 4 = 512.
            const DWORD device = 32u << (name[3] - L'1');
            // The board counts the other way round: 4 is off, 0 fully on.
            NORVOAPI::SetDevicePower(device, static_cast<DWORD>(SDIPOWER_ON - state));
        }
        // The state is stored even for names the board does not switch, so later calls compare
        // against it.
        m_power = state;
    }
    return previous;
}

int CSDIComm::ResetWake() { return NORVOAPI::ResetWake(m_hPort); }
