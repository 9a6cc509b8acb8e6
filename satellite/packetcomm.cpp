/*
 * Carries packets over a serial port at 9600 baud, 8 data bits, no parity, one stop bit. Send
 * takes the link's lock and makes up to kAttempts tries, each sending the request frame, waiting
 * for the first reply byte and reading the reply frame. A frame holds a start byte, a sequence
 * byte, the opcode and the length (two bytes each, high byte first), the data and a CRC. After a
 * failure, the next try first waits out m_dwQuietTime from the error.
 */
#include "satellite/packetcomm.h"

#include <vector>

#include "base/values/crc16.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/serial/serial.h"

namespace {

// The port as the source of a reply, with the first byte that the wait for the reply may
// already have taken.
class PortSource final : public CPacketComm::ByteSource {
public:
    // firstByte is -1 when the wait took no byte; otherwise that byte is handed out once, ahead of
    // any byte from the port.
    PortSource(CSerialComm& port, int firstByte) : m_port(port), m_first(firstByte) {}
    bool GetChar(unsigned char& c) override {
        if (m_first >= 0) {
            c = static_cast<unsigned char>(m_first);
            m_first = -1;
            return true;
        }
        return m_port.GetChar(&c);
    }
    int Get(unsigned char* buf, int n) override {
        int got = 0;
        if (m_first >= 0 && n > 0) {
            buf[got++] = static_cast<unsigned char>(m_first);
            m_first = -1;
        }
        if (got < n) got += m_port.Get(buf + got, n - got);
        return got;
    }

private:
    CSerialComm& m_port;
    int m_first;
};

}  // namespace

CPacketComm::CPacketComm() = default;

CPacketComm::~CPacketComm() { Close(); }

bool CPacketComm::Open(const CString& portName) {
    m_Port.SetCommPort(portName.GetString());
    m_Port.SetConfiguration(9600, 8, NOPARITY, ONESTOPBIT, 1);
    COMMTIMEOUTS t{};
    // Win32 read time-outs: at most this gap between bytes, and a total of this value per byte
    // plus this value once.
    t.ReadIntervalTimeout = m_dwReadTimeout;
    t.ReadTotalTimeoutMultiplier = m_dwReadTimeout;
    t.ReadTotalTimeoutConstant = m_dwReadTimeout;
    t.WriteTotalTimeoutMultiplier = 10;
    t.WriteTotalTimeoutConstant = 100;
    m_Port.SetTimeouts(t);
    return m_Port.OpenComm();
}

bool CPacketComm::Close() { return m_Port.CloseComm(); }

void CPacketComm::SetError() {
    m_bError = true;
    m_dwErrorTick = GetTickCount();
}

bool CPacketComm::Send(const CPacket& request, CPacket& reply, DWORD lockTimeout) {
    bool ok = false;
    TSingleLock lock(m_SendLock, true);
    // A caller that cannot get the lock within lockTimeout sends nothing and gets false.
    if (lock.Lock(lockTimeout)) {
        // One sequence number per request, shared by its retries; the header takes it as a byte,
        // so it wraps from 255 to 0.
        ++m_nSequence;
        Trace(L"Send: Sending packet #%d.", int{m_nSequence});
        for (int attempt = 1; attempt <= kAttempts && !ok; ++attempt) {
            if (attempt > 1) Trace(L"Send: retrying #%d.", int{m_nSequence});
            ok = SendOnce(request, reply);
        }
        lock.Unlock();
    }
    if (!ok) Trace(L"CPacketComm::Send(): failed sending #%d.", int{m_nSequence});
    return ok;
}

bool CPacketComm::SendOnce(const CPacket& request, CPacket& reply) {
    if (m_bError) {
        // Unsigned subtraction keeps this right across a tick-count wrap; for example, an error 30
        // ms ago with a quiet time of 100 ms sleeps 70 ms.
        const DWORD since = GetTickCount() - m_dwErrorTick;
        if (since < m_dwQuietTime) Sleep(m_dwQuietTime - since);
    }
    m_bError = false;

    if (!SendPacket(request)) return false;
    if (!WaitForReply()) {
        SetError();
        Trace(L"SendOnce: Timed-out waiting for response.");
        return false;
    }
    return GetPacket(reply);
}

