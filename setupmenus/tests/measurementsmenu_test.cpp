// The measurements list: its line 1, and adding, copying, moving and deleting measurements with
// the numbering and the Reference inputs kept consistent, each under the setup's write lock with
// recording stopped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/inputs/mux.h"
#include "engine/outputs/logrec.h"
#include "setup/setup.h"
#include "setupmenus/measurementsmenu.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Walk;

namespace {

// Tests the measurements list menu through MenuStation's scripted panel. TTestMeasurementsMenu
// only makes the name helpers public. The MeasurementsList fixture builds stations with Station
// and Named, points inputs at other measurements with Refer, and opens the list with the cursor on
// a chosen entry, keeping the menu in m_pMenu so it can still be read after Close. The tests
// follow the global Measurements list, its m_nIndex numbering and the Reference inputs' 1-based
// measurement numbers through delete, move and copy. They also cover name suggestions, a copy's
// own calibration and log sequence, and the waits for recording to stop and for the setup lock.
class TTestMeasurementsMenu : public TMeasurementsMenu {
public:
    using TMeasurementsMenu::IsNameUnique;
    using TMeasurementsMenu::SuggestUniqueName;
};

class MeasurementsList : public menustation::MenuStation {
protected:
    // The menu goes before the station's teardown deletes the measurements.
    void TearDown() override {
        m_pMenu.reset();
        MenuStation::TearDown();
        // idxDefaultMeasurement is static; resetting it keeps the value set by the deletion test
        // out of later tests.
        TMeasurement::idxDefaultMeasurement = 0;
    }

    TMeasurement& Named(const wchar_t* type, const wchar_t* name) {
        TMeasurement& m = Add(type);
        m.m_MeasName = name;
        return m;
    }
    // M1..Mn named A, B, C, ... each with one input.
    void Station(int n) {
        for (int i = 0; i < n; ++i) {
            // A letter and its terminator, so i = 0 gives "A" and i = 2 gives "C".
            const wchar_t name[2] = {static_cast<wchar_t>(L'A' + i), 0};
            Named(L"Instantaneous", name);
        }
    }
    // Input I1 of measurement number n (1-based) refers to measurement ref, output 1.
    static void Refer(int n, int ref) {
        TInput& in = *Measurements.at(static_cast<size_t>(n - 1))->m_Inputs.at(0);
        in.SetType(L"Reference");
        // ref is a 1-based measurement number like the names M1 to Mn, and the output is numbered
        // from 1 as well; 0 is what a cleared reference reads.
        in.m_Measurement = ref;
        in.m_Output = 1;
    }
    static int RefOf(int n) { return Measurements.at(static_cast<size_t>(n - 1))->m_Inputs.at(0)->m_Measurement.AsInteger(); }
    static std::wstring Names() {
        std::wstring out;
        // Each name is followed by a comma, so A, C and D read "A,C,D," and an empty list reads
        // "".
        for (TMeasurement* m : Measurements) out += std::wstring(m->m_MeasName.AsCString().c_str()) + L",";
        return out;
    }

    // The list runs with the cursor on the action whose line 1 is given.
    void Open(const wchar_t* entry) {
        // Each Open makes a fresh menu, owned by the fixture so it outlives the harness call.
        m_pMenu = std::make_unique<TTestMeasurementsMenu>();
        TTestMeasurementsMenu& menu = *m_pMenu;
        // The lambda captures the menu owned by m_pMenu, not a local, so it stays valid after Open
        // returns.
        panel().Start([&menu] { return menu.Run(); });
        ASSERT_TRUE(menuwalk::DownTo(panel(), entry)) << CString(entry).ToAnsi();
    }
    void Close() {
        // Up to four CANCELs back out of nested prompts until the call ends; Finish must then
        // report 0.
        for (int i = 0; i < 4 && !panel().Done(); ++i) panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }

