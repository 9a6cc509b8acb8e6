// CSocketComm: a serial port that the remote communications program owns, used as if it were a
// local serial line. It connects to that program's service port (REMOTE_PORT, "localhost" by
// default), opens the port by its number, and exchanges the port's data, frames, modem status
// and control with it as BXP fields over one TCP connection. Its operations carry the names
// of the serial device's; it is no CGenericPort (CRemotePort is that form).
//
// One read lock serialises everything that reads from the connection, so an answer is never
// taken by another reader; data and status that arrive meanwhile are kept for their readers.
// Sends that expect no answer take no lock.
#pragma once
#include <mutex>

#include "utils_api.h"
#include "base/values/bxpdata.h"
#include "base/values/bxppacket.h"
#include "base/values/data.h"
#include "base/net/socketserver.h"
#include "platform/serial/serial.h"
#include "platform/text/strings.h"

class CRemotePort;

class UTILS_API CSocketComm {
public:
    CSocketComm();
    explicit CSocketComm(const wchar_t* port);
    ~CSocketComm();
    CSocketComm(const CSocketComm&) = delete;
    // Copies the port name, line settings and time-outs.
    CSocketComm& operator=(const CSocketComm& other);

    // ---- settings, kept here and not sent ----
    void SetCommPort(const wchar_t* port);
    const wchar_t* GetCommPort() const { return m_port; }
    void SetHost(const wchar_t* host) { m_host = host; }
    void SetBaudRate(ULONG baud) { m_baud = baud; }
    void SetConfiguration(ULONG baud, unsigned char dataBits, unsigned char parity, unsigned char stopBits, int handshake);
    void SetTimeouts(COMMTIMEOUTS& timeouts) { m_timeouts = timeouts; }
    int SetCommTimeouts(COMMTIMEOUTS* timeouts);
    int GetCommTimeouts(COMMTIMEOUTS* timeouts);
    int SetCommState(DCB* dcb);
    int GetCommState(DCB* dcb);
    TSocketClient& GetClient() { return m_socket; }
    // The remote port's number from the name: "COM3:" 3, "COM12:" 12.
    int GetPortNumber() const;

    // ---- connection ----
    bool IsOpen();
    // Connects, logs in when a user is given, opens the port and switches capture on.
    bool OpenComm(CString user = CString(), CString password = CString());
    // False when already closed.
    bool CloseComm();
    // The remote program's port list on a connection of its own; the object is left closed.
    bool GetPortList(TBXPData& reply, CString user, CString password);
    bool Logout(bool flag);
    bool SetCapture(bool on);
    bool UnLockComm(bool flag);
    bool SetComOptions(int value, int mask);
    bool SetExtendedCommands(CString commands);
    bool RunCommand(CString command);
    void EscapeCommFunction(ULONG function);
    // Tries ComLock every 100 ms until it is acknowledged or ms has passed.
    bool LockComm(ULONG ms);
    bool GetCommModemStatus(ULONG* status);
    bool GetComOptions(int& options);

