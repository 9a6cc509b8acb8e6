// bench-links: Iridium DeviceSim Telemetry Engine Station
// One Iridium SBD session on the real clock, against the simulated modem with no delays of its own:
//   Session     StartSession (open, the 500 ms settling pause, AT&F, AT, AT+SBDD2), LoadMO of 340
//               bytes, SBDIX (with the fast signal reading), ClearMO, EndSession: wall time.
//   RawExchange the same bytes written and their replies read straight on a port (no pause, no
//               purge, no cleaning): the floor that the line and the simulator set.
//   SessionWait a session whose SBDIX answer takes 3 s: the CPU time the calling thread spends
//               per session, which should be near 0 while it waits.
//   Packetize   64 KiB cut into 340-byte packets with their headers, every packet made;
//   Memcpy      the same bytes copied with memcpy in 340-byte pieces: the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>
#include <string>

#include "base/ports/serialport.h"
#include "benchroot.h"
#include "threadcpu.h"
#include "iridium/iridium.h"
#include "platform/serial/serial.h"
#include "platform/sim/iridiumsbd.h"

namespace {

using benchcpu::ThreadCpuMs;

struct Line {
    Line() {
        SetCommPortMapping(L"COM5:", "sim:sbdbench");
        sim::AttachToPort(L"COM5:", &modem);
    }
    ~Line() { sim::Detach(&modem); }
    sim::IridiumSBD modem;
};

class BenchIridium : public TIridium {
public:
    BenchIridium() : TIridium(5) {}
    using TIridium::SendMessage;
};

TData Message() {
    std::string text(340, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i);
    return TData(text.data(), static_cast<int>(text.size()));
}

void Session(benchmark::State& state) {
    Line line;
    BenchIridium d;
    const TData message = Message();
    for (auto _ : state)
        if (!d.SendMessage(message)) state.SkipWithError("session failed");
}
BENCHMARK(Session)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads until the text ends with the terminator (or 5 s pass).
bool ReadUntil(CSerialPort& port, const std::string& terminator) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[512];
    while (std::chrono::steady_clock::now() < end) {
        const int n = port.Get(buf, sizeof buf, 100);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (got.size() >= terminator.size() && got.compare(got.size() - terminator.size(), terminator.size(),
                                                           terminator) == 0)
            return true;
    }
    return false;
}

void RawExchange(benchmark::State& state) {
    Line line;
    const TData message = Message();
    const uint16_t sum = TIridium::ComputeChecksum(message);
    std::string data(message(), static_cast<size_t>(message.GetLength()));
    data += static_cast<char>(sum >> 8);
    data += static_cast<char>(sum & 0xFF);
    const struct {
        std::string out, until;
    } steps[] = {
        {"AT&F\r", "OK\r\n"},       {"AT\r", "OK\r\n"},       {"AT+SBDD2\r", "OK\r\n"},
        {"AT+SBDWB=340\r", "READY\r\n"}, {data, "OK\r\n"}, {"AT+SBDIX\r", "OK\r\n"},
        {"AT+CSQF\r", "OK\r\n"},    {"AT+SBDD0\r", "OK\r\n"},
    };
    for (auto _ : state) {
        CSerialPort port(L"COM5:");
        port.SetConfiguration(19200, 8, NOPARITY, ONESTOPBIT, 1);
        COMMTIMEOUTS t{200, 1, 1000, 1, 5000};
        port.SetCommTimeouts(t);
        if (!port.OpenComm()) state.SkipWithError("no port");
        for (const auto& s : steps) {
            port.Put(s.out.data(), static_cast<int>(s.out.size()));
            if (!ReadUntil(port, s.until)) state.SkipWithError("no reply");
        }
        port.CloseComm();
    }
}
BENCHMARK(RawExchange)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void SessionWait(benchmark::State& state) {
    Line line;
    line.modem.SetSessionTime(3000 * sim::kMs);
    BenchIridium d;
    const TData message = Message();
    double cpu = 0;
    int n = 0;
    for (auto _ : state) {
        const double before = ThreadCpuMs();
        if (!d.SendMessage(message)) state.SkipWithError("session failed");
        cpu += ThreadCpuMs() - before;
        ++n;
    }
    state.counters["cpu_ms_per_session"] = n ? cpu / n : 0;
}
BENCHMARK(SessionWait)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kBig = 64 * 1024;

TData BigMessage() {
    std::string text(kBig, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    return TData(text.data(), kBig);
}

void Packetize(benchmark::State& state) {
    const TData message = BigMessage();
    for (auto _ : state) {
        int offset = 0, bytes = 0;
        for (;;) {
            const TData packet = TIridium::Packetize(message, 0, 7, offset, true, false);
            if (packet.IsEmpty()) break;
            bytes += packet.GetLength();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(Packetize)->Unit(benchmark::kMicrosecond);

void Memcpy(benchmark::State& state) {
    const TData message = BigMessage();
    std::vector<char> packet(TIridium::MAX_MO_BUFFER);
    for (auto _ : state) {
        for (int offset = 0; offset < kBig; offset += TIridium::MAX_MO_BUFFER) {
            const int n = kBig - offset < TIridium::MAX_MO_BUFFER ? kBig - offset : TIridium::MAX_MO_BUFFER;
            std::memcpy(packet.data(), message(offset), static_cast<size_t>(n));
            benchmark::DoNotOptimize(packet.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * kBig);
}
BENCHMARK(Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace
