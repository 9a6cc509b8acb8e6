// The measurement menu: its entries by type and by the settings that show and hide others, its
// texts, "Reset accum", and the masked Password of a SendTime measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/outputs/output.h"
#include "frontpanel/editproperty.h"
#include "frontpanel/tests/terminal_client.h"
#include "logs/logmanager/pentar.h"
#include "setup/selection.h"
#include "setupmenus/measurementmenu.h"
#include "setupmenus/tests/measurementmenutest.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using measurementmenutest::TTestMeasurementMenu;
using menuwalk::Walk;

namespace {

// Drives the menu of a single measurement through MenuStation's scripted front panel and checks
// what it shows and changes. Each test adds a measurement with Add and sets the fields that decide
// which settings are visible. It then builds a TTestMeasurementMenu on that measurement, hands its
// Run to the harness with panel().Start, presses keys, and leaves with CANCEL, after which Finish
// must report 0. Shown gathers the visible entries for whole-list comparisons. The other tests
// check that an edit shows or hides later entries at once, that a type change shows hidden
// settings again, the accumulator reset while recording, and the password masking.
class MeasurementMenu : public menustation::MenuStation {
protected:
    // The entries the menu shows from its first to its last, the "M1: " of the settings taken off
    // (each one checked); the end line last.
    std::vector<std::wstring> Shown(TTestMeasurementMenu& menu) {
        panel().Start([&] { return menu.Run(); });
        std::vector<std::wstring> out;
        for (std::wstring line : menuwalk::Entries(panel())) {
            // The sub-menu entries that TTestMeasurementMenu makes ("Input n", "Output n") and the
            // closing "End ..." line carry no measurement prefix, so only the other lines are
            // checked for it.
            const bool sub = line.rfind(L"Input ", 0) == 0 || line.rfind(L"Output ", 0) == 0 ||
                             line.rfind(L"End ", 0) == 0;
            if (!sub) {
                // rfind with position 0 returns 0 only when the line starts with the prefix; a
                // line without it is kept whole, so the final comparison shows it.
                EXPECT_EQ(0u, line.rfind(L"M1: ", 0)) << testing::PrintToString(line);
                // substr(4) drops exactly the four characters of "M1: ", so "M1: Enable" becomes
                // "Enable".
                if (line.rfind(L"M1: ", 0) == 0) line = line.substr(4);
            }
            out.push_back(line);
        }
        // CANCEL leaves the menu so the harness call can end; Finish must then report 0.
        panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
        return out;
    }
};

using Names = std::vector<std::wstring>;

// Concatenates the lists in the given order, so a case writes the shared kCommon head once;
// Join({{a, b}, {c}}) gives {a, b, c}.
Names Join(std::initializer_list<Names> parts) {
    Names out;
    for (const Names& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The leading settings of every case below except Evapotranspiration, which has no Interval and
// spells out its own head.
const Names kCommon = {L"MeasName", L"Enable", L"MeasType", L"Interval", L"Time"};

// Each case gives a type, a setter for the fields that control visibility, and the expected
// entries without the end line, which is appended from the measurement's title.
TEST_F(MeasurementMenu, EntriesByTypeAndSettings) {
    const struct {
        const wchar_t* type;
        std::function<void(TMeasurement&)> set;
        Names shown;
    } cases[] = {
        {L"Accumulate", [](TMeasurement& m) { m.m_UseThreshold = false; },
         Join({kCommon,
               {L"SampleInterval", L"WeightForTime", L"UseThreshold", L"Reset accum", L"Input 1", L"Output 1",
                L"Output 2", L"Output 3"}})},
        {L"Accumulate", [](TMeasurement& m) { m.m_UseThreshold = true; },
         Join({kCommon,
               {L"SampleInterval", L"WeightForTime", L"UseThreshold", L"AccumulateEvent", L"Threshold",
                L"Reset accum", L"Input 1", L"Output 1", L"Output 2", L"Output 3"}})},
        {L"Average", [](TMeasurement& m) { m.m_Progressive = true; },
         Join({kCommon,
               {L"SampleInterval", L"SampleDuration", L"Progressive", L"Input 1", L"Output 1", L"Output 2",
                L"Output 3", L"Output 4", L"Output 5", L"Output 6", L"Output 7", L"Output 8"}})},
        {L"Average", [](TMeasurement& m) { m.m_Progressive = false; },
         Join({kCommon,
               {L"SampleInterval", L"SampleDuration", L"Progressive", L"CenterTimestamp", L"Input 1", L"Output 1",
                L"Output 2", L"Output 3", L"Output 4", L"Output 5", L"Output 6", L"Output 7", L"Output 8"}})},
        {L"Evapotranspiration", [](TMeasurement&) {},
         {L"MeasName", L"Enable", L"MeasType", L"Time", L"TempUnits", L"BPUnits", L"SolarUnits", L"WindUnits",
          L"ETUnits", L"ETType", L"WindElevation", L"Input 1", L"Input 2", L"Input 3", L"Input 4", L"Input 5",
          L"Output 1"}},
        // MBOut: W (ExtendedWrite) and S (MBDeviceType "Serial") in all four combinations.
        {L"MBOut",
         [](TMeasurement& m) {
             // With ExtendedWrite off, ValueType and Input 1 are listed; with it on (the last two
             // cases), RegisterType, LocalBaseRegister and NumRegisters take their place and no
             // input entry appears.
             m.m_ExtendedWrite = false;
             // "Serial" brings COMPort, where "TCP" brings IPAddress, IPPort and EnableLAN
             // instead.
             m.m_MBDeviceType = L"Serial";
             m.m_ValueType = 4;  // float: two registers
         },
         Join({kCommon,
               {L"DeviceID", L"TargetRegister", L"ValueType", L"MSW", L"ExtendedWrite", L"MBDeviceType", L"COMPort",
                L"Timeout", L"Retries", L"Input 1"}})},
        {L"MBOut",
         [](TMeasurement& m) {
             // Compared with the case above, the one-register ValueType drops MSW.
             m.m_ExtendedWrite = false;
             m.m_MBDeviceType = L"TCP";
             m.m_ValueType = 0;  // short: one register
         },
         Join({kCommon,
               {L"DeviceID", L"TargetRegister", L"ValueType", L"ExtendedWrite", L"MBDeviceType", L"IPAddress",
                L"IPPort", L"EnableLAN", L"Timeout", L"Retries", L"Input 1"}})},
        {L"MBOut",
         [](TMeasurement& m) {
             m.m_ExtendedWrite = true;
             m.m_MBDeviceType = L"Serial";
         },
         Join({kCommon,
               {L"DeviceID", L"TargetRegister", L"RegisterType", L"ExtendedWrite", L"LocalBaseRegister",
                L"NumRegisters", L"MBDeviceType", L"COMPort", L"Timeout", L"Retries"}})},
        {L"MBOut",
         [](TMeasurement& m) {
             m.m_ExtendedWrite = true;
             m.m_MBDeviceType = L"TCP";
         },
         Join({kCommon,
               {L"DeviceID", L"TargetRegister", L"RegisterType", L"ExtendedWrite", L"LocalBaseRegister",
                L"NumRegisters", L"MBDeviceType", L"IPAddress", L"IPPort", L"EnableLAN", L"Timeout", L"Retries"}})},
        {L"SendTime", [](TMeasurement& m) { m.m_DevicePort = L"None"; },
         Join({kCommon, {L"PathURL", L"DevicePort"}})},
        // VibratingWire with the second calibration unit: temperature compensation on and off.
        {L"VibratingWire",
         [](TMeasurement& m) {
             // Calibration unit 1 with temperature compensation lists the coefficients C0 to C5,
             // together with Input 2 and Output 3.
             m.m_CalibrationUnits = g_siVWCalUnits.GetAt(1);
             m.m_TempCompensation = true;
             m.m_BPCompensation = false;
         },
         Join({kCommon,
               {L"FreqInputUnits", L"TempCompensation", L"BPCompensation", L"CalibrationUnits", L"C0", L"C1", L"C2",
                L"C3", L"C4", L"C5", L"Input 1", L"Input 2", L"Output 1", L"Output 2", L"Output 3", L"Output 4"}})},
        {L"VibratingWire",
         [](TMeasurement& m) {
             // Same unit, with pressure compensation only: A, B, C, S0 and PressureScale plus
             // Input 3, while Input 2 and Output 3 drop out and Output 4 stays.
             m.m_CalibrationUnits = g_siVWCalUnits.GetAt(1);
             m.m_TempCompensation = false;
             m.m_BPCompensation = true;
         },
         Join({kCommon,
               {L"FreqInputUnits", L"TempCompensation", L"BPCompensation", L"CalibrationUnits", L"A", L"B", L"C",
                L"S0", L"PressureScale", L"Input 1", L"Input 3", L"Output 1", L"Output 2", L"Output 4"}})},
        {L"VibratingWire",
         [](TMeasurement& m) {
             // Calibration unit 0 lists A, B, C, K and T0 in place of the C coefficients.
             m.m_CalibrationUnits = g_siVWCalUnits.GetAt(0);
             m.m_TempCompensation = true;
             m.m_BPCompensation = false;
         },
         Join({kCommon,
               {L"FreqInputUnits", L"TempCompensation", L"BPCompensation", L"CalibrationUnits", L"A", L"B", L"C",
                L"K", L"T0", L"Input 1", L"Input 2", L"Output 1", L"Output 2", L"Output 3", L"Output 4"}})},
    };
    // ClearMeasurements after each case empties the list, so every Add makes M1 and the "M1: "
    // prefix that Shown checks holds.
    for (const auto& c : cases) {
        TMeasurement& m = Add(c.type);
        c.set(m);
        {
            // The inner block ends the menu's life before ClearMeasurements deletes the
            // measurement it was built on.
            TTestMeasurementMenu menu(m);
            Names expected = c.shown;
            expected.push_back(L"End " + std::wstring(m.GetTitle().GetString()));
            // The type goes into the failure message because several cases share a type.
            EXPECT_EQ(expected, Shown(menu)) << CString(c.type).ToAnsi();
        }
        stationlist::ClearMeasurements();
    }
}

// One menu object sees two types. The first run hides K on the measurement itself; after SetType,
// without rebuilding the menu, K and T0 must be listed again for DiffResistance.
TEST_F(MeasurementMenu, WhatAnotherTypeHidShowsAgain) {
    TMeasurement& m = Add(L"VibratingWire");
    m.m_CalibrationUnits = g_siVWCalUnits.GetAt(1);
    m.m_TempCompensation = true;  // hides A, B, C, K and T0
    TTestMeasurementMenu menu(m);
    // Only the side effect on the measurement's properties matters here; the list is dropped.
    Shown(menu);
    EXPECT_TRUE(m.m_K.IsHidden());
    m.SetType(L"DiffResistance");
    const std::wstring end = L"End " + std::wstring(m.GetTitle().GetString());
    EXPECT_EQ(Join({kCommon,
                    {L"DiffResType", L"K", L"R0", L"F", L"B", L"Z0", L"T0", L"SettlingTime", L"Input 1", L"Input 2",
                     L"Output 1", L"Output 2", L"Output 3", L"Output 4", end}}),
              Shown(menu));
}

// With compensation on, opening the menu turns display and logging of the temperature output back
// on, although the test cleared both just before.
TEST_F(MeasurementMenu, TheVibratingWiresTemperatureIsLoggedOnlyWithCompensation) {
    TMeasurement& m = Add(L"VibratingWire");
    m.m_CalibrationUnits = g_siVWCalUnits.GetAt(1);
    m.m_TempCompensation = true;
    // Index 2 is the third output, listed as "Output 3" because the test menu numbers from 1.
    TOutput& temperature = *m.m_Outputs[2];
    temperature.m_Display = false;
    temperature.m_Log = L"";
    TTestMeasurementMenu menu(m);
    panel().Start([&] { return menu.Run(); });
    EXPECT_EQ(1, temperature.m_Display.AsInteger());
    // The log field is filled with Pentar's default name.
    EXPECT_EQ(Pentar.GetDefaultName(), temperature.m_Log.AsCString());

    // Turning the compensation off (SET toggles it) hides input 2 and output 3 and stops the log.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1: TempCompensation"));
    // On this yes/no setting SET flips the value at once, with no editor in between.
    panel().Press(SET);
    EXPECT_EQ(0, m.m_TempCompensation.AsInteger());
    EXPECT_EQ(0, temperature.m_Display.AsInteger());
    EXPECT_EQ(CString(), temperature.m_Log.AsCString());
    EXPECT_FALSE(temperature.IsLogged());
    // Read right after the toggle: the hidden entries are gone without leaving the menu.
    const auto rest = menuwalk::Entries(panel());
    EXPECT_EQ(std::find(rest.begin(), rest.end(), L"Input 2"), rest.end());
    EXPECT_EQ(std::find(rest.begin(), rest.end(), L"Output 3"), rest.end());
    // Output 4 stays, so only the compensation's own entries disappear, not everything after them.
    EXPECT_NE(std::find(rest.begin(), rest.end(), L"Output 4"), rest.end());
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
}

// Starting with UseThreshold off, SET turns it on, and AccumulateEvent and Threshold then appear
// directly under it, before Reset accum.
TEST_F(MeasurementMenu, SettingsThatShowOthersTakeEffectAfterTheEdit) {
    TMeasurement& m = Add(L"Accumulate");
    m.m_UseThreshold = false;
    TTestMeasurementMenu menu(m);
    panel().Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1: UseThreshold"));
    Walk(panel(), {
                      {{}, L"M1: UseThreshold", L"No"},
                      {{SET}, L"M1: UseThreshold", L"Yes"},
                      {{DOWN}, L"M1: AccumulateEvent", nullptr},
                      {{DOWN}, L"M1: Threshold", nullptr},
                      {{DOWN}, L"M1: Reset accum", L"SET to reset"},
                  });
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
}

// The menu's own texts are built by calling UpdateText and UpdateEnd directly, without Run.
TEST_F(MeasurementMenu, ItsOwnEntryShowsTitleAndStatus) {
    TMeasurement& m = Add(L"Instantaneous");
    m.m_MeasName = L"Stage";
    TTestMeasurementMenu menu(m);
    menu.UpdateText();
    EXPECT_EQ(CString(L"M1: Stage"), menu.m_strName);
    EXPECT_EQ(m.GetStatusLine(), menu.m_strValue);
    EXPECT_EQ(CString(L"RIGHT shows details"), menu.m_strHint);
    EXPECT_EQ(4000, menu.m_nNormalTime);
    EXPECT_EQ(1000, menu.m_nRefreshPeriod);
    EXPECT_TRUE(menu.m_bAlwaysBuild);
    m.m_MeasName = L"Flow";
    // UpdateEnd reads the name again, so the rename to "Flow" appears in the end text.
    menu.UpdateEnd();
    EXPECT_EQ(CString(L"End M1: Flow"), menu.m_strEndText);
    EXPECT_TRUE(menu.ShowTerminalRightArrow());
    // While the measurement is being created, the terminal's right arrow is not offered.
    menu.m_bBeingCreated = true;
    EXPECT_FALSE(menu.ShowTerminalRightArrow());
}

// Reset accum asks for confirmation. CANCEL keeps the value; a second SET sets the value and the
// raw value of output 1 to 0.0, reports it at status level, and leaves recording running. While
// the output is locked, the value stays and a notice is shown.
TEST_F(MeasurementMenu, ResetAccumWhileRecording) {
    TMeasurement& m = Add(L"Accumulate");
    m.m_MeasName = L"Rain";
    TOutput& total = *m.m_Outputs[0];
    // The value goes in through both SetData and SetRawData, so the checks below see that the
    // reset clears both.
    CSensorData reading = total.GetData();
    reading.m_Value = 12.5;
    total.SetData(reading);
    total.SetRawData(reading);
    StartRecording();
    TTestMeasurementMenu menu(m);
    panel().Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1: Reset accum"));
    Walk(panel(), {
                      {{SET}, L"Reset accum to 0.0?", L"SET=YES, CANCEL=NO"},
                      {{CANCEL}, L"M1: Reset accum", nullptr},
                  });
    EXPECT_DOUBLE_EQ(12.5, total.GetData().m_Value.AsDouble());
    // The first SET opens the confirmation and the second answers yes.
    Walk(panel(), {{{SET, SET}, L"M1: Reset accum", nullptr}});
    EXPECT_DOUBLE_EQ(0.0, total.GetData().m_Value.AsDouble());
    EXPECT_DOUBLE_EQ(0.0, total.GetRawData().m_Value.AsDouble());
    // lines collects the station's report lines; the message names the measurement by number and
    // name.
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"M1: Rain: user reset accumulation to 0.0")) << lines.All();
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState()) << "recording runs on";

