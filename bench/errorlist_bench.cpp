// bench-links: ZavoCore Logger
// Report lines per second (wall time) through the report log: without hooks, with the main menu's
// error list hooked (each Warning line becomes an entry, the oldest beyond ten are dropped), and,
// as the reference the hook is held to, the system log's own note append of the same text into a
// wrapping log file.
#include <benchmark/benchmark.h>

#include "base/services/report.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logformat.h"
#include "mainprogram/menus/errorlist.h"

#include "benchroot.h"

namespace {

constexpr const wchar_t* kText = L"Sensor M1 did not answer (timeout 1000 ms)";

void BM_ReportWithoutHooks(benchmark::State& state) {
    Report.SetBypass(false);
    for (auto _ : state) Report.Warning(L"%s", kText);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportWithoutHooks);

void BM_ReportWithErrorList(benchmark::State& state) {
    Report.SetBypass(false);
    TErrorList list;
    for (auto _ : state) Report.Warning(L"%s", kText);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportWithErrorList);

// The hook's own work, without the report log around it.
void BM_ErrorListHookAlone(benchmark::State& state) {
    TErrorList list;
    for (auto _ : state) TErrorList::OnReport(&list, REPORT_WARNING, kText);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorListHookAlone);

void BM_SystemLogNoteAppend(benchmark::State& state) {
    LOG log;
    log.Create(L"\\Flash Disk\\system.log", L"", 16 * 1024 * 1024, LOG_FLAG_WRAP);
    LONGLONG t = 13'000'000'000'000LL;
    for (auto _ : state) log.AppendNote(t += 1000, kText);
    log.Close();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemLogNoteAppend);

}  // namespace
