/*
 * Carries the AT-command dialogue with a cellular modem over a serial port. HayesCommand is the
 * core: it empties the input, sends the command, and skips the echo while keeping any early reply
 * bytes. It then reads one reply line within the time-out. HayesRetry and HayesRetryOK repeat it,
 * and modem setup, SIM readiness, line checks and signal reading are built from those. Every wait
 * passes through Abort, which either asks the owner's check or simply sleeps; a call with a
 * different wait changes the port time-out only for its own duration.
 */
#include "cellular/modem.h"

#include <cstdlib>
#include <string>

#include "base/services/report.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

namespace {

// The largest read at once in the byte-matching loops; it bounds the stack buffers.
constexpr int kChunk = 128;

bool StartsWith(const CString& text, const wchar_t* prefix) { return text.Find(prefix) == 0; }

// Elapsed ms since start on the tick counter (wraps are harmless).
DWORD Since(DWORD start) { return GetTickCount() - start; }

// A decimal number at the start of text; false when there is none.
bool ReadNumber(const CString& text, int& value) {
    std::wstring s(text.GetString());
    size_t i = 0;
    while (i < s.size() && s[i] == L' ') ++i;
    // Fails on empty or blank text, and on text that does not start with a digit, such as a sign.
    if (i == s.size() || s[i] < L'0' || s[i] > L'9') return false;
    long v = 0;
    for (; i < s.size() && s[i] >= L'0' && s[i] <= L'9'; ++i) {
        v = v * 10 + (s[i] - L'0');
        // Capped so that a long run of digits cannot overflow; any further digits keep the value
        // at 100000.
        if (v > 100000) v = 100000;
    }
    value = static_cast<int>(v);
    return true;
}

}  // namespace

TModem::TModem() : CSerialPort(L"") {}

TModem::TModem(const CString& name) : CSerialPort(name.GetString()), m_strName(name) {}

// The base is built from the other port's name first, and the assignment then copies the remaining
// fields.
TModem::TModem(const TModem& other) : CSerialPort(other.m_strName.GetString()) { *this = other; }

TModem& TModem::operator=(const TModem& other) {
    if (this == &other) return *this;
    CSerialPort::operator=(other);
    m_strName = other.m_strName;
    m_dwTimeout = other.m_dwTimeout;
    m_pAbortCheck = other.m_pAbortCheck;
    m_pAbortContext = other.m_pAbortContext;
    return *this;
}

bool TModem::Abort(DWORD ms) {
    // The owner's check decides and does its own waiting; without a check, the wait is a plain
    // sleep that never aborts.
    if (m_pAbortCheck) return m_pAbortCheck(m_pAbortContext, ms);
    Sleep(ms);
    return false;
}

void TModem::SetTimeout(DWORD ms) {
    m_dwTimeout = ms;
    // Reads and writes both wait at most ms in total, with no limit on the interval between bytes.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = ms;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = ms;
    SetTimeouts(t);
    SetCommTimeouts(t);
}

void TModem::EmptyInput() {
    // Repeats while bytes still arrive after a flush and a 100 ms pause, so a reply still
    // trickling in from an earlier command is not taken as the next reply.
    do {
        FlushInput();
        Abort(100);
    } while (NumberBytesInputBuffer() > 0 && !Abort(0));
}

// The match runs on an upper-case copy so any letter case is caught, but the kept prefix comes
// from the original text. Example: "at+cpin=..." becomes "at+cpin=****".
CString TModem::Redacted(const CString& command) {
    CString upper = command;
    upper.MakeUpper();
    static const wchar_t* const secret[] = {L"+CPIN=", L"+CPWD=", L"+CLCK=", L"+CPIN2="};
    for (const wchar_t* s : secret) {
        int at = upper.Find(s);
        if (at >= 0) return command.Left(at + static_cast<int>(wcslen(s))) + L"****";
    }
    return command;
}

