// SNTP time synchronisation: the settings from the registry, Apply (the Ethernet request, the time
// service's registry values and its refresh), the setup section "SNTP" and the menu.
#include <gtest/gtest.h>

#include <string>

#include "base/net/lanmgr.h"
#include "base/services/regaccess.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "mainprogram/core/sntp.h"
#include "platform/kernel/clock.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"
#include "testsupport/reportlines.h"
#include "testsupport/sntp.h"

namespace {

// The key holding the time service's values that Apply writes and the constructor reads; every
// registry check in these tests reads it from HKEY_LOCAL_MACHINE.
constexpr const wchar_t* kKey = TSNTPSettings::REGISTRY_KEY;

DWORD Value(const wchar_t* name) { return Registry::GetDWORD(HKEY_LOCAL_MACHINE, kKey, name, 0xDEAD); }

TStringArray Servers() {
    TStringArray servers;
    Registry::GetMultiString(HKEY_LOCAL_MACHINE, kKey, L"server", servers);
    return servers;
}

// Tells whether Ethernet is currently requested under the user name "SNTP", by scanning LanMgr's
// list of user names; it must agree with HoldsLan after every Apply.
bool LanUser() {
    TStringArray names;
    LanMgr.GetUserNames(names);
    for (const CString& n : names)
        if (n == L"SNTP") return true;
    return false;
}

// Each test edits the shared settings object, so SetUp first puts it back to disabled, no
// Ethernet, a daily interval and only the test server. TearDown disables and applies, so no
// Ethernet request stays behind for the next test.
class SNTP : public ::testing::Test {
protected:
    void SetUp() override {
        s.Enable = false;
        s.TurnLANOn = false;
        s.RefreshIntervalMinutes = 1440;
        s.Server1 = CString(server.Address().c_str());
        s.Server2 = CString();
        s.Server3 = CString();
    }
    void TearDown() override {
        s.Enable = false;
        s.Apply();
    }
    TSNTPSettings& s = theSNTPSettings;
    testsupport::SntpServer server;
    testsupport::ReportLines lines{testsupport::kAllLevels, testsupport::Network::Bypass};
};

// The interval is stored in milliseconds: 1440 minutes times 60000 is 86400000. The recovery
// refresh stays at one hour here, but drops to 30 minutes when the interval is 30.
TEST_F(SNTP, ApplyWritesTheServiceValuesAndHoldsEthernetOnlyWhenBothSwitchesAreOn) {
    s.Enable = true;
    ASSERT_TRUE(s.Apply());
    EXPECT_EQ(1u, Value(L"AutoUpdate"));
    EXPECT_FALSE(s.HoldsLan());
    EXPECT_FALSE(LanUser());
    EXPECT_EQ(86400000u, Value(L"refresh"));
    EXPECT_EQ(3600000u, Value(L"recoveryrefresh"));
    EXPECT_EQ(0u, Value(L"trustlocalclock"));
    EXPECT_EQ(0u, Value(L"ServerRole"));
    EXPECT_TRUE(lines.Has(L"SNTP: Updating service state"));
    // The service was asked to refresh, and asked the server.
    EXPECT_TRUE(server.WaitRequests(1));

    // Ethernet is requested only now, with Enable and TurnLANOn both set; repeating Apply must not
    // add a second request.
    s.TurnLANOn = true;
    s.RefreshIntervalMinutes = 30;
    ASSERT_TRUE(s.Apply());
    EXPECT_TRUE(s.HoldsLan());
    EXPECT_TRUE(LanUser());
    EXPECT_EQ(1800000u, Value(L"refresh"));
    EXPECT_EQ(1800000u, Value(L"recoveryrefresh"));
    ASSERT_TRUE(s.Apply());  // one request, however often applied
    EXPECT_TRUE(LanUser());

    // Off again: the request goes and the service asks nobody.
    s.Enable = false;
    // Clearing Server2 leaves a gap, and the multi-string value closes it up, keeping Server1 and
    // Server3 in order.
    s.Server2 = CString();
    s.Server3 = L"time.example";
    ASSERT_TRUE(s.Apply());
    EXPECT_FALSE(s.HoldsLan());
    EXPECT_FALSE(LanUser());
    EXPECT_EQ(0u, Value(L"AutoUpdate"));
    EXPECT_EQ(TStringArray({CString(server.Address().c_str()), CString(L"time.example")}), Servers());
    // Each of the three enabled Applies made one request. The disabled Apply made none.
    EXPECT_EQ(3, server.Requests());
}

TEST_F(SNTP, ARefreshThatFailsIsReported) {
    s.Enable = true;
    // A loopback port with nothing listening, so the refresh gets no answer and Apply reports
    // failure.
    s.Server1 = CString(("127.0.0.1:" + std::to_string(testsupport::ClosedUdpPort())).c_str());
    EXPECT_FALSE(s.Apply());
    EXPECT_TRUE(lines.HasPrefix(L"SNTP refresh failed: "));
    EXPECT_TRUE(lines.Has(L"Failed configuring SNTP registry settings. Is kernel version at least 6.31.3?"));
    // The values are written all the same.
    EXPECT_EQ(1u, Value(L"AutoUpdate"));
}

// The constructor turns the stored values back into settings: 7200000 ms divided by 60000 gives
// 120 minutes. The two servers fill Server1 and Server2, and Server3 stays empty. Reading never
// requests Ethernet.
TEST_F(SNTP, ConstructionReadsTheServiceValuesOrWarns) {
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, kKey, L"AutoUpdate", 1));
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, kKey, L"refresh", 7200000));
    ASSERT_TRUE(Registry::SetMultiString(HKEY_LOCAL_MACHINE, kKey, L"server", TStringArray{L"a.example", L"b.example"}));
    {
        TSNTPSettings read;
        EXPECT_TRUE(static_cast<bool>(read.Enable));
        EXPECT_TRUE(static_cast<bool>(read.TurnLANOn));
        EXPECT_EQ(120, static_cast<int>(read.RefreshIntervalMinutes));
        EXPECT_EQ(CString(L"a.example"), read.Server1.AsCString());
        EXPECT_EQ(CString(L"b.example"), read.Server2.AsCString());
        EXPECT_EQ(CString(), read.Server3.AsCString());
        EXPECT_FALSE(read.HoldsLan());
    }
    EXPECT_FALSE(lines.Contains(L"Failed retrieving SNTP registry settings"));
    // With the key deleted, the constructor warns and falls back to the class defaults.
    ASSERT_TRUE(Registry::DeleteNode(HKEY_LOCAL_MACHINE, kKey));
    TSNTPSettings missing;
    EXPECT_TRUE(lines.Has(L"Failed retrieving SNTP registry settings. Is kernel version at least 6.31.3?"));
    EXPECT_FALSE(static_cast<bool>(missing.Enable));
    EXPECT_EQ(TSNTPSettings::DEFAULT_INTERVAL_MINUTES, static_cast<int>(missing.RefreshIntervalMinutes));
    EXPECT_EQ(CString(TSNTPSettings::DEFAULT_SERVER1), missing.Server1.AsCString());
    // Without the key Apply fails and says so.
    EXPECT_FALSE(missing.Apply());
    EXPECT_TRUE(lines.Has(L"Failed configuring SNTP registry settings. Is kernel version at least 6.31.3?"));
    // Recreates the deleted key so that the tests that follow find it.
    Registry::CloseKey(Registry::CreateKey(HKEY_LOCAL_MACHINE, kKey));
}

