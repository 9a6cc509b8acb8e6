// The LAN device: its names and tags, its settings (defaults, order, TxEnabled), the setup read
// under the boot setting, the old-setup conversion, the protocols that follow TxFormat, the
// events its setting changes raise, its status texts, and the interface monitor's totals.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "lan/landevicemgr.h"
#include "lan/lantag.h"
#include "lantest.h"
#include "platform/board/boardconfig.h"
#include "platform/net/iphelper.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

using namespace lantest;

namespace {

using LANDevice = LANTest;

CString Prop(const TProperty& p) { return CString(p.AsCString()); }

// The attribute names of the written element with their values (type word cut).
std::map<std::wstring, std::wstring> Attributes(const CString& element) {
    // Collects each `name = "value"` pair of the written element into a map, so a later duplicate
    // name overwrites an earlier one; comparing maps checks names and values but not the order
    // they were written in.
    std::map<std::wstring, std::wstring> out;
    const std::wstring text = element.GetString();
    size_t at = 0;
    // Each hit of ` = "` marks one attribute. Example: for `\tPower = "Off#36"` the name runs back
    // from the hit to the tab, giving "Power", and the value runs to the next quote, giving
    // "Off#36".
    while ((at = text.find(L" = \"", at)) != std::wstring::npos) {
        // Searches back from just before the hit for a line break, tab, space or quote; if none is
        // found, the name starts at the beginning of the text.
        size_t start = text.find_last_of(L"\n\t \"", at - 1);
        start = start == std::wstring::npos ? 0 : start + 1;
        std::wstring name = text.substr(start, at - start);
        const size_t end = text.find(L'"', at + 4);
        std::wstring value = text.substr(at + 4, end - at - 4);
        // Cuts everything from the last '#', so "Off#36" is stored as "Off".
        value.erase(value.rfind(L'#'));
        out[name] = value;
        // Continues from the closing quote, so the next search cannot match inside this value
        // again.
        at = end;
    }
    return out;
}

// Wraps the attributes in a one-element LAN tag and reads the start tag, so ReadSetup sees only
// these attributes. InitSetup runs first so that earlier reads leave nothing behind and any
// attribute not given keeps its default.
void Read(TLAN& d, const wchar_t* attributes) {
    CXMLSetup xml;
    xml.OpenText(CString(L"<LAN\r\n\t") + attributes + L"/>\r\n");
    CXMLToken token;
    xml.ReadNextToken(token);
    // An ASSERT in a void helper returns only from this helper; the calling test still goes on.
    ASSERT_EQ(token.GetKind(), CXMLToken::tokStartTag);
    d.InitSetup();
    d.ReadSetup(xml);
}

}  // namespace

TEST_F(LANDevice, NamesAndTags) {
    outputtest::Station station(1);
    station.Add(L"Stage");
    TestLAN d;
    EXPECT_EQ(d.GetAbbrev(), L"LAN");
    EXPECT_EQ(d.GetName(), L"LAN");
    EXPECT_EQ(d.GetFullName(), L"LAN");
    EXPECT_EQ(d.GetSetupTag(), L"LAN");
    EXPECT_EQ(d.GetMoniker(), L"LAN:");
    ASSERT_EQ(d.GetTags().GetSize(), 1);
    TTelemetryTag* tag = d.GetTags()[0];
    // The single tag is the LAN tag type, and it points back to this same device.
    EXPECT_NE(dynamic_cast<TLANTag*>(tag), nullptr);
    EXPECT_EQ(tag->GetSetupTag(), L"LAN");
    EXPECT_EQ(&tag->GetDevice(), &d);
    // The device asks LanMgr under its own name.
    EXPECT_EQ(LanMgr.GetUserName(d.LanHandle()), L"LAN");
}

