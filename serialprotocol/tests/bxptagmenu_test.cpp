// The BXP tag's menu through the scripted-key harness: its title by port, the phrases only on a
// voice port, the alarm mode chosen from its list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "menutest.h"
#include "serialprotocol/bxptelemetry.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "speechtest.h"
#include "setupmenus/tests/menuwalk.h"

namespace {

// Sets up one measurement whose only output is Stage, plus the settings of port index 3 (COM4:).
// Changing the connection of those settings makes a BXP telemetry tag on that output.
class BXPTagMenu : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory is what gives a connected port its tags; without one, a connection would
        // make no tag to find.
        SetBXPTagFactory(&MakeBXPTelemetry);
        measurement = std::make_unique<TMeasurement>();
        // The measurement's own outputs are deleted, so Stage is the only output it has.
        for (TOutput* o : measurement->m_Outputs) delete o;
        measurement->m_Outputs.clear();
        measurement->m_nIndex = 0;
        // Added to the global Measurements list; TearDown clears that list before the measurement
        // is freed.
        Measurements.push_back(measurement.get());
        output = new TOutput(*measurement, L"Stage");
        measurement->AddOutput(output);
        // Index 3 is COM4:, which is why the menu titles read "COM4:".
        setup.SetPort(3);
    }
    void TearDown() override {
        // The panel's menu stack is unwound before the menu it was running gets destroyed.
        halvetmenu::Unwind(panel);
        menu.reset();
        // Setting no connection removes the port's tags from the output while the output still
        // exists.
        setup.SetConnection(connNone);
        Measurements.clear();
        measurement.reset();
    }
    // The tag of the port with the connection, and its menu.
    TBXPTelemetry& Connect(int connection) {
        menu.reset();
        setup.SetConnection(connection);
        TBXPTelemetry* tag = nullptr;
        // Picks the tag this settings object provided among all the output's tags; if several
        // match, the last one wins.
        for (TOutputTag* t : output->m_OutputTags)
            if (&t->GetProvider() == &setup) tag = dynamic_cast<TBXPTelemetry*>(t);
        EXPECT_TRUE(tag);
        // The menu is reached through TDisplayItem, and from here the fixture owns it.
        menu.reset(static_cast<TBXPTelemetryMenu*>(static_cast<TDisplayItem*>(tag->CreateMenu())));
        return *tag;
    }
    std::vector<std::wstring> Open() {
        // Run executes on the harness's side; Entries then reads the entries the menu shows.
        panel.Start([&] { return menu->Run(); });
        return menuwalk::Entries(panel);
    }
    void Close() {
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
    }

    // As the first member it is also destroyed last, after the menu and the settings.
    TFrontPanelHarness panel;  // first: it selects the virtual clock
    std::unique_ptr<TMeasurement> measurement;
    TOutput* output = nullptr;
    TComSetup setup;
    std::unique_ptr<TBXPTelemetryMenu> menu;
};

TEST_F(BXPTagMenu, PhrasesOnlyOnAVoicePort) {
    TBXPTelemetry& radio = Connect(connRadio);
    EXPECT_EQ(CString(L"Radio COM4:"), menu->m_strName);
    EXPECT_EQ(CString(L"Radio Settings"), menu->m_strValue);
    EXPECT_EQ(CString(L"RIGHT shows details"), menu->m_strHint);
    EXPECT_EQ((std::vector<std::wstring>{L"TxAlarmMode", L"End Radio Settings"}), Open());
    Close();
    // The radio tag exists, but its phrase setting is hidden, so the radio menu does not list it.
    EXPECT_TRUE(radio.PrefixPhrase.IsHidden());

    Connect(connVoice);
    EXPECT_EQ(CString(L"Voice COM4:"), menu->m_strName);
    EXPECT_EQ((std::vector<std::wstring>{L"TxAlarmMode", L"PrefixPhrase", L"SuffixPhrase", L"End Voice Settings"}),
              Open());
    Close();
    EXPECT_EQ(CString(L"English"), TBXPTelemetryMenu::GetDefaultLanguage());
}

TEST_F(BXPTagMenu, TheAlarmModeFromItsListAndTheEntryOnlyForCurrentData) {
    TBXPTelemetry& tag = Connect(connBXP);
    panel.Start([&] { return menu->Run(); });
    std::vector<menuwalk::Key> keys{SET, LEFT};
    // After SET and LEFT, one UP is pressed for each position of TxInAndOut in the mode list.
    for (int i = 0; i < g_siBXPTxAlarmModes.FindIndex(L"TxInAndOut"); ++i) keys.push_back(UP);
    keys.push_back(SET);
    menuwalk::Walk(panel, {{keys, L"TxAlarmMode", L"TxInAndOut"}});
    Close();
    EXPECT_EQ(TBXPTelemetry::eTxInAndOut, tag.GetTxAlarmMode());

    // The menu is visible only while the output sends current data; UpdateText recomputes that.
    output->m_IsBXPCurData = false;
    menu->UpdateText();
    EXPECT_FALSE(menu->m_bVisible);
    output->m_IsBXPCurData = true;
    menu->UpdateText();
    EXPECT_TRUE(menu->m_bVisible);
}

TEST_F(BXPTagMenu, ThePhrasesOfTheDefaultLanguageInOrder) {
    // These phrase names exercise the phrase sort: numbers compare by value, so 2 comes before 10.
    for (const wchar_t* name : {L"Hello", L"10", L"alarm", L"2"}) speechtest::MakePhrase(L"English", name, "x");
    speechtest::MakePhrase(L"German", L"Hallo", "x");
    Connect(connVoice);
    Open();
    Close();
    // An empty entry comes first, then 2 and 10 by value, then alarm and Hello without regard to
    // case. The German phrase is absent because English is the default language.
    EXPECT_EQ((TStringArray{L"", L"2", L"10", L"alarm", L"Hello"}), menu->GetPhrases());
}

}  // namespace
