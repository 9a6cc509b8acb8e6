// Test support for the tests that run a second process of the station: a forked child
// running a lambda, its exit status, and a one-way byte channel between the two. Header only;
// include it as "testsupport/process.h". Fork before the platform starts any thread.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testsupport {

// A one-way byte channel between parent and child.
struct Channel {
    int fd[2] = {-1, -1};
    Channel() { EXPECT_EQ(0, ::pipe(fd)); }
    ~Channel() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    void Send(char c) { EXPECT_EQ(1, ::write(fd[1], &c, 1)); }
    // The next byte, or 0 after 20 s of real time.
    char Receive() {
        pollfd p{fd[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return 0;
        char c = 0;
        return ::read(fd[0], &c, 1) == 1 ? c : 0;
    }
};

// Runs body in a forked child that exits with body's answer (99 when it throws).
inline pid_t Fork(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    return pid;
}

// Waits for the child: its exit code, 128 + the signal that ended it, or -1.
inline int Reap(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
