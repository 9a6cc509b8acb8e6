// The screen and the keys on the service port, apart from the socket, on the virtual clock: the
// whole screen, the changes, the pushes after ScreenDetect (whole, then deltas), the periodic
// pushes and the refresh byte, and the keys of exactly ten bytes. Every image is checked with
// the test suite's own decoder.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/kernel/dialog.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "remote/screen/screenwatch.h"
#include "remote/startup/identity.h"
#include "remote/tests/screentest.h"
#include "remote/tests/servicetest.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

using screentest::Image;
using servicetest::Fields;
using servicetest::Message;
using Wake = TServiceSession::EWake;

std::string U32(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

Image Bytes(const std::string& s, size_t from = 0) { return Image(s.begin() + static_cast<long>(from), s.end()); }

class ServiceScreen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        session.Start(true, L"127.0.0.1");
        dataReady = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        testsupport::OnThread([this] {
            session.CleanUp();
            return 0;
        });
        EXPECT_EQ(0, ScreenWatchUsers());
        CloseHandle(dataReady);
        CloseHandle(stop);
    }
    // One request while virtual time runs; what came back.
    std::vector<TBXPData> Ask(const TBXPData& request) {
        return testsupport::OnThread([&] { return session.Ask(request); });
    }
    // The connection loop's wait while virtual time runs, and the virtual time it took.
    Wake WaitForWork(DWORD& tookMs) {
        const DWORD start = GetTickCount();
        const Wake w = testsupport::OnThread([&] { return session.WaitForWork(dataReady, stop); }, 1);
        tookMs = GetTickCount() - start;
        return w;
    }
    Wake WaitForWork() {
        DWORD ms = 0;
        return WaitForWork(ms);
    }
    TBXPData Detect(DWORD frame, int tenths = -1) {
        std::string body = U32(frame);
        if (tenths >= 0) body += static_cast<char>(tenths);
        return Message(TProtoOpcode::ScreenDetect, body);
    }
    // The last message sent: its frame number and the image decoded (a delta applied to previous).
    Image LastPush(int& opcode, DWORD& frame, const Image& previous) {
        const auto fields = Fields(session.Sent.back());
        EXPECT_FALSE(fields.empty());
        if (fields.empty()) return {};
        opcode = fields[0].first;
        std::memcpy(&frame, fields[0].second.data(), 4);
        std::string error;
        Image out = opcode == 123 ? screentest::Decode("screen2", Bytes(fields[0].second, 4), error)
                                  : screentest::Decode("delta2", Bytes(fields[0].second, 4), error, &previous);
        EXPECT_TRUE(error.empty()) << error;
        if (opcode == 123) {
            EXPECT_EQ(2u, fields.size());
            if (fields.size() == 2) {
                EXPECT_EQ(114, fields[1].first);
                EXPECT_EQ((std::vector<std::string>{g_remoteVersion.ToAnsi(), g_modelTitle.ToAnsi()}),
                          servicetest::Texts(fields[1].second));
            }
        } else {
            EXPECT_EQ(1u, fields.size());
        }
        return out;
    }

    screentest::TDisplay display;
    servicetest::TMemorySession session;
    HANDLE dataReady = nullptr;
    HANDLE stop = nullptr;
};

TEST_F(ServiceScreen, TheWholeScreenAndItsChanges) {
    const Image menu = screentest::Page(L"Main Menu", L"Recording: ON");
    display.Set(menu);
    auto replies = Ask(Message(TProtoOpcode::ScreenReq));
    ASSERT_EQ(1u, replies.size());
    auto fields = Fields(replies[0]);
    ASSERT_EQ(1u, fields.size());
    EXPECT_EQ(57, fields[0].first);
    std::string error;
    EXPECT_EQ(menu, screentest::Decode("e1", Bytes(fields[0].second), error)) << error;
    EXPECT_EQ(1, ScreenWatchUsers());
    // A menu change: the delta request waits for it and answers the exclusive or.
    const Image next = screentest::Page(L"Main Menu", L"Status");
    display.Set(next);
    replies = Ask(Message(TProtoOpcode::ScreenDeltaReq));
    ASSERT_EQ(1u, replies.size());
    fields = Fields(replies[0]);
    EXPECT_EQ(59, fields[0].first);
    const Image delta = screentest::Decode("e1", Bytes(fields[0].second), error);
    EXPECT_EQ(screentest::Xor(menu, next), delta) << error;
    // Nothing changes: after its second of waiting, a delta of nothing.
    const DWORD before = GetTickCount();
    replies = Ask(Message(TProtoOpcode::ScreenDeltaReq));
    EXPECT_GE(GetTickCount() - before, TServiceSession::SCREEN_DELTA_WAIT_MS);
    EXPECT_EQ(screentest::Blank(), screentest::Decode("e1", Bytes(Fields(replies[0])[0].second), error)) << error;
    // One watch for the connection, however many requests.
    EXPECT_EQ(1, ScreenWatchUsers());
}

