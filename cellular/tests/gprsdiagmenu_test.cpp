// The cellular diagnostic menu through the scripted-key harness: the signal texts and the
// monitor with its tone and its two minutes, the manual transmissions on their workers (busy,
// results at the next refresh, BXP mail), and a menu deleted while a worker runs.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/tests/fake_remote.h"
#include "cellular/gprsdiagmenu.h"
#include "cellular/sms.h"
#include "cellular/tests/menutest.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/sync.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/vclockrun.h"

using menuwalk::Walk;

namespace {

// A menu whose poll takes the reading the test gives.
class DiagMenu : public TGPRSDiagnosticMenu {
public:
    using TGPRSDiagnosticMenu::TGPRSDiagnosticMenu;
    // The value the next poll stores as the signal strength; zero makes the poll report no reading
    // and leaves the stored strength as it was.
    std::atomic<int> reading{0};
    // Counts every ReadSignal call, including the ones that report no reading.
    std::atomic<int> polls{0};

protected:
    // Stands in for the modem query: it counts the call, fails while reading is 0, and otherwise
    // writes reading into the device's SMS SignalStrength, where the menu's texts and tone take it
    // from.
    bool ReadSignal() override {
        ++polls;
        if (reading == 0) return false;
        static_cast<TGPRS&>(m_Device).GetSMS().SignalStrength = reading.load();
        return true;
    }
};

// Each test gets a fresh device and menu, and g_signalBars is reset to true because the Signal
// Display item changes that global and a later test would otherwise start in the dBm form.
class GPRSDiagMenu : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_unique<menutest::MenuGPRS>(3);
        menu = std::make_unique<DiagMenu>(*device);
        g_signalBars = true;
    }
    // Cancels a run a failed step left open, then frees a held send before deleting, because
    // deleting the menu waits for its worker, which would otherwise block in onTx for good. The
    // menu goes before the device it refers to, both on a separate thread.
    void TearDown() override {
        if (!panel.Done()) {
            for (int i = 0; i < 6 && !panel.Done(); ++i) panel.Press(CANCEL);
            panel.Finish();
        }
        if (release) SetEvent(release);
        testsupport::OnThread([&] {
            menu.reset();
            device.reset();
            return 0;
        });
        if (release) CloseHandle(release);
    }
    // Starts the menu's Run on the harness and walks down to the entry; on a failed walk the
    // assert returns from Open only, with the entry name in the failure message.
    void Open(const wchar_t* entry) {
        panel.Start([&] { return menu->Run(); });
        ASSERT_TRUE(menuwalk::DownTo(panel, entry)) << CString(entry).ToAnsi();
    }
    // The next worker's send waits for the test.
    void HoldSends() {
        // Manual-reset and initially unset: every send waits until the test sets it, and once set,
        // later sends pass straight through.
        release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        // Called on the worker inside each send, so the worker stays busy until release is set.
        device->onTx = [this] { WaitForSingleObject(release, INFINITE); };
    }
    // Picks the transmissions out of the device's call log, in call order; rfind(prefix, 0)
    // matches only at the start of the entry.
    std::vector<std::string> Sends() {
        std::vector<std::string> out;
        for (const std::string& c : device->Calls())
            if (c.rfind("TxRx", 0) == 0 || c.rfind("SendSMS", 0) == 0) out.push_back(c);
        return out;
    }

    TFrontPanelHarness panel;  // first: it selects the virtual clock
    std::unique_ptr<menutest::MenuGPRS> device;
    std::unique_ptr<DiagMenu> menu;
    // Stays null unless HoldSends ran, so TearDown sets and closes it only when a test made it.
    HANDLE release = nullptr;
};

