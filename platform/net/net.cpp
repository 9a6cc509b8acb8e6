#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/board/boardconfig.h"
#include "platform/text/errors.h"
#include "platform/text/strings.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/internal/waitable.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/vclock.h"

int StationPortOffset() {
    const char* env = std::getenv("ZAVO_PORT_OFFSET");
    if (!env || !*env) return 0;
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (*end != '\0' || v < 1001 || v > 12800) return 0;
    return static_cast<int>(v);
}

int StationPort(int port) {
    switch (port) {
        case 23:
        case 24:
        case 80:
        case 502:
        case 1023:
        case 52732:
        case 52733:
        case 52734:
        case 52735: return port + StationPortOffset();
        default: return port;
    }
}

// Fuzz runs keep to this machine (ZAVO_NET_LOCAL_ONLY): names other than localhost do not
// resolve, and no packet leaves for another host.
static bool LocalOnly() {
    static const bool on = [] {
        const char* v = std::getenv("ZAVO_NET_LOCAL_ONLY");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

namespace {

// Four decimal numbers up to 255 without leading zeros, the form nearly every address comes in,
// read here; the others (and anything that is not one) go to inet_aton.
bool DottedQuad(const char* s, in_addr& address) {
    uint32_t v = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *s++ != '.') return false;
        if (*s < '0' || *s > '9' || (s[0] == '0' && s[1] >= '0' && s[1] <= '9')) return false;
        uint32_t n = 0;
        for (int digits = 0; *s >= '0' && *s <= '9'; ++s)
            if (++digits > 3 || (n = n * 10 + static_cast<uint32_t>(*s - '0')) > 255) return false;
        v = (v << 8) | n;
    }
    if (*s != 0) return false;
    address.s_addr = htonl(v);
    return true;
}

}  // namespace

int ResolveIPv4(const char* name, in_addr& address) {
    if (!name || !*name || std::strlen(name) > 255) return WSAHOST_NOT_FOUND;
    // inet_aton takes the classic forms inet_addr takes, and 255.255.255.255 too.
    if (DottedQuad(name, address) || inet_aton(name, &address)) return 0;
    if (EqualNoCase(AnsiToWide(name), L"localhost")) {
        address.s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    if (LocalOnly()) return WSAHOST_NOT_FOUND;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) return WSAHOST_NOT_FOUND;
    address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return 0;
}

std::string IPv4Text(const in_addr& address) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buf, sizeof buf);
    return buf;
}

bool StationIPv4(in_addr& address) {
    std::string pinned = WideToAnsi(BoardConfig::GetString(L"Network", L"Address"));
    if (!pinned.empty() && inet_pton(AF_INET, pinned.c_str(), &address) == 1) return true;
    // A station configured without a network address.
    if (pinned == "none") return false;
    // The host name is not asked: it may resolve to a loopback address.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
        address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        found = (ntohl(address.s_addr) >> 24) != 127;
    }
    freeifaddrs(list);
    return found;
}

