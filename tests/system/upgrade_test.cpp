// UPGRADE from a terminal on the whole station: the demonstration station booted by the launcher,
// lrzsz's sb sending an archive through Remote's raw telnet port, the main program stopped,
// replaced and started again; a transfer cut in the middle leaves the old program installed and
// running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cwctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/services/report.h"
#include "platform/board/board.h"
#include "platform/files/boardpath.h"
#include "platform/files/debug.h"
#include "platform/files/root.h"
#include "testsupport/buildtree.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

namespace fs = std::filesystem;
using Clock = testsupport::StationClock;
using testsupport::PollUntil;

// Upper bound in seconds on each wait for the station to come up or for a process change to show,
// counted from when that wait starts.
constexpr int kBootSeconds = 120;
// Given to the launcher's StationProgram, and used as the grace period after SIGTERM for both
// programs in TearDown.
constexpr int kPowerOffSeconds = 60;

// Turns a board path such as "\\Flash Disk\\Zavo.exe" into the host path, so the tests can read
// and check the station's files with std::filesystem.
std::string Host(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

// A file that cannot be opened yields an empty string, because nothing is inserted from an
// unopened buffer; callers check for empty where it matters.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Standard error is merged into the returned text. The status is pclose's wait status, so 0 means
// exit code 0. If popen fails, the status keeps whatever value the caller set.
std::string RunCommand(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
    return out;
}

// Lets process paths be compared without regard to case, e.g. "\\Flash Disk\\Remote.exe" becomes
// "\\flash disk\\remote.exe".
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// The main program's processes that live, by the file they run from.
std::vector<board::StationProcess> MainPrograms() {
    std::vector<board::StationProcess> out;
    // A case-sensitive substring match, so both "\\Windows\\Zavo.exe" and "\\Flash Disk\\Zavo.exe"
    // count; entries whose process has ended are dropped.
    for (const board::StationProcess& p : board::StationProcesses())
        if (p.program.find(L"Zavo.exe") != std::wstring::npos && testsupport::ProcessAlive(p.pid)) out.push_back(p);
    return out;
}

// Each test gets a fresh demonstration station, its own port offset, and a device simulator and
// launcher that SetUp starts and TearDown stops.
class StationUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
        // Every station port that a test connects to is the fixed port plus this offset: BXP_PORT,
        // and 24 for the raw telnet port.
        offset = testsupport::ChoosePortOffset(BXP_PORT);
        ASSERT_GT(offset, 0);
        ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
        // Holds the archives, the staging folder new/ and the script's transcript.
        folder = StationRoot() + "/.station/upgrade-host";
        fs::create_directories(folder + "/new");
        // Runs before the simulator and launcher start, so anything a subclass writes to the
        // station is in place when they start.
        PrepareStation();
        simulator = std::make_unique<testsupport::StationProgram>(
            testsupport::BuiltProgram(testsupport::kDeviceSimProgram), testsupport::DeviceSimArgs(StationRoot()));
        launcher = std::make_unique<testsupport::StationProgram>(
            testsupport::BuiltProgram(testsupport::kLauncherProgram), std::vector<std::string>{}, kPowerOffSeconds,
            StationRoot() + "/.station/test-launcher");
        // Both ports must accept connections within kBootSeconds.
        ASSERT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(kBootSeconds), [&] {
            return testsupport::CanConnect(BXP_PORT + offset) && testsupport::CanConnect(24 + offset);
        }));
        // Exactly one live main program before any test, which before[0] in the tests relies on.
        ASSERT_EQ(1u, MainPrograms().size());
    }
    virtual void PrepareStation() {}
    void TearDown() override {
        // The launcher is stopped first, then the simulator; each gets SIGTERM and then up to
        // kPowerOffSeconds to end.
        if (launcher) {
            ::kill(launcher->Pid(), SIGTERM);
            launcher->Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds));
        }
        if (simulator) {
            ::kill(simulator->Pid(), SIGTERM);
            simulator->Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds));
        }
    }
    // The line typed at the raw telnet port, sb sending the archive; the station's words.
    std::string Upgrade(const std::string& line, const std::string& archive, const std::string& options) {
        // Found under the source tree named by the build cache, not next to the binaries.
        const std::string script = (testsupport::SourceDir() / "testsupport" / "ymodemshell.py").string();
        const std::string transcript = folder + "/transcript";
        int status = 0;
        // The command has the form: python3 'script' PORT 'folder' 'transcript' 'line' OPTIONS --
        // sb -q ARCHIVE. The script's own output is kept in output for failure messages, and its
        // exit status is ignored.
        output = RunCommand("python3 '" + script + "' " + std::to_string(24 + offset) + " '" + folder + "' '" +
                                transcript + "' '" + line + "' " + options + " -- sb -q " + archive,
                            status);
        // If the script never wrote a transcript, this is empty and every find on it fails.
        return ReadAll(transcript);
    }
    // The built main program with a mark at its end, zipped as "Zavo.exe".
    void MakeArchive(const std::string& name, const std::string& mark) {
        // The built program, with mark appended, lets a test tell the installed copy apart by its
        // last bytes.
        const std::string program = ReadAll(testsupport::BuiltProgram("Zavo"));
        ASSERT_FALSE(program.empty());
        std::ofstream(folder + "/new/Zavo.exe", std::ios::binary | std::ios::trunc) << program << mark;
        int status = 0;
        // Zipping from inside new/ stores the entry as a bare "Zavo.exe", and ../name puts the
        // archive in folder.
        const std::string out = RunCommand("cd '" + folder + "/new' && zip -q ../" + name + " Zavo.exe", status);
        ASSERT_EQ(0, status) << out;
    }

    // Declared before simulator and launcher, so it is destroyed after both.
    testsupport::StationLeftovers leftovers;
    int offset = 0;
    std::string folder, output;
    // Null when SetUp stopped before starting them, which TearDown checks.
    std::unique_ptr<testsupport::StationProgram> simulator, launcher;
};

