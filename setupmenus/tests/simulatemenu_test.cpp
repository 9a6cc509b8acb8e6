// The simulation menu: raw and processed input values entered, a pass of the worker thread that
// runs the measurement on them, the outputs it computes, and the hand-over between the worker
// and the front panel (also run under the thread sanitizer).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/measops.h"
#include "engine/outputs/output.h"
#include "platform/kernel/sync.h"
#include "setupmenus/simulatemenu.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Wait;
using menuwalk::Walk;

namespace {

// A simulated pass waits for the test's go before it computes: the pass stays running meanwhile.
HANDLE g_hPassGo = nullptr;
TMeasOperation g_RealInstantaneous = nullptr;
void HeldPass(TMeasurement& m, const TTime& time, bool live, bool simulated) {
    if (simulated && g_hPassGo) WaitForSingleObject(g_hPassGo, INFINITE);
    g_RealInstantaneous(m, time, live, simulated);
}

class SimulateMenu : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        g_SimulatedInputs.clear();
        MeasureForReal(eInstantaneous);
        // A Voltage input doubled and raised by 1 on its way to output O1.
        TMeasurement& m = Add(L"Instantaneous");
        m.m_MeasName = L"Stage";
        TInput& in = *m.m_Inputs[0];
        in.SetType(L"Voltage");
        in.m_ProcStep.SetType(TProcStep::eSlopeOffset);
        in.m_ProcStep.m_Slope = 2.0;
        in.m_ProcStep.m_Offset = 1.0;
        CSensorData r = in.GetData();
        r.m_Value = L"0";
        in.SetData(r);
        m.m_Outputs[0]->m_Name = L"Level";
        m.m_Outputs[0]->m_Units = L"ft";
        measurement = &m;
        menu = std::make_unique<TSimulateMenu>(m);
    }
    void TearDown() override {
        for (int i = 0; i < 3 && !panel().Done(); ++i) panel().Press(CANCEL);
        panel().Finish(5000);
        menu.reset();
        MenuStation::TearDown();
        if (g_hPassGo) CloseHandle(g_hPassGo);
        g_hPassGo = nullptr;
    }
    void Open() {
        TSimulateMenu& m = *menu;
        panel().Start([&m] { return m.Run(); });
    }
    // Leaves the menu; its result.
    unsigned Leave() {
        panel().Press(CANCEL);
        return panel().Finish(2000);
    }
    // Holds every simulated pass until Release.
    void HoldPasses() {
        g_hPassGo = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        g_RealInstantaneous = SetMeasOperationForTest(eInstantaneous, &HeldPass);
    }

    TMeasurement* measurement = nullptr;
    std::unique_ptr<TSimulateMenu> menu;
};

TEST_F(SimulateMenu, ARawValueIsProcessedAndThePassShowsTheOutputs) {
    HoldPasses();
    SetEvent(g_hPassGo);  // the first pass, from the build, runs through
    Open();
    EXPECT_EQ(CString(L"Simulate M1: Stage"), menu->m_strName);
    Walk(panel(), {{{}, L"M1.I1: Stage (Raw)", L"0"},
                   {{DOWN}, L"M1.I1: Stage", L"0"},
                   {{DOWN, Wait(1000)}, L"M1.O1: Level", L"0*"},
                   {{UP, UP, SET}, L"M1.I1: Stage (Raw)", nullptr}});
    ResetEvent(g_hPassGo);
    // 5 doubled and raised by 1: 11 on the processed line.
    Walk(panel(), {{{UP, UP, UP, UP, UP, SET}, L"M1.I1: Stage (Raw)", L"5"}, {{DOWN}, L"M1.I1: Stage", L"11"}});
    EXPECT_EQ(CString(L"11"), g_SimulatedInputs[L"M1.I1: Stage"]);
    // The pass holds the measurement: "+" in the output's title.
    Walk(panel(), {{{DOWN, Wait(1000)}, L"M1.O1+: Level", nullptr}});
    EXPECT_TRUE(menu->IsSimulating());
    SetEvent(g_hPassGo);
    Walk(panel(), {{{Wait(1000)}, L"M1.O1: Level", L"11.00 ft G"}});
    EXPECT_FALSE(menu->IsSimulating());
    // SET on an output does nothing.
    Walk(panel(), {{{SET}, L"M1.O1: Level", L"11.00 ft G"}});
    EXPECT_EQ(0u, Leave());
}

TEST_F(SimulateMenu, AProcessedValueMakesTheRawLineNotApplicable) {
    Open();
    Walk(panel(), {{{DOWN, SET}, L"M1.I1: Stage", nullptr},
                   {{UP, UP, UP, UP, UP, UP, UP, SET}, L"M1.I1: Stage", L"7"},
                   {{UP}, L"M1.I1: Stage (Raw)", L"N/A"},
                   // Edited again, the raw value starts from 0.
                   {{SET}, nullptr, L"+0.0*"}});
    panel().Press(CANCEL);
    Walk(panel(), {{{DOWN, DOWN, Wait(1500)}, L"M1.O1: Level", L"7.00 ft G"}});
    EXPECT_DOUBLE_EQ(7.0, measurement->m_Outputs[0]->GetData().m_Value.AsDouble());
    EXPECT_EQ(0u, Leave());
}

TEST_F(SimulateMenu, ComingBackOffersTheValuesAndStartsAWorkerAgain) {
    Open();
    Walk(panel(), {{{DOWN, SET, UP, UP, UP, SET}, L"M1.I1: Stage", L"3"}});
    EXPECT_EQ(0u, Leave());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Simulation thread complete"));
    lines.Clear();
    Open();
    Walk(panel(), {{{}, L"M1.I1: Stage (Raw)", L"N/A"}, {{DOWN}, L"M1.I1: Stage", L"3"}});
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Spawning simulation thread"));
    EXPECT_EQ(0u, Leave());

    // A new menu of the same measurement offers them too.
    menu = std::make_unique<TSimulateMenu>(*measurement);
    Open();
    Walk(panel(), {{{DOWN}, L"M1.I1: Stage", L"3"}});
    EXPECT_EQ(0u, Leave());
}

TEST_F(SimulateMenu, LeavingDuringAPassEndsTheWorker) {
    Open();
    Walk(panel(), {{{DOWN, SET, UP, UP, UP, UP, SET}, L"M1.I1: Stage", L"4"}});
    // At once, whatever the pass is doing.
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish(2000));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Simulation thread complete"));
    EXPECT_FALSE(menu->IsSimulating());
    // The measurement is free again.
    EXPECT_TRUE(measurement->LockExecute(0));
    measurement->UnlockExecute();
}

TEST_F(SimulateMenu, ShownOnlyForALiveMeasurementWithOutputs) {
    EXPECT_TRUE(menu->m_bVisible);
    TSimulateMenu average(Add(L"Average"));
    EXPECT_FALSE(average.m_bVisible) << "no live measurement";
    TSimulateMenu none(stationlist::PlaceMeasurement(L"Instantaneous"));
    EXPECT_FALSE(none.m_bVisible) << "no outputs";
}

}  // namespace
