// The platform's waits: the zero-time look that Basic makes after every instruction, a wait
// over many handles, and a wake-up handed between two threads.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

// The event is manual-reset, starts unsignalled and is never set, so every zero-time wait finds it
// unsignalled and the loop times only the cost of the look itself.
static void BM_ZeroTimeWaitOnEvent(benchmark::State& state) {
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(e, 0));
    CloseHandle(e);
}
BENCHMARK(BM_ZeroTimeWaitOnEvent);

// The same look as the unnamed event above, but on a named one, so that the two costs can be set
// side by side.
static void BM_ZeroTimeWaitOnNamedEvent(benchmark::State& state) {
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, L"BenchAbort");
    for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(e, 0));
    CloseHandle(e);
}
BENCHMARK(BM_ZeroTimeWaitOnNamedEvent);

// The benchmark gives 8, 64 or 255 events, none of them set. With bWaitAll FALSE and a zero
// timeout, each look checks the whole array and returns at once.
static void BM_ZeroTimeWaitOverHandles(benchmark::State& state) {
    std::vector<HANDLE> h;
    for (int i = 0; i < state.range(0); ++i) h.push_back(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    for (auto _ : state) benchmark::DoNotOptimize(WaitForMultipleObjects(DWORD(h.size()), h.data(), FALSE, 0));
    for (HANDLE e : h) CloseHandle(e);
}
BENCHMARK(BM_ZeroTimeWaitOverHandles)->Arg(8)->Arg(64)->Arg(255);

// Each iteration is one round trip with two wake-ups. ping wakes the peer, and pong wakes this
// thread back. Both are auto-reset, so each signal is used up by the one wait it ends.
static void BM_PingPong(benchmark::State& state) {
    HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::thread peer([&] {
        // stop comes first in the array. When both are set, the wait returns index 0, so the peer
        // leaves its loop instead of answering. Any result other than 1 ends the loop.
        HANDLE h[] = {stop, ping};
        while (WaitForMultipleObjects(2, h, FALSE, INFINITE) == 1) SetEvent(pong);
    });
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    // The peer holds the handles by reference, so it has to be joined before they are closed.
    SetEvent(stop);
    peer.join();
    for (HANDLE x : {ping, pong, stop}) CloseHandle(x);
}
BENCHMARK(BM_PingPong);

static void BM_GetTickCount(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(GetTickCount());
}
BENCHMARK(BM_GetTickCount);

static void BM_GetSystemTime(benchmark::State& state) {
    SYSTEMTIME st;
    for (auto _ : state) {
        GetSystemTime(&st);
        // Passing the structure keeps the call that fills it from being optimised away.
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_GetSystemTime);
