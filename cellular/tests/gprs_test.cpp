// The cellular device: its names, its 41 settings with their choice lists, its status lines,
// the events its setting changes raise, the shared transmission events, its tags, and the frame
// of its worker thread (the restart notice, the SMS service kept for a last notification).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cellular/gprstag.h"
#include "engine/core/engine.h"
#include "gprstest.h"
#include "platform/board/board.h"
#include "setup/tests/helpers.h"
#include "setup/xmlsetup.h"

using namespace gprstest;
using Lines = testsupport::ReportLines;

namespace {

using GPRSDevice = GPRSTest;

// The attributes of an element as written: name to value (without the type).
std::map<std::wstring, std::wstring> Attributes(const CString& element) {
    // Splits the written setup text on each ` = "` and maps the word before it to the quoted text
    // after it; a name written twice keeps only its last value.
    std::map<std::wstring, std::wstring> out;
    const std::wstring text = element.GetString();
    size_t at = 0;
    // For a line `  Port = "3#x"` the name runs from the line start to the match and the value
    // from after the opening quote up to the next quote.
    while ((at = text.find(L" = \"", at)) != std::wstring::npos) {
        size_t start = text.rfind(L'\n', at);
        start = start == std::wstring::npos ? 0 : start + 1;
        std::wstring name = text.substr(start, at - start);
        // Leading spaces, tabs and '<' are removed, so "  Port" becomes "Port"; anything else
        // before the name on that line stays part of it.
        name.erase(0, name.find_first_not_of(L" \t<"));
        const size_t end = text.find(L'"', at + 4);
        std::wstring value = text.substr(at + 4, end - at - 4);
        // Everything from the last '#' onward is dropped, so "3#x" is stored as "3".
        value.erase(value.rfind(L'#'));
        out[name] = value;
        // The next search starts at the closing quote, so text inside a value is not read as
        // another attribute.
        at = end;
    }
    return out;
}

// Exposes the protected change handler to the tests and counts SMS stop requests instead of
// passing them on.
class ChangeDevice : public TestGPRS {
public:
    using TestGPRS::OnPostChangeProperty;
    using TestGPRS::TestGPRS;
    void SignalSMSStop() override { ++smsStops; }
    // Atomic because the count can be raised from the device's worker thread while the test thread
    // reads it.
    std::atomic<int> smsStops{0};
};

}  // namespace

TEST_F(GPRSDevice, NamesAndTags) {
    outputtest::Station station(1);
    TOutput& stage = station.Add(L"Stage");
    // Port 2 gives every name its number: "GPR2:", "COM2:" and "GPRS2".
    TestGPRS d(2);
    EXPECT_EQ(d.GetMoniker(), L"GPR2:");
    EXPECT_EQ(d.GetFullName(), L"GPRS COM2:");
    EXPECT_EQ(d.GetSetupTag(), L"GPRS2:");
    // The station already has one output, so the new device starts with exactly one tag.
    ASSERT_EQ(d.GetTags().GetSize(), 1);
    TTelemetryTag* tag = d.GetTags()[0];
    EXPECT_EQ(&tag->GetDevice(), &d);
    EXPECT_EQ(tag->GetSetupTag(), L"GPRS2");
    EXPECT_NE(dynamic_cast<TGPRSTag*>(tag), nullptr);
    // A new output gets its tag from every device.
    TOutput& rain = station.Add(L"Rain");
    EXPECT_EQ(d.GetTags().GetSize(), 2);
    EXPECT_EQ(rain.m_OutputTags.size(), 1u);
    EXPECT_EQ(stage.m_OutputTags.size(), 1u);
}

