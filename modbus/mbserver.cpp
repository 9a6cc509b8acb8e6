/*
 * Runs Modbus slaves over serial ports and TCP. Each server holds its settings (written back in
 * the order they were added), a parser and the diagnostic counters, and its Start and Stop drive a
 * manual-reset stop event and a matching flag around the subclass's StartMessageProcessing and
 * StopMessageProcessing. A servlet loops on Recv, the server's Parse and Send until StopSignaled;
 * function 8 is answered here from the counters, every other function by the parser. The serial
 * servlet blocks on a worker thread in WaitCommEvent, reads one RTU or ASCII frame, and keeps only
 * frames for its device ID or for broadcast; after replying it may reopen the port in the protocol
 * the parser word names. Each TCP connection gets its own servlet, which reads an MBAP header and
 * body into a buffer that keeps any following bytes for the next request and answers with the
 * request's header carrying the reply's length.
 */
#include "modbus/mbserver.h"

#include <cstring>
#include <vector>

#include "base/net/lanmgr.h"
#include "base/services/report.h"
#include "modbus/mbselections.h"
#include "platform/kernel/sync.h"
#include "platform/net/net.h"
#include "platform/serial/serial.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

// The debug dumps of whole frames are built only when the report filter lets debug messages
// through.
bool DebugWanted() { return (Report.GetFilter() & REPORT_DEBUG) != 0; }

// The body of a TCP request may take this long per read once its header has come; a reply write
// gets kReplyWaitMs.
constexpr int kBodyWaitMs = 1000;
constexpr int kReplyWaitMs = 1000;

}  // namespace

// ---- TMBPropertyContainer ----

TMBPropertyContainer::TMBPropertyContainer() = default;
TMBPropertyContainer::~TMBPropertyContainer() = default;

// m_order keeps the insertion order that WriteSetup follows. Adding the same property twice writes
// it twice.
void TMBPropertyContainer::AddOrdered(TProperty& property, TProperty::EMetaType meta, TSelectionInfo* options) {
    AddProperty(property, meta, options);
    m_order.push_back(&property);
}

// Defaults: 19200 baud, no parity, RTU, 10 ms of RTS before data, device 1. The order of the
// AddOrdered calls is the order of the attributes in the setup file.
void TMBLineSettings::AddLineSettings(TMBPropertyContainer& owner, int port) {
    m_Port.Init(port, L"Port");
    m_BaudRate.Init(19200, L"BaudRate");
    m_Parity.Init(L"None", L"Parity");
    m_Protocol.Init(L"RTU", L"Protocol");
    m_WaitForDSR.Init(false, L"WaitForDSR");
    m_WaitForCTS.Init(false, L"WaitForCTS");
    m_RTSPreDataMS.Init(10, L"RTSPreDataMS");
    m_RTSPostDataMS.Init(0, L"RTSPostDataMS");
    m_RS485.Init(false, L"RS485");
    m_DeviceID.Init(1, L"DeviceID");
    owner.AddOrdered(m_Port);
    owner.AddOrdered(m_BaudRate, TProperty::metaDefault, &g_siBaudRates);
    owner.AddOrdered(m_Parity, TProperty::metaDefault, &g_siParities);
    owner.AddOrdered(m_Protocol, TProperty::metaDefault, &g_siProtocols);
    owner.AddOrdered(m_WaitForDSR, TProperty::metaYesNo);
    owner.AddOrdered(m_WaitForCTS, TProperty::metaYesNo);
    owner.AddOrdered(m_RTSPreDataMS);
    owner.AddOrdered(m_RTSPostDataMS);
    owner.AddOrdered(m_RS485, TProperty::metaYesNo);
    owner.AddOrdered(m_DeviceID);
}

// The changed flags are cleared before writing, so the properties count as saved once this tag is
// written.
bool TMBPropertyContainer::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<" + GetSetupTag());
    m_Properties.ClearSetupChanged();
    for (TProperty* p : m_order) xml.WriteProperty(p);
    xml.WriteEndTag(L"/>");
    return true;
}

