// The modem layer of the Iridium device: sessions, AT commands and the SBD exchanges.
#include <cwchar>

#include "base/services/report.h"
#include "base/values/tokenizer.h"
#include "iridium/iridium.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

namespace {

// A reply piece that is the decimal number 0 (the modem's success code); a piece without digits
// is no answer, even though the C library would read it as 0.
bool ReadsZero(const wchar_t* piece) {
    // std::wcstol skips leading white space, so a piece such as " 0" also reads as zero, while
    // "OK" leaves end at piece and fails.
    wchar_t* end = nullptr;
    const long n = std::wcstol(piece, &end, 10);
    return end != piece && n == 0;
}

}  // namespace

// ---- text helpers ----

uint16_t TIridium::ComputeChecksum(const TData& bytes) {
    // Adds every byte as an unsigned value and keeps only the low 16 bits, so wrap-around of the
    // sum does no harm: bytes 0xFF and 0x02 give 0x0101.
    unsigned sum = 0;
    // The cast to unsigned char makes bytes above 127 add as 128 to 255 instead of as negative
    // numbers.
    for (int i = 0; i < bytes.GetLength(); ++i) sum += static_cast<unsigned char>(bytes[i]);
    return static_cast<uint16_t>(sum & 0xFFFFu);
}

// Removes every copy of the echoed command with its carriage return and every "SBDRING" notice,
// then trims white space. With command "AT", the raw "AT\r\r\nOK\r\n" becomes "OK". An empty
// command skips the echo removal.
CString TIridium::CleanReply(const CString& reply, const CString& command) {
    CString text = reply;
    const CString echo = command + L"\r";
    if (!command.IsEmpty()) text.Replace(echo, L"");
    text.Replace(L"SBDRING", L"");
    text.Trim();
    return text;
}

bool TIridium::ParseSBDI(const CString& reply, TSBDI& result) {
    // The first piece is the reply's prefix and is skipped. Pieces past the seventh are ignored.
    CTokenizer pieces(reply, L" ,");
    if (pieces.NumberOfTokens() < 7) return false;
    long n[6];
    // Unlike ReadsZero, a piece without digits silently becomes 0 here.
    for (int i = 0; i < 6; ++i) n[i] = std::wcstol(pieces[i + 1], nullptr, 10);
    result.moStatus = static_cast<uint16_t>(n[0]);
    result.momsn = static_cast<int16_t>(n[1]);
    result.mtStatus = static_cast<int16_t>(n[2]);
    result.mtmsn = static_cast<int16_t>(n[3]);
    result.mtLength = static_cast<uint16_t>(n[4]);
    result.mtQueued = static_cast<int16_t>(n[5]);
    return true;
}

// A frame is a big-endian 2-byte length, the body, and a big-endian 2-byte byte-sum checksum.
// Frame 00 02 41 42 00 83 gives length 2 and body "AB", whose sum 0x41+0x42 = 0x83 matches, so
// message becomes "AB". On any failure message is left untouched; bytes after length+4 are
// ignored.
bool TIridium::DecodeSBDRB(const TData& frame, TData& message) {
    if (frame.GetLength() < 4) return false;
    const int length = (static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]);
    if (length > MAX_MT_BUFFER || frame.GetLength() < length + 4) return false;
    TData body(frame(2), length);
    const unsigned sum = (static_cast<unsigned char>(frame[length + 2]) << 8) |
                         static_cast<unsigned char>(frame[length + 3]);
    if (sum != ComputeChecksum(body)) return false;
    message = body;
    return true;
}

// Each character outside 32..126 becomes '.', so "OK\r\n" is logged as "OK..".
CString TIridium::Printable(const CString& text) {
    CString out = text;
    for (int i = 0; i < out.GetLength(); ++i)
        if (out[i] < 32 || out[i] > 126) out.SetAt(i, L'.');
    return out;
}

// ---- sessions ----

TIridium::TSession::TSession(TIridium& device) : m_device(device) {
    // The session lock is taken before the start and held for the object's whole life, so no other
    // thread's session or command interleaves with this one.
    m_device.LockSession();
    m_bStarted = m_device.StartSession();
}

TIridium::TSession::~TSession() {
    // Only a session that really started is ended. The unlock comes after the end, so the port is
    // closed while the lock is still held.
    if (m_bStarted) m_device.EndSession();
    m_device.UnlockSession();
}

int TIridium::GetSessionCount() {
    TSessionLock g(*this);
    return m_nSessions;
}

TSBDI TIridium::GetLastSBDI() {
    TSessionLock g(*this);
    return m_SBDI;
}

