// The log engine: round trips, reopening, the open scan, wrapping, unreadable images, damaged
// files and concurrent use.
#include <gtest/gtest.h>

#include <thread>

#include "logs/logfile/logcursor.h"
#include "logtest.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "platform/board/lzo.h"

namespace {

const wchar_t* const kLog = L"\\Flash Disk\\data.log";

void ExpectStream(const LogContents& c, int first, int count) {
    ASSERT_EQ(static_cast<int>(c.entries.size()), count);
    for (int i = 0; i < count; ++i) ASSERT_EQ(c.entries[static_cast<size_t>(i)], StreamEntry(first + i)) << "entry " << first + i;
}

void SetHeaderState(const wchar_t* name, WORD state) {
    std::vector<BYTE> b(2);
    PutLogU16(b.data(), state);
    PatchFile(name, LOGH_STATE, b);
}

TEST(LogEngine, HundredThousandMixedEntriesReadBack) {
    constexpr int kCount = 100000;
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"mixed", 16 * 1024 * 1024, 0));
    for (int k = 0; k < kCount; ++k) ASSERT_TRUE(AppendStreamEntry(log, k)) << k;
    EXPECT_EQ(log.GetLineCount(), kCount);
    log.Close();

    // Closed cleanly: the header's positions are taken as they stand.
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_TRUE(log.GetState()->headerClean);
    EXPECT_EQ(log.GetLineCount(), kCount);
    LogContents c = ReadLog(log);
    EXPECT_EQ(c.counted, kCount);
    EXPECT_EQ(c.unreadableChunks, 0);
    ExpectStream(c, 0, kCount);
    log.Close();

    // Not closed cleanly: the positions are rebuilt from the blocks, with the same result.
    SetHeaderState(kLog, LOG_STATE_OPEN);
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_FALSE(log.GetState()->headerClean);
    EXPECT_EQ(log.GetLineCount(), kCount);
    c = ReadLog(log);
    ExpectStream(c, 0, kCount);
    log.Close();
}

