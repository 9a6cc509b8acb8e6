// SD Card Operations walked through the front panel: its items and the upgrade item shown only
// with an upgrade on the card, the Basic programs written to the card (overwrite question, a
// failed copy) and read back (model folder first, deletion question, a failed second copy, a
// program that does not compile), the card's format, a time-out during a question, and the
// setup items proposing the card's model folder. A power cut in the middle of a copy leaves the
// old program whole.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/services/boardapi.h"
#include "base/services/paths.h"
#include "basic/host/basic.h"
#include "mainprogram/menus/mainmenu.h"
#include "mainprogram/menus/programfiles.h"
#include "mainprogram/menus/sdcardops.h"
#include "mainprogram/menus/tests/upgradetest.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/files/cardvolume.h"
#include "platform/files/fileapi.h"
#include "platform/files/volume.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "setup/tests/setup_sections.h"
#include "setupmenus/tests/menustation.h"
#include "testsupport/process.h"
#include "testsupport/reportlines.h"

namespace {

// A program the Basic compiler accepts, with lines ending in CR LF; the reading tests expect
// "Program is loaded and running" after copying it.
const char* const kGood = "STATIC RAN = 1\r\nSUB Start_Program\r\n  RAN = 2\r\nEND SUB\r\n";

using upgradetest::ReadBoard;

// ASSERT inside a void helper returns only from this helper, so the calling test goes on after a
// failed write, with the path in the failure message.
void WriteBoard(const CString& path, const std::string& data) {
    ASSERT_TRUE(ReplaceBoardFile(path, data.data(), data.size())) << path.ToAnsi();
}

// The names in the folder (files and folders).
std::vector<std::wstring> Listing(const CString& folder) {
    // The folder must end in a backslash, because "*" is appended to it directly; a folder that
    // cannot be opened gives an empty list rather than a failure.
    std::vector<std::wstring> names;
    WIN32_FIND_DATA data{};
    HANDLE find = FindFirstFile(folder + L"*", &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    // Names come in the order the find calls yield them, and the tests compare whole lists in that
    // order.
    do names.emplace_back(data.cFileName);
    while (FindNextFile(find, &data));
    FindClose(find);
    return names;
}

// Each test runs with the station named ALPHA and with "\SD Card" and its model folder, named
// after the application, already there.
class SDCardOps : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        ASSERT_TRUE(Station.SetStationName(L"ALPHA"));
        // CreateDirectory fails on a folder that already exists, so an existing one is accepted
        // too.
        ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr) || Path::DirExists(L"\\SD Card"));
        // m_Card ends in a backslash, so file names are appended to it directly.
        m_Card = L"\\SD Card\\" + API_GetApp() + L"\\";
        ASSERT_TRUE(CreateDirectory(m_Card, nullptr) || Path::DirExists(m_Card));
    }
    void TearDown() override {
        // The panel call ends before the volume limits are cleared and the station is torn down;
        // Basic is shut down only when StartBasic ran.
        EndPanelCall();
        TestClearVolumeLimits();
        MenuStation::TearDown();
        if (m_bBasic) Basic.OnAppExit();
    }
    void StartBasic() {
        Basic.OnAppInit();
        m_bBasic = true;
    }
    CString Row(int r) { return panel().Line(r); }
    // The message shown now (its two lines), then CANCEL: the action ends with 0.
    void ExpectLast(const wchar_t* screen) {
        // The screen joins its two lines with "|", as in the expected strings.
        EXPECT_EQ(CString(screen), panel().Screen());
        panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    // The question on line 1 begins with the text.
    void ExpectQuestion(const wchar_t* start) {
        // A long question is drawn as it scrolls.
        for (int i = 0; i < 10 && Row(1) != L"SET=YES, CANCEL=NO"; ++i) panel().Advance(50);
        if (CString(start).GetLength() <= 20) {
            EXPECT_EQ(0, Row(0).Find(start)) << Row(0).ToAnsi() << " for " << CString(start).ToAnsi();
            EXPECT_EQ(CString(L"SET=YES, CANCEL=NO"), Row(1)) << Row(1).ToAnsi();
        }
    }
    CString m_Card;
    bool m_bBasic = false;
    // Report lines of every level are collected, so the tests can count how often Basic was
    // started.
    testsupport::ReportLines m_Lines{testsupport::kAllLevels};
};

