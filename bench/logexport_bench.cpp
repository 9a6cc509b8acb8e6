// bench-links: Pentar Logger Station
// Log export in wall time: lines per second that CLogDesc::ExportLog writes to a file (comma
// layout) from a log of sensor entries, against writing the same text, line by line, with
// write() to a file of the same folder. The cases take turns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logs/logmanager/logdesc.h"
#include "platform/files/boardpath.h"

#include "benchroot.h"

namespace {

constexpr int kEntries = 20000;
const wchar_t* const kLog = L"\\Flash Disk\\bench.log";
const wchar_t* const kOut = L"\\Flash Disk\\export.csv";

std::string Host(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

struct Fixture {
    CLogDesc log{CString(kLog), 16 << 20, true, false};
    std::vector<std::string> lines;
    bool ok = false;
    Fixture() {
        if (!log.Create()) return;
        const LONGLONG t0 = 13442000000000LL;
        for (int i = 0; i < kEntries; ++i) {
            const std::wstring value = std::to_wstring(i % 1000) + L"." + std::to_wstring(i % 100);
            if (!log.AppendSensor(t0 + LONGLONG(i) * 60000, L"Stage", L"ft", 0, value.c_str())) return;
        }
        // The text of one export, cut in its lines, for the reference.
        if (!log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr)) return;
        std::ifstream f(Host(kOut), std::ios::binary);
        std::string line;
        while (std::getline(f, line)) lines.push_back(line + "\n");
        ok = lines.size() >= size_t(kEntries);
    }
};

Fixture& F() {
    static Fixture f;
    return f;
}

void Export(benchmark::State& state) {
    if (!F().ok) state.SkipWithError("no log");
    for (auto _ : state)
        if (!F().log.ExportLog(kOut, 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr)) state.SkipWithError("export failed");
    state.SetItemsProcessed(int64_t(state.iterations() * F().lines.size()));
}

void WriteLines(benchmark::State& state) {
    if (!F().ok) state.SkipWithError("no log");
    const std::string path = Host(L"\\Flash Disk\\write.csv");
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (const auto& l : F().lines)
            if (::write(fd, l.data(), l.size()) != ssize_t(l.size())) state.SkipWithError("write failed");
        ::close(fd);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * F().lines.size()));
}

const bool registered = [] {
    for (int rep = 0; rep < 5; ++rep) {
        benchmark::RegisterBenchmark("Export/ExportLog", Export)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Export/write", WriteLines)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
