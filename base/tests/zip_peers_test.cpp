// Zip archives against the real peers: Info-ZIP's zip, unzip and zipinfo, Python's zipfile, and
// lrzsz's rb receiving a zipped terminal download. Real time; the bounds are generous.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/services/paths.h"
#include "base/ports/serialio.h"
#include "base/ports/serialport.h"
#include "base/tests/peer_helpers.h"
#include "base/tests/zip_helpers.h"
#include "base/transfer/yzip.h"
#include "platform/files/boardpath.h"
#include "platform/serial/serial.h"
#include "testsupport/socat.h"

namespace {

using namespace ziptest;

using peers::ReadHost;
using peers::WriteHost;

class ZipPeers : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, giving each test its own folder under /tmp.
        char tmpl[] = "/tmp/zavo-zip-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // peer.log holds everything the tools printed. It is shown when a test failed, or whenever
        // I44_LOG is set.
        if (HasFailure() || getenv("I44_LOG")) std::cerr << ReadHost(dir + "/peer.log");
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    // A shell command in the folder; its exit code. What it says goes to peer.log.
    int Sh(const std::string& cmd) {
        // The command runs in a subshell, so its own && and pipes stay together, and all of its
        // output is appended to peer.log.
        const std::string full = "cd '" + dir + "' && (" + cmd + ") >>peer.log 2>&1";
        const int st = std::system(full.c_str());
        // A shell killed by a signal gives 128, which can never pass as success.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    // Unpacks the archive below the board folder \Upgrade with the station's reader.
    unsigned long Unpack(const std::string& zip, bool& done) {
        std::string host;
        // A failing mkdir, for example because the folder already exists, is ignored.
        if (MapBoardPath(L"\\Upgrade", host)) ::mkdir(host.c_str(), 0755);
        YUNZIP u;
        u.SetUnzipBaseDir(L"\\Upgrade");
        // The archive goes to the reader in pieces of 1000 bytes, so entries span several calls.
        return Feed(u, zip, 1000, done);
    }
    static std::string Board(const wchar_t* path) {
        std::string host;
        // "<unmapped>" never equals any expected content, so a path that cannot be mapped fails
        // the comparison.
        return MapBoardPath(path, host) ? ReadHost(host) : std::string("<unmapped>");
    }
    std::string dir;
};

// Our archives: an entry, an empty entry, a folder, a stored entry.
TEST_F(ZipPeers, UnzipZipinfoAndPythonAcceptOurArchives) {
    MemZip z;
    const std::string text = Pattern(20000, 7), packed = Pattern(500, 8);
    ASSERT_EQ(z.Add(L"logs\\day1.csv", text.data(), DWORD(text.size())), 0u);
    ASSERT_EQ(z.Add(L"empty.txt", "", 0), 0u);
    // Add with a name only makes a folder entry, which Python lists as "data/".
    ASSERT_EQ(z.Add(L"data"), 0u);
    ASSERT_EQ(z.Add(L"data\\backup.zip", packed.data(), DWORD(packed.size())), 0u);
    ASSERT_EQ(z.Close(), 0u);
    WriteHost(dir + "/ours.zip", z.out);
    // unzip -t checks every entry's CRC without extracting anything.
    EXPECT_EQ(Sh("unzip -t ours.zip"), 0);
    EXPECT_EQ(Sh("zipinfo -v ours.zip"), 0);
    EXPECT_EQ(Sh("python3 -c \"import zipfile,sys; z=zipfile.ZipFile('ours.zip'); assert z.testzip() is None; "
                 "assert z.namelist()==['logs/day1.csv','empty.txt','data/','data/backup.zip'], z.namelist(); "
                 "assert z.getinfo('data/').is_dir()\""),
              0);
    EXPECT_EQ(Sh("unzip -q ours.zip -d out"), 0);
    EXPECT_EQ(ReadHost(dir + "/out/logs/day1.csv"), text);
    EXPECT_EQ(ReadHost(dir + "/out/data/backup.zip"), packed);
    EXPECT_EQ(ReadHost(dir + "/out/empty.txt"), "");
}

// Archives made by zip: deflated, stored, with folders, and streamed.
TEST_F(ZipPeers, ArchivesMadeByZipUnpackEqualToTheirSources) {
    ASSERT_EQ(Sh("mkdir -p src/sub/deeper"), 0);
    const std::string a = Pattern(100000, 1), b = Pattern(3000, 2), c = Pattern(1, 3);
    WriteHost(dir + "/src/a.txt", a);
    WriteHost(dir + "/src/sub/b.txt", b);
    WriteHost(dir + "/src/sub/deeper/c.bin", c);
    struct Case {
        const char* make;
    } cases[] = {{"cd src && zip -q -8 -r ../made.zip a.txt sub"},
                 {"cd src && zip -q -0 -r ../made.zip a.txt sub"}};
    // -8 deflates the entries and -0 stores them, so both ways of reading the data are covered.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.make);
        ASSERT_EQ(Sh(std::string("rm -f made.zip && ") + k.make), 0);
        bool done = false;
        EXPECT_EQ(Unpack(ReadHost(dir + "/made.zip"), done), 0u);
        EXPECT_TRUE(done);
        EXPECT_TRUE(Board(L"\\Upgrade\\a.txt") == a);
        EXPECT_TRUE(Board(L"\\Upgrade\\sub\\b.txt") == b);
        EXPECT_TRUE(Board(L"\\Upgrade\\sub\\deeper\\c.bin") == c);
        // The \Upgrade folder is emptied between cases, so files left by one case cannot satisfy
        // the next.
        ASSERT_EQ(Sh("rm -rf \"$ZAVO_ROOT/Upgrade\""), 0);
    }
    // Streamed: zip reads the data from a pipe and writes the archive to one.
    ASSERT_EQ(Sh("cat src/a.txt | zip -q -fz- - - | cat > streamed.zip"), 0);
    bool done = false;
    // zip names an entry read from standard input "-". Writing to a pipe, it cannot go back to
    // fill in sizes.
    EXPECT_EQ(Unpack(ReadHost(dir + "/streamed.zip"), done), 0u);
    EXPECT_TRUE(done);
    EXPECT_TRUE(Board(L"\\Upgrade\\-") == a);
}

