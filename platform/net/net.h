// Sockets: TCP and UDP over IPv4, with the Winsock calls the system makes. Socket handles are
// platform handles; the well-known station ports are shifted by $ZAVO_PORT_OFFSET; options
// come in with the Windows numbers and are translated here.
#pragma once
#include <netdb.h>       // hostent, as Winsock lays it out
#include <netinet/in.h>  // sockaddr_in and in_addr: the same 16-byte layout as Winsock's
#include <sys/time.h>    // timeval

#include <string>

#include "platform_api.h"
#include "platform/kernel/types.h"

// ---- Windows option numbers (the host's own names stand for the host's numbers) ----
constexpr int WS_SOL_SOCKET = 0xFFFF;
constexpr int WS_SO_REUSEADDR = 0x0004;
constexpr int WS_SO_KEEPALIVE = 0x0008;
constexpr int WS_SO_BROADCAST = 0x0020;
constexpr int WS_SO_LINGER = 0x0080;
constexpr int WS_SO_SNDBUF = 0x1001;
constexpr int WS_SO_RCVBUF = 0x1002;
constexpr int WS_SO_SNDTIMEO = 0x1005;
constexpr int WS_SO_RCVTIMEO = 0x1006;
constexpr int WS_SO_ERROR = 0x1007;
constexpr int WS_SO_TYPE = 0x1008;
constexpr int WS_IPPROTO_TCP = 6;
constexpr int WS_TCP_NODELAY = 0x0001;

// Winsock's linger record: two 16-bit fields.
struct WSLINGER {
    uint16_t l_onoff;
    uint16_t l_linger;
};

// ioctlsocket commands.
constexpr long WS_FIONREAD = 0x4004667F;
constexpr long WS_FIONBIO = static_cast<long>(0x8004667EL);

// WSAEventSelect network events.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

// The platform's own flag for send and recv (no Winsock flag): this one call takes what can be
// done now and never waits, whatever the socket's mode; WSAEWOULDBLOCK when nothing could.
constexpr int WS_MSG_NOWAIT = 0x40000000;

// shutdown directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// ---- Port offset ----
// The offset from $ZAVO_PORT_OFFSET (1001–12800), or 0 when it is unset or out of range.
PLATFORM_API int StationPortOffset();
// The host port for a station port: 23, 24, 80, 502, 1023 and 52732–52735 shifted by the
// offset, every other port unchanged. Used by bind, connect and sendto.
PLATFORM_API int StationPort(int port);

// ---- Names and addresses ----
// A dotted address, "localhost" (127.0.0.1 without the resolver) or a host name resolved for
// IPv4 (the first address). 0, or WSAHOST_NOT_FOUND (11001) when it cannot be resolved.
PLATFORM_API int ResolveIPv4(const char* name, in_addr& address);
// The address as dotted text.
PLATFORM_API std::string IPv4Text(const in_addr& address);
// The station's own IPv4 address: the one pinned in the board configuration ([Network]
// Address), else the first non-loopback IPv4 interface address; false when there is none.
PLATFORM_API bool StationIPv4(in_addr& address);

// ---- Option translation ----
// A Windows option resolved for the host: level and name, and how the value travels.
struct PLATFORM_API HostSocketOption {
    enum Kind { Int, Linger, Millis } kind;
    int level;
    int name;
};
// False (and WSAENOPROTOOPT) for an option the platform does not know.
PLATFORM_API bool TranslateSocketOption(int level, int name, HostSocketOption& host);

// ---- The Winsock calls ----
// Results as Winsock gives them: a handle or INVALID_SOCKET, 0 or SOCKET_ERROR (-1), a count;
// the reason through WSAGetLastError (and GetLastError). A call blocked in one thread ends
// with WSAEINTR when another thread closes the socket. Socket handles never recur.
constexpr int WS_FD_SETSIZE = 64;
struct WSFDSET {
    UINT fd_count;
    SOCKET fd_array[WS_FD_SETSIZE];
};
inline void WsFdZero(WSFDSET& set) { set.fd_count = 0; }
inline void WsFdSet(SOCKET s, WSFDSET& set) {
    for (UINT i = 0; i < set.fd_count; ++i)
        if (set.fd_array[i] == s) return;
    if (set.fd_count < WS_FD_SETSIZE) set.fd_array[set.fd_count++] = s;
}
PLATFORM_API bool WsFdIsSet(SOCKET s, const WSFDSET& set);

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};

