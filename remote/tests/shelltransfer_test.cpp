// The shell's YMODEM and UPGRADE against lrzsz (sb and rb) over the station's raw telnet port 24,
// with zip making archives, unzip checking zipped sends and Python making hostile ones.
#include <gtest/gtest.h>

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>

#include "base/ports/serialport.h"
#include "base/services/report.h"
#include "base/users/users.h"
#include "platform/files/fileapi.h"
#include "remote/programs/selfupdate.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/telnetserver.h"
#include "remote/startup/identity.h"
#include "platform/board/board.h"
#include "remote/programs/bootlist.h"
#include "remote/programs/processes.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "testsupport/buildtree.h"
#include "platform/serial/serial.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/socat.h"

// posix_spawnp receives this process's environment, so socat and lrzsz are found on the same PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using remotetest::BoardFileExists;
using remotetest::ReadBoardFile;
using remotetest::WriteBoardFile;

// Runs the command through the shell with stderr merged into stdout and returns all of its output.
// status gets pclose's wait status, which is 0 only when the command exited with 0. If popen
// fails, the output is empty and status keeps the caller's value.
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

// Reads the file whole in binary; a missing file gives an empty string.
std::string ReadHostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Truncates and rewrites the file; the temporary stream is closed at the end of the statement.
void WriteHostFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes that do not compress.
std::string Noise(size_t n, unsigned seed) {
    // A linear congruential generator started from seed. Each byte takes bits 23 to 30 of the
    // state, because the low bits of such a generator repeat quickly.
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 23);
    }
    return s;
}

// A repeatable pattern in which byte i is i*7 + seed*13 + i/251, kept to 8 bits. The i/251 term
// shifts the values every 251 bytes, so the bytes do not repeat every 256. For seed 1, byte 0 is
// 13 and byte 251 is 1771 & 0xFF = 235.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13 + i / 251) & 0xFF);
    return s;
}

struct TRun {
    // Stays -1 unless the driver exited normally.
    int rc = -1;
    std::string transcript;  // what the station wrote outside the transfer
    std::string output;      // the driver's and the peer's own messages
};

// Each test gets a telnet server for station port 24 and an empty host folder where lrzsz reads
// and writes.
class ShellTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        // Failed logins are not delayed during these tests; TearDown restores 1000.
        TRemoteSession::FailedLoginDelayMs = 0;
        ::DeleteFile(TUsers::FileName);
        server = std::make_unique<TTelnetServer>();
        ASSERT_EQ(0, server->StartServer(24));
        // The process id in the folder name keeps concurrent test processes apart. The folder is
        // emptied first in case a crashed run left files there.
        folder = fs::temp_directory_path() / ("shelltransfer-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        // These are globals set by upgrades, so they are cleared so that no earlier test's result
        // carries over.
        g_updateMapping = g_newRemotePending = g_flashRemoteReplaced = false;
        g_finishSelfUpdate = g_relaunchFlash = false;
    }
    void TearDown() override {
        // The server is stopped first, which ends any session still open, and only then is the
        // folder removed.
        server.reset();
        TRemoteSession::FailedLoginDelayMs = 1000;
        fs::remove_all(folder);
        ::DeleteFile(TUsers::FileName);
    }
    // The line typed at port 24, then the program (run in the test's host folder) on the line.
    TRun Run(const std::string& line, const std::string& program, const std::string& options = "") {
        // The driver script takes the port, the host folder, the transcript path and the line,
        // then the options. The program and its arguments come after "--".
        const std::string script = (testsupport::SourceDir() / "testsupport" / "ymodemshell.py").string();
        const fs::path transcript = folder / ".transcript";
        fs::remove(transcript);
        TRun r;
        int status = 0;
        // The port is 24 plus the station's offset. The line and paths go in single quotes, while
        // options and program are passed as plain shell words.
        r.output = RunCommand("python3 '" + script + "' " + std::to_string(24 + StationPortOffset()) + " '" +
                                  folder.string() + "' '" + transcript.string() + "' '" + line + "' " + options +
                                  " -- " + program,
                              status);
        // A driver ended by a signal gives -1, so it can never count as success.
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.transcript = ReadHostFile(transcript);
        // The transcript is removed after reading, so a later Run cannot pick up an old one.
        fs::remove(transcript);
        return r;
    }
    std::string Script(const char* name) { return (testsupport::SourceDir() / "testsupport" / name).string(); }
    // Sorted names let a test compare the whole folder against one expected list.
    std::vector<std::string> HostNames() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<TTelnetServer> server;
    fs::path folder;
};