TEST_F(LANDevice, SettingsInOrderWithTheirDefaults) {
    TestLAN d;
    EXPECT_TRUE(d.InitSetup());
    // Polls with a zero timeout, so this only checks that InitSetup has already signalled a power
    // setting change.
    EXPECT_EQ(WaitForSingleObject(d.GetPowerSettingChangeEvent(), 0), WAIT_OBJECT_0);
    CXMLSetup xml;
    ASSERT_TRUE(d.WriteSetup(xml));
    // All 17 attributes with their default values. This matches the property count checked below,
    // so no property goes unwritten.
    const std::map<std::wstring, std::wstring> expected = {
        {L"Port", L"0"},           {L"TxInterval", L"01:00:00"},    {L"TxTime", L"00:00:00"},
        {L"TxRetransmit", L"1"},   {L"TxFormat", L"Pseudobinary-C"}, {L"NumVals", L"4"},
        {L"AlarmData", L"AllSensors"}, {L"Power", L"Off"},         {L"PwrOnInterval", L"24:00:00"},
        {L"PwrOnTime", L"00:00:00"}, {L"PwrOnDuration", L"24:00:00"}, {L"TxIPAddresses", L""},
        {L"TxIPPorts", L""},       {L"TxProtocols", L""},          {L"TxServerPasswords", L""},
        {L"TxMode", L"Fallback"},  {L"TxEnabled", L"0"},
    };
    EXPECT_EQ(Attributes(xml.GetOutput()), expected) << xml.GetOutput().ToAnsi();
    EXPECT_EQ(d.GetPropertyCount(), 17);
    EXPECT_EQ(d.Power.GetSelectionInfo(), &g_siLANPower);
    EXPECT_EQ(d.Enabled.GetMetaType(), TProperty::metaYesNo);
    EXPECT_EQ(d.PwrOnTime.GetMetaType(), TProperty::metaTimeSpan);
    // Offered sorted, and nothing can be added.
    EXPECT_EQ(std::vector<CString>(g_siLANPower.begin(), g_siLANPower.end()),
              (std::vector<CString>{L"Auto", L"Off", L"On", L"Scheduled"}));

    // Under the boot setting the default is "On".
    LanMgr.TurnLanOnAtBoot();
    // The default Power is taken at InitSetup time, so it changes only after a new InitSetup.
    d.InitSetup();
    EXPECT_EQ(Prop(d.Power), L"On");
}

TEST_F(LANDevice, OffReadUnderTheBootSettingIsOn) {
    TestLAN d;
    // Without the boot setting, "Off" is kept and TxEnabled is read as 1.
    Read(d, L"Power = \"Off#36\" TxEnabled = \"1#1\"");
    EXPECT_EQ(Prop(d.Power), L"Off");
    EXPECT_EQ(d.Enabled.AsInteger(), 1);
    LanMgr.TurnLanOnAtBoot();
    // Under the boot setting only "Off" is replaced by "On"; "Scheduled" below is kept.
    Read(d, L"Power = \"Off#36\"");
    EXPECT_EQ(Prop(d.Power), L"On");
    Read(d, L"Power = \"Scheduled#36\"");
    EXPECT_EQ(Prop(d.Power), L"Scheduled");
}

TEST_F(LANDevice, OldSetupsBecomeServerLists) {
    struct Case {
        const wchar_t* attributes;
        const wchar_t *addresses, *ports, *protocols, *passwords;
    } cases[] = {
        {L"PrimaryIP = \"#36\" SecondaryIP = \"10.1.1.2#36\" MessagePort = \"5001#36\" ServerPassword = \"pw#36\"",
         L"10.1.1.2", L"5001", L"None", L"pw"},
        {L"PrimaryIP = \"cloud.ombrivex.com#36\" SecondaryIP = \"10.1.1.2#36\" MessagePort = \"5001#36\" "
         L"StationPassword = \"st#36\"",
         L"cloud.ombrivex.com,10.1.1.2", L"5001,5001", L"Ombrivex Cloud,None", L"st,st"},
        {L"TxFormat = \"BXP#36\" PrimaryIP = \"10.1.1.1#36\" SecondaryIP = \"#36\" MessagePort = \"7#36\" "
         L"ServerPassword = \"pw#36\"",
         L"10.1.1.1", L"7", L"BXP", L"pw"},
        // Without MessagePort nothing is converted.
        {L"PrimaryIP = \"10.1.1.1#36\" SecondaryIP = \"#36\" ServerPassword = \"pw#36\"", L"", L"", L"", L""},
        // Without a password either.
        {L"PrimaryIP = \"10.1.1.1#36\" SecondaryIP = \"#36\" MessagePort = \"7#36\"", L"", L"", L"", L""},
    };
    // First case: the empty PrimaryIP is dropped, leaving one server. Second case: the cloud host
    // gets the cloud protocol, and the port and StationPassword are repeated once per server.
    // Third case: TxFormat BXP makes the protocol BXP.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.attributes)));
        TestLAN d;
        Read(d, c.attributes);
        // The conversion happens in AfterReadSetup, not in ReadSetup.
        d.AfterReadSetup();
        EXPECT_EQ(Prop(d.TxIPAddresses), c.addresses);
        EXPECT_EQ(Prop(d.TxIPPorts), c.ports);
        EXPECT_EQ(Prop(d.TxProtocols), c.protocols);
        EXPECT_EQ(Prop(d.TxServerPasswords), c.passwords);
        // The old keys are not written back.
        CXMLSetup xml;
        d.WriteSetup(xml);
        EXPECT_EQ(xml.GetOutput().Find(L"PrimaryIP"), -1);
    }
}

