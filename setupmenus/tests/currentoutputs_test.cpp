// The live values of the outputs: which outputs get an entry, the hints each entry flashes, and
// SET (kick-back or live measurement) and RIGHT on an entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/outputs/output.h"
#include "setup/sensordata.h"
#include "setupmenus/currentoutputs.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Wait;
using menuwalk::Walk;

namespace {

// A titled menu whose entries are the current outputs.
class THost : public TDisplayMenu {
public:
    THost() {
        SetTitle(L"Host");
        SetAlwaysBuild(true);
    }
    // Built here: a host with nothing to show ends at once.
    void BuildMenu() override {
        auto* menu = new TCurrentOutputsMenu();
        menu->RebuildMenu();
        AddItem(*menu);
    }
};

class CurrentOutputs : public menustation::MenuStation {
protected:
    void TearDown() override {
        MenuStation::TearDown();
        m_pHost.reset();
    }
    // An Instantaneous measurement whose one input is of the type, output O1 only displayed and
    // not logged.
    TMeasurement& Measurement(const wchar_t* inputType, const wchar_t* name) {
        TMeasurement& m = Add(L"Instantaneous");
        m.m_MeasName = name;
        m.m_Inputs.at(0)->SetType(CString(inputType));
        for (TOutput* o : m.m_Outputs) {
            o->m_Display = o == m.m_Outputs.front();
            o->m_Log = L"";
            o->m_RecordID = L"<None>";
        }
        return m;
    }
    static void Reading(TOutput& output, double value, bool good) {
        CSensorData r = output.GetData();
        r.m_Value = value;
        r.m_Quality = good ? qualityGood : qualityBad;
        output.SetData(r);
    }
    void Open() {
        m_pHost = std::make_unique<THost>();
        THost& host = *m_pHost;
        panel().Start([&host] { return host.Run(); });
    }
    void Close() {
        for (int i = 0; i < 3 && !panel().Done(); ++i) panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    std::unique_ptr<THost> m_pHost;
};

TEST_F(CurrentOutputs, OnlyDisplayedOutputsOfEnabledMeasurements) {
    TMeasurement& a = Measurement(L"Voltage", L"Stage");
    TMeasurement& b = Add(L"Average");
    for (TOutput* o : b.m_Outputs) o->m_Display = o->m_nIndex < 2;
    a.m_Enable = false;
    Open();
    std::vector<std::wstring> shown = menuwalk::Entries(panel());
    ASSERT_EQ(3u, shown.size());
    EXPECT_TRUE(menuwalk::Matches(L"M2.O1: *", shown[0]));
    EXPECT_TRUE(menuwalk::Matches(L"M2.O2: *", shown[1]));
    Close();

    a.m_Enable = true;
    Open();
    shown = menuwalk::Entries(panel());
    ASSERT_EQ(4u, shown.size());
    EXPECT_TRUE(menuwalk::Matches(L"M1.O1: *", shown[0]));
    EXPECT_TRUE(menuwalk::Matches(L"M2.O1: *", shown[1]));
    Close();
}

TEST_F(CurrentOutputs, TheHintsEachEntryFlashes) {
    // Kick-back support (a Constant input) with a bad reading: a live measurement is offered.
    TMeasurement& constant = Measurement(L"Constant", L"Gate");
    Reading(*constant.m_Outputs[0], 1.0, false);
    Open();
    Walk(panel(), {{{}, L"M1.O1: *", nullptr}, {{Wait(4000)}, nullptr, L"SET to measure live"}});
    Close();

    // A good reading: the value can be changed.
    Reading(*constant.m_Outputs[0], 1.0, true);
    Open();
    Walk(panel(), {{{Wait(4000)}, nullptr, L"SET to change value"}});
    Close();

    // Neither logged nor live: nothing flashes.
    constant.m_Enable = false;
    TMeasurement& average = Add(L"Average");
    for (TOutput* o : average.m_Outputs) {
        o->m_Log = L"";
        o->m_RecordID = L"<None>";
    }
    Reading(*average.m_Outputs[0], 2.5, true);
    Open();
    const std::wstring value = menuwalk::Row(panel(), 1);
    for (int i = 0; i < 3; ++i) Walk(panel(), {{{Wait(2000)}, L"M2.O1: *", value.c_str()}});
    Close();
}

TEST_F(CurrentOutputs, SetMeasuresLive) {
    TMeasurement& m = Measurement(L"Constant", L"Gate");
    m.m_Inputs[0]->m_ConstValue = 7.0;
    m.m_Outputs[0]->m_Units = L"ft";
    MeasureForReal(eInstantaneous);
    Open();
    panel().Press(SET);
    EXPECT_FALSE(panel().Done());
    Walk(panel(), {{{Wait(250), Wait(1000)}, L"M1.O1: *", L"7*"}});
    EXPECT_DOUBLE_EQ(7.0, m.m_Outputs[0]->GetData().m_Value.AsDouble());
    Close();
}

TEST_F(CurrentOutputs, KickBackWritesTheValueBackUnlessTheMeasurementIsBusy) {
    TMeasurement& m = Measurement(L"Constant", L"Gate");
    Reading(*m.m_Outputs[0], 3.0, true);
    Open();
    // The measurement busy: the value is not changed.
    ASSERT_TRUE(m.LockExecute(0));
    panel().Press(SET);
    panel().Press(SET);  // the edited value as it is
    Walk(panel(), {{{Wait(1000)}, L"Value is locked", L"Please try again"}});
    panel().Advance(2000);
    m.UnlockExecute();
    EXPECT_DOUBLE_EQ(3.0, m.m_Outputs[0]->GetData().m_Value.AsDouble());
    EXPECT_DOUBLE_EQ(0.0, m.m_Inputs[0]->m_ConstValue.AsDouble());

    // Free: the value goes to the output and back to the Constant input.
    panel().Press(SET);
    panel().Press(SET);
    Walk(panel(), {{{}, L"M1.O1: *", L"3*"}});
    EXPECT_DOUBLE_EQ(3.0, m.m_Inputs[0]->m_ConstValue.AsDouble());
    Close();
}

TEST_F(CurrentOutputs, RightOnAnUnloggedOutputAndSetWithoutLiveSupport) {
    TMeasurement& average = Add(L"Average");
    for (TOutput* o : average.m_Outputs) {
        o->m_Display = o == average.m_Outputs.front();
        o->m_Log = L"";
        o->m_RecordID = L"<None>";
    }
    Open();
    Walk(panel(), {{{RIGHT}, L"M1.O1: *", L"Output isn't logged"},
                   {{Wait(2000)}, L"M1.O1: *", nullptr},
                   {{SET}, L"This output doesn't", L"support live measure"},
                   {{Wait(2000)}, L"M1.O1: *", nullptr}});
    Close();

    // Logged: RIGHT opens the viewer of its log (which this station does not have).
    average.m_Outputs[0]->m_Log = L"Gone";
    Open();
    Walk(panel(), {{{Wait(4000)}, L"M1.O1: *", L"RIGHT to view log"},
                   {{RIGHT}, L"Failed loading log!", L"Log not found!"},
                   {{Wait(2000)}, L"M1.O1: *", nullptr}});
    Close();
}

}  // namespace