TEST_F(StationUpgrade, ReplacesAndRestartsTheMainProgram) {
    const std::vector<board::StationProcess> before = MainPrograms();
    ASSERT_EQ(L"\\Windows\\Zavo.exe", before[0].program);
    // "NEW COPY" is 8 bytes, matching the 8-byte tail checked below.
    MakeArchive("up.zip", "NEW COPY");
    const std::string said = Upgrade("UPGRADE", "up.zip", "--answer y");
    // The message must appear as a whole line, with CRLF on both sides.
    EXPECT_NE(std::string::npos, said.find("\r\nUpgrade complete: Restarting main app\r\n")) << said << output;
    EXPECT_EQ(std::string::npos, said.find("Unable")) << said;
    const std::string installed = ReadAll(Host(L"\\Flash Disk\\Zavo.exe"));
    // More than 8 bytes, so substr(size - 8) holds the tail of a real program and not the mark
    // alone.
    ASSERT_GT(installed.size(), 8u);
    EXPECT_EQ("NEW COPY", installed.substr(installed.size() - 8));
    // The boot list starts the copy on the flash disk, which runs in place of the old one.
    EXPECT_EQ(0u, ReadAll(Host(L"\\Flash Disk\\Autoexec.bat")).find("\\Flash Disk\\Zavo.exe /SDI COM5:\r\n"));
    std::vector<board::StationProcess> now;
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(kBootSeconds), [&] {
        now = MainPrograms();
        // The old copy may still be listed for a while; the wait ends only when the flash copy is
        // the one live main program.
        return now.size() == 1 && now[0].program == L"\\Flash Disk\\Zavo.exe";
    }));
    EXPECT_FALSE(testsupport::ProcessAlive(before[0].pid));
    EXPECT_FALSE(fs::exists(Host(L"\\Flash Disk\\Upgrade.tmp")));
}

TEST_F(StationUpgrade, ACutTransferLeavesTheOldProgramRunning) {
    MakeArchive("up.zip", std::string(300000, 'x'));
    // The words are not checked; the test judges only what runs and what is installed afterwards.
    const std::string said = Upgrade("UPGRADE /YES", "up.zip", "--cut 60000");
    (void)said;
    // The old program is installed and running again, the new one nowhere.
    std::vector<board::StationProcess> now;
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(kBootSeconds), [&] {
        now = MainPrograms();
        // Upgrade.tmp still existing means the cut transfer is not yet cleaned up.
        return now.size() == 1 && !fs::exists(Host(L"\\Flash Disk\\Upgrade.tmp"));
    })) << output;
    ASSERT_EQ(1u, now.size());
    EXPECT_EQ(L"\\Windows\\Zavo.exe", now[0].program);
    EXPECT_FALSE(fs::exists(Host(L"\\Flash Disk\\Zavo.exe")));
    // The telnet port still accepts connections after the cut.
    EXPECT_TRUE(testsupport::CanConnect(24 + offset));
}