bool TranslateSocketOption(int level, int name, HostSocketOption& host) {
    using K = HostSocketOption::Kind;
    struct Row {
        int level, name;
        K kind;
        int hostLevel, hostName;
    };
    static constexpr Row kRows[] = {
        {WS_SOL_SOCKET, WS_SO_REUSEADDR, K::Int, SOL_SOCKET, SO_REUSEADDR},
        {WS_SOL_SOCKET, WS_SO_KEEPALIVE, K::Int, SOL_SOCKET, SO_KEEPALIVE},
        {WS_SOL_SOCKET, WS_SO_BROADCAST, K::Int, SOL_SOCKET, SO_BROADCAST},
        {WS_SOL_SOCKET, WS_SO_LINGER, K::Linger, SOL_SOCKET, SO_LINGER},
        {WS_SOL_SOCKET, WS_SO_SNDBUF, K::Int, SOL_SOCKET, SO_SNDBUF},
        {WS_SOL_SOCKET, WS_SO_RCVBUF, K::Int, SOL_SOCKET, SO_RCVBUF},
        {WS_SOL_SOCKET, WS_SO_SNDTIMEO, K::Millis, SOL_SOCKET, SO_SNDTIMEO},
        {WS_SOL_SOCKET, WS_SO_RCVTIMEO, K::Millis, SOL_SOCKET, SO_RCVTIMEO},
        {WS_SOL_SOCKET, WS_SO_ERROR, K::Int, SOL_SOCKET, SO_ERROR},
        {WS_SOL_SOCKET, WS_SO_TYPE, K::Int, SOL_SOCKET, SO_TYPE},
        {WS_IPPROTO_TCP, WS_TCP_NODELAY, K::Int, IPPROTO_TCP, TCP_NODELAY},
    };
    for (const Row& r : kRows) {
        if (r.level == level && r.name == name) {
            host = {r.kind, r.hostLevel, r.hostName};
            return true;
        }
    }
    WSASetLastError(WSAENOPROTOOPT);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Socket handles
// ---------------------------------------------------------------------------------------------

namespace {

class SocketEvent;

// One socket behind a platform handle. Calls ask the host not to wait (the descriptor is
// non-blocking, or each call says so); blocking calls wait in the platform's poll on it, or, on
// the host's clock, in the few host calls named at `hostBlocking`. The close of the handle
// shuts the connection down when a call is blocked on it, which the host reports to every poll
// of the descriptor and every blocked call (a hang-up, also on a listening or datagram socket),
// so a call blocked in another thread ends at once; no descriptor of its own per socket is
// needed for that. The descriptor itself is closed only when the last call that holds the
// object has returned.
class SocketObject final : public platform::KernelObject {
public:
    void OnLastHandleClosed() override;

    platform::UniqueFd fd;
    int type = SOCK_STREAM;
    std::atomic<bool> closed{false};
    std::atomic<bool> nonBlocking{false};
    std::atomic<bool> eventBound{false};
    std::atomic<bool> lingerZero{false};
    std::atomic<bool> connected{false};  // connected or accepted: a hang-up then means the end
    std::atomic<DWORD> rcvTimeout{0};
    std::atomic<DWORD> sndTimeout{0};
    std::atomic<int> waiting{0};  // calls blocked on the descriptor: only they need the shutdown
    // The last blocking accept found no connection and waited: the next one waits first, as
    // connections seldom come faster than they are served.
    std::atomic<bool> acceptWaits{false};
    // The host descriptor blocks: an accept, a connect, a count of input without a time limit
    // or a waiting receive waits in the host's call, which a close wakes (by the shutdown).
    // Every other call on it asks the host not to wait.
    std::atomic<bool> hostBlocking{false};
    // The host's own receive time limit on the descriptor (ms, 0: none), set for the waiting
    // receives and kept while it stays the same.
    std::atomic<DWORD> hostRcvLimit{0};
    std::mutex eventLock;
    std::weak_ptr<SocketEvent> event;
};
using SocketRef = std::shared_ptr<SocketObject>;

constexpr short kReadable = POLLIN | POLLRDHUP;

// Readable in the Winsock sense: data, a pending connection, the peer's close, an error.
bool ReadableEvents(const SocketObject& obj, short revents) {
    if (revents & (POLLIN | POLLRDHUP | POLLERR)) return true;
    // A socket that never connected shows a hang-up on this host; on the original it is quiet.
    return (revents & POLLHUP) && obj.connected;
}

// Whether a socket polled for one kind of select (read, write or exception) is ready for it.
bool SelectReady(const SocketObject& obj, short kind, short revents) {
    if (kind & POLLIN) return ReadableEvents(obj, revents);
    if (kind & POLLOUT) return revents & (POLLOUT | POLLHUP | POLLERR);
    return revents & (POLLPRI | POLLERR);
}

// A Winsock event: an event that, while bound to a socket, is also signalled while the socket
// is readable or closed by its peer.
class SocketEvent : public platform::EventObject {
public:
    SocketEvent() : EventObject(true, false) {}

    platform::Acquire TryAcquire(platform::WaitSlot& slot) override {
        platform::Acquire a = EventObject::TryAcquire(slot);
        if (a != platform::Acquire::NotReady) return a;
        SocketRef sock = Bound();
        if (!sock || sock->closed) return a;
        pollfd p{sock->fd.get(), kReadable, 0};
        if (::poll(&p, 1, 0) > 0 && ReadableEvents(*sock, p.revents)) return platform::Acquire::Signalled;
        return a;
    }
    int PollFd() override {
        SocketRef sock = Bound();
        return sock && !sock->closed ? sock->fd.get() : -1;
    }
    short PollEvents() override { return kReadable; }

    void Bind(const SocketRef& sock) {
        std::lock_guard<std::mutex> g(bindLock_);
        // The socket bound before stays alive until the next binding, so that a wait that
        // polled its descriptor never sees that number reused under it.
        retired_ = std::move(socket_);
        socket_ = sock;
    }
    void Unbind(const SocketObject* sock) {
        std::lock_guard<std::mutex> g(bindLock_);
        if (sock && socket_.get() != sock) return;
        retired_ = std::move(socket_);
        socket_.reset();
    }

private:
    SocketRef Bound() {
        std::lock_guard<std::mutex> g(bindLock_);
        return socket_;
    }

    std::mutex bindLock_;
    SocketRef socket_;
    SocketRef retired_;
};

void UnbindEvent(SocketObject& obj) {
    std::shared_ptr<SocketEvent> ev;
    {
        std::lock_guard<std::mutex> g(obj.eventLock);
        ev = obj.event.lock();
        obj.event.reset();
    }
    if (ev) ev->Unbind(&obj);
}

void SocketObject::OnLastHandleClosed() {
    closed = true;
    // A call that counted itself in before this saw `closed` unset and polls the descriptor:
    // the shutdown ends its wait (the host shows it as a hang-up to every poll, also one that
    // starts after it); one that counts itself in after sees `closed` set and does not wait.
    // An abortive close (linger 0) shuts the connection down at once where the descriptor may
    // outlive the handle: under a blocked call, or held by an event it was bound to (which
    // keeps its last socket). The reset goes out when the descriptor is closed. Otherwise the
    // close sends the reset alone: a shutdown first sends an end, which the peer answers.
    if (waiting.load() > 0 || (lingerZero && eventBound)) ::shutdown(fd.get(), SHUT_RDWR);
    std::shared_ptr<SocketEvent> ev;
    {
        std::lock_guard<std::mutex> g(eventLock);
        ev = event.lock();
        event.reset();
    }
    if (ev) ev->Unbind(this);
}

int Fail(int wsa) {
    WSASetLastError(wsa);
    SetLastError(static_cast<DWORD>(wsa));
    return SOCKET_ERROR;
}
int FailErrno(int err) { return Fail(ErrnoToWSA(err)); }

SocketRef Find(SOCKET s) {
    // Every socket call looks its handle up: the exact type is compared, not searched for.
    std::shared_ptr<platform::KernelObject> any = platform::LookupHandle(reinterpret_cast<HANDLE>(s));
    const platform::KernelObject* object = any.get();
    if (!object || typeid(*object) != typeid(SocketObject)) {
        Fail(WSAENOTSOCK);
        return nullptr;
    }
    return std::static_pointer_cast<SocketObject>(std::move(any));
}

SOCKET Register(SocketRef obj) {
    return reinterpret_cast<SOCKET>(platform::InsertHandle(std::move(obj)));
}

SocketRef Wrap(platform::UniqueFd fd, int type) {
    auto obj = std::make_shared<SocketObject>();
    obj->fd = std::move(fd);
    obj->type = type;
    return obj;
}

// A blocking descriptor goes back to non-blocking once the socket is, or once its waits must be
// the platform's (the virtual clock).
void LeaveHostBlocking(SocketObject& obj) {
    if (!obj.hostBlocking.exchange(false)) return;
    // Of the status flags a socket's descriptor has only this one set.
    ::fcntl(obj.fd.get(), F_SETFL, O_NONBLOCK);
}

// True when a blocking call on the socket may wait in the host's call: on the host's clock. On
// the virtual clock the wait is the platform's, which the clock sees.
bool WaitsInHost(SocketObject& obj) {
    if (!obj.hostBlocking.load(std::memory_order_relaxed)) return false;
    if (platform::KeepHostClock()) return true;
    LeaveHostBlocking(obj);
    return false;
}

// Waits up to ms (INFINITE: no limit) for the descriptors, on the platform's clock.
int NetPoll(pollfd* fds, nfds_t n, DWORD ms) { return platform::PollUntil(fds, n, platform::DeadlineAfterMs(ms)); }

// A blocked call on the socket, counted while it lasts so that a close knows to wake it.
struct Waiting {
    explicit Waiting(SocketObject& o) : obj(o) { ++obj.waiting; }
    ~Waiting() { --obj.waiting; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    SocketObject& obj;
};

// Makes a call that may wait on the socket, counted while it lasts; false, without the call,
// when the handle is closed already. The caller looks at `closed` again after it.
template <class Call>
bool CountedCall(SocketObject& obj, Call&& call) {
    Waiting counted(obj);
    if (obj.closed) return false;
    call();
    return true;
}

// 1 when the socket shows one of the events (they in revents), 0 after ms, -1 when the handle
// was closed.
int WaitSocket(SocketObject& obj, short events, DWORD ms, short* revents = nullptr) {
    pollfd fds[1] = {{obj.fd.get(), static_cast<short>(events | POLLRDHUP), 0}};
    int r = -1;
    if (!CountedCall(obj, [&] { r = NetPoll(fds, 1, ms); }) || obj.closed || r < 0) return -1;
    if (revents) *revents = fds[0].revents;
    return fds[0].revents ? 1 : 0;
}

DWORD TimeoutOf(DWORD ms) { return ms == 0 ? INFINITE : ms; }

sockaddr_in ShiftedAddress(const sockaddr* name, int namelen, bool& ok) {
    sockaddr_in a{};
    ok = name && namelen >= static_cast<int>(sizeof(sockaddr_in)) && name->sa_family == AF_INET;
    if (ok) {
        std::memcpy(&a, name, sizeof a);
        a.sin_port = htons(static_cast<uint16_t>(StationPort(ntohs(a.sin_port))));
    }
    return a;
}

std::atomic<int> g_startups{0};

bool Reachable(const sockaddr_in& a) { return !LocalOnly() || (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

}  // namespace

bool WsFdIsSet(SOCKET s, const WSFDSET& set) {
    for (UINT i = 0; i < set.fd_count && i < WS_FD_SETSIZE; ++i)
        if (set.fd_array[i] == s) return true;
    return false;
}

int WSAStartup(WORD version, WSADATA* data) {
    if (data) {
        data->wVersion = version;
        data->wHighVersion = MAKEWORD(2, 2);
    }
    ++g_startups;
    return 0;
}

int WSACleanup() {
    if (g_startups.load() <= 0) return Fail(WSAEINVAL);
    --g_startups;
    return 0;
}

int WSAStartupCount() { return g_startups.load(); }

int closesocket(SOCKET s) {
    if (!Find(s)) return SOCKET_ERROR;
    if (!CloseHandle(reinterpret_cast<HANDLE>(s))) return Fail(WSAENOTSOCK);
    return 0;
}

HANDLE WSACreateEvent() {
    HANDLE h = platform::InsertHandle(std::make_shared<SocketEvent>());
    if (!h) Fail(WSAEINVAL);
    return h;
}

BOOL WSACloseEvent(HANDLE h) { return CloseHandle(h); }
BOOL WSASetEvent(HANDLE h) { return SetEvent(h); }
BOOL WSAResetEvent(HANDLE h) { return ResetEvent(h); }

int WSAEventSelect(SOCKET s, HANDLE event, long networkEvents) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    if (!event || networkEvents == 0) {
        UnbindEvent(*obj);
        return 0;
    }
    auto ev = std::dynamic_pointer_cast<SocketEvent>(platform::LookupHandle(event));
    if (!ev) return Fail(WSAEINVAL);
    // The socket is non-blocking from here on, also after it is unbound.
    obj->nonBlocking = true;
    LeaveHostBlocking(*obj);
    obj->eventBound = true;
    UnbindEvent(*obj);
    {
        std::lock_guard<std::mutex> g(obj->eventLock);
        obj->event = ev;
    }
    ev->Bind(obj);
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, ULONG* arg) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    if (!arg) return Fail(WSAEINVAL);
    if (cmd == WS_FIONREAD) {
        int n = 0;
        if (::ioctl(obj->fd.get(), FIONREAD, &n) != 0) return FailErrno(errno);
        *arg = static_cast<ULONG>(n < 0 ? 0 : n);
        return 0;
    }
    if (cmd == WS_FIONBIO) {
        if (*arg == 0 && obj->eventBound) return Fail(WSAEINVAL);
        obj->nonBlocking = *arg != 0;
        if (*arg != 0) LeaveHostBlocking(*obj);
        return 0;
    }
    return Fail(WSAEINVAL);
}

namespace winsock {

SOCKET socket(int af, int type, int protocol) {
    if (af != AF_INET || (type != SOCK_STREAM && type != SOCK_DGRAM)) {
        Fail(WSAEINVAL);
        return INVALID_SOCKET;
    }
    if (protocol != 0 && protocol != (type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP)) {
        Fail(WSAEINVAL);
        return INVALID_SOCKET;
    }
    // A stream socket made on the host's clock blocks in the host: its accepts and connects
    // wait there, one call each (every other call asks the host not to wait).
    const bool hostBlocking = type == SOCK_STREAM && !VirtualClock::IsSelected();
    platform::UniqueFd fd(::socket(AF_INET, type | (hostBlocking ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0));
    if (!fd) {
        FailErrno(errno);
        return INVALID_SOCKET;
    }
    SocketRef obj = Wrap(std::move(fd), type);
    if (!obj) {
        FailErrno(errno);
        return INVALID_SOCKET;
    }
    obj->hostBlocking = hostBlocking;
    return Register(std::move(obj));
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    bool ok;
    sockaddr_in a = ShiftedAddress(name, namelen, ok);
    if (!ok) return Fail(WSAEINVAL);
    // A station restarted after a reset must get its listening ports back at once. Datagram
    // sockets do not get it: on this host it would let two servers share one port.
    if (obj->type == SOCK_STREAM) {
        int on = 1;
        ::setsockopt(obj->fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(obj->fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return FailErrno(errno);
    return 0;
}

int listen(SOCKET s, int backlog) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    if (obj->type != SOCK_STREAM) return Fail(WSAEINVAL);
    if (::listen(obj->fd.get(), backlog < 0 ? 0 : backlog) != 0) return FailErrno(errno);
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    SocketRef obj = Find(s);
    if (!obj) return INVALID_SOCKET;
    const bool waitInHost = !obj->nonBlocking && WaitsInHost(*obj);
    if (!waitInHost && !obj->nonBlocking && obj->acceptWaits.load(std::memory_order_relaxed) &&
        WaitSocket(*obj, POLLIN, INFINITE) < 0) {
        Fail(WSAEINTR);
        return INVALID_SOCKET;
    }
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        platform::UniqueFd fd;
        if (!CountedCall(*obj, [&] {
                fd.reset(::accept4(obj->fd.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                                   (waitInHost ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC));
            })) {
            Fail(WSAEINTR);
            return INVALID_SOCKET;
        }
        if (fd && obj->closed) {
            Fail(WSAEINTR);
            return INVALID_SOCKET;
        }
        if (fd) {
            SocketRef conn = Wrap(std::move(fd), SOCK_STREAM);
            if (!conn) {
                FailErrno(errno);
                return INVALID_SOCKET;
            }
            conn->nonBlocking = obj->nonBlocking.load();
            // Made by a listener that blocks in the host, it blocks there too.
            conn->hostBlocking = waitInHost;
            conn->connected = true;
            if (addr && addrlen && *addrlen > 0) {
                std::memcpy(addr, &peer, std::min<size_t>(static_cast<size_t>(*addrlen), sizeof peer));
                *addrlen = static_cast<int>(std::min<size_t>(static_cast<size_t>(*addrlen), sizeof peer));
            }
            return Register(std::move(conn));
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            FailErrno(obj->closed ? EINTR : errno);
            return INVALID_SOCKET;
        }
        if (obj->nonBlocking) {
            Fail(WSAEWOULDBLOCK);
            return INVALID_SOCKET;
        }
        obj->acceptWaits.store(true, std::memory_order_relaxed);
        if (WaitSocket(*obj, POLLIN, INFINITE) < 0) {
            Fail(WSAEINTR);
            return INVALID_SOCKET;
        }
    }
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    bool ok;
    sockaddr_in a = ShiftedAddress(name, namelen, ok);
    if (!ok) return Fail(WSAEINVAL);
    if (!Reachable(a)) return Fail(WSAENETUNREACH);
    const bool waitInHost = !obj->nonBlocking && WaitsInHost(*obj);
    int r = -1, error = 0;
    if (!CountedCall(*obj, [&] {
            r = ::connect(obj->fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
            error = errno;
        }))
        return Fail(WSAEINTR);
    if (r == 0) {
        obj->connected = true;
        return 0;
    }
    if (waitInHost && error != EINTR && error != EINPROGRESS) {
        // The host's call has waited: refused, unanswered, or woken by a close. An attempt that
        // failed reads as the error, as after the platform's wait below.
        if (error == ECONNREFUSED || error == ETIMEDOUT || error == ECONNRESET || error == EHOSTUNREACH)
            obj->connected = true;
        return FailErrno(obj->closed ? EINTR : error);
    }
    // Interrupted by a signal, a blocking connect goes on by itself, and one made non-blocking
    // meanwhile has only begun: both are waited for as below.
    if (!waitInHost && error != EINPROGRESS) return FailErrno(error);
    obj->connected = true;  // a failed attempt reads as an error, a hang-up as the end
    if (obj->nonBlocking) return Fail(WSAEWOULDBLOCK);
    short revents = 0;
    if (WaitSocket(*obj, POLLOUT, INFINITE, &revents) < 0) return Fail(WSAEINTR);
    // Writable and nothing else: connected, with no error to ask for.
    if (revents == POLLOUT) return 0;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(obj->fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return FailErrno(errno);
    if (err != 0) return FailErrno(err);
    return 0;
}

namespace {
int SendImpl(SOCKET s, const char* buf, int len, int flags, const sockaddr_in* to) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0)) return Fail(WSAEINVAL);
    int sent = 0;
    const int hostFlags = (flags & MSG_OOB) | MSG_NOSIGNAL | MSG_DONTWAIT;
    // A blocking send queues every byte; a non-blocking one takes what fits now.
    do {
        ssize_t n = to ? ::sendto(obj->fd.get(), buf + sent, static_cast<size_t>(len - sent), hostFlags,
                                  reinterpret_cast<const sockaddr*>(to), sizeof *to)
                       : ::send(obj->fd.get(), buf + sent, static_cast<size_t>(len - sent), hostFlags);
        if (n >= 0) {
            sent += static_cast<int>(n);
            if (obj->type == SOCK_DGRAM) return sent;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(obj->closed ? EINTR : errno);
        if (obj->nonBlocking || (flags & WS_MSG_NOWAIT)) return sent > 0 ? sent : Fail(WSAEWOULDBLOCK);
        int w = WaitSocket(*obj, POLLOUT, TimeoutOf(obj->sndTimeout));
        if (w < 0) return Fail(WSAEINTR);
        if (w == 0) return sent > 0 ? sent : Fail(WSAETIMEDOUT);
    } while (sent < len);
    return sent;
}

int RecvImpl(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0)) return Fail(WSAEINVAL);
    const int hostFlags = (flags & (MSG_OOB | MSG_PEEK)) | MSG_DONTWAIT;
    for (;;) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        ssize_t n = from ? ::recvfrom(obj->fd.get(), buf, static_cast<size_t>(len), hostFlags,
                                      reinterpret_cast<sockaddr*>(&peer), &plen)
                         : ::recv(obj->fd.get(), buf, static_cast<size_t>(len), hostFlags);
        // The end a close of this handle made (its abortive shutdown) is no end from the peer:
        // a call that came in just as the handle was closed is interrupted, as a blocked one is.
        if (n == 0 && obj->closed) return Fail(WSAEINTR);
        if (n >= 0) {
            if (from && fromlen && *fromlen > 0) {
                size_t copy = std::min<size_t>(static_cast<size_t>(*fromlen), sizeof peer);
                std::memcpy(from, &peer, copy);
                *fromlen = static_cast<int>(copy);
            }
            return static_cast<int>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(obj->closed ? EINTR : errno);
        if (obj->nonBlocking || (flags & WS_MSG_NOWAIT)) return Fail(WSAEWOULDBLOCK);
        int w = WaitSocket(*obj, POLLIN, TimeoutOf(obj->rcvTimeout));
        if (w < 0) return Fail(WSAEINTR);
        if (w == 0) return Fail(WSAETIMEDOUT);
    }
}
}  // namespace

int send(SOCKET s, const char* buf, int len, int flags) { return SendImpl(s, buf, len, flags, nullptr); }

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (!to) return send(s, buf, len, flags);
    bool ok;
    sockaddr_in a = ShiftedAddress(to, tolen, ok);
    if (!ok) {
        if (!Find(s)) return SOCKET_ERROR;
        return Fail(WSAEINVAL);
    }
    if (!Reachable(a)) {
        if (!Find(s)) return SOCKET_ERROR;
        return Fail(WSAENETUNREACH);
    }
    return SendImpl(s, buf, len, flags, &a);
}

int recv(SOCKET s, char* buf, int len, int flags) { return RecvImpl(s, buf, len, flags, nullptr, nullptr); }

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    return RecvImpl(s, buf, len, flags, from, fromlen);
}

int shutdown(SOCKET s, int how) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
    if (::shutdown(obj->fd.get(), how) != 0) return FailErrno(errno);
    return 0;
}

int select(int, WSFDSET* readfds, WSFDSET* writefds, WSFDSET* exceptfds, const timeval* timeout) {
    struct Entry {
        SocketRef obj;
        WSFDSET* set;
        SOCKET s;
        short events;
    };
    WSFDSET* sets[3] = {readfds, writefds, exceptfds};
    const short kinds[3] = {POLLIN | POLLRDHUP, POLLOUT, POLLPRI};
    size_t total = 0;
    for (WSFDSET* set : sets)
        if (set) total += std::min<UINT>(set->fd_count, WS_FD_SETSIZE);
    if (total == 0) return Fail(WSAEINVAL);
    // Most selects are on one socket: their records stay on the stack.
    constexpr size_t kLocal = 4;
    Entry localEntries[kLocal];
    pollfd localFds[kLocal];
    std::vector<Entry> heapEntries;
    std::vector<pollfd> heapFds;
    Entry* entries = localEntries;
    pollfd* fds = localFds;
    if (total > kLocal) {
        heapEntries.resize(total);
        heapFds.resize(total);
        entries = heapEntries.data();
        fds = heapFds.data();
    }
    size_t n = 0;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k]) continue;
        for (UINT i = 0; i < sets[k]->fd_count && i < WS_FD_SETSIZE; ++i) {
            SocketRef obj = Find(sets[k]->fd_array[i]);
            if (!obj) return SOCKET_ERROR;
            fds[n] = {obj->fd.get(), kinds[k], 0};
            entries[n++] = {std::move(obj), sets[k], sets[k]->fd_array[i], kinds[k]};
        }
    }
    // Each socket counts the wait while it lasts, so that a close knows to wake it.
    struct Counted {
        Entry* entries;
        size_t n = 0;
        ~Counted() {
            for (size_t i = 0; i < n; ++i) --entries[i].obj->waiting;
        }
    } counted{entries};
    for (size_t i = 0; i < n; ++i) {
        ++entries[i].obj->waiting;
        counted.n = i + 1;
        if (entries[i].obj->closed) return Fail(WSAEINTR);
    }
    DWORD ms = INFINITE;
    if (timeout) {
        int64_t t = int64_t(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        ms = t < 0 ? 0 : (t >= int64_t(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(t));
    }
    if (NetPoll(fds, n, ms) < 0) return FailErrno(errno);
    for (size_t i = 0; i < n; ++i)
        if (entries[i].obj->closed) return Fail(WSAEINTR);
    for (WSFDSET* set : sets)
        if (set) set->fd_count = 0;
    int count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (SelectReady(*entries[i].obj, entries[i].events, fds[i].revents)) {
            WsFdSet(entries[i].s, *entries[i].set);
            ++count;
        }
    }
    return count;
}

