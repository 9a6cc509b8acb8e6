// The random tag's menu through the scripted-key harness: the items each content and format
// shows, and edits under the setup's write lock.
#include <string>
#include <vector>

#include "satellite/randomtagmenu.h"
#include "satellite/tests/tagmenufixture.h"
#include "setup/setup.h"

using menuwalk::Walk;

namespace {

class RandomTagMenu : public tagmenu::TagMenuFixture<TRandomTag, TRandomTagMenu, &TCorvaneTag::GetRandomTag> {};

}  // namespace

TEST_F(RandomTagMenu, ItemsFollowContentAndFormat) {
    const std::wstring kEnd = L"End Random Settings";
    EXPECT_EQ(CString(L"Corvane COM2"), menu->m_strName);
    EXPECT_EQ((std::vector<std::wstring>{L"M1.O1: TxContent", L"M1.O1: Sequence", L"M1.O1: TxAlarmMode", kEnd}), Open());
    Close();
    tag->TxContent = L"Include";
    corvane->m_Random.Format = L"Bin Non-Int";
    EXPECT_EQ((std::vector<std::wstring>{L"M1.O1: TxContent", L"M1.O1: Sequence", L"M1.O1: NumVals",
                                         L"M1.O1: TxAlarmMode", L"M1.O1: DataInterval", L"M1.O1: DataTime", kEnd}),
              Open());
    Close();
}

TEST_F(RandomTagMenu, EditsHoldTheSetupLock) {
    tag->DataInterval = L"00:30:00";
    corvane->m_Random.Format = L"Bin Non-Int";
    corvane->m_Random.AlarmRate = L"00:10:00";
    panel.Start([&] { return menu->Run(); });
    // Include: the measurement's schedule and the count that follows from it.
    std::vector<menuwalk::Key> keys{SET};
    for (const auto& k : Pick(g_siRandomTxContent, L"Include")) keys.push_back(k);
    Walk(panel, {{keys, L"M1.O1: TxContent", L"Include"}});
    EXPECT_EQ(CString(L"00:05:00"), tag->DataInterval.AsCString());
    EXPECT_EQ(2, tag->NumVals.AsInteger());  // ten minutes of 5-minute values
    // Becoming a trigger (recording stopped) sets the defaults again.
    tag->DataInterval = L"00:20:00";
    std::vector<menuwalk::Key> trigger{DOWN, DOWN, DOWN, SET};
    for (const auto& k : Pick(g_siTxAlarmModes, L"TxIn")) trigger.push_back(k);
    Walk(panel, {{trigger, L"M1.O1: TxAlarmMode", L"TxIn"}});
    EXPECT_TRUE(tag->IsTrigger());
    EXPECT_EQ(CString(L"00:05:00"), tag->DataInterval.AsCString());
    // The schedule items ask first; SET takes the measurement's own.
    tag->DataInterval = L"00:20:00";
    Walk(panel, {{{DOWN}, L"M1.O1: DataInterval", nullptr},
                 {{SET}, L"Set per measurement?", nullptr},
                 {{SET}, L"M1.O1: DataInterval", L"00:05:00"}});
    // Otherwise the value is edited; less than a second becomes one second.
    std::vector<menuwalk::Key> zero{SET, CANCEL};
    for (const auto& k : Pick(g_siIntervals, L"00:00:00")) zero.push_back(k);
    Walk(panel, {{zero, L"M1.O1: DataInterval", L"00:00:01"}});
    EXPECT_EQ(CString(L"00:00:01"), tag->DataInterval.AsCString());
    // A locked setup changes nothing.
    ASSERT_TRUE(::Setup.LockWrite(0));
    Walk(panel, {{{SET, menuwalk::Wait(1000)}, L"Setup is locked", L"Please try later"},
                 {{CANCEL}, L"M1.O1: DataInterval", L"00:00:01"}});
    ::Setup.UnlockWrite();
    Close();
}
