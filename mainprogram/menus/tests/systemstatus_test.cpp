// The System Status menu walked through the front panel: the recent messages (the newest ten,
// lines arriving while the list is open, Debug lines left out), the About menu with the module
// table, the I2C statistics against the simulated bus, the reset count after a reboot, the
// serial number without a board record entry and the communications text without ports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/services/boardapi.h"
#include "base/services/module.h"
#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "basic/host/basic.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/i2cmsg.h"
#include "mainprogram/menus/systemstatus.h"
#include "platform/board/boardconfig.h"
#include "platform/text/format.h"
#include "setup/station.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Walk;

namespace {

std::wstring W(const CString& s) { return std::wstring(s.GetString()); }

// The recent messages need no bus: the harness alone, the list emptied of the start-up's lines.
class RecentMessages : public testing::Test {
protected:
    void SetUp() override { theRecentMessages.Clear(); }
    void TearDown() override {
        if (!panel.Done()) {
            dorsel.Write(APPSHUTDOWN);
            panel.Finish();
        }
        theRecentMessages.Clear();
    }
    void Open() {
        panel.Start([] { return theRecentMessages.Run(); });
    }
    // A status line every second of station time.
    void Lines(int first, int last) {
        for (int i = first; i <= last; ++i) {
            Report.Status(L"Line %d", i);
            panel.Advance(1000);
        }
    }

    TFrontPanelHarness panel;
};

TEST_F(RecentMessages, TwelveLinesBeforeTheFirstLookShowTheNewestTenNewestFirst) {
    ASSERT_TRUE(SetStationLocalMs(TTime(2026, 3, 2, 10, 0, 0, 0).GetTicks()));
    Lines(1, 12);
    Open();
    std::vector<std::wstring> expected;
    for (int i = 12; i >= 3; --i) expected.push_back(WFormat(L"Line %d", i));
    expected.push_back(L"End Messages");
    EXPECT_EQ(expected, menuwalk::Entries(panel));
    // Each entry carries its arrival time; the hint takes its turn.
    panel.Press(DOWN);
    Walk(panel, {{{}, L"Line 12", L"03/02/2026 10:00:11"},
                 {{DOWN, DOWN}, L"Line 10", L"03/02/2026 10:00:09"},
                 {{menuwalk::Wait(4000)}, L"Line 10", L"UP|DOWN scrolls list"}});
}

TEST_F(RecentMessages, ALineArrivingWhileOpenShowsAtTheNextUpOrDownWithTheEntryKept) {
    Lines(1, 3);
    Open();
    Walk(panel, {{{}, L"Line 3", nullptr}, {{DOWN}, L"Line 2", nullptr}});
    Report.Warning(L"Line 4");
    panel.Advance(1000);
    Walk(panel, {{{}, L"Line 2", nullptr},
                 {{DOWN}, L"Line 1", nullptr},
                 {{UP, UP}, L"Line 3", nullptr},
                 {{UP}, L"Line 4", nullptr}});

    // With a full list the oldest goes from below: the entry on show stays the same.
    Lines(5, 11);
    Walk(panel, {{{DOWN}, L"Line 3", nullptr}, {{UP, UP, UP, UP, UP, UP, UP}, L"Line 10", nullptr}});
    Report.Error(L"Line 12");
    Report.Error(L"Line 13");
    Walk(panel, {{{UP}, L"Line 11", nullptr}, {{UP}, L"Line 12", nullptr}, {{UP}, L"Line 13", nullptr}});
    EXPECT_EQ(10, theRecentMessages.GetItemCount());
}

TEST_F(RecentMessages, DebugLinesDoNotReachIt) {
    Report.Debug(L"Debug only");
    EXPECT_EQ(0, theRecentMessages.PendingCount());
    Report.Status(L"Status line");
    EXPECT_EQ(1, theRecentMessages.PendingCount());
    Open();
    EXPECT_EQ((std::vector<std::wstring>{L"Status line", L"End Messages"}), menuwalk::Entries(panel));
}

TEST_F(RecentMessages, TheAboutMenuListsTheModuleTable) {
    Station.SetModuleInfo({L"Kernel", L"\\Flash Disk\\Zavo.exe", L"\\Flash Disk\\Basic.dll"}, {L"6.0", L"2.1.7", L"1.4.2"});
    TAboutMenu about;
    const CString title = CString(WFormat(L"%s v%s", API_GetApp().GetString(), GetModuleVersion(nullptr)));
    EXPECT_EQ(W(title), W(about.m_strName));
    panel.Start([&about] { return about.Run(); });
    Walk(panel, {{{}, L"Kernel", L"6.0"}, {{DOWN}, L"Zavo.exe", L"2.1.7"}, {{DOWN}, L"Basic.dll", L"1.4.2"}});
    panel.Press(DOWN);
    EXPECT_EQ(L"End " + W(title), menuwalk::Row(panel, 0));
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());

    // An empty table: no module items.
    Station.SetModuleInfo({}, {});
    TAboutMenu empty;
    EXPECT_EQ(0u, [&] {
        panel.Start([&empty] { return empty.Run(); });
        return panel.Finish();
    }());
    EXPECT_EQ(0, empty.GetItemCount());
}

