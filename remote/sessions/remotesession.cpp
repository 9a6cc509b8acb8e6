/*
 * Builds a session around an accepted telnet connection or a serial device, with its packet size
 * taken from the baud rate and its time-outs, retries and carrier mask from the port
 * specification. Reset ends a login in a fixed order: it narrows the main program's report lines,
 * sends the owed logout notice and hangs up. It then clears the login and shell state, bumping
 * LoginCount so the login's tunnels end, and finally drops the line. SendPacket and ReceivePacket
 * wrap the base link with a trace of each packet. SetStop and IsStopping tie the link's stop flag
 * to the inbox, the stop event and the port's event mask, and a telnet session whose connection
 * closed stops itself.
 */
#include "remote/sessions/remotesession.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/ports/serialport.h"
#include "base/ports/telnetport.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/net/net.h"
#include "remote/sessions/sessionmessages.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/debugout.h"
#include "remote/startup/identity.h"

std::atomic<int> TRemoteSession::DesiredBXPPacketSize{1024};
TLineHandler TRemoteSession::LineHandler;
TCaptureForwarder TRemoteSession::CaptureForwarder;
DWORD TRemoteSession::FailedLoginDelayMs = 1000;

namespace {

// The current folder a session starts in and returns to at each reset.
const wchar_t* const kHomeDir = L"\\Flash Disk";

// The telnet servers' local ports.
constexpr int kRawTelnetPort = 24;
constexpr int kNegotiatingTelnetPort = 1023;

}  // namespace

// Slow lines get 1024; faster ones get a tenth of the baud rate, capped at MAX_PACKET_SIZE
// (65457). 19200 gives 1920 and 115200 gives 11520, while 9601 gives 960, below the slow lines'
// size.
int TRemoteSession::PacketSizeFor(unsigned baud) {
    const int size = baud <= 9600 ? 1024 : static_cast<int>(std::min<unsigned>(baud / 10, MAX_PACKET_SIZE));
    return std::clamp(size, 1, MAX_PACKET_SIZE);
}

