// The derived measurement types run through the engine's table of operations: readings set on
// the inputs (simulated runs keep them), results read back from the outputs. The sampled types
// run on a thread while the virtual clock moves.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "enginetest.h"
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "inputtest.h"
#include "outputtest.h"
#include "platform/files/volume.h"
#include "testsupport/process.h"

using namespace enginetest;

namespace {

using outputtest::Reading;

class Derived : public inputtest::EngineObjects {
protected:
    void SetUp() override { UseVirtualClockAt(At(10, 0, 0)); }
    void TearDown() override {
        SetEngineThreadStarterForTest(nullptr);
        SetEvent(Engine.m_hStopEvent);
        inputtest::EngineObjects::TearDown();
    }
    // A measurement of the type with at least the inputs and outputs given.
    TMeasurement& Make(const wchar_t* type, int inputs, int outputs) {
        TMeasurement& m = inputtest::AddMeasurement();
        m.SetType(CString(type));
        while (m.GetInputCount() < inputs) inputtest::AddInput(m, L"Constant");
        while (m.GetOutputCount() < outputs) m.AddOutput(new TOutput(m, L"Out"));
        return m;
    }
    static void Set(TMeasurement& m, int input, const CSensorData& d) { m.m_Inputs[static_cast<size_t>(input)]->SetData(d); }
    static CSensorData Out(TMeasurement& m, int output) { return m.m_Outputs[static_cast<size_t>(output)]->GetData(); }
    static double Value(TMeasurement& m, int output) { return Out(m, output).m_Value.AsDouble(); }
    static int Quality(TMeasurement& m, int output) { return Out(m, output).m_Quality; }
    // A single-shot run, simulated (the inputs keep what the test set).
    static void Run(TMeasurement& m, const TTime& t, bool live = false) { m.Execute(t, live, true); }
    // A sampled run while recording is taken to run; virtual time moves until it ends.
    static void RunSampled(TMeasurement& m, const TTime& t, uint64_t stepMs = 1000) {
        m.m_tmLastExecute = TTime();
        BeginSchedules();
        HANDLE h = testsupport::Spawn([&] { m.Execute(t, false, true); });
        testsupport::RunUntil([h] { return testsupport::Ended(h); }, 2 * 3600000, stepMs);
        CloseHandle(h);
        SetEvent(Engine.m_hStopEvent);
    }
    // A vector average of one minute's period, with the speed and direction readings.
    TMeasurement& Wind(const wchar_t* sampleInterval, const wchar_t* duration, const CSensorData& speed,
                       const CSensorData& direction) {
        TMeasurement& m = Make(L"VectorAverage", 2, 16);
        m.m_Interval = L"00:01:00";
        m.m_SampleInterval = sampleInterval;
        m.m_SampleDuration = duration;
        Set(m, 0, speed);
        Set(m, 1, direction);
        return m;
    }
    // The sampling state the schedule gives a run of the period that ends at end.
    static void Period(TMeasurement& m, const TTime& firstSample, const TTime& end, const TTime& nextRun) {
        m.m_tmSample = m.m_tmNextSample = firstSample;
        m.m_tmPeriodEnd = end;
        m.m_tmNextRun = nextRun;
        m.m_tmRunStart = firstSample;
    }
    ReportLines lines;
};

// ---- fewer inputs or outputs than the type needs ----

TEST_F(Derived, TooFewInputsOrOutputsProduceNothing) {
    const struct {
        const wchar_t* type;
        int inputs, outputs;
    } types[] = {{L"DewPoint", 2, 3},     {L"DiffResistance", 2, 4}, {L"Inclinometer", 3, 3},
                 {L"VibratingWire", 3, 4}, {L"VectorAverage", 2, 16}, {L"Evapotranspiration", 5, 1}};
    for (const auto& t : types) {
        TMeasurement& m = Make(t.type, 0, 0);
        // Whatever the type's defaults created, one input and one output fewer than it needs.
        while (m.GetInputCount() >= t.inputs) {
            delete m.m_Inputs.back();
            m.m_Inputs.pop_back();
        }
        for (TOutput* o : m.m_Outputs) o->SetData(Reading(42.0, At(9, 0, 0)));
        lines.Clear();
        Run(m, At(10, 0, 0));
        CString expected;
        expected.Format(L"%s: needs %d inputs and %d outputs, has %d and %d", m.GetFullName(), t.inputs, t.outputs,
                        m.GetInputCount(), m.GetOutputCount());
        EXPECT_TRUE(lines.Has(REPORT_ERROR, expected.c_str())) << expected.ToAnsi();
        for (TOutput* o : m.m_Outputs) {
            EXPECT_EQ(o->GetData().m_Value.AsDouble(), 42.0) << expected.ToAnsi();
            EXPECT_EQ(o->GetData().m_TimeStamp, At(9, 0, 0)) << expected.ToAnsi();
        }
    }
}

// ---- dew point ----

TEST_F(Derived, DewPoint) {
    TMeasurement& m = Make(L"DewPoint", 2, 3);
    const TTime t = At(10, 0, 0);
    Set(m, 0, Reading(20.0, TTime()));
    Set(m, 1, Reading(100.0, TTime()));
    Run(m, t, true);
    EXPECT_NEAR(Value(m, 2), 20.0, 1e-9);
    EXPECT_EQ(Quality(m, 2), qualityGood);
    EXPECT_EQ(Out(m, 2).m_TimeStamp, t);
    EXPECT_EQ(Value(m, 0), 20.0);
    EXPECT_EQ(Value(m, 1), 100.0);

    // Humidity outside 0.01 .. 100 is bounded, reported, and shown bounded.
    Set(m, 1, Reading(0.0, TTime()));
    Run(m, t);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: DewPoint: bounding RH to 0.01 from 0.000000"));
    EXPECT_EQ(Value(m, 1), 0.01);
    EXPECT_TRUE(std::isfinite(Value(m, 2)));
    EXPECT_EQ(Quality(m, 2), qualityGood);
    Set(m, 1, Reading(104.0, TTime()));
    Run(m, t);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: DewPoint: bounding RH to 100.0 from 104.000000"));
    EXPECT_EQ(Value(m, 1), 100.0);

    // Fahrenheit: the range applies to the value as read.
    m.m_TempUnits = L"Fahrenheit";
    Set(m, 0, Reading(68.0, TTime()));
    Set(m, 1, Reading(100.0, TTime()));
    Run(m, t);
    EXPECT_NEAR(Value(m, 2), 68.0, 1e-9);
    Set(m, 0, Reading(81.0, TTime()));
    Run(m, t);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: DewPoint: Incoming temperature out-of-range"));
    EXPECT_EQ(Value(m, 2), 0.0);
    EXPECT_EQ(Quality(m, 2), qualityBad);
    EXPECT_EQ(Value(m, 0), 81.0);

    Set(m, 0, Reading(20.0, TTime(), qualityUndefined));
    Run(m, t);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: DewPoint: Can't compute due to bad quality inputs"));
    EXPECT_EQ(Quality(m, 2), qualityBad);

    // A good reading that is no number gives no good dew point.
    Set(m, 0, Reading(20.0, TTime()));
    Set(m, 1, Reading(std::nan(""), TTime()));
    Run(m, t);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: DewPoint: result is not a number, set to 0.0"));
    EXPECT_EQ(Quality(m, 2), qualityBad);
    EXPECT_EQ(Value(m, 2), 0.0);
}

// ---- differential resistance ----

TEST_F(Derived, DiffResistance) {
    TMeasurement& m = Make(L"DiffResistance", 2, 4);
    m.m_K = 1.0;
    m.m_F = 1.0;
    m.m_SettlingTime = 35;
    const TTime t = At(10, 0, 0);
    Set(m, 0, Reading(81.25, TTime()));
    Set(m, 1, Reading(0.5125, TTime()));
    Run(m, t);
    EXPECT_EQ(Value(m, 0), 0.5125);
    EXPECT_EQ(Value(m, 1), 81.25);
    EXPECT_EQ(Quality(m, 0), qualityGood);
    EXPECT_EQ(Quality(m, 1), qualityGood);
    EXPECT_EQ(Value(m, 2), 81.25);
    EXPECT_EQ(Value(m, 3), 0.5125);
    // The measurement's settling time rules both readings.
    EXPECT_EQ(m.m_Inputs[0]->m_SettlingTime.AsInteger(), 35);
    EXPECT_EQ(m.m_Inputs[1]->m_SettlingTime.AsInteger(), 35);

    Set(m, 1, Reading(0.75, TTime(), qualityBad));
    Run(m, t);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: DiffRes: Can't compute due to bad quality inputs"));
    for (int o : {0, 1}) {
        EXPECT_EQ(Value(m, o), 0.0);
        EXPECT_EQ(Quality(m, o), qualityBad);
    }
    EXPECT_EQ(Value(m, 2), 81.25);
    EXPECT_EQ(Value(m, 3), 0.75);
    EXPECT_EQ(Quality(m, 3), qualityBad);
}

// ---- vibrating wire ----

TEST_F(Derived, VibratingWire) {
    TMeasurement& m = Make(L"VibratingWire", 3, 4);
    m.m_TempCompensation = false;
    m.m_BPCompensation = false;
    m.m_CalibrationUnits = L"Digits";
    m.m_B = 1.0;
    const TTime t = At(10, 0, 0);

    m.m_FreqInputUnits = L"Hz";
    Set(m, 0, Reading(1000.0, TTime()));
    // The pressure input is not read, and its bad quality does not matter.
    Set(m, 2, Reading(0.0, TTime(), qualityBad));
    Run(m, t);
    EXPECT_DOUBLE_EQ(Value(m, 1), 1000.0);
    EXPECT_DOUBLE_EQ(Value(m, 3), 1000.0);
    EXPECT_DOUBLE_EQ(Value(m, 0), 1000.0);
    EXPECT_EQ(Quality(m, 0), qualityGood);
    // Without temperature compensation the temperature output is the prepared bad reading.
    EXPECT_EQ(Quality(m, 2), qualityBad);
    EXPECT_EQ(Value(m, 2), 0.0);

    m.m_FreqInputUnits = L"Digits";
    Set(m, 0, Reading(2500.0, TTime()));
    Run(m, t);
    EXPECT_NEAR(Value(m, 3), 1581.1388, 1e-4);
    EXPECT_EQ(Value(m, 1), 2500.0);
    EXPECT_EQ(Value(m, 0), 2500.0);
    Set(m, 0, Reading(-4.0, TTime()));
    Run(m, t);
    EXPECT_EQ(Value(m, 3), 0.0);

    // Temperature and pressure compensation.
    m.m_TempCompensation = true;
    m.m_BPCompensation = true;
    m.m_K = 0.5;
    m.m_T0 = 20.0;
    m.m_PressureScale = 2.0;
    m.m_S0 = 1000.0;
    Set(m, 0, Reading(2000.0, TTime()));
    Set(m, 1, Reading(24.0, TTime()));
    Set(m, 2, Reading(1001.5, TTime()));
    Run(m, t);
    EXPECT_DOUBLE_EQ(Value(m, 0), 2000.0 + 0.5 * 4.0 + 2.0 * 1.5);
    EXPECT_EQ(Value(m, 2), 24.0);

    Set(m, 2, Reading(1001.5, TTime(), qualityUndefined));
    Run(m, t);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: VibWire: BP input quality bad"));
    EXPECT_EQ(Quality(m, 0), qualityBad);
    EXPECT_EQ(Value(m, 0), 0.0);
    Set(m, 1, Reading(24.0, TTime(), qualityBad));
    Run(m, t);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: VibWire: TempC input quality bad"));
    Set(m, 0, Reading(2000.0, TTime(), qualityBad));
    Run(m, t);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: VibWire: Digits/Freq input quality bad"));
    EXPECT_EQ(Quality(m, 0), qualityBad);
}

// ---- inclinometer ----

TEST_F(Derived, InclinometerCoefficientSets) {
    TMeasurement& m = Make(L"Inclinometer", 3, 3);
    Set(m, 0, Reading(1.25, TTime()));
    Set(m, 1, Reading(-0.5, TTime()));
    Set(m, 2, Reading(30.0, TTime()));
    m.m_HasTOFF = true;
    m.m_AC1 = 1.0;
    m.m_AS0 = 1.0;
    m.m_BC1 = 1.0;
    m.m_BS0 = 1.0;
    m.m_TOFF = 25.0;
    Run(m, At(10, 0, 0), true);
    EXPECT_DOUBLE_EQ(Value(m, 0), 1.25);
    EXPECT_DOUBLE_EQ(Value(m, 1), -0.5);
    EXPECT_EQ(Value(m, 2), 30.0);
    EXPECT_EQ(Quality(m, 0), qualityGood);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: IMeter: TOFF=25.000000, DeltaT=5.000000"));

    m.m_HasTOFF = false;
    m.m_C1_A = 1.0;
    m.m_T1_A = 0.1;
    Run(m, At(10, 0, 1));
    EXPECT_DOUBLE_EQ(Value(m, 0), 1.25 - 0.1 * 30.0);
}

TEST_F(Derived, InclinometerBadInputPassesTheReadings) {
    TMeasurement& m = Make(L"Inclinometer", 3, 3);
    m.m_AC1 = 5.0;
    m.m_AS0 = 1.0;
    Set(m, 0, Reading(1.5, TTime()));
    Set(m, 1, Reading(2.5, TTime()));
    Set(m, 2, Reading(3.5, TTime(), qualityBad));
    Run(m, At(10, 0, 0));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: IMeter: input quality bad"));
    EXPECT_EQ(Value(m, 0), 1.5);
    EXPECT_EQ(Value(m, 1), 2.5);
    EXPECT_EQ(Value(m, 2), 3.5);
    EXPECT_EQ(Quality(m, 2), qualityBad);
}

// No thread for the reads: each input is read on the measurement's own thread instead.
TEST_F(Derived, InclinometerWithoutThreads) {
    SetEngineThreadStarterForTest([](LPTHREAD_START_ROUTINE, LPVOID, int, DWORD) -> HANDLE { return nullptr; });
    TMeasurement& m = Make(L"Inclinometer", 3, 3);
    m.m_AC1 = 2.0;
    m.m_AS0 = 1.0;
    Set(m, 0, Reading(1.5, TTime()));
    Set(m, 1, Reading(2.5, TTime()));
    Set(m, 2, Reading(25.0, TTime()));
    Run(m, At(10, 0, 0));
    EXPECT_DOUBLE_EQ(Value(m, 0), 3.0);
    EXPECT_EQ(Quality(m, 0), qualityGood);
}

// ---- vector average ----

TEST_F(Derived, VectorAverageConstantWind) {
    TMeasurement& m = Wind(L"00:00:10", L"00:01:00", Reading(5.0, TTime()), Reading(90.0, TTime()));
    Period(m, At(10, 0, 10), At(10, 1, 0), At(10, 2, 0));
    RunSampled(m, At(10, 1, 0));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Wind: Collected 6 of 6 possible samples in 6 iterations."));
    const double expected[] = {5, 1, 5, 90, 90, 0};
    for (int o = 0; o < 6; ++o) EXPECT_NEAR(Value(m, o), expected[o], 1e-9) << o;
    EXPECT_NEAR(Value(m, 7), 0.0, 1e-6);
    EXPECT_FALSE(std::isnan(Value(m, 6)));
    EXPECT_NEAR(Value(m, 6), 0.0, 1e-3);
    EXPECT_EQ(Value(m, 8), 5.0);
    EXPECT_EQ(Value(m, 10), 5.0);
    EXPECT_EQ(Value(m, 12), 90.0);
    EXPECT_EQ(Value(m, 9), At(10, 0, 10).GetSecondsIntoDay());
    EXPECT_EQ(Value(m, 13), 6.0);
    for (int o = 0; o < 14; ++o) {
        EXPECT_EQ(Quality(m, o), qualityGood) << o;
        EXPECT_EQ(Out(m, o).m_TimeStamp, At(10, 1, 0)) << o;
    }
    EXPECT_EQ(Out(m, 14).m_TimeStamp, At(10, 1, 0));
    EXPECT_EQ(Value(m, 15), 90.0);
}

TEST_F(Derived, VectorAverageOnePairAndCentredStamp) {
    TMeasurement& m = Wind(L"00:01:00", L"00:01:00", Reading(3.0, TTime()), Reading(180.0, TTime()));
    m.m_CenterTimestamp = true;
    Period(m, At(10, 1, 0), At(10, 1, 0), At(10, 2, 0));
    RunSampled(m, At(10, 1, 0));
    for (int o = 0; o < 13; ++o) {
        EXPECT_EQ(Quality(m, o), qualityBad) << o;
        EXPECT_EQ(Value(m, o), 0.0) << o;
        EXPECT_EQ(Out(m, o).m_TimeStamp, At(10, 0, 30)) << o;
    }
    EXPECT_EQ(Quality(m, 13), qualityGood);
    EXPECT_EQ(Value(m, 13), 1.0);
    EXPECT_EQ(Out(m, 15).m_TimeStamp, At(10, 0, 30));
}

// 350 and 10 degrees average to north, not south: the readings change between the two passes,
// and a progressive average shows the first pass's results meanwhile.
TEST_F(Derived, VectorAverageAcrossNorth) {
    TMeasurement& m = Wind(L"00:00:10", L"00:00:20", Reading(4.0, TTime()), Reading(350.0, TTime()));
    m.m_Progressive = true;
    Period(m, At(10, 0, 10), At(10, 0, 20), At(10, 1, 20));
    m.m_tmLastExecute = TTime();
    BeginSchedules();
    HANDLE h = testsupport::Spawn([&] { m.Execute(At(10, 0, 20), false, true); });
    // After the first pass the run waits for the second sample's time, which only comes when
    // virtual time moves again.
    testsupport::RunUntil([&] {
        m.m_semTimes.Lock();
        const bool advanced = m.m_tmSample == At(10, 0, 20);
        m.m_semTimes.Unlock();
        return advanced;
    });
    // Progressive: the results so far are current values after each pass, stamped with its sample.
    EXPECT_EQ(Value(m, 13), 1.0);
    EXPECT_EQ(Out(m, 13).m_TimeStamp, At(10, 0, 10));
    EXPECT_EQ(Quality(m, 0), qualityBad);
    Set(m, 1, Reading(10.0, TTime()));
    testsupport::RunUntil([h] { return testsupport::Ended(h); });
    CloseHandle(h);
    SetEvent(Engine.m_hStopEvent);
    EXPECT_EQ(Value(m, 13), 2.0);
    for (int o : {3, 4}) {
        const double d = Value(m, o);
        EXPECT_TRUE(d < 1e-6 || d > 360.0 - 1e-6) << o << ": " << d;
    }
    EXPECT_EQ(Value(m, 12), 350.0);
}

// Bad pairs do not count; a calm period gives 0 for the deviation from wind vectors.
TEST_F(Derived, VectorAverageCalmAndBadPairs) {
    TMeasurement& m = Wind(L"00:00:20", L"00:01:00", Reading(0.0, TTime()), Reading(45.0, TTime(), qualityUndefined));
    Period(m, At(10, 0, 20), At(10, 1, 0), At(10, 2, 0));
    RunSampled(m, At(10, 1, 0));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Wind: Collected 0 of 3 possible samples in 3 iterations."));
    EXPECT_EQ(Value(m, 13), 0.0);
    EXPECT_EQ(Quality(m, 0), qualityBad);

    Set(m, 1, Reading(45.0, TTime()));
    Period(m, At(10, 1, 20), At(10, 2, 0), At(10, 3, 0));
    RunSampled(m, At(10, 2, 0));
    EXPECT_EQ(Value(m, 13), 3.0);
    EXPECT_EQ(Value(m, 7), 0.0);
    EXPECT_EQ(Quality(m, 7), qualityGood);
    EXPECT_NEAR(Value(m, 3), 45.0, 1e-9);
}

// ---- evapotranspiration ----

class ET : public Derived {
protected:
    void SetUp() override {
        Derived::SetUp();
        m = &Make(L"Evapotranspiration", 5, 1);
        m->m_Interval = L"01:00:00";
        m->m_SampleInterval = L"00:10:00";
        m->m_SampleDuration = L"01:00:00";
        m->m_ETUnits = L"mm";
        SetInputs(qualityGood);
    }
    void SetInputs(int quality) {
        const double values[5] = {20.0, 1010.0, 60.0, 500.0, 9.0};
        for (int i = 0; i < 5; ++i) Set(*m, i, Reading(values[i], At(10, 0, 0), quality));
    }
    // The hour from 10:00 to 11:00, sampled from 10:10 on; the run's time is the hour's end.
    void RunHour() {
        Period(*m, At(10, 10, 0), At(11, 0, 0), At(12, 0, 0));
        m->m_tmRunStart = At(10, 0, 0);
        RunSampled(*m, At(11, 0, 0), 5000);
    }
    std::string File() { return ReadBytes(L"\\Flash Disk\\ET.dat"); }
    // The state of a period with six samples of the SetUp's readings, for comparisons.
    static TETState Six(int n = 6) {
        TETState s;
        for (int i = 0; i < n; ++i) s.Add(20.0, 1010.0, 60.0, 500.0, 9.0);
        return s;
    }
    TMeasurement* m = nullptr;
};

TEST_F(ET, PeriodResultAndStateFile) {
    RunHour();
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: ET: Computing ET"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: ET: Collected 6 of 6 possible samples in 6 iterations."));
    TETSteps st;
    ASSERT_EQ(ComputeET(Six(), TETSettings::From(L"Celsius", L"mb", L"Ly", L"km/hr", L"mm", L"ETo", 2.0), st),
              EETResult::ok);
    EXPECT_DOUBLE_EQ(Value(*m, 0), st.et);
    EXPECT_EQ(Quality(*m, 0), qualityGood);
    EXPECT_EQ(Out(*m, 0).m_TimeStamp, At(11, 0, 0));
    EXPECT_EQ(File(), FormatETState(At(11, 0, 0), Six()));
}

