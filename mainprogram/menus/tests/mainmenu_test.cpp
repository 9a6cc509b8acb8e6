// The main menu walked through the front panel: where a run starts and where CANCEL leads, the SET
// hold-off, the automatic login, the recording and alarm items, a new SD card, the station name
// and clock.
#include <gtest/gtest.h>

#include "base/services/paths.h"
#include "base/services/report.h"
#include "base/users/users.h"
#include "bxpsupport/bxp.h"
#include "mainprogram/core/apprunner.h"
#include "mainprogram/menus/mainmenu.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "setup/station.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Step;
using menuwalk::Wait;

namespace {

bool g_SatelliteTx = false;
bool SatelliteTx() { return g_SatelliteTx; }
EDisplayEvents g_AutoDownloadAnswer = CANCEL;
int g_AutoDownloadCalls = 0;
EDisplayEvents AutoDownload() {
    ++g_AutoDownloadCalls;
    return g_AutoDownloadAnswer;
}

class MainMenuWalk : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        MainMenuCorvaneTxEnabled = &SatelliteTx;
        MainMenuAutoDownloadLog = &AutoDownload;
        g_SatelliteTx = false;
        g_AutoDownloadAnswer = CANCEL;
        g_AutoDownloadCalls = 0;
        ASSERT_TRUE(Station.SetStationName(L"ALPHA"));
        menu = std::make_unique<TMainMenu>();
    }
    void TearDown() override {
        if (!panel().Done()) {
            dorsel.Write(APPSHUTDOWN);
            panel().Finish();
        }
        MenuStation::TearDown();
        menu.reset();
        TStringArray names;
        Users.RemoveFilter();
        Users.GetUserList(names);
        for (const CString& n : names) Users.Remove(n);
        Users.Logout();
        BXP.ClearAlert(0);
        BXP.DisableAlarm();
    }

    // The main loop's way: logged in, display on, the waking event first.
    void Open(EDisplayEvents first = UP) {
        panel().Start([this, first] {
            dorsel.Login();
            menu->SetBuildNeeded(true);
            return menu->Show(first);
        });
    }

    std::unique_ptr<TMainMenu> menu;
};

TEST_F(MainMenuWalk, WithoutErrorsTheRunStartsAtTheStationAndCancelGoesHomeThenLeaves) {
    Open();
    menuwalk::Walk(panel(), {{{}, L"Station ALPHA", nullptr}});
    EXPECT_EQ(CString(TMainMenu::ANONYMOUS), Users.GetCurrentUser().GetName());
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Diagnostics"));
    menuwalk::Walk(panel(), {
        {{CANCEL}, L"Recording is OFF", L"Press SET to start"},
        {{DOWN, DOWN}, L"Logged Data", L"RIGHT to view log"},
        {{DOWN}, L"Station Setup", nullptr},
        {{LEFT}, L"Station ALPHA", nullptr},  // LEFT: the top, not out
    });
    panel().Press(CANCEL);
    menuwalk::Walk(panel(), {{{}, L"Recording is OFF", nullptr}});
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(MainMenuWalk, WithErrorsTheRunStartsOnErrorsAndCancelComesBackThere) {
    Report.Warning(L"Sensor lost");
    Open();
    menuwalk::Walk(panel(), {
        {{}, L"Errors present", nullptr},
        {{DOWN, DOWN}, L"Recording is OFF", nullptr},
        {{CANCEL}, L"Errors present", nullptr},
    });
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(MainMenuWalk, SetWithinHalfASecondIsIgnoredOnErrorsAndOnTheStation) {
    Report.Warning(L"Sensor lost");
    Open();
    menuwalk::Walk(panel(), {
        {{SET}, L"Errors present", nullptr},
        {{Wait(500), SET}, L"*Sensor lost*", nullptr},
        {{CANCEL}, L"Errors present", nullptr},
    });
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());

    // A new run: the hold-off starts again.
    Users.Logout();
    menu->GetErrorList().Clear();
    Open();
    menuwalk::Walk(panel(), {
        {{SET}, L"Station ALPHA", nullptr},
        {{Wait(500), SET}, L"Station Name:", nullptr},
    });
}

TEST_F(MainMenuWalk, RecordingTextsInEveryState) {
    TMeasurement& m = Add(L"Average");
    Add(L"Average");
    Open();
    menuwalk::Walk(panel(), {{{DOWN}, L"Recording is OFF", L"Press SET to start"}});

    {
        menustation::TRecordingPin pin(m);
        panel().Press(SET);  // no question: recording starts
        WaitForState(CEngine::eStarting);
        menuwalk::Walk(panel(), {{{Wait(1000)}, L"Starting recording", L"Please wait..."}});
    }
    WaitForState(CEngine::eRunning);
    menuwalk::Walk(panel(), {{{Wait(1000)}, L"Recording is ON", L"2 Meas Active"}});
    g_SatelliteTx = true;
    menuwalk::Walk(panel(), {{{Wait(1000)}, L"Recording is ON+TX", nullptr}});
    {
        menustation::TRecordingPin pin(m);
        menuwalk::Walk(panel(), {{{SET}, L"Stop recording?", nullptr}});
        panel().Press(SET);
        WaitForState(CEngine::eStopping);
        menuwalk::Walk(panel(), {{{Wait(1000)}, L"Stopping recording", L"Please wait..."}});
    }
    WaitForState(CEngine::eStopped);
    menuwalk::Walk(panel(), {{{Wait(1000)}, L"Recording is OFF", L"Press SET to start"}});
}

TEST_F(MainMenuWalk, AlarmTransmissionsAcknowledgedPerPort) {
    AddPort(11);
    AddPort(12);
    BXP.EnableAlarm();
    BXP.RaiseAlert(11);
    BXP.RaiseAlert(12);
    const CString port1 = Coms.GetDisplayName(11), port2 = Coms.GetDisplayName(12);
    Open();
    menuwalk::Walk(panel(), {
        {{DOWN, DOWN}, L"Alarm Status:", L"RECOFF"},
        {{DOWN}, L"Sending Alarm Txs:", port1.GetString()},
        {{DOWN}, L"Sending Alarm Txs:", port2.GetString()},
        {{Wait(4000)}, L"Sending Alarm Txs:", L"SET to Ack Alarm"},
        {{SET}, L"Alarm Acknowledged:", port2.GetString()},
    });
    EXPECT_FALSE(BXP.InAlert(12));
    EXPECT_TRUE(BXP.InAlert(11));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, (L"Operator acknowledged alarms for " + port2).GetString()));
}