TEST_F(LANDevice, ProtocolsFollowTxFormat) {
    TestLAN d;
    // Read with TxFormat "BXP": every protocol becomes "BXP".
    Read(d, L"TxFormat = \"BXP#36\" TxProtocols = \"None,Ombrivex Cloud,BXP#36\"");
    // All three entries, the cloud one included, become BXP.
    d.AfterReadSetup();
    EXPECT_EQ(Prop(d.TxProtocols), L"BXP,BXP,BXP");

    // Leaving BXP turns "BXP" entries into "None" and keeps the cloud.
    d.TxProtocols = L"BXP,Ombrivex Cloud,None";
    d.TxFormat = L"SHEF";
    // The event is reset first, so the poll after the call sees only what this call raised.
    ResetEvent(d.GetPropertyChangeEvent());
    d.OnPostChangeProperty(d.TxFormat);
    EXPECT_EQ(Prop(d.TxProtocols), L"None,Ombrivex Cloud,None");
    EXPECT_EQ(WaitForSingleObject(d.GetPropertyChangeEvent(), 0), WAIT_OBJECT_0);
    // Nothing to change: no event.
    ResetEvent(d.GetPropertyChangeEvent());
    // The protocols already hold no BXP entry, so nothing changes and no event is raised.
    d.OnPostChangeProperty(d.TxFormat);
    EXPECT_NE(WaitForSingleObject(d.GetPropertyChangeEvent(), 0), WAIT_OBJECT_0);
    d.TxFormat = L"BXP";
    d.OnPostChangeProperty(d.TxFormat);
    // Going back to BXP turns every entry into BXP again, the cloud one included.
    EXPECT_EQ(Prop(d.TxProtocols), L"BXP,BXP,BXP");
}

TEST_F(LANDevice, ChangeEvents) {
    TestLAN d;
    // Which of the two events a change to each property should raise, if any.
    enum { none, property, power };
    const struct {
        TProperty& p;
        int event;
    } cases[] = {
        {d.Enabled, property},       {d.TxTime, property},        {d.TxInterval, property},
        {d.PwrOnInterval, property}, {d.PwrOnTime, property},     {d.PwrOnDuration, property},
        {d.Power, power},            {d.TxMode, none},            {d.TxIPAddresses, none},
        {d.TxIPPorts, none},         {d.TxProtocols, none},       {d.TxServerPasswords, none},
        {d.NumVals, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p.GetName().ToAnsi());
        ResetEvent(d.GetPropertyChangeEvent());
        ResetEvent(d.GetPowerSettingChangeEvent());
        // Every property in the list returns no display events; the events are the only thing that
        // tells them apart.
        EXPECT_EQ(d.OnPostChangeProperty(c.p), EDisplayEvents(0));
        EXPECT_EQ(WaitForSingleObject(d.GetPropertyChangeEvent(), 0) == WAIT_OBJECT_0, c.event == property);
        EXPECT_EQ(WaitForSingleObject(d.GetPowerSettingChangeEvent(), 0) == WAIT_OBJECT_0, c.event == power);
    }
}

