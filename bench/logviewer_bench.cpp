// bench-links: Vessa Pentar Logger Station
// The log viewers' window over a log of 1,000,000 sensor entries (one every 5 s, about 58 days),
// in wall time, with the entries decoded for each as a counter:
// - the first screen: a cursor on the log and the newest entry loaded (what opening shows);
// - a page of 21 entries back from the newest;
// - a jump by a day ("D") and by a month ("M") from the newest;
// against a plain LOGCURSOR::Search for a time in the middle of the log (as logcursor_bench).
// Goal: a first screen well under a second, and never more decoded than the window holds (500).
#include <benchmark/benchmark.h>

#include <string>

#include "base/services/report.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "setupmenus/logwindow.h"

#include "benchroot.h"

namespace {

constexpr int kEntries = 1000000;
constexpr LONGLONG kTime0 = 13'416'000'000'000LL;  // early 2026
constexpr LONGLONG kStep = 5000;
const wchar_t* const kLog = L"\\Flash Disk\\viewer.log";

bool Reader(LOGCURSOR& cursor, TLogWindowEntry& entry) {
    LOGENTRY e;
    if (!cursor.ReadEntry(e)) return false;
    entry.text = TLogWindow::SensorText(e);
    entry.time = TLogWindow::TimeText(e.time);
    return true;
}

bool Ready() {
    static const bool ready = [] {
        Report.SetBypass(true);
        auto* log = new CLogDesc(CString(kLog), 256 << 20, false, false);
        if (!Pentar.CreateLog(log)) return false;
        for (int i = 0; i < kEntries; ++i) {
            const std::wstring value = std::to_wstring(i % 1000) + L"." + std::to_wstring(i % 100);
            if (!log->AppendSensor(kTime0 + i * kStep, L"Stage", L"ft", 0, value.c_str())) return false;
        }
        log->SaveState();
        return log->GetLineCount() == kEntries;
    }();
    return ready;
}

// The window opened and showing the newest entry.
int OpenAtNewest(TLogWindow& window) {
    if (!window.Open(kLog)) return -1;
    int index = window.StartIndex();
    int lo = index, hi = index;
    window.ValidRange(lo, hi);
    return index;
}

void FirstScreen(benchmark::State& state) {
    if (!Ready()) state.SkipWithError("no log");
    uint64_t decoded = 0;
    for (auto _ : state) {
        TLogWindow window(&Reader);
        if (OpenAtNewest(window) < 0) state.SkipWithError("no cursor");
        decoded = window.GetDecoded();
    }
    state.counters["decoded"] = static_cast<double>(decoded);
}

void PageBack(benchmark::State& state) {
    if (!Ready()) state.SkipWithError("no log");
    uint64_t decoded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TLogWindow window(&Reader);
        const int newest = OpenAtNewest(window);
        const uint64_t before = window.GetDecoded();
        state.ResumeTiming();
        int lo = newest - 21, hi = newest;
        window.ValidRange(lo, hi);
        decoded = window.GetDecoded() - before;
    }
    state.counters["decoded"] = static_cast<double>(decoded);
}

void Jump(benchmark::State& state, wchar_t key) {
    if (!Ready()) state.SkipWithError("no log");
    uint64_t decoded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TLogWindow window(&Reader);
        int index = OpenAtNewest(window);
        const uint64_t before = window.GetDecoded();
        state.ResumeTiming();
        if (!window.JumpByTime(key, index)) state.SkipWithError("no jump");
        int lo = index, hi = index;
        window.ValidRange(lo, hi);
        decoded = window.GetDecoded() - before;
    }
    state.counters["decoded"] = static_cast<double>(decoded);
}
void JumpDay(benchmark::State& state) { Jump(state, L'D'); }
void JumpMonth(benchmark::State& state) { Jump(state, L'M'); }

void PlainSearch(benchmark::State& state) {
    if (!Ready()) state.SkipWithError("no log");
    CLogDesc* log = Pentar.GetByName(kLog);
    LOGCURSOR cursor(log->GetLog());
    for (auto _ : state) benchmark::DoNotOptimize(cursor.Search(kTime0 + kEntries / 2 * kStep));
}

BENCHMARK(FirstScreen)->Unit(benchmark::kMillisecond);
BENCHMARK(PageBack)->Unit(benchmark::kMillisecond);
BENCHMARK(JumpDay)->Unit(benchmark::kMillisecond);
BENCHMARK(JumpMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainSearch)->Unit(benchmark::kMillisecond);

}  // namespace
