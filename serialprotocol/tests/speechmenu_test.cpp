// The speech message editor through the scripted-key harness: one item per step, the choices by
// command and by the language chosen before a step, adding, moving and deleting steps, and
// storing on LEFT and on CANCEL.
#include "serialprotocol/speechmenu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frontpanel/tests/frontpanel_harness.h"
#include "menutest.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "setupmenus/tests/menuwalk.h"
#include "speechtest.h"

using menuwalk::Walk;

namespace {

class SpeechMenu : public ::testing::Test {
protected:
    void SetUp() override {
        language.SetName(L"Language");
        language = L"English";
        speechtest::MakePhrase(L"English", L"Hello", "x");
        speechtest::MakePhrase(L"English", L"Bye", "x");
        speechtest::MakePhrase(L"German", L"Hallo", "x");
        speechtest::MakePhrase(L"German", L"Tschuess", "x");
    }
    void TearDown() override {
        halvetmenu::Unwind(panel);
        menu.reset();
    }
    std::vector<std::wstring> Open(const wchar_t* message) {
        setup.DialInMsg = message;
        menu = std::make_unique<TSpeechMessageMenu>(setup.DialInMsg, language);
        panel.Start([&] { return menu->Run(); });
        std::vector<std::wstring> entries = menuwalk::Entries(panel);
        panel.Press(DOWN);  // around to the first
        return entries;
    }
    CString Stored() const { return setup.DialInMsg.AsCString(); }

    TFrontPanelHarness panel;  // first: it selects the virtual clock
    TComSetup setup;
    TProperty language;
    std::unique_ptr<TSpeechMessageMenu> menu;
};

TEST_F(SpeechMenu, AnEmptyMessageShowsOnlyAddStep) {
    EXPECT_EQ((std::vector<std::wstring>{L"<Add Step>", L"End DialInMsg"}), Open(L""));
    Walk(panel, {{{}, L"<Add Step>", L"SpeakPhrase"}});
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(EVENT_REFRESH), panel.Finish());
    EXPECT_EQ(CString(L""), Stored());
}

TEST_F(SpeechMenu, OneNumberedItemPerStepAndUnknownStepsStayAsTheyAre) {
    const wchar_t* message = L"speakphrase Hello,Hangup ,Frob x y,,Pause 2";
    EXPECT_EQ((std::vector<std::wstring>{L"1: speakphrase", L"2: Hangup", L"3: Frob", L"4:", L"5: Pause",
                                         L"<Add Step>", L"End DialInMsg"}),
              Open(message));
    Walk(panel, {{{}, L"1: speakphrase", L"Hello"},
                 {{menuwalk::Wait(4000)}, L"1: speakphrase", L"SET to change"},
                 {{menuwalk::Wait(5000)}, L"1: speakphrase", L"RIGHT to delete/move"},
                 {{DOWN, DOWN}, L"3: Frob", L"x y"},
                 {{SET}, L"3: Frob", L"x y"},  // read-only: SET changes nothing
                 {{menuwalk::Wait(6000)}, L"3: Frob", L"x y"}});  // and no hint
    // Nothing changed: CANCEL asks nothing and the text stays to the byte.
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(EVENT_REFRESH), panel.Finish());
    EXPECT_EQ(CString(message), Stored());
    // LEFT stores what the items make: the read-only steps as they came.
    setup.DialInMsg = message;
    panel.Start([&] { return menu->Run(); });
    panel.Press(LEFT);
    EXPECT_EQ(unsigned(EVENT_REFRESH), panel.Finish());
    EXPECT_EQ(CString(message), Stored());
}

TEST_F(SpeechMenu, TheLanguageBeforeAStepChoosesItsPhrases) {
    Open(L"SpeakPhrase Hello,Language German,SpeakPhrase Tschuess,Label MyOwn");
    ASSERT_EQ(4, menu->GetStepCount());
    EXPECT_EQ((TStringArray{L"Bye", L"Hello"}), menu->GetStep(0)->m_Choices);
    EXPECT_EQ((TStringArray{L"English", L"German"}), menu->GetStep(1)->m_Choices);
    EXPECT_EQ((TStringArray{L"Hallo", L"Tschuess"}), menu->GetStep(2)->m_Choices);
    // A label of the user's own stays among the offered ones.
    EXPECT_EQ(CString(L"MyOwn"), menu->GetStep(3)->GetArgument());
    EXPECT_EQ(24u, menu->GetStep(3)->m_Choices.size());
    // Choosing English for the step changes the next step's phrases at once (its own phrase kept).
    Walk(panel, {{{DOWN}, L"2: Language", L"German"},
                 {{SET, LEFT, SET}, L"2: Language", L"English"},
                 {{DOWN, SET, LEFT, SET}, L"3: SpeakPhrase", L"Bye"}});
    EXPECT_EQ((TStringArray{L"Bye", L"Hello", L"Tschuess"}), menu->GetStep(2)->m_Choices);
    panel.Press(LEFT);
    panel.Finish();
    EXPECT_EQ(CString(L"SpeakPhrase Hello,Language English,SpeakPhrase Bye,Label MyOwn"), Stored());
}

