// The port test menu against the fake remote program (a radio simulator behind COM3:) through the
// scripted-key harness. The menu's exchanges with the fake run in real time: a step lets virtual
// time run in small steps (the menu drains its connection for 100 ms before each exchange) until
// the screen shows what the exchange gives, within a generous real-time bound.
#include "serialprotocol/porttestmenu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/fake_remote.h"
#include "bxpsupport/bxp.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "menutest.h"
#include "platform/sim/radio.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/reportlines.h"

namespace {

class PortTestMenu : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.AttachDevice(3, &radio));
        ASSERT_TRUE(fake.Start());
        BXP.ClearAlert(0);
    }
    void TearDown() override {
        halvetmenu::Unwind(panel);
        menu.reset();
        BXP.ClearAlert(0);
        Halvet.GetComSetup(2).Enabled = false;
        Halvet.GetComSetup(2).SetConnection(connNone);
    }
    void Open(int index = 2) {
        Halvet.GetComSetup(index).SetConnection(connRadio);
        menu = std::make_unique<TPortTestMenu>(Halvet.GetComSetup(index), index);
        panel.Start([&] { return menu->Run(); });
    }
    // Runs virtual time in small steps until the screen shows the lines ('*' patterns; null: not
    // looked at).
    bool Shows(const wchar_t* line1, const wchar_t* line2, int ms = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            panel.Advance(5);
            const bool one = !line1 || menuwalk::Matches(line1, menuwalk::Row(panel, 0));
            const bool two = !line2 || menuwalk::Matches(line2, menuwalk::Row(panel, 1));
            if (one && two) return true;
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "shows " << testing::PrintToString(menuwalk::Row(panel, 0)) << " / "
                              << testing::PrintToString(menuwalk::Row(panel, 1));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Presses the keys, then waits for the screen.
    bool Step(std::vector<EDisplayEvents> keys, const wchar_t* line1, const wchar_t* line2) {
        for (EDisplayEvents k : keys) panel.Press(k);
        return Shows(line1, line2);
    }

    TFrontPanelHarness panel;  // first: it selects the virtual clock
    sim::Radio radio;          // before the fake that it stands behind
    FakeRemoteService fake;
    std::unique_ptr<TPortTestMenu> menu;
};

TEST_F(PortTestMenu, StatisticsRedrawnEverySecondAndKeptWhenTheProgramStops) {
    fake.SetBXPStats(3, {10, 9, 1, 5, 2, 0});
    Open();
    EXPECT_EQ(CString(L"Radio COM3: Test"), menu->m_strName);
    ASSERT_TRUE(Shows(L"Rx:10/9,1 bad", L"Tx:5/7,0 bad"));
    fake.SetBXPStats(3, {11, 10, 1, 6, 2, 3});
    panel.Advance(1000);
    ASSERT_TRUE(Shows(L"Rx:11/10,1 bad", L"Tx:6/8,3 bad"));
    const auto asked = fake.Fields(105);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(std::vector<uint8_t>{3}, asked.back().data);

    fake.Stop();
    panel.Advance(1000);
    ASSERT_TRUE(Shows(L"Rx:11/10,1 bad", L"Tx:6/8,3 bad"));
    // Clearing needs the program.
    ASSERT_TRUE(Step({SET}, L"Operation failed", L""));
    panel.Advance(2000);
    ASSERT_TRUE(fake.Start());
    ASSERT_TRUE(Step({SET}, L"Stats cleared", L""));
    ASSERT_TRUE(fake.WaitForOpcode(107, 1));
    EXPECT_EQ(std::vector<uint8_t>{3}, fake.Fields(107)[0].data);
}

TEST_F(PortTestMenu, KeyAndUnkeyTheRadio) {
    Open();
    // The line comes up with DTR, as every opened port: the radio is keyed until unkeyed here.
    ASSERT_TRUE(Step({DOWN, DOWN}, L"Turn off radio", L"SET to unkey"));
    ASSERT_TRUE(Step({SET}, L"Radio should be OFF", L""));
    ASSERT_TRUE(fake.WaitForOpcode(83, 1));
    EXPECT_FALSE(radio.Keyed());
    panel.Advance(2000);
    ASSERT_TRUE(Step({UP}, L"Turn on radio", L"SET to key"));
    ASSERT_TRUE(Step({SET}, L"Radio should be ON", L""));
    ASSERT_TRUE(fake.WaitForOpcode(83, 2));
    EXPECT_TRUE(radio.Keyed());
    const auto changes = radio.KeyChanges();
    ASSERT_EQ(2u, changes.size());
    EXPECT_FALSE(changes[0].keyed);
    EXPECT_TRUE(changes[1].keyed);
    // DTR, then RTS, on the port opened.
    const auto controls = fake.Fields(90);
    ASSERT_EQ(4u, controls.size());
    EXPECT_EQ((std::vector<uint8_t>{6, 0, 0, 0}), controls[0].data);
    EXPECT_EQ((std::vector<uint8_t>{4, 0, 0, 0}), controls[1].data);
    EXPECT_EQ((std::vector<uint8_t>{5, 0, 0, 0}), controls[2].data);
    EXPECT_EQ((std::vector<uint8_t>{3, 0, 0, 0}), controls[3].data);
    EXPECT_EQ(std::vector<uint8_t>{3}, fake.Fields(82)[0].data);
}