// The rest of the menu on a station with its bus.
class SystemStatus : public menustation::MenuStation {
protected:
    void TearDown() override {
        EndPanelCall();
        menu.reset();
        MenuStation::TearDown();
    }
    void Open() {
        menu = std::make_unique<TSystemStatusMenu>();
        panel().Start([this] { return menu->Run(); });
    }
    std::unique_ptr<TSystemStatusMenu> menu;
};

TEST_F(SystemStatus, TheEntriesInOrderWithSerialNumberAndCpld) {
    ASSERT_TRUE(BoardConfig::Set(L"Board", L"Serial", L""));
    Open();
    const std::wstring about = WFormat(L"%s v%s", API_GetApp().GetString(), GetModuleVersion(nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"Recent Messages", about, L"Communications", L"Basic Status", L"i2c Statistics",
                                         L"Serial Number", L"Num Resets", L"CPLD Version", L"End System Status"}),
              menuwalk::Entries(panel()));
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Serial Number"));
    Walk(panel(), {{{}, L"Serial Number", L"Empty"}});
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"CPLD Version"));
    EXPECT_EQ(W(API_GetCPLDVersionStr()), menuwalk::Row(panel(), 1));
    // The menu keeps what it read when it was built.
    ASSERT_TRUE(BoardConfig::Set(L"Board", L"Serial", L"ZS000042"));
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Serial Number"));
    Walk(panel(), {{{}, L"Serial Number", L"Empty"}});
}

TEST_F(SystemStatus, NumResetsFollowsARebootWithoutARebuild) {
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, L"Comm", L"BootCount", 7));
    Open();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Num Resets"));
    Walk(panel(), {{{}, L"Num Resets", L"7"}});
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, L"Comm", L"BootCount", 8));
    Walk(panel(), {{{UP, DOWN}, L"Num Resets", L"8"}});
}

TEST_F(SystemStatus, CommunicationsWithoutPorts) {
    Open();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Communications"));
    Walk(panel(), {{{RIGHT}, L"No communication ports have been defined.", nullptr}});
    panel().Press(CANCEL);
    Walk(panel(), {{{}, L"Communications", nullptr}});
}

TEST_F(SystemStatus, BasicStatusShowsBasicsText) {
    // Its lines as the list splits them, read on entry.
    TDisplayList expected(L"x", Basic.GetStatus().GetString());
    ASSERT_FALSE(expected.m_Entries.empty());
    Open();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Basic Status"));
    panel().Press(RIGHT);
    EXPECT_TRUE(menuwalk::Matches((W(expected.m_Entries[0].Left(20)) + L"*").c_str(), menuwalk::Row(panel(), 0)));
    panel().Press(CANCEL);
    Walk(panel(), {{{}, L"Basic Status", nullptr}});
}

TEST_F(SystemStatus, AnI2cIndexOutsideTheLinesChangesNothing) {
    Ti2cStatus stats;
    for (int index : {-1, 19}) {
        stats.UpdateItem(index);
        EXPECT_TRUE(lines.Has(REPORT_DEBUG, WFormat(L"Ti2cStatus: index %d out of range", index).c_str())) << index;
    }
    EXPECT_EQ(L"", W(stats.GetItem(0)->m_strName));
    stats.UpdateItem(0);
    EXPECT_TRUE(menuwalk::Matches(L"#Rx Count:*", W(stats.GetItem(0)->m_strName)));
}

TEST_F(SystemStatus, I2cStatisticsFromTheBus) {
    i2cMgr.ClearStats();
    // A few requests, one of them refused by the module.
    testsupport::OnThread([] {
        double v = 0;
        AnalogIO* analog = IOModList.GetAnalogIO(1);
        for (int i = 0; i < 3; ++i) analog->SingleVoltageReading(CAnalogChannel(1), v);
        i2csim::InjectFault(i2csim::Fault::Nak, 1);
        analog->SingleVoltageReading(CAnalogChannel(1), v);
        return 0;
    });
    i2csim::ClearFaults();
    const I2CSTATS stats = i2cMgr.GetStats();
    ASSERT_GT(stats.Rx, 0);
    ASSERT_GT(stats.Codes[I2C_NAK], 0);

    Open();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"i2c Statistics"));
    panel().Press(RIGHT);
    EXPECT_EQ(WFormat(L"#Rx Count:%d", stats.Rx), menuwalk::Row(panel(), 0));
    EXPECT_EQ(WFormat(L"#Rx Err:%d", stats.RxErrors), menuwalk::Row(panel(), 1));
    const std::vector<CString> lines = Ti2cStatus::StatisticLines();
    ASSERT_EQ(19u, lines.size());
    EXPECT_EQ(WFormat(L"NAK:%d", stats.Codes[I2C_NAK]), W(lines[7]));
    // The last item: the counter of result code 12 over the end text.
    panel().Press(UP);
    panel().Press(UP);
    EXPECT_EQ(WFormat(L"%s:%d", I2CErrorStrings[12], i2cMgr.GetStats().Codes[12]), menuwalk::Row(panel(), 0));
    EXPECT_EQ(L"End i2c Statistics", menuwalk::Row(panel(), 1));
}

}  // namespace
