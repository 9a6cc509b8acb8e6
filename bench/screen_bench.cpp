// The screen mirror's coders and watcher. Microseconds per frame for E1 and for E2+E3 on blank,
// realistic (front-panel pages as the main window draws them) and random screens, with the output
// sizes, against zlib's compress2 at level 1 on the same 19,200 bytes; the CPU the watcher takes
// while it polls every 10 ms (its 4,800-word compare), and with no screen user (no watcher).
// bench-links: RemoteCore z
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/dialog.h"
#include "remote/screen/screencodes.h"
#include "remote/screen/screenwatch.h"

namespace {

using Image = std::vector<BYTE>;

Image Screen(int kind) {
    Image out(kScreenBytes, 0);
    if (kind == 1) {
        CDialog d;
        d.Line(0).SetWindowText(L"Main Menu");
        d.Line(1).SetWindowText(L"Recording: ON");
        d.Line(1).SetSel(0, 1);
        d.Render(out.data(), out.size());
    } else if (kind == 2) {
        std::mt19937 gen(1);
        for (BYTE& b : out) b = static_cast<BYTE>(gen());
    }
    return out;
}

const char* KindName(int kind) { return kind == 0 ? "blank" : kind == 1 ? "page" : "random"; }

void E1(benchmark::State& state) {
    const Image screen = Screen(static_cast<int>(state.range(0)));
    Image out(kCodesCapacity);
    int n = 0;
    for (auto _ : state) {
        n = EncodeRuns(screen.data(), kScreenBytes, out.data(), kCodesCapacity);
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(KindName(static_cast<int>(state.range(0))));
    state.counters["bytes"] = n;
}
BENCHMARK(E1)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void E2E3(benchmark::State& state) {
    const Image screen = Screen(static_cast<int>(state.range(0)));
    Image runs(kRunsCapacity), out(kCodesCapacity);
    int n = 0;
    for (auto _ : state) {
        const int r = EncodeRowRuns(screen.data(), kScreenBytes, runs.data(), kRunsCapacity);
        n = EncodeCodes(FullScreenCodes(), runs.data(), r, out.data(), kCodesCapacity);
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(KindName(static_cast<int>(state.range(0))));
    state.counters["bytes"] = n;
}
BENCHMARK(E2E3)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void Zlib1(benchmark::State& state) {
    const Image screen = Screen(static_cast<int>(state.range(0)));
    Image out(compressBound(kScreenBytes));
    uLongf n = 0;
    for (auto _ : state) {
        n = static_cast<uLongf>(out.size());
        compress2(out.data(), &n, screen.data(), kScreenBytes, 1);
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(KindName(static_cast<int>(state.range(0))));
    state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(Zlib1)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// CPU per second of the process over two seconds of real time: with the watcher polling every
// 10 ms (kept fast), and with no screen user.
void WatcherCpu(benchmark::State& state) {
    const bool watching = state.range(0) != 0;
    static Image display = Screen(1);
    SetScreenSource([](BYTE* into) { std::copy(display.begin(), display.end(), into); });
    if (watching) StartScreenWatch();
    double cpuMsPerSecond = 0;
    for (auto _ : state) {
        const double cpu = ProcessCpuMs();
        for (int i = 0; i < 4; ++i) {
            if (watching) NoteScreenActivity();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        cpuMsPerSecond = (ProcessCpuMs() - cpu) / 2;
    }
    state.counters["watcher_running"] = ScreenWatchRunning();
    if (watching) StopScreenWatch();
    SetScreenSource(nullptr);
    state.SetLabel(watching ? "polling every 10 ms" : "no screen user");
    state.counters["cpu_ms_per_s"] = cpuMsPerSecond;
}
BENCHMARK(WatcherCpu)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
