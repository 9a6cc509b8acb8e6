// Power cuts in the middle of a write: a scripted run of appends, flushes, saves, chunk
// closings, ring wraps, resizes (by a copy, or in place through the move's journal when the
// disk has no room for a copy) and an erase is cut at every write the log's files see (at its
// first byte, a block boundary, its middle and its last byte), the process ending there; the
// writes to the journals beside the log are cut as well. The reopened log must hold every entry
// a flush or a save had put on the file before the cut, those of the chunk still open (rewritten
// as it grows) included; its entries read back in time order, the line count equals the entries
// it holds, and it takes new entries and reopens.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "logtest.h"
#include "platform/files/fileapi.h"
#include "platform/files/volume.h"

namespace {

const wchar_t* const kLog = L"\\Flash Disk\\cut.log";
const wchar_t* const kCheck = L"\\Flash Disk\\check.log";  // a cut's files, checked apart

struct Config {
    int size;
    WORD blockSize, fillLimit, chunkSize;
    DWORD flags;
    int resizeTo;
    int appends;  // entries before the resize; as many again after it, then a few after the erase
    int resizeAgainTo = 0;  // a second resize (and as many entries again) when not 0
    bool inPlace = false;   // the disk has no room for a copy: the blocks move in place
};

enum StepKind { kAppend, kFlush, kSave, kResize, kErase };

struct Step {
    StepKind kind;
    int size = 0;  // of a resize
};

// What the script has done when a step is complete.
struct Mark {
    int next = 0;        // the next stream entry to append
    int lines = 0;       // the log's line count
    int savedNext = 0;   // entries below this were in the log when a flush or a save returned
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
    steps.push_back({kResize, c.resizeTo});
    phase(c.appends);
    if (c.resizeAgainTo > 0) {
        steps.push_back({kResize, c.resizeAgainTo});
        phase(c.appends);
    }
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
            case kFlush:
                log.Flush(true);
                m.savedNext = m.next;
                break;
            case kSave:
                log.SaveState();
                m.savedNext = m.next;
                break;
            case kResize: {
                if (c.inPlace) {
                    // Room for the grow and a small journal, not for a copy; pieces that do not
                    // fall on block boundaries.
                    const LOGSTATE* st = log.GetState();
                    const int64_t growth =
                        std::max<int64_t>(0, s.size - (LOG_HEADER_SIZE + int64_t(st->blockCount) * st->blockSize));
                    TestSetVolumeLimits(L"Flash Disk", -1, growth + 4096, -1);
                    log.GetState()->movePiece = 8 * c.blockSize + 17;
                }
                log.Resize(kLog, L"cut", s.size, c.flags);
                if (c.inPlace) TestClearVolumeLimits();
                break;
            }
            case kErase: log.EraseData(); break;
        }
        m.lines = log.GetLineCount();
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

void Verify(const SweepRun& r, const std::string& what, const wchar_t* name) {
    // The step the cut came in, and the marks before and after it.
    // A cut in the close after the last step (the close empties the chunk journal) counts as
    // one after that step.
    const size_t step = r.done.size();
    ASSERT_LE(step, r.marks->size()) << what;
    const bool closing = step == r.marks->size();
    const Mark before = step > 0 ? r.done.back() : Mark();
    const Mark after = closing ? r.marks->back() : (*r.marks)[step];
    const std::string at = what + " (step " + std::to_string(step) + ")";

    LOG log;
    ASSERT_TRUE(log.Open(name)) << at;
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
    const bool erasing = !closing && (*r.steps)[step].kind == kErase;
    // A move cut short is finished by the open.
    EXPECT_EQ(GetFileAttributes(LogMoveJournalName(name)), INVALID_FILE_ATTRIBUTES) << at;
    EXPECT_EQ(GetFileAttributes(LogChunkJournalName(name)), INVALID_FILE_ATTRIBUTES) << at;
    if (!held.empty()) {
        ASSERT_LT(held.back(), after.next) << at;
        // An erase cut short may leave any of the old entries; otherwise the log holds one run
        // of the stream that starts no earlier than before the step.
        if (!erasing) {
            ASSERT_EQ(held.back() - held.front() + 1, static_cast<int>(held.size())) << at << ": a hole";
            ASSERT_GE(held.front(), before.first()) << at;
        }
    }
    // Saved before the step: there, unless the step dropped it (wrap, resize, erase).
    const int lo = std::max(before.first(), after.first());
    const int hi = before.savedNext;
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
    ASSERT_TRUE(log.Open(name)) << at;
    const LogContents again = ReadLog(log);
    ASSERT_EQ(again.unreadableChunks, 0) << at;
    ASSERT_EQ(again.counted, log.GetLineCount()) << at;
    ASSERT_EQ(static_cast<int>(again.entries.size()), log.GetLineCount()) << at;
    ASSERT_GE(static_cast<int>(again.entries.size()), added) << at;
    ASSERT_EQ(again.entries.back(), StreamEntry(from + added - 1)) << at;
    log.Close();
}

// The reopen finishes a move and removes files: it runs on copies of the log and its journals,
// so the run goes on with its files as they were.
void VerifyApart(const SweepRun& r, const std::string& what) {
    WriteFileBytes(kCheck, ReadFileBytes(kLog));
    for (CString (*journalOf)(LPCTSTR) : {&LogMoveJournalName, &LogChunkJournalName}) {
        const std::string journal = HostPath(journalOf(kLog));
        const std::string checkJournal = HostPath(journalOf(kCheck));
        std::remove(checkJournal.c_str());
        if (access(journal.c_str(), F_OK) == 0) WriteFileBytes(journalOf(kCheck), ReadFileBytes(journalOf(kLog)));
    }
    Verify(r, what, kCheck);
}

// The file positions of this process's descriptors of the log's files: a child's write moves the
// position it shares with this process (the journal is made by plain writes), and it is put back.
std::vector<std::pair<int, off_t>> FilePositions(const std::string& prefix) {
    std::vector<std::pair<int, off_t>> out;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            const int fd = std::atoi(e->d_name);
            char target[4096];
            const ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
            if (n <= 0 || std::string(target, static_cast<size_t>(n)).compare(0, prefix.size(), prefix) != 0) continue;
            const off_t pos = lseek(fd, 0, SEEK_CUR);
            if (pos >= 0) out.emplace_back(fd, pos);
        }
        closedir(d);
    }
    return out;
}

