// bench-links: i2c
// The I2C bus on the simulated modules, without bus latency: a request and its reply through the
// bus manager's transmit and receive threads, against the same exchange made by direct calls to
// the port; and requests per second with one thread per module.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "base/services/boardapi.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iodevice.h"
#include "platform/board/boardconfig.h"
#include "platform/board/i2c/i2csim.h"
#include "platform/kernel/sync.h"
#include "simboard.h"

namespace {

constexpr int kModules = 4;

// The threads end before the libraries' objects go.
struct StopAtExit {
    ~StopAtExit() { i2cMgr.StopThread(); }
} g_stopAtExit;

void Plug() {
    static const bool plugged = [] {
        simboard::PlugModules(kModules, 0);
        return true;
    }();
    (void)plugged;
}

// The bus manager runs with every module addressed (4, 6, 8, 10).
bool ManagerRunning() {
    Plug();
    return simboard::BusRunning(kModules);
}

std::vector<BYTE> Frame(BYTE to, BYTE opcode, const std::vector<BYTE>& data) {
    i2csim::Message m;
    m.to = to;
    m.retries = 25;
    m.opcode = opcode;
    m.from = 2;
    m.data = data;
    return i2csim::BuildFrame(m);
}

// The same exchange without the manager: write the frame, read the reply, on one thread.
void BM_DirectCall(benchmark::State& state) {
    Plug();
    i2cMgr.StopThread();
    HANDLE port = API_OpenI2C(16, 2);
    API_SetI2CPower(port, true);
    BYTE buffer[256];
    while (API_ReadI2CMessage(port, buffer, sizeof buffer, 0) == 0) {
        if (buffer[4] != 0x91) continue;
        std::vector<BYTE> change(buffer + 6, buffer + 13);
        change.push_back(4);
        API_WriteI2CMessage(port, Frame(254, 4, change).data(), 2000);
        break;
    }
    const std::vector<BYTE> test = Frame(4, 0, {});
    for (auto _ : state) {
        if (API_WriteI2CMessage(port, test.data(), 2000) != 0 || API_ReadI2CMessage(port, buffer, sizeof buffer, 0) != 0) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(buffer[6]);
    }
    API_SetI2CPower(port, false);
    API_CloseI2C(port);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectCall);

// One request and its reply through the transmit and receive threads.
void BM_RequestThroughManager(benchmark::State& state) {
    if (!ManagerRunning()) {
        state.SkipWithError("modules not addressed");
        return;
    }
    const I2CMSG test(4, 2, 0, nullptr, 0);
    I2CMSG reply;
    for (auto _ : state) {
        if (i2cMgr.Request(test, 0x40, reply, 5000) != I2C_OK) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestThroughManager)->UseRealTime();

// Each thread asks its own module (TEST and its reply) through its driver.
void BM_RequestsPerModule(benchmark::State& state) {
    static std::atomic<bool> running{false};
    if (state.thread_index() == 0) running = ManagerRunning();
    IODevice device(static_cast<unsigned char>(4 + 2 * state.thread_index()), 2);
    unsigned char result = 0;
    for (auto _ : state) {
        if (!running || device.CmdTest(result) != I2C_OK) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestsPerModule)->Threads(1)->Threads(kModules)->UseRealTime();

}  // namespace
