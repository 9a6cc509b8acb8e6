// The boot launcher: the simulated station's power supply and boot loader. At each boot it
// prepares the root, records the boot (BootCount, the boot time, Drivers\Active from the port
// map), runs the lines of "\flash disk\Autoexec.bat" and then starts the crash-dump watcher
// "\Windows\Sentiq.exe" with its launch sequence number. It is the subreaper of the station's
// processes: when one ends with PLATFORM_RESET_EXIT (a board reset) it ends the others and boots
// again; when one dies of a crash signal it writes its crash dump under "\Windows\DumpFiles\";
// on SIGTERM, SIGINT or SIGHUP it powers the station off and returns.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/boot/bootlist.h"
#include "platform/kernel/handles.h"

struct LauncherSettings {
    int64_t powerOffGraceMs = 90000;  // after SIGTERM, before whatever is left is killed
    int64_t resetGraceMs = 1000;      // after SIGUSR2 at a reset, before the rest is killed
};

class Launcher {
public:
    // report receives one line at a time (without a line end).
    Launcher(LauncherSettings settings, std::function<void(const std::string&)> report);
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Powers on and runs until powered off: 0, or 1 when the station cannot be started (another
    // launcher runs on this root, the signals cannot be taken).
    int Run();

private:
    struct Child {
        std::string program;  // board path, 8-bit
        std::string commandLine;
    };
    struct Target {
        int pid = 0;
        platform::UniqueFd pidfd;
    };

    void Boot();
    void Start(const BootLine& line);
    void HandleSignals();
    // A power off asked for by a station program (board::PowerOff): true, with the power off
    // under way, when its note was there.
    bool TakePowerOffNote();
    void ReapAll();
    std::vector<Target> Targets() const;
    static void Signal(const std::vector<Target>& targets, int sig);
    // Waits until every target has ended or the time is up; the targets left alive.
    std::vector<Target> WaitGone(std::vector<Target> targets, int64_t ms);
    void EndAll(int first, int64_t graceMs, const char* what);
    void Say(const std::string& line) const;

    LauncherSettings settings_;
    std::function<void(const std::string&)> report_;
    platform::UniqueFd signalFd_;
    platform::UniqueFd lockFd_;
    std::map<int, Child> children_;
    bool resetPending_ = false;
    bool powerOff_ = false;
    bool ending_ = false;  // a reset or power-off is under way: exits with 86 start nothing new
};

// Settings from the environment: ZAVO_POWEROFF_GRACE_MS (the 90 s of a power-off).
LauncherSettings LauncherSettingsFromEnvironment();
