// The Basic formatters menu: each medium's formatter shown and chosen from the lists, the
// programs on disk checked first, a stored name no longer offered kept until one is chosen.
#include <gtest/gtest.h>

#include <cstring>

#include "basic/host/basic.h"
#include "mainprogram/menus/basicformatters.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

namespace {

// Loaded as FMT.BAS in SetUp; its function shows in the lists as "DAILY".
const char* const kFirst =
    "PUBLIC FUNCTION SELFTIMED_DAILY(A, B)\r\n"
    "  SELFTIMED_DAILY = \"d\"\r\n"
    "END FUNCTION\r\n";
// Written as ADDED.BAS only after the menu opens, to show that the lists read the disk again; it
// shows as "HOURLY".
const char* const kAdded =
    "PUBLIC FUNCTION SELFTIMED_HOURLY(A, B)\r\n"
    "  SELFTIMED_HOURLY = \"h\"\r\n"
    "END FUNCTION\r\n";

class BasicFormattersWalk : public menustation::MenuStation {
protected:
    // The program is on disk before Basic.OnAppInit loads it.
    void SetUp() override {
        MenuStation::SetUp();
        ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\FMT.BAS", kFirst, std::strlen(kFirst)));
        Basic.OnAppInit();
    }
    // Basic is reset and both program files removed, whether or not the test wrote ADDED.BAS.
    void TearDown() override {
        EndPanelCall();
        MenuStation::TearDown();
        Basic.OnAppExit();
        Basic.InitSetup();
        DeleteFile(L"\\Flash Disk\\FMT.BAS");
        DeleteFile(L"\\Flash Disk\\ADDED.BAS");
    }
    // UP through the open selection until line 2 is the name.
    void ChooseName(const wchar_t* name) {
        // At most ten UPs; the assertion fails when the name never came up.
        for (int i = 0; i < 10 && menuwalk::Row(panel(), 1) != name; ++i) panel().Press(UP);
        ASSERT_EQ(std::wstring(name), menuwalk::Row(panel(), 1));
        panel().Press(SET);
    }
};

}  // namespace

TEST_F(BasicFormattersWalk, AFunctionAddedOnDiskIsOfferedAndChosen) {
    Basic.SetGPRSSelfTimedFunction(L"DAILY");
    TBasicFormattersMenu menu;
    panel().Start([&] { return menu.OnSet(); });
    EXPECT_EQ((std::vector<std::wstring>{L"Corvane Selftimed", L"Corvane Random", L"GPRS Selftimed", L"GPRS Alarm",
                                         L"LAN Selftimed", L"LAN Alarm", L"Iridium Selftimed", L"Iridium Alarm",
                                         L"End Basic"}),
              menuwalk::Entries(panel()));
    // The file appears after the menu was opened, so HOURLY can be offered only if opening the
    // selection checks the disk again.
    ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\ADDED.BAS", kAdded, std::strlen(kAdded)));
    panel().Press({UP, UP, UP, UP, UP, UP});
    menuwalk::Walk(panel(), {{{}, L"GPRS Selftimed", L"DAILY"}, {{SET}, L"SelfTimed Formatter", L"DAILY"}});
    ChooseName(L"HOURLY");
    menuwalk::Walk(panel(), {{{}, L"GPRS Selftimed", L"HOURLY"}});
    EXPECT_EQ(CString(L"HOURLY"), Basic.GetGPRSSelfTimedFunction());
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(BasicFormattersWalk, AStoredNameNoLongerOfferedIsKeptUntilAChoice) {
    // GONE is not among the offered functions, yet it stays shown and stored after a cancelled
    // selection until <None> is chosen.
    Basic.SetIridiumAlarmFunction(L"GONE");
    TBasicFormattersMenu menu;
    panel().Start([&] { return menu.OnSet(); });
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Iridium Alarm"));
    menuwalk::Walk(panel(), {{{}, L"Iridium Alarm", L"GONE"}, {{SET}, L"Alarm Formatter", nullptr}});
    panel().Press(CANCEL);
    menuwalk::Walk(panel(), {{{}, L"Iridium Alarm", L"GONE"}});
    EXPECT_EQ(CString(L"GONE"), Basic.GetIridiumAlarmFunction());
    panel().Press(SET);
    ChooseName(L"<None>");
    EXPECT_EQ(CString(L"<None>"), Basic.GetIridiumAlarmFunction());
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}
