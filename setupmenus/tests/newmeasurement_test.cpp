// The new-measurement dialogue: "Add Measurement" asks for the type and walks through the
// settings the type needs, then each input's type and prompts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "base/values/timetext.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "platform/board/i2c/i2canalog.h"
#include "setup/selection.h"
#include "setupmenus/measurementmenu.h"
#include "setupmenus/measurementsmenu.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Text;
using menuwalk::Wait;
using menuwalk::Walk;

namespace {

class NewMeasurement : public menustation::MenuStation {
protected:
    // The menu is released first, then the station tears down, then the default-measurement index
    // goes back to 0 and dorsel.ToggleBools(true) is called, so the next test starts from the same
    // shared state.
    void TearDown() override {
        m_pMenu.reset();
        MenuStation::TearDown();
        TMeasurement::idxDefaultMeasurement = 0;
        dorsel.ToggleBools(true);
    }
    // The list runs with the cursor on "Add Measurement".
    void OpenAdd() {
        // A new list menu is built on every call; the looping tests reset m_pMenu after each
        // Close, so each case runs its own menu.
        m_pMenu = std::make_unique<TMeasurementsMenu>();
        TMeasurementsMenu& menu = *m_pMenu;
        // The lambda holds the menu by reference, so m_pMenu must stay alive until Close has
        // finished the run.
        panel().Start([&menu] { return menu.Run(); });
        // A failed ASSERT here only returns from OpenAdd, and the calling test goes on.
        ASSERT_TRUE(menuwalk::DownTo(panel(), L"Add Measurement"));
    }
    // Presses SET until line 1 matches; the lines 1 seen on the way, in order.
    std::vector<std::wstring> SetUntil(const wchar_t* line1, int limit = 60) {
        // The row is checked before each press, so a target already showing gives an empty list,
        // and the matching row is never added; rows "A", "B", "M1: Level" give {A, B} after two
        // presses.
        std::vector<std::wstring> seen;
        for (int i = 0; i < limit; ++i) {
            const std::wstring row = menuwalk::Row(panel(), 0);
            if (menuwalk::Matches(line1, row)) return seen;
            seen.push_back(row);
            panel().Press(SET);
        }
        // After limit presses with no match, a non-fatal failure is recorded and the partial list
        // is still returned, so the callers' Has checks run on it.
        ADD_FAILURE() << "never reached " << CString(line1).ToAnsi();
        return seen;
    }
    void Close() {
        // Up to four CANCELs, stopping once the run is done; Finish is then expected to report 0.
        for (int i = 0; i < 4 && !panel().Done(); ++i) panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    std::unique_ptr<TMeasurementsMenu> m_pMenu;
};

// Whole-line equality, unlike the pattern matching of menuwalk::Matches.
bool Has(const std::vector<std::wstring>& lines, const wchar_t* line) {
    return std::find(lines.begin(), lines.end(), std::wstring(line)) != lines.end();
}

TMux& AddMux(const wchar_t* name) {
    CString text = name;
    auto* mux = new TMux(text, 1, 2, 3);
    // muxMgr keeps this pointer; the returned reference is the same object.
    muxMgr.Add(mux);
    return *mux;
}

TEST_F(NewMeasurement, CancelOnTheTypeCreatesNothing) {
    OpenAdd();
    // SET opens the type choice on "Instantaneous"; CANCEL there goes straight back to "Add
    // Measurement".
    Walk(panel(), {{{SET}, L"MeasType", L"Instantaneous"}, {{CANCEL}, L"Add Measurement", nullptr}});
    EXPECT_TRUE(Measurements.empty());
    Close();
}

TEST_F(NewMeasurement, AVoltageMadeFromNothingMeasuresOnceRecordingStarts) {
    // The mode is asserted on before the walk, so the check after it shows that the dialogue
    // leaves the mode as it found it.
    ASSERT_TRUE(dorsel.ToggleBools(true));
    OpenAdd();
    Walk(panel(), {
                      {{SET}, L"MeasType", L"Instantaneous"},
                      {{SET}, L"MeasName", nullptr},
                      {{SET}, L"Interval", nullptr},
                      {{SET}, L"Time", nullptr},
                      {{SET}, L"InputType*", L"Voltage"},
                      {{SET}, L"Channel", L"+0000000001"},
                      {{Text(L"2"), SET}, L"Processing Type:", nullptr},
                  });
    // After the processing prompt, SET accepts every remaining prompt until the new entry "M1:
    // ..." heads the list; the prompts passed must include the input's mux and switched-power
    // ones.
    const std::vector<std::wstring> rest = SetUntil(L"M1: *");
    EXPECT_TRUE(Has(rest, L"Mux")) << "the input's mux prompts";
    EXPECT_TRUE(Has(rest, L"SwitchedPwr Source"));
    Close();

    ASSERT_EQ(1u, Measurements.size());
    TMeasurement& m = *Measurements[0];
    EXPECT_EQ(0, m.m_nIndex);
    EXPECT_EQ(0, TMeasurement::idxDefaultMeasurement);
    // A new Instantaneous measurement samples for its whole interval.
    EXPECT_EQ(m.m_Interval.AsCString(), m.m_SampleDuration.AsCString());
    TInput& in = *m.m_Inputs.at(0);
    EXPECT_EQ(eInputVoltage, in.GetType());
    // Typing "2" over the channel "+0000000001" stored channel 2.
    EXPECT_EQ(2, in.m_Channel.AsInteger());
    EXPECT_TRUE(dorsel.ToggleBools(true)) << "the toggle-bools mode is back";
    // Once the dialogue ends, the first list item, if there is one, is no longer marked as being
    // created.
    EXPECT_FALSE(m_pMenu->GetItem(0) && static_cast<TMeasurementMenu*>(m_pMenu->GetItem(0))->m_bBeingCreated);

    // Recording: the measurement reads what the simulated channel 2 of module 1 holds.
    i2csim::AnalogModule* analog = i2csim::FindAnalog(1);
    ASSERT_NE(nullptr, analog);
    // Channel 2 of module 1 holds 1.25, and the output reading must match it within 0.01.
    analog->SetChannel(2, 1.25);
    MeasureForReal(eInstantaneous);
    StartRecording();
    const uint64_t interval = StrToMS(m.m_Interval.AsCString());
    // One full interval plus 5000 leaves room for at least one scheduled measurement to run.
    panel().Advance(interval + 5000);
    const CSensorData reading = m.m_Outputs.at(0)->GetData();
    EXPECT_EQ(qualityGood, reading.m_Quality);
    EXPECT_NEAR(1.25, reading.m_Value.AsDouble(), 0.01);
    StopRecording();
}

TEST_F(NewMeasurement, CancelOnTheNameLeavesTheTypesDefaults) {
    OpenAdd();
    // Two SETs reach the name prompt; CANCEL there keeps the measurement and returns to its entry.
    Walk(panel(), {{{SET, SET}, L"MeasName", nullptr}, {{CANCEL}, L"M1: *", nullptr}});
    ASSERT_EQ(1u, Measurements.size());
    // A measurement built straight from the type name supplies the defaults to compare against.
    TMeasurement defaults(L"Instantaneous");
    EXPECT_EQ(defaults.m_MeasName.AsCString(), Measurements[0]->m_MeasName.AsCString());
    EXPECT_EQ(defaults.m_Interval.AsCString(), Measurements[0]->m_Interval.AsCString());
    EXPECT_EQ(defaults.GetInputCount(), Measurements[0]->GetInputCount());
    EXPECT_TRUE(dorsel.ToggleBools(true));
    // An empty key list only checks the row now showing.
    Walk(panel(), {{{}, L"M1: *", nullptr}});
    // The list's title carries its measurement count.
    EXPECT_EQ(CString(L"Measurements (1)"), m_pMenu->m_strName);
    Close();
}

TEST_F(NewMeasurement, EvapotranspirationIsNeverAskedForItsInterval) {
    OpenAdd();
    Walk(panel(), {{{SET, Text(L"E")}, L"MeasType", L"Evapotranspiration"}});
    // The limit is raised to 200 because this type asks many more questions.
    const std::vector<std::wstring> seen = SetUntil(L"M1: *", 200);
    EXPECT_FALSE(Has(seen, L"Interval"));
    EXPECT_TRUE(Has(seen, L"Time"));
    EXPECT_TRUE(Has(seen, L"WindElevation"));
    Close();
}

TEST_F(NewMeasurement, DewPointWithTheSecondUnitGetsFahrenheit) {
    OpenAdd();
    // Four SETs past the type reach TempUnits; UP then SET picks the second unit, g_siTempUnits
    // index 1.
    Walk(panel(), {{{SET, Text(L"D")}, L"MeasType", L"DewPoint"},
                   {{SET, SET, SET, SET}, L"TempUnits", nullptr},
                   {{UP, SET}, L"InputType*", nullptr}});
    panel().Press(CANCEL);
    ASSERT_EQ(1u, Measurements.size());
    TMeasurement& m = *Measurements[0];
    EXPECT_EQ(g_siTempUnits.GetAt(1), m.m_TempUnits.AsCString());
    const wchar_t* units[] = {L"F", L"%", L"F"};
    // All three outputs follow the chosen unit where it applies: F, %, F.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(CString(units[i]), m.m_Outputs.at(i)->m_Units.AsCString()) << i;
    Close();
}

TEST_F(NewMeasurement, ModbusOutputRegistersFollowTheValueType) {
    const struct {
        int valueType;
        int registers;
    } cases[] = {{3, 2}, {0, 1}, {5, 1}};
    for (const auto& c : cases) {
        OpenAdd();
        Walk(panel(), {{{SET, Text(L"M")}, L"MeasType", L"MBOut"},
                       {{SET, SET, SET, SET, SET}, L"ExtendedWrite", L"No"},
                       {{SET, SET}, L"ValueType", nullptr},
                       {{Text(std::to_wstring(c.valueType).c_str()), SET}, L"MBDeviceType", nullptr}});
        panel().Press(CANCEL);
        // Measurements keeps the earlier cases' entries, so the newest one is at the back.
        TMeasurement& m = *Measurements.back();
        EXPECT_EQ(c.valueType, m.m_ValueType.AsInteger());
        EXPECT_EQ(c.registers, m.m_NumRegisters.AsInteger()) << c.valueType;
        // 502 is the standard Modbus TCP port.
        EXPECT_EQ(502, m.m_IPPort.AsInteger());
        Close();
        // The menu is freed before the next case's OpenAdd builds another.
        m_pMenu.reset();
    }
}

TEST_F(NewMeasurement, ModbusOutputOverASerialLineWithoutAMasterPort) {
    OpenAdd();
    Walk(panel(), {{{SET, Text(L"M")}, L"MeasType", L"MBOut"}});
    // With the serial device type and no master port, the COM port prompt leads to a "Go to
    // Station Setup" notice that any key dismisses, then the timeout prompt.
    Walk(panel(), {{{SET, SET, SET, SET, SET, SET, SET, SET}, L"MBDeviceType", L"Serial"},
                   {{SET}, L"COMPort", nullptr},
                   {{SET}, L"Go to Station Setup*", L"Any key to continue"},
                   {{SET}, L"Timeout", nullptr},
                   {{SET, SET}, L"InputType*", nullptr}});
    panel().Press(CANCEL);
    Close();
}

TEST_F(NewMeasurement, InclinometerChannels) {
    const struct {
        const wchar_t* axisB;  // typed into AxisB's channel
        int channelC, muxA, muxB, muxC;
    } cases[] = {
        {L"1", 1, 1, 3, 2},  // A and B share channel 1
        {L"2", 3, 1, 1, 1},  // separate: the temperature sensor on channel 3
    };
    for (const auto& c : cases) {
        OpenAdd();
        Walk(panel(), {{{SET, Text(L"I")}, L"MeasType", L"Inclinometer"},
                       {{SET, SET, SET, SET}, L"AIOModule", nullptr},
                       {{SET}, L"AIOChannel (AxisA)", nullptr},
                       {{Text(L"1"), SET}, L"Mux (AxisA)", L"None"},
                       {{SET}, L"AIOChannel (AxisB)", nullptr},
                       {{Text(c.axisB), SET}, L"HasTOFF", nullptr}});
        panel().Press(CANCEL);
        TMeasurement& m = *Measurements.back();
        const TInput& a = *m.m_Inputs.at(0);
        const TInput& b = *m.m_Inputs.at(1);
        const TInput& t = *m.m_Inputs.at(2);
        EXPECT_EQ(1, a.m_Channel.AsInteger());
        EXPECT_EQ(c.channelC, t.m_Channel.AsInteger()) << CString(c.axisB).ToAnsi();
        EXPECT_EQ(c.muxA, a.m_MuxChannel.AsInteger());
        EXPECT_EQ(c.muxB, b.m_MuxChannel.AsInteger());
        EXPECT_EQ(c.muxC, t.m_MuxChannel.AsInteger());
        // The temperature input always takes axis A's module.
        EXPECT_EQ(a.m_Module.AsInteger(), t.m_Module.AsInteger());
        Close();
        m_pMenu.reset();
    }
}

TEST_F(NewMeasurement, VibratingWireOnMuxBReadsParameters4And5) {
    // Two existing muxes make the Mux choice list MuxA, MuxB, "MuxC (new)" and None.
    AddMux(L"MuxA");
    AddMux(L"MuxB");
    // The mux names run MuxA, MuxB, "MuxC (new)", None.
    const struct {
        std::vector<EDisplayEvents> choose;
        bool muxed;
        int first;
    } cases[] = {{{LEFT, UP}, true, 4}, {{LEFT}, true, 1}, {{LEFT, DOWN}, false, 1}};
    for (const auto& c : cases) {
        OpenAdd();
        Walk(panel(), {{{SET, Text(L"V"), Text(L"V")}, L"MeasType", L"VibratingWire"},
                       {{SET, SET, SET, SET}, L"Mux*", nullptr}});
        for (EDisplayEvents key : c.choose) panel().Press(key);
        panel().Press(SET);
        // Only a muxed choice adds the mux channel prompt, which SET accepts.
        if (c.muxed) Walk(panel(), {{{SET}, nullptr, nullptr}});  // the mux channel
        panel().Press(CANCEL);
        TMeasurement& m = *Measurements.back();
        EXPECT_EQ(c.first, m.m_Inputs.at(0)->m_SDIParam.AsInteger()) << m.m_Inputs.at(0)->m_Mux.AsCString().ToAnsi();
        // The two inputs read consecutive parameters and share the same mux and mux channel.
        EXPECT_EQ(c.first + 1, m.m_Inputs.at(1)->m_SDIParam.AsInteger());
        EXPECT_EQ(m.m_Inputs.at(0)->m_Mux.AsCString(), m.m_Inputs.at(1)->m_Mux.AsCString());
        EXPECT_EQ(m.m_Inputs.at(0)->m_MuxChannel.AsInteger(), m.m_Inputs.at(1)->m_MuxChannel.AsInteger());
        Close();
        m_pMenu.reset();
    }
}

// The engine hook offers the single type "MyMeas".
void MeasList(TStringArray& names) { names.emplace_back(L"MyMeas"); }
bool IOLists(CString name, TStringArray& inputs, TStringArray& outputs) {
    // Any other name gets no lists; "MyMeas" gets two inputs and three outputs.
    if (name != L"MyMeas") return false;
    inputs = {L"a", L"b"};
    outputs = {L"x", L"y", L"z"};
    return true;
}

TEST_F(NewMeasurement, ABasicFunctionTakesItsCountsFromTheEngineHook) {
    // The hooks are set before OpenAdd builds the type list, and cleared after Close.
    Engine.m_lpfnGetMeasList = &MeasList;
    Engine.m_lpfnGetIOLists = &IOLists;
    OpenAdd();
    // Typing "M" twice moves the type choice to MyMeas.
    Walk(panel(), {{{SET, Text(L"M"), Text(L"M")}, L"MeasType", L"MyMeas"}, {{SET, CANCEL}, L"M1: *", nullptr}});
    Close();
    Engine.m_lpfnGetMeasList = nullptr;
    Engine.m_lpfnGetIOLists = nullptr;
    ASSERT_EQ(1u, Measurements.size());
    TMeasurement& m = *Measurements[0];
    EXPECT_EQ(eBasicFunction, m.GetType());
    EXPECT_EQ(2, m.m_NumBasicInputs.AsInteger());
    EXPECT_EQ(3, m.m_NumBasicOutputs.AsInteger());
    EXPECT_EQ(2, m.GetInputCount());
    EXPECT_EQ(3, m.GetOutputCount());
}

}  // namespace