TEST_F(ET, RestartInMidPeriodContinuesTheSums) {
    // Three samples kept before the restart, for this run.
    WriteBytes(L"\\Flash Disk\\ET.dat", FormatETState(At(11, 0, 0), Six(3)));
    m->m_SampleDuration = L"01:00:00";
    // The restarted run takes the three remaining samples of the hour.
    Period(*m, At(10, 40, 0), At(11, 0, 0), At(12, 0, 0));
    UseVirtualClockAt(At(10, 35, 0));
    m->m_tmRunStart = At(10, 0, 0);
    // Recording restarted, not the station: the period is still in memory as well.
    m->m_tmLastSample = At(11, 0, 0);
    m->m_nSamples = 3;
    m->m_ETState = Six(3);
    RunSampled(*m, At(11, 0, 0), 5000);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: ET: resuming ET, val = 0.000000, count = 3"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: ET: ET values restored"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: ET: Collected 6 of 6 possible samples in 3 iterations."));
    TETSteps st;
    ComputeET(Six(), TETSettings::From(L"Celsius", L"mb", L"Ly", L"km/hr", L"mm", L"ETo", 2.0), st);
    EXPECT_DOUBLE_EQ(Value(*m, 0), st.et);
}

TEST_F(ET, DamagedOrOldFilesAreNotRestored) {
    const std::string sixLines = "07/04/2026 00:00:00\r\n2\r\n1,2,3\r\n4,5,6\r\n7\r\n8\r\n";
    WriteBytes(L"\\Flash Disk\\ET.dat", sixLines);
    RunHour();
    EXPECT_TRUE(lines.Has(L"M1: ET: ET restore failed: bad count 6"));
    EXPECT_TRUE(lines.Has(L"M1: ET: Collected 6 of 6 possible samples in 6 iterations."));

    lines.Clear();
    // The file of the previous day.
    WriteBytes(L"\\Flash Disk\\ET.dat", FormatETState(At(11, 0, 0) - TTimeSpan(86400000), Six(5)));
    UseVirtualClockAt(At(10, 0, 0));
    m->m_tmLastSample = TTime();
    RunHour();
    EXPECT_TRUE(lines.Has(L"M1: ET: ET values too old to restore"));
    EXPECT_TRUE(lines.Has(L"M1: ET: Collected 6 of 6 possible samples in 6 iterations."));

    lines.Clear();
    WriteBytes(L"\\Flash Disk\\ET.dat", "03/02/2026 11:00:00\r\n2\r\n1,2,3\r\n4,5,6,7\r\n7\r\n8\r\n9\r\n");
    UseVirtualClockAt(At(10, 0, 0));
    m->m_tmLastSample = TTime();
    RunHour();
    EXPECT_TRUE(lines.Has(L"M1: ET: ET RH restore failed: bad line param count 4"));
    EXPECT_TRUE(lines.Has(L"M1: ET: Collected 6 of 6 possible samples in 6 iterations."));
}

