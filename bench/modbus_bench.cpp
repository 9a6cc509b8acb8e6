// bench-links: Modbus Station
// Modbus checksums and the register map on the host's clock.
//   - CRC16 (table) and CalculateLRC (over the hex text of the same bytes) in MB/s, against a plain
//     bitwise CRC-16 written here, on the same bytes: a 256-byte frame (the longest RTU frame) and
//     64 KB. Bytes counted are the frame's bytes for all three (the LRC reads twice as many
//     characters).
//   - mbTags.Find (a linear scan under the list's lock) with 10 and 1,000 tags, looking up the
//     last tag (the whole list walked) and a register nobody holds.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 to interleave
// the cases.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modbus/mbdata.h"
#include "modbus/mbtags.h"

#include "benchroot.h"

namespace {

std::vector<unsigned char> Frame(size_t n) {
    std::mt19937 rng(7);
    std::vector<unsigned char> b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// The reference: the serial line's CRC one bit at a time.
unsigned short BitwiseCrc16(const unsigned char* data, size_t n) {
    unsigned short crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<unsigned short>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

void BM_Crc16Table(benchmark::State& state) {
    const auto frame = Frame(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // CRC16 takes at most 65535 bytes per call.
        unsigned short crc = 0;
        for (size_t at = 0; at < frame.size(); at += 65535)
            crc ^= CRC16(frame.data() + at, static_cast<unsigned short>(std::min<size_t>(65535, frame.size() - at)));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc16Bitwise(benchmark::State& state) {
    const auto frame = Frame(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        unsigned short crc = 0;
        for (size_t at = 0; at < frame.size(); at += 65535)
            crc ^= BitwiseCrc16(frame.data() + at, std::min<size_t>(65535, frame.size() - at));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Lrc(benchmark::State& state) {
    const auto frame = Frame(static_cast<size_t>(state.range(0)));
    std::string text(frame.size() * 2, '0');
    for (size_t i = 0; i < frame.size(); ++i) ByteToAscii(frame[i], &text[2 * i]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CalculateLRC(text.data(), static_cast<int>(text.size())));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc16Table)->Arg(256)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Crc16Bitwise)->Arg(256)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Lrc)->Arg(256)->Arg(65536)->UseRealTime();

class Source : public TMBTagDataSource {
public:
    explicit Source(int reg) : reg_(reg) {}
    CSensorData GetData() override { return {}; }
    bool SetData(CSensorData&) override { return true; }
    void Execute() override {}
    void KickBack(CSensorData&) override {}
    int GetRegister() override { return reg_; }
    int GetRegisterType() override { return mbHoldingRegister; }
    int GetValueType() override { return mbFloat; }
    int GetMSW() override { return 0; }
    int GetMin() override { return 0; }
    int GetMax() override { return 100; }
    bool IsLiveReading() override { return false; }
    int NumRegistersUsed() override { return 2; }

private:
    int reg_;
};

// n float tags at registers 1, 3, 5, ...
struct Map {
    explicit Map(int n) {
        for (int i = 0; i < n; ++i) {
            sources.push_back(std::make_unique<Source>(1 + 2 * i));
            tags.push_back(std::make_unique<TMBTag>(*sources.back()));
        }
    }
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::unique_ptr<TMBTag>> tags;
};

void BM_FindLast(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Map map(n);
    const int last = 1 + 2 * (n - 1) + 1;  // the second register of the last tag
    for (auto _ : state) benchmark::DoNotOptimize(mbTags.Find(last, mbHoldingRegister));
    state.SetItemsProcessed(state.iterations());
}

void BM_FindNone(benchmark::State& state) {
    Map map(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(mbTags.Find(60000, mbHoldingRegister));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FindLast)->Arg(10)->Arg(1000)->UseRealTime();
BENCHMARK(BM_FindNone)->Arg(10)->Arg(1000)->UseRealTime();

}  // namespace
