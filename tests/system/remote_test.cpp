// Remote as a program of its own: real Remote processes on one station root (one copy at a time,
// self-update), Remote starting the real main program from the boot list, and discovery
// answered to the test suite's Python client. Real time throughout: every wait polls with a
// generous deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/services/report.h"
#include "base/net/socketserver.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/files/boardpath.h"
#include "platform/files/debug.h"
#include "platform/files/root.h"
#include "remote/programs/processes.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"
#include "testsupport/telnetsession.h"

namespace {

using Clock = testsupport::StationClock;
using testsupport::PollUntil;

constexpr int kStartSeconds = 60;
// The main program's local BXP server, open once the main program runs.
constexpr int kMainBxpPort = 52734;  // a Remote's start, its 5-second pause included

std::string Host(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

size_t DebugCount(const std::string& part) { return Count(ReadAll(DebugLogPath()), part); }

bool WaitForDebug(const std::string& part, size_t count, int seconds) {
    return PollUntil(Clock::now() + std::chrono::seconds(seconds), [&] { return DebugCount(part) >= count; });
}

// Where each thread of a process stands (with gdb, where the machine has it), for a copy that
// does not end.
std::string ThreadStacks(int pid) {
    const std::string command = "timeout 60 gdb -p " + std::to_string(pid) +
                                " -batch -ex 'thread apply all bt 25' 2>&1 | grep -E '^(Thread|#)' | head -400";
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// A station root from demo/ with the built programs, this process's environment pointing at it.
void MakeStation(int offsetFor) {
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    ASSERT_GT(testsupport::ChoosePortOffset(offsetFor), 0);
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    // Started by hand, a program registers itself as the board path it names.
    ::setenv("ZAVO_PROGRAM", "\\Windows\\Remote.exe", 1);
}

std::unique_ptr<testsupport::StationProgram> StartRemote(const std::string& commandLine) {
    return std::make_unique<testsupport::StationProgram>(testsupport::BuiltProgram("Remote"),
                                                         std::vector<std::string>{commandLine}, 30);
}

const char kRunning[] = "Running \\Windows\\Remote.exe v6.31.3 last built on ";
const char kWaiting[] = "Remote.exe is already running, waiting up to 60 seconds for it to terminate.\r\n";
const char kGivingUp[] = "The other Remote.exe did not close within 60 seconds, so terminating.\r\n";

TEST(RemoteProgram, OneCopyAtATime) {
    MakeStation(REMOTE_PORT);
    testsupport::StationLeftovers leftovers;
    auto first = StartRemote("/BYPASS");
    ASSERT_TRUE(WaitForDebug(kRunning, 1, kStartSeconds)) << ReadAll(DebugLogPath());
    EXPECT_NE(std::string::npos, ReadAll(DebugLogPath()).find("Options: /BYPASS\r\n"));

    // Two more copies wait for the first.
    auto second = StartRemote("/BYPASS");
    auto third = StartRemote("/BYPASS");
    ASSERT_TRUE(WaitForDebug(kWaiting, 2, kStartSeconds));
    EXPECT_EQ(1u, DebugCount(kRunning));
    // The first ends (SIGTERM ends it in order, with 0): one of the others runs, and the one left
    // gives up once its 60 seconds are over.
    const auto ended = Clock::now();
    ASSERT_EQ(0, ::kill(first->Pid(), SIGTERM));
    EXPECT_EQ(0, first->Wait(Clock::now() + std::chrono::seconds(30)));
    ASSERT_TRUE(WaitForDebug(kRunning, 2, kStartSeconds));
    ASSERT_TRUE(WaitForDebug(kGivingUp, 1, 120));
    EXPECT_GE(Clock::now() - ended, std::chrono::seconds(40));
    testsupport::StationProgram* winner = nullptr;
    const int secondEnd = second->Wait(Clock::now() + std::chrono::seconds(10));
    if (secondEnd < 0) {
        winner = second.get();
        EXPECT_EQ(0, third->Wait(Clock::now() + std::chrono::seconds(10)));
    } else {
        winner = third.get();
        EXPECT_EQ(0, secondEnd);
    }
    EXPECT_TRUE(testsupport::ProcessAlive(winner->Pid()));
    ASSERT_EQ(0, ::kill(winner->Pid(), SIGTERM));
    EXPECT_EQ(0, winner->Wait(Clock::now() + std::chrono::seconds(30)));

    // With /MULTIPLE two copies run side by side.
    auto a = StartRemote("/MULTIPLE /BYPASS");
    auto b = StartRemote("/MULTIPLE /BYPASS");
    ASSERT_TRUE(WaitForDebug(kRunning, 4, kStartSeconds));
    EXPECT_EQ(2u, DebugCount(kWaiting));
    EXPECT_TRUE(testsupport::ProcessAlive(a->Pid()));
    EXPECT_TRUE(testsupport::ProcessAlive(b->Pid()));
    for (auto* p : {a.get(), b.get()}) {
        ::kill(p->Pid(), SIGTERM);
        const int end = p->Wait(Clock::now() + std::chrono::seconds(30));
        if (end != 0) {
            const std::string log = ReadAll(DebugLogPath());
            ADD_FAILURE() << (p == a.get() ? "the first" : "the second") << " copy ended with " << end
                          << "; the debug output's end:\n"
                          << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\nits threads:\n"
                          << ThreadStacks(p->Pid());
        }
    }
}

TEST(RemoteProgram, SelfUpdateMovesTheNewCopyInPlaceAndStartsIt) {
    MakeStation(REMOTE_PORT);
    testsupport::StationLeftovers leftovers;
    namespace fs = std::filesystem;
    fs::copy_file(testsupport::BuiltProgram("Remote"), Host(L"\\Flash Disk\\remote.exe.new"));
    std::ofstream(Host(L"\\Flash Disk\\remote.exe")) << "the old copy";
    auto updater = StartRemote("/NEWREMOTE /bypass");
    // The copy that finishes the update ends at once, with nothing else done.
    EXPECT_EQ(0, updater->Wait(Clock::now() + std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(Host(L"\\Flash Disk\\remote.exe.new")));
    EXPECT_EQ(ReadAll(testsupport::BuiltProgram("Remote")), ReadAll(Host(L"\\Flash Disk\\remote.exe")));
    int pid = 0;
    for (const board::StationProcess& p : board::StationProcesses())
        if (EqualNoCase(p.program, L"\\flash disk\\remote.exe")) {
            pid = p.pid;
            EXPECT_EQ(L" /BYPASS", p.commandLine);
        }
    ASSERT_GT(pid, 0);
    // The new copy runs from the flash disk.
    ASSERT_TRUE(WaitForDebug("Running \\flash disk\\remote.exe v6.31.3", 1, kStartSeconds)) << ReadAll(DebugLogPath());
    EXPECT_TRUE(IsProcessRunning(L"REMOTE.EXE"));
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(30), [] { return !IsProcessRunning(L"remote.exe"); }));
}

TEST(RemoteProgram, NorvoAppendsTheMainLineAndStartsTheMainProgram) {
    MakeStation(kMainBxpPort);
    std::ofstream(Host(L"\\Flash Disk\\Autoexec.bat"), std::ios::binary | std::ios::trunc)
        << "\\Windows\\Remote.exe /NORVO\r\n";
    testsupport::StationLeftovers leftovers;
    const std::string launcherOutput = StationRoot() + "/.station/test-launcher";
    testsupport::StationProgram launcher(testsupport::BuiltProgram(testsupport::kLauncherProgram), {}, 60,
                                         launcherOutput);
    ASSERT_GT(launcher.Pid(), 0);
    // The main program reaches its main loop: its local BXP server opens.
    ASSERT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(120),
                          [&] { return testsupport::CanConnect(kMainBxpPort + StationPortOffset()); }))
        << ReadAll(DebugLogPath()) << ReadAll(launcherOutput);
    EXPECT_EQ("\\Windows\\Remote.exe /NORVO\r\n\\Windows\\Zavo.exe\r\n", ReadAll(Host(L"\\Flash Disk\\Autoexec.bat")));
    EXPECT_TRUE(IsProcessRunning(L"ZAVO.EXE"));
    bool started = false;
    for (const board::StationProcess& p : board::StationProcesses())
        started |= p.program == L"\\Windows\\Zavo.exe" && p.commandLine.empty();
    EXPECT_TRUE(started);
    // Power off ends both in order.
    ASSERT_EQ(0, ::kill(launcher.Pid(), SIGTERM));
    EXPECT_EQ(0, launcher.Wait(Clock::now() + std::chrono::seconds(60)));
    EXPECT_FALSE(IsProcessRunning(L"ZAVO.EXE"));
    EXPECT_FALSE(IsProcessRunning(L"REMOTE.EXE"));
}