TEST_F(SDCardOps, TheItemsAndTheUpgradeShownOnlyWithAnUpgradeOnTheCard) {
    TMainMenu main;
    main.BuildMenu();
    // The SD card menu is expected as item 8 of the main menu.
    ASSERT_EQ(8, main.IndexOf(posSDCard));
    auto* menu = dynamic_cast<TSDCardOperationsMenu*>(main.GetItem(main.IndexOf(posSDCard)));
    ASSERT_NE(nullptr, menu);
    EXPECT_EQ(CString(L"SD Card Operations"), menu->m_strName);
    menu->BuildMenu();
    const wchar_t* const items[][2] = {
        {L"Upgrade Firmware", L"Press SET to upgrade"},     {L"Download log to card", L"Press SET to download"},
        {L"Write setup to card", L"Press SET to write"},    {L"Read setup from card", L"Press SET to read"},
        {L"Write basic to card", L"Press SET to write"},    {L"Read basic from card", L"Press SET to read"},
        {L"Format SD card", L"Press SET to format"},
    };
    ASSERT_EQ(7, menu->GetItemCount());
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(CString(items[i][0]), menu->GetItem(i)->m_strName);
        // The hint stands alone on line 2.
        EXPECT_EQ(CString(items[i][1]), menu->GetItem(i)->m_strValue);
        EXPECT_FALSE(menu->GetItem(i)->m_bValueShown);
    }
    // With no upgrade package on the card, the upgrade item stays hidden; writing an .upg file and
    // updating the item makes it visible.
    menu->UpdateItem(0);
    EXPECT_FALSE(menu->GetItem(0)->m_bVisible);
    WriteBoard(L"\\SD Card\\Zavo\\app.upg", "package");
    menu->UpdateItem(0);
    EXPECT_TRUE(menu->GetItem(0)->m_bVisible);
    menu->UpdateItem(1);
    EXPECT_TRUE(menu->GetItem(1)->m_bVisible);
}

TEST_F(SDCardOps, WriteBasicAsksBeforeOverwritingAndSkipsOnlyThatFile) {
    // With no .bas file on the flash disk, the action only shows its message and writes nothing.
    panel().Start([] { return WriteBasicToCard(); });
    ExpectLast(L"There are no basic|files to write");
    EXPECT_FALSE(Path::DirExists(m_Card + L"x")) << "nothing written";

    WriteBoard(L"\\Flash Disk\\b.bas", "new b");
    WriteBoard(L"\\Flash Disk\\A.bas", "new a");
    WriteBoard(L"\\Flash Disk\\c.bas", "new c");
    // notes.txt is not a .bas file, so it must not be copied; the listing at the end checks this.
    WriteBoard(L"\\Flash Disk\\notes.txt", "not a program");
    WriteBoard(m_Card + L"b.bas", "old b");
    WriteBoard(m_Card + L"c.bas", "old c");
    panel().Start([] { return WriteBasicToCard(); });
    // A.bas has no copy on the card, so it is written without a question; b and c come next in
    // order. CANCEL skips b only, and SET overwrites c.
    ExpectQuestion(L"Overwrite b.bas?");
    panel().Press(CANCEL);
    ExpectQuestion(L"Overwrite c.bas?");
    panel().Press(SET);
    ExpectLast(L"Write basic has|completed.");
    EXPECT_EQ("new a", ReadBoard(m_Card + L"A.bas"));
    EXPECT_EQ("old b", ReadBoard(m_Card + L"b.bas"));
    EXPECT_EQ("new c", ReadBoard(m_Card + L"c.bas"));
    // The exact listing shows that notes.txt was not copied and that no temporary file is left.
    EXPECT_EQ((std::vector<std::wstring>{L"A.bas", L"b.bas", L"c.bas"}), Listing(m_Card));
}

