// bench-links: Logger
// The log engine against the plain file calls underneath it, in wall time:
// - appends with a save (blocks and header on the disk) every 1,000 entries against write() of
//   the same entry bytes (length, time, kind, text) in 16 KB pieces with an fdatasync at the same
//   entries;
// - reading every entry back (decoding each chunk);
// - the open scan of a 100 MB log not closed cleanly against a sequential read of the same file,
//   with a warm page cache and with a cold one (posix_fadvise DONTNEED on the file first);
// - bytes on the disk per entry, against lzop -1 of the same entry bytes (when lzop is there).
// Run with --benchmark_enable_random_interleaving --benchmark_repetitions=N so that the cases
// take turns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "logs/logfile/log.h"
#include "logs/logfile/logengine.h"
#include "platform/files/boardpath.h"

#include "benchroot.h"

namespace {

constexpr int kSaveEvery = 1000;
constexpr LONGLONG kTime0 = 13'000'000'000'000LL;

// Texts like a station's: readings and records, some notes with noisier text.
const std::vector<std::wstring>& Texts() {
    static const std::vector<std::wstring> texts = [] {
        std::vector<std::wstring> t;
        uint32_t s = 12345;
        auto next = [&s] { return s = s * 1103515245u + 12345u, (s >> 16) & 0x7FFF; };
        for (int i = 0; i < 10000; ++i) {
            switch (i % 4) {
                case 0: t.push_back(L"Stage,ft," + std::to_wstring(next() % 10000) + L"." + std::to_wstring(next() % 100)); break;
                case 1: t.push_back(L"Rain,in,0." + std::to_wstring(next() % 100) + L",G"); break;
                case 2: {
                    std::wstring n = L"Battery " + std::to_wstring(next() % 15) + L" V, panel ";
                    for (int k = 0; k < 30; ++k) n.push_back(static_cast<wchar_t>(0x21 + next() % 90));
                    t.push_back(n);
                    break;
                }
                default: t.push_back(L"Daily,12/14/2024,08:00:00," + std::to_wstring(next() % 1000) + L",OK"); break;
            }
        }
        return t;
    }();
    return texts;
}

// The bytes of entry i as the log keeps them: length, time, note kind, text.
std::string EntryBytes(size_t i) {
    BYTE payload[LOG_PAYLOAD_AREA];
    const int n = BuildNotePayload(payload, Texts()[i].c_str());
    std::string e(LOG_ENTRY_HEADER, '\0');
    PutLogU16(reinterpret_cast<BYTE*>(e.data()), static_cast<WORD>(n + LOG_ENTRY_HEADER));
    PutLogTime(reinterpret_cast<BYTE*>(e.data()) + 2, kTime0 + static_cast<LONGLONG>(i) * 1000);
    e.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(n));
    return e;
}

const std::vector<std::string>& Entries() {
    static const std::vector<std::string> entries = [] {
        std::vector<std::string> v;
        for (size_t i = 0; i < Texts().size(); ++i) v.push_back(EntryBytes(i));
        return v;
    }();
    return entries;
}

int64_t EntryBytesTotal() {
    int64_t n = 0;
    for (const auto& e : Entries()) n += static_cast<int64_t>(e.size());
    return n;
}

std::string Host(const wchar_t* board) {
    std::string h;
    MapBoardPath(board, h);
    return h;
}

void DropCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void BM_LogAppend(benchmark::State& state) {
    const auto& texts = Texts();
    LOG log;
    log.Create(L"\\Flash Disk\\bench.log", L"", 64 * 1024 * 1024, LOG_FLAG_WRAP);
    LONGLONG t = kTime0;
    for (auto _ : state) {
        for (size_t i = 0; i < texts.size(); ++i) {
            log.AppendNote(t += 1000, texts[i].c_str());
            if ((i + 1) % kSaveEvery == 0) log.SaveState();
        }
    }
    log.Close();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * EntryBytesTotal());
}
BENCHMARK(BM_LogAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same entry bytes, written in 16 KB pieces, flushed and synced at the same
// entries as the log's saves.
void BM_PlainWriteSync(benchmark::State& state) {
    const auto& entries = Entries();
    const std::string path = Host(L"\\Flash Disk\\plain.bin");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    std::string buf;
    for (auto _ : state) {
        for (size_t i = 0; i < entries.size(); ++i) {
            buf += entries[i];
            if (buf.size() >= 16384) {
                benchmark::DoNotOptimize(::write(fd, buf.data(), buf.size()));
                buf.clear();
            }
            if ((i + 1) % kSaveEvery == 0) {
                benchmark::DoNotOptimize(::write(fd, buf.data(), buf.size()));
                buf.clear();
                ::fdatasync(fd);
            }
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
    state.SetBytesProcessed(state.iterations() * EntryBytesTotal());
}
BENCHMARK(BM_PlainWriteSync)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads every entry of a log holding the texts ten times over.
void BM_LogReadBack(benchmark::State& state) {
    const auto& texts = Texts();
    LOG log;
    log.Create(L"\\Flash Disk\\read.log", L"", 16 * 1024 * 1024, 0);
    LONGLONG t = 0;
    for (int r = 0; r < 10; ++r)
        for (const auto& text : texts) log.AppendNote(++t, text.c_str());
    log.Close();
    log.Open(L"\\Flash Disk\\read.log");
    LOGSTATE* s = log.GetState();
    std::vector<BYTE> buf(s->chunkSize);
    int64_t entries = 0;
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> g(s->lock);
        s->readLen = 0;  // from the file, not the window left by the last round
        s->blockPos = -1;
        for (int b = 0; b <= s->newestChunk; ++b) {
            const BYTE* blk = s->ReadBlock(b);
            if (!IsChunkStart(blk[0])) continue;
            LogChunkInfo info;
            if (!s->DecodeChunk(b, buf.data(), info)) continue;
            const BYTE* index[LOG_MAX_CHUNK_ENTRIES];
            const int n = IndexLogEntries(buf.data(), info.length, info.entries, index);
            for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(GetLogTime(index[i] + 2));
            entries += n;
        }
    }
    log.Close();
    state.SetItemsProcessed(entries);
    state.SetBytesProcessed(entries / static_cast<int64_t>(texts.size()) * EntryBytesTotal());
}
BENCHMARK(BM_LogReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 100 MB wrapping log, full, left in the state of a log not closed cleanly.
const wchar_t* const kBig = L"\\Flash Disk\\big.log";
constexpr int64_t kBigSize = 100LL * 1024 * 1024;
void MakeBigLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto& texts = Texts();
        LOG log;
        log.Create(kBig, L"", static_cast<int>(kBigSize), LOG_FLAG_WRAP);
        LONGLONG t = 0;
        while (log.GetState()->droppedEntries == 0)
            for (const auto& text : texts) log.AppendNote(++t, text.c_str());
        log.Close();
        const int fd = ::open(Host(kBig).c_str(), O_WRONLY);
        const BYTE open[2] = {LOG_STATE_OPEN, 0};
        benchmark::DoNotOptimize(::pwrite(fd, open, 2, LOGH_STATE));
        ::fsync(fd);
        ::close(fd);
    });
}

// state.range(0): 1 = cold page cache.
void BM_LogOpenScan(benchmark::State& state) {
    MakeBigLog();
    const bool cold = state.range(0) != 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            DropCache(Host(kBig));
            state.ResumeTiming();
        }
        LOG log;
        if (!log.Open(kBig)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(log.GetLineCount());
        log.GetState()->headerClean = true;  // leave the file as it was: no save at close
        log.GetState()->dirty = false;
        log.GetState()->writeLen = 0;
        log.Close();
    }
    state.SetBytesProcessed(state.iterations() * kBigSize);
    state.SetLabel(cold ? "cold" : "warm");
}
BENCHMARK(BM_LogOpenScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSequentialRead(benchmark::State& state) {
    MakeBigLog();
    const bool cold = state.range(0) != 0;
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            DropCache(Host(kBig));
            state.ResumeTiming();
        }
        const int fd = ::open(Host(kBig).c_str(), O_RDONLY);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) benchmark::DoNotOptimize(buf[0]);
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * kBigSize);
    state.SetLabel(cold ? "cold" : "warm");
}
BENCHMARK(BM_RawSequentialRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes on the disk per entry: the log's blocks in use against lzop -1 of the same entry bytes
// (reported as counters; the format's chunks and blocks set the log's floor).
void BM_BytesPerEntry(benchmark::State& state) {
    const auto& entries = Entries();
    double logBytes = 0, lzopBytes = 0;
    for (auto _ : state) {
        LOG log;
        log.Create(L"\\Flash Disk\\size.log", L"", 16 * 1024 * 1024, 0);
        for (size_t i = 0; i < entries.size(); ++i)
            log.Append(kTime0 + static_cast<LONGLONG>(i) * 1000,
                       reinterpret_cast<const BYTE*>(entries[i].data()) + LOG_ENTRY_HEADER,
                       static_cast<int>(entries[i].size()) - LOG_ENTRY_HEADER);
        log.Flush(true);
        LOGSTATE* s = log.GetState();
        logBytes = static_cast<double>(s->blocksInUse) * s->blockSize;
        log.Close();
        const std::string raw = Host(L"\\Flash Disk\\entries.bin");
        if (FILE* f = std::fopen(raw.c_str(), "wb")) {
            for (const auto& e : entries) std::fwrite(e.data(), 1, e.size(), f);
            std::fclose(f);
        }
        lzopBytes = 0;
        const std::string cmd = "lzop -1 -c '" + raw + "' 2>/dev/null | wc -c";
        if (FILE* p = popen(cmd.c_str(), "r")) {
            long long n = 0;
            if (std::fscanf(p, "%lld", &n) == 1) lzopBytes = static_cast<double>(n);
            pclose(p);
        }
    }
    const double n = static_cast<double>(entries.size());
    state.counters["entry_bytes"] = static_cast<double>(EntryBytesTotal()) / n;
    state.counters["log_bytes"] = logBytes / n;
    state.counters["lzop1_bytes"] = lzopBytes / n;  // 0: lzop is not installed
}
BENCHMARK(BM_BytesPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