// Bars by dBm: -75 gives 5 bars and -76 gives 4; -113 still gives "0 bars:" while -114 is "N/A";
// -51 gives 5 bars while -50 is "N/A"; 99 reads "No signal" and 0 reads "N/A".
TEST(GPRSDiagTexts, SignalBarsToneAndMailLines) {
    const struct {
        int dbm;
        const wchar_t* bars;
        DWORD hz;
    } cases[] = {{-76, L"4 bars: ||||", 1773},  {-75, L"5 bars: |||||", 1790}, {-112, L"0 bars:", 540},
                 {-113, L"0 bars:", 500},       {-114, L"N/A", 460},           {-50, L"N/A", 2540},
                 {99, L"No signal", 130},       {-81, L"4 bars: ||||", 1790},  {-51, L"5 bars: |||||", 3000},
                 {-120, L"N/A", 218},           {0, L"N/A", 130},              {-110, L"1 bar:  |", 620},
                 {-96, L"2 bars: ||", 1185},    {-84, L"3 bars: |||", 1669}};
    for (const auto& c : cases) {
        EXPECT_EQ(CString(c.bars), TGPRSDiagnosticMenu::SignalBarsText(c.dbm)) << c.dbm;
        // Only these six rows have their tone compared; the hz column of the other rows is not
        // checked.
        if (c.dbm == -113 || c.dbm == -81 || c.dbm == -51 || c.dbm == -120 || c.dbm == 0 || c.dbm == 99) {
            EXPECT_EQ(c.hz, TGPRSDiagnosticMenu::ToneFrequency(c.dbm)) << c.dbm;
        }
    }
    // A line that begins with a date and a time with seconds shows as hour:minute plus the rest of
    // the line, with a "Mail from: " prefix dropped; a time without seconds, or no timestamp at
    // all, leaves the line unchanged.
    const struct {
        const wchar_t* line;
        const wchar_t* shown;
    } mail[] = {{L"short line", L"short line"},
                {L"03/02/2026 10:15", L"03/02/2026 10:15"},
                {L"03/02/2026 10:15:30 Mail from: Bob hi", L"10:15 Bob hi"},
                {L"03/02/2026 10:15:30 note", L"10:15 note"},
                {L"no timestamp in this line at all", L"no timestamp in this line at all"}};
    for (const auto& m : mail) EXPECT_EQ(CString(m.shown), TGPRSDiagnosticMenu::ShortenMailLine(m.line));
}

