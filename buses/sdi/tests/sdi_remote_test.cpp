// The driver against the SDI-12 sensor simulator attached from another process, the
// device-simulator program, through the simulated line's socket. Real time: the virtual clock
// does not cross processes; every wait polls the bus with a generous deadline.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files/root.h"
#include "sdi_helpers.h"

extern char** environ;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

// The calls of the in-process tests' fixture, without its in-process bus and virtual clock.
struct Calls : SdiTest {
    using SdiTest::Collect;
    using SdiTest::Collected;
    using SdiTest::Send;
};
using Collected = Calls::Collected;

class SdiOverTheSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:sdi"));
        // Sensor 0 announces 10 s and is ready after 0.3 s: its service request ends the wait.
        script = StationRoot() + "/sdi0.txt";
        std::FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("# the sensor of the test\n0 +12.5 -3.25 seconds=10 ready=300\n", f);
        std::fclose(f);
        InitializeSDI(L"COM5:");
    }
    void TearDown() override {
        for (pid_t p : programs) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }

    pid_t StartSimulator() {
        std::vector<std::string> args = {ZAVO_DEVSIM_PROGRAM, "sdi12", "COM5:", script};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(0, ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ));
        if (pid > 0) programs.push_back(pid);
        return pid;
    }
    int Stop(pid_t pid, int sig) {
        ::kill(pid, sig);
        int status = 0;
        EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
        programs.erase(std::remove(programs.begin(), programs.end(), pid), programs.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // "0M!" until it answers (the program attaches once the driver has opened the port).
    static Collected Measure() {
        Collected c;
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        do c = Calls::Collect(L"0M!");
        while (c.err != SDI_NONE && std::chrono::steady_clock::now() < end);
        return c;
    }

    std::string script;
    std::vector<pid_t> programs;
};

TEST_F(SdiOverTheSocket, MeasurementEndedByTheServiceRequestThenSendData) {
    const pid_t sim = StartSimulator();
    ASSERT_GT(sim, 0);
    const Collected c = Measure();
    ASSERT_EQ(c.err, SDI_NONE);
    EXPECT_EQ(c.values, (std::vector<double>{12.5, -3.25}));

    // Once attached, the service request ends the wait well before the 10 s announced.
    const auto before = std::chrono::steady_clock::now();
    const Collected again = Calls::Collect(L"0M!");
    ASSERT_EQ(again.err, SDI_NONE);
    EXPECT_EQ(again.values, (std::vector<double>{12.5, -3.25}));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));

    // The data of the last measurement stay until the next one.
    const auto d = Calls::Send(L"0D0!");
    ASSERT_EQ(d.err, SDI_NONE);
    EXPECT_EQ(d.response, L"0+12.5-3.25");

    EXPECT_EQ(Stop(sim, SIGTERM), 0);  // detaches and ends cleanly
}

TEST_F(SdiOverTheSocket, KilledSimulatorLeavesThePortWorkingAndANewOneAttaches) {
    const pid_t first = StartSimulator();
    ASSERT_GT(first, 0);
    ASSERT_EQ(Measure().err, SDI_NONE);

    EXPECT_EQ(Stop(first, SIGKILL), 128 + SIGKILL);
    // Nobody answers on the line now; the driver says so and goes on.
    const Collected none = Calls::Collect(L"0M!");
    EXPECT_EQ(none.err, SDI_NO_RESPONSE);

    const pid_t second = StartSimulator();
    ASSERT_GT(second, 0);
    const Collected c = Measure();
    ASSERT_EQ(c.err, SDI_NONE);
    EXPECT_EQ(c.values, (std::vector<double>{12.5, -3.25}));
    EXPECT_EQ(Stop(second, SIGTERM), 0);
}

}  // namespace
