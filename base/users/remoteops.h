// TRemoteOps: the remote-operations server. An outside program (a PC client) connects on
// GUI_PORT and stays connected; the station offers it operations of its own. LockClient hands a
// request to one connected client after the other until one accepts it (Ack); that connection is
// then reserved for the caller, who reads and writes its socket by the returned id until
// UnLockClient. The main program creates the server and publishes it in RemoteOps.
#pragma once
#include "utils_api.h"
#include "base/values/bxpdata.h"
#include "base/net/socketserver.h"

// The remote-operations port (shifted by the station's port offset, as every well-known port).
constexpr int GUI_PORT = 52732;

class UTILS_API TRemoteOps : public TSocketServer {
public:
    // Listens on GUI_PORT on every address; while the port is held, reports it and tries again
    // every second.
    TRemoteOps();
    ~TRemoteOps() override;

    // The id (socket handle) of the connection that accepted the request, which stays
    // reserved; 0xFFFFFFFF when none did.
    unsigned int LockClient(TBXPData& request);
    // Frees the reserved connection (and any that has closed meanwhile).
    void UnLockClient(unsigned int id);

    void ServerThread(TServerThread* thread, TSocket& socket) override;

private:
    std::atomic<bool> m_bStopping{false};
};

extern UTILS_API TRemoteOps* RemoteOps;
