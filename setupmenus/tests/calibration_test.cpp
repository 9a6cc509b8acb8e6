// The calibration of an input: the current-value entry, one- and two-point calibration with its
// failures, the adjustments of a DiffResistance gauge, the direct entry of the values, and the
// calibration kept across a restart of the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "platform/board/i2c/i2canalog.h"
#include "setupmenus/calibration.h"
#include "setupmenus/tests/inputmenutest.h"

using inputmenutest::InputMenus;
using menuwalk::Key;
using menuwalk::Text;
using menuwalk::Wait;
using menuwalk::Walk;

namespace {

// The keys that enter digit x 10^exponent in the float editor, whatever it starts from: LEFT
// to the sign and "Reset to 0.0?", then the sign, the digit and the exponent.
std::vector<Key> Enter(const wchar_t* digit, int exponent = 0, bool negative = false) {
    std::vector<Key> keys{LEFT, LEFT, SET};
    keys.push_back(negative ? Text(L"-") : Key(RIGHT));
    keys.push_back(Text(digit));
    if (exponent > 0) {
        keys.push_back(Text(L"e"));
        for (int i = 0; i < 3; ++i) keys.push_back(RIGHT);
        for (int i = 0; i < exponent; ++i) keys.push_back(UP);
    }
    keys.push_back(SET);
    return keys;
}

class InputCalibration : public InputMenus {
protected:
    void SetUp() override {
        InputMenus::SetUp();
        sim = static_cast<i2csim::AnalogModule*>(i2csim::FindModule(L"Analog", 1));
        ASSERT_NE(nullptr, sim);
    }
    // A Voltage input on channel 1 of the analog module, which shows volts.
    TInput& Voltage(double volts) {
        TInput& in = Input(L"Voltage");
        sim->SetChannel(1, volts);
        return in;
    }
    // Runs Calibrate on the input.
    void Start(TInput& in) {
        panel().Start([&in] { return Calibrate(&in); });
    }
    i2csim::AnalogModule* sim = nullptr;
};

TEST_F(InputCalibration, OnePointWhoseReadingIsTheEnteredValueChangesNothing) {
    TInput& in = Voltage(2.0);
    in.Execute(TTime::GetCurrentTime(), true, false);
    panel().Advance(2000);
    in.m_dSlope = 3.0;  // replaced by the calibration
    Start(in);
    Walk(panel(), {{{}, L"Enter current value", L"+1.99999*"},
                   {{SET}, L"Two point cal?", nullptr},
                   {{CANCEL}, nullptr, nullptr}});
    EXPECT_EQ(unsigned(CANCEL), panel().Finish(0));
    EXPECT_EQ(1.0, in.m_dSlope);
    EXPECT_NEAR(0.0, in.m_dOffset, 1e-6);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1.I1: Measuring for first cal point"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"M1.I1: calibrated from 2.000000 to 2.000000"));
}

TEST_F(InputCalibration, TwoPoints) {
    TInput& in = Voltage(1.0);
    Start(in);
    Walk(panel(), {{Enter(L"1", 1), L"Two point cal?", nullptr},
                   {{SET}, L"Enter second value", L"+10.0*"}});
    // The second reading comes later and shows the second value.
    sim->SetChannel(1, 3.0);
    panel().Advance(2000);
    Walk(panel(), {{Enter(L"3", 1), nullptr, nullptr}});
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_NEAR(10.0, in.m_dSlope, 1e-3);
    EXPECT_NEAR(0.0, in.m_dOffset, 1e-2);
    EXPECT_NEAR(30.0, in.GetData().m_Value.AsDouble(), 1e-9);
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"M1.I1: calibrated (two point) from 10.000000 to 30.000000"));
}

