// CPacketComm: the link layer of the satellite transmitter. The station is the master: it
// writes one request frame and reads exactly one reply frame, with up to three attempts under
// one sequence number.
//
// Request frame: AA, sequence, opcode (2 bytes), length (2 bytes), data, CRC (2 bytes); the
// reply is the same with 55 (the complement) first and the request's sequence number. Numbers
// are big-endian. The CRC is CRC-16/XMODEM of the bytes before it (polynomial 0x1021 from 0, the
// base library's ByteCRC16 with two zero bytes to flush it); a received frame is good when the
// register over all its bytes, CRC included, ends at 0. Line: 9600 baud 8N1 with RTS/CTS.
//
// Time-outs: 2,000 ms for the first byte of a reply (looked for every 100 ms), 100 ms read
// time-outs for the rest, and 110 ms of quiet after a failure before the next request.
#pragma once
#include <cstdint>

#include "base/ports/serialcomm.h"
#include "base/services/locks.h"
#include "base/services/report.h"
#include "corvane_api.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"
#include "satellite/packet.h"

class CORVANE_API CPacketComm {
public:
    // Where the bytes of a reply frame come from: the port, or bytes held in memory.
    class CORVANE_API ByteSource {
    public:
        virtual ~ByteSource() = default;
        // One byte within the read time-outs; false when none came.
        virtual bool GetChar(unsigned char& c) = 0;
        // One read of up to n bytes within the read time-outs; the number read.
        virtual int Get(unsigned char* buf, int n) = 0;
    };

    static constexpr unsigned char kStartByte = 0xAA;
    static constexpr DWORD kReadTimeout = 100;
    static constexpr DWORD kResponseTimeout = 2000;
    static constexpr DWORD kQuietTime = 110;
    static constexpr int kAttempts = 3;

    CPacketComm();
    // Closes the port.
    virtual ~CPacketComm();
    CPacketComm(const CPacketComm&) = delete;
    CPacketComm& operator=(const CPacketComm&) = delete;

    // The device ("COM2:") with the link's line settings and time-outs.
    bool Open(const CString& portName);
    bool Close();
    bool IsOpen() const { return m_Port.IsOpen(); }

    // One exchange with retries under the send lock (taken within lockTimeout ms, INFINITE
    // without limit). True when a good reply was read into reply.
    bool Send(const CPacket& request, CPacket& reply, DWORD lockTimeout);

    // The number of the latest request (0 before the first).
    unsigned char GetSequence() const { return m_nSequence; }

    // Reads one reply frame to request number `sequence` from the source: start byte, sequence
    // number, opcode, length, data and CRC, with the warnings of each failed check. The reply
    // takes the frame's opcode (its old data dropped) once the header has passed, and its data
    // when the whole frame is good.
    static bool ReadReply(ByteSource& source, unsigned char startByte, unsigned char sequence, CPacket& reply);

    template <class... A>
    static void Trace(LPCTSTR fmt, const A&... a) {
        Report.Debug(fmt, a...);
    }

protected:
    bool SendOnce(const CPacket& request, CPacket& reply);
    bool SendPacket(const CPacket& request);
    bool GetPacket(CPacket& reply);
    bool PutByte(unsigned char b);

    CSerialComm m_Port;

private:
    // A failed attempt: the quiet time runs from now.
    void SetError();
    // Waits up to the response time-out for the reply's first byte; true when it came.
    bool WaitForReply();

    unsigned char m_nStartByte = kStartByte;
    unsigned char m_nSequence = 0;
    DWORD m_dwReadTimeout = kReadTimeout;
    DWORD m_dwResponseTimeout = kResponseTimeout;
    DWORD m_dwQuietTime = kQuietTime;
    bool m_bError = false;
    DWORD m_dwErrorTick = 0;
    TSemaphore m_SendLock;
    unsigned short m_wCRC = 0;  // of the request frame being written
    int m_nFirstByte = -1;      // the reply's first byte, when the wait for the reply took it
};
