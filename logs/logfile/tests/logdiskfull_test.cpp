// A full volume: appends answer false once a write has failed, one report line per episode,
// the log's failure count rises, nothing saved is lost, and appending resumes when room returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/report.h"
#include "logtest.h"
#include "platform/files/volume.h"

namespace {

const wchar_t* const kLog = L"\\Flash Disk\\full.log";

std::vector<std::wstring> gLines;
void Collect(void*, int level, LPCTSTR text) {
    if (level == REPORT_ERROR) gLines.push_back(text);
}

TEST(LogDiskFull, AppendsAreRefusedUntilRoomReturns) {
    Report.Hook(Collect, nullptr);
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 1 << 20, 0));
    int k = 0;
    for (; k < 300; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
    log.SaveState();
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
    EXPECT_EQ(gLines.size(), 1u);
    ASSERT_FALSE(gLines.empty());
    EXPECT_NE(gLines[0].find(L"full.log"), std::wstring::npos) << gLines[0];
    // The line count is what the log holds: what reached the file and the open chunk in memory.
    const int held = saved + accepted;
    EXPECT_EQ(log.GetLineCount(), held);

    // Room returns: the waiting entries are written and appending goes on.
    TestClearVolumeLimits();
    const int resumeAt = k;
    for (int i = 0; i < 200; ++i, ++k) ASSERT_TRUE(AppendStreamEntry(log, k)) << i;
    log.Close();
    EXPECT_EQ(log.GetWriteFailures(), 1u);
    EXPECT_EQ(gLines.size(), 1u);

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
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 0);
    while (AppendStreamEntry(log, k)) ++k;
    EXPECT_FALSE(AppendStreamEntry(log, k + 1));
    EXPECT_EQ(log.GetWriteFailures(), 2u);
    EXPECT_EQ(gLines.size(), 2u);
    TestClearVolumeLimits();
    log.Close();
    Report.UnHook(Collect);
}

}  // namespace
