// bench-links: ZavoCore Engine Station
// The setup listing of the largest demonstration setup (mainprogram/core/tests/listings/types.ett:
// every measurement and input type), loaded by the station's start-up, in wall time: the whole
// listing into a file (WriteSetupListingFile), and the measurement, input and output sections
// alone into an output that keeps nothing, which is the time spent building the tables. Counter:
// the share of the file listing that building the tables takes.
// Run with --benchmark_enable_random_interleaving --benchmark_repetitions=N so that the cases
// take turns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "base/services/report.h"
#include "engine/core/measurement.h"
#include "mainprogram/core/apprunner.h"
#include "mainprogram/core/setuplisting.h"
#include "platform/files/boardpath.h"
#include "platform/text/strings.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "testsupport/buildtree.h"

#include "benchroot.h"

namespace {

// Keeps nothing: the sections' own work without the file's.
class NullOutput : public TFormattedFile {
public:
    void Write(LPCTSTR) override {}
    void WriteLine(LPCTSTR) override {}
};

struct Fixture {
    TAppRunner runner;
    bool ready = false;
    Fixture() {
        const std::string source =
            (testsupport::SourceDir() / "mainprogram" / "core" / "tests" / "listings" / "types.ett").string();
        std::ifstream in(source, std::ios::binary);
        std::string setup((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = setup.find("@VERSION@");
        if (at == std::string::npos) return;
        setup.replace(at, 9, WideToAnsi(GetStationVersion().GetString()));
        std::string host;
        MapBoardPath(TSetup::GetFilePath().GetString(), host);
        std::ofstream(host, std::ios::binary) << setup;
        runner.StartUp();
        Report.SetBypass(true);
        ready = !Measurements.empty();
    }
};

Fixture& TheFixture() {
    static Fixture f;
    return f;
}

double g_FileMs = 0.0;

void BM_LargeSetupIntoAFile(benchmark::State& state) {
    if (!TheFixture().ready) {
        state.SkipWithError("the setup did not load");
        return;
    }
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!WriteSetupListingFile(L"\\Flash Disk\\listing.txt")) {
            state.SkipWithError("the listing failed");
            return;
        }
        g_FileMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["measurements"] = static_cast<double>(Measurements.size());
}
BENCHMARK(BM_LargeSetupIntoAFile)->Unit(benchmark::kMillisecond);

void BM_LargeSetupTablesOnly(benchmark::State& state) {
    if (!TheFixture().ready) {
        state.SkipWithError("the setup did not load");
        return;
    }
    double ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        NullOutput out;
        Setup.LockRead(INFINITE);
        for (int m = 0; m < static_cast<int>(Measurements.size()); ++m) {
            theSetupListing.WriteMeasurement(out, m);
            if (Measurements[static_cast<size_t>(m)]->GetInputCount() > 0) theSetupListing.WriteInputs(out, m);
            if (Measurements[static_cast<size_t>(m)]->GetOutputCount() > 0) theSetupListing.WriteOutputs(out, m);
        }
        Setup.UnlockRead();
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    if (g_FileMs > 0.0) state.counters["share_of_file_listing"] = ms / g_FileMs;
}
BENCHMARK(BM_LargeSetupTablesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
