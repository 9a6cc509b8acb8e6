// The edits of a measurement's settings: the checking editors of the schedule times, the
// logging intervals an interval leaves behind, Enable and the inputs' I/O, the type change and
// the references it repairs, the SendTime device ports, and the locks: a busy setup refuses the
// edit, and no edit keeps a lock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/outputs/output.h"
#include "setup/selection.h"
#include "setupmenus/tests/measurementmenutest.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using measurementmenutest::TTestMeasurementMenu;
using menuwalk::Key;
using menuwalk::Wait;
using menuwalk::Walk;

namespace {

// The keys that choose a value from a time's list (the property's own): the top of the list, UP
// to the value, SET.
std::vector<Key> Choose(const TSelectionInfo& list, const wchar_t* value) {
    // Start at the list's top with LEFT, so the count of UP presses is measured from the first
    // entry wherever the editor opened; if the value is not in the list, the failed expectation is
    // reported and the loop adds no UP, so the keys pick the top entry.
    std::vector<Key> keys{LEFT};
    const int index = list.FindIndex(value);
    EXPECT_GE(index, 0) << CString(value).ToAnsi();
    // One UP per place in the list; a value at index 2 gives {LEFT, UP, UP, SET}.
    for (int i = 0; i < index; ++i) keys.push_back(UP);
    keys.push_back(SET);
    return keys;
}
// The UP count comes from FindIndex in the list searched here, so it only lands on the value when
// the editor on screen offers the same list in the same order.
std::vector<Key> Interval(const wchar_t* value) { return Choose(g_siIntervals, value); }
std::vector<Key> Duration(const wchar_t* value) { return Choose(g_siDurations, value); }

// Takes keys by value and appends more to that copy, so Then(kSet, Interval(L"01:00:00")) is SET
// to open the editor followed by LEFT, the UPs and SET.
std::vector<Key> Then(std::vector<Key> keys, std::vector<Key> more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}
// A step's first key when the cursor is on a property and its editor is not yet open.
const std::vector<Key> kSet{SET};

class MeasurementEdits : public menustation::MenuStation {
protected:
    // Runs the menu with the cursor on the entry whose line 1 is given.
    void Open(TTestMeasurementMenu& menu, const wchar_t* entry) {
        // The lambda holds the menu by reference, so the menu must outlive the run, which lasts
        // until Close's Finish.
        panel().Start([&menu] { return menu.Run(); });
        // A failed ASSERT here returns from Open only; the calling test carries on with the menu
        // already running.
        ASSERT_TRUE(menuwalk::DownTo(panel(), entry)) << CString(entry).ToAnsi();
    }
    void Close() {
        // CANCEL leaves the menu, and Finish is expected to report 0 for that run.
        panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    // No lock of the edit is left: another thread takes the setup's write lock and the
    // measurement's execute lock at once.
    static void ExpectNoLockHeld(TMeasurement& m, const char* after) {
        // Timeouts of 0 make a lock still held show up as a failure instead of a wait; each lock
        // is released straight away so later checks and the next test start free.
        EXPECT_TRUE(::Setup.LockWrite(0)) << after;
        ::Setup.UnlockWrite();
        EXPECT_TRUE(m.LockExecute(0)) << after;
        m.UnlockExecute();
    }
};

// Interval 00:10:00 is below the 00:15:00 sample duration and 00:00:00 is zero, so both are
// refused with a two-second message, after which the editor offers 00:15:00 and 00:00:01
// respectively.
TEST_F(MeasurementEdits, AnAverageIntervalMustCoverTheSampleDurationAndNotBe0) {
    TMeasurement& m = Add(L"Average");
    m.m_Interval = L"00:30:00";
    m.m_SampleDuration = L"00:15:00";
    m.m_SampleInterval = L"00:01:00";
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: Interval");
    Walk(panel(), {
                      {{SET}, L"Interval", L"00:30:00"},
                      {Interval(L"00:10:00"), L"Interval must be", L">= sample duration!"},
                      {{Wait(2000)}, L"Interval", L"00:15:00"},
                      {Interval(L"00:00:00"), L"Interval must", L"not be 0!"},
                      {{Wait(2000)}, L"Interval", L"00:00:01"},
                      {{CANCEL}, L"M1: Interval", L"00:30:00"},
                  });
    // The editor was cancelled after two refused values, so the setting keeps its value from
    // before.
    EXPECT_EQ(CString(L"00:30:00"), m.m_Interval.AsCString()) << "a cancelled edit changes nothing";
    // Without the SET prefix the editor would not open; with it a valid choice is applied at once
    // with no message.
    Walk(panel(), {{Then(kSet, Interval(L"01:00:00")), L"M1: Interval", L"01:00:00"}});
    EXPECT_EQ(CString(L"01:00:00"), m.m_Interval.AsCString());
    Close();
    ExpectNoLockHeld(m, "interval");
}

// An Accumulate takes an Interval of 00:00:00 without a message, but a SampleInterval of 0 is
// refused and then offered again with that same 00:00:00.
TEST_F(MeasurementEdits, AnAccumulateTakesAnyIntervalButNoSampleIntervalOf0) {
    TMeasurement& m = Add(L"Accumulate");
    m.m_Interval = L"00:15:00";
    m.m_SampleInterval = L"00:01:00";
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: Interval");
    // The editor stays open after a refusal, so the last step chooses without opening it again;
    // two DOWNs take the cursor from Interval to SampleInterval in this menu.
    Walk(panel(), {
                      {Then(kSet, Interval(L"00:00:00")), L"M1: Interval", L"00:00:00"},
                      {{DOWN, DOWN}, L"M1: SampleInterval", L"00:01:00"},
                      {Then(kSet, Interval(L"00:00:00")), L"Sample interval must", L"not be 0!"},
                      {{Wait(2000)}, L"SampleInterval", L"00:00:00"},
                      {Interval(L"00:00:30"), L"M1: SampleInterval", L"00:00:30"},
                  });
    EXPECT_EQ(CString(L"00:00:00"), m.m_Interval.AsCString());
    EXPECT_EQ(CString(L"00:00:30"), m.m_SampleInterval.AsCString());
    Close();
}

// The bounds checked here are sample interval <= sample duration <= interval: 00:30:00 over the
// 00:10:00 duration is refused and re-offered at the duration, and a duration of 00:30:00 over the
// 00:15:00 interval is re-offered at the 00:05:00 sample interval.
TEST_F(MeasurementEdits, SampleIntervalAndDurationOfAnAverage) {
    TMeasurement& m = Add(L"Average");
    m.m_Interval = L"00:15:00";
    m.m_SampleDuration = L"00:10:00";
    m.m_SampleInterval = L"00:01:00";
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: SampleInterval");
    Walk(panel(), {
                      {Then(kSet, Interval(L"00:30:00")), L"Sample interval must", L"be <= duration!"},
                      // Offered again from the duration.
                      {{Wait(2000)}, L"SampleInterval", L"00:10:00"},
                      {Interval(L"00:00:00"), L"Sample interval must", L"not be 0!"},
                      {{Wait(2000)}, L"SampleInterval", L"00:10:00"},
                      {Interval(L"00:05:00"), L"M1: SampleInterval", L"00:05:00"},
                      {{DOWN}, L"M1: SampleDuration", L"00:10:00"},
                      {Then(kSet, Duration(L"00:30:00")), L"Sample duration must", L"be <= interval!"},
                      // Offered again from the sample interval.
                      {{Wait(2000)}, L"SampleDuration", L"00:05:00"},
                      {Duration(L"00:01:00"), L"Sample duration must", L"be >= smpl interval!"},
                      {{Wait(2000)}, L"SampleDuration", L"00:05:00"},
                      {Duration(L"00:10:00"), L"M1: SampleDuration", L"00:10:00"},
                  });
    EXPECT_EQ(CString(L"00:05:00"), m.m_SampleInterval.AsCString());
    EXPECT_EQ(CString(L"00:10:00"), m.m_SampleDuration.AsCString());
    Close();
}

// Moving the interval from 00:05:00 to 00:10:00 leaves output 0's 00:05:00 logging interval off
// the new interval's multiples, so it is reset to 00:00:00 with a notice that SET dismisses.
TEST_F(MeasurementEdits, AnIntervalThatNoLongerOffersALoggingIntervalResetsIt) {
    TMeasurement& m = Add(L"Average");
    m.m_Interval = L"00:05:00";
    m.m_SampleDuration = L"00:05:00";
    m.m_SampleInterval = L"00:01:00";
    m.m_Outputs[0]->m_LoggingInterval = L"00:05:00";
    m.m_Outputs[1]->m_LoggingInterval = L"00:30:00";  // still a multiple of 00:10:00
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: Interval");
    Walk(panel(), {
                      {Then(kSet, Interval(L"00:10:00")), L"LoggingInterval", L"reset to 00:00:00"},
                      {{SET}, L"M1: Interval", L"00:10:00"},
                  });
    // Only the output whose logging interval no longer fits is reset; the other keeps 00:30:00.
    EXPECT_EQ(CString(L"00:00:00"), m.m_Outputs[0]->m_LoggingInterval.AsCString());
    EXPECT_EQ(CString(L"00:30:00"), m.m_Outputs[1]->m_LoggingInterval.AsCString());
    Close();
}

// Toggling Enable off must release the input's alarm line before the measurement is disabled, and
// toggling it on must set the line up again; the Wait gives that work time before the rows are
// checked.
TEST_F(MeasurementEdits, EnableStopsTheInputsIOBeforeAndStartsItAfter) {
    TMeasurement& m = Add(L"Instantaneous");
    m.m_Enable = false;  // no I/O while the input is set up
    TInput& in = *m.m_Inputs.front();
    in.SetType(L"BinIn");
    in.m_Module = 1;
    in.m_Channel = 3;
    in.m_UpdateOnChange = true;
    m.m_Enable = true;
    // StartIO runs on another thread through OnThread; the StopIO at the end releases the line so
    // no I/O outlives the test.
    testsupport::OnThread([&] { return in.StartIO(); });
    // The same bit is checked again after each toggle below.
    ASSERT_TRUE(Digital()->Config().alarmEnabled & 0x04);

    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: Enable");
    Walk(panel(), {{{SET, Wait(200)}, L"M1: Enable", L"No"}});
    EXPECT_FALSE(m.IsEnabled());
    EXPECT_FALSE(Digital()->Config().alarmEnabled & 0x04) << "the line was let go while still enabled";
    Walk(panel(), {{{SET, Wait(200)}, L"M1: Enable", L"Yes"}});
    EXPECT_TRUE(m.IsEnabled());
    EXPECT_TRUE(Digital()->Config().alarmEnabled & 0x04) << "the line set up once enabled";
    Close();
    ExpectNoLockHeld(m, "enable");
    testsupport::OnThread([&] { return in.StopIO(); });
}

// Basic measurement functions for the type list, and their inputs and outputs.
void BasicMeasurements(TStringArray& names) { names.push_back(L"Twin"); }
// The name is ignored: every basic type answers one input and two outputs, so "Twin" ends up with
// outputs Left and Right.
bool BasicIO(CString, TStringArray& inputs, TStringArray& outputs) {
    inputs = {L"In"};
    outputs = {L"Left", L"Right"};
    return true;
}

// The Average has eight outputs; M2.I1 refers to its output 3 and M2.I2 to output 2, so a
// two-output Twin keeps M2.I2 and sends M2.I1 to M1.O1 with a warning.
TEST_F(MeasurementEdits, ATypeChangeRepairsTheReferencesToOutputsThatWent) {
    // The hooks supply the extra "Twin" type and its I/O lists; they are cleared at the end so
    // later tests see the plain type list.
    Engine.m_lpfnGetMeasList = &BasicMeasurements;
    Engine.m_lpfnGetIOLists = &BasicIO;
    TMeasurement& m = Add(L"Average");  // eight outputs
    m.m_NumBasicOutputs = 2;
    m.m_NumBasicInputs = 1;
    TMeasurement& other = Add(L"Instantaneous");
    TInput& ref = *other.m_Inputs.front();
    ref.SetType(L"Reference");
    ref.m_Measurement = 1;
    ref.m_Output = 3;
    // A second input of M2, named M2.I2 in the warnings below.
    TInput& keep = stationlist::PlaceInput(other, L"Reference");
    keep.m_Measurement = 1;
    keep.m_Output = 2;

    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: MeasType");
    Walk(panel(), {
                      {{SET}, L"MeasType", L"Average"},
                      {{menuwalk::Text(L"T")}, L"MeasType", L"Twin"},
                      {{SET}, L"M2.I1 reference now", L"set to M1.O1"},
                      {{SET}, L"M1: MeasType", L"Twin"},
                  });
    // Twin's two outputs replace the Average's eight.
    EXPECT_EQ(2, m.GetOutputCount());
    EXPECT_EQ(1, ref.m_Output.AsInteger());
    EXPECT_EQ(2, keep.m_Output.AsInteger()) << "a reference to an output that stays is kept";
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Setting M2.I1 reference to M1.O1")) << lines.All();
    ExpectNoLockHeld(m, "type change");

    // To a type without outputs: the references go to none.
    ref.m_Output = 2;
    Walk(panel(), {
                      {{SET, menuwalk::Text(L"M")}, L"MeasType", L"MBOut"},
                      {{SET}, L"M2.I1 reference now", L"set to \"None\""},
                      {{CANCEL}, L"M1: MeasType", L"MBOut"},
                  });
    EXPECT_EQ(0, ref.m_Output.AsInteger());
    EXPECT_EQ(0, keep.m_Output.AsInteger());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Setting M2.I1 reference to None"));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Setting M2.I2 reference to None"));
    Close();
    Engine.ClearHooks();
}