CString TModem::HayesCommand(const CString& command, DWORD ms, ULONG limit) {
    CString reply;
    std::string unmatched;
    // An empty command sends nothing and only reads a line, so the echo handling is skipped.
    if (!command.IsEmpty()) {
        EmptyInput();
        CString line = command + L"\r";
        PutStr(line);
        // Only the redacted form reaches the report; formatted only when Debug is on.
        if (Report.GetFilter() & REPORT_DEBUG) Report.Debug(L"Sending to %s %s", m_strName, Redacted(command));
        // The expected echo is the command and its carriage return, followed by the modem's CR LF.
        std::string echo = command.ToAnsi() + "\r\r\n";
        if (!SkipEcho(echo, unmatched)) {
            // The echo itself came, only not the line end after it.
            const size_t at = unmatched.find(echo.substr(0, echo.size() - 2));
            if (at != std::string::npos) unmatched.erase(0, at + echo.size() - 2);
        }
    }

    const DWORD previous = m_dwTimeout;
    const bool changed = ms != m_dwTimeout;
    // The port's time-out changes only for this call and is restored before returning.
    if (changed) SetTimeout(ms);

    // A modem without echo has already sent (a part of) its reply while the echo was awaited.
    CString partial;
    // Leading line ends are skipped, and the first non-empty line already read becomes the reply.
    // A line cut off without an end stays in partial and is put in front of the next line read.
    for (char c : unmatched) {
        if (c == '\r' || c == '\n') {
            if (!partial.IsEmpty()) {
                reply = partial;
                break;
            }
        } else {
            partial += c;
        }
    }

    const DWORD start = GetTickCount();
    // Each read gets only the time left of ms, so the loop as a whole stays within ms. An empty
    // read loops again until that time runs out or Abort answers true.
    if (reply.IsEmpty() && !Abort(0)) {
        for (;;) {
            const DWORD spent = Since(start);
            if (spent >= ms) break;
            CString line;
            LineInput(line, ms - spent, limit == NoLimit ? 0 : limit);
            if (!partial.IsEmpty()) {
                line = partial + line;
                partial.Empty();
            }
            if (!line.IsEmpty()) {
                reply = line;
                break;
            }
            if (Abort(0)) break;
        }
    }

    if (Report.GetFilter() & REPORT_DEBUG) Report.Debug(L"Received from %s %s", m_strName, Redacted(reply));
    if (changed) SetTimeout(previous);
    return reply;
}

CString TModem::HayesRetry(const CString& command, int count, DWORD ms, ULONG limit) {
    CString reply;
    for (int i = 0; i < count; ++i) {
        if (Abort(0)) break;
        reply = HayesCommand(command, ms, limit);
        // Stops at the first reply that is neither empty nor "ERROR". After count tries, the last
        // reply is returned; it is empty when count is 0 or less, or when Abort ended the loop
        // first.
        if (!reply.IsEmpty() && reply != L"ERROR") break;
    }
    return reply;
}

void TModem::HayesRetryOK(const CString& command, bool& ok) {
    // Three tries of 5 s each.
    CString reply = HayesRetry(command, 3, 5000);
    if (reply != L"OK") {
        Report.Debug(L"%s failed to receive OK, received %s", GetFullName(), Redacted(reply));
        ok = false;
    }
}

bool TModem::WaitFor(const char* text, DWORD first, DWORD next) {
    // A null or empty text is satisfied by any single byte arriving within first.
    const size_t length = text ? strlen(text) : 0;
    unsigned char b = 0;
    if (Get(&b, 1, first) != 1) return false;
    if (length == 0) return true;
    size_t matched = 0;
    // On a mismatch the match restarts, counting 1 if the byte equals the text's first byte.
    auto step = [&](unsigned char c) {
        if (c == static_cast<unsigned char>(text[matched]))
            ++matched;
        else
            matched = c == static_cast<unsigned char>(text[0]) ? 1 : 0;
    };
    step(b);
    unsigned char buf[kChunk];
    while (matched < length) {
        // Reads no more than the bytes still needed, so bytes after the match stay in the port for
        // the caller.
        int want = static_cast<int>(length - matched);
        if (want > kChunk) want = kChunk;
        int got = Get(buf, want, next);
        if (got <= 0) return false;
        for (int i = 0; i < got && matched < length; ++i) step(buf[i]);
    }
    return true;
}

