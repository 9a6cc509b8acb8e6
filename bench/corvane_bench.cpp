// bench-links: Corvane DeviceSim Engine Pentar Station
// The satellite transmitter's link on the real clock, against the simulated transmitter:
//   Exchange      one TCorvane exchange (the model query: port open, 1.5 s pause, 8 request
//                 bytes, 9 reply bytes, close), wall time against the theoretical 1,500 ms +
//                 17 bytes x 10 bits / 9,600 baud. Goal: within 50 ms of it (counter over_ms).
//   ResponseWait  a request that is never answered: three 2,000 ms waits for the reply; the CPU
//                 time the calling thread spends per 2 s wait. Goal: under 10 ms (cpu_ms_per_wait).
// The self-timed message, 32 tags of 24 values each (no transmitter on the line: no link time):
//   SelfTimedData every value with GetSelfTimedData, and FormatMessage in each format and INSAT;
//                 once with every value in the tags' buffers, once with every value from the data
//                 log fallback (a real log of the log library, 768 readings). Goal from the
//                 buffers: well inside the 20 s before the window closes, under 100 ms; the log
//                 fallback's time is reported as measured. NIFC and NFDRS read only each field's
//                 newest buffered reading, so the log case shows their missing marks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/values/firewx.h"
#include "benchroot.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "logs/logmanager/pentar.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "threadcpu.h"
#include "platform/serial/serial.h"
#include "platform/sim/corvanetx.h"
#include "satellite/corvane.h"
#include "satellite/selftimedtag.h"

namespace {

using benchcpu::ThreadCpuMs;

struct Line {
    Line() {
        SetCommPortMapping(L"COM2:", "sim:bench");
        sim::AttachToPort(L"COM2:", &tx);
    }
    ~Line() { sim::Detach(&tx); }
    sim::CorvaneTransmitter tx;
};

void Exchange(benchmark::State& state) {
    Line line;
    TCorvane corvane(2);
    const double theoretical = 1500.0 + 17 * 10 * 1000.0 / 9600;
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!corvane.QueryModel()) state.SkipWithError("no reply");
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++n;
    }
    state.counters["theoretical_ms"] = theoretical;
    state.counters["over_ms"] = n ? total / n - theoretical : 0;
}
BENCHMARK(Exchange)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void ResponseWait(benchmark::State& state) {
    Line line;
    CPacketComm link;
    link.Open(L"COM2:");
    double cpu = 0;
    int waits = 0;
    for (auto _ : state) {
        line.tx.InjectFault(sim::CorvaneFault::Silence, -1, CPacketComm::kAttempts);
        CPacket reply;
        const double before = ThreadCpuMs();
        if (link.Send(CPacket(847), reply, INFINITE)) state.SkipWithError("answered");
        cpu += ThreadCpuMs() - before;
        waits += CPacketComm::kAttempts;
    }
    state.counters["cpu_ms_per_wait"] = waits ? cpu / waits : 0;
}
BENCHMARK(ResponseWait)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the self-timed message ----

constexpr int kTags = 32, kValues = 24;
constexpr int64_t kStep = 15 * 60000;

// A transmitter whose tags the rig makes itself, on one measurement's 32 outputs.
struct Rig {
    explicit Rig(bool fromLog) {
        if (!VirtualClock::IsSelected()) VirtualClock::Select();
        now = TTime(2026, 3, 2, 11, 59, 40, 0);
        SetStationLocalMs(now.GetTicks());
        g_outputTagProviders.Remove(&corvane);
        corvane.m_SelfTimed.Interval = L"06:00:00";
        corvane.m_SelfTimed.NumVals = kValues;
        static bool logMade = false;
        if (fromLog && !logMade) {
            auto* log = new CLogDesc(CString(L"\\Flash Disk\\bench.log"), 4 * 1024 * 1024, true, false);
            logMade = Pentar.CreateLog(log);
            for (int k = kValues - 1; k >= 0; --k)
                for (int i = 0; i < kTags; ++i) {
                    CString name, value;
                    name.Format(L"S%02d", i);
                    value.Format(L"%.2f", 10 + i + k * 0.25);
                    log->AppendSensor(Grid(k).GetTicks(), name, L"ft", 0, value);
                }
        }
        m.m_nIndex = 0;
        for (TOutput* o : m.m_Outputs) delete o;
        m.m_Outputs.clear();
        for (int i = 0; i < kTags; ++i) {
            CString name;
            name.Format(L"S%02d", i);
            auto* o = new TOutput(m, name);
            o->m_RightDigits = 2;
            o->m_Log = fromLog ? L"bench" : L"";
            m.AddOutput(o);
            tags.push_back(std::make_unique<TSelfTimedTag>(*o, corvane, kValues));
            TSelfTimedTag& t = *tags.back();
            t.Content = L"All";
            t.DataInterval = L"00:15:00";
            t.NumVals = kValues;
            if (fromLog) continue;
            for (int k = kValues - 1; k >= 0; --k) {
                CSensorData r;
                r.m_Value = 10 + i + k * 0.25;
                r.m_Quality = 0;
                r.m_TimeStamp = Grid(k);
                t.ProcessData(r, false);
            }
        }
    }
    ~Rig() {
        tags.clear();
        for (TOutput* o : m.m_Outputs) delete o;
        m.m_Outputs.clear();
    }
    // The k-th grid point back from the message time.
    TTime Grid(int k) const { return TTime(2026, 3, 2, 11, 45, 0, 0) - k * kStep; }

    TCorvane corvane{2};
    TMeasurement m;
    std::vector<std::unique_ptr<TSelfTimedTag>> tags;
    TTime now;
};

void SelfTimedData(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    int found = 0;
    for (auto _ : state) {
        found = 0;
        for (auto& t : rig.tags)
            for (int line = 0; line < kValues; ++line) {
                CSensorData r;
                int digits = 0;
                found += t->GetSelfTimedData(line, r, digits, rig.now);
            }
    }
    if (found != kTags * kValues) state.SkipWithError("values missing");
    state.SetLabel(state.range(0) ? "log" : "buffers");
    state.counters["values"] = found;
}
BENCHMARK(SelfTimedData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const wchar_t* const kFormats[] = {L"SHEF", L"SHEF Fixed", L"Bin Int", L"Bin Non-Int", L"NIFC",
                                   L"NFDRS", L"Handar", L"ASCII Column", L"INSAT"};

void SelfTimedMessage(benchmark::State& state) {
    Rig rig(state.range(1) != 0);
    TSelfTimedMsgr& msgr = rig.corvane.m_SelfTimed;
    const wchar_t* format = kFormats[state.range(0)];
    if (CString(format) == L"INSAT")
        msgr.Type = L"INSAT";
    else
        msgr.Format = format;
    // The fire-weather layouts find their twelve fields by label.
    if (state.range(0) == 4 || state.range(0) == 5)
        for (int i = 0; i < firewx::kFieldCount; ++i) rig.m.m_Outputs[size_t(i)]->m_Name = firewx::kFields[i].label;
    TData message;
    for (auto _ : state) benchmark::DoNotOptimize(msgr.FormatMessage(message));
    state.SetLabel(CString(format).ToAnsi() + (state.range(1) ? " log" : " buffers"));
    state.counters["bytes"] = message.GetLength();
}
BENCHMARK(SelfTimedMessage)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 8, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
