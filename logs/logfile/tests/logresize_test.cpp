// Resize keeps the newest data, growing or shrinking, wrapped or not; erase empties the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "logtest.h"
#include "platform/files/volume.h"
#include "platform/kernel/vclock.h"
#include "testsupport/process.h"

namespace {

const wchar_t* const kLog = L"\\Flash Disk\\resize.log";

int SizeForBlocks(int blocks) { return LOG_HEADER_SIZE + blocks * LOG_DEFAULT_BLOCK_SIZE; }

// The log holds a run of the stream ending with entry last - 1, all of it readable.
void ExpectNewestRun(LOG& log, int last, const char* what) {
    const LogContents c = ReadLog(log);
    const int lines = log.GetLineCount();
    EXPECT_EQ(c.unreadableChunks, 0) << what;
    EXPECT_EQ(c.counted, lines) << what;
    ASSERT_EQ(static_cast<int>(c.entries.size()), lines) << what;
    ASSERT_GT(lines, 0) << what;
    for (int i = 0; i < lines; ++i) ASSERT_EQ(c.entries[static_cast<size_t>(i)], StreamEntry(last - lines + i)) << what << " " << i;
}

struct Filled {
    int appended = 0;
    int oldestPhysical = 0;
    int lastPhysical = 0;  // last block of the newest chunk
};

Filled Fill(int blocks, DWORD flags, int entries) {
    LOG log;
    EXPECT_TRUE(log.Create(kLog, L"", SizeForBlocks(blocks), flags));
    Filled f;
    for (; f.appended < entries; ++f.appended)
        if (!AppendStreamEntry(log, f.appended)) break;
    log.Flush(true);
    LOGSTATE* s = log.GetState();
    f.oldestPhysical = s->oldestBlock % s->blockCount;
    f.lastPhysical = (s->oldestBlock + s->blocksInUse - 1) % s->blockCount;
    log.Close();
    return f;
}

TEST(LogResize, KeepsTheNewestData) {
    struct Case {
        const char* what;
        int blocks;
        DWORD flags;
        int entries;
        int newBlocks;
        bool everything;  // all entries survive
    };
    const Case cases[] = {
        {"grow, not wrapped", 200, 0, 1500, 400, true},
        {"grow, wrapped", 200, LOG_FLAG_WRAP, 6000, 400, false},
        {"grow a little, wrapped", 200, LOG_FLAG_WRAP, 6000, 203, false},
        {"same size, wrapped", 200, LOG_FLAG_WRAP, 6000, 200, false},
        {"shrink, data fits", 400, 0, 400, 300, true},
        {"shrink, newest beyond the new end", 400, 0, 3000, 100, false},
        {"shrink, wrapped", 300, LOG_FLAG_WRAP, 9000, 120, false},
        {"shrink to the smallest", 300, LOG_FLAG_WRAP, 9000, 15, false},
    };
    // With room for a copy of the log, and without it (the blocks move in place, in pieces that
    // do not fall on block boundaries).
    for (const bool inPlace : {false, true})
    for (const Case& c : cases) {
        const std::string what = std::string(c.what) + (inPlace ? ", in place" : ", by a copy");
        const Filled f = Fill(c.blocks, c.flags, c.entries);
        if (c.everything) {
            ASSERT_LT(f.lastPhysical, c.newBlocks) << what;
        }
        if (c.flags & LOG_FLAG_WRAP) {
            ASSERT_EQ(f.appended, c.entries) << what;
            ASSERT_NE(f.oldestPhysical, 0) << what << ": the ring should have wrapped";
        }
        LOG log;
        ASSERT_TRUE(log.Open(kLog)) << what;
        if (inPlace) {
            TestSetVolumeLimits(L"Flash Disk", -1, std::max(0, c.newBlocks - c.blocks) * 128 + 4096, -1);
            log.GetState()->movePiece = 1000;
        }
        const bool resized = log.Resize(kLog, L"resized", SizeForBlocks(c.newBlocks), 0);
        TestClearVolumeLimits();
        ASSERT_TRUE(resized) << what;
        EXPECT_EQ(log.GetSize(), static_cast<DWORD>(SizeForBlocks(c.newBlocks))) << what;
        EXPECT_EQ(log.GetFlags() & LOG_FLAG_WRAP, c.flags & LOG_FLAG_WRAP) << what;  // never cleared
        wchar_t memo[LOG_MEMO_MAX + 1];
        log.GetMemo(memo);
        EXPECT_STREQ(memo, L"resized");
        ExpectNewestRun(log, f.appended, what.c_str());
        if (c.everything) {
            EXPECT_EQ(log.GetLineCount(), f.appended) << what;
        }
        // The log goes on: more entries, a clean close and a rebuilt open agree.
        int k = f.appended;
        for (int i = 0; i < 500; ++i, ++k)
            if (!AppendStreamEntry(log, k)) break;
        ExpectNewestRun(log, k, what.c_str());
        log.Close();
        EXPECT_EQ(ReadFileBytes(kLog).size(), static_cast<size_t>(SizeForBlocks(c.newBlocks))) << what;
        ASSERT_TRUE(log.Open(kLog));
        ExpectNewestRun(log, k, what.c_str());
        log.Close();
    }
}

TEST(LogResize, ShrinkWhereTheNewestChunkEndsAtTheNewEnd) {
    // Fill, then shrink to exactly the blocks in use (l = M - 1) and to one fewer (l = M).
    for (int fewer : {0, 1}) {
        const Filled f = Fill(400, 0, 700);
        ASSERT_EQ(f.oldestPhysical, 0);
        const int m = f.lastPhysical + 1 - fewer;
        LOG log;
        ASSERT_TRUE(log.Open(kLog));
        ASSERT_TRUE(log.Resize(kLog, L"", SizeForBlocks(m), 0)) << fewer;
        ExpectNewestRun(log, f.appended, "exact end");
        if (fewer == 0) EXPECT_EQ(log.GetLineCount(), f.appended);
        else EXPECT_LT(log.GetLineCount(), f.appended);
        log.Close();
    }
}

TEST(LogResize, GrowingAWrappedRingLeavesTheGapBetweenNewestAndOldest) {
    const Filled f = Fill(150, LOG_FLAG_WRAP, 5000);
    ASSERT_NE(f.oldestPhysical, 0);
    LOG log;
    ASSERT_TRUE(log.Open(kLog));
    const int before = log.GetLineCount();
    ASSERT_TRUE(log.Resize(kLog, L"", SizeForBlocks(250), 0));
    EXPECT_EQ(log.GetLineCount(), before);  // nothing was lost
    LOGSTATE* s = log.GetState();
    // The new empty blocks follow the newest chunk; the oldest moved up by 100.
    EXPECT_EQ(s->oldestBlock, f.oldestPhysical + 100);
    const std::vector<BYTE> file = ReadFileBytes(kLog);
    for (int b = f.oldestPhysical; b < f.oldestPhysical + 100; ++b) EXPECT_EQ(file[static_cast<size_t>(128 + b * 128)], 0xFF) << b;
    ExpectNewestRun(log, f.appended, "grown ring");
    log.Close();
}

TEST(LogErase, EmptiesTheLogAndStartsAgain) {
    Fill(300, LOG_FLAG_WRAP, 5000);
    LOG log;
    ASSERT_TRUE(log.Open(kLog));
    DWORD copy = 0;
    log.Changed(copy);
    const DWORD generation = log.GetState()->generation;
    log.EraseData();
    EXPECT_TRUE(log.Changed(copy));
    EXPECT_EQ(log.GetState()->generation, generation + 1);
    EXPECT_EQ(log.GetLineCount(), 0);
    const std::vector<BYTE> file = ReadFileBytes(kLog);
    ASSERT_EQ(file.size(), static_cast<size_t>(SizeForBlocks(300)));
    EXPECT_EQ(GetLogU16(&file[LOGH_STATE]), LOG_STATE_CLEAN);
    EXPECT_EQ(GetLogU32(&file[LOGH_ENTRIES]), 0u);
    for (size_t i = 128; i < file.size(); ++i) ASSERT_EQ(file[i], 0xFF) << i;
    for (int k = 0; k < 100; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
    log.Close();
    ASSERT_TRUE(log.Open(kLog));
    ExpectNewestRun(log, 100, "after erase");
    EXPECT_EQ(log.GetLineCount(), 100);
    log.Close();
}

}  // namespace

namespace {

struct VolumeLimits {
    VolumeLimits(int64_t freeBytes, int64_t faultAfter) { TestSetVolumeLimits(L"Flash Disk", -1, freeBytes, faultAfter); }
    ~VolumeLimits() { TestClearVolumeLimits(); }
};

TEST(LogErase, CreateOnANearlyFullDiskKeepsTheBlocksItGot) {
    LOG log;
    {
        VolumeLimits full(50 * 1024, -1);
        ASSERT_TRUE(log.Create(kLog, L"", 1 << 20, 0));
    }
    // 50 KB hold the header and 399 blocks; eight are left to the disk.
    EXPECT_EQ(log.GetState()->blockCount, 391);
    EXPECT_EQ(log.GetSize(), static_cast<DWORD>(SizeForBlocks(391)));
    int k = 0;
    while (AppendStreamEntry(log, k)) ++k;
    EXPECT_GT(k, 100);
    log.Close();
    EXPECT_EQ(ReadFileBytes(kLog).size(), static_cast<size_t>(SizeForBlocks(391)));
    ASSERT_TRUE(log.Open(kLog));
    ExpectNewestRun(log, k, "created on a full disk");
    EXPECT_EQ(log.GetLineCount(), k);
    log.Close();
}

TEST(LogErase, EraseOnAFullDiskLeavesNoOldData) {
    Fill(400, LOG_FLAG_WRAP, 8000);
    // Marking the header open writes its positions; the start of a chunk over the ring's end
    // (if there is one) is emptied first; the fill gets the rest of the 20,000 bytes.
    const std::vector<BYTE> old = ReadFileBytes(kLog);
    size_t last = old.size() - 128;
    const bool crosses = old[last] != LOG_BLOCK_EMPTY && !IsLastOfChunk(old[last]);
    while (crosses && IsContinuation(old[last]) && last > 128) last -= 128;
    const int first = crosses && IsChunkStart(old[last]) ? 128 : 0;
    const int kErasedBlocks = (20000 - (LOGH_POSITIONS_END - LOGH_BLOCKS16) - first) / 128 - 8;
    LOG log;
    ASSERT_TRUE(log.Open(kLog));
    {
        VolumeLimits faulty(-1, 20000);  // writes fail after 20,000 more bytes
        log.EraseData();
        EXPECT_EQ(log.GetLineCount(), 0);
        EXPECT_EQ(log.GetState()->blockCount, kErasedBlocks);
        log.Close();
    }
    const std::vector<BYTE> file = ReadFileBytes(kLog);
    ASSERT_EQ(file.size(), static_cast<size_t>(SizeForBlocks(kErasedBlocks)));
    for (size_t i = 128; i < file.size(); ++i) ASSERT_EQ(file[i], 0xFF) << i;
    // Nothing old comes back, even through a rebuilding open; the log works again.
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_EQ(log.GetLineCount(), 0);
    for (int k = 0; k < 200; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
    log.Close();
    ASSERT_TRUE(log.Open(kLog));
    ExpectNewestRun(log, 200, "after erase on a full disk");
    log.Close();
}

TEST(LogResize, GrowingNeedsTheFreeSpace) {
    const Filled f = Fill(200, LOG_FLAG_WRAP, 6000);
    LOG log;
    ASSERT_TRUE(log.Open(kLog));
    {
        // 100 more blocks need 12,800 bytes and 1,024 to spare.
        VolumeLimits tight(12800 + 1023, -1);
        EXPECT_FALSE(log.Resize(kLog, L"", SizeForBlocks(300), 0));
    }
    EXPECT_EQ(log.GetSize(), static_cast<DWORD>(SizeForBlocks(200)));
    ExpectNewestRun(log, f.appended, "refused");
    {
        VolumeLimits enough(12800 + 1024, -1);
        EXPECT_TRUE(log.Resize(kLog, L"", SizeForBlocks(300), 0));
    }
    EXPECT_EQ(log.GetSize(), static_cast<DWORD>(SizeForBlocks(300)));
    ExpectNewestRun(log, f.appended, "grown");
    // Shrinking needs no free space (without room for the move's journal, it moves unjournalled).
    {
        VolumeLimits none(0, -1);
        EXPECT_TRUE(log.Resize(kLog, L"", SizeForBlocks(100), 0));
    }
    EXPECT_EQ(log.GetSize(), static_cast<DWORD>(SizeForBlocks(100)));
    ExpectNewestRun(log, f.appended, "shrunk without room");
    {
        VolumeLimits journal(1024, -1);
        EXPECT_TRUE(log.Resize(kLog, L"", SizeForBlocks(50), 0));
    }
    EXPECT_EQ(log.GetSize(), static_cast<DWORD>(SizeForBlocks(50)));
    ExpectNewestRun(log, f.appended, "shrunk");
    log.Close();
}

}  // namespace

namespace {

// A write that fails in the middle of a move in place: the move stays in its journal, the log
// reads as it stands and takes no writes, and the move is finished once writes work again (at
// the next retry of an append, the next save, or the next open). Nothing saved is lost.
TEST(LogResize, AFailedMoveIsFinishedWhenWritesWorkAgain) {
    ASSERT_TRUE(VirtualClock::Select());
    const std::string journal = HostPath(LogMoveJournalName(kLog));
    enum Finish { kAppend, kSave, kReopen };
    struct Case {
        int64_t faultAfter;
        bool pending;  // the move began: its journal stays
        Finish by;
    };
    // The journal is 2,288 bytes with pieces of 1,000; each piece then writes 2,032 bytes.
    for (const Case& c : {Case{0, false, kAppend}, Case{3000, true, kAppend}, Case{9000, true, kAppend},
                          Case{9000, true, kSave}, Case{9000, true, kReopen}}) {
        const std::string what = std::to_string(c.faultAfter) + " " + std::to_string(c.by);
        const bool reopen = c.by == kReopen;
        const Filled f = Fill(400, LOG_FLAG_WRAP, 8000);
        ASSERT_NE(f.oldestPhysical, 0);  // wrapped: the newest data has to move
        LOG log;
        ASSERT_TRUE(log.Open(kLog));
        const int before = log.GetLineCount();
        log.GetState()->movePiece = 1000;
        {
            VolumeLimits faulty(12800, c.faultAfter);  // no room for a copy
            EXPECT_FALSE(log.Resize(kLog, L"", SizeForBlocks(100), 0)) << what;
            EXPECT_EQ(access(journal.c_str(), F_OK) == 0, c.pending) << what;
            // The log reads as it stands, its count agrees with its chunks; no entry is taken.
            const LogContents got = ReadLog(log);
            EXPECT_EQ(got.counted, log.GetLineCount()) << what;
            EXPECT_FALSE(log.AppendNote(StreamTime(5000), L"refused")) << what;
            EXPECT_EQ(log.GetWriteFailures(), 1u) << what;
            if (reopen) log.Close();
        }
        if (reopen) {
            ASSERT_TRUE(log.Open(kLog)) << what;
        } else if (c.by == kSave) {
            log.SaveState();
            EXPECT_EQ(log.GetSize(), static_cast<DWORD>(SizeForBlocks(100))) << what;
        } else {
            // Writes work again: the next retry finishes the move.
            EXPECT_FALSE(log.AppendNote(StreamTime(5000), L"refused")) << what;
            VirtualClock::Advance(1000);
        }
        ASSERT_TRUE(AppendStreamEntry(log, f.appended)) << what;
        EXPECT_EQ(access(journal.c_str(), F_OK) == 0, false) << what;
        EXPECT_EQ(log.GetSize(), static_cast<DWORD>(SizeForBlocks(c.pending ? 100 : 400))) << what;
        ExpectNewestRun(log, f.appended + 1, what.c_str());
        if (!c.pending) {
            EXPECT_EQ(log.GetLineCount(), before + 1) << what;
        }
        log.Close();
        ASSERT_TRUE(log.Open(kLog));
        ExpectNewestRun(log, f.appended + 1, what.c_str());
        log.Close();
    }
}

// The files beside the log whose names begin with the journal's.
std::vector<std::string> JournalFiles() {
    const std::filesystem::path journal = HostPath(LogMoveJournalName(kLog));
    const std::string name = journal.filename().string();
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(journal.parent_path()))
        if (e.path().filename().string().rfind(name, 0) == 0) found.push_back(e.path().filename().string());
    return found;
}

// A power cut while a move's journal is being made, before the log is touched, leaves the
// journal's unfinished file; the next open clears it, and the log is as it was.
TEST(LogResize, APowerCutWhileTheJournalIsMadeLeavesNothingAfterTheNextOpen) {
    const std::string journal = HostPath(LogMoveJournalName(kLog));
    const Filled f = Fill(400, LOG_FLAG_WRAP, 8000);
    for (uint64_t keep : {uint64_t(0), uint64_t(100)}) {
        const pid_t child = testsupport::Fork([&] {
            LOG log;
            if (!log.Open(kLog)) return 1;
            log.GetState()->movePiece = 1000;
            VolumeLimits tight(12800, -1);  // no room for a copy: the move is in place
            TestSetPowerCut(journal, 1, keep);
            log.Resize(kLog, L"", SizeForBlocks(100), 0);
            return 2;  // not reached
        });
        ASSERT_EQ(POWER_CUT_EXIT_STATUS, testsupport::Reap(child)) << keep;
    }
    EXPECT_EQ(1u, JournalFiles().size());  // the second move cleared what the first left
    LOG log;
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_EQ(std::vector<std::string>{}, JournalFiles());
    EXPECT_EQ(log.GetSize(), static_cast<DWORD>(SizeForBlocks(400)));
    ExpectNewestRun(log, f.appended, "cut while the journal was made");
    log.Close();
}

}  // namespace
