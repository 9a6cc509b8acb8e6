// The Diagnostics menu walked through the front panel: its entries, the Basic run state and the
// restart offered on leaving, clearing the calibration, the debug switch, the mux and upgrade
// entries, the exit of the program and the login asked of a user without Setup rights.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/services/paths.h"
#include "base/users/users.h"
#include "engine/tests/inputtest.h"
#include "basic/backend/runtime.h"
#include "basic/host/basic.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/apprunner.h"
#include "mainprogram/menus/diagnostics.h"
#include "mainprogram/menus/mainmenu.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "platform/files/registry.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Step;
using inputtest::CalKeyExists;
using menuwalk::Wait;

namespace {

constexpr const wchar_t* kProgram = L"\\Flash Disk\\DIAG.BAS";

// ASSERT_TRUE in a void helper returns only from this helper on failure, so the calling test
// carries on. The length comes from strlen, so no terminating null is written to the file.
void WriteProgram(const char* text) { ASSERT_TRUE(ReplaceBoardFile(kProgram, text, std::strlen(text))); }

// Each test gets a fresh TDiagnosticsMenu, built in SetUp but not run until Open, with the log
// manager's debug switch off.
class Diagnostics : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        // The debug-switch test expects the entry to show "No" first, which rests on this line.
        Pentar.DebugToSystemLog(false);
        menu = std::make_unique<TDiagnosticsMenu>();
    }
    void TearDown() override {
        // The panel's call is ended before menu.reset() destroys the menu that call may still be
        // running.
        EndPanelCall();
        MenuStation::TearDown();
        menu.reset();
        // Basic is stopped, its runtime cleared and the program deleted, so a program started in
        // one test does not carry into the next.
        Basic.StopBasic();
        TBasic::GetRuntime().Clear();
        DeleteFile(kProgram);
        Pentar.DebugToSystemLog(false);
        // Every user is removed and the session logged out, so the login test's users give no
        // other test a login prompt.
        TStringArray names;
        Users.RemoveFilter();
        Users.GetUserList(names);
        for (const CString& n : names) Users.Remove(n);
        Users.Logout();
    }

    void Open() {
        // The menu runs on the panel's call; its result is read later by panel().Finish(), which
        // the tests compare with 0, APPSHUTDOWN or TIMEOUT.
        panel().Start([this] { return menu->Run(); });
    }
    // Virtual time on until line 1 matches: a long text scrolls by a character every 50 ms.
    bool Shows(const wchar_t* line1) {
        // Checks before advancing, so text already shown returns at once with no time passing;
        // otherwise it allows up to 20000 ms in 50 ms steps, which is 401 checks.
        for (int waited = 0; waited <= 20000; waited += 50) {
            if (menuwalk::Matches(line1, menuwalk::Row(panel(), 0))) return true;
            panel().Advance(50);
        }
        ADD_FAILURE() << "line 1 " << CString(menuwalk::Row(panel(), 0)).ToAnsi();
        return false;
    }
    // Down to the entry whose line 1 matches.
    void To(const wchar_t* entry) { ASSERT_TRUE(menuwalk::DownTo(panel(), entry)) << CString(entry).ToAnsi(); }

    // Each Open in a test runs this same object again, so the menu's state carries from one run to
    // the next.
    std::unique_ptr<TDiagnosticsMenu> menu;
};

// Taken together, the cases show the rule. While stopped, no programs always gives "No programs to
// run"; otherwise a change or not ready gives Compile, and else Run. While running, a change with
// programs present gives Compile, and else Stop.
TEST(DiagnosticsBasicStatus, TextsForEveryState) {
    struct Case {
        bool running, changed, noPrograms, ready;
        const wchar_t* line1;
        const wchar_t* hint;
    };
    const Case cases[] = {
        {true, false, false, true, L"Basic Status: RUN", L"Press SET to Stop"},
        {true, true, false, true, L"Basic Status: RUN", L"Press SET to Compile"},
        {true, true, true, true, L"Basic Status: RUN", L"Press SET to Stop"},
        {false, false, true, true, L"Basic Status: STOP", L"No programs to run"},
        {false, true, true, false, L"Basic Status: STOP", L"No programs to run"},
        {false, true, false, true, L"Basic Status: STOP", L"Press SET to Compile"},
        {false, false, false, false, L"Basic Status: STOP", L"Press SET to Compile"},
        {false, false, false, true, L"Basic Status: STOP", L"Press SET to Run"},
    };
    for (const Case& c : cases) {
        // The four flags print as 0 or 1 in the order running, changed, noPrograms, ready; for
        // example, "0101" is stopped, changed, with programs, ready.
        SCOPED_TRACE(testing::Message() << c.running << c.changed << c.noPrograms << c.ready);
        const TBasicStatusTexts t = BasicStatusTexts(c.running, c.changed, c.noPrograms, c.ready);
        EXPECT_EQ(std::wstring(c.line1), t.line1);
        EXPECT_EQ(std::wstring(c.hint), t.hint);
    }
}