// With quality 25 the detail form reads "2.5%", so quality is shown divided by ten; -71 dBm reads
// 5 bars, in line with the table above.
TEST_F(GPRSDiagMenu, ItemsAndTheSignalForms) {
    device->GetSMS().SignalStrength = -71;
    device->GetSMS().SignalQuality = 25;
    panel.Start([&] { return menu->Run(); });
    // Seventeen entries as the menu first draws them; the last one names COM3, the port the
    // fixture gave the device.
    EXPECT_EQ((std::vector<std::wstring>{L"Modem status", L"Next task", L"Next task time", L"SelfTimed status",
                                         L"Alarm status", L"Power status", L"GPRS status", L"SMS status",
                                         L"Signal Display", L"Signal Strength", L"Send test tx", L"Send SMS message",
                                         L"Last SMS message rx", L"Send BXP mail", L"Last BXP mail rx",
                                         L"Turn power on", L"End GPRS COM3:"}),
              menuwalk::Entries(panel));
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Signal Strength"));
    // UP from Signal Strength reaches Signal Display, and SET there switches to the dBm form; back
    // on the strength item, its title and its text change to the strength and the quality.
    Walk(panel, {{{}, L"Signal Strength", L"5 bars: |||||"},
                 {{UP, SET}, L"Signal Display", L"dBm"},
                 {{DOWN}, L"Signal strgth, qual", L"-71 dBm, 2.5%"}});
    // The form choice is kept in the global g_signalBars, not in the menu.
    EXPECT_FALSE(g_signalBars.load());
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Last SMS message rx"));
    panel.Press(SET);
    // With no SMS stored, the item opens to "No messages".
    Walk(panel, {{{}, L"No messages", nullptr}});
    panel.Press({CANCEL, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
}

// With a reading of -81 the tone settles at 1790 Hz, the value the table gives. While the monitor
// runs it holds one power use and bit 24 of the outputs is on. After 125000 ms, five seconds past
// the two-minute limit, Run returns TIMEOUT with the tone output off.
TEST_F(GPRSDiagMenu, MonitorLeftAloneEndsAfterTwoMinutesWithOnePowerUse) {
    Open(L"Signal Strength");
    const unsigned tonesBefore = boardtest::ToneCalls();
    menu->reading = -81;
    panel.Press(SET);
    // The tone follows the reading once one was taken, with the tone output on.
    testsupport::RunUntil([] { return boardtest::LastTone() == 1790; }, 10000, 5);
    EXPECT_NE(0u, boardtest::Outputs() & (1u << 24));
    EXPECT_EQ(1, device->PowerUses());
    panel.Advance(125000);
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
    EXPECT_GT(boardtest::ToneCalls(), tonesBefore);
    EXPECT_EQ(0u, boardtest::Outputs() & (1u << 24));
    // The reset runs off the test thread because deleting the menu blocks until the poll worker
    // has ended.
    testsupport::OnThread([&] {
        menu.reset();  // waits for the poll worker
        return 0;
    });
    // The monitor's power use is returned only once the worker has gone, and the log holds exactly
    // one switch on and one switch off.
    EXPECT_EQ(0, device->PowerUses());
    std::vector<std::string> power;
    for (const std::string& c : device->Calls())
        if (c.rfind("SwitchPower", 0) == 0) power.push_back(c);
    EXPECT_EQ((std::vector<std::string>{"SwitchPower on", "SwitchPower off"}), power);
}

// reading stays 0, so every poll fails: in 5000 ms no tone is played. The first CANCEL ends the
// monitor and the second leaves the menu.
TEST_F(GPRSDiagMenu, MonitorEndsOnAKeyAndIsSilentWithoutReadings) {
    Open(L"Signal Strength");
    const unsigned tonesBefore = boardtest::ToneCalls();
    panel.Press(SET);
    panel.Advance(5000);
    Walk(panel, {{{}, L"Signal Strength", nullptr}});
    EXPECT_EQ(tonesBefore, boardtest::ToneCalls());
    panel.Press(CANCEL);
    Walk(panel, {{{}, L"Signal Strength", L"*"}});
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

// The send is held so the worker is still inside it when the test asks for a second one. The
// result appears only after release, once the next refresh runs within the 2000 ms advance.
TEST_F(GPRSDiagMenu, TestTxRunsOnAWorkerRefusesASecondAndShowsItsResult) {
    device->TxIPAddresses = L"a.example";
    device->TxIPPorts = L"15001";
    device->TxProtocols = L"None";
    device->TxServerPasswords = L"";
    HoldSends();
    Open(L"Send test tx");
    Walk(panel, {{{SET}, L"Select server:", L"TX1 (a.example)"}, {{SET}, L"Enter data to send:", nullptr}});
    panel.Type(L"hello");
    panel.Press(SET);
    testsupport::RunUntil([&] { return Sends().size() == 1; }, 10000);
    EXPECT_TRUE(menu->IsBusy());
    // A second one while the first runs.
    Walk(panel, {{{SET, SET}, L"Already performing*", nullptr}});
    panel.Press(SET);
    SetEvent(release);
    panel.Advance(2000);
    Walk(panel, {{{}, L"Message delivered.", L"Send test message"}});
    panel.Press(SET);
    EXPECT_FALSE(menu->IsBusy());
    // len=5 is the byte length of "hello"; the empty server password is logged as "pw=".
    EXPECT_EQ((std::vector<std::string>{"TxRx a.example:15001 None pw= len=5 manual"}), Sends());
    // No power use is left once the worker has finished.
    EXPECT_EQ(0, device->PowerUses());

    // A failure, by SMS this time.
    device->smsResult = false;
    // The number prompt starts on the first entry of the quoted list.
    device->SMSTxList = L"\"5551234\",\"5559999\"";
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Send SMS message"));
    Walk(panel, {{{SET}, L"Enter phone number:", L"5551234*"}, {{SET}, L"Enter text message:", nullptr}});
    panel.Type(L"hi");
    panel.Press(SET);
    panel.Advance(2000);
    Walk(panel, {{{}, L"Delivery failed.*", L"Send SMS message"}});
    panel.Press(SET);
    EXPECT_EQ("SendSMS 5551234 hi 60000", Sends().back());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

TEST_F(GPRSDiagMenu, TestTxToABXPServerSendsAMail) {
    device->TxIPAddresses = L"a.example,b.example";
    device->TxIPPorts = L"15001,2000";
    device->TxProtocols = L"None,BXP";
    Open(L"Send test tx");
    // With two servers, UP from the first entry reaches the second, and its BXP protocol changes
    // the prompt to a mail.
    Walk(panel, {{{SET, UP}, L"Select server:", L"TX2 (b.example)"}, {{SET}, L"Enter mail to send:", nullptr}});
    panel.Type(L"note");
    panel.Press(SET);
    panel.Advance(2000);
    Walk(panel, {{{}, L"Message delivered.", L"Send BXP mail"}});
    panel.Press(SET);
    // A field of opcode 41: the opcode, two length bytes, the text and its zero byte.
    EXPECT_EQ((std::vector<std::string>{"TxRx b.example:2000 BXP pw= len=8 manual"}), Sends());
    // Cancelling the text starts nothing.
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Send BXP mail"));
    // SET twice reaches the text prompt again; cancelling there and leaving adds no send and
    // leaves no worker busy.
    Walk(panel, {{{SET, SET}, L"Enter mail to send:", nullptr}});
    panel.Press({CANCEL, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(1u, Sends().size());
    EXPECT_FALSE(menu->IsBusy());
}

// Run ends while the worker is still held in its send; deleting the menu must then block until the
// worker returns.
TEST_F(GPRSDiagMenu, MenuDeletedWhileAWorkerRuns) {
    device->TxIPAddresses = L"a.example";
    device->TxProtocols = L"None";
    HoldSends();
    Open(L"Send test tx");
    panel.Press({SET, SET});
    panel.Type(L"x");
    panel.Press(SET);
    testsupport::RunUntil([&] { return Sends().size() == 1; }, 10000);
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    // The deletion waits for the worker, which ends once its send comes back.
    HANDLE gone = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE deleter = testsupport::Spawn([&] {
        menu.reset();
        SetEvent(gone);
    });
    panel.Advance(1000);
    // A zero timeout polls the event: after a second of waiting the deletion has still not
    // returned.
    EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(gone, 0));
    SetEvent(release);
    testsupport::RunUntil([&] { return testsupport::Ended(deleter); }, 10000);
    CloseHandle(deleter);
    CloseHandle(gone);
    EXPECT_EQ(0, device->PowerUses());
}

// The mailbox is served by a fake remote over the network, so each screen is awaited for up to
// 60000 ms rather than checked at once.
TEST_F(GPRSDiagMenu, MailboxLinesShortened) {
    FakeRemoteService remote;
    ASSERT_TRUE(remote.Start());
    remote.SetMailBox({"short line", "03/02/2026 10:15:30 Mail from: Bob hi"});
    // The mailbox comes over the network while the menu waits: each step waits for the screen,
    // with virtual time no faster than real time.
    const auto row = [&](const wchar_t* text) {
        testsupport::RunUntilNet([&] { return menuwalk::Row(panel, 0) == text; }, 60000);
    };
    panel.Start([&] { return menu->Run(); });
    row(L"Modem status");
    // UP from the first entry wraps to the last, so three presses reach "Last BXP mail rx".
    panel.Press(UP);
    row(L"End GPRS COM3:");
    panel.Press(UP);
    row(L"Turn power on");
    panel.Press(UP);
    row(L"Last BXP mail rx");
    panel.Press(SET);
    // The list opens with its hint on the second line for a moment; then the mail's second line.
    testsupport::RunUntilNet(
        [&] { return menuwalk::Row(panel, 0) == L"short line" && menuwalk::Row(panel, 1) == L"10:15 Bob hi"; },
        60000);
    panel.Press(CANCEL);
    row(L"Last BXP mail rx");
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

// The item's name follows the device's scheduled power: it reads "Turn power on" while off, and
// SET sets the force-on event, checked with a zero wait.
TEST_F(GPRSDiagMenu, PowerItemForcesOnAndOff) {
    device->SetScheduledOn(false);
    Open(L"Turn power on");
    panel.Press(SET);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(device->GetForcePowerOnEvent(), 0));
    // Once the device reports itself on, the refresh within 1500 ms renames the item, and SET then
    // sets the force-off event.
    device->SetScheduledOn(true);
    panel.Advance(1500);
    Walk(panel, {{{}, L"Turn power off", nullptr}});
    panel.Press(SET);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(device->GetForcePowerOffEvent(), 0));
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

}  // namespace
