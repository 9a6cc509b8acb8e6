// bench-links: Telemetry Engine Station
// A 64 KiB BXP message to a peer station on the loopback, on the real clock:
//   BXPMessage  TxRx of 256 fields of 253 bytes: packets of three fields, each written over the
//               pooled telnet connection and answered with Ack by the peer: wall time.
//   RawWrite    the same 65536 bytes written straight to a socket connected to a sink on the
//               loopback: the floor that the host's TCP sets.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/net/socketserver.h"
#include "base/values/bxpdata.h"
#include "cellular/tests/servers.h"
#include "telemetry/txserversdevice.h"

namespace {

class BenchDevice : public TTxServersDevice {
public:
    BenchDevice() : TTxServersDevice(7) { Create(); }
    ~BenchDevice() override { Destroy(); }
    CString GetAbbrev() override { return L"BEN"; }
    CString GetName() override { return L"BENCH"; }
    TOutputTag* CreateTag(TOutput&) override { return nullptr; }

protected:
    void AddCustomProperties() override { AddServerProperties(); }
    bool IsTxEnabled() override { return true; }
    CString GetTxTaskName() override { return L"SelfTimed"; }
    bool IsSelfTimedTask() override { return false; }
    bool IsAlarmTask() override { return false; }
    TTime GetScheduledTxTime() override { return TTime(); }
    bool TakeTxPower(bool& wasOn) override {
        wasOn = true;
        return true;
    }
    void GiveTxPower(bool) override {}
    bool DoTransmit() override { return false; }
    bool DoPwrOn(bool) override { return true; }
};

TData Message() {
    TBXPData m;
    std::vector<char> data(253);
    for (int i = 0; i < 256; ++i) {
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(i + k);
        m.Write(TProtoOpcode::Value);
        m.Write(data.data(), static_cast<int>(data.size()));
    }
    return m.Get();
}

void BXPMessage(benchmark::State& state) {
    servertest::BxpPeer peer;
    BenchDevice d;
    const TData message = Message();
    for (auto _ : state)
        if (!d.TxRx(L"127.0.0.1", peer.port, message, L"BXP", L"", L"", false, false))
            state.SkipWithError("transmission failed");
    state.SetBytesProcessed(state.iterations() * message.GetLength());
}
BENCHMARK(BXPMessage)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawWrite(benchmark::State& state) {
    servertest::TcpSink sink;
    const TData message = Message();
    for (auto _ : state) {
        TSocketClient s;
        if (s.Connect(L"127.0.0.1", sink.port, TCPSocket) != 0 ||
            s.Write(static_cast<const char*>(message), message.GetLength(), 30000) != message.GetLength())
            state.SkipWithError("write failed");
        s.Close(true);
    }
    state.SetBytesProcessed(state.iterations() * message.GetLength());
}
BENCHMARK(RawWrite)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
