// The screen watcher on the virtual clock: fast polling while the screen moves, a change
// published once it rests for one poll, slow polling after a second of rest, the refresh
// request, the counted starts and stops, and the outside driver's "VIDEOHOOK".
#include <gtest/gtest.h>

#include "platform/kernel/sync.h"
#include "platform/text/errors.h"
#include "platform/kernel/vclock.h"
#include "remote/screen/screenwatch.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/remoteapp.h"
#include "remote/tests/screentest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/process.h"
#include "testsupport/vclockrun.h"

namespace {

using screentest::TDisplay;
using screentest::TPublications;

bool Set(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

class ScreenWatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        hook = CreateEvent(nullptr, TRUE, FALSE, L"VIDEOHOOK");
        ASSERT_NE(nullptr, hook);
        ASSERT_NE(ERROR_ALREADY_EXISTS, GetLastError());
        UseScreenHook(hook, false);
    }
    void TearDown() override {
        while (ScreenWatchUsers() > 0) StopScreenWatch();
        UseScreenHook(nullptr, false);
        CloseHandle(hook);
    }
    HANDLE hook = nullptr;
};

TEST_F(ScreenWatch, AScreenThatKeepsChangingIsPublishedOnceItRests) {
    TDisplay display;
    TPublications published;
    HANDLE listener = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    AddScreenListener(listener);
    StartScreenWatch();
    EXPECT_TRUE(ScreenWatchRunning());
    NoteScreenActivity();
    EXPECT_EQ(kScreenFastPollMs, ScreenPollMs());
    // A new screen every 5 ms: every 10-ms poll finds a change, so nothing is published.
    for (unsigned i = 0; i < 40; ++i) {
        display.Set(screentest::Random(i));
        ASSERT_TRUE(VirtualClock::RunFor(5));
    }
    EXPECT_EQ(0, published.Count.load());
    EXPECT_FALSE(Set(listener));
    // It rests: the next poll but one publishes it, once.
    ASSERT_TRUE(VirtualClock::RunFor(25));
    EXPECT_EQ(1, published.Count.load());
    EXPECT_TRUE(Set(listener));
    {
        const screentest::Image shown = display.Get();
        TCriticalLock hold(ScreenCodeLock());
        EXPECT_TRUE(std::equal(shown.begin(), shown.end(), ScreenCapture()));
    }
    // Still fast until a second has gone without a change, then slow.
    ASSERT_TRUE(VirtualClock::RunFor(900));
    EXPECT_EQ(kScreenFastPollMs, ScreenPollMs());
    ASSERT_TRUE(VirtualClock::RunFor(200));
    EXPECT_EQ(kScreenSlowPollMs, ScreenPollMs());
    const int before = display.Reads.load();
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(4, display.Reads.load() - before);
    EXPECT_EQ(1, published.Count.load());
    // A refresh request publishes the unchanged screen within two slow polls.
    RequestScreenRefresh();
    ASSERT_TRUE(VirtualClock::RunFor(2 * kScreenSlowPollMs + 10));
    EXPECT_EQ(2, published.Count.load());
    // One change while polling slowly: found at the next poll, published one fast poll later.
    display.Set(screentest::Page(L"Main Menu", L"Status"));
    ASSERT_TRUE(VirtualClock::RunFor(kScreenSlowPollMs + 2 * kScreenFastPollMs));
    EXPECT_EQ(3, published.Count.load());
    RemoveScreenListener(listener);
    CloseHandle(listener);
}

TEST_F(ScreenWatch, APublicationSetsEverySessionsScreenEvent) {
    TDisplay display;
    auto a = std::make_shared<TRemoteSession>(3, L"BXP3:115200", L"COM3:", 115200, sessiontest::Kind(L"BXP"));
    g_Sessions.Set(3, a);
    StartScreenWatch();
    NoteScreenActivity();
    display.Set(screentest::Random(7));
    ASSERT_TRUE(VirtualClock::RunFor(50));
    EXPECT_TRUE(Set(a->ScreenEvent.get()));
    g_Sessions.Take(3);
}