// Returns true only when the stop event fires within ms. Without a stop event it sleeps the full
// time and reports false, so such a wait cannot be cut short.
bool TIridium::StopWithin(DWORD ms) {
    HANDLE stop = GetStopEvent();
    if (!stop) {
        Sleep(ms);
        return false;
    }
    return WaitForSingleObject(stop, ms) == WAIT_OBJECT_0;
}

// Sessions are counted: while the port is open a start only raises the count. The first start
// configures the port and tries up to three times to open it, pausing 500 ms, resetting with AT&F
// (reply ignored) and requiring "OK" to a bare AT.
bool TIridium::StartSession() {
    TSessionLock g(*this);
    if (m_SerialPort.IsOpen()) {
        ++m_nSessions;
        return true;
    }
    Report.Debug(L"%s starting session", GetFullName());
    CString name;
    name.Format(L"COM%d:", Port.AsInteger());
    m_SerialPort.SetCommPort(name);
    m_SerialPort.SetConfiguration(19200, 8, NOPARITY, ONESTOPBIT, 1);
    // In Win32 field order: read interval 200 ms, read multiplier 1, read constant 1000 ms, write
    // multiplier 1, write constant 5000 ms.
    COMMTIMEOUTS timeouts{200, 1, 1000, 1, 5000};
    m_SerialPort.SetCommTimeouts(timeouts);
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        if (!m_SerialPort.OpenComm()) {
            Report.Debug(L"%s Failed opening port", GetFullName());
        } else {
            // A port opened by an interrupted attempt stays open until OnStop closes it.
            if (StopWithin(500)) break;
            Command(L"AT&F", 2000);
            if (Command(L"AT", 1000) == L"OK") {
                // The clearing result is not checked; an answering modem counts as started either
                // way.
                ClearBuffers();
                ok = true;
                break;
            }
            m_SerialPort.CloseComm();
        }
        // A failed attempt waits one second before the next, and a stop ends the tries with ok
        // false.
        if (StopWithin(1000)) break;
        Report.Debug(L"%s Retrying StartSession()", GetFullName());
    }
    // The count rises only on success, so a failed start needs no matching EndSession.
    if (ok) {
        ++m_nSessions;
    } else {
        Report.Warning(L"%s modem comm failed", GetFullName());
        SetState(L"Comm Error!");
        // After a failure the thread pauses up to 2 s unless a stop comes first.
        StopWithin(2000);
    }
    return ok;
}

bool TIridium::EndSession() {
    TSessionLock g(*this);
    // An end without its start changes nothing.
    if (m_nSessions <= 0) return true;
    // Only the end that brings the count to zero closes the port: after two starts, the first end
    // leaves 1 and returns true, and the second closes.
    if (--m_nSessions > 0) return true;
    Report.Debug(L"%s ending session", GetFullName());
    return m_SerialPort.CloseComm();
}

// ---- commands ----

CString TIridium::Collect(const CString& command, DWORD ms) {
    CString raw;
    m_SerialPort.GetStr(raw, ms);
    return CleanReply(raw, command);
}

CString TIridium::Command(const CString& command, unsigned long timeoutMs) {
    // The lock spans the flush, write and read, so a reply cannot be taken by another thread's
    // command.
    TSessionLock g(*this);
    // Outside a session there is no modem to ask: a read of a closed port would only spin.
    if (!m_SerialPort.IsOpen()) {
        Report.Debug(L"%s device command = \"%s\", port closed", GetFullName(), command);
        return CString();
    }
    // Bytes still waiting from earlier traffic are dropped so they are not read as this command's
    // answer.
    m_SerialPort.FlushInput();
    const DWORD t0 = GetTickCount();
    m_SerialPort.PutStr(command + L"\r");
    CString reply = Collect(command, timeoutMs);
    // Unsigned subtraction keeps elapsed right across a GetTickCount wrap. With timeout 10000, an
    // empty first collection after 300 ms leaves 9700 ms for the second.
    const DWORD elapsed = GetTickCount() - t0;
    // The echo alone came first: the answer follows in a second collection, cleaned alike so
    // that "OK" reads as "OK".
    if (reply.IsEmpty() && elapsed < timeoutMs) reply = Collect(command, timeoutMs - elapsed);
    Report.Debug(L"%s device command = \"%s\", response = \"%s\"", GetFullName(), command, Printable(reply));
    return reply;
}

bool TIridium::ClearWith(LPCTSTR command, LPCTSTR failure) {
    const CString reply = Command(command, 10000);
    CTokenizer pieces(reply, L"\r\n");
    // Only a reply that splits into exactly two pieces, the first reading as the number 0, counts;
    // the second piece is not checked.
    if (pieces.NumberOfTokens() == 2 && ReadsZero(pieces[0])) return true;
    Report.Debug(failure, GetFullName());
    return false;
}