// Runs Python with the test suite's client at hand; "" when it ran, else its output.
std::string Python(const std::string& code) {
    const std::string script = StationRoot() + "/.station/test-discovery.py";
    std::ofstream(script) << "import sys\nsys.path.insert(0, '" << (testsupport::SourceDir() / "testsupport").string()
                          << "')\nfrom bxpclient import *\n" << code;
    const std::string command = "python3 '" + script + "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "python3 did not start";
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    return status == 0 ? std::string() : out + " (status " + std::to_string(status) + ")";
}

TEST(RemoteProgram, DiscoveryAnswersThePythonClient) {
    MakeStation(REMOTE_PORT);
    testsupport::StationLeftovers leftovers;
    BoardConfig::Set(L"Network", L"Address", L"192.0.2.10");
    std::ofstream(Host(L"\\Flash Disk\\station.dat")) << "River Station\r\n";
    auto remote = StartRemote("/BYPASS");
    ASSERT_TRUE(WaitForDebug(kRunning, 1, kStartSeconds));
    const int port = REMOTE_PORT + StationPortOffset();
    std::ostringstream code;
    code << "import time\n"
            "port = " << port << "\n"
            "def answers(**kw):\n"
            "    time.sleep(1.1)\n"  // a second since the last answer to this address
            "    return discover(port, timeout=1.5, **kw)\n"
            // The servers listen once the start-up has come so far: ask until the first answer.
            "deadline = time.monotonic() + 30\n"
            "a = []\n"
            "while not a and time.monotonic() < deadline:\n"
            "    a = answers(reply_port=6000)\n"
            "assert len(a) == 1, a\n"
            "version, model, name, address, serial, sender = a[0]\n"
            "assert (version, model, name, address, serial) == ('6.31.3', 'Zavo', 'River Station', '192.0.2.10', "
            "'ZS000001'), a\n"
            "assert answers(request=discovery_request(0, tag=0x12345678)) == []\n"
            "assert answers(request=discovery_request(0, opcode=7)) == []\n"
            "assert answers(request=field(GetStatus, struct.pack('<I', 7))) == []\n"
            "assert answers(request=b'') == []\n"
            // A burst of 50 from one address: one answer in its second.
            "assert len(answers(count=50)) == 1\n";
    EXPECT_EQ("", Python(code.str()));
    // A board without an address.
    BoardConfig::Set(L"Network", L"Address", L"none");
    EXPECT_EQ("", Python("import time\ntime.sleep(1.1)\n"
                         "a = discover(" + std::to_string(port) + ", timeout=3)\n"
                         "assert len(a) == 1 and a[0][3] == 'IP unknown', a\n"));
    ::kill(remote->Pid(), SIGTERM);
    EXPECT_EQ(0, remote->Wait(Clock::now() + std::chrono::seconds(30)));
}

}  // namespace

namespace {

// Remote's shell over telnet: Debian's telnet client on port 23 reaches the prompt and runs a line.
TEST(RemoteProgram, TheShellOverTelnet) {
    MakeStation(REMOTE_PORT);
    testsupport::StationLeftovers leftovers;
    auto remote = StartRemote("/BYPASS");
    ASSERT_TRUE(WaitForDebug(kRunning, 1, kStartSeconds));
    testsupport::TelnetResult r;
    // The servers listen once the start-up has come so far.
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(kStartSeconds), [&] {
        r = testsupport::TelnetLine(23 + StationPortOffset(), "op", "", "nosuchword");
        return r.ok;
    })) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Bad command or file name\r\n\r\n\\Flash Disk>")) << r.output;
}

}  // namespace
