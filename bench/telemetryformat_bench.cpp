// bench-links: Telemetry Engine Station
// Message formatting: FormatAllSensors of a device with 32 tags of 24 values each, in each of the
// thirteen formats, once with every value in the tags' buffers and once with every value from
// the data-log fallback (the look-up answers from memory here: this measures the writers and
// the tags' fallback path, not the log's own reads). For comparison, the same bytes written with
// plain snprintf into one buffer. The goal: a whole message from the buffers in under 10 ms, so
// that a device thread never misses its slot over formatting. Wall time; run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "../telemetry/internal/loglookups.h"
#include "benchroot.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "setup/station.h"
#include "telemetry/formats.h"
#include "telemetry/telemetrydevice.h"

namespace {

constexpr int kTags = 32, kValues = 24;
constexpr int64_t kStep = 15 * 60000;

class BenchTag : public TTelemetryTag {
public:
    BenchTag(TOutput& output, TTelemetryDevice& device) : TTelemetryTag(output, device, kValues) {}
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
    using TTelemetryDevice::FormatAllSensors;
};

// The readings the fallback finds, by time stamp (the same for every sensor).
std::map<int64_t, double> g_log;

bool FromLogAt(TTime t, CSensorData& r, CString, CString, CString) {
    auto it = g_log.find(t.GetTicks());
    if (it == g_log.end()) return false;
    r.m_Value = it->second;
    r.m_Quality = 0;
    r.m_TimeStamp = t;
    return true;
}
bool FromLogIndex(int, CSensorData&, CString, CString, CString, TTime) { return false; }

struct Rig {
    explicit Rig(bool fromLog) {
        if (!VirtualClock::IsSelected()) VirtualClock::Select();
        now = TTime(2026, 3, 2, 12, 0, 0, 0);
        SetStationLocalMs(now.GetTicks());
        Station.SetStationName(L"BENCH");
        m.m_nIndex = 0;
        m.m_Enable = true;
        device.TxInterval = L"24:00:00";
        device.NumVals = kValues;
        for (int i = 0; i < kTags; ++i) {
            CString name;
            name.Format(L"S%02d", i);
            auto* o = new TOutput(m, name);
            o->m_RightDigits = 2;
            if (fromLog) o->m_Log = L"SSP.LOG";
            m.AddOutput(o);
            tags.push_back(std::make_unique<BenchTag>(*o, device));
            BenchTag& t = *tags.back();
            t.TxContent = L"All";
            t.DataInterval = L"00:15:00";
            t.NumVals = kValues;
            for (int k = kValues - 1; k >= 0; --k) {
                const double v = 10 + i + k * 0.25;
                g_log[(now - k * kStep).GetTicks()] = v;
                if (fromLog) continue;
                CSensorData r;
                r.m_Value = v;
                r.m_Quality = 0;
                r.m_TimeStamp = now - k * kStep;
                t.ProcessData(r, false);
            }
            o->SetData(CSensorData());
        }
        g_TelemetryLogLookups = {&FromLogAt, &FromLogIndex};
    }
    TMeasurement m;
    BenchDevice device;
    std::vector<std::unique_ptr<BenchTag>> tags;
    TTime now;
};

void BM_Format(benchmark::State& state) {
    const bool fromLog = state.range(1) != 0;
    Rig rig(fromLog);
    rig.device.SetFormat(static_cast<int>(state.range(0)));
    // BXP takes the opcode in place of the group: time-tagged data, as the device picks for these tags.
    const int group = state.range(0) == TTelemetryDevice::fmtBXP ? int(TProtoOpcode::TimeTag) : 1;
    TData msg;
    for (auto _ : state) benchmark::DoNotOptimize(rig.device.FormatAllSensors(msg, group, rig.now));
    state.SetLabel(CString(TTelemetryDevice::siFormats.GetAt(static_cast<int>(state.range(0)))).ToAnsi() +
                   (fromLog ? " log" : " buffers"));
    state.counters["bytes"] = msg.GetLength();
}
BENCHMARK(BM_Format)->ArgsProduct({benchmark::CreateDenseRange(0, 12, 1), {0, 1}})->UseRealTime();

// The SHEF message of the buffer case with snprintf into one buffer.
void BM_SnprintfSHEF(benchmark::State& state) {
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        int at = 0;
        for (int i = 0; i < kTags; ++i) {
            at += snprintf(buf.data() + at, buf.size() - size_t(at), ":S%02d %d #%u ", i, 0, 15u);
            for (int k = 0; k < kValues; ++k)
                at += snprintf(buf.data() + at, buf.size() - size_t(at), "%.2f ", 10 + i + k * 0.25);
        }
        benchmark::DoNotOptimize(buf.data());
        state.counters["bytes"] = at;
    }
}
BENCHMARK(BM_SnprintfSHEF)->UseRealTime();

}  // namespace
