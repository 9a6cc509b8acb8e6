// The SDI-12 bus master.
#include "buses/sdi/sdi.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/services/module.h"
#include "base/services/report.h"
#include "platform/kernel/clock.h"
#include "platform/files/module.h"
#include "platform/serial/serial.h"
#include "platform/kernel/sync.h"

const wchar_t* const szSDIError[12] = {
    L"None",
    L"Bad data from sensor",
    L"Bad command",
    L"Coding error: buffer too small",
    L"Timed-out waiting for data",
    L"Aborted",
    L"Failure opening SDI port",
    L"Comm port error",
    L"No response from sensor",
    L"Data from wrong sensor",
    L"Sensor aborted",
    L"Unknown error",
};

// Every live bus master, added by the constructor and removed by the destructor, both under
// m_SDIPortsLock.
std::vector<CSDIcomm*> CSDIcomm::m_SDIPorts;
std::mutex CSDIcomm::m_SDIPortsLock;

namespace {

// The line's timing: the wake break, the marking after it, how long the first character of a
// response may take after the command has left, and the silence that ends a broken response.
constexpr unsigned long kBreakMs = 15;
constexpr unsigned long kMarkMs = 10;
// The first character must start within 30 ms of sentAt, checked every 5 ms.
constexpr DWORD kFirstCharMs = 30;
constexpr DWORD kFirstCharPollMs = 5;
// 35 ms without a character ends a broken response, and also ends the flushing after one.
constexpr DWORD kLineDeadMs = 35;
// A try counts once this long has passed since its burst began with a break.
constexpr DWORD kTryCountsAfterMs = 125;
// Up to 3 bursts of 3 counted tries, so at most 9 counted sends per Raw; the operations below
// repeat a whole exchange up to kAttempts times, but only on bad data or a wrong sensor.
constexpr int kBursts = 3;
constexpr int kTriesPerBurst = 3;
constexpr int kAttempts = 3;
// After a service request, before the send-data command.
constexpr DWORD kAfterServiceRequestMs = 9;
// A sensor still measuring keeps a second command to it waiting.
constexpr DWORD kBusyPollMs = 100;
// Values: sign, digits and point.
constexpr int kMaxValueChars = 9;
// A continuous measurement's values end this far into its response.
constexpr int kContinuousChars = 75;

// The SDI-12 CRC-16: polynomial 0xA001 (reflected), from 0, no final inversion.
unsigned short SdiCrc(const unsigned char* p, int n) {
    // Each byte is XORed into the low end, then shifted out bit by bit; a dropped 1 bit folds in
    // 0xA001. Empty input gives 0.
    unsigned short crc = 0;
    for (int i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<unsigned short>((crc >> 1) ^ 0xA001) : static_cast<unsigned short>(crc >> 1);
    }
    return crc;
}

// ASCII digits only.
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The address character's code serves as the index into m_busy; callers check it against 256
// themselves.
unsigned AddressIndex(wchar_t address) { return static_cast<unsigned>(address); }

// Reads up to the NUL that Raw and GetResponse keep after the last character.
CString Narrow(const unsigned char* text) { return CString(reinterpret_cast<const char*>(text)); }

// The one bus master of the library, made by InitializeSDI, gone when the library unloads
// (closing its port switches the port's power off through the board, which outlives it).
struct TheBus {
    std::mutex lock;
    // Atomic so the library functions can read it without taking lock; lock only keeps two
    // InitializeSDI calls from both creating a bus.
    std::atomic<CSDIcomm*> bus{nullptr};
    ~TheBus() { delete bus.exchange(nullptr); }
} g_theBus;

CSDIcomm* Bus() { return g_theBus.bus.load(); }

}  // namespace

// ---- life ----

