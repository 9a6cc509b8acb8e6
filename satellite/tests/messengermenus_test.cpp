// The messengers' settings, outputs and message menus against the simulated transmitter: which
// settings show, which changes stop the transmitter, the message's statistics, the once-a-second
// build and the test transmission's questions.
#include <string>
#include <vector>

#include "frontpanel/tests/terminal_client.h"
#include "satellite/corvanelists.h"
#include "satellite/messengermenus.h"
#include "satellite/tests/corvanemenufixture.h"

using menuwalk::Keys;
using menuwalk::Pick;
using menuwalk::Wait;
using menuwalk::Walk;

namespace {

constexpr uint64_t kExchanges = 60000;  // room for every exchange, within the key wait

// The message every format hook of these tests writes: so many letters, or a failure.
int g_nChars = 0;
// When set, the hook still writes its letters but reports failure.
bool g_bHookFails = false;
// Counts every call of the hook, so a test can tell how often a menu formatted the message.
int g_nHookCalls = 0;
// The message-format hook shared by both messengers. It writes g_nChars letters 'A' and returns
// false only when g_bHookFails is set, so each test controls the length and the outcome of the
// message its menus show.
bool Letters(TData& message, int, int) {
    ++g_nHookCalls;
    const std::string text(static_cast<size_t>(g_nChars), 'A');
    message = TData(text.data(), g_nChars);
    return !g_bHookFails;
}

// Resets the hook globals before each test, so a length, failure flag or call count left by one
// test cannot leak into the next. It installs the same hook into both messengers.
class MessengerMenus : public corvanemenu::CorvaneMenuStation {
protected:
    void SetUp() override {
        CorvaneMenuStation::SetUp();
        g_nChars = 0;
        g_bHookFails = false;
        g_nHookCalls = 0;
        corvane->m_SelfTimed.m_pFormatHook = &Letters;
        corvane->m_Random.m_pFormatHook = &Letters;
    }
};

// Each case builds the expected menu from the fixed head, the type- and format-dependent middle,
// the two Append entries, the tail and the two closing entries. For example, "Bin Int" adds
// NumVals, EUMET HRDCP drops CenterWindow, INSAT drops Format, and INSAT TDMA with a second ID
// adds SatID2.
TEST_F(MessengerMenus, TheSelfTimedSettingsShownFollowTypeAndFormat) {
    TSelfTimedMsgr& m = corvane->m_SelfTimed;
    const std::vector<std::wstring> head = {L"Enabled", L"Time", L"Interval", L"Channel"};
    const struct {
        const wchar_t *type, *format;
        bool secondId;
        std::vector<std::wstring> middle;  // after Channel, before AppendLatLon
        std::vector<std::wstring> tail;    // after AppendBattery, before the outputs
    } cases[] = {
        {L"GOES 300", L"SHEF", false, {L"CenterWindow", L"WindowLength", L"Type", L"Format"}, {}},
        {L"GOES 300", L"Bin Int", false, {L"CenterWindow", L"WindowLength", L"Type", L"Format", L"NumVals"}, {}},
        {L"EUMET HRDCP 1200", L"SHEF", false, {L"WindowLength", L"Type", L"Format"}, {}},
        {L"ARGOS/SCD", L"SHEF", false, {L"CenterWindow", L"WindowLength", L"Type", L"Format"}, {L"SCDChannel"}},
        {L"INSAT", L"SHEF", false, {L"CenterWindow", L"WindowLength", L"Type"}, {L"EnableSatID2"}},
        {L"INSAT TDMA", L"SHEF", true, {L"CenterWindow", L"WindowLength", L"Type"}, {L"EnableSatID2", L"SatID2"}},
    };
    // Every case opens a fresh menu after setting Type, Format and EnableSatID2, so the entry list
    // reflects only that case's settings.
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.type).ToAnsi() + " " + CString(c.format).ToAnsi());
        m.Type = c.type;
        m.Format = c.format;
        m.EnableSatID2 = c.secondId;
        std::vector<std::wstring> expected = head;
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), {L"AppendLatLon", L"AppendBattery"});
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        expected.insert(expected.end(), {L"Select outputs", L"End SelfTimed Settings"});
        Open<TSelfTimedSettingsMenu>();
        EXPECT_EQ(expected, menuwalk::Entries(panel()));
        Close();
    }
    // The random messenger shares its count only in "Bin Int".
    for (const wchar_t* format : {L"Bin Int", L"Bin Non-Int"}) {
        // The random list differs only by NumVals, which is present for "Bin Int" and absent for
        // "Bin Non-Int".
        corvane->m_Random.Format = format;
        std::vector<std::wstring> expected = {L"Enabled", L"NormalRate", L"AlarmRate", L"BurstRate", L"NumAttempts",
                                              L"Channel", L"Type", L"Format"};
        if (format == std::wstring(L"Bin Int")) expected.push_back(L"NumVals");
        expected.insert(expected.end(), {L"GroupLabel", L"AppendLatLon", L"Select outputs", L"End Random Settings"});
        Open<TRandomSettingsMenu>();
        EXPECT_EQ(expected, menuwalk::Entries(panel()));
        Close();
    }
}

