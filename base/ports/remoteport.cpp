/*
 * Adapts the generic port to the remote link object m_link: nearly every port call forwards to the
 * link with the same arguments. The time-out record is kept twice, in the base's m_timeouts and in
 * the link. SetTimeouts writes both, while construction and assignment read the link's record back
 * into m_timeouts. Break control and the wake reset do nothing and answer 0, and a few calls
 * change an argument or the answer on the way.
 */
#include "base/ports/remoteport.h"

// A port built without a name is on "COM1:".
CRemotePort::CRemotePort() : CRemotePort(L"COM1:") {}

CRemotePort::CRemotePort(const wchar_t* port) : m_link(port) { m_link.GetCommTimeouts(&m_timeouts); }

// No part of the system copies a port: a copy takes the settings and begins closed, with its own
// connection.
CRemotePort::CRemotePort(const CRemotePort& other) : CGenericPort(), m_link(other.m_link.GetCommPort()) {
    m_link = other.m_link;
    m_link.m_dcb = other.m_link.m_dcb;
    m_link.m_host = other.m_link.m_host;
    m_link.GetCommTimeouts(&m_timeouts);
}

CRemotePort::~CRemotePort() = default;

CRemotePort& CRemotePort::operator=(const CRemotePort& other) {
    m_link = other.m_link;
    m_link.GetCommTimeouts(&m_timeouts);
    return *this;
}

void CRemotePort::SetTimeouts(COMMTIMEOUTS& timeouts) {
    CGenericPort::SetTimeouts(timeouts);
    m_link.SetTimeouts(timeouts);
}

int CRemotePort::SetCommTimeouts(COMMTIMEOUTS& timeouts) {
    SetTimeouts(timeouts);
    return 1;
}

int CRemotePort::GetPortType() { return PORT_TYPE_REMOTE; }
bool CRemotePort::CloseComm() { return m_link.CloseComm(); }
bool CRemotePort::OpenComm() { return m_link.OpenComm(); }
bool CRemotePort::OpenComm(CString user, CString password) { return m_link.OpenComm(user, password); }
bool CRemotePort::IsOpen() { return m_link.IsOpen(); }
int CRemotePort::ResetWake() { return 0; }
bool CRemotePort::GetChar(wchar_t* c) { return m_link.GetChar(c); }
bool CRemotePort::GetChar(unsigned char* c) { return m_link.GetChar(c); }
int CRemotePort::GetStr(wchar_t* buf, int n) { return m_link.GetStr(buf, n); }
int CRemotePort::GetStr(unsigned char* buf, int n) { return m_link.GetStr(buf, n); }

// Fewer than one byte reads nothing; otherwise the answer is the count the link reports read, 0
// when it reports none.
int CRemotePort::Get(void* buf, int n, ULONG ms) {
    if (n < 1) return 0;
    ULONG got = 0;
    m_link.Read(buf, ULONG(n), &got, ms);
    return static_cast<int>(got);
}

int CRemotePort::Get(void* buf, int n) { return m_link.Get(buf, n); }
bool CRemotePort::Put(const void* buf, int n) { return m_link.Put(buf, n); }
// The time-out is ignored: a timed write is the same as the untimed one.
bool CRemotePort::Put(const void* buf, int n, ULONG) { return m_link.Put(buf, n); }
bool CRemotePort::PutAndWait(const void* buf, int n) { return m_link.PutAndWait(buf, n); }

bool CRemotePort::PutAndWait(const void* buf, int n, ULONG ms) {
    // A negative count is sent as 0 bytes.
    return m_link.WriteAndWait(buf, n > 0 ? ULONG(n) : 0, ms);
}

bool CRemotePort::PutChar(wchar_t c) { return m_link.PutChar(c); }
bool CRemotePort::PutChar(unsigned char c) { return m_link.PutChar(c); }
bool CRemotePort::PutStr(CString text) { return m_link.PutStr(text); }
bool CRemotePort::PutStr(wchar_t* text, int n) { return m_link.PutStr(text, n); }
bool CRemotePort::PutStr(const unsigned char* text, int n) { return m_link.PutStr(text, n); }
int CRemotePort::NumberBytesInputBuffer() { return m_link.NumberBytesInputBuffer(); }
bool CRemotePort::KeyPressed() { return m_link.KeyPressed(); }
void CRemotePort::FlushInput() { m_link.FlushInput(); }

// Input is flushed first, so only a byte that arrives after the call ends the wait, which has no
// time limit; the event mask is cleared afterwards.
void CRemotePort::WaitOnRx() {
    FlushInput();
    SetCommMask(EV_RXCHAR);
    ULONG events = 0;
    m_link.WaitCommEvent(&events, INFINITE);
    SetCommMask(0);
}

void CRemotePort::WaitForTxEmpty(wchar_t c) { m_link.WaitForTxEmpty(c); }
void CRemotePort::WaitForTxEmpty() { m_link.WaitForTxEmpty(); }
int CRemotePort::SetCommState(DCB* dcb) { return m_link.SetCommState(dcb); }
int CRemotePort::GetCommState(DCB* dcb) { return m_link.GetCommState(dcb); }
int CRemotePort::SetCommMask(ULONG mask) { return m_link.SetCommMask(mask); }
int CRemotePort::GetCommMask(ULONG* mask) { return m_link.GetCommMask(mask); }

// The link's result is ignored: always TRUE.
int CRemotePort::EscapeCommFunction(ULONG func) {
    m_link.EscapeCommFunction(func);
    return TRUE;
}

int CRemotePort::SetCommBreak() { return 0; }
int CRemotePort::ClearCommBreak() { return 0; }
int CRemotePort::GetCommModemStatus(ULONG* status) { return m_link.GetCommModemStatus(status) ? 1 : 0; }
int CRemotePort::WaitCommEvent(ULONG* events) { return m_link.WaitCommEvent(events, INFINITE); }
// The untimed packet write goes to the link's own Write; the timed one stays the base's, which
// sends the frame through Put.
bool CRemotePort::Write(TBXPPacket& packet) { return m_link.Write(packet); }