bool TModem::SkipEcho(const std::string& echo, std::string& unmatched) {
    unmatched.clear();
    unsigned char b = 0;
    // Every byte read is kept in unmatched. It is cleared only when the whole echo matched, so on
    // failure the caller gets everything that was read.
    if (Get(&b, 1, 500) != 1) return false;
    size_t matched = 0;
    auto step = [&](unsigned char c) {
        unmatched.push_back(static_cast<char>(c));
        if (c == static_cast<unsigned char>(echo[matched]))
            ++matched;
        else
            matched = c == static_cast<unsigned char>(echo[0]) ? 1 : 0;
    };
    step(b);
    unsigned char buf[kChunk];
    while (matched < echo.size()) {
        int want = static_cast<int>(echo.size() - matched);
        if (want > kChunk) want = kChunk;
        int got = Get(buf, want, 200);
        if (got <= 0) return false;
        for (int i = 0; i < got && matched < echo.size(); ++i) step(static_cast<unsigned char>(buf[i]));
    }
    unmatched.clear();
    return true;
}

int TModem::FlushEcho(int count, DWORD first, DWORD next) {
    // Waits for the sent bytes to leave so that the echo being discarded is complete. Returns the
    // number of bytes discarded: 0 when none came within first, and never more than count.
    WaitForTxEmpty();
    unsigned char b = 0;
    if (Get(&b, 1, first) != 1) return 0;
    int discarded = 1;
    unsigned char buf[kChunk];
    while (discarded < count) {
        int want = count - discarded;
        if (want > kChunk) want = kChunk;
        int got = Get(buf, want, next);
        if (got <= 0) break;
        discarded += got;
    }
    return discarded;
}

bool TModem::IsConnected(bool useAT) {
    const DWORD start = GetTickCount();
    ULONG status = 0;
    // Tries for up to 5 s. In AT mode each attempt waits 500 ms for OK; in DSR mode the status is
    // polled every 500 ms. The reported status is the last DSR reading, or 0 in AT mode.
    while (Since(start) < 5000 && !Abort(0)) {
        if (useAT) {
            if (HayesCommand(L"ATE1V1", 500) == L"OK") return true;
        } else {
            status = 0;
            GetCommModemStatus(&status);
            if (status & MS_DSR_ON) return true;
            Abort(500);
        }
    }
    Report.Debug(L"%s failed DSR/AT test, dwStatus = %04x", GetFullName(), static_cast<unsigned>(status));
    return false;
}

bool TModem::WaitForModemReady(const CString& pin, CString& simStatus, DWORD ms) {
    simStatus.Empty();
    const DWORD start = GetTickCount();
    for (;;) {
        // Polls about once a second; a "+CMGF:" reply means the modem accepts commands.
        CString reply = HayesCommand(L"AT+CMGF?", 1000);
        if (StartsWith(reply, L"+CMGF:")) return true;
        // This error leads to PIN entry and a SIM status query. Any status but ready returns false
        // and keeps that status in simStatus for the caller.
        if (reply == L"+CMS ERROR: 311") {
            if (!pin.IsEmpty()) HayesCommand(L"AT+CPIN=\"" + pin + L"\"", 1000);
            simStatus = HayesRetry(L"AT+CPIN?", 3, 5000);
            if (simStatus != L"+CPIN: READY") return false;
            simStatus.Empty();
        }
        // A time-out returns false with simStatus empty.
        if (Abort(1000) || Since(start) >= ms) return false;
    }
}