int selectone(SOCKET s, bool write, DWORD ms) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    const short events = write ? POLLOUT : kReadable;
    pollfd fd{obj->fd.get(), events, 0};
    int r = -1, error = 0;
    if (!CountedCall(*obj, [&] {
            r = NetPoll(&fd, 1, ms);
            error = errno;
        }) ||
        obj->closed)
        return Fail(WSAEINTR);
    if (r < 0) return FailErrno(error);
    return SelectReady(*obj, events, fd.revents) ? 1 : 0;
}

namespace {

// A receive (or a peek) on a stream socket that waits up to ms (INFINITE: no limit) while nothing
// has come: in the host's own call where it may wait there (inHost), else looking with the host
// asked not to wait, and waiting in the platform's poll in between (waitFirst: the wait first).
// recv(flags) makes the host call, answer(n, error) says what it got; nothing() is the answer
// when nothing came in time. The end a close of this handle made (its shutdown) is no end from
// the peer: the call is interrupted.
template <class Recv, class Answer, class Nothing>
int ReceiveWaiting(SocketObject& obj, DWORD ms, bool waitFirst, bool inHost, Recv recv, Answer answer,
                   Nothing nothing) {
    if (inHost) {
        for (;;) {
            ssize_t n = -1;
            int error = 0;
            if (!CountedCall(obj, [&] {
                    n = recv(0);
                    error = errno;
                }))
                return Fail(WSAEINTR);
            if (obj.closed && n <= 0) return Fail(WSAEINTR);
            // Interrupted, or, without a limit of its own, a limit left on the descriptor ran out.
            const bool again = error == EAGAIN || error == EWOULDBLOCK;
            if (n < 0 && (error == EINTR || (again && ms == INFINITE))) continue;
            return answer(n, error);
        }
    }
    const int64_t deadline = platform::DeadlineAfterMs(ms);
    bool look = !waitFirst || ms == 0;
    for (;;) {
        if (look) {
            const ssize_t n = recv(MSG_DONTWAIT);
            const int error = errno;
            if (obj.closed && n <= 0) return Fail(WSAEINTR);
            if (n < 0 && error == EINTR) continue;
            if (n >= 0 || (error != EAGAIN && error != EWOULDBLOCK)) return answer(n, error);
            if (ms == 0) return nothing();
        }
        look = true;
        pollfd p{obj.fd.get(), kReadable, 0};
        int r = -1;
        if (!CountedCall(obj, [&] { r = platform::PollUntil(&p, 1, deadline); }) || obj.closed) return Fail(WSAEINTR);
        if (r == 0) return nothing();
        if (r < 0 && errno != EINTR) return FailErrno(errno);
        // A socket that never connected shows a hang-up here and nothing to read.
        if (r > 0 && !ReadableEvents(obj, p.revents)) return nothing();
    }
}

}  // namespace

