// The Logs menu: the name rules, creating a log (defaults, an existing file, too little room),
// resizing, the export switches, and deleting the right log of two with one file name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>

#include "base/services/paths.h"
#include "base/services/report.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/menus/logsmenu.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/volume.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Text;
using menuwalk::Wait;

namespace {

// Both logs have the file name data.log in different folders, so a deletion must pick the right
// descriptor and not go by the name.
constexpr const wchar_t* kFlashData = L"\\Flash Disk\\data.log";
constexpr const wchar_t* kCardData = L"\\SD Card\\data.log";

// SetUp gives every test the 262144-byte flash log, which its settings show as wrapping and not
// ignoring bad data.
class LogsWalk : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(kFlashData), 262144, true, false)));
    }
    // TearDown drops all logs and the volume limits and deletes every file a test may create, the
    // system log included, so the next test finds none of them.
    void TearDown() override {
        EndPanelCall();
        MenuStation::TearDown();
        Pentar.Empty();
        TestClearVolumeLimits();
        for (const wchar_t* f : {kFlashData, kCardData, L"\\Flash Disk\\NewLog.log", PENTAR_SYSTEM_LOG}) DeleteFile(f);
    }
    // The menu is captured by reference, so it must outlive the panel call, up to Finish.
    void Open(TLogsMenu& menu) { panel().Start([&] { return menu.OnSet(); }); }
};

}  // namespace

TEST(LogNames, TheLogExtensionRules) {
    const struct {
        const wchar_t *typed, *file;
    } table[] = {
        {L"river", L"river.log"}, {L"a.LOG", L"a.LOG"},       {L"river.Log", L"river.Log"},
        {L"river..", L"river.log"}, {L"river.log.", L"river.log"}, {L".log", L".log.log"},
        {L"x.txt", L"x.txt.log"},
    };
    for (const auto& c : table) EXPECT_EQ(CString(c.file), LogFileNameFor(c.typed)) << CString(c.typed).ToAnsi();
}

