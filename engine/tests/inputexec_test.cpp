// Input execution on the simulated analog (and digital) module: the shared reading through the
// sample cache, the mux, the switched power's warm-up and switch-off, simulation, kick-back
// and the digital module's events.
#include <gtest/gtest.h>

#include <atomic>

#include "analogtest.h"
#include "buses/i2c/digitalio.h"
#include "engine/core/internal/measops.h"
#include "platform/board/i2c/i2cdigital.h"
#include "platform/kernel/sync.h"

using analogtest::AnalogStation;
using enginetest::At;

namespace {

class InputExec : public AnalogStation {};

TEST_F(InputExec, SimulatedRunChangesNoReadingAndTakesNoLock) {
    TInput& in = NewInput(L"Voltage");
    sim->SetChannel(1, 1.5);
    const CSensorData before = in.GetData();
    // Another thread holds the input's lock all along.
    HANDLE locked = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The holder takes the input's lock, signals `locked`, and keeps the lock until the test sets
    // `release`; both events are manual-reset, so a later poll still sees them set.
    HANDLE holder = testsupport::Spawn([&] {
        in.LockExecute(INFINITE);
        SetEvent(locked);
        WaitForSingleObject(release, INFINITE);
        in.UnlockExecute();
    });
    // Execute must not start before the holder has the lock, or the test would prove nothing about
    // waiting on it.
    testsupport::RunUntil([&] { return WaitForSingleObject(locked, 0) == WAIT_OBJECT_0; });
    // Clears the recorded transfers so that VoltageReads counts only what this Execute call does,
    // here expected to be none.
    i2csim::ClearTransfers();
    const TTime start = TTime::GetCurrentTime();
    testsupport::OnThread([&] {
        // The last flag is set, which the test treats as a simulated run; the run has to return
        // without taking the lock.
        in.Execute(start, false, true);
        return 0;
    });
    // Waiting for the lock would have taken its 30 s time-out.
    EXPECT_LT((TTime::GetCurrentTime() - start).GetTotalMilliseconds(), 1000);
    EXPECT_FALSE(lines.Contains(L"lock failure"));
    EXPECT_EQ(0u, VoltageReads());
    EXPECT_EQ(before.m_Value, in.GetData().m_Value);
    EXPECT_EQ(before.m_Quality, in.GetData().m_Quality);
    // The raw copy keeps its quality as well, so neither the final nor the raw reading was
    // written.
    EXPECT_EQ(before.m_Quality, in.GetRawData().m_Quality);
    // The holder is released and awaited before the handles are closed, so no thread is still
    // waiting on them.
    SetEvent(release);
    testsupport::RunUntil([&] { return testsupport::Ended(holder); });
    for (HANDLE h : {locked, release, holder}) CloseHandle(h);
}

// A reading, the step and the calibration: the raw, pre-calibration and final copies.
TEST_F(InputExec, KeepsRawPreCalibrationAndFinalReadings) {
    TInput& in = NewInput(L"Voltage");
    in.m_ProcStep.m_Slope = 2.0;
    in.m_dSlope = 10.0;
    in.m_dOffset = 1.0;
    sim->SetChannel(1, 1.25);
    const TTime t = At(10, 0, 0);
    // Worked example: raw 1.25, the step's slope 2 gives the pre-calibration 2.5, and the
    // calibration gives 2.5 × 10 + 1 = 26.
    const CSensorData data = Read(in, t);
    EXPECT_EQ(qualityGood, data.m_Quality);
    EXPECT_EQ(t, data.m_TimeStamp);
    EXPECT_EQ(CString(L"V"), data.m_Units);
    EXPECT_NEAR(1.25, in.GetRawData().m_Value.AsDouble(), 1e-4);
    EXPECT_NEAR(2.5, in.GetPreCalData().m_Value.AsDouble(), 1e-4);
    EXPECT_NEAR(26.0, data.m_Value.AsDouble(), 1e-3);
    // The report names the input by its moniker, M1.I1, the first input of the first measurement.
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Executing M1.I1 (Voltage), scheduled"));
}

TEST_F(InputExec, SimulationAppliesStepAndCalibrationAndStoresNothing) {
    TInput& in = NewInput(L"Voltage");
    in.m_ProcStep.m_Slope = 2.0;
    in.m_dOffset = 1.0;
    const CSensorData before = in.GetData();
    CSensorData r;
    r.m_Value = 3.0;
    // With the calibration slope left at its default, 3.0 × 2 gives 6, and the offset gives 7; the
    // input's stored readings stay as they were.
    in.Simulate(r);
    EXPECT_EQ(7.0, r.m_Value.AsDouble());
    EXPECT_EQ(before.m_Quality, in.GetData().m_Quality);
    EXPECT_EQ(before.m_Value, in.GetData().m_Value);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Simulating M1.I1 (Voltage)"));
    // The calibration changes numbers only.
    CSensorData text;
    // A text value goes through ApplyCalibration unchanged.
    text.m_Value = L"open";
    in.ApplyCalibration(text);
    EXPECT_EQ(CString(L"open"), CString(text.m_Value.AsCString()));
}

// Starts at a value outside the Windows thread priority constants, so the check can tell whether
// the starter ran at all.
int g_priority = -100;
// Records the requested priority and then starts the thread as usual, so the live read still runs.
HANDLE RecordPriority(LPTHREAD_START_ROUTINE start, LPVOID param, int priority, DWORD flags) {
    g_priority = priority;
    return StartWorkerThread(start, param, priority, flags);
}

TEST_F(InputExec, ALiveRequestReadsOnAnUrgentThreadOfItsOwn) {
    TInput& in = NewInput(L"Voltage");
    sim->SetChannel(1, 2.25);
    // The recording starter is installed only around RequestLiveExecute, so no other thread start
    // overwrites g_priority.
    SetEngineThreadStarterForTest(&RecordPriority);
    HANDLE h = in.RequestLiveExecute();
    SetEngineThreadStarterForTest(nullptr);
    ASSERT_NE(nullptr, h);
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 60000, 1);
    CloseHandle(h);
    // A live request starts its reading thread at time-critical priority.
    EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, g_priority);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1.I1: Requesting async execute"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Executing M1.I1 (Voltage), live"));
    EXPECT_NEAR(2.25, in.GetData().m_Value.AsDouble(), 1e-4);
}

