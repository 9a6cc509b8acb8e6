// The transmitter's settings, test and send-test menus against the simulated transmitter: when a
// change stops the transmitter and when leaving starts it again, the send-test's start by model,
// a refused test, the operations of the test menu and their failures.
#include <string>
#include <vector>

#include "frontpanel/tests/terminal_client.h"
#include "satellite/corvanemenu.h"
#include "satellite/corvanemgr.h"
#include "satellite/tests/corvanemenufixture.h"

using menuwalk::Keys;
using menuwalk::Wait;
using menuwalk::Walk;

namespace {

// Adds nothing to CorvaneMenuStation. Its SetUp attaches the simulated transmitter `tx` on COM2
// and builds `TCorvane(2)`, so every test here drives menus of a transmitter on port 2.
class CorvaneMenus : public corvanemenu::CorvaneMenuStation {};

// Passed to Wait and Advance whenever a key starts exchanges with the simulated transmitter,
// before the screen is checked.
constexpr uint64_t kExchanges = 60000;  // room for every exchange and its retries, within the key wait

// The test runs once with InitCorvane off and once with it on. With it on, the edit of
// LocalTimeOffset stops the transmitter and closing the menu starts it again. With it off, the
// edit shows the value at once and the transmitter stays Started. Each pass ends with recording
// stopped and the transmitter Stopped, so both passes start alike.
TEST_F(CorvaneMenus, ASettingStopsOnlyATransmitterTheStationConfigures) {
    for (const bool init : {false, true}) {
        SCOPED_TRACE(init ? "InitCorvane on" : "InitCorvane off");
        corvane->InitCorvane = init;
        RecordAndStart();
        Open<TCorvaneMenu>();
        ASSERT_TRUE(menuwalk::DownTo(panel(), L"LocalTimeOffset"));
        // SET, SET opens and keeps the edit. After the stop sequence's exchanges, the item comes
        // back with the value 0 in either pass.
        Walk(panel(), {{{SET, SET}, init ? L"Stopping corvane" : L"LocalTimeOffset", init ? L"Please wait..." : L"0"},
                       {{Wait(kExchanges)}, L"LocalTimeOffset", L"0"}});
        EXPECT_EQ(init ? TCorvane::Stopped : TCorvane::Started, corvane->GetState());
        Close();
        if (init) {
            // Leaving the menu after a stop shows the start message without a key, then the start
            // sequence is waited for.
            Walk(panel(), {{{}, L"Starting corvane", L"Please wait..."}});
            testsupport::RunUntil([&] { return corvane->GetState() == TCorvane::Started; }, 3600000, 50);
        }
        EXPECT_EQ(TCorvane::Started, corvane->GetState());
        StopRecording();
        // Stopping recording stops the transmitter's thread. Waiting for Stopped keeps the second
        // pass from starting while the first one's stop still runs.
        testsupport::RunUntil([&] { return corvane->GetState() == TCorvane::Stopped; }, 600000, 50);
    }
}

// The menu is never left here, so nothing restarts the transmitter that the change to Yes stopped.
TEST_F(CorvaneMenus, SwitchingInitCorvaneOnStopsARunningTransmitterFirst) {
    corvane->InitCorvane = false;
    RecordAndStart();
    Open<TCorvaneMenu>();
    // SET turns a yes-no setting over.
    Walk(panel(), {{{DOWN}, L"InitCorvane", L"No"}});
    // Press and Advance are separate, so all exchanges of the stop finish before the item is read
    // back.
    panel().Press(SET);
    panel().Advance(kExchanges);
    Walk(panel(), {{{}, L"InitCorvane", L"Yes"}});
    EXPECT_EQ(TCorvane::Stopped, corvane->GetState());
    // The stored setting is read as an integer; non-zero means Yes.
    EXPECT_TRUE(corvane->InitCorvane.AsInteger() != 0);
}

// The two lists differ only in Antenna, which comes after LocalTimeOffset for model 3. UseModel
// runs the model query before Open, so the menu is built from the queried model.
TEST_F(CorvaneMenus, TheSettingsMenuShowsTheAntennaOnASecondGenerationOnly) {
    for (const int model : {1, 3}) {
        UseModel(model);
        Open<TCorvaneMenu>();
        std::vector<std::wstring> expected = {L"SatID", L"InitCorvane", L"LocalTimeOffset"};
        if (model == 3) expected.push_back(L"Antenna");
        expected.insert(expected.end(), {L"SelfTimed Settings", L"Random Settings", L"End Corvane Menu"});
        EXPECT_EQ(expected, menuwalk::Entries(panel()));
        Close();
    }
}

// For each model the table gives the default channel and type the send-test menu shows, and the
// types that UP steps through from the shown one. Model 1 cycles three types back to GOES 100;
// model 3 cycles two back to GOES 300.
TEST_F(CorvaneMenus, TheSendTestStartsByModel) {
    const struct {
        int model;
        const wchar_t *channel, *type;
        std::vector<const wchar_t*> types;  // from the one shown, UP after UP
    } cases[] = {
        {1, L"151", L"GOES 100", {L"GOES 100", L"GOES 300", L"GOES 1200", L"GOES 100"}},
        {3, L"195", L"GOES 300", {L"GOES 300", L"GOES 1200", L"GOES 300"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        UseModel(c.model);
        Open<TCorvaneSendTestMenu>();
        // After 4000 of waiting on Type, its second row changes from the value to the hint. Send
        // to Brenik shows its hint at once.
        Walk(panel(), {{{}, L"Satellite ID", L"00000000"},
                       {{DOWN}, L"Channel", c.channel},
                       {{DOWN}, L"Type", c.type},
                       {{Wait(4000)}, L"Type", L"Press SET to change"},
                       {{DOWN}, L"Send to Brenik", L"SET to transmit now"}});
        // UP goes back to Type and SET starts the edit; each later UP shows the next type in the
        // cycle.
        panel().Press({UP, SET});
        for (size_t i = 0; i < c.types.size(); ++i) {
            if (i) panel().Press(UP);
            Walk(panel(), {{{}, L"Type", c.types[i]}});
        }
        // CANCEL ends the edit without a change, so the type shown at the start stays.
        Walk(panel(), {{{CANCEL}, L"Type", c.type}});
        Close();
    }
}

// With the simulated transmitter refusing the settings, the channel is still sent. The rejection
// text is then fetched and shown, but the transmit-now command never goes out, and a warning line
// repeats the text.
TEST_F(CorvaneMenus, ARefusedTestNeverTransmits) {
    UseModel(3);
    tx.SetSettingsRejection("Channel not allowed");
    Open<TCorvaneSendTestMenu>();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Send to Brenik"));
    // The first SET asks the question; the second confirms it and the setup exchanges begin.
    Walk(panel(), {{{SET}, L"Send tx Brenik now?", nullptr}, {{SET}, L"Sending setup...", L""}});
    panel().Advance(kExchanges);
    Walk(panel(), {{{}, L"Command rejected:", L"Channel not allowed"}});
    EXPECT_TRUE(Sent(eOPCODE_GET_SETTINGS_REJECTION));
    EXPECT_TRUE(Sent(eOPCODE_SET_STS_TX_CHANNEL));
    EXPECT_FALSE(Sent(eOPCODE_SET_STS_TX_NOW));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Send to Brenik failed: Channel not allowed"));
    // No restart question: back in the menu.
    Walk(panel(), {{{CANCEL}, L"Send to Brenik", nullptr}});
}

// A channel changed in the menu is the one the simulated transmitter receives, together with the
// default Satellite ID 00000000, read as 0.
TEST_F(CorvaneMenus, ATestTransmissionWithTheChosenSettings) {
    UseModel(1);
    Open<TCorvaneSendTestMenu>();
    // Channel 151 becomes 152: the last digit up.
    Walk(panel(), {{{DOWN, SET, UP, SET}, L"Channel", L"152"}});
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Send to Brenik"));
    Walk(panel(), {{{SET, SET}, L"Sending setup...", L""}});
    panel().Advance(kExchanges);
    // After success any key leads to the restart question. The CANCEL below declines it, so
    // recording, never started in this test, stays eStopped.
    Walk(panel(), {{{}, L"Cmd sent to Corvane", L"Any key to continue"}, {{SET}, L"Restart recording?", nullptr}});
    const sim::CorvaneConfig config = tx.Config();
    EXPECT_EQ(152, config.testChannel);
    EXPECT_EQ(0u, config.testSatId);
    EXPECT_TRUE(Sent(eOPCODE_SET_STS_TX_NOW));
    EXPECT_FALSE(Sent(eOPCODE_SET_OUTPUT_POWER));  // first generation
    Walk(panel(), {{{CANCEL}, L"Send to Brenik", nullptr}});
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
}

// With recording running, the operation asks two questions. CANCEL at "Stop recording?" sends
// nothing and leaves recording running. Agreeing to both stops recording and sends the command.
TEST_F(CorvaneMenus, FactoryDefaultsAskToStopRecordingFirst) {
    RecordAndStart();
    Open<TCorvaneTestMenu>();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Set factory defaults"));
    // Records are cleared so that Sent sees only what this operation sends.
    tx.ClearRecords();
    Walk(panel(), {{{SET}, L"Are you sure?", nullptr},
                   {{SET}, L"Stop recording?", nullptr},
                   {{CANCEL}, L"Set factory defaults", nullptr}});
    panel().Advance(kExchanges);
    EXPECT_FALSE(Sent(eOPCODE_FACTORY_DEFAULTS));
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());
    // Three SETs open the item, answer "Are you sure?" and agree to stop recording.
    panel().Press({SET, SET, SET});
    panel().Advance(kExchanges);
    Walk(panel(), {{{}, L"Command sent!", L""}});
    EXPECT_TRUE(Sent(eOPCODE_FACTORY_DEFAULTS));
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
}

// The test menu lists nine entries. Corvane status shows the simulated transmitter's status text.
// With the transmitter silenced, each of the four operations in the table ends in "Command
// failed!", and every request it made carries that operation's opcode.
TEST_F(CorvaneMenus, TheTestMenuOperationsAndASilentTransmitter) {
    tx.SetStatusText("GPS lock OK");
    Open<TCorvaneTestMenu>();
    EXPECT_EQ((std::vector<std::wstring>{L"SelfTimed message", L"Random message", L"Send to Brenik", L"Corvane status",
                                         L"Clear status", L"Reset failsafe", L"Reset Corvane", L"Set factory defaults",
                                         L"End Corvane Menu"}),
              menuwalk::Entries(panel()));
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Corvane status"));
    // RIGHT on Corvane status fetches the text; CANCEL then returns to the item.
    panel().Press(RIGHT);
    panel().Advance(kExchanges);
    Walk(panel(), {{{}, L"GPS lock OK", nullptr}, {{CANCEL}, L"Corvane status", nullptr}});
    const struct {
        const wchar_t* item;
        std::vector<menuwalk::Key> keys;
        uint16_t opcode;
    } cases[] = {
        {L"Corvane status", {SET}, eOPCODE_GET_ASCII_SYSTEM_STATUS},
        {L"Clear status", {SET, SET}, eOPCODE_CLEAR_SYSTEM_STATUS},
        {L"Reset failsafe", {SET, SET}, eOPCODE_RESET_FAILSAFE},
        {L"Reset Corvane", {SET, SET}, eOPCODE_RESET_SYSTEM},
    };
    // The fault is injected once before the loop, so every case meets the silent transmitter.
    tx.InjectFault(sim::CorvaneFault::Silence, -1, 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.item).ToAnsi());
        ASSERT_TRUE(menuwalk::DownTo(panel(), c.item));
        // Records are cleared for each case, so the opcode check sees only this item's requests,
        // retries included.
        tx.ClearRecords();
        Walk(panel(), {{c.keys, nullptr, nullptr}});
        panel().Advance(kExchanges);
        Walk(panel(), {{{}, L"Command failed!", L"Check connection"}, {{SET}, c.item, nullptr}});
        EXPECT_FALSE(tx.Requests().empty());
        for (const sim::CorvaneRequest& r : tx.Requests()) EXPECT_EQ(c.opcode, r.opcode);
    }
    // "Are you sure?" answered CANCEL sends nothing.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Reset Corvane"));
    tx.ClearRecords();
    Walk(panel(), {{{SET, CANCEL}, L"Reset Corvane", nullptr}});
    EXPECT_TRUE(tx.Requests().empty());
}

