// bench-links: Engine Pentar Logger Station
// Outputs: readings per second through TOutput::ProcessData with 0, 1 and 3 processing steps, 0
// and 2 output tags, and logging off (the reading is not due), straight into a data log, or as
// the one field of a log record, against the bare CLogDesc::AppendSensor rate of the same
// reading into the same log; and record lines per second for a record of two fields
// (TLogRecList::Log, which posts, completes, formats and appends a line).
// Every reading carries a new time stamp, one second after the one before, as on a station.
// Run with --benchmark_enable_random_interleaving=true and --benchmark_repetitions=N so that
// the cases take turns; wall time.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/outputs/logrec.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "engine/outputs/procstep.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"

namespace {

constexpr const wchar_t* kLog = L"\\Flash Disk\\bench.log";

class NullTag : public TOutputTag {
public:
    using TOutputTag::TOutputTag;
    CString GetSetupTag() override { return L"Null"; }
    void ProcessData(CSensorData& data, bool) override { benchmark::DoNotOptimize(data.m_Value.AsDouble()); }
    void* CreateMenu() override { return nullptr; }
};

class NullProvider : public TOutputTagProvider {
public:
    NullProvider() { Register(); }
    ~NullProvider() override { DeleteTags(); }
    TOutputTag* CreateTag(TOutput& output) override { return new NullTag(output, *this); }
};

// The list does not delete the records it lets go of.
void ForgetRecords() {
    LogRecs.LockWrite(INFINITE);
    for (int i = 0; i < LogRecs.GetSize(); ++i) delete LogRecs.GetAt(i);
    LogRecs.RemoveAll();
    LogRecs.UnlockWrite();
}

CLogDesc* BenchLog() {
    if (CLogDesc* log = Pentar.GetByName(kLog)) return log;
    auto* log = new CLogDesc(CString(kLog), 1048576, true, false);
    return Pentar.CreateLog(log) ? log : nullptr;
}

CSensorData Reading(int64_t n) {
    CSensorData r;
    r.m_ID = L"M1.I1: Stage";
    r.m_Value = 4.25 + static_cast<double>(n % 100) * 0.01;
    r.m_Units = L"ft";
    r.m_Quality = qualityGood;
    // 00:00:01 on from 1 March 2026: never on a 24-hour grid.
    r.m_TimeStamp = TTime(2026, 3, 1, 0, 0, 1, 0) + TTimeSpan(n * 1000);
    r.m_TimeTaken = r.m_TimeStamp;
    return r;
}

// A measurement with one output; range(0) steps, range(1) tags, range(2) logging (0 off,
// 1 straight into the log, 2 through a record).
void BM_ProcessData(benchmark::State& state) {
    CLogDesc* log = BenchLog();
    if (!log) {
        state.SkipWithError("no log");
        return;
    }
    std::vector<std::unique_ptr<NullProvider>> providers;
    for (int i = 0; i < state.range(1); ++i) providers.push_back(std::make_unique<NullProvider>());
    auto m = std::make_unique<TMeasurement>();
    m->m_nIndex = 0;
    Measurements.push_back(m.get());
    auto* o = new TOutput(*m, L"Stage");
    m->AddOutput(o);
    o->m_Units = L"ft";
    o->m_Log = kLog;
    for (int i = 0; i < state.range(0); ++i) {
        auto* step = new TProcStep(L"Slope-Offset");
        step->m_Slope = 1.001;
        o->AddProcStep(step);
    }
    const int64_t logging = state.range(2);
    if (logging == 0) o->m_LoggingInterval = L"24:00:00";
    if (logging == 2) {
        auto* record = new TLogRec();
        record->m_RecordID = L"Bench";
        record->m_LogFile = kLog;
        record->m_Interval = L"00:00:00";  // every post completes a line
        LogRecs.Add(record);
        o->AddToLogRecord(L"Bench", L"<name> <val> <qual>");
        m->m_tmNextRun = TTime(2100, 1, 1, 0, 0, 0, 0);
    }
    int64_t n = 0;
    for (auto _ : state) {
        CSensorData d = Reading(n++);
        o->ProcessData(d, false);
    }
    state.SetItemsProcessed(n);
    Measurements.clear();
    m.reset();
    providers.clear();
    ForgetRecords();
    log->EraseData();
}

// The reference: the same reading, named as the output names it, into the same log.
void BM_AppendSensor(benchmark::State& state) {
    CLogDesc* log = BenchLog();
    if (!log) {
        state.SkipWithError("no log");
        return;
    }
    int64_t n = 0;
    for (auto _ : state) {
        CSensorData d = Reading(n++);
        d.SetID(L"Stage");
        d.SetRightDigits(2);
        benchmark::DoNotOptimize(log->AppendSensor(L"Stage", d));
    }
    state.SetItemsProcessed(n);
    log->EraseData();
}

// Lines of a record of two fields: each Log posts one field; every second one writes the line.
void BM_RecordLines(benchmark::State& state) {
    CLogDesc* log = BenchLog();
    if (!log) {
        state.SkipWithError("no log");
        return;
    }
    auto* record = new TLogRec();
    record->m_RecordID = L"Bench";
    record->m_LogFile = kLog;
    record->m_Interval = L"00:00:00";
    LogRecs.Add(record);
    std::vector<std::unique_ptr<TMeasurement>> ms;
    std::vector<TOutput*> outputs;
    for (int i = 0; i < 2; ++i) {
        ms.push_back(std::make_unique<TMeasurement>());
        ms.back()->m_nIndex = i;
        ms.back()->m_tmNextRun = TTime(2100, 1, 1, 0, 0, 0, 0);
        Measurements.push_back(ms.back().get());
        auto* o = new TOutput(*ms.back(), i == 0 ? L"Stage" : L"Temp");
        ms.back()->AddOutput(o);
        o->AddToLogRecord(L"Bench", L"<name> <val> <qual>");
        CSensorData d = Reading(i);
        d.SetRightDigits(2);
        o->SetData(d);
        outputs.push_back(o);
    }
    // The first post leaves the record waiting for the second field, whose post writes the line.
    int64_t lines = 0;
    for (auto _ : state) {
        LogRecs.Log(outputs[0]->GetLogField());
        LogRecs.Log(outputs[1]->GetLogField());
        ++lines;
    }
    state.SetItemsProcessed(lines);
    Measurements.clear();
    ms.clear();
    ForgetRecords();
    log->EraseData();
}

}  // namespace

BENCHMARK(BM_ProcessData)->ArgsProduct({{0, 1, 3}, {0, 2}, {0, 1, 2}})->UseRealTime();
BENCHMARK(BM_AppendSensor)->UseRealTime();
BENCHMARK(BM_RecordLines)->UseRealTime();