// With recording running the type editor first asks to stop it; CANCEL keeps both the recording
// and the old type.
TEST_F(MeasurementEdits, ATypeChangeStopsRecordingFirst) {
    TMeasurement& m = Add(L"Instantaneous");
    StartRecording();
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: MeasType");
    Walk(panel(), {
                      {{SET}, L"Stop recording?", nullptr},
                      {{CANCEL}, L"M1: MeasType", L"Instantaneous"},
                  });
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());
    panel().Press(SET);
    panel().Press(SET);  // "Stop recording?"
    // The stop is awaited, and Advance gives the menu time to go on to the type editor, which
    // recording is never restarted after.
    WaitForState(CEngine::eStopped);
    panel().Advance(200);
    Walk(panel(), {{{}, L"MeasType", L"Instantaneous"}, {{menuwalk::Text(L"D"), SET}, L"M1: MeasType", L"DewPoint"}});
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState()) << "and leaves it stopped";
    EXPECT_EQ(eDewPoint, m.GetType());
    Close();
    ExpectNoLockHeld(m, "type change with recording");
}

// Turning an events-only Accumulate into an Average asks for an Interval and then a SampleDuration
// within it, before the type is applied.
TEST_F(MeasurementEdits, ATypeChangeAsksForTheScheduleTheNewTypeNeeds) {
    g_siDurations.AddSelection(L"00:00:01");  // offered by the duration's editor below
    TMeasurement& m = Add(L"Accumulate");
    TMeasurement& other = Add(L"Accumulate");
    for (TMeasurement* a : {&m, &other}) {
        a->m_Interval = L"00:00:00";  // events only
        a->m_SampleDuration = L"00:15:00";
        a->m_SampleInterval = L"00:00:01";
    }
    {
        TTestMeasurementMenu menu(m);
        Open(menu, L"M1: MeasType");
        Walk(panel(), {
                          // An Average needs an interval, and a duration within it.
                          {{SET, menuwalk::Text(L"A"), SET}, L"Interval", L"00:00:00"},
                          {Interval(L"00:10:00"), L"SampleDuration", L"00:00:01"},
                          {Duration(L"00:05:00"), L"M1: MeasType", L"Average"},
                      });
        EXPECT_EQ(CString(L"00:10:00"), m.m_Interval.AsCString());
        EXPECT_EQ(CString(L"00:05:00"), m.m_SampleDuration.AsCString());
        EXPECT_EQ(CString(L"00:00:01"), m.m_SampleInterval.AsCString());
        Close();
    }
    // The duration left without SET becomes the interval.
    TTestMeasurementMenu menu(other);
    Open(menu, L"M2: MeasType");
    Walk(panel(), {
                      {{SET, menuwalk::Text(L"A"), SET}, L"Interval", L"00:00:00"},
                      {Interval(L"00:10:00"), L"SampleDuration", L"00:00:01"},
                      {{CANCEL}, L"M2: MeasType", L"Average"},
                  });
    EXPECT_EQ(CString(L"00:10:00"), other.m_SampleDuration.AsCString());
    Close();
    ExpectNoLockHeld(other, "type change with its schedule");
}