// The section as the setup file holds it, after its start tag.
bool ReadSection(const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    return theSNTPSettings.ReadSetup(xml);
}

TEST_F(SNTP, TheSectionIsWrittenReadBackAndItsIntervalHeldToTheRange) {
    s.TurnLANOn = true;
    s.Server2 = L"say \"<&>\"";
    CXMLSetup out;
    ASSERT_TRUE(s.WriteSetup(out));
    // Quotes, angle brackets and the ampersand in Server2 are written as entity references, and
    // the attribute reads back unchanged.
    const CString expected = CString(L"<SNTP>\r\n\t<Settings\r\n\t\tEnable = \"0\"\r\n\t\tTurnLANOn = \"1\"\r\n"
                                     L"\t\tRefreshIntervalMinutes = \"1440\"\r\n\t\tServer1 = \"") +
                             CString(server.Address().c_str()) +
                             L"\"\r\n\t\tServer2 = \"say &quot;&lt;&amp;&gt;&quot;\"\r\n\t\tServer3 = \"\"\r\n\t/>\r\n</SNTP>\r\n";
    EXPECT_EQ(expected, out.GetOutput());

    // Read back over other values, after the section's start tag; the setup reader goes on after it.
    const CString written = out.GetOutput().Mid(out.GetOutput().Find(L"\n") + 1) + L"<Next>\r\n";
    s.TurnLANOn = false;
    s.Server2 = CString();
    CXMLSetup xml;
    xml.OpenText(written);
    ASSERT_TRUE(s.ReadSetup(xml));
    CXMLToken token;
    EXPECT_EQ(CString(L"Next"), xml.ReadNextToken(token));
    EXPECT_TRUE(static_cast<bool>(s.TurnLANOn));
    EXPECT_EQ(CString(L"say \"<&>\""), s.Server2.AsCString());

    // Out of range: held to it, with a warning; other elements and names are passed over.
    ASSERT_TRUE(ReadSection(L"\t<Other a = \"1\">\r\n\t\t<Inner/>\r\n\t</Other>\r\n"
                            L"\t<Settings\r\n\t\tRefreshIntervalMinutes = \"100000\"\r\n\t\tenable = \"1\"\r\n\t/>\r\n</SNTP>"));
    // 71582 is the largest number of minutes whose milliseconds fit in a DWORD: 71582 times 60000
    // is 4294920000, while 71583 would need 4294980000.
    EXPECT_EQ(71582, static_cast<int>(s.RefreshIntervalMinutes));
    EXPECT_FALSE(static_cast<bool>(s.Enable));
    EXPECT_TRUE(lines.Has(L"SNTP: RefreshIntervalMinutes 100000 is outside 5 to 71582, 71582 is used."));
    // ReadSetup also applies, since the service's refresh value follows at once.
    EXPECT_EQ(4294920000u, Value(L"refresh"));
    ASSERT_TRUE(ReadSection(L"\t<Settings\r\n\t\tRefreshIntervalMinutes = \"0\"\r\n\t/>\r\n</SNTP>"));
    EXPECT_EQ(5, static_cast<int>(s.RefreshIntervalMinutes));

    // The defaults of a setup without the section.
    ASSERT_TRUE(s.InitSetup());
    EXPECT_FALSE(static_cast<bool>(s.Enable));
    EXPECT_FALSE(static_cast<bool>(s.TurnLANOn));
    EXPECT_EQ(20160, static_cast<int>(s.RefreshIntervalMinutes));
    EXPECT_EQ(CString(TSNTPSettings::DEFAULT_SERVER2), s.Server2.AsCString());
    EXPECT_EQ(1209600000u, Value(L"refresh"));
}

