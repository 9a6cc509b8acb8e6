// bench-links: RemoteCore
// A port session's input: bytes per second through ReadFrame at an unlimited rate (a port in
// memory) for typed text (edited, echoed and handed on line by line) and for frames of 1 KB,
// against a plain read loop of the same bytes in blocks of 256; and the time a table change
// waits while eight threads walk the table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/values/bxppacket.h"
#include "benchroot.h"
#include "platform/kernel/clock.h"
#include "remote/sessions/sessiontable.h"
#include "remote/tests/sessiontest.h"

namespace {

constexpr size_t kBlock = 64 * 1024;

std::string TextBlock() {
    std::string text;
    while (text.size() < kBlock) text += "TYPE \\Flash Disk\\data.log\r";
    return text;
}

std::string FrameBlock() {
    TBXPData data;
    data.Write(TProtoOpcode::Data);
    std::string body(1000, 'v');
    data.Write(body.data(), static_cast<int>(body.size()));
    TBXPPacket p;
    p.Write(L"NORVO", L"PC", 1, data);
    const TData f = p.Get();
    const std::string frame(f(), static_cast<size_t>(f.GetLength()));
    std::string all;
    while (all.size() < kBlock) all += frame;
    return all;
}

// A terminal already logged in.
struct TLoggedIn : sessiontest::TMemorySession {
    TLoggedIn() {
        Session->LoggedIn = true;
        Session->NoCarrierCheck = true;
        TRemoteSession::LineHandler = [](TRemoteSession&, const CString&) {};
    }
    ~TLoggedIn() { Session->LoggedIn = false; }
};

void Input(benchmark::State& state, const std::string& block) {
    TLoggedIn t;
    TBXPPacket frame;
    for (auto _ : state) {
        t.Port->Type(block);
        while (t.Session->InputAvailable()) benchmark::DoNotOptimize(t.Session->ReadFrame(frame));
        t.Port->TakeOutput();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

void BM_ReadFrameText(benchmark::State& state) { Input(state, TextBlock()); }
void BM_ReadFrameFrames1K(benchmark::State& state) { Input(state, FrameBlock()); }

void BM_PlainReadLoop(benchmark::State& state) {
    sessiontest::TMemoryPort port;
    const std::string block = TextBlock();
    unsigned char buf[256];
    for (auto _ : state) {
        port.Type(block);
        size_t sum = 0;
        for (;;) {
            const int n = port.NumberBytesInputBuffer();
            if (n <= 0) break;
            const int got = port.Get(buf, n < 256 ? n : 256);
            for (int i = 0; i < got; ++i) sum += buf[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

// Microseconds a change waits for the holds of eight walkers.
void BM_TableChangeWithEightWalkers(benchmark::State& state) {
    for (int slot = 1; slot <= 8; ++slot)
        g_Sessions.Set(slot, std::make_shared<TRemoteSession>(slot, L"COM:9600", L"COM9:", 9600, sessiontest::Kind(L"COM")));
    std::atomic<bool> stop{false};
    std::vector<std::thread> walkers;
    for (int i = 0; i < 8; ++i)
        walkers.emplace_back([&stop] {
            while (!stop) {
                TTableWalk walk(g_Sessions);
                DWORD filter = 0;
                for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
                    if (walk[slot]) filter |= walk[slot]->ReportFilter;
                benchmark::DoNotOptimize(filter);
            }
        });
    for (auto _ : state) {
        g_Sessions.LockTableForChange();
        g_Sessions.UnlockTable();
    }
    stop = true;
    for (auto& w : walkers) w.join();
    for (int slot = 1; slot <= 8; ++slot) g_Sessions.Take(slot);
}

}  // namespace

BENCHMARK(BM_ReadFrameText);
BENCHMARK(BM_ReadFrameFrames1K);
BENCHMARK(BM_PlainReadLoop);
BENCHMARK(BM_TableChangeWithEightWalkers)->Unit(benchmark::kMicrosecond)->UseRealTime();
