// bench-links: SDI DeviceSim
// SDI-12 on the host's clock: one command with its wake break against a simulated sensor, and a
// whole measurement. The counters give the break and the marking after it as the sensor
// measured them on the line (ms): the standard asks at least 12 and 8.33; the bus master aims
// at 15 and 10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>

#include "buses/sdi/sdi.h"
#include "platform/serial/serial.h"
#include "platform/sim/sdisensor.h"

#include "benchroot.h"

namespace {

sim::SdiBus& Bus() {
    static sim::SdiBus* bus = [] {
        auto* b = new sim::SdiBus;  // stays attached for the life of the process
        sim::SdiSensor s;
        s.address = '0';
        s.values = {"+1.23", "-4.5", "+17"};
        s.seconds = 1;
        s.readyAfter = 50 * sim::kMs;
        b->Add(s);
        SetCommPortMapping(L"COM5:", "sim:sdi");
        sim::AttachToPort(L"COM5:", b);
        InitializeSDI(L"COM5:");
        return b;
    }();
    return *bus;
}

void TimingCounters(benchmark::State& state) {
    double bmin = 1e9, bmax = 0, bsum = 0, mmin = 1e9, mmax = 0, msum = 0;
    int n = 0;
    for (const auto& c : Bus().Commands()) {
        if (!c.breakLength) continue;
        const double b = double(c.breakLength) / sim::kMs, m = double(c.marking) / sim::kMs;
        bmin = std::min(bmin, b);
        bmax = std::max(bmax, b);
        bsum += b;
        mmin = std::min(mmin, m);
        mmax = std::max(mmax, m);
        msum += m;
        ++n;
    }
    if (!n) return;
    state.counters["break_min"] = bmin;
    state.counters["break_mean"] = bsum / n;
    state.counters["break_max"] = bmax;
    state.counters["mark_min"] = mmin;
    state.counters["mark_mean"] = msum / n;
    state.counters["mark_max"] = mmax;
}

void BM_SdiAcknowledge(benchmark::State& state) {
    Bus().ClearRecords();
    wchar_t response[101];
    unsigned long count = 0;
    int failed = 0;
    for (auto _ : state) {
        if (SendCmd(L"0!", response, 101, &count) != SDI_NONE) ++failed;
    }
    state.counters["failed"] = failed;
    TimingCounters(state);
}
BENCHMARK(BM_SdiAcknowledge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_SdiMeasurement(benchmark::State& state) {
    Bus().ClearRecords();
    double values[99];
    unsigned long count = 0;
    int failed = 0;
    for (auto _ : state) {
        if (CollectData(L"0M!", values, sizeof values, &count, 999001, 0) != SDI_NONE || count != 3) ++failed;
    }
    state.counters["failed"] = failed;
    TimingCounters(state);
}
BENCHMARK(BM_SdiMeasurement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
