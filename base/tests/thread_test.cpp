#include "base/net/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"

namespace {

// A loop that watches the stop event, as every worker loop does.
class Watcher : public TThread {
public:
    std::atomic<int> loops{0};
    HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ~Watcher() override {
        Stop();
        CloseHandle(started);
    }

protected:
    void ThreadLoop() override {
        ++loops;
        SetEvent(started);
        WaitForSingleObject(m_hStopEvent, INFINITE);
    }
};

// A loop that returns by itself after a virtual second.
class OneShot : public TThread {
protected:
    void ThreadLoop() override { Sleep(1000); }
};

// A loop that returns at once, without looking at the stop event.
class Quick : public TThread {
protected:
    void ThreadLoop() override {}
};

// A loop that never looks at the stop event (a connection, ended by its socket's close): it
// returns when released.
class Held : public TThread {
public:
    HANDLE entered = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ~Held() override {
        Stop();
        CloseHandle(entered);
        CloseHandle(release);
    }
    HANDLE StopEvent() const { return m_hStopEvent; }

protected:
    void ThreadLoop() override {
        SetEvent(entered);
        WaitForSingleObject(release, INFINITE);
    }
};

std::atomic<int> g_selfDeleted{0};

class SelfDeleting : public TThread {
public:
    SelfDeleting() { m_bAutoDelete = true; }
    ~SelfDeleting() override { ++g_selfDeleted; }

protected:
    void ThreadLoop() override {}
};

TEST(Thread, StopWithoutRunReturnsAtOnce) {
    Watcher w;
    EXPECT_TRUE(w.IsDone());
    EXPECT_TRUE(w.Stop());
    EXPECT_EQ(w.loops.load(), 0);
}

TEST(Thread, StopEndsAWatchingLoopAndItCanRunAgain) {
    Watcher w;
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(w.Run());
        EXPECT_FALSE(w.IsDone());
        ASSERT_EQ(WaitForSingleObject(w.started, 10000), WAIT_OBJECT_0);
        ResetEvent(w.started);
        EXPECT_TRUE(w.Stop());
        EXPECT_TRUE(w.IsDone());
        EXPECT_EQ(w.loops.load(), round);
    }
}

TEST(Thread, LoopThatReturnsByItselfIsDone) {
    ASSERT_TRUE(VirtualClock::Select());
    OneShot t;
    ASSERT_TRUE(t.Run());
    ASSERT_TRUE(VirtualClock::RunFor(999));
    EXPECT_FALSE(t.IsDone());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    // The loop has returned; the flag follows its done event at once.
    for (int i = 0; i < 10000 && !t.IsDone(); ++i) Sleep(0);
    EXPECT_TRUE(t.IsDone());
    EXPECT_TRUE(t.Stop());
}

// Stop returns once the loop's thread is done with the object, also while virtual time stands
// still.
TEST(Thread, StopUnderAStillVirtualClock) {
    ASSERT_TRUE(VirtualClock::Select());
    Watcher w;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(w.Run());
        if (i % 2) WaitForSingleObject(w.started, INFINITE);
        ASSERT_TRUE(w.Stop());
        ASSERT_TRUE(w.IsDone());
    }
}

// Stop meets the loop's own end at every point of it, before, while and after the loop
// returns: it never waits for an end that has passed.
TEST(Thread, StopMeetingTheLoopsOwnEndReturns) {
    Quick q;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(q.Run());
        if (i % 3 == 0) std::this_thread::yield();
        ASSERT_TRUE(q.Stop());
        ASSERT_TRUE(q.IsDone());
    }
}

TEST(Thread, StopWaitsForALoopThatEndsByOtherMeans) {
    Held h;
    for (int round = 0; round < 3; ++round) {
        ResetEvent(h.entered);
        ResetEvent(h.release);
        ASSERT_TRUE(h.Run());
        ASSERT_EQ(WaitForSingleObject(h.entered, 30000), WAIT_OBJECT_0);
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            h.Stop();
            stopped = true;
        });
        // The stop is asked for; the loop does not look, so Stop goes on waiting.
        ASSERT_EQ(WaitForSingleObject(h.StopEvent(), 30000), WAIT_OBJECT_0);
        EXPECT_FALSE(stopped.load());
        EXPECT_FALSE(h.IsDone());
        SetEvent(h.release);
        stopper.join();
        EXPECT_TRUE(stopped.load());
        EXPECT_TRUE(h.IsDone());
    }
}

TEST(Thread, AutoDeleteObjectFreesItself) {
    g_selfDeleted = 0;
    constexpr int kThreads = 20;
    for (int i = 0; i < kThreads; ++i) ASSERT_TRUE((new SelfDeleting)->Run());
    for (int i = 0; i < 100000 && g_selfDeleted.load() < kThreads; ++i) Sleep(1);
    EXPECT_EQ(g_selfDeleted.load(), kThreads);
}

}  // namespace