TEST_F(GPRSDevice, SettingsAndDefaults) {
    // A default device uses port 3, which the expected "Port" value reflects.
    TestGPRS d;
    CXMLSetup xml;
    ASSERT_TRUE(d.WriteSetup(xml));
    const std::map<std::wstring, std::wstring> expected = {
        {L"Port", L"3"}, {L"Enabled", L"0"}, {L"TxInterval", L"01:00:00"}, {L"TxTime", L"00:00:00"},
        {L"TxRetransmit", L"1"}, {L"TxFormat", L"Pseudobinary-C"}, {L"NumVals", L"4"}, {L"AlarmData", L"AllSensors"},
        {L"UseDigIO", L"0"}, {L"RelayModule", L"1"}, {L"RelayChannel", L"1"}, {L"RelayInvertOutput", L"0"},
        {L"Warmup", L"60"}, {L"TxIPAddresses", L""}, {L"TxIPPorts", L""}, {L"TxProtocols", L""},
        {L"TxServerPasswords", L""}, {L"TxMode", L"Fallback"}, {L"SMSTxMode", L"None"}, {L"SMSTxList", L""},
        {L"SMSAlarmsEnable", L"0"}, {L"SMSNotifyEnable", L"0"}, {L"SMSNotifyList", L""}, {L"DataPassword", L""},
        {L"SetupPassword", L""}, {L"DataUserList", L""}, {L"SetupUserList", L""}, {L"PwrOnInterval", L"24:00:00"},
        {L"PwrOnTime", L"00:00:00"}, {L"PwrOnDuration", L"24:00:00"}, {L"PwrOnAction", L"Listen"},
        {L"ConnectPrimaryIP", L""}, {L"ConnectSecondaryIP", L""}, {L"ConnectPort", L"0"}, {L"ConnectPassword", L""},
        {L"CSDShoulderTap", L"0"}, {L"ModemAPN", L""}, {L"ModemUserName", L""}, {L"ModemPassword", L""},
        {L"ModemPin", L""}, {L"RadioBand", L"-1"}, {L"ModemType", L"0"}, {L"UseModemSettings", L"0"},
        {L"ATTSupport", L"0"}, {L"Network", L"0"}, {L"AutoBand", L"1"}, {L"2gBand", L""}, {L"3gBand", L""},
        {L"Operator", L""},
    };
    EXPECT_EQ(Attributes(xml.GetOutput()), expected) << xml.GetOutput().ToAnsi();
    // Guards the table itself: a key listed twice would silently shrink the map below 49 and hide
    // a missing attribute.
    EXPECT_EQ(expected.size(), 8u + 41u);

    // Each row pairs a setting with its display kind and its choice list; yes/no settings have no
    // list.
    const struct {
        TProperty& p;
        TProperty::EMetaType meta;
        TSelectionInfo* list;
    } meta[] = {
        {d.UseDigIO, TProperty::metaYesNo, nullptr},
        {d.RelayInvertOutput, TProperty::metaYesNo, nullptr},
        {d.TxMode, TProperty::metaDefault, &g_siTxModes},
        {d.SMSTxMode, TProperty::metaDefault, &TGPRS::siSMSTxMode},
        {d.PwrOnInterval, TProperty::metaTimeSpan, &g_siTimes},
        {d.PwrOnTime, TProperty::metaTimeSpan, &g_siTimes},
        {d.PwrOnDuration, TProperty::metaTimeSpan, &g_siTimes},
        {d.PwrOnAction, TProperty::metaDefault, &TGPRS::siPwrOnAction},
        {d.CSDShoulderTap, TProperty::metaYesNo, nullptr},
        {d.ModemType, TProperty::metaDefault, &TGPRS::siModemType},
        {d.Network, TProperty::metaDefault, &TGPRS::siNetwork},
        {d.AutoBand, TProperty::metaYesNo, nullptr},
        {d.Band2g, TProperty::metaDefault, &TGPRS::si2gBand},
        {d.Band3g, TProperty::metaDefault, &TGPRS::si3gBand},
        {d.Operator, TProperty::metaDefault, &TGPRS::siOperator},
    };
    for (const auto& m : meta) {
        EXPECT_EQ(m.p.GetMetaType(), m.meta) << m.p.GetName().ToAnsi();
        EXPECT_EQ(m.p.GetSelectionInfo(), m.list) << m.p.GetName().ToAnsi();
    }
    // An empty band reads as the first entry.
    EXPECT_EQ(d.Band2g.AsInteger(), 0);
    EXPECT_EQ(d.Band3g.AsInteger(), 0);
}

