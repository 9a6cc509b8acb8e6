// Supervision of the main program on the virtual clock, against a scripted main program: the
// watchdog "RemoteWD", the check every two minutes, the warning, and the reboot after two
// failed checks in a row.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/board/boardtest.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "remote/programs/supervision.h"
#include "remote/service/mailbox.h"
#include "remote/startup/identity.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "testsupport/ports.h"
#include "testsupport/vclockrun.h"

namespace {

using namespace servicetest;

std::mutex g_postLock;
// Each post is recorded with its mask, from whatever thread makes it, under g_postLock.
std::vector<std::pair<DWORD, std::wstring>> g_posts;

// SetUp installs this as the session post hook, and TearDown removes it.
void RecordPost(DWORD mask, const CString& text) {
    std::lock_guard<std::mutex> hold(g_postLock);
    g_posts.emplace_back(mask, text.str());
}

std::vector<std::wstring> PostTexts() {
    std::lock_guard<std::mutex> hold(g_postLock);
    std::vector<std::wstring> out;
    for (const auto& p : g_posts) out.push_back(p.second);
    return out;
}

// The returned pointer points into all, so callers keep that vector alive while they use the
// result.
const boardtest::WatchdogState* FindWatchdog(const std::vector<boardtest::WatchdogState>& all, const wchar_t* name) {
    for (const auto& w : all)
        if (w.name == name) return &w;
    return nullptr;
}

class SupervisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        main.SetScript([this](const TBXPData& m) -> std::vector<TBXPData> {
            // Only messages whose first opcode is 117 count as checks. n is 1-based. Any other
            // message gets no reply.
            if (FirstOpcode(m) != 117) return {};
            const int n = ++checks;
            // When answer is unset or returns false, no reply is sent, and the check fails.
            if (answer && answer(n)) return {Message(TProtoOpcode::Ack, std::string(1, 117))};
            return {};
        });
        ASSERT_EQ(0, main.StartServer(BXP_PORT));
        SetSessionPostHook(RecordPost);
        // Resets are counted here instead of rebooting, which lets Loops stop once one happens.
        boardtest::SetResetHook([this](const std::wstring&) { ++resets; });
    }
    void TearDown() override {
        boardtest::ClearResetHook();
        SetSessionPostHook(nullptr);
    }
    // The session loops for ms of virtual time: a pass a second.
    void Loops(DWORD ms) {
        testsupport::OnThread([&] {
            const DWORD start = GetTickCount();
            // The loop ends early after a reset, so no check runs after a reboot.
            while (GetTickCount() - start < ms && resets == 0) {
                // Text that CheckMainProgram writes is appended to written under the same lock
                // used for posts.
                CheckMainProgram([this](const CString& text) {
                    std::lock_guard<std::mutex> hold(g_postLock);
                    written += text.str();
                });
                Sleep(1000);
            }
            return 0;
        });
    }

    TScriptedMain main;
    std::atomic<int> checks{0};
    std::atomic<int> resets{0};
    // When answer is left empty, every check goes unanswered.
    std::function<bool(int)> answer;  // whether check n is answered
    std::wstring written;
};

TEST_F(SupervisionTest, WithoutStartWatchDogNothingIsWatched) {
    // Five minutes of passes without OnStartWatchDog send no check, create no RemoteWD watchdog
    // and post nothing.
    Loops(300000);
    EXPECT_EQ(0, checks.load());
    EXPECT_EQ(nullptr, FindWatchdog(boardtest::Watchdogs(), L"RemoteWD"));
    EXPECT_TRUE(PostTexts().empty());
}