bool CPacketComm::WaitForReply() {
    m_nFirstByte = -1;
    const DWORD start = GetTickCount();
    // Twenty looks cover the whole wait: a 2,000 ms response time-out gives 100 ms steps.
    const DWORD step = m_dwResponseTimeout / 20;
    const HANDLE h = m_Port.GetHandle();
    // Each look waits up to one step for the first byte, and ends as soon as it comes (and
    // takes it); the link's time-outs come back afterwards.
    COMMTIMEOUTS look{0xFFFFFFFF, 0xFFFFFFFF, step, 10, 100};
    bool looking = false;
    bool came = false;
    for (;;) {
        if (m_Port.NumberBytesInputBuffer() > 0) {
            came = true;
            break;
        }
        const DWORD waited = GetTickCount() - start;
        if (waited >= m_dwResponseTimeout || !m_Port.IsOpen()) break;
        // The last look is shortened to what remains: 1,950 ms waited of 2,000 leaves a 50 ms
        // look.
        const DWORD ms = waited + step > m_dwResponseTimeout ? m_dwResponseTimeout - waited : step;
        if (!looking || ms != look.ReadTotalTimeoutConstant) {
            look.ReadTotalTimeoutConstant = ms;
            looking = ::SetCommTimeouts(h, &look) != FALSE;
        }
        // If the port refuses the look time-outs, the loop falls back to sleeping and checking the
        // input count.
        if (!looking) {
            Sleep(ms);
            continue;
        }
        unsigned char b = 0;
        if (m_Port.Get(&b, 1) == 1) {
            // The byte read by the look is kept for GetPacket, which gives it to ReadReply ahead
            // of the port's bytes.
            m_nFirstByte = b;
            came = true;
            break;
        }
    }
    if (looking) {
        COMMTIMEOUTS link{m_dwReadTimeout, m_dwReadTimeout, m_dwReadTimeout, 10, 100};
        ::SetCommTimeouts(h, &link);
    }
    return came;
}

bool CPacketComm::PutByte(unsigned char b) {
    ByteCRC16(m_wCRC, b);
    if (m_Port.PutChar(b)) return true;
    SetError();
    Trace(L"PutByte: failed.");
    return false;
}

bool CPacketComm::SendPacket(const CPacket& request) {
    Trace(L"SendPacket: %s", request.Describe());
    // Stale input is dropped so that an old reply cannot be read as this request's.
    m_Port.FlushInput();
    m_wCRC = 0;
    const uint16_t opcode = request.GetOpcode();
    const uint16_t length = request.GetLength();
    const unsigned char header[6] = {m_nStartByte,
                                     m_nSequence,
                                     static_cast<unsigned char>(opcode >> 8),
                                     static_cast<unsigned char>(opcode),
                                     static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length)};
    for (unsigned char b : header)
        if (!PutByte(b)) return false;
    const unsigned char* data = request.GetData();
    for (int i = 0; i < length; ++i)
        if (!PutByte(data[i])) return false;
    // The CRC is taken after two zero bytes fill the places of the CRC bytes, matching ReadReply,
    // which accepts a frame only when the CRC over all its bytes comes to 0.
    ByteCRC16(m_wCRC, 0);
    ByteCRC16(m_wCRC, 0);
    const unsigned short crc = m_wCRC;
    if (!PutByte(static_cast<unsigned char>(crc >> 8))) return false;
    m_Port.WaitForTxEmpty(static_cast<wchar_t>(crc & 0xFF));
    return true;
}

bool CPacketComm::GetPacket(CPacket& reply) {
    PortSource source(m_Port, m_nFirstByte);
    m_nFirstByte = -1;
    // The reply's start byte is the inverse of the request's: for a start byte of 0x0F it must be
    // 0xF0.
    if (ReadReply(source, static_cast<unsigned char>(~m_nStartByte), m_nSequence, reply)) return true;
    SetError();
    return false;
}

bool CPacketComm::ReadReply(ByteSource& source, unsigned char startByte, unsigned char sequence, CPacket& reply) {
    unsigned short crc = 0;
    auto getByte = [&](unsigned char& b) {
        if (!source.GetChar(b)) {
            Trace(L"GetByte: failed.");
            return false;
        }
        ByteCRC16(crc, b);
        return true;
    };

    unsigned char b = 0;
    if (!getByte(b)) return false;
    if (b != startByte) {
        Report.Warning(L"GetPacket: received header not inverse of one sent. Received = 0x%2X, expected = 0x%2X.",
                       unsigned{b}, unsigned{startByte});
        return false;
    }
    if (!getByte(b)) return false;
    if (b != sequence) {
        Report.Warning(
            L"GetPacket: received packet number not same as one sent. Received = 0x%2X, expected = 0x%2X.",
            unsigned{b}, unsigned{sequence});
        return false;
    }
    unsigned char hi = 0, lo = 0;
    if (!getByte(hi) || !getByte(lo)) return false;
    // Once the opcode is set, a later failure leaves the reply with this opcode and no data.
    reply.SetOpcode(static_cast<uint16_t>(hi << 8 | lo));
    if (!getByte(hi) || !getByte(lo)) return false;
    const int length = hi << 8 | lo;

    std::vector<unsigned char> data;
    if (length > 0) {
        data.resize(static_cast<size_t>(length));
        const int got = source.Get(data.data(), length);
        BlockCRC16(data.data(), got, crc);
        if (got < length) {
            Report.Warning(L"GetPacket: actual bytecount different from reported. Received = 0x%4X, expected = 0x%4X.",
                           got, length);
            return false;
        }
    }
    if (!getByte(hi) || !getByte(lo)) return false;
    // The two CRC bytes went through the running CRC too, so an intact frame leaves it at 0.
    if (crc != 0) {
        Report.Warning(L"GetPacket: computed crc = 0x%04X, should be 0.", unsigned{crc});
        return false;
    }
    reply.SetData(data.data(), length);
    Trace(L"GetPacket: %s", reply.Describe());
    return true;
}
