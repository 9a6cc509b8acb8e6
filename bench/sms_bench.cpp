// bench-links: GPRS DeviceSim
// The SMS service's port hand-over on the real clock, against the simulated modem with no delays
// of its own:
//   BeginShare/0  TSMS::BeginShare while the service's thread waits for a port event with
//                 indications on: the wake, "AT+CNMI=0" through the modem dialogue (with its
//                 100 ms input flush before the command) and its OK, the lock handed over.
//   BeginShare/1  the reference: "AT+CNMI=0" written and its OK read straight on the SMS
//                 channel, the floor that the line and the simulator set.
// Wall time of that step only (manual time); after each, the share ends and the indications go
// back on ("AT+CNMI=2,1") outside the timing. Run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N so that the cases take turns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/ports/serialport.h"
#include "benchroot.h"
#include "cellular/sms.h"
#include "platform/board/board.h"
#include "platform/serial/serial.h"
#include "platform/sim/cellularmodem.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Line {
    Line() {
        SetCommPortMapping(L"COM6:", "sim:cellshare");
        SetCommPortMapping(L"GPR6:", "sim:gprshare");
        SetCommPortMapping(L"SMS6:", "sim:smsshare");
        modem.AttachToPorts();
        power = board::SetPowerRequirement(L"COM6:", board::PwrDeviceD0, board::POWER_NAME | board::POWER_FORCE,
                                           nullptr, 0);
    }
    ~Line() {
        board::ReleasePowerRequirement(power);
        modem.Detach();
    }
    // Until the modem's indications are as wanted (or 5 s pass).
    bool WaitIndications(const std::string& value) {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (modem.Setting("+CNMI") != value)
            if (Clock::now() > end) return false;
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
    }
    sim::CellularModem modem{6};
    HANDLE power = nullptr;
};

// Reads until the text ends with the terminator (or 5 s pass).
bool ReadUntil(CSerialPort& port, const std::string& terminator) {
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(5);
    char buf[1];
    while (Clock::now() < end) {
        const int n = port.Get(buf, 1, 100);  // each byte as it comes
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (got.size() >= terminator.size() &&
            got.compare(got.size() - terminator.size(), terminator.size(), terminator) == 0)
            return true;
    }
    return false;
}

void Exchange(CSerialPort& port, const char* command, benchmark::State& state) {
    port.Put(command, static_cast<int>(std::char_traits<char>::length(command)));
    if (!ReadUntil(port, "OK\r\n")) state.SkipWithError("no OK");
}

void BM_BeginShare(benchmark::State& state) {
    Line line;
    if (state.range(0) == 0) {
        TSMS sms(6);
        sms.SignalStart();
        if (!sms.WaitForConnect(30000) || !line.WaitIndications("2,1")) state.SkipWithError("no session");
        for (auto _ : state) {
            const auto start = Clock::now();
            if (!sms.BeginShare(30000)) {
                state.SkipWithError("no share");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            sms.EndShare();
            if (!line.WaitIndications("2,1")) state.SkipWithError("indications stayed off");
        }
        sms.SignalStop();
        sms.WaitForStop(60000);
    } else {
        CSerialPort port(L"SMS6:");
        port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 1);
        COMMTIMEOUTS t{0, 0, 100, 0, 5000};
        port.SetCommTimeouts(t);
        if (!port.OpenComm()) state.SkipWithError("no port");
        port.EscapeCommFunction(SETDTR);
        Exchange(port, "AT+CNMI=2,1\r", state);
        for (auto _ : state) {
            const auto start = Clock::now();
            Exchange(port, "AT+CNMI=0\r", state);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            Exchange(port, "AT+CNMI=2,1\r", state);
        }
        port.CloseComm();
    }
}
BENCHMARK(BM_BeginShare)->Arg(0)->Arg(1)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
