// bench-links: Pentar Logger Station
// Readers and writers of data logs, in wall time:
// - a cursor's pass over a 100 MB log (MoveNext, IsNote, IsRecord, ReadSensor on every entry)
//   against a plain sequential read of the same file in 1 MB pieces;
// - Search for an old time (the tenth entry) in 100 MB and 1 GB logs, with a warm page cache and
//   with a cold one (posix_fadvise DONTNEED on the file first): on a log that is open (the block
//   groups' summaries made) and as the first search after opening it (open included);
// - CLogDesc::AppendSensor of readings against the engine's append of the same prebuilt payload;
// - report lines per second that the system-log hook turns into notes, against the system log's
//   own AppendNote of the same texts.
// The big logs are laid out directly (chunks of sensor entries as the engine writes them, a ring
// not yet wrapped, header saved clean), once per process. Run with
// --benchmark_enable_random_interleaving --benchmark_repetitions=N so that the cases take turns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/services/report.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "platform/files/boardpath.h"
#include "platform/board/lzo.h"
#include "platform/kernel/handles.h"
#include "setup/sensordata.h"

#include "benchroot.h"

namespace {

constexpr LONGLONG kTime0 = 13'000'000'000'000LL;
constexpr int kBlock = LOG_DEFAULT_BLOCK_SIZE;

std::string Host(const wchar_t* board) {
    std::string h;
    MapBoardPath(board, h);
    return h;
}

struct BigLog {
    std::wstring name;
    long long entries = 0;
};

// Lays out a log of `bytes` bytes filled with chunks of sensor entries one second apart.
BigLog Build(const wchar_t* name, long long bytes) {
    BigLog out{name, 0};
    const long long n = (bytes - LOG_HEADER_SIZE) / kBlock;
    std::FILE* f = std::fopen(Host(name).c_str(), "wb");
    if (!f) std::abort();
    std::vector<BYTE> body;
    body.reserve(1 << 22);
    std::vector<BYTE> chunk(LOG_DEFAULT_CHUNK_SIZE), image(LZO::MaxCompressed(LOG_DEFAULT_CHUNK_SIZE));
    long long block = 0, newest = 0;
    long long k = 0;
    std::fseek(f, LOG_HEADER_SIZE, SEEK_SET);
    while (block + 24 < n) {
        int fill = 0, count = 0;
        const LONGLONG first = kTime0 + k * 1000;
        for (;;) {
            BYTE payload[LOG_PAYLOAD_AREA];
            const std::wstring value = std::to_wstring(k % 10000) + L"." + std::to_wstring(k % 97);
            const int len = BuildSensorPayload(payload, k % 3 ? L"Stage" : L"Rain", L"ft", static_cast<BYTE>(k % 5 == 0),
                                               value.c_str());
            if (count > 0 && (fill + len > LOG_DEFAULT_FILL_LIMIT || count >= LOG_MAX_CHUNK_ENTRIES)) break;
            PutLogU16(chunk.data() + fill, static_cast<WORD>(len + LOG_ENTRY_HEADER));
            PutLogTime(chunk.data() + fill + 2, kTime0 + k * 1000);
            std::memcpy(chunk.data() + fill + LOG_ENTRY_HEADER, payload, static_cast<size_t>(len));
            fill += len + LOG_ENTRY_HEADER;
            ++count;
            ++k;
        }
        chunk[fill] = chunk[fill + 1] = 0xFF;
        int ilen = 0;
        Lzo.Compress(chunk.data(), fill + LOG_END_MARK, image.data(), ilen);
        newest = block;
        int done = 0;
        BYTE kind = LOG_BLOCK_START;
        while (done < ilen) {
            BYTE b[kBlock];
            std::memset(b, 0xFF, kBlock);
            const int off = kind == LOG_BLOCK_START ? LOG_START_DATA : LOG_CONT_DATA;
            const int m = std::min(kBlock - off, ilen - done);
            b[0] = kind | (m == ilen - done ? LOG_BLOCK_LAST : 0);
            if (kind == LOG_BLOCK_START) {
                b[1] = static_cast<BYTE>(count);
                PutLogTime(b + 2, first);
            }
            std::memcpy(b + off, image.data() + done, static_cast<size_t>(m));
            body.insert(body.end(), b, b + kBlock);
            done += m;
            kind = LOG_BLOCK_CONT;
            ++block;
        }
        out.entries += count;
        if (body.size() >= (1u << 22)) {
            std::fwrite(body.data(), 1, body.size(), f);
            body.clear();
        }
    }
    body.insert(body.end(), static_cast<size_t>((n - block) * kBlock), LOG_BLOCK_EMPTY);
    std::fwrite(body.data(), 1, body.size(), f);
    BYTE h[LOG_HEADER_SIZE];
    BuildLogHeader(h, L"bench", LOG_FLAG_WRAP, kBlock, LOG_DEFAULT_CHUNK_SIZE, LOG_DEFAULT_FILL_LIMIT,
                   static_cast<int>(n), LOG_STATE_CLEAN);
    PutLogU32(h + LOGH_NEWEST, static_cast<DWORD>(newest));
    PutLogU32(h + LOGH_IN_USE, static_cast<DWORD>(block));
    PutLogU32(h + LOGH_ENTRIES, static_cast<DWORD>(out.entries));
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(h, 1, LOG_HEADER_SIZE, f);
    std::fflush(f);
    ::fsync(fileno(f));
    std::fclose(f);
    return out;
}

const BigLog& Log100() {
    static const BigLog log = Build(L"\\Flash Disk\\big100.log", 100LL << 20);
    return log;
}

const BigLog& Log1G() {
    static const BigLog log = Build(L"\\Flash Disk\\big1g.log", 1LL << 30);
    return log;
}

void DropCache(const std::wstring& name) {
    const platform::UniqueFd fd(::open(Host(name.c_str()).c_str(), O_RDONLY));
    if (!fd) return;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

void BM_CursorPass100MB(benchmark::State& state) {
    const BigLog& big = Log100();
    LOG log;
    if (!log.Open(big.name.c_str())) state.SkipWithError("open");
    long long n = 0;
    for (auto _ : state) {
        LOGCURSOR c(log);
        n = 0;
        wchar_t name[LOG_NAME_CHARS], units[LOG_NAME_CHARS], value[LOG_TEXT_CHARS];
        if (c.GotoTop()) {
            do {
                LONGLONG t = 0;
                BYTE q = 0;
                if (!c.IsNote() && !c.IsRecord() && c.ReadSensor(t, name, units, q, value)) ++n;
            } while (c.MoveNext());
        }
    }
    if (n != big.entries) state.SkipWithError("entries missing");
    state.counters["entries/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(state.iterations() * (100LL << 20));
    log.Close();
}
BENCHMARK(BM_CursorPass100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawRead100MB(benchmark::State& state) {
    const BigLog& big = Log100();
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        const platform::UniqueFd fd(::open(Host(big.name.c_str()).c_str(), O_RDONLY));
        long long total = 0;
        for (ssize_t r; (r = ::read(fd.get(), buf.data(), buf.size())) > 0;) total += r;
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * (100LL << 20));
}
BENCHMARK(BM_RawRead100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// arg 0: 100 MB or 1 GB; arg 1: cold cache.
void BM_SearchOldTime(benchmark::State& state) {
    const BigLog& big = state.range(0) ? Log1G() : Log100();
    const bool cold = state.range(1) != 0;
    LOG log;
    if (!log.Open(big.name.c_str())) state.SkipWithError("open");
    LOGCURSOR c(log);
    const LONGLONG t = kTime0 + 10 * 1000;
    c.Search(t);  // the summaries of an open log are made
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            DropCache(big.name);
            state.ResumeTiming();
        }
        if (!c.Search(t) || c.GetCurrentLine() != 10) state.SkipWithError("wrong entry");
    }
    log.Close();
}
BENCHMARK(BM_SearchOldTime)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The first search after the log is opened makes the block groups' summaries (one read of the
// ring); the searches after it read only the groups they stop in.
void BM_FirstSearchAfterOpen(benchmark::State& state) {
    const BigLog& big = state.range(0) ? Log1G() : Log100();
    const bool cold = state.range(1) != 0;
    const LONGLONG t = kTime0 + 10 * 1000;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            DropCache(big.name);
            state.ResumeTiming();
        }
        LOG log;
        if (!log.Open(big.name.c_str())) state.SkipWithError("open");
        {
            LOGCURSOR c(log);
            if (!c.Search(t) || c.GetCurrentLine() != 10) state.SkipWithError("wrong entry");
        }
        log.Close();
    }
}
BENCHMARK(BM_FirstSearchAfterOpen)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kAppends = 100000;

