// The Iridium setup and test menus through the scripted-key harness: what shows and hides, the
// retransmit rule, the masked passwords, the command history, the month's estimate (and its
// once-a-second limit), and the manual actions against the simulated SBD modem.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "iridium/iridium.h"
#include "iridium/iridiummenus.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/sim/iridiumsbd.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/vclockrun.h"

using menuwalk::Walk;

namespace {

// (Not the Iridium tests' shared device: their report capture clashes with the harness's.)
class TestIridium : public TIridium {
public:
    explicit TestIridium(int port) : TIridium(port) {}
    // Stops the device thread while this class's FormatAllSensors override still exists, so the
    // thread never calls into a half-destroyed object; WaitForStop blocks without limit.
    ~TestIridium() override {
        if (IsThreadRunning()) {
            TComsDevice::SignalStop();
            WaitForStop(INFINITE);
        }
    }
    // Writes the protected schedule field directly; the diagnostic menu's next-message preview
    // reads it, and a default TTime means nothing is scheduled.
    void SetNextSelfTimed(const TTime& t) { m_tNextSelfTimed = t; }
    // A message of the test's own in place of the formatted one, and how often one was made.
    std::string body;
    // Atomic because the menu may format on another thread while the test reads the count.
    size_t Formatted() const { return m_nFormatted.load(); }

protected:
    // Counts every call and ignores group and time, so the size the menus show is exactly
    // body.size(), and formatting never fails.
    bool FormatAllSensors(TData& message, int, const TTime&) override {
        ++m_nFormatted;
        message = TData(body.data(), static_cast<int>(body.size()));
        return true;
    }

private:
    std::atomic<size_t> m_nFormatted{0};
};

// ASSERT_TRUE in a void helper ends only this helper on failure, not the calling test.
void SetClock(const TTime& t) { ASSERT_TRUE(SetStationLocalMs(t.GetTicks())); }

// Exact, case-sensitive match against each entry.
bool Has(const std::vector<std::wstring>& entries, const wchar_t* name) {
    for (const auto& e : entries)
        if (e == name) return true;
    return false;
}

class IridiumMenus : public ::testing::Test {
protected:
    // COM4: is routed to the simulated SBD modem before the modem is attached to that name.
    void SetUp() override {
        SetClock(TTime(2026, 3, 2, 12, 0, 0, 0));
        ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:SBD4"));
        ASSERT_TRUE(sim::AttachToPort(L"COM4:", &modem));
    }
    // A test that stopped mid-menu leaves the panel running: up to six CANCELs back out of nested
    // screens, then three seconds let it close. The diagnostic menu is dropped before the device
    // it was built on, and the modem is detached only after the device and its thread are gone.
    void TearDown() override {
        if (!panel.Done()) {
            for (int i = 0; i < 6 && !panel.Done(); ++i) panel.Press(CANCEL);
            panel.Advance(3000);
            panel.Finish();
        }
        diag.reset();
        testsupport::OnThread([&] {
            device.reset();
            return 0;
        });
        sim::Detach(&modem);
        testsupport::KeepTimeMovingAtExit();
    }
    // The setup menu's entries, then left.
    std::vector<std::wstring> SetupEntries() {
        // Each call builds a fresh menu, so the list reflects the device's settings at that
        // moment; the whole list is returned and callers pick what they need.
        TIridiumSetupMenu menu(d);
        panel.Start([&] { return menu.Run(); });
        std::vector<std::wstring> entries = menuwalk::Entries(panel);
        panel.Press(CANCEL);
        panel.Advance(3000);
        panel.Finish();
        return entries;
    }
    // The menu is kept in diag because the panel's thread runs it after this returns; the lambda
    // captures this, not a local.
    void OpenDiag() {
        diag = std::make_unique<TIridiumDiagnosticMenu>(d);
        panel.Start([&] { return diag->Run(); });
    }

