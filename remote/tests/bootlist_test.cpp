// The boot list: how its lines are read, rewritten, saved and read back by the launcher, and the
// main program started from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "platform/board/board.h"
#include "platform/boot/bootlist.h"
#include "platform/files/atomicfile.h"
#include "platform/files/volume.h"
#include "remote/programs/bootlist.h"
#include "remote/startup/identity.h"
#include "remote/tests/remotetest.h"
#include "testsupport/process.h"
#include "testsupport/station.h"

namespace {

using remotetest::ReadBoardFile;
using remotetest::WriteBoardFile;

// The launcher's boot list on the flash disk; every file test below reads and writes it through
// this path on the host.
const wchar_t kBootList[] = L"\\flash disk\\Autoexec.bat";

// Splits raw bytes into lines by calling ReadTextLine until it answers false; rest views bytes,
// which lives for the whole call, so no line outlives its source.
std::vector<CString> Lines(std::string bytes) {
    std::vector<CString> out;
    std::string_view rest(bytes);
    CString line;
    while (ReadTextLine(rest, line)) out.push_back(line);
    return out;
}

// Bytes below 32 and from 127 up are dropped, CR ends a line, and a last line without CR still
// counts.
TEST(TextLines, ReadingKeepsPrintableBytesAndEndsAtCR) {
    using V = std::vector<CString>;
    EXPECT_EQ((V{L"a", L"b"}), Lines("a\r\nb\r\n"));
    EXPECT_EQ((V{L"a", L"last"}), Lines("a\r\nlast"));
    EXPECT_EQ((V{L"abc"}), Lines("a\x01" "b\x7F\xB0" "c\r\n"));
    // Traced: CR LF ends the first empty line, the next CR ends a second empty line, the LF after
    // it is dropped, and "x" ends at the last CR.
    EXPECT_EQ((V{L"", L"", L"x"}), Lines("\r\n\r\x0Ax\r"));
    EXPECT_EQ((V{L"ab"}), Lines("a\nb"));  // a lone LF is no line end
    EXPECT_EQ(V{}, Lines(""));
    // A text of control bytes only yields no line at all, not one empty line.
    EXPECT_EQ(V{}, Lines("\x01\x02"));
}

// One case of the rewrite: the old list as bytes, whether flash copies of the main program and of
// Remote exist, Remote's new arguments, then the expected lines and the main program's path and
// arguments.
struct RewriteRow {
    const char* name;
    std::string list;
    bool mainOnFlash, remoteOnFlash;
    const wchar_t* arguments;
    std::vector<std::string> lines;  // expected, without CR LF
    const wchar_t* mainPath;
    const wchar_t* mainArguments;
};

// The main line keeps the file name as written ("zavo.EXE"), while mainPath takes the product's
// spelling; without any list, the Remote line comes first.
TEST(BootList, RewriteTable) {
    const RewriteRow rows[] = {
        {"main line moves to the flash copy", "\\Windows\\Zavo.exe /DEBUG\r\n\\Windows\\Remote.exe COM1:\r\n", true,
         false, L"", {"\\Flash Disk\\Zavo.exe /DEBUG", "\\Windows\\Remote.exe COM1:"}, L"\\Flash Disk\\Zavo.exe",
         L"/DEBUG"},
        {"main line back to the built-in copy", "\\FLASH DISK\\zavo.EXE /I2C\r\n\\Windows\\Remote.exe\r\n", false,
         false, L"", {"\\Windows\\zavo.EXE /I2C", "\\Windows\\Remote.exe"}, L"\\Windows\\Zavo.exe", L"/I2C"},
        {"remote line with new arguments, no flash copy", "\\Flash Disk\\Remote.exe COM1: COM2:9600\r\n\\Windows\\Zavo.exe\r\n",
         false, false, L"COM3:1200", {"\\Windows\\Remote.exe COM3:1200", "\\Windows\\Zavo.exe"}, L"\\Windows\\Zavo.exe",
         L""},
        {"remote line to the flash copy", "\\Windows\\Remote.exe COM1:\r\n\\Windows\\Zavo.exe\r\n", false, true, L"",
         {"\\Flash Disk\\Remote.exe COM1:", "\\Windows\\Zavo.exe"}, L"\\Windows\\Zavo.exe", L""},
        {"no remote line: appended with COM1:, arguments unused", "\\Windows\\Zavo.exe /SDI COM5:\r\n", false, false,
         L"COM3:1200", {"\\Windows\\Zavo.exe /SDI COM5:", "\\Windows\\Remote.exe COM1:"}, L"\\Windows\\Zavo.exe",
         L"/SDI COM5:"},
        {"no remote line, flash copy", "\\Windows\\Zavo.exe\r\n", false, true, L"",
         {"\\Windows\\Zavo.exe", "\\Flash Disk\\Remote.exe COM1:"}, L"\\Windows\\Zavo.exe", L""},
        {"last line without CR LF", "REM boot\r\n\\Windows\\Remote.exe COM1:\r\n\\Windows\\Zavo.exe /DEBUG", false,
         false, L"", {"REM boot", "\\Windows\\Remote.exe COM1:", "\\Windows\\Zavo.exe /DEBUG"}, L"\\Windows\\Zavo.exe",
         L"/DEBUG"},
        {"control bytes and bytes from 127 dropped", "\\Windows\\Za\x01vo.exe /DE\x7F" "BUG\xE9\r\n\\Windows\\Remote.exe\r\n",
         false, false, L"", {"\\Windows\\Zavo.exe /DEBUG", "\\Windows\\Remote.exe"}, L"\\Windows\\Zavo.exe", L"/DEBUG"},
        {"no boot list", "", false, false, L"", {"\\Windows\\Remote.exe COM1:", "\\Windows\\Zavo.exe"},
         L"\\Windows\\Zavo.exe", L""},
        {"no boot list, flash copies", "", true, true, L"", {"\\Flash Disk\\Remote.exe COM1:", "\\Flash Disk\\Zavo.exe"},
         L"\\Flash Disk\\Zavo.exe", L""},
        {"only the remote line", "\\Windows\\Remote.exe /NORVO\r\n", false, false, L"",
         {"\\Windows\\Remote.exe /NORVO", "\\Windows\\Zavo.exe"}, L"\\Windows\\Zavo.exe", L""},
        {"other lines unchanged", "\\Windows\\Other.exe x\r\n\\Windows\\Zavo.exe\r\n\\Windows\\Remote.exe\r\n", true,
         false, L"", {"\\Windows\\Other.exe x", "\\Flash Disk\\Zavo.exe", "\\Windows\\Remote.exe"},
         L"\\Flash Disk\\Zavo.exe", L""},
    };
    // Each row is rewritten for the main program "Zavo.exe", compared line by line, then joined
    // with CR LF and parsed as the launcher would.
    for (const RewriteRow& r : rows) {
        SCOPED_TRACE(r.name);
        const TBootListRewrite out = RewriteBootLines(Lines(r.list), L"Zavo.exe", r.mainOnFlash, r.remoteOnFlash, r.arguments);
        std::vector<std::string> got;
        std::string text;
        for (const CString& line : out.lines) {
            got.push_back(line.ToAnsi());
            text += line.ToAnsi() + "\r\n";
        }
        EXPECT_EQ(r.lines, got);
        EXPECT_EQ(CString(r.mainPath), out.mainPath);
        EXPECT_EQ(CString(r.mainArguments), out.mainArguments);
        EXPECT_FALSE(out.argumentsRefused);
        // The launcher reads the new list as the programs and command lines intended.
        const std::vector<BootLine> parsed = ParseBootList(text);
        bool main = false, remote = false;
        for (const BootLine& b : parsed) {
            // The main line is matched by its full path, ignoring case, and must carry exactly the
            // arguments the rewrite reported.
            if (EqualNoCase(AnsiToWide(b.program), out.mainPath.str())) {
                main = true;
                EXPECT_EQ(out.mainArguments.ToAnsi(), b.commandLine);
            }
            // 11 is the length of "\Remote.exe", so any folder matches; the folder found must
            // follow remoteOnFlash.
            if (CString(AnsiToWide(b.program).c_str()).Right(11).CompareNoCase(L"\\Remote.exe") == 0) {
                remote = true;
                EXPECT_EQ(r.remoteOnFlash ? "\\Flash Disk\\Remote.exe" : "\\Windows\\Remote.exe", b.program);
            }
        }
        EXPECT_TRUE(main);
        EXPECT_TRUE(remote);
    }
}

// Arguments holding CR, LF, a tab or a byte from 127 up could split or corrupt the Remote line, so
// they are refused and the list keeps its two old lines.
TEST(BootList, RemoteArgumentsThatCouldAddLinesAreRefused) {
    const std::vector<CString> lines = Lines("\\Windows\\Remote.exe COM1:\r\n\\Windows\\Zavo.exe\r\n");
    for (const wchar_t* arguments : {L"COM2:9600\r\n\\Windows\\Evil.exe", L"COM2:9600\n", L"A\tB", L"\xE9"}) {
        const TBootListRewrite out = RewriteBootLines(lines, L"Zavo.exe", false, false, arguments);
        EXPECT_TRUE(out.argumentsRefused);
        EXPECT_EQ(CString(L"\\Windows\\Remote.exe COM1:"), out.lines[0]);
        EXPECT_EQ(2u, out.lines.size());
    }
    // 259 characters in all fit; one more does not.
    const CString fits(L'X', 259 - 20);
    EXPECT_FALSE(RewriteBootLines(lines, L"Zavo.exe", false, false, fits).argumentsRefused);
    EXPECT_EQ(259, RewriteBootLines(lines, L"Zavo.exe", false, false, fits).lines[0].GetLength());
    EXPECT_TRUE(RewriteBootLines(lines, L"Zavo.exe", false, false, fits + L"X").argumentsRefused);
    EXPECT_TRUE(RewriteBootLines(lines, L"Zavo.exe", false, true, fits).argumentsRefused);
}

// SetUp clears the detected identity and detects the default board again, so each test sees the
// main program named "Zavo.exe".
class BootListFile : public ::testing::Test {
protected:
    // The probes started end with the test (one that ends at once may leave them behind).
    testsupport::StationLeftovers leftovers_;
    void SetUp() override {
        ResetIdentity();
        DetectProduct();  // the default board: "Zavo.exe"
    }
    // Copies the probe program to the host file behind a board path, so starting the main program
    // from there can succeed.
    static void InstallProbe(const wchar_t* boardPath) {
        std::filesystem::copy_file(BOOT_PROBE_PROGRAM, remotetest::HostPath(boardPath),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // A start counts only when the program matches without regard to case and the command line
    // matches exactly.
    static bool Registered(const wchar_t* program, const wchar_t* commandLine) {
        for (const board::StationProcess& p : board::StationProcesses())
            if (EqualNoCase(p.program, program) && p.commandLine == commandLine) return true;
        return false;
    }
};

TEST_F(BootListFile, RewritesTheFileAndStartsTheMainProgram) {
    InstallProbe(L"\\Flash Disk\\Zavo.exe");
    WriteBoardFile(kBootList, "\\Windows\\Zavo.exe /DEBUG\r\n\\Windows\\Remote.exe COM1:\r\n");
    // The flash copy exists, so the main line moves to it and the main program starts from there
    // with "/DEBUG".
    EXPECT_TRUE(RewriteBootList(L"", true));
    EXPECT_EQ("\\Flash Disk\\Zavo.exe /DEBUG\r\n\\Windows\\Remote.exe COM1:\r\n", ReadBoardFile(kBootList));
    EXPECT_TRUE(Registered(L"\\Flash Disk\\Zavo.exe", L"/DEBUG"));
    // Without the start flag nothing is started.
    const size_t before = board::StationProcesses().size();
    // Only the Remote line takes the new arguments; the main line stays as the previous call left
    // it.
    EXPECT_TRUE(RewriteBootList(L"COM3:1200", false));
    EXPECT_EQ("\\Flash Disk\\Zavo.exe /DEBUG\r\n\\Windows\\Remote.exe COM3:1200\r\n", ReadBoardFile(kBootList));
    EXPECT_EQ(before, board::StationProcesses().size());
}

TEST_F(BootListFile, AMissingListIsCreatedAndAMissingProgramIsReported) {
    std::filesystem::remove(remotetest::HostPath(kBootList));
    // No main program file: the list is written, the start fails.
    EXPECT_FALSE(RewriteBootList(L"", true));
    EXPECT_EQ("\\Windows\\Remote.exe COM1:\r\n\\Windows\\Zavo.exe\r\n", ReadBoardFile(kBootList));
    // Refused arguments keep the Remote line and answer false.
    EXPECT_FALSE(RewriteBootList(L"COM2:9600\r\nX", false));
    EXPECT_EQ("\\Windows\\Remote.exe COM1:\r\n\\Windows\\Zavo.exe\r\n", ReadBoardFile(kBootList));
}

TEST_F(BootListFile, AFailedWriteLeavesTheListUnchanged) {
    const std::string old = "\\Windows\\Remote.exe COM1:\r\n\\Windows\\Zavo.exe /DEBUG\r\n";
    WriteBoardFile(kBootList, old);
    InstallProbe(L"\\Windows\\Zavo.exe");
    // A full volume.
    TestSetVolumeLimits(L"\\Flash Disk", -1, 4, -1);
    // The write fails, yet the answer is true and the file keeps its old bytes.
    EXPECT_TRUE(RewriteBootList(L"COM2:1200", true));
    EXPECT_EQ(old, ReadBoardFile(kBootList));
    // The main program of the old list is still started.
    EXPECT_TRUE(Registered(L"\\Windows\\Zavo.exe", L"/DEBUG"));
    TestClearVolumeLimits();
    // Nothing could be created at all: no program is started.
    TestFailNextReplaceAt(ReplaceStep::create);
    const size_t before = board::StationProcesses().size();
    EXPECT_TRUE(RewriteBootList(L"", true));
    EXPECT_EQ(before, board::StationProcesses().size());
    EXPECT_EQ(old, ReadBoardFile(kBootList));
    for (const auto& e : std::filesystem::directory_iterator(remotetest::HostPath(L"\\Flash Disk")))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("tmp")) << e.path();
}

TEST_F(BootListFile, RewritesOnTwoThreadsLeaveAWholeList) {
    WriteBoardFile(kBootList, "\\Windows\\Remote.exe COM1:\r\n\\Windows\\Zavo.exe\r\n");
    const std::string a = "\\Windows\\Remote.exe COM2:1200\r\n\\Windows\\Zavo.exe\r\n";
    const std::string b = "\\Windows\\Remote.exe COM3:2400\r\n\\Windows\\Zavo.exe\r\n";
    // Two writers race with different arguments; each call replaces the whole file.
    std::thread one([] {
        for (int i = 0; i < 100; ++i) RewriteBootList(L"COM2:1200", false);
    });
    std::thread two([] {
        for (int i = 0; i < 100; ++i) RewriteBootList(L"COM3:2400", false);
    });
    // Each read during the race must see a whole list: the first one or one of the two rewrites,
    // never a mix or a partial file.
    for (int i = 0; i < 200; ++i) {
        const std::string now = ReadBoardFile(kBootList);
        ASSERT_TRUE(now == a || now == b || now == "\\Windows\\Remote.exe COM1:\r\n\\Windows\\Zavo.exe\r\n") << now;
    }
    one.join();
    two.join();
    const std::string last = ReadBoardFile(kBootList);
    // After both threads end, the file holds the last whole rewrite of one of them.
    EXPECT_TRUE(last == a || last == b) << last;
}

TEST_F(BootListFile, APowerCutLeavesTheOldListOrTheNew) {
    const std::string old = "\\Windows\\Remote.exe COM1:\r\n\\Windows\\Zavo.exe\r\n";
    const std::string now = "\\Windows\\Remote.exe COM4:9600\r\n\\Windows\\Zavo.exe\r\n";
    // Each keep value moves the cut to a different point of the rewrite; the list is restored
    // before every run.
    for (uint64_t keep : {0, 5, 30}) {
        WriteBoardFile(kBootList, old);
        // The cut runs in a forked child, because the simulated power cut ends the process that
        // hits it.
        const pid_t child = testsupport::Fork([keep] {
            TestSetPowerCut(remotetest::HostPath(L"\\Flash Disk"), 1, keep);
            RewriteBootList(L"COM4:9600", false);
            return 0;
        });
        // The exit status shows the cut really struck during the rewrite.
        EXPECT_EQ(POWER_CUT_EXIT_STATUS, testsupport::Reap(child));
        const std::string after = ReadBoardFile(kBootList);
        // Whatever the cut interrupted, the file holds either the old list or the new one, never a
        // mixture.
        EXPECT_TRUE(after == old || after == now) << after;
    }
}

}  // namespace
