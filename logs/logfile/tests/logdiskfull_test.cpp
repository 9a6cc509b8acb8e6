// A full volume: appends answer false once a write has failed, one report line per episode,
// the log's failure count rises, nothing saved is lost, and appending resumes when room returns.
// While writes fail, one refused append in an interval of the clock tries the writes again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/services/report.h"
#include "logtest.h"
#include "platform/files/volume.h"
#include "platform/kernel/vclock.h"
#include "testsupport/reportlines.h"

namespace {

const wchar_t* const kLog = L"\\Flash Disk\\full.log";

// A log of 300 saved entries, the report log's error lines collected, the virtual clock.
class LogDiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(log.Create(kLog, L"", 1 << 20, 0));
        for (; k < 300; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
        log.SaveState();
    }
    void TearDown() override {
        log.Close();
    }
    testsupport::ReportLines errors{REPORT_ERROR};
    LOG log;
    int k = 0;
};

TEST_F(LogDiskFull, AppendsAreRefusedUntilRoomReturns) {
    const int saved = k;

    // Writes fail after 40 KB more.
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 40 * 1024);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 20000; ++i, ++k) {
        if (AppendStreamEntry(log, k)) ++accepted;
        else ++refused;
        if (i % 500 == 0) log.SaveState();
    }
    EXPECT_GT(refused, 19000);
    EXPECT_EQ(log.GetWriteFailures(), 1u);
    const std::vector<std::wstring> lines = errors.Texts();
    EXPECT_EQ(lines.size(), 1u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(L"full.log"), std::wstring::npos) << lines[0];
    // The line count is what the log holds: what reached the file and the open chunk in memory.
    const int held = saved + accepted;
    EXPECT_EQ(log.GetLineCount(), held);

    // Room returns: at the next retry the waiting entries are written and appending goes on.
    TestClearVolumeLimits();
    VirtualClock::Advance(1000);
    const int resumeAt = k;
    for (int i = 0; i < 200; ++i, ++k) ASSERT_TRUE(AppendStreamEntry(log, k)) << i;
    log.Close();
    EXPECT_EQ(log.GetWriteFailures(), 1u);
    EXPECT_EQ(errors.Count(REPORT_ERROR), 1);

    ASSERT_TRUE(log.Open(kLog));
    const LogContents c = ReadLog(log);
    EXPECT_EQ(c.unreadableChunks, 0);
    ASSERT_EQ(static_cast<int>(c.entries.size()), held + 200);
    ASSERT_EQ(log.GetLineCount(), held + 200);
    // The saved entries and every accepted one, in order; the refused ones are not there.
    std::vector<int> expect;
    for (int i = 0; i < saved + accepted; ++i) expect.push_back(i);
    for (int i = resumeAt; i < k; ++i) expect.push_back(i);
    for (size_t i = 0; i < expect.size(); ++i) ASSERT_EQ(c.entries[i], StreamEntry(expect[i])) << i;

    // A second episode is reported once more.
    VirtualClock::Advance(1000);
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 0);
    while (AppendStreamEntry(log, k)) ++k;
    EXPECT_FALSE(AppendStreamEntry(log, k + 1));
    EXPECT_EQ(log.GetWriteFailures(), 2u);
    EXPECT_EQ(errors.Count(REPORT_ERROR), 2);
    TestClearVolumeLimits();
}

TEST_F(LogDiskFull, RefusedAppendsRetryOncePerSecond) {
    for (; k < 310; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
    const int held = k;

    // Every write fails: the save finds it, and the failure is known.
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 0);
    log.SaveState();
    ASSERT_EQ(log.GetWriteFailures(), 1u);
    // The writes the appends try, counted (not cut).
    TestSetPowerCut(HostPath(kLog), 0, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(AppendStreamEntry(log, k + i));
    EXPECT_EQ(TestPowerCutWrites().size(), 0u);
    // A second later one append tries again, the others of that second do not.
    VirtualClock::Advance(999);
    ASSERT_FALSE(AppendStreamEntry(log, k));
    EXPECT_EQ(TestPowerCutWrites().size(), 0u);
    VirtualClock::Advance(1);
    ASSERT_FALSE(AppendStreamEntry(log, k));
    const size_t oneRetry = TestPowerCutWrites().size();
    EXPECT_GT(oneRetry, 0u);
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(AppendStreamEntry(log, k + i));
    EXPECT_EQ(TestPowerCutWrites().size(), oneRetry);
    TestClearPowerCut();

    // Room returns: appending resumes at the next retry; still one episode, one report line.
    TestClearVolumeLimits();
    EXPECT_FALSE(AppendStreamEntry(log, k));
    VirtualClock::Advance(1000);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(AppendStreamEntry(log, k + i)) << i;
    EXPECT_EQ(log.GetWriteFailures(), 1u);
    EXPECT_EQ(errors.Count(REPORT_ERROR), 1);
    log.Close();

    ASSERT_TRUE(log.Open(kLog));
    const LogContents c = ReadLog(log);
    ASSERT_EQ(static_cast<int>(c.entries.size()), held + 100);
    for (int i = 0; i < held; ++i) ASSERT_EQ(c.entries[static_cast<size_t>(i)], StreamEntry(i)) << i;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(c.entries[static_cast<size_t>(held + i)], StreamEntry(k + i)) << i;
}

}  // namespace
