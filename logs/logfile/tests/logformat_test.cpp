// The bytes of a log file: header, blocks, chunk closing, entries and payload forms.
#include <gtest/gtest.h>

#include <cmath>

#include "logtest.h"

namespace {

// Each test creates its log at this one path and reads its bytes back from there after Close.
const wchar_t* const kLog = L"\\Flash Disk\\format.log";

TEST(LogFormat, FreshSmallLogHasTheHeaderAndEmptyBlocks) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"Station memo", 2048, LOG_FLAG_WRAP | LOG_FLAG_IGNORE_BAD));
    log.Close();
    const std::vector<BYTE> f = ReadFileBytes(kLog);
    ASSERT_EQ(f.size(), 2048u);  // 128 + 15 x 128
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "NORVOLOG");
    EXPECT_EQ(f[8], ':');
    EXPECT_EQ(f[9], ' ');
    EXPECT_EQ(std::string(f.begin() + 10, f.begin() + 22), "Station memo");
    // The memo field runs from byte 10 to byte 73, which is 64 bytes. The 12-byte memo leaves
    // bytes 22 to 73 as zero padding.
    for (int i = 22; i < 74; ++i) EXPECT_EQ(f[i], 0) << i;
    EXPECT_EQ(f[74], 0x1A);
    EXPECT_EQ(f[75], 1);
    EXPECT_EQ(f[76], 1);
    EXPECT_EQ(f[77], 3);
    // The three sizes sit in the order block size, chunk size, fill limit, the same order the
    // sizes test patches from LOGH_BLOCK_SIZE. Byte 84 holds the block count, (2048 - 128) / 128 =
    // 15.
    EXPECT_EQ(GetLogU16(&f[78]), 128);
    EXPECT_EQ(GetLogU16(&f[80]), 2048);
    EXPECT_EQ(GetLogU16(&f[82]), 1910);
    EXPECT_EQ(GetLogU16(&f[84]), 15);
    EXPECT_EQ(GetLogU16(&f[86]), LOG_STATE_CLEAN);
    EXPECT_EQ(GetLogU32(&f[88]), 15u);
    for (int i = 92; i < 128; ++i) EXPECT_EQ(f[i], 0) << i;
    // Every block after the header is all 0xFF in a new log.
    for (size_t i = 128; i < f.size(); ++i) ASSERT_EQ(f[i], 0xFF) << i;

    // A memo longer than 64 bytes is cut, and fills the field without a terminator.
    const std::wstring longMemo(80, L'm');
    // The same object is used again after Close, and Create sets it up afresh.
    ASSERT_TRUE(log.Create(kLog, longMemo.c_str(), 4096, 0));
    wchar_t memo[LOG_MEMO_MAX + 1];
    log.GetMemo(memo);
    EXPECT_EQ(std::wstring(memo), std::wstring(64, L'm'));
    log.SetMemo(L"This is the default log file memo");
    log.GetMemo(memo);
    EXPECT_STREQ(memo, L"This is the default log file memo");
    log.Close();
    // Rewriting the memo with a 33-character text still leaves byte 74, just past the memo field,
    // unchanged.
    EXPECT_EQ(ReadFileBytes(kLog)[74], 0x1A);
}

TEST(LogFormat, BlockCountRoundsTheSizeUp) {
    struct Case { int size; size_t fileSize; };
    // The size beyond the 128-byte header is rounded up to whole 128-byte blocks. 2049 leaves
    // 1921, so 16 blocks and 128 + 2048 = 2176. 1000 leaves 872, so 7 blocks and 1024. 103392
    // leaves 103264, so 807 blocks and 103424.
    for (const Case c : {Case{2048, 2048}, Case{2049, 2176}, Case{1000, 1024}, Case{129, 256}, Case{103392, 103424}}) {
        LOG log;
        ASSERT_TRUE(log.Create(kLog, L"", c.size, 0)) << c.size;
        EXPECT_EQ(log.GetSize(), c.fileSize) << c.size;
        log.Close();
        EXPECT_EQ(ReadFileBytes(kLog).size(), c.fileSize) << c.size;
    }
    // Nothing fits a size without room for one block.
    LOG log;
    // A size of 128 leaves no byte for a block, so a header alone is refused, as are zero and
    // negative sizes.
    EXPECT_FALSE(log.Create(kLog, L"", 128, 0));
    EXPECT_FALSE(log.Create(kLog, L"", 0, 0));
    EXPECT_FALSE(log.Create(kLog, L"", -5, 0));
}

