// Named events and mutexes, and the time-change notification, across the station's processes.
// The other processes are forked children; each test forks before the platform starts any thread.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/kernel/notify.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "sync_helpers.h"
#include "testsupport/process.h"

namespace {

using testsupport::Channel;
using testsupport::Fork;
using testsupport::Reap;

TEST(NamedObjects, EventSetInOneProcessWakesAnother) {
    StationRoot();  // one root for both processes
    Channel go, done;
    pid_t child = Fork([&] {
        if (go.Receive() != 'g') return 1;
        HANDLE e = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
        if (!e || GetLastError() != ERROR_ALREADY_EXISTS) return 2;
        if (WaitForSingleObject(e, 0) != WAIT_TIMEOUT) return 3;
        if (!SetEvent(e)) return 4;
        // Creating it again answers the existing event with its state.
        HANDLE again = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
        if (!again || GetLastError() != ERROR_ALREADY_EXISTS) return 5;
        if (WaitForSingleObject(again, 0) != WAIT_OBJECT_0) return 6;
        done.Send('d');
        return 0;
    });
    HANDLE e = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    RealStopwatch sw;
    go.Send('g');
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 20000));
    EXPECT_LT(sw.Seconds(), 5.0);  // 50 ms on an idle machine
    EXPECT_EQ('d', done.Receive());
    EXPECT_EQ(0, Reap(child));
    // The state set by the other process stays; a create keeps it and reports 183.
    HANDLE again = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(again, 0));
    CloseHandle(again);
    CloseHandle(e);
}

TEST(NamedObjects, AutoResetAndPulseAcrossProcesses) {
    StationRoot();
    Channel ready, go;
    pid_t child = Fork([&] {
        HANDLE e = CreateEvent(nullptr, FALSE, FALSE, L"GPRS_TX_SUCCESS");
        ready.Send('r');
        if (go.Receive() != 'g') return 1;
        SetEvent(e);  // one set: one waiter
        if (go.Receive() != 'p') return 2;
        PulseEvent(e);
        return 0;
    });
    ASSERT_EQ('r', ready.Receive());
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, L"GPRS_TX_SUCCESS");
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    std::atomic<int> woke{0};
    auto waiter = [&] { return WaitForSingleObject(e, 3000) == WAIT_OBJECT_0 ? (++woke, 0u) : 1u; };
    HANDLE a = Spawn(waiter), b = Spawn(waiter);
    ASSERT_TRUE(VirtualClock::RunFor(0));  // both threads are blocked
    go.Send('g');
    HANDLE both[] = {a, b};
    DWORD first = WaitForMultipleObjects(2, both, FALSE, INFINITE);  // woken by the other process
    ASSERT_LT(first, 2u);
    ASSERT_TRUE(VirtualClock::RunFor(3000));  // the other one times out
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(both[1 - first], INFINITE));
    EXPECT_EQ(1, woke.load());
    CloseHandle(a);
    CloseHandle(b);

    woke = 0;
    a = Spawn(waiter);
    ASSERT_TRUE(VirtualClock::RunFor(0));
    go.Send('p');
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, INFINITE));
    EXPECT_EQ(1, woke.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));  // a pulse leaves the event reset
    CloseHandle(a);
    EXPECT_EQ(0, Reap(child));
    CloseHandle(e);
}