CSDIcomm::CSDIcomm(const CString& portName) : m_line(portName) {
    // 1200 baud, 8 data bits, no parity, one stop bit.
    m_line.SetConfiguration(1200, 8, NOPARITY, ONESTOPBIT, 0);
    // m_hBus is an auto-reset event that starts signaled: a wait that gets it takes the bus, and
    // FreeBus hands it back. m_hAbort is manual-reset, so once set every waiter sees it until
    // ClearAbort.
    m_hBus = CreateEvent(nullptr, FALSE, TRUE, nullptr);
    m_hAbort = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    for (auto& b : m_busy) b.store(0);
    std::lock_guard<std::mutex> g(m_SDIPortsLock);
    m_SDIPorts.push_back(this);
}

CSDIcomm::~CSDIcomm() {
    {
        std::lock_guard<std::mutex> g(m_SDIPortsLock);
        // Unregistered before the line closes.
        m_SDIPorts.erase(std::remove(m_SDIPorts.begin(), m_SDIPorts.end(), this), m_SDIPorts.end());
    }
    Sleep(100);
    m_line.CloseComm();
    CloseHandle(m_hBus);
    CloseHandle(m_hAbort);
}

bool CSDIcomm::Initialize() {
    // The first command of every call goes out with a break.
    m_cmdTimer.Expire();
    TSingleLock l(m_openLock, true);
    l.Lock();
    // Under m_openLock two callers cannot both open the line; an open line is left as it is.
    if (m_line.IsOpen()) return true;
    return m_line.OpenComm();
}

bool CSDIcomm::IsInitialized() { return m_line.IsOpen(); }

// Sets the manual event, so LockBus and WaitOnSensor fail at once until ClearAbort.
void CSDIcomm::Abort() { SetEvent(m_hAbort); }

void CSDIcomm::ClearAbort() { ResetEvent(m_hAbort); }

// ---- the bus ----

