// bench-links: RemoteCore
// Remote's packet link: microseconds per packet through the receive thread and the offer walk
// with 1, 5 and 20 listeners registered, against the bare frame read and decode of the same
// packets on the same in-memory port; and the trace text of a Curdata field of 50 values
// (DecodePacketBody) against formatting the same numbers with the platform formatter alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/tests/nullport.h"
#include "benchroot.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"
#include "platform/text/format.h"
#include "remote/link/packetlink.h"
#include "remote/link/packettrace.h"

namespace {

constexpr int kBatch = 200;

// Frames waiting in memory; a read waits on an event while none are left.
class TMemoryPort : public NullPort {
public:
    TMemoryPort() : m_hData(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}
    void Feed(const std::string& bytes) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_in.append(bytes);
        SetEvent(m_hData.get());
    }
    void Interrupt() {
        m_bStop = true;
        SetEvent(m_hData.get());
    }
    int Get(void* buf, int n, ULONG ms) override {
        if (m_bStop || WaitForSingleObject(m_hData.get(), ms) != WAIT_OBJECT_0) return 0;
        std::lock_guard<std::mutex> hold(m_lock);
        const int got = std::min<int>(n, static_cast<int>(m_in.size() - m_pos));
        std::memcpy(buf, m_in.data() + m_pos, static_cast<size_t>(got));
        m_pos += static_cast<size_t>(got);
        if (m_pos == m_in.size()) {
            m_in.clear();
            m_pos = 0;
            ResetEvent(m_hData.get());
        }
        return got;
    }

private:
    std::mutex m_lock;
    std::string m_in;
    size_t m_pos = 0;
    platform::UniqueHandle m_hData;
    std::atomic<bool> m_bStop{false};
};

class TBenchLink : public TPacketLink {
public:
    ~TBenchLink() override { Stop(); }
    void SetStop(bool stop) override {
        TPacketLink::SetStop(stop);
        if (stop) Port.Interrupt();
    }
    bool OpenPort() override { return true; }
    void ClosePort() override {}
    int ReadFrame(TBXPPacket& frame) override { return Port.Read(frame, 100) ? PACKET_OK : PACKET_TIMEOUT; }
    TMemoryPort Port;
};

// Counts the packets offered and wakes the bench at the end of a batch.
class TCounter : public TPacketListener {
public:
    TCounter() : Done(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}
    void Offer(TPacketRecord&) override {
        if (++Seen % kBatch == 0) SetEvent(Done.get());
    }
    int Seen = 0;
    platform::UniqueHandle Done;
};

std::string Batch() {
    std::string bytes;
    for (int i = 0; i < kBatch; ++i) {
        TBXPData d;
        d.Write(TProtoOpcode::Ack);
        d.Write(static_cast<unsigned char>(2));
        TBXPPacket p;
        p.Write(L"STATION", L"PC", 0x1000 + static_cast<unsigned>(i), d);
        TData f = p.Get();
        bytes.append(f(), static_cast<size_t>(f.GetLength()));
    }
    return bytes;
}

void BM_ReceiveAndOffer(benchmark::State& state) {
    const int listeners = static_cast<int>(state.range(0));
    const std::string batch = Batch();
    TBenchLink link;
    TCounter counter;
    link.AddListener(&counter);
    // The others wait for replies that these packets are not.
    const TPacketMatch none[] = {{0, static_cast<DWORD>(TProtoOpcode::Nak), 99}};
    std::vector<std::unique_ptr<TReplyWaiter>> waiters;
    for (int i = 1; i < listeners; ++i)
        waiters.push_back(std::make_unique<TReplyWaiter>(&link, L"STATION", L"PC", 1, none));
    link.Start();
    for (auto _ : state) {
        link.Port.Feed(batch);
        WaitForSingleObject(counter.Done.get(), INFINITE);
    }
    waiters.clear();
    link.RemoveListener(&counter);
    link.Stop();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReceiveAndOffer)->Arg(1)->Arg(5)->Arg(20)->UseRealTime();

// The yardstick: the same frames read and decoded on the bench's own thread.
void BM_BareFrameReadAndDecode(benchmark::State& state) {
    const std::string batch = Batch();
    TMemoryPort port;
    for (auto _ : state) {
        port.Feed(batch);
        for (int i = 0; i < kBatch; ++i) {
            TBXPPacket frame;
            if (!port.Read(frame, 100)) state.SkipWithError("no frame");
            CString destination, source;
            unsigned int flagSeq = 0;
            TBXPData data;
            benchmark::DoNotOptimize(frame.Read(destination, source, flagSeq, data));
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareFrameReadAndDecode)->UseRealTime();

constexpr int kValues = 50;

double Reading(int i) { return 10.0 + i * 0.25; }

TBXPData CurdataOf50() {
    TBXPData d;
    d.Write(TProtoOpcode::Curdata);
    for (int i = 0; i < kValues; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "TAG%02d", i);
        d.Write(name);
        d.Write(static_cast<unsigned char>(1));
        d.Write(static_cast<unsigned char>(0));
        d.Write(static_cast<unsigned char>(8));  // Real
        d.Write(Reading(i));
    }
    return d;
}

void BM_DecodeCurdata50(benchmark::State& state) {
    TBXPData d = CurdataOf50();
    for (auto _ : state) benchmark::DoNotOptimize(DecodePacketBody(d));
}
BENCHMARK(BM_DecodeCurdata50);

// The yardstick: the same names and numbers through the platform formatter, nothing read.
void BM_FormatCurdata50(benchmark::State& state) {
    for (auto _ : state) {
        std::wstring out = L"Curdata,1000";
        for (int i = 0; i < kValues; ++i) out += WFormat(L",TAG%02d,%d,%d,Real,%f", i, 1, 0, Reading(i));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FormatCurdata50);

}  // namespace