TEST(NamedObjects, MutexOfAKilledHolderIsAbandoned) {
    StationRoot();
    Channel held, step, ack;
    // Both children are forked before this process starts any thread.
    pid_t second = Fork([&] {
        if (ack.Receive() != 's') return 9;
        HANDLE h = CreateMutex(nullptr, FALSE, L"Zavo");
        if (!h || GetLastError() != ERROR_ALREADY_EXISTS) return 1;
        if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 2;
        if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return 3;
        step.Send('2');
        if (ack.Receive() != 'a') return 4;
        if (!ReleaseMutex(h)) return 5;
        step.Send('1');
        if (ack.Receive() != 'a') return 6;
        if (!ReleaseMutex(h)) return 7;
        if (ReleaseMutex(h)) return 8;
        return 0;
    });
    pid_t holder = Fork([&] {
        HANDLE m = CreateMutex(nullptr, TRUE, L"Zavo");
        if (!m || GetLastError() != ERROR_SUCCESS) return 1;
        held.Send('h');
        for (;;) ::pause();
    });
    ASSERT_EQ('h', held.Receive());
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE m = CreateMutex(nullptr, TRUE, L"Zavo");  // the initial-owner request is ignored
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m, 0));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());

    std::atomic<DWORD> got{0xDEAD};
    HANDLE waiter = Spawn([&] {
        got = WaitForSingleObject(m, 60000);
        if (got == WAIT_ABANDONED_0) ReleaseMutex(m);
        return 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(0));  // blocked on the mutex
    EXPECT_EQ(0xDEADu, got.load());
    ::kill(holder, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, Reap(holder));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, INFINITE));  // woken by the death, not by time
    EXPECT_EQ(WAIT_ABANDONED_0, got.load());
    CloseHandle(waiter);

    // A holder that releases twice and ends normally hands it over plainly, after both releases.
    ack.Send('s');
    ASSERT_EQ('2', step.Receive());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m, 0));
    ack.Send('a');
    ASSERT_EQ('1', step.Receive());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m, 0));  // one release is not enough
    ack.Send('a');
    EXPECT_EQ(0, Reap(second));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST(NamedObjects, SecondThreadGetsTheMutexAfterBothReleases) {
    ASSERT_TRUE(VirtualClock::Select());
    HANDLE m = CreateMutex(nullptr, TRUE, L"Zavo");
    ASSERT_EQ(ERROR_SUCCESS, GetLastError());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));  // taken twice
    std::atomic<DWORD> got{0xDEAD};
    HANDLE watcher = Spawn([&] {
        got = WaitForSingleObject(m, INFINITE);
        ReleaseMutex(m);
        return 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(0));
    ASSERT_TRUE(ReleaseMutex(m));
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(0xDEADu, got.load());
    ASSERT_TRUE(ReleaseMutex(m));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher, INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0, got.load());
    CloseHandle(watcher);

    // A holder thread that ends without releasing leaves the mutex abandoned.
    HANDLE quitter = Spawn([&] { return WaitForSingleObject(m, 0); });
    WaitForSingleObject(quitter, INFINITE);
    EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(m, 0));
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(quitter);
    CloseHandle(m);
}

