// The LAN setup menu with its page of network settings, and the LAN test menu with its status
// pages, through the scripted-key harness: what shows for which setting, when the adapter's
// settings are written (and what is kept when the write is refused), the reboot offer, the
// estimate, the connect time, the mailbox lines and a BXP mail to the remote program's shell.
#include <algorithm>
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/net/lanmgr.h"
#include "base/services/regaccess.h"
#include "platform/files/registry.h"
#include "base/tests/fake_remote.h"
#include "frontpanel/editproperty.h"
#include "base/values/data.h"
#include "lan/lan.h"
#include "lan/landiagmenu.h"
#include "lan/landevicemgr.h"
#include "lan/lanmenus.h"
#include "base/services/boardapi.h"
#include "serialprotocol/halvet.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "setupmenus/tests/menuwalk.h"
#include "setup/station.h"
#include "testsupport/vclockrun.h"

using menuwalk::Walk;

namespace {

// (Not the LAN tests' shared device: their report capture clashes with the harness's.)
class MenuLAN : public TLAN {
public:
    // Stops the thread while the MenuLAN part still exists, so the thread cannot call the
    // FormatAllSensors override on a half-destroyed object.
    ~MenuLAN() override {
        if (IsThreadRunning()) {
            TComsDevice::SignalStop();
            WaitForStop(INFINITE);
        }
    }
    // Set protected times directly, so status pages can be checked without running the scheduler.
    void SetNextSelfTimed(const TTime& t) { m_tNextSelfTimed = t; }
    void SetLastPwrOn(const TTime& t) { m_tLastPwrOn = t; }
    // The bytes each formatted message carries; for example, 100 bytes gives a "Next tx size" of
    // 100 bytes.
    std::string body;

protected:
    // Ignores its other arguments and always succeeds with body as the message.
    bool FormatAllSensors(TData& message, int, const TTime&) override {
        message = TData(body.data(), static_cast<int>(body.size()));
        return true;
    }
};

// The registry key the adapter's network settings are written to and read back from by Raw.
const wchar_t kTcpIp[] = L"Comm\\CS8900A1\\Parms\\TcpIp";

// A value as stored: its type and its characters.
std::pair<DWORD, std::vector<wchar_t>> Raw(const wchar_t* name) {
    // A missing key fails the test but still falls through to the queries.
    HKEY key = Registry::OpenKey(HKEY_LOCAL_MACHINE, kTcpIp);
    EXPECT_NE(nullptr, key);
    DWORD type = 0, size = 0;
    // The first query, with no buffer, returns only the size in bytes. The second reads that many
    // bytes, so the vector holds every character, terminators included.
    RegQueryValueEx(key, name, nullptr, &type, nullptr, &size);
    std::vector<wchar_t> v(size / sizeof(wchar_t));
    RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size);
    Registry::CloseKey(key);
    return {type, v};
}

std::vector<wchar_t> Multi(const std::wstring& first, const std::wstring& second = L"") {
    std::vector<wchar_t> v;
    for (const std::wstring* s : {&first, &second}) {
        if (s->empty()) continue;
        v.insert(v.end(), s->begin(), s->end());
        v.push_back(L'\0');
    }
    v.push_back(L'\0');
    // An empty list becomes two nulls, which is how an empty address is expected to be stored.
    if (v.size() == 1) v.push_back(L'\0');
    return v;
}

bool Has(const std::vector<std::wstring>& entries, const wchar_t* name) {
    for (const auto& e : entries)
        if (e == name) return true;
    return false;
}

// Polls with a zero timeout, so it never blocks.
bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

