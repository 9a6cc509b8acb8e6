// The port settings menus through the scripted-key harness: the items of each kind, phone numbers
// taken as dial strings only, and the voice menu's warning about a modem that will not answer.
#include "serialprotocol/portmenus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frontpanel/tests/frontpanel_harness.h"
#include "menutest.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/speechmenu.h"
#include "speechtest.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/reportlines.h"

using menuwalk::Walk;

namespace {

class PortMenus : public ::testing::Test {
protected:
    // Port index 2 is labelled COM3: in the menus.
    void SetUp() override { setup.SetPort(2); }
    // Unwind cancels a menu still running before the menu object is destroyed, so the harness
    // never runs a freed menu.
    void TearDown() override {
        halvetmenu::Unwind(panel);
        menu.reset();
    }
    // The connection kind is set first because the menu is built from it. Entries reads the item
    // names off the running menu.
    std::vector<std::wstring> Open(int connection) {
        setup.SetConnection(connection);
        menu.reset(CreatePortSettingsMenu(setup, 2));
        EXPECT_TRUE(menu);
        panel.Start([&] { return menu->Run(); });
        return menuwalk::Entries(panel);
    }
    // Finish waits for the menu's run to end after the cancel.
    void Close() {
        panel.Press(CANCEL);
        panel.Finish();
    }

    TFrontPanelHarness panel;  // first: it selects the virtual clock
    TComSetup setup;
    std::unique_ptr<TDisplayMenu> menu;
};

// Every line kind shows the same six items, then an end item with its own name and port. The modem
// adds RingToAnswer, ten phone numbers and the redial items. connNone gives no menu at all.
TEST_F(PortMenus, TheItemsOfEachKind) {
    const std::vector<std::wstring> line = {L"Enabled", L"BaudRate", L"MasterID", L"TxNormalRate", L"TxAlarmRate",
                                            L"BXP Settings"};
    for (int kind : {connDirect, connRadio, connBXP, connRS485}) {
        std::vector<std::wstring> expected = line;
        expected.push_back(std::wstring(L"End ") + ConnectionNames[kind] + L" COM3:");
        EXPECT_EQ(expected, Open(kind)) << kind;
        Close();
    }
    std::vector<std::wstring> modem = {L"Enabled", L"BaudRate", L"MasterID", L"RingToAnswer"};
    for (int i = 1; i <= 10; ++i) modem.push_back(L"PhoneNumber" + std::to_wstring(i));
    for (const wchar_t* s : {L"RedialDelay", L"NumRedials", L"BXP Settings", L"End Modem COM3:"}) modem.push_back(s);
    EXPECT_EQ(modem, Open(connModem));
    // The line timing in the submenu.
    Walk(panel, {{{UP, SET}, L"CarrierDelay", nullptr}});
    EXPECT_EQ((std::vector<std::wstring>{L"CarrierDelay", L"ReplyDelay", L"AckDelay", L"NumRetries", L"RetryDelay",
                                         L"End BXP Settings"}),
              menuwalk::Entries(panel));
    panel.Press(CANCEL);
    Close();
    setup.SetConnection(connNone);
    EXPECT_EQ(nullptr, CreatePortSettingsMenu(setup, 2));
}

// A refused number is shown on two lines for two seconds, and then the item reads empty. A dial
// string with a comma and a dash is stored as typed.
TEST_F(PortMenus, APhoneNumberTakesDialCharactersOnly) {
    testsupport::ReportLines lines;
    Open(connModem);
    ASSERT_TRUE(menuwalk::DownTo(panel, L"PhoneNumber1"));
    Walk(panel, {{{SET, menuwalk::Text(L"555;ATZ"), SET}, L"Number refused:", L"dial chars only"},
                 {{menuwalk::Wait(2000)}, L"PhoneNumber1", L""}});
    EXPECT_EQ(CString(L""), setup.PhoneNumber1.AsCString());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"COM3: phone number refused: dial characters only."));
    EXPECT_FALSE(lines.Contains(L"ATZ"));
    Walk(panel, {{{SET, menuwalk::Text(L"9,555-1234"), SET}, L"PhoneNumber1", L"9,555-1234"}});
    EXPECT_EQ(CString(L"9,555-1234"), setup.PhoneNumber1.AsCString());
    Close();
}