TEST_F(ShellTransfer, ReceivesABatchFromSb) {
    const std::string a = Pattern(30000, 1), b = Pattern(777, 2);
    WriteHostFile(folder / "one.bin", a);
    WriteHostFile(folder / "two.txt", b);
    // The files land in the session's current folder, \Flash Disk, under their own names.
    const TRun r = Run("YMODEM", "sb -q one.bin two.txt");
    ASSERT_EQ(0, r.rc) << r.output;
    EXPECT_EQ(a, ReadBoardFile(L"\\Flash Disk\\one.bin"));
    EXPECT_EQ(b, ReadBoardFile(L"\\Flash Disk\\two.txt"));
    ::DeleteFile(L"\\Flash Disk\\one.bin");
    ::DeleteFile(L"\\Flash Disk\\two.txt");
}

// Streaming, and 1K blocks. (The acknowledge-ahead choice "/F" is for the station's own peers:
// lrzsz takes an acknowledgement sent ahead for the one it waits for, and now and then ends the
// batch early.)
TEST_F(ShellTransfer, ReceivesStreaming) {
    const std::string a = Pattern(50000, 3);
    WriteHostFile(folder / "g.bin", a);
    // Both the streaming /G mode and the plain mode must receive the same 50,000 bytes. -k makes
    // sb use 1K blocks, and the board file is deleted after each pass.
    for (const char* line : {"YMODEM /G", "YMODEM"}) {
        SCOPED_TRACE(line);
        const TRun r = Run(line, "sb -q -k g.bin");
        ASSERT_EQ(0, r.rc) << r.output;
        EXPECT_EQ(a, ReadBoardFile(L"\\Flash Disk\\g.bin"));
        ::DeleteFile(L"\\Flash Disk\\g.bin");
    }
}

TEST_F(ShellTransfer, ReceivedZipIsUnpackedNotStored) {
    fs::create_directories(folder / "pack" / "sub");
    WriteHostFile(folder / "pack" / "inner.txt", "inner text\r\n");
    WriteHostFile(folder / "pack" / "sub" / "deep.bin", Pattern(5000, 4));
    int status = 0;
    // zip -r packs the tree under pack, sub folder included, with relative paths.
    const std::string zipped = RunCommand("cd '" + (folder / "pack").string() + "' && zip -qr ../a.zip .", status);
    ASSERT_EQ(0, status) << zipped;
    const TRun r = Run("YMODEM", "sb -q a.zip");
    ASSERT_EQ(0, r.rc) << r.output;
    // The archive is unpacked into the current folder with its folders kept, and the .zip itself
    // is not kept.
    EXPECT_EQ("inner text\r\n", ReadBoardFile(L"\\Flash Disk\\inner.txt"));
    EXPECT_EQ(Pattern(5000, 4), ReadBoardFile(L"\\Flash Disk\\sub\\deep.bin"));
    EXPECT_FALSE(BoardFileExists(L"\\Flash Disk\\a.zip"));
    ::DeleteFile(L"\\Flash Disk\\inner.txt");
    ::DeleteFile(L"\\Flash Disk\\sub\\deep.bin");
    ::RemoveDirectory(L"\\Flash Disk\\sub");
}

TEST_F(ShellTransfer, NamesLeavingTheFolderAreRefused) {
    fs::create_directories(folder / "in");
    WriteHostFile(folder / "x", "outside\r\n");
    // sb sends the path as given with -f.
    const TRun r2 = Run("YMODEM", "sh -c 'cd in && exec sb -q -f ../x'");
    // The name leads out of the folder, so the transfer fails and nothing is written at the root
    // or in \Flash Disk.
    EXPECT_NE(0, r2.rc);
    EXPECT_FALSE(BoardFileExists(L"\\x"));
    EXPECT_FALSE(BoardFileExists(L"\\Flash Disk\\x"));
    // The session is still there: the prompt came back.
    EXPECT_NE(std::string::npos, r2.transcript.find("\\Flash Disk>")) << r2.transcript;
}