int inputcount(SOCKET s, DWORD ms, bool waitFirst) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    if (obj->type != SOCK_STREAM) return Fail(WSAEINVAL);
    // A peek that copies nothing answers the count of what has come, 0 at the peer's end: one
    // host call where a wait and a count would be two. Without a limit it waits in the host.
    const int fd = obj->fd.get();
    const bool inHost = ms == INFINITE && !obj->nonBlocking && WaitsInHost(*obj);
    return ReceiveWaiting(
        *obj, ms, waitFirst, inHost,
        [fd](int flags) {
            // Made as the host's call itself: checking tools take a receive's answer for bytes
            // written to its buffer, which this one never writes.
            return static_cast<ssize_t>(::syscall(SYS_recvfrom, fd, nullptr, static_cast<size_t>(INT_MAX),
                                                  MSG_PEEK | MSG_TRUNC | flags, nullptr, nullptr));
        },
        [](ssize_t n, int error) {
            if (n > 0) return static_cast<int>(n);  // at most the length asked, INT_MAX
            if (n == 0) return Fail(WSAEDISCON);
            // Not connected (yet): nothing to read, as a wait on it shows nothing.
            if (error == EAGAIN || error == EWOULDBLOCK || error == ENOTCONN) return 0;
            return FailErrno(error);
        },
        [] { return 0; });
}

