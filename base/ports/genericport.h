// CGenericPort: the byte-stream port every line protocol is written against (serial, TCP,
// telnet and remote ports). It keeps the time-out record all kinds share, the byte counters,
// and the frame assembler that cuts framed BXP packets out of the byte stream.
#pragma once
#include "utils_api.h"
#include "base/values/bxppacket.h"
#include "base/values/data.h"
#include "platform/serial/serial.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// Kinds of port answered by GetPortType.
enum {
    PORT_TYPE_NONE = 0,
    PORT_TYPE_SERIAL = 1,
    PORT_TYPE_TCP = 2,
    PORT_TYPE_REMOTE = 3,
};

class UTILS_API CGenericPort {
public:
    CGenericPort();
    virtual ~CGenericPort();
    CGenericPort(const CGenericPort&) = delete;
    CGenericPort& operator=(const CGenericPort&) = delete;

    virtual void SetTimeouts(COMMTIMEOUTS& timeouts);
    // Stores the record and applies it to an open device; nonzero on success.
    virtual int SetCommTimeouts(COMMTIMEOUTS& timeouts);
    virtual int GetPortType();
    virtual bool CloseComm() = 0;
    virtual bool OpenComm() = 0;
    virtual bool IsOpen() = 0;
    virtual int ResetWake() = 0;
    virtual bool GetChar(wchar_t* c) = 0;
    virtual bool GetChar(unsigned char* c) = 0;
    // Up to n bytes, converted from 8-bit text into buf (which holds n + 1 characters);
    // the number of bytes read.
    virtual int GetStr(wchar_t* buf, int n) = 0;
    // Up to n bytes and a zero byte after them (buf holds n + 1 bytes); the number read.
    virtual int GetStr(unsigned char* buf, int n) = 0;
    virtual int Get(void* buf, int n, ULONG ms) = 0;
    virtual int Get(void* buf, int n) = 0;
    virtual bool Put(const void* buf, int n) = 0;
    virtual bool Put(const void* buf, int n, ULONG ms) = 0;
    virtual bool PutAndWait(const void* buf, int n) = 0;
    virtual bool PutAndWait(const void* buf, int n, ULONG ms) = 0;
    virtual bool PutChar(wchar_t c) = 0;
    virtual bool PutChar(unsigned char c) = 0;
    virtual bool PutStr(CString text) = 0;
    virtual bool PutStr(wchar_t* text, int n) = 0;
    virtual bool PutStr(const unsigned char* text, int n) = 0;
    virtual bool PutStr(wchar_t* text);
    virtual bool PutStr(const unsigned char* text);
    virtual bool PutStr(const char* text, int n);
    virtual bool PutStr(const char* text);
    virtual int NumberBytesInputBuffer() = 0;
    virtual bool KeyPressed() = 0;
    virtual void FlushInput() = 0;
    virtual void WaitOnRx() = 0;
    virtual void WaitForTxEmpty(wchar_t c) = 0;
    virtual void WaitForTxEmpty() = 0;
    virtual int SetCommState(DCB* dcb) = 0;
    virtual int GetCommState(DCB* dcb) = 0;
    virtual int SetCommMask(ULONG mask) = 0;
    virtual int GetCommMask(ULONG* mask) = 0;
    virtual int EscapeCommFunction(ULONG func) = 0;
    virtual int SetCommBreak() = 0;
    virtual int ClearCommBreak() = 0;
    virtual int GetCommModemStatus(ULONG* status) = 0;
    virtual int WaitCommEvent(ULONG* mask) = 0;
    // Without a time-out no frame is ever assembled: false.
    virtual bool Read(TBXPPacket& packet);
    // Assembles one framed packet from the byte stream; true when a whole frame came. A
    // frame begun in one call is continued by the next.
    virtual bool Read(TBXPPacket& packet, int ms);
    virtual bool Write(TBXPPacket& packet);
    virtual bool Write(TBXPPacket& packet, int ms);
    // The terminal type agreed with the peer, or -1.
    virtual int SetTerminalType(char* types);

    bool GetChar(char* c) { return GetChar(reinterpret_cast<unsigned char*>(c)); }
    int GetStr(char* buf, int n) { return GetStr(reinterpret_cast<unsigned char*>(buf), n); }
    bool PutChar(char c) { return PutChar(static_cast<unsigned char>(c)); }
    // Reads one line ended by CR or LF, waiting ms for each character; true when the line
    // ended. maxChars (0: no limit) bounds the line at maxChars - 1 characters.
    bool LineInput(CString& line, ULONG ms, ULONG maxChars);

    // The largest partial frame the assembler keeps: twice the largest packet (every byte
    // doubled) and room for the names and marks. Longer, it is noise and is dropped.
    static constexpr int MaxFrameBuffer = 2 * MaxBXPPacketSize + 1024;

protected:
    COMMTIMEOUTS m_timeouts;
    TData* m_pFrame;
    unsigned char m_prevByte;
    int m_frameState;
    ULONG m_bytesWritten;
    ULONG m_bytesRead;

private:
    void DropFrame();
};