TEST(LogEngine, ReopenedLogContinuesItsNewestChunk) {
    for (WORD state : {LOG_STATE_CLEAN, LOG_STATE_OPEN}) {
        LOG log;
        ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
        for (int k = 0; k < 10; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
        log.Close();
        SetHeaderState(kLog, state);
        ASSERT_TRUE(log.Open(kLog));
        LOGSTATE* s = log.GetState();
        EXPECT_EQ(s->openEntries, 10);
        EXPECT_EQ(s->chunkTime, StreamTime(0));
        for (int k = 10; k < 20; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
        log.Close();
        ASSERT_TRUE(log.Open(kLog));
        const LogContents c = ReadLog(log);
        EXPECT_EQ(c.chunks, 1) << state;  // the same chunk grew
        ExpectStream(c, 0, 20);
        log.Close();
    }
}

// A saved chunk rewritten as it grows: through a journal beside the log while the log is open,
// gone with the close; a disk that refuses the journal does not stop the log.
TEST(LogEngine, RewrittenChunkKeepsItsEntriesWithOrWithoutItsJournal) {
    for (const bool refused : {false, true}) {
        LOG log;
        ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
        for (int k = 0; k < 5; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
        log.Flush(true);
        for (int k = 5; k < 10; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
        if (refused) TestFailNextReplaceAt(ReplaceStep::create);
        log.Flush(true);
        TestFailNextReplaceAt(ReplaceStep::none);
        EXPECT_EQ(GetFileAttributes(LogChunkJournalName(kLog)) != INVALID_FILE_ATTRIBUTES, !refused) << refused;
        for (int k = 10; k < 15; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
        log.Close();
        EXPECT_EQ(GetFileAttributes(LogChunkJournalName(kLog)), INVALID_FILE_ATTRIBUTES) << refused;
        ASSERT_TRUE(log.Open(kLog));
        const LogContents c = ReadLog(log);
        EXPECT_EQ(c.chunks, 1) << refused;
        ExpectStream(c, 0, 15);
        log.Close();
    }
}

TEST(LogEngine, HeaderCountDifferingFromTheFileIsRebuilt) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    for (int k = 0; k < 500; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
    log.Close();
    // State 2, but the stored block count is not the file's: the positions are not trusted.
    std::vector<BYTE> bogus(16);
    PutLogU32(&bogus[0], 999);  // block count
    PutLogU32(&bogus[4], 3);    // oldest
    PutLogU32(&bogus[8], 1);    // newest
    PutLogU32(&bogus[12], 2);   // in use
    PatchFile(kLog, LOGH_BLOCKS, bogus);
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_EQ(log.GetLineCount(), 500);
    ExpectStream(ReadLog(log), 0, 500);
    log.Close();

    // Positions that cannot be true in a clean header are rebuilt too.
    std::vector<BYTE> impossible(4);
    PutLogU32(&impossible[0], 0x7FFFFFF0);
    PatchFile(kLog, LOGH_NEWEST, impossible);
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_EQ(log.GetLineCount(), 500);
    log.Close();

    // So is a count of entries below what the newest chunk alone holds (a header of an empty log
    // over a file with entries): every entry a cursor reads lies within the line count.
    std::vector<BYTE> empty(12, 0);  // newest, in use, entries
    PatchFile(kLog, LOGH_NEWEST, empty);
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_EQ(log.GetLineCount(), 500);
    {
        LOGCURSOR c(log);
        ASSERT_TRUE(c.GotoBottom());
        EXPECT_EQ(c.GetCurrentLine(), 499);
    }
    log.Close();
}

TEST(LogEngine, DamagedNewestChunkOfAOneBlockRingIsDroppedWhole) {
    // A log cut down to its first block, which holds two entries; then the ring flag and a chunk
    // start that claims more entries than the chunk holds: the chunk no longer counts and cannot be
    // replaced by an empty one (a ring of one block has no room), so its start goes too.
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 64 * 1024, 0));
    ASSERT_TRUE(log.AppendNote(1000, L"a"));
    ASSERT_TRUE(log.AppendNote(2000, L"b"));
    log.Close();
    std::vector<BYTE> file = ReadFileBytes(kLog);
    ASSERT_EQ(file[LOG_HEADER_SIZE + 1], 2);
    file.resize(LOG_HEADER_SIZE + LOG_DEFAULT_BLOCK_SIZE);
    file[LOGH_FLAGS] = static_cast<BYTE>(LOG_FLAG_WRAP);
    file[LOG_HEADER_SIZE + 1] = 5;
    WriteFileBytes(kLog, file);
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_EQ(log.GetLineCount(), 0);
    {
        LOGCURSOR c(log);
        LONGLONG t = 0;
        const BYTE* p = nullptr;
        int n = 0;
        EXPECT_FALSE(c.GotoTop());
        EXPECT_FALSE(c.Read(t, p, n));
        EXPECT_FALSE(c.GotoBottom());
        EXPECT_FALSE(c.Read(t, p, n));
    }
    log.Close();
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_EQ(log.GetLineCount(), 0);
    log.Close();
}

TEST(LogEngine, OldestBlockBeyondTheCountIsReducedModuloIt) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 64 * 1024, LOG_FLAG_WRAP));
    int k = 0;
    while (log.GetState()->droppedEntries == 0) ASSERT_TRUE(AppendStreamEntry(log, k++));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(AppendStreamEntry(log, k++));
    log.Close();
    const std::vector<BYTE> f = ReadFileBytes(kLog);
    const DWORD n = GetLogU32(&f[LOGH_BLOCKS]);
    const DWORD oldest = GetLogU32(&f[LOGH_OLDEST]);
    ASSERT_GT(oldest, 0u);
    std::vector<BYTE> b(4);
    PutLogU32(b.data(), oldest + 3 * n);
    PatchFile(kLog, LOGH_OLDEST, b);
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_EQ(static_cast<DWORD>(log.GetState()->oldestBlock), oldest);
    const LogContents c = ReadLog(log);
    ASSERT_FALSE(c.entries.empty());
    EXPECT_EQ(c.entries.back(), StreamEntry(k - 1));
    log.Close();
}

