// bench-links: RemoteCore
// The shell's overhead per line: lines per second through ProcessLine for a word the interpreter
// does not know, sent in machine mode ("!nosuchword" and CR, answered up to the 0x03) over a TCP
// connection to the telnet server on 24, against socat echoing the same line back over loopback
// (the same exchange with no shell behind it). Wall time; the two alternate in batches of
// kBatch lines within every iteration, so that a change in the machine's load meets both.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/users/users.h"
#include "benchroot.h"
#include "platform/files/fileapi.h"
#include "platform/net/net.h"
#include "remote/sessions/sessiontable.h"
#include "remote/sessions/telnetserver.h"
#include "remote/startup/identity.h"
#include "testsupport/ports.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 200;
const std::string kLine = "!nosuchword\r";

// A loopback TCP client, one exchange at a time.
class TClient {
public:
    bool Connect(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    ~TClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Reads until the byte has come; false on a close or 10 s of silence.
    bool ReadTo(char end) {
        for (;;) {
            const size_t at = m_got.find(end);
            if (at != std::string::npos) {
                m_got.erase(0, at + 1);
                return true;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            m_got.append(buf, static_cast<size_t>(n));
        }
    }
    // One line sent and its answer read up to the byte.
    bool Exchange(const std::string& line, char end) {
        return ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()) &&
               ReadTo(end);
    }

private:
    int m_fd = -1;
    std::string m_got;
};

// socat echoing every connection's bytes back; ended by its id.
class TEcho {
public:
    explicit TEcho(int port) {
        const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
        const char* argv[] = {"socat", listen.c_str(), "PIPE", nullptr};
        if (posix_spawnp(&m_pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
    }
    ~TEcho() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ShellLineOverTelnet24(benchmark::State& state) {
    testsupport::ChoosePortOffset(BXP_PORT);
    ::DeleteFile(TUsers::FileName);  // no users: the connection is logged in at the prompt
    TTelnetServer server;
    if (server.StartServer(24) != 0) {
        state.SkipWithError("the telnet server did not start");
        return;
    }
    TClient shell;
    if (!shell.Connect(24 + StationPortOffset()) || !shell.ReadTo('>')) {
        state.SkipWithError("no prompt on 24");
        return;
    }
    const int echoPort = 22000 + testsupport::ChoosePortOffset(BXP_PORT) % 9000;
    TEcho echo(echoPort);
    TClient peer;
    bool connected = false;
    for (int tries = 0; tries < 100 && echo.Started() && !connected; ++tries) {
        connected = peer.Connect(echoPort);
        if (!connected) {
            peer = TClient();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // socat still starting
        }
    }
    if (!connected) {
        state.SkipWithError("socat did not listen");
        return;
    }
    // The answer to an unknown word comes once before the measurement (the first line's costs).
    if (!shell.Exchange(kLine, '\x03') || !peer.Exchange(kLine, '\r')) {
        state.SkipWithError("no answer");
        return;
    }
    Clock::duration shellTime{}, echoTime{};
    int64_t lines = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!shell.Exchange(kLine, '\x03')) state.SkipWithError("the shell stopped answering");
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!peer.Exchange(kLine, '\r')) state.SkipWithError("socat stopped answering");
        auto t2 = Clock::now();
        shellTime += t1 - t0;
        echoTime += t2 - t1;
        lines += kBatch;
    }
    if (lines == 0) return;
    state.counters["shell lines/s"] = static_cast<double>(lines) / Seconds(shellTime);
    state.counters["socat echo lines/s"] = static_cast<double>(lines) / Seconds(echoTime);
    state.counters["shell overhead us/line"] = (Seconds(shellTime) - Seconds(echoTime)) * 1e6 / static_cast<double>(lines);
}

}  // namespace

BENCHMARK(BM_ShellLineOverTelnet24)->UseRealTime()->Iterations(10)->Repetitions(3);
