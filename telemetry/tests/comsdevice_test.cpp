#include <gtest/gtest.h>

#include <memory>

#include "telemetrytest.h"
#include "testsupport/threads.h"

using namespace telemetrytest;

namespace {

// An event the test sets and a device step waits for.
struct Gate {
    platform::UniqueHandle h{CreateEvent(nullptr, TRUE, FALSE, nullptr)};
    void Open() { SetEvent(h.get()); }
    bool Wait(DWORD ms = 30000) { return WaitForSingleObject(h.get(), ms) == WAIT_OBJECT_0; }
};

bool StateBecomes(XDevice& d, const wchar_t* state) {
    for (int i = 0; i < 30000 && d.GetState() != state; ++i) Sleep(1);
    return d.GetState() == state;
}

}  // namespace

TEST(ComsDevice, NamesAndStatus) {
    XDevice d(3, false);
    // Before Create: no state, which reads as running.
    EXPECT_EQ(d.GetState(), L"");
    EXPECT_TRUE(d.IsRunning());
    d.CreateNow();
    EXPECT_EQ(d.GetFullName(), L"X COM3:");
    EXPECT_EQ(d.GetMoniker(), L"Y3:");
    EXPECT_EQ(d.GetSetupTag(), L"X3:");
    EXPECT_EQ(d.GetLongStatus(), L"Y3: Stopped\r\n");
    EXPECT_EQ(d.GetShortStatus(), L"Stopped");
    EXPECT_FALSE(d.IsRunning());
    // Only the exact texts read as not running.
    d.SetState(L"stopped");
    EXPECT_TRUE(d.IsRunning());
    d.SetState(L"Stopping");
    EXPECT_FALSE(d.IsRunning());
}

TEST(ComsDevice, EnabledNeedsAPort) {
    const struct {
        int port;
        bool enabled, expected;
    } cases[] = {{3, true, true}, {3, false, false}, {0, true, false}, {0, false, false}};
    for (const auto& c : cases) {
        XDevice d(c.port);
        d.Enabled = c.enabled;
        EXPECT_EQ(d.IsEnabled(), c.expected) << c.port << " " << c.enabled;
    }
}

TEST(ComsDevice, StateTextsThroughAStart) {
    const struct {
        bool startOk;
        std::vector<CString> states;
        bool warning;
    } cases[] = {
        {true, {L"Stopped", L"Starting", L"Standby", L"Stopping", L"Stopped"}, false},
        {false, {L"Stopped", L"Starting", L"Stopped"}, true},
    };
    for (const auto& c : cases) {
        testsupport::ReportLines lines(testsupport::kAllLevels);
        XDevice d;
        bool ran = false, stopped = false;
        d.onStart = [&] { return c.startOk; };
        d.onRun = [&] {
            ran = true;
            WaitForSingleObject(d.GetStopEvent(), INFINITE);
        };
        d.onStop = [&] { return stopped = true; };
        d.SignalStart();
        if (c.startOk) { ASSERT_TRUE(StateBecomes(d, L"Standby")); }
        d.SignalStop();
        ASSERT_TRUE(d.WaitForStop(INFINITE));
        EXPECT_EQ(d.States(), c.states);
        EXPECT_EQ(ran, c.startOk);
        EXPECT_EQ(stopped, c.startOk);
        EXPECT_EQ(lines.Has(REPORT_WARNING, L"X COM3: failed startup"), c.warning);
        EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"X COM3: stopped"));
        EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"X COM3: signaling start"));
        EXPECT_TRUE(d.IsStopped());  // until the next start
    }
}

TEST(ComsDevice, StopBeforeStartStillRuns) {
    XDevice d;
    d.SignalStop();
    EXPECT_TRUE(d.IsStopped());
    d.SignalStart();
    EXPECT_FALSE(d.IsStopped());
    ASSERT_TRUE(StateBecomes(d, L"Standby"));
    d.SignalStop();
    EXPECT_TRUE(d.WaitForStop(INFINITE));
}