bool TModem::InitModem(bool save, const CString& pin, CString& simStatus, bool factory) {
    bool ok = true;
    simStatus.Empty();
    // Every step runs even after an earlier failure; ok only records that one of them failed.
    HayesRetryOK(factory ? L"AT&F1E1V1&P" : L"ATZE1V1&P", ok);
    HayesRetryOK(L"AT&D2&S0 S0=0", ok);
    // InitModem goes by simStatus, not by this return value, so only a SIM status reply marks a
    // failure here.
    WaitForModemReady(pin, simStatus, 30000);
    if (!simStatus.IsEmpty()) ok = false;
    HayesRetryOK(L"AT+CMGF=1", ok);
    HayesRetryOK(L"AT+CSCS=\"PCCP437\"", ok);
    HayesRetryOK(L"AT+CSDH=1", ok);
    if (save) HayesRetryOK(L"AT&W0", ok);
    return ok;
}

// Maps 0 to 31 onto -113 to -51 dBm in 2 dB steps. Example: 15 gives 2*15-113 = -83.
int TModem::CsqStrength(int rssi) { return rssi >= 0 && rssi <= 31 ? 2 * rssi - 113 : 99; }

int TModem::CsqQuality(int ber) {
    // The middle of each bit-error class's range, in tenths of a percent.
    static const int kTenths[8] = {1, 3, 6, 11, 23, 45, 91, 181};
    // Any class outside 0 to 7, such as 99, gives 990.
    return ber >= 0 && ber <= 7 ? kTenths[ber] : 990;
}

bool TModem::ParseCsq(const CString& reply, int& strength, int& quality) {
    // Example: in "+CSQ: 15,99" the comma is at 8, rssi is 15 and ber is 99, giving -83 and 990.
    // An empty first field fails, and an unreadable number becomes the unknown value.
    const int prefix = 6;
    if (!StartsWith(reply, L"+CSQ: ")) return false;
    const int comma = reply.Find(L',', prefix);
    if (comma < prefix + 1) return false;
    int rssi = -1, ber = -1;
    if (!ReadNumber(reply.Mid(prefix, comma - prefix), rssi)) rssi = -1;
    if (!ReadNumber(reply.Mid(comma + 1), ber)) ber = -1;
    strength = CsqStrength(rssi);
    quality = CsqQuality(ber);
    return true;
}

bool TModem::GetSignalStrengthAndQuality(int& strength, int& quality) {
    return ParseCsq(HayesRetry(L"AT+CSQ", 1000, 5000), strength, quality);
}

void TModem::Hangup() {
    // The 1.2 s quiet periods around "+++" are the escape's guard time. ATH then follows, and
    // after it a 200 ms DTR drop, which the &D2 set in InitModem also makes a hang-up.
    Abort(1200);
    PutStr(CString(L"+++"));
    Abort(1200);
    PutStr(CString(L"ATH\r"));
    Abort(100);
    EscapeCommFunction(CLRDTR);
    Abort(200);
    EscapeCommFunction(SETDTR);
    Abort(100);
    FlushInput();
    // Reapplies the stored time-out to the port after the escape sequence.
    SetTimeout(m_dwTimeout);
}

CString TModem::Trim(const CString& text) {
    CString out;
    for (int i = 0; i < text.GetLength(); ++i) {
        wchar_t c = text[i];
        // Keeps printable ASCII only, and drops line ends and every other control or non-ASCII
        // character.
        if (c >= 32 && c <= 126) out += c;
    }
    return out;
}

// Fields are counted from 1 and split at every comma, including commas inside quotes, and quotes
// around the chosen field are removed. Example: field 2 of a,"b",c gives b. A field number beyond
// the field count gives empty text.
CString TModem::ExtractCsv(const CString& text, int n) {
    if (n < 1) return CString();
    int begin = 0;
    for (int i = 1; i < n; ++i) {
        int comma = text.Find(L',', begin);
        if (comma < 0) return CString();
        begin = comma + 1;
    }
    int end = text.Find(L',', begin);
    CString field = end < 0 ? text.Mid(begin) : text.Mid(begin, end - begin);
    const int len = field.GetLength();
    if (len > 1 && field[0] == L'"' && field[len - 1] == L'"') field = field.Mid(1, len - 2);
    return field;
}
