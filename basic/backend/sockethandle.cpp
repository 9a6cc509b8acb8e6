/*
 * Implements the socket file handle. It connects its own TSocketClient from a "host:port[,UDP]"
 * name, or Attach adopts an existing socket, which the handle then never closes. Reads take the
 * stream base's buffer first, then Receive, which waits on the socket's input count. A negative
 * input count sets m_bTimedOut and reads as no data. The time-out lives only in m_nTimeout (10000
 * ms at first) and is passed to each read and write.
 */
#include "basic/backend/sockethandle.h"

#include <algorithm>
#include <cwctype>

namespace {
constexpr int32_t kSocketTimeoutMs = 10000;
}

TBasicSocketHandle::TBasicSocketHandle()
    : TBasicStreamHandle(BASIC_HANDLE_SOCKET, kSocketTimeoutMs), m_pOwn(std::make_unique<TSocketClient>()),
      m_pSocket(m_pOwn.get()) {}

TBasicSocketHandle::~TBasicSocketHandle() { Close(); }

bool TBasicSocketHandle::Open(const CString& name, int mode, bool) {
    m_bTimedOut = false;
    m_nMode = mode;
    const int colon = name.ReverseFind(L':');
    if (colon < 0 || m_bAttached) return false;
    const CString host = name.Left(colon);
    CString portText = name.Mid(colon + 1);
    TSocketType type = TCPSocket;
    const int comma = portText.ReverseFind(L',');
    if (comma >= 0) {
        if (portText.Mid(comma + 1).CompareNoCase(L"UDP") == 0) type = UDPSocket;
        portText = portText.Left(comma);
    }
    int port = 0;
    for (int i = 0; i < portText.GetLength() && std::iswdigit(portText[i]) && port < 65536; ++i)
        port = port * 10 + (portText[i] - L'0');
    if (port > 65535) return false;
    return m_pSocket->Connect(host, port, type) == 0;
}

// An attached socket is left open; only the handle's own open client is closed.
void TBasicSocketHandle::Close() {
    DropBuffered();
    if (!m_bAttached && m_pSocket && m_pSocket->GetSocket() != INVALID_SOCKET) m_pSocket->Close(true);
}

// A negative input count also counts as the end, with the flag set.
bool TBasicSocketHandle::Eof() {
    m_bTimedOut = false;
    if (Buffered() > 0) return false;
    const int c = m_pSocket->GetInputCount(0);
    if (c < 0) m_bTimedOut = true;
    return c <= 0;
}

int TBasicSocketHandle::Loc() {
    m_bTimedOut = false;
    int c = m_pSocket->GetInputCount(0);
    if (c < 0) {
        m_bTimedOut = true;
        c = 0;
    }
    return Buffered() + c;
}

bool TBasicSocketHandle::Seek(int, int) { return false; }

int TBasicSocketHandle::SeekPos() { return Loc() + 1; }

void TBasicSocketHandle::Flush() {}

// Waits up to ms for input; 0 or a negative count is passed through, and at most cap bytes are
// read.
int TBasicSocketHandle::Receive(char* buf, int cap, DWORD ms) {
    const int c = m_pSocket->GetInputCount(ms);
    if (c <= 0) return c;
    const int r = m_pSocket->Read(buf, std::min(c, cap), static_cast<int>(ms));
    return r < 0 ? -1 : r;
}

// TCP repeats Receive until count bytes arrive or one Receive gives nothing. UDP reads one
// datagram, and none at all when buffered bytes already gave something. The UDP branch adds to got
// itself because break skips the loop's increment.
int TBasicSocketHandle::ReadB(TData& bytes, int count) {
    m_bTimedOut = false;
    bytes.SetLength(0);
    int got = TakeBuffered(bytes, count);
    // Piece by piece, each within the time-out; a datagram is one read.
    const bool udp = m_pSocket->IsUDP();
    if (got < count && !(got > 0 && udp)) {
        TData rest(count - got);
        for (int more; got < count; got += more) {
            more = Receive(rest(), count - got, static_cast<DWORD>(m_nTimeout));
            if (more <= 0) break;
            bytes.AddData(rest(), more);
            if (udp) {
                got += more;
                break;
            }
        }
    }
    m_bTimedOut = got != count;
    return got;
}

// A failed write counts as 0 bytes; anything short of count sets the flag.
int TBasicSocketHandle::Write(int&, const char* bytes, int count) {
    m_bTimedOut = false;
    if (count <= 0) return 0;
    int written = m_pSocket->Write(bytes, count, m_nTimeout);
    if (written < 0) written = 0;
    m_bTimedOut = written < count;
    return written;
}

// Unlike the serial handle, an empty or timed-out field sets the flag but only skips its value;
// the input goes on with the next field.
bool TBasicSocketHandle::Input(TBasicValue& values, int count) {
    m_bTimedOut = false;
    const int want = count < 0 ? BasicValueCount(values, -1) : count;
    std::string field;
    for (int i = 0; i < want; ++i) {
        bool timedOut = false;
        if (!ReadField(field, timedOut)) return false;
        if (timedOut || field.empty()) m_bTimedOut = true;
        if (field.empty()) continue;
        if (TBasicValue* v = values.Element(i)) BasicFieldValue(field, *v);
    }
    return true;
}

// Values that are not an Array write nothing.
void TBasicSocketHandle::WriteFields(int& error, const TBasicValue& values, int count) {
    if (!values.IsArray()) return;
    const std::string line = BasicFieldsLine(values, count);
    Write(error, line.data(), static_cast<int>(line.size()));
}

void TBasicSocketHandle::FlushInput() {
    DropBuffered();
    m_pSocket->FlushInput();
}

void TBasicSocketHandle::SetTimeout(int32_t ms) { m_nTimeout = ms; }

bool TBasicSocketHandle::WaitFor(const TData& pattern) { return MatchPattern(pattern, false); }

// Also polls the socket: a negative input count sets the flag, and it stays set.
bool TBasicSocketHandle::Timeout() {
    if (!m_bTimedOut && m_pSocket->GetInputCount(0) < 0) m_bTimedOut = true;
    return m_bTimedOut;
}

// The arguments are reused as setsockopt's level (a), option (b) and 32-bit value (c); the last
// two arguments are ignored.
bool TBasicSocketHandle::SetPort(int a, int b, int c, int, int) {
    const int32_t value = c;
    return winsock::setsockopt(m_pSocket->GetSocket(), a, b, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Bytes buffered from the previous socket are dropped. The owned client is released only on the
// first Attach; from then on, Close leaves the socket open and Open refuses.
bool TBasicSocketHandle::Attach(TSocket* socket) {
    if (!socket) return false;
    DropBuffered();
    if (!m_bAttached) m_pOwn.reset();
    m_pSocket = socket;
    m_bAttached = true;
    return true;
}
