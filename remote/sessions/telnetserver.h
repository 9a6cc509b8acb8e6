// The telnet servers on ports 23, 24 and 1023: each accepted connection becomes a port session
// in one of the telnet slots (20 to 51) and runs the session loop on the connection's thread.
#pragma once
#include <mutex>
#include <set>

#include "base/net/socketserver.h"

class TRemoteSession;

class TTelnetServer : public TSocketServer {
public:
    static constexpr int FIRST_SLOT = 20;
    static constexpr int LAST_SLOT = 51;

    TTelnetServer() : TSocketServer(TCPSocket) {}
    // Tells its sessions to stop, then stops listening and waits for the connections to end.
    ~TTelnetServer() override;

    void ServerThread(TServerThread* thread, TSocket& socket) override;

private:
    std::mutex m_Lock;
    std::set<TRemoteSession*> m_Running;
    bool m_bEnding = false;
};

// The text a connection gets when every telnet slot is taken (the product family's name in it).
const char* TelnetRefusalText();
