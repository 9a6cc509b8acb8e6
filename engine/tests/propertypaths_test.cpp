// The property paths "M" and "MUX" through SetupPropertyMgr: what each path reaches, the
// results of paths that reach nothing, setting through the owners, and the listings.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "engine/outputs/procstep.h"
#include "inputtest.h"
#include "setup/propertypaths.h"
#include "setup/tests/helpers.h"

using inputtest::AddInput;
using inputtest::AddMeasurement;
using inputtest::AddMux;

namespace {

// Four measurements; the first has two inputs, the second on MuxA with an input of M3. Muxes
// MuxA, MuxB and one named with a small letter, "Muxc".
class PropertyPathTest : public inputtest::EngineObjects {
protected:
    // Measurements[0] becomes M1, so paths count measurements from 1: M0 and M5 reach nothing
    // among the four. i1 and i2 become I1 and I2 of M1. Both i2 and the input of Measurements[2]
    // name MuxA, so a MuxA setting reaches two inputs in two measurements. No input names MuxB.
    void SetUp() override {
        for (int i = 0; i < 4; ++i) AddMeasurement();
        m1 = Measurements[0];
        m1->m_MeasName = L"Stage";
        i1 = &AddInput(*m1, L"Voltage", L"Level");
        i2 = &AddInput(*m1, L"Counter", L"Rain");
        i2->m_Mux = L"MuxA";
        i2->m_MuxChannel = 2;
        TInput& other = AddInput(*Measurements[2], L"Voltage");
        other.m_Mux = L"MuxA";
        muxA = &AddMux(L"MuxA");
        muxB = &AddMux(L"MuxB");
        // The third mux. The path MUXC does not reach it, while MUXA and muxb reach MuxA and MuxB
        // whatever their case.
        AddMux(L"Muxc");
    }
    static ESetupPropertyError Get(const wchar_t* path, TValue& value) { return SetupPropertyMgr.Get(path, value); }
    // For cases that check only the result code; the value read is dropped.
    static ESetupPropertyError Get(const wchar_t* path) {
        TValue value;
        return SetupPropertyMgr.Get(path, value);
    }
    // Copies the value into a local so temporaries such as TValue(1) can be passed, and hands that
    // copy to SetupPropertyMgr.Set.
    static ESetupPropertyError Set(const wchar_t* path, const TValue& value) {
        TValue v(value);
        return SetupPropertyMgr.Set(path, v);
    }
    TMeasurement* m1 = nullptr;
    TInput* i1 = nullptr;
    TInput* i2 = nullptr;
    TMux* muxA = nullptr;
    TMux* muxB = nullptr;
};

// Each path must give the same error from Get and from Set. A bare M1, or M1 with an unknown
// setting, is reported as NoSuchMeasurement. Units is no input setting here, so M1.I1.Units gives
// NoSuchInput. An unknown level letter (X1) gives PropertyNotFound. O1 gives NoSuchOutput because
// M1 has no outputs in this fixture.
TEST_F(PropertyPathTest, PathsThatReachNothing) {
    const std::pair<const wchar_t*, ESetupPropertyError> cases[] = {
        {L"M0.Name", SPE_NoSuchMeasurement},       {L"M5.Name", SPE_NoSuchMeasurement},
        {L"M1.Nonesuch", SPE_NoSuchMeasurement},   {L"M1", SPE_NoSuchMeasurement},
        {L"M1.I9.Units", SPE_NoSuchInput},         {L"M1.I1.Units", SPE_NoSuchInput},
        {L"M1.X1.Units", SPE_PropertyNotFound},    {L"M1.I1.P7.Coef", SPE_NoSuchProcStep},
        {L"M1.I1.Q1.Units", SPE_NoSuchInput},      {L"MUXD.Name", SPE_NoSuchMux},
        {L"M1.O1.Units", SPE_NoSuchOutput},
        {L"MUXC.Name", SPE_NoSuchMux},  // "Muxc" is not reached
    };
    // The path is streamed into each failure message so a failing case can be told apart.
    for (const auto& [path, result] : cases) {
        EXPECT_EQ(result, Get(path)) << CString(path).ToAnsi();
        EXPECT_EQ(result, Set(path, TValue(1))) << CString(path).ToAnsi();
    }
}

// A setting missing at one level is looked for in its owners: a step falls back to its input, and
// an input to its measurement. Path levels and setting names match whatever their case, as
// m1.measname and muxb show.
TEST_F(PropertyPathTest, GetReachesMeasurementsInputsStepsAndMuxes) {
    i1->m_ProcStep.m_k0 = 4.25;
    i1->m_dR1Adj = 0.5;
    muxB->m_ClockTimeMS = 45;
    struct Case {
        const wchar_t* path;
        CString text;
    };
    const Case cases[] = {
        {L"M1.MeasName", L"Stage"},
        {L"m1.measname", L"Stage"},
        {L"M1.I2.InputName", L"Rain"},
        {L"M1.I1.Interval", L"00:15:00"},         // the measurement's, through the input
        {L"M1.I1.P1.InputType", L"Voltage"},     // step, then input
        {L"M1.I1.P1.MeasType", L"Instantaneous"},  // step, input, then measurement
        {L"muxb.ClockTimeMS", L"45"},
        {L"MUXA.Name", L"MuxA"},
    };
    for (const Case& c : cases) {
        TValue value;
        EXPECT_EQ(SPE_OK, Get(c.path, value)) << CString(c.path).ToAnsi();
        EXPECT_EQ(c.text, value.AsCString()) << CString(c.path).ToAnsi();
    }
    // Numeric settings must come back as doubles, not text. calslope reads 1.0 although no
    // calibration was set.
    const std::pair<const wchar_t*, double> numbers[] = {
        {L"M1.I1.P7.k0", 4.25},  // the input's one step, whatever its number
        {L"M1.I1.CalR1_adj", 0.5},
        {L"M1.I1.calslope", 1.0},
    };
    for (const auto& [path, number] : numbers) {
        TValue value;
        EXPECT_EQ(SPE_OK, Get(path, value)) << CString(path).ToAnsi();
        EXPECT_TRUE(value.IsDouble()) << CString(path).ToAnsi();
        EXPECT_EQ(number, value.AsDouble()) << CString(path).ToAnsi();
    }
    // Get reports an unknown mux setting as NoSuchMux, where Set reports PropertyNotFound for the
    // same path further down.
    EXPECT_EQ(SPE_NoSuchMux, Get(L"MUXA.Nonesuch"));
}

// Set follows the same owner fallbacks as Get and converts text to the setting's type: the string
// 5 becomes Channel 5.
TEST_F(PropertyPathTest, SetGoesThroughTheOwners) {
    EXPECT_EQ(SPE_OK, Set(L"M1.MeasName", TValue(CString(L"River"))));
    EXPECT_EQ(CString(L"River"), m1->m_MeasName.AsCString());
    EXPECT_EQ(SPE_OK, Set(L"M1.I1.Channel", TValue(CString(L"5"))));
    EXPECT_EQ(5, i1->m_Channel.AsInteger());
    // P2 reaches the same single m_ProcStep that P1 and P7 reach on this input, so the number
    // after P picks nothing here.
    EXPECT_EQ(SPE_OK, Set(L"M1.I1.P2.k1", TValue(3.0)));
    EXPECT_EQ(3.0, i1->m_ProcStep.m_k1.AsDouble());
    EXPECT_EQ(SPE_OK, Set(L"M1.I1.P1.Module", TValue(2)));  // falls back to the input
    EXPECT_EQ(2, i1->m_Module.AsInteger());
    EXPECT_EQ(SPE_OK, Set(L"M1.I2.Interval", TValue(CString(L"00:05:00"))));  // and the measurement
    EXPECT_EQ(CString(L"00:05:00"), m1->m_Interval.AsCString());

    // Slope and offset are stored as a calibration; the adjustments cannot be set this way.
    EXPECT_EQ(SPE_OK, Set(L"M1.I1.CalSlope", TValue(2.0)));
    EXPECT_EQ(SPE_OK, Set(L"M1.I1.CalOffset", TValue(-0.5)));
    // Setting slope and offset fills m_dSlope and m_dOffset and also leaves a non-empty m_CalID.
    EXPECT_EQ(2.0, i1->m_dSlope);
    EXPECT_EQ(-0.5, i1->m_dOffset);
    EXPECT_FALSE(i1->m_CalID.AsCString().IsEmpty());
    // The R1 and Rt adjustments are refused with NoSuchInput even though Get reads CalR1_adj, and
    // m_dR1Adj keeps 0.0.
    EXPECT_EQ(SPE_NoSuchInput, Set(L"M1.I1.CalR1_adj", TValue(0.25)));
    EXPECT_EQ(SPE_NoSuchInput, Set(L"M1.I1.CalRt_adj", TValue(0.25)));
    EXPECT_EQ(0.0, i1->m_dR1Adj);

    // The mux: its name is rejected; its own settings; otherwise the settings of its inputs.
    EXPECT_EQ(SPE_SetRejected, Set(L"MUXA.Name", TValue(CString(L"MuxQ"))));
    // ClockTimeMS is the mux's own setting and is written directly on MuxB.
    EXPECT_EQ(SPE_OK, Set(L"muxb.ClockTimeMS", TValue(35)));
    EXPECT_EQ(35, muxB->m_ClockTimeMS.AsInteger());
    // SettlingTime is not a mux setting, so it is set on every input whose m_Mux names MuxA: i2
    // and the input of Measurements[2]. i1 keeps 100 because it is on no mux.
    EXPECT_EQ(SPE_OK, Set(L"MUXA.SettlingTime", TValue(500)));
    EXPECT_EQ(500, i2->m_SettlingTime.AsInteger());
    EXPECT_EQ(500, Measurements[2]->m_Inputs[0]->m_SettlingTime.AsInteger());
    EXPECT_EQ(100, i1->m_SettlingTime.AsInteger());  // not on the mux
    // Time is neither a mux nor an input setting, so it goes on to the measurements that own
    // MuxA's inputs.
    EXPECT_EQ(SPE_OK, Set(L"MUXA.Time", TValue(CString(L"00:01:00"))));  // their measurements'
    EXPECT_EQ(CString(L"00:01:00"), Measurements[2]->m_Time.AsCString());
    EXPECT_EQ(SPE_PropertyNotFound, Set(L"MUXA.Nonesuch", TValue(1)));
    // With no input on MuxB, an input setting has nowhere to go and is reported as NoSuchMux. An
    // unknown name on a used mux gives PropertyNotFound instead.
    EXPECT_EQ(SPE_NoSuchMux, Set(L"MUXB.SettlingTime", TValue(1)));  // no input uses MuxB
}

// Show lists name and value pairs at the level the path reaches, or only the names there that
// begin with the path's last part.
TEST_F(PropertyPathTest, ShowListsEverySettingUnderThePath) {
    i1->m_Password = L"secret";
    TStringArray names, values;
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Show(L"M1", names, values));
    EXPECT_EQ(static_cast<size_t>(m1->GetPropertyCount()), names.size());
    ASSERT_EQ(names.size(), values.size());