TEST_F(ZipPeers, ZipSlipFromPythonIsRefused) {
    ASSERT_EQ(Sh("python3 -c \"import zipfile; z=zipfile.ZipFile('slip.zip','w'); "
                 "z.writestr('../evil.txt','evil'); z.close()\""),
              0);
    bool done = false;
    // The "../" entry must be refused as a whole. Nothing may land above the base folder or inside
    // it.
    EXPECT_EQ(Unpack(ReadHost(dir + "/slip.zip"), done), TUnzip::UZ_REFUSED);
    EXPECT_FALSE(done);
    EXPECT_FALSE(Path::FileExists(L"\\evil.txt"));
    EXPECT_FALSE(Path::FileExists(L"\\Upgrade\\evil.txt"));
}

// A zipped terminal download over a pseudo-terminal pair, received by rb.
TEST_F(ZipPeers, ZippedDownloadReachesRb) {
    // socat joins two pseudo-terminals: the station opens paths[0] and rb gets paths[1].
    testsupport::SocatPair socat;
    ASSERT_TRUE(socat.Start()) << "socat did not start";
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0]));
    CSerialPort port(L"COM2:");
    port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(port.OpenComm());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // rb runs in the test folder, so its out.zip lands where Sh and ReadHost look.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, socat.paths[1].c_str(), O_RDWR | O_NOCTTY, 0);
    // rb reads and writes the same terminal on 0 and 1. Its -vv output on 2 goes to peer.log.
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    const std::string log = dir + "/peer.log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    char rb[] = "rb", vv[] = "-vv";
    char* argv[] = {rb, vv, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "rb", &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    std::string text;
    for (int i = 0; i < 2000; ++i) text += "output line " + std::to_string(i) + "\r\n";
    {
        SUPERIO io(port, false, true, false, true, L"out.txt");
        // The text goes out in writes of up to 1000 bytes.
        for (size_t at = 0; at < text.size(); at += 1000)
            ASSERT_TRUE(io.Write(text.data() + at, int(std::min<size_t>(1000, text.size() - at))));
        EXPECT_FALSE(io.GetCancel());
    }
    // io is destroyed at the closing brace before this wait; rb must then exit with 0.
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    port.CloseComm();
    EXPECT_EQ(Sh("unzip -t out.zip"), 0);
    // The archive must hold exactly one entry, named out.txt, and that entry must unpack to the
    // text.
    EXPECT_EQ(Sh("test \"$(zipinfo -1 out.zip)\" = out.txt"), 0);
    EXPECT_EQ(Sh("unzip -p out.zip out.txt > got.txt"), 0);
    EXPECT_EQ(ReadHost(dir + "/got.txt"), text);
}

}  // namespace