TEST(LogFormat, NonWrappingCapacityRule) {
    {
        LOG log;  // 15 blocks: 0 + 17 >= 15, nothing is accepted
        ASSERT_TRUE(log.Create(kLog, L"", 2048, 0));
        EXPECT_FALSE(log.AppendNote(1, L"x"));
        EXPECT_EQ(log.GetLineCount(), 0);
        log.Close();
    }
    LOG log;
    // This gives 60 blocks after the header.
    ASSERT_TRUE(log.Create(kLog, L"", 128 + 60 * 128, 0));
    LOGSTATE* s = log.GetState();
    ASSERT_EQ(s->blockCount, 60);
    int accepted = 0;
    for (int k = 0; k < 100000; ++k) {
        const int inUse = s->blocksInUse;
        const bool ok = AppendStreamEntry(log, k);
        // An append is accepted only while the blocks in use before it, plus 17, stay below the
        // block count. This log therefore stops taking entries once 43 blocks are in use.
        EXPECT_EQ(ok, inUse + 17 < 60) << k;
        if (!ok) break;
        ++accepted;
    }
    EXPECT_GT(accepted, 50);
    // The line count, the entries read back and the count ReadLog tallies must all equal the
    // number of appends accepted.
    EXPECT_EQ(log.GetLineCount(), accepted);
    const LogContents c = ReadLog(log);
    EXPECT_EQ(static_cast<int>(c.entries.size()), accepted);
    EXPECT_EQ(c.counted, accepted);
    log.Close();
}

// Block kinds and counts of every chunk, as laid out on the disk.
std::vector<std::pair<BYTE, int>> ChunkStarts(const std::vector<BYTE>& f) {
    std::vector<std::pair<BYTE, int>> out;
    // Assumes the default 128-byte block. The byte after a chunk-start kind is read as that
    // chunk's entry count.
    for (size_t p = 128; p + 128 <= f.size(); p += 128)
        if (IsChunkStart(f[p])) out.emplace_back(f[p], f[p + 1]);
    return out;
}

TEST(LogFormat, EntryThatStartsANewChunk) {
    struct Case {
        const char* what;
        int entries;
        int textLen;             // note text bytes (payload = text + 1, entry = payload + 8)
        int firstChunkEntries;   // entries of the first chunk
    };
    // 128 entries of 5 bytes fill a chunk by count; the 129th opens the next.
    // Entries of 100-byte payloads: 17 of them make fill 1836; 1836 + 100 > 1910, so the 18th
    // starts the next chunk. Payloads of 74: 23 make fill 1886, 1886 + 74 = 1960 > 1910.
    for (const Case c : {Case{"count", 129, 4, 128}, Case{"fill", 18, 99, 17}, Case{"fill74", 24, 73, 23}}) {
        LOG log;
        // A 64 KB log keeps the capacity rule out of the way, so only the chunk limits decide
        // where chunks split.
        ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
        for (int i = 0; i < c.entries; ++i) {
            std::wstring text(static_cast<size_t>(c.textLen), L'a');
            ASSERT_TRUE(log.AppendNote(1000 + i, text.c_str()));
        }
        log.Close();
        const auto starts = ChunkStarts(ReadFileBytes(kLog));
        ASSERT_EQ(starts.size(), 2u) << c.what;
        EXPECT_EQ(starts[0].second, c.firstChunkEntries) << c.what;
        EXPECT_EQ(starts[1].second, c.entries - c.firstChunkEntries) << c.what;
        EXPECT_EQ(starts[1].first, 0x81) << c.what;  // one block: chunk start and last block
    }
    // Exactly at the limit still joins: 1910 = 1836 + 74.
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    // 17 notes of 99 characters bring the fill to 1836, as in the fill case above.
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(log.AppendNote(5, std::wstring(99, L'a').c_str()));
    ASSERT_TRUE(log.AppendNote(5, std::wstring(73, L'a').c_str()));
    log.Close();
    const auto starts = ChunkStarts(ReadFileBytes(kLog));
    ASSERT_EQ(starts.size(), 1u);
    // All 18 entries share one chunk.
    EXPECT_EQ(starts[0].second, 18);
}

