// The window stand-in: posted and sent messages between threads, timers on the virtual clock,
// destruction releasing whoever waits.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/kernel/appwindow.h"
#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/kernel/window.h"
#include "sync_helpers.h"

namespace {

// Records which thread last ran Doubler, so tests can see where a sent message was handled.
std::atomic<DWORD> g_procThread{0};

LRESULT Doubler(HWND, UINT message, WPARAM wParam, LPARAM) {
    g_procThread = GetCurrentThreadId();
    // WM_USER returns twice wParam, e.g. 21 gives 42. Every other message returns 0.
    return message == WM_USER ? static_cast<LRESULT>(wParam * 2) : 0;
}

// Removes every queued message for the window and keeps them in the order PeekMessage returns
// them.
std::vector<MSG> Drain(HWND window) {
    std::vector<MSG> out;
    MSG msg;
    while (PeekMessage(&msg, window, 0, 0, PM_REMOVE)) out.push_back(msg);
    return out;
}

TEST(Window, PostedMessagesKeepEachPostersOrder) {
    HWND window = CreateMessageWindow(nullptr, nullptr);
    ASSERT_NE(nullptr, window);
    HANDLE posters[2];
    for (int p = 0; p < 2; ++p)
        posters[p] = Spawn([window, p] {
            // Each poster sends 200 messages numbered by wParam and marks them with its index,
            // both in lParam and in the message number.
            for (int i = 0; i < 200; ++i) PostMessage(window, WM_USER + p, static_cast<WPARAM>(i), p);
        });
    for (HANDLE h : posters) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
        CloseHandle(h);
    }
    int next[2] = {0, 0};
    for (const MSG& m : Drain(window)) {
        // lParam names the poster, so each poster's counter must see 0, 1, 2 and so on in turn,
        // however the two streams interleave.
        ASSERT_EQ(static_cast<UINT>(WM_USER + m.lParam), m.message);
        EXPECT_EQ(static_cast<WPARAM>(next[m.lParam]++), m.wParam);
    }
    EXPECT_EQ(200, next[0]);
    EXPECT_EQ(200, next[1]);

    // A filter takes only its range; the rest stays queued.
    PostMessage(window, WM_USER + 1, 1, 0);
    PostMessage(window, WM_CLOSE, 0, 0);
    MSG m;
    // PM_NOREMOVE leaves WM_CLOSE queued, so the following PM_REMOVE peek still finds it. The
    // earlier WM_USER + 1 lies outside the filter range and stays for Drain.
    ASSERT_TRUE(PeekMessage(&m, window, WM_CLOSE, WM_CLOSE, PM_NOREMOVE));
    ASSERT_TRUE(PeekMessage(&m, window, WM_CLOSE, WM_CLOSE, PM_REMOVE));
    EXPECT_EQ(WM_CLOSE, m.message);
    ASSERT_EQ(1u, Drain(window).size());

    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
    // The error is cleared first, so the check shows that PostMessage itself set
    // ERROR_INVALID_WINDOW_HANDLE.
    SetLastError(0);
    EXPECT_FALSE(PostMessage(window, WM_USER, 0, 0));
    EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
    EXPECT_FALSE(PeekMessage(&m, window, 0, 0, PM_REMOVE));
}

TEST(Window, SentMessagesRunOnTheWindowsThread) {
    std::atomic<HWND> window{nullptr};
    std::atomic<DWORD> owner{0};
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // The pump thread creates the window, so messages sent from other threads must be handled on
    // this thread through its dispatch loop.
    HANDLE pump = Spawn([&] {
        owner = GetCurrentThreadId();
        window = CreateMessageWindow(Doubler, nullptr);
        SetEvent(ready);
        MSG msg;
        while (GetMessage(&msg, window, 0, 0) > 0) DispatchMessage(&msg);
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 30000));
    CloseHandle(ready);
    EXPECT_EQ(42, SendMessage(window, WM_USER, 21, 0));
    EXPECT_EQ(owner.load(), g_procThread.load());
    // Posted messages reach the procedure through the pump as well.
    PostMessage(window, WM_USER, 5, 0);
    // The post returns at once, and the send of 4 returns 8 from the procedure.
    EXPECT_EQ(8, SendMessage(window, WM_USER, 4, 0));
    // WM_QUIT ends the pump.
    PostMessage(window, WM_QUIT, 0, 0);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pump, 30000));
    CloseHandle(pump);

    // On the window's own thread a send is a call.
    HWND mine = CreateMessageWindow(Doubler, nullptr);
    EXPECT_EQ(6, SendMessage(mine, WM_USER, 3, 0));
    EXPECT_EQ(GetCurrentThreadId(), g_procThread.load());
    DestroyWindow(mine);
    DestroyWindow(window);
}