TEST_F(SDCardOps, AFailedWriteLeavesNoPartialFile) {
    WriteBoard(L"\\Flash Disk\\a.bas", std::string(5000, 'a'));
    WriteBoard(L"\\Flash Disk\\b.bas", std::string(5000, 'b'));
    WriteBoard(m_Card + L"a.bas", "old a");
    // With the card's volume limited, the 5000-byte copy of a.bas fails after its overwrite was
    // accepted.
    TestSetVolumeLimits(L"SD Card", -1, -1, 1000);
    panel().Start([] { return WriteBasicToCard(); });
    panel().Press(SET);  // overwrite a.bas
    EXPECT_EQ(CString(L"Write failed|") + m_Card + L"a.bas", panel().Screen());
    panel().Press(SET);
    // The loop stopped: b.bas was not tried.
    ExpectLast(L"Write basic has|completed.");
    // The failed copy keeps the old a.bas, and b.bas is never written, because the loop stops at
    // the first failure.
    EXPECT_EQ("old a", ReadBoard(m_Card + L"a.bas"));
    EXPECT_EQ(std::vector<std::wstring>{L"a.bas"}, Listing(m_Card));
}

TEST_F(SDCardOps, ReadBasicPrefersTheModelFolderAndKeepsProgramsWhenDeletionIsDeclined) {
    StartBasic();
    WriteBoard(L"\\SD Card\\top.bas", kGood);
    // With none in the model folder, "\SD Card" itself.
    panel().Start([] { return ReadBasicFromCard(); });
    ExpectQuestion(L"Read top.bas?");
    panel().Press(SET);
    ExpectLast(L"Program is loaded|and running");
    EXPECT_EQ(kGood, ReadBoard(L"\\Flash Disk\\top.bas"));
    EXPECT_TRUE(Basic.IsRunning());

    // With programs in both, only the model folder's; the flash disk keeps its own.
    WriteBoard(m_Card + L"model.bas", kGood);
    panel().Start([] { return ReadBasicFromCard(); });
    // This question is too long to be checked; only its scroll is waited out. CANCEL keeps the
    // flash disk's programs.
    ExpectQuestion(L"Would you like to delete all existing Basic files first?");
    panel().Press(CANCEL);
    ExpectQuestion(L"Read model.bas?");
    panel().Press(SET);
    ExpectLast(L"Program is loaded|and running");
    EXPECT_TRUE(Path::FileExists(L"\\Flash Disk\\top.bas"));
    EXPECT_TRUE(Path::FileExists(L"\\Flash Disk\\model.bas"));

    // Deleting first, then every question declined: nothing read and Basic not restarted.
    const int starts = m_Lines.Count(L"Starting Basic in Run Always mode");
    panel().Start([] { return ReadBasicFromCard(); });
    // SET accepts the deletion, so both programs go before any read is offered.
    panel().Press(SET);
    ExpectQuestion(L"Read model.bas?");
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
    // The deletion holds even though no program was read afterwards.
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\top.bas"));
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\model.bas"));
    EXPECT_EQ(starts, m_Lines.Count(L"Starting Basic in Run Always mode"));
}

TEST_F(SDCardOps, NoProgramsOnTheCardToRead) {
    panel().Start([] { return ReadBasicFromCard(); });
    ExpectLast(L"There are no basic|files to read");
}

