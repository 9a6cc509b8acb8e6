// The Iridium device: its names and tag, its 20 settings and their round trip through the setup,
// the events its setting changes raise, the counters, the command history, and the modem check
// of its worker thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/outputtest.h"
#include "iridium/iridiumtag.h"
#include "iridiumtest.h"
#include "setup/xmlsetup.h"
#include "testsupport/threads.h"

using namespace iridiumtest;
using Lines = testsupport::ReportLines;

namespace {

using IridiumDevice = IridiumTest;

CString Written(TIridium& d) {
    // Returns the setup text the device writes.
    CXMLSetup xml;
    d.WriteSetup(xml);
    return xml.GetOutput();
}

// The values without their type codes (a code tells also which forms of the value were made).
std::wstring Values(const CString& written) {
    std::wstring out;
    const std::wstring text = written.GetString();
    for (size_t i = 0; i < text.size(); ++i) {
        // Each '#' and the digits after it are dropped: Port = "2#12" becomes Port = "2".
        if (text[i] == L'#') {
            while (i + 1 < text.size() && text[i + 1] >= L'0' && text[i + 1] <= L'9') ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

TEST_F(IridiumDevice, NamesAndTag) {
    // Port 3 sets every name of the device and of its single telemetry tag.
    outputtest::Station station(1);
    station.Add(L"Stage");
    TestIridium d(3);
    EXPECT_EQ(d.GetMoniker(), L"IR3:");
    EXPECT_EQ(d.GetFullName(), L"Iridium COM3:");
    EXPECT_EQ(d.GetSetupTag(), L"Iridium3:");
    ASSERT_EQ(d.GetTags().GetSize(), 1);
    TTelemetryTag* tag = d.GetTags()[0];
    EXPECT_EQ(&tag->GetDevice(), &d);
    EXPECT_EQ(tag->GetSetupTag(), L"Iridium3");
    // The outgoing and incoming buffer limits are fixed at 340 and 270 bytes.
    EXPECT_EQ(TIridium::MAX_MO_BUFFER, 340);
    EXPECT_EQ(TIridium::MAX_MT_BUFFER, 270);
}

TEST_F(IridiumDevice, SettingsDefaultsAndRoundTrip) {
    TestIridium d(2);
    // Each setting's name, default text, meta type and selection list, for all 20 settings.
    const struct {
        TProperty& p;
        const wchar_t* name;
        const wchar_t* value;
        TProperty::EMetaType meta;
        TSelectionInfo* list;
    } settings[] = {
        {d.Port, L"Port", L"2", TProperty::metaDefault, nullptr},
        {d.Enabled, L"Enabled", L"0", TProperty::metaYesNo, nullptr},
        {d.TxInterval, L"TxInterval", L"01:00:00", TProperty::metaTimeSpan, &g_siIntervals},
        {d.TxTime, L"TxTime", L"00:00:00", TProperty::metaTimeSpan, &g_siTimes},
        {d.TxRetransmit, L"TxRetransmit", L"1", TProperty::metaYesNo, nullptr},
        {d.TxFormat, L"TxFormat", L"Pseudobinary-C", TProperty::metaDefault, &TTelemetryDevice::siFormats},
        {d.NumVals, L"NumVals", L"4", TProperty::metaDefault, nullptr},
        {d.AlarmData, L"AlarmData", L"AllSensors", TProperty::metaDefault, &TTelemetryDevice::siAlarmDataSelection},
        {d.MsgInterval, L"MsgInterval", L"00:00:00", TProperty::metaTimeSpan, &g_siTimes},
        {d.PwrOnInterval, L"PwrOnInterval", L"00:00:00", TProperty::metaTimeSpan, &g_siTimes},
        {d.PwrOnTime, L"PwrOnTime", L"00:00:00", TProperty::metaTimeSpan, &g_siTimes},
        {d.PwrOnDuration, L"PwrOnDuration", L"01:00:00", TProperty::metaTimeSpan, &g_siTimes},
        {d.DataPassword, L"DataPassword", L"", TProperty::metaDefault, nullptr},
        {d.SetupPassword, L"SetupPassword", L"", TProperty::metaDefault, nullptr},
        {d.SyncTime, L"SyncTime", L"0", TProperty::metaYesNo, nullptr},
        {d.LocalTimeOffset, L"LocalTimeOffset", L"0", TProperty::metaDefault, nullptr},
        {d.IncludeHeader, L"IncludeHeader", L"1", TProperty::metaYesNo, nullptr},
        {d.IncludeStationName, L"IncludeStationName", L"0", TProperty::metaYesNo, nullptr},
        {d.TxOnGPRSFailOnly, L"TxOnGPRSFailOnly", L"0", TProperty::metaYesNo, nullptr},
        {d.MaxDailyBytes, L"MaxDailyBytes", L"10000", TProperty::metaDefault, nullptr},
    };
    const std::wstring text = Written(d).GetString();
    for (const auto& s : settings) {
        SCOPED_TRACE(CString(s.name).ToAnsi());
        EXPECT_EQ(s.p.GetName(), s.name);
        EXPECT_EQ(s.p.GetMetaType(), s.meta);
        EXPECT_EQ(s.p.GetSelectionInfo(), s.list);
        // A default is found as a tab, the name, = and the quoted value up to the '#' that starts
        // its type code.
        EXPECT_NE(text.find(L"\t" + std::wstring(s.name) + L" = \"" + s.value + L"#"), std::wstring::npos);
    }

    // Changed values come back through the setup text.
    d.Enabled = true;
    d.MsgInterval = L"00:30:00";
    d.PwrOnDuration = L"00:10:00";
    // The ampersand and the quotes check that the setup text escapes and restores special
    // characters.
    d.DataPassword = L"d&ta \"pw\"";
    d.LocalTimeOffset = -120;
    d.IncludeHeader = false;
    d.MaxDailyBytes = 2500;
    d.TxFormat = L"SHEF";
    const CString first = Written(d);
    TestIridium e(2);
    CXMLSetup xml;
    xml.OpenText(first);
    CXMLToken token;
    // The reader is moved past the first token before ReadSetup is called.
    xml.ReadNextToken(token);
    ASSERT_TRUE(e.ReadSetup(xml));
    // The values are compared without type codes, since those can differ between the two writes.
    EXPECT_EQ(Values(Written(e)), Values(first));
    EXPECT_EQ(e.LocalTimeOffset.AsInteger(), -120);
    EXPECT_EQ(e.DataPassword.AsCString(), CString(L"d&ta \"pw\""));
}

TEST_F(IridiumDevice, ChangesThatWakeTheScheduler) {
    TestIridium d(2);
    const struct {
        TProperty& p;
        bool wakes;
    } cases[] = {
        {d.Enabled, true},           {d.TxTime, true},          {d.TxInterval, true},
        {d.MsgInterval, true},       {d.PwrOnInterval, true},   {d.PwrOnTime, true},
        {d.PwrOnDuration, true},     {d.SyncTime, true},        {d.LocalTimeOffset, true},
        {d.TxFormat, false},         {d.NumVals, false},        {d.AlarmData, false},
        {d.MaxDailyBytes, false},    {d.IncludeHeader, false},  {d.IncludeStationName, false},
        {d.DataPassword, false},     {d.SetupPassword, false},  {d.TxOnGPRSFailOnly, false},
        {d.TxRetransmit, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p.GetName().ToAnsi());
        ResetEvent(d.GetPropertyChangeEvent());
        // The last time sync is set before each change, so clearing it can be seen.
        d.SetLastTimeSync(enginetest::At(11, 0, 0));
        // No change asks for a display update.
        EXPECT_EQ(d.OnPostChangeProperty(c.p), EDisplayEvents(0));
        EXPECT_EQ(WaitForSingleObject(d.GetPropertyChangeEvent(), 0) == WAIT_OBJECT_0, c.wakes);
        // Only a new offset forces the next synchronisation.
        EXPECT_EQ(d.GetLastTimeSync().GetTicks() == 0, &c.p == &d.LocalTimeOffset);
    }
}

TEST_F(IridiumDevice, SharedCellularEvents) {
    TestIridium d(2);
    // Named events with these names share their kernel objects with the device's fallback events,
    // so setting them here shows on the device's handles. Manual reset keeps each signal until it
    // is reset.
    HANDLE success = CreateEvent(nullptr, TRUE, FALSE, L"GPRS_TX_SUCCESS");
    HANDLE failure = CreateEvent(nullptr, TRUE, FALSE, L"GPRS_TX_FAILURE");
    SetEvent(success);
    EXPECT_EQ(WaitForSingleObject(d.GetTxSuccessEvent(), 0), WAIT_OBJECT_0);
    EXPECT_NE(WaitForSingleObject(d.GetTxFailureEvent(), 0), WAIT_OBJECT_0);
    SetEvent(failure);
    EXPECT_EQ(WaitForSingleObject(d.GetTxFailureEvent(), 0), WAIT_OBJECT_0);
    ResetEvent(success);
    // Both are reset before closing, since the device's handles keep the objects and their state
    // alive.
    ResetEvent(failure);
    CloseHandle(success);
    CloseHandle(failure);
}

TEST_F(IridiumDevice, ClearCountsReportsAndClears) {
    TestIridium d(2);
    Lines lines(REPORT_STATUS);
    d.ClearCounts();
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Iridium COM2: Totals: ST=0, Skipped=0, AL=0, MT=0, RA=0, MC=0, Tx=0, "
                                         L"Rx=0, Err=0"));
    // Counter c is given c + 1, so each position in the totals line has its own value, from ST=1
    // to Err=9.
    for (int c = 0; c < TIridium::cntCount; ++c) d.AddCount(static_cast<TIridium::ECounter>(c), c + 1);
    d.ClearCounts();
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Iridium COM2: Totals: ST=1, Skipped=2, AL=3, MT=4, RA=5, MC=6, Tx=7, "
                                         L"Rx=8, Err=9"));
    // The clear after the report leaves every counter at zero.
    for (int c = 0; c < TIridium::cntCount; ++c) EXPECT_EQ(d.GetCounter(static_cast<TIridium::ECounter>(c)), 0);
}

