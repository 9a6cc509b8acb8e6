// Test support: a helper process that is this test program started afresh, running a function
// the tests registered by name, on the station root the test gives. A fresh program, unlike a
// fork, inherits no threads (the thread sanitizer refuses threads started in a fork of a
// process that runs some). Its standard input is a channel from the test. Header only; include
// it as "testsupport/helperprocess.h".
//
//     ZAVO_TEST_HELPER(SetsTheEvent) { return testsupport::HelperReceive() == 's' ? 0 : 2; }
//     testsupport::HelperProcess helper;
//     ASSERT_TRUE(helper.Start("SetsTheEvent", StationRoot(), {"EVENT=x"}));
//     helper.Send('s');
//     EXPECT_EQ(0, helper.Reap());
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

using HelperBody = int (*)();

inline std::map<std::string, HelperBody>& HelperBodies() {
    static std::map<std::string, HelperBody> bodies;
    return bodies;
}

struct HelperRegistration {
    HelperRegistration(const char* name, HelperBody body) { HelperBodies()[name] = body; }
};

inline constexpr const char* kHelperVariable = "ZAVO_TEST_HELPER";

// The test program's main calls it first: the exit code of the helper this process was started
// as (97 for a name no test registered, 99 when it throws), or -1 when it is no helper.
inline int RunHelperIfAsked() {
    const char* name = std::getenv(kHelperVariable);
    if (!name) return -1;
    const auto it = HelperBodies().find(name);
    if (it == HelperBodies().end()) return 97;
    try {
        return it->second();
    } catch (...) {
        return 99;
    }
}

// In a helper: the next byte from the test, 0 at the channel's end or after 20 s of real time.
inline char HelperReceive() {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return 0;
    char c = 0;
    return ::read(0, &c, 1) == 1 ? c : 0;
}

class HelperProcess {
public:
    HelperProcess() = default;
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;
    // A helper still running when the test ends goes with it.
    ~HelperProcess() {
        if (m_to >= 0) ::close(m_to);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Reap();
        }
    }

    // Starts the named helper on the root, with the extra environment ("NAME=value").
    bool Start(const std::string& name, const std::string& root, const std::vector<std::string>& extra = {}) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("ZAVO_ROOT=", 0) == 0 || entry.rfind(std::string(kHelperVariable) + "=", 0) == 0) continue;
            env.push_back(entry);
        }
        env.push_back("ZAVO_ROOT=" + root);
        env.push_back(std::string(kHelperVariable) + "=" + name);
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        const int rc = posix_spawn(&m_pid, self, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (rc != 0) {
            ::close(in[1]);
            m_pid = -1;
            return false;
        }
        m_to = in[1];
        return true;
    }
    bool Send(char c) { return m_to >= 0 && ::write(m_to, &c, 1) == 1; }
    // Waits for the helper: its exit code, 128 + the signal that ended it, or -1.
    int Reap() {
        if (m_pid <= 0) return -1;
        int status = 0;
        const pid_t pid = m_pid;
        m_pid = -1;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_to = -1;
};

}  // namespace testsupport

// Registers a helper body under the name: ZAVO_TEST_HELPER(Name) { ...; return exitCode; }
#define ZAVO_TEST_HELPER(name)                                                                \
    static int ZavoTestHelper_##name();                                                        \
    static const ::testsupport::HelperRegistration zavoTestHelperRegistration_##name(#name,   \
                                                                                  &ZavoTestHelper_##name); \
    static int ZavoTestHelper_##name()