TEST_F(ET, NoGoodSampleIsBad) {
    SetInputs(qualityBad);
    RunHour();
    EXPECT_EQ(Value(*m, 0), 0.0);
    EXPECT_EQ(Quality(*m, 0), qualityBad);
    // The state is kept after every pass, counted or not.
    EXPECT_EQ(File(), FormatETState(At(11, 0, 0), TETState()));
}

TEST_F(ET, WindSensorNotAboveGroundGivesBadResult) {
    m->m_WindElevation = 0.0;
    RunHour();
    EXPECT_TRUE(lines.Contains(L"M1: ET: wind sensor height"));
    EXPECT_EQ(Quality(*m, 0), qualityBad);
    EXPECT_EQ(Value(*m, 0), 0.0);
}

// A name that is no plain file name, or that names one of the station's files, keeps no state.
TEST_F(ET, NameThatIsNoSafeFileNameKeepsNoState) {
    WriteBytes(L"\\Flash Disk\\Station.dat", "MyStation\r\n");
    for (const wchar_t* name : {L"Station", L"..\\Windows\\naudf", L"x/y"}) {
        lines.Clear();
        m->m_MeasName = name;
        m->m_tmLastSample = TTime();
        UseVirtualClockAt(At(10, 0, 0));
        RunHour();
        EXPECT_TRUE(lines.Contains(L"is no file name for the ET data file")) << CString(name).ToAnsi();
        EXPECT_EQ(Quality(*m, 0), qualityGood);
    }
    EXPECT_EQ(ReadBytes(L"\\Flash Disk\\Station.dat"), "MyStation\r\n");
    EXPECT_FALSE(FileExists(L"\\Windows\\naudf.dat"));
    EXPECT_FALSE(FileExists(L"\\Flash Disk\\x"));
}

