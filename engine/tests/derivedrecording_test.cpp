// A derived type under recording: the schedule runs it from the operation table, its inputs
// read for real (constants), on the virtual clock.
#include <gtest/gtest.h>

#include "enginetest.h"
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "inputtest.h"

using namespace enginetest;

namespace {

class DerivedRecording : public inputtest::EngineObjects {
protected:
    // The clock starts half a second past the minute, so the period under way when recording
    // starts is not a whole one.
    void SetUp() override { UseVirtualClockAt(At(10, 0, 0, 500)); }
    void TearDown() override {
        // Recording is stopped first, and only if it still runs, before the base fixture's
        // teardown.
        if (Engine.GetRecState() == CEngine::eRunning) StopRecording();
        inputtest::EngineObjects::TearDown();
        testsupport::KeepTimeMovingAtExit();
    }
    // Makes the input a constant, so every real read gives the value set here.
    static void Constant(TInput& input, double value) {
        input.SetType(CString(L"Constant"));
        input.m_ConstValue = value;
    }
};

TEST_F(DerivedRecording, VectorAverageOfAConstantWind) {
    TMeasurement& m = inputtest::AddMeasurement();
    m.SetType(CString(L"VectorAverage"));
    ASSERT_EQ(m.GetInputCount(), 2);
    ASSERT_EQ(m.GetOutputCount(), 16);
    m.m_Interval = L"00:01:00";
    m.m_SampleInterval = L"00:00:10";
    m.m_SampleDuration = L"00:01:00";
    Constant(*m.m_Inputs[0], 5.0);
    Constant(*m.m_Inputs[1], 90.0);
    Engine.Start(false);
    // Output 13 holds the count of samples; its stamp is the end of the last finished period.
    auto count = [&] { return m.m_Outputs[13]->GetData(); };
    // The first whole period ends at 10:02:00.
    testsupport::RunUntil([&] { return count().m_TimeStamp == At(10, 2, 0); }, 300000, 50);
    // With a 10-second sample interval over a one-minute duration, 60 / 10 = 6 samples.
    EXPECT_EQ(count().m_Value.AsDouble(), 6.0);
    // For a constant wind these are the same results the single-shot run of the operation table
    // gives.
    const double expected[] = {5, 1, 5, 90, 90, 0};
    for (int o = 0; o < 6; ++o) {
        const CSensorData d = m.m_Outputs[static_cast<size_t>(o)]->GetData();
        EXPECT_NEAR(d.m_Value.AsDouble(), expected[o], 1e-9) << o;
        EXPECT_EQ(d.m_Quality, qualityGood) << o;
    }
    EXPECT_EQ(m.m_Outputs[15]->GetData().m_Value.AsDouble(), 90.0);
}

// Evapotranspiration over an hour from five other measurements' outputs (reference inputs),
// with its state file following the samples.
TEST_F(DerivedRecording, EvapotranspirationFromFiveMeasurements) {
    // The order follows the five inputs of the evapotranspiration type.
    const double values[5] = {20.0, 1010.0, 60.0, 500.0, 9.0};
    for (double v : values) {
        TMeasurement& source = inputtest::AddMeasurement();
        source.m_Interval = L"00:10:00";
        // Only if the measurement's defaults created none, a constant input and an output are
        // added.
        if (source.GetInputCount() == 0) inputtest::AddInput(source, L"Constant");
        if (source.GetOutputCount() == 0) source.AddOutput(new TOutput(source, L"Value"));
        Constant(*source.m_Inputs[0], v);
    }
    TMeasurement& et = inputtest::AddMeasurement();
    et.SetType(CString(L"Evapotranspiration"));
    ASSERT_EQ(et.GetInputCount(), 5);
    et.m_Interval = L"01:00:00";
    et.m_SampleInterval = L"00:10:00";
    et.m_SampleDuration = L"01:00:00";
    et.m_ETUnits = L"mm";
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(et.m_Inputs[static_cast<size_t>(i)]->GetType(), eInputReference);
        // The i-th source, counting from 1, feeds input i.
        et.m_Inputs[static_cast<size_t>(i)]->m_Measurement = i + 1;
    }
    Engine.Start(false);
    auto result = [&] { return et.m_Outputs[0]->GetData(); };
    // Up to two hours of virtual time, moved a second at a time.
    testsupport::RunUntil([&] { return result().m_TimeStamp == At(11, 0, 0); }, 2 * 3600000, 1000);
    TETState six;
    // Sampling every ten minutes over the hour gives six samples of the same readings.
    for (int i = 0; i < 6; ++i) six.Add(values[0], values[1], values[2], values[3], values[4]);
    TETSteps st;
    ASSERT_EQ(ComputeET(six, TETSettings::From(L"Celsius", L"mb", L"Ly", L"km/hr", L"mm", L"ETo", 2.0), st),
              EETResult::ok);
    EXPECT_EQ(result().m_Quality, qualityGood);
    EXPECT_DOUBLE_EQ(result().m_Value.AsDouble(), st.et);
    // The state file is written as the samples are taken.
    EXPECT_TRUE(FileExists(L"\\Flash Disk\\ET.dat"));
}

}  // namespace
