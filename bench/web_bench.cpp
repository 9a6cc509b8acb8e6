// The station's web server against `python3 -m http.server` serving the same files: requests per
// second for a 1 KiB file with 8 clients, the throughput of a 10 MiB file, and the weblog page of
// 100 measurements with 10 outputs each. A small client: connect, one request, read to the close.
// bench-links: Internet Basic Engine Station
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "benchroot.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "engine/tests/stationlist.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/net/net.h"
#include "testsupport/ports.h"
#include "testsupport/webrequest.h"
#include "web/internet.h"

namespace {

// With an offset of 1234, 1234 % 1000 is 234 and the reference server listens on 18314.
constexpr int kPythonPort = 18080;  // shifted by the offset below, as the station's own ports

// Files, measurements and both servers are set up once, then shared by every case through Both().
struct Servers {
    int pythonPort = 0;
    pid_t python = -1;
    Servers() {
        // The same offset that moves the station's ports also moves the reference server's port.
        const int offset = testsupport::ChoosePortOffset(80);
        CreateDirectory(L"\\Flash Disk\\web", nullptr);
        // 10 << 20 bytes is 10 MiB.
        const std::string small(1024, 's'), large(10 << 20, 'L');
        ReplaceBoardFile(L"\\Flash Disk\\web\\f1k.bin", small.data(), small.size());
        ReplaceBoardFile(L"\\Flash Disk\\web\\f10m.bin", large.data(), large.size());
        // The weblog page lists these 100 measurements of 10 outputs each.
        for (int m = 0; m < 100; ++m) {
            TMeasurement& meas = stationlist::PlaceMeasurement(L"Constant");
            for (int o = 0; o < 10; ++o) meas.AddOutput(new TOutput(meas, L"Output"));
        }
        Internet.OnAppInit();
        std::string folder;
        // The host folder behind the board path, so the reference server serves exactly the
        // station's files.
        MapBoardPath(L"\\Flash Disk\\web", folder);
        pythonPort = kPythonPort + offset % 1000;
        python = ::fork();
        if (python == 0) {
            // If execlp returns, it failed, and _exit(127) ends the child without running the
            // parent's exit handlers.
            std::freopen("/dev/null", "w", stderr);  // its request log
            ::execlp("python3", "python3", "-m", "http.server", std::to_string(pythonPort).c_str(), "--bind",
                     "127.0.0.1", "--directory", folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the reference server listens.
        for (int i = 0; i < 500; ++i) {
            // Up to 500 tries 10 ms apart, about 5 s. If the server never listens, its cases
            // report no reply.
            const int fd = testsupport::ConnectLoopback(pythonPort, 5);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Servers() {
        Internet.OnAppExit();
        if (python > 0) {
            ::kill(python, SIGTERM);
            ::waitpid(python, nullptr, 0);
        }
    }
};

Servers& Both() {
    static Servers servers;
    return servers;
}

// The bytes of one reply.
size_t Fetch(int port, const std::string& path, bool http10) {
    const int fd = testsupport::ConnectLoopback(port, 60);
    if (fd < 0) return 0;
    // true sends an HTTP/1.0 request ended by a blank line, false only a bare GET line. Either way
    // the reply is read until the server closes.
    const std::string request = "GET /" + path + (http10 ? " HTTP/1.0\r\n\r\n" : "\r\n");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t total = 0;
    // thread_local, because the 1 KiB cases run Fetch on 8 threads at once.
    static thread_local char buf[65536];
    // Headers are counted with the body, up to the close or an error.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    return total;
}

void Run(benchmark::State& state, bool station, const char* path) {
    Servers& s = Both();
    const int port = station ? StationPort(80) : s.pythonPort;
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t n = Fetch(port, path, true);
        // Zero bytes means the connection failed or nothing came back.
        if (n == 0) state.SkipWithError("no reply");
        bytes += n;
    }
    // Bytes include headers, so the rate is a little above the file's own.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}

void BM_Station1KiB(benchmark::State& state) { Run(state, true, "f1k.bin"); }
void BM_Python1KiB(benchmark::State& state) { Run(state, false, "f1k.bin"); }
void BM_Station10MiB(benchmark::State& state) { Run(state, true, "f10m.bin"); }
void BM_Python10MiB(benchmark::State& state) { Run(state, false, "f10m.bin"); }
void BM_StationWebLog100x10(benchmark::State& state) { Run(state, true, "weblog"); }

}  // namespace

// Eight threads each run Run, and with real time the rate covers all of them together.
BENCHMARK(BM_Station1KiB)->Threads(8)->UseRealTime();
BENCHMARK(BM_Python1KiB)->Threads(8)->UseRealTime();
BENCHMARK(BM_Station10MiB)->UseRealTime();
BENCHMARK(BM_Python10MiB)->UseRealTime();
BENCHMARK(BM_StationWebLog100x10)->UseRealTime();
