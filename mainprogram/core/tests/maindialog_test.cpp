// The main window on the virtual clock: its run on a platform thread of its own, as the
// program's first thread runs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <vector>

#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/windowdisplay.h"
#include "mainprogram/core/apprunner.h"
#include "mainprogram/core/maindialog.h"
#include "platform/board/board.h"
#include "platform/files/root.h"
#include "platform/kernel/appwindow.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

using testsupport::RunUntil;

class MainWindow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        testsupport::ChoosePortOffset(52735);
        dorsel.OnAppInit();
    }
    void TearDown() override {
        if (m_thread) {
            // The engine has exited: a close request now ends the window.
            SetEvent(Engine.m_hExitEvent);
            PostMessage(m_dialog.GetSafeHwnd(), WM_CLOSE, 0, 0);
            RunUntil([this] { return testsupport::Ended(m_thread); });
            CloseHandle(m_thread);
        }
        testsupport::OnThread([] { return dorsel.OnAppExit(); });
        testsupport::KeepTimeMovingAtExit();
    }
    void Open() {
        m_thread = testsupport::Spawn([this] { return static_cast<int>(m_dialog.DoModal()); });
        RunUntil([] { return GetApplicationMainWindow() != nullptr; });
    }
    void Post(UINT message, WPARAM w = 0, LPARAM l = 0) {
        PostMessage(m_dialog.GetSafeHwnd(), message, w, l);
        VirtualClock::RunFor(1);
    }
    std::vector<BYTE> Buffer() { return std::vector<BYTE>(board::DisplayBuffer(), board::DisplayBuffer() + board::kDisplayBufferSize); }
    // The next front-panel event. Input from other processes comes in real time: time runs
    // on until an event waits.
    EDisplayEvents Next() {
        RunUntil([] { return dorsel.KeyPressed(); });
        return testsupport::OnThread([] { return dorsel.Read(0); });
    }
    // 256 when no event comes within a virtual second.
    EDisplayEvents NoneWaiting() {
        return testsupport::OnThread([] { return dorsel.Read(1000); });
    }

    TMainDialog m_dialog{nullptr};
    HANDLE m_thread = nullptr;
};

bool Blank(const std::vector<BYTE>& b) {
    for (BYTE x : b)
        if (x) return false;
    return true;
}

}  // namespace

TEST_F(MainWindow, CursorOutOfRangeIsRefusedWithItsWarning) {
    testsupport::ReportLines lines(REPORT_WARNING);
    m_dialog.OnShowCursor(1, 5);
    m_dialog.OnShowCursor(2, 3);
    m_dialog.OnShowCursor(0, 20);
    m_dialog.OnShowCursor(0, -1);
    EXPECT_TRUE(lines.Contains(L"OnShowCursor(): Bad line index: 2"));
    EXPECT_TRUE(lines.Contains(L"OnShowCursor(): position out of range: 20"));
    EXPECT_TRUE(lines.Contains(L"OnShowCursor(): position out of range: -1"));
    EXPECT_EQ(1, m_dialog.GetCursorLine());
    EXPECT_EQ(5, m_dialog.GetCursorColumn());
    int start = 0, end = 0;
    m_dialog.Line(1).GetSel(start, end);
    EXPECT_EQ(5, start);
    EXPECT_EQ(6, end);
    m_dialog.OnShowCursor(0, 19);
    EXPECT_EQ(0, m_dialog.GetCursorLine());
    EXPECT_EQ(19, m_dialog.GetCursorColumn());
    EXPECT_FALSE(m_dialog.Line(1).HasSelection());
}

TEST_F(MainWindow, LinesRenderTheSameBytesAndDisplayOffBlanks) {
    Open();
    // The window draws its lines into the display after it has handled the message that set them:
    // the test waits for the picture, not only for the text. The window's lines are read only
    // once time has run, while its thread waits.
    dorsel.Write(L"Hello", L"World");
    VirtualClock::RunFor(1);
    RunUntil([this] { return m_dialog.Line(1).GetWindowText() == L"World" && !Blank(Buffer()); });
    const std::vector<BYTE> hello = Buffer();
    EXPECT_FALSE(Blank(hello));
    dorsel.Write(L"Other", L"Text");
    VirtualClock::RunFor(1);
    RunUntil([&] { return m_dialog.Line(1).GetWindowText() == L"Text" && Buffer() != hello; });
    EXPECT_NE(hello, Buffer());
    dorsel.Write(L"Hello", L"World");
    VirtualClock::RunFor(1);
    RunUntil([&] { return m_dialog.Line(1).GetWindowText() == L"World" && Buffer() == hello; });
    EXPECT_EQ(hello, Buffer());
    dorsel.DisplayOff();
    VirtualClock::RunFor(1);
    RunUntil([this] { return !m_dialog.IsDisplayOn() && Blank(Buffer()); });
    EXPECT_TRUE(Blank(Buffer()));
}

