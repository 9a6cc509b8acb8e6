/*
 * Implements CSocketComm, which drives a COM port through a TCP connection to a program at m_host
 * (localhost by default) on REMOTE_PORT, exchanging TBXPData messages that each begin with a
 * TProtoOpcode. Requests are built and sent at once through Send. Incoming messages are taken in
 * only by LowReadRaw, which stores their effect in shared members: data in m_input, the last
 * packet in m_lastPacket, modem status in m_status and options in m_options. The waiting helpers
 * loop over LowReadRaw under m_readLock until the message they look for arrives, so every wait
 * also buffers any data and status that come meanwhile. SetConfiguration, SetCommTimeouts and
 * SetCommState only store their values; the time-outs size the read and write waits.
 */
#include "base/ports/socketcomm.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "base/services/report.h"  // REMOTE_PORT
#include "base/ports/serialline.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

namespace {

// The limit that Send passes to every socket write.
constexpr int kWriteLimit = 5000;
// Milliseconds to wait for the answer to a request.
constexpr ULONG kAnswerWait = 5000;

// 115200 baud, 8 data bits, no parity, one stop bit, with CTS and RTS handshaking; GetCommState
// returns this until SetCommState replaces it.
DCB DefaultDcb() {
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 115200;
    d.fBinary = TRUE;
    d.fOutxCtsFlow = TRUE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.EofChar = 1;
    return d;
}

// Unsigned subtraction keeps the result right when the tick count wraps.
DWORD Elapsed(DWORD start) { return GetTickCount() - start; }

// Computed in 64 bits and capped just below INFINITE, so a long transfer never becomes an
// unlimited wait; with the default write constant 6000 and multiplier 3, 100 bytes give 6000 + 3 *
// 100 = 6300 ms.
ULONG Span(ULONG constant, ULONG multiplier, ULONG n) {
    const uint64_t t = uint64_t(constant) + uint64_t(multiplier) * n;
    return t >= INFINITE ? INFINITE - 1 : static_cast<ULONG>(t);
}

// Little-endian: the bytes 01 02 00 00 give 0x0201 (513).
DWORD Le32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return DWORD(b[0]) | DWORD(b[1]) << 8 | DWORD(b[2]) << 16 | DWORD(b[3]) << 24;
}

}  // namespace

CSocketComm::CSocketComm() : CSocketComm(L"COM1:") {}

CSocketComm::CSocketComm(const wchar_t* port)
    : m_port(), m_baud(115200), m_handshake(1), m_dataBits(8), m_parity(0), m_stopBits(0),
      m_timeouts{50, 3, 500, 3, 6000}, m_dcb(DefaultDcb()), m_host(L"localhost") {
    SetCommPort(port);
}

CSocketComm::~CSocketComm() { CloseComm(); }

// The socket, host, DCB, input buffer and status stay those of this object.
CSocketComm& CSocketComm::operator=(const CSocketComm& other) {
    if (this == &other) return *this;
    std::wmemcpy(m_port, other.m_port, 8);
    m_baud = other.m_baud;
    m_handshake = other.m_handshake;
    m_dataBits = other.m_dataBits;
    m_parity = other.m_parity;
    m_stopBits = other.m_stopBits;
    m_timeouts = other.m_timeouts;
    return *this;
}

void CSocketComm::SetCommPort(const wchar_t* port) {
    // Zero-filling first keeps the name terminated; "COM12:" fits whole, and longer names are cut
    // at 7 characters.
    std::wmemset(m_port, 0, 8);
    if (port) std::wcsncpy(m_port, port, 7);
}

void CSocketComm::SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                                   int handshake) {
    m_baud = baud;
    m_dataBits = dataBits;
    m_parity = parity;
    m_stopBits = stopBits;
    m_handshake = handshake;
}

int CSocketComm::SetCommTimeouts(COMMTIMEOUTS* timeouts) {
    if (timeouts) m_timeouts = *timeouts;
    return 1;
}

int CSocketComm::GetCommTimeouts(COMMTIMEOUTS* timeouts) {
    if (timeouts) *timeouts = m_timeouts;
    return 1;
}

int CSocketComm::SetCommState(DCB* dcb) {
    if (dcb) m_dcb = *dcb;
    return 1;
}

