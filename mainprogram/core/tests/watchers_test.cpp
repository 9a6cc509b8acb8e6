#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/services/boardapi.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/core/apprunner.h"
#include "platform/files/root.h"
#include "platform/kernel/appwindow.h"
#include "platform/kernel/notify.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/kernel/window.h"
#include "setup/station.h"
#include "testsupport/ports.h"
#include "testsupport/helperprocess.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

std::string HostPath(const char* folder) { return StationRoot() + "/" + folder; }

// Events waiting in the front panel's queue, without waiting.
int QueuedCardEvents() {
    int n = 0;
    while (dorsel.KeyPressed()) n += dorsel.Read(0) == EVENT_CARDCHANGE;
    return n;
}

// The main window stand-in of these tests: counts close requests on a thread of its own.
struct CloseCounter {
    std::atomic<int> closes{0};
    std::atomic<HWND> window{nullptr};
    HANDLE made = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE closed = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = nullptr;

    CloseCounter() {
        thread = testsupport::Spawn([this] {
            HWND w = CreateMessageWindow(nullptr, nullptr);
            window = w;
            SetApplicationMainWindow(w);
            SetEvent(made);
            MSG msg;
            while (GetMessage(&msg, w, 0, 0) > 0) {
                if (msg.message == WM_CLOSE) {
                    ++closes;
                    SetEvent(closed);
                }
                if (msg.message == WM_USER + 77) break;
            }
            SetApplicationMainWindow(nullptr);
            DestroyWindow(w);
        });
        WaitForSingleObject(made, 20000);
    }
    ~CloseCounter() {
        PostMessage(window, WM_USER + 77, 0, 0);
        WaitForSingleObject(thread, 20000);
        CloseHandle(thread);
        CloseHandle(made);
        CloseHandle(closed);
    }
};

}  // namespace

TEST(DeviceWatcher, CardChangesUnderTheVirtualClock) {
    ASSERT_TRUE(VirtualClock::Select());
    testsupport::ChoosePortOffset(52735);
    dorsel.OnAppInit();
    testsupport::ReportLines lines;
    TAppRunner runner;
    ASSERT_TRUE(runner.StartDeviceWatcher());
    VirtualClock::RunFor(10);  // the watcher waits

    // A change that leaves the cards as they are: the watcher gives up after 300 s and waits on.
    FireStationNotification(NOTIFICATION_EVENT_DEVICE_CHANGE);
    VirtualClock::RunFor(299000);
    EXPECT_FALSE(lines.Contains(L"Timed out detecting device change"));
    VirtualClock::RunFor(2000);
    EXPECT_TRUE(lines.Contains(L"Timed out detecting device change")) << lines.All();
    EXPECT_TRUE(lines.Contains(L"Detected device change event."));

    // A USB stick: the mask changes, no event for the panel (the platform tells of the change).
    ASSERT_EQ(0, ::mkdir(HostPath("USB Card").c_str(), 0755));
    testsupport::RunUntil([&] { return runner.StoredCards() == TStorageCards::USB_CARD; });
    EXPECT_EQ(0, QueuedCardEvents());

    // An SD card where none was stored: 1024 once.
    ASSERT_EQ(0, ::mkdir(HostPath("SD Card").c_str(), 0755));
    testsupport::RunUntil([&] { return (runner.StoredCards() & TStorageCards::SD_CARD) != 0; });
    EXPECT_EQ(1, QueuedCardEvents());

    // The USB stick goes: the mask changes, the SD card was there already.
    ASSERT_EQ(0, ::rmdir(HostPath("USB Card").c_str()));
    testsupport::RunUntil([&] { return runner.StoredCards() == TStorageCards::SD_CARD; });
    EXPECT_EQ(0, QueuedCardEvents());
    EXPECT_TRUE(lines.Contains(L"Waited 0 secs for dev chg detect"));

    // A stop while the watcher waits for a change ends it at once.
    FireStationNotification(NOTIFICATION_EVENT_DEVICE_CHANGE);
    VirtualClock::RunFor(500);
    HANDLE thread = runner.GetDeviceWatcherThread();
    ASSERT_NE(nullptr, thread);
    testsupport::OnThread([&] {
        runner.StopDeviceWatcher();
        return 0;
    });
    EXPECT_EQ(nullptr, runner.GetDeviceWatcherThread());
    EXPECT_TRUE(lines.Contains(L"Device detect terminated!")) << lines.All();
    EXPECT_FALSE(lines.Contains(L"Failed stopping"));
    testsupport::OnThread([] { return dorsel.OnAppExit(); });
}

