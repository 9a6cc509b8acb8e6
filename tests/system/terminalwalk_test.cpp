// The main menu of the whole station worked from a terminal: the demonstration station booted by
// the launcher with a Setup user in its users file, its terminal server driven by the test suite's
// terminal walk (testsupport/terminalwalk.py), which logs in, finds the station's name and stops and
// starts recording from the recording item, and downloads data.log from Terminal Operations to
// lrzsz's rz on its own connection, and upgrades the station from an archive sent by sz, after
// which it boots again. Real time throughout: every wait has a deadline.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/net/socketserver.h"
#include "base/users/users.h"
#include "mainprogram/core/localbxpserver.h"
#include "platform/board/board.h"
#include "platform/files/root.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;

constexpr int kStartSeconds = 120;
constexpr int kWalkSeconds = 240;

// The steps of the walk, as terminalwalk.py reads them.
constexpr const char* kSteps = R"([
  {"keys": [], "line1": "Please login:", "line2": "boss", "timeout": 60},
  {"keys": ["SET"], "line1": "Enter password"},
  {"keys": ["text:Secret", "SET"], "line1": "Station *", "timeout": 20},
  {"keys": ["DOWN"], "line1": "Recording is ON", "line2": "* Meas Active", "timeout": 20},
  {"keys": ["SET"], "line1": "Stop recording?"},
  {"keys": ["SET"], "line1": "Recording is OFF", "timeout": 60},
  {"keys": ["SET"], "line1": "Recording is ON", "timeout": 60}
])";

// The python that has python3-pyte: the system's.
std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Runs the walk; its exit status (-1 when it did not end within the time), its output in output.
int RunWalk(int port, const std::string& steps, const std::string& output) {
    const std::string script = (testsupport::SourceDir() / "testsupport" / "terminalwalk.py").string();
    const std::string python = Python(), portText = std::to_string(port);
    const char* argv[] = {python.c_str(), "-u", script.c_str(), "--port", portText.c_str(), "--steps", steps.c_str(),
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(kWalkSeconds);
    if (!testsupport::PollUntil(deadline, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The demonstration station booted, with the Setup user "boss"; the terminal server's port.
int BootStation(std::unique_ptr<testsupport::StationProgram>& simulator,
                std::unique_ptr<testsupport::StationProgram>& launcher) {
    std::string error;
    EXPECT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    const int offset = testsupport::ChoosePortOffset(FPI_PORT);
    EXPECT_GT(offset, 0) << "no free port offset";
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    // A Setup user in the station's users file: the main menu asks for a login.
    EXPECT_TRUE(Users.Add(L"boss", L"Secret", 1, 5, 0));
    EXPECT_TRUE(Users.Commit());
    simulator = std::make_unique<testsupport::StationProgram>(
        testsupport::BuiltProgram(testsupport::kDeviceSimProgram), testsupport::DeviceSimArgs(StationRoot()));
    EXPECT_GT(simulator->Pid(), 0);
    launcher = std::make_unique<testsupport::StationProgram>(testsupport::BuiltProgram(testsupport::kLauncherProgram),
                                                             std::vector<std::string>{}, 60,
                                                             StationRoot() + "/.station/test-launcher");
    EXPECT_GT(launcher->Pid(), 0);
    // The local BXP server opens at the end of the start-up, when the main loop is about to run.
    EXPECT_TRUE(testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStartSeconds),
                                       [&] { return testsupport::CanConnect(BXP_PORT + offset); }))
        << "the station did not start";
    return FPI_PORT + offset;
}

// The first steps of a walk into Terminal Operations: the login and the menu's first item.
constexpr const char* kToTerminalOperations = R"steps(
  {"keys": [], "line1": "Please login:", "line2": "boss", "timeout": 60},
  {"keys": ["SET"], "line1": "Enter password"},
  {"keys": ["text:Secret", "SET"], "line1": "Station *", "timeout": 20},
  {"keys": [], "repeat": "DOWN", "limit": 200, "line1": "Terminal Operations", "timeout": 60},
  {"keys": ["SET"], "line1": "Download log"},)steps";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(TerminalWalk, LogsInAndStopsAndStartsRecordingFromTheMainMenu) {
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    const int offset = testsupport::ChoosePortOffset(FPI_PORT);
    ASSERT_GT(offset, 0) << "no free port offset";
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    // A Setup user in the station's users file: the main menu asks for a login.
    ASSERT_TRUE(Users.Add(L"boss", L"Secret", 1, 5, 0));
    ASSERT_TRUE(Users.Commit());

    testsupport::StationLeftovers leftovers;
    testsupport::StationProgram simulator(testsupport::BuiltProgram(testsupport::kDeviceSimProgram),
                                          testsupport::DeviceSimArgs(StationRoot()));
    ASSERT_GT(simulator.Pid(), 0);
    testsupport::StationProgram launcher(testsupport::BuiltProgram(testsupport::kLauncherProgram), {}, 60,
                                         StationRoot() + "/.station/test-launcher");
    ASSERT_GT(launcher.Pid(), 0);

    // The local BXP server opens at the end of the start-up, when the main loop is about to run.
    ASSERT_TRUE(testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStartSeconds),
                                       [&] { return testsupport::CanConnect(BXP_PORT + offset); }))
        << "the station did not start";
    const int port = FPI_PORT + offset;
    const std::string steps = StationRoot() + "/.station/test-walk.json";
    std::ofstream(steps) << kSteps;
    const std::string output = StationRoot() + "/.station/test-walk.out";
    EXPECT_EQ(0, RunWalk(port, steps, output)) << ReadFile(output);
}