int CSocketComm::GetCommState(DCB* dcb) {
    if (dcb) *dcb = m_dcb;
    return 1;
}

// Reads one or two digits after the first three characters without checking them: "COM7:" gives 7,
// "COM12:" gives 12, and a non-digit at index 3 gives 0.
int CSocketComm::GetPortNumber() const {
    const wchar_t d = m_port[3];
    if (d < L'0' || d > L'9') return 0;
    int n = d - L'0';
    if (m_port[4] >= L'0' && m_port[4] <= L'9') n = n * 10 + (m_port[4] - L'0');
    return n;
}

// ---- connection ----

bool CSocketComm::IsOpen() { return !m_socket.Closed(); }

bool CSocketComm::Send(TBXPData& msg) { return m_socket.Write(msg, kWriteLimit); }

// The result is true as soon as the request is sent; the answer is read into reply, or into a
// local that is dropped, so it is taken off the socket.
bool CSocketComm::Login(const CString& user, const CString& password, TBXPData* reply) {
    TBXPData login;
    login.Write(TProtoOpcode::Login);
    login.Write(user.GetString());
    login.Write(password.GetString());
    if (!Send(login)) return false;
    TBXPData answer;
    m_socket.Read(reply ? *reply : answer, static_cast<int>(kAnswerWait));  // not examined
    return true;
}

bool CSocketComm::OpenComm(CString user, CString password) {
    if (IsOpen()) CloseComm();
    // Connect answers 0 on success; the login's own result does not stop the opening.
    if (m_socket.Connect(m_host, REMOTE_PORT, TCPSocket) != 0) return false;
    if (!user.IsEmpty()) Login(user, password, nullptr);
    TBXPData open;
    open.Write(TProtoOpcode::ComOpen);
    // The port number travels as a single byte.
    open.Write(static_cast<unsigned char>(GetPortNumber()));
    if (!Send(open)) return false;
    TBXPData reply;
    if (!m_socket.Read(reply, static_cast<int>(kAnswerWait))) return false;
    if (reply.GetFirstOpcode() != TProtoOpcode::Ack) return false;
    // The port counts as open only after an Ack as the first opcode, and then capture is switched
    // on.
    return SetCapture(true);
}

bool CSocketComm::CloseComm() {
    if (m_socket.Closed()) return false;
    m_socket.Close(true);
    return true;
}

// Uses a connection of its own and closes it on every path, so an open port is closed by this
// call; a login answer read into reply is overwritten by the port list.
bool CSocketComm::GetPortList(TBXPData& reply, CString user, CString password) {
    if (IsOpen()) CloseComm();
    bool ok = false;
    if (m_socket.Connect(m_host, REMOTE_PORT, TCPSocket) == 0) {
        if (!user.IsEmpty()) Login(user, password, &reply);
        TBXPData ask;
        ask.Write(TProtoOpcode::ComGetPortList);
        ok = Send(ask) && m_socket.Read(reply, static_cast<int>(kAnswerWait)) &&
             reply.GetFirstOpcode() == TProtoOpcode::ComPortList;
    }
    CloseComm();
    return ok;
}

bool CSocketComm::Logout(bool flag) {
    TBXPData m;
    m.Write(TProtoOpcode::Logout);
    if (flag) m.Write(static_cast<unsigned char>(1));
    return Send(m);
}

bool CSocketComm::SetCapture(bool on) {
    TBXPData m;
    m.Write(TProtoOpcode::ComCapture);
    m.Write(static_cast<unsigned char>(on ? 1 : 0));
    // Recorded before sending, so the flag changes even when the send fails.
    m_capture = on;
    return Send(m);
}

bool CSocketComm::UnLockComm(bool flag) {
    TBXPData m;
    m.Write(TProtoOpcode::ComUnLock);
    if (flag) m.Write(static_cast<unsigned char>(1));
    return Send(m);
}

bool CSocketComm::SetComOptions(int value, int mask) {
    TBXPData m;
    m.Write(TProtoOpcode::ComSetOptions);
    m.Write(value);
    m.Write(mask);
    return Send(m);
}