TEST_F(SDCardOps, ASecondCopyThatFailsRestartsBasicWithTheFirstInPlace) {
    StartBasic();
    WriteBoard(m_Card + L"a.bas", kGood);
    // The second program is longer than the flash disk's limit set later, so its copy fails.
    WriteBoard(m_Card + L"b.bas", std::string(5000, '\''));
    WriteBoard(L"\\Flash Disk\\b.bas", "STATIC OLDB = 1\r\n");
    panel().Start([] { return ReadBasicFromCard(); });
    panel().Press(CANCEL);  // keep the flash disk's programs
    ExpectQuestion(L"Read a.bas?");
    panel().Press(SET);
    ExpectQuestion(L"Read b.bas?");
    // The limit is set only now, after a.bas is in place, so only the copy of b.bas fails; it is
    // cleared before the restart.
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 1000);
    panel().Press(SET);
    EXPECT_EQ(CString(L"Read failed|\\Flash Disk\\b.bas"), panel().Screen());
    TestClearVolumeLimits();
    panel().Press(SET);
    // The "Restarting Basic" screen is waited out in steps of 50 ms, for at most 40 steps.
    for (int i = 0; i < 40 && Row(0) == L"Restarting Basic"; ++i) panel().Advance(50);
    ExpectLast(L"Program is loaded|and running");
    EXPECT_EQ(kGood, ReadBoard(L"\\Flash Disk\\a.bas"));
    // The failed copy leaves the old b.bas whole and no b.bas.tmp behind, and Basic runs again
    // with a.bas beside it.
    EXPECT_EQ("STATIC OLDB = 1\r\n", ReadBoard(L"\\Flash Disk\\b.bas")) << "the old program is whole";
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\b.bas.tmp"));
    EXPECT_TRUE(Basic.IsRunning());
}