TEST_F(ShellTransfer, SendsFilesToRb) {
    WriteBoardFile(L"\\Flash Disk\\a.log", Pattern(20000, 5));
    WriteBoardFile(L"\\Flash Disk\\b.log", "b\r\n");
    // rb -b writes the bytes as sent, so the CRLF endings must match exactly.
    const TRun r = Run("YMODEM a.log b.log", "rb -q -b");
    ASSERT_EQ(0, r.rc) << r.output;
    EXPECT_EQ(Pattern(20000, 5), ReadHostFile(folder / "a.log"));
    EXPECT_EQ("b\r\n", ReadHostFile(folder / "b.log"));
    // Zipped: one archive named after the first file, holding both.
    fs::remove(folder / "a.log");
    fs::remove(folder / "b.log");
    // The station expands *.log itself. With /ZIP both files go as one archive.
    const TRun z = Run("YMODEM *.log /ZIP", "rb -q -b");
    ASSERT_EQ(0, z.rc) << z.output;
    // The host folder must hold that archive and nothing else.
    ASSERT_EQ(std::vector<std::string>{"a.zip"}, HostNames());
    int status = 0;
    // unzip -t checks every entry's CRC and lists the names. unzip -p then writes a.log to stdout
    // so its bytes can be compared.
    const std::string test = RunCommand("unzip -t '" + (folder / "a.zip").string() + "'", status);
    EXPECT_EQ(0, status) << test;
    EXPECT_NE(std::string::npos, test.find("a.log")) << test;
    EXPECT_NE(std::string::npos, test.find("b.log")) << test;
    const std::string a = RunCommand("unzip -p '" + (folder / "a.zip").string() + "' a.log", status);
    EXPECT_EQ(Pattern(20000, 5), a);
    ::DeleteFile(L"\\Flash Disk\\a.log");
    ::DeleteFile(L"\\Flash Disk\\b.log");
}

TEST_F(ShellTransfer, NothingToSend) {
    // The peer is true, so no transfer runs. With no match, the station reports nothing to send
    // and the run ends with 255.
    const TRun r = Run("YMODEM nothing.*", "true");
    EXPECT_EQ(255, r.rc);
    EXPECT_NE(std::string::npos, r.transcript.find("No files to send.\r\n")) << r.transcript;
    // With /ZIP and no match, the station prints neither that message nor the ready text.
    const TRun z = Run("YMODEM nothing.* /ZIP", "true");
    EXPECT_EQ(255, z.rc);
    EXPECT_EQ(std::string::npos, z.transcript.find("No files")) << z.transcript;
    EXPECT_EQ(std::string::npos, z.transcript.find("Ready to send")) << z.transcript;
}

TEST_F(ShellTransfer, EscCancelsASend) {
    // The file is large, so the send is still going when the driver types ESC.
    WriteBoardFile(L"\\Flash Disk\\big.bin", Pattern(400000, 6));
    const TRun r = Run("YMODEM big.bin", "true", "--esc");
    // The driver itself succeeds; the station's side is judged from its transcript.
    EXPECT_EQ(0, r.rc) << r.output;
    // The station gave up: its prompt came back without the whole file.
    EXPECT_NE(std::string::npos, r.transcript.find("\\Flash Disk>")) << r.output;

    ::DeleteFile(L"\\Flash Disk\\big.bin");
}

// ---- UPGRADE ----