TEST_F(SupervisionTest, AnAnsweringMainProgramIsCheckedEveryTwoMinutes) {
    answer = [](int) { return true; };
    OnStartWatchDog();
    EXPECT_TRUE(SupervisionEnabled());
    Loops(370000);
    // One check fits in 125 s, two in 250 or 300 s, and three in 370 s, as with one check at each
    // two-minute mark.
    EXPECT_EQ(3, checks.load());
    const auto posts = PostTexts();
    ASSERT_EQ(3u, posts.size());
    for (const auto& p : posts) EXPECT_EQ(L"\r\nREMOTE: WatchDog check passed.\r\n", p);
    // A passed check is posted with mask 1, while the reboot line further down uses mask
    // 0xFFFFFFFF.
    EXPECT_EQ(1u, g_posts[0].first);
    const auto all = boardtest::Watchdogs();
    const auto* wd = FindWatchdog(all, L"RemoteWD");
    ASSERT_NE(nullptr, wd);
    EXPECT_EQ(120000u, wd->periodMs);
    EXPECT_TRUE(wd->started);
    EXPECT_FALSE(wd->expired);  // kicked from every pass
    EXPECT_EQ(0, resets.load());
}

TEST_F(SupervisionTest, OneFailedCheckIsOnlyReported) {
    // Check 1 is unanswered and check 2 is answered, so the failures are not consecutive and no
    // reboot follows.
    answer = [](int n) { return n != 1; };
    OnStartWatchDog();
    Loops(250000);
    EXPECT_EQ(2, checks.load());
    EXPECT_EQ((std::vector<std::wstring>{L"\r\nREMOTE: WatchDog Check Failed.\r\n", L"\r\nREMOTE: WatchDog check passed.\r\n"}),
              PostTexts());
    EXPECT_EQ(0, resets.load());
    EXPECT_TRUE(LastSupervisionCheckPassed());
}

TEST_F(SupervisionTest, TwoFailedChecksRebootTheStation) {
    // The named event exists before the checks run, so the test can see that the reboot signals
    // it.
    HANDLE shutdown = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    OnStartWatchDog();
    Loops(300000);
    // The loop stops at the reset, which is why only two checks are made in 300 s.
    EXPECT_EQ(2, checks.load());
    EXPECT_EQ(1, resets.load());
    // The same reboot line is written through the loop's callback and posted as the second post.
    const std::wstring reboot = L"\r\n" + g_modelName.str() + L"NORVO WatchDog Check Failed. REBOOTING.\r\n";
    EXPECT_EQ(reboot, written);
    const auto posts = PostTexts();
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ(reboot, posts[1]);
    EXPECT_EQ(0xFFFFFFFFu, g_posts[1].first);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shutdown, 0));
    CloseHandle(shutdown);
    const auto all = boardtest::Watchdogs();
    // Besides signalling the event, the reboot starts a 60-second watchdog named Reboot60Sec.
    const auto* armed = FindWatchdog(all, L"Reboot60Sec");
    ASSERT_NE(nullptr, armed);
    EXPECT_TRUE(armed->started);
    EXPECT_EQ(60000u, armed->periodMs);
}

TEST_F(SupervisionTest, WithDebugOnlyTheDebugLine) {
    answer = [](int) { return true; };
    // Debug is reset after the loop so that later tests run without it.
    g_remoteOptions.Debug = true;
    OnStartWatchDog();
    Loops(300000);
    g_remoteOptions.Debug = false;
    EXPECT_EQ(0, checks.load());
    EXPECT_FALSE(SupervisionWatchdogOpen());
    EXPECT_EQ(nullptr, FindWatchdog(boardtest::Watchdogs(), L"RemoteWD"));
    EXPECT_EQ(1u, remotetest::Count(remotetest::DebugLog(), "Remote started with /DEBUG so Watchdog is disabled.\r\n"));
}

TEST_F(SupervisionTest, StopWatchDogClearsAPendingFailure) {
    OnStartWatchDog();
    // By 125 s one check has been made and has failed, leaving a pending failure.
    Loops(125000);
    EXPECT_EQ(1, checks.load());
    EXPECT_FALSE(LastSupervisionCheckPassed());
    OnStopWatchDog();
    EXPECT_TRUE(LastSupervisionCheckPassed());
    EXPECT_FALSE(SupervisionEnabled());
    EXPECT_FALSE(SupervisionWatchdogOpen());
    // After OnStopWatchDog, another 300 s sends no further check and causes no reset.
    Loops(300000);
    EXPECT_EQ(1, checks.load());
    EXPECT_EQ(0, resets.load());
}

}  // namespace
