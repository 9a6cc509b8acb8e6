/*
 * Tests named watchdogs that drive a board reset when they expire. The fixture selects the virtual
 * clock and installs a reset hook that records each reset reason instead of resetting; the hook is
 * removed in TearDown. The single-process tests cover firing at the period, kicks, stop and
 * restart, opening by name, and closed handles. A forked two-process test in real time checks that
 * expiry ends both processes with PLATFORM_RESET_EXIT.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/board/boardtest.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"

namespace {

// The reset hook may run on another thread, so reasons is guarded by mu and Get returns a copy.
struct Resets {
    std::mutex mu;
    std::vector<std::wstring> reasons;
    std::vector<std::wstring> Get() {
        std::lock_guard<std::mutex> g(mu);
        return reasons;
    }
};

class Watchdog : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        // Each call receives the expiring watchdog's name and appends it.
        boardtest::SetResetHook([this](const std::wstring& r) {
            std::lock_guard<std::mutex> g(resets.mu);
            resets.reasons.push_back(r);
        });
    }
    void TearDown() override { boardtest::ClearResetHook(); }
    Resets resets;
};

TEST_F(Watchdog, NotKickedFiresAtItsPeriod) {
    HANDLE w = board::CreateWatchdog(L"Test", 200);
    ASSERT_NE(nullptr, w);
    ASSERT_TRUE(board::StartWatchdog(w));
    // The 200 ms watchdog has not fired at 199 ms and fires at exactly 200.
    ASSERT_TRUE(VirtualClock::RunFor(199));
    EXPECT_TRUE(resets.Get().empty());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_EQ((std::vector<std::wstring>{L"Test"}), resets.Get());
    const auto states = boardtest::Watchdogs();
    ASSERT_EQ(1u, states.size());
    // Once expired it is no longer started, and the reset log holds one line naming it.
    EXPECT_TRUE(states[0].expired);
    EXPECT_FALSE(states[0].started);
    const auto log = board::ResetLog();
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::wstring::npos, log[0].find(L"Watchdog Test expired"));
    // An expired watchdog fires once.
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(1u, resets.Get().size());
    CloseHandle(w);
}

TEST_F(Watchdog, KickedInTimeOrStoppedNeverFires) {
    HANDLE w = board::CreateWatchdog(L"Kicked", 200);
    ASSERT_TRUE(board::StartWatchdog(w));
    // Kicks every 100 ms, half the period, for 2 s in all.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(VirtualClock::RunFor(100));
        ASSERT_TRUE(board::KickWatchdog(w));
    }
    EXPECT_TRUE(resets.Get().empty());
    // A stopped watchdog stays quiet through 10 s without kicks.
    ASSERT_TRUE(board::StopWatchdog(w));
    ASSERT_TRUE(VirtualClock::RunFor(10000));
    EXPECT_TRUE(resets.Get().empty());
    // Started again, it runs from the start.
    ASSERT_TRUE(board::StartWatchdog(w));
    ASSERT_TRUE(VirtualClock::RunFor(199));
    EXPECT_TRUE(resets.Get().empty());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_EQ(1u, resets.Get().size());
    CloseHandle(w);
    // Only the single expiry after the restart is logged.
    EXPECT_TRUE(board::ResetLog().size() == 1);
}

TEST_F(Watchdog, OpenByNameSharesTheWatchdogAndClosingLeavesItRunning) {
    // Opening fails until a watchdog of that name exists.
    EXPECT_EQ(nullptr, board::OpenWatchdog(L"RemoteWD"));
    HANDLE a = board::CreateWatchdog(L"RemoteWD", 120000);
    HANDLE b = board::OpenWatchdog(L"RemoteWD");
    ASSERT_NE(nullptr, b);
    ASSERT_TRUE(board::StartWatchdog(a));
    ASSERT_TRUE(VirtualClock::RunFor(100000));
    // A kick through the second handle restarts the countdown for the shared watchdog. With both
    // handles closed it still fires 120000 ms after that kick: not at 119999, but at 120000.
    ASSERT_TRUE(board::KickWatchdog(b));
    CloseHandle(a);
    CloseHandle(b);
    ASSERT_TRUE(VirtualClock::RunFor(119999));
    EXPECT_TRUE(resets.Get().empty());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_EQ((std::vector<std::wstring>{L"RemoteWD"}), resets.Get());
    // An empty name is refused, and the closed handle can no longer start anything.
    EXPECT_EQ(nullptr, board::CreateWatchdog(L"", 100));
    EXPECT_FALSE(board::StartWatchdog(a));  // closed
}

// Real time, two processes: A arms "RemoteWD", B keeps it alive and then stops kicking.
TEST(WatchdogProcesses, ExpiryEndsEveryStationProcess) {
    const std::string marker = StationRoot() + "/kicked";
    // Child A creates and starts a 1000 ms watchdog and then sleeps about 30 s; exit codes 1 and 2
    // mark failure or survival.
    const pid_t a = fork();
    if (a == 0) {
        HANDLE w = board::CreateWatchdog(L"RemoteWD", 1000);
        if (!w || !board::StartWatchdog(w)) _exit(1);
        for (int i = 0; i < 300; ++i) Sleep(100);
        _exit(2);
    }
    const pid_t b = fork();
    if (b == 0) {
        HANDLE w = nullptr;
        // Child B polls for the watchdog for up to about 3 s before giving up with exit 3.
        for (int i = 0; i < 300 && !w; ++i) {
            w = board::OpenWatchdog(L"RemoteWD");
            if (!w) Sleep(10);
        }
        if (!w) _exit(3);
        // Kicked every 100 ms for 2.5 s, well past its period.
        for (int i = 0; i < 25; ++i) {
            board::KickWatchdog(w);
            Sleep(100);
        }
        // If the watchdog expired during the kicks, B exits with 4; otherwise it creates the
        // marker file and stops kicking.
        for (const auto& s : boardtest::Watchdogs())
            if (s.name == L"RemoteWD" && s.expired) _exit(4);
        ::close(::open(std::string(StationRoot() + "/kicked").c_str(), O_CREAT | O_WRONLY, 0600));
        for (int i = 0; i < 300; ++i) Sleep(100);
        _exit(5);
    }
    int sa = 0, sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    ASSERT_TRUE(WIFEXITED(sa));
    ASSERT_TRUE(WIFEXITED(sb));
    // Both children must end with the reset exit code rather than any code of their own, so expiry
    // stopped them both.
    EXPECT_EQ(PLATFORM_RESET_EXIT, WEXITSTATUS(sa));
    EXPECT_EQ(PLATFORM_RESET_EXIT, WEXITSTATUS(sb));
    struct stat st{};
    // The marker exists only if B got through 2.5 s of kicks without an expiry.
    EXPECT_EQ(0, ::stat(marker.c_str(), &st)) << "the kicks did not keep the watchdog alive";
    const auto log = board::ResetLog();
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::wstring::npos, log[0].find(L"RemoteWD"));
}

}  // namespace
