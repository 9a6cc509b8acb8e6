// The cellular setup menu and its server-list editor through the scripted-key harness: what
// shows and hides, the 2G-band warning, the add wizard, deletion and the masked passwords.
#include <memory>
#include <string>
#include <vector>

#include "cellular/gprssetupmenu.h"
#include "cellular/tests/menutest.h"
#include "frontpanel/editproperty.h"
#include "setup/setup.h"
#include "setupmenus/tests/menuwalk.h"
#include "telemetry/txserversmenu.h"
#include "testsupport/vclockrun.h"

using menuwalk::Walk;

namespace {

using TestGPRS = menutest::MenuGPRS;

// Makes the protected DeleteServer callable, so a test can run the delete step alone on the
// harness.
class ServersMenu : public TTxServersMenu {
public:
    using TTxServersMenu::DeleteServer;
    using TTxServersMenu::TTxServersMenu;
};

// Each test gets a new device on port 3; the menus are made per test so that they read the
// settings the test has just stored.
class GPRSMenus : public ::testing::Test {
protected:
    void SetUp() override { device = std::make_unique<TestGPRS>(3); }
    // Cancels a run a failed step left open and advances 3000 ms so that a timed message shown on
    // leaving can pass before Finish. setupMenu goes before the device it refers to.
    void TearDown() override {
        if (!panel.Done()) {
            for (int i = 0; i < 6 && !panel.Done(); ++i) panel.Press(CANCEL);
            panel.Advance(3000);
            panel.Finish();
        }
        setupMenu.reset();
        testsupport::OnThread([&] {
            device.reset();
            return 0;
        });
    }
    // The run captures the menu by reference, so the menu has to outlive the run until Finish.
    std::vector<std::wstring> Open(TDisplayMenu& menu) {
        panel.Start([&] { return menu.Run(); });
        return menuwalk::Entries(panel);
    }
    // The setup menu's entries (it shows them all as soon as it runs), then left.
    std::vector<std::wstring> SetupEntries() {
        TGPRSSetupMenu menu(*device);
        std::vector<std::wstring> entries = Open(menu);
        panel.Press(CANCEL);
        panel.Advance(3000);
        panel.Finish();
        return entries;
    }
    // Four parallel comma-separated lists: entry i of each one describes server i+1.
    void SetServers(const wchar_t* addresses, const wchar_t* ports, const wchar_t* protocols,
                    const wchar_t* passwords) {
        device->TxIPAddresses = addresses;
        device->TxIPPorts = ports;
        device->TxProtocols = protocols;
        device->TxServerPasswords = passwords;
    }
    // Gives a property's text as ANSI for comparison with string literals.
    static std::string Text(const TProperty& p) { return CString(p.AsCString()).ToAnsi(); }
    // In the order address, port, protocol, password, as the tests compare them.
    std::vector<std::string> Lists() {
        return {Text(device->TxIPAddresses), Text(device->TxIPPorts), Text(device->TxProtocols),
                Text(device->TxServerPasswords)};
    }