// Every SD card that comes is told to the panel once, whatever the other cards do and however
// the event reaches the watcher: on this platform the card's folder is there before the event is
// set, so the first look already finds it; and the log manager's watcher of the same event may
// take and reset it before this one looks.
TEST(DeviceWatcher, EveryInsertionOfTheSDCardIsToldOnce) {
    ASSERT_TRUE(VirtualClock::Select());
    testsupport::ChoosePortOffset(52735);
    dorsel.OnAppInit();
    testsupport::ReportLines lines;
    TAppRunner runner;
    ASSERT_EQ(TStorageCards::NONE, runner.StoredCards());
    ASSERT_TRUE(runner.StartDeviceWatcher());
    VirtualClock::RunFor(10);  // the watcher waits
    HANDLE change = CreateEvent(nullptr, TRUE, FALSE, L"DeviceChange");
    ASSERT_NE(nullptr, change);
    const LPCTSTR notification = L"\\\\.\\Notifications\\NamedEvents\\DeviceChange";

    struct Step {
        const char* what;
        const char* folder;
        bool in;
        bool takenAtOnce;  // set and reset before the watcher looks, as by the log manager's watcher
        DWORD stored;
        int told;
    };
    const DWORD sd = TStorageCards::SD_CARD, usb = TStorageCards::USB_CARD;
    const Step steps[] = {
        {"SD card in", "SD Card", true, false, sd, 1},
        {"SD card out", "SD Card", false, false, 0, 0},
        {"SD card in again", "SD Card", true, false, sd, 1},
        {"SD card out again", "SD Card", false, false, 0, 0},
        {"USB stick in", "USB Card", true, false, usb, 0},
        {"SD card in beside the USB stick", "SD Card", true, false, usb | sd, 1},
        {"USB stick out", "USB Card", false, false, sd, 0},
        // From here the platform tells nothing: the event comes by hand.
        {"SD card out, the event taken at once", "SD Card", false, true, 0, 0},
        {"SD card in, the event taken at once", "SD Card", true, true, sd, 1},
        {"USB stick in, the event taken at once", "USB Card", true, true, usb | sd, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.takenAtOnce) {
            ASSERT_TRUE(CeRunAppAtEvent(notification, NOTIFICATION_EVENT_NONE));
        }
        ASSERT_EQ(0, step.in ? ::mkdir(HostPath(step.folder).c_str(), 0755) : ::rmdir(HostPath(step.folder).c_str()));
        if (step.takenAtOnce) {
            VirtualClock::RunFor(10);
            ASSERT_TRUE(SetEvent(change));
            ASSERT_TRUE(ResetEvent(change));
            VirtualClock::RunFor(1000);
        } else {
            testsupport::RunUntil([&] { return static_cast<DWORD>(runner.StoredCards()) == step.stored; });
        }
        EXPECT_EQ(step.stored, static_cast<DWORD>(runner.StoredCards()));
        EXPECT_EQ(step.told, QueuedCardEvents());
    }
    // Each change was found at the first look: none waits out the five minutes.
    VirtualClock::RunFor(301000);
    EXPECT_FALSE(lines.Contains(L"Timed out detecting device change")) << lines.All();
    EXPECT_TRUE(lines.Contains(L"Waited 0 secs for dev chg detect"));
    EXPECT_EQ(0, QueuedCardEvents());

    CloseHandle(change);
    testsupport::OnThread([&] {
        runner.StopDeviceWatcher();
        return 0;
    });
    testsupport::OnThread([] { return dorsel.OnAppExit(); });
}

