/*
 * Implements the port over a TSocket: reads and writes go straight to the socket, with time-outs
 * worked out from m_timeouts by Limit. Any socket call that returns a negative count sets m_open
 * false, and IsOpen asks the socket again on its next call. Events use two pieces of state:
 * m_mask, set by SetCommMask, and m_reported, which OpenComm clears. WaitCommEvent reports DSR and
 * CTS once each, then blocks on the socket's data-ready event or on m_hWake, which SetCommMask(0)
 * signals from another thread.
 */
#include "base/ports/tcpport.h"

#include <algorithm>
#include <string>

#include "base/ports/serialline.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

namespace {

// An INFINITE constant means no limit whatever the multiplier. The sum is done in 64 bits and
// clamped to INFINITE-1, so a finite limit never turns into no limit. Example: constant 500,
// multiplier 3, n 10 gives 530; a negative n counts as 0.
ULONG Limit(ULONG constant, ULONG multiplier, int n) {
    if (constant == INFINITE) return INFINITE;
    const uint64_t t = uint64_t(constant) + uint64_t(multiplier) * uint64_t(n > 0 ? n : 0);
    return t >= INFINITE ? INFINITE - 1 : static_cast<ULONG>(t);
}

}  // namespace

// The wake event is manual-reset and starts signalled. The defaults give reads 500 ms plus 3 ms
// per byte, and writes no limit.
CTcpPort::CTcpPort(TSocket& socket) : m_socket(socket), m_hWake(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {
    m_timeouts.ReadIntervalTimeout = 50;
    m_timeouts.ReadTotalTimeoutMultiplier = 3;
    m_timeouts.ReadTotalTimeoutConstant = 500;
    m_timeouts.WriteTotalTimeoutMultiplier = 3;
    m_timeouts.WriteTotalTimeoutConstant = INFINITE;
}

CTcpPort::~CTcpPort() {
    m_open = false;
    CloseHandle(m_hWake);
}

ULONG CTcpPort::GetReadTimeout(int n) const {
    return Limit(m_timeouts.ReadTotalTimeoutConstant, m_timeouts.ReadTotalTimeoutMultiplier, n);
}

ULONG CTcpPort::GetWriteTimeout(int n) const {
    return Limit(m_timeouts.WriteTotalTimeoutConstant, m_timeouts.WriteTotalTimeoutMultiplier, n);
}

int CTcpPort::GetPortType() { return PORT_TYPE_TCP; }

bool CTcpPort::CloseComm() { return true; }

bool CTcpPort::OpenComm() {
    SetCommMask(0);
    m_reported = 0;
    m_bytesRead = 0;
    m_bytesWritten = 0;
    return true;
}

bool CTcpPort::IsOpen() {
    if (m_socket.GetSocket() == INVALID_SOCKET) {
        m_open = false;
        return false;
    }
    const uint64_t now = GetTickCount64();
    // A true result is trusted for up to 100 ms without asking the socket. A false one is never
    // cached, so a port marked closed by a failed read asks again each time.
    if (m_open && now - m_openTime < 101) return true;
    m_open = !m_socket.Closed();
    m_openTime = now;
    return m_open;
}

int CTcpPort::ResetWake() { return 1; }

// ---- reads ----

int CTcpPort::Get(void* buf, int n, ULONG ms) {
    if (n < 1) return 0;
    int got;
    // What is there already is taken without a timed wait: a reader taking one byte at a time
    // (the frame assembler) meets no wait while the bytes it wants have come.
    const int ready = ms == 0 ? 0 : m_socket.GetInputCount(0);
    if (ready >= n) {
        got = m_socket.Read(static_cast<char*>(buf), n, 0);
    } else if (ms == 0) {
        const int waiting = m_socket.GetInputCount(0);
        if (waiting < 0) {
            got = -1;
        } else if (waiting == 0) {
            got = 0;
        } else {
            // The bytes are there: the read does not wait.
            got = m_socket.Read(static_cast<char*>(buf), std::min(n, waiting), 0);
        }
    } else {
        got = m_socket.Read(static_cast<char*>(buf), n, static_cast<int>(ms));
    }
    // A socket failure marks the port closed and counts as 0 bytes, so callers see a short read,
    // not an error value.
    if (got < 0) {
        m_open = false;
        got = 0;
    }
    m_bytesRead += static_cast<ULONG>(got);
    return got;
}

int CTcpPort::Get(void* buf, int n) { return Get(buf, n, GetReadTimeout(n)); }

bool CTcpPort::GetChar(unsigned char* c) { return Get(c, 1, GetReadTimeout(1)) == 1; }

bool CTcpPort::GetChar(wchar_t* c) {
    unsigned char b = 0;
    if (!GetChar(&b)) return false;
    *c = b;
    return true;
}

int CTcpPort::GetStr(unsigned char* buf, int n) {
    int got = n > 0 ? Get(buf, n, GetReadTimeout(n)) : 0;
    // buf must hold n+1 bytes, since the terminator goes at buf[got]. It is written even when n is
    // 0 or negative.
    buf[got] = 0;
    return got;
}

int CTcpPort::GetStr(wchar_t* buf, int n) {
    return CSerialLine::ReadWide(buf, n, [this](unsigned char* bytes, int k) { return GetStr(bytes, k); });
}

// ---- writes ----

bool CTcpPort::Put(const void* buf, int n, ULONG ms) {
    if (n < 1) return true;
    // The counter grows by n before the write, even when the write fails or is partial.
    m_bytesWritten += static_cast<ULONG>(n);
    const int sent = m_socket.Write(static_cast<const char*>(buf), n, static_cast<int>(ms));
    if (sent < 0) m_open = false;
    // A partial write returns false.
    return sent == n;
}

bool CTcpPort::Put(const void* buf, int n) { return Put(buf, n, GetWriteTimeout(n)); }

// Once the socket has taken the bytes there is nothing more to wait for.
bool CTcpPort::PutAndWait(const void* buf, int n) { return PutAndWait(buf, n, GetWriteTimeout(n)); }

bool CTcpPort::PutAndWait(const void* buf, int n, ULONG ms) { return Put(buf, n, ms); }

bool CTcpPort::PutChar(unsigned char c) { return Put(&c, 1, GetWriteTimeout(1)); }

bool CTcpPort::PutChar(wchar_t c) { return PutChar(static_cast<unsigned char>(c & 0xFF)); }

bool CTcpPort::PutStr(CString text) { return PutStr(const_cast<wchar_t*>(text.GetString()), text.GetLength()); }

bool CTcpPort::PutStr(wchar_t* text, int n) {
    if (!text || n < 1) return true;
    // The converted byte count can differ from n, so the time-out is taken from the converted
    // size.
    const std::string bytes = WideToAnsi(text, static_cast<size_t>(n));
    return Put(bytes.data(), static_cast<int>(bytes.size()), GetWriteTimeout(static_cast<int>(bytes.size())));
}

bool CTcpPort::PutStr(const unsigned char* text, int n) { return Put(text, n, GetWriteTimeout(n)); }

// ---- input queue, line and events ----

int CTcpPort::NumberBytesInputBuffer() {
    const int n = m_socket.GetInputCount(0);
    if (n < 0) {
        m_open = false;
        return 0;
    }
    return n;
}

bool CTcpPort::KeyPressed() { return NumberBytesInputBuffer() != 0; }

void CTcpPort::FlushInput() { m_socket.FlushInput(); }

void CTcpPort::WaitOnRx() {
    // Flushing first means only data that arrives after this call ends the wait. WaitCommEvent
    // blocks with no limit until data comes or another thread calls SetCommMask(0).
    FlushInput();
    SetCommMask(EV_RXCHAR);
    ULONG events = 0;
    WaitCommEvent(&events);
    SetCommMask(0);
}

void CTcpPort::WaitForTxEmpty(wchar_t c) {
    PutChar(c);
    WaitForTxEmpty();
}

void CTcpPort::WaitForTxEmpty() {}

int CTcpPort::SetCommState(DCB*) { return 0; }
int CTcpPort::GetCommState(DCB*) { return 0; }
int CTcpPort::EscapeCommFunction(ULONG) { return 0; }
int CTcpPort::SetCommBreak() { return 0; }
int CTcpPort::ClearCommBreak() { return 0; }

int CTcpPort::SetCommMask(ULONG mask) {
    m_mask = mask;
    // Setting the event releases any thread blocked in WaitCommEvent, and it stays set until a
    // mask with EV_RXCHAR resets it. Other masks leave the event unchanged.
    if (mask == 0)
        SetEvent(m_hWake);
    else if (mask & EV_RXCHAR)
        ResetEvent(m_hWake);
    return 1;
}

int CTcpPort::GetCommMask(ULONG* mask) {
    if (mask) *mask = m_mask;
    return 1;
}

int CTcpPort::GetCommModemStatus(ULONG* status) {
    if (m_socket.Closed()) {
        m_open = false;
        if (status) *status = 0;
        // A closed socket reports every line off but still answers 1.
        return 1;
    }
    if (status) *status = MS_CTS_ON | MS_DSR_ON;
    return 1;
}

int CTcpPort::WaitCommEvent(ULONG* events) {
    ULONG ev = 0;
    if (events) *events = 0;
    if (m_socket.Closed()) {
        m_open = false;
        return 0;
    }
    const ULONG mask = m_mask;
    // Each of DSR and CTS is reported once per opening, without waiting. Example: with mask
    // EV_DSR|EV_RXCHAR, the first call returns EV_DSR at once and the next call waits for data.
    if ((mask & EV_DSR) && !(m_reported & EV_DSR)) ev |= EV_DSR;
    if ((mask & EV_CTS) && !(m_reported & EV_CTS)) ev |= EV_CTS;
    if (ev) {
        m_reported |= ev;
        if (events) *events = ev;
        return 1;
    }
    if (mask & EV_RXCHAR) {
        HANDLE handles[2] = {m_socket.GetDataReadyEventFlag(), m_hWake};
        // The wait has no time limit. Without EV_RXCHAR in the mask there is no wait at all, only
        // the count check below.
        WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    }
    const int waiting = m_socket.GetInputCount(0);
    // After a wake by SetCommMask(0) with no data waiting, this returns 1 with events 0.
    if (waiting > 0) ev = EV_RXCHAR;
    if (waiting < 0) m_open = false;
    if (events) *events = ev;
    return 1;
}