TRemoteSession::TRemoteSession(int slot, const CString& description, const CString& portName, unsigned baud,
                               const TPortSpec& kind, TSocket* socket)
    : PortName(portName),
      PortNumber(slot),
      BaudRate(baud),
      Description(description),
      IsModem(kind.IsModem),
      IsRadio(kind.IsRadio),
      IsDirect(kind.IsDirect),
      IsVoice(kind.IsVoice),
      IsRS485(kind.IsRS485),
      IsPacketPort(kind.IsPacketPort),
      HandshakeOn(kind.HandshakeOn),
      HandshakeOff(kind.HandshakeOff),
      DtrOn(kind.DtrOn),
      DtrOff(kind.DtrOff),
      Socket(socket),
      KeyDelayMs(static_cast<DWORD>(std::max(0, kind.KeyDelayMs))),
      CurrentDir(kHomeDir),
      CarrierMask(kind.IsModem || kind.IsRadio ? 128u : kind.IsRS485 ? 0u : 32u),
      ScreenEvent(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      StopEventHandle(CreateEvent(nullptr, FALSE, FALSE, nullptr)),
      m_nPacketSize(PacketSizeFor(baud)) {
    // Negative values of the specification become 0.
    ReplyTimeoutMs = static_cast<DWORD>(std::max(0, kind.ReplyTimeoutMs));
    Retries = kind.Retries;
    WaitTimeoutMs = static_cast<DWORD>(std::max(0, kind.WaitTimeoutMs));
    if (socket) {
        auto telnet = std::make_unique<CTelnetPort>(*socket);
        CString ip;
        int local = 0;
        socket->GetSockName(ip, local);
        // A listener on a telnet port or on that port plus StationPortOffset counts as the same
        // service; any other local port keeps the telnet port's defaults.
        auto at = [local](int port) { return local == port || local == port + StationPortOffset(); };
        if (at(kRawTelnetPort)) {
            // A plain byte stream: no negotiation, no doubling of 0xFF.
            telnet->SetRawMode();
            telnet->SetNegotiate(false);
        } else if (at(kNegotiatingTelnetPort)) {
            telnet->SetTelnetMode();
            telnet->SetNegotiate(false);
        }
        Port = std::move(telnet);
    } else {
        auto serial = std::make_unique<CSerialPort>(portName.GetString());
        serial->SetBaudRate(115200);
        serial->SetConfiguration(baud, 8, NOPARITY, ONESTOPBIT, 1);
        Port = std::move(serial);
    }
    // Each constructed session overwrites the shared value, so it holds the last one's size.
    DesiredBXPPacketSize = m_nPacketSize;
}

// Stops first so the loop and link end. A radio session is not reset, so it is not hung up and
// sends no logout notice. The main link and port close before the telnet connection.
TRemoteSession::~TRemoteSession() {
    Stop();
    if (!IsRadio && (LoggedIn || LoginPending)) Reset(false);
    MainLink.Close(false);
    Port.reset();
    if (Socket) Socket->Close(false);
}

void TRemoteSession::SendNotice(TBXPData& notice) { SendMainNotice(&MainLink, notice); }

// Sends only after a login was notified, then clears the notified fields so the notice goes once;
// Reset calls it under StateLock.
void TRemoteSession::SendLogoutNotice() {
    if (!LoginNotified) return;
    TBXPData notice;
    notice.Write(TProtoOpcode::Logout);
    notice.Write(NotifiedUser.GetString());
    notice.Write(NotifiedPeer.GetString());
    notice.Write(NotifiedFlag);
    SendNotice(notice);
    NotifiedUser.Empty();
    NotifiedPeer.Empty();
    NotifiedFlag = 0;
    LoginNotified = false;
}

void TRemoteSession::Reset(bool keepLine) {
    // 1. The main program sends report lines only for the filters left.
    if (ReportFilter.exchange(0) != 0) {
        TBXPData d;
        d.Write(TProtoOpcode::SetDebugFilter);
        d.Write(CombinedReportFilter());
        SendNotice(d);
    }
    // 2. The owed logout notice.
    {
        TCriticalLock hold(StateLock);
        SendLogoutNotice();
    }
    // 3. The hang-up.
    if (!keepLine) {
        TCriticalLock hold(PortWriteLock);
        HangUp();
    }
    // 4. The session's login and shell state.
    {
        TCriticalLock hold(StateLock);
        LoggedIn = LoginPending = ModemConnected = PacketTraffic = false;
        // The tunnels compare this against the count they started with.
        ++LoginCount;
        LoginAttempts = 0;
        IdleTimeoutMs = 0;
        UserName.Empty();
        InputLine.Empty();
        History.clear();
        HistoryCursor = -1;
        m_bRecallSaved = false;
        CurrentDir = kHomeDir;
        PromptOn = CommandInput = PacketDetect = PacketMode = true;
        DebugCommands = ClientMode = false;
        MachineMode = 0;
        ExtendedCommands.Empty();
        UserLevel = 0;
        UserRights = 0;
        PendingMessages.clear();
        MessagesPending = false;
        FrameBuffer.clear();
    }
    // 5. The line itself.
    if (!keepLine) {
        // A telnet connection is aborted; a serial line pauses 100 ms before its wake state is
        // reset.
        if (Socket)
            Socket->Abort();
        else
            Sleep(100);
        if (Port) Port->ResetWake();
    }
}

int TRemoteSession::SendPacket(TPacketRecord& record) {
    const int status = TPacketLink::SendPacket(record);
    TracePacket(PortNumber, record.Source, record.Destination, record.FlagSeq, status, record.Data);
    return status;
}

int TRemoteSession::ReceivePacket(TPacketRecord& record) {
    const int status = TPacketLink::ReceivePacket(record);
    if (status == PACKET_TIMEOUT) return status;
    // For a frame of n bytes, the CRC-16 is computed over bytes 2 to n-3 and stored low byte first
    // in the last two, so a 20-byte frame gets its CRC over bytes 2 to 17 in bytes 18 and 19. If
    // it still does not parse, the trace uses the record's fields.
    if (status == PACKET_BAD_CRC && m_LastFrame.GetLength() >= TBXPPacket::MinFrameSize) {
        // The trace names what the damaged frame says it holds: its bytes read as if whole.
        TData bytes(m_LastFrame(), m_LastFrame.GetLength());
        const int n = bytes.GetLength();
        const unsigned short crc = DoCRC16(bytes(2), n - 4);
        bytes()[n - 2] = static_cast<char>(crc & 0xFF);
        bytes()[n - 1] = static_cast<char>(crc >> 8);
        TBXPPacket whole;
        whole.Set(bytes);
        CString destination, source;
        unsigned int flagSeq = 0;
        TBXPData data;
        if (whole.Read(destination, source, flagSeq, data)) {
            TracePacket(PortNumber, source, destination, flagSeq, status, data);
            return status;
        }
    }
    TracePacket(PortNumber, record.Source, record.Destination, record.FlagSeq, status, record.Data);
    return status;
}

void TRemoteSession::SetStop(bool stop) {
    TPacketLink::SetStop(stop);
    // Stopping unlinks the inbox so no more packets queue for the loop, signals the stop event and
    // clears the port's event mask. Restarting restores EVENT_MASK before the stop event is reset.
    if (stop) {
        RemoveListener(&Inbox);
        SetEvent(StopEventHandle.get());
        if (Port) Port->SetCommMask(0);
    } else {
        if (Port) Port->SetCommMask(EVENT_MASK);
        ResetEvent(StopEventHandle.get());
    }
}

bool TRemoteSession::IsStopping() {
    // A telnet session whose connection closed after the port became ready stops itself here.
    if (Socket && Port && !Port->IsOpen() && PortReady) {
        SetStop(true);
        return true;
    }
    return TPacketLink::IsStopping() || g_appEnding;
}

void TRemoteSession::ClosePort() {
    if (Port) Port->CloseComm();
    PortOpen = false;
}

CString TRemoteSession::PeerAddress() const {
    if (!Socket) return CString();
    CString ip;
    int port = 0;
    // The connection's own record of the peer is used first; otherwise getpeername, read as IPv4.
    // Any failure gives an empty string.
    if (Socket->GetConnectName(ip, port)) return ip;
    sockaddr_in peer{};
    int len = sizeof peer;
    if (winsock::getpeername(Socket->GetSocket(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return CString();
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return CString(AnsiToWide(text).c_str());
}

CString TRemoteSession::PortText() const {
    // A description "COM2: modem" gives "COM2:"; without a colon the whole description is kept,
    // and a telnet session appends the peer's address.
    const int colon = Description.Find(L':');
    CString text = colon >= 0 ? Description.Left(colon + 1) : Description;
    if (Socket) text += PeerAddress();
    return text;
}

void TRemoteSession::Write(const char* bytes, int n) {
    // Nothing is written without a port or for n of 0 or less.
    if (Port && n > 0) Port->Put(bytes, n);
}

void TRemoteSession::Write(const CString& text) {
    // Sent as 8-bit ANSI text.
    const std::string bytes = text.ToAnsi();
    Write(bytes.data(), static_cast<int>(bytes.size()));
}

void TRemoteSession::ShowPrompt() {
    if (PromptOn && LoggedIn && MachineMode == 0) Write(CurrentDir + L">");
}
