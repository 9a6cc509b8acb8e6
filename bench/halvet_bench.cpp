// bench-links: Halvet Engine Station Coms Ulvik
// The station protocol on the serial lines, what it costs while it waits: the processor time of
// one DetectBXP that nobody answers (ten seconds of DC1 and polls), and of the alarm thread with
// one port over 60 seconds without an alert or a self-timed call-out, and of a voice port's 60 s
// wait for a data caller's connect that never comes, all against the fake remote communications
// program. The goal: under 1 % of one core for each (cpu_share counter). Real time: the whole run
// takes about 130 seconds. And the escaping of voice data (5,000-byte blocks) against a plain copy
// of the same bytes: it must keep far ahead of the line's 3,600 bytes a second (goal: a block in
// under 1 ms).
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "base/tests/fake_remote.h"
#include "benchroot.h"
#include "platform/kernel/sync.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/speechmodem.h"
#include "setup/station.h"

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

FakeRemoteService& Fake() {
    static FakeRemoteService* fake = [] {
        auto* f = new FakeRemoteService;
        f->Start();
        Station.SetStationName(L"BENCH");
        return f;
    }();
    return *fake;
}

void BM_DetectBXPUnanswered(benchmark::State& state) {
    Fake();
    TComSetup setup;
    setup.SetPort(2);
    setup.SetConnection(connDirect);
    platform::UniqueHandle running(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    TDirectHandler handler(setup, 2);
    handler.TestSetManagerStopped(running.get());
    if (!handler.Start()) {
        state.SkipWithError("the port did not open");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        handler.TestPort().SetCapture(true);
        const double c0 = CpuSeconds(), w0 = WallSeconds();
        benchmark::DoNotOptimize(handler.DetectBXP());
        cpu += CpuSeconds() - c0;
        wall += WallSeconds() - w0;
    }
    handler.Stop();
    state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_DetectBXPUnanswered)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_IdleAlarmThread(benchmark::State& state) {
    Fake();
    Halvet.Start();
    if (Halvet.IsStopped()) {
        state.SkipWithError("the manager did not start");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = CpuSeconds(), w0 = WallSeconds();
        Sleep(60000);
        cpu += CpuSeconds() - c0;
        wall += WallSeconds() - w0;
    }
    Halvet.Stop();
    state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_IdleAlarmThread)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Voice data of the recorded kind: any byte, a DLE now and then.
std::vector<unsigned char> VoiceBlock() {
    std::vector<unsigned char> block(TSpeechModem::BlockBytes);
    std::mt19937 random(7);
    for (unsigned char& b : block) b = static_cast<unsigned char>(random());
    return block;
}

void BM_VoiceDataEscape(benchmark::State& state) {
    const std::vector<unsigned char> block = VoiceBlock();
    std::vector<unsigned char> out;
    for (auto _ : state) {
        int32_t sent = 0;
        TSpeechModem::EscapeVoiceData(block.data(), static_cast<int>(block.size()), sent, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_VoiceDataEscape)->Unit(benchmark::kMicrosecond);

void BM_VoiceDataMemcpy(benchmark::State& state) {
    const std::vector<unsigned char> block = VoiceBlock();
    std::vector<unsigned char> out(block.size() * 2 + 4);
    for (auto _ : state) {
        std::memcpy(out.data(), block.data(), block.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_VoiceDataMemcpy)->Unit(benchmark::kMicrosecond);

void BM_VoiceAnswerDataWait(benchmark::State& state) {
    Fake();
    TComSetup setup;
    setup.SetPort(2);
    setup.SetConnection(connVoice);
    platform::UniqueHandle running(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    TSpeechModem handler(setup, 2);
    handler.TestSetManagerStopped(running.get());
    if (!handler.OpenPort()) {
        state.SkipWithError("the port did not open");
        return;
    }
    handler.TestSetStopRequest(false);
    handler.TestPort().SetCapture(true);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        if (!handler.AcquirePort(0)) {
            state.SkipWithError("the port lock was taken");
            break;
        }
        const double c0 = CpuSeconds(), w0 = WallSeconds();
        benchmark::DoNotOptimize(handler.AnswerData(CString()));
        cpu += CpuSeconds() - c0;
        wall += WallSeconds() - w0;
    }
    handler.ClosePort();
    state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
}
BENCHMARK(BM_VoiceAnswerDataWait)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