TEST_F(InputExec, EqualWiringAndTimeShareOneModuleReading) {
    // NewInput gives each input a measurement of its own (a is M1.I1, b is M2.I1), so the cache is
    // shared across measurements; a and b share channel 3, other is on channel 4.
    TInput& a = NewInput(L"Voltage", 3);
    TInput& b = NewInput(L"Voltage", 3);
    TInput& other = NewInput(L"Voltage", 4);
    sim->SetChannel(3, 0.75);
    const TTime t = At(10, 0, 0);
    i2csim::ClearTransfers();
    Read(a, t);
    Read(b, t);
    // Both reads at t make a single module read; b takes a's cached value, as the HIT line shows.
    EXPECT_EQ(1u, VoltageReads());
    EXPECT_NEAR(0.75, b.GetData().m_Value.AsDouble(), 1e-4);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M2.I1: sample cache HIT"));
    Read(other, t);  // other wiring: a reading of its own
    EXPECT_EQ(2u, VoltageReads());

    // Another time: read again.
    Read(b, At(10, 0, 10));
    EXPECT_EQ(3u, VoltageReads());
}

TEST_F(InputExec, MissingMuxReadsTheChannelWithQualityBad) {
    TInput& in = NewInput(L"Voltage", 2);
    // A mux name that does not exist: the channel is still read, but the reading is marked bad and
    // a warning is reported.
    in.m_Mux = L"Nowhere";
    sim->SetChannel(2, 1.0);
    i2csim::ClearTransfers();
    const CSensorData data = Read(in);
    EXPECT_EQ(1u, VoltageReads());
    EXPECT_NEAR(1.0, data.m_Value.AsDouble(), 1e-4);
    EXPECT_EQ(qualityBad, data.m_Quality);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1.I1: mux Nowhere not found"));
}

