// bench-links: Engine Station
// The engine's section of the setup file and its current-data text, wall time:
//  - loading the section of 100 measurements (every type, with muxes and log records) from its
//    file (read, parse, rebuild every measurement, input and output) against reading the same
//    bytes raw from the same file;
//  - saving it (write the text, one write, flushed to disk) against writing the same bytes raw
//    to the same file and flushing them;
//  - GetCurData over 500 outputs against plain formatting of the same 500 lines into one buffer.
// Run with --benchmark_enable_random_interleaving=true and --benchmark_repetitions=N so that the
// cases take turns. The file is read warm, as a station reads its setup right after writing it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/outputs/logrec.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "platform/files/boardpath.h"
#include "setup/xmlsetup.h"

namespace {

constexpr const wchar_t* kFile = L"\\Flash Disk\\enginebench.ett";

std::string Host(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

void Station(int count, bool everyType) {
    Engine.InitSetup();
    CString mux = L"MuxA";
    muxMgr.Add(new TMux(mux, 3, 2, 3));
    auto* record = new TLogRec();
    record->m_RecordID = L"Hourly";
    LogRecs.Add(record);
    for (int i = 0; i < count; ++i) {
        auto* m = new TMeasurement(everyType ? CString(TMeasurement::m_szTypes[i % 11]) : CString(L"DiffResistance"));
        m->m_nIndex = i;
        Measurements.push_back(m);
        if (m->GetInputCount() > 0 && i % 4 == 0) m->m_Inputs[0]->m_Mux = L"MuxA";
        if (m->GetOutputCount() > 0) m->m_Outputs[0]->AddToLogRecord(L"Hourly", L"<name>=<val>");
    }
}

// The section written to the file once; its bytes.
std::string WriteFile() {
    CXMLSetup xml;
    xml.OpenWrite(kFile);
    Engine.WriteSetup(xml);
    xml.Close();
    std::string bytes;
    if (std::FILE* f = std::fopen(Host(kFile).c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    return bytes;
}

void BM_EngineSectionLoad(benchmark::State& state) {
    Station(100, true);
    const std::string bytes = WriteFile();
    for (auto _ : state) {
        Engine.InitSetup();
        CXMLSetup xml;
        xml.OpenRead(kFile);
        CXMLToken token;
        xml.ReadNextToken(token);
        Engine.ReadSetup(xml);
        Engine.AfterReadSetup();
        benchmark::DoNotOptimize(Measurements.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    Engine.InitSetup();
}
BENCHMARK(BM_EngineSectionLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawRead(benchmark::State& state) {
    Station(100, true);
    const std::string bytes = WriteFile();
    Engine.InitSetup();
    const std::string host = Host(kFile);
    std::string in;
    for (auto _ : state) {
        in.clear();
        const int fd = ::open(host.c_str(), O_RDONLY);
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
        ::close(fd);
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineSectionSave(benchmark::State& state) {
    Station(100, true);
    const std::string bytes = WriteFile();
    for (auto _ : state) {
        CXMLSetup xml;
        xml.OpenWrite(kFile);
        Engine.WriteSetup(xml);
        benchmark::DoNotOptimize(xml.Close());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    Engine.InitSetup();
}
BENCHMARK(BM_EngineSectionSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWrite(benchmark::State& state) {
    Station(100, true);
    const std::string bytes = WriteFile();
    Engine.InitSetup();
    const std::string host = Host(kFile);
    for (auto _ : state) {
        const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// 125 DiffResistance measurements: 500 outputs, each with a reading.
void Readings() {
    Station(125, false);
    int n = 0;
    for (TMeasurement* m : Measurements)
        for (TOutput* o : m->m_Outputs) {
            CSensorData r;
            r.m_Value = 12.5 + n++;
            r.m_Units = L"ohms";
            r.m_TimeStamp = TTime(2024, 3, 5, 7, 8, 9, 0);
            o->SetData(r);
        }
}

void BM_GetCurData(benchmark::State& state) {
    Readings();
    for (auto _ : state) {
        const CString text = Engine.GetCurData();
        benchmark::DoNotOptimize(text.c_str());
    }
    state.SetItemsProcessed(state.iterations() * 500);
    Engine.InitSetup();
}
BENCHMARK(BM_GetCurData)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same 500 lines formatted plainly from values at hand.
void BM_PlainFormat(benchmark::State& state) {
    Readings();
    struct Line {
        std::wstring name, value, units, quality;
        int month, day, year, hour, minute, second;
    };
    std::vector<Line> lines;
    for (TMeasurement* m : Measurements)
        for (TOutput* o : m->m_Outputs) {
            const CSensorData d = o->GetData();
            const TTime& t = d.m_TimeStamp;
            lines.push_back({o->GetFullName().str(), CString(d.m_Value).str(), d.m_Units.str(), d.GetQualStr().str(),
                             t.GetMonth(), t.GetDay(), t.GetYear(), t.GetHour(), t.GetMinute(), t.GetSecond()});
        }
    Engine.InitSetup();
    for (auto _ : state) {
        std::wstring text;
        wchar_t buf[512];
        for (const Line& l : lines) {
            const int n = std::swprintf(buf, 512, L"%02d/%02d/%04d,%02d:%02d:%02d,%ls,%ls,%ls,%ls\r\n", l.month, l.day,
                                        l.year, l.hour, l.minute, l.second, l.name.c_str(), l.value.c_str(),
                                        l.units.c_str(), l.quality.c_str());
            if (n > 0) text.append(buf, static_cast<size_t>(n));
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_PlainFormat)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