TEST_F(IridiumDevice, CommandHistoryKeepsFiveNewestFirst) {
    TestIridium d(2);
    // Written on one thread while another copies it.
    HANDLE writer = testsupport::Spawn([&] {
        for (int i = 1; i <= 200; ++i) {
            CString entry;
            entry.Format(L"cmd %d", i);
            d.AddCmdHistory(entry);
        }
    });
    while (!testsupport::Ended(writer)) EXPECT_LE(d.GetCmdHistory().size(), 5u);
    CloseHandle(writer);
    const std::vector<CString> history = d.GetCmdHistory();
    ASSERT_EQ(history.size(), 5u);
    // Newest first: entry 200 leads and 196 is the fifth.
    EXPECT_EQ(history[0], L"cmd 200");
    EXPECT_EQ(history[4], L"cmd 196");
}

TEST_F(IridiumDevice, StartChecksTheModem) {
    TestIridium d(4);
    d.Enabled = true;
    Lines lines(REPORT_DEBUG | REPORT_WARNING);
    d.SignalStart();
    // The start check opens a session, resets the modem and clears its buffers, then ends the
    // session, leaving the port closed and the state Standby-Off.
    testsupport::RunUntil([&] { return lines.Contains(L"Iridium COM4: ending session"); });
    testsupport::RunUntil([&] { return d.GetState() == L"Standby-Off"; });
    EXPECT_EQ(modem.Commands(), (std::vector<std::string>{"AT&F", "AT", "AT+SBDD2"}));
    EXPECT_FALSE(d.PortOpen());
    d.SignalStop();
    testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
    EXPECT_EQ(d.GetState(), L"Stopped");
}

TEST_F(IridiumDevice, SilentModemAtStartLeavesCommErrorAndRuns) {
    TestIridium d(4);
    d.Enabled = true;
    // With AT silent, every start attempt fails.
    modem.SetFault("AT", sim::IridiumSBD::Fault::Silent);
    Lines lines(REPORT_WARNING | REPORT_DEBUG);
    d.SignalStart();
    testsupport::RunUntil([&] { return lines.Has(REPORT_DEBUG, L"Iridium COM4: running"); });
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Iridium COM4: modem comm failed"));
    // The Comm Error state must show within a second and outlast the base's standby.
    testsupport::RunUntil([&] { return d.GetState() == L"Comm Error!"; }, 1000);
    EXPECT_TRUE(d.IsThreadRunning());
    EXPECT_TRUE(d.IsRunning());
    d.SignalStop();
    testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
    EXPECT_FALSE(d.PortOpen());
}

TEST_F(IridiumDevice, DisabledDeviceDoesNotTouchTheModem) {
    TestIridium d(4);
    d.SignalStart();
    testsupport::RunUntil([&] { return d.GetState() == L"Standby-Off"; });
    d.SignalStop();
    testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
    // A disabled device sends no command at all.
    EXPECT_TRUE(modem.Commands().empty());
}