bool CSocketComm::SetExtendedCommands(CString commands) {
    TBXPData m;
    m.Write(TProtoOpcode::ComSetExtendedCmds);
    m.Write(commands.GetString());
    return Send(m);
}

bool CSocketComm::RunCommand(CString command) {
    TBXPData m;
    m.Write(TProtoOpcode::ComRunCommand);
    // The command is sent between two empty strings.
    m.Write("");
    m.Write(command.GetString());
    m.Write("");
    return Send(m);
}

void CSocketComm::EscapeCommFunction(ULONG function) {
    TBXPData m;
    m.Write(TProtoOpcode::ComControl);
    m.Write(static_cast<DWORD>(function));
    Send(m);
}

// Sends ComLock again every 100 ms until it is acknowledged, ms has passed or the socket closes;
// each try may itself wait kAnswerWait, so the call can run that much past ms.
bool CSocketComm::LockComm(ULONG ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        TBXPData m;
        m.Write(TProtoOpcode::ComLock);
        if (SendAndWaitForAck(m, kAnswerWait)) return true;
        if (Elapsed(start) > ms || m_socket.Closed()) return false;
        Sleep(100);
        if (Elapsed(start) > ms) return false;
    }
}

bool CSocketComm::GetCommModemStatus(ULONG* status) {
    // The cached status is handed out first, so the caller has a value even when the request
    // fails.
    if (status) *status = m_status;
    TBXPData m;
    m.Write(TProtoOpcode::ComGetStatus);
    if (!SendAndWaitForOpcode(m, kAnswerWait, TProtoOpcode::ComStatus)) return false;
    std::lock_guard<std::recursive_mutex> g(m_statusLock);
    // LowReadRaw has already stored the fresh status; copying it to m_prevStatus keeps
    // WaitCommEvent from reporting this change again.
    m_prevStatus = m_status;
    if (status) *status = m_status;
    return true;
}

bool CSocketComm::GetComOptions(int& options) {
    TBXPData m;
    m.Write(TProtoOpcode::ComGetOptions);
    if (!SendAndWaitForOpcode(m, kAnswerWait, TProtoOpcode::ComOptions)) return false;
    options = static_cast<int>(m_options);
    return true;
}

// ---- taking in messages ----

bool CSocketComm::LowReadRaw(TBXPData& msg, DWORD start, ULONG ms, TProtoOpcode& opcode, int& answered) {
    opcode = TProtoOpcode::Illegal;
    answered = static_cast<int>(TProtoOpcode::Illegal);
    int wait = -1;  // no limit
    // With a limit, a message is read only once at least 3 bytes are waiting within the time that
    // is left; INFINITE reads with no limit.
    if (ms != INFINITE) {
        const DWORD elapsed = Elapsed(start);
        if (elapsed > ms) return false;
        const DWORD rest = ms - elapsed;
        if (m_socket.GetInputCount(rest) < 3) return false;
        wait = static_cast<int>(rest);
    }
    if (!m_socket.Read(msg, wait)) return false;
    opcode = msg.GetFirstOpcode();
    const int len = msg.GetFirstLen();
    const char* data = msg.GetFirstData();
    switch (opcode) {
    case TProtoOpcode::Ack:
    case TProtoOpcode::Nak:
        // The first data byte of an Ack or Nak names the opcode it answers.
        if (len >= 1) answered = static_cast<unsigned char>(data[0]);
        break;
    case TProtoOpcode::ComData:
        m_input.AddData(data, len);
        break;
    case TProtoOpcode::ComPacket:
        // A packet is kept whole as m_lastPacket, replacing any earlier one, and its bytes also go
        // to m_input so that byte reads see them.
        m_lastPacket.Set(TData(data, len));
        m_input.AddData(data, len);
        break;
    case TProtoOpcode::ComStatus:
        if (len >= 4) {
            std::lock_guard<std::recursive_mutex> g(m_statusLock);
            // Under m_statusLock because SetCommMask and WaitCommEvent read and reset the status.
            m_status = Le32(data);
        }
        break;
    case TProtoOpcode::ComOptions:
        if (len >= 4) m_options = Le32(data);
        break;
    default:
        break;
    }
    // Any message that was read counts, including opcodes with no case here.
    return true;
}