    // ---- data ----
    bool Read(void* buf, ULONG n, ULONG* got, ULONG ms);
    bool Read(TBXPPacket& packet, ULONG ms);
    bool Write(const void* buf, ULONG n);
    bool WriteAndWait(const void* buf, ULONG n);
    bool WriteAndWait(const void* buf, ULONG n, ULONG ms);
    bool Write(TBXPPacket& packet);
    bool WriteAndWait(TBXPPacket& packet);
    bool GetChar(unsigned char* c);
    bool GetChar(char* c) { return GetChar(reinterpret_cast<unsigned char*>(c)); }
    bool GetChar(wchar_t* c);
    int GetStr(unsigned char* buf, int n);
    int GetStr(char* buf, int n) { return GetStr(reinterpret_cast<unsigned char*>(buf), n); }
    int GetStr(wchar_t* buf, int n);
    int Get(void* buf, int n);
    bool Put(const void* buf, int n) { return Write(buf, n > 0 ? ULONG(n) : 0); }
    bool PutChar(unsigned char c) { return Write(&c, 1); }
    bool PutChar(char c) { return PutChar(static_cast<unsigned char>(c)); }
    bool PutChar(wchar_t c) { return PutChar(static_cast<unsigned char>(c & 0xFF)); }
    bool PutStr(const char* text);
    bool PutStr(const char* text, int n) { return Put(text, n); }
    bool PutStr(const unsigned char* text) { return PutStr(reinterpret_cast<const char*>(text)); }
    bool PutStr(const unsigned char* text, int n) { return Put(text, n); }
    bool PutStr(const wchar_t* text);
    bool PutStr(const wchar_t* text, int n);
    bool PutStr(CString text) { return PutStr(text.GetString(), text.GetLength()); }
    bool PutAndWait(const void* buf, int n) { return WriteAndWait(buf, n > 0 ? ULONG(n) : 0); }
    bool PutStrAndWait(const char* text);
    bool PutStrAndWait(const char* text, int n) { return PutAndWait(text, n); }
    bool PutStrAndWait(const unsigned char* text) { return PutStrAndWait(reinterpret_cast<const char*>(text)); }
    bool PutStrAndWait(const unsigned char* text, int n) { return PutAndWait(text, n); }
    bool PutStrAndWait(const wchar_t* text);
    bool PutStrAndWait(const wchar_t* text, int n);
    bool PutStrAndWait(CString text) { return PutStrAndWait(text.GetString(), text.GetLength()); }
    // An empty ComDataWait, acknowledged once the port's output is sent.
    bool WaitForTxEmpty() { return WriteAndWait(nullptr, 0); }
    bool WaitForTxEmpty(wchar_t c);
    int NumberBytesInputBuffer();
    bool KeyPressed();
    bool KeyPressedTimeout(ULONG ms);
    void FlushInput();

    // ---- events ----
    int SetCommMask(ULONG mask);
    int GetCommMask(ULONG* mask);
    // Waits up to ms for an event of the mask (any event with mask 0); 1 when one came.
    int WaitCommEvent(ULONG* events, ULONG ms);

protected:
    friend class CRemotePort;
    // Takes in one message; opcode is its first opcode, answered the opcode an Ack or Nak
    // answers (both 33 when none came).
    bool LowReadRaw(TBXPData& msg, DWORD start, ULONG ms, TProtoOpcode& opcode, int& answered);
    template <class Done>
    bool LowWaitFor(ULONG ms, Done done);
    bool LowWaitForAck(TProtoOpcode op, ULONG ms);
    bool LowWaitForOpcode(TProtoOpcode op, ULONG ms);
    bool LowWaitForData(ULONG ms);
    bool LowWaitForPacket(ULONG ms);
    bool SendAndWaitForAck(TBXPData& msg, ULONG ms);
    bool SendAndWaitForOpcode(TBXPData& msg, ULONG ms, TProtoOpcode op);
    bool Send(TBXPData& msg);
    bool Login(const CString& user, const CString& password, TBXPData* reply);
    // Takes in messages while at least 3 bytes wait (each wait up to ms) until data came.
    bool TakeInUntilData(ULONG ms);

    wchar_t m_port[8];
    ULONG m_baud;
    int m_handshake;
    unsigned char m_dataBits, m_parity, m_stopBits;
    COMMTIMEOUTS m_timeouts;
    DCB m_dcb;
    TSocketClient m_socket;
    std::recursive_mutex m_statusLock;
    std::recursive_mutex m_readLock;
    TData m_input;
    TBXPPacket m_lastPacket;
    DWORD m_status = 0;
    DWORD m_prevStatus = 0;
    bool m_capture = false;
    ULONG m_mask = 0;
    bool m_waiting = false;
    CString m_host;
    DWORD m_options = 0;
};
