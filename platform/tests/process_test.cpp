// Processes that station programs start: the program file inside the root, the command line
// whole, the station passed on, the register of station processes, waitable handles and exit
// codes, and the children reaped.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/board/board.h"
#include "platform/files/boardpath.h"
#include "platform/files/root.h"
#include "platform/kernel/process.h"
#include "platform/kernel/sync.h"
#include "platform/text/errors.h"
#include "testsupport/station.h"

namespace {

std::string Host(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

void InstallProbe(const wchar_t* board) {
    std::filesystem::copy_file(BOOT_PROBE_PROGRAM, Host(board), std::filesystem::copy_options::overwrite_existing);
}

// Waits (real time, 20 s at most) until the probe has blocked SIGTERM to wait for it, or waits
// for it already (the wait unblocks what it waits for): before that, a slow start (a
// sanitizer's) would let the signal end it the default way.
bool ProbeTakesSigterm(DWORD pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const unsigned long long term = 1ull << (SIGTERM - 1);
    const std::string proc = "/proc/" + std::to_string(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream status(proc + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & term)) return true;
        std::string wchan;
        std::getline(std::ifstream(proc + "/wchan"), wchan);
        if (wchan.find("sigtimedwait") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(Process, StartsAStationProgramWithItsCommandLineWhole) {
    testsupport::StationLeftovers leftovers;
    InstallProbe(L"\\Windows\\Zavo.exe");
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcess(L"\\windows\\ZAVO.exe", L"/SDI 'COM5:' /DEBUG", nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, nullptr, &info));
    EXPECT_EQ(nullptr, info.hThread);
    EXPECT_GT(info.dwProcessId, 0u);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(info.hProcess, 50));
    // Registered with what it was started from, and found by its file name.
    const auto found = platform::StationProcessesNamed(L"zavo.EXE");
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(static_cast<int>(info.dwProcessId), found[0].pid);
    EXPECT_EQ(L"\\windows\\ZAVO.exe", found[0].program);
    EXPECT_EQ(L"/SDI 'COM5:' /DEBUG", found[0].commandLine);
    EXPECT_EQ(1u, platform::StationProcessesNamed(L"\\Flash Disk\\Zavo.exe").size());
    EXPECT_TRUE(platform::StationProcessesNamed(L"Zavo").empty());
    EXPECT_TRUE(platform::StationProcessesNamed(L"").empty());
    // SIGTERM ends the probe with 0: the handle is signalled and the code is there.
    ASSERT_TRUE(ProbeTakesSigterm(info.dwProcessId));
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(info.dwProcessId), SIGTERM));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 20000));
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(0u, code);
    EXPECT_TRUE(CloseHandle(info.hProcess));
    EXPECT_TRUE(platform::StationProcessesNamed(L"Zavo.exe").empty());
}

// A station program registers itself as it starts, with its own command line: the same entry the
// launcher makes once it has started it, whichever comes first.
TEST(Process, AStationProgramRegistersItselfWithItsCommandLine) {
    testsupport::StationLeftovers leftovers;
    InstallProbe(L"\\Windows\\probe.exe");
    const std::string host = Host(L"\\Windows\\probe.exe");
    std::string root = "ZAVO_ROOT=" + StationRoot(), program = "ZAVO_PROGRAM=\\Windows\\probe.exe";
    char* envp[] = {root.data(), program.data(), nullptr};
    std::string argv0 = "\\Windows\\probe.exe", argv1 = "gamma  /X 'COM5:'";
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, ::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, envp));
    ASSERT_TRUE(ProbeTakesSigterm(static_cast<DWORD>(pid)));
    std::wstring line = L"(not registered)";
    for (const board::StationProcess& p : board::StationProcesses())
        if (p.pid == pid) line = p.commandLine;
    EXPECT_EQ(L"gamma  /X 'COM5:'", line);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(Process, TheChildSeesTheSameStationAndIsReaped) {
    testsupport::StationLeftovers leftovers;
    InstallProbe(L"\\Windows\\probe.exe");
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcess(L"\\Windows\\probe.exe", L"word /X", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                              &info));
    const pid_t pid = static_cast<pid_t>(info.dwProcessId);
    // Its environment is its own once the probe runs (read while the child still execs, it is
    // the parent's, or empty).
    ASSERT_TRUE(ProbeTakesSigterm(info.dwProcessId));
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
    std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, env.find(std::string("ZAVO_ROOT=") + StationRoot() + '\0'));
    EXPECT_NE(std::string::npos, env.find(std::string("ZAVO_PROGRAM=\\Windows\\probe.exe") + '\0'));
    EXPECT_NE(std::string::npos, env.find("ZAVO_PORT_OFFSET="));
    // Killed, closed before it ends: no zombie stays behind.
    EXPECT_TRUE(CloseHandle(info.hProcess));
    ASSERT_EQ(0, ::kill(pid, SIGKILL));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (testsupport::ProcStatField(pid, 3) != "" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ("", testsupport::ProcStatField(pid, 3)) << "state " << testsupport::ProcStatField(pid, 3);
    // A process ended by a signal gives 128 + the signal.
    ASSERT_TRUE(CreateProcess(L"\\Windows\\probe.exe", L"", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info));
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(info.dwProcessId), SIGKILL));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 20000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(128u + SIGKILL, code);
    CloseHandle(info.hProcess);
}

TEST(Process, OnlyProgramFilesInsideTheRootRun) {
    PROCESS_INFORMATION info{};
    auto fails = [&](const wchar_t* program) {
        SetLastError(0);
        const BOOL ok = CreateProcess(program, L"", nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info);
        return ok ? DWORD(0) : GetLastError();
    };
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, fails(L"\\Windows\\Missing.exe"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, fails(L"\\Windows"));
    std::ofstream(Host(L"\\Windows\\text.exe")) << "not a program";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, fails(L"\\Windows\\text.exe"));
    std::filesystem::create_symlink("/bin/true", Host(L"\\Windows\\evil.exe"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, fails(L"\\Windows\\evil.exe"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, fails(L""));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, fails(nullptr));
    EXPECT_TRUE(board::StationProcesses().empty());
}

}  // namespace