    TFrontPanelHarness panel;  // before the first wait: it selects the virtual clock
    sim::IridiumSBD modem;
    // Port 4 matches the COM4: mapping made in SetUp; members are built in declaration order, so
    // the panel exists before the device.
    std::unique_ptr<TestIridium> device = std::make_unique<TestIridium>(4);
    // Valid only until TearDown resets device.
    TestIridium& d = *device;
    std::unique_ptr<TIridiumDiagnosticMenu> diag;
};

TEST_F(IridiumMenus, SetupItemsInOrderAndTheirSwitches) {
    // These four settings show every switched item, so the last fifteen entries are the full
    // expected list.
    d.IncludeHeader = 1;
    d.TxOnGPRSFailOnly = 1;
    d.SyncTime = 1;
    d.TxRetransmit = 0;
    const std::vector<std::wstring> all = SetupEntries();
    // Only the tail is compared, so entries before AlarmData don't matter; min keeps a short list
    // from yielding an iterator before begin.
    const std::vector<std::wstring> tail(all.end() - std::min<size_t>(all.size(), 15), all.end());
    EXPECT_EQ((std::vector<std::wstring>{L"AlarmData", L"IncludeHeader", L"IncludeStationName", L"TxOnGPRSFailOnly",
                                         L"MaxDailyBytes", L"MsgInterval", L"PwrOnInterval", L"PwrOnTime",
                                         L"PwrOnDuration", L"SetupPassword", L"DataPassword", L"SyncTime",
                                         L"LocalTimeOffset", L"Select outputs", L"End Iridium Menu"}),
              tail);

    struct Case {
        int header, failOnly, sync, retransmit;
        std::vector<const wchar_t*> shown, hidden;
        int failOnlyAfter;
    };
    // Read across the cases: IncludeStationName follows IncludeHeader, LocalTimeOffset follows
    // SyncTime, MaxDailyBytes follows TxOnGPRSFailOnly, and TxRetransmit forces TxOnGPRSFailOnly
    // to 0 just by opening the menu.
    const Case cases[] = {
        {0, 1, 0, 0, {L"IncludeHeader", L"TxOnGPRSFailOnly", L"MaxDailyBytes", L"SyncTime"},
         {L"IncludeStationName", L"LocalTimeOffset"}, 1},
        {1, 0, 1, 0, {L"IncludeStationName", L"TxOnGPRSFailOnly", L"LocalTimeOffset"}, {L"MaxDailyBytes"}, 0},
        // Retransmitting: the fallback rule is switched off and hidden with the daily limit.
        {1, 1, 0, 1, {L"IncludeStationName"}, {L"TxOnGPRSFailOnly", L"MaxDailyBytes"}, 0},
    };
    for (const Case& c : cases) {
        d.IncludeHeader = c.header;
        d.TxOnGPRSFailOnly = c.failOnly;
        d.SyncTime = c.sync;
        d.TxRetransmit = c.retransmit;
        const std::vector<std::wstring> entries = SetupEntries();
        for (const wchar_t* name : c.shown) EXPECT_TRUE(Has(entries, name)) << CString(name).ToAnsi();
        for (const wchar_t* name : c.hidden) EXPECT_FALSE(Has(entries, name)) << CString(name).ToAnsi();
        // The stored value after the walk; only the third case changes it, from 1 to 0.
        EXPECT_EQ(c.failOnlyAfter, d.TxOnGPRSFailOnly.AsInteger());
    }
}

TEST_F(IridiumMenus, PasswordsShowMasked) {
    d.SetupPassword = L"hidden1";
    d.DataPassword = L"hidden2";
    TIridiumSetupMenu menu(d);
    panel.Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"SetupPassword"));
    // Eight stars for a seven-letter password: the mask doesn't follow the password's length.
    EXPECT_EQ(L"********", menuwalk::Row(panel, 1));
    // The editor masks the text too.
    panel.Press(SET);
    // Only the absence of the text is checked, not the editor's exact look.
    EXPECT_EQ(std::wstring::npos, menuwalk::Row(panel, 1).find(L"hidden"));
    panel.Press(CANCEL);
    ASSERT_TRUE(menuwalk::DownTo(panel, L"DataPassword"));
    EXPECT_EQ(L"********", menuwalk::Row(panel, 1));
    panel.Press(CANCEL);
    panel.Advance(3000);
    panel.Finish();
    // CANCEL out of the editor leaves the stored password unchanged.
    EXPECT_EQ(CString(L"hidden1"), CString(d.SetupPassword.AsCString()));
}

