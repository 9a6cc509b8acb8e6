// bench-links: Engine i2c Station
// Multiplexers on the simulated digital module (real time, real bus threads).
//
// Uncontended: one SelectChannel and ReleaseChannel pair on the channel the mux stands on, held
// in test mode so that it stays on (no switching, no pulses): the cost of the request queue and
// the mux mutex, against the same pair of mutex operations alone (the reference).
//
// Contended: 8 threads, each selecting and releasing in a loop for a few seconds, all on one
// channel (the queue and the hand-over alone) and on 8 channels (real stepping: pulses of 1 ms
// and switch-offs).
// Counters: requests a second, the longest wait from SelectChannel to having the mux, and the
// process's CPU time over wall time; a wait that spun would show as CPU near 8 x wall. The
// reference for one channel is 8 threads taking turns on a plain mutex for the same work.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/services/locks.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "engine/inputs/mux.h"
#include "platform/board/boardconfig.h"
#include "platform/kernel/sync.h"
#include "simboard.h"

namespace {

constexpr int kThreads = 8;

struct StopAtExit {
    ~StopAtExit() {
        muxMgr.InitSetup();
        IOModList.OnAppExit();
        i2cMgr.StopThread();
    }
} g_stopAtExit;

// The bus with one digital module, and a mux on its lines 2 and 3.
TMux* Mux() {
    static TMux* mux = [] {
        simboard::ModulesListed(0, 1);
        CString name = L"MuxA";
        auto* m = new TMux(name, 1, 2, 3);
        m->m_ClockTimeMS = 1;
        m->m_SettlingTimeMS = 0;
        muxMgr.Add(m);
        return m;
    }();
    return mux;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using Clock = std::chrono::steady_clock;

void BM_SelectReleaseUncontended(benchmark::State& state) {
    TMux* mux = Mux();
    if (!mux->EnterTestMode(1000) || !mux->SelectChannel(3)) {
        state.SkipWithError("no mux");
        return;
    }
    mux->ReleaseChannel(3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(mux->SelectChannel(3));
        mux->ReleaseChannel(3);
    }
    mux->ExitTestMode();
}
BENCHMARK(BM_SelectReleaseUncontended);

void BM_MutexPairReference(benchmark::State& state) {
    TSemaphore sem;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sem.Lock(INFINITE));
        sem.Unlock();
    }
}
BENCHMARK(BM_MutexPairReference);

// Eight threads selecting and releasing in a loop for `seconds` of wall time, all of them busy
// the whole time (a fixed count per thread would end with stragglers alone on the mux);
// select(t) and release(t) do one request of thread t. Sets the counters of the run.
template <class Select, class Release>
void Contend(benchmark::State& state, double seconds, Select select, Release release) {
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<int64_t> longest{0};
        std::atomic<int64_t> served{0};
        std::atomic<int> failed{0};
        const double cpu0 = CpuSeconds();
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!stop.load(std::memory_order_relaxed)) {
                    const auto asked = Clock::now();
                    if (!select(t)) {
                        ++failed;
                        continue;
                    }
                    const int64_t waited =
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
                    int64_t seen = longest.load();
                    while (waited > seen && !longest.compare_exchange_weak(seen, waited)) {
                    }
                    ++served;
                    release(t);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (auto& th : threads) th.join();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        state.counters["requests_per_s"] = static_cast<double>(served.load()) / wall;
        state.counters["longest_wait_ms"] = static_cast<double>(longest.load()) / 1000.0;
        state.counters["cpu_over_wall"] = (CpuSeconds() - cpu0) / wall;
        state.counters["failed"] = failed.load();
    }
}

void BM_EightThreadsOneChannel(benchmark::State& state) {
    TMux* mux = Mux();
    Contend(
        state, 2.0, [&](int) { return mux->SelectChannel(4); }, [&](int) { mux->ReleaseChannel(4); });
}
BENCHMARK(BM_EightThreadsOneChannel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EightThreadsOneChannelMutexReference(benchmark::State& state) {
    std::mutex m;
    Contend(
        state, 2.0,
        [&](int) {
            m.lock();
            return true;
        },
        [&](int) { m.unlock(); });
}
BENCHMARK(BM_EightThreadsOneChannelMutexReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EightThreadsEightChannels(benchmark::State& state) {
    TMux* mux = Mux();
    Contend(
        state, 3.0, [&](int t) { return mux->SelectChannel(t + 1); }, [&](int t) { mux->ReleaseChannel(t + 1); });
}
BENCHMARK(BM_EightThreadsEightChannels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