class LANMenus : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed station clock keeps the shown times and estimates the same on every run.
        ASSERT_TRUE(SetStationLocalMs(TTime(2026, 3, 3, 12, 0, 0, 0).GetTicks()));
        // Each test starts with the LAN off at boot and the device's Power set to "Off".
        LanMgr.TurnLanOffAtBoot();
        device->Power = L"Off";
    }
    void TearDown() override {
        // Backs out of up to six nested menus, then advances the clock so pending screens time out
        // before the result is collected.
        if (!panel.Done()) {
            for (int i = 0; i < 6 && !panel.Done(); ++i) panel.Press(CANCEL);
            panel.Advance(3000);
            panel.Finish();
        }
        // The menus hold a reference to the device, so they are destroyed first. The device is
        // destroyed on the helper thread because its destructor waits for its thread to stop.
        setup.reset();
        diag.reset();
        testsupport::OnThread([&] {
            device.reset();
            return 0;
        });
        LanMgr.TurnLanOffAtBoot();
        testsupport::KeepTimeMovingAtExit();
    }
    void OpenSetup() {
        setup = std::make_unique<TLANSetupMenu>(*device);
        panel.Start([&] { return setup->Run(); });
    }
    // Waits in real time until "Users" shows, since the mailbox entry asks over a socket while the
    // menu is built.
    void OpenDiag() {
        diag = std::make_unique<TLANDiagnosticMenu>(*device);
        panel.Start([&] { return diag->Run(); });
        // The mailbox is asked for over a socket, in real time.
        testsupport::RunUntilNet([&] { return menuwalk::Row(panel, 0) == L"Users"; });
        panel.Settle();
    }
    // Down to the entry, each step waited for in real time (the mailbox item asks over a socket).
    bool DownToNet(const wchar_t* name) {
        // Gives up after 20 steps and returns false. Each DOWN is written to the key input
        // directly and then waited for until the top row changes.
        for (int i = 0; i < 20; ++i) {
            const std::wstring row = menuwalk::Row(panel, 0);
            if (row == name) return true;
            dorsel.Write(DOWN);
            testsupport::RunUntilNet([&] { return menuwalk::Row(panel, 0) != row; });
            panel.Settle();
        }
        return false;
    }
    // SET on the mailbox list, which asks for the mailbox again before it opens.
    void OpenMailList() {
        // Waits until the row leaves the mailbox entry, meaning the list has opened.
        dorsel.Write(SET);
        testsupport::RunUntilNet([&] { return menuwalk::Row(panel, 0) != L"Last BXP mail rx"; });
        panel.Settle();
    }
    // The setup menu's entries, then left.
    std::vector<std::wstring> SetupEntries() {
        // Opens a fresh menu each time, so the entries reflect the device settings at the moment
        // of the call.
        OpenSetup();
        std::vector<std::wstring> entries = menuwalk::Entries(panel);
        panel.Press(CANCEL);
        panel.Advance(3000);
        panel.Finish();
        return entries;
    }
    // Leaves the setup menu; true when it asked "Reboot now?" (answered with answer).
    bool Leave(EDisplayEvents answer, unsigned& result) {
        // The reboot question appears only when adapter settings were changed; any other top row
        // means nothing was asked.
        panel.Press(CANCEL);
        const bool asked = menuwalk::Row(panel, 0) == L"Reboot now?";
        if (asked) panel.Press(answer);
        panel.Advance(3000);
        result = panel.Finish();
        return asked;
    }

    TFrontPanelHarness panel;  // before the first wait: it selects the virtual clock
    std::unique_ptr<MenuLAN> device = std::make_unique<MenuLAN>();
    std::unique_ptr<TLANSetupMenu> setup;
    std::unique_ptr<TLANDiagnosticMenu> diag;
};

// ---------------- the setup menu ----------------