TEST(LogEngine, WrappingDropsWholeOldestChunks) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 32 * 1024, LOG_FLAG_WRAP));
    LOGSTATE* s = log.GetState();
    DWORD copy = 0;
    int k = 0;
    for (int round = 0; round < 4; ++round) {
        const int target = k + 3000;
        for (; k < target; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
        EXPECT_TRUE(log.Changed(copy));
        EXPECT_FALSE(log.Changed(copy));
        const LogContents c = ReadLog(log);
        // Every entry counted is readable, and the log holds the newest entries in order.
        EXPECT_EQ(c.unreadableChunks, 0);
        EXPECT_EQ(c.counted, log.GetLineCount());
        EXPECT_EQ(static_cast<int>(c.entries.size()), log.GetLineCount());
        EXPECT_EQ(static_cast<int>(s->droppedEntries) + log.GetLineCount(), k);
        ExpectStream(c, k - log.GetLineCount(), log.GetLineCount());
    }
    EXPECT_GT(s->droppedEntries, 9000u);
    log.Close();
    // The positions survive both ways of reopening.
    for (WORD state : {LOG_STATE_CLEAN, LOG_STATE_OPEN}) {
        SetHeaderState(kLog, state);
        ASSERT_TRUE(log.Open(kLog));
        const int lines = log.GetLineCount();
        SCOPED_TRACE(state);
        ExpectStream(ReadLog(log), k - lines, lines);
        log.Close();
    }
}

// Random text does not compress: a full chunk's image can exceed what its blocks may hold.
TEST(LogEngine, IncompressibleChunksStayReadable) {
    struct Case { const char* what; int size; DWORD flags; int entries; };
    for (const Case c : {Case{"large", 1 << 20, 0, 3000}, Case{"filled up", 48 * 1024, 0, 3000},
                         Case{"smallest wrapping", 2048, LOG_FLAG_WRAP, 400},
                         Case{"small wrapping", 4096, LOG_FLAG_WRAP, 1000}}) {
        LOG log;
        ASSERT_TRUE(log.Create(kLog, L"", c.size, c.flags)) << c.what;
        TestRandom r(11);
        std::vector<LogEntry> appended;
        for (int i = 0; i < c.entries; ++i) {
            std::vector<BYTE> payload(static_cast<size_t>(150 + r.Below(200)));
            for (auto& b : payload) b = static_cast<BYTE>(r.Next());
            payload[0] = 0;
            if (!log.Append(i * 10, payload.data(), static_cast<int>(payload.size()))) {
                ASSERT_FALSE(c.flags & LOG_FLAG_WRAP) << c.what << i;
                break;  // full
            }
            appended.push_back({i * 10, payload});
            if (i % (c.flags ? 97 : 5) == 0) log.Flush(true);
        }
        LogContents got = ReadLog(log);
        EXPECT_EQ(got.unreadableChunks, 0) << c.what;
        EXPECT_EQ(got.counted, log.GetLineCount()) << c.what;
        ASSERT_EQ(static_cast<int>(got.entries.size()), log.GetLineCount()) << c.what;
        // A log that does not wrap keeps its oldest entries; one that wraps its newest.
        const size_t first = (c.flags & LOG_FLAG_WRAP) ? appended.size() - got.entries.size() : 0;
        for (size_t i = 0; i < got.entries.size(); ++i) ASSERT_EQ(got.entries[i], appended[first + i]) << c.what << i;
        log.Close();
        ASSERT_TRUE(log.Open(kLog));
        got = ReadLog(log);
        EXPECT_EQ(got.unreadableChunks, 0) << c.what;
        EXPECT_EQ(static_cast<int>(got.entries.size()), log.GetLineCount()) << c.what;
        log.Close();
    }
}