// In the Iridium SBD command set, AT+SBDD2 clears both message buffers and AT+SBDD0 only the
// outgoing one.
bool TIridium::ClearBuffers() { return ClearWith(L"AT+SBDD2", L"%s failed clearing buffers"); }

bool TIridium::ClearMO() { return ClearWith(L"AT+SBDD0", L"%s failed clearing MO buffer"); }

// Messages longer than MAX_MO_BUFFER are cut, so a 400-byte message loads its first 340 bytes. The
// modem must answer "READY" to AT+SBDWB=n before the bytes and the big-endian checksum follow. The
// lock keeps any other command from getting between them.
bool TIridium::LoadMO(const TData& message) {
    TSessionLock g(*this);
    const int length = message.GetLength() < MAX_MO_BUFFER ? message.GetLength() : MAX_MO_BUFFER;
    TData kept(message(), length);
    CString command;
    command.Format(L"AT+SBDWB=%d", length);
    if (Command(command, 10000) != L"READY") {
        Report.Warning(L"%s LoadMO SBDWB failed", GetFullName());
        return false;
    }
    const uint16_t sum = ComputeChecksum(kept);
    TData out = kept;
    out += static_cast<char>((sum >> 8) & 0xFF);
    out += static_cast<char>(sum & 0xFF);
    if (!m_SerialPort.Put(out(), out.GetLength())) {
        Report.Warning(L"%s LoadMO put failed", GetFullName());
        return false;
    }
    CString answer;
    // The answer is read directly because no command echo precedes it.
    m_SerialPort.GetStr(answer, 5000);
    CTokenizer pieces(answer, L"\r\n");
    if (pieces.NumberOfTokens() == 0) {
        Report.Warning(L"%s LoadMO failed, empty response", GetFullName());
        return false;
    }
    if (ReadsZero(pieces[0])) {
        // The Tx counter counts the two checksum bytes too.
        AddCounter(cntTx, length + 2);
        return true;
    }
    Report.Warning(L"%s LoadMO failed, unexpected response %s", GetFullName(), Printable(pieces[0]));
    return false;
}

bool TIridium::SBDIX() {
    TSessionLock g(*this);
    // The ring-alert event is polled without waiting; when set, the exchange answers the alert
    // with SBDIXA.
    const bool answering = WaitForSingleObject(m_hRingAlert.get(), 0) == WAIT_OBJECT_0;
    const CString word = answering ? L"SBDIXA" : L"SBDIX";
    const CString reply = Command(L"AT+" + word, 60000);
    // The signal quality is refreshed after every exchange, whether or not it succeeded.
    UpdateCSQ(false);
    if (ParseSBDI(reply, m_SBDI)) {
        // Status values 0 to 4 count as sent. A parsed reply is stored in m_SBDI even on failure.
        if (m_SBDI.moStatus <= 4) {
            // The alert is cleared only after a successful answer, so a failed one is still
            // pending on the next pass.
            if (answering) ResetEvent(m_hRingAlert.get());
            return true;
        }
        Report.Debug(L"%s %s failed; response = %d", GetFullName(), word, static_cast<int>(m_SBDI.moStatus));
    } else {
        Report.Debug(L"%s %s parse failed; response = %s", GetFullName(), word, Printable(reply));
    }
    AddCounter(cntErr, 1);
    return false;
}

bool TIridium::UpdateCSQ(bool full) {
    TSessionLock g(*this);
    bool ok = false;
    // The nested start opens the port when no session is open and only counts when one is, and the
    // EndSession below balances it, so the method works both inside and outside a session.
    if (StartSession()) {
        const CString reply = Command(full ? L"AT+CSQ" : L"AT+CSQF", 10000);
        if (reply.Find(L':') >= 0) {
            CTokenizer pieces(reply, L":");
            if (pieces.NumberOfTokens() == 2) {
                // The number after the colon is the quality: "+CSQ:4\r\n\r\nOK" gives 4, since
                // wcstol stops at the first non-digit.
                m_nSignalQuality = static_cast<int>(std::wcstol(pieces[1], nullptr, 10));
                ok = true;
            }
        }
        EndSession();
    }
    if (!ok) Report.Debug(L"%s failed updating signal quality", GetFullName());
    return ok;
}

bool TIridium::SendMessage(const TData& message) {
    TSession session(*this);
    // The session wraps the load, the exchange and the clear, so the port stays open across all
    // three and closes on every return.
    if (!session.Started()) return false;
    // An empty message skips loading and still runs an exchange.
    if (!message.IsEmpty() && !LoadMO(message)) return false;
    if (!SBDIX()) return false;
    // The clear's result does not change the outcome.
    ClearMO();
    return true;
}
