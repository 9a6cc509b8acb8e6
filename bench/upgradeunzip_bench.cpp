// The upgrade archive from a terminal, in wall time: a 30 MB archive made by zip, sent by lrzsz's
// sb over a loopback TCP connection and received by the station's YMODEM, unpacked and staged
// while it arrives and then moved into place; beside the plain YMODEM receive of the same bytes
// (counted, not kept) and `unzip` of the archive from the disk. The goal: unpacking and staging
// add at most a tenth to the transfer's time.
// bench-links: Utils
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "base/net/socket.h"
#include "base/services/paths.h"
#include "base/transfer/stagedunzip.h"
#include "base/transfer/xmodem.h"
#include "platform/files/fileapi.h"

#include "benchroot.h"

// posix_spawnp takes the environment to hand to the child, so sb inherits this process's own
// environment, PATH included, through this global.
extern char** environ;

namespace {

// 10u << 20 is 10 MiB. The shell loop in Fixture writes files a, b and c of this size from
// /dev/urandom, so zip finds almost nothing to compress and the archive comes to about 30 MiB.
constexpr size_t kFileBytes = 10u << 20;  // three of them

// Temporary folder holding the archive, plus a loopback listener that each transfer's sb is
// attached to; built once through F() and shared by all three cases.
struct Fixture {
    std::string dir;
    size_t archive = 0;
    int listener = -1;
    int port = 0;
    Fixture() {
        // mkdtemp overwrites the XXXXXX in place, which is why the template is a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/zavo-upbench-XXXXXX";
        dir = mkdtemp(tmpl);
        Sh("mkdir Zavo_v1 && for f in a b c; do head -c " + std::to_string(kFileBytes) +
           " /dev/urandom >Zavo_v1/$f.upg; done && zip -qr up.zip Zavo_v1");
        // Opening at the end (ios::ate) makes tellg the file's size, the byte count the receive
        // cases must match.
        std::ifstream f(dir + "/up.zip", std::ios::binary | std::ios::ate);
        archive = static_cast<size_t>(f.tellg());
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // sin_port is left zero, so the kernel picks a free port and getsockname reads it back; if
        // any step fails, port stays 0. The backlog of 1 suffices because one transfer connects at
        // a time.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~Fixture() {
        if (listener >= 0) ::close(listener);
        Sh("cd / && rm -rf '" + dir + "'");
    }
    // Runs a shell command inside the folder with its output discarded, returning system()'s
    // status so callers can test for nonzero.
    int Sh(const std::string& cmd) const {
        const std::string full = "cd '" + dir + "' && (" + cmd + ") >/dev/null 2>&1";
        return std::system(full.c_str());
    }
    // sb sends the archive on an accepted connection; the station's end connects.
    pid_t StartSender(TSocket& station) const {
        // The station's end connects first, which leaves a pending connection in the backlog for
        // accept4 to take at once.
        if (station.Connect(L"127.0.0.1", port, TCPSocket) != 0) return -1;
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        // sb speaks its protocol over standard input and output, so the accepted connection
        // becomes both.
        posix_spawn_file_actions_adddup2(&fa, peer, 0);
        posix_spawn_file_actions_adddup2(&fa, peer, 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        char sb[] = "sb", k[] = "-k", file[] = "up.zip";
        char* argv[] = {sb, k, file, nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "sb", &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(peer);
        return pid;
    }
};

Fixture& F() {
    static Fixture f;
    return f;
}

// One YMODEM reception of the archive, each piece handed on; false when it failed.
bool Receive(const std::function<bool(const char*, DWORD)>& piece) {
    // The receiving object lives in the inner block, so it is destroyed before the socket is
    // closed and sb is reaped.
    TSocket socket(TCPSocket);
    const pid_t sb = F().StartSender(socket);
    if (sb < 0) return false;
    bool ok = false;
    {
        XMODEM_SOCKET x(socket);
        bool sending = true, crc = false, oneK = false;
        char name[XMODEM::NameSize] = {};
        DWORD size = 0;
        // The call reports the direction through sending, and only the case where this side
        // receives goes on to open the transfer.
        if (x.InitiateXmodem(false, false, sending, crc, oneK) && !sending &&
            x.OpenXmodem(false, crc, oneK, true, false, false, name, size)) {
            char buf[1024];
            DWORD n = 0;
            ok = true;
            // The loop stops at the end of the data or at the first rejected piece; n is checked
            // on every pass, including the one whose read returned false, so a final piece is
            // still handed on.
            for (bool going = true; going && ok;) {
                going = x.ReadXmodem(buf, sizeof buf, n);
                if (n) ok = piece(buf, n);
            }
            // Cancelling stops sb from sending the rest once a piece was refused.
            if (!ok) x.CancelXmodem();
            ok = ok && !x.GetCancel() && x.ReadXmodemEnd();
            x.CloseXmodem(true);
        }
    }
    socket.Close(false);
    ::waitpid(sb, nullptr, 0);
    return ok;
}

void PlainReceive(benchmark::State& state) {
    for (auto _ : state) {
        size_t got = 0;
        const bool ok = Receive([&](const char*, DWORD n) {
            got += n;
            return true;
        });
        // The counted bytes must equal the archive's size on disk exactly.
        if (!ok || got != F().archive) state.SkipWithError("transfer failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * F().archive));
}

void StagedUnpackWhileReceiving(benchmark::State& state) {
    for (auto _ : state) {
        TStagedUnzip unzip(L"\\Flash Disk\\Zavo");
        bool ok = unzip.BeginStaging();
        ok = ok && Receive([&](const char* data, DWORD n) {
                 bool more = false, done = false;
                 // A result of 0 means success. While the unzipper reports more, calls with no new
                 // data let it work through what it still holds before the next piece arrives.
                 unsigned long r = unzip.Unpack(data, n, more, done);
                 while (r == 0 && more) r = unzip.Unpack(nullptr, 0, more, done);
                 return r == 0;
             });
        // Success needs the transfer, the commit into place and the last archived file present
        // under the target folder.
        if (!ok || !unzip.Commit() || !Path::FileExists(L"\\Flash Disk\\Zavo\\Zavo_v1\\c.upg"))
            state.SkipWithError("unpack failed");
        // Removing the unpacked folder is left out of the timing, so each iteration unpacks into
        // an empty target.
        state.PauseTiming();
        Path::RemoveFolder(L"\\Flash Disk\\Zavo");
        state.ResumeTiming();
    }
    // Counting the same archive bytes per iteration makes the throughput comparable with
    // PlainReceive.
    state.SetBytesProcessed(int64_t(state.iterations() * F().archive));
}

void UnzipFromDisk(benchmark::State& state) {
    for (auto _ : state) {
        // -o overwrites without asking, which keeps unzip from waiting on a prompt with its input
        // gone.
        if (F().Sh("unzip -qo up.zip -d out") != 0) state.SkipWithError("unzip failed");
        state.PauseTiming();
        F().Sh("rm -rf out");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * F().archive));
}

}  // namespace

// Three fixed iterations, because each is a 30 MiB transfer, and real time, because much of the
// work happens in sb and the kernel, not on this thread.
BENCHMARK(PlainReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(StagedUnpackWhileReceiving)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(UnzipFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
