// The ALERT menus walked with the front-panel harness: what the output settings show by event
// rule, the defaults a TxInterval edit leaves for new outputs, the output list's line, the test
// report typed in, and the start of a stopped transmitter when its setup menu is left.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alert/alert.h"
#include "alert/alertmenus.h"
#include "alert/alerttag.h"
#include "engine/tests/stationlist.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/sim/alertreceiver.h"
#include "setupmenus/outputmenu.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/vclockrun.h"

using menuwalk::Keys;
using menuwalk::Walk;

namespace {

// Every test runs on this one fixed date.
TTime At(int hour, int minute, int second) { return TTime(2026, 3, 2, hour, minute, second, 0); }

// The tags open to the test; the thread ends before the test's members go.
class TestALERT : public TALERT {
public:
    explicit TestALERT(int port) : TALERT(port) {}
    ~TestALERT() override {
        // The stop goes through the base TComsDevice, and the wait runs on a helper thread.
        if (IsThreadRunning()) {
            TComsDevice::SignalStop();
            testsupport::OnThread([this] { return WaitForStop(INFINITE); });
        }
    }
    TALERTTag* Tag(int i) {
        GetTags().Lock();
        // The pointer is used after the unlock; the tag lives as long as its output.
        TALERTTag* t = GetTags().GetAt(i);
        GetTags().Unlock();
        return t;
    }
};

class ALERTMenus : public ::testing::Test {
protected:
    void SetUp() override {
        // The station clock starts at 12:00, which the expected report times rely on.
        ASSERT_TRUE(SetStationLocalMs(At(12, 0, 0).GetTicks()));
        measurement = &stationlist::PlaceMeasurement(L"Average");
        // COM4 goes to a simulated line, and the receiver is attached to it to read what is sent.
        ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:ALERTmenus"));
        ASSERT_TRUE(sim::AttachToPort(L"COM4:", &receiver));
        // The outputs are added before the transmitter is made, so it starts with a tag for each:
        // Stage gets ID 2.
        Add(L"Stage");
        Add(L"Rain");
        transmitter = std::make_unique<TestALERT>(4);
    }
    void TearDown() override {
        if (!panel.Done()) {
            // Up to four CANCELs back out of nested menus left open by a failed test.
            for (int i = 0; i < 4 && !panel.Done(); ++i) panel.Press(CANCEL);
            panel.Finish();
        }
        // The transmitter goes first, so its thread and tags are gone before the outputs and the
        // receiver.
        transmitter.reset();
        stationlist::ClearMeasurements();
        sim::Detach(&receiver);
        testsupport::KeepTimeMovingAtExit();
    }
    std::vector<std::wstring> Open(TDisplayMenu& menu) {
        panel.Start([&] { return menu.Run(); });
        // Starts the menu on the panel and returns the entry names it shows.
        return menuwalk::Entries(panel);
    }
    void Close() {
        panel.Press(CANCEL);
        panel.Finish();
    }

    void Add(const wchar_t* name) {
        auto* output = new TOutput(*measurement, name);
        measurement->AddOutput(output);
    }

    TFrontPanelHarness panel;  // first: it selects the virtual clock
    sim::AlertReceiver receiver;
    TMeasurement* measurement = nullptr;
    std::unique_ptr<TestALERT> transmitter;
};

TEST_F(ALERTMenus, OutputSettingsFollowTheEventRule) {
    TALERTTag& tag = *transmitter->Tag(0);
    const std::vector<std::wstring> common1 = {L"M1.O1: ALERT_ID", L"M1.O1: TxInterval", L"M1.O1: TxEvent"};
    const std::vector<std::wstring> common2 = {L"M1.O1: Min",        L"M1.O1: Max",  L"M1.O1: TxLimit",
                                               L"M1.O1: HoldOffSec", L"M1.O1: Tx Now", L"End ALERT Settings"};
    const struct {
        const wchar_t* rule;
        std::vector<std::wstring> middle;
    } cases[] = {
        {L"Off", {}},
        {L"Always", {}},
        {L"HiLimit", {L"M1.O1: Threshold", L"M1.O1: Override"}},
        {L"HiROC", {L"M1.O1: HIROCInterval", L"M1.O1: Threshold", L"M1.O1: Override"}},
    };
    for (const auto& c : cases) {
        tag.TxEvent = c.rule;
        // CreateMenu gives a void* owned by the caller, held here until the end of the loop step.
        std::unique_ptr<TDisplayItem> item(static_cast<TDisplayItem*>(tag.CreateMenu()));
        auto* menu = dynamic_cast<TALERTTagMenu*>(item.get());
        ASSERT_TRUE(menu);
        EXPECT_EQ(CString(L"ALERT COM4:"), menu->m_strName);
        EXPECT_EQ(CString(L"ALERT Settings"), menu->m_strValue);
        std::vector<std::wstring> expected = common1;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), common2.begin(), common2.end());
        // Threshold and Override appear only for the limit and rise rules, and HIROCInterval only
        // for HiROC.
        EXPECT_EQ(expected, Open(*menu)) << testing::PrintToString(std::wstring(c.rule));
        Close();
    }
}