TEST_F(GPRSDevice, ChoiceLists) {
    const struct {
        TSelectionInfo& list;
        std::vector<std::wstring> entries;
        bool byIndex;
    } lists[] = {
        {TGPRS::siPwrOnAction, {L"Listen", L"Connect"}, false},
        {TGPRS::siSMSTxMode, {L"None", L"Scheduled", L"Fallback"}, false},
        {TGPRS::siModemType, {L"Brenik HSDPA", L"Brenik GPRS", L"Janus T2"}, true},
        {TGPRS::siNetwork, {L"2G+3G", L"2G Only", L"3G Only"}, true},
        {TGPRS::si2gBand, {L"900+1800", L"900+1900", L"850+1800", L"850+1900"}, true},
        {TGPRS::si3gBand,
         {L"1900+2100", L"1900", L"850", L"850+1900+2100", L"850+1900", L"900", L"900+2100", L"1700+2100"},
         true},
    };
    for (const auto& l : lists) {
        // ASSERT because the loop below indexes up to the expected size; the first entry names the
        // failing list.
        ASSERT_EQ(l.list.GetCount(), static_cast<int>(l.entries.size())) << l.entries[0];
        for (size_t i = 0; i < l.entries.size(); ++i)
            EXPECT_EQ(l.list.GetAt(static_cast<int>(i)), l.entries[i].c_str());
        EXPECT_EQ(l.list.IsByIndex(), l.byIndex);
        // Fixed lists take no user entries and keep the order shown, so an index keeps meaning the
        // same entry.
        EXPECT_FALSE(l.list.CanAdd());
        EXPECT_FALSE(l.list.IsSorted());
    }
    // The operators come from the flash disk's list, sorted, and users may add to it.
    EXPECT_EQ(TGPRS::siOperator.GetCount(), 0);
    EXPECT_TRUE(TGPRS::siOperator.CanAdd());
    EXPECT_TRUE(TGPRS::siOperator.IsSorted());
    EXPECT_EQ(TGPRS::siOperator.GetOptionFile(), L"\\Flash Disk\\Operators.txt");
    // Written unsorted; loading sorts it, so "AT&T" comes first and "Vodafone" last.
    WriteBytes(L"\\Flash Disk\\Operators.txt", "Vodafone\r\nAT&T\r\nTelstra\r\n");
    ASSERT_TRUE(TGPRS::siOperator.LoadFile());
    ASSERT_EQ(TGPRS::siOperator.GetCount(), 3);
    EXPECT_EQ(TGPRS::siOperator.GetAt(0), L"AT&T");
    EXPECT_EQ(TGPRS::siOperator.GetAt(2), L"Vodafone");
}

TEST_F(GPRSDevice, ShortStatus) {
    TestGPRS d;
    // The state stays the same across the cases, so only the SIM part of the text changes.
    d.SetState(L"Standby-Off");
    const struct {
        const wchar_t* sim;
        const wchar_t* status;
    } cases[] = {
        {L"", L"Standby-Off"},
        {L"+CPIN: SIM PIN", L"Standby-Off (SIM PIN)"},
        {L"+CPIN: SIM PUK", L"Standby-Off (SIM PUK)"},
        {L"ERROR", L"Standby-Off (ERROR)"},
    };
    // An empty SIM status adds nothing; otherwise it is shown in parentheses, without the "+CPIN:
    // " prefix when there is one.
    for (const auto& c : cases) {
        d.SetSIMStatus(c.sim);
        EXPECT_EQ(d.GetShortStatus(), c.status);
    }
}

TEST_F(GPRSDevice, LongStatus) {
    TestGPRS d;
    // A new device is stopped with nothing to do, and times never set are shown as "--:--:--".
    EXPECT_EQ(d.GetLongStatus(), L"GPR3: Stopped next task Nothing at 00:00:00\r\n"
                                 L"      LastAlarm:--:--:-- LastST:--:--:--\r\n"
                                 L"SMS3: Stopped\r\n");
    // Setting the next self-timed time adds the "NextST" field, which the first status omits.
    d.SetTask(TGPRS::taskSelfTimed, At(13, 0, 0));
    d.SetNextSelfTimed(At(13, 0, 0));
    d.SetLastSelfTimed(At(12, 0, 5));
    d.SetState(L"Standby-On");
    EXPECT_EQ(d.GetLongStatus(), L"GPR3: Standby-On next task SelfTimed at 13:00:00\r\n"
                                 L"      NextST:13:00:00 LastAlarm:--:--:-- LastST:12:00:05\r\n"
                                 L"SMS3: Stopped\r\n");
    // The result starts with a space, then the label, a colon and the time, or "--:--:--" for a
    // default time.
    EXPECT_EQ(TGPRS::FormatStatusTime(TTime(), L"X"), L" X:--:--:--");
    EXPECT_EQ(TGPRS::FormatStatusTime(At(1, 2, 3), L"X"), L" X:01:02:03");
}