    std::unique_ptr<TTestMeasurementsMenu> m_pMenu;
};

TEST_F(MeasurementsList, LineOneCountsTheEnabledAndTheDisabled) {
    TTestMeasurementsMenu menu;
    EXPECT_EQ(&menu, TMeasurementsMenu::GetTopMenu());
    EXPECT_EQ(CString(L"Measurements (0)"), menu.m_strName);
    Station(3);
    // The name is not live; UpdateText must run after each change for it to show the new count.
    menu.UpdateText();
    EXPECT_EQ(CString(L"Measurements (3)"), menu.m_strName);
    Measurements[1]->m_Enable = false;
    menu.UpdateText();
    EXPECT_EQ(CString(L"Measurements (2+1)"), menu.m_strName);
}

TEST_F(MeasurementsList, TheEntriesAreTheMeasurementsThenTheFourActions) {
    Station(2);
    Open(L"M1: A");
    const std::vector<std::wstring> expected = {L"M1: A",
                                                L"M2: B",
                                                L"Add Measurement",
                                                L"Delete Measurement",
                                                L"Copy Measurement",
                                                L"Move Measurement",
                                                L"End Measurements"};
    EXPECT_EQ(expected, menuwalk::Entries(panel()));
    Close();
}

// Worked examples with Stage, Stage2 and Flow12 taken: "Stage" becomes "Stage3" and "Flow12"
// becomes "Flow13". Names are compared without regard to case, yet the given case is kept, so
// "STAGE" becomes "STAGE3". Free names such as "Level" and "Stage9" come back unchanged.
TEST_F(MeasurementsList, UniqueNames) {
    Named(L"Instantaneous", L"Stage");
    Named(L"Instantaneous", L"Stage2");
    Named(L"Instantaneous", L"Flow12");
    TTestMeasurementsMenu menu;
    const struct {
        const wchar_t* from;
        const wchar_t* suggested;
    } cases[] = {{L"Stage", L"Stage3"}, {L"STAGE", L"STAGE3"}, {L"Flow12", L"Flow13"},
                 {L"flow12", L"flow13"}, {L"Level", L"Level"}, {L"Stage9", L"Stage9"}};
    for (const auto& c : cases) {
        CString name = c.from;
        menu.SuggestUniqueName(name);
        EXPECT_EQ(CString(c.suggested), name) << CString(c.from).ToAnsi();
    }
    // IsNameUnique also ignores case.
    EXPECT_FALSE(menu.IsNameUnique(L"sTaGe2"));
}

// On an empty list, each of the three actions shows "No items found", which clears itself after
// the wait and leaves the cursor on the action; nothing is added.
TEST_F(MeasurementsList, ActionsOnAnEmptyListEndAfterNoItemsFound) {
    for (const wchar_t* action : {L"Delete Measurement", L"Copy Measurement", L"Move Measurement"}) {
        Open(action);
        Walk(panel(), {{{SET}, L"No items found", L"to choose from!"},
                       {{menuwalk::Wait(5000)}, action, nullptr}});
        Close();
        EXPECT_TRUE(Measurements.empty());
    }
}

// M1 and M4 refer to M2, which is deleted, and M3 refers to M4, which moves to third place. M2's
// own input has a stored calibration, and the default index points at M2.
TEST_F(MeasurementsList, DeletingM2OfFourRewritesTheReferences) {
    Station(4);
    Refer(1, 2);
    Refer(4, 2);
    Refer(3, 4);
    TInput& gone = *Measurements[1]->m_Inputs[0];
    gone.SetType(L"Reference");
    gone.m_Measurement = 3;
    gone.m_dSlope = 2.0;
    gone.SaveCalibrationData();
    const CString calID = gone.m_CalID.AsCString();
    // The default index points at the measurement being deleted; afterwards it must read 0.
    TMeasurement::idxDefaultMeasurement = 1;
    Open(L"Delete Measurement");
    // In the selector UP steps from M1 to M2. Each reference to the deleted measurement then gets
    // its own notice, which SET confirms.
    Walk(panel(), {
                      {{SET}, L"Select measurement:", L"M1: A"},
                      {{UP}, L"Select measurement:", L"M2: B"},
                      {{SET}, L"Delete M2: B?", nullptr},
                      // The path names as they are once M2 is gone: M4 becomes M3.
                      {{SET}, L"M1.I1 reference", L"set to \"None\""},
                      {{SET}, L"M3.I1 reference", L"set to \"None\""},
                      {{SET}, L"Delete Measurement", nullptr},
                  });
    EXPECT_EQ(L"A,C,D,", Names());
    // The survivors are renumbered 0, 1, 2 to match their places.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, Measurements[static_cast<size_t>(i)]->m_nIndex);
    EXPECT_EQ(0, RefOf(1));
    // A cleared reference also loses its output number.
    EXPECT_EQ(0, Measurements[0]->m_Inputs[0]->m_Output.AsInteger());
    EXPECT_EQ(3, RefOf(2)) << "C referred to M4, now M3";
    EXPECT_EQ(0, RefOf(3));
    EXPECT_EQ(0, TMeasurement::idxDefaultMeasurement);
    // The deleted input's stored calibration went with it.
    TInput& other = *Measurements[0]->m_Inputs[0];
    other.m_CalID = calID;
    other.RestoreCalibrationData();
    EXPECT_EQ(1.0, other.m_dSlope);
    Close();
    EXPECT_EQ(CString(L"Measurements (3)"), m_pMenu->m_strName);
}

// M1 and M2 both refer to M3, which is deleted. CANCEL on the first notice ends the notices, yet
// the delete still clears both references.
TEST_F(MeasurementsList, CancelledNoticesStillClearTheReferences) {
    Station(3);
    Refer(1, 3);
    Refer(2, 3);
    Open(L"Delete Measurement");
    // SET opens the selector, where two UPs reach M3 and SET chooses it.
    Walk(panel(), {{{SET, UP, UP, SET}, L"Delete M3: C?", nullptr},
                   {{SET}, L"M1.I1 reference", L"set to \"None\""},
                   {{CANCEL}, L"Delete Measurement", nullptr}});
    EXPECT_EQ(L"A,B,", Names());
    EXPECT_EQ(0, RefOf(1));
    EXPECT_EQ(0, RefOf(2)) << "no second notice after CANCEL, but the reference is cleared";
    Close();
}

TEST_F(MeasurementsList, MovingM3UpSwapsTheReferences) {
    Station(3);
    Refer(1, 2);
    Refer(2, 3);
    Refer(3, 1);
    Open(L"Move Measurement");
    Walk(panel(), {
                      {{SET, UP, UP, SET}, L"Move M3: C?", L"UP, SET"},
                      {{UP}, L"Move M2: C?", L"UP, DOWN, SET"},
                  });
    EXPECT_EQ(L"A,C,B,", Names());
    EXPECT_EQ(3, RefOf(1)) << "A referred to B, now M3";
    EXPECT_EQ(1, RefOf(2)) << "C, now M2";
    EXPECT_EQ(2, RefOf(3)) << "B referred to C, now M2";
    Walk(panel(), {
                      {{UP}, L"Move M1: C?", L"DOWN, SET"},
                      {{UP}, L"Move M1: C?", L"DOWN, SET"},  // UP on the first is ignored
                      // The cursor follows the measurement.
                      {{SET}, L"M1: C", nullptr},
                  });
    EXPECT_EQ(L"C,A,B,", Names());
    // Renumbering follows the final order C, A, B.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i, Measurements[static_cast<size_t>(i)]->m_nIndex);
    Close();
}

// A copy goes last with the same type and a suggested unique name. An input on a mux gets a
// channel prompt proposing one past the highest in use (4 gives 5), and the original keeps its
// channel. CANCEL at the name makes no copy.
TEST_F(MeasurementsList, CopyProposesAUniqueNameAndAsksMuxChannelsOnlyForMuxedInputs) {
    TMeasurement& stage = Named(L"Instantaneous", L"Stage");
    Named(L"Instantaneous", L"Stage2");
    Open(L"Copy Measurement");
    // With Stage and Stage2 taken, the name editor proposes Stage3.
    Walk(panel(), {{{SET, SET}, L"Copy M1: Stage?", nullptr}, {{SET}, L"MeasName", L"Stage3*"}});
    // Name confirmed: no mux channel is asked for an input without a mux.
    Walk(panel(), {{{SET}, L"M3: Stage3", nullptr}});
    ASSERT_EQ(3u, Measurements.size());
    EXPECT_EQ(2, Measurements[2]->m_nIndex);
    EXPECT_EQ(CString(L"Instantaneous"), Measurements[2]->m_MeasType.AsCString());

    // With a mux: the channel after the highest in use is proposed.
    stage.m_Inputs[0]->m_Mux = L"MuxA";
    stage.m_Inputs[0]->m_MuxChannel = 4;
    stage.m_Inputs[0]->m_InputName = L"AT";
    // After a copy the cursor sits on the new measurement, so it must be moved back down to the
    // action.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Copy Measurement"));
    Walk(panel(), {{{SET, SET, SET}, L"MeasName", L"Stage4*"},
                   {{SET}, L"MuxChannel (AT)", L"+0000000005"},
                   {{SET}, L"M4: Stage4", nullptr}});
    ASSERT_EQ(4u, Measurements.size());
    EXPECT_EQ(5, Measurements[3]->m_Inputs[0]->m_MuxChannel.AsInteger());
    EXPECT_EQ(4, stage.m_Inputs[0]->m_MuxChannel.AsInteger());

    // CANCEL on the name: no copy.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Copy Measurement"));
    // CANCEL in the name editor leaves the count at four.
    Walk(panel(), {{{SET, SET, SET}, L"MeasName", nullptr}, {{CANCEL}, L"Copy Measurement", nullptr}});
    EXPECT_EQ(4u, Measurements.size());
    Close();
}

// The copy gets a CalID of its own, so saving its calibration leaves the original's stored values
// (slope 2.0, offset 0.5) as they were.
TEST_F(MeasurementsList, ACopiedInputsCalibrationIsItsOwn) {
    TMeasurement& source = Named(L"Instantaneous", L"Stage");
    TInput& original = *source.m_Inputs[0];
    original.m_dSlope = 2.0;
    original.m_dOffset = 0.5;
    original.SaveCalibrationData();
    Open(L"Copy Measurement");
    // The four SETs open the action, choose Stage, confirm and accept the suggested name Stage2.
    Walk(panel(), {{{SET, SET, SET, SET}, L"M2: Stage2", nullptr}});
    Close();
    ASSERT_EQ(2u, Measurements.size());
    TInput& copy = *Measurements[1]->m_Inputs[0];
    EXPECT_NE(original.m_CalID.AsCString(), copy.m_CalID.AsCString());
    EXPECT_EQ(2.0, copy.m_dSlope);

    // Calibrating the copy leaves what is stored for the original as it was.
    copy.m_dSlope = 3.0;
    copy.m_dOffset = -1.0;
    copy.SaveCalibrationData();
    original.m_dSlope = 1.0;
    original.m_dOffset = 0.0;
    original.RestoreCalibrationData();
    EXPECT_EQ(2.0, original.m_dSlope);
    EXPECT_EQ(0.5, original.m_dOffset);
    // Both stored calibrations are dropped at the end.
    original.RemoveCalibrationData();
    copy.RemoveCalibrationData();
}

// The output sits in record R1 at sequence 1; the copy's output is offered the sequence
// ComputeNextSequence returns for R1.
TEST_F(MeasurementsList, ACopyOfAnOutputInALogRecordGoesToTheRecordsEnd) {
    TMeasurement& source = Named(L"Instantaneous", L"Stage");
    source.m_Outputs[0]->m_RecordID = L"R1";
    source.m_Outputs[0]->m_Sequence = 1;
    // Read before the copy exists, so it is the value the copy's prompt must propose.
    const int next = LogRecs.ComputeNextSequence(L"R1");
    Open(L"Copy Measurement");
    CString expected;
    // A signed ten-digit field, so a next sequence of 2 reads "+0000000002".
    expected.Format(L"+%010d", next);
    Walk(panel(), {{{SET, SET, SET, SET}, L"Sequence", expected.c_str()}, {{SET}, L"M2: Stage2", nullptr}});
    Close();
    EXPECT_EQ(next, Measurements[1]->m_Outputs[0]->m_Sequence.AsInteger());
}

// While recording, each change first asks "Stop recording?"; declining changes nothing and
// recording runs on. With the setup's write lock taken, the move ends on a "Setup is locked"
// notice. Accepting the stop lets the delete go through once recording is off.
TEST_F(MeasurementsList, ChangesWaitForRecordingToStopAndForTheSetupLock) {
    Station(2);
    StartRecording();
    Open(L"Delete Measurement");
    // The first CANCEL below answers the stop prompt.
    Walk(panel(), {{{SET, SET}, L"Delete M1: A?", nullptr}, {{SET}, L"Stop recording?", nullptr}});
    panel().Press(CANCEL);
    EXPECT_EQ(2u, Measurements.size()) << "declined: nothing changes";
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());

    // Another thread holds the setup's write lock.
    ASSERT_TRUE(::Setup.LockWrite(0));
    // The cursor is moved back to an action after the declined delete.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Move Measurement"));
    Walk(panel(), {{{SET, SET, DOWN}, nullptr, nullptr},
                   {{menuwalk::Wait(1000)}, L"Setup is locked", L"Please try later"},
                   {{SET}, L"Move Measurement", nullptr}});
    ::Setup.UnlockWrite();
    EXPECT_EQ(L"A,B,", Names());

    // Stopped on SET: the change goes on once recording is off.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Delete Measurement"));
    // The delete of M1 is chosen again, up to the same prompt.
    Walk(panel(), {{{SET, SET, SET}, L"Stop recording?", nullptr}});
    panel().Press(SET);
    // Stopping ends asynchronously, so the test waits for eStopped, then advances the harness so
    // the menu carries out the delete, leaving only B.
    WaitForState(CEngine::eStopped);
    panel().Advance(1000);
    EXPECT_EQ(L"B,", Names());
    Close();
}

}  // namespace