// "Tx Now" sends the output's reading as a scheduled report would, leaving the tag's times.
TEST_F(ALERTMenus, TxNowSendsTheCurrentReading) {
    TALERTTag& tag = *transmitter->Tag(0);
    CSensorData r;
    r.m_Value = 1000.0;
    r.m_Quality = qualityGood;
    tag.GetOutput().SetData(r);
    TALERTTagMenu menu(tag);
    Open(menu);
    Walk(panel, {{{UP}, L"M1.O1: Tx Now", L"SET to transmit now"},
                 {{SET}, L"Transmit value now?", nullptr},
                 {{SET, menuwalk::Wait(100)}, L"Tx sent!", L""},
                 {{menuwalk::Wait(4000)}, L"M1.O1: Tx Now", nullptr}});
    const auto reports = receiver.Reports();
    ASSERT_EQ(1u, reports.size());
    // The first tag's ID is 2, as assigned by its constructor.
    EXPECT_EQ(2, reports[0].id);
    EXPECT_EQ(1000, reports[0].value);
    // Tx Now counts as a sent report but does not set the tag's last report time.
    EXPECT_EQ(TTime(), tag.GetLastTx());
    EXPECT_EQ(1, transmitter->GetTxCount());
    Close();
}

// The output's own menu shows the tag's menu, which opens on the output's ALERT settings.
TEST_F(ALERTMenus, TheOutputsMenuShowsTheTagsSettings) {
    TALERTTag& tag = *transmitter->Tag(0);
    TOutputMenu menu(tag.GetOutput());
    panel.Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"M1.O1: ALERT COM4:"));
    // Opening the tag's settings lands on its first setting, ALERT_ID, which shows 2.
    Walk(panel, {{{RIGHT}, L"M1.O1: ALERT_ID", L"2"},
                 {{DOWN, DOWN, SET}, L"TxEvent", nullptr},
                 {menuwalk::Pick(g_siALERTTxEvents, L"HiLimit"), L"M1.O1: TxEvent", L"HiLimit"},
                 {{DOWN, DOWN}, L"M1.O1: Override", nullptr}});
    EXPECT_EQ(CString(L"HiLimit"), tag.TxEvent.AsCString());
    Close();
}