TEST(Window, TimersFollowThePlatformClock) {
    ASSERT_TRUE(VirtualClock::Select());
    HWND window = CreateMessageWindow(nullptr, nullptr);
    // For a window, SetTimer returns the timer's id, here 1.
    ASSERT_EQ(1u, SetTimer(window, 1, 700, nullptr));
    MSG m;
    // One virtual millisecond short of 700, nothing is queued. The last millisecond produces
    // exactly one WM_TIMER.
    ASSERT_TRUE(VirtualClock::Advance(699));
    EXPECT_FALSE(PeekMessage(&m, window, 0, 0, PM_REMOVE));
    ASSERT_TRUE(VirtualClock::Advance(1));
    ASSERT_TRUE(PeekMessage(&m, window, 0, 0, PM_REMOVE));
    EXPECT_EQ(WM_TIMER, m.message);
    EXPECT_EQ(1u, m.wParam);
    EXPECT_FALSE(PeekMessage(&m, window, 0, 0, PM_REMOVE));  // one per period
    // Posted messages go first.
    ASSERT_TRUE(VirtualClock::Advance(700));
    PostMessage(window, WM_USER, 0, 0);
    ASSERT_TRUE(PeekMessage(&m, window, 0, 0, PM_REMOVE));
    EXPECT_EQ(WM_USER, m.message);
    ASSERT_TRUE(PeekMessage(&m, window, 0, 0, PM_REMOVE));
    EXPECT_EQ(WM_TIMER, m.message);
    // The second kill fails because timer 1 no longer exists. After that, no WM_TIMER arrives even
    // 5000 ms later, and a timer without a window is refused with 0.
    EXPECT_TRUE(KillTimer(window, 1));
    EXPECT_FALSE(KillTimer(window, 1));
    ASSERT_TRUE(VirtualClock::Advance(5000));
    EXPECT_FALSE(PeekMessage(&m, window, 0, 0, PM_REMOVE));
    EXPECT_EQ(0u, SetTimer(nullptr, 1, 700, nullptr));
    DestroyWindow(window);

    // A pump blocked in GetMessage wakes exactly at the timer's time.
    std::atomic<HWND> pumped{nullptr};
    std::atomic<ULONGLONG> woke{0};
    const ULONGLONG start = GetTickCount64();
    HANDLE pump = Spawn([&] {
        HWND w = CreateMessageWindow(nullptr, nullptr);
        SetTimer(w, 7, 250, nullptr);
        pumped = w;
        MSG msg;
        if (GetMessage(&msg, w, 0, 0) > 0 && msg.message == WM_TIMER) woke = GetTickCount64();
        DestroyWindow(w);
    });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pump, 0));
    CloseHandle(pump);
    // The pump must wake exactly at start + 250 on the clock that GetTickCount64 reads, even
    // though RunFor drove the clock to 1000.
    EXPECT_EQ(start + 250, woke.load());
}

// A SendMessage to a window nobody pumps and a GetMessage on an empty queue both block. Destroying
// each window must end those calls, with 0 for the send and -1 for GetMessage.
TEST(Window, DestroyingReleasesWaiters) {
    ASSERT_TRUE(VirtualClock::Select());
    HWND window = CreateMessageWindow(Doubler, nullptr);  // nobody pumps it
    std::atomic<LRESULT> sent{-5};
    HANDLE sender = Spawn([&] { sent = SendMessage(window, WM_USER, 1, 0); });
    std::atomic<BOOL> got{5};
    std::atomic<HWND> other{nullptr};
    HANDLE reader = Spawn([&] {
        HWND w = CreateMessageWindow(nullptr, nullptr);
        other = w;
        MSG msg;
        got = GetMessage(&msg, w, 0, 0);
    });
    // Both wait once the platform's threads are blocked.
    ASSERT_TRUE(VirtualClock::RunFor(0));
    // other is set before the reader blocks, so after RunFor it names the window to destroy.
    ASSERT_NE(nullptr, other.load());
    ASSERT_TRUE(DestroyWindow(window));
    ASSERT_TRUE(DestroyWindow(other));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sender, 30000));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reader, 30000));
    CloseHandle(sender);
    CloseHandle(reader);
    EXPECT_EQ(0, sent.load());
    EXPECT_EQ(-1, got.load());
}

TEST(Window, TheMainWindowIsRegistered) {
    // No main window is registered at the start, and clearing the registration brings the answer
    // back to nullptr.
    EXPECT_EQ(nullptr, GetApplicationMainWindow());
    HWND window = CreateMessageWindow(nullptr, nullptr);
    SetApplicationMainWindow(window);
    EXPECT_EQ(window, GetApplicationMainWindow());
    SetApplicationMainWindow(nullptr);
    DestroyWindow(window);
    EXPECT_EQ(nullptr, GetApplicationMainWindow());
}

}  // namespace