TEST_F(IridiumMenus, TestMenuHasItsItemsAndTheHistory) {
    OpenDiag();
    const std::vector<std::wstring> entries = menuwalk::Entries(panel);
    EXPECT_EQ(27u, entries.size());  // 26 items and the end line
    EXPECT_EQ(L"Modem status", entries.front());
    // The end line names the device's port.
    EXPECT_EQ(L"End Iridium COM4:", entries.back());
    panel.Press(CANCEL);
    panel.Finish();

    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Last messages rx"));
    panel.Press(SET);
    // Screen text is the two display rows joined by '|'; with no history the list holds just a
    // placeholder and the end line.
    EXPECT_EQ(L"No messages|End Last messages rx", std::wstring(panel.Screen().GetString()));
    panel.Press(CANCEL);
    panel.Press(CANCEL);
    panel.Finish();

    // History added while no menu is open still shows on the next opening.
    d.AddCmdHistory(L"older");
    d.AddCmdHistory(L"newer");
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Last messages rx"));
    panel.Press(SET);
    // Newest first: the later entry is on the top row.
    EXPECT_EQ(L"newer|older", std::wstring(panel.Screen().GetString()));
    panel.Press(CANCEL);
    panel.Press(CANCEL);
    panel.Finish();
}

// A 30-day month, one message an hour of 50 bytes: 720 x 50; no interval: "N/A".
TEST_F(IridiumMenus, MonthEstimateAndItsOncePerSecondLimit) {
    SetClock(TTime(2026, 4, 10, 12, 0, 0, 0));
    d.body = std::string(50, 'm');
    d.TxInterval = L"01:00:00";
    d.SetNextSelfTimed(TTime(2026, 4, 10, 13, 0, 0, 0));
    // More than a second passes before each opening, so the once-a-second limit never holds back
    // the new figures.
    panel.Advance(1500);
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Est ST bytes/month"));
    EXPECT_EQ(L"36000 bytes", menuwalk::Row(panel, 1));
    // UP reaches the item above, the size of the next self-timed message: body's 50 bytes.
    panel.Press(UP);
    EXPECT_EQ(L"Next ST tx size", menuwalk::Row(panel, 0));
    EXPECT_EQ(L"50 bytes", menuwalk::Row(panel, 1));
    // SET twice within a second formats the message once.
    panel.Advance(1100);
    const size_t before = d.Formatted();
    panel.Press({SET, SET});
    EXPECT_EQ(before + 1, d.Formatted());
    panel.Press(CANCEL);
    panel.Finish();

    // The static estimate gives the same figure from the month's first day, returned through the
    // int reference.
    EXPECT_EQ(CString(L"36000"), [] {
        int bytes = 0;
        TIridiumDiagnosticMenu::MonthEstimate(TTime(2026, 4, 1, 0, 0, 0, 0), L"01:00:00", 50, bytes);
        CString t;
        t.Format(L"%d", bytes);
        return t;
    }());

    // A zero interval means no self-timed messages, so no estimate.
    d.TxInterval = L"00:00:00";
    panel.Advance(1500);
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Est ST bytes/month"));
    EXPECT_EQ(L"N/A", menuwalk::Row(panel, 1));
    panel.Press(CANCEL);
    panel.Finish();

    // Nothing scheduled: the preview's name tells so.
    d.SetNextSelfTimed(TTime());
    panel.Advance(1500);
    OpenDiag();
    // With nothing scheduled the item's title carries 0 bytes and its value reads None.
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Next ST 0 bytes"));
    EXPECT_EQ(L"None", menuwalk::Row(panel, 1));
    panel.Press(CANCEL);
    panel.Finish();
}

