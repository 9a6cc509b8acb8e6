// Test support for the whole-station tests and the station's benchmark driver: the demonstration
// station (demo/) copied into a root, the built programs installed and started as the README's
// run command starts them, and the host's view of the station's processes. Header only; include
// it as "testsupport/station.h". Real time throughout: waits poll with a deadline.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/board/board.h"
#include "testsupport/buildtree.h"

extern char** environ;

namespace testsupport {

using StationClock = std::chrono::steady_clock;

// The boot launcher and the device-simulator program, and how the run command starts them.
inline constexpr const char* kLauncherProgram = "zavo-boot";
inline constexpr const char* kDeviceSimProgram = "zavo-devsim";
// The SDI-12 sensor of the demonstration station: its script under the root.
inline std::string SensorScript(const std::string& root) { return root + "/.station/sdi12.txt"; }
inline std::vector<std::string> DeviceSimArgs(const std::string& root) {
    return {"sdi12", "COM5:", SensorScript(root)};
}

// The platform programs the firmware upgrade starts, as their stand-ins: \Windows\Launch.exe and
// \Windows\OSUpdateApp.exe.
inline bool InstallUpgradeStandIns(const std::string& root, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(root) / "Windows", ec);
    for (const char* program : {"Launch", "OSUpdateApp"})
        if (!ec)
            fs::copy_file(BuiltProgram(program), fs::path(root) / "Windows" / (std::string(program) + ".exe"),
                          fs::copy_options::overwrite_existing, ec);
    if (ec) error = ec.message();
    return !ec;
}

// The demonstration station's telemetry devices: kept for the tests of them, which attach their
// simulators and servers; taken out of the setup for the others, which would see a station whose
// modems do not answer and whose servers refuse it, every minute.
enum class DemoTelemetry { Off, On };

// Takes the telemetry devices' elements out of the setup's text (the LAN element and the four
// managers' sections); their output tags then name no device and are passed over.
inline void RemoveTelemetry(std::string& setup) {
    auto cut = [&](const std::string& start, const std::string& end) {
        const size_t from = setup.find(start);
        if (from == std::string::npos) return;
        const size_t to = setup.find(end, from + start.size());
        if (to != std::string::npos) setup.erase(from + 2, to + end.size() - from - 2);
    };
    cut("\r\n\t<LAN\r\n", "\r\n\t/>\r\n");
    for (const char* section : {"CorvaneMgr", "GPRSMgr", "IridiumMgr", "ALERTMgr"})
        cut(std::string("\r\n\t<") + section + ">", std::string("\r\n\t</") + section + ">\r\n");
}

// Copies demo/ over the root (its board folders, and the board configuration, the port map and
// the sensor's script into the platform's state folder), and installs the built main program,
// Remote and the crash-dump watcher as \Windows\Zavo.exe, \Windows\Remote.exe and
// \Windows\Sentiq.exe, and the upgrade's stand-ins. The state folder keeps (or gets) mode 0700.
inline bool MakeDemoStation(const std::string& root, std::string& error,
                            DemoTelemetry telemetry = DemoTelemetry::Off) {
    namespace fs = std::filesystem;
    const fs::path demo = SourceDir() / "demo";
    std::error_code ec;
    if (!fs::is_directory(demo, ec)) {
        error = "no demo/ at " + demo.string();
        return false;
    }
    fs::create_directories(root, ec);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(demo, ec)) {
        const fs::path target = fs::path(root) / fs::relative(e.path(), demo);
        if (e.is_directory()) fs::create_directories(target, ec);
        else fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing, ec);
        if (ec) break;
    }
    if (!ec) fs::permissions(fs::path(root) / ".station", fs::perms::owner_all, ec);
    if (!ec) fs::create_directories(fs::path(root) / "Windows", ec);
    for (const char* program : {"Zavo", "Remote", "Sentiq"})
        if (!ec)
            fs::copy_file(BuiltProgram(program), fs::path(root) / "Windows" / (std::string(program) + ".exe"),
                          fs::copy_options::overwrite_existing, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    if (telemetry == DemoTelemetry::Off) {
        const fs::path file = fs::path(root) / "Flash Disk" / "Zavo.ett";
        std::string setup;
        {
            std::ifstream in(file, std::ios::binary);
            setup.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        RemoveTelemetry(setup);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!(out << setup)) {
            error = "cannot write " + file.string();
            return false;
        }
    }
    return InstallUpgradeStandIns(root, error);
}

template <class F>
bool PollUntil(StationClock::time_point deadline, F done) {
    while (!done()) {
        if (StationClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A program started with this process's environment, in a process group of its own. As the
// object goes, a program that still runs gets SIGTERM, and its group SIGKILL after the grace time.
class StationProgram {
public:
    // output: a file that takes the program's standard output (empty: this process's).
    StationProgram(const std::string& path, std::vector<std::string> args, int graceSeconds = 10,
                   const std::string& output = std::string())
        : args_(std::move(args)), grace_(graceSeconds) {
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (std::string& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        if (!output.empty())
            posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, path.c_str(), &files, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
    }
    ~StationProgram() {
        if (pid_ <= 0) return;
        const pid_t group = pid_;
        ::kill(pid_, SIGTERM);
        if (Wait(StationClock::now() + std::chrono::seconds(grace_)) < 0) {
            ::kill(-group, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    StationProgram(const StationProgram&) = delete;
    StationProgram& operator=(const StationProgram&) = delete;

    pid_t Pid() const { return pid_; }
    // The exit status (128 + the signal that ended it), or -1 while it still runs at the deadline.
    int Wait(StationClock::time_point deadline) {
        int status = 0;
        if (pid_ <= 0 || !PollUntil(deadline, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int grace_;
};

// Kills, as it goes, every station process of the root that is still registered: declared before
// the launcher, it runs after the launcher's own power off, so that nothing of a station outlives
// a failed test or an interrupted run.
struct StationLeftovers {
    StationLeftovers() = default;
    StationLeftovers(const StationLeftovers&) = delete;
    StationLeftovers& operator=(const StationLeftovers&) = delete;
    ~StationLeftovers() {
        for (const board::StationProcess& p : board::StationProcesses()) ::kill(p.pid, SIGKILL);
    }
};

inline bool CanConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A field of /proc/<pid>/stat after the command (3: state, 14: utime, 15: stime), "" when gone.
inline std::string ProcStatField(pid_t pid, int field) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    size_t at = close + 2;
    for (int f = 3; f < field && at != std::string::npos; ++f) at = text.find(' ', at) + 1;
    if (at == 0 || at >= text.size()) return {};
    return text.substr(at, text.find(' ', at) - at);
}

// Running (not a zombie).
inline bool ProcessAlive(pid_t pid) {
    const std::string state = ProcStatField(pid, 3);
    return !state.empty() && state != "Z";
}

}  // namespace testsupport