// The test thread holds the execute lock, so the edit shows "Updating..." and after two seconds
// asks to stop recording; CANCEL drops the change and leaves recording running.
TEST_F(MeasurementEdits, ABusyMeasurementAsksToStopRecording) {
    TMeasurement& m = Add(L"Instantaneous");
    m.m_Interval = L"00:15:00";
    StartRecording();
    ASSERT_TRUE(m.LockExecute(0));  // a run in progress, as the edit sees it
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: Interval");
    Walk(panel(), {
                      {Then(kSet, Interval(L"00:30:00")), L"Updating...", L""},
                      {{Wait(2000)}, L"Stop recording?", nullptr},
                      {{CANCEL}, L"M1: Interval", L"00:15:00"},
                  });
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());
    // Stopped, and still busy: the change is dropped without a word.
    Walk(panel(), {{Then(kSet, Interval(L"00:30:00")), L"Updating...", L""},
                   {{Wait(2000), SET}, L"Recording stopping", L"Please wait..."}});
    WaitForState(CEngine::eStopped);
    // Past the two-second wait, so the menu is back on the entry with the old value.
    panel().Advance(2100);
    Walk(panel(), {{{}, L"M1: Interval", L"00:15:00"}});
    // Once the lock is released with recording stopped, the same keys apply the change straight
    // away.
    m.UnlockExecute();
    // Free with recording stopped: applied at once.
    Walk(panel(), {{Then(kSet, Interval(L"00:30:00")), L"M1: Interval", L"00:30:00"}});
    Close();
    ExpectNoLockHeld(m, "busy measurement");
}

