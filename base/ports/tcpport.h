// CTcpPort: the port interface over a connected TSocket, so that every protocol written for
// ports (line input, file transfers, framed packets, reply reading) runs over TCP. The socket
// belongs to the caller: the port neither connects nor closes it.
//
// Time-outs: for n bytes the read wait is read constant + read multiplier x n (the wait for
// each piece, as in TSocket::Read) and the write limit write constant + write multiplier x n;
// a constant of 0xFFFFFFFF means no limit. The connection stands for a modem whose DSR and CTS
// are on; line settings, escape functions and breaks do nothing and answer 0.
#pragma once
#include <atomic>

#include "utils_api.h"
#include "base/ports/genericport.h"
#include "base/net/socket.h"

class UTILS_API CTcpPort : public CGenericPort {
public:
    explicit CTcpPort(TSocket& socket);
    ~CTcpPort() override;

    int GetPortType() override;
    bool CloseComm() override;
    bool OpenComm() override;
    // Follows the socket with a delay of at most 100 ms; a read, write or wait that meets a
    // failed socket turns it false at once.
    bool IsOpen() override;
    int ResetWake() override;
    bool GetChar(wchar_t* c) override;
    bool GetChar(unsigned char* c) override;
    int GetStr(wchar_t* buf, int n) override;
    int GetStr(unsigned char* buf, int n) override;
    // ms 0: what is waiting now, up to n bytes, without waiting.
    int Get(void* buf, int n, ULONG ms) override;
    int Get(void* buf, int n) override;
    bool Put(const void* buf, int n) override;
    bool Put(const void* buf, int n, ULONG ms) override;
    bool PutAndWait(const void* buf, int n) override;
    bool PutAndWait(const void* buf, int n, ULONG ms) override;
    bool PutChar(wchar_t c) override;
    bool PutChar(unsigned char c) override;
    bool PutStr(CString text) override;
    bool PutStr(wchar_t* text, int n) override;
    bool PutStr(const unsigned char* text, int n) override;
    using CGenericPort::PutStr;
    int NumberBytesInputBuffer() override;
    bool KeyPressed() override;
    void FlushInput() override;
    void WaitOnRx() override;
    void WaitForTxEmpty(wchar_t c) override;
    void WaitForTxEmpty() override;
    int SetCommState(DCB* dcb) override;
    int GetCommState(DCB* dcb) override;
    // A mask with EV_RXCHAR arms the wait; 0 ends a wait running in another thread.
    int SetCommMask(ULONG mask) override;
    int GetCommMask(ULONG* mask) override;
    int EscapeCommFunction(ULONG func) override;
    int SetCommBreak() override;
    int ClearCommBreak() override;
    int GetCommModemStatus(ULONG* status) override;
    // EV_DSR and EV_CTS once after each opening, then EV_RXCHAR when data waits.
    int WaitCommEvent(ULONG* events) override;
    using CGenericPort::GetChar;
    using CGenericPort::GetStr;
    using CGenericPort::PutChar;

    SOCKET GetHandle() const { return m_socket.GetSocket(); }
    TSocket& GetSocket() { return m_socket; }
    ULONG GetReadTimeout(int n) const;
    ULONG GetWriteTimeout(int n) const;
    ULONG BytesWritten() const { return m_bytesWritten; }
    ULONG BytesRead() const { return m_bytesRead; }

protected:
    TSocket& m_socket;
    HANDLE m_hWake;
    std::atomic<ULONG> m_mask{0};
    ULONG m_reported = 0;
    std::atomic<bool> m_open{false};
    std::atomic<uint64_t> m_openTime{0};
};
