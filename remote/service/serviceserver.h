// Remote's service port (REMOTE_PORT, 52733, TCP): PC software and the main program's own
// clients reach the station here. Every accepted connection runs on a thread of its own and
// speaks station-protocol messages without the serial frame (TServiceSession).
#pragma once
#include "base/net/socketserver.h"
#include "remote/service/servicesession.h"

class TServiceConnection : public TServerThread {
public:
    TServiceConnection(TSocketServer& server, SOCKET socket);
    ~TServiceConnection() override;

    // The connection's loop: until the peer closes, a read fails or the server stops.
    void Serve();

private:
    class TSocketSession : public TServiceSession {
    public:
        explicit TSocketSession(TServiceConnection& owner);
        bool Send(TBXPData& message) override;
        bool Receive(TBXPData& message, DWORD ms) override;

    private:
        TServiceConnection& m_Owner;
    };

    TCriticalSection m_WriteLock;  // one message at a time on the wire
    TSocketSession m_Session;
};

class TServiceServer : public TSocketServer {
public:
    TServiceServer();
    ~TServiceServer() override;
    void ServerThread(TServerThread* thread, TSocket& socket) override;

protected:
    TServerThread* CreateServerThread(SOCKET socket) override;
};
