#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/services/locks.h"
#include "base/services/report.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/process.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"

namespace {

using testsupport::Spawn;  // a platform thread: the virtual clock counts those only

DWORD Join(HANDLE t) {
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    return code;
}

// A thread that takes a read lock, says so, and holds it until told to release.
struct Reader {
    HANDLE took = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;

    Reader(TRWLock& lock, int times = 1) {
        thread = Spawn([this, &lock, times] {
            for (int i = 0; i < times; ++i)
                if (!lock.LockRead(0)) return 1u;
            SetEvent(took);
            WaitForSingleObject(release, INFINITE);
            for (int i = 0; i < times; ++i) lock.UnlockRead();
            return 0u;
        });
        WaitForSingleObject(took, INFINITE);
    }
    void Release() {
        SetEvent(release);
        EXPECT_EQ(0u, Join(thread));
        thread = nullptr;
    }
    ~Reader() {
        if (thread) Release();
        CloseHandle(took);
        CloseHandle(release);
    }
};

}  // namespace

// A writer meets two readers: it gives up at exactly its time-out, and a later writer gets the
// lock as soon as the last reader has gone.
TEST(RWLock, WriterTimesOutWhileTwoReadersHoldThenEntersOnTheLastRelease) {
    ASSERT_TRUE(VirtualClock::Select());
    TRWLock lock;
    Reader r1(lock), r2(lock);

    std::atomic<DWORD> waited{0};
    HANDLE w = Spawn([&] {
        const DWORD t0 = GetTickCount();
        const bool got = lock.LockWrite(500);
        waited = GetTickCount() - t0;
        if (got) lock.UnlockWrite();
        return got ? 1u : 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(499));
    EXPECT_EQ(0u, waited.load());  // still trying
    ASSERT_TRUE(VirtualClock::RunFor(200));
    EXPECT_EQ(0u, Join(w));
    EXPECT_EQ(500u, waited.load());

    std::atomic<DWORD> enteredAt{0};
    w = Spawn([&] {
        const bool got = lock.LockWrite(10000);
        enteredAt = GetTickCount();
        if (got) lock.UnlockWrite();
        return got ? 1u : 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    r1.Release();
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(0u, enteredAt.load());  // one reader is still there
    const DWORD lastRelease = GetTickCount();
    r2.Release();
    ASSERT_TRUE(VirtualClock::RunFor(200));
    EXPECT_EQ(1u, Join(w));
    EXPECT_LE(enteredAt.load() - lastRelease, 100u);
}

TEST(RWLock, OneThreadReadingTwiceMustReleaseTwiceBeforeAWriter) {
    ASSERT_TRUE(VirtualClock::Select());
    TRWLock lock;
    ASSERT_TRUE(lock.LockRead(0));
    ASSERT_TRUE(lock.LockRead(0));
    auto tryWrite = [&] {
        return Join(Spawn([&] {
            if (!lock.LockWrite(0)) return 0u;
            lock.UnlockWrite();
            return 1u;
        }));
    };
    EXPECT_EQ(0u, tryWrite());
    lock.UnlockRead();
    EXPECT_EQ(0u, tryWrite());
    lock.UnlockRead();
    EXPECT_EQ(1u, tryWrite());
}

// The only reader upgrades at once; while it writes, nobody else reads.
TEST(RWLock, SoleReaderUpgradesAndExcludesOtherReaders) {
    ASSERT_TRUE(VirtualClock::Select());
    TRWLock lock;
    ASSERT_TRUE(lock.LockRead(0));
    ASSERT_TRUE(lock.LockWrite(0));
    auto otherReads = [&] {
        return Join(Spawn([&] {
            if (!lock.LockRead(0)) return 0u;
            lock.UnlockRead();
            return 1u;
        }));
    };
    EXPECT_EQ(0u, otherReads());
    lock.UnlockWrite();
    EXPECT_EQ(1u, otherReads());  // still reading ourselves: readers share
    lock.UnlockRead();
}

TEST(RWLock, ZeroTimeWriteAnswersAtOnce) {
    ASSERT_TRUE(VirtualClock::Select());
    TRWLock lock;
    const DWORD t0 = GetTickCount();
    ASSERT_TRUE(lock.LockWrite(0));  // free
    lock.UnlockWrite();
    {
        Reader r(lock);
        EXPECT_FALSE(lock.LockWrite(0));  // another thread reads
    }
    EXPECT_EQ(t0, GetTickCount());  // no virtual time was needed
}

// A writer may read and write again; everything taken is released as often as taken.
TEST(RWLock, WriterReadsAndWritesAgain) {
    ASSERT_TRUE(VirtualClock::Select());
    TRWLock lock;
    ASSERT_TRUE(lock.LockWrite(0));
    ASSERT_TRUE(lock.LockRead(0));
    ASSERT_TRUE(lock.LockWrite(0));
    auto otherGets = [&](bool write) {
        return Join(Spawn([&, write] {
            const bool got = write ? lock.LockWrite(0) : lock.LockRead(0);
            if (got) write ? lock.UnlockWrite() : lock.UnlockRead();
            return got ? 1u : 0u;
        }));
    };
    EXPECT_EQ(0u, otherGets(false));
    lock.UnlockWrite();
    lock.UnlockRead();
    EXPECT_EQ(0u, otherGets(false));  // the first write lock is still held
    lock.UnlockWrite();
    EXPECT_EQ(1u, otherGets(false));
    EXPECT_EQ(1u, otherGets(true));
}

TEST(RWLock, StrayUnlocksAreReportedAndChangeNothing) {
    testsupport::ReportLines debug(REPORT_DEBUG);

    TRWLock lock;
    Reader r(lock);
    lock.UnlockRead();  // this thread holds no read lock
    lock.UnlockWrite();  // nor the write lock
    const std::vector<std::wstring> lines = debug.Texts();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(L"UnlockRead() while no read lock active!", lines[0]);
    EXPECT_EQ(L"UnlockWrite() of unowned semaphore!", lines[1]);
    EXPECT_FALSE(lock.LockWrite(0));  // the reader's count is untouched
    r.Release();
    EXPECT_TRUE(lock.LockWrite(0));
    lock.UnlockWrite();
}

TEST(PlainLock, WriterTimesOutWhileAReaderStaysAndEntersAfter) {
    ASSERT_TRUE(VirtualClock::Select());
    TLock lock;
    lock.LockRead();
    lock.LockRead();  // readers never wait for readers
    std::atomic<DWORD> waited{0};
    HANDLE w = Spawn([&] {
        const DWORD t0 = GetTickCount();
        const bool got = lock.LockWrite(100);
        waited = GetTickCount() - t0;
        if (got) lock.UnLockWrite();
        return got ? 1u : 0u;
    });
    ASSERT_TRUE(VirtualClock::RunFor(150));
    EXPECT_EQ(0u, Join(w));
    EXPECT_EQ(100u, waited.load());
    lock.UnLockRead();
    lock.UnLockRead();
    w = Spawn([&] {
        if (!lock.LockWrite(0)) return 0u;
        lock.UnLockWrite();
        return 1u;
    });
    EXPECT_EQ(1u, Join(w));
}

TEST(PlainLock, ReaderWaitsForTheWriter) {
    TLock lock;
    ASSERT_TRUE(lock.LockWrite(0));
    std::atomic<bool> read{false};
    HANDLE r = Spawn([&] {
        lock.LockRead();
        read = true;
        lock.UnLockRead();
        return 0u;
    });
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(r, 50));
    EXPECT_FALSE(read.load());
    lock.UnLockWrite();
    Join(r);
    EXPECT_TRUE(read.load());
}

TEST(Semaphore, SameNameExcludesAndSingleLockReleasesOnlyWhatItHolds) {
    TSemaphore a(L"ReportTestSem"), b(L"ReportTestSem");
    ASSERT_TRUE(a.Lock(0));
    EXPECT_EQ(0u, Join(Spawn([&] { return b.Lock(0) ? 1u : 0u; })));
    ASSERT_TRUE(a.Unlock());
    EXPECT_EQ(1u, Join(Spawn([&] {
        const bool got = b.Lock(0);
        if (got) b.Unlock();
        return got ? 1u : 0u;
    })));

    TSemaphore s;
    ASSERT_TRUE(s.Lock(0));  // held once by this thread
    { TSingleLock never(s, true); }  // never locked: releases nothing
    {
        TSingleLock once(s, true);
        ASSERT_TRUE(once.Lock(0));
        EXPECT_TRUE(once.IsLocked());
        EXPECT_TRUE(once.Unlock());
        EXPECT_FALSE(once.IsLocked());
    }  // unlocked already: releases nothing more
    EXPECT_EQ(0u, Join(Spawn([&] { return s.Lock(0) ? 1u : 0u; })));  // our first hold stands
    { TSingleLock held(s, true); ASSERT_TRUE(held.Lock(0)); }  // released on destruction
    EXPECT_TRUE(s.Unlock());
    EXPECT_FALSE(s.Unlock());  // nothing left to release
    EXPECT_EQ(1u, Join(Spawn([&] {
        const bool got = s.Lock(0);
        if (got) s.Unlock();
        return got ? 1u : 0u;
    })));
}

TEST(Semaphore, MutexOfAThreadThatEndedIsTaken) {
    TSemaphore s(L"ReportTestAbandoned");
    EXPECT_EQ(1u, Join(Spawn([&] { return s.Lock(0) ? 1u : 0u; })));  // ends holding it
    EXPECT_TRUE(s.Lock(0));
    EXPECT_TRUE(s.Unlock());
}

TEST(CriticalSection, ReentersAndTriesWithoutWaiting) {
    TCriticalSection cs;
    cs.Lock();
    EXPECT_TRUE(cs.LockTry());  // the owner may enter again
    cs.Unlock();
    EXPECT_EQ(0u, Join(Spawn([&] { return cs.LockTry() ? 1u : 0u; })));
    {
        TCriticalLock hold(cs);
        hold.Unlock();
        hold.Unlock();  // once only
    }
    cs.Unlock();
    EXPECT_EQ(1u, Join(Spawn([&] {
        if (!cs.LockTry()) return 0u;
        cs.Unlock();
        return 1u;
    })));
}

TEST(RTCChange, NamesCountUpAndAClockSetWakesTheEvent) {
    ASSERT_TRUE(VirtualClock::Select());
    TRTCChange first, second;
    const DWORD pid = static_cast<DWORD>(::getpid());
    EXPECT_EQ(CString(WFormat(L"RTCChangeEvent%u1", pid)), first.GetName());
    EXPECT_EQ(CString(WFormat(L"RTCChangeEvent%u2", pid)), second.GetName());
    ASSERT_NE(nullptr, first.GetHandle());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(first.GetHandle(), 0));

    // A schedule thread waits for a time an hour away, or for a clock change.
    std::atomic<DWORD> woke{0xDEAD};
    HANDLE t = Spawn([&] { return woke = WaitForSingleObject(first.GetHandle(), 3600000); });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_EQ(0xDEADu, woke.load());
    SYSTEMTIME st{};
    st.wYear = 2031;
    st.wMonth = 1;
    st.wDay = 1;
    st.wHour = 12;
    ASSERT_TRUE(SetSystemTime(&st));
    EXPECT_EQ(WAIT_OBJECT_0, Join(t));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second.GetHandle(), 0));
    // Auto-reset: each change releases one wait.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(first.GetHandle(), 0));

    // An invalid date changes nothing and wakes nobody.
    st.wMonth = 2;
    st.wDay = 30;
    EXPECT_FALSE(SetSystemTime(&st));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(first.GetHandle(), 0));

    first.Trigger();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first.GetHandle(), 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(first.GetHandle(), 0));
}

// Every program of the station keeps its own clock-change events: one clock set wakes the
// schedules of both processes.
TEST(RTCChange, AClockSetWakesEveryProcess) {
    testsupport::Channel ready;
    const pid_t child = testsupport::Fork([&] {
        TRTCChange mine;
        ready.Send('r');
        const DWORD w = WaitForSingleObject(mine.GetHandle(), 20000);
        return w == WAIT_OBJECT_0 ? 0 : 1;
    });
    TRTCChange mine;
    ASSERT_EQ('r', ready.Receive());
    SYSTEMTIME st{};
    st.wYear = 2031;
    st.wMonth = 1;
    st.wDay = 1;
    st.wHour = 12;
    ASSERT_TRUE(SetSystemTime(&st));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mine.GetHandle(), 20000));
    EXPECT_EQ(0, testsupport::Reap(child));
}
