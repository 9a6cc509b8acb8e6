#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/files/root.h"
#include "platform/kernel/appwindow.h"
#include "platform/kernel/dialog.h"
#include "platform/kernel/sync.h"
#include "testsupport/process.h"
#include "testsupport/threads.h"

namespace {

std::vector<BYTE> Rendered(const CDialog& d) {
    std::vector<BYTE> bytes(board::kDisplayBufferSize);
    d.Render(bytes.data(), bytes.size());
    return bytes;
}

bool Blank(const std::vector<BYTE>& b) {
    for (BYTE x : b)
        if (x) return false;
    return true;
}

// A dialog that records the messages it gets and the keys that reach PreTranslateMessage.
class Recorder : public CDialog {
public:
    std::atomic<int> closes{0};
    std::atomic<int> keyCount{0};
    std::vector<std::pair<UINT, WPARAM>> keys;
    // ready is manual-reset, so it stays set for every later wait. gotKey and gotClose are
    // auto-reset, so each wait consumes one signal.
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE gotKey = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE gotClose = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ~Recorder() override {
        CloseHandle(ready);
        CloseHandle(gotKey);
        CloseHandle(gotClose);
    }

protected:
    BOOL OnInitDialog() override {
        SetEvent(ready);
        return TRUE;
    }
    // Key messages are recorded and marked handled by returning TRUE; every other message goes on
    // as usual.
    BOOL PreTranslateMessage(MSG* msg) override {
        if (msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) {
            keys.emplace_back(msg->message, msg->wParam);
            ++keyCount;
            SetEvent(gotKey);
            return TRUE;
        }
        return FALSE;
    }
    // WM_CLOSE is swallowed, so a close request is only counted and the modal loop keeps running
    // until the driver's WM_USER + 99 arrives.
    LRESULT WindowProc(UINT message, WPARAM w, LPARAM l) override {
        if (message == WM_CLOSE) {
            ++closes;
            SetEvent(gotClose);
            return 0;
        }
        if (message == WM_USER + 99) EndDialog(7);
        return CDialog::WindowProc(message, w, l);
    }
};

}  // namespace

TEST(DialogStandIn, SameLinesGiveSameBytesAndDisplayOffIsBlank) {
    CDialog d;
    const std::vector<BYTE> empty = Rendered(d);
    EXPECT_TRUE(Blank(empty));
    d.Line(0).SetWindowText(L"Hello");
    d.Line(1).SetWindowText(L"World");
    const std::vector<BYTE> hello = Rendered(d);
    EXPECT_FALSE(Blank(hello));
    EXPECT_EQ(hello, Rendered(d));
    d.Line(1).SetWindowText(L"Worle");
    EXPECT_NE(hello, Rendered(d));
    d.Line(1).SetWindowText(L"World");
    EXPECT_EQ(hello, Rendered(d));
    // The cursor inverts its cell only.
    d.Line(0).SetSel(1, 2);
    const std::vector<BYTE> cursor = Rendered(d);
    EXPECT_NE(hello, cursor);
    // Only the byte at index 1, the selected cell, is inverted; byte 0 matches the unselected
    // image.
    EXPECT_EQ(cursor[1], static_cast<BYTE>(~hello[1]));
    EXPECT_EQ(cursor[0], hello[0]);
    d.SetDisplayOn(false);
    EXPECT_TRUE(Blank(Rendered(d)));
}

TEST(DialogStandIn, VirtualKeysMapUnshifted) {
    EXPECT_EQ(static_cast<UINT>('A'), MapVirtualKey('A', MAPVK_VK_TO_CHAR));
    EXPECT_EQ(static_cast<UINT>('7'), MapVirtualKey('7', MAPVK_VK_TO_CHAR));
    // The virtual key 0xBC maps to an unshifted ','. Function and arrow keys have no character and
    // map to 0.
    EXPECT_EQ(static_cast<UINT>(','), MapVirtualKey(0xBC, MAPVK_VK_TO_CHAR));
    EXPECT_EQ(0u, MapVirtualKey(VK_F1, MAPVK_VK_TO_CHAR));
    EXPECT_EQ(0u, MapVirtualKey(VK_UP, MAPVK_VK_TO_CHAR));
}

// Keys from another process arrive as key messages through the input socket; the modal loop
// renders its state into the board's display buffer and ends with EndDialog's result.
TEST(DialogStandIn, KeysFromAnotherProcessAndTheModalLoop) {
    (void)StationRoot();  // the helper works on this root
    testsupport::Channel go;
    // The child blocks until the driver sends 'k', so its key events arrive only after the dialog
    // is up. The mouse event does not reach the recorder, because PreTranslateMessage only records
    // WM_KEYDOWN and WM_KEYUP.
    const pid_t child = testsupport::Fork([&] {
        if (go.Receive() != 'k') return 1;
        keybd_event('A', 0x1E, 0, 0);
        keybd_event('A', 0x1E, KEYEVENTF_KEYUP, 0);
        keybd_event(static_cast<BYTE>(VK_UP), 0, 0, 0);
        mouse_event(1, 2, 3, 0, 0);
        return 0;
    });
    Recorder d;
    d.Line(0).SetWindowText(L"Hello");
    // The driver ends the dialog whatever happens, so that a failure cannot hang the test.
    HANDLE driver = testsupport::Spawn([&] {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(d.ready, 20000));
        EXPECT_EQ(d.GetSafeHwnd(), GetApplicationMainWindow());
        go.Send('k');
        // Each auto-reset gotKey signal wakes one pass. The loop ends once three keys are counted
        // or a 20 second wait times out, and either way the post below ends the dialog.
        while (d.keyCount < 3 && WaitForSingleObject(d.gotKey, 20000) == WAIT_OBJECT_0) {
        }
        PostMessage(d.GetSafeHwnd(), WM_USER + 99, 0, 0);
    });
    EXPECT_EQ(7, d.DoModal());
    WaitForSingleObject(driver, INFINITE);
    CloseHandle(driver);
    EXPECT_EQ(0, testsupport::Reap(child));
    ASSERT_EQ(3u, d.keys.size());
    EXPECT_EQ(std::make_pair(WM_KEYDOWN, WPARAM('A')), d.keys[0]);
    EXPECT_EQ(std::make_pair(WM_KEYUP, WPARAM('A')), d.keys[1]);
    EXPECT_EQ(std::make_pair(WM_KEYDOWN, WPARAM(VK_UP)), d.keys[2]);
    // Once DoModal returns, the dialog is no longer the application main window, and the board's
    // display buffer holds the dialog's last rendered image.
    EXPECT_EQ(nullptr, GetApplicationMainWindow());
    const std::vector<BYTE> expected = Rendered(d);
    EXPECT_EQ(0, std::memcmp(board::DisplayBuffer(), expected.data(), expected.size()));
}

TEST(DialogStandIn, SigtermPostsOneCloseRequest) {
    Recorder d;
    HANDLE driver = testsupport::Spawn([&] {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(d.ready, 20000));
        ::kill(::getpid(), SIGTERM);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(d.gotClose, 20000));
        ::kill(::getpid(), SIGINT);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(d.gotClose, 20000));
        PostMessage(d.GetSafeHwnd(), WM_USER + 99, 0, 0);
    });
    EXPECT_EQ(7, d.DoModal());
    WaitForSingleObject(driver, INFINITE);
    CloseHandle(driver);
    EXPECT_EQ(2, d.closes.load());
}
