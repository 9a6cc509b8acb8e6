// bench-links: Modbus Station Engine Vessa
// The Modbus TCP slave on the host's clock, side by side with a libmodbus slave answering the
// same client from a register mapping.
//   - Requests per second over loopback TCP: one client connection sends a read of holding
//     registers and waits for the whole reply, again and again. The station's map holds 10 float
//     tags (the read covers all 20 registers) or 1,000 float tags (the read covers the last 125
//     registers, the far end of the list the look-up walks). libmodbus gets the same requests.
//   - Reads per second of one measurement output through its Modbus output tag (the setup menus'
//     tag of every output), LiveReading off and on, beside a plain register tag read the same
//     way: with LiveReading off the output's tag should cost no more than the plain one.
//   - CPU time of an idle RTU servlet: a serial slave started on a line where nothing arrives,
//     the process's CPU time over one second of wall time.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 to interleave
// the cases.
// libmodbus names its export macro as the station's library does: its header comes first.
#include <modbus/modbus.h>
#undef MODBUS_API

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "modbus/mbserver.h"
#include "modbus/mbtags.h"
#include "platform/kernel/sync.h"
#include "platform/serial/serial.h"
#include "setupmenus/modbustag.h"

#include "benchroot.h"

namespace {

class Source : public TMBTagDataSource {
public:
    explicit Source(int reg) : reg_(reg) { data_.m_Value = 0.5 * reg; }
    CSensorData GetData() override { return data_; }
    double GetValue() override { return data_.m_Value.AsDouble(); }
    bool SetData(CSensorData& d) override {
        data_ = d;
        return true;
    }
    void Execute() override {}
    void KickBack(CSensorData&) override {}
    int GetRegister() override { return reg_; }
    int GetRegisterType() override { return mbHoldingRegister; }
    int GetValueType() override { return mbFloat; }
    int GetMSW() override { return mbLowReg; }
    int GetMin() override { return 0; }
    int GetMax() override { return 100; }
    bool IsLiveReading() override { return false; }
    int NumRegistersUsed() override { return 2; }
    // The settings are fixed: the value's count, as the station's output tags count theirs.
    uint64_t GetChangeCount() override { return 1 + uint64_t(data_.m_Value.GetChangeCount()); }

private:
    int reg_;
    CSensorData data_;
};

// n float tags at registers 1, 3, 5, ...
struct Map {
    explicit Map(int n) {
        for (int i = 0; i < n; ++i) {
            sources.push_back(std::make_unique<Source>(1 + 2 * i));
            tags.push_back(std::make_unique<TMBTag>(*sources.back()));
        }
    }
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::unique_ptr<TMBTag>> tags;
};

// The read a case makes: (first register, count) for the number of tags.
std::pair<int, int> ReadOf(int tags) {
    const int registers = 2 * tags;
    const int count = std::min(125, registers);
    // Start on a tag's base register so that its pair is read whole.
    int first = registers - count + 1;
    if (first % 2 == 0) --first;
    return {first, count};
}

// A blocking loopback client.
class Client {
public:
    explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { close(fd_); }
    // One read request and its whole reply; false on anything else.
    bool Read(uint16_t trans, int first, int count) {
        const uint8_t req[12] = {uint8_t(trans >> 8), uint8_t(trans), 0, 0, 0, 6, 1, 3, uint8_t((first - 1) >> 8),
                                 uint8_t(first - 1), 0, uint8_t(count)};
        if (write(fd_, req, sizeof req) != static_cast<ssize_t>(sizeof req)) return false;
        const size_t want = 9 + 2 * static_cast<size_t>(count);
        uint8_t reply[300];
        size_t got = 0;
        while (got < want) {
            const ssize_t n = read(fd_, reply + got, want - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return reply[7] == 3 && reply[8] == 2 * count;
    }
    bool ok = false;

private:
    int fd_;
};

void Run(benchmark::State& state, int port, int tags) {
    const auto [first, count] = ReadOf(tags);
    Client c(port);
    if (!c.ok) {
        state.SkipWithError("no connection");
        return;
    }
    uint16_t trans = 0;
    for (auto _ : state) {
        if (!c.Read(trans++, first, count)) {
            state.SkipWithError("bad reply");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["registers"] = count;
}

void BM_StationTcpSlave(benchmark::State& state) {
    const int tags = static_cast<int>(state.range(0));
    Map map(tags);
    TMBTcpServer server;
    server.m_Enable = true;
    server.m_EnableLAN = false;
    server.m_Port = 0;
    if (!server.Start()) {
        state.SkipWithError("server did not start");
        return;
    }
    Run(state, server.GetPort(), tags);
    server.Stop();
}

// libmodbus answering from a mapping of 2,000 holding registers, one connection at a time.
class LibmodbusSlave {
public:
    LibmodbusSlave() : ctx_(modbus_new_tcp("127.0.0.1", 0)), map_(modbus_mapping_new(0, 0, 2000, 0)) {
        for (int i = 0; i < 2000; ++i) map_->tab_registers[i] = static_cast<uint16_t>(i);
        listen_ = modbus_tcp_listen(ctx_, 1);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (modbus_tcp_accept(ctx_, &listen_) >= 0) {
                uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
                for (;;) {
                    const int n = modbus_receive(ctx_, query);
                    if (n < 0) break;
                    if (n > 0 && modbus_reply(ctx_, query, n, map_) < 0) break;
                }
                close(modbus_get_socket(ctx_));
                if (stop_) break;
            }
        });
    }
    ~LibmodbusSlave() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        // A last connection wakes the accept (or ends the serving loop).
        { Client wake(port); }
        thread_.join();
        close(listen_);
        modbus_mapping_free(map_);
        modbus_free(ctx_);
    }
    int port = 0;

private:
    modbus_t* ctx_;
    modbus_mapping_t* map_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_LibmodbusTcpSlave(benchmark::State& state) {
    LibmodbusSlave slave;
    Run(state, slave.port, static_cast<int>(state.range(0)));
}

// One float at registers 1-2: a plain register tag (Arg -1), or the output tag of an Instantaneous
// measurement of a Constant input with LiveReading off (0) or on (1: the measurement runs before
// each read).
void BM_OutputTag(benchmark::State& state) {
    const int live = static_cast<int>(state.range(0));
    Map plain(live < 0 ? 1 : 0);
    auto* m = new TMeasurement(L"Instantaneous");
    m->m_nIndex = 0;
    Measurements.push_back(m);
    m->m_Inputs[0]->SetType(L"Constant");
    m->m_Inputs[0]->m_ConstValue = 12.5;
    for (TOutputTag* t : m->m_Outputs[0]->m_OutputTags) {
        if (auto* tag = dynamic_cast<TModbusOutputTag*>(t)) {
            // Off the map for the plain case.
            tag->m_BaseRegister = live < 0 ? 1001 : 1;
            tag->m_LiveReading = live > 0;
        }
    }
    TMBTcpServer server;
    server.m_Enable = true;
    server.m_EnableLAN = false;
    server.m_Port = 0;
    if (server.Start()) {
        Run(state, server.GetPort(), 1);
        server.Stop();
    } else {
        state.SkipWithError("server did not start");
    }
    Measurements.clear();
    delete m;
}

BENCHMARK(BM_StationTcpSlave)->Arg(10)->Arg(1000)->UseRealTime();
BENCHMARK(BM_OutputTag)->Arg(-1)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LibmodbusTcpSlave)->Arg(10)->Arg(1000)->UseRealTime();

double CpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void BM_IdleRtuServlet(benchmark::State& state) {
    SetCommPortMapping(L"COM2:", "sim:idle");
    TMBSerialServer server(2);
    if (!server.Start()) {
        state.SkipWithError("port did not open");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        const double before = CpuMs();
        Sleep(1000);
        cpu += CpuMs() - before;
    }
    server.Stop();
    state.counters["cpu_ms_per_s"] = cpu / static_cast<double>(state.iterations());
}

BENCHMARK(BM_IdleRtuServlet)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
