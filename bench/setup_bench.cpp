// bench-links: Station
// Readings and the sample cache: a reading's copy (made about eight times per measurement run),
// and the cache's store and hit against a plain map under a reader/writer mutex doing the same
// work on the same keys. Run with --benchmark_enable_random_interleaving=true and repetitions.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "setup/samplecache.h"
#include "setup/sensordata.h"

namespace {

CSensorData Reading(int64_t time) {
    CSensorData d;
    d.m_TimeStamp = time;
    d.m_TimeTaken = time + 35;
    d.SetID(L"M12.I3");
    d.m_Value = 1234.5678;
    d.SetRightDigits(3);
    d.m_Units = L"ft";
    d.m_Quality = 0;
    d.m_AlarmBits = 0x10001;
    return d;
}

void BM_SensorDataCopy(benchmark::State& state) {
    const CSensorData source = Reading(13300000000000);
    CSensorData target;
    for (auto _ : state) {
        target = source;
        benchmark::DoNotOptimize(target.m_AlarmBits);
    }
}
BENCHMARK(BM_SensorDataCopy);

std::vector<CString> Keys(int count) {
    std::vector<CString> keys;
    for (int i = 0; i < count; ++i) keys.push_back(TSampleCache::MakeKey(L"SDI", TValue(L"COM5:"), TValue(i)));
    return keys;
}

// Each thread stores a reading under its next key and takes it back as a hit.
TSampleCache* g_cache = nullptr;
std::vector<CString> g_cacheKeys;

void BM_SampleCacheSetGet(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_cache = new TSampleCache;
        g_cacheKeys = Keys(static_cast<int>(state.range(0)));
    }
    CSensorData reading = Reading(1000), out;
    size_t next = static_cast<size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        const CString& key = g_cacheKeys[next++ % g_cacheKeys.size()];
        g_cache->SetSample(key, reading);
        out.m_TimeStamp = reading.m_TimeStamp;
        HANDLE ev = nullptr;
        benchmark::DoNotOptimize(g_cache->GetSample(key, out, ev));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete g_cache;
        g_cache = nullptr;
    }
}
BENCHMARK(BM_SampleCacheSetGet)->Arg(10)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

// The reference: the same readings in a std::unordered_map under a std::shared_mutex.
struct TPlainCache {
    std::unordered_map<std::wstring, CSensorData> items;
    std::shared_mutex lock;
};
TPlainCache* g_plain = nullptr;
std::vector<std::wstring> g_plainKeys;

void BM_PlainMapSetGet(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_plain = new TPlainCache;
        g_plainKeys.clear();
        for (const CString& k : Keys(static_cast<int>(state.range(0)))) g_plainKeys.push_back(k.str());
    }
    CSensorData reading = Reading(1000), out;
    size_t next = static_cast<size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        const std::wstring& key = g_plainKeys[next++ % g_plainKeys.size()];
        {
            std::unique_lock<std::shared_mutex> g(g_plain->lock);
            g_plain->items[key] = reading;
        }
        {
            std::shared_lock<std::shared_mutex> g(g_plain->lock);
            auto it = g_plain->items.find(key);
            if (it != g_plain->items.end() && it->second.m_TimeStamp == reading.m_TimeStamp) out = it->second;
        }
        benchmark::DoNotOptimize(out.m_AlarmBits);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete g_plain;
        g_plain = nullptr;
    }
}
BENCHMARK(BM_PlainMapSetGet)->Arg(10)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