TEST(ComsDevice, TimedOutWaitKeepsTheThread) {
    testsupport::ReportLines lines(testsupport::kAllLevels);
    XDevice d;
    d.SignalStart();
    ASSERT_TRUE(StateBecomes(d, L"Standby"));
    // Running: a wait of 0 gives up at once, and says so.
    EXPECT_FALSE(d.WaitForStop(0));
    EXPECT_TRUE(lines.Contains(L"X COM3: thread still running"));
    // The thread is still known: once stopped, the next wait sees it end.
    d.SignalStop();
    EXPECT_TRUE(d.WaitForStop(INFINITE));
    EXPECT_EQ(d.GetState(), L"Stopped");
    // Nothing is left to wait for.
    EXPECT_FALSE(d.WaitForStop(0));
}

TEST(ComsDevice, DeletedAfterATimedOutWaitWaitsForItsThread) {
    Gate inStop, release;
    std::atomic<bool> stopEnded{false};
    auto* d = new XDevice;
    d->onStop = [&] {
        inStop.Open();
        release.Wait();
        stopEnded = true;
        return true;
    };
    d->SignalStart();
    ASSERT_TRUE(StateBecomes(*d, L"Standby"));
    d->SignalStop();
    ASSERT_TRUE(inStop.Wait());
    EXPECT_FALSE(d->WaitForStop(0));
    // The manager deletes the device at once; the delete waits for the thread.
    HANDLE deleter = testsupport::Spawn([d] { delete d; });
    EXPECT_FALSE(testsupport::Ended(deleter));
    release.Open();
    EXPECT_EQ(WaitForSingleObject(deleter, 30000), WAIT_OBJECT_0);
    CloseHandle(deleter);
    EXPECT_TRUE(stopEnded);
}

TEST(ComsDevice, RestartWhileStoppingRunsOneThread) {
    Gate inStop, release;
    std::atomic<int> live{0}, most{0}, starts{0};
    XDevice d;
    d.onStart = [&] {
        ++starts;
        most = std::max(most.load(), ++live);
        return true;
    };
    d.onStop = [&] {
        if (starts == 1) {
            inStop.Open();
            release.Wait();
        }
        --live;
        return true;
    };
    d.SignalStart();
    ASSERT_TRUE(StateBecomes(d, L"Standby"));
    d.SignalStop();
    ASSERT_TRUE(inStop.Wait());
    EXPECT_EQ(d.GetState(), L"Stopping");
    EXPECT_FALSE(d.IsRunning());
    // A menu restarts the device whose state reads "Stopping": the restart waits for the old thread.
    HANDLE restarter = testsupport::Spawn([&d] { d.SignalStart(); });
    EXPECT_EQ(starts, 1);
    release.Open();
    EXPECT_EQ(WaitForSingleObject(restarter, 30000), WAIT_OBJECT_0);
    CloseHandle(restarter);
    ASSERT_TRUE(StateBecomes(d, L"Standby"));
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(most, 1);
    // A start while it runs starts nothing more.
    d.SignalStart();
    d.SignalStop();
    EXPECT_TRUE(d.WaitForStop(INFINITE));
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(live, 0);
}

TEST(ComsDevice, WaitForRecStopResults) {
    XDevice d;
    // Recording is stopped at first: 0, also with the stop event set.
    EXPECT_EQ(d.TComsDevice::WaitForRecStop(0), 0u);
    d.SignalStop();
    EXPECT_EQ(d.TComsDevice::WaitForRecStop(0), 0u);
    ResetEvent(Engine.m_hStopEvent);  // recording as if it ran
    EXPECT_EQ(d.TComsDevice::WaitForRecStop(0), 1u);
    d.SignalStart();
    ASSERT_TRUE(StateBecomes(d, L"Standby"));
    EXPECT_EQ(d.TComsDevice::WaitForRecStop(0), static_cast<DWORD>(WAIT_TIMEOUT));
    d.SignalStop();
    d.WaitForStop(INFINITE);
    SetEvent(Engine.m_hStopEvent);
}