TEST_F(Diagnostics, TheThirteenEntriesInOrderWithTheMuxEntryOnlyWhileAMuxExists) {
    Open();
    // With no mux in muxMgr, exactly these 13 entries appear and there is no mux entry; "*" in a
    // pattern matches the varying part of an entry.
    const std::vector<std::wstring> without = menuwalk::Entries(panel());
    const std::vector<std::wstring> expected = {
        L"Communications (*)", L"Inputs*",       L"Outputs*",           L"I/O Modules*",        L"SDI Tools",
        L"System Status",  L"Selftest",       L"Basic Status: STOP", L"Clear Cal Data",      L"Debug to System Log",
        L"Upgrade Firmware", L"Exit application", L"End Diagnostics"};
    ASSERT_EQ(expected.size(), without.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(menuwalk::Matches(expected[i].c_str(), without[i])) << i << ": " << CString(without[i]).ToAnsi();

    CString name = L"MuxA";
    // The mux is added while the menu is open, so the walk below shows the entry appearing without
    // a reopen.
    muxMgr.Add(new TMux(name, 1, 2, 3));
    panel().Press(DOWN);
    To(L"Debug to System Log");
    // The mux entry sits between Debug to System Log and Upgrade Firmware. SET opens the mux
    // choice listing MuxA, and CANCEL returns to the entry.
    menuwalk::Walk(panel(), {
        {{DOWN}, L"Select mux channel", L"SET to select mux"},
        {{SET}, L"Select Mux", L"MuxA"},
        {{CANCEL}, L"Select mux channel", nullptr},
        {{DOWN}, L"Upgrade Firmware", nullptr},
    });
}

TEST_F(Diagnostics, BasicStoppedHereIsOfferedARestartOnLeaving) {
    WriteProgram("X = 1\r\n");
    // Basic is running before the menu opens, so the entry starts at RUN.
    Basic.RunBasic();
    ASSERT_TRUE(Basic.IsRunning());
    Open();
    To(L"Basic Status:*");
    menuwalk::Walk(panel(), {
        {{}, L"Basic Status: RUN", L"Press SET to Stop"},
        {{SET}, L"Basic Status: STOP", L"Press SET to Run"},
        {{CANCEL}, L"Restart Basic?", nullptr},
    });
    // Leaving has not restarted Basic: the restart question is still open.
    EXPECT_FALSE(Basic.IsRunning());
    // SET answers yes, the menu ends with 0 and Basic runs again.
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_TRUE(Basic.IsRunning());

    // Not stopped: nothing is asked.
    Open();
    // Basic was not stopped during this run, so CANCEL leaves with no question.
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_TRUE(Basic.IsRunning());

    // Stopped and every program gone: nothing is asked either.
    Open();
    To(L"Basic Status:*");
    panel().Press(SET);
    // The program is deleted after the stop. The Wait lets the entry refresh to "No programs to
    // run", and leaving then asks nothing.
    ASSERT_TRUE(DeleteFile(kProgram));
    menuwalk::Walk(panel(), {{{Wait(1000)}, L"Basic Status: STOP", L"No programs to run"}});
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Diagnostics, AProgramThatDoesNotCompileShowsTheCompilersMessage) {
    // The missing closing parenthesis makes the compile fail.
    WriteProgram("X = (1 + 2\r\n");
    Open();
    To(L"Basic Status:*");
    menuwalk::Walk(panel(), {
        {{}, L"Basic Status: STOP", L"Press SET to Compile"},
    });
    panel().Press(SET);
    // The message is longer than the line, so Shows lets virtual time run while it scrolls.
    EXPECT_TRUE(Shows(L"*Expected \")\" after*"));
    // SET dismisses the message; the entry still offers to compile and Basic stays stopped.
    menuwalk::Walk(panel(), {{{SET}, L"Basic Status: STOP", L"Press SET to Compile"}});
    EXPECT_FALSE(Basic.IsRunning());

    // Mended, SET compiles and runs it.
    WriteProgram("X = (1 + 2)\r\n");
    menuwalk::Walk(panel(), {{{SET}, L"Basic Status: RUN", L"Press SET to Stop"}});
    EXPECT_TRUE(Basic.IsRunning());
}

TEST_F(Diagnostics, ClearCalDataResetsEveryInputAndDeletesUnusedEntriesOrLeavesOnCancel) {
    // Each of the two inputs saves slope 2.5 and offset -1.0, which puts a calibration key in
    // place for each.
    TMeasurement& m1 = Add(L"Instantaneous");
    TMeasurement& m2 = Add(L"Average");
    for (TMeasurement* m : {&m1, &m2}) {
        TInput& in = *m->m_Inputs.at(0);
        in.m_dSlope = 2.5;
        in.m_dOffset = -1.0;
        in.SaveCalibrationData();
        ASSERT_TRUE(CalKeyExists(in.m_CalID.AsCString()));
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    // This calibration key belongs to no input; the confirmed clear must delete it as well.
    ASSERT_EQ(0, RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"System\\Brenik\\Calibration\\Orphan", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &key, &disposition));
    RegCloseKey(key);

    Open();
    To(L"Clear Cal Data");
    menuwalk::Walk(panel(), {
        {{}, L"Clear Cal Data", L"Press SET to clear"},
        {{SET}, L"Are you sure?", nullptr},
    });
    // CANCEL at "Are you sure?" leaves the whole menu, and nothing is cleared: the slope is still
    // 2.5 and the orphan key remains.
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());  // CANCEL leaves the Diagnostics menu
    EXPECT_EQ(2.5, m1.m_Inputs[0]->m_dSlope);
    EXPECT_TRUE(CalKeyExists(L"Orphan"));

    Open();
    To(L"Clear Cal Data");
    // The first SET asks the question and the second confirms, returning to the entry.
    menuwalk::Walk(panel(), {{{SET, SET}, L"Clear Cal Data", nullptr}});
    for (TMeasurement* m : {&m1, &m2}) {
        const TInput& in = *m->m_Inputs[0];
        // After the clear, each input is back to slope 1 and offset 0 with its key gone.
        EXPECT_EQ(1.0, in.m_dSlope);
        EXPECT_EQ(0.0, in.m_dOffset);
        EXPECT_FALSE(CalKeyExists(in.m_CalID.AsCString()));
    }
    EXPECT_FALSE(CalKeyExists(L"Orphan"));
}