TEST(NamedObjects, ObjectEndsWhenNoLiveProcessHoldsIt) {
    StationRoot();
    Channel opened, finish;
    // One child opens and exits without closing, another is killed holding a handle.
    pid_t quiet = Fork([&] {
        HANDLE h = CreateEvent(nullptr, FALSE, FALSE, L"VIDEOHOOK");
        if (!h) return 2;
        opened.Send(GetLastError() == ERROR_ALREADY_EXISTS ? 'y' : 'n');
        return finish.Receive() == 'f' ? 0 : 1;
    });
    pid_t killed = Fork([&] {
        HANDLE h = CreateEvent(nullptr, FALSE, FALSE, L"VIDEOHOOK");
        if (!h) return 2;
        opened.Send(GetLastError() == ERROR_ALREADY_EXISTS ? 'y' : 'n');
        for (;;) ::pause();
    });
    HANDLE h = CreateEvent(nullptr, FALSE, TRUE, L"VIDEOHOOK");
    // Whichever came first made it; the parent may be first or not.
    const bool parentMadeIt = GetLastError() == ERROR_SUCCESS;
    char a = opened.Receive(), b = opened.Receive();
    EXPECT_EQ(parentMadeIt ? 2 : 1, (a == 'y') + (b == 'y'));
    finish.Send('f');
    EXPECT_EQ(0, Reap(quiet));
    ::kill(killed, SIGKILL);
    Reap(killed);
    // The parent still holds it: it exists.
    HANDLE again = CreateEvent(nullptr, FALSE, FALSE, L"VIDEOHOOK");
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    CloseHandle(again);
    CloseHandle(h);
    // No live process holds it: a create makes a new one, in the state asked for.
    HANDLE fresh = CreateEvent(nullptr, TRUE, FALSE, L"VIDEOHOOK");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(fresh, 0));
    CloseHandle(fresh);
    EXPECT_EQ(nullptr, OpenEvent(SYNCHRONIZE, FALSE, L"VIDEOHOOK"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

TEST(NamedObjects, NamesTypesAndPermissions) {
    HANDLE m = CreateMutex(nullptr, FALSE, L"COM1:");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(nullptr, CreateEvent(nullptr, FALSE, FALSE, L"COM1:"));  // one namespace for both kinds
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(nullptr, OpenEvent(SYNCHRONIZE, FALSE, L"COM1:"));
    HANDLE same = OpenMutex(SYNCHRONIZE, FALSE, L"COM1:");
    EXPECT_NE(nullptr, same);
    // Names are case-sensitive, and any text is a name.
    HANDLE lower = CreateMutex(nullptr, FALSE, L"com1:");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    const wchar_t* odd[] = {L"../../etc/passwd", L"\\Flash Disk\\x", L".hidden", L"\u00e9v\u00e9nement", L"a b%c"};
    for (const wchar_t* n : odd) {
        HANDLE e = CreateEvent(nullptr, TRUE, FALSE, n);
        ASSERT_NE(nullptr, e) << "name " << n;
        EXPECT_EQ(ERROR_SUCCESS, GetLastError());
        HANDLE o = OpenEvent(SYNCHRONIZE, FALSE, n);
        EXPECT_NE(nullptr, o);
        CloseHandle(o);
        CloseHandle(e);
    }
    EXPECT_EQ(nullptr, OpenMutex(SYNCHRONIZE, FALSE, L"missing"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(nullptr, CreateEvent(nullptr, FALSE, FALSE, std::wstring(261, L'x').c_str()));

    struct stat st{};
    const std::string dir = StationStateDir() + "/objects";
    ASSERT_EQ(0, ::stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        ASSERT_EQ(0, ::stat(entry.path().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << entry.path();
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find('/'));
        ++files;
    }
    EXPECT_EQ(2, files);  // "COM1:" and "com1:"; the closed events are gone
    for (HANDLE h : {m, same, lower}) CloseHandle(h);
}

TEST(NamedObjects, ClockSetInOneProcessWakesARegisteredEventInAnother) {
    StationRoot();
    Channel go, done;
    pid_t setter = Fork([&] {
        if (go.Receive() != 'g') return 1;
        SYSTEMTIME bad{2031, 2, 0, 30, 12, 0, 0, 0};
        if (SetSystemTime(&bad) || GetLastError() != ERROR_INVALID_PARAMETER) return 2;
        done.Send('b');
        if (go.Receive() != 'g') return 3;
        SYSTEMTIME st{2031, 1, 0, 1, 12, 0, 0, 0};
        return SetSystemTime(&st) ? 0 : 4;
    });
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, L"RTCChangeEvent01");
    ASSERT_TRUE(CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\RTCChangeEvent01", NOTIFICATION_EVENT_TIME_CHANGE));
    go.Send('g');
    ASSERT_EQ('b', done.Receive());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));  // a refused setting notifies nothing
    RealStopwatch sw;
    go.Send('g');
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 20000));
    EXPECT_LT(sw.Seconds(), 5.0);
    EXPECT_EQ(0, Reap(setter));
    SYSTEMTIME now{};
    GetSystemTime(&now);
    EXPECT_EQ(2031, now.wYear);  // the second process sees the station clock that was set
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_LT(after.tv_sec - before.tv_sec, 60);  // the host clock was not touched
    CloseHandle(e);
}

TEST(NamedObjects, TimeChangeRegistrations) {
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, L"RTCChangeEvent01");
    const wchar_t* path = L"\\\\.\\Notifications\\NamedEvents\\RTCChangeEvent01";
    ASSERT_TRUE(CeRunAppAtEvent(path, NOTIFICATION_EVENT_TIME_CHANGE));
    ASSERT_TRUE(CeRunAppAtEvent(path, NOTIFICATION_EVENT_TIME_CHANGE));  // once is enough
    EXPECT_FALSE(CeRunAppAtEvent(L"\\Windows\\app.exe", NOTIFICATION_EVENT_TIME_CHANGE));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());

    SYSTEMTIME bad{2031, 13, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(SetLocalTime(&bad));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    SYSTEMTIME st{2031, 1, 0, 1, 12, 0, 0, 0};
    ASSERT_TRUE(SetLocalTime(&st));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));  // auto reset: one release per change

    // A step of the host clock fires the same notification.
    TestHostClockStep();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 20000));

    ASSERT_TRUE(CeRunAppAtEvent(path, NOTIFICATION_EVENT_NONE));
    ASSERT_TRUE(SetSystemTime(&st));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
    CloseHandle(e);

    // Device change goes only to its own registrations.
    HANDLE d = CreateEvent(nullptr, TRUE, FALSE, L"DeviceChange");
    ASSERT_TRUE(CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\DeviceChange", NOTIFICATION_EVENT_DEVICE_CHANGE));
    ASSERT_TRUE(SetSystemTime(&st));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(d, 0));
    FireStationNotification(NOTIFICATION_EVENT_DEVICE_CHANGE);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(d, 0));
    CloseHandle(d);
}