// Another process of the station: sets a shut-down event when told (ZAVO_TEST_REBOOT=1: the
// one with a reboot).
ZAVO_TEST_HELPER(SetsTheShutdownEvent) {
    if (testsupport::HelperReceive() != 's') return 2;
    const char* reboot = std::getenv("ZAVO_TEST_REBOOT");
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE,
                           reboot && *reboot == '1' ? L"ShutdownSignal" : L"ShutdownNoRebootSignal");
    return e && SetEvent(e) ? 0 : 1;
}

// The shut-down events set by another process become close requests every 250 ms until the
// shut-down has begun; the reboot flag follows the event.
TEST(ShutdownWatcher, EventsFromAnotherProcess) {
    // The helpers are this program started afresh on this root; each sets its event when told.
    testsupport::HelperProcess helpers[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(helpers[i].Start("SetsTheShutdownEvent", StationRoot(),
                                     {i ? "ZAVO_TEST_REBOOT=1" : "ZAVO_TEST_REBOOT=0"}));
    for (const bool reboot : {false, true}) {
        SCOPED_TRACE(reboot ? "ShutdownSignal" : "ShutdownNoRebootSignal");
        const wchar_t* name = reboot ? L"ShutdownSignal" : L"ShutdownNoRebootSignal";
        Station.ShutdownStarted = false;
        Station.RebootOnExit = !reboot;
        HANDLE mutex = CreateMutex(nullptr, TRUE, L"Zavo");
        CloseCounter window;
        TAppRunner runner;
        runner.SetAppMutex(mutex);
        HANDLE watcher = CreateThread(nullptr, 0, &TAppRunner::ShutdownWatcher, &runner, 0, nullptr);

        HANDLE keep = CreateEvent(nullptr, TRUE, FALSE, name);  // the event outlives the helper
        helpers[reboot ? 1 : 0].Send('s');
        EXPECT_EQ(0, helpers[reboot ? 1 : 0].Reap());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(window.closed, 20000));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(window.closed, 20000));  // again, 250 ms on
        EXPECT_EQ(reboot, Station.RebootOnExit);
        Station.ShutdownStarted = true;
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher, 20000));
        CloseHandle(watcher);
        ResetEvent(keep);
        CloseHandle(keep);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
}

// A power-off: the platform's one close request, which the main window passes on. The watcher
// repeats it every 250 ms, as it does the named events', until the shut-down has begun, and
// leaves the reboot flag as it was.
TEST(ShutdownWatcher, APlatformCloseRequestIsRepeatedUntilTheShutDownBegins) {
    Station.ShutdownStarted = false;
    Station.RebootOnExit = false;
    HANDLE mutex = CreateMutex(nullptr, TRUE, L"Zavo");
    CloseCounter window;
    TAppRunner runner;
    runner.SetAppMutex(mutex);
    HANDLE watcher = CreateThread(nullptr, 0, &TAppRunner::ShutdownWatcher, &runner, 0, nullptr);
    TAppRunner::RequestClose();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(window.closed, 20000));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(window.closed, 20000));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(window.closed, 20000));
    EXPECT_FALSE(Station.RebootOnExit);
    Station.ShutdownStarted = true;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher, 20000));
    CloseHandle(watcher);
    ResetEvent(TAppRunner::CloseRequestEvent());
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

TEST(ShutdownWatcher, ApplicationEndWithoutEventEndsItQuietly) {
    HANDLE mutex = CreateMutex(nullptr, TRUE, L"Zavo");
    CloseCounter window;
    TAppRunner runner;
    runner.SetAppMutex(mutex);
    HANDLE watcher = CreateThread(nullptr, 0, &TAppRunner::ShutdownWatcher, &runner, 0, nullptr);
    // The application's exit: the mutex given up (created owned, and the exit's own wait).
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    ReleaseMutex(mutex);
    ReleaseMutex(mutex);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher, 20000));
    CloseHandle(watcher);
    CloseHandle(mutex);
    EXPECT_EQ(0, window.closes.load());
    EXPECT_FALSE(Station.RebootOnExit);
}
