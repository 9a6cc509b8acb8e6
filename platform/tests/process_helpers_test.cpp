#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testsupport/process.h"

namespace {

// Reaps pid within 20 s of real time: its status, or -1.
int ReapWithin20s(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(TestProcesses, AHelperEndsWithTheProcessThatForkedIt) {
    // Orphans come to this process, so that it can see the helper end.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    testsupport::Channel helperPid;
    testsupport::Channel helperReady;
    const pid_t parent = testsupport::Fork([&] {
        const pid_t helper = testsupport::Fork([&] {
            helperReady.Send('r');  // past its set-up: from here on it is bound to its parent
            for (;;) ::pause();
            return 0;
        });
        if (helperReady.Receive() != 'r') return 1;
        for (char c : std::to_string(helper) + "\n") helperPid.Send(c);
        for (;;) ::pause();
        return 0;
    });
    std::string digits;
    for (char c; (c = helperPid.Receive()) != '\n' && c != 0;) digits += c;
    ASSERT_FALSE(digits.empty());
    const pid_t helper = static_cast<pid_t>(std::stol(digits));

    ::kill(parent, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, testsupport::Reap(parent));
    EXPECT_EQ(128 + SIGKILL, ReapWithin20s(helper));
}

TEST(TestProcesses, AReceiverSeesTheEndWhenTheSenderDies) {
    testsupport::Channel channel;
    const pid_t child = testsupport::Fork([&] {
        channel.Send('a');
        return 0;
    });
    EXPECT_EQ('a', channel.Receive());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, channel.Receive());  // the end of the channel, not the 20 s time-out
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(0, testsupport::Reap(child));
}

}  // namespace