TEST_F(MainWindow, BlinkingCursorShowsEverySecondStep) {
    Open();
    Post(WM_DISPLAY_BLINKCURSOR, 0, 3);
    EXPECT_FALSE(m_dialog.Line(0).HasSelection());
    VirtualClock::RunFor(698);
    EXPECT_FALSE(m_dialog.Line(0).HasSelection());
    VirtualClock::RunFor(2);
    ASSERT_TRUE(m_dialog.Line(0).HasSelection());
    int start = 0, end = 0;
    m_dialog.Line(0).GetSel(start, end);
    EXPECT_EQ(3, start);
    VirtualClock::RunFor(700);
    EXPECT_FALSE(m_dialog.Line(0).HasSelection());
    VirtualClock::RunFor(700);
    EXPECT_TRUE(m_dialog.Line(0).HasSelection());
    Post(WM_DISPLAY_STOPBLINK);
    EXPECT_FALSE(m_dialog.Line(0).HasSelection());
    VirtualClock::RunFor(2100);
    EXPECT_FALSE(m_dialog.Line(0).HasSelection());
}

TEST_F(MainWindow, KeysFromAnotherProcessAndTheButtons) {
    (void)StationRoot();  // the helper works on this root
    testsupport::Channel go;
    const pid_t child = testsupport::Fork([&] {
        if (go.Receive() != 'k') return 1;
        keybd_event('A', 0, 0, 0);
        keybd_event(static_cast<BYTE>(VK_F1), 0, 0, 0);
        keybd_event('A', 0, KEYEVENTF_KEYUP, 0);
        keybd_event(static_cast<BYTE>(VK_RETURN), 0, 0, 0);
        keybd_event(static_cast<BYTE>(VK_SPACE), 0, 0, 0);
        return 0;
    });
    Open();
    go.Send('k');
    EXPECT_EQ(0, testsupport::Reap(child));
    EXPECT_EQ(EDisplayEvents(0xFF41), Next());
    EXPECT_EQ(1u, dorsel.GetLastEventOwner());
    // The function key and the key-up gave nothing: Return comes next.
    EXPECT_EQ(SET, Next());
    EXPECT_EQ(EDisplayEvents(0xFF20), Next());
    Post(WM_COMMAND, IDC_OFF | (BN_CLICKED << 16));
    EXPECT_EQ(CANCEL, Next());
    Post(WM_COMMAND, IDC_LEFT | (BN_CLICKED << 16));
    EXPECT_EQ(LEFT, Next());
    EXPECT_EQ(TIMEOUT, NoneWaiting());
}

TEST_F(MainWindow, CloseWhileRecordingShutsDownAndClosesAtTheEnd) {
    Engine.Start(false);
    ASSERT_TRUE(Engine.IsRunning());
    Open();
    Post(WM_CLOSE);
    EXPECT_EQ(APPSHUTDOWN, Next());
    EXPECT_FALSE(testsupport::Ended(m_thread));
    // The shut-down's engine exit, then the front panel's close request.
    testsupport::OnThread([] {
        Engine.OnAppExit();
        return 0;
    });
    EXPECT_FALSE(Engine.IsRunning());
    Post(WM_CLOSE);
    RunUntil([this] { return testsupport::Ended(m_thread); });
    DWORD result = 0;
    GetExitCodeThread(m_thread, &result);
    EXPECT_EQ(static_cast<DWORD>(IDCANCEL), result);
    CloseHandle(m_thread);
    m_thread = nullptr;
    EXPECT_EQ(nullptr, GetApplicationMainWindow());
}

// The close request is also handed to the shut-down watcher, which repeats it.
TEST_F(MainWindow, SigtermRunsTheCloseHandlerOnce) {
    Open();
    EXPECT_FALSE(TAppRunner::CloseRequested());
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(APPSHUTDOWN, Next());
    EXPECT_EQ(TIMEOUT, NoneWaiting());
    EXPECT_TRUE(TAppRunner::CloseRequested());
    EXPECT_FALSE(testsupport::Ended(m_thread));
    ResetEvent(TAppRunner::CloseRequestEvent());
}