bool CSDIcomm::LockBus(wchar_t address) {
    const unsigned i = AddressIndex(address);
    // Address 0 means no sensor: it never marks or waits on a busy flag, and a code of 256 or more
    // cannot be marked.
    const bool marked = address != 0 && i < 256;
    for (;;) {
        HANDLE h[2] = {m_hAbort, m_hBus};
        // Abort comes first in the array, so it wins when both are signaled; any result other than
        // the bus event returns false without holding the bus.
        if (WaitForMultipleObjects(2, h, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return false;
        if (marked && m_busy[i].load()) {
            // That sensor is measuring for another thread: let the others have the bus meanwhile.
            SetEvent(m_hBus);
            Sleep(kBusyPollMs);
            continue;
        }
        // The mark keeps commands to this sensor from other threads waiting here until FreeBus
        // clears it.
        if (marked) m_busy[i].store(1);
        return true;
    }
}

void CSDIcomm::FreeBus(wchar_t address) {
    const unsigned i = AddressIndex(address);
    // Clears the mark before handing the bus back, so a waiter for this sensor finds it free.
    if (address != 0 && i < 256) m_busy[i].store(0);
    SetEvent(m_hBus);
}

// ---- one command ----

bool CSDIcomm::SendCommand(const CString& command, bool sendBreak, unsigned long& sentAt) {
    Report.Debug(L"SDI cmd: %s", command);
    // With sendBreak the line is held in break for 15 ms and marked for 10 ms before the command;
    // sentAt receives the time the first-character wait is measured from.
    return m_line.PutStr(command, sendBreak, kBreakMs, kMarkMs, sentAt);
}

SDIerror CSDIcomm::Raw(const CString& command, unsigned char* response, bool checkCrc, int& count) {
    count = 0;
    m_responseCount = 0;
    response[0] = 0;
    // Bytes left from an earlier exchange are dropped so they cannot be read as this response; DTR
    // is raised for the exchange and lowered on every exit.
    m_line.FlushInput();
    m_line.SetDTR();
    bool anyByte = false;
    bool writeFailed = false;
    SDIerror err = SDI_NO_RESPONSE;
    // The first character of a command is the sensor address, used for the break timer and busy
    // marks; an empty command uses 0.
    const wchar_t address = command.IsEmpty() ? 0 : command[0];
    // Without a break the tries count at once; a burst that begins with a break gives the
    // sensors time to wake before its tries count.
    DWORD burstStart = GetTickCount() - kTryCountsAfterMs;
    for (int burst = 0; burst < kBursts; ++burst) {
        // A break goes out only when the command timer for this address has expired; a good reply
        // restarts it, and Initialize calls Expire before every operation.
        bool sendBreak = m_cmdTimer.Expired(address);
        if (sendBreak) burstStart = GetTickCount();
        // tries only grows at the bottom, and only once 125 ms have passed since the burst's
        // break; with a silent sensor each try waits 30 ms, so a try ending 120 ms after the break
        // is free and one ending at 150 ms counts.
        for (int tries = 0; tries < kTriesPerBurst;) {
            unsigned long sentAt = 0;
            if (!SendCommand(command, sendBreak, sentAt)) writeFailed = true;
            // Only the first send of a burst carries the break.
            sendBreak = false;
            bool came = false;
            for (;;) {
                if (m_line.KeyPressed()) {
                    came = true;
                    break;
                }
                // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
                if (GetTickCount() - static_cast<DWORD>(sentAt) >= kFirstCharMs) break;
                Sleep(kFirstCharPollMs);
            }
            if (came) {
                anyByte = true;
                int n = 0;
                // Reads the rest of the response; err keeps the last failure for the return below.
                err = GetResponse(response, checkCrc, n);
                if (err == SDI_NONE) {
                    count = n;
                    m_cmdTimer.Restart(address);
                    m_line.ClearDTR();
                    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
                    Report.Debug(L"SDI response: %s", Narrow(response));
                    return SDI_NONE;
                }
                Report.Debug(L"SDI response (bad): %s", Narrow(response));
                Report.Debug(L"SDI flushing input.");
                // After a bad response the line must be silent for 35 ms; each byte that arrives
                // is flushed and restarts the quiet time, so the next try does not read the tail
                // of the bad one.
                DWORD quietSince = GetTickCount();
                while (GetTickCount() - quietSince < kLineDeadMs) {
                    if (m_line.KeyPressed()) {
                        m_line.FlushInput();
                        quietSince = GetTickCount();
                    }
                    Sleep(kFirstCharPollMs);
                }
            }
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
            if (GetTickCount() - burstStart >= kTryCountsAfterMs) ++tries;
        }
    }
    m_line.ClearDTR();
    // Nothing at all came back: the sensor is not there, or the port could not send.
    if (!anyByte) err = writeFailed ? SDI_COMM_ERROR : SDI_NO_RESPONSE;
    return err;
}

SDIerror CSDIcomm::GetResponse(unsigned char* response, bool checkCrc, int& count) {
    int n = 0;
    bool cr = false;
    response[0] = 0;
    count = 0;
    // store keeps a NUL after the last character, so response needs room for kMaxResponseChars
    // plus one.
    auto store = [&](unsigned char c) {
        if (n >= kMaxResponseChars) return false;
        response[n++] = c;
        response[n] = 0;
        return true;
    };
    // Restarted with each character; 35 ms of silence ends a response that never got its CR LF as
    // bad data, with count giving the characters kept.
    CTimer lineDead(kLineDeadMs);
    for (;;) {
        if (!m_line.KeyPressed()) {
            if (lineDead.Expired()) {
                Report.Debug(L"SDI LineDeadTimer expired (partial response).");
                count = n;
                return SDI_BAD_DATA;
            }
            Sleep(1);
            continue;
        }
        unsigned char c = 0;
        if (!m_line.GetChar(&c)) {
            count = n;
            // A parity error gives bad data and a hex dump of what was kept; any other read
            // failure is a comm error.
            if (m_line.ParityError()) {
                Report.Debug(L"SDI error: parity error. Contents to this point (%d chars):", n);
                CString chars;
                for (int i = 0; i < n; ++i) chars.AppendFormat(i ? L" 0x%02x" : L"0x%02x", static_cast<int>(response[i]));
                if (n) Report.Debug(L"%s", chars);
                return SDI_BAD_DATA;
            }
            Report.Debug(L"SDI comm error (partial response).");
            return SDI_COMM_ERROR;
        }
        lineDead.Restart();
        // CR LF ends the response; neither is stored.
        if (cr && c == '\n') break;
        // A CR that does not end the response is one of its characters.
        if (cr && !store('\r')) {
            Report.Debug(L"SDI error: too many chars in response.");
            count = n;
            return SDI_BAD_DATA;
        }
        cr = c == '\r';
        if (cr) continue;
        if (!store(c)) {
            Report.Debug(L"SDI error: too many chars in response.");
            count = n;
            return SDI_BAD_DATA;
        }
    }
    // The last three characters carry the CRC, 4 bits in the first and 6 in each of the others;
    // with at least one character before them, the CRC is checked over everything before.
    if (checkCrc && n >= 4) {
        // The shift by 12 loses the first character's upper bits in the 16-bit cast: '@', 'A', 'B'
        // (0x40, 0x41, 0x42) give 0x0000 | 0x0040 | 0x0002 = 0x0042.
        const unsigned short got = static_cast<unsigned short>((response[n - 3] << 12) | ((response[n - 2] & 0x3F) << 6) |
                                                               (response[n - 1] & 0x3F));
        if (got != SdiCrc(response, n - 3)) {
            Report.Debug(L"SDI error: CRC mismatch.");
            count = n;
            return SDI_BAD_DATA;
        }
        // A passing CRC is removed, so callers see only the address and values.
        n -= 3;
        response[n] = 0;
    }
    m_responseCount = n;
    count = n;
    return SDI_NONE;
}

command_type CSDIcomm::ParseCommand(const CString& command) {
    const int len = command.GetLength();
    // A command must end in '!' and have at least 2 characters; '?' first is an address query
    // whatever follows, otherwise the second character picks the kind: "0M!" and "0MC!" are both
    // measurements, "0X!" is other.
    if (len < 2 || command[len - 1] != L'!') return SDI_CMD_OTHER;
    if (command[0] == L'?') return SDI_CMD_ADDRESS_QUERY;
    switch (command[1]) {
    case L'!': return SDI_CMD_ACKNOWLEDGE;
    case L'I': return SDI_CMD_IDENTIFY;
    case L'A': return SDI_CMD_CHANGE_ADDRESS;
    case L'M': return SDI_CMD_MEASURE;
    case L'D': return SDI_CMD_SEND_DATA;
    case L'V': return SDI_CMD_VERIFY;
    case L'C': return SDI_CMD_CONCURRENT;
    case L'R': return SDI_CMD_CONTINUOUS;
    default: return SDI_CMD_OTHER;
    }
}

bool CSDIcomm::IsEndOfResponse(const unsigned char* text, int count) {
    // Needs at least the CR and LF, which must be the last two bytes.
    return count >= 2 && text[count - 2] == '\r' && text[count - 1] == '\n';
}

// ---- values ----

SDIerror CSDIcomm::str2float(const unsigned char*& p, double& value) {
    static const double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    // A value starts with a sign and takes digits with at most one point, stopping at anything
    // else, such as the next value's sign; "+12.345" gives mantissa 12345 and 3 decimals, so
    // 12.345.
    const unsigned char* s = p;
    if (*s != '+' && *s != '-') return SDI_BAD_DATA;
    const bool negative = *s == '-';
    ++s;
    long long mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    while (IsDigit(*s) || (*s == '.' && !point)) {
        if (*s == '.') {
            point = true;
        } else {
            mantissa = mantissa * 10 + (*s - '0');
            ++digits;
            if (point) ++decimals;
        }
        ++s;
        // More than 9 characters, counting the sign, is bad data.
        if (s - p > kMaxValueChars) return SDI_BAD_DATA;
    }
    // A sign without digits, as in "+.", is bad data; p moves only on success.
    if (digits == 0) return SDI_BAD_DATA;
    value = static_cast<double>(mantissa) / kPow10[decimals];
    if (negative) value = -value;
    p = s;
    return SDI_NONE;
}

SDIerror CSDIcomm::GetData(const unsigned char* text, int limit, double* values, unsigned long maxValues,
                           unsigned long& count, unsigned long wanted) {
    const unsigned char* p = text;
    // count is not reset here, so values from several responses accumulate; limit is checked only
    // before each value, so a value starting before it is read to its end.
    while (*p && count < wanted && p - text < limit) {
        double v = 0;
        const SDIerror err = str2float(p, v);
        if (err != SDI_NONE) return err;
        // A further value with no room left fails; values beyond wanted are never parsed.
        if (count >= maxValues) return SDI_BUFFER_TOO_SMALL;
        values[count++] = v;
    }
    return SDI_NONE;
}

// ---- measurements ----

SDIerror CSDIcomm::ParseMeasurementResponse(const unsigned char* r, int count, wchar_t address, DWORD& waitMs,
                                            unsigned long& n) {
    // A measurement reply is the address, three digits of seconds and one or two count characters:
    // "00105" gives 10000 ms and 5 values, "000312" gives 3000 ms and 12.
    const bool wellFormed = (count == 5 || count == 6) && IsDigit(r[1]) && IsDigit(r[2]) && IsDigit(r[3]) &&
                            r[4] >= '0' && r[4] <= 'D' && (count == 5 || IsDigit(r[5]));
    if (!wellFormed) return SDI_BAD_DATA;
    // The shape is checked first, so a garbled reply counts as bad data, not a wrong sensor.
    if (r[0] != AddressIndex(address)) return SDI_WRONG_SENSOR;
    waitMs = static_cast<DWORD>(((r[1] - '0') * 100 + (r[2] - '0') * 10 + (r[3] - '0')) * 1000);
    n = count == 5 ? static_cast<unsigned long>(r[4] - '0')
                   : static_cast<unsigned long>(10 * (r[4] - '0') + (r[5] - '0'));
    return SDI_NONE;
}

SDIerror CSDIcomm::RequestDataFromSensorLow(const CString& command, wchar_t address, DWORD& waitMs,
                                            unsigned long& n) {
    unsigned char response[kResponseSize];
    int count = 0;
    const SDIerror err = Raw(command, response, false, count);
    if (err != SDI_NONE) return err;
    return ParseMeasurementResponse(response, count, address, waitMs, n);
}

SDIerror CSDIcomm::RequestDataFromSensor(const CString& command, wchar_t address, DWORD& waitMs, unsigned long& n) {
    SDIerror err = SDI_UNKNOWN_ERROR;
    for (int i = 0; i < kAttempts; ++i) {
        err = RequestDataFromSensorLow(command, address, waitMs, n);
        // Only bad data and a wrong sensor are tried again; no response, abort and comm errors
        // have already been through Raw's retries and return at once.
        if (err != SDI_BAD_DATA && err != SDI_WRONG_SENSOR) break;
    }
    return err;
}

SDIerror CSDIcomm::GetDataFromSensorLow(wchar_t address, bool checkCrc, unsigned long n, double* values,
                                        unsigned long maxValues, unsigned long& count) {
    count = 0;
    // D0!, D1! and so on until n values are in; each response adds its values to count.
    for (wchar_t digit = L'0'; count < n; ++digit) {
        if (digit > L'9') return SDI_BAD_DATA;  // the sensor announced more than it has
        const CString command = CString(address) + CString(L'D') + CString(digit) + CString(L'!');
        unsigned char response[kResponseSize];
        int rc = 0;
        const SDIerror err = Raw(command, response, checkCrc, rc);
        if (err != SDI_NONE) return err;
        // The reply must start with this sensor's address; an address alone means the sensor has
        // no values.
        if (rc < 1 || response[0] != AddressIndex(address)) return SDI_WRONG_SENSOR;
        if (rc == 1) return SDI_SENSOR_ABORTED;
        // No character limit: the values stop at the end of the text or at n.
        const SDIerror perr = GetData(response + 1, INT_MAX, values, maxValues, count, n);
        if (perr != SDI_NONE) return perr;
    }
    return SDI_NONE;
}

SDIerror CSDIcomm::GetDataFromSensor(wchar_t address, bool checkCrc, unsigned long n, double* values,
                                     unsigned long maxValues, unsigned long& count) {
    SDIerror err = SDI_UNKNOWN_ERROR;
    for (int i = 0; i < kAttempts; ++i) {
        // Each attempt starts again at D0 with count reset.
        err = GetDataFromSensorLow(address, checkCrc, n, values, maxValues, count);
        if (err != SDI_BAD_DATA && err != SDI_WRONG_SENSOR) break;
    }
    return err;
}

SDIerror CSDIcomm::GetContinuousDataFromSensorLow(const CString& command, bool checkCrc, double* values,
                                                  unsigned long maxValues, unsigned long& count) {
    count = 0;
    unsigned char response[kResponseSize];
    int rc = 0;
    const SDIerror err = Raw(command, response, checkCrc, rc);
    if (err != SDI_NONE) return err;
    if (rc < 1 || response[0] != AddressIndex(command[0])) return SDI_WRONG_SENSOR;
    if (rc == 1) return SDI_SENSOR_ABORTED;
    // Values are read only from the first 75 characters of the response, 74 after the address, and
    // all of them are wanted.
    return GetData(response + 1, kContinuousChars - 1, values, maxValues, count, ULONG_MAX);
}

SDIerror CSDIcomm::GetContinuousDataFromSensor(const CString& command, bool checkCrc, double* values,
                                               unsigned long maxValues, unsigned long& count) {
    SDIerror err = SDI_UNKNOWN_ERROR;
    for (int i = 0; i < kAttempts; ++i) {
        err = GetContinuousDataFromSensorLow(command, checkCrc, values, maxValues, count);
        if (err != SDI_BAD_DATA && err != SDI_WRONG_SENSOR) break;
    }
    return err;
}

bool CSDIcomm::IsServiceRequest(wchar_t address) {
    // Bytes gather in m_request across calls; a line of exactly address, CR, LF from this sensor
    // is its service request, and any other complete line is dropped. A parity error drops the
    // partial line, and any other read failure stops reading.
    while (m_line.KeyPressed()) {
        unsigned char c = 0;
        if (!m_line.GetChar(&c)) {
            if (!m_line.ParityError()) break;
            m_requestCount = 0;  // a bad character: whatever it belonged to is dropped
            continue;
        }
        // A line that fills the buffer without ending starts over from 0.
        if (m_requestCount >= static_cast<int>(sizeof m_request)) m_requestCount = 0;
        m_request[m_requestCount++] = c;
        if (IsEndOfResponse(m_request, m_requestCount)) {
            const bool request = m_requestCount == 3 && m_request[0] == AddressIndex(address);
            m_requestCount = 0;
            if (request) return true;
        }
    }
    return false;
}

SDIerror CSDIcomm::WaitOnSensor(wchar_t address, DWORD waitMs, bool acceptServiceRequest) {
    m_requestCount = 0;
    // Waits in slices of m_waitSlice, the last one cut to the time left; an abort during any slice
    // ends the wait with SDI_ABORTED.
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= waitMs) break;
        const DWORD slice = std::min(m_waitSlice, waitMs - elapsed);
        if (WaitForSingleObject(m_hAbort, slice) != WAIT_TIMEOUT) return SDI_ABORTED;
        // Only the holder of the bus may read the line.
        if (acceptServiceRequest && IsServiceRequest(address)) {
            // A service request ends the wait early; 9 ms pass before the send-data command.
            Sleep(kAfterServiceRequestMs);
            return SDI_NONE;
        }
    }
    if (acceptServiceRequest) {
        // A service request that came with the end of the wait is not taken for data.
        IsServiceRequest(address);
        m_requestCount = 0;
    }
    return SDI_NONE;
}