// The list's line follows the rule; SET on an output edits its first setting at once.
TEST_F(ALERTMenus, OutputListAndTheIntervalDefault) {
    // The default is process-wide, so this check relies on no earlier menu edit in this run.
    EXPECT_EQ(CString(L"00:00:00"), TALERTTag::strDefaultTxInterval);
    TALERTSetupMenu menu(*transmitter);
    EXPECT_EQ((std::vector<std::wstring>{L"Enabled", L"TxTime", L"BaudRate", L"Select outputs", L"End ALERT Menu"}),
              Open(menu));
    Walk(panel, {{{UP}, L"Select outputs", L"RIGHT to select"},
                 {{RIGHT}, L"M1.O1: Stage", L"Event OFF, Timed OFF"},
                 {{RIGHT, DOWN, DOWN}, L"M1.O1: TxEvent", L"Off"},
                 {Keys({{SET}, menuwalk::Pick(g_siALERTTxEvents, L"Always")}), L"M1.O1: TxEvent", L"Always"},
                 {{UP}, L"M1.O1: TxInterval", L"00:00:00"},
                 {Keys({{SET}, menuwalk::Pick(g_siIntervals, L"00:15:00")}), L"M1.O1: TxInterval", L"00:15:00"},
                 {{CANCEL}, L"M1.O1: Stage", L"Event ON, Timed ON"},
                 {{DOWN}, L"M1.O2: Rain", L"Event OFF, Timed OFF"}});
    EXPECT_EQ(CString(L"Always"), transmitter->Tag(0)->TxEvent.AsCString());
    // The tag planned its next report, and a new output starts with the interval edited.
    EXPECT_EQ(At(12, 15, 0), transmitter->Tag(0)->GetNextTx());
    // The edit woke the transmitter to reschedule.
    EXPECT_TRUE(testsupport::Ended(transmitter->GetRescheduleEvent()));
    EXPECT_EQ(CString(L"00:15:00"), TALERTTag::strDefaultTxInterval);
    Add(L"Temp");
    // Only outputs added after the edit get the new interval; Rain keeps its own.
    EXPECT_EQ(CString(L"00:15:00"), transmitter->Tag(2)->TxInterval.AsCString());
    EXPECT_EQ(CString(L"00:00:00"), transmitter->Tag(1)->TxInterval.AsCString());
    Close();
}

TEST_F(ALERTMenus, LeavingTheSetupMenuStartsTheTransmitter) {
    TALERTSetupMenu menu(*transmitter);
    EXPECT_EQ(transmitter->GetState(), L"Stopped");
    Open(menu);
    Close();
    // Leaving the menu starts the transmitter; it is disabled, so it settles in Standby-Off.
    testsupport::RunUntil([&] { return transmitter->GetState() == L"Standby-Off"; });
}

TEST_F(ALERTMenus, TestReportTypedIn) {
    TALERTDiagnosticMenu menu(*transmitter);
    EXPECT_EQ((std::vector<std::wstring>{L"Modem status", L"Next task", L"Next task time", L"Last tx", L"Total tx",
                                         L"Next tx", L"Total bytes tx", L"Total tx errors", L"Send test tx",
                                         L"End ALERT COM4:"}),
              Open(menu));
    // Three LEFTs move to the first digit, then the four digits are typed over it.
    const auto digits = [](const wchar_t* four) { return Keys({{LEFT, LEFT, LEFT}, {menuwalk::Text(four)}}); };
    Walk(panel, {{{UP}, L"Send test tx", L"SET to send"},
                 {{SET}, L"Enter ALERT ID:", L"+0000"},
                 {Keys({digits(L"8191"), {SET}}), L"Enter value to tx:", L"+0042"},
                 {Keys({digits(L"2047"), {SET, menuwalk::Wait(100)}}), L"Tx sent!", L""},
                 {{menuwalk::Wait(4000)}, L"Send test tx", nullptr},
                 // The ID is refused above 8191.
                 {{SET}, L"Enter ALERT ID:", L"+8191"},
                 {Keys({digits(L"8192"), {SET}}), L"Must be <= 8191", L""},
                 {{SET}, L"Send test tx", nullptr},
                 // A value of 0 goes out.
                 {Keys({{SET}, digits(L"0258"), {SET}}), L"Enter value to tx:", L"+0042"},
                 {Keys({digits(L"0000"), {SET, menuwalk::Wait(100)}}), L"Tx sent!", L""},
                 {{menuwalk::Wait(4000)}, L"Send test tx", nullptr},
                 {{UP, UP, UP, UP}, L"Total tx", L"2"},
                 {{DOWN, DOWN}, L"Total bytes tx", L"8"}});
    const auto reports = receiver.Reports();
    ASSERT_EQ(2u, reports.size());
    // The first report carries ID 8191 with value 2047, and the second ID 258 with value 0.
    EXPECT_EQ(std::string("\xFF\x1F\xFF\x07", 4), reports[0].bytes);
    EXPECT_EQ(std::string("\x02\x01\x00\x00", 4), reports[1].bytes);
    Close();
}

}  // namespace
