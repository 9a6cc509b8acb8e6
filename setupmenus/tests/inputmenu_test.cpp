// The input menu: its entries by input type and by the settings that show and hide others, the
// type change and the calibration it removes, the follow-ups of the Modbus and QuadSE settings,
// a GetTag input's ports and tags, the reference of a Reference input, and edits of an input
// that the engine is reading while recording runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "frontpanel/editproperty.h"
#include "platform/files/registry.h"
#include "platform/text/errors.h"
#include "setup/selection.h"
#include "setupmenus/measurementmenu.h"
#include "setupmenus/tests/inputmenutest.h"

using inputmenutest::InputMenus;
using menuwalk::Key;
using menuwalk::Walk;

namespace {

using Names = std::vector<std::wstring>;

// The entries of an input's menu that every type has, after its own; for an input of a
// measurement of 5-wire or no gauge.
Names Common(const std::wstring& p, std::initializer_list<const wchar_t*> own) {
    // Builds the expected entry list: the type's own entries, then the eight common entries, each
    // prefixed with p, then the host's "End Host". For example, p "M1.I1: " and own {"InputType"}
    // give "M1.I1: InputType", "M1.I1: Mux", … "M1.I1: Cur Val", "End Host".
    Names out;
    for (const wchar_t* name : own) out.push_back(p + name);
    for (const wchar_t* name : {L"Mux", L"SwitchedPwr", L"Processing", L"Slope", L"Offset", L"Cal Slope",
                                L"Cal Offset", L"Cur Val"})
        out.push_back(p + name);
    out.push_back(L"End Host");
    return out;
}

// Looks for the input's calibration under HKEY_LOCAL_MACHINE, at a path ending in its m_CalID. A
// key that opens for reading counts as present and is closed at once; any failure to open counts
// as absent.
bool HasCalibrationKey(TInput& in) {
    HKEY key = nullptr;
    const CString path = CString(L"System\\Brenik\\Calibration\\") + in.m_CalID.AsCString();
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Battery, Solar and MyBasicInput add no settings of their own, so their menus hold only InputType
// and the common entries.
TEST_F(InputMenus, TypesWithoutSettingsShowOnlyTheTypeAndTheCommonEntries) {
    for (const wchar_t* type : {L"Battery", L"Solar", L"MyBasicInput"}) {
        TInput& in = Input(type);
        Open(in);
        // p is the input's qualified moniker plus ": ", which is the prefix the menu puts on each
        // entry.
        const std::wstring p = std::wstring(in.GetQualifiedMoniker().c_str()) + L": ";
        EXPECT_EQ(Common(p, {L"InputType"}), Rest()) << CString(type).ToAnsi();
        Close();
    }
}

TEST_F(InputMenus, EveryEntryBeginsWithTheInputsPathName) {
    // Input index 1 of a DewPoint measurement is M1.I2, whose type entry is labelled "RH
    // InputType". The Voltage settings follow it, before the common entries.
    TInput& in = Input(L"Voltage", L"DewPoint", 1);
    Open(in);
    Walk(panel(), {{{}, L"M1.I2: RH InputType", L"Voltage"}});
    EXPECT_EQ(Common(L"M1.I2: ", {L"RH InputType", L"Module", L"Channel", L"Differential", L"FullScale",
                                  L"SettlingTime", L"FilterNotch"}),
              Rest());
    Close();
}

// The measurement menu reaches each input's InputType entry in turn, and SET on it opens the type
// editor. Up to four CANCELs back out of the nested menus.
TEST_F(InputMenus, TheMeasurementMenuHoldsOneInputMenuPerInput) {
    TMeasurement& m = Add(L"DewPoint");
    TMeasurementMenu menu(m);
    panel().Start([&menu] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.I1: AT InputType"));
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.I2: RH InputType"));
    Walk(panel(), {{{SET}, L"InputType", L"Voltage"}, {{CANCEL}, L"M1.I2: RH InputType", L"Voltage"}});
    for (int i = 0; i < 4 && !panel().Done(); ++i) panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
}

// DiffResistance starts as 4-wire. The wiring decides the calibration entries between Processing
// and Cur Val: one adjustment per input at 4-wire (Rt_adj for I1, R1_adj for I2), and Cal Slope
// and Cal Offset at 5-wire.
TEST_F(InputMenus, DiffResistanceGaugesShowTheirAdjustments) {
    TMeasurement& m = Add(L"DiffResistance");
    ASSERT_EQ(CString(L"4-wire"), CString(m.m_DiffResType.AsCString()));
    const struct {
        size_t input;
        const wchar_t* wiring;
        Names cal;
    } cases[] = {
        {0, L"4-wire", {L"M1.I1: Cal Rt_adj"}},
        {1, L"4-wire", {L"M1.I2: Cal R1_adj"}},
        {0, L"5-wire", {L"M1.I1: Cal Slope", L"M1.I1: Cal Offset"}},
        {1, L"5-wire", {L"M1.I2: Cal Slope", L"M1.I2: Cal Offset"}},
    };
    for (const auto& c : cases) {
        m.m_DiffResType = c.wiring;
        TInput& in = *m.m_Inputs[c.input];
        Open(in, L"*: Processing");
        Names rest = Rest();
        // Only the slice from the first ": Cal " entry up to, but not including, Cur Val is
        // compared, so the other entries do not affect the case.
        const auto first = std::find_if(rest.begin(), rest.end(),
                                        [](const std::wstring& s) { return s.find(L": Cal ") != std::wstring::npos; });
        const auto value = std::find_if(rest.begin(), rest.end(),
                                        [](const std::wstring& s) { return s.find(L"Cur Val") != std::wstring::npos; });
        EXPECT_EQ(c.cal, Names(first, value)) << c.input << CString(c.wiring).ToAnsi();
        Close();
    }
}

// Choosing the same type again keeps slope 2.0, offset 0.5 and the stored calibration key.
// Choosing another type resets them to 1.0 and 0.0, removes the key and leaves the setup's write
// lock free.
TEST_F(InputMenus, TheSameTypeKeepsTheCalibrationAnotherRemovesIt) {
    TInput& in = Input(L"Voltage");
    in.m_dSlope = 2.0;
    in.m_dOffset = 0.5;
    // Stores the calibration where HasCalibrationKey then finds it, so the later checks can tell
    // whether the type change removed it.
    in.SaveCalibrationData();
    ASSERT_TRUE(HasCalibrationKey(in));
    Open(in);
    Walk(panel(), {{{}, L"M1.I1: InputType", L"Voltage"},
                   {{SET}, L"InputType", L"Voltage"},
                   {{SET}, L"M1.I1: InputType", L"Voltage"}});
    EXPECT_EQ(2.0, in.m_dSlope);
    EXPECT_EQ(0.5, in.m_dOffset);
    EXPECT_TRUE(HasCalibrationKey(in));

    // DOWN is the previous type: Solar comes before Voltage.
    TStringArray types;
    // The expected type comes from BuildTypeList rather than a fixed name, so the check follows
    // the list's order, and DOWN in the type editor moves to the entry before Voltage.
    TInput::BuildTypeList(types);
    const auto voltage = std::find(types.begin(), types.end(), CString(L"Voltage"));
    ASSERT_NE(voltage, types.begin());
    const CString before = *(voltage - 1);
    Walk(panel(), {{{SET, DOWN}, L"InputType", before.c_str()}, {{SET}, L"M1.I1: InputType", before.c_str()}});
    EXPECT_EQ(before, CString(in.m_InputType.AsCString()));
    EXPECT_EQ(1.0, in.m_dSlope);
    EXPECT_EQ(0.0, in.m_dOffset);
    EXPECT_FALSE(HasCalibrationKey(in));
    EXPECT_TRUE(SetupLockFree());
    Close();
}

// With ExtendedRead on, the Modbus entries include ValueType, BaseRegister and NumRegisters. The
// first 11 entries from DeviceID are compared, down to Retries.
TEST_F(InputMenus, ModbusRegisterTypeAndExtendedRead) {
    TInput& in = Input(L"MBSensor");
    in.m_TargetRegister = 40;
    in.m_ExtendedRead = true;
    in.m_BaseRegister = 7;
    const std::wstring p = L"M1.I1: ";
    Open(in, L"M1.I1: DeviceID");
    Names rest = Rest();
    rest.resize(11);
    EXPECT_EQ((Names{p + L"DeviceID", p + L"TargetRegister", p + L"ValueType", p + L"RegisterType",
                     p + L"ExtendedRead", p + L"BaseRegister", p + L"NumRegisters", p + L"MBDeviceType",
                     p + L"COMPort", p + L"Timeout", p + L"Retries"}),
              rest);

    // Coil: discrete values, and ValueType no longer shows.
    panel().Press(DOWN);
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.I1: RegisterType"));
    Walk(panel(), {{{SET}, L"RegisterType", L"Holding Register"},
                   {{LEFT, UP}, L"RegisterType", L"Coil"},
                   {{SET}, L"M1.I1: RegisterType", L"Coil"}});
    // Choosing Coil sets ValueType to 5 and hides it, so it drops out of the entry list when the
    // menu is reopened.
    EXPECT_EQ(5, in.m_ValueType.AsInteger());
    EXPECT_TRUE(in.m_ValueType.IsHidden());

    // ExtendedRead off: the target register is the base register again.
    Walk(panel(), {{{DOWN}, L"M1.I1: ExtendedRead", L"Yes"}, {{SET}, L"M1.I1: ExtendedRead", L"No"}});
    // Turning ExtendedRead off copies TargetRegister, 40, into BaseRegister and sets NumRegisters
    // to 1. The reopened menu then loses BaseRegister and NumRegisters as well as ValueType, so
    // the first seven entries run from DeviceID to Timeout.
    EXPECT_EQ(40, in.m_BaseRegister.AsInteger());
    EXPECT_EQ(1, in.m_NumRegisters.AsInteger());
    Close();

    Open(in, L"M1.I1: DeviceID");
    rest = Rest();
    rest.resize(7);
    EXPECT_EQ((Names{p + L"DeviceID", p + L"TargetRegister", p + L"RegisterType", p + L"ExtendedRead",
                     p + L"MBDeviceType", p + L"COMPort", p + L"Timeout"}),
              rest);
    Close();
}

TEST_F(InputMenus, GetTagPortsAndTags) {
    TInput& in = Input(L"GetTag");
    in.m_pMeasurement->m_Outputs.front()->SetName(L"Stage");
    Add(L"Instantaneous").m_Outputs.front()->SetName(L"Level");
    // Adds one port of the station protocol, which appears among the DevicePort choices as an
    // entry starting with RADIO.
    AddPort(11, L"Radio");
    in.m_DevicePort = L"TCP/IP";
    in.m_Password = L"secret";
    const std::wstring p = L"M1.I1: ";
    Open(in, L"M1.I1: TagName");
    Names rest = Rest();
    // With DevicePort set to TCP/IP, IPPort, UserName and Password follow DevicePort.
    rest.resize(7);
    EXPECT_EQ((Names{p + L"TagName", p + L"PathURL", p + L"DevicePort", p + L"IPPort", p + L"UserName",
                     p + L"Password", p + L"Mux"}),
              rest);
    panel().Press(DOWN);
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.I1: Password"));
    // Its editor masks the text too.
    Walk(panel(), {{{}, L"M1.I1: Password", L"********"}, {{SET}, L"Password", L"******"}, {{CANCEL}, nullptr, nullptr}});
    // CANCEL leaves the editor without saving, so the password is unchanged. The editor's mask has
    // one star per character of "secret".
    EXPECT_EQ(CString(L"secret"), CString(in.m_Password.AsCString()));

    // The ports: this station, TCP/IP and the station protocol's ports.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.I1: DevicePort"));  // round the end
    Walk(panel(), {{{SET}, L"DevicePort", L"TCP/IP"}});
    const TSelectionInfo& ports = *in.m_DevicePort.GetSelectionInfo();
    // The three choices are None, TCP/IP and the one RADIO port.
    ASSERT_EQ(3, ports.GetCount());
    EXPECT_GE(ports.FindIndex(L"None"), 0);
    EXPECT_EQ(1, std::count_if(ports.begin(), ports.end(), [](const CString& s) { return s.Find(L"RADIO") == 0; }));
    // LEFT from TCP/IP reaches None, which is at index 0.
    panel().Press(LEFT);
    ASSERT_EQ(CString(L"None"), CString(ports.GetAt(0)));
    Walk(panel(), {{{SET}, L"M1.I1: DevicePort", L"None"}});
    Close();
    // With DevicePort set to None, the IP settings hide, leaving TagName, PathURL and DevicePort
    // before Mux.
    Open(in, L"M1.I1: TagName");
    rest = Rest();
    rest.resize(4);
    EXPECT_EQ((Names{p + L"TagName", p + L"PathURL", p + L"DevicePort", p + L"Mux"}), rest);
    Close();

    // The tags of this station, but the measurement's own.
    Open(in, L"M1.I1: TagName");
    Walk(panel(), {{{SET}, L"TagName", nullptr}});
    // The tag choices are one static list on TInputMenu, holding output names of the other
    // measurements: Level from M2 is in it, while the input's own Stage is not.
    const TSelectionInfo& tags = TInputMenu::m_siDCTagList;
    EXPECT_EQ(&tags, in.m_TagName.GetSelectionInfo());
    EXPECT_GE(tags.FindIndex(L"Level"), 0);
    EXPECT_LT(tags.FindIndex(L"Stage"), 0);
    panel().Press(CANCEL);

    // A masked password shows nothing while it is empty.
    in.m_Password = L"";
    in.m_DevicePort = L"TCP/IP";
    Close();
    Open(in, L"M1.I1: Password");
    Walk(panel(), {{{}, L"M1.I1: Password", L""}});
    Close();
}

// Changing QuadSEUnits on the Average measurement's input switches its first output's units
// between m and ft. The VectorAverage input, checked later, leaves its output's units at m.
TEST_F(InputMenus, QuadSEUnitsTurnTheFirstOutputsUnits) {
    TInput& in = Input(L"QuadSE", L"Average");
    TInput& wind = Input(L"QuadSE", L"VectorAverage");
    for (TInput* i : {&in, &wind}) {
        i->m_QuadSEUnits = L"Meters";
        i->m_pMeasurement->m_Outputs.front()->m_Units = L"m";
    }
    TProperty& units = in.m_pMeasurement->m_Outputs.front()->m_Units;
    Open(in, L"M1.I1: QuadSEUnits");
    Walk(panel(), {{{SET}, L"QuadSEUnits", L"Meters"},
                   {{LEFT, SET}, L"M1.I1: QuadSEUnits", L"Feet"}});
    EXPECT_EQ(CString(L"ft"), CString(units.AsCString()));
    Walk(panel(), {{{SET, UP, SET}, L"M1.I1: QuadSEUnits", L"Meters"}});
    EXPECT_EQ(CString(L"m"), CString(units.AsCString()));
    Close();

    // Only measurements of lengths take them.
    Open(wind, L"M2.I1: QuadSEUnits");
    Walk(panel(), {{{SET, LEFT, SET}, L"M2.I1: QuadSEUnits", L"Feet"}});
    EXPECT_EQ(CString(L"m"), CString(wind.m_pMeasurement->m_Outputs.front()->m_Units.AsCString()));
    Close();
}

// A measurement outside the station, given index 0, is named M1. With nothing to refer to, the
// reference stays None, m_Measurement becomes 0 and the earlier m_Output of 3 becomes 1.
TEST_F(InputMenus, TheReferenceOnAStationWithoutMeasurements) {
    TMeasurement lone(L"Instantaneous");
    lone.m_nIndex = 0;
    TInput& in = *lone.m_Inputs.front();
    in.SetType(CString(L"Reference"));
    in.m_Output = 3;
    Open(in, L"M1.I1: Reference");
    Walk(panel(), {{{}, L"M1.I1: Reference", L"None"},
                   {{SET}, L"Measurement", L"None"},
                   {{UP}, L"Measurement", L"None"},
                   {{SET}, L"M1.I1: Reference", L"None"}});
    EXPECT_EQ(0, in.m_Measurement.AsInteger());
    EXPECT_EQ(1, in.m_Output.AsInteger());
    Close();
}

// M1 has one output, so choosing M1 sets Output 1 without a question. M2 has more than one, so an
// Output question follows.
TEST_F(InputMenus, TheReferenceChoosesAMeasurementThenAnOutput) {
    Add(L"Instantaneous").m_Outputs.front()->SetName(L"Stage");
    Add(L"Average");
    TInput& in = Input(L"Reference");
    Open(in, L"M3.I1: Reference");
    Walk(panel(), {{{}, L"M3.I1: Reference", L"None"},
                   {{SET}, L"Measurement", L"M1: *"},
                   // One output: no question.
                   {{SET}, L"M3.I1: Reference", L"M1.O1: Stage"}});
    EXPECT_EQ(1, in.m_Measurement.AsInteger());
    EXPECT_EQ(1, in.m_Output.AsInteger());
    Walk(panel(), {{{SET, UP}, L"Measurement", L"M2: *"},
                   {{SET}, L"Output", nullptr},
                   {{LEFT, UP, UP}, L"Output", L"M2.O2*"},
                   {{SET}, L"M3.I1: Reference", L"M2.O2*"}});
    EXPECT_EQ(2, in.m_Measurement.AsInteger());
    EXPECT_EQ(2, in.m_Output.AsInteger());

    // Left without a choice, the reference stays.
    Walk(panel(), {{{SET, CANCEL}, L"M3.I1: Reference", L"M2.O2*"}});
    EXPECT_EQ(2, in.m_Measurement.AsInteger());
    EXPECT_EQ(2, in.m_Output.AsInteger());
    Close();
}

// With recording running and the input's execute lock held by the test, saving an edit shows
// "Updating..." and then, after 1000 ms, offers to stop recording. CANCEL keeps the value 60,
// leaves the setup lock free and keeps recording running.
TEST_F(InputMenus, EditsOfAnInputBeingReadAskToStopRecording) {
    TInput& in = Input(L"Voltage");
    StartRecording();
    ASSERT_TRUE(in.LockExecute(0));  // a reading in progress, as the edit sees it
    Open(in, L"M1.I1: FilterNotch");
    Walk(panel(), {{{SET}, L"FilterNotch", L"60"},
                   {{LEFT}, L"FilterNotch", L"50"},
                   {{SET}, L"Updating...", L""},
                   {{menuwalk::Wait(1000)}, L"Stop recording?", nullptr},
                   {{CANCEL}, L"M1.I1: FilterNotch", L"60"}});
    EXPECT_EQ(60, in.m_FilterNotch.AsInteger());
    EXPECT_TRUE(SetupLockFree());
    Close();

    // The type too.
    Open(in);
    Walk(panel(), {{{SET, DOWN}, L"InputType", nullptr},
                   {{SET}, L"Updating...", L""},
                   {{menuwalk::Wait(1000)}, L"Stop recording?", nullptr},
                   {{CANCEL}, L"M1.I1: InputType", L"Voltage"}});
    EXPECT_EQ(CString(L"Voltage"), CString(in.m_InputType.AsCString()));
    EXPECT_TRUE(SetupLockFree());
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());
    Close();
    // Releases the execute lock the test thread took at the start of the test.
    in.UnlockExecute();
}

}  // namespace