// A new MeasName asks whether to rename the outputs; CANCEL keeps the custom name "Mine" while the
// measurement still takes the new name.
TEST_F(MeasurementEdits, ANewNameMayRenameTheOutputs) {
    TMeasurement& m = Add(L"DewPoint");
    m.m_Outputs[2]->SetName(L"Mine");
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: MeasName");
    Walk(panel(), {{{SET, menuwalk::Text(L"S"), SET}, L"Update output names?", nullptr},
                   {{CANCEL}, L"M1: MeasName", L"Solar"}});
    EXPECT_EQ(CString(L"Mine"), m.m_Outputs[2]->GetName());
    // The second SET answers yes, so output 2 goes back to its default name for the new
    // measurement name.
    Walk(panel(), {{{SET, menuwalk::Text(L"W"), SET, SET}, L"M1: MeasName", L"WaterLevel"}});
    EXPECT_EQ(m.GetDefaultOutputName(2), m.m_Outputs[2]->GetName());
    Close();
}

// Re-entering the same WindElevation asks nothing; a new value asks whether to reset the ET data,
// and only a yes clears the sample count, while recording keeps running either way.
TEST_F(MeasurementEdits, ASettingOfARecordingEvapotranspirationMayRestartItsSums) {
    TMeasurement& m = Add(L"Evapotranspiration");
    StartRecording();
    auto setSamples = [&](int n) {
        // The sample count is written under the measurement's time lock.
        m.m_semTimes.Lock();
        m.m_nSamples = n;
        m.m_semTimes.Unlock();
    };
    setSamples(7);
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: WindElevation");
    // The same value asks nothing.
    Walk(panel(), {{{SET, SET}, L"M1: WindElevation", nullptr}});
    EXPECT_EQ(7, m.m_nSamples);
    Walk(panel(), {
                      {{SET, menuwalk::Text(L"3"), SET}, L"Reset ET data?", nullptr},
                      {{CANCEL}, L"M1: WindElevation", nullptr},
                  });
    EXPECT_EQ(7, m.m_nSamples) << "the sums go on";
    // The value left by the cancelled step, compared with the value after the confirmed reset.
    const double kept = m.m_WindElevation.AsDouble();
    Walk(panel(), {
                      {{SET, menuwalk::Text(L"5"), SET}, L"Reset ET data?", nullptr},
                      {{SET}, L"M1: WindElevation", nullptr},
                  });
    EXPECT_EQ(0, m.m_nSamples) << "a new period";
    EXPECT_NE(kept, m.m_WindElevation.AsDouble());
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState()) << "recording runs on";
    Close();
}