// A measurement built on a second input of a DiffResistance pair: the second input takes the
// first one's quantities, and its calibration uses them.
TEST_F(InputExec, SecondDiffResistanceInputCalibratesWithTheFirstInputsQuantities) {
    TMeasurement& m = AddMeasurement();
    TInput& rt = AddInput(m, L"DiffResistance", 3);
    TInput& z = AddInput(m, L"DiffResistance", 3);
    z.m_DiffResParam = L"R1/R2";
    sim->SetChannel(11, 2.0);
    sim->SetChannel(3, 1.2);
    sim->SetChannel(5, 0.01);
    Read(rt);
    i2csim::ClearTransfers();
    // Set after rt's read, so the adjustment enters only z's calibration.
    z.m_dR1Adj = 0.5;
    // Read at rt's own timestamp, z takes rt's stored quantities and reads nothing from the
    // module.
    const CSensorData data = Read(z, rt.GetData().m_TimeStamp);
    EXPECT_EQ(0u, VoltageReads());
    EXPECT_EQ(rt.m_dVSingle, z.m_dVSingle);
    EXPECT_EQ(rt.m_dVDiff, z.m_dVDiff);
    EXPECT_EQ(rt.m_dVDiffNext, z.m_dVDiffNext);
    EXPECT_EQ(rt.m_dIr1r2, z.m_dIr1r2);
    // The expected value is built from rt's stored quantities, so the check holds whatever numbers
    // the channels give: (VSingle − 2·VDiff − 2·VDiffNext − 2·Ir1r2·0.5) / (VSingle − 2·VDiff +
    // 2·VDiffNext).
    const double zz = rt.m_dVSingle - 2 * rt.m_dVDiff, f = 2 * rt.m_dVDiffNext;
    EXPECT_NEAR((zz - f - 2 * rt.m_dIr1r2 * 0.5) / (zz + f), data.m_Value.AsDouble(), 1e-9);
}

// ---- switched power ----

class SwitchedPowerExec : public AnalogStation {
protected:
    void SetUp() override { Start(1, 1); }
    DigitalIO* Dio() { return IOModList.GetDigitalIO(1); }
    // An input whose sensor is powered from the named switched output, with a warm-up in ms.
    TInput& Powered(const wchar_t* source, int warmup) {
        TInput& in = NewInput(L"Voltage");
        in.m_SwitchedPower.m_Source = source;
        in.m_SwitchedPower.m_WarmupMS = warmup;
        return in;
    }
    // How long SwitchPowerOn took, in virtual ms, with the output switched on `onFor` ms before.
    int64_t WarmupWait(TInput& in, int onFor) {
        EXPECT_TRUE(testsupport::OnThread([&] { return Dio()->AuxOnRequest(); }, 1));
        // GetAuxOnTime already counts the time since the request, so running the clock for the
        // rest lands exactly on onFor, which the next line checks.
        VirtualClock::RunFor(static_cast<uint64_t>(onFor) - Dio()->GetAuxOnTime());
        EXPECT_EQ(onFor, Dio()->GetAuxOnTime());
        // Stays −1 if the timed call never ran.
        int64_t took = -1;
        testsupport::OnThread([&] {
            const int64_t begin = TTime::GetTicksSinceBoot();
            in.SwitchPowerOn();
            took = TTime::GetTicksSinceBoot() - begin;
            return 0;
        }, 1);
        // Both the input's and the module's off requests must succeed, so the next call starts
        // with the output off.
        testsupport::OnThread([&] { return in.RequestPowerOff(false) && Dio()->AuxOffRequest(false); }, 1);
        return took;
    }
};

TEST_F(SwitchedPowerExec, WarmsUpOnlyWhatIsLeftOfTheWarmup) {
    TInput& in = Powered(L"SW-12", 50);
    // Warm-up 50 ms with the output on for 30 ms: SwitchPowerOn waits only the remaining 20 ms,
    // allowed up to just under 25.
    const int64_t after30 = WarmupWait(in, 30);
    EXPECT_GE(after30, 20);
    EXPECT_LT(after30, 25);
    // On for 80 ms, past the 50 ms warm-up, so almost no wait.
    const int64_t after80 = WarmupWait(in, 80);
    EXPECT_LT(after80, 5);
    EXPECT_FALSE(Dio()->IsAuxOn());
}

