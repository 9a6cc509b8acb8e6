// A station program for the launcher's tests. It reports its start on stdout in one line
//     probe <first word of its command line> ready pid=<pid> boot=<BootCount> argc=<n>
//         offset=<ZAVO_PORT_OFFSET> program=<ZAVO_PROGRAM> cmd=<argv[1]>
// and then waits for signals: SIGUSR1 arms a 300 ms watchdog named probe-<word> that is never
// kicked (with /WATCHDOG in the command line), or powers the station off (with /POWEROFF); SIGTERM ends it with 0, unless /IGNORETERM.
// With /ORPHAN it starts "gamma /STAY" (itself, not as a station program) and ends with 0 at
// once, so the launcher inherits gamma. It dies with the launcher that started it, so a failed
// test leaves nothing behind; gamma, which must outlive its parent, ends after 300 s instead.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/files/registry.h"
#include "platform/text/errors.h"

extern char** environ;

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd.find("/STAY") == std::string::npos) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    else ::alarm(300);
    const std::string word = cmd.substr(0, cmd.find(' '));
    const bool watchdog = cmd.find("/WATCHDOG") != std::string::npos;
    const bool ignoreTerm = cmd.find("/IGNORETERM") != std::string::npos;
    const bool powerOff = cmd.find("/POWEROFF") != std::string::npos;

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);

    DWORD boot = 0, size = sizeof boot, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Comm", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryValueEx(key, L"BootCount", nullptr, &type, reinterpret_cast<BYTE*>(&boot), &size);
        RegCloseKey(key);
    }
    const char* program = std::getenv("ZAVO_PROGRAM");
    const char* offset = std::getenv("ZAVO_PORT_OFFSET");
    std::printf("probe %s ready pid=%d boot=%u argc=%d offset=%s program=%s cmd=%s\n", word.c_str(),
                static_cast<int>(::getpid()), static_cast<unsigned>(boot), argc, offset ? offset : "-",
                program ? program : "", cmd.c_str());
    std::fflush(stdout);

    if (cmd.find("/ORPHAN") != std::string::npos) {
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("ZAVO_PROGRAM=", 0) != 0) env.push_back(*e);
        env.push_back(nullptr);
        char name[] = "gamma", line[] = "gamma /STAY";
        char* args[] = {name, line, nullptr};
        pid_t pid = 0;
        return ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, env.data()) == 0 ? 0 : 1;
    }

    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        if (sig == SIGTERM && !ignoreTerm) return 0;
        if (sig == SIGUSR1 && powerOff) board::PowerOff(L"probe-" + std::wstring(word.begin(), word.end()));
        if (sig == SIGUSR1 && watchdog) {
            const std::wstring name = L"probe-" + std::wstring(word.begin(), word.end());
            HANDLE w = board::CreateWatchdog(name.c_str(), 300);
            board::StartWatchdog(w);
        }
    }
}
