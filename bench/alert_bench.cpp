// bench-links: ALERT Telemetry Engine Station Coms Dorsel
// ALERT output tags: TALERTTag::ProcessData per reading, 1e6 calls, with the rule not firing
// (HiLimit below its threshold), firing (HiLimit above its threshold, below its override, no report
// sent yet, so the hold-off has nothing to hold back), and HiROC measured since the last reading without firing,
// against an empty virtual call plus one comparison. Allocations per call are counted: a reading
// that fires no rule must make none. Wall time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>

#include "alert/alert.h"
#include "alert/alerttag.h"
#include "benchroot.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"

// Every heap allocation of the process is counted: the C library's allocator is wrapped
// (operator new calls it).
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long long> g_allocs{0};
}

extern "C" void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t count, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, n);
}
extern "C" void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

namespace {

class Baseline {
public:
    virtual ~Baseline() = default;
    virtual void ProcessData(CSensorData& data, bool live) {
        benchmark::DoNotOptimize(live);
        m_fired = data.m_Quality > 1000;
    }
    bool m_fired = false;
};

struct Station {
    Station() {
        m = new TMeasurement();
        m->m_nIndex = 0;
        Measurements.push_back(m);
        output = new TOutput(*m, L"Stage");
        m->AddOutput(output);
        transmitter = new TALERT(4);
        tag = transmitter->GetTags().GetAt(0);
    }
    ~Station() {
        delete transmitter;
        Measurements.clear();
        delete m;
    }
    TMeasurement* m;
    TOutput* output;
    TALERT* transmitter;
    TALERTTag* tag;
};

CSensorData Reading(double v) {
    CSensorData r;
    r.m_Value = v;
    r.m_Quality = qualityGood;
    return r;
}

void Run(benchmark::State& state, TALERTTag& tag, CSensorData& r) {
    const long long before = g_allocs.load();
    long long calls = 0;
    for (auto _ : state) {
        tag.ProcessData(r, false);
        ++calls;
    }
    state.counters["allocs/call"] = static_cast<double>(g_allocs.load() - before) / static_cast<double>(calls);
}

void BM_Baseline(benchmark::State& state) {
    Baseline* b = new Baseline();
    CSensorData r = Reading(4.0);
    for (auto _ : state) {
        b->ProcessData(r, false);
        benchmark::DoNotOptimize(b->m_fired);
    }
    delete b;
}

void BM_NotFiring(benchmark::State& state) {
    Station s;
    s.tag->TxEvent = L"HiLimit";
    s.tag->Threshold = 5.0;
    CSensorData r = Reading(4.0);
    Run(state, *s.tag, r);
}

void BM_Firing(benchmark::State& state) {
    Station s;
    s.tag->TxEvent = L"HiLimit";
    s.tag->Threshold = 5.0;
    s.tag->Override = 10.0;
    CSensorData r = Reading(6.0);
    Run(state, *s.tag, r);
}

void BM_HiROC(benchmark::State& state) {
    Station s;
    s.tag->TxEvent = L"HiROC";
    s.tag->HIROCInterval = L"SinceLastMeasurement";
    s.tag->Threshold = 1.0;
    s.tag->Override = 10.0;
    CSensorData r = Reading(4.0);
    Run(state, *s.tag, r);
}

}  // namespace

BENCHMARK(BM_Baseline)->Iterations(1000000);
BENCHMARK(BM_NotFiring)->Iterations(1000000);
BENCHMARK(BM_Firing)->Iterations(1000000);
BENCHMARK(BM_HiROC)->Iterations(1000000);