class SNTPMenu : public SNTP {
protected:
    // Edits the interval with the number entered, then the key given.
    unsigned Enter(const wchar_t* digits, EDisplayEvents key = SET) {
        menu.SetIndex(2);
        panel.Start([&] { return menu.OnSetSubItem(); });
        EXPECT_EQ(CString(L"RefreshIntervalMinutes"), panel.Line(0));
        // The sign goes first, then five digits that fill the number field.
        panel.Type(L'+');
        panel.Type(digits);
        panel.Press(key);
        message = panel.Line(0) == L"Num must be between";
        if (message) {
            EXPECT_EQ(CString(L"5 and 71582, inclusive"), panel.Line(1));
            panel.Press(SET);
        }
        return panel.Finish(60000);
    }
    TFrontPanelHarness panel;
    TSNTPMenu menu;
    bool message = false;
};

TEST_F(SNTPMenu, TheIntervalIsEditedWithinItsRangeAndEveryEditApplies) {
    menu.BuildMenu();
    ASSERT_EQ(6, menu.GetItemCount());
    TDisplayItem* interval = menu.GetItem(2);
    EXPECT_EQ(CString(L"RefreshIntervalMinutes"), interval->m_strName);
    EXPECT_EQ(CString(L"1440"), interval->m_strValue);
    EXPECT_EQ(CString(L"Press SET to change"), interval->m_strHint);
    EXPECT_EQ(4000, interval->m_nNormalTime);

    struct Case {
        const wchar_t* digits;
        int kept;
        bool message;
    } cases[] = {{L"00004", 1440, true}, {L"71583", 1440, true}, {L"00005", 5, false}, {L"71582", 71582, false}};
    for (const Case& c : cases) {
        const int applied = lines.Count(L"SNTP: Updating service state");
        EXPECT_EQ(0u, Enter(c.digits)) << c.digits;
        EXPECT_EQ(c.message, message) << c.digits;
        EXPECT_EQ(c.kept, static_cast<int>(s.RefreshIntervalMinutes)) << c.digits;
        CString shown;
        shown.Format(L"%d", c.kept);
        EXPECT_EQ(shown, interval->m_strValue) << c.digits;
        // Every edit applies exactly once, even one that is refused.
        EXPECT_EQ(applied + 1, lines.Count(L"SNTP: Updating service state")) << c.digits;
    }
    EXPECT_EQ(static_cast<DWORD>(71582) * 60000, Value(L"refresh"));
    // A cancelled edit changes nothing and still applies.
    const int applied = lines.Count(L"SNTP: Updating service state");
    EXPECT_EQ(0u, Enter(L"00100", CANCEL));
    EXPECT_EQ(71582, static_cast<int>(s.RefreshIntervalMinutes));
    EXPECT_EQ(applied + 1, lines.Count(L"SNTP: Updating service state"));
}

}  // namespace
