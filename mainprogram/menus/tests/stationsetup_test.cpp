// Station Setup walked through the front panel: the save requested on every exit, the offer to
// start recording again, and the four actions on the whole setup (read, write, clear, listing)
// with their default names, their questions, a busy setup lock and a failed write.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/services/boardapi.h"
#include "base/services/paths.h"
#include "platform/files/boardpath.h"
#include "mainprogram/core/setuplisting.h"
#include "mainprogram/menus/stationsetup.h"
#include "mainprogram/menus/tests/setuplockholder.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "ports/coms.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "setup/tests/setup_sections.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/vclockrun.h"

namespace {

// Gives the host file behind a station path, so the tests can read and write station files
// directly with std streams.
std::string HostFile(const CString& board) {
    std::string host;
    MapBoardPath(board.GetString(), host);
    return host;
}

// Each test starts with the station named ALPHA and the setup running with its engine section at
// defaults. The write actions take ALPHA as the default name, for example ALPHA.ett and ALPHA.txt,
// and the test bodies check against that name.
class StationSetupWalk : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        ASSERT_TRUE(Station.SetStationName(L"ALPHA"));
        // The engine section has to be added before OnAppInit. OnAppInit is what loads the setup
        // and its sections.
        AddEngine(::Setup);
        ASSERT_TRUE(::Setup.OnAppInit());
        // Resets the section's value to "default". Later checks for "default" show that an import
        // or a write did not touch the running setup.
        g_Engine.Defaults();
    }
    void TearDown() override {
        // Ends any panel action still running before the clock is moved and the station is torn
        // down.
        EndPanelCall();
        // The save that leaving asked for is made before the save thread is told to end.
        panel().Advance(6000);
        MenuStation::TearDown();
        ::Setup.OnAppExit();
        // Clears the forced read failure in case a test set it, so it does not carry over into the
        // next test.
        g_bFailRead = false;
    }
    // Reads the whole file as bytes. A missing file gives an empty string.
    static std::string Bytes(const CString& path) {
        std::ifstream in(HostFile(path), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool Exists(const CString& path) { return Path::FileExists(path); }
    // Moves down the file chooser until its entry (line 2) is the name.
    void ChooseEntry(const wchar_t* name) {
        // Stops after 40 presses, so a name that is not in the list fails the assertion below
        // instead of looping forever.
        for (int i = 0; i < 40 && menuwalk::Row(panel(), 1) != name; ++i) panel().Press(DOWN);
        ASSERT_EQ(std::wstring(name), menuwalk::Row(panel(), 1));
    }
    // A setup file that loads, with the engine section's value.
    void MakeSetupFile(const wchar_t* path, const wchar_t* value) {
        // Exports with the given value and then restores the defaults. The file then differs from
        // the running setup, so a later import shows up in m_Value.
        g_Engine.m_Value = value;
        ASSERT_TRUE(::Setup.Export(path));
        g_Engine.Defaults();
    }
};

}  // namespace

// Both ways of leaving must ask for a save, and the save lands only a few seconds later. Each pass
// deletes the setup file first, so the file appearing proves this exit's save. Worked timing: 4000
// ms after the exit the file is still absent, and at 6000 ms it exists.
TEST_F(StationSetupWalk, LeavingAlwaysRequestsASaveAlsoAfterATimeout) {
    TStationSetupMenu menu;
    const CString file = TSetup::GetFilePath();
    for (const bool timeOut : {false, true}) {
        DeleteFile(file);
        panel().Start([&] { return menu.Run(); });
        menuwalk::Walk(panel(), {{{}, L"Measurements (0)", nullptr}});
        if (timeOut) {
            // Moves up to 400 seconds of station time, one second per step, until the menu gives
            // up with TIMEOUT.
            for (int i = 0; i < 400 && !panel().Done(); ++i) panel().Advance(1000);
            EXPECT_EQ(unsigned(TIMEOUT), panel().Finish());
        } else {
            panel().Press(LEFT);
            EXPECT_EQ(0u, panel().Finish());
        }
        EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Signaling save on setup menu exit"));
        panel().Advance(4000);
        EXPECT_FALSE(Exists(file)) << timeOut;
        panel().Advance(2000);
        EXPECT_TRUE(Exists(file)) << timeOut;
    }
}

