#include "base/net/socket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include "base/values/bxpdata.h"
#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"

namespace {

// The library's Winsock start-up reference: the library holds one reference from its load to
// its unload, and every socket object holds one, so Winsock stays started while any socket
// exists, also after the unload has begun. The record itself is never freed.
struct WinsockStartup {
    std::mutex lock;
    int32_t count = 1;
    bool shutdown = false;
    std::atomic<bool> cleanedUp{false};

    WinsockStartup() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }

    void Add() {
        if (cleanedUp) return;
        std::lock_guard<std::mutex> g(lock);
        if (!cleanedUp) ++count;
    }

    void Remove() {
        if (cleanedUp) return;
        {
            std::lock_guard<std::mutex> g(lock);
            if (cleanedUp) return;
            if (--count > 0 || !shutdown) return;
            cleanedUp = true;
        }
        WSACleanup();
    }

    void Unload() {
        {
            std::lock_guard<std::mutex> g(lock);
            shutdown = true;
        }
        Remove();
    }
};

WinsockStartup& Startup() {
    static WinsockStartup* s = new WinsockStartup;
    return *s;
}

struct LibraryReference {
    LibraryReference() { Startup(); }
    ~LibraryReference() { Startup().Unload(); }
} g_libraryReference __attribute__((init_priority(1400)));

}  // namespace

TSocket::TSocket(TSocketType type) : m_bUDP(type == UDPSocket) {
    Startup().Add();
    m_Socket = winsock::socket(AF_INET, m_bUDP ? SOCK_DGRAM : SOCK_STREAM, m_bUDP ? IPPROTO_UDP : IPPROTO_TCP);
}

TSocket::TSocket(SOCKET s) {
    Startup().Add();
    m_Socket = s;
}

TSocket::~TSocket() {
    SOCKET s = m_Socket.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
        if (const HANDLE ready = m_hDataReady.made()) WSAEventSelect(s, ready, 0);
        closesocket(s);
    }
    Startup().Remove();
}

bool TSocket::SelectOne(bool write, DWORD ms, int& result) {
    SOCKET s = m_Socket;
    if (s == INVALID_SOCKET) return false;
    result = winsock::selectone(s, write, ms);
    return result != SOCKET_ERROR;
}

int TSocket::WaitReadable(DWORD ms) {
    int ready = 0;
    if (!SelectOne(false, ms, ready)) {
        Abort();
        return -1;
    }
    return ready == 0 ? 0 : 1;
}

int TSocket::GetInputCount(DWORD ms) {
    if (m_Socket == INVALID_SOCKET) return -1;
    std::lock_guard<std::recursive_mutex> g(m_ReadLock);
    if (!m_bUDP) {
        // Nothing awaited: what has come (a new connection's request) is told without a wait.
        // After a write the answer has most likely not come yet, so the wait comes first.
        const int count = winsock::inputcount(m_Socket, ms, m_bAnswerDue.load(std::memory_order_relaxed));
        if (count >= 0) return count;
        Abort();  // the peer has closed, or the connection failed
        return -1;
    }
    for (;;) {
        if (const int ready = WaitReadable(ms); ready <= 0) return ready;
        ULONG count = 0;
        if (ioctlsocket(m_Socket, WS_FIONREAD, &count) != 0) {
            Abort();
            return -1;
        }
        if (count > 0) return static_cast<int>(std::min<ULONG>(count, 0x7FFFFFFF));
        // An empty datagram is no close: drop it and look again, so that a stray empty packet
        // cannot take a datagram server's socket down.
        char none;
        if (winsock::recv(m_Socket, &none, 1, 0) == SOCKET_ERROR) {
            Abort();
            return -1;
        }
        if (ms == 0) return 0;
    }
}

int TSocket::Read(char* buf, int n, int ms) {
    if (m_Socket == INVALID_SOCKET) return -1;
    std::lock_guard<std::recursive_mutex> g(m_ReadLock);
    return ReadLocked(buf, n, ms);
}

