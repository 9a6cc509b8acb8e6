// bench-links: ZavoCore Pentar Logger Station Dorsel
// Log downloads in wall time, on a log of 100,000 sensor entries:
// - to the card: DownloadToCard into the card's model folder, progress display and outcome
//   message included (a helper answers the message), against the plain CLogDesc::ExportLog of
//   the same log into the same folder;
// - over the terminal: the Terminal Operations session (borrowing the terminal's session, the
//   YMODEM header, the export through the transfer, the end of the batch, giving the session
//   back) to lrzsz's `rz --ymodem` on the terminal's connection. Its reference is the station's
//   YMODEM sending to rb of bench/xmodem_bench.cpp.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/net/socketserver.h"
#include "base/services/paths.h"
#include "frontpanel/dorsel.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/menus/logdownload.h"
#include "mainprogram/menus/terminalops.h"
#include "platform/files/fileapi.h"
#include "platform/net/net.h"
#include "testsupport/ports.h"

#include "benchroot.h"

extern char** environ;

namespace {

constexpr int kEntries = 100000;
const wchar_t* const kLog = L"\\Flash Disk\\data.log";

struct Fixture {
    CLogDesc* log = nullptr;
    bool ok = false;
    Fixture() {
        if (testsupport::ChoosePortOffset(FPI_PORT) < 0 || !dorsel.OnAppInit()) return;
        CreateDirectory(L"\\SD Card", nullptr);
        log = new CLogDesc(CString(kLog), 32 << 20, true, false);
        if (!Pentar.CreateLog(log)) return;
        const LONGLONG t0 = 13442000000000LL;
        for (int i = 0; i < kEntries; ++i) {
            const std::wstring value = std::to_wstring(i % 1000) + L"." + std::to_wstring(i % 100);
            if (!log->AppendSensor(t0 + LONGLONG(i) * 60000, L"Stage", L"ft", 0, value.c_str())) return;
        }
        ok = true;
    }
};

Fixture& F() {
    static Fixture f;
    return f;
}

// Answers the outcome message with CANCEL as soon as it shows.
void AnswerOutcome(std::atomic<bool>& done) {
    while (!done) {
        CString line1, line2;
        dorsel.GetDisplayText(line1, line2);
        if (line1.Find(L"Download ") == 0) {
            dorsel.Write(CANCEL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void ClearCard() { Path::DeleteFiles(CardModelFolder() + L"\\*.csv"); }

void DownloadToCardMenu(benchmark::State& state) {
    if (!F().ok) state.SkipWithError("no log");
    for (auto _ : state) {
        state.PauseTiming();
        ClearCard();
        state.ResumeTiming();
        std::atomic<bool> done{false};
        std::thread answer([&done] { AnswerOutcome(done); });
        DownloadToCard(*F().log, TTime(0), TTime(0), false);
        done = true;
        answer.join();
        if (CardDownloadAborted()) state.SkipWithError("aborted");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void PlainExportToCard(benchmark::State& state) {
    if (!F().ok) state.SkipWithError("no log");
    const CString file = CardModelFolder() + L"\\plain.csv";
    for (auto _ : state)
        if (!F().log->ExportLog(file, 0, CLogDesc::NO_CONNECTION, TTime(0), TTime(0), nullptr, nullptr))
            state.SkipWithError("export failed");
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// A terminal on the terminal server whose key was the last: its session is the one lent.
struct Terminal {
    int fd = -1;
    Terminal() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(StationPort(FPI_PORT)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd = -1;
        Drain();
        ::send(fd, "x", 1, MSG_NOSIGNAL);
        Drain();
    }
    ~Terminal() {
        if (fd >= 0) ::close(fd);
    }
    // The queued events taken and what the station sent read.
    void Drain() {
        for (EDisplayEvents e; (e = dorsel.Read(100)) != TIMEOUT;)
            if (e == EVENT_DISPLAYTAKEN) dorsel.Logout();
        char buf[4096];
        for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;) {
        }
    }
};

pid_t StartRz(int fd, const std::string& dir) {
    const std::string line = "cd '" + dir + "' && exec rz --ymodem -y 2>/dev/null";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 0);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void TerminalDownloadSession(benchmark::State& state) {
    if (!F().ok) state.SkipWithError("no log");
    Terminal term;
    if (term.fd < 0) state.SkipWithError("no terminal");
    char tmpl[] = "/tmp/zavo-bench-rz-XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    TTerminalOperationsMenu menu;
    for (auto _ : state) {
        bool ok = false;
        std::thread station([&] {
            if (menu.BeginTerminalSend() && menu.OpenTerminalSendFile(L"bench.csv", 0))
                F().log->ExportLog(L"bench.csv", 0, CLogDesc::NO_CONNECTION, TTime(0), TTime(0),
                                   &TTerminalOperationsMenu::TerminalDownloadProgress, menu.GetTransfer());
            ok = menu.EndTerminalSend();
        });
        const pid_t rz = StartRz(term.fd, dir);
        int status = 0;
        if (rz > 0) waitpid(rz, &status, 0);
        station.join();
        if (!ok || rz <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("transfer failed");
        state.PauseTiming();
        term.Drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace

BENCHMARK(DownloadToCardMenu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(PlainExportToCard)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(TerminalDownloadSession)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