TEST_F(LANMenus, SetupMenuOrderAndThePowerWindow) {
    // DHCP is on and every address is empty, so the seven address items stay hidden.
    ASSERT_TRUE(TLanMgr::SetLanSettings(true, L"", L"", L"", L"", L"", L"", L""));
    const std::vector<std::wstring> entries = SetupEntries();
    // The min guards against a list shorter than three entries.
    const std::vector<std::wstring> head(entries.begin(), entries.begin() + std::min<size_t>(entries.size(), 3));
    EXPECT_EQ((std::vector<std::wstring>{L"Power", L"MasterID", L"TxEnabled"}), head);
    EXPECT_TRUE(Has(entries, L"TxServers (0)"));
    EXPECT_TRUE(Has(entries, L"Use DHCP"));
    EXPECT_EQ(L"End LAN Menu", entries.back());
    // The page's items come after the server list and before the output list.
    const auto at = [&](const wchar_t* n) { return std::find(entries.begin(), entries.end(), n) - entries.begin(); };
    EXPECT_LT(at(L"TxServers (0)"), at(L"Use DHCP"));
    EXPECT_LT(at(L"Use DHCP"), at(L"Select outputs"));

    // Only "Scheduled" shows the three power-window items.
    for (const wchar_t* power : {L"On", L"Auto", L"Off", L"Scheduled"}) {
        device->Power = power;
        const std::vector<std::wstring> e = SetupEntries();
        const bool scheduled = std::wstring(power) == L"Scheduled";
        for (const wchar_t* name : {L"PwrOnInterval", L"PwrOnTime", L"PwrOnDuration"})
            EXPECT_EQ(scheduled, Has(e, name)) << CString(power).ToAnsi() << " " << CString(name).ToAnsi();
    }

    // Choosing "Scheduled" shows the window at once.
    device->Power = L"Off";
    OpenSetup();
    // Checks Power, steps down to MasterID, then goes back up and opens the Power editor.
    Walk(panel, {{{}, L"Power", L"Off"}, {{DOWN}, L"MasterID", nullptr}, {{UP, SET}, nullptr, nullptr}});
    // Pick gives the keys that reach "Scheduled" in the sorted list.
    for (const menuwalk::Key& k : menuwalk::Pick(g_siLANPower, L"Scheduled")) menuwalk::Press(panel, k);
    EXPECT_EQ(CString(L"Scheduled"), CString(device->Power.AsCString()));
    Walk(panel, {{{}, L"Power", L"Scheduled"}, {{DOWN}, L"PwrOnInterval", nullptr}});
    unsigned result = 0;
    // Changing Power alone writes no adapter setting, so there is no reboot question.
    EXPECT_FALSE(Leave(CANCEL, result));
}

TEST_F(LANMenus, DHCPHidesTheSevenAddresses) {
    // A primary DNS is stored while DHCP is on; it is checked below to survive being hidden.
    ASSERT_TRUE(TLanMgr::SetLanSettings(true, L"", L"", L"", L"8.8.8.8", L"", L"", L""));
    std::vector<std::wstring> entries = SetupEntries();
    EXPECT_TRUE(Has(entries, L"Use DHCP"));
    for (const wchar_t* name : {L"Ip Address", L"Subnet Mask", L"Default Gateway", L"Primary DNS", L"Secondary DNS",
                                L"Primary WINS", L"Secondary WINS"})
        EXPECT_FALSE(Has(entries, name)) << CString(name).ToAnsi();

    // Switched off in the editor: the seven show at once.
    OpenSetup();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Use DHCP"));
    EXPECT_EQ(L"Yes", menuwalk::Row(panel, 1));
    panel.Press(SET);
    // If SET did not already land on "No", UP then SET chooses it.
    if (menuwalk::Row(panel, 0) != L"Use DHCP" || menuwalk::Row(panel, 1) != L"No") panel.Press({UP, SET});
    Walk(panel, {{{}, L"Use DHCP", L"No"}, {{DOWN}, L"Ip Address", nullptr}});
    const std::vector<std::wstring> rest = menuwalk::Entries(panel);
    EXPECT_EQ((std::vector<std::wstring>{L"Ip Address", L"Subnet Mask", L"Default Gateway", L"Primary DNS",
                                         L"Secondary DNS", L"Primary WINS", L"Secondary WINS"}),
              std::vector<std::wstring>(rest.begin(), rest.begin() + 7));
    // Not stored until the menu is left.
    bool dhcp = false;
    CString ip, mask, gw, d1, d2, w1, w2;
    // The registry still holds DHCP on while the menu is open.
    ASSERT_TRUE(TLanMgr::GetLanSettings(dhcp, ip, mask, gw, d1, d2, w1, w2));
    EXPECT_TRUE(dhcp);
    unsigned result = 0;
    // The changed setting brings the reboot question. Answering CANCEL returns 0, and the settings
    // are written anyway.
    EXPECT_TRUE(Leave(CANCEL, result));
    EXPECT_EQ(0u, result);
    ASSERT_TRUE(TLanMgr::GetLanSettings(dhcp, ip, mask, gw, d1, d2, w1, w2));
    EXPECT_FALSE(dhcp);
    // The hidden DNS was kept through the DHCP switch.
    EXPECT_EQ(CString(L"8.8.8.8"), d1);
}