TEST(LogEngine, OversizedRawEntriesAreRefused) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 1 << 20, 0));
    std::vector<BYTE> big(2100, 'z');
    big[0] = 0;
    EXPECT_FALSE(log.Append(1, big.data(), 2039));  // + 10 exceeds the chunk buffer
    EXPECT_FALSE(log.Append(1, big.data(), 1900));  // could not be laid out readably
    EXPECT_TRUE(log.Append(1, big.data(), 1263));   // the largest typed payload
    EXPECT_TRUE(log.Append(2, big.data(), 0));      // nothing stored
    EXPECT_EQ(log.GetLineCount(), 1);
    log.Close();
}

TEST(LogEngine, ZeroLengthAppendFlushFalseAndExtras) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    DWORD copy = 0;
    log.Changed(copy);
    EXPECT_TRUE(log.Append(1, reinterpret_cast<const BYTE*>("x"), 0));
    EXPECT_FALSE(log.Changed(copy));
    EXPECT_EQ(log.GetLineCount(), 0);
    ASSERT_TRUE(log.AppendNote(1, L"one"));
    EXPECT_TRUE(log.Changed(copy));
    EXPECT_FALSE(log.Changed(copy));
    const std::vector<BYTE> before = ReadFileBytes(kLog);
    log.Flush(false);
    EXPECT_EQ(ReadFileBytes(kLog), before);
    EXPECT_TRUE(log.GetState()->dirty);
    log.Flush(true);
    EXPECT_NE(ReadFileBytes(kLog), before);
    EXPECT_EQ(log.GetExtraSize(), 0);
    char buf[4];
    EXPECT_FALSE(log.ReadExtra(buf, 4));
    EXPECT_FALSE(log.WriteExtra(buf, 4));
    EXPECT_FALSE(log.BeingAccessed());
    EXPECT_FALSE(log.BeingClosed());
    log.Closing();
    EXPECT_TRUE(log.BeingClosed());
    EXPECT_EQ(log.GetFlags(), 0u);
    log.Close();
}

TEST(LogEngine, IgnoreBadDataSkipsSensorEntriesOfBadQuality) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, LOG_FLAG_IGNORE_BAD));
    EXPECT_TRUE(log.AppendSensor(1, L"S", L"u", 1, L"1.0"));
    EXPECT_TRUE(log.AppendSensor(2, L"S", L"u", 2, 2.0));
    EXPECT_TRUE(log.AppendSensor(3, L"S", L"u", 0, L"3.0"));
    EXPECT_TRUE(log.AppendNote(4, L"notes are kept"));
    EXPECT_EQ(log.GetLineCount(), 2);
    log.Close();
}

