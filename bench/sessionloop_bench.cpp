// bench-links: RemoteCore DeviceSim
// The session loop: relayed CurdataReq per second through a BXP session on a 115,200-baud
// simulated line and on a pseudo-terminal, against a scripted main program on the service's
// loopback link; the tunnel's throughput in KB/s through a session on a pseudo-terminal to a
// socat TCP relay on loopback, and its CPU time while it is open and idle; and the cost of
// a packet's trace with and without a session whose filter holds the port's trace bit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "benchroot.h"
#include "platform/files/root.h"
#include "platform/serial/serial.h"
#include "remote/sessions/packetloop.h"
#include "remote/sessions/sessionmessages.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/threads.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string Frame(DWORD seq, const TBXPData& data) {
    TBXPPacket p;
    p.Write(L"*", L"PC", seq, data);
    const TData f = p.Get();
    return std::string(f(), static_cast<size_t>(f.GetLength()));
}

// The end of the first whole frame in the bytes from at, or npos.
size_t FrameEnd(const std::string& b, size_t at) {
    const size_t start = b.find("\x10\x01", at);
    if (start == std::string::npos) return std::string::npos;
    const size_t stx = b.find("\x10\x02", start + 2);
    if (stx == std::string::npos) return std::string::npos;
    for (size_t i = stx + 2; i + 1 < b.size(); ++i) {
        if (b[i] != '\x10') continue;
        if (b[i + 1] == '\x10') {
            ++i;
        } else if (b[i + 1] == '\x03') {
            return i + 4 <= b.size() ? i + 4 : std::string::npos;
        }
    }
    return std::string::npos;
}