TEST_F(SpeechMenu, CancelAsksOnlyAfterAChange) {
    Open(L"Pause 2");
    Walk(panel, {{{SET, menuwalk::Text(L"25"), SET}, L"1: Pause", L"25"}});
    panel.Press(CANCEL);
    Walk(panel, {{{}, L"Save the message?", nullptr}});
    panel.Press(CANCEL);  // no
    EXPECT_EQ(unsigned(EVENT_REFRESH), panel.Finish());
    EXPECT_EQ(CString(L"Pause 2"), Stored());
    // Again, and yes this time.
    panel.Start([&] { return menu->Run(); });
    Walk(panel, {{{}, L"1: Pause", L"2"}, {{SET, menuwalk::Text(L"25"), SET}, L"1: Pause", L"25"}});
    panel.Press(CANCEL);
    panel.Press(SET);
    EXPECT_EQ(unsigned(EVENT_REFRESH), panel.Finish());
    EXPECT_EQ(CString(L"Pause 25"), Stored());
    // A comma would make two steps of one: refused.
    panel.Start([&] { return menu->Run(); });
    Walk(panel, {{{SET, menuwalk::Text(L",Hangup"), SET}, L"Commas not allowed", L"in a speech step"},
                 {{menuwalk::Wait(3000)}, L"1: Pause", L"25"}});
    panel.Press(LEFT);
    panel.Finish();
    EXPECT_EQ(CString(L"Pause 25"), Stored());
}

TEST_F(SpeechMenu, StepsMoveAndDeleteAndTheCursorFollows) {
    Open(L"SpeakPhrase Hello,Hangup,AckAlarms");
    Walk(panel, {{{DOWN, RIGHT}, L"Modify Speech Item:", L"SET=Delete, UP, DOWN"},
                 {{UP}, L"1: Hangup", nullptr},
                 {{RIGHT}, L"Modify Speech Item:", L"SET=Delete, DOWN"},
                 {{DOWN}, L"2: Hangup", nullptr},
                 {{DOWN, RIGHT}, L"Modify Speech Item:", L"SET=Delete, UP"},
                 {{DOWN}, L"3: AckAlarms", nullptr},  // the last cannot go down
                 // Deleting the last step moves the cursor to the one before it.
                 {{RIGHT, SET}, L"2: Hangup", nullptr}});
    EXPECT_EQ(2, menu->GetStepCount());
    panel.Press(LEFT);
    panel.Finish();
    EXPECT_EQ(CString(L"SpeakPhrase Hello,Hangup"), Stored());
    // The only step.
    setup.DialInMsg = L"Hangup";
    panel.Start([&] { return menu->Run(); });
    Walk(panel, {{{RIGHT}, L"Modify Speech Item:", L"SET=Delete"}, {{SET}, L"<Add Step>", nullptr}});
    panel.Press(LEFT);
    panel.Finish();
    EXPECT_EQ(CString(L""), Stored());
}

TEST_F(SpeechMenu, NewStepsAndTheirPresets) {
    Open(L"");
    // A new key sequence is one digit, shown masked except in its editor.
    Walk(panel, {{{SET, menuwalk::Text(L"W"), SET}, L"1: WaitForPass", L"****"},
                 {{SET}, nullptr, L"*1*"},
                 {{CANCEL}, L"1: WaitForPass", L"****"},
                 {{DOWN, SET, menuwalk::Text(L"P"), SET}, L"2: Pause", L"1.0"},
                 {menuwalk::Keys({{DOWN, SET, LEFT}, std::vector<menuwalk::Key>(20, UP), {SET}}), L"3: SpeakNum", L"0.0"},
                 {{DOWN, SET, CANCEL}, L"4: SpeakNum", L"0.0"},  // CANCEL: the command before
                 {{DOWN, SET, LEFT, SET}, L"5: AckAlarms", L""}});
    panel.Press(LEFT);
    panel.Finish();
    EXPECT_EQ(CString(L"WaitForPass 1,Pause 1.0,SpeakNum 0.0,SpeakNum 0.0,AckAlarms"), Stored());
}

}  // namespace