TEST_F(MainMenuWalk, AlarmTransmissionsDisabledShowOnlyTheEnableItemWhileRecording) {
    // No output displayed: no live values between the alarm entries and Logged Data.
    for (TOutput* o : Add(L"Average").m_Outputs) o->m_Display = false;
    AddPort(11);
    BXP.RaiseAlert(11);
    // Not recording: no alarm transmissions between the alarm state and Logged Data.
    Open();
    menuwalk::Walk(panel(), {
        {{DOWN, DOWN}, L"Alarm Status:", L"RECOFF"},
        {{DOWN}, L"Logged Data", nullptr},
        {{DOWN}, L"Station Setup", nullptr},
    });
    panel().Press(APPSHUTDOWN);
    panel().Finish();

    StartRecording();
    BXP.DisableAlarm();
    Open();
    menuwalk::Walk(panel(), {
        {{DOWN, DOWN}, L"Alarm Status:", L"NORMAL"},
        {{DOWN}, L"Sending Alarm Txs:", L"DISABLED"},
        {{SET}, L"Sending Alarm Txs:", L"Enabled"},
    });
    EXPECT_TRUE(BXP.AlarmsEnabled());
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Operator enabled alarms"));
}

TEST_F(MainMenuWalk, CardInsertedWithTheDisplayOffOpensSDCardOperationsAfterLogin) {
    ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr) || Path::DirExists(L"\\SD Card"));
    ASSERT_TRUE(Users.Add(L"ann", L"", 1, 5, 0));
    Open(EVENT_CARDCHANGE);
    EXPECT_EQ(1, g_AutoDownloadCalls);
    menuwalk::Walk(panel(), {
        {{}, L"Please login:", L"ann"},
        // Entered at once: its first item (the upgrade is shown only with one on the card).
        {{SET}, L"Download log to card", nullptr},
        {{CANCEL}, L"SD Card Operations", nullptr},
    });
    // While the menu runs a new card makes its entry the current one.
    menuwalk::Walk(panel(), {{{DOWN, EVENT_CARDCHANGE}, L"SD Card Operations", nullptr}});

    // Any other answer of the dialogue shows no menu.
    panel().Press(APPSHUTDOWN);
    panel().Finish();
    g_AutoDownloadAnswer = SET;
    Open(EVENT_CARDCHANGE);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(MainMenuWalk, OutputValuesAndTheMeasurementsList) {
    Add(L"Instantaneous");
    Open();
    // The live output values stand inline before the logged data.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.O1: *"));
    menuwalk::Walk(panel(), {{{DOWN}, L"Logged Data", nullptr}});
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Station Setup"));
    menuwalk::Walk(panel(), {{{SET}, L"Measurements (1)", nullptr}, {{SET}, L"M1: *", nullptr}});
}