TEST_F(Diagnostics, TheDebugSwitchIsSetHereAndFollowsAChangeMadeElsewhere) {
    Open();
    To(L"Debug to System Log");
    menuwalk::Walk(panel(), {{{}, L"Debug to System Log", L"No"}});
    // The switch is changed outside the menu; UP then DOWN leaves the entry and comes back, which
    // redraws it as Yes.
    Pentar.DebugToSystemLog(true);
    menuwalk::Walk(panel(), {
        {{UP, DOWN}, L"Debug to System Log", L"Yes"},
        // Edited here (SET toggles a yes-or-no setting): the log manager's switch changes.
        {{SET}, L"Debug to System Log", L"No"},
    });
    EXPECT_FALSE(Pentar.DebugToSystemLog());
    // A second SET toggles the switch back on.
    menuwalk::Walk(panel(), {{{SET}, L"Debug to System Log", L"Yes"}});
    EXPECT_TRUE(Pentar.DebugToSystemLog());
}

TEST_F(Diagnostics, UpgradeFirmwareOffersTheUpgradeOnlyWithUpgradeFiles) {
    Open();
    To(L"Upgrade Firmware");
    // With no upgrade file, the hint asks for a card and SET changes nothing.
    menuwalk::Walk(panel(), {
        {{}, L"Upgrade Firmware", L"Insert SD Card w/upg"},
        {{SET}, L"Upgrade Firmware", L"Insert SD Card w/upg"},  // nothing to do
    });
    // Each folder is created or accepted if it already exists.
    for (const wchar_t* folder : {L"\\SD Card", L"\\SD Card\\Zavo"})
        ASSERT_TRUE(CreateDirectory(folder, nullptr) || Path::DirExists(folder));
    ASSERT_TRUE(ReplaceBoardFile(L"\\SD Card\\Zavo\\app.upg", "x", 1));
    // The Wait gives the entry time to notice the new file.
    menuwalk::Walk(panel(), {
        {{Wait(1000)}, L"Upgrade Firmware", L"Press SET to Upgrade"},
    });
    panel().Press(SET);
    // The question names the file and scrolls; CANCEL returns to the entry without upgrading.
    EXPECT_TRUE(Shows(L"*Zavo\\app.upg?*"));
    menuwalk::Walk(panel(), {{{CANCEL}, L"Upgrade Firmware", nullptr}});
}