// Ports 11 to 16 are added, but the list offers only the Radio, Direct, BXP and RS485 ones, named
// by protocol and port number and sorted, plus TCP/IP; the Modem port and the one without a
// protocol are left out.
TEST_F(MeasurementEdits, TheSendTimeDevicePortsAreTheStationProtocolsPorts) {
    AddPort(11, L"Radio");
    AddPort(12, L"Direct");
    AddPort(13, L"BXP");
    AddPort(14, L"RS485");
    AddPort(15, L"Modem");
    AddPort(16);
    TMeasurement& m = Add(L"SendTime");
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: DevicePort");
    Walk(panel(), {{{SET}, L"DevicePort", nullptr}});
    std::vector<std::wstring> choices;
    for (int i = 0; i < g_siDevicePort.GetCount(); ++i) choices.push_back(g_siDevicePort.GetAt(i).GetString());
    EXPECT_EQ((std::vector<std::wstring>{L"BXP13:", L"DIRECT12:", L"RADIO11:", L"RS48514:", L"TCP/IP"}), choices);
    // Chosen: TCP/IP shows the settings of a connection.
    Walk(panel(), {{{menuwalk::Text(L"T"), SET}, L"M1: DevicePort", L"TCP/IP"},
                   {{DOWN}, L"M1: IPPort", nullptr}});
    Close();
}