// Remote runs from the flash disk; an archive with a new copy of it ends Remote, and the copy
// started at its exit puts the new one in place, which starts the main program.
class StationUpgradeRemote : public StationUpgrade {
protected:
    // One line per station process (pid, program, command line, alive or gone), appended to a
    // failure message.
    static std::string Processes() {
        std::string out;
        for (const board::StationProcess& p : board::StationProcesses())
            out += std::to_string(p.pid) + " " + WideToAnsi(p.program) + " " + WideToAnsi(p.commandLine) +
                   (testsupport::ProcessAlive(p.pid) ? " alive\n" : " gone\n");
        return out;
    }
    void PrepareStation() override {
        const std::string remote = ReadAll(testsupport::BuiltProgram("Remote"));
        ASSERT_FALSE(remote.empty());
        std::ofstream(Host(L"\\Flash Disk\\Remote.exe"), std::ios::binary | std::ios::trunc) << remote;
        // owner_all includes the execute bit, so the copy on the flash disk can be run.
        fs::permissions(Host(L"\\Flash Disk\\Remote.exe"), fs::perms::owner_all | fs::perms::group_read);
        // Replaces the boot list: the main program from \\Windows, then Remote from the flash
        // disk.
        std::ofstream(Host(L"\\Flash Disk\\Autoexec.bat"), std::ios::binary | std::ios::trunc)
            << "\\Windows\\Zavo.exe /SDI COM5:\r\n\\Flash Disk\\Remote.exe COM1: BXP2:115200\r\n";
        // The "NEW REMOTE" mark is 10 bytes, matching the tail checked after the upgrade.
        std::ofstream(folder + "/new/Remote.exe", std::ios::binary | std::ios::trunc) << remote << "NEW REMOTE";
        int status = 0;
        const std::string out = RunCommand("cd '" + folder + "/new' && zip -q ../remote.zip Remote.exe", status);
        ASSERT_EQ(0, status) << out;
    }
    static std::vector<board::StationProcess> Remotes() {
        std::vector<board::StationProcess> out;
        for (const board::StationProcess& p : board::StationProcesses())
            if (Lower(p.program).find(L"remote.exe") != std::wstring::npos && testsupport::ProcessAlive(p.pid))
                out.push_back(p);
        return out;
    }
};

TEST_F(StationUpgradeRemote, ANewRemoteTakesOverAndStartsTheMainProgram) {
    std::vector<board::StationProcess> before;
    // Remote is started from the boot list and may appear after SetUp's checks, so the test waits
    // for it.
    ASSERT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(kBootSeconds), [&] {
        before = Remotes();
        return before.size() == 1;
    }));
    ASSERT_EQ(L"\\Flash Disk\\Remote.exe", before[0].program);
    // With no options, the command has nothing between the typed line and "--".
    const std::string said = Upgrade("UPGRADE /P", "remote.zip", "");
    EXPECT_NE(std::string::npos, said.find("\r\nUpgrade complete: Restarting Remote. Restarting main app\r\n"))
        << said << output;
    std::vector<board::StationProcess> now;
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(kBootSeconds), [&] {
        now = Remotes();
        // A different pid shows that Remote was restarted and not left running; the main program
        // must also be back.
        return now.size() == 1 && now[0].pid != before[0].pid && Lower(now[0].program) == L"\\flash disk\\remote.exe" &&
               MainPrograms().size() == 1;
    })) << said << output << Processes() << ReadAll(DebugLogPath());
    const std::string installed = ReadAll(Host(L"\\Flash Disk\\Remote.exe"));
    ASSERT_GT(installed.size(), 10u);
    EXPECT_EQ("NEW REMOTE", installed.substr(installed.size() - 10));
    // No staged Remote.exe.new may be left after the new copy is put in place.
    EXPECT_FALSE(fs::exists(Host(L"\\Flash Disk\\Remote.exe.new")));
    // Remote serves the telnet port again.
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(kBootSeconds),
                          [&] { return testsupport::CanConnect(24 + offset); }));
}

}  // namespace