void BM_DescAppendSensor(benchmark::State& state) {
    CSensorData r;
    r.m_Units = L"ft";
    r.m_Quality = 0;
    std::vector<CString> values;
    for (int i = 0; i < 1000; ++i) values.push_back(CString(std::to_wstring(i % 700) + L"." + std::to_wstring(i % 13)));
    for (auto _ : state) {
        CLogDesc d(CString(L"\\Flash Disk\\desc.log"), 16 << 20, true, false);
        d.Create();
        for (int i = 0; i < kAppends; ++i) {
            r.m_TimeStamp = kTime0 + i * 1000LL;
            r.m_Value = values[static_cast<size_t>(i % 1000)];
            d.AppendSensor(L"Stage", r);
        }
        d.SaveState();
        d.Close();
    }
    state.counters["appends/s"] = benchmark::Counter(kAppends, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DescAppendSensor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineAppendRaw(benchmark::State& state) {
    std::vector<std::vector<BYTE>> payloads;
    for (int i = 0; i < 1000; ++i) {
        BYTE p[LOG_PAYLOAD_AREA];
        const std::wstring v = std::to_wstring(i % 700) + L"." + std::to_wstring(i % 13);
        const int n = BuildSensorPayload(p, L"Stage", L"ft", 0, v.c_str());
        payloads.emplace_back(p, p + n);
    }
    for (auto _ : state) {
        LOG log;
        log.Create(L"\\Flash Disk\\raw.log", L"", 16 << 20, LOG_FLAG_WRAP);
        for (int i = 0; i < kAppends; ++i) {
            const auto& p = payloads[static_cast<size_t>(i % 1000)];
            log.Append(kTime0 + i * 1000LL, p.data(), static_cast<int>(p.size()));
        }
        log.SaveState();
        log.Close();
    }
    state.counters["appends/s"] = benchmark::Counter(kAppends, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EngineAppendRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kLines = 50000;

// arg 0: through the report log and its hook; arg 1: the system log's AppendNote.
void BM_SystemLogLines(benchmark::State& state) {
    const bool hook = state.range(0) == 0;
    std::vector<std::wstring> texts;
    for (int i = 0; i < 1000; ++i) texts.push_back(L"Pump " + std::to_wstring(i % 7) + L" stalled at " + std::to_wstring(i));
    for (auto _ : state) {
        auto* log = new CLogDesc(CString(PENTAR_SYSTEM_LOG), 4 << 20, true, false);
        Pentar.CreateLog(log);
        if (hook) {
            // Only the hook: no line goes on to the remote communications program.
            Report.SetSerialDebugFilter(0);
            Report.Hook(LogMessage, nullptr);
            Report.SetFilter(LogMessage, PENTAR_SYSTEM_LOG_MASK);
            for (int i = 0; i < kLines; ++i) Report.Warning(L"%s", texts[static_cast<size_t>(i % 1000)].c_str());
            Report.UnHook(LogMessage);
        } else {
            for (int i = 0; i < kLines; ++i) log->AppendNote(texts[static_cast<size_t>(i % 1000)].c_str());
        }
        Pentar.Empty();
    }
    state.counters["lines/s"] = benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SystemLogLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