// CenterWindow starts on, so the check after the type change shows that picking this type cleared
// it, not merely hid it.
TEST_F(MessengerMenus, ChoosingEumetSrdcpHidesAndClearsCenterWindow) {
    corvane->m_SelfTimed.CenterWindow = true;
    Open<TSelfTimedSettingsMenu>();
    // The walk starts on Type; after the pick the cursor stays on Type, and UP lands on
    // WindowLength.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Type"));
    Walk(panel(), {{Keys({{SET}, Pick(g_siSelfTimedTypes, L"EUMET SRDCP 100")}), L"Type", L"EUMET SRDCP 100"},
                   {{UP}, L"WindowLength", nullptr}});
    EXPECT_FALSE(corvane->m_SelfTimed.CenterWindow.AsInteger() != 0);
}

// Both messengers run before the edits. Changing the random GroupLabel leaves the transmitter
// Started, while changing the self-timed Channel shows "Stopping corvane" and leaves it Stopped.
TEST_F(MessengerMenus, AChannelChangeStopsTheTransmitterAGroupLabelNever) {
    corvane->m_SelfTimed.Enabled = true;
    corvane->m_Random.Enabled = true;
    RecordAndStart();
    Open<TRandomSettingsMenu>();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"GroupLabel"));
    Walk(panel(), {{{SET, SET}, L"GroupLabel", L"B2"}, {{Wait(kExchanges)}, L"GroupLabel", L"B2"}});
    EXPECT_EQ(TCorvane::Started, corvane->GetState());
    Close();
    Open<TSelfTimedSettingsMenu>();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Channel"));
    Walk(panel(), {{{SET, SET}, L"Stopping corvane", L"Please wait..."}, {{Wait(kExchanges)}, L"Channel", nullptr}});
    EXPECT_EQ(TCorvane::Stopped, corvane->GetState());
    Close();
    // The settings menu leaves it stopped: the transmitter's own menu starts it again.
    panel().Advance(kExchanges);
    EXPECT_EQ(TCorvane::Stopped, corvane->GetState());
}