class ShellUpgrade : public ShellTransfer {
protected:
    void SetUp() override {
        ShellTransfer::SetUp();
        // These stand for what an upgrade replaces. TearDown removes all three names, the new
        // library included.
        WriteBoardFile(L"\\Flash Disk\\Zavo.exe", "old program");
        WriteBoardFile(L"\\Flash Disk\\old.dll", "old library");
    }
    void TearDown() override {
        ::DeleteFile(L"\\Flash Disk\\Zavo.exe");
        ::DeleteFile(L"\\Flash Disk\\old.dll");
        ::DeleteFile(L"\\Flash Disk\\new.dll");
        ShellTransfer::TearDown();
    }
    // An archive of the new programs in the host folder.
    void MakeArchive(const std::string& name) {
        fs::create_directories(folder / "new");
        // Noise does not compress, so the 70,000-byte program stays large in the archive and takes
        // many transfer blocks.
        WriteHostFile(folder / "new" / "Zavo.exe", Noise(70000, 7));
        WriteHostFile(folder / "new" / "new.dll", "new library");
        int status = 0;
        const std::string out =
            RunCommand("cd '" + (folder / "new").string() + "' && zip -q ../" + name + " Zavo.exe new.dll", status);
        ASSERT_EQ(0, status) << out;
    }
    // What a failed upgrade must leave: the old files unchanged, no new library, no staging file
    // and the mapping flag down.
    void ExpectOldInstalled() {
        EXPECT_EQ("old program", ReadBoardFile(L"\\Flash Disk\\Zavo.exe"));
        EXPECT_EQ("old library", ReadBoardFile(L"\\Flash Disk\\old.dll"));
        EXPECT_FALSE(BoardFileExists(L"\\Flash Disk\\new.dll"));
        EXPECT_FALSE(BoardFileExists(TRemoteSession::UPGRADE_STAGING));
        EXPECT_FALSE(g_updateMapping);
    }
};

// The closing text of a failed or refused upgrade.
const char kFailed[] = "\r\nUpgrade failed or cancelled. Check free space, and try again.\r\n";

TEST_F(ShellUpgrade, CompleteArchiveReplacesThePrograms) {
    MakeArchive("up.zip");
    // --answer y answers the confirmation that UPGRADE asks for when given neither /P nor /YES.
    const TRun r = Run("UPGRADE", "sb -q up.zip", "--answer y");
    ASSERT_EQ(0, r.rc) << r.output;
    EXPECT_EQ(Noise(70000, 7), ReadBoardFile(L"\\Flash Disk\\Zavo.exe"));
    EXPECT_EQ("new library", ReadBoardFile(L"\\Flash Disk\\new.dll"));
    // The deletion lists ran before the install: the old library is gone.
    EXPECT_FALSE(BoardFileExists(L"\\Flash Disk\\old.dll"));
    // Neither the archive nor the staging file stays on the board.
    EXPECT_FALSE(BoardFileExists(L"\\Flash Disk\\up.zip"));
    EXPECT_FALSE(BoardFileExists(TRemoteSession::UPGRADE_STAGING));
    EXPECT_NE(std::string::npos, r.transcript.find("\r\nUpgrade complete: Restarting main app\r\n")) << r.transcript;
    EXPECT_FALSE(g_updateMapping);
}

