/*
 * Runs a station's boot cycle and supervises its processes. Run takes the root's lock, routes four
 * signals into a signalfd, becomes the subreaper and boots. Each Boot prepares the root, counts
 * the boot, rewrites Drivers\Active and starts every boot-list line through Start, which confines
 * the path to the root before posix_spawn, then starts the watcher. The main loop polls the
 * signalfd: HandleSignals turns SIGCHLD into ReapAll, which writes crash dumps and flags resets,
 * and any other signal into a power off. EndAll, shared by reset and power off, signals pidfd
 * targets, waits out a grace time, kills and reaps, with ending_ set throughout.
 */
#include "platform/boot/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/boot/crashdump.h"
#include "platform/files/boardpath.h"
#include "platform/files/registry.h"
#include "platform/files/root.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "platform/net/net.h"
#include "platform/net/timesvc.h"
#include "platform/serial/serial.h"
#include "platform/text/errors.h"
#include "platform/text/strings.h"

// Read by ProgramEnvironment, which copies the launcher's own environment into each program's.
extern char** environ;

namespace {

// Mapped to a host path by ReadBootList; also the name shown when the list is missing.
const wchar_t kBootList[] = L"\\flash disk\\Autoexec.bat";
const wchar_t kComm[] = L"Comm";
const wchar_t kActive[] = L"Drivers\\Active";
// The crash-dump watcher, started after the boot list with its launch sequence number.
const char kWatcher[] = "\\Windows\\Sentiq.exe";
// Given to the watcher as its whole command line, its single argument after the program.
const char kWatcherSequence[] = "50";

// Raw syscall: a descriptor that becomes readable once the process ends, or -1 with errno set.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signalling through a pidfd cannot hit an unrelated process that later reuses the pid.
int PidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string Host(const std::wstring& board) { return BoardNameToHost(board); }

// The platform makes the folders, the registry seed, the board configuration and the port map
// of a new root on first use; the launcher touches each so a new root is whole before any
// program starts.
void PrepareRoot() {
    (void)StationRoot();
    (void)StationStateDir();
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creating Comm makes the registry exist for the programs; the key is closed at once.
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kComm, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition) ==
        ERROR_SUCCESS)
        RegCloseKey(key);
    (void)BoardConfig::Sections();
    (void)CommPortNames();
}

