// Test support for the tests that run a second process of the station: a forked child
// running a lambda, its exit status, and a one-way byte channel between the two. Header only;
// include it as "testsupport/process.h". Fork before the platform starts any thread.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/kernel/handles.h"

namespace testsupport {

// A one-way byte channel between parent and child. Each side closes the end it does not use on
// its first Send or Receive, so a receiver sees the end of the channel when the sender dies.
struct Channel {
    int fd[2] = {-1, -1};
    Channel() {
        EXPECT_EQ(0, ::pipe2(fd, O_CLOEXEC));
        ends[0].reset(fd[0]);
        ends[1].reset(fd[1]);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    void Send(char c) {
        ends[0].reset();
        EXPECT_EQ(1, ::write(fd[1], &c, 1));
    }
    // The next byte, or 0 at the channel's end or after 20 s of real time.
    char Receive() {
        ends[1].reset();
        pollfd p{fd[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return 0;
        char c = 0;
        return ::read(fd[0], &c, 1) == 1 ? c : 0;
    }

private:
    platform::UniqueFd ends[2];
};

// Runs body in a forked child that exits with body's answer (99 when it throws). The child dies
// with the process that forked it (forked from its main thread), so no helper outlives a failed
// test.
inline pid_t Fork(const std::function<int()>& body) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(98);  // the parent went before the line above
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