    TFrontPanelHarness panel;  // first: it selects the virtual clock
    std::unique_ptr<TestGPRS> device;
    std::unique_ptr<TDisplayMenu> setupMenu;  // outlives a run that a failed step leaves open
};

// Exact, case-sensitive match on a whole entry name.
bool Has(const std::vector<std::wstring>& entries, const wchar_t* name) {
    for (const auto& e : entries)
        if (e == name) return true;
    return false;
}

// With no servers the item reads "TxServers (0)". AutoBand 1 leaves out the band and operator
// items, and UseDigIO 0 leaves out the relay items.
TEST_F(GPRSMenus, SetupMenuListsTheSettingsInOrder) {
    const std::vector<std::wstring> expected = {
        L"Enabled", L"TxInterval", L"TxTime", L"TxRetransmit", L"TxFormat", L"AlarmData", L"TxServers (0)",
        L"PwrOnInterval", L"PwrOnTime", L"PwrOnDuration", L"PwrOnAction", L"ConnectPrimaryIP",
        L"ConnectSecondaryIP", L"ConnectPort", L"ConnectPassword", L"CSDShoulderTap", L"SMSTxMode", L"SMSTxList",
        L"SMSAlarmsEnable", L"SMSNotifyEnable", L"SMSNotifyList", L"DataPassword", L"SetupPassword",
        L"DataUserList", L"SetupUserList", L"ModemAPN", L"ModemUserName", L"ModemPassword", L"ModemPin",
        L"ModemType", L"UseModemSettings", L"ATTSupport", L"Network", L"AutoBand", L"Warmup", L"UseDigIO",
        L"Select outputs", L"End GPRS Menu"};
    device->UseModemSettings = 0;
    device->AutoBand = 1;
    device->UseDigIO = 0;
    EXPECT_EQ(expected, SetupEntries());
}

// Which radio and relay items show, by UseModemSettings, AutoBand, ModemType and UseDigIO.
TEST_F(GPRSMenus, RadioAndRelayItemsFollowTheirSwitches) {
    struct Case {
        int own, autoBand, type, digio;
        std::vector<const wchar_t*> shown, hidden;
    };
    const Case cases[] = {
        {0, 0, 0, 0, {L"ATTSupport", L"Network", L"AutoBand", L"2gBand", L"3gBand", L"Operator"},
         {L"RelayModule", L"RelayChannel", L"RelayInvertOutput"}},
        {0, 0, 1, 1, {L"ATTSupport", L"AutoBand", L"2gBand", L"Operator", L"RelayModule", L"RelayChannel",
                      L"RelayInvertOutput"}, {L"Network", L"3gBand"}},
        {0, 1, 0, 0, {L"ATTSupport", L"Network", L"AutoBand"}, {L"2gBand", L"3gBand", L"Operator"}},
        {1, 0, 0, 0, {L"ModemType", L"UseModemSettings"},
         {L"ATTSupport", L"Network", L"AutoBand", L"2gBand", L"3gBand", L"Operator"}},
    };
    for (const Case& c : cases) {
        device->UseModemSettings = c.own;
        device->AutoBand = c.autoBand;
        device->ModemType = c.type;
        device->UseDigIO = c.digio;
        const std::vector<std::wstring> entries = SetupEntries();
        for (const wchar_t* name : c.shown) EXPECT_TRUE(Has(entries, name)) << CString(name).ToAnsi() << " " << c.own;
        for (const wchar_t* name : c.hidden) EXPECT_FALSE(Has(entries, name)) << CString(name).ToAnsi() << " " << c.own;
    }
}

// Any non-empty value shows as eight asterisks whatever its length: a 7-character password and a
// 4-digit PIN look alike, and an empty password shows an empty row. The menu lives in setupMenu
// because the test ends with its run still open.
TEST_F(GPRSMenus, PasswordsAndPinShowMasked) {
    device->ModemPassword = L"secret1";
    device->ModemPin = L"1234";
    device->SetupPassword = L"setup";
    device->DataPassword = L"";
    setupMenu = std::make_unique<TGPRSSetupMenu>(*device);
    panel.Start([&] { return setupMenu->Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"DataPassword"));
    EXPECT_EQ(L"", menuwalk::Row(panel, 1));
    ASSERT_TRUE(menuwalk::DownTo(panel, L"SetupPassword"));
    EXPECT_EQ(L"********", menuwalk::Row(panel, 1));
    ASSERT_TRUE(menuwalk::DownTo(panel, L"ModemPassword"));
    EXPECT_EQ(L"********", menuwalk::Row(panel, 1));
    // The editor masks the text, too.
    panel.Press(SET);
    EXPECT_EQ(std::wstring::npos, menuwalk::Row(panel, 1).find(L"secret"));
    panel.Press(CANCEL);
    ASSERT_TRUE(menuwalk::DownTo(panel, L"ModemPin"));
    EXPECT_EQ(L"********", menuwalk::Row(panel, 1));
}

// The warning on leaving: only "900+1900" and "850+1800" with ATTSupport on, radio settings the
// station's own and the band not automatic.
TEST_F(GPRSMenus, TwoGBandWarningOnLeaving) {
    // Each case reads the two rows right after CANCEL, before the 3000 ms advance lets the warning
    // pass.
    struct Case {
        int band, att, own, autoBand;
        bool warn;
    };
    // Bands 1 and 2 warn and bands 0 and 3 do not; with band 2, turning off ATTSupport, using the
    // modem's own settings or the automatic band each stop the warning.
    const Case cases[] = {{1, 1, 0, 0, true},  {2, 1, 0, 0, true},  {0, 1, 0, 0, false}, {3, 1, 0, 0, false},
                          {2, 0, 0, 0, false}, {2, 1, 1, 0, false}, {2, 1, 0, 1, false}};
    for (const Case& c : cases) {
        device->Band2g = c.band;
        device->ATTSupport = c.att;
        device->UseModemSettings = c.own;
        device->AutoBand = c.autoBand;
        TGPRSSetupMenu menu(*device);
        panel.Start([&] { return menu.Run(); });
        panel.Press(CANCEL);
        const bool warned = menuwalk::Row(panel, 0) == L"2G band is not" && menuwalk::Row(panel, 1) == L"allowed w/AT&T";
        EXPECT_EQ(c.warn, warned) << "band " << c.band << " att " << c.att << " own " << c.own;
        panel.Advance(3000);
        panel.Finish();
    }
}

// Cancelling at the first prompt still adds one server with the default address and port 15001.
// Its protocol follows TxFormat, and its password entry stays empty.
TEST_F(GPRSMenus, AddWizardCancelledAtOnceStillAddsAServer) {
    struct Case {
        const wchar_t* format;
        const char* protocol;
    };
    for (const Case& c : {Case{L"Pseudobinary-C", "Ombrivex Cloud"}, Case{L"BXP", "BXP"}}) {
        SetServers(L"", L"", L"", L"");
        device->TxFormat = c.format;
        TTxServersMenu menu(*device);
        // Called before Run so that the count in the name is set before the first check.
        menu.UpdateText();
        EXPECT_EQ(L"TxServers (0)", std::wstring(menu.m_strName.GetString()));
        panel.Start([&] { return menu.Run(); });
        Walk(panel, {{{}, L"Add Server", L"Press SET to add"}, {{SET}, L"IP Address", nullptr}});
        panel.Press(CANCEL);
        EXPECT_EQ(L"TxServers (1)", std::wstring(menu.m_strName.GetString()));
        const std::string address = CString(TTxServerMenu::DefaultAddress).ToAnsi();
        EXPECT_EQ((std::vector<std::string>{address, "15001", c.protocol, ""}), Lists());
        // The password list stays at zero entries, although one server now exists.
        EXPECT_EQ(0, device->TxServerPasswords.GetArraySize());
        const std::wstring first = L"TX1: " + std::wstring(TTxServerMenu::DefaultAddress.GetString());
        Walk(panel, {{{}, first.c_str(), nullptr}});
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
    }
}

TEST_F(GPRSMenus, AddWizardWalksThroughTheFourPrompts) {
    SetServers(L"a.example", L"2000", L"None", L"");
    TTxServersMenu menu(*device);
    panel.Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Add Server"));
    panel.Press(SET);
    // Address: cleared, typed anew.
    Walk(panel, {{{}, L"IP Address", nullptr}});
    // The address prompt starts cleared, and a SET at the port and protocol prompts takes their
    // defaults.
    panel.Press({LEFT, SET});
    panel.Type(L"b.example");
    panel.Press(SET);
    Walk(panel, {{{}, L"IP Port", nullptr}});
    panel.Press(SET);
    Walk(panel, {{{}, L"Tx Protocol", L"*Ombrivex Cloud*"}});
    panel.Press(SET);
    Walk(panel, {{{}, L"Server Password", nullptr}});
    panel.Type(L"pw");
    // The typed password does not appear on the editor's second row.
    EXPECT_EQ(std::wstring::npos, menuwalk::Row(panel, 1).find(L"pw"));
    panel.Press(SET);
    // The new server is appended to the four lists; the first server's empty password stays an
    // empty field before ",pw".
    EXPECT_EQ((std::vector<std::string>{"a.example,b.example", "2000,15001", "None,Ombrivex Cloud", ",pw"}), Lists());
    Walk(panel, {{{}, L"TX2: b.example", nullptr}});
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

// The first server's stored port 0 shows as 15001, and only its protocol shows the Server Password
// item; the second server's "None" protocol leaves it out.
TEST_F(GPRSMenus, ServerMenuShowsPort15001AndTheCloudPasswordOnly) {
    SetServers(L"a.example,b.example", L"0,2000", L"Ombrivex Cloud,None", L"pw,");
    TTxServersMenu menu(*device);
    panel.Start([&] { return menu.Run(); });
    Walk(panel, {{{}, L"TX1: a.example", L"*"}, {{SET}, L"IP Address", L"a.example"}});
    EXPECT_EQ((std::vector<std::wstring>{L"IP Address", L"IP Port", L"Tx Protocol", L"Server Password",
                                         L"End a.example"}),
              menuwalk::Entries(panel));
    Walk(panel, {{{DOWN, DOWN}, L"IP Port", L"15001"}, {{DOWN}, L"Tx Protocol", L"Ombrivex Cloud"},
                 {{DOWN}, L"Server Password", L"********"}});
    // An edit of the address commits; the port's stored 0 becomes 15001 with it.
    panel.Press({UP, UP, UP, SET});
    panel.Type(L"z");
    panel.Press(SET);
    EXPECT_EQ((std::vector<std::string>{"z.example,b.example", "15001,2000", "Ombrivex Cloud,None", "pw,"}), Lists());
    panel.Press(CANCEL);
    Walk(panel, {{{DOWN}, L"TX2: b.example", L"*"}, {{SET}, L"IP Address", L"b.example"}});
    EXPECT_EQ((std::vector<std::wstring>{L"IP Address", L"IP Port", L"Tx Protocol", L"End b.example"}),
              menuwalk::Entries(panel));
    panel.Press({CANCEL, CANCEL});
    EXPECT_EQ(0u, panel.Finish());

    // The BXP format hides the protocol, whose copy reads "BXP".
    device->TxFormat = L"BXP";
    TTxServerMenu server(*device, 1);
    EXPECT_EQ(L"BXP", CString(server.m_Protocol.AsCString()));
    EXPECT_TRUE(server.m_Protocol.IsHidden());
    // Through the comma operator, BuildMenu runs only if the password is not hidden yet, and then
    // the second check decides.
    EXPECT_TRUE(server.m_Password.IsHidden() || (server.BuildMenu(), server.m_Password.IsHidden()));
}

// "Delete Server" is entry 4, after the three servers and "Add Server". The third server's menu is
// left unowned so that the rebuild after the deletion keeps it, and the test deletes it itself.
TEST_F(GPRSMenus, DeletingServerTwoRenumbersAndAnOldMenuWritesNothing) {
    SetServers(L"a.example,b.example,c.example", L"1,2,3", L"None,None,Ombrivex Cloud", L",,pc");
    ServersMenu menu(*device);
    menu.BuildMenu();
    auto* third = dynamic_cast<TTxServerMenu*>(menu.GetItem(2));
    ASSERT_TRUE(third);
    third->m_bOwned = false;  // kept past the rebuild after the deletion
    menu.SetIndex(4);         // "Delete Server"
    panel.Start([&] { return menu.DeleteServer(); });
    // The chooser starts on the first server; UP moves to the second, one SET picks it and the
    // next confirms.
    Walk(panel, {{{}, nullptr, L"TX1 (a.example)"}, {{UP}, nullptr, L"TX2 (b.example)"}});
    panel.Press(SET);
    panel.Press(SET);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ((std::vector<std::string>{"a.example,c.example", "1,3", "None,Ombrivex Cloud", ",pc"}), Lists());
    EXPECT_EQ(L"TxServers (2)", std::wstring(menu.m_strName.GetString()));
    // The kept menu now points at index 1, the slot c.example holds after the deletion, and its
    // Commit leaves the lists unchanged.
    EXPECT_EQ(1, third->GetServerIndex());
    third->Commit();
    EXPECT_EQ((std::vector<std::string>{"a.example,c.example", "1,3", "None,Ombrivex Cloud", ",pc"}), Lists());
    delete third;
    // The next run numbers the two from 1.
    panel.Start([&] { return menu.Run(); });
    Walk(panel, {{{}, L"TX1: a.example", nullptr}, {{DOWN}, L"TX2: c.example", nullptr}});
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

// The test holds the global Setup write lock, so "Add Server", and then "Delete Server" one entry
// down, each show the locked message within 1000 ms, and the lists are unchanged after the unlock.
TEST_F(GPRSMenus, LockedSetupRefusesAddAndDelete) {
    SetServers(L"a.example", L"1", L"None", L"");
    ASSERT_TRUE(::Setup.LockWrite(0));
    TTxServersMenu menu(*device);
    panel.Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Add Server"));
    panel.Press(SET);
    panel.Advance(1000);
    Walk(panel, {{{}, L"Setup is locked", L"Please try later"}});
    panel.Press(SET);
    Walk(panel, {{{DOWN, SET, SET, SET}, nullptr, nullptr}});
    panel.Advance(1000);
    Walk(panel, {{{}, L"Setup is locked", L"Please try later"}});
    panel.Press({SET, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
    ::Setup.UnlockWrite();
    EXPECT_EQ((std::vector<std::string>{"a.example", "1", "None", ""}), Lists());
}

}  // namespace