// a has claimed the sample and waits for its sensor's power to warm up when b asks.
TEST_F(SwitchedPowerExec, ASecondInputAskingWhileTheFirstReadsTakesItsReading) {
    TInput& a = Powered(L"SW-12", 500);
    TInput& b = Powered(L"SW-12", 500);
    a.m_Channel = 3;
    b.m_Channel = 3;
    sim->SetChannel(3, 0.5);
    i2csim::ClearTransfers();
    const TTime t1 = At(10, 0, 0), t2 = At(10, 0, 0, 100);
    HANDLE first = testsupport::Spawn([&] { a.Execute(t1, false, false); });
    // Waits until a has claimed the sample and begun powering its sensor.
    testsupport::RunUntil([&] { return lines.Has(REPORT_DEBUG, L"M1.I1: turning on switched power"); }, 1000, 1);
    // 100 ms into a's 500 ms warm-up, b asks for the same channel at a time 100 ms later.
    VirtualClock::RunFor(100);
    HANDLE second = testsupport::Spawn([&] { b.Execute(t2, false, false); });
    testsupport::RunUntil([&] { return testsupport::Ended(first) && testsupport::Ended(second); }, 60000, 1);
    CloseHandle(first);
    CloseHandle(second);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M2.I1: sample cache WAIT"));
    // b waits on a's cache item instead of switching the power on itself, and gets a's single
    // reading.
    EXPECT_FALSE(lines.Has(REPORT_DEBUG, L"M2.I1: turning on switched power"));
    EXPECT_EQ(1u, VoltageReads());
    EXPECT_NEAR(0.5, b.GetData().m_Value.AsDouble(), 1e-4);
    EXPECT_EQ(qualityGood, b.GetData().m_Quality);
    // The item now stands for the waiter's time too.
    TInput& c = NewInput(L"Voltage", 3);
    // c, on the same channel at t2, hits the item that b's wait extended to t2, so there is still
    // one read.
    Read(c, t2);
    EXPECT_EQ(1u, VoltageReads());
}

TEST_F(SwitchedPowerExec, StoppedRecordingAlwaysSwitchesThePowerOff) {
    TInput& in = Powered(L"SW-12", 50);
    // The second input's long warm-up is there only to show that it does not hold the output on
    // while recording is stopped; the void cast keeps the variable without an unused warning.
    TInput& soon = Powered(L"SW-12", 100000);  // would keep it on while recording runs
    (void)soon;
    ASSERT_FALSE(Engine.IsRunning());
    sim->SetChannel(1, 1.0);
    Read(in);
    // With the engine not recording, the output is off after the read.
    EXPECT_FALSE(Dio()->IsAuxOn());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1.I1: requesting switched power off"));
    EXPECT_EQ(qualityGood, in.GetData().m_Quality);
}

TEST_F(SwitchedPowerExec, MissingModuleGivesQualityBad) {
    TInput& in = Powered(L"SW-5", 10);
    // No digital module 4 exists, so the power cannot be switched: the reading is bad and an error
    // is reported.
    in.m_SwitchedPower.m_Module = 4;
    sim->SetChannel(1, 1.0);
    EXPECT_EQ(qualityBad, Read(in).m_Quality);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"M1.I1: DIO:4 not found"));
}

// ---- kick-back ----

TEST(InputKickBack, OnlyAWritableConstantTakesAValueBack) {
    // A Constant input takes a kicked-back value into both m_ConstValue and its data; once
    // m_ReadOnly is set it no longer supports kick-back and keeps 7.5; a Voltage input never
    // supports it.
    TMeasurement m;
    TInput constant(m, L"Constant", L"");
    TInput voltage(m, L"Voltage", L"");
    CSensorData r;
    r.m_Value = 7.5;
    r.m_Quality = qualityGood;
    EXPECT_TRUE(constant.SupportsKickBack());
    constant.KickBack(r);
    EXPECT_EQ(7.5, constant.m_ConstValue.AsDouble());
    EXPECT_EQ(7.5, constant.GetData().m_Value.AsDouble());
    constant.m_ReadOnly = true;
    EXPECT_FALSE(constant.SupportsKickBack());
    r.m_Value = 1.0;
    constant.KickBack(r);
    EXPECT_EQ(7.5, constant.m_ConstValue.AsDouble());
    EXPECT_FALSE(voltage.SupportsKickBack());
}

// ---- the digital module's events ----

std::atomic<int> g_runs{0};
// Atomic, because measurement runs arrive on threads other than the test's.
std::atomic<int> g_liveRuns{0};

// Installed as the eInstantaneous operation: counts every run and, separately, the live ones.
void CountRun(TMeasurement&, const TTime&, bool live, bool) {
    ++g_runs;
    if (live) ++g_liveRuns;
}

