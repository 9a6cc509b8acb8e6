// bench-links: Engine Station
// Measurement schedules on the real clock.
//
// Lateness: 50 measurements at a 1-second interval record, at each run, how far the wall clock is
// past the run's scheduled time; against 50 plain threads sleeping to the same whole seconds with
// clock_nanosleep (TIMER_ABSTIME) and recording the same. Each case runs ZAVO_BENCH_SECONDS
// (default 60) of wall time and reports the median and the 99th percentile in microseconds
// (counters p50_us and p99_us). The station clock of a fresh root is the host's clock, so both
// compare with CLOCK_REALTIME.
//
// Stop latency: wall time of a synchronous stop of recording with 100 measurements at 1 s (the
// stop sequence's fixed 500 ms pause for the SDI-12 bus included).
//
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N so the cases
// take turns.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/core/measops.h"
#include "engine/core/measurement.h"

namespace {

constexpr int64_t kUnixEpochMs = 11644473600000;  // 1601-01-01 to 1970-01-01

int64_t RealtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int Seconds() {
    const char* s = std::getenv("ZAVO_BENCH_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 60;
}

std::mutex g_lock;
std::vector<int64_t> g_lateNs;

void Record(int64_t lateNs) {
    std::lock_guard<std::mutex> g(g_lock);
    g_lateNs.push_back(lateNs);
}

void Lateness(TMeasurement&, const TTime& time, bool live, bool) {
    if (!live) Record(RealtimeNs() - (time.GetTicks() - kUnixEpochMs) * 1000000);
}

void Report(benchmark::State& state) {
    std::lock_guard<std::mutex> g(g_lock);
    std::vector<int64_t>& v = g_lateNs;
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters["p50_us"] = static_cast<double>(v[v.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(v[v.size() * 99 / 100]) / 1000.0;
    state.counters["runs"] = static_cast<double>(v.size());
    v.clear();
}

struct Setup {
    Setup() {
        if (!std::getenv("ZAVO_ROOT")) setenv("ZAVO_ROOT", "/tmp/zavo-bench-XXXXXX", 1);
        ::Report.SetBypass(true);
        ::Report.SetSerialDebugFilter(REPORT_ERROR | REPORT_FATAL);
        SetMeasOperationForTest(eInstantaneous, &Lateness);
    }
};

std::vector<std::unique_ptr<TMeasurement>> Make(int count) {
    static Setup setup;
    std::vector<std::unique_ptr<TMeasurement>> list;
    Measurements.clear();
    for (int i = 0; i < count; ++i) {
        list.push_back(std::make_unique<TMeasurement>());
        list.back()->m_Interval = L"00:00:01";
        list.back()->m_nIndex = i;
        Measurements.push_back(list.back().get());
    }
    return list;
}

void BM_ScheduleLateness(benchmark::State& state) {
    auto list = Make(50);
    for (auto _ : state) {
        Engine.Start(false);
        std::this_thread::sleep_for(std::chrono::seconds(Seconds()));
        Engine.Stop(false);
    }
    Measurements.clear();
    Report(state);
}

void BM_PlainSleepLateness(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 50; ++i)
            threads.emplace_back([&stop] {
                while (!stop) {
                    timespec next{};
                    clock_gettime(CLOCK_REALTIME, &next);
                    next.tv_sec += 1;
                    next.tv_nsec = 0;
                    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr);
                    Record(RealtimeNs() - static_cast<int64_t>(next.tv_sec) * 1000000000);
                }
            });
        std::this_thread::sleep_for(std::chrono::seconds(Seconds()));
        stop = true;
        for (std::thread& t : threads) t.join();
    }
    Report(state);
}

void BM_StopLatency100(benchmark::State& state) {
    auto list = Make(100);
    for (auto _ : state) {
        state.PauseTiming();
        Engine.Start(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        state.ResumeTiming();
        Engine.Stop(false);
    }
    Measurements.clear();
    std::lock_guard<std::mutex> g(g_lock);
    g_lateNs.clear();
}

}  // namespace

BENCHMARK(BM_ScheduleLateness)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PlainSleepLateness)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_StopLatency100)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