// Each setting to the event its change raises, if any.
TEST_F(GPRSDevice, ChangeEvents) {
    // Each change is expected to raise at most one of the three events.
    ChangeDevice d;
    enum { none, property, modem, relay };
    const struct {
        TProperty& p;
        int event;
    } cases[] = {
        {d.Enabled, property},          {d.TxTime, property},
        {d.TxInterval, property},       {d.PwrOnInterval, property},
        {d.PwrOnTime, property},        {d.PwrOnDuration, property},
        {d.ModemAPN, modem},            {d.ModemUserName, modem},
        {d.ModemPassword, modem},       {d.PwrOnAction, modem},
        {d.ModemPin, modem},            {d.ModemType, modem},
        {d.UseModemSettings, modem},    {d.ATTSupport, modem},
        {d.Network, modem},             {d.AutoBand, modem},
        {d.Band2g, modem},              {d.Band3g, modem},
        {d.Operator, modem},            {d.ConnectPrimaryIP, relay},
        {d.ConnectSecondaryIP, relay},  {d.ConnectPort, relay},
        {d.ConnectPassword, relay},     {d.TxFormat, none},
        {d.TxIPAddresses, none},        {d.TxMode, none},
        {d.SMSNotifyList, none},        {d.Warmup, none},
        {d.UseDigIO, none},             {d.RadioBand, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p.GetName().ToAnsi());
        // Events are cleared before each change so one left signalled by the previous setting
        // cannot pass or fail this one.
        for (HANDLE h : {d.GetPropertyChangeEvent(), d.GetModemSettingChangeEvent(), d.GetRelayChangeEvent()})
            ResetEvent(h);
        // None of these changes asks the display to do anything; the effect is only in which event
        // is signalled.
        EXPECT_EQ(d.OnPostChangeProperty(c.p), EDisplayEvents(0));
        // A zero timeout only tests the event's current state, without waiting.
        EXPECT_EQ(WaitForSingleObject(d.GetPropertyChangeEvent(), 0) == WAIT_OBJECT_0, c.event == property);
        EXPECT_EQ(WaitForSingleObject(d.GetModemSettingChangeEvent(), 0) == WAIT_OBJECT_0, c.event == modem);
        EXPECT_EQ(WaitForSingleObject(d.GetRelayChangeEvent(), 0) == WAIT_OBJECT_0, c.event == relay);
    }
}

TEST_F(GPRSDevice, SharedTransmissionEvents) {
    // Two devices on different ports must still reach the same success and failure events.
    TestGPRS a(2), b(3);
    ASSERT_NE(a.GetTxSuccessEvent(), nullptr);
    ASSERT_NE(b.GetTxFailureEvent(), nullptr);
    // Setting the event through one device is seen through the other, and the failure event stays
    // untouched.
    SetEvent(a.GetTxSuccessEvent());
    EXPECT_EQ(WaitForSingleObject(b.GetTxSuccessEvent(), 0), WAIT_OBJECT_0);
    EXPECT_NE(WaitForSingleObject(b.GetTxFailureEvent(), 0), WAIT_OBJECT_0);
    SetEvent(b.GetTxFailureEvent());
    EXPECT_EQ(WaitForSingleObject(a.GetTxFailureEvent(), 0), WAIT_OBJECT_0);
    // Opened by name elsewhere: the same object.
    HANDLE other = OpenEvent(EVENT_ALL_ACCESS, FALSE, L"GPRS_TX_SUCCESS");
    ASSERT_NE(other, nullptr);
    ResetEvent(other);
    EXPECT_NE(WaitForSingleObject(a.GetTxSuccessEvent(), 0), WAIT_OBJECT_0);
    CloseHandle(other);
}

TEST_F(GPRSDevice, AbortTest) {
    TestGPRS d;
    // A disabled device always reports an abort, even with no wait.
    EXPECT_TRUE(d.CheckForAbort(0));
    d.Enabled = true;
    EXPECT_FALSE(d.CheckForAbort(0));
    // An enabled device that was not stopped waits out the full second on another thread and then
    // reports no abort.
    EXPECT_FALSE(testsupport::OnThread([&] { return d.CheckForAbort(1000); }));
    d.SignalStop();
    // After a stop request the same wait ends with an abort.
    EXPECT_TRUE(d.CheckForAbort(1000));
}