TEST_F(LANMenus, LeavingWithoutAnEditWritesAndAsksNothing) {
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, kTcpIp, L"EnableDHCP", 0));
    // A plain text value: any write would store it as a multi-string.
    ASSERT_TRUE(Registry::SetString(HKEY_LOCAL_MACHINE, kTcpIp, L"IpAddress", L"10.1.1.5"));
    OpenSetup();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Ip Address"));
    EXPECT_EQ(L"10.1.1.5", menuwalk::Row(panel, 1));
    // An edit given up is no edit.
    panel.Press({SET, CANCEL});
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Select outputs"));
    unsigned result = 99;
    // SET would accept a reboot if one were offered, so result 0 also shows nothing was asked.
    EXPECT_FALSE(Leave(SET, result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(DWORD(REG_SZ), Raw(L"IpAddress").first);
}

// The address editor's 0.0.0.0 is stored as an empty text; every address is a multi-string.
TEST_F(LANMenus, EditsAreStoredAsMultiStringsAndZeroAddressIsEmpty) {
    ASSERT_TRUE(TLanMgr::SetLanSettings(false, L"10.1.2.3", L"255.255.255.0", L"10.1.2.1", L"", L"", L"", L""));
    OpenSetup();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Ip Address"));
    // The editor shows every octet padded to three digits.
    Walk(panel, {{{SET}, L"Ip Address", L"010.001.002.003"}});
    panel.Type(L"000000000000");
    panel.Press(SET);
    Walk(panel, {{{}, L"Ip Address", L""}});
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Primary DNS"));
    panel.Press(SET);
    // Twelve digits in groups of three give 1.2.3.4.
    panel.Type(L"001002003004");
    panel.Press(SET);
    Walk(panel, {{{}, L"Primary DNS", L"1.2.3.4"}});
    unsigned result = 99;
    EXPECT_TRUE(Leave(CANCEL, result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(DWORD(REG_MULTI_SZ), Raw(L"IpAddress").first);
    // The empty address is stored as two nulls.
    EXPECT_EQ(Multi(L""), Raw(L"IpAddress").second);
    // The subnet mask was never edited, yet it is written too: leaving stores the whole page.
    EXPECT_EQ(Multi(L"255.255.255.0"), Raw(L"Subnetmask").second);
    EXPECT_EQ(Multi(L"1.2.3.4"), Raw(L"DNS").second);
    // WINS has no value, but it is still typed as a multi-string.
    EXPECT_EQ(DWORD(REG_MULTI_SZ), Raw(L"WINS").first);
}

TEST_F(LANMenus, RebootNowArmsTheWatchdogAndSignalsShutdown) {
    ASSERT_TRUE(TLanMgr::SetLanSettings(true, L"", L"", L"", L"", L"", L"", L""));
    // A manual-reset named event, created unset, is used to observe the shutdown signal.
    HANDLE signal = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    // Anything but SET: the station keeps running, the settings wait for the next start.
    OpenSetup();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Use DHCP"));
    panel.Press(SET);
    // Turns DHCP off, so leaving offers the reboot.
    if (menuwalk::Row(panel, 1) != L"No") panel.Press({UP, SET});
    unsigned result = 99;
    // Declining the reboot returns 0, leaves the event unset and arms no watchdog.
    EXPECT_TRUE(Leave(CANCEL, result));
    EXPECT_EQ(0u, result);
    EXPECT_FALSE(IsSet(signal));
    EXPECT_TRUE(boardtest::Watchdogs().empty());

    OpenSetup();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Use DHCP"));
    panel.Press(SET);
    // Turning DHCP back on differs from what the previous exit stored, so the reboot is offered
    // again.
    if (menuwalk::Row(panel, 1) != L"Yes") panel.Press({UP, SET});
    // Accepting the reboot returns APPSHUTDOWN.
    EXPECT_TRUE(Leave(SET, result));
    EXPECT_EQ(unsigned(APPSHUTDOWN), result);
    EXPECT_TRUE(IsSet(signal));
    // Opening the event by name reaches the same event, which is already set.
    HANDLE second = OpenEvent(EVENT_ALL_ACCESS, FALSE, L"ShutdownSignal");
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(IsSet(second));
    bool armed = false;
    // A watchdog named "LAN" must have been started.
    for (const auto& w : boardtest::Watchdogs()) armed = armed || (w.name == L"LAN" && w.started);
    EXPECT_TRUE(armed);
    CloseHandle(second);
    CloseHandle(signal);
}

// A refused write keeps the edits marked and tells so; the next exit stores them.
TEST_F(LANMenus, RefusedWriteKeepsTheEdits) {
    ASSERT_TRUE(TLanMgr::SetLanSettings(false, L"10.0.0.2", L"", L"", L"", L"", L"", L""));
    // Drives the settings page directly, without the setup menu around it.
    TLANSettingsMenu page;
    page.RebuildMenu();
    // Eight items: the DHCP item and the seven addresses, with the IP address at index 1.
    ASSERT_EQ(8, page.GetItemCount());
    auto* ip = dynamic_cast<TEditProperty*>(page.GetItem(1));
    ASSERT_NE(nullptr, ip);
    // A 300-character address, which the write refuses.
    page.IpAddress = CString(L'1', 300);
    // Marks the item changed by hand, because it was not edited through the keys.
    ip->m_bChanged = true;
    panel.Start([&] { return page.ApplySettings(EVENT_REFRESH); });
    Walk(panel, {{{}, L"Failed setting", L"LAN settings"}});
    panel.Press(SET);
    // ApplySettings returns the event it was given, even when the write fails.
    EXPECT_EQ(unsigned(EVENT_REFRESH), panel.Finish());
    // The edit stays marked changed, and the registry keeps the old address.
    EXPECT_TRUE(ip->IsChanged());
    EXPECT_EQ(Multi(L"10.0.0.2"), Raw(L"IpAddress").second);

    page.IpAddress = L"10.0.0.9";
    panel.Start([&] { return page.ApplySettings(EVENT_REFRESH); });
    // A valid address is written, and then the reboot is offered.
    Walk(panel, {{{}, L"Reboot now?", nullptr}});
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(EVENT_REFRESH), panel.Finish());
    // Once the write succeeds, the changed mark is cleared.
    EXPECT_FALSE(ip->IsChanged());
    EXPECT_EQ(Multi(L"10.0.0.9"), Raw(L"IpAddress").second);
}

// ---------------- the test menu ----------------

TEST_F(LANMenus, TestMenuItemsAndUsers) {
    OpenDiag();
    const std::vector<std::wstring> entries = menuwalk::Entries(panel);
    EXPECT_EQ((std::vector<std::wstring>{L"Users", L"Next task", L"Next task time", L"SelfTimed status",
                                         L"Alarm status", L"Power status", L"LAN status", L"Send test tx",
                                         L"Send BXP mail", L"Last BXP mail rx", L"End LAN"}),
              entries);
    panel.Press(DOWN);
    // With the LAN off and no handle holding it, no user is listed.
    Walk(panel, {{{}, L"Users", L"None"}});
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

// The pages' lines in the LAN's own names and order (the page frames are shared with the cellular
// device, whose names and order differ).
TEST_F(LANMenus, StatusPagesLines) {
    const std::pair<const wchar_t*, std::vector<std::wstring>> pages[] = {
        {L"SelfTimed status",
         {L"Last tx", L"#Tx today", L"Next tx time", L"Next tx msg", L"Next tx size",
          L"Est #tx bytes/day", L"#Tx bytes today", L"First missed tx"}},
        {L"Alarm status", {L"Last tx", L"#Tx today", L"#Tx bytes today"}},
        {L"Power status",
         {L"Status", L"Last pwr-on", L"Next pwr-on", L"Last pwr-off", L"Next pwr-off"}},
    };
    // Each page opens a new test menu, so every page starts from the top.
    for (const auto& [page, lines] : pages) {
        OpenDiag();
        ASSERT_TRUE(menuwalk::DownTo(panel, page));
        panel.Press(SET);
        std::vector<std::wstring> entries = menuwalk::Entries(panel);
        // Drops the trailing "End ..." entry and compares only the page's own lines.
        if (!entries.empty() && entries.back().rfind(L"End ", 0) == 0) entries.pop_back();
        EXPECT_EQ(lines, entries) << page;
        panel.Press(CANCEL);
        // The first CANCEL leaves the page, the second leaves the menu.
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
    }
}

TEST_F(LANMenus, DayEstimateAndConnectTime) {
    // 100-byte messages every 15 minutes make 96 a day, which is 9600 bytes; the check below
    // expects that estimate.
    device->body = std::string(100, 'b');
    device->TxInterval = L"00:15:00";
    device->SetNextSelfTimed(TTime(2026, 3, 3, 12, 15, 0, 0));
    panel.Advance(1500);
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"SelfTimed status"));
    panel.Press(SET);
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Est #tx bytes/day"));
    EXPECT_EQ(L"9600 bytes", menuwalk::Row(panel, 1));
    panel.Press(UP);
    Walk(panel, {{{}, L"Next tx size", L"100 bytes"}});
    panel.Press(CANCEL);

    // Power off: no connect time.
    ASSERT_TRUE(menuwalk::DownTo(panel, L"LAN status"));
    panel.Press(SET);
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Total connect time"));
    // While the power is off, the connect time reads "N/A".
    EXPECT_EQ(L"N/A", menuwalk::Row(panel, 1));
    panel.Press(CANCEL);
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());

    // On since a day, an hour, a minute and a second ago.
    LanMgr.TurnLanOnAtBoot();
    device->Power = L"On";
    // 90061000 ms = 86400000 + 3600000 + 60000 + 1000, which is one day, one hour, one minute and
    // one second.
    device->SetLastPwrOn(TTime(TTime::GetCurrentTime().GetTicks() - 90061000));
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"LAN status"));
    panel.Press(SET);
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Total connect time"));
    EXPECT_EQ(L"1 days 01:01:01", menuwalk::Row(panel, 1));
    panel.Press(CANCEL);
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