int TSocket::ReadSome(char* buf, int n, int msArg) {
    if (m_Socket == INVALID_SOCKET) return -1;
    std::lock_guard<std::recursive_mutex> g(m_ReadLock);
    if (m_bUDP) return ReadLocked(buf, n, msArg);
    DWORD ms = static_cast<DWORD>(msArg);
    if (ms == 0 && !m_bNotArmed) ms = INFINITE;
    if (n < 1) return 0;
    if (!m_bNotArmed) ResetEvent(m_hDataReady.made());
    // One call that waits while nothing has come (the answer to a write: the wait first); an
    // abort breaks it.
    const int r = ms == 0 ? winsock::recv(m_Socket, buf, n, 0)
                          : winsock::recvwait(m_Socket, buf, n, ms, m_bAnswerDue.exchange(false));
    if (r > 0) return r;
    if (ms != 0 && r == SOCKET_ERROR && WSAGetLastError() == WSAETIMEDOUT) return 0;
    // The peer has closed, or the connection failed.
    Abort();
    return -1;
}

int TSocket::ReadLocked(char* buf, int n, int msArg) {
    DWORD ms = static_cast<DWORD>(msArg);
    if (ms == 0 && !m_bNotArmed) ms = INFINITE;
    if (n < 1) return 0;
    int got = 0;
    // The answer to a write: the wait first.
    bool waitFirst = ms != 0 && !m_bUDP && m_bAnswerDue.exchange(false);
    for (;;) {
        int want = n - got;
        if (ms != 0) {
            if (!m_bUDP) {
                // What has come is taken at once; each call waits only while nothing has.
                if (!m_bNotArmed) ResetEvent(m_hDataReady.made());
                const int r = winsock::recvwait(m_Socket, buf + got, want, ms, waitFirst);
                waitFirst = false;
                if (r > 0) {
                    got += r;
                    if (got >= n) return got;
                    continue;
                }
                if (r == SOCKET_ERROR && WSAGetLastError() == WSAETIMEDOUT) return got;
                // The peer has closed, the connection failed, or it was aborted.
                Abort();
                return got > 0 ? got : -1;
            }
            int count = GetInputCount(ms);
            if (count == 0) return got;
            want = std::min(count, n - got);
        }
        if (want < 1) break;
        // Only an armed event tells of arrivals; an unarmed one is left as it is.
        if (!m_bNotArmed) ResetEvent(m_hDataReady.made());
        SOCKET s = m_Socket;
        int r;
        if (m_bUDP) {
            sockaddr_in from{};
            int len = sizeof from;
            r = winsock::recvfrom(s, buf + got, want, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (r >= 1) m_Peer = from;
        } else {
            r = winsock::recv(s, buf + got, want, 0);
        }
        if (r < 1) break;
        got += r;
        if (m_bUDP || got >= n) return got;
    }
    if (got > 0) return got;
    Abort();
    return -1;
}

bool TSocket::ReadyToWrite(DWORD ms) {
    if (m_Socket == INVALID_SOCKET) return false;
    const DWORD start = GetTickCount();
    do {
        int ready = 0;
        if (!SelectOne(true, 100, ready)) return false;
        if (ready > 0) return true;
    } while (ms == INFINITE || GetTickCount() - start < ms);
    return false;
}

int TSocket::Write(const char* buf, int n, int msArg) {
    if (m_Socket == INVALID_SOCKET) return -1;
    DWORD ms = static_cast<DWORD>(msArg);
    if (ms == 0 && !m_bNotArmed) ms = INFINITE;
    if (n < 0) n = 0;
    // The clock is read when the socket first fills up: most writes fit at once.
    DWORD start = 0;
    bool timing = false;
    // With a time-out each send takes what fits now; the wait for room comes only when the
    // socket is full.
    const int flags = ms != 0 ? WS_MSG_NOWAIT : 0;
    bool waited = false;
    int sent = 0;
    for (;;) {
        SOCKET s = m_Socket;
        int r = m_bUDP ? winsock::sendto(s, buf + sent, n - sent, flags, reinterpret_cast<const sockaddr*>(&m_Peer), sizeof m_Peer)
                       : winsock::send(s, buf + sent, n - sent, flags);
        if (r < 0) {
            // A socket that is full is no failure: wait for room.
            if (WSAGetLastError() == WSAEWOULDBLOCK && ms != 0) r = 0;
            else {
                Abort();
                return -1;
            }
        }
        sent += r;
        if (r > 0 && !m_bUDP) m_bAnswerDue.store(true, std::memory_order_relaxed);
        if (sent >= n || ms == 0) return sent;
        if (!timing) {
            start = GetTickCount();
            timing = true;
        }
        // Said to have room, yet full: a moment before the next look.
        if (r == 0 && waited) Sleep(1);
        DWORD remaining = ms;
        if (ms != INFINITE) {
            DWORD elapsed = GetTickCount() - start;
            if (elapsed >= ms) return sent;
            remaining = ms - elapsed;
        }
        if (!ReadyToWrite(remaining)) return sent;
        waited = true;
    }
}

int TSocket::Write(CString text, int ms) {
    std::string bytes = text.ToAnsi();
    return Write(bytes.data(), static_cast<int>(bytes.size()), ms);
}

bool TSocket::Write(TBXPData& msg, int ms) {
    TData data = msg.Get();
    const int n = data.GetLength();
    return Write(static_cast<const char*>(data), n, ms) == n;
}

bool TSocket::Read(TBXPData& msg, int ms) {
    msg.Clear();
    if (m_Socket == INVALID_SOCKET) return false;
    std::lock_guard<std::recursive_mutex> g(m_ReadLock);
    TData bytes;
    if (!m_bUDP) {
        unsigned char header[3];
        if (ReadLocked(reinterpret_cast<char*>(header), 3, ms) != 3) return false;
        const int length = header[1] | (header[2] << 8);
        const bool data = header[0] == static_cast<unsigned char>(TProtoOpcode::Data);
        const int at = data ? 0 : 3;
        bytes.SetLength(at + length);
        if (!data) std::memcpy(bytes(), header, 3);
        if (length > 0 && ReadLocked(bytes(at), length, ms) != length) return false;
    } else {
        int count = GetInputCount(static_cast<DWORD>(ms));
        if (count < 1) return false;
        bytes.SetLength(count);
        if (ReadLocked(bytes(), count, 0) != count) return false;
        if (static_cast<unsigned char>(bytes[0]) == static_cast<unsigned char>(TProtoOpcode::Data))
            bytes.Delete(0, std::min(3, count));
    }
    msg.Set(bytes);
    msg.Rewind();
    return true;
}

HANDLE TSocket::GetDataReadyEventFlag() {
    // Made before the socket is looked at, and an abort takes the socket before it looks for
    // the event: either the abort sets the event, or the binding finds no socket.
    const HANDLE ready = m_hDataReady.get();
    if (!ready) return nullptr;
    if (m_bNotArmed) {
        ResetEvent(ready);
        if (WSAEventSelect(m_Socket, ready, FD_READ | FD_CLOSE) == 0) m_bNotArmed = false;
        else SetEvent(ready);  // a waiter wakes and finds the socket's state
    }
    return ready;
}

bool TSocket::Closed() {
    if (m_Socket == INVALID_SOCKET) return true;
    std::unique_lock<std::recursive_mutex> g(m_ReadLock, std::try_to_lock);
    if (!g.owns_lock()) return false;  // a reader is busy: open
    return GetInputCount(0) < 0;
}

bool TSocket::IsConnectedLocal() {
    CString ip;
    int port;
    if (!GetConnectName(ip, port)) return false;
    return ip == GetLocalIPAddress() || ip == L"127.0.0.1";
}

int TSocket::Connect(const wchar_t* host, int port, TSocketType type) {
    if (m_Socket != INVALID_SOCKET) Close(false);
    m_bUDP = type == UDPSocket;
    m_hDataReady.Reset();
    m_bNotArmed = true;
    m_Socket = winsock::socket(AF_INET, m_bUDP ? SOCK_DGRAM : SOCK_STREAM, m_bUDP ? IPPROTO_UDP : IPPROTO_TCP);
    std::string name = WideToAnsi(host ? std::wstring_view(host) : std::wstring_view());
    in_addr address{};
    if (ResolveIPv4(name.c_str(), address) != 0) return WSAHOST_NOT_FOUND;
    if (address.s_addr == INADDR_BROADCAST) {
        int on = 1;
        winsock::setsockopt(m_Socket, WS_SOL_SOCKET, WS_SO_BROADCAST, reinterpret_cast<char*>(&on), sizeof on);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr = address;
    m_Peer = peer;
    int r = winsock::connect(m_Socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (r != 0) {
        closesocket(m_Socket.exchange(INVALID_SOCKET));
        return r;
    }
    return 0;
}

int TSocket::Close(bool graceful) {
    if (m_Socket == INVALID_SOCKET) return -1;
    std::lock_guard<std::recursive_mutex> g(m_ReadLock);
    // Open is a handle held: a peer that has closed meanwhile gets the close as well (asking
    // first would take a call of the host for every close).
    if (m_Socket != INVALID_SOCKET) {
        const HANDLE ready = m_hDataReady.made();
        if (ready) WSAEventSelect(m_Socket, ready, 0);
        m_bNotArmed = true;
        if (ready) SetEvent(ready);
        if (graceful && !m_bUDP) {
            winsock::shutdown(m_Socket, SD_SEND);
            // Drain what the peer still sends, for at most one second.
            const DWORD start = GetTickCount();
            char piece[128];
            for (;;) {
                DWORD elapsed = GetTickCount() - start;
                if (elapsed >= 1000) break;
                int ready = 0;
                if (!SelectOne(false, 1000 - elapsed, ready) || ready == 0) break;
                if (winsock::recv(m_Socket, piece, sizeof piece, 0) < 1) break;
                std::this_thread::yield();
            }
            winsock::shutdown(m_Socket, SD_BOTH);
        }
    }
    SOCKET s = m_Socket.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET) return -1;  // another thread aborted it meanwhile
    return closesocket(s);
}

int TSocket::Abort() {
    // No lock shared by every socket: the object's own start-up reference keeps Winsock started,
    // and taking the handle is the one step two aborting threads could both try.
    SOCKET s = m_Socket.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET) return -1;
    if (const HANDLE ready = m_hDataReady.made()) {
        WSAEventSelect(s, ready, 0);
        SetEvent(ready);
    }
    m_bNotArmed = true;
    WSLINGER l{1, 0};
    winsock::setsockopt(s, WS_SOL_SOCKET, WS_SO_LINGER, reinterpret_cast<char*>(&l), sizeof l);
    return closesocket(s);
}

SOCKET TSocket::Reset() {
    if (!Closed()) return m_Socket;
    if (m_Socket != INVALID_SOCKET) Close(false);
    m_Socket = winsock::socket(AF_INET, m_bUDP ? SOCK_DGRAM : SOCK_STREAM, m_bUDP ? IPPROTO_UDP : IPPROTO_TCP);
    m_hDataReady.Reset();
    m_bNotArmed = true;
    return m_Socket;
}

void TSocket::FlushInput() {
    char buf[1024];
    int count;
    while ((count = GetInputCount(0)) > 0) {
        if (Read(buf, std::min<int>(count, sizeof buf), 0) < 1) break;
    }
}

void TSocket::DisableBuffer() {
    int zero = 0;
    winsock::setsockopt(m_Socket, WS_SOL_SOCKET, WS_SO_SNDBUF, reinterpret_cast<char*>(&zero), sizeof zero);
}

bool TSocket::GetSockName(CString& ip, int& port) {
    sockaddr_in a{};
    int len = sizeof a;
    if (winsock::getsockname(m_Socket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    ip = CString(IPv4Text(a.sin_addr).c_str());
    port = ntohs(a.sin_port);
    return true;
}

bool TSocket::GetConnectName(CString& ip, int& port) {
    if (m_Peer.sin_family != AF_INET) return false;
    ip = CString(IPv4Text(m_Peer.sin_addr).c_str());
    port = ntohs(m_Peer.sin_port);
    return true;
}

CString GetLocalIPAddress() {
    in_addr a{};
    if (!StationIPv4(a)) return CString(L"IP unknown");
    return CString(IPv4Text(a).c_str());
}
