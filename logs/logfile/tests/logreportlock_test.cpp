// A write failure is reported once the log's lock is given back: the report log's hooks (the
// system log among them) may need that lock on another thread.
#include <gtest/gtest.h>

#include <atomic>

#include "base/services/report.h"
#include "logtest.h"
#include "platform/files/volume.h"
#include "testsupport/threads.h"

namespace {

LOGSTATE* gState = nullptr;
std::atomic<int> gErrors{0};
std::atomic<int> gLockFree{0};

void OnLine(void*, int level, LPCTSTR) {
    if (level != REPORT_ERROR || !gState) return;
    ++gErrors;
    HANDLE h = testsupport::Spawn([] {
        if (gState->lock.try_lock()) {
            ++gLockFree;
            gState->lock.unlock();
        }
    });
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

TEST(LogReportLock, WriteFailuresAreReportedOutsideTheLock) {
    LOG log;
    ASSERT_TRUE(log.Create(L"\\Flash Disk\\fail.log", L"", 1 << 20, 0));
    gState = log.GetState();
    Report.Hook(OnLine, nullptr);
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 0);
    for (int k = 0; k < 2000 && gErrors.load() == 0; ++k) {
        AppendStreamEntry(log, k);
        if (k % 100 == 99) log.SaveState();
    }
    EXPECT_EQ(gErrors.load(), 1);
    EXPECT_EQ(gLockFree.load(), 1);
    Report.UnHook(OnLine);
    gState = nullptr;
    TestClearVolumeLimits();
    log.Close();
}

}  // namespace