TEST(LogFormat, ChunkBlocksAndTimes) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    // Noisy text: the chunk needs several blocks.
    TestRandom r(3);
    const LONGLONG times[] = {5000, -7000, 9000};
    // The middle time is the smallest, so the check below tells the smallest time apart from both
    // the first and the last.
    for (LONGLONG t : times) ASSERT_TRUE(log.AppendNote(t, StreamText(r, 400, true).c_str()));
    log.Close();
    const std::vector<BYTE> f = ReadFileBytes(kLog);
    // A multi-block chunk's first block has kind 0x01 and holds the chunk's entry count, 3, at
    // byte 129.
    EXPECT_EQ(f[128], 0x01);
    EXPECT_EQ(f[129], 3);
    EXPECT_EQ(GetLogTime(&f[130]), -7000);  // the smallest entry time
    size_t p = 256;
    while (f[p] == 0x02) p += 128;
    EXPECT_EQ(f[p], 0x82);
    // The block after the chunk is still the erased 0xFF of a new log.
    EXPECT_EQ(f[p + 128], 0xFF);
    // The last block's data area ends in 0xFF padding.
    EXPECT_EQ(f[p + 127], 0xFF);
}

TEST(LogFormat, TimeOfFortyEightBits) {
    // The values include both ends of the signed 48-bit range, -(2^47) and 2^47 - 1.
    for (LONGLONG t : {0LL, 1LL, -1LL, 65535LL, 65536LL, -65536LL, 13'000'000'000'000LL, -11'644'473'600'000LL,
                       (1LL << 47) - 1, -(1LL << 47)}) {
        BYTE b[6];
        PutLogTime(b, t);
        EXPECT_EQ(GetLogTime(b), t) << t;
    }
    BYTE b[6];
    PutLogTime(b, -2);
    // -2 is stored as its low 16 bits, 0xFFFE, in the first two bytes, followed by the upper 32
    // bits, all ones, in the next four.
    EXPECT_EQ(GetLogU16(b), 0xFFFE);
    EXPECT_EQ(GetLogU32(b + 2), 0xFFFFFFFFu);

    // An entry before 1601 reads back with its negative time.
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 65536, 0));
    ASSERT_TRUE(log.AppendNote(-11'644'473'600'123LL, L"old"));
    const LogContents c = ReadLog(log);
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0].time, -11'644'473'600'123LL);
    log.Close();
}

TEST(LogFormat, IsValidLogFile) {
    LOG log;
    ASSERT_TRUE(log.Create(kLog, L"", 4096, 0));
    log.Close();
    const std::vector<BYTE> good = ReadFileBytes(kLog);
    struct Case { const char* what; std::vector<BYTE> bytes; bool valid; };
    std::vector<BYTE> version = good;
    // Byte 75, written as 1 in a new log, is checked on its own.
    version[75] = 2;
    std::vector<BYTE> magic = good;
    // Byte 3 lies inside the magic text at bytes 0 to 7.
    magic[3] = 'X';
    std::vector<BYTE> flagsOnly = good;
    flagsOnly[76] = 7;  // written, never checked
    const Case cases[] = {
        {"good", good, true},
        {"version", version, false},
        {"magic", magic, false},
        {"byte 76", flagsOnly, true},
        {"short", std::vector<BYTE>(good.begin(), good.begin() + 127), false},
        {"header only", std::vector<BYTE>(good.begin(), good.begin() + 128), true},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        WriteFileBytes(L"\\Flash Disk\\case.log", c.bytes);
        EXPECT_EQ(LOG::IsValidLogFile(L"\\Flash Disk\\case.log"), c.valid) << c.what;
        LOG other;
        // Open also wants at least one block.
        EXPECT_EQ(other.Open(L"\\Flash Disk\\case.log"), c.valid && c.bytes.size() >= 256) << c.what;
        other.Close();
    }
    // A file that does not exist is neither valid nor openable.
    EXPECT_FALSE(LOG::IsValidLogFile(L"\\Flash Disk\\missing.log"));
    EXPECT_FALSE(log.Open(L"\\Flash Disk\\missing.log"));
}