TEST_F(MainMenuWalk, WithoutTheCardFolderSDCardOperationsIsSkipped) {
    ASSERT_FALSE(Path::DirExists(L"\\SD Card"));
    Open();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Station Setup"));
    menuwalk::Walk(panel(), {{{DOWN}, L"Diagnostics", nullptr}});
}

TEST_F(MainMenuWalk, StationNameKeepsToItsCharactersAndAClockChangeMovesOnlyTheStationClock) {
    Open();
    const int64_t before = StationLocalMs();
    const uint64_t generation = StationClockGeneration();
    menuwalk::Walk(panel(), {
        {{Wait(500), SET}, L"Station Name:", L"ALPHA*"},
        // '~' is not a station-name character: it is not taken; 'B' is.
        {{menuwalk::Text(L"~B"), SET}, L"Current time:", L"03/02/2026 10:00:00*"},
        {{SET}, L"Station BLPHA", nullptr},
    });
    // The same time to the second: nothing changes, nothing is logged.
    EXPECT_EQ(generation, StationClockGeneration());
    EXPECT_FALSE(lines.Contains(L"Setting system time"));
    // Without the remote communications program the new name still stands.
    EXPECT_TRUE(lines.Contains(L"Unable to inform Remote of station name change"));
    EXPECT_EQ(CString(L"BLPHA"), Station.GetStationName());

    // One hour on: the station clock moves, the host's does not.
    const time_t host = time(nullptr);
    menuwalk::Walk(panel(), {
        {{SET, SET}, L"Current time:", nullptr},
        {{LEFT, LEFT, LEFT, LEFT, UP}, L"Current time:", L"03/02/2026 11:00:0*"},
        {{SET}, L"Station BLPHA", nullptr},
    });
    EXPECT_NE(generation, StationClockGeneration());
    EXPECT_GE(StationLocalMs() - before, 3599000);
    EXPECT_TRUE(lines.Contains(L"Setting system time: 03/02/2026 11:00:00 from Main Menu")) << lines.All();
    EXPECT_LT(std::llabs(static_cast<long long>(time(nullptr) - host)), 600);
}

TEST_F(MainMenuWalk, LoginRefusedEndsTheRunWith256) {
    ASSERT_TRUE(Users.Add(L"boss", L"pw", 1, 5, 0));
    Open();
    menuwalk::Walk(panel(), {{{}, L"Please login:", L"boss"}});
    panel().Press({SET, KeyEvent(L'x'), SET});
    panel().Press(SET);  // "Bad password"
    EXPECT_EQ(unsigned(TIMEOUT), panel().Finish());
    EXPECT_FALSE(Users.LoggedIn());
}

TEST_F(MainMenuWalk, RecordingItemAsksARetrievalUserForSetupRights) {
    ASSERT_TRUE(Users.Add(L"ret", L"", 0, 5, 0));
    ASSERT_TRUE(Users.Add(L"boss", L"pw", 1, 5, 0));
    TUser ret;
    ASSERT_TRUE(Users.GetUser(ret, CString(L"ret")));
    Users.Login(ret);
    Open();
    menuwalk::Walk(panel(), {
        {{DOWN}, L"Recording is OFF", nullptr},
        {{SET}, L"Please login:", L"boss"},
        {{CANCEL}, L"Recording is OFF", nullptr},
    });
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
    EXPECT_EQ(CString(L"ret"), Users.GetCurrentUser().GetName());
}

// Basic's programs may read the panel only while no menu holds it: the flag is set exactly
// while the main menu is shown, whatever ended it.
TEST_F(MainMenuWalk, ThePanelIsLoggedInExactlyWhileTheMainMenuShows) {
    TAppRunner runner;
    panel().Start([&] {
        runner.MainLoop();
        return EDisplayEvents(0);
    });
    EXPECT_FALSE(dorsel.IsLoggedIn());
    menuwalk::Walk(panel(), {{{UP}, L"Station ALPHA", nullptr}});
    EXPECT_TRUE(dorsel.IsLoggedIn());
    panel().Press({CANCEL, CANCEL});  // home, then out
    EXPECT_FALSE(dorsel.IsLoggedIn());

    panel().Press(UP);
    EXPECT_TRUE(dorsel.IsLoggedIn());
    panel().Advance(dorsel.GetTimeout());
    EXPECT_FALSE(dorsel.IsLoggedIn());

    panel().Press(UP);
    EXPECT_TRUE(dorsel.IsLoggedIn());
    panel().Press(EVENT_DISPLAYTAKEN);
    EXPECT_FALSE(dorsel.IsLoggedIn());

    panel().Press(UP);
    EXPECT_TRUE(dorsel.IsLoggedIn());
    panel().Press(APPSHUTDOWN);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_FALSE(dorsel.IsLoggedIn());
}

}  // namespace