TEST_F(IridiumMenus, ManualSendCarriesExactlyTheTypedBytes) {
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Send test tx"));
    // SET on the item opens the data prompt, which Walk checks before typing.
    Walk(panel, {{{SET}, L"Enter data to send", nullptr}});
    panel.Type(L"ping 42");
    panel.Press(SET);
    // The send runs off the test's thread; wait until the simulator has taken a message.
    testsupport::RunUntil([&] { return !modem.Delivered().empty(); }, 120000, 50);
    ASSERT_EQ(1u, modem.Delivered().size());
    // The modem gets the typed bytes alone, with none of the '6' prefix that command replies
    // carry.
    EXPECT_EQ("ping 42", modem.Delivered()[0]);
    panel.Advance(5000);
    // After the send the menu is back on the same item.
    Walk(panel, {{{}, L"Send test tx", nullptr}});
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

TEST_F(IridiumMenus, SignalItemAsksForTheFullCSQ) {
    modem.SetSignal(4);
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Signal quality (0-5)"));
    // The row shows 0 until the device has asked the modem.
    EXPECT_EQ(L"0", menuwalk::Row(panel, 1));
    panel.Press(SET);
    testsupport::RunUntil([&] { return d.GetSignalQuality() == 4; }, 60000, 50);
    // Time for the screen to show the new reading.
    panel.Advance(2000);
    bool asked = false;
    // Exact match on each logged command, so any other signal command would not count.
    for (const std::string& c : modem.Commands()) asked = asked || c == "AT+CSQ";
    EXPECT_TRUE(asked);
    Walk(panel, {{{}, L"Signal quality (0-5)", L"4"}});
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

TEST_F(IridiumMenus, FailedMessageCheckIsShown) {
    modem.SetFault("AT+SBDIX", sim::IridiumSBD::Fault::Error);
    OpenDiag();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Check message now"));
    panel.Press(SET);
    // Up to 300 one-second steps for the failed session to show its screen.
    for (int i = 0; i < 300 && menuwalk::Row(panel, 0) != L"Message check failed"; ++i) panel.Advance(1000);
    // The second row tells what to try; SET dismisses it.
    Walk(panel, {{{}, L"Message check failed", L"Check signal quality"}});
    panel.Press(SET);
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

}  // namespace

namespace {

// Turning TxRetransmit on in the menu turns the fallback rule off and hides it at once.
TEST_F(IridiumMenus, RetransmitEditedOnTurnsTheFallbackOff) {
    // Retransmit off and fallback on: the starting state in which the fallback item is shown.
    d.TxRetransmit = 0;
    d.TxOnGPRSFailOnly = 1;
    TIridiumSetupMenu menu(d);
    panel.Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel, L"TxRetransmit"));
    EXPECT_EQ(L"No", menuwalk::Row(panel, 1));
    panel.Press(SET);
    // The editor may land on Yes at once or need UP then SET; either way the walk below checks Yes
    // was stored.
    if (menuwalk::Row(panel, 0) != L"TxRetransmit" || menuwalk::Row(panel, 1) != L"Yes") panel.Press({UP, SET});
    Walk(panel, {{{}, L"TxRetransmit", L"Yes"}});
    // The fallback switch is cleared as soon as the edit is taken, before the menu ends.
    EXPECT_EQ(0, d.TxOnGPRSFailOnly.AsInteger());
    // The remaining list, read after the edit, no longer offers either item.
    const std::vector<std::wstring> rest = menuwalk::Entries(panel);
    EXPECT_FALSE(Has(rest, L"TxOnGPRSFailOnly"));
    EXPECT_FALSE(Has(rest, L"MaxDailyBytes"));
    panel.Press(CANCEL);
    panel.Advance(3000);
    panel.Finish();
}

}  // namespace