TEST_F(ServiceScreen, PushesAfterScreenDetectAreWholeThenChanges) {
    const Image menu = screentest::Page(L"Main Menu", L"Recording: ON");
    display.Set(menu);
    EXPECT_TRUE(Ask(Detect(0xFFFFFFFF)).empty());
    EXPECT_TRUE(session.Screen().Armed);
    // The first push is whole (the PC's frame is not the counter's), with the version.
    display.Set(screentest::Page(L"Main Menu", L"Status"));
    ASSERT_EQ(Wake::Pushed, WaitForWork());
    int opcode = 0;
    DWORD frame = 0;
    Image shown = LastPush(opcode, frame, {});
    EXPECT_EQ(123, opcode);
    EXPECT_EQ(1u, frame);
    EXPECT_EQ(screentest::Page(L"Main Menu", L"Status"), shown);
    EXPECT_FALSE(session.Screen().Armed);
    // The PC holds frame 1: a small change comes as a delta.
    Ask(Detect(1));
    const Image cursor = screentest::Page(L"Main Menu", L"Status", 2, 3);
    display.Set(cursor);
    ASSERT_EQ(Wake::Pushed, WaitForWork());
    shown = LastPush(opcode, frame, shown);
    EXPECT_EQ(124, opcode);
    EXPECT_EQ(2u, frame);
    EXPECT_EQ(cursor, shown);
    // More than 640 words changed: whole again, though the PC is in step.
    Ask(Detect(2));
    display.Set(screentest::Random(9));
    ASSERT_EQ(Wake::Pushed, WaitForWork());
    shown = LastPush(opcode, frame, shown);
    EXPECT_EQ(123, opcode);
    EXPECT_EQ(3u, frame);
    EXPECT_EQ(screentest::Random(9), shown);
    // A PC out of step gets a whole frame for a small change.
    Ask(Detect(1));
    display.Set(screentest::Page(L"Main Menu", L"Statuz"));
    ASSERT_EQ(Wake::Pushed, WaitForWork());
    shown = LastPush(opcode, frame, shown);
    EXPECT_EQ(123, opcode);
    EXPECT_EQ(4u, frame);
}

TEST_F(ServiceScreen, TheWorstScreenIsPushedWhole) {
    Ask(Detect(0));
    display.Set(screentest::WorstCase());
    ASSERT_EQ(Wake::Pushed, WaitForWork());
    int opcode = 0;
    DWORD frame = 0;
    EXPECT_EQ(screentest::WorstCase(), LastPush(opcode, frame, {}));
    EXPECT_EQ(4u + 43200u, Fields(session.Sent.back())[0].second.size());
}

TEST_F(ServiceScreen, TheRefreshByte) {
    // 10: after the first push, one every second, six of them, then none.
    Ask(Detect(0, 10));
    RequestScreenRefresh();  // the unchanged screen is published too
    ASSERT_EQ(Wake::Pushed, WaitForWork());
    for (int i = 0; i < TScreenMirror::PERIODIC_PUSHES; ++i) {
        SCOPED_TRACE(i);
        DWORD took = 0;
        ASSERT_EQ(Wake::Pushed, WaitForWork(took));
        EXPECT_EQ(1000u, took);
    }
    EXPECT_EQ(7u, session.Sent.size());
    EXPECT_EQ(0u, session.Screen().PeriodMs);
    HANDLE data = dataReady;
    HANDLE later = testsupport::Spawn([data] {
        Sleep(10000);
        SetEvent(data);
    });
    DWORD took = 0;
    EXPECT_EQ(Wake::Data, WaitForWork(took));
    EXPECT_EQ(10000u, took);
    EXPECT_EQ(7u, session.Sent.size());
    WaitForSingleObject(later, INFINITE);
    CloseHandle(later);
    ResetEvent(dataReady);

    // 0: arms nothing and ends the periodic pushes.
    Ask(Detect(7, 10));
    Ask(Detect(7, 0));
    EXPECT_FALSE(session.Screen().Armed);
    EXPECT_EQ(0u, session.Screen().PeriodMs);
    // 255: armed, but no periodic push after it.
    Ask(Detect(7, 255));
    EXPECT_TRUE(session.Screen().Armed);
    EXPECT_FALSE(session.Screen().Periodic());
    RequestScreenRefresh();
    ASSERT_EQ(Wake::Pushed, WaitForWork());
    EXPECT_EQ(8u, session.Sent.size());
    later = testsupport::Spawn([data] {
        Sleep(60000);
        SetEvent(data);
    });
    EXPECT_EQ(Wake::Data, WaitForWork(took));
    EXPECT_EQ(60000u, took);
    EXPECT_EQ(8u, session.Sent.size());
    WaitForSingleObject(later, INFINITE);
    CloseHandle(later);
    // A stop ends the wait.
    ResetEvent(dataReady);
    Ask(Detect(8));
    SetEvent(stop);
    EXPECT_EQ(Wake::Stop, WaitForWork());
}