// A failed write leaves the state of the previous pass whole.
TEST_F(ET, FailedWriteKeepsTheLastState) {
    const std::string before = FormatETState(At(11, 0, 0), Six(2));
    WriteBytes(L"\\Flash Disk\\ET.dat", before);
    m->m_SampleDuration = L"00:10:00";
    m->m_Interval = L"00:10:00";
    Period(*m, At(10, 10, 0), At(10, 10, 0), At(10, 20, 0));
    m->m_tmRunStart = At(10, 0, 0);
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 0);
    RunSampled(*m, At(11, 0, 0), 5000);
    TestClearVolumeLimits();
    // 13: the disk is full.
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"M1: ET: Failed writing ET data file, errcode: 13"));
    EXPECT_EQ(File(), before);
    EXPECT_EQ(Quality(*m, 0), qualityGood);
}

// A power cut in the middle of writing the state leaves the state of the previous pass whole,
// and the next run reads it.
TEST(ETStateSave, PowerCutLeavesTheOldStateWhole) {
    TMeasurement& m = inputtest::AddMeasurement();
    m.SetType(CString(L"Evapotranspiration"));
    TETState old;
    old.Add(1, 2, 3, 4, 5);
    const TTime t(2026, 3, 2, 11, 0, 0, 0);
    m.m_ETState = old;
    m.SaveETData(t);
    const std::string before = ReadBytes(L"\\Flash Disk\\ET.dat");
    ASSERT_EQ(before, FormatETState(t, old));
    m.m_ETState.Add(6, 7, 8, 9, 10);
    for (uint64_t keep : {uint64_t(0), uint64_t(20), uint64_t(60)}) {
        const pid_t child = testsupport::Fork([&] {
            TestSetPowerCut(HostPath(L"\\Flash Disk\\ET.dat"), 1, keep);
            m.SaveETData(t);
            return 0;
        });
        EXPECT_EQ(POWER_CUT_EXIT_STATUS, testsupport::Reap(child));
        EXPECT_EQ(ReadBytes(L"\\Flash Disk\\ET.dat"), before);
    }
    m.m_ETState.Reset();
    m.m_tmRunStart = t;
    m.RestoreETData();
    EXPECT_EQ(m.m_ETState.samples, 1);
    EXPECT_EQ(m.m_nSamples, 1);
    EXPECT_EQ(m.m_ETState.sumSolar, 4.0);
    for (TMeasurement* x : Measurements) delete x;
    Measurements.clear();
}

}  // namespace