// BootCount + 1, durable before anything runs. Answers the new count.
DWORD CountBoot() {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // When Comm cannot be opened the boot is counted as 0 and nothing is stored.
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kComm, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition) !=
        ERROR_SUCCESS)
        return 0;
    DWORD count = 0, type = 0, size = sizeof count;
    // A missing, wrongly typed or wrongly sized value starts over at 0, so a fresh root's first
    // boot is 1.
    if (RegQueryValueEx(key, L"BootCount", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof count)
        count = 0;
    ++count;
    RegSetValueEx(key, L"BootCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count);
    // Flushed so the count survives the launcher being killed; a reset's boot then reads 2.
    RegFlushKey(key);
    RegCloseKey(key);
    return count;
}

// Drivers\Active lists the ports of the port map, in the map's order, and nothing else.
void ListActiveDrivers() {
    HKEY active = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kActive, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &active, &disposition) !=
        ERROR_SUCCESS)
        return;
    // Earlier boots' entries go first, with whatever lies below them.
    for (;;) {
        wchar_t name[256];
        DWORD length = 256;
        // Always index 0: each pass removes the first subkey, so the list shrinks until
        // enumeration fails.
        if (RegEnumKeyEx(active, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // Depth first by relative path: "07" with child "Deeper" pushes "07\Deeper", deletes it,
        // pops back to "07" and deletes that, which empties the stack.
        std::vector<std::wstring> stack{name};
        bool deleted = false;
        while (!stack.empty()) {
            HKEY sub = nullptr;
            // A subkey that cannot be opened stops this pass with deleted still false.
            if (RegOpenKeyEx(active, stack.back().c_str(), 0, KEY_ALL_ACCESS, &sub) != ERROR_SUCCESS) break;
            wchar_t child[256];
            DWORD childLength = 256;
            const bool hasChild =
                RegEnumKeyEx(sub, 0, child, &childLength, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
            RegCloseKey(sub);
            if (hasChild) {
                stack.push_back(stack.back() + L"\\" + child);
                continue;
            }
            if (RegDeleteKey(active, stack.back().c_str()) != ERROR_SUCCESS) break;
            stack.pop_back();
            deleted = stack.empty();
        }
        // A subtree left partly in place would come back as index 0 again, so the cleanup stops
        // instead of looping.
        if (!deleted) break;
    }
    int n = 0;
    for (const CString& port : CommPortNames()) {
        wchar_t sub[16];
        // Keys "00", "01", … follow the port map's order; the name is the port, such as "COM5:".
        std::swprintf(sub, 16, L"%02d", n++);
        HKEY key = nullptr;
        if (RegCreateKeyEx(active, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition) != ERROR_SUCCESS)
            continue;
        const std::wstring value = port.GetString();
        RegSetValueEx(key, L"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    RegFlushKey(active);
    RegCloseKey(active);
}

// found tells a missing or unmappable list (false, "") from an empty file (true, "").
std::string ReadBootList(bool& found) {
    found = false;
    std::string host;
    if (!MapBoardPath(kBootList, host)) return {};
    std::ifstream f(host, std::ios::binary);
    if (!f) return {};
    found = true;
    std::ostringstream all;
    // The raw bytes, line ends and all; ParseBootList does the splitting.
    all << f.rdbuf();
    return all.str();
}

// The environment of a station program: the launcher's own, with the station's three values.
std::vector<std::string> ProgramEnvironment(const std::string& program) {
    std::vector<std::string> env;
    // Inherited copies of the three station values are dropped so each appears once, with the
    // launcher's value.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("ZAVO_ROOT=") || v.starts_with("ZAVO_PORT_OFFSET=") || v.starts_with("ZAVO_PROGRAM="))
            continue;
        env.emplace_back(v);
    }
    env.push_back("ZAVO_ROOT=" + StationRoot());
    env.push_back("ZAVO_PORT_OFFSET=" + std::to_string(StationPortOffset()));
    // The program as written in the boot list, not the resolved host path: "\windows\PROBE.EXE"
    // stays in that case.
    env.push_back("ZAVO_PROGRAM=" + program);
    return env;
}

// The children of a process: the launcher's orphans (processes whose parent ended before them)
// besides the programs it started itself.
std::vector<int> OrphansOf(int parent) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(entry.path() / "stat");
        std::string stat;
        std::getline(f, stat);
        // After the command in parentheses: the state, then the parent's pid.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // rfind because the command name itself may hold ')' or blanks: "12 (a) b) S 45 …" reads
        // state S and parent 45.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            out.push_back(std::atoi(name.c_str()));
    }
    return out;
}

// The board path a station process was started from, or its host name ("<name>.exe").
std::wstring ProgramOf(int pid) {
    // A registered process answers with its board path; otherwise the kernel's short command name
    // is used.
    for (const board::StationProcess& p : board::StationProcesses())
        if (p.pid == pid && !p.program.empty()) return p.program;
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(f, comm);
    // A command name "probe" gives L"probe.exe"; an unreadable one gives "Unknown".
    return AnsiToWide(comm.empty() ? std::string("Unknown") : comm + ".exe");
}

// These wordings are what the launcher's report shows, such as "ended with status 86" or "ended by
// signal 9".
std::string Describe(int status) {
    if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

}  // namespace

// Only the power-off grace comes from the environment; any other setting keeps its default.
LauncherSettings LauncherSettingsFromEnvironment() {
    LauncherSettings s;
    if (const char* v = std::getenv("ZAVO_POWEROFF_GRACE_MS"); v && *v) {
        char* end = nullptr;
        const long long ms = std::strtoll(v, &end, 10);
        // Accepted only when every character is a digit and the value is not negative: "1500"
        // gives 1500 ms, while "15s" or "-1" keep 90000.
        if (end && *end == 0 && ms >= 0) s.powerOffGraceMs = ms;
    }
    return s;
}

Launcher::Launcher(LauncherSettings settings, std::function<void(const std::string&)> report)
    : settings_(settings), report_(std::move(report)) {}

Launcher::~Launcher() = default;

void Launcher::Say(const std::string& line) const {
    // With no report function the lines are dropped.
    if (report_) report_(line);
}

int Launcher::Run() {
    // An offset the station cannot use is refused, not dropped: past 12800 the station's ports
    // would leave the 16-bit range. 0 is what a station program passes on when it has none.
    if (const char* v = std::getenv("ZAVO_PORT_OFFSET"); v && *v && std::strcmp(v, "0") != 0 && StationPortOffset() == 0) {
        Say(std::string("ZAVO_PORT_OFFSET=") + v + " refused: an offset is 1001 to 12800");
        return 2;
    }
    // One launcher per station root.
    lockFd_.reset(::open(StatePath("boot.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Non-blocking, so a second launcher exits with 1 at once; O_CLOEXEC keeps spawned programs
    // from holding the lock after the launcher ends.
    if (!lockFd_ || ::flock(lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        Say("another launcher runs the station at " + StationRoot());
        return 1;
    }
    // A reset ends the station's processes, never the launcher (which may have been started
    // with a program's environment); output nobody reads is dropped.
    ::signal(SIGUSR2, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    // Blocked first so these signals queue for the signalfd instead of taking their default
    // actions.
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return 1;
    // Non-blocking, so HandleSignals can drain it until read fails.
    signalFd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd_) {
        Say(std::string("cannot take the signals: ") + std::strerror(errno));
        return 1;
    }
    // Orphans of the station's programs come to the launcher, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // A power off asked for before this launcher ran is not carried over.
    ::unlink(StatePath("poweroff").c_str());
    Boot();
    // The station's time service, while the station is powered.
    TimeServiceSchedule timeService;
    // The station runs on without the time service; only a line reports it.
    if (!timeService.Start()) Say("the time service did not start");
    while (!powerOff_) {
        // A program that powers off ends with the reset code after leaving its note; the note is
        // checked first, so no further boot happens.
        if (resetPending_ && TakePowerOffNote()) {
            resetPending_ = false;
            break;
        }
        if (resetPending_) {
            Say("board reset: ending the station's processes");
            // HandleSignals runs during the grace wait, so a SIGTERM arriving then sets powerOff_
            // and skips the boot.
            EndAll(SIGUSR2, settings_.resetGraceMs, "reset");
            resetPending_ = false;
            if (!powerOff_) Boot();
            continue;
        }
        pollfd p{signalFd_.get(), POLLIN, 0};
        // No timeout: the loop wakes only for a signal; a poll error other than EINTR leaves the
        // loop and powers off.
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
        HandleSignals();
    }
    Say("power off: ending the station's processes");
    EndAll(SIGTERM, settings_.powerOffGraceMs, "power off");
    Say("powered off");
    return 0;
}

void Launcher::Boot() {
    PrepareRoot();
    const DWORD count = CountBoot();
    StationBoot();
    ListActiveDrivers();
    Say("boot " + std::to_string(count) + " of the station at " + StationRoot());
    bool found = false;
    const std::string text = ReadBootList(found);
    // A missing list still lets the watcher start below.
    if (!found) Say(Host(kBootList) + " is missing: nothing to start");
    else
        for (const BootLine& line : ParseBootList(text)) Start(line);
    BootLine watcher;
    watcher.program = kWatcher;
    watcher.commandLine = kWatcherSequence;
    // Its number is 0, so any skip line for it begins "launch list: ".
    Start(watcher);
}

void Launcher::Start(const BootLine& line) {
    // A boot-list line gives "Autoexec.bat line N: "; the watcher gives "launch list: ".
    const std::string where =
        line.number > 0 ? "Autoexec.bat line " + std::to_string(line.number) + ": " : std::string("launch list: ");
    const std::wstring program = AnsiToWide(line.program);
    const std::string shown = Host(program);
    // skip returns void, so "return skip(...)" reports the line and leaves Start.
    auto skip = [&](const std::string& why) { Say(where + (shown.empty() ? "" : shown + ": ") + why + ", not started"); };
    if (program.empty()) return skip("no program named");
    // A NUL would cut the C strings handed to posix_spawn; the parser lets such bytes through.
    if (line.program.find('\0') != std::string::npos || line.commandLine.find('\0') != std::string::npos)
        return skip("a NUL byte in the line");

    BoardPath path;
    DWORD error = 0;
    if (!ResolveBoardPath(program.c_str(), path, &error) || !path.exists)
        return skip(error == ERROR_ACCESS_DENIED ? "outside the station's file system" : "no such program");
    if (path.isDirectory) return skip("a folder");
    // The file that runs is the one the path names with every link followed, inside the root.
    char* real = ::realpath(path.host.c_str(), nullptr);
    // realpath follows every link, so a link inside the root that points outside is caught by the
    // confinement check below.
    if (!real) return skip("no such program");
    const std::string host = real;
    std::free(real);
    if (!HostPathIsConfined(host)) return skip("leads outside the station's file system");
    struct stat st{};
    // stat follows links; only regular files pass, and a text file that is not executable fails
    // the X_OK check next.
    if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return skip("not a program file");
    if (::access(host.c_str(), X_OK) != 0) return skip("not executable");

    std::vector<std::string> env = ProgramEnvironment(line.program);
    std::vector<char*> envp;
    // The pointers point into env's strings, which must stay alive until posix_spawn returns.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = line.program, argv1 = line.commandLine;
    // Exactly two arguments: the program as written and the whole command line as one, so a probe
    // sees argc 2.
    char* argv[] = {argv0.data(), argv1.data(), nullptr};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR2, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    // The child starts with an empty mask and default actions, undoing the launcher's blocked set
    // and its ignored SIGUSR2 and SIGPIPE, which exec would otherwise keep.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own: the terminal's Ctrl-C reaches the launcher only, which ends the
    // station in order.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null; standard output and error are the launcher's own.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, host.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn answers an error number rather than setting errno.
    if (rc != 0) return skip(std::string("cannot run: ") + std::strerror(rc));

    // Keyed by pid: ReapAll names and removes the entry, and Targets includes it.
    children_[pid] = Child{line.program, line.commandLine};
    // Registered on the board with its board path and command line, which ProgramOf and Targets
    // read back.
    board::RegisterProcess(pid, program, AnsiToWide(line.commandLine));
    Say("started " + shown + " (pid " + std::to_string(pid) + ")" +
        (line.commandLine.empty() ? "" : ": " + BoardNameToHost(AnsiToWide(line.commandLine))));
}

bool Launcher::TakePowerOffNote() {
    // The note's first line is the reason; it is removed so it is taken once, and Run also removes
    // a leftover before the first boot.
    const std::string note = StatePath("poweroff");
    std::ifstream in(note);
    if (!in) return false;
    std::string reason;
    std::getline(in, reason);
    ::unlink(note.c_str());
    powerOff_ = true;
    Say("power off requested (" + reason + ")");
    return true;
}

void Launcher::HandleSignals() {
    signalfd_siginfo info{};
    bool child = false;
    // Drains every queued signal; several ended children can arrive as one SIGCHLD, so it only
    // sets a flag for one ReapAll.
    while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) child = true;
        else if (!powerOff_) {
            powerOff_ = true;
            Say(std::string("power off requested (") + ::strsignal(static_cast<int>(info.ssi_signo)) + ")");
        }
    }
    if (child) ReapAll();
}

void Launcher::ReapAll() {
    for (;;) {
        // A look first, while the process can still be named from /proc.
        siginfo_t info{};
        // WNOWAIT leaves the process as a zombie so ProgramOf can still read /proc before waitpid;
        // P_ALL includes orphans the subreaper inherited, and WNOHANG ends the loop when none has
        // ended.
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0) break;
        const pid_t ended = info.si_pid;
        std::wstring program;
        if (auto it = children_.find(ended); it != children_.end()) program = AnsiToWide(it->second.program);
        else program = ProgramOf(ended);
        int status = 0;
        // Reaps exactly the process looked at above.
        const pid_t pid = ::waitpid(ended, &status, WNOHANG);
        if (pid <= 0) break;
        // Orphans and other processes the launcher did not start are named by pid alone, as in
        // "pid 123 ended with status 0".
        std::string name = "pid " + std::to_string(pid);
        if (auto it = children_.find(pid); it != children_.end()) {
            name = Host(AnsiToWide(it->second.program)) + " (pid " + std::to_string(pid) + ")";
            children_.erase(it);
        }
        Say(name + " " + Describe(status));
        // A crash (not an end the launcher or a stop caused) leaves its dump for the watcher and
        // the main program's report.
        if (WIFSIGNALED(status) && IsCrashSignal(WTERMSIG(status)) && !ending_) {
            const std::wstring dump = WriteCrashDump(program, pid, WTERMSIG(status));
            Say(dump.empty() ? "no crash dump could be written for " + name : "crash dump " + Host(dump));
        }
        // Only flags the reset; Run's loop ends the others and boots again. Ends during EndAll,
        // such as the other programs also exiting with the reset code, set nothing.
        if (WIFEXITED(status) && WEXITSTATUS(status) == PLATFORM_RESET_EXIT && !ending_) resetPending_ = true;
    }
}

std::vector<Launcher::Target> Launcher::Targets() const {
    // A set merges the three sources, so a pid both started and registered appears once.
    std::set<int> pids;
    for (const auto& [pid, child] : children_) pids.insert(pid);
    for (const board::StationProcess& p : board::StationProcesses()) pids.insert(p.pid);
    for (int pid : OrphansOf(static_cast<int>(::getpid()))) pids.insert(pid);
    // The launcher's own pid is removed, since one started with a program's environment may be
    // registered itself.
    pids.erase(static_cast<int>(::getpid()));
    std::vector<Target> out;
    for (int pid : pids) {
        Target t;
        t.pid = pid;
        t.pidfd.reset(PidfdOpen(pid));
        // A pid whose pidfd cannot be opened is left out.
        if (t.pidfd) out.push_back(std::move(t));
    }
    return out;
}

void Launcher::Signal(const std::vector<Target>& targets, int sig) {
    // The result is not checked; a target that already ended is not an error here.
    for (const Target& t : targets) PidfdSignal(t.pidfd.get(), sig);
}

std::vector<Launcher::Target> Launcher::WaitGone(std::vector<Target> targets, int64_t ms) {
    const int64_t deadline = platform::MonotonicNs() + ms * 1000000;
    while (!targets.empty()) {
        // Rounded up to whole milliseconds: 1,500,000 ns left gives 2 ms, so the wait never ends
        // early.
        const int64_t left = (deadline - platform::MonotonicNs() + 999999) / 1000000;
        if (left <= 0) break;
        std::vector<pollfd> fds;
        fds.push_back({signalFd_.get(), POLLIN, 0});
        for (const Target& t : targets) fds.push_back({t.pidfd.get(), POLLIN, 0});
        // Capped at 1,000,000 ms so the timeout fits poll's int.
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, 1000000)));
        if (n < 0 && errno != EINTR) break;
        // Handling signals while waiting reaps children as they end and notices a power off during
        // a reset.
        if (fds[0].revents) HandleSignals();
        std::vector<Target> left_;
        for (size_t i = 0; i < targets.size(); ++i)
            if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) left_.push_back(std::move(targets[i]));
        targets = std::move(left_);
    }
    return targets;
}

void Launcher::EndAll(int first, int64_t graceMs, const char* what) {
    // Set for the whole sequence so ReapAll neither writes dumps nor flags resets for these ends.
    ending_ = true;
    std::vector<Target> targets = Targets();
    Signal(targets, first);
    // first goes to every target, and each gets graceMs to end by itself.
    targets = WaitGone(std::move(targets), graceMs);
    for (const Target& t : targets)
        Say("pid " + std::to_string(t.pid) + " still runs after the " + what + " grace time: killed");
    // Only what outlived the grace time is killed.
    Signal(targets, SIGKILL);
    // Killed processes end at once; the bound only guards against a process the host holds.
    WaitGone(std::move(targets), 10000);
    // Reaps and reports everything that ended in both waits.
    ReapAll();
    // Whatever the ending processes started meanwhile ends too.
    for (int round = 0; round < 3; ++round) {
        std::vector<Target> late = Targets();
        if (late.empty()) break;
        Signal(late, SIGKILL);
        WaitGone(std::move(late), 10000);
        ReapAll();
    }
    // Cleared only after the last round, so later ends again produce dumps and resets.
    ending_ = false;
}