PLATFORM_API int WSAStartup(WORD version, WSADATA* data);
PLATFORM_API int WSACleanup();
// The number of WSAStartup calls not yet matched by WSACleanup.
PLATFORM_API int WSAStartupCount();

// Closes the socket's handle (CloseHandle does the same).
PLATFORM_API int closesocket(SOCKET s);

// Winsock events: manual-reset platform events that WSAEventSelect can bind to a socket. While
// bound, the event is signalled while its own state is set or while the socket is readable or
// closed by its peer (FD_READ, FD_ACCEPT, FD_CLOSE), so it can join any multi-object wait.
// Binding makes the socket non-blocking for the rest of its life; a mask of 0 or a null event
// unbinds it. Closing the socket unbinds it too.
inline HANDLE const WSA_INVALID_EVENT = nullptr;
PLATFORM_API HANDLE WSACreateEvent();
PLATFORM_API BOOL WSACloseEvent(HANDLE event);
PLATFORM_API BOOL WSASetEvent(HANDLE event);
PLATFORM_API BOOL WSAResetEvent(HANDLE event);
PLATFORM_API int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents);
// FIONREAD (bytes readable now; for a datagram socket the size of the next datagram) and
// FIONBIO (non-blocking on or off; off is refused while an event is bound, as on the original).
PLATFORM_API int ioctlsocket(SOCKET s, long cmd, ULONG* arg);

namespace winsock {
PLATFORM_API SOCKET socket(int af, int type, int protocol);
PLATFORM_API int bind(SOCKET s, const sockaddr* name, int namelen);
PLATFORM_API int listen(SOCKET s, int backlog);
PLATFORM_API SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
PLATFORM_API int connect(SOCKET s, const sockaddr* name, int namelen);
PLATFORM_API int send(SOCKET s, const char* buf, int len, int flags);
PLATFORM_API int recv(SOCKET s, char* buf, int len, int flags);
PLATFORM_API int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
PLATFORM_API int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
PLATFORM_API int shutdown(SOCKET s, int how);
// A null time-out waits without limit. The count of sockets ready; the sets keep only those.
PLATFORM_API int select(int nfds, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds, const timeval* timeout);
// select on one socket, to read or to write, for ms (INFINITE: no limit): 1 ready, 0 not.
PLATFORM_API int selectone(SOCKET s, bool write, DWORD ms);
// What a connected stream socket has to read, waiting up to ms (INFINITE: no limit) while
// nothing has come: the count, 0 when nothing came in time, or SOCKET_ERROR (WSAEDISCON: the
// peer has closed). waitFirst looks only after the wait, for an answer that can hardly be there.
PLATFORM_API int inputcount(SOCKET s, DWORD ms, bool waitFirst);
// recv on a connected stream socket that waits up to ms (INFINITE: no limit) while nothing has
// come: the count taken, 0 at the peer's end, or SOCKET_ERROR (WSAETIMEDOUT: nothing in time).
// waitFirst as above.
PLATFORM_API int recvwait(SOCKET s, char* buf, int len, DWORD ms, bool waitFirst);
// Windows option numbers (WS_…); anything else fails with WSAENOPROTOOPT.
PLATFORM_API int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
PLATFORM_API int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
PLATFORM_API int getsockname(SOCKET s, sockaddr* name, int* namelen);
PLATFORM_API int getpeername(SOCKET s, sockaddr* name, int* namelen);
// The station name pinned in the board configuration ([Network] HostName), else the host's.
PLATFORM_API int gethostname(char* name, int namelen);
// One IPv4 address for a name, in storage of the calling thread (valid until its next call). The
// station's own name (as gethostname gives it, in any case) answers the station's address
// (StationIPv4), never a loopback address the host may give its name; any other name is resolved
// as ResolveIPv4 does. Null with WSAHOST_NOT_FOUND when there is no address.
PLATFORM_API hostent* gethostbyname(const char* name);
}  // namespace winsock