TEST(TerminalWalk, DownloadsTheDataLogFromTerminalOperationsToRz) {
    testsupport::StationLeftovers leftovers;
    std::unique_ptr<testsupport::StationProgram> simulator, launcher;
    const int port = BootStation(simulator, launcher);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string folder = StationRoot() + "/.station/test-rz";
    std::filesystem::create_directories(folder);
    // The log holds the start-up's entries at least; "Whole log" takes them all.
    const std::string steps = std::string("[") + kToTerminalOperations + R"steps(
  {"keys": ["SET"], "line1": "Select Log"},
  {"keys": ["SET"], "line1": "Select download type"},
  {"keys": ["UP", "UP", "UP"], "line2": "Whole log"},
  {"keys": ["SET"], "screen": "Ready to send YModem file(s) (press ESC to abort)", "timeout": 30},
  {"keys": ["rz:)steps" + folder + R"steps("], "line2": "Download complete", "timeout": 60}
])steps";
    const std::string stepsFile = StationRoot() + "/.station/test-walk-rz.json";
    std::ofstream(stepsFile) << steps;
    const std::string output = StationRoot() + "/.station/test-walk-rz.out";
    EXPECT_EQ(0, RunWalk(port, stepsFile, output)) << ReadFile(output);
    // One CSV named after the station, the log and the day, with the station header.
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(1u, files.size());
    EXPECT_NE(std::string::npos, files[0].filename().string().find("_data_"));
    EXPECT_EQ(".csv", files[0].extension().string());
    const std::string csv = ReadFile(files[0].string());
    EXPECT_EQ(0u, csv.find("Station Name\r\n")) << csv.substr(0, 200);
    EXPECT_NE(std::string::npos, csv.find("\r\n", 16)) << "the station's name line";
}

TEST(TerminalWalk, UpgradesFromAnArchiveSentBySzAndBootsAgain) {
    testsupport::StationLeftovers leftovers;
    std::unique_ptr<testsupport::StationProgram> simulator, launcher;
    const int port = BootStation(simulator, launcher);
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The archive as a user brings it: one top folder named after the version.
    const std::string folder = StationRoot() + "/.station/test-sz";
    std::filesystem::create_directories(folder + "/Zavo_v3.0.7");
    std::ofstream(folder + "/Zavo_v3.0.7/abc.ker") << "kernel image";
    std::ofstream(folder + "/Zavo_v3.0.7/abc.upg") << "application package";
    ASSERT_EQ(0, std::system(("cd '" + folder + "' && zip -qr Zavo_v3.0.7.zip Zavo_v3.0.7").c_str()));
    // Long lines scroll by; each step waits for the end of its line.
    const std::string steps = std::string("[") + kToTerminalOperations + R"steps(
  {"keys": [], "repeat": "DOWN", "limit": 20, "line1": "Upgrade Firmware"},
  {"keys": ["SET"], "screen": "Send it now using YModem (press ESC to abort)", "timeout": 30},
  {"keys": ["sz:)steps" + folder + R"steps(:Zavo_v3.0.7.zip"], "line1": "*\\Zavo\\abc.upg?", "timeout": 60},
  {"keys": ["SET"], "line1": "*(normally yes)?", "timeout": 30},
  {"keys": ["SET"], "line1": "*a second time.", "timeout": 60},
  {"keys": ["SET"], "closes": true, "timeout": 60}
])steps";
    const std::string stepsFile = StationRoot() + "/.station/test-walk-upgrade.json";
    std::ofstream(stepsFile) << steps;
    const std::string output = StationRoot() + "/.station/test-walk-upgrade.out";
    EXPECT_EQ(0, RunWalk(port, stepsFile, output)) << ReadFile(output);

    // The archive's files in the upgrade folder, the backup, the kernel writer's call and the
    // package handed over to the next boot.
    const std::string flash = StationRoot() + "/Flash Disk";
    EXPECT_EQ("kernel image", ReadFile(flash + "/Zavo/abc.ker"));
    EXPECT_FALSE(std::filesystem::exists(flash + "/Zavo.staging"));
    EXPECT_EQ("application package", ReadFile(flash + "/Flash Disk.apg"));
    EXPECT_TRUE(std::filesystem::exists(flash + "/AutoReg.dat"));
    EXPECT_EQ("Launch.exe /BACKUP \\Flash Disk\\AutoReg.dat /QUIET\n"
              "OSUpdateApp.exe \\Flash Disk\\Zavo\\abc.ker /s\n",
              ReadFile(StationRoot() + "/.station/upgrade-programs.log"));
    // The main program asked for the reboot; the launcher boots the station again.
    EXPECT_TRUE(testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStartSeconds), [] {
        return ReadFile(StationRoot() + "/.station/test-launcher").find("boot 2 of the station") != std::string::npos;
    })) << ReadFile(StationRoot() + "/.station/test-launcher");
    const std::vector<std::wstring> resets = board::ResetLog();
    ASSERT_FALSE(resets.empty());
    EXPECT_NE(std::wstring::npos, resets[0].find(L"Reboot requested")) << CString(resets[0].c_str()).ToAnsi();
}