class InputEvents : public testing::Test {
protected:
    void SetUp() override {
        enginetest::UseVirtualClockAt(At(10, 0, 0));
        // The previous operation is kept so TearDown can put it back.
        previous = SetMeasOperationForTest(eInstantaneous, &CountRun);
    }
    void TearDown() override {
        SetMeasOperationForTest(eInstantaneous, previous);
        // The measurements and inputs a test creates with new are deleted here.
        for (TMeasurement* m : Measurements) delete m;
        Measurements.clear();
    }
    TMeasOperation previous = nullptr;
    ReportLines lines;
};

TEST_F(InputEvents, AlarmRunsTheMeasurementScheduledWhileRecordingAndLiveWhileStopped) {
    auto* m = new TMeasurement(L"Instantaneous");
    m->m_nIndex = 0;
    Measurements.push_back(m);
    auto* in = new TInput(*m, L"BinIn", L"");
    in->m_nIndex = 0;
    in->m_Module = 2;
    in->m_Channel = 5;
    m->m_Inputs.push_back(in);

    // Event code 1 while stopped is reported as an ALARM on DIO2:5 (module 2, channel 5) and runs
    // the measurement live.
    TInput::EventHandler(1, 0, in);
    testsupport::RunUntil([] { return g_runs == 1; });
    EXPECT_EQ(1, g_liveRuns);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"ALARM event on DIO2:5."));

    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
    ASSERT_EQ(CEngine::eRunning, Engine.GetRecState());
    VirtualClock::RunFor(1000);
    const int before = g_runs;
    // While recording, the same event runs the measurement scheduled, so the live count stays at
    // 1.
    TInput::EventHandler(1, 0, in);
    testsupport::RunUntil([&] { return g_runs == before + 1; });
    EXPECT_EQ(1, g_liveRuns);
    enginetest::StopRecording();

    // Code 2 is reported as an OVERSPEED, and after stopping neither it nor the null call runs the
    // measurement: the count is unchanged 1000 ms later.
    TInput::EventHandler(2, 0, in);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"OVERSPEED event on DIO2:5."));
    TInput::EventHandler(1, 0, nullptr);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Call to EventHandler() with NULL handle"));
    VirtualClock::RunFor(1000);
    EXPECT_EQ(before + 1, g_runs);
}

}  // namespace

namespace {

// A BinIn line's events on the simulated digital module reach the input while its I/O runs.
class LineEvents : public AnalogStation {
protected:
    void SetUp() override {
        Start(1, 1);
        // TearDown runs the base TearDown before restoring the previous operation.
        previous = SetMeasOperationForTest(eInstantaneous, &CountRun);
    }
    void TearDown() override {
        AnalogStation::TearDown();
        SetMeasOperationForTest(eInstantaneous, previous);
    }
    TMeasOperation previous = nullptr;
};

TEST_F(LineEvents, AnEdgeOnTheLineRunsTheMeasurementWhileTheInputListens) {
    TInput& in = NewInput(L"BinIn", 3);
    in.m_UpdateOnChange = true;
    // With m_UpdateOnChange set, StartIO installs an event handler for the input.
    ASSERT_TRUE(in.StartIO());
    ASSERT_NE(nullptr, in.m_pEventHandler);
    i2csim::DigitalModule* dio = i2csim::FindDigital(1);
    ASSERT_TRUE(dio->RaiseEvent(0x04, 0));  // line 3
    testsupport::RunUntil([] { return g_runs == 1; });
    EXPECT_EQ(1, g_liveRuns);
    ASSERT_TRUE(dio->RaiseEvent(0x02, 0));  // line 2: not this input's
    VirtualClock::RunFor(500);
    EXPECT_EQ(1, g_runs);

    ASSERT_TRUE(in.StopIO());
    EXPECT_EQ(nullptr, in.m_pEventHandler);
    ASSERT_TRUE(dio->RaiseEvent(0x04, 0));
    VirtualClock::RunFor(500);
    EXPECT_EQ(1, g_runs);

    // Without UpdateOnChange there is no handler at all.
    in.m_UpdateOnChange = false;
    // Without UpdateOnChange, StartIO succeeds but installs no handler.
    ASSERT_TRUE(in.StartIO());
    EXPECT_EQ(nullptr, in.m_pEventHandler);
}

}  // namespace