// A terminal client on the panel receives the same hints with ENTER in place of SET. Take empties
// what has come so far, so each search sees only text after the previous Take.
TEST_F(CorvaneMenus, ATerminalShowsTheHintsInItsOwnWords) {
    TTerminalClient term(panel());
    term.Send("\x02\x0b");  // the plain two-line view
    term.Take();
    Open<TCorvaneSendTestMenu>();
    // This is the same wait after which the Type line shows its hint in the send-test menu.
    panel().Advance(4000);
    std::string text = term.Take();
    EXPECT_NE(std::string::npos, text.find("Press ENTER to change")) << text;
    // Three DOWNs pass Satellite ID, Channel and Type to reach Send to Brenik.
    panel().Press({DOWN, DOWN, DOWN});
    text = term.Take();
    EXPECT_NE(std::string::npos, text.find("ENTER to transmit now")) << text;
}

// Menus built on the transmitter of port 2 are named after COM2, and the test menu adds " Test".
// The manager's TestPlatformID starts as the same eight zeros that the send-test menu shows.
TEST_F(CorvaneMenus, TheManagerGivesEachTransmitterItsMenus) {
    EXPECT_EQ(CString(L"00000000"), CorvaneMgr.TestPlatformID.AsCString());
    TCorvaneMenu settings(*corvane);
    TCorvaneTestMenu test(*corvane);
    EXPECT_EQ(CString(L"Corvane COM2"), settings.m_strName);
    EXPECT_EQ(CString(L"Corvane COM2 Test"), test.m_strName);
    EXPECT_EQ(CString(L"End Corvane Menu"), test.m_strEndText);
}

}  // namespace