TEST_F(InputCalibration, FailuresChangeNothing) {
    TInput& in = Voltage(1.0);
    // The same reading twice.
    Start(in);
    Walk(panel(), {{Enter(L"1", 1), L"Two point cal?", nullptr}, {{SET}, L"Enter second value", nullptr}});
    panel().Advance(2000);
    Walk(panel(), {{Enter(L"3", 1), L"Cal failed: measured", L"value did not change"}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(1.0, in.m_dSlope);
    EXPECT_EQ(0.0, in.m_dOffset);

    // A reading that fails.
    panel().Advance(2000);
    sim->FailConversions(20);
    Start(in);
    Walk(panel(), {{Enter(L"5"), L"Measuring input", L"Please wait..."},
                   {{Wait(60000)}, L"Cal failed due to", L"measurement failure"}});
    panel().Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel().Finish(0));
    EXPECT_EQ(1.0, in.m_dSlope);
    EXPECT_EQ(0.0, in.m_dOffset);

    // CANCEL at the second value: nothing changes, and the result is 0.
    sim->FailConversions(0);
    panel().Advance(2000);
    Start(in);
    Walk(panel(), {{Enter(L"1", 1), L"Two point cal?", nullptr}, {{SET, CANCEL}, nullptr, nullptr}});
    EXPECT_EQ(0u, panel().Finish(0));
    EXPECT_EQ(1.0, in.m_dSlope);
    EXPECT_EQ(0.0, in.m_dOffset);
}

TEST_F(InputCalibration, ATimeOutAtTwoPointsStillCalibratesOnePoint) {
    TInput& in = Voltage(1.0);
    Start(in);
    Walk(panel(), {{Enter(L"4"), L"Two point cal?", nullptr}});
    panel().Advance(dorsel.GetTimeout());
    EXPECT_EQ(unsigned(TIMEOUT), panel().Finish(0));
    EXPECT_EQ(1.0, in.m_dSlope);
    EXPECT_NEAR(3.0, in.m_dOffset, 1e-4);
}

TEST_F(InputCalibration, TheCurrentValueMeasuresAndCalibrates) {
    TInput& in = Voltage(1.0);
    Open(in, L"M1.I1: Cur Val");
    Walk(panel(), {{{Wait(4000)}, L"M1.I1: Cur Val", L"RIGHT cal, SET meas"}});
    EXPECT_FALSE(in.m_bMeasured);
    panel().Press(SET);
    testsupport::RunUntil([&in] { return in.m_bMeasured.load(); });
    panel().Advance(1000);  // the item's next refresh
    EXPECT_EQ(std::wstring(L"M1.I1: *Cur Val"), menuwalk::Row(panel(), 0));

    // RIGHT: the calibration, and the values show it.
    panel().Advance(2000);
    Walk(panel(), {{{RIGHT}, L"Enter current value", nullptr},
                   {Enter(L"2"), L"Two point cal?", nullptr},
                   {{CANCEL}, L"M1.I1: ?Cur Val", L"2*"},
                   {{UP}, L"M1.I1: Cal Offset", L"1"},
                   {{UP}, L"M1.I1: Cal Slope", L"1"}});
    Close();
}

TEST_F(InputCalibration, TheValuesAreEnteredDirectlyAndSurviveARestart) {
    TInput& in = Voltage(1.0);
    Open(in, L"M1.I1: Cal Slope");
    Walk(panel(), {{{SET}, L"Cal Slope:", L"+1.0*"},
                   {Enter(L"2", 1), L"M1.I1: Cal Slope", L"20"},
                   {{DOWN, SET}, L"Cal Offset:", nullptr},
                   {Enter(L"5", 0, true), L"M1.I1: Cal Offset", L"-5"}});
    Close();
    EXPECT_EQ(20.0, in.m_dSlope);
    EXPECT_EQ(-5.0, in.m_dOffset);

    // The engine's restart reads them back from the registry.
    in.m_dSlope = 1.0;
    in.m_dOffset = 0.0;
    Engine.RestoreCalibrationData();
    EXPECT_EQ(20.0, in.m_dSlope);
    EXPECT_EQ(-5.0, in.m_dOffset);
}

class DiffResistanceCalibration : public InputCalibration {
protected:
    void SetUp() override {
        InputCalibration::SetUp();
        m = &Add(L"DiffResistance");
        // 5-wire: the ratio needs channel less two (the simulated module shows a channel alike
        // single-ended and differential).
        m->m_DiffResType = L"5-wire";
        for (TInput* in : m->m_Inputs) {
            in->m_Channel = 3;
            in->m_Mux = L"None";  // read directly, not through the type's default mux
        }
        // Supply on 11, the gauge on 3, its neighbours 1 and 5.
        sim->SetChannel(11, 2.0);
        sim->SetChannel(3, 1.2);
        sim->SetChannel(5, 0.5);
        sim->SetChannel(1, 0.05);
    }
    TMeasurement* m = nullptr;
};

TEST_F(DiffResistanceCalibration, TheSecondInputsR1AdjustmentIsTheFirstsRtWhenItHasNone) {
    TInput& rt = *m->m_Inputs[0];
    TInput& z = *m->m_Inputs[1];
    Start(z);
    Walk(panel(), {{{SET}, nullptr, nullptr}});  // 0: an adjustment within the limit
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_NE(0.0, z.m_dR1Adj);
    EXPECT_EQ(z.m_dR1Adj, rt.m_dRtAdj);
    EXPECT_TRUE(lines.HasPrefix(L"M1.I2: calibrated from "));

    // An adjustment of its own stays.
    rt.m_dRtAdj = 0.25;
    panel().Advance(2000);
    Start(z);
    Walk(panel(), {{{SET}, nullptr, nullptr}});
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(0.25, rt.m_dRtAdj);
}

TEST_F(DiffResistanceCalibration, AnAdjustmentOutOfRangeIsNotApplied) {
    TInput& z = *m->m_Inputs[1];
    z.m_dR1Adj = 0.5;
    Start(z);
    Walk(panel(), {{Enter(L"5", 0, true), L"R1_adj out of range", L"Cal not applied"}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(0.0, z.m_dR1Adj);
    EXPECT_EQ(0.0, m->m_Inputs[0]->m_dRtAdj);
}

}  // namespace