    names.clear();
    values.clear();
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Show(L"M1.I1", names, values));
    // An input lists its own settings plus two more, CalSlope and CalOffset, appended last.
    // Password is listed, but its value is masked as eight asterisks.
    EXPECT_EQ(static_cast<size_t>(i1->GetPropertyCount()) + 2, names.size());
    ASSERT_EQ(names.size(), values.size());
    EXPECT_EQ(CString(L"CalSlope"), names[names.size() - 2]);
    EXPECT_EQ(CString(L"CalOffset"), names.back());
    const auto at = std::find(names.begin(), names.end(), CString(L"Password"));
    ASSERT_NE(names.end(), at);
    EXPECT_EQ(CString(L"********"), values[static_cast<size_t>(at - names.begin())]);

    // By the beginning of the name; the step behind P.
    names.clear();
    values.clear();
    // cal matches CalID, CalSlope and CalOffset whatever the case, and they come back in this
    // order.
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Show(L"M1.I1.cal", names, values));
    EXPECT_EQ((TStringArray{L"CalID", L"CalSlope", L"CalOffset"}), names);
    names.clear();
    values.clear();
    // P1 reaches the input's step; six of its settings begin with k.
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Show(L"M1.I1.P1.k", names, values));
    EXPECT_EQ(6u, names.size());
    EXPECT_EQ(SPE_NoSuchInput, SetupPropertyMgr.Show(L"M1.I7", names, values));
    EXPECT_EQ(SPE_NoSuchMeasurement, SetupPropertyMgr.Show(L"M9", names, values));
    EXPECT_EQ(SPE_PropertyNotFound, SetupPropertyMgr.Show(L"M1.Zzz", names, values));

    names.clear();
    values.clear();
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Show(L"MUXA.Clock", names, values));
    // Sorted first because only the set of names is checked, not their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((TStringArray{L"ClockChannel", L"ClockTimeMS"}), names);
    EXPECT_EQ(SPE_NoSuchMux, SetupPropertyMgr.Show(L"MUXQ", names, values));
}

