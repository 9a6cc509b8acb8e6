// The log engine against the plain file calls underneath it:
// - appends (entries/s, payload bytes/s) against write() of the same texts, 16 KB at a time,
//   both flushed to the disk every 1,000 entries;
// - reading every entry back (decoding each chunk);
// - the open scan of a 100 MB log not closed cleanly against a sequential read of the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "logs/logfile/log.h"
#include "logs/logfile/logengine.h"
#include "platform/files/boardpath.h"

namespace {

// A station root of its own, removed at exit.
const bool kRootChosen = [] {
    if (!std::getenv("ZAVO_ROOT")) setenv("ZAVO_ROOT", "/tmp/zavo-bench-XXXXXX", 1);
    return true;
}();

constexpr int kFlushEvery = 1000;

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

int64_t PayloadBytes() {
    int64_t n = 0;
    for (const auto& t : Texts()) n += static_cast<int64_t>(t.size()) + 1;  // note: kind byte + text
    return n;
}

std::string Host(const wchar_t* board) {
    std::string h;
    MapBoardPath(board, h);
    return h;
}

void BM_LogAppend(benchmark::State& state) {
    const auto& texts = Texts();
    LOG log;
    log.Create(L"\\Flash Disk\\bench.log", L"", 64 * 1024 * 1024, LOG_FLAG_WRAP);
    LONGLONG t = 13'000'000'000'000LL;
    for (auto _ : state) {
        for (size_t i = 0; i < texts.size(); ++i) {
            log.AppendNote(t += 1000, texts[i].c_str());
            if ((i + 1) % kFlushEvery == 0) log.SaveState();
        }
    }
    log.Close();
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * PayloadBytes());
}
BENCHMARK(BM_LogAppend)->Unit(benchmark::kMillisecond);

void BM_PlainWrite(benchmark::State& state) {
    const auto& texts = Texts();
    std::vector<std::string> narrow;
    for (const auto& w : texts) narrow.push_back(std::string(w.begin(), w.end()) + "\n");
    const std::string path = Host(L"\\Flash Disk\\plain.txt");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    std::string buf;
    for (auto _ : state) {
        for (size_t i = 0; i < narrow.size(); ++i) {
            buf += narrow[i];
            if (buf.size() >= 16384) {
                benchmark::DoNotOptimize(::write(fd, buf.data(), buf.size()));
                buf.clear();
            }
            if ((i + 1) % kFlushEvery == 0) {
                benchmark::DoNotOptimize(::write(fd, buf.data(), buf.size()));
                buf.clear();
                ::fsync(fd);
            }
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * PayloadBytes());
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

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
    state.SetBytesProcessed(entries / static_cast<int64_t>(texts.size()) * PayloadBytes());
}
BENCHMARK(BM_LogReadBack)->Unit(benchmark::kMillisecond);

// A 100 MB wrapping log, full, left in the state of a log not closed cleanly.
const wchar_t* const kBig = L"\\Flash Disk\\big.log";
void MakeBigLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto& texts = Texts();
        LOG log;
        log.Create(kBig, L"", 100 * 1024 * 1024, LOG_FLAG_WRAP);
        LONGLONG t = 0;
        while (log.GetState()->droppedEntries == 0)
            for (const auto& text : texts) log.AppendNote(++t, text.c_str());
        log.Close();
        const int fd = ::open(Host(kBig).c_str(), O_WRONLY);
        const BYTE open[2] = {LOG_STATE_OPEN, 0};
        benchmark::DoNotOptimize(::pwrite(fd, open, 2, LOGH_STATE));
        ::close(fd);
    });
}

void BM_LogOpenScan(benchmark::State& state) {
    MakeBigLog();
    for (auto _ : state) {
        LOG log;
        if (!log.Open(kBig)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(log.GetLineCount());
        log.GetState()->headerClean = true;  // leave the file as it was: no save at close
        log.GetState()->dirty = false;
        log.GetState()->writeLen = 0;
        log.Close();
    }
    state.SetBytesProcessed(state.iterations() * 100LL * 1024 * 1024);
}
BENCHMARK(BM_LogOpenScan)->Unit(benchmark::kMillisecond);

void BM_RawSequentialRead(benchmark::State& state) {
    MakeBigLog();
    std::vector<char> buf(65536);
    for (auto _ : state) {
        const int fd = ::open(Host(kBig).c_str(), O_RDONLY);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) benchmark::DoNotOptimize(buf[0]);
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * 100LL * 1024 * 1024);
}
BENCHMARK(BM_RawSequentialRead)->Unit(benchmark::kMillisecond);

}  // namespace
