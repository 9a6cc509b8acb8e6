// XMODEM: the station's file-transfer engine. XMODEM with 128-byte blocks and a checksum or a
// CRC, 1024-byte blocks, YMODEM batches (a header block 0 with name and size before each file,
// an empty header at the end) and streaming (YMODEM-g, no acknowledgements). The engine talks
// to a byte channel through six virtual operations; XMODEM_SOCKET binds it to a connected
// TSocket, YMODEM to any CGenericPort. One object serves one batch, on one thread at a time.
//
// A sender: OpenXmodem (sending), WriteXmodem..., WriteXmodemEnd, then CloseXmodem(true) to end
// the batch (or CloseXmodem(false) and OpenXmodem for the next file). A receiver:
// InitiateXmodem, OpenXmodem (receiving, with the CRC and 1K values reported), ReadXmodem until
// false, ReadXmodemEnd; for the next file CloseXmodem(false), InitiateXmodem, OpenXmodem; at the
// end CloseXmodem(true). A caller that gives up calls CancelXmodem.
#pragma once
#include "utils_api.h"
#include "platform/kernel/types.h"

class TSocket;
class CGenericPort;

class UTILS_API XMODEM {
public:
    enum : BYTE {
        SOH = 0x01,
        STX = 0x02,
        EOT = 0x04,
        ACK = 0x06,
        NAK = 0x15,
        CAN = 0x18,
        SUB = 0x1A,
        ESC = 0x1B,
        WANTCRC = 'C',
        WANTG = 'G',
    };
    static constexpr int NameSize = 260;

    XMODEM();
    virtual ~XMODEM();
    XMODEM(const XMODEM&) = default;
    XMODEM& operator=(const XMODEM&) = default;

    // Finds out which way the file goes: asks with "G" (useG) or "C" every 2 s until the peer
    // answers. sending: this end sends (the peer asked with NAK, "C" or "G"); false when the
    // peer cancels.
    bool InitiateXmodem(bool useG, bool unused, bool& sending, bool& crc, bool& oneK);
    // Starts one file. Sending in YMODEM mode: the name and size (0: not given) go into the
    // header; a name and size that do not fit one 128-byte header are refused (false, nothing
    // sent). Receiving: reads the first block; in YMODEM mode the name (name holds NameSize
    // bytes) and size come from the header; false at the end of the batch.
    bool OpenXmodem(bool sending, bool crc, bool oneK, bool ymodem, bool streaming, bool ackAhead, char* name,
                    DWORD& size);
    void WriteXmodem(const void* data, DWORD length);
    // Pads and ends the file (EOT); true when the EOT was acknowledged.
    bool WriteXmodemEnd();
    // Fills the buffer with received bytes; count tells how many lie within the file size.
    // False once cancelled or after the end of file (count 0 then).
    bool ReadXmodem(void* buffer, DWORD length, DWORD& count);
    // Drops the remaining blocks; true when the end of file came.
    bool ReadXmodemEnd();
    // With finish, ends a YMODEM batch: a sender sends the empty header, a receiver expects it.
    void CloseXmodem(bool finish);
    void CancelXmodem();

    DWORD GetSize() const { return m_Count; }
    DWORD GetTotal() const { return m_FileSize; }
    bool GetCancel() const { return m_bCancel; }
    bool GetEOT() const { return m_bEOF || m_Count > m_FileSize; }

    // One step of the CRC-16/XMODEM over a byte (the augmented form: two zero bytes finish it).
    static WORD DoXCRC(WORD crc, BYTE b);

protected:
    // Queues one byte; WriteDone sends what is queued.
    virtual void Write(BYTE b) = 0;
    virtual void WriteDone() = 0;
    // One byte within the time-out; false when none came (the byte is then ESC). A channel
    // that is gone answers true with ESC, which the engine counts as a cancel.
    virtual bool Read(BYTE& b, DWORD ms) = 0;
    virtual bool KeyPressed() = 0;
    virtual void Sleep(DWORD ms) = 0;
    virtual void FlushInput();

private:
    void WriteX(BYTE b);
    void SendBlockHeader();
    void SendBlock();
    void FinishBlock();
    void WaitAnswer();
    bool ReInitiateXmodem();
    bool WriteYmodemHeader(const char* name, DWORD size);
    bool ReadXBuffer();
    bool ReadBlockBody(BYTE& num);
    void WaitForSilence();
    bool TakeHeader();
    bool CountCancel(BYTE b);

