// bench-links: Dorsel
// The terminal server drawing the full-screen view of a running menu for 1 and 5 VT100 sessions
// on loopback: bytes sent and wall time per key press (the current item moves within the window),
// per scroll step (the window moves by one row, every row changes) and, as the reference, a full
// repaint of the same screen. The terminals read on a thread of their own.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/net/socketserver.h"
#include "frontpanel/displaymenu.h"
#include "frontpanel/dorsel.h"
#include "platform/net/net.h"
#include "testsupport/ports.h"

namespace {

// The station's front panel, started once.
void StartStation() {
    static const bool started = testsupport::ChoosePortOffset(FPI_PORT) >= 0 && dorsel.OnAppInit();
    (void)started;
}

// Every queued event taken, as the main loop would (a taken display logs the panel out).
void DrainEvents() {
    for (;;) {
        const EDisplayEvents e = dorsel.Read(100);
        if (e == EVENT_DISPLAYTAKEN) dorsel.Logout();
        if (e == TIMEOUT) return;
    }
}

// n VT100 terminals in the full-screen layout, read to the end by a thread.
class Terminals {
public:
    explicit Terminals(int n) {
        for (int i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(StationPort(FPI_PORT)));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
            m_fds.push_back(fd);
            DrainEvents();  // its login
        }
        m_reader = std::thread([this] {
            std::vector<pollfd> polls;
            for (int fd : m_fds) polls.push_back({fd, POLLIN, 0});
            char buf[65536];
            while (!m_stop) {
                if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
                for (const pollfd& p : polls)
                    if (p.revents & POLLIN) (void)::recv(p.fd, buf, sizeof buf, 0);
            }
        });
        for (int fd : m_fds) (void)::send(fd, "\x16\x06\x0b", 3, MSG_NOSIGNAL);
        // The sessions take their modes before the menu runs (set-up, not measured).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~Terminals() {
        m_stop = true;
        m_reader.join();
        for (int fd : m_fds) ::close(fd);
        // Each session ends and releases the display.
        while (dorsel.IsTerminalActive()) DrainEvents();
        DrainEvents();
    }
    int Count() const { return static_cast<int>(m_fds.size()); }

private:
    std::vector<int> m_fds;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
};

// A menu of count items running on a thread of its own, waiting for keys.
class RunningMenu {
public:
    explicit RunningMenu(int count) {
        m_menu.SetTitle(L"Numbers");
        for (int i = 1; i <= count; ++i) {
            CString name, value;
            name.Format(L"Item %d", i);
            value.Format(L"%d", i);
            m_menu.AddItem(*new TDisplayItem(name, value, L""));
        }
        m_menu.SetBuildNeeded(false);
        m_thread = std::thread([this] { m_menu.Run(); });
        while (TDisplayMenu::GetCurrentMenu() != &m_menu) std::this_thread::yield();
        DrainLater();
    }
    ~RunningMenu() {
        dorsel.Write(CANCEL);
        m_thread.join();
    }
    // The current item moves to index and shows, as a key press makes it.
    void MoveTo(int index) {
        TDisplayItem* item = m_menu.GetItem(index);
        m_menu.SetIndex(index);
        dorsel.ClearHint();
        dorsel.Write(item->m_strName, item->m_strValue);
    }

private:
    // The sessions' redraw requests reach the menu's reads; give them time to be served.
    static void DrainLater() {
        for (int i = 0; i < 50 && dorsel.KeyPressed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TDisplayMenu m_menu;
    std::thread m_thread;
};

void Report(benchmark::State& state, unsigned long long before, int sessions) {
    const double bytes = static_cast<double>(dorsel.GetFpiServer().BytesSent() - before);
    state.counters["bytes_per_op"] = benchmark::Counter(bytes / static_cast<double>(state.iterations()));
    state.counters["bytes_per_session_op"] =
        benchmark::Counter(bytes / static_cast<double>(state.iterations()) / std::max(sessions, 1));
}

// A key press within the window: two rows and the prompt line change.
void BM_KeyPress(benchmark::State& state) {
    StartStation();
    Terminals terminals(static_cast<int>(state.range(0)));
    RunningMenu menu(30);
    menu.MoveTo(5);
    dorsel.GetFpiServer().UpdateText(true);
    const unsigned long long before = dorsel.GetFpiServer().BytesSent();
    int index = 5;
    for (auto _ : state) {
        index = index == 5 ? 6 : 5;
        menu.MoveTo(index);
    }
    Report(state, before, terminals.Count());
}

// A scroll step: the current item goes one past the window, which moves by one row.
void BM_ScrollStep(benchmark::State& state) {
    StartStation();
    Terminals terminals(static_cast<int>(state.range(0)));
    RunningMenu menu(60);
    int index = 20;
    menu.MoveTo(index);
    dorsel.GetFpiServer().UpdateText(true);
    unsigned long long before = dorsel.GetFpiServer().BytesSent();
    unsigned long long excluded = 0;
    for (auto _ : state) {
        if (++index >= 60) {
            state.PauseTiming();
            const unsigned long long at = dorsel.GetFpiServer().BytesSent();
            index = 21;
            menu.MoveTo(20);
            excluded += dorsel.GetFpiServer().BytesSent() - at;
            state.ResumeTiming();
        }
        menu.MoveTo(index);
    }
    Report(state, before + excluded, terminals.Count());
}

// The reference: the same screen repainted whole.
void BM_FullRepaint(benchmark::State& state) {
    StartStation();
    Terminals terminals(static_cast<int>(state.range(0)));
    RunningMenu menu(30);
    menu.MoveTo(5);
    const unsigned long long before = dorsel.GetFpiServer().BytesSent();
    for (auto _ : state) dorsel.GetFpiServer().UpdateText(true);
    Report(state, before, terminals.Count());
}

}  // namespace

// Each case with 1 and 5 sessions, repeated; run with --benchmark_enable_random_interleaving=true
// so that the cases take turns.
BENCHMARK(BM_KeyPress)->Arg(1)->Arg(5)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_ScrollStep)->Arg(1)->Arg(5)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_FullRepaint)->Arg(1)->Arg(5)->Repetitions(3)->UseRealTime();