TEST(NamedObjects, DamagedFilesUnderTheRootGiveErrorsNotCrashes) {
    // A record that is not ours, and a registration table full of junk.
    const std::string dir = StatePath("objects/");
    {
        std::string junk(4096, '\xAB');
        FILE* f = std::fopen((dir + "/Broken").c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
        f = std::fopen((dir + "/Short").c_str(), "wb");
        std::fputs("x", f);
        std::fclose(f);
        f = std::fopen(StatePath("notify").c_str(), "wb");
        std::fputs("1 2 3\n7 999999 1 ZZZZZZ\n1 1 1 00004\n\n-5 x y z\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(nullptr, CreateEvent(nullptr, TRUE, FALSE, L"Broken"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(nullptr, OpenMutex(SYNCHRONIZE, FALSE, L"Short"));
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, L"DeviceChange");
    ASSERT_TRUE(CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\DeviceChange", NOTIFICATION_EVENT_DEVICE_CHANGE));
    FireStationNotification(NOTIFICATION_EVENT_DEVICE_CHANGE);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    CloseHandle(e);

    // A clock record whose offset makes no date: the clock stays within its years.
    SYSTEMTIME st{};
    GetSystemTime(&st);
    FILE* c = std::fopen(StatePath("clock").c_str(), "r+b");
    ASSERT_NE(nullptr, c);
    std::fseek(c, 8, SEEK_SET);
    const int64_t huge = INT64_MAX / 4;
    std::fwrite(&huge, sizeof huge, 1, c);
    std::fclose(c);
    GetSystemTime(&st);
    EXPECT_EQ(30827, st.wYear);
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 1601);
}

TEST(NamedObjects, StationsWithDifferentRootsNeverMeet) {
    // Two stations on two roots run the same steps at once. The parent uses no platform call.
    char tmplA[] = "/tmp/zavo-iso-XXXXXX";
    char tmplB[] = "/tmp/zavo-iso-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmplA));
    ASSERT_NE(nullptr, ::mkdtemp(tmplB));
    Channel toA, toB, fromA, fromB;
    auto station = [](const char* root, Channel& in, Channel& out, bool setsClock) {
        return [root, &in, &out, setsClock] {
            ::setenv("ZAVO_ROOT", root, 1);
            HANDLE e = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
            if (!e || GetLastError() != ERROR_SUCCESS) return 1;  // each root: a new object
            HANDLE m = CreateMutex(nullptr, TRUE, L"Zavo");
            if (!m || GetLastError() != ERROR_SUCCESS) return 2;
            out.Send('c');
            if (in.Receive() != 'g') return 3;
            if (setsClock) {
                SYSTEMTIME st{2031, 1, 0, 1, 12, 0, 0, 0};
                if (!SetSystemTime(&st) || !SetEvent(e)) return 4;
            } else {
                if (WaitForSingleObject(e, 300) != WAIT_TIMEOUT) return 5;
                SYSTEMTIME now{};
                GetSystemTime(&now);
                if (now.wYear == 2031) return 6;
            }
            out.Send('d');
            return 0;
        };
    };
    pid_t a = Fork(station(tmplA, toA, fromA, false));
    pid_t b = Fork(station(tmplB, toB, fromB, true));
    EXPECT_EQ('c', fromA.Receive());
    EXPECT_EQ('c', fromB.Receive());
    toB.Send('g');
    EXPECT_EQ('d', fromB.Receive());
    toA.Send('g');
    EXPECT_EQ('d', fromA.Receive());
    EXPECT_EQ(0, Reap(a));
    EXPECT_EQ(0, Reap(b));
    std::filesystem::remove_all(tmplA);
    std::filesystem::remove_all(tmplB);
}

}  // namespace
