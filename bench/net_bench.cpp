// Sockets: the accept-and-echo rate of the socket server and the loopback throughput of
// TSocket, each against plain host sockets moving the same bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/net/socketserver.h"

namespace {

constexpr int kEchoBytes = 64;

// Echoes what comes until the connection ends.
class EchoServer : public TSocketServer {
public:
    EchoServer() : TSocketServer(TCPSocket, L"127.0.0.1") {}
    ~EchoServer() override { StopServer(); }
    // Runs once per accepted connection and returns when GetInputCount reports nothing left (zero
    // or less), a read comes back empty, or a write falls short of what was read.
    void ServerThread(TServerThread*, TSocket& s) override {
        char buf[65536];
        int count;
        // Whatever has come, as it comes.
        while ((count = s.GetInputCount(INFINITE)) > 0) {
            // Capping at sizeof buf keeps each read inside the 64 KB stack buffer, however much is
            // waiting.
            int n = s.Read(buf, std::min<int>(count, sizeof buf), 0);
            if (n < 1 || s.Write(buf, n, 0) != n) break;
        }
    }
};

// The same echo on host sockets: one accepting thread, one thread per connection.
class PlainEchoServer {
public:
    // The address is zeroed, so sin_port is 0 and the kernel picks a free loopback port, which
    // getsockname then reads back into port_.
    PlainEchoServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 128);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Accepts until accept fails, which the destructor's shutdown of the listening socket
        // brings about.
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = ::accept(listen_, nullptr, nullptr);
                if (c < 0) return;
                // Each connection gets a detached thread that echoes until the peer closes (recv
                // returns 0) or a send falls short, then closes its socket.
                std::thread([c] {
                    char buf[65536];
                    ssize_t n;
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
                        if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                    ::close(c);
                }).detach();
            }
        });
    }
    // The shutdown wakes the blocked accept so the join can return; detached echo threads are not
    // waited for.
    ~PlainEchoServer() {
        ::shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }

private:
    int listen_ = -1;
    int port_ = 0;
    std::thread acceptor_;
};

// The connect result is not checked; a failed connect shows up later as a failed exchange.
int PlainConnect(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// The whole request goes out in one send, but the reply is read in a loop because TCP may deliver
// it in pieces. Returns false on a short send, an error, or the peer closing early.
bool PlainExchange(int s, const char* out, char* in, int n) {
    if (::send(s, out, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return false;
    int got = 0;
    while (got < n) {
        ssize_t r = ::recv(s, in + got, static_cast<size_t>(n - got), 0);
        if (r <= 0) return false;
        got += static_cast<int>(r);
    }
    return true;
}

void BM_ServerAcceptEcho(benchmark::State& state) {
    EchoServer server;
    if (server.StartServer(0) != 0) {
        state.SkipWithError("no server");
        return;
    }
    std::vector<char> out(kEchoBytes, 'e'), in(kEchoBytes);
    for (auto _ : state) {
        // A fresh client each iteration, destroyed at the end of it, so one item is a connect, one
        // 64-byte round trip and a close.
        TSocketClient c;
        if (c.Connect(L"127.0.0.1", server.GetPort(), TCPSocket) != 0 || c.Write(out.data(), kEchoBytes, 5000) != kEchoBytes ||
            c.Read(in.data(), kEchoBytes, 5000) != kEchoBytes) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerAcceptEcho)->UseRealTime();

void BM_PlainAcceptEcho(benchmark::State& state) {
    PlainEchoServer server;
    std::vector<char> out(kEchoBytes, 'e'), in(kEchoBytes);
    for (auto _ : state) {
        int s = PlainConnect(server.Port());
        bool ok = PlainExchange(s, out.data(), in.data(), kEchoBytes);
        ::close(s);
        if (!ok) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainAcceptEcho)->UseRealTime();

// One connection serves every iteration, so only the transfer is timed, not the connect; the
// Connect result is not checked.
void BM_SocketThroughput(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    EchoServer server;
    if (server.StartServer(0) != 0) {
        state.SkipWithError("no server");
        return;
    }
    TSocketClient c;
    c.Connect(L"127.0.0.1", server.GetPort(), TCPSocket);
    std::vector<char> out(static_cast<size_t>(n), 't'), in(static_cast<size_t>(n));
    for (auto _ : state) {
        // The reply is read while it is written, so that neither side's buffer fills up.
        std::atomic<int> wrote{0};
        // If the full write ran before reading began, a 1 MiB echo could fill both sides' socket
        // buffers and stall until the 5000 timeout.
        std::thread writer([&] { wrote = c.Write(out.data(), n, 5000); });
        int got = c.Read(in.data(), n, 5000);
        writer.join();
        // The writer is joined first, so wrote holds its final value when compared.
        if (wrote != n || got != n) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_SocketThroughput)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime();

// The same transfer on one host socket: a blocking send of all n bytes on a second thread while
// this thread gathers the echo.
void BM_PlainThroughput(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    PlainEchoServer server;
    int s = PlainConnect(server.Port());
    std::vector<char> out(static_cast<size_t>(n), 't'), in(static_cast<size_t>(n));
    for (auto _ : state) {
        std::atomic<bool> wrote{false};
        std::thread writer([&] { wrote = ::send(s, out.data(), static_cast<size_t>(n), MSG_NOSIGNAL) == n; });
        int got = 0;
        while (got < n) {
            ssize_t r = ::recv(s, in.data() + got, static_cast<size_t>(n - got), 0);
            // An error or early close stops the loop with got below n, which fails the check
            // below.
            if (r <= 0) break;
            got += static_cast<int>(r);
        }
        writer.join();
        if (!wrote || got != n) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    ::close(s);
    state.SetBytesProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_PlainThroughput)->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime();

}  // namespace