// Each row sets the model, the messenger, the type and the hook's length and outcome, then reads
// the stats screen. The same 100 characters on "GOES 300" give 3.50 s on model 1 and 3.55 s on
// model 3. A failing hook shows zero characters and "0.0" seconds.
TEST_F(MessengerMenus, TheMessageStatistics) {
    const struct {
        int model;
        bool random;
        const wchar_t* type;
        int chars;
        bool fails;
        const wchar_t *count, *seconds;
    } cases[] = {
        {1, false, L"GOES 300", 100, false, L"Num chars = 100", L"Num secs =  3.50"},
        {1, false, L"GOES 100", 100, false, L"Num chars = 100", L"Num secs =  9.54"},
        {3, false, L"GOES 300", 100, false, L"Num chars = 100", L"Num secs =  3.55"},
        {1, false, L"GOES 1200", 100, false, L"Num chars = 100", L"Num secs =  1.00"},
        {3, false, L"GOES 1200", 100, false, L"Num chars = 100", L"Num secs =  1.01"},
        {1, false, L"Japan MTSAT 100", 10, false, L"Num chars = 10", L"Num secs =  2.34"},
        {1, false, L"ARGOS", 100, false, L"Num chars = 100", L"Num secs =  0.00"},
        // INSAT: the text is "0x" and two digits a byte; counted in frames of 25.
        {1, false, L"INSAT", 50, false, L"Num chars = 25(4)", L"Num secs =  0.09"},
        {1, false, L"GOES 300", 100, true, L"Num chars = 0", L"Num secs = 0.0"},
        {1, true, L"GOES 300", 100, false, L"Num chars = 100", L"Num secs =  3.50"},
        {3, true, L"Feng Yun FY", 20, false, L"Num chars = 20", L"Num secs =  3.14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.type).ToAnsi() + (c.random ? " random" : " self-timed"));
        UseModel(c.model);
        g_nChars = c.chars;
        g_bHookFails = c.fails;
        if (c.random) {
            corvane->m_Random.Type = c.type;
            Open<TRandomMessageMenu>();
        } else {
            corvane->m_SelfTimed.Type = c.type;
            Open<TSelfTimedMessageMenu>();
        }
        // The hint on the second line changes from the transmit prompt to the stats hint after
        // waiting 4000; DOWN then shows the stats, and DOWN again reaches the end entry.
        Walk(panel(), {{{}, nullptr, L"SET to transmit now"},
                       {{Wait(4000)}, nullptr, L"DOWN: message stats"},
                       {{DOWN}, c.count, c.seconds},
                       {{DOWN}, c.random ? L"End Random message" : L"End SelfTimed message", nullptr}});
        Close();
        panel().Advance(1000);  // the next open builds anew
    }
}

// The call count rises by 2 for each newly opened menu: one build plus the first item's update,
// giving 2, 4, 6. Running the same menu again within the second adds only the update (7). After a
// 1000 advance the menu rebuilds, adding 2 (9).
TEST_F(MessengerMenus, TheMessageMenuBuildsAtMostOnceASecond) {
    g_nChars = 10;
    // A build and the first item's update format the message once each.
    Open<TSelfTimedMessageMenu>();
    Close();
    EXPECT_EQ(2, g_nHookCalls);
    Open<TSelfTimedMessageMenu>();  // a new menu: its own first build
    Close();
    EXPECT_EQ(4, g_nHookCalls);
    auto& menu = Open<TSelfTimedMessageMenu>();
    Close();
    EXPECT_EQ(6, g_nHookCalls);
    // Within the second: the update only.
    panel().Start([&] { return menu.Run(); });
    Close();
    EXPECT_EQ(7, g_nHookCalls);
    panel().Advance(1000);
    panel().Start([&] { return menu.Run(); });
    Close();
    EXPECT_EQ(9, g_nHookCalls);
}

// With recording running, SET first asks to stop it. Answering SET stops it and then asks
// "Transmit now?". Cancelling there offers a restart, and cancelling that too leaves recording
// stopped with nothing sent.
TEST_F(MessengerMenus, ATestTransmissionAsksBeforeItSendsAndOffersARestart) {
    g_nChars = 12;
    corvane->InitCorvane = false;
    RecordAndStart();
    Open<TSelfTimedMessageMenu>();
    Walk(panel(), {{{SET}, L"Stop recording?", nullptr},
                   {{SET, Wait(kExchanges)}, L"Transmit now?", nullptr},
                   {{CANCEL}, L"Restart recording?", nullptr},
                   {{CANCEL}, nullptr, L"SET to transmit now"}});
    EXPECT_FALSE(Sent(eOPCODE_SCHED_TEST_TX));
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
    // Recording stopped: no questions about it; the message goes.
    Walk(panel(), {{{SET}, L"Transmit now?", nullptr},
                   {{SET}, L"Sending...", L""},
                   {{Wait(kExchanges)}, L"Transmit succeeded", L"Any key to continue"},
                   {{SET}, nullptr, L"SET to transmit now"}});
    EXPECT_TRUE(Sent(eOPCODE_SCHED_TEST_TX));
    const std::vector<sim::CorvaneTransmission> sent = tx.Transmissions();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sim::CorvaneTransmission::SelfTimedTest, sent.back().kind);
    EXPECT_EQ(std::string(12, 'A'), sent.back().data);
    // A silent transmitter: the failure is told.
    tx.InjectFault(sim::CorvaneFault::Silence, -1, 1000);
    Walk(panel(), {{{SET, SET, Wait(kExchanges)}, L"Transmit failed", L"Check connection"}});
}

