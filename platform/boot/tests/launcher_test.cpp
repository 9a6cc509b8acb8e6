// The launcher as the station meets it: the built zavo-boot on a test root, with the test probe
// (tests/probe/bootprobe.cpp) as the station's programs. Every wait is bounded and waits for a
// line the launcher or a probe writes, or for a process to end; nothing sleeps.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/files/registry.h"
#include "platform/files/root.h"
#include "platform/text/errors.h"
#include "platform/serial/serial.h"
#include "testsupport/process.h"

namespace {

namespace fs = std::filesystem;

// The default bound of every wait.
constexpr int kWaitMs = 60000;

// A steady clock, so wall-clock changes do not move the bounds.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One zavo-boot on this test's root, its output (and its programs') read line by line.
class Launch {
public:
    // One pipe takes the launcher's standard output and error; its programs inherit them, so their
    // lines arrive here too.
    explicit Launch(const std::vector<std::string>& extraEnv = {}) {
        int p[2];
        EXPECT_EQ(0, ::pipe2(p, O_CLOEXEC));
        out_.reset(p[0]);
        // The parent's write end closes when the constructor returns, so end of file comes once
        // every holder's copy is closed.
        platform::UniqueFd write(p[1]);
        // The values given come first and replace the inherited ones.
        std::vector<std::string> env{"ZAVO_ROOT=" + StationRoot()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        const size_t given = env.size();
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            bool replaced = false;
            for (size_t i = 0; i < given; ++i)
                replaced = replaced || v.starts_with(env[i].substr(0, env[i].find('=') + 1));
            if (!replaced) env.emplace_back(v);
        }
        pid_ = testsupport::Fork([&] {
            ::dup2(write.get(), 1);
            ::dup2(write.get(), 2);
            std::vector<char*> envp;
            for (std::string& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {const_cast<char*>(ZAVO_BOOT_PROGRAM), nullptr};
            ::execve(ZAVO_BOOT_PROGRAM, argv, envp.data());
            // Reached only when execve fails.
            return 127;
        });
        // Polled by WaitExit to learn when the launcher has ended.
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
    ~Launch() {
        // A launcher still running is killed and reaped so a failing test leaves none behind.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    pid_t Pid() const { return pid_; }

    // The first line (of all read so far and to come) that holds every part; "" after the wait.
    std::string WaitFor(const std::vector<std::string>& parts, int ms = kWaitMs) {
        const int64_t end = NowMs() + ms;
        // Each call scans from the first line read, so the same line can answer twice and the
        // order between calls is not checked.
        for (size_t next = 0;;) {
            for (; next < lines_.size(); ++next) {
                bool all = true;
                for (const std::string& part : parts) all = all && lines_[next].find(part) != std::string::npos;
                if (all) return lines_[next];
            }
            // ReadMore answers false on timeout or end of file, which makes the answer "".
            if (!ReadMore(end)) return "";
        }
    }

    // The launcher's exit status within the wait (-1 when it still runs).
    int WaitExit(int ms = kWaitMs) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        // A readable pidfd means the launcher has ended; only then is it reaped for its status.
        if (::poll(&p, 1, ms) != 1) return -1;
        reaped_ = true;
        return testsupport::Reap(pid_);
    }

    std::string All() const {
        std::string s;
        for (const std::string& l : lines_) s += l + "\n";
        return s;
    }

private:
    bool ReadMore(int64_t end) {
        const int64_t left = end - NowMs();
        if (left <= 0 || eof_) return false;
        pollfd p{out_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
        char buf[4096];
        const ssize_t n = ::read(out_.get(), buf, sizeof buf);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        partial_.append(buf, static_cast<size_t>(n));
        // Only complete lines are kept; a tail without its line end waits in partial_ for the next
        // read.
        for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool eof_ = false;
    platform::UniqueFd out_, pidfd_;
    std::string partial_;
    std::vector<std::string> lines_;
};

std::string HostOf(const std::string& rel) { return StationRoot() + "/" + rel; }

void WriteFile(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream f(HostOf(rel), std::ios::binary);
        f << text;
    }
    ::chmod(HostOf(rel).c_str(), mode);
}

void InstallProbe(const std::string& rel = "Windows/probe.exe") {
    fs::copy_file(BOOT_PROBE_PROGRAM, HostOf(rel), fs::copy_options::overwrite_existing);
    ::chmod(HostOf(rel).c_str(), 0755);
}

// The value after "key=" in a probe's line, up to the next blank.
std::string Field(const std::string& line, const std::string& key) {
    // The leading blank keeps a key from matching the end of a longer key.
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    // Skips the blank and the '='.
    const size_t from = at + key.size() + 2;
    // cmd is taken to the end of the line, since a command line holds blanks.
    if (key == "cmd") return line.substr(from);
    // With no blank after the value, find answers npos and substr runs to the end of the line.
    return line.substr(from, line.find(' ', from) - from);
}

int PidOf(const std::string& line) { return std::atoi(Field(line, "pid").c_str()); }

// Reads the registry directly; 0 when Comm is missing.
DWORD BootCount() {
    HKEY key = nullptr;
    DWORD count = 0, size = sizeof count, type = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Comm", 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    RegQueryValueEx(key, L"BootCount", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size);
    RegCloseKey(key);
    return count;
}

std::vector<std::wstring> ActiveDriverNames() {
    std::vector<std::wstring> names;
    HKEY active = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Drivers\\Active", 0, KEY_READ, &active) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        wchar_t sub[128];
        DWORD length = 128;
        if (RegEnumKeyEx(active, i, sub, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key = nullptr;
        if (RegOpenKeyEx(active, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        // Zero-filled, so a missing Name gives an empty string.
        wchar_t name[64] = {};
        DWORD size = sizeof name, type = 0;
        RegQueryValueEx(key, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
        RegCloseKey(key);
        names.push_back(name);
    }
    RegCloseKey(active);
    return names;
}

// Signal 0 only tests existence; a zombie still answers, so a process counts as gone only after it
// is reaped.
bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Launcher, BootListStartsEachProgramWithItsCommandLineAndSkipsBadLines) {
    InstallProbe();
    WriteFile("Windows/notes.txt", "not a program\n");
    fs::create_directory(HostOf("Windows/folder.exe"));
    // A link that leads out of the root, to a program that would run.
    fs::create_symlink(BOOT_PROBE_PROGRAM, HostOf("Windows/evil.exe"));
    // Adds COM5: to the port map, which then lists COM1: and COM5:.
    ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:sdi"));
    HKEY stale = nullptr;
    DWORD disposition = 0;
    // A stale entry with a child that ListActiveDrivers must remove whole.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"Drivers\\Active\\07\\Deeper", 0, nullptr, 0,
                                            KEY_ALL_ACCESS, nullptr, &stale, &disposition));
    RegCloseKey(stale);
    WriteFile("Flash Disk/Autoexec.bat",
              "REM the station's programs\r\n"
              "\\Windows\\probe.exe alpha /SDI 'COM5:' /DEBUG\r\n"
              "\\Windows\\missing.exe one\r\n"
              "\\Windows\\notes.txt two\r\n"
              "\\Windows\\folder.exe three\r\n"
              "\\Windows\\evil.exe four\r\n"
              "..\\..\\..\\bin\\true five\r\n"
              "\\.station\\registry six\r\n"
              "\r\n"
              "\"\\windows\\PROBE.EXE\"  beta   two  blanks \r\n");

    // 10000 is inside the accepted range and reaches the programs unchanged.
    Launch launch({"ZAVO_PORT_OFFSET=10000"});
    const std::string alpha = launch.WaitFor({"probe alpha ready"});
    const std::string beta = launch.WaitFor({"probe beta ready"});
    ASSERT_FALSE(alpha.empty()) << launch.All();
    ASSERT_FALSE(beta.empty()) << launch.All();
    EXPECT_EQ("alpha /SDI 'COM5:' /DEBUG", Field(alpha, "cmd"));
    // The whole command line arrives as one argument.
    EXPECT_EQ("2", Field(alpha, "argc"));
    EXPECT_EQ("\\Windows\\probe.exe", Field(alpha, "program"));
    // The first boot of a fresh root.
    EXPECT_EQ("1", Field(alpha, "boot"));
    EXPECT_EQ("10000", Field(alpha, "offset"));
    EXPECT_EQ("beta   two  blanks", Field(beta, "cmd"));
    EXPECT_EQ("\\windows\\PROBE.EXE", Field(beta, "program"));
    // Each refused line must have its own "not started" report within 5 s.
    for (int line = 3; line <= 8; ++line)
        EXPECT_NE("", launch.WaitFor({"Autoexec.bat line " + std::to_string(line) + ": ", "not started"}, 5000))
            << line << "\n" << launch.All();

    // Both are the station's processes, with what they were started from.
    std::set<std::wstring> registered;
    for (const board::StationProcess& p : board::StationProcesses())
        if (p.pid == PidOf(alpha) || p.pid == PidOf(beta)) registered.insert(p.program + L"|" + p.commandLine);
    EXPECT_EQ((std::set<std::wstring>{L"\\Windows\\probe.exe|alpha /SDI 'COM5:' /DEBUG",
                                      L"\\windows\\PROBE.EXE|beta   two  blanks"}),
              registered);
    // The port map's ports are the active drivers, and only they.
    EXPECT_EQ((std::vector<std::wstring>{L"COM1:", L"COM5:"}), ActiveDriverNames());

    ::kill(launch.Pid(), SIGTERM);
    EXPECT_EQ(0, launch.WaitExit()) << launch.All();
}

TEST(Launcher, WatchdogResetEndsBothWith86AndBootsAgain) {
    InstallProbe();
    WriteFile("Flash Disk/Autoexec.bat", "\\Windows\\probe.exe alpha /WATCHDOG\n\\Windows\\probe.exe beta\n");
    // Started the way a station program is, the launcher is a registered process itself; the
    // reset still leaves it running.
    Launch launch({"ZAVO_PROGRAM=\\Windows\\zavo-boot.exe"});
    const std::string alpha = launch.WaitFor({"probe alpha ready", "boot=1"});
    const std::string beta = launch.WaitFor({"probe beta ready", "boot=1"});
    ASSERT_FALSE(alpha.empty() || beta.empty()) << launch.All();
    EXPECT_EQ(1u, BootCount());

    // Alpha arms a 300 ms watchdog and never kicks it.
    ::kill(PidOf(alpha), SIGUSR1);
    for (const std::string& line : {alpha, beta})
        EXPECT_NE("", launch.WaitFor({"(pid " + Field(line, "pid") + ") ended with status 86"})) << launch.All();
    const std::string alpha2 = launch.WaitFor({"probe alpha ready", "boot=2"});
    const std::string beta2 = launch.WaitFor({"probe beta ready", "boot=2"});
    ASSERT_FALSE(alpha2.empty() || beta2.empty()) << launch.All();
    // A new process, not one that survived the reset.
    EXPECT_NE(PidOf(alpha), PidOf(alpha2));
    EXPECT_EQ("alpha /WATCHDOG", Field(alpha2, "cmd"));
    EXPECT_EQ(2u, BootCount());
    const std::vector<std::wstring> resets = board::ResetLog();
    ASSERT_EQ(1u, resets.size());
    EXPECT_NE(std::wstring::npos, resets[0].find(L"Watchdog probe-alpha expired")) << resets[0];

    ::kill(launch.Pid(), SIGTERM);
    EXPECT_EQ(0, launch.WaitExit()) << launch.All();
}

TEST(Launcher, AProgramsPowerOffEndsTheStationWithoutABoot) {
    InstallProbe();
    WriteFile("Flash Disk/Autoexec.bat", "\\Windows\\probe.exe alpha /POWEROFF\n\\Windows\\probe.exe beta\n");
    Launch launch;
    const std::string alpha = launch.WaitFor({"probe alpha ready"});
    const std::string beta = launch.WaitFor({"probe beta ready"});
    ASSERT_FALSE(alpha.empty() || beta.empty()) << launch.All();
    ::kill(PidOf(alpha), SIGUSR1);
    // The launcher ends by itself, with no signal from here.
    EXPECT_EQ(0, launch.WaitExit()) << launch.All();
    EXPECT_NE("", launch.WaitFor({"power off requested (Power off: probe-alpha)"})) << launch.All();
    EXPECT_NE("", launch.WaitFor({"powered off"}));
    // Still 1: the power-off note is taken before any reboot.
    EXPECT_EQ(1u, BootCount());
    EXPECT_TRUE(Gone(PidOf(alpha)));
    EXPECT_TRUE(Gone(PidOf(beta)));
    const std::vector<std::wstring> resets = board::ResetLog();
    ASSERT_EQ(1u, resets.size());
    EXPECT_NE(std::wstring::npos, resets[0].find(L"Power off: probe-alpha")) << resets[0];
}

TEST(Launcher, PowerOffEndsEveryProcessAndKillsWhatIgnoresTheRequest) {
    InstallProbe();
    WriteFile("Flash Disk/Autoexec.bat", "\\Windows\\probe.exe alpha\n\\Windows\\probe.exe beta /IGNORETERM\n");
    // A short grace keeps the test quick; the check below shows the launcher waited at least this
    // long before killing.
    constexpr int kGraceMs = 1500;
    Launch launch({"ZAVO_POWEROFF_GRACE_MS=" + std::to_string(kGraceMs)});
    const std::string alpha = launch.WaitFor({"probe alpha ready"});
    const std::string beta = launch.WaitFor({"probe beta ready"});
    ASSERT_FALSE(alpha.empty() || beta.empty()) << launch.All();

    // A second launcher on the same root is refused and changes nothing.
    {
        Launch second;
        EXPECT_NE("", second.WaitFor({"another launcher runs the station"}));
        // The lock is refused before Boot, so the boot count below stays 1.
        EXPECT_EQ(1, second.WaitExit());
    }
    EXPECT_EQ(1u, BootCount());

    const int64_t asked = NowMs();
    ::kill(launch.Pid(), SIGTERM);
    EXPECT_EQ(0, launch.WaitExit()) << launch.All();
    EXPECT_GE(NowMs() - asked, kGraceMs);
    EXPECT_NE("", launch.WaitFor({"(pid " + Field(alpha, "pid") + ") ended with status 0"})) << launch.All();
    // Beta ignores SIGTERM, so it ends by SIGKILL after the grace time.
    EXPECT_NE("", launch.WaitFor({"(pid " + Field(beta, "pid") + ") ended by signal 9"})) << launch.All();
    EXPECT_NE("", launch.WaitFor({"powered off"}));
    EXPECT_TRUE(Gone(PidOf(alpha)));
    EXPECT_TRUE(Gone(PidOf(beta)));
    // Every ended process was reaped, so none is still registered.
    EXPECT_TRUE(board::StationProcesses().empty());
}

TEST(Launcher, PowerOffEndsTheOrphansOfTheStationsPrograms) {
    InstallProbe();
    WriteFile("Flash Disk/Autoexec.bat", "\\Windows\\probe.exe alpha /ORPHAN\n");
    Launch launch;
    const std::string alpha = launch.WaitFor({"probe alpha ready"});
    const std::string gamma = launch.WaitFor({"probe gamma ready"});
    ASSERT_FALSE(alpha.empty() || gamma.empty()) << launch.All();
    // Alpha ends first, so gamma, which it started, becomes the launcher's orphan.
    ASSERT_NE("", launch.WaitFor({"(pid " + Field(alpha, "pid") + ") ended with status 0"})) << launch.All();

    ::kill(launch.Pid(), SIGTERM);
    EXPECT_EQ(0, launch.WaitExit()) << launch.All();
    // An orphan is reported by pid alone, without a program name.
    EXPECT_NE("", launch.WaitFor({"pid " + Field(gamma, "pid") + " ended with status 0"})) << launch.All();
    EXPECT_TRUE(Gone(PidOf(gamma)));
}

// A port offset the station cannot use stops the launcher with a clear line, before it boots;
// 0 (what a station program passes on) is no offset.
TEST(Launcher, AnOffsetPastTheRangeIsRefusedBeforeTheBoot) {
    InstallProbe();
    WriteFile("Flash Disk/Autoexec.bat", "\\Windows\\probe.exe alpha\n");
    // Values past the range, negative or not numbers are all refused.
    for (const char* offset : {"12801", "60000", "-1", "ten"}) {
        SCOPED_TRACE(offset);
        Launch launch({std::string("ZAVO_PORT_OFFSET=") + offset});
        EXPECT_EQ(2, launch.WaitExit()) << launch.All();
        EXPECT_NE("", launch.WaitFor({std::string("ZAVO_PORT_OFFSET=") + offset + " refused"})) << launch.All();
        // No probe line within 5 s shows that nothing was started.
        EXPECT_EQ("", launch.WaitFor({"probe alpha"}, 5000)) << launch.All();
    }
    Launch launch({"ZAVO_PORT_OFFSET=0"});
    const std::string alpha = launch.WaitFor({"probe alpha ready"});
    ASSERT_FALSE(alpha.empty()) << launch.All();
    // 0 is accepted and passed on as no offset.
    EXPECT_EQ("0", Field(alpha, "offset"));
    ::kill(launch.Pid(), SIGINT);
    EXPECT_EQ(0, launch.WaitExit()) << launch.All();
}

TEST(Launcher, InterruptPowersOffAndAMissingBootListStartsNothing) {
    {
        Launch launch;
        EXPECT_NE("", launch.WaitFor({"Autoexec.bat is missing"})) << launch.All();
        ::kill(launch.Pid(), SIGINT);
        EXPECT_EQ(0, launch.WaitExit()) << launch.All();
    }
    InstallProbe();
    WriteFile("Flash Disk/Autoexec.bat", "\\Windows\\probe.exe alpha\n");
    Launch launch;
    // boot=2: the first launch in this test already counted a boot on the same root.
    const std::string alpha = launch.WaitFor({"probe alpha ready", "boot=2"});
    ASSERT_FALSE(alpha.empty()) << launch.All();
    ::kill(launch.Pid(), SIGINT);
    EXPECT_EQ(0, launch.WaitExit()) << launch.All();
    EXPECT_NE("", launch.WaitFor({"(pid " + Field(alpha, "pid") + ") ended with status 0"})) << launch.All();
}

}  // namespace
