// bench-links: Engine i2c Station
// Measuring through the engine on the simulated analog module (real time, real bus threads):
//
// Instantaneous: one run of an Instantaneous measurement with one Voltage input and an output
// that logs nothing (the run's checks and locks, the sample cache, the reader, processing and
// calibration, the output), against a hand-written loop that makes the same module read (lock,
// configure, read, unlock) and fills a reading with it.
// Average: one sample of an Average measurement, as a period of one sample (the period's set-up,
// the sample, the eight results handed to their outputs); its reference is the Instantaneous run
// above, which reads the same input once.
// SwitchPowerOff: with 200 inputs while recording runs, it looks at every input for one that
// reads soon from the same source; the input that finds it is the last one. Against the
// RequestPowerOff call it ends with, alone.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N; wall time.
#include <benchmark/benchmark.h>

#include "buses/i2c/analogio.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "engine/tests/stationlist.h"
#include "platform/board/boardconfig.h"
#include "platform/kernel/sync.h"
#include "simboard.h"

namespace {

constexpr int kPowerInputs = 200;

struct StopAtExit {
    ~StopAtExit() {
        if (Engine.IsRunning()) Engine.Stop(false);
        for (TMeasurement* m : Measurements) delete m;
        Measurements.clear();
        IOModList.OnAppExit();
        i2cMgr.StopThread();
    }
} g_stopAtExit;

// One analog and one digital module on the bus.
bool Bus() {
    static const bool up = simboard::ModulesListed(1, 1);
    return up;
}

TMeasurement* Make(const wchar_t* type, int outputs) {
    TMeasurement& m = stationlist::PlaceMeasurement(type);
    stationlist::PlaceInput(m, L"Voltage").m_SettlingTime = 10;
    for (int i = 0; i < outputs; ++i) {
        auto* o = new TOutput(m, L"Bench");
        o->m_Log = L"<None>";
        m.AddOutput(o);
    }
    return &m;
}

// A distinct time for every run: the sample cache holds no reading for it.
TTime NextTime() {
    static TTime t = TTime::GetCurrentTime() - 1000000000LL;
    t += 1000;
    return t;
}

void BM_InstantaneousRun(benchmark::State& state) {
    if (!Bus()) {
        state.SkipWithError("no modules");
        return;
    }
    static TMeasurement* m = Make(L"Instantaneous", 1);
    for (auto _ : state) m->Execute(NextTime(), false, false);
    benchmark::DoNotOptimize(m->m_Outputs[0]->GetData().m_Value.AsDouble());
}
BENCHMARK(BM_InstantaneousRun)->UseRealTime();

void BM_HandWrittenReadReference(benchmark::State& state) {
    if (!Bus()) {
        state.SkipWithError("no modules");
        return;
    }
    AnalogIO* aio = IOModList.GetAnalogIO(1);
    const CAnalogChannel ch(1);
    for (auto _ : state) {
        double v = 0;
        aio->LockConfig();
        aio->SetConfigurationSingleEnded(ch);
        aio->SetConfigurationGain(ch, 1);
        aio->SetPolyAdjust(ch, 1);
        aio->SetWarmUpDelay(ch, 10);
        aio->SetFilterNotch(ch, 60);
        const I2CCODE code = aio->SingleVoltageReading(ch, v);
        aio->FreeConfig();
        CSensorData r;
        r.m_TimeStamp = NextTime();
        r.m_Value = v;
        r.m_Units = L"V";
        r.m_Quality = code == I2C_OK ? qualityGood : qualityBad;
        benchmark::DoNotOptimize(r.m_Value.AsDouble());
    }
}
BENCHMARK(BM_HandWrittenReadReference)->UseRealTime();

void BM_AverageSample(benchmark::State& state) {
    if (!Bus()) {
        state.SkipWithError("no modules");
        return;
    }
    static TMeasurement* m = [] {
        TMeasurement* a = Make(L"Average", 8);
        a->m_SampleInterval = L"00:00:01";
        a->m_SampleDuration = L"00:00:01";
        return a;
    }();
    // Runs end at once unless recording's stop event is clear.
    ResetEvent(Engine.m_hStopEvent);
    for (auto _ : state) {
        const TTime t = NextTime();
        m->m_semTimes.Lock();
        m->m_tmRunStart = m->m_tmSample = m->m_tmNextSample = m->m_tmPeriodEnd = t;
        m->m_tmNextRun = t + 1000;
        m->m_semTimes.Unlock();
        m->Execute(t, false, false);
    }
    SetEvent(Engine.m_hStopEvent);
    if (m->m_nSamples != 1) state.SkipWithError("the period did not take its sample");
}
BENCHMARK(BM_AverageSample)->UseRealTime();

// 199 inputs on another source, then the one whose measurement reads within its warm-up.
TInput* PowerProbe() {
    static TInput* probe = [] {
        TInput* last = nullptr;
        for (int i = 0; i < kPowerInputs; ++i) {
            TMeasurement* m = Make(L"Instantaneous", 0);
            last = m->m_Inputs[0];
            last->m_SwitchedPower.m_Source = i + 1 < kPowerInputs ? L"SW-5" : L"SW-12";
        }
        Engine.Start(false);
        Sleep(200);  // the schedules have set their next runs
        TMeasurement* own = last->m_pMeasurement;
        own->m_semTimes.Lock();
        own->m_tmNextRun = TTime::GetCurrentTime() + 3600000;
        own->m_semTimes.Unlock();
        last->m_SwitchedPower.m_WarmupMS = 2000000000;  // so it always reads "soon"
        return last;
    }();
    return probe;
}

void BM_SwitchPowerOff200Inputs(benchmark::State& state) {
    if (!Bus()) {
        state.SkipWithError("no modules");
        return;
    }
    TInput* probe = PowerProbe();
    probe->LockExecute(INFINITE);  // as while it reads
    for (auto _ : state) benchmark::DoNotOptimize(probe->SwitchPowerOff());
    probe->UnlockExecute();
}
BENCHMARK(BM_SwitchPowerOff200Inputs)->UseRealTime();

void BM_RequestPowerOffReference(benchmark::State& state) {
    if (!Bus()) {
        state.SkipWithError("no modules");
        return;
    }
    TInput* probe = PowerProbe();
    probe->LockExecute(INFINITE);
    for (auto _ : state) benchmark::DoNotOptimize(probe->RequestPowerOff(true));
    probe->UnlockExecute();
}
BENCHMARK(BM_RequestPowerOffReference)->UseRealTime();

}  // namespace