// The main program is the launcher tests' probe: the old copy runs, the shell stops it through the
// main program's shutdown word, and the new copy from the archive is installed and started.
TEST_F(ShellUpgrade, StopsTheMainProgramInstallsAndStartsTheNewOne) {
    ResetIdentity();
    DetectProduct();  // the main program is "Zavo.exe"
    const std::string probe = ReadHostFile(BOOT_PROBE_PROGRAM);
    ASSERT_FALSE(probe.empty());
    WriteBoardFile(L"\\Flash Disk\\Zavo.exe", probe);
    // The probe must be executable on the host for it to be started.
    ASSERT_EQ(0, ::chmod(remotetest::HostPath(L"\\Flash Disk\\Zavo.exe").c_str(), 0755));
    WriteBoardFile(L"\\flash disk\\Autoexec.bat", "\\Flash Disk\\Zavo.exe OLD\r\n\\Windows\\Remote.exe COM1:\r\n");
    // The old copy is expected to start after this; the loop below waits for it for up to 5
    // seconds.
    ASSERT_TRUE(RewriteBootList(CString(), true));
    // Collects every registered process whose path contains Zavo.exe, old copy or new alike.
    auto mainPids = [] {
        std::vector<int> pids;
        for (const board::StationProcess& p : board::StationProcesses())
            if (p.program.find(L"Zavo.exe") != std::wstring::npos) pids.push_back(p.pid);
        return pids;
    };
    for (int i = 0; i < 500 && !IsProcessRunning(g_mainAppFile); ++i) ::Sleep(10);
    ASSERT_TRUE(IsProcessRunning(g_mainAppFile));
    // The old pids let the new copy be told apart by its pid.
    const std::vector<int> old = mainPids();
    servicetest::TScriptedMain main;
    std::atomic<int> shutdowns{0};
    // Only messages whose first opcode is 129 are answered. Every running Zavo.exe gets SIGTERM,
    // and the reply is OpSpecialDataEnd.
    main.SetScript([&](const TBXPData& msg) -> std::vector<TBXPData> {
        if (servicetest::FirstOpcode(msg) != 129) return {};
        ++shutdowns;
        for (int pid : mainPids()) ::kill(pid, SIGTERM);
        return {servicetest::Reply({{TProtoOpcode::OpSpecialDataEnd, ""}})};
    });
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    // The new program: the probe with a mark at its end (which it does not read).
    fs::create_directories(folder / "new");
    WriteHostFile(folder / "new" / "Zavo.exe", probe + "NEW COPY");
    // owner_all gives the file execute rights before it goes into the archive.
    fs::permissions(folder / "new" / "Zavo.exe", fs::perms::owner_all);
    int status = 0;
    const std::string zipped = RunCommand("cd '" + (folder / "new").string() + "' && zip -q ../up.zip Zavo.exe", status);
    ASSERT_EQ(0, status) << zipped;
    // The session stays connected while the new program is looked for (the launcher tests' probe
    // lives only as long as the thread that started it), until the test has seen it.
    const fs::path transcript = folder / ".transcript";
    const fs::path release = folder / ".release";
    TRun r;
    // These driver options keep its connection open until the release file is written.
    std::thread driver([&] { r = Run("UPGRADE", "sb -q up.zip", "--answer y --hold 20 --release '" + release.string() + "'"); });
    // Waits for up to 60 seconds for the driver's transcript file to appear before looking for the
    // new copy.
    for (int i = 0; i < 6000 && !fs::exists(transcript); ++i) ::Sleep(10);
    std::vector<int> now;
    // Polls for up to 10 seconds for exactly one Zavo.exe whose pid is not among the old ones.
    for (int i = 0; i < 1000; ++i) {
        now = mainPids();
        if (now.size() == 1 && std::find(old.begin(), old.end(), now[0]) == old.end()) break;
        ::Sleep(10);
    }
    // The release lets the driver's Run return, so the thread can be joined.
    WriteHostFile(release, "");
    driver.join();
    ASSERT_EQ(1u, now.size());
    EXPECT_EQ(old.end(), std::find(old.begin(), old.end(), now[0]));
    ASSERT_EQ(0, r.rc) << r.output;
    EXPECT_EQ(1, shutdowns.load());
    EXPECT_NE(std::string::npos, r.transcript.find("\r\nUpgrade complete: Restarting main app\r\n")) << r.transcript;
    EXPECT_EQ(std::string::npos, r.transcript.find("Unable")) << r.transcript;
    EXPECT_EQ(probe + "NEW COPY", ReadBoardFile(L"\\Flash Disk\\Zavo.exe"));
    EXPECT_FALSE(BoardFileExists(L"\\Flash Disk\\old.dll"));
    // The boot list names the new copy.
    EXPECT_EQ(0u, ReadBoardFile(L"\\flash disk\\Autoexec.bat").find("\\Flash Disk\\Zavo.exe OLD\r\n"));
    // The new copy is killed so it does not outlive the test.
    for (int pid : now) ::kill(pid, SIGKILL);
}

TEST_F(ShellUpgrade, KeepFilesAndConfirmation) {
    MakeArchive("up.zip");
    // /P asks nothing and deletes nothing.
    const TRun p = Run("UPGRADE /P", "sb -q up.zip");
    ASSERT_EQ(0, p.rc) << p.output;
    EXPECT_EQ("old library", ReadBoardFile(L"\\Flash Disk\\old.dll"));
    EXPECT_EQ("new library", ReadBoardFile(L"\\Flash Disk\\new.dll"));
    // /YES asks nothing.
    const TRun yes = Run("UPGRADE /YES", "sb -q up.zip");
    ASSERT_EQ(0, yes.rc) << yes.output;
    EXPECT_FALSE(BoardFileExists(L"\\Flash Disk\\old.dll"));
    // "/YES /P" is neither: it asks, and "n" declines.
    WriteBoardFile(L"\\Flash Disk\\old.dll", "old library");
    const TRun no = Run("UPGRADE /YES /P", "true", "--answer n");
    // A declined upgrade sends nothing and ends the run with 255.
    EXPECT_EQ(255, no.rc);
    EXPECT_NE(std::string::npos, no.transcript.find("Are you sure? No\r\n")) << no.transcript;
    EXPECT_EQ("old library", ReadBoardFile(L"\\Flash Disk\\old.dll"));
}