// Takes in messages until done(opcode, answered) gives an answer (true or false), or none comes.
template <class Done>
bool CSocketComm::LowWaitFor(ULONG ms, Done done) {
    // start is taken once, so ms bounds the whole wait rather than each message.
    const DWORD start = GetTickCount();
    TBXPData msg;
    TProtoOpcode got;
    int answered;
    while (LowReadRaw(msg, start, ms, got, answered))
        if (const int r = done(got, answered); r >= 0) return r == 1;
    return false;
}

bool CSocketComm::LowWaitForAck(TProtoOpcode op, ULONG ms) {
    return LowWaitFor(ms, [op](TProtoOpcode got, int answered) {
        // An Ack or Nak counts only when it answers op; e.g. an Ack for ComLock is skipped while
        // waiting on ComDataWait.
        if ((got != TProtoOpcode::Ack && got != TProtoOpcode::Nak) || answered != static_cast<int>(op)) return -1;
        return got == TProtoOpcode::Ack ? 1 : 0;
    });
}

bool CSocketComm::LowWaitForOpcode(TProtoOpcode op, ULONG ms) {
    return LowWaitFor(ms, [op](TProtoOpcode got, int answered) {
        if (got == op) return 1;
        // The awaited opcode succeeds, and a Nak naming it fails.
        return got == TProtoOpcode::Nak && answered == static_cast<int>(op) ? 0 : -1;
    });
}

bool CSocketComm::LowWaitForData(ULONG ms) {
    return LowWaitFor(ms, [](TProtoOpcode got, int) {
        return got == TProtoOpcode::ComData || got == TProtoOpcode::ComPacket ? 1 : -1;
    });
}

bool CSocketComm::LowWaitForPacket(ULONG ms) {
    return LowWaitFor(ms, [](TProtoOpcode got, int) { return got == TProtoOpcode::ComPacket ? 1 : -1; });
}

bool CSocketComm::SendAndWaitForAck(TBXPData& msg, ULONG ms) {
    // The lock spans both the send and the wait, so no other reader can take this answer off the
    // socket first.
    std::lock_guard<std::recursive_mutex> g(m_readLock);
    if (!Send(msg)) return false;
    // An empty message is waited on as EOT.
    const TProtoOpcode op = msg.Get().IsEmpty() ? TProtoOpcode::EOT : msg.GetFirstOpcode();
    return LowWaitForAck(op, ms);
}

bool CSocketComm::SendAndWaitForOpcode(TBXPData& msg, ULONG ms, TProtoOpcode op) {
    std::lock_guard<std::recursive_mutex> g(m_readLock);
    if (!Send(msg)) return false;
    return LowWaitForOpcode(op, ms);
}

// ---- data ----

bool CSocketComm::Read(void* buf, ULONG n, ULONG* got, ULONG ms) {
    // Waits until n bytes are buffered, ms passes or a wait ends without data, then hands out what
    // there is.
    std::lock_guard<std::recursive_mutex> g(m_readLock);
    const DWORD start = GetTickCount();
    while (static_cast<ULONG>(m_input.GetLength()) < n) {
        const DWORD elapsed = Elapsed(start);
        if (ms != INFINITE && elapsed >= ms) break;
        if (!LowWaitForData(ms == INFINITE ? INFINITE : ms - elapsed)) break;
    }
    // E.g. with 10 bytes buffered and n = 4, four are copied and six stay for the next read.
    const ULONG k = std::min<ULONG>(static_cast<ULONG>(m_input.GetLength()), n);
    if (k > 0) {
        std::memcpy(buf, m_input(), k);
        m_input.Delete(0, static_cast<int>(k));
    }
    if (got) *got = k;
    return k != 0;
}

bool CSocketComm::Read(TBXPPacket& packet, ULONG ms) {
    std::lock_guard<std::recursive_mutex> g(m_readLock);
    // Waits only when no packet is stored; the stored one is handed out once and cleared, though
    // its bytes also stay in m_input.
    if (m_lastPacket.Get().IsEmpty()) LowWaitForPacket(ms);
    if (m_lastPacket.Get().IsEmpty()) return false;
    packet.Set(m_lastPacket.Get());
    m_lastPacket.Set(TData());
    return true;
}

