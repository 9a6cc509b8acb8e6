// The self-timed tag's menu through the scripted-key harness: the items each content and format
// shows, and edits under the setup's write lock.
#include <string>
#include <vector>

#include "satellite/selftimedtagmenu.h"
#include "satellite/tests/tagmenufixture.h"
#include "setup/setup.h"

using menuwalk::Walk;

namespace {

class SelfTimedTagMenu : public tagmenu::TagMenuFixture<TSelfTimedTag, TSelfTimedTagMenu, &TCorvaneTag::GetSelfTimedTag> {};

}  // namespace

TEST_F(SelfTimedTagMenu, ItemsFollowContentAndFormat) {
    const std::wstring kEnd = L"End SelfTimed Settings";
    EXPECT_EQ((std::vector<std::wstring>{L"M1.O1: Content", kEnd}), Open());
    Close();
    tag->Content = L"All";
    EXPECT_EQ((std::vector<std::wstring>{L"M1.O1: Content", L"M1.O1: Sequence", kEnd}), Open());
    Close();
    tag->Content = L"Individual";
    EXPECT_EQ((std::vector<std::wstring>{L"M1.O1: Content", L"M1.O1: DataInterval", L"M1.O1: DataTime",
                                         L"M1.O1: NumVals", L"M1.O1: Sequence", kEnd}),
              Open());
    Close();
    // One count for all tags: no NumVals. Values placed by label: no Sequence.
    corvane->m_SelfTimed.Format = L"Bin Int";
    EXPECT_EQ((std::vector<std::wstring>{L"M1.O1: Content", L"M1.O1: DataInterval", L"M1.O1: DataTime",
                                         L"M1.O1: Sequence", kEnd}),
              Open());
    Close();
    corvane->m_SelfTimed.Format = L"NFDRS";
    EXPECT_EQ((std::vector<std::wstring>{L"M1.O1: Content", L"M1.O1: DataInterval", L"M1.O1: DataTime",
                                         L"M1.O1: NumVals", kEnd}),
              Open());
    Close();
}

TEST_F(SelfTimedTagMenu, EditsHoldTheSetupLock) {
    tag->DataInterval = L"00:30:00";
    tag->NumVals = 9;
    panel.Start([&] { return menu->Run(); });
    // Exclude to Individual: the defaults first, then the choice; the new items show at once.
    std::vector<menuwalk::Key> keys{SET};
    for (const auto& k : Pick(g_siCorvaneDataContent, L"Individual")) keys.push_back(k);
    Walk(panel, {{keys, L"M1.O1: Content", L"Individual"}});
    EXPECT_EQ(CString(L"00:05:00"), tag->DataInterval.AsCString());
    EXPECT_EQ(12, tag->NumVals.AsInteger());  // one hour of 5-minute values
    // The schedule items ask first; SET takes the measurement's own.
    tag->DataInterval = L"00:20:00";
    Walk(panel, {{{DOWN}, L"M1.O1: DataInterval", nullptr},
                 {{SET}, L"Set per measurement?", nullptr},
                 {{SET}, L"M1.O1: DataInterval", L"00:05:00"}});
    EXPECT_EQ(CString(L"00:05:00"), tag->DataInterval.AsCString());
    // Otherwise the value is edited; less than a second becomes one second.
    std::vector<menuwalk::Key> zero{SET, CANCEL};
    for (const auto& k : Pick(g_siIntervals, L"00:00:00")) zero.push_back(k);
    Walk(panel, {{zero, L"M1.O1: DataInterval", L"00:00:01"}});
    EXPECT_EQ(CString(L"00:00:01"), tag->DataInterval.AsCString());
    // A locked setup changes nothing.
    ASSERT_TRUE(::Setup.LockWrite(0));
    Walk(panel, {{{SET, SET, menuwalk::Wait(1000)}, L"Failed to update:", L"Setup is locked"},
                 {{CANCEL}, L"M1.O1: DataInterval", L"00:00:01"}});
    std::vector<menuwalk::Key> hour{DOWN, SET, CANCEL};
    for (const auto& k : Pick(g_siTimes, L"01:00:00")) hour.push_back(k);
    hour.push_back(menuwalk::Wait(1000));
    Walk(panel, {{hour, L"Failed to update:", L"Setup is locked"}, {{CANCEL}, L"M1.O1: DataTime", L"00:00:00"}});
    ::Setup.UnlockWrite();
    EXPECT_EQ(CString(L"00:00:00"), tag->DataTime.AsCString());
    Close();
}
