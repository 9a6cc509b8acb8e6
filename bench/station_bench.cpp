// bench-links: Logger
// The whole station as a user meets it, in wall time. A driver, not a set of benchmark cases: it
// boots stations made from demo/ with the launcher (as the README's run command does, on a root of
// its own under $TMPDIR and a free port offset) and prints:
// 1. the time from the launcher's start to the first reading in data.log, as the station's own log
//    cursor sees it (TimeTag retrieval over the local BXP server, polled every 20 ms);
// 2. the CPU time of the station's processes (the launcher and every registered station process)
//    while it measures and nobody talks to it, over ZAVO_BENCH_IDLE_SECONDS (default 60);
// 3. the resident memory of each station process (VmRSS, and its proportional share PSS);
// 4. the lateness of scheduled measurements: a second station with 100 Instantaneous measurements
//    of constant inputs every second, run for ZAVO_BENCH_LATENESS_SECONDS (default 30); each
//    reading is logged with the time it was taken (LogScheduledTime off), and its lateness is that
//    time less its scheduled second (the log keeps milliseconds).
// The demonstration station has its telemetry devices configured (the satellite transmitter, the
// LAN device, the cellular modem, the Iridium SBD modem and the ALERT transmitter), each sending
// once a minute; their simulators are attached, so 2 and 3 count a station whose devices do
// their work, and 2 gives the CPU time per device as well.
// Goals: under 32 MB resident for the whole station (and the main program); well under 0.1 s of
// CPU per telemetry device over the idle time; lateness median under 1 ms, 99th percentile
// under 5 ms.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/values/bxpdata.h"
#include "base/net/socketserver.h"
#include "base/values/ttime.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "platform/board/board.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
constexpr int kBxpPort = 52734;

int EnvSeconds(const char* name, int def) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

// Ctrl-C or SIGTERM: the driver stops waiting, and the stations are powered off on the way out.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

// Waits the seconds, or less when interrupted; false when interrupted.
bool Pause(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (g_interrupted) return false;
        ::usleep(20000);
    }
    return !g_interrupted;
}

// A station booted by the launcher on the root, the SDI-12 sensor attached; powered off when it
// goes, and nothing of it left behind.
class BenchStation {
public:
    // setup: a setup file that replaces the demo's (empty: the demo's own).
    explicit BenchStation(const std::string& root, const std::string& setup = std::string()) {
        std::string error;
        if (!testsupport::MakeDemoStation(root, error, testsupport::DemoTelemetry::On)) {
            std::fprintf(stderr, "cannot make the station: %s\n", error.c_str());
            return;
        }
        if (!setup.empty()) std::ofstream(root + "/Flash Disk/Zavo.ett", std::ios::binary) << setup;
        start_ = Clock::now();
        simulator_ = std::make_unique<testsupport::StationProgram>(
            testsupport::BuiltProgram(testsupport::kDeviceSimProgram), testsupport::DeviceSimArgs(root));
        // The telemetry devices' simulators (their output is not kept).
        for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
                 {"transmitter", "COM6:"}, {"cellular", "COM3:"}, {"sbd", "COM4:"}, {"alert", "COM7:"}})
            devices_.push_back(std::make_unique<testsupport::StationProgram>(
                testsupport::BuiltProgram(testsupport::kDeviceSimProgram), args, 10, "/dev/null"));
        launcher_ = std::make_unique<testsupport::StationProgram>(
            testsupport::BuiltProgram(testsupport::kLauncherProgram), std::vector<std::string>{}, 120);
    }
    ~BenchStation() { PowerOff(); }

    bool Running() const { return launcher_ && launcher_->Pid() > 0; }
    Clock::time_point Start() const { return start_; }
    pid_t Launcher() const { return launcher_ ? launcher_->Pid() : -1; }
    void PowerOff() {
        launcher_.reset();
        simulator_.reset();
        devices_.clear();
    }

private:
    testsupport::StationLeftovers leftovers_;
    Clock::time_point start_;
    std::unique_ptr<testsupport::StationProgram> simulator_, launcher_;
    std::vector<std::unique_ptr<testsupport::StationProgram>> devices_;
};

// True when a TimeTag retrieval over the whole of data.log gives at least one entry.
bool DataLogHasReading(int port) {
    TSocketClient client;
    if (client.Connect(L"127.0.0.1", port, TCPSocket) != 0) return false;
    TBXPData msg;
    msg.Write(TProtoOpcode::TimeTagReq);
    const unsigned char range[12] = {100, 1, 1, 0, 0, 0, 199, 12, 31, 23, 59, 59};  // 2000 to 2099
    msg.Write(range, 12);
    msg.Write(static_cast<unsigned char>(12));  // no sensor filter
    msg.Write("DATA.LOG");
    bool found = false, end = false;
    while (!end) {
        TBXPData reply;
        if (!client.Write(msg, 10000) || !client.Read(reply, 10000)) break;
        TProtoOpcode op;
        int len = 0;
        bool any = false;
        while (reply.Read(op, len)) {
            any = true;
            if (op == TProtoOpcode::TimeTag) found = true;
            if (op == TProtoOpcode::TimeTagEnd || op == TProtoOpcode::Nak || op == TProtoOpcode::EOT) end = true;
        }
        if (!any) break;
        msg.Clear();
        msg.Write(TProtoOpcode::Ack);
        msg.Write(static_cast<unsigned char>(end ? 6 : 5));
        if (end) {
            TBXPData eot;
            client.Write(msg, 10000) && client.Read(eot, 10000);
        }
    }
    client.Close(false);
    return found;
}