bool CSocketComm::Write(const void* buf, ULONG n) {
    TBXPData m;
    m.Write(TProtoOpcode::ComData);
    m.Write(buf, static_cast<int>(n));
    return Send(m);
}

bool CSocketComm::WriteAndWait(const void* buf, ULONG n) {
    // The wait grows with the data: the write constant plus the multiplier times n.
    return WriteAndWait(buf, n, Span(m_timeouts.WriteTotalTimeoutConstant, m_timeouts.WriteTotalTimeoutMultiplier, n));
}

bool CSocketComm::WriteAndWait(const void* buf, ULONG n, ULONG ms) {
    TBXPData m;
    m.Write(TProtoOpcode::ComDataWait);
    // With n = 0 only the opcode is sent, and the Ack still has to arrive.
    if (n > 0) m.Write(buf, static_cast<int>(n));
    return SendAndWaitForAck(m, ms);
}

bool CSocketComm::Write(TBXPPacket& packet) {
    const TData frame = packet.Get();
    TBXPData m;
    m.Write(TProtoOpcode::ComPacket);
    m.Write(frame(), frame.GetLength());
    return Send(m);
}

bool CSocketComm::WriteAndWait(TBXPPacket& packet) {
    const TData frame = packet.Get();
    TBXPData m;
    m.Write(TProtoOpcode::ComPacketWait);
    m.Write(frame(), frame.GetLength());
    return SendAndWaitForAck(
        m, Span(m_timeouts.WriteTotalTimeoutConstant, m_timeouts.WriteTotalTimeoutMultiplier, ULONG(frame.GetLength())));
}

bool CSocketComm::GetChar(unsigned char* c) {
    ULONG got = 0;
    // With the defaults a single byte may wait 500 + 3 = 503 ms.
    return Read(c, 1, &got, Span(m_timeouts.ReadTotalTimeoutConstant, m_timeouts.ReadTotalTimeoutMultiplier, 1)) &&
           got == 1;
}

bool CSocketComm::GetChar(wchar_t* c) {
    unsigned char b = 0;
    if (!GetChar(&b)) return false;
    *c = AnsiCharToWide(b);
    return true;
}

int CSocketComm::Get(void* buf, int n) {
    // n below 1 reads nothing and answers 0.
    if (n < 1) return 0;
    ULONG got = 0;
    Read(buf, ULONG(n), &got,
         Span(m_timeouts.ReadTotalTimeoutConstant, m_timeouts.ReadTotalTimeoutMultiplier, ULONG(n)));
    return static_cast<int>(got);
}

int CSocketComm::GetStr(unsigned char* buf, int n) {
    const int got = Get(buf, n);
    // buf must hold n + 1 bytes for the closing zero.
    buf[got] = 0;
    return got;
}

int CSocketComm::GetStr(wchar_t* buf, int n) {
    return CSerialLine::ReadWide(buf, n, [this](unsigned char* bytes, int k) { return GetStr(bytes, k); });
}

// A null text sends zero bytes.
bool CSocketComm::PutStr(const char* text) { return Put(text, text ? static_cast<int>(std::strlen(text)) : 0); }

bool CSocketComm::PutStr(const wchar_t* text) { return PutStr(text, text ? static_cast<int>(std::wcslen(text)) : 0); }

bool CSocketComm::PutStr(const wchar_t* text, int n) {
    const std::string bytes = text && n > 0 ? WideToAnsi(text, static_cast<size_t>(n)) : std::string();
    return Put(bytes.data(), static_cast<int>(bytes.size()));
}

bool CSocketComm::PutStrAndWait(const char* text) {
    return PutAndWait(text, text ? static_cast<int>(std::strlen(text)) : 0);
}

bool CSocketComm::PutStrAndWait(const wchar_t* text) {
    return PutStrAndWait(text, text ? static_cast<int>(std::wcslen(text)) : 0);
}

bool CSocketComm::PutStrAndWait(const wchar_t* text, int n) {
    const std::string bytes = text && n > 0 ? WideToAnsi(text, static_cast<size_t>(n)) : std::string();
    return PutAndWait(bytes.data(), static_cast<int>(bytes.size()));
}

