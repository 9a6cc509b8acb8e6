// bench-links: GPRS DeviceSim Telemetry Engine Station
// The cellular modem dialogue on the real clock, against the simulated modem with no delays of
// its own:
//   Command      "ATE1V1" and "AT+CSQ" through TModem::HayesCommand (the 100 ms input flush
//                before each, the echo skip, the reply line): wall time of the pair.
//   RawExchange  the same two commands written and their replies read straight on the port:
//                the floor that the line and the simulator set.
//   SuppressedLog / EmptyLoop  100,000 command log calls with Debug off, against a loop that
//                does nothing: the goal is under 50 ns a call, with nothing formatted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/ports/serialport.h"
#include "base/services/report.h"
#include "benchroot.h"
#include "cellular/modem.h"
#include "platform/board/board.h"
#include "platform/serial/serial.h"
#include "platform/sim/cellularmodem.h"

namespace {

struct Line {
    Line() {
        SetCommPortMapping(L"COM5:", "sim:cellbench");
        SetCommPortMapping(L"GPR5:", "sim:gprbench");
        SetCommPortMapping(L"SMS5:", "sim:smsbench");
        modem.AttachToPorts();
        power = board::SetPowerRequirement(L"COM5:", board::PwrDeviceD0, board::POWER_NAME | board::POWER_FORCE,
                                           nullptr, 0);
    }
    ~Line() {
        board::ReleasePowerRequirement(power);
        modem.Detach();
    }
    sim::CellularModem modem{5};
    HANDLE power = nullptr;
};

void Command(benchmark::State& state) {
    Line line;
    TModem modem(CString(L"COM5:"));
    modem.SetConfiguration(115200, 8, 0, 0, 1);
    if (!modem.OpenComm()) state.SkipWithError("no port");
    modem.SetTimeout(5000);
    modem.EscapeCommFunction(SETDTR);
    for (auto _ : state) {
        if (modem.HayesCommand(L"ATE1V1", 500) != L"OK") state.SkipWithError("no OK");
        if (modem.HayesCommand(L"AT+CSQ", 5000).Left(6) != L"+CSQ: ") state.SkipWithError("no +CSQ");
    }
    modem.CloseComm();
}
BENCHMARK(Command)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads until the text ends with the terminator (or 5 s pass).
bool ReadUntil(CSerialPort& port, const std::string& terminator) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[1];
    while (std::chrono::steady_clock::now() < end) {
        const int n = port.Get(buf, 1, 100);  // each byte as it comes
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (got.size() >= terminator.size() &&
            got.compare(got.size() - terminator.size(), terminator.size(), terminator) == 0)
            return true;
    }
    return false;
}

void RawExchange(benchmark::State& state) {
    Line line;
    CSerialPort port(L"COM5:");
    port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 1);
    COMMTIMEOUTS t{0, 0, 100, 0, 5000};
    port.SetCommTimeouts(t);
    if (!port.OpenComm()) state.SkipWithError("no port");
    port.EscapeCommFunction(SETDTR);
    for (auto _ : state)
        for (const char* command : {"ATE1V1\r", "AT+CSQ\r"}) {
            port.Put(command, static_cast<int>(std::char_traits<char>::length(command)));
            if (!ReadUntil(port, "OK\r\n")) state.SkipWithError("no reply");
        }
    port.CloseComm();
}
BENCHMARK(RawExchange)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void SuppressedLog(benchmark::State& state) {
    if (Report.GetFilter() & REPORT_DEBUG) state.SkipWithError("Debug is on");
    const CString name(L"COM5:"), command(L"AT+CSQ");
    for (auto _ : state)
        for (int i = 0; i < 100000; ++i) {
            Report.Debug(L"Sending to %s %s", name, command);
            benchmark::ClobberMemory();
        }
    state.counters["ns_per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 100000, benchmark::Counter::kIsRate |
                                                                                 benchmark::Counter::kInvert);
}
BENCHMARK(SuppressedLog)->Unit(benchmark::kMicrosecond);

void EmptyLoop(benchmark::State& state) {
    for (auto _ : state)
        for (int i = 0; i < 100000; ++i) benchmark::ClobberMemory();
}
BENCHMARK(EmptyLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
