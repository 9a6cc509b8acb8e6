// CRemotePort: a port whose serial line belongs to the remote communications program, behind the
// port interface: code written against CGenericPort runs on a serial port that another process
// owns. It speaks the program's service protocol through a CSocketComm of its own.
#pragma once
#include "utils_api.h"
#include "base/ports/genericport.h"
#include "base/ports/socketcomm.h"

class UTILS_API CRemotePort : public CGenericPort {
public:
    CRemotePort();
    explicit CRemotePort(const wchar_t* port);
    // Copies the settings; the copy has a connection, locks and input of its own.
    CRemotePort(const CRemotePort& other);
    ~CRemotePort() override;
    // Copies the port name, the line settings and the time-outs.
    CRemotePort& operator=(const CRemotePort& other);

    void SetTimeouts(COMMTIMEOUTS& timeouts) override;
    int SetCommTimeouts(COMMTIMEOUTS& timeouts) override;
    int GetPortType() override;
    bool CloseComm() override;
    bool OpenComm() override;
    bool OpenComm(CString user, CString password);
    bool IsOpen() override;
    int ResetWake() override;
    bool GetChar(wchar_t* c) override;
    bool GetChar(unsigned char* c) override;
    int GetStr(wchar_t* buf, int n) override;
    int GetStr(unsigned char* buf, int n) override;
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
    int SetCommMask(ULONG mask) override;
    int GetCommMask(ULONG* mask) override;
    int EscapeCommFunction(ULONG func) override;
    int SetCommBreak() override;
    int ClearCommBreak() override;
    int GetCommModemStatus(ULONG* status) override;
    int WaitCommEvent(ULONG* events) override;
    // A ComPacket field: the frame is sent as it is; no answer is awaited.
    bool Write(TBXPPacket& packet) override;
    using CGenericPort::GetChar;
    using CGenericPort::GetStr;
    using CGenericPort::PutChar;
    using CGenericPort::Read;
    using CGenericPort::Write;

    // The last frame the remote program received on the port, waiting up to ms for one.
    bool Read(TBXPPacket& packet, ULONG ms) { return m_link.Read(packet, ms); }
    bool WriteAndWait(TBXPPacket& packet) { return m_link.WriteAndWait(packet); }
    bool Read(void* buf, ULONG n, ULONG* got, ULONG ms) { return m_link.Read(buf, n, got, ms); }
    bool Write(const void* buf, ULONG n) { return m_link.Write(buf, n); }
    bool WriteAndWait(const void* buf, ULONG n) { return m_link.WriteAndWait(buf, n); }
    bool WriteAndWait(const void* buf, ULONG n, ULONG ms) { return m_link.WriteAndWait(buf, n, ms); }
    bool PutStrAndWait(const char* text) { return m_link.PutStrAndWait(text); }
    bool PutStrAndWait(const wchar_t* text) { return m_link.PutStrAndWait(text); }
    bool PutStrAndWait(CString text) { return m_link.PutStrAndWait(text); }
    int WaitCommEvent(ULONG* events, ULONG ms) { return m_link.WaitCommEvent(events, ms); }
    bool KeyPressedTimeout(ULONG ms) { return m_link.KeyPressedTimeout(ms); }

    void SetCommPort(const wchar_t* port) { m_link.SetCommPort(port); }
    const wchar_t* GetCommPort() const { return m_link.GetCommPort(); }
    void SetHost(const wchar_t* host) { m_link.SetHost(host); }
    void SetBaudRate(ULONG baud) { m_link.SetBaudRate(baud); }
    void SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits,
                          int handshake) {
        m_link.SetConfiguration(baud, dataBits, parity, stopBits, handshake);
    }
    int GetCommTimeouts(COMMTIMEOUTS* timeouts) { return m_link.GetCommTimeouts(timeouts); }
    TSocketClient& GetClient() { return m_link.GetClient(); }
    bool GetPortList(TBXPData& reply, CString user, CString password) { return m_link.GetPortList(reply, user, password); }
    bool SetCapture(bool on) { return m_link.SetCapture(on); }
    bool Logout(bool flag) { return m_link.Logout(flag); }
    bool UnLockComm(bool flag) { return m_link.UnLockComm(flag); }
    bool LockComm(ULONG ms) { return m_link.LockComm(ms); }
    bool GetComOptions(int& options) { return m_link.GetComOptions(options); }
    bool SetComOptions(int value, int mask) { return m_link.SetComOptions(value, mask); }
    bool SetExtendedCommands(CString text) { return m_link.SetExtendedCommands(text); }
    bool RunCommand(CString command) { return m_link.RunCommand(command); }

    // The settings a port keeps, for comparing two ports.
    ULONG GetBaudRate() const { return m_link.m_baud; }
    int GetHandshake() const { return m_link.m_handshake; }
    const DCB& GetDcb() const { return m_link.m_dcb; }
    CString GetHost() const { return m_link.m_host; }

private:
    CSocketComm m_link;
};