// Cancelling with RingToAnswer 0 shows a notice on two screens, the second after 2.5 seconds, and
// logs a status line.
TEST_F(PortMenus, AVoiceModemNotAnsweringIsToldAfterCancel) {
    testsupport::ReportLines lines;
    setup.RingToAnswer = 0;
    Open(connVoice);
    panel.Press(CANCEL);
    Walk(panel, {{{}, L"Take note that with", L"RingToAnswer set to"},
                 {{menuwalk::Wait(2500)}, L"0 that the modem", L"*ill not be answered."}});
    panel.Finish();
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"COM3: Modem set not to answer"));
}

// After the default timeout Finish returns TIMEOUT. The status line is still logged, but the
// notice is never shown.
TEST_F(PortMenus, AfterATimeOutOnlyTheStatusLine) {
    testsupport::ReportLines lines;
    setup.RingToAnswer = 0;
    Open(connVoice);
    panel.Advance(Dorsel::DEFAULT_TIMEOUT + 1000);
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish(10000));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"COM3: Modem set not to answer"));
    EXPECT_EQ(std::wstring::npos, menuwalk::Row(panel, 0).find(L"Take note"));
}

// The choice is made on a copy: the setup keeps 0 while the menu runs and takes 2 once it closes.
TEST_F(PortMenus, TheVoiceMenusCopiesAreTakenBack) {
    EXPECT_EQ((std::vector<std::wstring>{L"Enabled", L"BaudRate", L"MasterID", L"AnswerMode", L"RingToAnswer",
                                         L"Language", L"PhoneNumber1", L"PhoneNumber2", L"PhoneNumber3",
                                         L"PhoneNumber4", L"PhoneNumber5", L"PhoneNumber6", L"PhoneNumber7",
                                         L"PhoneNumber8", L"PhoneNumber9", L"PhoneNumber10", L"RedialDelay",
                                         L"NumRedials", L"DialInMsg", L"DialOutMsg", L"BXP Settings",
                                         L"End Voice COM3:"}),
              Open(connVoice));
    panel.Press(DOWN);
    ASSERT_TRUE(menuwalk::DownTo(panel, L"AnswerMode"));
    Walk(panel, {{{SET, LEFT, UP, UP, SET}, L"AnswerMode", L"Voice&Data"}});
    EXPECT_EQ(0, setup.AnswerMode.AsInteger());  // until the run ends
    Close();
    EXPECT_EQ(2, setup.AnswerMode.AsInteger());
}

// With German chosen, DialOutMsg opens a step menu whose first step offers only the German phrase.
// Leaving with LEFT keeps the message unchanged.
TEST_F(PortMenus, TheMessagesOpenAsStepMenusInTheLanguageBeingEdited) {
    speechtest::MakePhrase(L"German", L"Hallo", "x");
    speechtest::MakePhrase(L"English", L"Hello", "x");
    setup.DialOutMsg = L"SpeakPhrase Hallo";
    Open(connVoice);
    panel.Press(DOWN);
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Language"));
    Walk(panel, {{{SET, LEFT, UP, SET}, L"Language", L"German"}});
    ASSERT_TRUE(menuwalk::DownTo(panel, L"DialOutMsg"));
    Walk(panel, {{{SET}, L"1: SpeakPhrase", L"Hallo"}});
    // The cast checks that the voice connection built a TVoiceSettingsMenu, and the next one that
    // the open menu is the message's step menu.
    auto* voice = dynamic_cast<TVoiceSettingsMenu*>(menu.get());
    ASSERT_TRUE(voice);
    auto* message = dynamic_cast<TSpeechMessageMenu*>(TDisplayMenu::GetCurrentMenu());
    ASSERT_TRUE(message);
    EXPECT_EQ(TStringArray{L"Hallo"}, message->GetStep(0)->m_Choices);
    Walk(panel, {{{LEFT}, L"DialOutMsg", nullptr}});
    EXPECT_EQ(CString(L"SpeakPhrase Hallo"), setup.DialOutMsg.AsCString());
    Close();
}

// The choices come back sorted, English before German, even though German's folder was made first.
TEST_F(PortMenus, TheLanguageChoicesAreTheSpeechFolders) {
    speechtest::MakeFolder(L"German");
    speechtest::MakeFolder(L"English");
    Open(connVoice);
    Close();
    auto* voice = dynamic_cast<TVoiceSettingsMenu*>(menu.get());
    ASSERT_TRUE(voice);
    EXPECT_EQ((TStringArray{L"English", L"German"}), voice->GetLanguages());
}

}  // namespace
