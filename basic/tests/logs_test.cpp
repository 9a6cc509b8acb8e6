// What Basic programs log: an append the log refuses is reported, and what a program saved with
// FLUSH survives a power cut in the middle of any later write to the log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/services/dctag.h"
#include "base/values/value.h"
#include "basic/tests/basicrunner.h"
#include "logs/logfile/logcursor.h"
#include "logs/logfile/logengine.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "platform/files/volume.h"

namespace {

using basictest::BasicStation;

const wchar_t* const kCutLog = L"\\Flash Disk\\cut.log";

std::string HostOf(const wchar_t* board) {
    std::string host;
    EXPECT_TRUE(MapBoardPath(board, host));
    return host;
}

// A tag whose start request the program makes after each FLUSH: it notes how many writes the log
// had seen by then.
class MarkTag : public TDCTag {
public:
    MarkTag() { SetName(L"mark"); }
    ~MarkTag() override { Unlist(); }
    int GetNumValues() override { return 0; }
    int GetAlarm() override { return 0; }
    void SetAlarm(int) override {}
    bool GetTag(int, int&, TValue&, int&) override { return false; }
    bool SetTag(int, int, TValue, int) override { return false; }
    bool StartTag() override {
        writes.push_back(TestPowerCutWrites().size());
        return true;
    }
    bool StopTag() override { return false; }
    bool EvalTag() override { return false; }
    bool IsCurDataTag() override { return false; }
    bool IsViewableTag() override { return false; }
    std::vector<size_t> writes;  // after the n-th FLUSH (3n entries saved)
};

constexpr int kEntries = 60;
constexpr int kSavedPerMark = 3;
const char* const kCutProgram =
    "PUBLIC FUNCTION Test\r\n"
    "  OPEN \"cut\" FOR LOG AS #1\r\n"
    "  FOR I = 1 TO 60\r\n"
    "    LOG 1, NOW + I, I & \":\" & STRING(300, \"x\")\r\n"
    "    IF I MOD 3 = 0 THEN\r\n"
    "      FLUSH 1\r\n"
    "      STARTTAG \"mark\"\r\n"
    "    END IF\r\n"
    "  NEXT I\r\n"
    "  CLOSE #1\r\n"
    "END FUNCTION\r\n";

// A fresh empty log file, not listed.
void FreshLog() {
    DeleteFile(kCutLog);
    ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(kCutLog), 65536, true, false)));
    Pentar.Empty();
}

// Lists the log file as the station finds it at start, and runs the program.
void RunProgram() {
    auto* log = new CLogDesc(CString(kCutLog), 65536, true, false);
    log->Open();
    Pentar.Add(log);
    BasicStation station;
    station.Load({{"TEST.BAS", kCutProgram}});
    station.Run();
    station.Call(L"Test");
}

// The numbers of the log's notes, oldest first; false when an entry is not one of the program's.
bool ReadValues(std::vector<int>& values) {
    LOG log;
    if (!log.Open(kCutLog)) return false;
    bool ok = true;
    {
        LOGCURSOR cursor(log);
        if (log.GetLineCount() > 0 && cursor.GotoTop()) {
            do {
                LOGENTRY e;
                const bool read = cursor.ReadEntry(e);
                const std::string text = CString(e.text).ToAnsi();
                if (!read || e.kind != LOGENTRY::NOTE || text.size() != 300 + text.find(':') + 1) ok = false;
                values.push_back(std::atoi(text.c_str()));
            } while (ok && cursor.MoveNext());
        }
        // The log goes on taking entries.
        if (!log.AppendNote(1, L"after")) ok = false;
    }
    log.Close();
    return ok;
}

TEST(BasicLogs, WhatAProgramSavedSurvivesAPowerCut) {
    if (!VirtualClock::IsSelected()) VirtualClock::Select();
    TestSkipDiskFlushes(true);
    const std::string host = HostOf(kCutLog);

    // The run without a cut: the writes and the marks.
    FreshLog();
    MarkTag mark;
    TestSetPowerCut(host, 0, 0);
    RunProgram();
    const size_t writes = TestPowerCutWrites().size();
    const std::vector<size_t> sizes = TestPowerCutWrites();
    TestClearPowerCut();
    Pentar.Empty();
    ASSERT_EQ(mark.writes.size(), static_cast<size_t>(kEntries / kSavedPerMark));
    ASSERT_GT(writes, 0u);

    for (size_t n = 1; n <= writes; ++n) {
        for (const size_t keep : {size_t(0), sizes[n - 1] / 2}) {
            const std::string what = "write " + std::to_string(n) + " cut after " + std::to_string(keep);
            FreshLog();
            const pid_t pid = fork();
            if (pid == 0) {
                TestSetPowerCut(host, n, keep);
                RunProgram();
                _exit(0);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == POWER_CUT_EXIT_STATUS) << what << ": " << status;

            // Saved: the entries of every FLUSH that ended before the cut write began, those of the
            // chunk still open then (which the log rewrites as it grows) included.
            int saved = 0;
            for (size_t m = 0; m < mark.writes.size(); ++m)
                if (mark.writes[m] < n) saved = static_cast<int>(m + 1) * kSavedPerMark;
            std::vector<int> values;
            ASSERT_TRUE(ReadValues(values)) << what;
            for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<int>(i) + 1) << what;
            EXPECT_GE(static_cast<int>(values.size()), saved) << what;
        }
    }
    TestSkipDiskFlushes(false);
}

// A log that takes no more entries: the program goes on without an error, and a Warning names
// the log.
TEST(BasicLogs, AnAppendTheLogRefusesIsReported) {
    if (!VirtualClock::IsSelected()) VirtualClock::Select();
    const wchar_t* const name = L"\\Flash Disk\\full.log";
    DeleteFile(name);
    auto* log = new CLogDesc(CString(name), LOG_MIN_SIZE * 4, false, false);
    ASSERT_TRUE(Pentar.CreateLog(log));
    BasicStation station;
    ASSERT_TRUE(station.Load({{"TEST.BAS",
                               "PUBLIC FUNCTION Test\r\n"
                               "  FOR I = 1 TO 3000\r\n"
                               "    LOG \"full\", NOW, I & \" \" & (I * 7919) & \" \" & (I * 104729) & \" \" & (I * 15485863)\r\n"
                               "  NEXT I\r\n"
                               "  Test = ERR\r\n"
                               "END FUNCTION\r\n"}}));
    station.Run();
    TBasicValue result;
    EXPECT_EQ(station.Call(L"Test", {}, &result), 0);
    EXPECT_EQ(result.ArgInteger(), 0);
    const int held = log->GetLineCount();
    EXPECT_GT(held, 0);
    EXPECT_LT(held, 3000);
    const auto lines = station.ReportLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), L"Basic: \\Flash Disk\\full.log refused a logged entry.");
    EXPECT_EQ(static_cast<int>(lines.size()), 3000 - held);
    Pentar.Empty();
}

}  // namespace