TEST_F(LANDevice, StatusTexts) {
    TestLAN d;
    // The long status appends the power text "Off" to the state and shows "--:--:--" for times
    // that were never set.
    d.SetState(L"Disabled-");
    EXPECT_EQ(d.GetLongStatus(),
              L"LAN: Disabled-Off next task Nothing at 00:00:00\r\n     LastAlarm:--:--:-- LastST:--:--:--\r\n");
    d.SetState(L"SelfTimed Tx");
    EXPECT_EQ(d.GetShortStatus(), L"SelfTimed Tx");
    // Setting a next self-timed time adds the NextST field to the long status.
    d.SetNextSelfTimed(At(12, 15, 0));
    d.SetTask(TLAN::taskSelfTimed, At(12, 15, 0));
    EXPECT_EQ(d.GetLongStatus(), L"LAN: SelfTimed Tx next task SelfTimed at 12:15:00\r\n     NextST:12:15:00 "
                                 L"LastAlarm:--:--:-- LastST:--:--:--\r\n");

    // Power "Off", the state "Standby-", Ethernet powered: "*" while the device holds it for a
    // transmission, "+" while only another user does.
    d.Enabled = true;
    d.SetState(L"Standby-");
    // Runs on the helper thread. Turning the power on for a transmission gives the "*" suffix.
    ASSERT_TRUE(testsupport::OnThread([&] { return d.SwitchPower(true, false); }));
    EXPECT_EQ(d.GetState(), L"Standby-On*");
    testsupport::OnThread([&] { return d.SwitchPower(false, false); });
    EXPECT_EQ(EthernetState(), 4u);
    // A second LanMgr user turning Ethernet on gives "+" while the device itself holds nothing.
    HANDLE other = LanMgr.CreateHandle(L"Modbus");
    LanMgr.TurnLanOn(other);
    EXPECT_EQ(d.GetState(), L"Standby-On+");
    // "On" and "Auto" add nothing.
    d.Power = L"On";
    EXPECT_EQ(d.GetState(), L"Standby-On");
    // Once the other handle is closed, no one holds Ethernet, and the state reads "Off".
    LanMgr.CloseHandle(other);
    EXPECT_EQ(d.GetState(), L"Standby-Off");
}

TEST_F(LANDevice, TaskNames) {
    const wchar_t* names[] = {L"Nothing",   L"DailyMaint", L"PwrOff",    L"PwrOn",  L"Reschedule",
                              L"SelfTimed", L"Alarm",      L"Reconnect", L"AppStop"};
    // Values 0 to 8 follow the enum order. Values just outside that range on either side give the
    // same fallback text.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(TLAN::TaskToStr(TLAN::ETasks(i)), names[i]);
    EXPECT_EQ(TLAN::TaskToStr(TLAN::ETasks(9)), L"UNDEFINED TASK!");
    EXPECT_EQ(TLAN::TaskToStr(TLAN::ETasks(-1)), L"UNDEFINED TASK!");
}

namespace {

// A monitor whose readings the test gives.
class ScriptedMonitor : public TInterfaceMonitor {
public:
    iphelper::MIB_IFROW row;
    DWORD result = 0;

protected:
    // When result is nonzero, r is left untouched and the code is returned; the failed-reading
    // case below relies on this.
    DWORD ReadRow(iphelper::MIB_IFROW& r) override {
        if (result == 0) r = row;
        return result;
    }
};

}  // namespace

TEST_F(LANDevice, InterfaceTotalsAddTheTrueGrowthAcrossAWrap) {
    ScriptedMonitor m;
    m.row.dwInOctets = 0xFFFFFFF0u;
    m.row.dwOutOctets = 100;
    m.row.dwInErrors = 1;
    m.row.dwOutErrors = 0xFFFFFFFFu;
    // Reset takes the current row as the baseline that later totals are measured from.
    m.Reset();
    m.row.dwInOctets = 0x10;
    m.row.dwOutOctets = 150;
    m.row.dwInErrors = 3;
    m.row.dwOutErrors = 1;
    m.row.dwInUcastPkts = 77;
    iphelper::MIB_IFROW t;
    // Each counter's growth is the unsigned 32-bit difference. In: 0x10 - 0xFFFFFFF0 wraps to
    // 0x20. Out: 150 - 100 = 50. In errors: 3 - 1 = 2. Out errors: 1 - 0xFFFFFFFF wraps to 2.
    EXPECT_TRUE(m.GetTotals(t));
    EXPECT_EQ(t.dwInOctets, 0x20u);
    EXPECT_EQ(t.dwOutOctets, 50u);
    EXPECT_EQ(t.dwInErrors, 2u);
    EXPECT_EQ(t.dwOutErrors, 2u);
    // Only the four counters carry values.
    EXPECT_EQ(t.dwInUcastPkts, 0u);
    // A failed reading keeps the totals and says so.
    m.result = 232;
    m.row.dwInOctets = 0x1000;
    EXPECT_FALSE(m.GetTotals(t));
    EXPECT_EQ(t.dwInOctets, 0x20u);
    m.result = 0;
    // After Reset, the row at 0x1000 becomes the new baseline, so the totals start again from
    // zero.
    m.Reset();
    EXPECT_TRUE(m.GetTotals(t));
    EXPECT_EQ(t.dwInOctets, 0u);
}

