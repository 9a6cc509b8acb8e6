// Shared by the fuzz targets that feed a port from a peer: a listener on a free loopback port
// (made once, in LLVMFuzzerInitialize) and connected pairs from it.
#pragma once
#include <arpa/inet.h>

#include "base/net/socket.h"
#include "platform/net/net.h"

namespace fuzzloop {

inline SOCKET g_listener = INVALID_SOCKET;
inline int g_port = 0;

inline bool Listen() {
    g_listener = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (winsock::bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (winsock::listen(g_listener, 4) != 0) return false;
    int len = sizeof a;
    winsock::getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len);
    g_port = ntohs(a.sin_port);
    return true;
}

// A connected pair: the station's side moved into `into`, the peer's handle answered.
inline SOCKET Connect(TSocket& into) {
    TSocket client(INVALID_SOCKET);
    if (client.Connect(L"127.0.0.1", g_port, TCPSocket) != 0) return INVALID_SOCKET;
    SOCKET peer = winsock::accept(g_listener, nullptr, nullptr);
    into.SetSocket(client.SetSocket(INVALID_SOCKET));
    return peer;
}

}  // namespace fuzzloop
