// Starting programs, the process queries, self-update and the relaunch at exit, with the
// launcher tests' probe as the program started.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/board/board.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "remote/programs/processes.h"
#include "remote/programs/selfupdate.h"
#include "remote/startup/identity.h"
#include "remote/tests/remotetest.h"
#include "testsupport/station.h"
#include "testsupport/vclockrun.h"

namespace {

using remotetest::ReadBoardFile;
using remotetest::WriteBoardFile;

// Copies the probe over whatever is at the board path's host file, so a test can start the probe
// under any board name, including the names of Remote's own copies.
void InstallProbe(const wchar_t* boardPath) {
    std::filesystem::copy_file(BOOT_PROBE_PROGRAM, remotetest::HostPath(boardPath),
                               std::filesystem::copy_options::overwrite_existing);
}

// Keeps the entries of board::StationProcesses whose program equals the path ignoring case, in
// that list's order; an empty result means nothing was started under that name.
std::vector<board::StationProcess> Started(const wchar_t* program) {
    std::vector<board::StationProcess> out;
    for (const board::StationProcess& p : board::StationProcesses())
        if (EqualNoCase(p.program, program)) out.push_back(p);
    return out;
}

// Polls every 20 ms of steady-clock time rather than virtual time, because a killed process ends
// in real time; it returns false only if the name is still running after the deadline, and true at
// once if it is already gone.
bool GoneWithin(const CString& name, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (IsProcessRunning(name)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(Programs, StartProgramPassesTheCommandLineWhole) {
    testsupport::StationLeftovers leftovers;  // the probes end with the test
    InstallProbe(L"\\Windows\\Zavo.exe");
    // The quotes and the double space must come back unchanged, as the check below shows.
    EXPECT_TRUE(StartProgram(L"\\Windows\\Zavo.exe", L"/SDI 'COM5:'  /DEBUG"));
    const auto started = Started(L"\\Windows\\Zavo.exe");
    ASSERT_EQ(1u, started.size());
    EXPECT_EQ(L"/SDI 'COM5:'  /DEBUG", started[0].commandLine);
    // 259 characters are the limit: a longer line is refused, not cut.
    const CString longest(L'x', 259);
    EXPECT_TRUE(StartProgram(L"\\Windows\\Zavo.exe", longest));
    EXPECT_FALSE(StartProgram(L"\\Windows\\Zavo.exe", longest + L"y"));
    // Two: the first start and the 259-character one; the 260-character line started nothing.
    EXPECT_EQ(2u, Started(L"\\Windows\\Zavo.exe").size());
    EXPECT_FALSE(StartProgram(L"\\Windows\\Missing.exe", L""));
    // A wait: false while the program still runs at its end.
    EXPECT_FALSE(StartProgram(L"\\Windows\\Zavo.exe", L"W", 100));
}

TEST(Programs, RunningAndWaitingForTheEnd) {
    testsupport::StationLeftovers leftovers;  // the probes end with the test
    // The waits below are timed on the virtual clock, which is what lets the single pause be
    // checked as exactly 1000 ticks.
    ASSERT_TRUE(VirtualClock::Select());
    InstallProbe(L"\\Windows\\Zavo.exe");
    EXPECT_FALSE(IsProcessRunning(L"ZAVO.EXE"));
    ASSERT_TRUE(StartProgram(L"\\Windows\\Zavo.exe", L""));
    EXPECT_TRUE(IsProcessRunning(L"ZAVO.EXE"));
    EXPECT_TRUE(IsProcessRunning(L"\\flash disk\\zavo.exe"));  // by file name alone
    // The name must be the whole file name with its extension; "Zavo" alone matches nothing.
    EXPECT_FALSE(IsProcessRunning(L"Zavo"));
    // The probe's pid, kept so the probe can be ended with a signal while a waiter is watching.
    const int pid = Started(L"\\Windows\\Zavo.exe").at(0).pid;

    // Still running after the 29 checks.
    const uint64_t start = GetTickCount64();
    // The wait runs on another thread while virtual time runs; the 29 to 31 second bounds bracket
    // its full length.
    EXPECT_FALSE(testsupport::OnThread([] { return WaitProcessEnd(L"zavo.exe"); }));
    EXPECT_GE(GetTickCount64() - start, 29000u);
    EXPECT_LE(GetTickCount64() - start, 31000u);

    // Ends while waited for: true.
    bool ended = false;
    HANDLE waiter = testsupport::Spawn([&] { ended = WaitProcessEnd(L"Zavo.exe"); });
    // Three virtual seconds in, the waiter must still be waiting.
    ASSERT_TRUE(VirtualClock::RunFor(3000));
    EXPECT_FALSE(testsupport::Ended(waiter));
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    // The probe is ended by a real signal, so its exit is awaited in real time before virtual time
    // runs on.
    ASSERT_TRUE(GoneWithin(L"Zavo.exe", 20));
    // Virtual time runs until the waiter has noticed; ended is read only after its thread has
    // finished.
    testsupport::RunUntil([&] { return testsupport::Ended(waiter); });
    CloseHandle(waiter);
    EXPECT_TRUE(ended);
    // Not running at the first look: one pause and true.
    const uint64_t before = GetTickCount64();
    EXPECT_TRUE(testsupport::OnThread([] { return WaitProcessEnd(L"ZAVO.EXE"); }));
    EXPECT_EQ(1000u, GetTickCount64() - before);
}

TEST(Programs, UpdateTargetsAreMappedWhileTheShellWritesAnUpdate) {
    g_modulePath = L"\\Windows\\Remote.exe";
    // With g_updateMapping off, even the running module's own path comes back as given and no flag
    // is set.
    EXPECT_EQ(CString(L"\\Windows\\Remote.exe"), MapUpdateTarget(L"\\Windows\\Remote.exe"));
    EXPECT_FALSE(g_newRemotePending);
    g_updateMapping = true;
    // While mapping, the module's path, matched ignoring case, keeps the caller's spelling and
    // gains ".new", and g_newRemotePending is set.
    EXPECT_EQ(CString(L"\\WINDOWS\\remote.EXE.new"), MapUpdateTarget(L"\\WINDOWS\\remote.EXE"));
    EXPECT_TRUE(g_newRemotePending);
    EXPECT_FALSE(g_flashRemoteReplaced);
    // The flash copy is written in place: g_flashRemoteReplaced is set and g_newRemotePending
    // cleared.
    EXPECT_EQ(CString(L"\\flash disk\\remote.exe"), MapUpdateTarget(L"\\flash disk\\remote.exe"));
    EXPECT_TRUE(g_flashRemoteReplaced);
    EXPECT_FALSE(g_newRemotePending);
    // Other programs pass through and leave the flags as they were.
    EXPECT_EQ(CString(L"\\Flash Disk\\Zavo.exe"), MapUpdateTarget(L"\\Flash Disk\\Zavo.exe"));
    EXPECT_TRUE(g_flashRemoteReplaced);
    // Running from the flash disk, the flash copy itself is the one mapped.
    g_modulePath = L"\\Flash Disk\\Remote.exe";
    EXPECT_EQ(CString(L"\\Flash Disk\\Remote.exe.new"), MapUpdateTarget(L"\\Flash Disk\\Remote.exe"));
    EXPECT_TRUE(g_newRemotePending);
    // Mapping is switched off so later code sees the normal paths.
    g_updateMapping = false;
}

TEST(Programs, CompletingASelfUpdate) {
    testsupport::StationLeftovers leftovers;  // the probes end with the test
    WriteBoardFile(L"\\flash disk\\remote.exe", "the old copy");
    CString line = L"COM2:9600";
    // No /NEWREMOTE in the line, so there is nothing to complete.
    EXPECT_FALSE(CompleteSelfUpdate(line));
    line = L"COM2:9600 /NEWREMOTE/NORVO";
    // No new copy: the old one stays and this copy goes on.
    EXPECT_FALSE(CompleteSelfUpdate(line));
    EXPECT_EQ("the old copy", ReadBoardFile(L"\\flash disk\\remote.exe"));
    InstallProbe(L"\\flash disk\\remote.exe.new");
    line = L"COM2:9600 /NEWREMOTE/NORVO";
    // With the new copy present, /NEWREMOTE is cut from the line in place, the .new file is gone,
    // and the flash copy is started once with the shortened line.
    EXPECT_TRUE(CompleteSelfUpdate(line));
    EXPECT_EQ(CString(L"COM2:9600 /NORVO"), line);
    EXPECT_FALSE(remotetest::BoardFileExists(L"\\flash disk\\remote.exe.new"));
    const auto started = Started(L"\\flash disk\\remote.exe");
    ASSERT_EQ(1u, started.size());
    EXPECT_EQ(L"COM2:9600 /NORVO", started[0].commandLine);
}

TEST(Programs, TheRelaunchFlagsStartTheirCopies) {
    testsupport::StationLeftovers leftovers;  // the probes end with the test
    // The Windows copy is installed once and serves every row that expects it.
    InstallProbe(L"\\Windows\\remote.exe");
    // Each row sets the four relaunch flags and whether a flash copy exists, then names the
    // program and command line RelaunchAtExit must start (or null for no start) and the text the
    // debug log must hold; the first two rows show the built-in flag winning over finishing an
    // update, and that winning over the flash copy.
    struct Row {
        const char* name;
        bool builtIn, finish, flash, fromWindows, flashCopy;
        const wchar_t* program;
        const wchar_t* commandLine;
        const char* said;
    } rows[] = {
        {"built-in copy", true, true, true, true, true, L"\\windows\\remote.exe", L"/LAUNCH",
         "Running \\Windows\\Remote.exe /LAUNCH\r\n"},
        {"finish the update", false, true, true, true, true, L"\\windows\\remote.exe", L"COM2:9600 /NEWREMOTE/NORVO",
         nullptr},
        {"flash copy from Windows", false, false, true, true, true, L"\\flash disk\\remote.exe", L"COM2:9600 ",
         "Running \\Flash Disk\\Remote.exe COM2:9600 \r\n"},
        {"flash copy running from the flash disk", false, false, true, false, true, L"\\windows\\remote.exe",
         L"COM2:9600 /LAUNCH", "Running \\Windows\\Remote.exe COM2:9600 /LAUNCH\r\n"},
        {"no flash copy", false, false, true, true, false, L"\\windows\\remote.exe", L"COM2:9600 /LAUNCH", nullptr},
        {"no flag", false, false, false, true, true, nullptr, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts without a flash copy and adds one only if the row asks for it.
        std::filesystem::remove(remotetest::HostPath(L"\\flash disk\\remote.exe"));
        if (r.flashCopy) InstallProbe(L"\\flash disk\\remote.exe");
        g_relaunchBuiltIn = r.builtIn;
        g_finishSelfUpdate = r.finish;
        g_relaunchFlash = r.flash;
        g_runsFromWindows = r.fromWindows;
        // The count taken before the call lets the check demand exactly one new process, taken as
        // the last entry.
        const size_t before = board::StationProcesses().size();
        // "/LAUNCH" found by the start-up is taken out first.
        RelaunchAtExit(L"COM2:9600 /LAUNCH", 10);
        const auto all = board::StationProcesses();
        if (!r.program) {
            EXPECT_EQ(before, all.size());
            continue;
        }
        ASSERT_EQ(before + 1, all.size());
        EXPECT_TRUE(EqualNoCase(all.back().program, r.program)) << CString(all.back().program.c_str()).ToAnsi();
        // The "flash copy from Windows" row expects "COM2:9600 " with its trailing space, which is
        // what is left of the given line once /LAUNCH is cut out.
        EXPECT_EQ(std::wstring(r.commandLine), all.back().commandLine);
        if (r.said) {
            EXPECT_NE(std::string::npos, remotetest::DebugLog().find(r.said));
        }
    }
}

}  // namespace