// Cancelling at "Stop recording?" cancels the test transmission and leaves recording running. The
// message clears back to the prompt after the 2000 wait.
TEST_F(MessengerMenus, RecordingKeptRunningCancelsTheTransmissionAndARestartStartsIt) {
    g_nChars = 12;
    corvane->InitCorvane = false;
    RecordAndStart();
    Open<TSelfTimedMessageMenu>();
    Walk(panel(), {{{SET}, L"Stop recording?", nullptr},
                   {{CANCEL}, L"Transmit cancelled", L""},
                   {{Wait(2000)}, nullptr, L"SET to transmit now"}});
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());
    // Stopped for the test, then restarted.
    Walk(panel(), {{{SET, SET, Wait(kExchanges), SET, Wait(kExchanges)}, L"Transmit succeeded", nullptr},
                   {{SET}, L"Restart recording?", nullptr},
                   {{SET}, L"Starting...", L""}});
    WaitForState(CEngine::eRunning);
    EXPECT_TRUE(Sent(eOPCODE_SCHED_TEST_TX));
}

// Unlike the self-timed test, the random test asks only "Are you sure?" and never mentions
// recording.
TEST_F(MessengerMenus, TheRandomTestTransmissionAsksOnce) {
    g_nChars = 8;
    Open<TRandomMessageMenu>();
    Walk(panel(), {{{SET}, L"Are you sure?", nullptr}, {{CANCEL}, nullptr, L"SET to transmit now"}});
    EXPECT_FALSE(Sent(eOPCODE_RANDOM_TEST_TX));
    Walk(panel(), {{{SET, SET, Wait(kExchanges)}, L"Transmit succeeded", L"Any key to continue"}});
    EXPECT_TRUE(Sent(eOPCODE_RANDOM_TEST_TX));
}

// RIGHT from "Select outputs" shows the first output with its self-timed Content ("Exclude"), and
// the hint switches to "SET to change" after waiting 4000. SET opens the Content setting, and
// picking "All" changes the value shown back on the output line. In the random menu the output's
// value shows empty and SET opens its TxContent setting instead.
TEST_F(MessengerMenus, TheOutputsMenus) {
    TMeasurement& m = Add(L"Average");
    ASSERT_FALSE(m.m_Outputs.empty());
    const std::wstring first = std::wstring(m.m_Outputs[0]->GetFullName().GetString());
    Open<TSelfTimedSettingsMenu>();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Select outputs"));
    Walk(panel(), {{{}, L"Select outputs", L"RIGHT to select"},
                   {{RIGHT}, first.c_str(), L"Exclude"},
                   {{Wait(4000)}, first.c_str(), L"SET to change"},
                   {{SET}, L"Content", L"Exclude"},
                   {Pick(g_siCorvaneDataContent, L"All"), L"M1.O1: Content", L"All"},
                   {{CANCEL}, first.c_str(), L"All"},
                   {{RIGHT}, L"M1.O1: Content", L"All"},
                   {{CANCEL}, first.c_str(), L"All"},
                   {{CANCEL}, L"Select outputs", nullptr}});
    Close();
    Open<TRandomSettingsMenu>();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Select outputs"));
    Walk(panel(), {{{RIGHT}, first.c_str(), L""},
                   {{Wait(4000)}, first.c_str(), L"SET to change"},
                   {{SET}, L"M1.O1: TxContent", nullptr},
                   {{CANCEL}, first.c_str(), nullptr}});
}

// The same outputs hint reaches a terminal with "ENTER" in place of the panel's "SET".
TEST_F(MessengerMenus, ATerminalShowsTheOutputsHintsInItsOwnWords) {
    Add(L"Average");
    TTerminalClient term(panel());
    term.Send("\x02\x0b");  // the plain two-line view
    // Discards what the terminal received so far, so the text taken later holds only the hint.
    term.Take();
    Open<TSelfTimedSettingsMenu>();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Select outputs"));
    panel().Press(RIGHT);
    panel().Advance(4000);
    const std::string text = term.Take();
    EXPECT_NE(std::string::npos, text.find("ENTER to change")) << text;
}

}  // namespace