TEST(LogFormat, UnusableSizesAreRefused) {
    struct Case { int blockSize, chunkSize, fillLimit; bool usable; };
    const Case cases[] = {
        {128, 2048, 1910, true}, {9, 64, 40, true},     {8, 2048, 1910, false},   {4, 2048, 1910, false},
        {20000, 2048, 1910, false}, {128, 0, 1910, false}, {128, 100, 50, false}, {16384, 16376, 100, true},
    };
    for (const Case& c : cases) {
        // UsableLogSizes takes block size, chunk size, fill limit. Create takes them after the
        // total size as block size, fill limit, chunk size.
        EXPECT_EQ(UsableLogSizes(c.blockSize, c.chunkSize, c.fillLimit), c.usable) << c.blockSize << "/" << c.chunkSize;
        LOG log;
        EXPECT_EQ(log.Create(kLog, L"", 200000, static_cast<WORD>(c.blockSize), static_cast<WORD>(c.fillLimit),
                             static_cast<WORD>(c.chunkSize), 0),
                  c.usable);
        log.Close();
        if (!c.usable) {
            // A crafted header with these sizes is no log this engine opens.
            LOG good;
            ASSERT_TRUE(good.Create(kLog, L"", 8192, 0));
            good.Close();
            std::vector<BYTE> sizes(6);
            PutLogU16(&sizes[0], static_cast<WORD>(c.blockSize));
            PutLogU16(&sizes[2], static_cast<WORD>(c.chunkSize));
            PutLogU16(&sizes[4], static_cast<WORD>(c.fillLimit));
            // Overwrites the header's three sizes, starting at LOGH_BLOCK_SIZE, in the order
            // block, chunk, fill limit. Open therefore sees a header that is otherwise valid.
            PatchFile(kLog, LOGH_BLOCK_SIZE, sizes);
            EXPECT_FALSE(good.Open(kLog)) << c.blockSize << "/" << c.chunkSize;
        }
    }
}

TEST(LogFormat, PayloadForms) {
    BYTE p[LOG_PAYLOAD_AREA];
    int n = BuildNotePayload(p, L"Gate open");
    // A note is a 0 type byte followed by the text with no terminator: 1 + 9 = 10.
    EXPECT_EQ(n, 10);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(std::string(p + 1, p + n), "Gate open");

    n = BuildRecordPayload(p, L"Daily", L"1,2,3");
    // A record is type byte 1, then the name and the data, each followed by a 0.
    EXPECT_EQ(n, 5 + 5 + 3);
    const BYTE rec[] = {1, 'D', 'a', 'i', 'l', 'y', 0, '1', ',', '2', ',', '3', 0};
    EXPECT_EQ(std::vector<BYTE>(p, p + n), std::vector<BYTE>(rec, rec + sizeof rec));

    n = BuildSensorPayload(p, L"Stage", L"ft", 2, L"12.5");
    // A sensor payload has no type byte: name, 0, units, 0, the one-byte argument (2 here), then
    // the text value and a 0.
    const BYTE sen[] = {'S', 't', 'a', 'g', 'e', 0, 'f', 't', 0, 2, '1', '2', '.', '5', 0};
    EXPECT_EQ(std::vector<BYTE>(p, p + n), std::vector<BYTE>(sen, sen + sizeof sen));

    n = BuildSensorPayload(p, L"T", L"C", 0, 0.5);
    EXPECT_EQ(n, 1 + 1 + 11);  // name + units + 11
    const BYTE half[] = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};  // 0.5, low word first
    // Bytes 5 to 12 hold the double, after T, 0, C, 0 and the one-byte argument 0.
    EXPECT_EQ(std::vector<BYTE>(p + 5, p + 13), std::vector<BYTE>(half, half + 8));

    // Texts cut at their maxima; the separators still follow. The largest typed payload is 1263.
    const std::wstring name(300, L'n'), text(3000, L't');
    // Note text is cut to 1001 characters: 1 + 1001 = 1002.
    EXPECT_EQ(BuildNotePayload(p, text.c_str()), 1002);
    // The name is cut to 129 characters: 1 + 129 + 1 + 1001 + 1 = 1133.
    EXPECT_EQ(BuildRecordPayload(p, name.c_str(), text.c_str()), 1133);
    // Name and units are both cut to 129 characters: 129 + 1 + 129 + 1 + 1 + 1001 + 1 = 1263.
    EXPECT_EQ(BuildSensorPayload(p, name.c_str(), name.c_str(), 1, text.c_str()), 1263);
    // The name's separator is at 129, the units' separator at 130 + 129 = 259, the one-byte
    // argument at 260 and the text's terminator at 1262.
    EXPECT_EQ(p[129], 0);
    EXPECT_EQ(p[259], 0);
    EXPECT_EQ(p[260], 1);
    EXPECT_EQ(p[1262], 0);

    // Text goes through the code page: one byte per character.
    n = BuildNotePayload(p, L"\u20AC5 \u00E9");
    // The type byte plus four characters, each taking one byte.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(p[1], 0x80);
    EXPECT_EQ(p[4], 0xE9);
}

