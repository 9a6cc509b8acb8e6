/*
 * Starts station programs as host processes and follows each one to its end. CreateProcess turns
 * the board path into a confined executable host file, builds argv and an environment that name
 * the same station, and spawns the child with its signal state reset. It then registers the child
 * with the board and wraps a pidfd in a ProcessObject that goes into the handle table. A detached
 * thread reaps each child; GetExitCodeProcess reads the status that the reaper, or an earlier
 * direct collect, stored.
 */
#include "platform/kernel/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "platform/files/boardpath.h"
#include "platform/files/root.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/internal/waitable.h"
#include "platform/kernel/sync.h"
#include "platform/net/net.h"
#include "platform/text/errors.h"
#include "platform/text/strings.h"

extern char** environ;

namespace {

#ifndef P_PIDFD
// Defined here only when the system headers lack it, so that waitid can name the child by its
// pidfd.
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// Answers -1 when the call fails; the caller checks for a negative descriptor.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// One started process. Its pidfd becomes readable when the process ends; a thread of its own
// reaps it then and keeps the exit status.
class ProcessObject : public platform::Waitable {
public:
    ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    // Nothing is consumed here, so every wait on an ended process sees Signalled, however many
    // there are.
    platform::Acquire TryAcquire(platform::WaitSlot&) override {
        if (IsClosed()) return platform::Acquire::Failed;
        return Ended() ? platform::Acquire::Signalled : platform::Acquire::NotReady;
    }
    int PollFd() override { return pidfd_.get(); }

    bool Ended() {
        if (reaped_.load(std::memory_order_acquire)) return true;
        // A zero-timeout poll: a readable pidfd means the child has exited even if it has not been
        // collected yet.
        pollfd p{pidfd_.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // STILL_ACTIVE while the process runs, then its status (collected here when the reaper has
    // not come to it yet).
    DWORD ExitCode() {
        // Collecting here with WNOHANG lets a caller who has just seen the handle signalled get
        // the status without waiting for the reaper thread. Collect's lock and flag make sure only
        // one of the two takes the child.
        if (!reaped_.load(std::memory_order_acquire) && Ended()) Collect(WNOHANG);
        std::lock_guard<std::mutex> g(reapLock_);
        return reaped_.load(std::memory_order_acquire) ? exitCode_ : STILL_ACTIVE;
    }

    // Runs on the reaper thread: waits for the end and collects the child.
    void Reap() {
        pollfd p{pidfd_.get(), POLLIN, 0};
        // The poll is retried on EINTR; afterwards Collect(0) blocks in waitid until the child has
        // exited.
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        Collect(0);
    }

    pid_t Pid() const { return pid_; }

private:
    void Collect(int flags) {
        std::lock_guard<std::mutex> g(reapLock_);
        // A second collector stops here; a relaxed load is enough because the lock orders it after
        // the first collector's store.
        if (reaped_.load(std::memory_order_relaxed)) return;
        siginfo_t info{};
        int rc;
        // The zeroed info lets a WNOHANG call that finds the child still running be told apart by
        // si_pid staying 0.
        while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | flags)) < 0 && errno == EINTR) {
        }
        if (rc < 0) {
            // Someone else collected it: the status is gone.
            exitCode_ = 0;
        } else if (info.si_pid == 0) {
            return;  // not ended after all
        } else {
            // exit(3) gives 3; a child killed by signal 15 gives 128 + 15 = 143.
            exitCode_ = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                   : 128u + static_cast<DWORD>(info.si_status);
        }
        // The release store follows the write of exitCode_, so readers that load reaped_ with
        // acquire see the status.
        reaped_.store(true, std::memory_order_release);
    }

    pid_t pid_;
    platform::UniqueFd pidfd_;
    std::mutex reapLock_;
    DWORD exitCode_ = STILL_ACTIVE;
    std::atomic<bool> reaped_{false};
};

// The inherited ZAVO_ variables are dropped and set again from this process's station, so the
// child gets exactly one of each.
std::vector<std::string> ChildEnvironment(const std::string& program) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("ZAVO_ROOT=") || v.starts_with("ZAVO_PORT_OFFSET=") || v.starts_with("ZAVO_PROGRAM="))
            continue;
        env.emplace_back(v);
    }
    env.push_back("ZAVO_ROOT=" + StationRoot());
    env.push_back("ZAVO_PORT_OFFSET=" + std::to_string(StationPortOffset()));
    env.push_back("ZAVO_PROGRAM=" + program);
    return env;
}