// Only the low byte is sent, and the call returns when its ComDataWait is acknowledged.
bool CSocketComm::WaitForTxEmpty(wchar_t c) {
    const unsigned char b = static_cast<unsigned char>(c & 0xFF);
    return WriteAndWait(&b, 1);
}

int CSocketComm::NumberBytesInputBuffer() {
    std::lock_guard<std::recursive_mutex> g(m_readLock);
    TBXPData msg;
    TProtoOpcode op;
    int answered;
    // Takes in every message that has already arrived, with a zero wait, before counting, so
    // status and answers waiting on the socket are processed too.
    while (m_socket.GetInputCount(0) >= 3 && LowReadRaw(msg, GetTickCount(), 0, op, answered)) {
    }
    return m_input.GetLength();
}

bool CSocketComm::TakeInUntilData(ULONG ms) {
    std::lock_guard<std::recursive_mutex> g(m_readLock);
    TBXPData msg;
    TProtoOpcode op;
    int answered;
    while (m_input.IsEmpty()) {
        // Each message gets a fresh ms, so the call can run past ms when several non-data messages
        // come.
        if (m_socket.GetInputCount(ms) < 3) break;
        if (!LowReadRaw(msg, GetTickCount(), ms, op, answered)) break;
    }
    return !m_input.IsEmpty();
}

// Buffered input answers at once; otherwise the socket is polled without waiting.
bool CSocketComm::KeyPressed() { return !m_input.IsEmpty() || TakeInUntilData(0); }

bool CSocketComm::KeyPressedTimeout(ULONG ms) { return !m_input.IsEmpty() || TakeInUntilData(ms); }

void CSocketComm::FlushInput() {
    std::lock_guard<std::recursive_mutex> g(m_readLock);
    // Repeats until nothing more is waiting, so data that arrives during the flush is dropped as
    // well.
    do {
        m_input.Empty();
    } while (KeyPressed());
    m_lastPacket.Set(TData());
}

// ---- events ----

int CSocketComm::SetCommMask(ULONG mask) {
    std::lock_guard<std::recursive_mutex> g(m_statusLock);
    m_mask = mask;
    // Resetting the reference status keeps changes from before the new mask from firing it.
    m_prevStatus = m_status;
    // A mask of 0 then ends the wait.
    if (m_waiting) {
        // A fresh status wakes the waiting call.
        TBXPData m;
        m.Write(TProtoOpcode::ComGetStatus);
        Send(m);
    }
    return 1;
}

int CSocketComm::GetCommMask(ULONG* mask) {
    if (mask) *mask = m_mask;
    return 1;
}

int CSocketComm::WaitCommEvent(ULONG* events, ULONG ms) {
    {
        std::lock_guard<std::recursive_mutex> g(m_statusLock);
        m_waiting = true;
    }
    const DWORD start = GetTickCount();
    ULONG ev = 0;
    int result = 0;
    {
        std::lock_guard<std::recursive_mutex> g(m_readLock);
        for (;;) {
            ULONG mask;
            {
                std::lock_guard<std::recursive_mutex> s(m_statusLock);
                // The XOR shows which lines changed since the last check; e.g. CTS on before and
                // off now sets EV_CTS. EV_RXCHAR is reported whenever input is buffered, not only
                // when new data arrives.
                const DWORD changed = m_status ^ m_prevStatus;
                m_prevStatus = m_status;
                mask = m_mask;
                ev = m_input.IsEmpty() ? 0 : EV_RXCHAR;
                if (changed & MS_CTS_ON) ev |= EV_CTS;
                if (changed & MS_DSR_ON) ev |= EV_DSR;
                if (changed & MS_RLSD_ON) ev |= EV_RLSD;
                if (changed & MS_RING_ON) ev |= EV_RING;
            }
            // A mask of 0 ends the wait at once with result 1.
            if (mask == 0 || (ev & mask)) {
                result = 1;
                break;
            }
            TBXPData msg;
            TProtoOpcode op;
            int answered;
            // Any incoming message leads to a fresh check; reading nothing within ms of start ends
            // the wait with result 0.
            if (!LowReadRaw(msg, start, ms, op, answered)) break;
        }
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_statusLock);
        m_waiting = false;
    }
    // The events of the last check are handed out even when the wait failed.
    if (events) *events = ev;
    return result;
}