// An output has numbered steps: P1 is the first added (Poly) and P2 the second, m_ProcSteps[1].
// Unlike the input's single step, P3 reaches nothing here.
TEST_F(PropertyPathTest, OutputsAndTheirSteps) {
    auto* output = new TOutput(*m1, L"Stage");
    m1->AddOutput(output);
    output->m_Units = L"ft";
    output->AddProcStep(new TProcStep(L"Poly"));
    output->AddProcStep(new TProcStep(L"Slope-Offset"));
    output->m_ProcSteps[1]->m_Slope = 2.5;

    TValue value;
    EXPECT_EQ(SPE_OK, Get(L"M1.O1.Units", value));
    EXPECT_EQ(CString(L"ft"), value.AsCString());
    EXPECT_EQ(SPE_OK, Get(L"M1.O1.Interval", value));  // the measurement's, through the output
    EXPECT_EQ(CString(L"00:15:00"), value.AsCString());
    EXPECT_EQ(SPE_OK, Get(L"M1.O1.P2.Slope", value));
    EXPECT_EQ(2.5, value.AsDouble());
    // Units is not found on the step, so it comes from the output.
    EXPECT_EQ(SPE_OK, Get(L"M1.O1.P1.Units", value));  // step, then output
    EXPECT_EQ(CString(L"ft"), value.AsCString());
    // An unknown setting is reported at the deepest level reached: NoSuchOutput for O1.Nonesuch
    // and NoSuchProcStep for P1.Nonesuch.
    const std::pair<const wchar_t*, ESetupPropertyError> missing[] = {
        {L"M1.O2.Units", SPE_NoSuchOutput},  {L"M1.O1.Nonesuch", SPE_NoSuchOutput},
        {L"M1.O1.P3.Slope", SPE_NoSuchProcStep}, {L"M1.O1.P1.Nonesuch", SPE_NoSuchProcStep},
    };
    for (const auto& [path, result] : missing) {
        EXPECT_EQ(result, Get(path)) << CString(path).ToAnsi();
        EXPECT_EQ(result, Set(path, TValue(1))) << CString(path).ToAnsi();
    }

    // A level that is not a step: Get has nothing there, Set reaches the output's own setting.
    EXPECT_EQ(SPE_NoSuchOutput, Get(L"M1.O1.Q1.Units"));
    EXPECT_EQ(SPE_OK, Set(L"M1.O1.Q1.Units", TValue(CString(L"m"))));
    EXPECT_EQ(CString(L"m"), output->m_Units.AsCString());
    EXPECT_EQ(SPE_OK, Set(L"M1.O1.P2.Offset", TValue(-1.0)));
    EXPECT_EQ(-1.0, output->m_ProcSteps[1]->m_Offset.AsDouble());
    EXPECT_EQ(SPE_OK, Set(L"M1.O1.RightDigits", TValue(3)));
    EXPECT_EQ(3, output->m_RightDigits.AsInteger());
    EXPECT_EQ(SPE_OK, Set(L"M1.O1.P1.Time", TValue(CString(L"00:00:30"))));  // step, output, measurement
    EXPECT_EQ(CString(L"00:00:30"), m1->m_Time.AsCString());

    TStringArray names, values;
    // The output lists exactly its own settings, without the two calibration entries an input
    // adds.
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Show(L"M1.O1", names, values));
    EXPECT_EQ(static_cast<size_t>(output->GetPropertyCount()), names.size());
    names.clear();
    values.clear();
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Show(L"M1.O1.P2", names, values));
    EXPECT_EQ(static_cast<size_t>(output->m_ProcSteps[1]->GetPropertyCount()), names.size());
    EXPECT_EQ(SPE_NoSuchProcStep, SetupPropertyMgr.Show(L"M1.O1.P3", names, values));
    EXPECT_EQ(SPE_NoSuchOutput, SetupPropertyMgr.Show(L"M1.O4", names, values));
}

}  // namespace