TEST_F(Diagnostics, ExitApplicationAnsweredCancelStaysAndSetEndsTheMenusWith512) {
    Open();
    To(L"Exit application");
    // SET first shows a warning for 2 s, then asks. CANCEL keeps the menu, and SET brings the
    // question back.
    menuwalk::Walk(panel(), {
        {{}, L"Exit application", L"Press SET to exit"},
        {{SET}, L"This will stop all", L"processing!"},
        {{Wait(2000)}, L"Continue with exit?", nullptr},
        {{CANCEL}, L"Exit application", nullptr},
        {{SET, Wait(2000)}, L"Continue with exit?", nullptr},
    });
    panel().Press(SET);
    // The confirmed exit ends the menu with APPSHUTDOWN instead of 0.
    EXPECT_EQ(unsigned(APPSHUTDOWN), panel().Finish());

    // A time-out of the question closes the menus as any time-out does.
    Open();
    To(L"Exit application");
    menuwalk::Walk(panel(), {{{SET, Wait(2000)}, L"Continue with exit?", nullptr}});
    // Waiting out the panel's time-out unanswered ends the menu with TIMEOUT.
    panel().Advance(dorsel.GetTimeout());
    EXPECT_EQ(unsigned(TIMEOUT), panel().Finish(0));
}

TEST_F(Diagnostics, ExitApplicationEndsTheMainLoop) {
    // Here the whole main loop runs, and Diagnostics is reached from the main menu.
    TAppRunner runner;
    panel().Start([&] {
        runner.MainLoop();
        return EDisplayEvents(0);
    });
    panel().Press(UP);
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Diagnostics"));
    panel().Press(SET);
    To(L"Exit application");
    menuwalk::Walk(panel(), {{{SET, Wait(2000)}, L"Continue with exit?", nullptr}});
    panel().Press(SET);
    // Finish gives 0 only because the lambda returns after MainLoop does, so 0 shows the exit
    // ended the loop.
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(Diagnostics, AUserWithoutSetupRightsLogsInFirstAndAFailedLoginGoesBack) {
    // boss has the password "pw" and the rights reader lacks, so the menu asks reader to log in
    // and offers boss.
    ASSERT_TRUE(Users.Add(L"boss", L"pw", 1, 5, 0));
    ASSERT_TRUE(Users.Add(L"reader", L"", 0, 5, 0));
    TUser reader;
    ASSERT_TRUE(Users.GetUser(reader, CString(L"reader")));
    Users.Login(reader);
    Open();
    menuwalk::Walk(panel(), {{{}, L"Please login:", L"boss"}});
    // CANCEL at the login leaves the menu with 0 and opens none of its entries.
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());

    Open();
    // SET picks boss, "pw" is typed, and the first entry appears with boss as the current user.
    menuwalk::Walk(panel(), {
        {{SET}, L"Enter password", nullptr},
        {{menuwalk::Text(L"pw"), SET}, L"Communications (*)", nullptr},
    });
    EXPECT_EQ(CString(L"boss"), Users.GetCurrentUser().GetName());
}

}  // namespace