// ---- TMBServer ----

TMBServer::TMBServer() : m_hStopEvent(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {}

TMBServer::~TMBServer() = default;

// Event and flag are reset before the servlets start, so a new thread does not see the previous
// stop. If starting fails, Stop cleans up, which leaves the state eStopped, not eStarting.
bool TMBServer::Start() {
    Report.Debug(L"%s: starting modbus server", GetName());
    m_state = eStarting;
    m_bStopSet = false;
    ResetEvent(m_hStopEvent.get());
    m_parser.SetLogStateID(GetName());
    if (StartMessageProcessing()) {
        m_state = eStarted;
        return true;
    }
    Stop();
    return false;
}

// The flag and event are set before StopMessageProcessing. The serial servlet's Stop clears the
// port mask and relies on a servlet that sets the mask again finding the stop already signalled.
bool TMBServer::Stop() {
    Report.Debug(L"%s: stopping modbus server", GetName());
    m_state = eStopping;
    m_bStopSet = true;
    SetEvent(m_hStopEvent.get());
    const bool ok = StopMessageProcessing();
    if (!ok) Report.Warning(L"%s: failed stopping modbus server", GetName());
    m_state = eStopped;
    return ok;
}

// Any value outside the four states gives "Internal Error".
CString TMBServer::GetShortStatus() const {
    switch (m_state.load()) {
    case eStopped: return L"Stopped";
    case eStarting: return L"Starting";
    case eStarted: return L"Started";
    case eStopping: return L"Stopping";
    default: return L"Internal Error";
    }
}

// The qualified call picks the base status even in a TCP server, so "Disabled" never appears here.
CString TMBServer::GetLongStatus() {
    CString text;
    text.Format(L"%s: %s", GetName(), TMBServer::GetShortStatus());
    return text;
}

bool TMBServer::StopSignaled(unsigned long ms) {
    // The look between two requests asks the flag, not the platform.
    if (ms == 0) return m_bStopSet.load(std::memory_order_acquire);
    // With a time, only the event is asked; it stays set until the next Start, because it is
    // manual reset.
    return WaitForSingleObject(m_hStopEvent.get(), ms) == WAIT_OBJECT_0;
}

bool TMBServer::Parse(const TMBPDU& request, TMBPDU& response) {
    // Function 8 never reaches the parser, so its counters are answered even where the parser does
    // not know the function.
    if (request.GetFunction() == 8) return Diagnostics(request, response);
    return m_parser.Parse(request, response);
}

void TMBServer::ClearCounters() {
    BusMsgCount = 0;
    BusCommErrorCount = 0;
    SlaveExceptionCount = 0;
    SlaveMsgCount = 0;
    BroadcastMsgCount = 0;
    SlaveNAKCount = 0;
    SlaveBusyCount = 0;
    CharOverrunCount = 0;
}

// The request PDU is function, sub-function (2 bytes) and data (2 bytes): 5 bytes. Sub-functions 0
// and 10 echo the request (10 after zeroing the counters). Sub-functions 11 to 18 return one
// counter.
bool TMBServer::Diagnostics(const TMBPDU& request, TMBPDU& response) {
    // The exception reply is function 8 with the top bit set (0x88) and exception code 1.
    auto refuse = [&] {
        response.Empty();
        response.AddUINT8(0x88);
        response.AddUINT8(0x01);
    };
    // A request of the wrong size is refused, yet true is returned, unlike an unknown sub-function
    // below.
    if (request.GetLength() != 5) {
        Report.Warning(L"%s: MB diagnostics rx pdu unexpected size.", GetName());
        refuse();
        return true;
    }
    const unsigned short sub = request.GetUINT16(1);
    if (sub == 0 || sub == 10) {
        if (sub == 10) ClearCounters();
        response = request;
        return true;
    }
    // Ordered so that sub-function 11 reads counters[0]: for example sub 13 gives counters[2],
    // SlaveExceptionCount.
    const std::atomic<int>* counters[] = {&BusMsgCount,       &BusCommErrorCount, &SlaveExceptionCount,
                                          &SlaveMsgCount,     &BroadcastMsgCount, &SlaveNAKCount,
                                          &SlaveBusyCount,    &CharOverrunCount};
    if (sub >= 11 && sub <= 18) {
        response.Empty();
        response.AddUINT8(8);
        response.AddUINT16(sub);
        // Only the low 16 bits go out: a count of 70000 reads as 4464.
        response.AddUINT16(static_cast<unsigned short>(counters[sub - 11]->load() & 0xFFFF));
        return true;
    }
    refuse();
    return false;
}

// ---- TMBServlet ----

TMBServlet::TMBServlet(TMBServer& server) : m_server(server) {}
TMBServlet::~TMBServlet() = default;

bool TMBServlet::StopSignaled(unsigned long ms) { return m_server.StopSignaled(ms); }

void TMBServlet::ProcessMessages() {
    // Recv failures just loop, so the stop is checked again before each new wait.
    while (!StopSignaled(0)) {
        TMBPDU request, response;
        if (!Recv(request)) continue;
        // The response is sent whatever Parse returns; each Send decides itself whether anything
        // goes out (a broadcast gets no serial reply).
        m_server.Parse(request, response);
        Send(response);
    }
}

// ---- TMBSerialServer ----

TMBSerialServer::TMBSerialServer(int port) : m_line(true) {
    // The line settings go in before anything else, so they open the server's setup tag.
    AddLineSettings(*this, port);
    m_parser.SetProtocolWord(true);
}

TMBSerialServer::~TMBSerialServer() {
    // Only a running server has a servlet, so a stopped one is destroyed without a second Stop.
    if (m_pServlet) Stop();
}

CString TMBSerialServer::GetName() {
    CString name;
    name.Format(L"COM%d:", m_Port.AsInteger());
    return name;
}

CString TMBSerialServer::GetDescrip() {
    CString text;
    text.Format(L"%s %d, %s, %s", GetName(), m_BaudRate.AsInteger(), m_Parity.AsCString(), m_Protocol.AsCString());
    return text;
}

CString TMBSerialServer::GetSetupTag() {
    CString tag;
    tag.Format(L"SerialServer%d", m_Port.AsInteger());
    return tag;
}

int TMBSerialServer::ProtocolCode() const { return m_Protocol.AsCString() == L"RTU" ? mbRTU : mbASCII; }

bool TMBSerialServer::OpenPort() {
    TMBSerialSettings s;
    s.baudRate = m_BaudRate.AsInteger();
    const CString parity = m_Parity.AsCString();
    // Any text other than "Even" or "Odd" means no parity.
    s.parity = parity == L"Even" ? 2 : parity == L"Odd" ? 1 : 0;
    s.protocol = ProtocolCode();
    s.waitForDSR = static_cast<bool>(m_WaitForDSR);
    s.waitForCTS = static_cast<bool>(m_WaitForCTS);
    s.rtsPreDataMS = m_RTSPreDataMS.AsInteger();
    s.rtsPostDataMS = m_RTSPostDataMS.AsInteger();
    s.rs485 = static_cast<bool>(m_RS485);
    // Recorded from the same settings the line is opened with, so it matches the open port.
    m_bRTSDriven = s.RTSDriven();
    return m_line.Open(GetName(), s);
}

bool TMBSerialServer::StartMessageProcessing() {
    if (!OpenPort()) {
        Report.Error(L"MODBUS %s: failed opening port.", GetName());
        return false;
    }
    // The parser word starts at the current protocol, so Send sees a change only after a request
    // writes another value.
    m_parser.SetParserWord(static_cast<unsigned short>(ProtocolCode()));
    m_pServlet = new TMBSerialServlet(*this);
    return m_pServlet->Start();
}

// The servlet stops first: its Stop clears the event mask of the still open port to wake the
// thread. Only then is the port closed and the servlet deleted. The result is true only when both
// succeed.
bool TMBSerialServer::StopMessageProcessing() {
    if (!m_pServlet) return true;
    const bool stopped = m_pServlet->Stop();
    const bool closed = m_line.Comm().CloseComm();
    delete m_pServlet;
    m_pServlet = nullptr;
    return stopped && closed;
}

bool TMBSerialServer::WaitCommEvent(unsigned long& eventMask) {
    DWORD mask = 0;
    // Without an overlapped structure the call blocks until an event in the mask occurs or the
    // mask is changed, which is how Stop wakes it.
    const bool ok = ::WaitCommEvent(m_line.Comm().GetHandle(), &mask, nullptr) != FALSE;
    eventMask = mask;
    return ok;
}

bool TMBSerialServer::WaitForEvent() {
    // Bytes already buffered need no event: a frame that came during the last reply is read at
    // once.
    if (m_line.Comm().NumberBytesInputBuffer() > 0) return true;
    const CString name = GetName();
    const HANDLE h = m_line.Comm().GetHandle();
    if (!SetCommMask(h, EV_RXCHAR | EV_ERR)) {
        Report.Warning(L"%s: Error: SetCommMask() failed.", name);
        return false;
    }
    // A stop that cleared the mask before it was set again above must not be lost.
    if (StopSignaled(0)) return false;
    // Nor a request that came between the look at the buffer and the mask: setting the mask
    // forgets the events before it, and the master would wait for an answer that never comes.
    if (m_line.Comm().NumberBytesInputBuffer() > 0) return true;
    Report.Debug(L"%s: Waiting for an event.", name);
    unsigned long event = 0;
    if (!WaitCommEvent(event)) {
        Report.Warning(L"%s: Error: WaitCommEvent() returned false.", name);
        return false;
    }
    Report.Debug(L"%s: event received...", name);
    // A line error counts as a bus communication error. Overruns of the receiver or of its buffer
    // also count as character overruns. ClearCommError lets the port receive again.
    if (event & EV_ERR) {
        ++BusCommErrorCount;
        Report.Debug(L"\t...EV_ERR");
        DWORD errors = 0;
        COMSTAT stat{};
        ClearCommError(h, &errors, &stat);
        if (errors & CE_OVERRUN) {
            ++CharOverrunCount;
            Report.Debug(L"\t...EV_ERR - CE_OVERRUN");
        }
        if (errors & CE_RXOVER) {
            ++CharOverrunCount;
            Report.Debug(L"\t...EV_ERR - CE_RX_OVER");
        }
        if (errors & CE_BREAK) Report.Debug(L"\t...EV_ERR - CE_BREAK");
        if (errors & CE_FRAME) Report.Debug(L"\t...EV_ERR - CE_FRAME");
        if (errors & 0x0400) Report.Debug(L"\t...EV_ERR - CE_IOE");
        if (errors & 0x8000) Report.Debug(L"\t...EV_ERR - CE_MODE");
        if (errors & CE_RXPARITY) Report.Debug(L"\t...EV_ERR - CE_RXPARITY");
        if (errors & 0x0100) Report.Debug(L"\t...EV_ERR - CE_TXFULL");
    }
    if (event & EV_RXCHAR) {
        Report.Debug(L"\t...EV_RXCHAR");
        return true;
    }
    // An error with no character, or a wake-up by the cleared mask, returns false, and the servlet
    // counts a bus error.
    return false;
}

bool TMBSerialServer::SwitchProtocol(unsigned short word) {
    // The port closes first, so nothing is received while the protocol property changes. SaveAsync
    // keeps the new protocol for the next start.
    ClosePort();
    // The word indexes the protocol selection list: 0 RTU, 1 ASCII, as ProtocolCode counts them.
    const CString protocol = g_siProtocols.GetAt(word);
    m_Protocol = protocol;
    if (m_pProtocolMirror) *m_pProtocolMirror = protocol;
    Report.Status(L"%s: changed protocol to %s", GetName(), protocol);
    Setup.SaveAsync();
    if (OpenPort()) return true;
    Report.Warning(L"%s: failed to reopen port.", GetName());
    return false;
}

// ---- TMBSerialServlet ----

TMBSerialServlet::TMBSerialServlet(TMBSerialServer& server) : TMBServlet(server), m_serial(server) {}

TMBSerialServlet::~TMBSerialServlet() = default;

DWORD TMBSerialServlet::ThreadMain(void* param) {
    auto* self = static_cast<TMBSerialServlet*>(param);
    if (!self) {
        Report.Error(L"Invalid arg spawning modbus servlet.");
        return 0;
    }
    Report.Debug(L"%s modbus servlet starting.", self->GetName());
    self->ProcessMessages();
    Report.Debug(L"%s modbus servlet stopping.", self->GetName());
    return 0;
}

bool TMBSerialServlet::Start() {
    // A thread that is still running is kept: a second Start creates no second thread.
    if (m_hThread && WaitForSingleObject(m_hThread.get(), 0) == WAIT_TIMEOUT) return true;
    m_hThread.reset(StartWorkerThread(&TMBSerialServlet::ThreadMain, this, THREAD_PRIORITY_NORMAL));
    return static_cast<bool>(m_hThread);
}

bool TMBSerialServlet::Stop() {
    // The server's stop event is set before this: clearing the mask ends a pending wait for a
    // port event, and a servlet that sets the mask afterwards sees the stop event.
    if (!m_hThread || !SetCommMask(m_serial.m_line.Comm().GetHandle(), 0)) {
        Report.Warning(L"%s: Failed stopping modbus servlet.", GetName());
        return false;
    }
    // Waits with no limit, so it returns only after ProcessMessages has left its loop.
    const bool ended = WaitForSingleObject(m_hThread.get(), INFINITE) == WAIT_OBJECT_0;
    m_hThread.reset();
    return ended;
}

bool TMBSerialServlet::RecvRTU() { return m_serial.m_line.RecvRTU(m_adu, GetName()); }

bool TMBSerialServlet::RecvASCII() { return m_serial.m_line.RecvASCII(m_adu, GetName()); }

// The ADU is emptied first because the line's receive calls expect an empty one on entry.
bool TMBSerialServlet::Recv(TMBPDU& request) {
    m_adu.Empty();
    bool received = false;
    if (m_serial.WaitForEvent()) {
        const bool ascii = m_serial.ProtocolCode() == mbASCII;
        received = ascii ? RecvASCII() : RecvRTU();
        if (DebugWanted()) Report.Debug(L"%s: read: %s", GetName(), m_adu.DebugDump());
        // An ASCII frame is brought to RTU form, so the same stripping of address and check below
        // serves both protocols.
        if (received && ascii) m_adu.ConvertToRTU();
    }
    if (!received) {
        // A failed wait or a bad frame counts as a bus communication error.
        ++m_server.BusCommErrorCount;
        return false;
    }
    ++m_server.BusMsgCount;
    const unsigned char address = m_adu.GetAddress();
    // Frames for other devices count as communication errors and get no reply. Address 0 is taken
    // as broadcast.
    if (address != static_cast<unsigned char>(m_serial.m_DeviceID.AsInteger()) && address != 0) {
        ++m_server.BusCommErrorCount;
        return false;
    }
    ++m_server.SlaveMsgCount;
    if (address == 0) ++m_server.BroadcastMsgCount;
    request.Empty();
    // Drops the address byte and the two CRC bytes: an 8-byte RTU request gives a 5-byte PDU.
    request.AddData(m_adu.Bytes() + 1, m_adu.GetLength() - 3);
    return true;
}

bool TMBSerialServlet::Send(const TMBPDU& response) {
    if (response.GetFunction() & 0x80) ++m_server.SlaveExceptionCount;
    bool sent = true;
    // m_adu still holds the request: a broadcast (address 0) is never answered. The reply carries
    // the configured device ID.
    if (m_adu.GetAddress() != 0) {
        TMBSerialADU reply(static_cast<unsigned char>(m_serial.m_DeviceID.AsInteger()));
        reply.AddData(response.Bytes(), response.GetLength());
        reply.AddCRC();
        if (m_serial.ProtocolCode() == mbASCII) reply.ConvertToASCII();
        sent = m_serial.m_line.Transmit(reply, GetName(), L"wrote");
    }
    // The reply to a write of register 1009 has gone out in the old protocol.
    const unsigned short word = m_serial.m_parser.GetParserWord();
    // The switch comes after Transmit, so the reply leaves in the protocol the request came in.
    // Only the words 0 and 1 switch.
    if (word <= 1 && word != m_serial.ProtocolCode()) return m_serial.SwitchProtocol(word) && sent;
    return sent;
}

// ---- TMBTcpServer ----

int TMBTcpServer::m_iActiveCount = 0;
HANDLE TMBTcpServer::m_hLan = INVALID_HANDLE_VALUE;

// The first TCP server alive creates the shared LAN handle; the count is changed only under the
// lock.
TMBTcpServer::TMBTcpServer() : TSocketServer(TCPSocket, nullptr), m_pSem(new TSemaphore(L"TcpServerSem")) {
    m_Port.Init(502, L"Port");
    m_Enable.Init(false, L"Enable");
    m_EnableLAN.Init(true, L"EnableLAN");
    AddOrdered(m_Port);
    AddOrdered(m_Enable, TProperty::metaYesNo);
    AddOrdered(m_EnableLAN, TProperty::metaYesNo);
    // A reply's MBAP length counts the unit and the PDU in 16 bits.
    m_parser.SetReplyLimit(TMBTransfer::kMaxTcpPdu);
    m_pSem->Lock(INFINITE);
    if (m_iActiveCount++ == 0) m_hLan = LanMgr.CreateHandle(L"Modbus slave(s)");
    m_pSem->Unlock();
}

TMBTcpServer::~TMBTcpServer() {
    // Connection threads call this object's ServerThread: they end before it goes.
    StopServer();
    m_pSem->Lock(INFINITE);
    if (m_bLanOn) LanMgr.TurnLanOff(m_hLan);
    if (--m_iActiveCount == 0) {
        LanMgr.CloseHandle(m_hLan);
        m_hLan = INVALID_HANDLE_VALUE;
    }
    m_pSem->Unlock();
    delete m_pSem;
}

bool TMBTcpServer::InitSetup() {
    m_Port = 502;
    m_Enable = false;
    m_EnableLAN = true;
    return true;
}

CString TMBTcpServer::GetName() {
    CString name;
    name.Format(L"IPPort:%d", GetPort());
    return name;
}

CString TMBTcpServer::GetShortStatus() {
    if (!static_cast<bool>(m_Enable)) return L"Disabled";
    return TMBServer::GetShortStatus();
}

bool TMBTcpServer::Start() {
    // A disabled server neither starts nor stops and reports success, so its callers see no
    // failure.
    if (!static_cast<bool>(m_Enable)) return true;
    return TMBServer::Start();
}

bool TMBTcpServer::Stop() {
    if (!static_cast<bool>(m_Enable)) return true;
    return TMBServer::Stop();
}

bool TMBTcpServer::StartMessageProcessing() {
    // The LAN is turned on only once per server; m_bLanOn remembers it for the turn-off in Stop
    // and in the destructor.
    if (static_cast<bool>(m_EnableLAN) && !m_bLanOn) m_bLanOn = LanMgr.TurnLanOn(m_hLan);
    if (StartServer(m_Port.AsInteger()) != 0) {
        Report.Warning(L"%s: Failed starting tcp server", GetName());
        return false;
    }
    return true;
}

bool TMBTcpServer::StopMessageProcessing() {
    const int r = StopServer();
    // The LAN is turned off even when stopping the server failed.
    if (m_bLanOn) {
        LanMgr.TurnLanOff(m_hLan);
        m_bLanOn = false;
    }
    if (r != 0) {
        Report.Warning(L"%s: Failed stopping tcp server", GetName());
        return false;
    }
    return true;
}

TServerThread* TMBTcpServer::CreateServerThread(SOCKET socket) {
    // The servlet's thread is started here; it reaches Serve through ServerThread.
    auto* servlet = new TMBTcpServlet(*this, socket);
    PrepareToRun(servlet);
    servlet->Run();
    return servlet;
}

void TMBTcpServer::ServerThread(TServerThread* thread, TSocket&) {
    // Only TMBTcpServlet threads are served; any other thread type returns at once.
    if (auto* servlet = dynamic_cast<TMBTcpServlet*>(thread)) servlet->Serve();
}

// ---- TMBTcpServlet ----

std::atomic<int> TMBTcpServlet::id{0};

TMBTcpServlet::TMBTcpServlet(TMBTcpServer& server, SOCKET socket)
    : TMBServlet(server), TServerThread(server, socket, 0), m_instance(id++), m_tcp(server) {}

TMBTcpServlet::~TMBTcpServlet() {
    // The connection's thread uses this object's members to its end: it ends first.
    TServerThread::Stop();
}

CString TMBTcpServlet::GetName() {
    CString name;
    name.Format(L"%s-%d", m_tcp.GetName(), m_instance);
    return name;
}

// Every failed read or write leaves the socket aborted: a closed connection shows as no socket,
// without asking the platform once per request.
bool TMBTcpServlet::StopSignaled(unsigned long ms) {
    return m_server.StopSignaled(ms) || m_Socket.GetSocket() == INVALID_SOCKET;
}

void TMBTcpServlet::Serve() {
    CString ip;
    int port = 0;
    if (!m_Socket.GetSockName(ip, port)) {
        ip = L"Unknown";
        port = 0;
    }
    int on = 1, off = 0;
    winsock::setsockopt(m_Socket.GetSocket(), WS_SOL_SOCKET, WS_SO_KEEPALIVE, reinterpret_cast<char*>(&on), sizeof on);
    winsock::setsockopt(m_Socket.GetSocket(), WS_IPPROTO_TCP, WS_TCP_NODELAY, reinterpret_cast<char*>(&off),
                        sizeof off);
    // Cached once, so Recv and Send log the same name without formatting it for each request.
    m_name = GetName();
    Report.Debug(L"%s: serving %s:%d.", m_name, ip, port);
    ProcessMessages();
    Report.Debug(L"%s: no longer serving %s:%d.", m_name, ip, port);
}

// An aborted socket reads as INVALID_SOCKET, which ends ProcessMessages through StopSignaled.
void TMBTcpServlet::CloseAfterFailure() {
    if (m_Socket.Closed()) {
        Report.Debug(L"%s: detected closed socket.", m_name);
    } else {
        Report.Debug(L"%s: closing socket", m_name);
        m_Socket.Abort();
    }
}

// Reads into the free room after what is held, so one read may take more than wanted; the surplus
// stays in m_in. A return below 1 (timeout, failure, close) gives false.
bool TMBTcpServlet::Fill(int want, int ms) {
    while (m_have < want) {
        const int n = m_Socket.ReadSome(m_in + m_have, static_cast<int>(sizeof m_in) - m_have, ms);
        if (n < 1) return false;
        m_have += n;
    }
    return true;
}

bool TMBTcpServlet::Recv(TMBPDU& request) {
    const CString& name = m_name;
    Report.Debug(L"%s: in Recv()", name);
    // What has come is taken whole: a request, often with its body, and what follows it stays
    // for the next. The header waits without limit (the server's stop aborts the socket), each
    // piece of the body for a while.
    if (!Fill(TMBTcpADU::kHeaderSize, 0)) {
        Report.Debug(L"%s: read MBAP failed", name);
        CloseAfterFailure();
        return false;
    }
    m_adu.Empty();
    m_adu.AddData(m_in, TMBTcpADU::kHeaderSize);
    // Only protocol 0 is accepted; anything else drops the connection.
    if (m_adu.GetProtocol() != 0) {
        Report.Debug(L"%s: in MBAP protocol non-zero", name);
        CloseAfterFailure();
        return false;
    }
    // Counted from the header, before the body is checked, so a broadcast whose body fails still
    // counts.
    if (m_adu.GetUnitID() == 0) ++m_server.BroadcastMsgCount;
    const int length = m_adu.GetMBAPLength();
    // The MBAP length includes the unit byte already in the header: a length of 6 gives a whole
    // request of header plus 5 PDU bytes.
    const int whole = TMBTcpADU::kHeaderSize + length - 1;
    // BodyFits comes first, so want never exceeds half of m_in and Fill always has room for it.
    if (!BodyFits(length) || !Fill(whole, kBodyWaitMs)) {
        Report.Debug(L"%s: read body failed", name);
        CloseAfterFailure();
        return false;
    }
    ++m_server.BusMsgCount;
    ++m_server.SlaveMsgCount;
    const char* body = m_in + TMBTcpADU::kHeaderSize;
    m_adu.AddData(body, length - 1);
    request.Empty();
    request.AddData(body, length - 1);
    // Leftover bytes of the next request move to the front, so the next Fill starts from them.
    m_have -= whole;
    if (m_have > 0) std::memmove(m_in, m_in + whole, static_cast<size_t>(m_have));
    if (DebugWanted()) Report.Debug(L"%s: read: %s", name, m_adu.DebugDump());
    Report.Debug(L"%s: exiting Recv()", name);
    return true;
}

bool TMBTcpServlet::Send(const TMBPDU& response) {
    const CString& name = m_name;
    Report.Debug(L"%s: in Send()", name);
    if (response.GetFunction() & 0x80) ++m_server.SlaveExceptionCount;
    // The request's header with the reply's length, then the reply, in one write.
    const int pdu = response.GetLength();
    // A reply of the size a serial line carries fits on the stack; a longer one (the log's
    // records) gets room of its own.
    char small[TMBTcpADU::kHeaderSize + 253];
    std::vector<char> large;
    char* out = small;
    // Replies up to 253 bytes use the stack buffer; a 300-byte PDU gets a vector of header plus
    // 300.
    if (pdu > 253) {
        large.resize(static_cast<size_t>(TMBTcpADU::kHeaderSize + pdu));
        out = large.data();
    }
    // The length counts the unit byte plus the PDU: a 5-byte reply gives 6.
    const unsigned short mbap = static_cast<unsigned short>(pdu + 1);
    const unsigned short trans = m_adu.GetTransID(), protocol = m_adu.GetProtocol();
    // The transaction ID and protocol are echoed from the request, each in big-endian order, as
    // the header requires.
    out[0] = static_cast<char>(trans >> 8);
    out[1] = static_cast<char>(trans & 0xFF);
    out[2] = static_cast<char>(protocol >> 8);
    out[3] = static_cast<char>(protocol & 0xFF);
    out[4] = static_cast<char>(mbap >> 8);
    out[5] = static_cast<char>(mbap & 0xFF);
    out[6] = static_cast<char>(m_adu.GetUnitID());
    if (pdu > 0) std::memcpy(out + TMBTcpADU::kHeaderSize, response.Bytes(), static_cast<size_t>(pdu));
    const int total = TMBTcpADU::kHeaderSize + pdu;
    // Anything short of the whole ADU is a failure. Aborting the socket then ends the connection's
    // loop through StopSignaled.
    if (m_Socket.Write(out, total, kReplyWaitMs) != total) {
        Report.Debug(L"%s: write TcpADU failed", name);
        Report.Warning(L"Modbus: failed sending reply over %s", name);
        ++m_server.BusCommErrorCount;
        if (!m_Socket.Closed()) {
            Report.Debug(L"%s: closing socket", name);
            m_Socket.Abort();
        }
        return false;
    }
    if (DebugWanted()) {
        TMBTcpADU reply;
        reply.AddData(out, total);
        Report.Debug(L"%s: wrote: %s", name, reply.DebugDump());
    }
    Report.Debug(L"%s: exiting Send().", name);
    return true;
}
