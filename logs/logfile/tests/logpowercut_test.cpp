// Power cuts in the middle of a write: a scripted run of appends, flushes, saves, chunk
// closings, ring wraps, a resize and an erase is cut at every write the log file sees (at its
// first byte, a block boundary, its middle and its last byte), the process ending there. The
// reopened log must hold every entry saved before the cut, except those of the chunk that was
// open when the cut came (it is rewritten in place as it grows, so a cut while it is being
// rewritten can cost its entries); its entries read back in time order, the line count equals
// the entries it holds, and it takes new entries and reopens.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "logtest.h"
#include "platform/files/volume.h"

namespace {

const wchar_t* const kLog = L"\\Flash Disk\\cut.log";

struct Config {
    int size;
    WORD blockSize, fillLimit, chunkSize;
    DWORD flags;
    int resizeTo;
    int appends;  // entries before the resize; as many again after it, then a few after the erase
};

enum StepKind { kAppend, kFlush, kSave, kResize, kErase };

struct Step {
    StepKind kind;
};

// What the script has done when a step is complete.
struct Mark {
    int next = 0;        // the next stream entry to append
    int lines = 0;       // the log's line count
    int open = 0;        // entries in the open chunk
    int savedNext = 0;   // entries below this were in the log when a save returned
    int first() const { return next - lines; }  // the oldest entry held
};

std::vector<Step> Script(const Config& c) {
    std::vector<Step> steps;
    TestRandom r(static_cast<uint64_t>(c.size) + c.blockSize);
    auto phase = [&](int n) {
        for (int i = 0; i < n; ++i) {
            steps.push_back({kAppend});
            const int roll = r.Below(100);
            if (roll < 2) steps.push_back({kSave});
            else if (roll < 4) steps.push_back({kFlush});
        }
        steps.push_back({kSave});
    };
    phase(c.appends);
    steps.push_back({kResize});
    phase(c.appends);
    steps.push_back({kErase});
    phase(c.appends / 4);
    return steps;
}

// Runs the script on the open log; report is called after every step.
template <class F>
void RunScript(LOG& log, const Config& c, const std::vector<Step>& steps, F report) {
    Mark m;
    for (const Step& s : steps) {
        switch (s.kind) {
            case kAppend:
                if (AppendStreamEntry(log, m.next)) ++m.next;
                break;
            case kFlush: log.Flush(true); break;
            case kSave:
                log.SaveState();
                m.savedNext = m.next;
                break;
            case kResize: log.Resize(kLog, L"cut", c.resizeTo, c.flags); break;
            case kErase: log.EraseData(); break;
        }
        m.lines = log.GetLineCount();
        m.open = log.GetState()->openEntries;
        report(m);
    }
}

// Stream index of an entry (the times grow by 1000 ms per entry, plus k % 7).
int IndexOf(const LogEntry& e) { return static_cast<int>((e.time - StreamTime(0)) / 1000); }

// ZAVO_POWER_CUT="write:keep" replays one cut of a sweep.
bool Chosen(size_t write, size_t keep) {
    const char* only = std::getenv("ZAVO_POWER_CUT");
    if (!only) return true;
    size_t w = 0, k = 0;
    return std::sscanf(only, "%zu:%zu", &w, &k) == 2 && w == write && k == keep;
}

// One sweep: the script runs once; before every write to the log file the probe forks a child
// for each cut point, and the child makes that write cut short and ends. The parent checks the
// log as the child left it, then puts the file back and goes on with the write.
struct SweepRun {
    const Config* c = nullptr;
    const std::vector<Step>* steps = nullptr;
    const std::vector<Mark>* marks = nullptr;  // of the run without a cut
    std::vector<Mark> done;                    // steps complete in this run
    int runs = 0;
};

void Verify(const SweepRun& r, const std::string& what) {
    // The step the cut came in, and the marks before and after it.
    const size_t step = r.done.size();
    ASSERT_LT(step, r.marks->size()) << what;
    const Mark before = step > 0 ? r.done.back() : Mark();
    const Mark after = (*r.marks)[step];
    const std::string at = what + " (step " + std::to_string(step) + ")";

    LOG log;
    ASSERT_TRUE(log.Open(kLog)) << at;
    const int lines = log.GetLineCount();
    const LogContents got = ReadLog(log);
    ASSERT_EQ(got.unreadableChunks, 0) << at;
    ASSERT_EQ(got.counted, lines) << at;
    ASSERT_EQ(static_cast<int>(got.entries.size()), lines) << at;
    std::vector<int> held;
    for (const LogEntry& e : got.entries) {
        const int k = IndexOf(e);
        ASSERT_EQ(e, StreamEntry(k)) << at;
        ASSERT_TRUE(held.empty() || k > held.back()) << at << ": entry " << k << " after " << held.back();
        held.push_back(k);
    }
    const bool erasing = (*r.steps)[step].kind == kErase;
    if (!held.empty()) {
        ASSERT_LT(held.back(), after.next) << at;
        // An erase cut short may leave any of the old entries; otherwise the log holds one run
        // of the stream that starts no earlier than before the step.
        if (!erasing) {
            ASSERT_EQ(held.back() - held.front() + 1, static_cast<int>(held.size())) << at << ": a hole";
            ASSERT_GE(held.front(), before.first()) << at;
        }
    }
    // Saved before the step: there, unless the step dropped it (wrap, resize, erase) or it is in
    // the chunk that was open when the cut came.
    const int lo = std::max(before.first(), after.first());
    const int hi = std::min(before.savedNext, before.next - before.open);
    for (int k = lo; k < hi; ++k) {
        ASSERT_TRUE(std::binary_search(held.begin(), held.end(), k))
            << at << ": saved entry " << k << " lost (held " << (held.empty() ? -1 : held.front()) << ".."
            << (held.empty() ? -1 : held.back()) << ")";
    }

    // The log goes on: new entries join it and survive a reopen.
    const int from = std::max(after.next, held.empty() ? 0 : held.back() + 1) + 10;
    int added = 0;
    for (int k = from; k < from + 5; ++k) added += AppendStreamEntry(log, k) ? 1 : 0;
    ASSERT_GT(added, 0) << at;
    log.Close();
    ASSERT_TRUE(log.Open(kLog)) << at;
    const LogContents again = ReadLog(log);
    ASSERT_EQ(again.unreadableChunks, 0) << at;
    ASSERT_EQ(again.counted, log.GetLineCount()) << at;
    ASSERT_EQ(static_cast<int>(again.entries.size()), log.GetLineCount()) << at;
    ASSERT_GE(static_cast<int>(again.entries.size()), added) << at;
    ASSERT_EQ(again.entries.back(), StreamEntry(from + added - 1)) << at;
    log.Close();
}

void Probe(void* context, uint64_t write, size_t size) {
    SweepRun& r = *static_cast<SweepRun*>(context);
    if (::testing::Test::HasFatalFailure()) return;
    std::set<size_t> cuts = {1, size / 2, size - 1};
    if (size > r.c->blockSize) cuts.insert(r.c->blockSize);
    const std::vector<BYTE> was = ReadFileBytes(kLog);
    for (size_t keep : cuts) {
        if (keep == 0 || keep >= size || !Chosen(write, keep)) continue;
        const std::string what = "write " + std::to_string(write) + " of " + std::to_string(size) + " bytes, cut after " +
                                 std::to_string(keep);
        const pid_t pid = fork();
        if (pid == 0) {
            // The child makes this write cut short, and ends in it.
            TestCutThisWrite(keep);
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == POWER_CUT_EXIT_STATUS) << what << ": status " << status;
        ++r.runs;
        Verify(r, what);
        WriteFileBytes(kLog, was);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

void Sweep(const Config& c) {
    // A cut leaves what was written; the disk flushes only cost time here.
    TestSkipDiskFlushes(true);
    const std::vector<Step> steps = Script(c);
    const std::string host = HostPath(kLog);

    // The run without a cut: the marks after every step.
    std::vector<Mark> marks;
    {
        LOG log;
        ASSERT_TRUE(log.Create(kLog, L"cut", c.size, c.blockSize, c.fillLimit, c.chunkSize, c.flags));
        ASSERT_TRUE(log.Open(kLog));
        const size_t resize = static_cast<size_t>(
            std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.kind == kResize; }) - steps.begin());
        RunScript(log, c, steps, [&](const Mark& m) {
            marks.push_back(m);
            // A wrapping ring wraps before it is resized.
            if (marks.size() == resize && (c.flags & LOG_FLAG_WRAP)) {
                EXPECT_GT(log.GetState()->droppedEntries, 0u);
            }
        });
        log.Close();
    }
    ASSERT_GT(marks.back().next, c.appends) << "the script must not fill the log";

    // The run with the probe.
    SweepRun run;
    run.c = &c;
    run.steps = &steps;
    run.marks = &marks;
    {
        LOG log;
        ASSERT_TRUE(log.Create(kLog, L"cut", c.size, c.blockSize, c.fillLimit, c.chunkSize, c.flags));
        ASSERT_TRUE(log.Open(kLog));
        TestSetPowerCutProbe(host, Probe, &run);
        RunScript(log, c, steps, [&](const Mark& m) { run.done.push_back(m); });
        log.Close();
    }
    const size_t writes = TestPowerCutWrites().size();
    TestClearPowerCut();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_GT(writes, 20u);
    EXPECT_GT(run.runs, 60);
    ::testing::Test::RecordProperty("cuts", run.runs);
    std::printf("%d writes, %d cuts\n", static_cast<int>(writes), run.runs);
}

TEST(LogPowerCut, NonWrappingLog) { Sweep({64 * 1024, 128, 1910, 2048, 0, 80 * 1024, 300}); }

TEST(LogPowerCut, WrappingLogShrinks) { Sweep({12 * 1024, 128, 1910, 2048, LOG_FLAG_WRAP, 8 * 1024, 300}); }

TEST(LogPowerCut, SmallBlocksWrappingLogGrows) { Sweep({5 * 1024, 32, 400, 512, LOG_FLAG_WRAP, 7 * 1024, 160}); }

}  // namespace
