// Crash dumps written by the launcher: a station program that dies of SIGSEGV leaves a dump in a
// folder of its own under "\Windows\DumpFiles\", which the main program's report reads. Real time:
// waits poll with generous bounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/services/report.h"
#include "mainprogram/core/crashdumps.h"
#include "platform/files/root.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
using testsupport::PollUntil;

constexpr int kBoundSeconds = 60;

std::string Said(const std::string& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

void Collect(void* context, int, LPCTSTR text) {
    static_cast<std::vector<std::wstring>*>(context)->push_back(text ? text : L"");
}

TEST(CrashDumps, ProgramKilledWithSigsegvLeavesADumpTheReportReads) {
    namespace fs = std::filesystem;
    const fs::path root = StationRoot();
    fs::create_directories(root / "Flash Disk");
    fs::create_directories(root / "Windows");
    fs::copy_file(BOOT_PROBE_PROGRAM, root / "Windows" / "probe.exe");
    std::ofstream(root / "Flash Disk" / "Autoexec.bat") << "\\Windows\\probe.exe alpha\r\n";
    ::setenv("ZAVO_ROOT", root.c_str(), 1);
    // Under the address sanitizer the probe would take the signal itself and abort instead.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":handle_segv=0").c_str(), 1);
    testsupport::StationLeftovers leftovers;
    const std::string output = (root / ".station" / "test-launcher").string();
    testsupport::StationProgram launcher(testsupport::BuiltProgram(testsupport::kLauncherProgram), {}, kBoundSeconds,
                                         output);
    ASSERT_GT(launcher.Pid(), 0);
    const auto bound = [] { return Clock::now() + std::chrono::seconds(kBoundSeconds); };
    std::smatch ready;
    std::string text;
    const std::regex readyLine("probe alpha ready pid=([0-9]+)");
    ASSERT_TRUE(PollUntil(bound(), [&] { return std::regex_search(text = Said(output), ready, readyLine); })) << text;
    ASSERT_EQ(0, ::kill(std::stoi(ready[1].str()), SIGSEGV));
    ASSERT_TRUE(PollUntil(bound(), [&] { return Said(output).find("crash dump ") != std::string::npos; })) << Said(output);

    // In a folder of its own, the station user's alone, named after the program.
    const fs::path folder = root / "Windows" / "DumpFiles" / "probe 1";
    struct stat st{};
    ASSERT_EQ(0, ::stat((root / "Windows" / "DumpFiles").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((folder / "probe.kdmp").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    std::vector<std::wstring> lines;
    Report.Hook(&Collect, &lines);
    EXPECT_TRUE(ReportCrashDump(L"\\Windows\\DumpFiles\\probe 1\\probe.kdmp"));
    Report.UnHook(&Collect);
    std::wstring all;
    for (const std::wstring& l : lines) all += l + L"\n";
    EXPECT_NE(std::wstring::npos, all.find(L"app=probe.exe")) << CString(all.c_str()).ToAnsi();
    EXPECT_NE(std::wstring::npos, all.find(L"exc code=0xc0000005 (Access violation)")) << CString(all.c_str()).ToAnsi();

    // Ended by the launcher itself, the station's programs leave no dump.
    ASSERT_EQ(0, ::kill(launcher.Pid(), SIGTERM));
    EXPECT_EQ(0, launcher.Wait(bound()));
    EXPECT_FALSE(fs::exists(root / "Windows" / "DumpFiles" / "probe 2"));
}

}  // namespace