    bool m_bStartRequest = false;
    BYTE m_Block[1024] = {};
    WORD m_CRC = 0;
    DWORD m_Pos = 0;
    DWORD m_BlockNum = 1;
    DWORD m_Count = 0;
    DWORD m_CanCount = 0;
    DWORD m_BlockSize = 128;
    DWORD m_FileSize = 0;
    bool m_bCancel = false;
    bool m_bCRC = true;
    bool m_bEOF = false;
    bool m_bYmodem = true;
    bool m_bStreaming = false;
    bool m_bAckAhead = false;
    bool m_bEndWritten = false;
    char m_Name[NameSize] = {};
    bool m_bSending = false;
    bool m_bAckSent = false;
    // The SOH or STX of the peer's first block was taken by InitiateXmodem.
    bool m_bBlockStarted = false;
    // The peer's first block followed the request and its erasing bytes.
    bool m_bEchoedRequest = false;
    // A receiver closing the batch: a further file is refused.
    bool m_bClosing = false;
    // A sender sending the empty header that ends the batch.
    bool m_bEndingBatch = false;
};

// The byte channel's buffering, shared by the socket and port bindings: bytes written go out a
// buffer at a time, bytes read come from the last block the binding fetched.
class UTILS_API XMODEM_BUFFERED : public XMODEM {
protected:
    static constexpr int BufferSize = 1100;

    void Write(BYTE b) override;
    void WriteDone() override;
    // A byte of the last block, or the next block fetched; an empty fetch reads as ESC, and
    // as a cancel (true) where the channel is gone.
    bool Read(BYTE& b, DWORD ms) override;
    void Sleep(DWORD ms) override;
    // Empties the buffered input (the binding flushes its channel).
    void DropBuffered() { m_nInPos = m_nIn = 0; }
    bool HasBuffered() const { return m_nInPos < m_nIn; }

    virtual void Send(const BYTE* bytes, int n) = 0;
    // Up to n bytes within ms (0 or less: none); gone set where the channel is gone.
    virtual int Fetch(BYTE* bytes, int n, DWORD ms, bool& gone) = 0;

private:
    BYTE m_Out[BufferSize] = {};
    BYTE m_In[BufferSize] = {};
    int m_nOut = 0;
    int m_nInPos = 0;
    int m_nIn = 0;
};

// The engine over a connected socket, which stays the caller's.
class UTILS_API XMODEM_SOCKET : public XMODEM_BUFFERED {
public:
    explicit XMODEM_SOCKET(TSocket& socket) : m_Socket(socket) {}
    XMODEM_SOCKET(const XMODEM_SOCKET&) = default;

protected:
    bool KeyPressed() override;
    void FlushInput() override;
    void Send(const BYTE* bytes, int n) override;
    int Fetch(BYTE* bytes, int n, DWORD ms, bool& gone) override;

private:
    TSocket& m_Socket;
};

// The engine over a port (serial, TCP, telnet, remote), which stays the caller's. A port that
// closes reads as a cancel.
class UTILS_API YMODEM : public XMODEM_BUFFERED {
public:
    explicit YMODEM(CGenericPort& port) : m_Port(port) {}
    YMODEM(const YMODEM&) = default;

protected:
    bool KeyPressed() override;
    void FlushInput() override;
    void Send(const BYTE* bytes, int n) override;
    int Fetch(BYTE* bytes, int n, DWORD ms, bool& gone) override;

private:
    CGenericPort& m_Port;
};
