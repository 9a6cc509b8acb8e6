// bench-links: Engine Station
// Processing steps: nanoseconds per reading for Poly, Steinhart-Hart and Lookup with 10, 100 and
// 1000 rows through TProcStep::Execute (lock, copy of the reading, the step, the change check),
// against the same formula written plainly on a double, and for the lookup against the same
// linear search and against std::upper_bound, each with the same linear interpolation. Inputs
// walk the whole table, so a search costs what a station's readings make it cost on average.
// Run with --benchmark_enable_random_interleaving=true and --benchmark_repetitions=N so that
// the cases take turns; wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/outputs/procstep.h"
#include "platform/files/boardpath.h"

namespace {

constexpr const wchar_t* kTable = L"\\Flash Disk\\bench.tbl";
constexpr double kPoly[6] = {1.5, 0.25, -0.0125, 0.0003, 2e-6, -1e-8};
constexpr double kA = 0.0011261, kB = 0.000234545, kC = 8.63589e-08;

// 4096 inputs in [lo, hi], in a scrambled order.
std::vector<double> Inputs(double lo, double hi) {
    std::vector<double> x(4096);
    unsigned s = 12345;
    for (double& v : x) {
        s = s * 1103515245u + 12345u;
        v = lo + (hi - lo) * ((s >> 8) % 100000) / 100000.0;
    }
    return x;
}

CSensorData Reading() {
    CSensorData r;
    r.m_ID = L"M1.O1: Stage";
    r.m_Units = L"ft";
    r.m_Quality = qualityGood;
    return r;
}

void RunStep(benchmark::State& state, TProcStep& step, const std::vector<double>& inputs) {
    CSensorData r = Reading();
    size_t i = 0;
    for (auto _ : state) {
        r.m_Value = inputs[i++ & 4095];
        step.Execute(r);
        benchmark::DoNotOptimize(r.m_Quality);
    }
}

void BM_StepPoly(benchmark::State& state) {
    TProcStep step(L"Poly");
    TProperty* k[6] = {&step.m_k0, &step.m_k1, &step.m_k2, &step.m_k3, &step.m_k4, &step.m_k5};
    for (int j = 0; j < 6; ++j) *k[j] = kPoly[j];
    RunStep(state, step, Inputs(-50, 50));
}

void BM_PlainPoly(benchmark::State& state) {
    const std::vector<double> inputs = Inputs(-50, 50);
    size_t i = 0;
    for (auto _ : state) {
        const double x = inputs[i++ & 4095];
        double y = kPoly[0] + kPoly[1] * x + kPoly[2] * x * x + kPoly[3] * x * x * x + kPoly[4] * x * x * x * x +
                   kPoly[5] * x * x * x * x * x;
        benchmark::DoNotOptimize(y);
    }
}

void BM_StepSteinhartHart(benchmark::State& state) {
    TProcStep step(L"Steinhart-Hart");
    RunStep(state, step, Inputs(1000, 100000));
}

void BM_PlainSteinhartHart(benchmark::State& state) {
    const std::vector<double> inputs = Inputs(1000, 100000);
    size_t i = 0;
    for (auto _ : state) {
        const double l = std::log(inputs[i++ & 4095]);
        double y = 1.0 / (kA + kB * l + kC * l * l * l) - 273.15;
        benchmark::DoNotOptimize(y);
    }
}

struct Table {
    std::vector<double> x, y;
};

// n rows, inputs 0, 10, 20 ..., outputs a gentle curve; written to the flash disk.
Table MakeTable(int n) {
    Table t;
    std::string text;
    for (int j = 0; j < n; ++j) {
        t.x.push_back(10.0 * j);
        t.y.push_back(std::sqrt(10.0 * j) * 3.0);
        char line[64];
        std::snprintf(line, sizeof line, "%.17g,%.17g\r\n", t.x.back(), t.y.back());
        text += line;
    }
    std::string host;
    MapBoardPath(kTable, host);
    if (std::FILE* f = std::fopen(host.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    return t;
}

double Interpolate(double x, double x1, double x2, double y1, double y2) {
    return x2 - x1 == 0.0 ? y1 : y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}

void BM_StepLookup(benchmark::State& state) {
    const Table t = MakeTable(static_cast<int>(state.range(0)));
    TProcStep step(L"Lookup");
    step.m_DataFile = kTable;
    RunStep(state, step, Inputs(t.x.front(), t.x.back()));
    if (!step.IsTableLoaded()) state.SkipWithError("table not loaded");
}

// The same linear search as the step, on plain arrays.
void BM_PlainLinearLookup(benchmark::State& state) {
    const Table t = MakeTable(static_cast<int>(state.range(0)));
    const std::vector<double> inputs = Inputs(t.x.front(), t.x.back());
    const size_t n = t.x.size();
    size_t i = 0;
    for (auto _ : state) {
        const double x = inputs[i++ & 4095];
        double y = 0.0;
        for (size_t j = 0; j + 1 < n; ++j) {
            if (t.x[j] < x && x < t.x[j + 1]) {
                y = Interpolate(x, t.x[j], t.x[j + 1], t.y[j], t.y[j + 1]);
                break;
            }
            if (x == t.x[j]) {
                y = t.y[j];
                break;
            }
            if (j + 2 == n && x == t.x[n - 1]) y = t.y[n - 1];
        }
        benchmark::DoNotOptimize(y);
    }
}

void BM_UpperBoundLookup(benchmark::State& state) {
    const Table t = MakeTable(static_cast<int>(state.range(0)));
    const std::vector<double> inputs = Inputs(t.x.front(), t.x.back());
    size_t i = 0;
    for (auto _ : state) {
        const double x = inputs[i++ & 4095];
        const auto it = std::upper_bound(t.x.begin(), t.x.end(), x);
        double y = 0.0;
        if (it == t.x.end()) {
            y = t.y.back();
        } else if (it != t.x.begin()) {
            const size_t j = static_cast<size_t>(it - t.x.begin());
            y = Interpolate(x, t.x[j - 1], t.x[j], t.y[j - 1], t.y[j]);
        }
        benchmark::DoNotOptimize(y);
    }
}

}  // namespace

BENCHMARK(BM_StepPoly);
BENCHMARK(BM_PlainPoly);
BENCHMARK(BM_StepSteinhartHart);
BENCHMARK(BM_PlainSteinhartHart);
BENCHMARK(BM_StepLookup)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PlainLinearLookup)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_UpperBoundLookup)->Arg(10)->Arg(100)->Arg(1000);
