// bench-links: Telemetry Engine Station
// Telemetry tags: the cost of one stored reading (TTelemetryTag::ProcessData: append, then drop
// from the front what fell out of the retransmission window) with a buffer of 100 and of 1,000
// readings, against a bare std::deque doing the same work on the same readings (each pushed, and
// the same readings dropped from the front at the same times: only the tag's own work differs); SortTags of 200 tags in reverse order against std::stable_sort on the same keys;
// GetData over a full buffer of 1,000. BM_DequePushPop is the plainest yardstick: one prepared
// reading pushed and one popped.
// The goal: an append costs the same with 1,000 readings as with 100 (within 1.5x) and stays
// within 3x of the bare deque. Run with --benchmark_enable_random_interleaving=true and
// --benchmark_repetitions=N so that the cases take turns; wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "benchroot.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "platform/kernel/vclock.h"
#include "telemetry/telemetrydevice.h"

namespace {

class BenchTag : public TTelemetryTag {
public:
    BenchTag(TOutput& output, TTelemetryDevice& device) : TTelemetryTag(output, device, 4) {}
    CString GetSetupTag() override { return L"BenchTag"; }
};

class BenchDevice : public TTelemetryDevice {
public:
    BenchDevice() : TTelemetryDevice(3) { Create(); }
    ~BenchDevice() override { Destroy(); }
    CString GetAbbrev() override { return L"B"; }
    CString GetName() override { return L"Bench"; }
    void AddCustomProperties() override {}
    TOutputTag* CreateTag(TOutput&) override { return nullptr; }
};

// One measurement with one output, a device whose window holds about `readings` readings one
// second apart: the window runs from twice the interval before the next transmission, so it
// holds between two and three intervals of readings. The station clock is virtual and moves
// with the readings, 100 s at a time.
struct Rig {
    explicit Rig(int readings) : output(new TOutput(m, L"Stage")) {
        if (!VirtualClock::IsSelected()) VirtualClock::Select();
        m.m_nIndex = 0;
        m.AddOutput(output);
        device.TxInterval = TTimeSpan(int64_t(readings) * 1000 * 2 / 5).FormatTime();
        device.TxTime = L"00:00:00";
        tag = std::make_unique<BenchTag>(*output, device);
        tag->TxContent = L"All";
        next = device.GetBufferStartTime();
        while (next < TTime::GetCurrentTime()) Feed();
    }
    // Keeps the clock with the readings; true when it moved.
    bool Catch() {
        if (next < TTime::GetCurrentTime() + int64_t(100000)) return false;
        VirtualClock::Advance(100000);
        return true;
    }
    void Feed() {
        CSensorData r;
        r.m_Value = 4.25;
        r.m_Quality = 0;
        r.m_TimeStamp = next;
        next += int64_t(1000);
        tag->ProcessData(r, false);
    }
    TMeasurement m;
    TOutput* output;
    BenchDevice device;
    std::unique_ptr<BenchTag> tag;
    TTime next;
};

// The readings come as the engine hands them over, one second apart, made ready before each
// batch of 100; the clock moves 100 s after each batch. Only the appends are timed (wall time);
// the time shown is a batch's, the counter append_ns one append's. Only keep differs between the
// tag and the bare deque.
template <class Keep, class Moved>
void Appends(benchmark::State& state, Rig& rig, Keep&& keep, Moved&& moved) {
    constexpr int kBatch = 100;
    std::vector<CSensorData> batch(kBatch);
    double ns = 0;
    for (auto _ : state) {
        for (CSensorData& r : batch) {
            r.m_Value = 4.25;
            r.m_Quality = 0;
            r.m_TimeStamp = rig.next;
            rig.next += int64_t(1000);
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (CSensorData& r : batch) keep(r);
        const auto t1 = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        ns += seconds * 1e9 / kBatch;
        if (rig.Catch()) moved();
    }
    state.counters["append_ns"] = benchmark::Counter(ns, benchmark::Counter::kAvgIterations);
}

void BM_TagAppend(benchmark::State& state) {
    Rig rig(static_cast<int>(state.range(0)));
    Appends(state, rig, [&](CSensorData& r) { rig.tag->ProcessData(r, false); }, [] {});
    state.counters["held"] = static_cast<double>(rig.tag->GetBuffer().size());
}
BENCHMARK(BM_TagAppend)->Arg(100)->Arg(1000)->UseManualTime();

// The same readings into a bare deque, trimmed to the same start, which is taken from the device
// each time the clock has moved (outside the timing: the clock moves only there).
void BM_BareDeque(benchmark::State& state) {
    Rig rig(static_cast<int>(state.range(0)));
    std::deque<CSensorData> q;
    for (const CSensorData& r : rig.tag->GetBuffer()) q.push_back(r);
    TTime start = rig.device.GetBufferStartTime();
    Appends(
        state, rig,
        [&](CSensorData& r) {
            q.push_back(r);
            while (!q.empty() && q.front().m_TimeStamp < start) q.pop_front();
        },
        [&] { start = rig.device.GetBufferStartTime(); });
    state.counters["held"] = static_cast<double>(q.size());
}
BENCHMARK(BM_BareDeque)->Arg(100)->Arg(1000)->UseManualTime();

void BM_DequePushPop(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::deque<CSensorData> q;
    CSensorData r;
    r.m_Value = 4.25;
    for (size_t i = 0; i < n; ++i) q.push_back(r);
    for (auto _ : state) {
        q.push_back(r);
        q.pop_front();
        benchmark::DoNotOptimize(q.front().m_Quality);
    }
}
BENCHMARK(BM_DequePushPop)->Arg(100)->Arg(1000)->UseRealTime();

struct SortRig {
    SortRig() {
        m.m_nIndex = 0;
        for (int i = 0; i < 200; ++i) {
            CString name;
            name.Format(L"Out%d", i);
            auto* o = new TOutput(m, name);
            m.AddOutput(o);
            tags.push_back(std::make_unique<BenchTag>(*o, device));
        }
    }
    void Reverse() {
        for (size_t i = 0; i < tags.size(); ++i) tags[i]->Sequence = static_cast<int>(tags.size() - i);
    }
    TMeasurement m;
    BenchDevice device;
    std::vector<std::unique_ptr<BenchTag>> tags;
};

void BM_SortTags(benchmark::State& state) {
    SortRig rig;
    for (auto _ : state) {
        state.PauseTiming();
        rig.Reverse();
        // The device's list back in construction order (reverse by sequence).
        while (rig.device.GetTags().GetSize() > 0) rig.device.GetTags().RemoveAt(0);
        for (auto& t : rig.tags) rig.device.GetTags().Add(t.get());
        state.ResumeTiming();
        rig.device.SortTags();
    }
}
BENCHMARK(BM_SortTags)->UseRealTime();

void BM_StableSortKeys(benchmark::State& state) {
    std::vector<std::pair<int, int>> keys(200);
    for (auto _ : state) {
        for (size_t i = 0; i < keys.size(); ++i) keys[i] = {static_cast<int>(keys.size() - i), static_cast<int>(i)};
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(keys.data());
    }
}
BENCHMARK(BM_StableSortKeys)->UseRealTime();

void BM_GetDataFullBuffer(benchmark::State& state) {
    Rig rig(1000);
    rig.tag->TxContent = L"Last";
    const TTime now = TTime::GetCurrentTime();
    int line = 0;
    for (auto _ : state) {
        CSensorData r;
        benchmark::DoNotOptimize(rig.tag->GetData(line, r, now));
        line = (line + 37) % 1000;
    }
}
BENCHMARK(BM_GetDataFullBuffer)->UseRealTime();

}  // namespace