TEST_F(ShellUpgrade, CutTransferLeavesTheOldPrograms) {
    MakeArchive("up.zip");
    // --cut 20000 is a driver option. Only what the station left behind is checked, not the run's
    // result.
    const TRun r = Run("UPGRADE /YES", "sb -q up.zip", "--cut 20000");
    (void)r;
    // The station notices the cut; give its session the time to end the transfer.
    for (int i = 0; i < 600 && (g_updateMapping || BoardFileExists(TRemoteSession::UPGRADE_STAGING)); ++i)
        ::Sleep(100);
    ExpectOldInstalled();
}

TEST_F(ShellUpgrade, BadCrcAndEmptyBatchFail) {
    MakeArchive("up.zip");
    // One byte of the stored program changed: its CRC-32 no longer matches.
    int status = 0;
    // The entry is stored without compression, so the flipped bit, 10 bytes into the first run of
    // 100 'A's, lies in the file's own data. The CRC-32 in the archive was computed before the
    // flip.
    const std::string made = RunCommand(
        "python3 -c \"import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED)\n"
        "z.writestr('Zavo.exe',b'A'*5000)\nz.close()\n"
        "d=bytearray(open(sys.argv[1],'rb').read())\ni=d.find(b'A'*100)\nd[i+10]^=1\n"
        "open(sys.argv[1],'wb').write(d)\" '" +
            (folder / "bad.zip").string() + "'",
        status);
    ASSERT_EQ(0, status) << made;
    const TRun bad = Run("UPGRADE /YES", "sb -q bad.zip");
    EXPECT_NE(std::string::npos, bad.transcript.find(kFailed)) << bad.transcript << bad.output;
    ExpectOldInstalled();
    // With ymodemempty.py as the peer, the batch holds no file. The driver succeeds, but the
    // upgrade must not.
    const TRun empty = Run("UPGRADE /YES", "python3 '" + Script("ymodemempty.py") + "'");
    EXPECT_EQ(0, empty.rc) << empty.output;
    EXPECT_NE(std::string::npos, empty.transcript.find(kFailed)) << empty.transcript << empty.output;
    ExpectOldInstalled();
}