// The first device to start after the library loaded sends "Restarted"; a second one does not.
TEST_F(GPRSDevice, RestartNoticeOnce) {
    // Must still be pending here, so no earlier device in this process may have sent the notice.
    ASSERT_TRUE(GPRSRestartNoticePending());
    TestGPRS a(2), b(4);
    for (TestGPRS* d : {&a, &b}) {
        d->Enabled = true;
        d->SMSNotifyEnable = true;
        d->SMSNotifyList = L"+15550100";
        // Both devices have notifications on and a number to send them to, so only the pending
        // flag tells them apart.
        d->PwrOnInterval = L"00:00:00";
    }
    Lines lines(REPORT_DEBUG);
    a.SignalStart();
    ASSERT_TRUE(lines.WaitFor(L"GPRS COM2: task change to SMS Notify"));
    b.SignalStart();
    ASSERT_TRUE(lines.WaitFor(L"GPRS COM4: nothing to do"));
    EXPECT_FALSE(GPRSRestartNoticePending());
    EXPECT_EQ(a.CountOf("SMSNotify"), 1);
    // The notice is the device's second recorded operation, and the only notification it sends.
    EXPECT_EQ(a.Ops()[1], "SMSNotify(Restarted)");
    EXPECT_EQ(b.CountOf("SMSNotify"), 0);
    // Both workers are stopped and waited for before the devices go out of scope.
    for (TestGPRS* d : {&a, &b}) {
        d->SignalStop();
        testsupport::OnThread([&] { return d->WaitForStop(INFINITE); });
    }
}

// Without notifications the SMS service is told to stop with the device; with them it stays
// until the worker thread has ended, for a last notification.
TEST_F(GPRSDevice, StopKeepsTheSMSServiceForNotifications) {
    // Stopping a device that was never started shows whether the SMS service is stopped at once.
    for (bool notify : {false, true}) {
        ChangeDevice d;
        d.SMSNotifyEnable = notify;
        d.SignalStop();
        EXPECT_EQ(d.smsStops, notify ? 0 : 1);
    }
    ChangeDevice d;
    d.SMSNotifyEnable = true;
    Lines lines(REPORT_DEBUG);
    // Started with notifications, so the SMS stop has to wait for the worker thread's end.
    d.SignalStart();
    ASSERT_TRUE(lines.WaitFor(L"GPRS COM3: nothing to do"));
    d.SignalStop();
    testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
    // Exactly one stop request, sent once the worker had ended, and the device left stopped with
    // no task.
    EXPECT_EQ(d.smsStops, 1);
    EXPECT_EQ(d.GetState(), L"Stopped");
    EXPECT_EQ(d.GetTask(), TGPRS::taskNothing);
}

// What a device can do before the modem's parts are in: it says so once, and its schedule keeps
// its own time (a failed transmission once a slot, an alarm once).
TEST_F(GPRSDevice, WithoutAModem) {
    // The recording engine runs so the device has its schedule and alarm to work with.
    Engine.Start(false);
    Lines lines(REPORT_WARNING | REPORT_ERROR | REPORT_DEBUG);
    {
        // A plain device, not the test double, so it really tries to reach a modem.
        TGPRS d;
        d.Enabled = true;
        d.SignalStart();
        ASSERT_TRUE(lines.WaitFor(L"GPRS COM3: next task PwrOn at 12:00:00"));
        // Raised once; it is expected to fail once and then be cleared, not retried.
        d.SignalAlarm(true);
        // One virtual day, covering every transmission slot and a power window start.
        ASSERT_TRUE(VirtualClock::RunFor(86400000));
        // The power window's bring-up fails and is tried again between the transmissions.
        EXPECT_GE(lines.Count(REPORT_WARNING, L"GPRS COM3: modem comm failed"), 1) << lines.All();
        EXPECT_GE(lines.Count(REPORT_ERROR, L"GPRS COM3: pwr-on tx failed"), 1);
        EXPECT_EQ(lines.Count(REPORT_ERROR, L"GPRS COM3: alarm tx failed"), 1);
        // Each round of tries ends before the next self-timed time (the window's end is a day away).
        EXPECT_GE(lines.Count(REPORT_DEBUG, L"GPRS COM3: aborting PwrOn(true), out of time"), 20);
        // A failed alarm transmission does not leave the device in alarm.
        EXPECT_FALSE(d.InAlarm());
        d.SignalStop();
        testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
        // After a day of failed tries nothing keeps the modem powered or holds a power requirement
        // on its port.
        EXPECT_FALSE(d.IsPowered());
        EXPECT_EQ(d.GetPowerUses(), 0);
        EXPECT_EQ(board::PowerRequirementCount(L"COM3:"), 0);
    }
    // The device is destroyed at the end of its block, before recording stops.
    enginetest::StopRecording();
}