void Probe(void* context, uint64_t write, size_t size) {
    SweepRun& r = *static_cast<SweepRun*>(context);
    if (::testing::Test::HasFatalFailure()) return;
    std::set<size_t> cuts = {1, size / 2, size - 1};
    if (size > r.c->blockSize) cuts.insert(r.c->blockSize);
    const std::vector<BYTE> was = ReadFileBytes(kLog);
    const auto positions = FilePositions(HostPath(kLog));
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
        for (const auto& [fd, pos] : positions) lseek(fd, pos, SEEK_SET);
        VerifyApart(r, what);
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
        if (c.inPlace) TestSetPowerCut(HostPath(LogMoveJournalName(kLog)), 0, 0);
        RunScript(log, c, steps, [&](const Mark& m) {
            marks.push_back(m);
            // A wrapping ring wraps before it is resized.
            if (marks.size() == resize && (c.flags & LOG_FLAG_WRAP)) {
                EXPECT_GT(log.GetState()->droppedEntries, 0u);
            }
        });
        log.Close();
        if (c.inPlace) {
            // The resizes moved the blocks in place, through the journal, and it is gone.
            EXPECT_GT(TestPowerCutWrites().size(), 4u);
            TestClearPowerCut();
        }
        EXPECT_EQ(GetFileAttributes(LogMoveJournalName(kLog)), INVALID_FILE_ATTRIBUTES);
        // The chunk journal goes with the close.
        EXPECT_EQ(GetFileAttributes(LogChunkJournalName(kLog)), INVALID_FILE_ATTRIBUTES);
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

// In place: a wrapped ring grows (its older part moves up) and then shrinks (the newest blocks
// move down); a log that does not wrap grows (new empty blocks) and shrinks (the empty blocks at
// the file's end move down after its newest chunk).
TEST(LogPowerCut, WrappingLogGrowsAndShrinksInPlace) {
    Sweep({8 * 1024, 128, 1910, 2048, LOG_FLAG_WRAP, 14 * 1024, 200, 6 * 1024, true});
}

TEST(LogPowerCut, NonWrappingLogGrowsAndShrinksInPlace) {
    Sweep({24 * 1024, 128, 1910, 2048, 0, 56 * 1024, 200, 40 * 1024, true});
}

}  // namespace
