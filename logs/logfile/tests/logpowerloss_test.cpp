// Power loss: a child process appends to a log and is killed with SIGKILL at a random point;
// the reopened log is rebuilt, keeps every entry that reached the file, counts exactly the
// entries it can read, and goes on from there in the next run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "logtest.h"

namespace {

const wchar_t* const kLog = L"\\Flash Disk\\power.log";

// The child: appends the stream from `next` on, reporting each entry appended (k) and, after
// each flush or save, how far the entries on the file reach (-1 - end): all appended so far, the
// open chunk's included.
[[noreturn]] void Writer(int fd, int next, int run) {
    LOG log;
    if (!log.Open(kLog)) _exit(3);
    TestRandom r(static_cast<uint64_t>(run) * 31 + 5);
    for (int k = next;; ++k) {
        if (!AppendStreamEntry(log, k)) _exit(4);
        if (write(fd, &k, sizeof k) != sizeof k) _exit(5);
        const int roll = r.Below(40);
        if (roll < 2) {
            if (roll == 0) log.SaveState();
            else log.Flush(true);
            const int done = -1 - (k + 1);
            if (write(fd, &done, sizeof done) != sizeof done) _exit(5);
        }
    }
}

struct RunResult {
    int appended = 0;  // entries the child reported
    int durable = 0;   // entries known to be on the file
};

RunResult RunAndKill(int next, int run, int killAfter) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Writer(fds[1], next, run);
    }
    close(fds[1]);
    RunResult res;
    res.durable = next;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int seen = 0;
    while (seen < killAfter && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int v;
        if (read(fds[0], &v, sizeof v) != sizeof v) break;
        if (v >= 0) {
            res.appended = v + 1;
            ++seen;
        } else {
            res.durable = -1 - v;
        }
    }
    // A few microseconds more, so the kill lands anywhere in the child's work.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(run % 50);
    while (std::chrono::steady_clock::now() < until) {
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Reports still in the pipe were made before the kill.
    int v;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && read(fds[0], &v, sizeof v) == sizeof v) {
        if (v >= 0) res.appended = v + 1;
        else res.durable = -1 - v;
    }
    close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended early: " << status;
    return res;
}

void KillManyTimes(int size, DWORD flags, int runs) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"power", size, flags));
    log.Close();
    int first = 0, next = 0;  // the log holds the stream's entries first .. next - 1
    TestRandom r(flags + 1);
    int totalAppended = 0;
    for (int run = 0; run < runs; ++run) {
        const int killAfter = r.Below(3) == 0 ? r.Below(20) : r.Below(2500);
        const RunResult res = RunAndKill(next, run, killAfter);
        totalAppended += res.appended > next ? res.appended - next : 0;

        ASSERT_TRUE(log.Open(kLog)) << "run " << run;
        const int lines = log.GetLineCount();
        const LogContents c = ReadLog(log);
        // Every chunk counted reads back whole, and the count is the sum of the chunks' counts.
        ASSERT_EQ(c.unreadableChunks, 0) << "run " << run;
        ASSERT_EQ(c.counted, lines) << "run " << run;
        ASSERT_EQ(static_cast<int>(c.entries.size()), lines) << "run " << run;
        // The entries are a run of the stream in order, reaching at least as far as the last
        // flush the child finished, and no farther than it appended.
        int from = next - 1;
        if (lines > 0) {
            from = static_cast<int>((c.entries[0].time - StreamTime(0)) / 1000);
            for (int i = 0; i < lines; ++i)
                ASSERT_EQ(c.entries[static_cast<size_t>(i)], StreamEntry(from + i)) << "run " << run << " entry " << i;
        } else {
            from = next;
        }
        const int end = lines > 0 ? from + lines : next;
        ASSERT_GE(end, res.durable) << "run " << run << ": entries on the file were lost";
        ASSERT_LE(end, std::max(res.appended + 1, next)) << "run " << run;
        if (!(flags & LOG_FLAG_WRAP)) {
            ASSERT_EQ(from, 0) << "run " << run;
        }
        ASSERT_GE(from, first) << "run " << run;
        first = from;
        next = end;
        log.Close();
    }
    EXPECT_GT(totalAppended, runs * 100);
}

TEST(LogPowerLoss, NonWrappingLogSurvivesKills) { KillManyTimes(16 * 1024 * 1024, 0, 40); }

TEST(LogPowerLoss, WrappingLogSurvivesKills) { KillManyTimes(48 * 1024, LOG_FLAG_WRAP, 40); }

}  // namespace
