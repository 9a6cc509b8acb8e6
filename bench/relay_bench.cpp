// bench-links: GPRS
// The command-line relay's throughput: 100 MiB from a command server through the relay to the
// station's command line (a sink on the shifted local port 24), on loopback.
//   Relay  TBXPCLRelay (one-shot, no device): it connects to the server, sends its two login
//          lines, connects to the command line and copies (at most 1,200 bytes a read).
//   Socat  the reference: "socat TCP:<server> TCP:<command line>", the same two outgoing
//          connections from the middle, carrying the same bytes.
// Wall time from the server's first data byte until the sink holds all 100 MiB (manual time:
// the start of either middle is not in it). Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N so that the cases take turns.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/remoteclients.h"
#include "benchroot.h"
#include "cellular/relay.h"
#include "platform/net/net.h"
#include "testsupport/ports.h"

namespace {

constexpr size_t kBytes = size_t{100} << 20;

int Listen(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// The station's command line: takes every connection and counts what it reads.
class Sink {
public:
    Sink() : m_fd(Listen(StationPort(REMOTE_SHELL_PORT))) {
        if (m_fd >= 0) m_thread = std::thread([this] { Run(); });
    }
    ~Sink() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    void Reset() { m_got = 0; }
    // Waits until the bytes arrived; the time they were all there.
    bool WaitFor(size_t bytes, std::chrono::steady_clock::time_point& at) {
        std::unique_lock<std::mutex> g(m_mu);
        const bool ok = m_cv.wait_for(g, std::chrono::seconds(120), [&] { return m_got.load() >= bytes; });
        at = m_at;
        return ok;
    }

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            std::vector<char> buf(1 << 16);
            for (;;) {
                const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
                if (r <= 0) break;
                if ((m_got += static_cast<size_t>(r)) >= kBytes) {
                    std::lock_guard<std::mutex> g(m_mu);
                    m_at = std::chrono::steady_clock::now();
                    m_cv.notify_all();
                }
            }
            ::close(c);
        }
    }
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_got{0};
    std::chrono::steady_clock::time_point m_at;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::thread m_thread;
};

// The command server's side of one session: the login lines (relay only), then the bytes.
bool Serve(int listener, bool loginLines, std::chrono::steady_clock::time_point& start, int& conn) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return false;
    if (loginLines) {
        std::string in;
        char c;
        while (std::count(in.begin(), in.end(), '\r') < 2 && ::recv(conn, &c, 1, 0) == 1) in += c;
    }
    const std::vector<char> block(1 << 16, 'z');
    start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < kBytes;) {
        const ssize_t w = ::send(conn, block.data(), std::min(block.size(), kBytes - sent), MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += static_cast<size_t>(w);
    }
    return true;
}

pid_t StartSocat(int server, int sink) {
    const std::string a = "TCP:127.0.0.1:" + std::to_string(server);
    const std::string b = "TCP:127.0.0.1:" + std::to_string(sink);
    const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    return pid;
}

// Arg 0: the relay; arg 1: socat.
void BM_RelayThroughput(benchmark::State& state) {
    static Sink sink;
    const bool socat = state.range(0) == 1;
    const int listener = Listen(0);
    if (!sink.Ok() || listener < 0) {
        state.SkipWithError("no loopback ports");
        return;
    }
    const int port = PortOf(listener);
    for (auto _ : state) {
        sink.Reset();
        TBXPCLRelay* relay = nullptr;
        pid_t pid = -1;
        if (socat)
            pid = StartSocat(port, StationPort(REMOTE_SHELL_PORT));
        else {
            relay = new TBXPCLRelay(L"bench", L"127.0.0.1", L"", port, L"Station", L"pw", true, false, nullptr);
            relay->Start();
        }
        std::chrono::steady_clock::time_point start, end;
        int conn = -1;
        const bool ok = Serve(listener, !socat, start, conn) && sink.WaitFor(kBytes, end);
        if (conn >= 0) ::close(conn);
        if (relay) {
            relay->Stop();
            delete relay;
        }
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (!ok) {
            state.SkipWithError("the bytes did not arrive");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    ::close(listener);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Before anything of the platform reads it: the command line's port shifted to a free one.
[[maybe_unused]] const int kOffset = testsupport::ChoosePortOffset(REMOTE_SHELL_PORT);

}  // namespace

BENCHMARK(BM_RelayThroughput)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
