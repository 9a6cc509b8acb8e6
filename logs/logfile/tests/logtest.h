// Helpers for the log engine tests: reading every entry back through the engine's chunk
// decoding, raw file access, and a deterministic stream of mixed entries.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "logs/logfile/log.h"
#include "logs/logfile/logengine.h"
#include "platform/files/boardpath.h"

struct LogEntry {
    LONGLONG time = 0;
    std::vector<BYTE> payload;
    bool operator==(const LogEntry& o) const { return time == o.time && payload == o.payload; }
};

struct LogContents {
    std::vector<LogEntry> entries;  // readable entries, oldest first
    int counted = 0;                // sum of the chunk-start blocks' entry counts
    int chunks = 0;
    int unreadableChunks = 0;
};

// Lays the open chunk into blocks (as a reader does) and decodes every chunk from the oldest to
// the newest.
inline LogContents ReadLog(LOG& log) {
    LogContents c;
    LOGSTATE* s = log.GetState();
    std::lock_guard<std::recursive_mutex> g(s->lock);
    s->LayOut(true, false);
    std::vector<BYTE> buf(s->chunkSize);
    for (int b = 0; b <= s->newestChunk && b < s->blocksInUse + 1; ++b) {
        const BYTE* blk = s->ReadBlock(b);
        if (!IsChunkStart(blk[0]) || blk[1] == 0) continue;
        const int count = blk[1];
        c.counted += count;
        ++c.chunks;
        LogChunkInfo info;
        if (!s->DecodeChunk(b, buf.data(), info)) {
            ++c.unreadableChunks;
            continue;
        }
        const BYTE* index[LOG_MAX_CHUNK_ENTRIES];
        const int found = IndexLogEntries(buf.data(), info.length, count, index);
        if (found < count) ++c.unreadableChunks;
        for (int i = 0; i < found; ++i) {
            LogEntry e;
            e.time = GetLogTime(index[i] + 2);
            const int len = GetLogU16(index[i]) - LOG_ENTRY_HEADER;
            e.payload.assign(index[i] + LOG_ENTRY_HEADER, index[i] + LOG_ENTRY_HEADER + len);
            c.entries.push_back(std::move(e));
        }
    }
    return c;
}

inline std::string HostPath(const wchar_t* board) {
    std::string host;
    EXPECT_TRUE(MapBoardPath(board, host));
    return host;
}

inline std::vector<BYTE> ReadFileBytes(const wchar_t* board) {
    std::vector<BYTE> out;
    if (FILE* f = std::fopen(HostPath(board).c_str(), "rb")) {
        BYTE buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

inline void WriteFileBytes(const wchar_t* board, const std::vector<BYTE>& bytes) {
    FILE* f = std::fopen(HostPath(board).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Patches bytes of a file in place.
inline void PatchFile(const wchar_t* board, long offset, const std::vector<BYTE>& bytes) {
    FILE* f = std::fopen(HostPath(board).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A small deterministic generator (no shared state, same stream in every process).
struct TestRandom {
    uint64_t s;
    explicit TestRandom(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t Next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 11);
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
};

// Entry number k of a mixed stream: notes, records and sensor readings of varied lengths, some
// compressible and some not. The time grows with k.
inline LONGLONG StreamTime(int k) { return 13'000'000'000'000LL + static_cast<LONGLONG>(k) * 1000 + k % 7; }

inline std::wstring StreamText(TestRandom& r, int len, bool noisy) {
    std::wstring t;
    for (int i = 0; i < len; ++i)
        t.push_back(noisy ? static_cast<wchar_t>(0x20 + r.Below(0x5F)) : static_cast<wchar_t>(L"abcab c"[r.Below(7)]));
    return t;
}

// Appends entry k to log (and gives the payload it should read back as).
inline bool AppendStreamEntry(LOG& log, int k, std::vector<BYTE>* expect = nullptr) {
    TestRandom r(static_cast<uint64_t>(k) + 7);
    BYTE area[LOG_PAYLOAD_AREA];
    const LONGLONG t = StreamTime(k);
    const bool noisy = r.Below(4) == 0;
    int n = 0;
    bool ok = false;
    switch (r.Below(3)) {
        case 0: {
            const std::wstring text = L"note " + std::to_wstring(k) + L" " + StreamText(r, r.Below(200), noisy);
            ok = log.AppendNote(t, text.c_str());
            n = BuildNotePayload(area, text.c_str());
            break;
        }
        case 1: {
            const std::wstring name = L"Rec" + std::to_wstring(r.Below(5));
            const std::wstring text = std::to_wstring(k) + L"," + StreamText(r, r.Below(120), noisy);
            ok = log.AppendRecord(t, name.c_str(), text.c_str());
            n = BuildRecordPayload(area, name.c_str(), text.c_str());
            break;
        }
        default: {
            const std::wstring name = L"Stage" + std::to_wstring(r.Below(4));
            const std::wstring value = std::to_wstring(k) + L"." + std::to_wstring(r.Below(1000));
            const BYTE q = static_cast<BYTE>(r.Below(3));
            ok = log.AppendSensor(t, name.c_str(), L"ft", q, value.c_str());
            n = BuildSensorPayload(area, name.c_str(), L"ft", q, value.c_str());
            break;
        }
    }
    if (expect) expect->assign(area, area + n);
    return ok;
}

inline LogEntry StreamEntry(int k) {
    LOG scratch;  // not opened: the append fails, the payload is built all the same
    LogEntry e;
    e.time = StreamTime(k);
    AppendStreamEntry(scratch, k, &e.payload);
    return e;
}