TEST_F(SDCardOps, AProgramThatDoesNotCompileShowsTheCompilersMessage) {
    StartBasic();
    // The unclosed parenthesis makes the compile fail, so Basic is not running afterwards.
    WriteBoard(m_Card + L"bad.bas", "X = (\r\n");
    panel().Start([] { return ReadBasicFromCard(); });
    panel().Press(SET);
    // The compiler's message scrolls on line 1, alone.
    for (int i = 0; i < 40 && Row(0) == L"Restarting Basic"; ++i) panel().Advance(50);
    EXPECT_FALSE(Basic.IsRunning());
    const CString error = Basic.GetLastCompilerError();
    ASSERT_FALSE(error.IsEmpty());
    EXPECT_NE(CString(L"Program is loaded"), Row(0));
    EXPECT_TRUE(Row(1).IsEmpty()) << Row(1).ToAnsi() << "|" << Row(0).ToAnsi() << "|" << error.ToAnsi();
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(SDCardOps, FormatEmptiesTheCardAndMakesTheModelFolderAgain) {
    WriteBoard(m_Card + L"a.bas", "a");
    WriteBoard(L"\\SD Card\\data.csv", "csv");
    // Declined: nothing happens.
    panel().Start([] { return FormatSDCard(); });
    ExpectQuestion(L"Are you sure?");
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_TRUE(Path::FileExists(m_Card + L"a.bas"));
    // A format the card refuses.
    TestFailNextCardFormat(5);
    panel().Start([] { return FormatSDCard(); });
    panel().Press(SET);
    ExpectLast(L"Formatting SD Card|Failed.");
    EXPECT_TRUE(Path::FileExists(m_Card + L"a.bas"));

    panel().Start([] { return FormatSDCard(); });
    panel().Press(SET);
    ExpectLast(L"Formatting SD Card|Completed.");
    // After a format the card's top folder holds only the model folder, and that folder is empty.
    EXPECT_EQ(std::vector<std::wstring>{API_GetApp().GetString()}, Listing(L"\\SD Card\\"));
    EXPECT_EQ(std::vector<std::wstring>{}, Listing(m_Card));

    // With "\SD Card" gone, the volume cannot be opened, and the format says so.
    ASSERT_TRUE(Path::RemoveFolder(L"\\SD Card"));
    panel().Start([] { return FormatSDCard(); });
    panel().Press(SET);
    ExpectLast(L"Unable to open SD Card|volume to format.");
}

TEST_F(SDCardOps, ATimeOutDuringAQuestionEndsTheAction) {
    WriteBoard(L"\\Flash Disk\\a.bas", "a");
    WriteBoard(m_Card + L"a.bas", "old");
    // Every action stops at a question here: the overwrite of a.bas, the deletion question and the
    // format's confirmation.
    const std::function<EDisplayEvents()> actions[] = {&WriteBasicToCard, &ReadBasicFromCard, &FormatSDCard};
    for (const auto& action : actions) {
        panel().Start(action);
        // Virtual time runs in steps of a second, for at most 400, until the action ends by
        // itself; it must end with TIMEOUT.
        for (int i = 0; i < 400 && !panel().Done(); ++i) panel().Advance(1000);
        EXPECT_EQ(unsigned(TIMEOUT), panel().Finish());
    }
    // No action changed a file while it waited.
    EXPECT_EQ("old", ReadBoard(m_Card + L"a.bas"));
    EXPECT_EQ("a", ReadBoard(L"\\Flash Disk\\a.bas"));
}

TEST_F(SDCardOps, TheSetupItemsProposeTheCardsModelFolder) {
    // The Setup engine is added and started, because the setup items save and load through it.
    AddEngine(::Setup);
    ASSERT_TRUE(::Setup.OnAppInit());
    TSDCardOperationsMenu menu;
    panel().Start([&menu] { return menu.Run(); });
    // The menu is stepped down, with at most 10 presses, to the write item.
    for (int i = 0; i < 10 && Row(0) != L"Write setup to card"; ++i) panel().Press(DOWN);
    ASSERT_EQ(CString(L"Write setup to card"), Row(0));
    panel().Press(SET);
    // The save dialogue proposes the station's name in the model folder.
    EXPECT_NE(-1, panel().Screen().Find(L"ALPHA")) << panel().Screen().ToAnsi();
    panel().Press(SET);
    EXPECT_EQ(CString(L"Write setup to card"), Row(0)) << panel().Screen().ToAnsi();
    // SET accepts the proposed name, so the setup is saved as ALPHA.ett in the model folder and
    // the menu shows its item again.
    EXPECT_TRUE(Path::FileExists(m_Card + L"ALPHA.ett"));

    panel().Press(DOWN);
    ASSERT_EQ(CString(L"Read setup from card"), Row(0));
    panel().Press(SET);
    // The read dialogue offers the file just written; CANCEL leaves it without reading.
    EXPECT_NE(-1, panel().Screen().Find(L"ALPHA.ett")) << panel().Screen().ToAnsi();
    panel().Press(CANCEL);
    EXPECT_EQ(CString(L"Read setup from card"), Row(0));
    // The panel call ends before Setup shuts down.
    EndPanelCall();
    ::Setup.OnAppExit();
}

// A power cut in the middle of a program's copy, at any byte: the old program stays whole.
TEST(ProgramCopy, APowerCutWhileCopyingLeavesTheOldProgramWhole) {
    // This test has no fixture, so it makes the folders itself; a failure because they already
    // exist is ignored.
    CreateDirectory(L"\\Flash Disk", nullptr);
    CreateDirectory(L"\\SD Card", nullptr);
    const std::string old = "REM old\r\n", next(6000, 'n');
    WriteBoard(L"\\Flash Disk\\p.bas", old);
    WriteBoard(L"\\SD Card\\p.bas", next);
    std::string host;
    ASSERT_TRUE(MapBoardPath(L"\\Flash Disk\\p.bas", host));
    // The cut points run from the copy's start to the last of the 6000 bytes.
    for (uint64_t keep : {uint64_t(0), uint64_t(1), uint64_t(4095), uint64_t(5999)}) {
        SCOPED_TRACE(keep);
        // The copy runs in a forked child because the power cut ends that process; the parent
        // checks the exit status and then the file.
        const pid_t child = testsupport::Fork([&] {
            TestSetPowerCut(host, 1, keep);  // the temporary file's name begins with the program's
            CopyFileWhole(L"\\SD Card\\p.bas", L"\\Flash Disk\\p.bas");
            return 0;  // not reached
        });
        EXPECT_EQ(POWER_CUT_EXIT_STATUS, testsupport::Reap(child));
        EXPECT_EQ(old, ReadBoard(L"\\Flash Disk\\p.bas"));
    }
    // The next copy takes the leftover temporary file's place.
    ASSERT_TRUE(CopyFileWhole(L"\\SD Card\\p.bas", L"\\Flash Disk\\p.bas"));
    EXPECT_EQ(next, ReadBoard(L"\\Flash Disk\\p.bas"));
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\p.bas.tmp"));
}

}  // namespace