TEST_F(ShellUpgrade, OneUpdateAtATime) {
    // A first terminal's update waits for its sender.
    const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A raw connection on loopback to the same port the driver uses, 24 plus the station's offset.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(24 + StationPortOffset()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a));
    std::string seen;
    // Reads into seen with a 100 ms receive timeout, for up to 200 tries or about 20 seconds, and
    // stops once text appears anywhere in seen.
    auto until = [&](const std::string& text) {
        char buf[512];
        for (int i = 0; i < 200 && seen.find(text) == std::string::npos; ++i) {
            timeval tv{0, 100000};
            ::setsockopt(first, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ssize_t n = ::recv(first, buf, sizeof buf, 0);
            if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find(text) != std::string::npos;
    };
    ASSERT_TRUE(until("\\Flash Disk>"));
    // "UPGRADE /YES" plus the carriage return is 13 bytes, and send must take all of them.
    ASSERT_EQ(13, ::send(first, "UPGRADE /YES\r", 13, 0));
    // This banner shows that the first upgrade is waiting for its sender.
    ASSERT_TRUE(until("(press ESC to abort)\r\n")) << seen;
    // A second one is refused and touches nothing.
    const TRun second = Run("UPGRADE /YES", "true");
    // While the first waits, a second upgrade is refused at once and the installed program is not
    // touched.
    EXPECT_EQ(255, second.rc);
    EXPECT_NE(std::string::npos, second.transcript.find(kFailed)) << second.transcript;
    EXPECT_EQ("old program", ReadBoardFile(L"\\Flash Disk\\Zavo.exe"));
    // The first one ends (three ESC); then an update may run again.
    ::send(first, "\x1b\x1b\x1b", 3, 0);
    // The three ESC bytes abort the first upgrade, which reports the failure on its own
    // connection.
    ASSERT_TRUE(until(kFailed)) << seen;
    ::close(first);
    MakeArchive("up.zip");
    // Once the first has ended, a full upgrade succeeds again.
    const TRun again = Run("UPGRADE /YES", "sb -q up.zip");
    EXPECT_EQ(0, again.rc) << again.output;
    EXPECT_EQ(Noise(70000, 7), ReadBoardFile(L"\\Flash Disk\\Zavo.exe"));
}

TEST_F(ShellUpgrade, HostileArchiveIsRefusedWhole) {
    int status = 0;
    const std::string made = RunCommand(
        "python3 -c \"import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],'w')\n"
        "z.writestr('Zavo.exe',b'new')\nz.writestr('../escape.txt',b'x')\nz.close()\" '" +
            (folder / "evil.zip").string() + "'",
        status);
    ASSERT_EQ(0, status) << made;
    const TRun r = Run("UPGRADE /YES", "sb -q evil.zip");
    // The whole archive is refused: not even the valid Zavo.exe entry is installed, and nothing
    // lands outside the folder.
    EXPECT_NE(std::string::npos, r.transcript.find(kFailed)) << r.transcript << r.output;
    EXPECT_FALSE(BoardFileExists(L"\\escape.txt"));
    ExpectOldInstalled();
}

TEST_F(ShellUpgrade, ANewRemoteIsWrittenBesideTheRunningOne) {
    // This is the station's own program path, so an archive entry named Remote.exe is a new copy
    // of the running program.
    g_modulePath = L"\\Flash Disk\\Remote.exe";
    WriteBoardFile(L"\\Flash Disk\\Remote.exe", "running remote");
    fs::create_directories(folder / "new");
    WriteHostFile(folder / "new" / "Remote.exe", "new remote");
    int status = 0;
    const std::string out = RunCommand("cd '" + (folder / "new").string() + "' && zip -q ../r.zip Remote.exe", status);
    ASSERT_EQ(0, status) << out;
    // With /P no confirmation is asked, and the reply names both restarts.
    const TRun r = Run("UPGRADE /P", "sb -q r.zip");
    ASSERT_EQ(0, r.rc) << r.output;
    EXPECT_NE(std::string::npos, r.transcript.find("\r\nUpgrade complete: Restarting Remote. Restarting main app\r\n"))
        << r.transcript;
    // The running copy stays; the new one waits beside it for the relaunch.
    EXPECT_EQ("running remote", ReadBoardFile(L"\\Flash Disk\\Remote.exe"));
    EXPECT_EQ("new remote", ReadBoardFile(L"\\Flash Disk\\Remote.exe.new"));
    // The pending copy, the self-update to be finished and the program's ending are all recorded
    // in these globals.
    EXPECT_TRUE(g_newRemotePending);
    EXPECT_TRUE(g_finishSelfUpdate);
    EXPECT_TRUE(g_appEnding);
    ::DeleteFile(L"\\Flash Disk\\Remote.exe");
    ::DeleteFile(L"\\Flash Disk\\Remote.exe.new");
}

// ---- over a serial line: COM2 on a pseudo-terminal pair, lrzsz on its far end ----

class ShellTransferPty : public ::testing::Test {
protected:
    void SetUp() override {
        // socat provides a pair of linked terminals. COM2: is mapped to the first, and lrzsz runs
        // on the second.
        ASSERT_TRUE(socat.Start()) << "socat did not start";
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0]));
        session = std::make_unique<TRemoteSession>(2, CString(L"COM2:115200"), CString(L"COM2:"), 115200,
                                                   sessiontest::Kind(L"COM"));
        // A serial port object on the mapped terminal at 115200 baud, 8 data bits, no parity and
        // one stop bit, opened before the session takes it.
        auto port = std::make_unique<CSerialPort>(L"COM2:");
        port->SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
        ASSERT_TRUE(port->OpenComm());
        session->Port = std::move(port);
        session->NoCarrierCheck = true;
        session->PromptOn = false;
        session->LoggedIn = true;
        session->UserLevel = 1;
        session->CurrentDir = L"\\Flash Disk";
        folder = fs::temp_directory_path() / ("shelltransferpty-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override {
        session->Port->CloseComm();
        // lrzsz's own log is shown only when the test failed.
        if (HasFailure()) std::cerr << ReadHostFile(folder / "peer.log");
        fs::remove_all(folder);
    }
    // lrzsz on the far end, through a socket pair (see the engine's lrzsz tests: a pseudo-terminal
    // drops lrzsz's last answer at its final flush).
    // The program starts once the station's text before the transfer has passed (54 bytes for a
    // reception, 51 for a send), as a user starts it after reading that text.
    pid_t Start(const std::string& command, int skip) {
        // The far terminal is opened raw and without echo, so the transfer bytes pass unchanged.
        std::string far = "FILE:" + socat.paths[1] + ",raw,echo=0";
        // dd reads and drops exactly skip bytes, one at a time, before the command runs, so lrzsz
        // never sees the station's text. The command's exit status goes to peer.rc for Finish.
        std::string peer = "SYSTEM:dd bs=1 count=" + std::to_string(skip) + " of=/dev/null 2>/dev/null; " + command +
                           "; echo $? > peer.rc";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The peer runs in the host folder with stdin and stdout on /dev/null and stderr appended
        // to peer.log; posix_spawn_file_actions_addchdir_np is a glibc extension.
        posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const std::string log = (folder / "peer.log").string();
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        char socatName[] = "socat";
        char* argv[] = {socatName, far.data(), peer.data(), nullptr};
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, "socat", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        // Gives socat's pid, or -1 if it could not be spawned.
        return rc == 0 ? pid : -1;
    }
    // Waits for socat, then reads the status the command left in peer.rc. Gives -1 if the wait
    // fails or the file holds no number.
    int Finish(pid_t pid) {
        int st = 0;
        if (::waitpid(pid, &st, 0) != pid) return -1;
        std::ifstream f(folder / "peer.rc");
        int rc = -1;
        f >> rc;
        return f ? rc : -1;
    }
    // Runs one line on the COM2 session with its write lock held; a transfer line returns only
    // when the transfer is over.
    void Line(const wchar_t* text) {
        TCriticalLock hold(session->PortWriteLock);
        session->ProcessLine(text);
    }
    testsupport::SocatPair socat;
    std::unique_ptr<TRemoteSession> session;
    fs::path folder;
};