TEST(LogFormat, PayloadReadersStayInTheirBuffers) {
    // Buffers of exactly the documented sizes, on the heap so that an overrun is caught.
    std::vector<wchar_t> name(LOG_NAME_CHARS), units(LOG_NAME_CHARS), text(LOG_TEXT_CHARS), text2(LOG_TEXT_CHARS);
    BYTE q = 9;
    // Crafted payloads without any terminator, far longer than the maxima.
    std::vector<BYTE> junk(3000, 'x');
    junk[0] = 0;
    // The note reader takes at most 1001 characters after the type byte, although none of the
    // bytes is 0.
    EXPECT_TRUE(ReadNotePayload(junk.data(), static_cast<int>(junk.size()), text.data()));
    EXPECT_EQ(std::wcslen(text.data()), 1001u);
    junk[0] = 1;
    EXPECT_TRUE(ReadRecordPayload(junk.data(), static_cast<int>(junk.size()), name.data(), text.data()));
    // The record reader cuts name and text to 129 and 1001 characters, the same maxima the
    // builders use.
    EXPECT_EQ(std::wcslen(name.data()), 129u);
    EXPECT_EQ(std::wcslen(text.data()), 1001u);
    junk[0] = 'S';
    // The sensor form has no type byte, so the 'S' is the first name character.
    EXPECT_TRUE(ReadSensorPayload(junk.data(), static_cast<int>(junk.size()), name.data(), units.data(), q, text.data()));
    EXPECT_EQ(std::wcslen(name.data()), 129u);
    EXPECT_EQ(std::wcslen(units.data()), 129u);
    EXPECT_EQ(std::wcslen(text.data()), 1001u);

    // Round trips of every form.
    BYTE p[LOG_PAYLOAD_AREA];
    int n = BuildRecordPayload(p, L"Hourly", L"a,b");
    ASSERT_TRUE(ReadRecordPayload(p, n, name.data(), text.data()));
    EXPECT_STREQ(name.data(), L"Hourly");
    EXPECT_STREQ(text.data(), L"a,b");
    n = BuildSensorPayload(p, L"Rain", L"in", 1, L"0.25");
    ASSERT_TRUE(ReadSensorPayload(p, n, name.data(), units.data(), q, text.data()));
    EXPECT_STREQ(name.data(), L"Rain");
    EXPECT_STREQ(units.data(), L"in");
    EXPECT_EQ(q, 1);
    EXPECT_STREQ(text.data(), L"0.25");
    double v = 0;
    n = BuildSensorPayload(p, L"Temp", L"C", 0, -3.75);
    // This overload reads the value as the 8-byte double rather than as text.
    ASSERT_TRUE(ReadSensorPayload(p, n, name.data(), units.data(), q, v));
    EXPECT_EQ(v, -3.75);
    // Too short for the value: no read beyond the payload.
    EXPECT_FALSE(ReadSensorPayload(p, n - 1, name.data(), units.data(), q, v));
    // Truncated payloads give empty fields, never reads past their end.
    std::vector<BYTE> cut(p, p + 3);
    // Three bytes hold only part of the name. It reads as Tem, the fields after it read as empty,
    // and the call still succeeds.
    EXPECT_TRUE(ReadSensorPayload(cut.data(), 3, name.data(), units.data(), q, text.data()));
    EXPECT_STREQ(name.data(), L"Tem");
    EXPECT_STREQ(units.data(), L"");
    // A null, empty payload makes the call fail but still leaves the output empty.
    EXPECT_FALSE(ReadNotePayload(nullptr, 0, text2.data()));
    EXPECT_STREQ(text2.data(), L"");
}