TEST_F(StationSetupWalk, ListsItsEntriesInTheirPositions) {
    TStationSetupMenu menu;
    panel().Start([&] { return menu.Run(); });
    // The Communications count is the port count plus one. The IndexOf checks below must match
    // these positions: 0, 2 and 7.
    EXPECT_EQ((std::vector<std::wstring>{L"Measurements (0)", L"Basic", L"Communications (" + std::to_wstring(Coms.GetPortCount() + 1) + L")", L"Logs (0)", L"Log Records (0)", L"SNTP (time-sync)", L"Users (0)", L"Advanced Settings", L"Read setup from file",
                                         L"Write setup to file", L"Clear setup", L"Save formatted setup",
                                         L"End Station Setup"}),
              menuwalk::Entries(panel()));
    EXPECT_EQ(0, menu.IndexOf(ssMeasurements));
    EXPECT_EQ(2, menu.IndexOf(ssCommunications));
    EXPECT_EQ(7, menu.IndexOf(ssAdvanced));
    // From the first entry, one UP wraps round; the walk expects it to land on "Save formatted
    // setup".
    panel().Press(UP);
    menuwalk::Walk(panel(), {{{}, L"Save formatted setup", L"SET to save"},
                             {{UP}, L"Clear setup", L"SET clears setup"},
                             {{UP}, L"Write setup to file", L"SET to select file"}});
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

// StopRecording stands for an edit that stopped recording. On leaving, "Start recording?" is
// offered only while a measurement is enabled. Without one the menu ends at once and recording
// stays stopped.
TEST_F(StationSetupWalk, RecordingStoppedByAnEditIsOfferedAgainOnlyWithActiveMeasurements) {
    TMeasurement& m = Add(L"Average");
    for (const bool active : {true, false}) {
        m.m_Enable = true;
        StartRecording();
        TStationSetupMenu menu;
        panel().Start([&] { return menu.Run(); });
        StopRecording();  // as an edit does
        if (!active) m.m_Enable = false;
        panel().Press(LEFT);
        if (active) {
            menuwalk::Walk(panel(), {{{}, L"Start recording?", nullptr}});
            panel().Press(SET);
            EXPECT_EQ(unsigned(0), panel().Finish());
            WaitForState(CEngine::eRunning);
            StopRecording();
        } else {
            EXPECT_EQ(0u, panel().Finish());
            EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
        }
    }
}

TEST_F(StationSetupWalk, WritesProposeTheStationNameThenNumberedNames) {
    // With the card's folder present, writes propose a folder on the card. Each write that is
    // taken makes the next proposal use the next number: ALPHA, then ALPHA-01, then ALPHA-02.
    ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr));
    for (const wchar_t* name : {L"ALPHA", L"ALPHA-01", L"ALPHA-02"}) {
        panel().Start([] { return WriteSetupToFile(); });
        menuwalk::Walk(panel(), {{{}, L"\\SD Card\\*", (std::wstring(name) + L" (new)").c_str()}});
        panel().Press(SET);
        EXPECT_EQ(0u, panel().Finish());
        EXPECT_TRUE(lines.Contains(L"selected for export"));
    }
    const CString folder = DefaultSetupFolder();
    EXPECT_EQ(CString(L"\\SD Card\\") + API_GetApp() + L"\\", folder);
    for (const wchar_t* name : {L"ALPHA.ett", L"ALPHA-01.ett", L"ALPHA-02.ett"}) EXPECT_TRUE(Exists(folder + name));

    // An existing file chosen: "Overwrite file?", and a declined overwrite leaves it.
    const std::string before = Bytes(folder + L"ALPHA.ett");
    // Changing the value means an overwrite would change the file's bytes, so the comparison below
    // can tell a declined overwrite from one that was made.
    g_Engine.m_Value = L"changed";
    panel().Start([] { return WriteSetupToFile(); });
    ChooseEntry(L"ALPHA");
    menuwalk::Walk(panel(), {{{SET}, L"Overwrite file?", nullptr}});
    panel().Press(CANCEL);
    panel().Finish();
    EXPECT_EQ(before, Bytes(folder + L"ALPHA.ett"));
}

// No card folder exists, so both the setup write and the formatted listing propose the flash disk.
// A cancelled write leaves no file.
TEST_F(StationSetupWalk, WithoutACardTheFlashDiskIsProposedAndTheListingIsWritten) {
    panel().Start([] { return WriteSetupToFile(); });
    menuwalk::Walk(panel(), {{{}, L"\\Flash Disk\\*", L"ALPHA (new)"}});
    panel().Press(CANCEL);
    panel().Finish();
    EXPECT_FALSE(Exists(L"\\Flash Disk\\ALPHA.ett"));

    // A listing written directly, as the reference: the menu's "Save formatted setup" must produce
    // the same bytes.
    ASSERT_TRUE(WriteSetupListingFile(L"\\Flash Disk\\direct.txt"));
    panel().Start([] { return SaveFormattedSetup(); });
    menuwalk::Walk(panel(), {{{}, L"\\Flash Disk\\*", L"ALPHA (new)"}});
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
    const std::string listing = Bytes(L"\\Flash Disk\\ALPHA.txt");
    EXPECT_FALSE(listing.empty());
    EXPECT_EQ(Bytes(L"\\Flash Disk\\direct.txt"), listing);
}