TEST_F(ShellTransferPty, ReceivesAndSendsOverTheLine) {
    const std::string a = Noise(40000, 11), b = Noise(300, 12);
    WriteHostFile(folder / "one.bin", a);
    WriteHostFile(folder / "two.bin", b);
    for (const wchar_t* line : {L"YMODEM", L"YMODEM /G"}) {
        // sb starts before the line is typed, so it is already waiting when the station's text
        // arrives.
        const pid_t sb = Start("sb -vv -k one.bin two.bin", 54);
        ASSERT_GT(sb, 0);
        Line(line);
        EXPECT_EQ(0, Finish(sb));
        // EXPECT_TRUE on == keeps the 40,000 bytes out of any failure message.
        EXPECT_TRUE(a == ReadBoardFile(L"\\Flash Disk\\one.bin"));
        EXPECT_TRUE(b == ReadBoardFile(L"\\Flash Disk\\two.bin"));
        ::DeleteFile(L"\\Flash Disk\\one.bin");
        ::DeleteFile(L"\\Flash Disk\\two.bin");
    }
    WriteBoardFile(L"\\Flash Disk\\c.log", a);
    WriteBoardFile(L"\\Flash Disk\\d.log", b);
    fs::remove(folder / "one.bin");
    fs::remove(folder / "two.bin");
    const pid_t rb = Start("rb -q -b", 51);
    ASSERT_GT(rb, 0);
    // *.log matches c.log and d.log, and the archive is named after the first one, c.zip.
    Line(L"YMODEM *.log /ZIP");
    EXPECT_EQ(0, Finish(rb));
    int status = 0;
    // unzip -t checks the CRCs of the archive rb received.
    const std::string test = RunCommand("unzip -t '" + (folder / "c.zip").string() + "'", status);
    EXPECT_EQ(0, status) << test;
    EXPECT_NE(std::string::npos, test.find("d.log")) << test;
    ::DeleteFile(L"\\Flash Disk\\c.log");
    ::DeleteFile(L"\\Flash Disk\\d.log");
}

}  // namespace