TEST(LogEngine, DamagedNewestChunkIsDroppedOnce) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    for (int k = 0; k < 300; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
    log.Flush(true);
    const int newest = log.GetState()->newestChunk;
    const int inNewest = log.GetState()->openEntries;
    log.Close();
    // Garble the data area of the newest chunk's start block.
    PatchFile(kLog, 128 + newest * 128 + 8, std::vector<BYTE>(100, 0x5A));
    for (WORD state : {LOG_STATE_CLEAN, LOG_STATE_OPEN}) {
        SetHeaderState(kLog, state);
        for (int reopen = 0; reopen < 3; ++reopen) {
            ASSERT_TRUE(log.Open(kLog));
            EXPECT_EQ(log.GetLineCount(), 300 - inNewest) << state << "/" << reopen;
            const LogContents c = ReadLog(log);
            EXPECT_EQ(c.unreadableChunks, 0);
            ExpectStream(c, 0, 300 - inNewest);
            log.Close();
        }
    }
    // New entries go where the damaged chunk was.
    ASSERT_TRUE(log.Open(kLog));
    for (int k = 300 - inNewest; k < 400; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
    log.Close();
    SetHeaderState(kLog, LOG_STATE_OPEN);
    ASSERT_TRUE(log.Open(kLog));
    EXPECT_EQ(log.GetLineCount(), 400);
    ExpectStream(ReadLog(log), 0, 400);
    log.Close();
}

TEST(LogEngine, GarbageFilesNeverCrashTheReaders) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 32 * 1024, LOG_FLAG_WRAP));
    for (int k = 0; k < 2000; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
    log.Close();
    const std::vector<BYTE> good = ReadFileBytes(kLog);
    TestRandom r(99);
    for (int round = 0; round < 60; ++round) {
        std::vector<BYTE> f = good;
        // Flip, smear and forge: random bytes, chunk starts with wild counts, bogus lengths.
        const int edits = 1 + r.Below(40);
        for (int e = 0; e < edits; ++e) {
            const size_t at = 128 + static_cast<size_t>(r.Below(static_cast<int>(f.size()) - 128));
            switch (r.Below(4)) {
                case 0: f[at] = static_cast<BYTE>(r.Next()); break;
                case 1: f[at - at % 128] = static_cast<BYTE>(0x01 | (r.Below(2) << 7)); break;
                case 2: for (size_t i = at; i < std::min(f.size(), at + 200); ++i) f[i] = static_cast<BYTE>(r.Next()); break;
                default: f[at] = 0xFF; break;
            }
        }
        if (round % 2) PutLogU16(&f[LOGH_STATE], LOG_STATE_OPEN);
        WriteFileBytes(kLog, f);
        if (!log.Open(kLog)) continue;
        const LogContents c = ReadLog(log);
        EXPECT_LE(static_cast<int>(c.entries.size()), c.counted + 128);
        for (int k = 0; k < 50; ++k) AppendStreamEntry(log, 5000 + k);
        log.Flush(true);
        ReadLog(log);
        log.Close();
    }
}

TEST(LogEngine, ConcurrentAppendsAndSaves) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 8 * 1024 * 1024, 0));
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::wstring text = std::to_wstring(t) + L":" + std::to_wstring(i);
                log.AppendNote(static_cast<LONGLONG>(i) * 10 + t, text.c_str());
                if (i % 500 == 0) log.SaveState();
            }
        });
    std::thread reader([&log] {
        for (int i = 0; i < 20; ++i) ReadLog(log);
    });
    for (auto& t : threads) t.join();
    reader.join();
    EXPECT_EQ(log.GetLineCount(), kThreads * kEach);
    log.Close();
    ASSERT_TRUE(log.Open(kLog));
    const LogContents c = ReadLog(log);
    ASSERT_EQ(static_cast<int>(c.entries.size()), kThreads * kEach);
    // Each thread's entries keep their order.
    std::vector<int> next(kThreads, 0);
    wchar_t text[LOG_TEXT_CHARS];
    for (const LogEntry& e : c.entries) {
        ASSERT_TRUE(ReadNotePayload(e.payload.data(), static_cast<int>(e.payload.size()), text));
        const int t = text[0] - L'0';
        ASSERT_EQ(std::wstring(text), std::to_wstring(t) + L":" + std::to_wstring(next[static_cast<size_t>(t)]));
        ++next[static_cast<size_t>(t)];
    }
    log.Close();
}

TEST(LogEngine, StatisticsCountTheEngine) {
    const DWORD calls = Lzo.CompressCount(), in = Lzo.CompressedIn();
    const DWORD dcalls = Lzo.DecompressCount();
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 1 << 20, 0));
    for (int k = 0; k < 1000; ++k) ASSERT_TRUE(AppendStreamEntry(log, k));
    log.Close();
    ASSERT_TRUE(log.Open(kLog));
    log.Close();
    EXPECT_GT(Lzo.CompressCount(), calls);
    EXPECT_GT(Lzo.CompressedIn() - in, 1000u * 10);
    EXPECT_GT(Lzo.DecompressCount(), dcalls);  // the open decodes the newest chunk
    EXPECT_LT(Lzo.CompressedOut(), Lzo.CompressedIn());
}

}  // namespace