// ---- the operations ----

SDIerror CSDIcomm::SendCmd(const CString& command, wchar_t* response, unsigned long size, unsigned long* count) {
    if (!Initialize()) return m_lastError = SDI_OPEN_FAILED;
    const wchar_t address = command.IsEmpty() ? 0 : command[0];
    // Waits while another thread's measurement keeps this address marked.
    if (!LockBus(address)) return m_lastError = SDI_ABORTED;
    unsigned char buffer[kResponseSize];
    int n = 0;
    const SDIerror err = Raw(command, buffer, false, n);
    if (err == SDI_NONE) {
        if (response && size > 0) {
            // At most size - 1 characters and a NUL are copied, cutting longer responses; count
            // reports the bytes received, not those copied.
            const std::wstring w = AnsiToWide(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
            const size_t copied = std::min<size_t>(w.size(), size - 1);
            std::wmemcpy(response, w.data(), copied);
            response[copied] = 0;
        }
        if (count) *count = static_cast<unsigned long>(n);
    }
    FreeBus(address);
    return m_lastError = err;
}

SDIerror CSDIcomm::CollectData(const CString& command, double* values, unsigned long size, unsigned long* count,
                               unsigned long longestWait, int releaseBus) {
    unsigned long none = 0;
    // count may be null; a local then takes the result.
    if (!count) count = &none;
    *count = 0;
    if (!Initialize()) return m_lastError = SDI_OPEN_FAILED;
    const wchar_t second = command.GetLength() > 1 ? command[1] : 0;
    // A C as the third character after M, C, V or R asks for a CRC: "0MC!" and "0CC!" check it,
    // "0M1!" does not.
    const bool checkCrc = command.GetLength() >= 4 && command[2] == L'C' &&
                          (second == L'M' || second == L'C' || second == L'V' || second == L'R');
    const command_type kind = ParseCommand(command);
    // Only measurements give values.
    if (kind != SDI_CMD_MEASURE && kind != SDI_CMD_VERIFY && kind != SDI_CMD_CONCURRENT && kind != SDI_CMD_CONTINUOUS)
        return m_lastError = SDI_BAD_COMMAND;
    const wchar_t address = command[0];
    // size is in bytes, so 80 allows 10 values; null values allow none, so any value gives
    // SDI_BUFFER_TOO_SMALL.
    const unsigned long maxValues = values ? size / sizeof(double) : 0;
    if (!LockBus(address)) return m_lastError = SDI_ABORTED;

    unsigned long got = 0;
    // A continuous reading answers with values at once, with no wait or send-data commands.
    if (kind == SDI_CMD_CONTINUOUS) {
        const SDIerror err = GetContinuousDataFromSensor(command, checkCrc, values, maxValues, got);
        *count = got;
        FreeBus(address);
        return m_lastError = err;
    }

    DWORD waitMs = 0;
    unsigned long n = 0;
    SDIerror err = RequestDataFromSensor(command, address, waitMs, n);
    // longestWait is compared with waitMs, so it is in milliseconds; a sensor announcing more
    // gives SDI_TIMEOUT and the bus is freed without waiting.
    if (err == SDI_NONE && waitMs > longestWait) err = SDI_TIMEOUT;
    // A sensor with no values ends with SDI_NONE and count 0.
    if (err != SDI_NONE || n == 0) {
        FreeBus(address);
        return m_lastError = err;
    }

    // A concurrent measurement, or a caller who asks so, leaves the bus to the others while the
    // sensor measures; its address stays marked busy.
    const bool release = kind == SDI_CMD_CONCURRENT || releaseBus != 0;
    // Handing back the bus without FreeBus leaves the address marked: others may use the bus,
    // while commands to this sensor wait in LockBus.
    if (release) SetEvent(m_hBus);
    // Service requests are read only while the bus is held, since another thread may be reading
    // the line; a released wait always runs its full time.
    err = WaitOnSensor(address, waitMs, !release);
    if (release) {
        // Locked with address 0 because this address is still marked: LockBus with it would wait
        // on its own mark forever.
        if (err == SDI_NONE && !LockBus(0)) err = SDI_ABORTED;
        if (err != SDI_NONE) {
            // The bus is not ours: only the mark is cleared.
            const unsigned i = AddressIndex(address);
            if (i < 256) m_busy[i].store(0);
            return m_lastError = err;
        }
    }
    if (err == SDI_NONE) err = GetDataFromSensor(address, checkCrc, n, values, maxValues, got);
    *count = got;
    FreeBus(address);
    return m_lastError = err;
}

bool CSDIcomm::ReadSDIBuffer(unsigned char* buffer, int size) {
    // Needs room for at least one byte and a NUL; every false return before the read leaves empty
    // text.
    if (!buffer || size < 1) return false;
    buffer[0] = 0;
    if (!Initialize()) return false;
    if (!LockBus(0)) return false;
    // Only bytes already waiting are read, up to size - 1, under the bus lock with no address.
    const int waiting = m_line.NumberBytesInputBuffer();
    if (waiting <= 0 || size < 2) {
        FreeBus(0);
        return false;
    }
    const bool ok = m_line.GetStr(buffer, std::min(waiting, size - 1));
    FreeBus(0);
    Report.Debug(L"SDI buf read: %s", Narrow(buffer));
    return ok;
}

// ---- the library's functions ----

void InitializeSDI(const wchar_t* portName) {
    std::lock_guard<std::mutex> g(g_theBus.lock);
    // Only the first call makes a bus; later ones keep it whatever port they name, and a null name
    // becomes empty.
    if (g_theBus.bus.load()) return;
    g_theBus.bus.store(new CSDIcomm(CString(portName ? portName : L"")));
}

SDIerror SendCmd(const CString& command, wchar_t* response, unsigned long size, unsigned long* count) {
    CSDIcomm* bus = Bus();
    // Before InitializeSDI every operation gives SDI_OPEN_FAILED.
    return bus ? bus->SendCmd(command, response, size, count) : SDI_OPEN_FAILED;
}

SDIerror CollectData(const CString& command, double* values, unsigned long size, unsigned long* count,
                     unsigned long longestWait, int releaseBus) {
    CSDIcomm* bus = Bus();
    return bus ? bus->CollectData(command, values, size, count, longestWait, releaseBus) : SDI_OPEN_FAILED;
}

void SDIAbort() {
    if (CSDIcomm* bus = Bus()) bus->Abort();
}

void ClearSDIAbort() {
    if (CSDIcomm* bus = Bus()) bus->ClearAbort();
}

bool ReadSDIBuffer(unsigned char* buffer, int size) {
    CSDIcomm* bus = Bus();
    return bus && bus->ReadSDIBuffer(buffer, size);
}

// Path and version are those of the loaded SDI.DLL module.
LPCTSTR GetSDIPath() { return GetModulePath(GetModuleHandle(L"SDI.DLL")); }

LPCTSTR GetSDIVersion() { return GetModuleVersion(GetModuleHandle(L"SDI.DLL")); }

namespace {

// Runs once when the library's statics are built, logging its path and version.
[[maybe_unused]] const bool g_loaded = [] {
    Report.Debug(L"%s ver %s", GetSDIPath(), GetSDIVersion());
    return true;
}();

}  // namespace