int recvwait(SOCKET s, char* buf, int len, DWORD ms, bool waitFirst) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    if (obj->type != SOCK_STREAM || len < 0 || (!buf && len > 0)) return Fail(WSAEINVAL);
    const int fd = obj->fd.get();
    // One host call that waits, under the host's time limit (a listener's accept never meets it).
    const bool inHost = ms != 0 && !obj->nonBlocking && obj->connected && WaitsInHost(*obj);
    const DWORD limit = ms == INFINITE ? 0 : ms;
    if (inHost && obj->hostRcvLimit.load(std::memory_order_relaxed) != limit) {
        timeval tv{static_cast<time_t>(limit / 1000), static_cast<suseconds_t>(limit % 1000) * 1000};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return FailErrno(errno);
        obj->hostRcvLimit.store(limit, std::memory_order_relaxed);
    }
    return ReceiveWaiting(
        *obj, ms, waitFirst, inHost,
        [fd, buf, len](int flags) { return ::recv(fd, buf, static_cast<size_t>(len), flags); },
        [](ssize_t n, int error) {
            if (n >= 0) return static_cast<int>(n);
            if (error == EAGAIN || error == EWOULDBLOCK) return Fail(WSAETIMEDOUT);
            return FailErrno(error);
        },
        [] { return Fail(WSAETIMEDOUT); });
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    HostSocketOption host;
    if (!TranslateSocketOption(level, optname, host)) return Fail(WSAENOPROTOOPT);
    if (!optval) return Fail(WSAEINVAL);
    switch (host.kind) {
        case HostSocketOption::Int: {
            int v = 0;
            if (optlen >= 4) std::memcpy(&v, optval, 4);
            else if (optlen >= 1) v = static_cast<unsigned char>(optval[0]);  // a one-byte BOOL
            else return Fail(WSAEINVAL);
            if (::setsockopt(obj->fd.get(), host.level, host.name, &v, sizeof v) != 0) return FailErrno(errno);
            return 0;
        }
        case HostSocketOption::Linger: {
            if (optlen < static_cast<int>(sizeof(WSLINGER))) return Fail(WSAEINVAL);
            WSLINGER w;
            std::memcpy(&w, optval, sizeof w);
            linger l{w.l_onoff ? 1 : 0, w.l_linger};
            if (::setsockopt(obj->fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return FailErrno(errno);
            obj->lingerZero = w.l_onoff && w.l_linger == 0;
            return 0;
        }
        case HostSocketOption::Millis: {
            if (optlen < 4) return Fail(WSAEINVAL);
            DWORD ms;
            std::memcpy(&ms, optval, 4);
            // The platform's own waits apply them (the host's limit on a blocking descriptor is
            // the waiting receive's own, never these).
            (host.name == SO_RCVTIMEO ? obj->rcvTimeout : obj->sndTimeout) = ms;
            return 0;
        }
    }
    return Fail(WSAENOPROTOOPT);
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    HostSocketOption host;
    if (!TranslateSocketOption(level, optname, host)) return Fail(WSAENOPROTOOPT);
    if (!optval || !optlen) return Fail(WSAEINVAL);
    switch (host.kind) {
        case HostSocketOption::Int: {
            if (*optlen < 4) return Fail(WSAEINVAL);
            int v = 0;
            socklen_t len = sizeof v;
            if (::getsockopt(obj->fd.get(), host.level, host.name, &v, &len) != 0) return FailErrno(errno);
            if (host.level == SOL_SOCKET && host.name == SO_ERROR) v = ErrnoToWSA(v);
            if (host.level == SOL_SOCKET && (host.name == SO_SNDBUF || host.name == SO_RCVBUF)) v /= 2;
            std::memcpy(optval, &v, 4);
            *optlen = 4;
            return 0;
        }
        case HostSocketOption::Linger: {
            if (*optlen < static_cast<int>(sizeof(WSLINGER))) return Fail(WSAEINVAL);
            linger l{};
            socklen_t len = sizeof l;
            if (::getsockopt(obj->fd.get(), SOL_SOCKET, SO_LINGER, &l, &len) != 0) return FailErrno(errno);
            WSLINGER w{static_cast<uint16_t>(l.l_onoff ? 1 : 0), static_cast<uint16_t>(l.l_linger)};
            std::memcpy(optval, &w, sizeof w);
            *optlen = sizeof w;
            return 0;
        }
        case HostSocketOption::Millis: {
            if (*optlen < 4) return Fail(WSAEINVAL);
            DWORD ms = host.name == SO_RCVTIMEO ? obj->rcvTimeout.load() : obj->sndTimeout.load();
            std::memcpy(optval, &ms, 4);
            *optlen = 4;
            return 0;
        }
    }
    return Fail(WSAENOPROTOOPT);
}

namespace {
int AddressOf(SOCKET s, sockaddr* name, int* namelen, bool peer) {
    SocketRef obj = Find(s);
    if (!obj) return SOCKET_ERROR;
    if (!name || !namelen || *namelen < static_cast<int>(sizeof(sockaddr_in))) return Fail(WSAEINVAL);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = peer ? ::getpeername(obj->fd.get(), reinterpret_cast<sockaddr*>(&a), &len)
                 : ::getsockname(obj->fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0) return FailErrno(errno);
    std::memcpy(name, &a, sizeof a);
    *namelen = sizeof a;
    return 0;
}
}  // namespace

int getsockname(SOCKET s, sockaddr* name, int* namelen) { return AddressOf(s, name, namelen, false); }
int getpeername(SOCKET s, sockaddr* name, int* namelen) { return AddressOf(s, name, namelen, true); }

int gethostname(char* name, int namelen) {
    if (!name || namelen <= 0) return Fail(WSAEINVAL);
    char host[256] = {};
    std::string pinned = WideToAnsi(BoardConfig::GetString(L"Network", L"HostName"));
    if (!pinned.empty()) std::snprintf(host, sizeof host, "%s", pinned.c_str());
    else if (::gethostname(host, sizeof host - 1) != 0) return FailErrno(errno);
    if (static_cast<int>(std::strlen(host)) >= namelen) return Fail(WSAEINVAL);
    std::strcpy(name, host);
    return 0;
}

hostent* gethostbyname(const char* name) {
    struct Answer {
        std::string name;
        in_addr address{};
        char* addresses[2] = {};
        char* aliases[1] = {};
        hostent entry{};
    };
    thread_local Answer answer;
    if (!name || !*name || std::strlen(name) > 255) {
        Fail(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    char own[256] = {};
    const bool station = gethostname(own, sizeof own) == 0 && EqualNoCase(AnsiToWide(own), AnsiToWide(name));
    in_addr address{};
    if (station ? !StationIPv4(address) : ResolveIPv4(name, address) != 0) {
        Fail(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    answer.name = name;
    answer.address = address;
    answer.addresses[0] = reinterpret_cast<char*>(&answer.address);
    answer.addresses[1] = nullptr;
    answer.aliases[0] = nullptr;
    answer.entry.h_name = answer.name.data();
    answer.entry.h_aliases = answer.aliases;
    answer.entry.h_addrtype = AF_INET;
    answer.entry.h_length = sizeof(in_addr);
    answer.entry.h_addr_list = answer.addresses;
    return &answer.entry;
}

}  // namespace winsock