    // A busy output: the value stays.
    reading.m_Value = 3.0;
    total.SetData(reading);
    // Holding the output's execute lock here makes the reset find it busy.
    ASSERT_TRUE(total.LockExecute(0));
    // The notice appears after the first wait and has given way to the entry again after the
    // second.
    Walk(panel(), {{{SET, SET, menuwalk::Wait(1000)}, L"Value is locked", L"Please try again"},
                   {{menuwalk::Wait(2000)}, L"M1: Reset accum", nullptr}});
    EXPECT_DOUBLE_EQ(3.0, total.GetData().m_Value.AsDouble());
    total.UnlockExecute();
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());
}

TEST_F(MeasurementMenu, ThePasswordOfASendTimeIsMasked) {
    TMeasurement& m = Add(L"SendTime");
    m.m_DevicePort = L"TCP/IP";
    m.m_Password = L"secret";
    TTestMeasurementMenu menu(m);
    panel().Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1: Password"));
    Walk(panel(), {
                      {{}, L"M1: Password", L"********"},
                      // The editor masks what is typed.
                      {{SET, LEFT, SET}, L"Password", L""},
                      {{menuwalk::Text(L"pw")}, L"Password", L"**"},
                      {{SET}, L"M1: Password", L"********"},
                  });
    // What was typed is stored as typed; only the display is masked.
    EXPECT_EQ(CString(L"pw"), m.m_Password.AsCString());
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());

    // The same menu object runs a second time, now with an empty password.
    m.m_Password = L"";
    panel().Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1: Password"));
    Walk(panel(), {{{}, L"M1: Password", L""}});
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
}

// A terminal client on the panel switches to the full-screen view. The rendered screen must show
// the Password label and the stars, and never the stored text.
TEST_F(MeasurementMenu, ThePasswordIsMaskedInATerminalsFullScreenView) {
    TMeasurement& m = Add(L"SendTime");
    m.m_DevicePort = L"TCP/IP";
    m.m_Password = L"secret";
    TTestMeasurementMenu menu(m);
    TTerminalClient term(panel());
    term.Send("\x16\x06\x0b");  // VT100, full screen, start
    panel().Start([&] { return menu.Run(); });
    term.Send("\x1bOQ");  // F2: the full-screen view
    // RenderTerminal turns the bytes the terminal received into screen rows, decoded as latin-1.
    const auto screen = RenderTerminal(term.All(), "latin-1");
    std::string all;
    // The rows are joined with newlines so that one find covers the whole screen.
    for (const std::string& row : screen) all += row + "\n";
    EXPECT_EQ(std::string::npos, all.find("secret")) << all;
    EXPECT_NE(std::string::npos, all.find("Password")) << all;
    EXPECT_NE(std::string::npos, all.find("********")) << all;
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
}

}  // namespace