TEST_F(ServiceScreen, ADetectTooShortChangesNothing) {
    for (const std::string& body : {std::string(), std::string("\x01"), std::string("\x01\x02\x03")}) {
        EXPECT_TRUE(Ask(Message(TProtoOpcode::ScreenDetect, body)).empty());
        EXPECT_FALSE(session.Screen().Armed);
    }
    // ScreenReq with data is ScreenDetect.
    EXPECT_TRUE(Ask(Message(TProtoOpcode::ScreenReq, U32(5) + "\x03")).empty());
    EXPECT_TRUE(session.Screen().Armed);
    EXPECT_EQ(300u, session.Screen().PeriodMs);
    EXPECT_EQ(5u, session.Screen().PcFrame);
}

}  // namespace

namespace {

// A front-panel menu in the main window stand-in: the down arrow moves to the next entry.
class TMenuWindow : public CDialog {
public:
    std::vector<WPARAM> keys;
    HANDLE ready = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE gotKey = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    TMenuWindow() {
        Line(0).SetWindowText(L"Main Menu");
        Line(1).SetWindowText(L"1 Status");
    }
    ~TMenuWindow() override {
        CloseHandle(ready);
        CloseHandle(gotKey);
    }

protected:
    BOOL OnInitDialog() override {
        SetEvent(ready);
        return TRUE;
    }
    BOOL PreTranslateMessage(MSG* msg) override {
        if (msg->message != WM_KEYDOWN) return FALSE;
        keys.push_back(msg->wParam);
        if (msg->wParam == VK_DOWN) Line(1).SetWindowText(L"2 Recording");
        SetEvent(gotKey);
        return TRUE;
    }
    LRESULT WindowProc(UINT message, WPARAM w, LPARAM l) override {
        if (message == WM_USER + 99) EndDialog(7);
        return CDialog::WindowProc(message, w, l);
    }
};

std::string KeyBody(BYTE vk, BYTE scan, DWORD flags, DWORD extra) {
    return std::string{static_cast<char>(vk), static_cast<char>(scan)} + U32(flags) + U32(extra);
}

// Keys of exactly ten bytes reach the main window; the screen then shows what they did.
TEST(ServiceKeys, AKeyOfTenBytesMovesTheMenu) {
    servicetest::TMemorySession session;
    session.Start(true, L"127.0.0.1");
    TMenuWindow window;
    HANDLE driver = testsupport::Spawn([&] {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(window.ready, 20000));
        // Nine bytes, and a mouse event of nineteen: ignored. A mouse event of twenty: dropped
        // by the window, which has no pointer.
        EXPECT_TRUE(session.Ask(Message(TProtoOpcode::SendKey, KeyBody(VK_UP, 0x48, 0, 0).substr(0, 9))).empty());
        EXPECT_TRUE(session.Ask(Message(TProtoOpcode::SendMouse, std::string(19, '\1'))).empty());
        EXPECT_TRUE(session.Ask(Message(TProtoOpcode::SendMouse, std::string(20, '\1'))).empty());
        EXPECT_TRUE(session.Ask(Message(TProtoOpcode::SendKey, KeyBody(VK_DOWN, 0x50, 0, 0))).empty());
        EXPECT_TRUE(session.Ask(Message(TProtoOpcode::SendKey, KeyBody(VK_DOWN, 0x50, 0, 0) + "x")).empty());
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(window.gotKey, 20000));
        PostMessage(window.GetSafeHwnd(), WM_USER + 99, 0, 0);
    });
    EXPECT_EQ(7, window.DoModal());
    WaitForSingleObject(driver, INFINITE);
    CloseHandle(driver);
    EXPECT_EQ(std::vector<WPARAM>{VK_DOWN}, window.keys);
    // The screen as the window left it in the board's display buffer.
    const auto replies = session.Ask(Message(TProtoOpcode::ScreenReq));
    ASSERT_EQ(1u, replies.size());
    std::string error;
    EXPECT_EQ(screentest::Page(L"Main Menu", L"2 Recording"),
              screentest::Decode("e1", Bytes(Fields(replies[0])[0].second), error))
        << error;
    session.CleanUp();
}

}  // namespace