// A BXP session on the port with its loop, and the scripted main program.
struct TBench {
    // Each benchmark on a port of its own.
    TBench(int n, const std::string& mapping) : Slot(n), Name(L"COM" + std::to_wstring(n) + L":") {
        testsupport::ChoosePortOffset(BXP_PORT);
        main.SetScript([](const TBXPData&) -> std::vector<TBXPData> {
            return {servicetest::Message(TProtoOpcode::Curdata, servicetest::Str("T1") + std::string("\x01\x00\x0c", 3))};
        });
        main.StartServer(BXP_PORT);
        SetCommPortMapping(Name.c_str(), mapping);
    }
    void Start(unsigned baud) {
        session = std::make_shared<TRemoteSession>(Slot, L"BXP", Name.c_str(), baud, sessiontest::Kind(L"BXP"));
        g_Sessions.Set(Slot, session);
        session->Start();
        while (!(session->PortReady.load() && session->IsRunning())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TRemoteSession* s = session.get();
        loop = testsupport::Spawn([s] { RunPacketLoop(*s); });
    }
    ~TBench() {
        if (session) {
            session->SetStop(true);
            WaitForSingleObject(loop, 60000);
            CloseHandle(loop);
            g_Sessions.Take(Slot);
        }
    }
    int Slot;
    std::wstring Name;
    servicetest::TScriptedMain main;
    std::shared_ptr<TRemoteSession> session;
    HANDLE loop = nullptr;
};

void BM_RelayedCurdataSimLine(benchmark::State& state) {
    TBench b(2, "sim:benchline");
    sessiontest::TTerminal pc;
    sim::AttachToPort(b.Name.c_str(), &pc);
    b.Start(115200);
    const std::string request = Frame(1, servicetest::Message(TProtoOpcode::CurdataReq));
    size_t seen = 0;
    for (auto _ : state) {
        pc.Type(request);
        size_t end = std::string::npos;
        while ((end = FrameEnd(pc.Received(), seen)) == std::string::npos) std::this_thread::yield();
        seen = end;
    }
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    b.session->SetStop(true);
    sim::Detach(&pc);
}

// The far end of COMn's pseudo-terminal, raw.
int OpenFarEnd(int n) {
    const int fd = ::open((StatePath("pty/") + "/COM" + std::to_string(n)).c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads until a whole frame is there; the frame.
std::string ReadFrame(int fd, std::string& pending) {
    for (;;) {
        const size_t end = FrameEnd(pending, 0);
        if (end != std::string::npos) {
            const size_t start = pending.find("\x10\x01");
            std::string f = pending.substr(start, end - start);
            pending.erase(0, end);
            return f;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) return std::string();  // the station does not answer
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return std::string();
        pending.append(buf, static_cast<size_t>(n));
    }
}

void BM_RelayedCurdataPty(benchmark::State& state) {
    TBench b(3, "pty assume=CTS,DSR");
    b.Start(115200);
    const int fd = OpenFarEnd(3);
    const std::string request = Frame(1, servicetest::Message(TProtoOpcode::CurdataReq));
    std::string pending;
    for (auto _ : state) {
        // A request sent the moment the answer has come can wait on a pseudo-terminal until more
        // input arrives: this PC pauses between exchanges, and the pause is not counted (the
        // time per request is the exchange alone).
        state.PauseTiming();
        usleep(20000);
        state.ResumeTiming();
        if (::write(fd, request.data(), request.size()) < 0 || ReadFrame(fd, pending).empty()) {
            state.SkipWithError("no answer");
            break;
        }
    }
    ::close(fd);
}

// A TCP source of endless bytes on a free port, behind a socat relay.
class TSource : public TSocketServer {
public:
    TSource() : TSocketServer(TCPSocket, L"127.0.0.1") {}
    ~TSource() override { StopServer(); }
    void ServerThread(TServerThread*, TSocket& socket) override {
        const std::string block(4096, 'z');
        while (Sending && socket.Write(block.data(), static_cast<int>(block.size()), 1000) > 0) {
        }
        while (!socket.Closed()) Sleep(50);
    }
    std::atomic<bool> Sending{true};
};

pid_t StartSocat(int listen, int target) {
    const std::string a = "TCP-LISTEN:" + std::to_string(listen) + ",bind=127.0.0.1,reuseaddr,fork";
    const std::string c = "TCP:127.0.0.1:" + std::to_string(target);
    const char* argv[] = {"socat", a.c_str(), c.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    return pid;
}

double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Opens a tunnel to the port through the far end; the station handle (0 when refused).
DWORD OpenTunnel(int fd, std::string& pending, int port) {
    TBXPData open;
    open.Write(TProtoOpcode::SocketOpen);
    open.Write(static_cast<DWORD>(1));
    open.Write(static_cast<DWORD>(port));
    const std::string f = Frame(10, open);
    for (int tries = 0; tries < 50; ++tries) {
        if (::write(fd, f.data(), f.size()) < 0) return 0;
        TBXPPacket p;
        const std::string got = ReadFrame(fd, pending);
        p.Set(TData(got.data(), static_cast<int>(got.size())));
        CString d, s;
        unsigned int seq = 0;
        TBXPData data;
        if (!p.Read(d, s, seq, data)) continue;
        if (data.GetFirstOpcode() != TProtoOpcode::SocketOpenAck) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // socat still starting
            continue;
        }
        const char* body = data.GetFirstData();
        DWORD handle = 0;
        memcpy(&handle, body + 4, 4);
        return handle;
    }
    return 0;
}

void BM_TunnelThroughputPty(benchmark::State& state) {
    TBench b(4, "pty assume=CTS,DSR");
    b.Start(9600);  // packets of 1,024 bytes
    TSource source;
    int sourcePort = 0;
    for (int p = 21000 + testsupport::ChoosePortOffset(BXP_PORT) % 9000, tries = 0; tries < 100 && !sourcePort; ++p, ++tries)
        if (source.StartServer(p) == 0) sourcePort = p;
    const int relayPort = sourcePort + 1;
    const pid_t socat = StartSocat(relayPort, sourcePort);
    const int fd = OpenFarEnd(4);
    std::string pending;
    const DWORD handle = OpenTunnel(fd, pending, relayPort);
    if (!handle) state.SkipWithError("the tunnel did not open");
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string got = ReadFrame(fd, pending);
        if (got.empty()) {
            state.SkipWithError("no data");
            break;
        }
        TBXPPacket p;
        p.Set(TData(got.data(), static_cast<int>(got.size())));
        CString d, s;
        unsigned int seq = 0;
        TBXPData data;
        if (!p.Read(d, s, seq, data) || data.GetFirstOpcode() != TProtoOpcode::SocketWrite) continue;
        bytes += static_cast<size_t>(data.GetFirstLen() - 4);
        TBXPData ack;
        ack.Write(TProtoOpcode::SocketWriteAck);
        ack.Write(static_cast<DWORD>(1));
        const std::string a = Frame(seq, ack);
        if (::write(fd, a.data(), a.size()) < 0) break;
    }
    state.counters["KB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1024.0, benchmark::Counter::kIsRate);
    // Open and idle: the source stops; the CPU time of the whole process over two seconds
    // (the peer keeps the tunnel open with nothing to say for less than its 60 seconds).
    source.Sending = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["idle CPU %"] = (ProcessCpuMs() - before) / 2000.0 * 100.0;
    ::close(fd);
    if (socat > 0) {
        ::kill(socat, SIGTERM);
        ::waitpid(socat, nullptr, 0);
    }
}

// The trace of one packet: nobody asked (arg 0), or a session holds the port's trace bit (arg 1).
void BM_TracePacket(benchmark::State& state) {
    auto watcher = std::make_shared<TRemoteSession>(5, L"COM5:9600", L"COM5:", 9600, sessiontest::Kind(L"COM"));
    watcher->ReportFilter = state.range(0) ? TraceMask(3) : 2;
    watcher->LoggedIn = true;
    g_Sessions.Set(5, watcher);
    TBXPData data = servicetest::Message(TProtoOpcode::CurdataReq);
    for (auto _ : state) {
        TracePacket(3, L"PC", L"NORVO", 7, PACKET_OK, data);
        if (state.range(0)) {
            TCriticalLock hold(watcher->StateLock);
            watcher->PendingMessages.clear();
        }
    }
    g_Sessions.Take(5);
    watcher->LoggedIn = false;
}

}  // namespace

// One run each: a session and its port are made once per run.
BENCHMARK(BM_RelayedCurdataSimLine)->UseRealTime()->Iterations(500);
BENCHMARK(BM_RelayedCurdataPty)->UseRealTime()->Iterations(500);
BENCHMARK(BM_TunnelThroughputPty)->UseRealTime()->Iterations(300);
BENCHMARK(BM_TracePacket)->Arg(0)->Arg(1);
