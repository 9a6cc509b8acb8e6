#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "frontpanel/dorsel.h"
#include "mainprogram/core/apprunner.h"
#include "platform/kernel/sync.h"
#include "testsupport/ports.h"
#include "testsupport/threads.h"

namespace {

// A main menu that notes what it was shown with and whether the panel was logged in; it answers
// what the script says, or reads the panel itself when the script says 0xFFFF.
class RecordingMenu : public TDisplayMenu {
public:
    std::mutex lock;
    std::vector<EDisplayEvents> firsts;
    std::vector<bool> loggedIn;
    std::vector<unsigned short> answers;
    HANDLE shown = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ~RecordingMenu() override { CloseHandle(shown); }

    EDisplayEvents Show(EDisplayEvents first) override {
        unsigned short answer;
        {
            std::lock_guard<std::mutex> g(lock);
            firsts.push_back(first);
            loggedIn.push_back(dorsel.IsLoggedIn());
            answer = answers.empty() ? 0 : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
        }
        SetEvent(shown);
        if (answer == 0xFFFF) return dorsel.Read(INFINITE);
        return EDisplayEvents(answer);
    }
};

bool Ended(HANDLE h, DWORD ms = 20000) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }

// The front panel runs (its reads wait for events) for the test's length.
class MainLoop : public testing::Test {
protected:
    void SetUp() override {
        testsupport::ChoosePortOffset(52735);
        dorsel.OnAppInit();
    }
    void TearDown() override { dorsel.OnAppExit(); }
};

}  // namespace

TEST_F(MainLoop, KeysReachTheMenuLoggedInAndShutdownEndsTheLoop) {
    TAppRunner runner;
    RecordingMenu menu;
    menu.answers = {0, 0xFFFF};
    runner.SetMainMenu(&menu);
    HANDLE loop = testsupport::Spawn([&] { runner.MainLoop(); });

    // A key while the displays are off: the panel logs in and the key is the menu's first event.
    dorsel.Write(UP);
    ASSERT_TRUE(Ended(menu.shown));
    // A terminal taking the display with nobody logged in: no menu, still logged out.
    dorsel.Write(EVENT_DISPLAYTAKEN);
    dorsel.Write(KeyEvent(L'A'));
    ASSERT_TRUE(Ended(menu.shown));
    // 512 while the menu runs ends the menu and the loop.
    dorsel.Write(APPSHUTDOWN);
    ASSERT_TRUE(Ended(loop));
    CloseHandle(loop);
    ASSERT_EQ(2u, menu.firsts.size());
    EXPECT_EQ(UP, menu.firsts[0]);
    EXPECT_EQ(KeyEvent(L'A'), menu.firsts[1]);
    EXPECT_TRUE(menu.loggedIn[0]);
    EXPECT_TRUE(menu.loggedIn[1]);
}

TEST_F(MainLoop, ShutdownWhileIdle) {
    TAppRunner runner;
    HANDLE loop = testsupport::Spawn([&] { runner.MainLoop(); });
    dorsel.Write(EVENT_DISPLAYTAKEN);
    dorsel.Write(DOWN);
    dorsel.Write(APPSHUTDOWN);
    ASSERT_TRUE(Ended(loop));
    CloseHandle(loop);
    EXPECT_FALSE(dorsel.IsLoggedIn());
}

// Terminals logging in and out by the hundred leave a long queue of display-taken events and
// SETs; a shutdown written after them ends the loop before any of them runs a menu.
TEST_F(MainLoop, ShutdownGoesBeforeAQueueOfTerminalLogins) {
    TAppRunner runner;
    RecordingMenu menu;
    runner.SetMainMenu(&menu);
    for (int i = 0; i < 100; ++i) {
        dorsel.Write(EVENT_DISPLAYTAKEN);
        dorsel.Write(SET);
    }
    dorsel.Write(APPSHUTDOWN);
    dorsel.Write(APPSHUTDOWN);
    HANDLE loop = testsupport::Spawn([&] { runner.MainLoop(); });
    ASSERT_TRUE(Ended(loop));
    CloseHandle(loop);
    EXPECT_TRUE(menu.firsts.empty()) << menu.firsts.size() << " menus ran before the shutdown";
    // The events written before it are still there, behind one shutdown.
    EXPECT_EQ(EVENT_DISPLAYTAKEN, dorsel.Read(0));
    dorsel.Flush();
    dorsel.Logout();
}