TEST_F(MeasurementEdits, ABusySetupRefusesTheEdit) {
    TMeasurement& m = Add(L"DewPoint");
    const CString units = m.m_TempUnits.AsCString();
    TTestMeasurementMenu menu(m);
    Open(menu, L"M1: TempUnits");
    // The test thread holds the setup's write lock, so the edit shows "Updating...", fails after
    // about a second with "Setup is locked", and SET returns with the units unchanged.
    ASSERT_TRUE(::Setup.LockWrite(0));  // held by this thread, not the menu's
    Walk(panel(), {
                      {{SET, DOWN, SET}, L"Updating...", L""},
                      {{Wait(1000)}, L"Failed to update:", L"Setup is locked"},
                      {{SET}, L"M1: TempUnits", units.GetString()},
                  });
    EXPECT_EQ(units, m.m_TempUnits.AsCString());
    ::Setup.UnlockWrite();

    // Free again: the edit changes that one setting only.
    const CString name = m.m_MeasName.AsCString(), interval = m.m_Interval.AsCString();
    // The same keys after the unlock change TempUnits and leave the name and interval as they
    // were.
    Walk(panel(), {{{SET, DOWN, SET}, L"M1: TempUnits", nullptr}});
    EXPECT_NE(units, m.m_TempUnits.AsCString());
    EXPECT_EQ(name, m.m_MeasName.AsCString());
    EXPECT_EQ(interval, m.m_Interval.AsCString());
    Close();
    ExpectNoLockHeld(m, "plain setting");
}

TEST_F(MeasurementEdits, NoEditKeepsALock) {
    TMeasurement& m = Add(L"Accumulate");
    m.m_MeasName = L"Rain";
    TTestMeasurementMenu menu(m);
    // Each edit names the check it reports, the entry it starts from and the keys pressed,
    // covering an accepted edit, a cancelled one, a reset and a type change.
    const struct {
        const char* what;
        const wchar_t* entry;
        std::vector<Key> keys;
    } edits[] = {
        {"a setting under the execute lock", L"M1: MeasName", {SET, menuwalk::Text(L"S"), SET, CANCEL}},
        {"a plain setting", L"M1: UseThreshold", {SET}},
        {"a cancelled edit", L"M1: Time", {SET, CANCEL}},
        {"the accumulation reset", L"M1: Reset accum", {SET, SET}},
        {"the type change", L"M1: MeasType", {SET, SET}},
    };
    // The same menu is opened again for each edit, and the locks are checked after each Close.
    for (const auto& e : edits) {
        Open(menu, e.entry);
        // Keys are pressed one by one without checking the rows in between; only the locks after
        // the edit matter here.
        for (const Key& k : e.keys) menuwalk::Press(panel(), k);
        Close();
        ExpectNoLockHeld(m, e.what);
    }
    // The rename made by the first edit, with the output-name question cancelled, survives all the
    // edits after it.
    EXPECT_EQ(CString(L"Solar"), m.m_MeasName.AsCString());
}

}  // namespace