TEST_F(ScreenWatch, TheLastStopEndsTheWatcherAndNoPollingIsLeft) {
    TDisplay display;
    EXPECT_FALSE(ScreenWatchRunning());
    StartScreenWatch();
    StartScreenWatch();
    EXPECT_EQ(2, ScreenWatchUsers());
    StopScreenWatch();
    EXPECT_TRUE(ScreenWatchRunning());
    StopScreenWatch();
    EXPECT_FALSE(ScreenWatchRunning());
    EXPECT_EQ(0, ScreenWatchUsers());
    StopScreenWatch();  // one too many changes nothing
    EXPECT_EQ(0, ScreenWatchUsers());
    const int reads = display.Reads.load();
    ASSERT_TRUE(VirtualClock::RunFor(5000));
    EXPECT_EQ(reads, display.Reads.load());
    // A new start after the end runs again.
    StartScreenWatch();
    EXPECT_TRUE(ScreenWatchRunning());
    StopScreenWatch();
    EXPECT_FALSE(ScreenWatchRunning());
}

// An outside display driver made "VIDEOHOOK" before Remote: the watcher only waits for it and
// publishes at each signal; VER tells of it.
TEST(ScreenWatchOutside, TheWatcherWaitsForTheOutsideDriver) {
    testsupport::Channel toDriver, fromDriver;
    const pid_t driver = testsupport::Fork([&] {
        HANDLE h = CreateEvent(nullptr, TRUE, FALSE, L"VIDEOHOOK");
        fromDriver.Send('r');
        for (;;) {
            const char c = toDriver.Receive();
            if (c == 's') {
                SetEvent(h);
                fromDriver.Send('s');
            } else {
                break;
            }
        }
        CloseHandle(h);
        return 0;
    });
    ASSERT_EQ('r', fromDriver.Receive());
    ASSERT_TRUE(VirtualClock::Select());
    theRemoteApp.OpenScreenHook();
    EXPECT_TRUE(theRemoteApp.ScreenHookExisted());
    EXPECT_TRUE(ScreenHookExisted());
    {
        auto m = std::make_unique<sessiontest::TMemorySession>();
        m->Session->LoggedIn = true;
        m->Session->UserLevel = 1;
        {
            TCriticalLock hold(m->Session->PortWriteLock);
            m->Session->ProcessLine(L"ver");
        }
        EXPECT_NE(std::string::npos, m->Port->TakeOutput().find("\r\nFast Video Change Detect: ON\r\n"));
        testsupport::OnThread([&] {  // the session's end waits on the clock
            m.reset();
            return 0;
        });
    }
    TDisplay display;
    TPublications published;
    StartScreenWatch();
    const int reads = display.Reads.load();
    // No polling, and activity does not make any.
    NoteScreenActivity();
    ASSERT_TRUE(VirtualClock::RunFor(3000));
    EXPECT_EQ(reads, display.Reads.load());
    EXPECT_EQ(0, published.Count.load());
    // Each signal of the driver: one read, one publication.
    display.Set(screentest::Random(4));
    toDriver.Send('s');
    ASSERT_EQ('s', fromDriver.Receive());
    testsupport::RunUntil([&] { return published.Count.load() == 1; });
    EXPECT_EQ(reads + 1, display.Reads.load());
    {
        const screentest::Image shown = display.Get();
        TCriticalLock hold(ScreenCodeLock());
        EXPECT_TRUE(std::equal(shown.begin(), shown.end(), ScreenCapture()));
    }
    StopScreenWatch();
    EXPECT_FALSE(ScreenWatchRunning());
    toDriver.Send('q');
    EXPECT_EQ(0, testsupport::Reap(driver));
}

}  // namespace