TEST(LANMailLines, ShortenedOnlyWhenDatedAndLonger) {
    struct Case {
        const wchar_t* line;
        const wchar_t* shown;
    };
    // A dated line longer than the 20-character prefix keeps only the hour and minute, and "Mail
    // from: " is dropped. A line of exactly 20 characters, or one with no date in front, is shown
    // unchanged.
    const Case cases[] = {
        {L"03/02/2026 10:15:30 ", L"03/02/2026 10:15:30 "},  // exactly 20: as it is
        {L"03/02/2026 10:15:30 Mail from: Bob", L"10:15 Bob"},
        {L"03/02/2026 10:15:30 note", L"10:15 note"},
        {L"a line without a time in front", L"a line without a time in front"},
    };
    for (const Case& c : cases) EXPECT_EQ(CString(c.shown), TLANDiagnosticMenu::ShortenMailLine(c.line));
}

TEST_F(LANMenus, MailboxShownShortened) {
    FakeRemoteService remote;
    ASSERT_TRUE(remote.Start());
    remote.SetMailBox({"03/02/2026 10:15:30 ", "03/02/2026 10:15:30 Mail from: Bob"});
    OpenDiag();
    ASSERT_TRUE(DownToNet(L"Last BXP mail rx"));
    OpenMailList();
    // The screen joins the two mailbox lines with "|". The first line is exactly the prefix and
    // stays as it is; the second is shortened.
    EXPECT_EQ(L"03/02/2026 10:15:30 |10:15 Bob", std::wstring(panel.Screen().GetString()));
    panel.Press({CANCEL, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
    remote.Stop();
    // No remote program: "No messages".
    OpenDiag();
    ASSERT_TRUE(DownToNet(L"Last BXP mail rx"));
    OpenMailList();
    // With the remote service stopped, the mailbox request gets no reply, and "No messages" is
    // shown.
    EXPECT_EQ(L"No messages", menuwalk::Row(panel, 0));
    panel.Press({CANCEL, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
}

// A test transmission to a BXP server is a mail: it reaches the remote program's mailbox.
TEST_F(LANMenus, BXPServerUnderSendTestTxSendsAMail) {
    FakeRemoteService remote;
    ASSERT_TRUE(remote.Start());
    ASSERT_TRUE(remote.StartShell());
    remote.SetFileShellMail(true);
    Station.SetStationName(L"ZAVO1");
    // The first server uses no protocol. The second is BXP on this machine, pointed at the remote
    // shell's port.
    device->TxIPAddresses = L"a.example,127.0.0.1";
    device->TxIPPorts = (L"15001," + std::to_wstring(remote.ShellPort())).c_str();
    device->TxProtocols = L"None,BXP";
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Send test tx"));
    // UP from TX1 reaches TX2, and the BXP server asks for a mail rather than data.
    Walk(panel, {{{SET, UP}, L"Select server:", L"TX2 (127.0.0.1)"}, {{SET}, L"Enter mail to send:", nullptr}});
    panel.Type(L"hello");
    // Written to the key input directly, so the send runs while the test waits in real time below.
    dorsel.Write(SET);
    // The first wait returns once the remote has seen fields or a shell connection. The second
    // waits for the menu to come back or to show the failure.
    testsupport::RunUntilNet([&] { return remote.Fields().size() > 0 || remote.ShellConnections() > 0; });
    testsupport::RunUntilNet([&] { return panel.Done() || menuwalk::Row(panel, 0) == L"Last BXP mail rx" ||
                                          menuwalk::Row(panel, 0) == L"Send test tx" ||
                                          menuwalk::Row(panel, 0) == L"Tx send failed"; });
    panel.Settle();
    Walk(panel, {{{}, L"Send test tx", nullptr}});
    ASSERT_TRUE(DownToNet(L"Last BXP mail rx"));
    OpenMailList();
    // The mail arrives in the mailbox shortened, with the station name in front of the text.
    Walk(panel, {{{}, L"??:?? ZAVO1, hello", nullptr}});
    panel.Press({CANCEL, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
}

}  // namespace

namespace {

// The server editor in the LAN menu: the cloud password shows masked.
TEST_F(LANMenus, ServerPasswordMaskedAndMasterIDEdited) {
    ASSERT_TRUE(TLanMgr::SetLanSettings(true, L"", L"", L"", L"", L"", L"", L""));
    device->TxIPAddresses = L"a.example";
    device->TxIPPorts = L"15001";
    device->TxProtocols = L"Ombrivex Cloud";
    device->TxServerPasswords = L"secret";
    // MasterID belongs to Halvet, not to the LAN device; the edit below is checked there.
    Halvet.MasterID = L"BASE";
    OpenSetup();
    Walk(panel, {{{DOWN}, L"MasterID", L"BASE"}, {{SET, LEFT, SET}, nullptr, nullptr}});
    panel.Type(L"HQ");
    panel.Press(SET);
    Walk(panel, {{{}, L"MasterID", L"HQ"}});
    // The edit is stored at once, without leaving the menu.
    EXPECT_EQ(CString(L"HQ"), CString(Halvet.MasterID.AsCString()));
    ASSERT_TRUE(menuwalk::DownTo(panel, L"TxServers (1)"));
    // The server list names each server by its number and address.
    Walk(panel, {{{SET}, L"TX1: a.example", nullptr}, {{SET}, L"IP Address", L"a.example"}});
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Server Password"));
    // The six-character password shows as eight asterisks.
    EXPECT_EQ(L"********", menuwalk::Row(panel, 1));
    panel.Press({CANCEL, CANCEL});
    unsigned result = 0;
    Leave(CANCEL, result);
}

TEST(LANMgrMenus, MadeForEveryModelButTheVelk) {
    std::unique_ptr<TDisplayMenu> setup(LANMgr.CreateSetupMenu());
    std::unique_ptr<TDisplayMenu> diag(LANMgr.CreateDiagnosticMenu());
    // Each menu is made exactly when the model is not Velk; otherwise the pointer holds no menu of
    // that type.
    EXPECT_EQ(!API_IsVelk(), dynamic_cast<TLANSetupMenu*>(setup.get()) != nullptr);
    EXPECT_EQ(!API_IsVelk(), dynamic_cast<TLANDiagnosticMenu*>(diag.get()) != nullptr);
    if (setup) {
        // The setup menu's name carries the manager's short status.
        EXPECT_EQ(CString(L"LAN (") + LANMgr.GetShortStatus(0) + L")", setup->m_strName);
    }
}

}  // namespace

namespace {

// A time-out leaves the page's edits waiting; the next normal exit stores them.
TEST_F(LANMenus, TimeOutKeepsThePageEditsForALaterExit) {
    ASSERT_TRUE(TLanMgr::SetLanSettings(false, L"10.1.2.3", L"", L"", L"", L"", L"", L""));
    OpenSetup();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Ip Address"));
    panel.Press(SET);
    panel.Type(L"010001002009");
    panel.Press(SET);
    Walk(panel, {{{}, L"Ip Address", L"10.1.2.9"}});
    // Running past the key timeout ends the menu with TIMEOUT and writes nothing.
    panel.Advance(dorsel.GetTimeout() + 5000);
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
    EXPECT_EQ(Multi(L"10.1.2.3"), Raw(L"IpAddress").second);

    // Running the same menu object again keeps the page's pending edit, and a normal exit stores
    // it.
    panel.Start([&] { return setup->Run(); });
    unsigned result = 99;
    EXPECT_TRUE(Leave(CANCEL, result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(Multi(L"10.1.2.9"), Raw(L"IpAddress").second);
}

}  // namespace

namespace {

// A test transmission nobody takes: the failure is shown and the power use given back.
TEST_F(LANMenus, FailedTestTxIsShownAndThePowerGivenBack) {
    device->TxIPAddresses = L"127.0.0.1";
    // The test expects nothing on port 1 of this machine to accept the transmission.
    device->TxIPPorts = L"1";
    device->TxProtocols = L"None";
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Send test tx"));
    // A server with protocol "None" asks for data rather than a mail.
    Walk(panel, {{{SET}, L"Select server:", L"TX1 (127.0.0.1)"}, {{SET}, L"Enter data to send:", nullptr}});
    panel.Type(L"x");
    dorsel.Write(SET);
    // The wait is in real time, because the failed connection happens over a socket.
    testsupport::RunUntilNet([&] { return menuwalk::Row(panel, 0) == L"Tx send failed"; });
    panel.Settle();
    Walk(panel, {{{}, L"Tx send failed", L"Check signal quality"}});
    // A power count of 0 shows the failed send gave back the power it took.
    EXPECT_EQ(0, device->GetPowerCount());
    // SET dismisses the failure and returns to the menu.
    panel.Press(SET);
    Walk(panel, {{{}, L"Send test tx", nullptr}});
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

}  // namespace