TEST_F(PortTestMenu, TheMailboxAndMailToEveryStation) {
    Open();
    ASSERT_TRUE(Step({DOWN, DOWN, DOWN}, L"Read mail messages", nullptr));
    ASSERT_TRUE(Step({SET}, L"Mailbox is empty.", L""));
    panel.Advance(2000);
    fake.SetMailBox({"01/02/2026 03:04:05 Mail from: FAR, hello", "too short"});
    ASSERT_TRUE(Step({SET}, L"01/02/2026 03:04:05", L"Mail from: FAR, hello"));
    ASSERT_TRUE(Step({DOWN, DOWN}, L"too short", L""));
    panel.Press(CANCEL);
    ASSERT_TRUE(Shows(L"Read mail messages", nullptr));

    ASSERT_TRUE(Step({DOWN}, L"Send mail message", nullptr));
    ASSERT_TRUE(Step({SET}, L"Destination Unit ID:", nullptr));
    ASSERT_TRUE(Step({SET}, L"Enter Mail Message:", L"Testing 1 2 3"));
    ASSERT_TRUE(Step({SET}, L"Mail Delivered.", L""));
    const auto mail = fake.SentMail();
    ASSERT_EQ(1u, mail.size());
    EXPECT_EQ(3, mail[0].port);
    EXPECT_EQ("*", mail[0].destination);
    EXPECT_EQ("Testing 1 2 3", mail[0].text);
    panel.Advance(2000);
    // Refused: no delivery; CANCEL in an editor sends nothing.
    fake.SetMailRefused(true);
    ASSERT_TRUE(Step({SET, SET, SET}, L"Operation failed", L""));
    panel.Advance(2000);
    ASSERT_TRUE(Step({SET, CANCEL}, L"Send mail message", nullptr));
    EXPECT_EQ(2u, fake.SentMail().size());
}

TEST_F(PortTestMenu, AForcedAlarmRaisesThePortsOwnAlert) {
    testsupport::ReportLines lines;
    Open();
    ASSERT_TRUE(Step({UP, UP}, L"Send test alarm tx", L"SET to send alarm"));
    ASSERT_TRUE(Step({SET}, L"Alarms not enabled.", L""));
    EXPECT_FALSE(BXP.InAlert(0));
    panel.Advance(2000);

    Halvet.GetComSetup(2).Enabled = true;
    BXP.RaiseAlert(5);
    BXP.RaiseAlert(3);
    panel.Press(SET);
    // Cleared first, raised again a second later; the other port's alert stays.
    ASSERT_TRUE(Shows(L"Send test alarm tx", nullptr));
    EXPECT_FALSE(BXP.InAlert(3));
    EXPECT_TRUE(BXP.InAlert(5));
    panel.Advance(1000);
    ASSERT_TRUE(Shows(L"Alarm tx requested", L""));
    EXPECT_TRUE(BXP.InAlert(3));
    EXPECT_TRUE(BXP.InAlert(5));
    EXPECT_FALSE(BXP.InAlert(2));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Operator forced an alarm tx"));
}

TEST_F(PortTestMenu, ATestAlarmOnCOM2RaisesAlert2Only) {
    Open(1);
    Halvet.GetComSetup(1).Enabled = true;
    ASSERT_TRUE(Step({UP, UP, SET}, L"Alarm tx requested", L""));
    EXPECT_TRUE(BXP.InAlert(2));
    for (int other : {1, 3, 4, 9}) EXPECT_FALSE(BXP.InAlert(other)) << other;
    Halvet.GetComSetup(1).Enabled = false;
    Halvet.GetComSetup(1).SetConnection(connNone);
}

TEST_F(PortTestMenu, WithTheProgramDownEveryExchangeFails) {
    fake.Stop();
    Open();
    ASSERT_TRUE(Shows(L"Rx:0/0,0 bad", L"Tx:0/0,0 bad"));
    for (const wchar_t* item : {L"Turn on radio", L"Turn off radio", L"Read mail messages"}) {
        ASSERT_TRUE(Step({DOWN}, item, nullptr));
        ASSERT_TRUE(Step({SET}, L"Operation failed", L"")) << std::wstring(item);
        panel.Advance(2000);
    }
    ASSERT_TRUE(Step({DOWN}, L"Send mail message", nullptr));
    ASSERT_TRUE(Step({SET, SET, SET}, L"Operation failed", L""));
}

}  // namespace