namespace {

// While recording runs, a new value of a setting of an evapotranspiration or of one of its
// inputs, given with flag 2, starts the period's sums afresh; the same value keeps them.
TEST_F(ET, NewSettingRestartsTheSums) {
    m->m_Enable = false;
    Engine.Start(false);
    ASSERT_TRUE(Engine.IsRunning());
    auto sums = [&] {
        m->m_ETState = Six(4);
        m->m_nSamples = 4;
    };
    sums();
    EXPECT_EQ(m->SetProperty(m->m_ETUnits, TValue(L"mm"), 2), SPE_OK);
    EXPECT_EQ(m->m_ETState.samples, 4);
    EXPECT_EQ(m->SetProperty(m->m_ETUnits, TValue(L"in"), 0), SPE_OK);
    EXPECT_EQ(m->m_ETState.samples, 4);
    EXPECT_EQ(m->SetProperty(m->m_ETUnits, TValue(L"cm"), 2), SPE_OK);
    EXPECT_EQ(m->m_ETState.samples, 0);
    EXPECT_EQ(m->m_nSamples, 0);

    sums();
    TInput& input = *m->m_Inputs[0];
    EXPECT_EQ(input.SetProperty(input.m_Output, TValue(7), 2), SPE_OK);
    EXPECT_EQ(m->m_ETState.samples, 0);
    StopRecording();

    // Not while recording is stopped.
    sums();
    EXPECT_EQ(m->SetProperty(m->m_ETUnits, TValue(L"mm"), 2), SPE_OK);
    EXPECT_EQ(m->m_ETState.samples, 4);
}

}  // namespace