// Without an SD Card folder no location is asked: the defaults (NewLog, 262144 bytes, wrap Yes,
// ignore No) create the log on the flash disk.
TEST_F(LogsWalk, AddingWithoutACardAsksNoLocationAndRefusesAnExistingFile) {
    TLogsMenu menu;
    Open(menu);
    EXPECT_EQ((std::vector<std::wstring>{L"data.log", L"Add Log", L"Delete Log", L"End Logs"}), menuwalk::Entries(panel()));
    EXPECT_EQ(CString(L"Logs (1)"), menu.m_strName);
    menuwalk::Walk(panel(), {
        {{UP, UP}, L"Add Log", nullptr},
        {{SET}, L"Edit name:", L"NewLog*"},
        {{SET}, L"Enter size:", L"+0000262144"},
        {{SET}, L"Wrap data when full?", L"Yes"},
        {{SET}, L"Ignore bad data?", L"No"},
        {{SET}, L"NewLog.log", L"\\Flash Disk*"},
    });
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"New log created: \\Flash Disk\\NewLog.log"));
    CLogDesc* log = Pentar.GetByName(L"\\Flash Disk\\NewLog.log");
    ASSERT_NE(nullptr, log);
    EXPECT_EQ(262144, log->GetSize());
    EXPECT_TRUE(log->IsWrap());
    EXPECT_FALSE(log->IsIgnoreBadData());

    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Add Log"));
    // The same name a second time is refused with "File exists"; SET dismisses the message and
    // LEFT leaves the menu.
    menuwalk::Walk(panel(), {{{SET, SET}, L"Can't create log", L"File exists"}});
    panel().Press(SET);
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(LogsWalk, TooLittleRoomRefusesTheLog) {
    // With these limits, taking every default ends at "Insufficient space" and no log is made.
    TestSetVolumeLimits(L"Flash Disk", -1, 1000, -1);
    TLogsMenu menu;
    Open(menu);
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Add Log"));
    menuwalk::Walk(panel(), {{{SET, SET, SET, SET, SET}, L"Insufficient space", L"to create log!"}});
    EXPECT_EQ(nullptr, Pentar.GetByName(L"\\Flash Disk\\NewLog.log"));
    panel().Press({SET, LEFT});
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(LogsWalk, TheLogsSettingsAndTheirSwitches) {
    TLogsMenu menu;
    Open(menu);
    // SET on wrap or on ignore-bad-data shows only a message for 2000 ms, while turning Bad data
    // value on adds the value item with -99999 and sets the descriptor's replace flag.
    menuwalk::Walk(panel(), {
        {{}, L"data.log", L"\\Flash Disk*"},
        {{SET}, L"Log Size:", L"262144 bytes"},
        {{DOWN}, L"Wrap log when full:", L"Yes"},
        {{SET}, L"This can only be set", L"when creating a log"},
        {{Wait(2000), DOWN}, L"Ignore bad data:", L"No"},
        {{SET}, L"This can only be set", L"when creating a log"},
        {{Wait(2000), DOWN}, L"Header on export?", L"Yes"},
        {{DOWN}, L"Bad data value?", L"No"},
        {{DOWN}, L"Add note to log", L"Press SET to add"},
        {{UP, SET}, L"Bad data value?", L"Yes"},
        {{DOWN}, L"Value for bad data:", L"-99999"},
    });
    EXPECT_TRUE(Pentar.GetByName(kFlashData)->ReplaceBadVaOnExport());
    panel().Press({LEFT, LEFT});
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(LogsWalk, ResizingSmallerAsksAndNeverGoesBelow2048) {
    CLogDesc* log = Pentar.GetByName(kFlashData);
    panel().Start([&] { return ResizeLog(*log); });
    menuwalk::Walk(panel(), {{{}, L"Log size:", L"+0000262144"}});
    panel().Press({LEFT, LEFT, LEFT, LEFT, LEFT, LEFT, LEFT, LEFT, LEFT});
    panel().Type(L"0000000100");
    menuwalk::Walk(panel(), {{{}, nullptr, L"+0000000100"}, {{SET}, L"Resizing smaller may", L"cause data loss..."}});
    menuwalk::Walk(panel(), {{{Wait(3000)}, L"*ontinue with resize?", nullptr}});
    // Asking for 100 bytes gives the data-loss warning for 3000 ms and then the question; SET
    // confirms, and the size is raised to the floor of 2048.
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_EQ(2048, log->GetSize());
}

TEST_F(LogsWalk, DeletingTheCardsLogStopsRecordingAndRemovesItsOwnEntry) {
    ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr));
    ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(kCardData), 262144, true, false)));
    CLogDesc* flash = Pentar.GetByName(kFlashData);
    Add(L"Average");
    // Recording is running, so the deletion also asks whether to stop it.
    StartRecording();
    TLogsMenu menu;
    Open(menu);
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Delete Log"));
    panel().Press(SET);
    // The loop makes at most ten UPs, so a missing card entry fails the ASSERT below instead of
    // looping for ever.
    for (int i = 0; i < 10 && menuwalk::Row(panel(), 1) != std::wstring(kCardData); ++i) panel().Press(UP);
    ASSERT_EQ(std::wstring(kCardData), menuwalk::Row(panel(), 1)) << panel().Screen().ToAnsi();
    // After both questions are answered, the engine stops and the card's log and its file are
    // removed, while the flash descriptor stays the same object.
    menuwalk::Walk(panel(), {{{SET}, L"Delete log?", nullptr}, {{SET}, L"Stop recording?", nullptr}});
    panel().Press(SET);
    WaitForState(CEngine::eStopped);
    panel().Advance(100);
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Deleting log \\SD Card\\data.log"));
    EXPECT_EQ(nullptr, Pentar.GetByName(kCardData));
    EXPECT_EQ(flash, Pentar.GetByName(kFlashData));
    EXPECT_FALSE(Path::FileExists(kCardData));
    // The entry left is the flash disk's, over its live descriptor.
    int entries = 0;
    for (int i = 0; i < menu.GetItemCount(); ++i) {
        auto* entry = dynamic_cast<TLogMenu*>(menu.GetItem(i));
        if (!entry) continue;
        ++entries;
        EXPECT_EQ(flash, &entry->GetLog());
    }
    EXPECT_EQ(1, entries);
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(LogsWalk, ANoteIsAppendedToTheLog) {
    CLogDesc* log = Pentar.GetByName(kFlashData);
    panel().Start([&] { return AddLogNote(*log); });
    menuwalk::Walk(panel(), {{{}, L"Enter note:", nullptr}});
    panel().Type(L"checked");
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
    // Stamped with the station's time (2 March 2026, 10:00).
    log->AddHeaderOnExport(false);
    // The note is read back from an export written without a header line, through the host path
    // that MapBoardPath gives for the board path.
    ASSERT_TRUE(log->ExportLog(L"\\Flash Disk\\notes.csv", 0, 0xFFFFFFFFul, TTime(0), TTime(0), nullptr, nullptr));
    std::string host;
    MapBoardPath(L"\\Flash Disk\\notes.csv", host);
    std::ifstream in(host, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The note's line must carry the station's date and hour, and the note text as its own
    // comma-separated field.
    EXPECT_NE(std::string::npos, text.find("03/02/2026,10:00:")) << text;
    EXPECT_NE(std::string::npos, text.find(",checked,")) << text;
    DeleteFile(L"\\Flash Disk\\notes.csv");
}

TEST_F(LogsWalk, TheSystemLogIsDeletedWhileReportLinesAreWritten) {
    ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(PENTAR_SYSTEM_LOG), 262144, true, false)));
    // Report lines are routed through LogMessage while the reporter thread runs, and the hook is
    // removed once the thread has ended.
    Report.Hook(LogMessage, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    // A line a millisecond: a reporter flat out starves the panel under the thread checker.
    std::thread reporter([&] {
        while (!stop) {
            Report.Status(L"Level reading %d", written.load());
            ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // A failed assertion leaves the test early: the reporter still ends, so the failure is reported.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{stop, reporter};
    // Ten lines are written before the menu opens, so the log is being written to when it is
    // deleted.
    testsupport::RunUntil([&] { return written > 10; });
    TLogsMenu menu;
    Open(menu);
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Delete Log"));
    panel().Press(SET);
    for (int i = 0; i < 10 && menuwalk::Row(panel(), 1) != std::wstring(PENTAR_SYSTEM_LOG); ++i) panel().Press(UP);
    ASSERT_EQ(std::wstring(PENTAR_SYSTEM_LOG), menuwalk::Row(panel(), 1));
    // The first SET picks the system log and the second confirms its deletion.
    panel().Press({SET, SET});
    const int atDeletion = written;
    // Ten more lines after the deletion show that the reporter keeps running, and the checks below
    // show that its lines did not bring back the log or its file.
    testsupport::RunUntil([&] { return written > atDeletion + 10; });
    stop = true;
    reporter.join();
    Report.UnHook(LogMessage);
    EXPECT_EQ(nullptr, Pentar.GetByName(PENTAR_SYSTEM_LOG));
    EXPECT_FALSE(Path::FileExists(PENTAR_SYSTEM_LOG));
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}
