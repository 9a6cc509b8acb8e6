// Test support: socat joining two new pseudo-terminals (a real serial peer for the tty
// backend and for programs such as lrzsz). Header only; include it as "testsupport/socat.h".
#pragma once
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// The paths of the two ends come from socat's diagnostics.
class SocatPair {
public:
    SocatPair() = default;
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    bool Start() {
        int err[2];
        if (pipe(err) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        const char* argv[] = {"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", nullptr};
        int rc = posix_spawnp(&pid_, "socat", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(err[1]);
        if (rc != 0) {
            close(err[0]);
            pid_ = -1;
            return false;
        }
        std::string text;
        // socat is a host process: its start is bounded in real time, not on the virtual clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find("starting data transfer loop") == std::string::npos) {
            pollfd p{err[0], POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            int r = poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            char buf[512];
            ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        close(err[0]);
        for (size_t at = 0; (at = text.find("PTY is ", at)) != std::string::npos;) {
            at += 7;
            size_t end = text.find_first_of("\r\n", at);
            paths.push_back(text.substr(at, end - at));
        }
        return paths.size() == 2;
    }
    ~SocatPair() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    std::vector<std::string> paths;

private:
    pid_t pid_ = -1;
};

}  // namespace testsupport