TEST(LogFormat, EntryWalkRefusesBadLengths) {
    // Builds a chunk of total bytes filled with 0x41 and writes each given 16-bit length where the
    // previous entry ends. A length the walk would refuse advances only past its own two bytes,
    // and the lengths stop when no room is left for another one.
    auto chunk = [](std::initializer_list<int> lengths, int total) {
        std::vector<BYTE> c(static_cast<size_t>(total), 0x41);
        size_t p = 0;
        for (int l : lengths) {
            if (p + 2 > c.size()) break;
            PutLogU16(&c[p], static_cast<WORD>(l));
            p += (l >= LOG_MIN_ENTRY && l != 0xFFFF) ? static_cast<size_t>(l) : 2;
        }
        return c;
    };
    struct Case { const char* what; std::vector<BYTE> bytes; int found; int end; };
    const Case cases[] = {
        {"two then end mark", chunk({10, 12, 0xFFFF}, 24), 2, 22},
        {"zero length", chunk({10, 0, 10}, 40), 1, 10},
        {"below minimum", chunk({10, 8}, 40), 1, 10},
        {"past the end", chunk({10, 31}, 40), 1, 10},
        {"exactly to the end", chunk({10, 30}, 40), 2, 40},
        {"length only", chunk({10}, 11), 1, 10},
    };
    // The walk returns how many entries it accepted and sets end just past the last one. In the
    // first case that is 10 + 12 = 22. A length of 31 at offset 10 reaches 41, past 40, and is
    // refused, while 30 ends exactly at 40 and is kept. With 11 bytes, the single byte after the
    // first entry cannot hold a length.
    for (const Case& c : cases) {
        const BYTE* index[LOG_MAX_CHUNK_ENTRIES];
        int end = -1;
        EXPECT_EQ(IndexLogEntries(c.bytes.data(), static_cast<int>(c.bytes.size()), LOG_MAX_CHUNK_ENTRIES, index, &end),
                  c.found)
            << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
    // At most the count asked for.
    const std::vector<BYTE> many = chunk({9, 9, 9, 9, 9}, 45);
    // Five 9-byte entries are present, but only 3 are asked for. Here the index may be null and
    // end may be left out.
    EXPECT_EQ(IndexLogEntries(many.data(), 45, 3, nullptr), 3);
}

TEST(LogFormat, ReadableImageSize) {
    EXPECT_EQ(ReadableImageSize(128, 2048), 2025);  // 120 + 15 x 127
    // The first block yields blockSize - 8 readable bytes and each later block yields blockSize -
    // 1. So 120 bytes fit in one block, and 119, less than a full first block, gives 0.
    EXPECT_EQ(ReadableImageSize(128, 120), 120);
    EXPECT_EQ(ReadableImageSize(128, 119), 0);
    EXPECT_EQ(ReadableImageSize(64, 512), 56 + 7 * 63);
    // BlocksForImage goes the other way and rounds up. 121 bytes need a second block, and 2025 =
    // 120 + 15 x 127 fills 16.
    EXPECT_EQ(BlocksForImage(128, 1), 1);
    EXPECT_EQ(BlocksForImage(128, 120), 1);
    EXPECT_EQ(BlocksForImage(128, 121), 2);
    EXPECT_EQ(BlocksForImage(128, 2025), 16);
}

}  // namespace
