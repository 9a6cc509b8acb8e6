// XMODEM and YMODEM throughput over a socat pseudo-terminal pair, in wall time, against lrzsz to
// lrzsz over the same kind of pair and the same bytes:
// - XMODEM-1K: the station sends to `rx -c`, against `sx -k` sending to `rx -c`;
// - YMODEM: the station sends a file to `rb`, against `sb -k` sending it to `rb`;
// - streaming YMODEM: the station receives from `sb -k` asking with "G", against `rb` receiving
//   from `sb -k` (lrzsz receives no stream: rb never asks with "G").
// The station works the pair's first end through its serial port; each lrzsz program sits behind
// a socat of its own on a socket pair (lrzsz's exit flush would throw away its last answer on a
// pseudo-terminal), the reference's two programs alike. A fresh pair per transfer, the cases
// taking turns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ports/serialport.h"
#include "base/transfer/xmodem.h"
#include "platform/serial/serial.h"
#include "testsupport/socat.h"

#include "benchroot.h"

namespace {

constexpr size_t kBytes = 256u << 10;

struct Folder {
    std::string dir, data;
    Folder() {
        char tmpl[] = "/tmp/zavo-xmbench-XXXXXX";
        dir = mkdtemp(tmpl);
        data.resize(kBytes);
        uint32_t x = 2463534242u;
        for (auto& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        std::ofstream(dir + "/in.bin", std::ios::binary) << data;
    }
    ~Folder() {
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    // An lrzsz command behind socat on one end of the pair, run in the folder; out to /dev/null.
    pid_t Start(const std::string& tty, const std::string& command) const {
        std::string far = "FILE:" + tty + ",raw,echo=0";
        std::string peer = "SYSTEM:" + command;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        char name[] = "socat";
        char* argv[] = {name, far.data(), peer.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "socat", &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    static void Wait(pid_t pid) {
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    std::string Read(const std::string& name) const {
        std::ifstream f(dir + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void Remove(const std::string& name) const { ::unlink((dir + "/" + name).c_str()); }
};

Folder& F() {
    static Folder f;
    return f;
}

// The station's serial port on the pair's first end.
struct StationEnd {
    testsupport::SocatPair socat;
    CSerialPort port{L"COM2:"};
    bool ok = false;
    StationEnd() {
        if (!socat.Start() || !SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0])) return;
        port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
        ok = port.OpenComm();
    }
    ~StationEnd() { port.CloseComm(); }
};

void Xmodem1KStation(benchmark::State& state) {
    for (auto _ : state) {
        F().Remove("out.bin");
        StationEnd s;
        if (!s.ok) state.SkipWithError("no pair");
        const pid_t rx = F().Start(s.socat.paths[1], "rx -c out.bin");
        YMODEM x(s.port);
        bool sending = false, crc = false, oneK = true;
        DWORD size = 0;
        bool done = x.InitiateXmodem(false, false, sending, crc, oneK) && sending &&
                    x.OpenXmodem(true, crc, true, false, false, false, nullptr, size);
        if (done) {
            x.WriteXmodem(F().data.data(), DWORD(kBytes));
            done = x.WriteXmodemEnd();
        }
        Folder::Wait(rx);
        if (!done || F().Read("out.bin").compare(0, kBytes, F().data) != 0) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void Xmodem1KLrzsz(benchmark::State& state) {
    for (auto _ : state) {
        F().Remove("out.bin");
        testsupport::SocatPair socat;
        if (!socat.Start()) state.SkipWithError("no pair");
        const pid_t rx = F().Start(socat.paths[1], "rx -c out.bin");
        const pid_t sx = F().Start(socat.paths[0], "sx -k in.bin");
        Folder::Wait(sx);
        Folder::Wait(rx);
        if (F().Read("out.bin").compare(0, kBytes, F().data) != 0) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

// rb writes into a folder of its own, the file keeping its name.
void YmodemStation(benchmark::State& state) {
    ::mkdir((F().dir + "/rb").c_str(), 0700);
    for (auto _ : state) {
        F().Remove("rb/in.bin");
        StationEnd s;
        if (!s.ok) state.SkipWithError("no pair");
        const pid_t rb = F().Start(s.socat.paths[1], "cd rb && rb");
        YMODEM x(s.port);
        char name[] = "in.bin";
        DWORD size = DWORD(kBytes);
        bool done = x.OpenXmodem(true, true, true, true, false, false, name, size);
        if (done) {
            x.WriteXmodem(F().data.data(), size);
            done = x.WriteXmodemEnd();
            x.CloseXmodem(true);
        }
        Folder::Wait(rb);
        if (!done || x.GetCancel() || F().Read("rb/in.bin") != F().data) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void YmodemLrzsz(benchmark::State& state) {
    ::mkdir((F().dir + "/rb").c_str(), 0700);
    for (auto _ : state) {
        F().Remove("rb/in.bin");
        testsupport::SocatPair socat;
        if (!socat.Start()) state.SkipWithError("no pair");
        const pid_t rb = F().Start(socat.paths[1], "cd rb && rb");
        const pid_t sb = F().Start(socat.paths[0], "sb -k in.bin");
        Folder::Wait(sb);
        Folder::Wait(rb);
        if (F().Read("rb/in.bin") != F().data) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void StreamingStation(benchmark::State& state) {
    for (auto _ : state) {
        StationEnd s;
        if (!s.ok) state.SkipWithError("no pair");
        const pid_t sb = F().Start(s.socat.paths[1], "sb -k in.bin");
        YMODEM x(s.port);
        std::string got;
        bool sending = true, crc = false, oneK = false;
        char name[XMODEM::NameSize] = {};
        DWORD size = 0;
        if (x.InitiateXmodem(true, false, sending, crc, oneK) && !sending &&
            x.OpenXmodem(false, crc, oneK, true, true, false, name, size)) {
            char buf[1024];
            DWORD n = 0;
            while (x.ReadXmodem(buf, sizeof buf, n)) got.append(buf, n);
            x.ReadXmodemEnd();
            x.CloseXmodem(true);
        }
        Folder::Wait(sb);
        if (got != F().data) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

// The same case as YmodemLrzsz: lrzsz has no streaming receiver.
void StreamingLrzsz(benchmark::State& state) { YmodemLrzsz(state); }

// A pseudo-terminal has no baud rate: neither side is paced.
const bool registered = [] {
    for (int rep = 0; rep < 3; ++rep) {
        const auto station = [](const char* name, void (*fn)(benchmark::State&)) {
            benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        };
        const auto lrzsz = [](const char* name, void (*fn)(benchmark::State&)) {
            benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        };
        station("Xmodem1K/station", Xmodem1KStation);
        lrzsz("Xmodem1K/sx-rx", Xmodem1KLrzsz);
        station("Ymodem/station", YmodemStation);
        lrzsz("Ymodem/sb-rb", YmodemLrzsz);
        station("YmodemG/station-from-sb", StreamingStation);
        lrzsz("YmodemG/sb-rb", StreamingLrzsz);
    }
    return true;
}();

}  // namespace