TEST_F(StationSetupWalk, AWriteCutShortLeavesTheOldFileWhole) {
    MakeSetupFile(L"\\Flash Disk\\ALPHA.ett", L"old");
    const std::string before = Bytes(L"\\Flash Disk\\ALPHA.ett");
    g_Engine.m_Value = L"new";
    // Makes the replace fail at its rename step. The old file must stay whole and the temporary
    // file must be gone.
    TestFailNextReplaceAt(ReplaceStep::rename);
    panel().Start([] { return WriteSetupToFile(); });
    ChooseEntry(L"ALPHA");
    // The first SET picks ALPHA and the second confirms the overwrite, which then fails.
    menuwalk::Walk(panel(), {{{SET, SET}, L"File write failed!", L"See system.log"}});
    panel().Press(SET);
    panel().Finish();
    // Turns the injected failure off so it does not reach later writes.
    TestFailNextReplaceAt(ReplaceStep::none);
    EXPECT_EQ(before, Bytes(L"\\Flash Disk\\ALPHA.ett"));
    EXPECT_FALSE(Exists(L"\\Flash Disk\\ALPHA.ett.tmp"));
}

TEST_F(StationSetupWalk, ReadingWhileRecordingStopsAndOffersARestart) {
    Add(L"Average");
    MakeSetupFile(L"\\Flash Disk\\in.ett", L"imported");
    // A file that is not a setup, used further down to check that the import refuses it.
    std::ofstream(HostFile(L"\\Flash Disk\\bad.ett"), std::ios::binary) << "not a setup";
    StartRecording();
    panel().Start([] { return ReadSetupFromFile(); });
    menuwalk::Walk(panel(), {{{}, L"Stop recording?", nullptr}});
    panel().Press(SET);
    WaitForState(CEngine::eStopped);
    // Lets the action move on from the stop to the file chooser before an entry is picked.
    panel().Advance(100);
    ChooseEntry(L"in.ett");
    menuwalk::Walk(panel(), {{{SET}, L"Restart recording?", nullptr}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(0), panel().Finish());
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());
    EXPECT_EQ(CString(L"imported"), CString(g_Engine.m_Value));

    // A file the import rejects: the message, and the running setup stays.
    StopRecording();
    panel().Start([] { return ReadSetupFromFile(); });
    ChooseEntry(L"bad.ett");
    menuwalk::Walk(panel(), {{{SET}, L"Read file failed!", L"See system.log"}});
    panel().Press(SET);
    panel().Finish();
    EXPECT_EQ(CString(L"imported"), CString(g_Engine.m_Value));
}

// Declining the stop cancels the clear: the value and the recording both stay. With recording
// already stopped, only "Are you sure?" is asked, and one SET clears.
TEST_F(StationSetupWalk, ClearSetupDeclinedAtStopRecordingLeavesTheSetup) {
    Add(L"Average");
    g_Engine.m_Value = L"kept";
    StartRecording();
    panel().Start([] { return ClearSetup(); });
    menuwalk::Walk(panel(), {{{}, L"Are you sure?", nullptr}, {{SET}, L"Stop recording?", nullptr}});
    panel().Press(CANCEL);
    panel().Finish();
    EXPECT_EQ(CString(L"kept"), CString(g_Engine.m_Value));
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());

    StopRecording();
    panel().Start([] { return ClearSetup(); });
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_EQ(CString(L"default"), CString(g_Engine.m_Value));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Setting setup to defaults"));
}

// Each whole-setup action, run while another thread holds the write lock, shows "Setup locked"
// with its own second line. The holder is scoped to one pass, so the lock is released before the
// next case.
TEST_F(StationSetupWalk, ASetupLockHeldElsewhereGivesSetupLocked) {
    struct Case {
        EDisplayEvents (*action)();
        const wchar_t* line2;
    };
    for (const Case& c : {Case{&ReadSetupFromFile, L"Please try again"}, Case{&WriteSetupToFile, L"Please try again"},
                          Case{&ClearSetup, L"Can't set defaults"}, Case{&SaveFormattedSetup, L"Can't save"}}) {
        TSetupLockHolder other;
        panel().Start([&] { return c.action(); });
        // Lets one second of station time pass before the message is checked.
        panel().Advance(1000);
        menuwalk::Walk(panel(), {{{}, L"Setup locked", c.line2}});
        panel().Press(SET);
        panel().Finish();
    }
}
