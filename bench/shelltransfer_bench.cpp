// bench-links: RemoteCore
// The shell's YMODEM command, in KB/s of wall time, over a socat pseudo-terminal pair (COM2 set to
// 115,200 baud or left at its default; a pseudo-terminal does not pace either), against lrzsz to
// lrzsz over the same kind of pair and the same bytes:
// - "YMODEM" receiving from `sb -k`, and "YMODEM /G" receiving the stream;
// - "YMODEM in.bin" sending to `rb`, and "YMODEM in.bin /ZIP" zipping on the fly (the bytes
//   counted are the file's, not the archive's);
// - the reference: `sb -k` sending the file to `rb`.
// The lrzsz programs sit behind a socat of their own on a socket pair (lrzsz's exit flush would
// throw away its last answer on a pseudo-terminal); they start once the station's text before
// the transfer has passed, as a user would start them.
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

#include "base/ports/serialport.h"
#include "benchroot.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/serial/serial.h"
#include "remote/sessions/remotesession.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/socat.h"

namespace {

constexpr size_t kBytes = 256u << 10;
constexpr int kReceiveText = 54;  // "Ready to receive YModem file(s) (press ESC to abort)\r\n"
constexpr int kSendText = 51;     // "Ready to send YModem file(s) (press ESC to abort)\r\n"

struct Folder {
    std::string dir, data;
    Folder() {
        char tmpl[] = "/tmp/zavo-shellbench-XXXXXX";
        dir = mkdtemp(tmpl);
        ::mkdir((dir + "/rb").c_str(), 0700);
        data.resize(kBytes);
        uint32_t x = 2463534242u;
        for (auto& c : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        std::ofstream(dir + "/in.bin", std::ios::binary) << data;
        std::string host;
        MapBoardPath(L"\\Flash Disk\\in.bin", host);
        std::ofstream(host, std::ios::binary) << data;
    }
    ~Folder() {
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    pid_t Start(const std::string& tty, const std::string& command, int skip = 0) const {
        std::string far = "FILE:" + tty + ",raw,echo=0";
        std::string peer = "SYSTEM:";
        if (skip > 0) peer += "dd bs=1 count=" + std::to_string(skip) + " of=/dev/null 2>/dev/null; ";
        peer += command;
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
};

Folder& F() {
    static Folder f;
    return f;
}

// A logged-in session with Setup rights on COM2, the pair's first end.
struct StationEnd {
    testsupport::SocatPair socat;
    std::unique_ptr<TRemoteSession> session;
    bool ok = false;
    explicit StationEnd(unsigned baud) {
        if (!socat.Start() || !SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0])) return;
        session = std::make_unique<TRemoteSession>(2, CString(L"COM2:115200"), CString(L"COM2:"), 115200,
                                                   sessiontest::Kind(L"COM"));
        auto port = std::make_unique<CSerialPort>(L"COM2:");
        if (baud) port->SetConfiguration(baud, 8, NOPARITY, ONESTOPBIT, 0);
        ok = port->OpenComm();
        session->Port = std::move(port);
        session->NoCarrierCheck = true;
        session->PromptOn = false;
        session->LoggedIn = true;
        session->UserLevel = 1;
        session->CurrentDir = L"\\Flash Disk";
    }
    ~StationEnd() {
        if (session && session->Port) session->Port->CloseComm();
    }
    void Line(const wchar_t* text) {
        TCriticalLock hold(session->PortWriteLock);
        session->ProcessLine(text);
    }
};

std::string BoardFile(const wchar_t* path) {
    std::string host;
    MapBoardPath(path, host);
    std::ifstream f(host, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void Receive(benchmark::State& state, const wchar_t* line) {
    for (auto _ : state) {
        ::DeleteFile(L"\\Flash Disk\\got.bin");
        ::unlink((F().dir + "/got.bin").c_str());
        ::link((F().dir + "/in.bin").c_str(), (F().dir + "/got.bin").c_str());
        StationEnd s(static_cast<unsigned>(state.range(0)));
        if (!s.ok) state.SkipWithError("no pair");
        const pid_t sb = F().Start(s.socat.paths[1], "sb -k got.bin", kReceiveText);
        s.Line(line);
        Folder::Wait(sb);
        if (BoardFile(L"\\Flash Disk\\got.bin") != F().data) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void Send(benchmark::State& state, const wchar_t* line, const char* received) {
    for (auto _ : state) {
        ::unlink((F().dir + "/rb/" + received).c_str());
        StationEnd s(static_cast<unsigned>(state.range(0)));
        if (!s.ok) state.SkipWithError("no pair");
        const pid_t rb = F().Start(s.socat.paths[1], "cd rb && rb", kSendText);
        s.Line(line);
        Folder::Wait(rb);
        if (F().Read(std::string("rb/") + received).empty()) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void ShellReceive(benchmark::State& state) { Receive(state, L"YMODEM"); }
void ShellReceiveStreaming(benchmark::State& state) { Receive(state, L"YMODEM /G"); }
void ShellSend(benchmark::State& state) { Send(state, L"YMODEM in.bin", "in.bin"); }
void ShellSendZipped(benchmark::State& state) { Send(state, L"YMODEM in.bin /ZIP", "in.zip"); }

void LrzszReference(benchmark::State& state) {
    for (auto _ : state) {
        ::unlink((F().dir + "/rb/in.bin").c_str());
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

}  // namespace

BENCHMARK(ShellReceive)->Arg(115200)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ShellReceiveStreaming)->Arg(115200)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ShellSend)->Arg(115200)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ShellSendZipped)->Arg(115200)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LrzszReference)->Unit(benchmark::kMillisecond)->UseRealTime();