// The launcher and every registered station process.
std::vector<std::pair<pid_t, std::string>> StationPids(pid_t launcher) {
    std::vector<std::pair<pid_t, std::string>> out{{launcher, testsupport::kLauncherProgram}};
    for (const board::StationProcess& p : board::StationProcesses())
        if (p.pid != launcher) out.emplace_back(p.pid, CString(p.program.c_str()).ToAnsi());
    return out;
}

double CpuSeconds(pid_t pid) {
    const double ticks = std::atof(testsupport::ProcStatField(pid, 14).c_str()) +
                         std::atof(testsupport::ProcStatField(pid, 15).c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Key:   123 kB" line of a /proc file, in kB.
long ProcKb(pid_t pid, const char* file, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// The setup of the lateness station: n Instantaneous measurements of a constant every second,
// each logged into data.log with the time its reading was taken.
std::string LatenessSetup(int n) {
    std::ostringstream s;
    s << "<SetupFile>\r\n\t<Setup\r\n\t\tVersion = \"6.31.3\"\r\n\t/>\r\n"
         "\t<Pentar>\r\n\t\t<Log\r\n\t\t\tName = \"\\Flash Disk\\data.log\"\r\n\t\t\tSize = \"1048576\"\r\n"
         "\t\t\tWrap = \"true\"\r\n\t\t/>\r\n\t</Pentar>\r\n\t<Engine>\r\n\t\t<Measurements>\r\n";
    for (int i = 0; i < n; ++i) {
        s << "\t\t\t<Measurement>\r\n\t\t\t\t<Inputs>\r\n\t\t\t\t\t<Input>\r\n\t\t\t\t\t\t<Input\r\n"
             "\t\t\t\t\t\t\tInputType = \"Constant#36\"\r\n\t\t\t\t\t\t\tConstValue = \""
          << i << "#18\"\r\n\t\t\t\t\t\t/>\r\n\t\t\t\t\t</Input>\r\n\t\t\t\t</Inputs>\r\n\t\t\t\t<Outputs>\r\n"
             "\t\t\t\t\t<Output>\r\n\t\t\t\t\t\t<Output\r\n\t\t\t\t\t\t\tName = \"C"
          << i << "#36\"\r\n\t\t\t\t\t\t\tLog = \"\\Flash Disk\\data.log#36\"\r\n"
             "\t\t\t\t\t\t\tLogScheduledTime = \"0#9\"\r\n\t\t\t\t\t\t/>\r\n\t\t\t\t\t</Output>\r\n"
             "\t\t\t\t</Outputs>\r\n\t\t\t\t<Measurement\r\n\t\t\t\t\tMeasType = \"Instantaneous#36\"\r\n"
             "\t\t\t\t\tMeasName = \"C"
          << i << "#36\"\r\n\t\t\t\t\tInterval = \"00:00:01#36\"\r\n\t\t\t\t/>\r\n\t\t\t</Measurement>\r\n";
    }
    s << "\t\t</Measurements>\r\n\t</Engine>\r\n</SetupFile>\r\n";
    return s.str();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int, char** argv) {
    namespace fs = std::filesystem;
    // One root for both stations. The platform fixes its root when the libraries load, so the
    // driver runs itself again with the root in its environment.
    const char* chosen = std::getenv("ZAVO_STATION_BENCH_DIR");
    if (!chosen) {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavo-station-bench-XXXXXX";
        if (!::mkdtemp(dir.data())) return 1;
        ::setenv("ZAVO_STATION_BENCH_DIR", dir.c_str(), 1);
        ::setenv("ZAVO_ROOT", (dir + "/station").c_str(), 1);
        ::execv("/proc/self/exe", argv);
        return 1;
    }
    const std::string base = chosen, root = base + "/station";
    struct sigaction interrupt {};
    interrupt.sa_handler = OnInterrupt;
    ::sigaction(SIGINT, &interrupt, nullptr);
    ::sigaction(SIGTERM, &interrupt, nullptr);
    const int offset = testsupport::ChoosePortOffset(kBxpPort);
    const int idleSeconds = EnvSeconds("ZAVO_BENCH_IDLE_SECONDS", 60);
    const int latenessSeconds = EnvSeconds("ZAVO_BENCH_LATENESS_SECONDS", 30);
    int status = 0;

    // 1-3: the demonstration station.
    {
        BenchStation station(root);
        if (!station.Running()) return 1;
        const auto deadline = station.Start() + std::chrono::seconds(120);
        const bool first =
            testsupport::PollUntil(deadline, [&] { return g_interrupted || DataLogHasReading(kBxpPort + offset); }) &&
            !g_interrupted;
        const double firstMs =
            std::chrono::duration<double, std::milli>(Clock::now() - station.Start()).count();
        if (first) {
            std::printf("launcher start to the first reading in data.log: %.0f ms\n", firstMs);
        } else {
            std::printf("no reading in data.log within 120 s\n");
            status = 1;
        }

        const auto pids = StationPids(station.Launcher());
        std::map<pid_t, double> before;
        for (const auto& [pid, name] : pids) before[pid] = CpuSeconds(pid);
        const auto idleStart = Clock::now();
        if (!Pause(idleSeconds)) return 1;
        const double wall = std::chrono::duration<double>(Clock::now() - idleStart).count();
        double cpu = 0;
        for (const auto& [pid, name] : pids) cpu += CpuSeconds(pid) - before[pid];
        std::printf("CPU while idle over %.0f s: %.3f s (%.2f %% of one core)\n", wall, cpu, 100.0 * cpu / wall);
        // Every process counted against the five telemetry devices: an upper bound for each.
        constexpr int kTelemetryDevices = 5;
        std::printf("  at most %.3f s of CPU per telemetry device (%d devices; goal: well under 0.1 s)\n",
                    cpu / kTelemetryDevices, kTelemetryDevices);

        long rss = 0, pss = 0;
        for (const auto& [pid, name] : pids) {
            const long r = ProcKb(pid, "status", "VmRSS:"), p = ProcKb(pid, "smaps_rollup", "Pss:");
            std::printf("  %-22s pid %-7d RSS %6ld kB  PSS %6ld kB\n", name.c_str(), pid, r, p);
            if (name.find("Zavo.exe") != std::string::npos)
                std::printf("    the main program: RSS %.1f MB (goal: under 32 MB)\n", r / 1024.0);
            rss += r;
            pss += p;
        }
        std::printf("resident memory of the station: RSS %.1f MB, PSS %.1f MB (goal: under 32 MB)\n", rss / 1024.0,
                    pss / 1024.0);
    }

    // 4: 100 measurements every second.
    {
        constexpr int kMeasurements = 100;
        BenchStation station(root, LatenessSetup(kMeasurements));
        if (!station.Running()) return 1;
        // Recording starts once the main program has loaded the setup (a few seconds after the
        // boot; the local BXP server opens just before): what runs before is not counted.
        testsupport::PollUntil(station.Start() + std::chrono::seconds(120),
                               [&] { return g_interrupted || testsupport::CanConnect(kBxpPort + offset); });
        const TTime from = TTime::GetCurrentTime() + 5000;
        if (!Pause(latenessSeconds + 5)) return 1;
        const TTime to = TTime::GetCurrentTime();
        station.PowerOff();

        std::vector<double> late;
        std::vector<std::pair<LONGLONG, double>> lateBySecond;
        LOG log;
        if (log.Open(L"\\Flash Disk\\data.log")) {
            {
                LOGCURSOR cursor(log);
                cursor.Search(from.GetTicks());
                do {
                    LONGLONG t = 0;
                    wchar_t name[LOG_NAME_CHARS], units[LOG_NAME_CHARS], value[LOG_TEXT_CHARS];
                    BYTE quality = 0;
                    if (cursor.IsNote() || cursor.IsRecord() || !cursor.ReadSensor(t, name, units, quality, value))
                        continue;
                    if (t < from.GetTicks() || t >= to.GetTicks()) continue;
                    late.push_back(static_cast<double>(t % 1000));
                    lateBySecond.emplace_back(t / 1000, static_cast<double>(t % 1000));
                } while (cursor.MoveNext());
            }
            log.Close();
        }
        const double expected =
            static_cast<double>(kMeasurements) * static_cast<double>(to.GetTicks() - from.GetTicks()) / 1000.0;
        std::printf("lateness of %d measurements every second over %d s: %zu readings of about %.0f; "
                    "median %.0f ms, 99th percentile %.0f ms, worst %.0f ms (goal: under 1 ms and 5 ms; "
                    "the log keeps whole milliseconds)\n",
                    kMeasurements, latenessSeconds, late.size(), expected, Percentile(late, 0.5),
                    Percentile(late, 0.99), Percentile(late, 1.0));
        // The first of each second's readings shows the wake-up alone; the spread behind it, the
        // hundred schedules that start at once.
        std::map<LONGLONG, double> firstOfSecond;
        for (const auto& [second, ms] : lateBySecond) {
            auto it = firstOfSecond.find(second);
            if (it == firstOfSecond.end() || ms < it->second) firstOfSecond[second] = ms;
        }
        std::vector<double> first;
        for (const auto& [second, ms] : firstOfSecond) first.push_back(ms);
        std::printf("  the first reading of each second: median %.0f ms, worst %.0f ms\n", Percentile(first, 0.5),
                    Percentile(first, 1.0));
        if (late.empty()) status = 1;
    }
    std::error_code ec;
    if (!std::getenv("ZAVO_KEEP_ROOT")) fs::remove_all(base, ec);
    return status;
}