// The adapter's row: the host interface's counters while Ethernet is on, for its own index only.
TEST_F(LANDevice, AdapterRowFromTheHostInterface) {
    ASSERT_TRUE(BoardConfig::Set(L"Network", L"Interface", L"lo"));
    std::vector<iphelper::InterfaceEntry> interfaces;
    ASSERT_EQ(iphelper::GetInterfaceInfo(interfaces), 0u);
    ASSERT_FALSE(interfaces.empty());
    iphelper::MIB_IFROW row;
    row.dwIndex = interfaces[0].index;
    // Ethernet off: no data.
    EXPECT_EQ(iphelper::GetIfEntry(row), 232u);
    HANDLE h = LanMgr.CreateHandle(L"Test");
    ASSERT_TRUE(LanMgr.TurnLanOn(h));
    EXPECT_EQ(iphelper::GetIfEntry(row), 0u);
    EXPECT_EQ(row.dwIndex, interfaces[0].index);
    row.dwIndex = interfaces[0].index + 1;
    // An index other than the adapter's own fails with a different code.
    EXPECT_EQ(iphelper::GetIfEntry(row), 87u);
    row.dwIndex = interfaces[0].index;
    // An unknown interface name and a name containing "../" both fail with the same code.
    ASSERT_TRUE(BoardConfig::Set(L"Network", L"Interface", L"no-such-if0"));
    EXPECT_EQ(iphelper::GetIfEntry(row), 2u);
    ASSERT_TRUE(BoardConfig::Set(L"Network", L"Interface", L"../lo"));
    EXPECT_EQ(iphelper::GetIfEntry(row), 2u);
    LanMgr.CloseHandle(h);
    // Clears the interface setting so later tests do not inherit it.
    BoardConfig::Set(L"Network", L"Interface", nullptr);
}

TEST_F(LANDevice, ClearCountsKeepsTheDailyMaintenanceTime) {
    TestLAN d;
    const TTime daily = d.GetLastDailyMaint();
    d.SetCounts(5);
    // Moves the clock, so a ClearCounts that restamped the daily maintenance time would show up
    // below.
    SetNow(At(13, 0, 0));
    d.ClearCounts();
    EXPECT_EQ(d.GetSelfTimedCount() + d.GetAlarmCount() + d.GetSelfTimedBytes() + d.GetAlarmBytes() +
                  d.GetFailureCount(),
              0u);
    EXPECT_EQ(d.GetLastDailyMaint(), daily);
}

TEST_F(LANDevice, ManagerForwardsAndStartsTheThread) {
    // The manager's short status is forwarded from its one device.
    EXPECT_EQ(LANMgr.GetShortStatus(0), LANMgr.GetDevice().GetShortStatus());
    testsupport::OnThread([] {
        // OnAppInit starts the device thread; it runs on the helper thread as the device calls
        // elsewhere do.
        LANMgr.OnAppInit();
        return 0;
    });
    testsupport::RunUntil([] { return LANMgr.GetDevice().IsThreadRunning(); }, 60000);
    // The thread waits in the scheduler, its state an idle one with the power state after it.
    testsupport::RunUntil([] { return LANMgr.GetDevice().GetState() == L"Disabled-Off"; }, 60000);
    EXPECT_EQ(LANMgr.GetLongStatus(0).Find(L"LAN: "), 0);
    testsupport::OnThread([] {
        // OnAppExit has stopped the thread by the time it returns, since the checks below do not
        // wait.
        LANMgr.OnAppExit();
        return 0;
    });
    EXPECT_FALSE(LANMgr.GetDevice().IsThreadRunning());
    EXPECT_EQ(LANMgr.GetDevice().GetState(), L"Stopped");
}
