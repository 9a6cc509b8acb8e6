#include "remote/service/serviceserver.h"

#include "platform/kernel/sync.h"
#include "remote/link/packetlink.h"
#include "remote/service/mainlink.h"
#include "remote/sessions/sessionmessages.h"
#include "remote/startup/identity.h"

TServiceConnection::TSocketSession::TSocketSession(TServiceConnection& owner)
    : TServiceSession(std::make_unique<TMainLink>()), m_Owner(owner) {}

bool TServiceConnection::TSocketSession::Send(TBXPData& message) {
    TBXPData wrapped = WrapMessage(message);
    bool written = false;
    {
        TCriticalLock hold(m_Owner.m_WriteLock);
        written = m_Owner.m_Socket.Write(wrapped, static_cast<int>(SEND_MS));
    }
    TracePacket(0, StationNameCopy(), L"LAN", static_cast<DWORD>(m_Owner.m_Socket.GetSocket()),
                written ? PACKET_OK : PACKET_TIMEOUT, message);
    return written;
}

bool TServiceConnection::TSocketSession::Receive(TBXPData& message, DWORD ms) {
    const bool read = m_Owner.m_Socket.Read(message, static_cast<int>(ms));
    TracePacket(0, L"LAN", StationNameCopy(), static_cast<DWORD>(m_Owner.m_Socket.GetSocket()),
                read ? PACKET_OK : PACKET_TIMEOUT, message);
    return read;
}

TServiceConnection::TServiceConnection(TSocketServer& server, SOCKET socket)
    : TServerThread(server, socket, 0), m_Session(*this) {}

TServiceConnection::~TServiceConnection() {
    m_Session.Stopping = true;  // a wait for the port reconfiguration gives up
    Stop();
}

void TServiceConnection::Serve() {
    HANDLE ready = m_Socket.GetDataReadyEventFlag();
    CString address;
    int port = 0;
    if (!m_Socket.GetConnectName(address, port)) address.Empty();
    m_Session.Start(m_Socket.IsConnectedLocal(), address);
    while (!m_Socket.Closed()) {
        const TServiceSession::EWake wake = m_Session.WaitForWork(ready, m_hStopEvent);
        if (wake == TServiceSession::EWake::Pushed) continue;
        if (wake != TServiceSession::EWake::Data) break;
        TBXPData message;
        if (!m_Session.Receive(message, 0)) break;
        m_Session.HandleMessage(message);
    }
    m_Session.CleanUp();
}

TServiceServer::TServiceServer() : TSocketServer(TCPSocket) {}

TServiceServer::~TServiceServer() { StopServer(); }

void TServiceServer::ServerThread(TServerThread* thread, TSocket&) {
    if (auto* connection = dynamic_cast<TServiceConnection*>(thread)) connection->Serve();
}

TServerThread* TServiceServer::CreateServerThread(SOCKET socket) {
    auto* connection = new TServiceConnection(*this, socket);
    PrepareToRun(connection);
    connection->Run();
    return connection;
}