// The host file that runs for a board path: every link followed, inside the root, a regular
// executable file. 0 or the error code.
DWORD ProgramFile(const std::wstring& program, std::string& host) {
    BoardPath path;
    DWORD error = 0;
    // Any resolve failure other than access denied is reported as file not found.
    if (!ResolveBoardPath(program.c_str(), path, &error))
        return error == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    if (!path.exists || path.isDirectory) return ERROR_FILE_NOT_FOUND;
    // realpath follows every link, and confinement is checked on the result, so a link that leads
    // out of the root fails with access denied.
    char* real = ::realpath(path.host.c_str(), nullptr);
    if (!real) return ERROR_FILE_NOT_FOUND;
    host = real;
    std::free(real);
    if (!HostPathIsConfined(host)) return ERROR_ACCESS_DENIED;
    struct stat st{};
    if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(host.c_str(), X_OK) != 0)
        return ERROR_FILE_NOT_FOUND;
    return 0;
}

std::wstring LastComponent(const std::wstring& path) {
    const size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? path : path.substr(at + 1);
}

}  // namespace

BOOL CreateProcess(LPCWSTR applicationName, LPCWSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                   SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                   LPCWSTR currentDirectory, STARTUPINFO* startupInfo, LPPROCESS_INFORMATION info) {
    // Every argument this platform does not take must be null or zero; otherwise the call fails
    // with 87.
    if (processAttributes || threadAttributes || inheritHandles || creationFlags || environment || currentDirectory ||
        startupInfo || !applicationName || !*applicationName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring program = applicationName;
    const std::wstring line = commandLine ? commandLine : L"";
    std::string host;
    if (const DWORD error = ProgramFile(program, host)) {
        SetLastError(error);
        return FALSE;
    }

    // argv[0] is the board path, not the host path, and the whole command line is a single
    // argv[1].
    std::string argv0 = WideToAnsi(program), argv1 = WideToAnsi(line);
    std::vector<std::string> env = ChildEnvironment(argv0);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv and envp point into argv0, argv1 and env, which must stay alive until posix_spawn
    // returns.
    char* argv[] = {argv0.data(), argv1.data(), nullptr};

    // The child starts with no signal blocked and the usual dispositions, whatever the caller
    // had set for its own threads.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // These signals go back to their default handling in the child, whatever the parent installed
    // for them.
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, host.c_str(), nullptr, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // ENOEXEC and EACCES mean the file cannot run and give 2; every other spawn error gives 8.
        SetLastError(rc == ENOEXEC || rc == EACCES ? ERROR_FILE_NOT_FOUND : ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    board::RegisterProcess(pid, program, line);

    // The child is ours: pidfd_open cannot fail for lack of the process, which is unreaped.
    const int pidfd = PidfdOpen(pid);
    auto object = std::make_shared<ProcessObject>(pid, pidfd);
    if (pidfd >= 0) {
        // The thread holds a shared_ptr, so the object and its pidfd outlive a closed handle until
        // the child is reaped.
        std::thread([object] { object->Reap(); }).detach();
    } else {
        // Without a descriptor the child can only be reaped blindly.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    HANDLE h = platform::InsertHandle(object);
    if (info) {
        info->hProcess = h;
        info->hThread = nullptr;
        info->dwProcessId = static_cast<DWORD>(pid);
        info->dwThreadId = static_cast<DWORD>(pid);
    } else {
        // With no info to receive the handle it is closed at once; the reaper thread still
        // collects the child.
        CloseHandle(h);
    }
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto object = platform::LookupHandleAs<ProcessObject>(process);
    if (!object || !exitCode) {
        // For an unknown handle LookupHandle has already set error 6; a null exitCode with a valid
        // handle gives 87.
        if (object) SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = object->ExitCode();
    return TRUE;
}

namespace platform {

std::vector<board::StationProcess> StationProcessesNamed(const std::wstring& fileName) {
    const std::wstring wanted = LastComponent(fileName);
    std::vector<board::StationProcess> out;
    // A name ending in a separator has an empty last component and matches nothing.
    if (wanted.empty()) return out;
    for (board::StationProcess& p : board::StationProcesses())
        if (EqualNoCase(LastComponent(p.program), wanted)) out.push_back(std::move(p));
    return out;
}

}  // namespace platform
