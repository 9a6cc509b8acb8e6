// The XMODEM and YMODEM engine against lrzsz (sx, rx, sb, rb) over a socat pseudo-terminal
// pair, in both directions. Real time; the bounds are generous.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ports/serialport.h"
#include "base/transfer/xmodem.h"
#include "platform/serial/serial.h"
#include "testsupport/socat.h"

namespace {

std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteHostFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

class Lrzsz : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(socat.Start()) << "socat did not start";
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + socat.paths[0]));
        port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
        ASSERT_TRUE(port.OpenComm());
        char tmpl[] = "/tmp/zavo-lrzsz-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        port.CloseComm();
        // What the peer said, when something went wrong.
        if (HasFailure()) std::cerr << ReadHostFile(dir + "/peer.log");
        std::string cmd = "rm -rf '" + dir + "'";
        if (!dir.empty()) (void)system(cmd.c_str());
    }

    // Starts an lrzsz program in the folder, on the far end of the pair. The program talks to
    // that end through a second socat, on a socket pair instead of a terminal: lrzsz ends with
    // tcdrain and tcflush(TCIOFLUSH), and on a pseudo-terminal tcdrain does not wait for the
    // other side, so the flush throws away its own last answer (the ACK of an EOT or of the
    // empty header, sb -g's empty header) whenever socat has not read it yet; on a serial line
    // the drain waits until the byte is out. Its flushes after each answer are gone as well, so
    // no block of ours is thrown away when it comes back faster than a serial line could.
    // The exit status goes to peer.rc.
    pid_t Start(std::vector<std::string> args) {
        std::string command = args[0] + " -vv";
        for (size_t i = 1; i < args.size(); ++i) command += " " + args[i];
        command += "; echo $? > peer.rc";
        std::string far = "FILE:" + socat.paths[1] + ",raw,echo=0";
        std::string peer = "SYSTEM:" + command;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        const std::string log = dir + "/peer.log";
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        char socatName[] = "socat";
        char* argv[] = {socatName, far.data(), peer.data(), nullptr};
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, "socat", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }
    // The program's exit status once its socat has ended; -1 when it left none.
    int Finish(pid_t pid) {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid) return -1;
        std::ifstream f(dir + "/peer.rc");
        int rc = -1;
        f >> rc;
        return f ? rc : -1;
    }

    // The station receives one file after another until the batch ends.
    std::vector<std::pair<std::string, std::string>> Receive(bool ymodem, bool useG) {
        std::vector<std::pair<std::string, std::string>> files;
        YMODEM x(port);
        for (;;) {
            bool sending = true, crc = false, oneK = false;
            if (!x.InitiateXmodem(useG, false, sending, crc, oneK) || sending) break;
            char name[XMODEM::NameSize] = {};
            DWORD size = 0;
            if (!x.OpenXmodem(false, crc, oneK, ymodem, useG, false, name, size)) break;
            std::string data;
            char buf[700];
            DWORD n = 0;
            while (x.ReadXmodem(buf, sizeof buf, n)) data.append(buf, n);
            EXPECT_TRUE(x.ReadXmodemEnd());
            files.emplace_back(name, data);
            if (!ymodem) break;
            x.CloseXmodem(false);
        }
        EXPECT_FALSE(x.GetCancel());
        return files;
    }

    testsupport::SocatPair socat;
    CSerialPort port{L"COM2:"};
    std::string dir;
};

TEST_F(Lrzsz, StationReceivesXmodemFromSx) {
    for (bool oneK : {false, true}) {
        SCOPED_TRACE(oneK);
        const std::string data = Pattern(oneK ? 5000 : 1000, oneK);
        WriteHostFile(dir + "/in.bin", data);
        const pid_t sx = Start(oneK ? std::vector<std::string>{"sx", "-k", "in.bin"}
                                    : std::vector<std::string>{"sx", "in.bin"});
        ASSERT_GT(sx, 0);
        auto files = Receive(false, false);
        EXPECT_EQ(Finish(sx), 0);
        ASSERT_EQ(files.size(), 1u);
        // XMODEM knows no size: the last block comes padded.
        const std::string& got = files[0].second;
        ASSERT_GE(got.size(), data.size());
        EXPECT_EQ(got.substr(0, data.size()), data);
        EXPECT_EQ(got.find_first_not_of('\x1A', data.size()), std::string::npos);
        EXPECT_EQ(got.size() % (oneK ? 1024 : 128), 0u);
    }
}

// rx asks with NAK (checksums), rx -c with "C" (CRC); the station answers in 128- or
// 1024-byte blocks.
void SendToRx(Lrzsz& t, bool crcPeer, bool oneKBlocks);

TEST_F(Lrzsz, StationSendsXmodemChecksumsToRx) { SendToRx(*this, false, false); }
TEST_F(Lrzsz, StationSendsXmodemCrcToRx) { SendToRx(*this, true, false); }
TEST_F(Lrzsz, StationSendsXmodem1KToRx) { SendToRx(*this, true, true); }

// A batch of two files from sb: exact sizes and contents; plain and streaming (YMODEM-g).
void ReceiveFromSb(Lrzsz& t, bool g);

TEST_F(Lrzsz, StationReceivesAYmodemBatchFromSb) { ReceiveFromSb(*this, false); }
TEST_F(Lrzsz, StationReceivesAStreamingYmodemBatchFromSb) { ReceiveFromSb(*this, true); }

void ReceiveFromSb(Lrzsz& t, bool g) {
    {
        const std::string a = Pattern(20000, 1), b = Pattern(700, 2);
        WriteHostFile(t.dir + "/alpha.dat", a);
        WriteHostFile(t.dir + "/beta.txt", b);
        const pid_t sb = t.Start({"sb", "-k", "alpha.dat", "beta.txt"});
        ASSERT_GT(sb, 0);
        auto files = t.Receive(true, g);
        EXPECT_EQ(t.Finish(sb), 0);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].first, "alpha.dat");
        EXPECT_EQ(files[0].second, a);
        EXPECT_EQ(files[1].first, "beta.txt");
        EXPECT_EQ(files[1].second, b);
    }
}

// An empty file is a file, not the end of the batch: a batch of an empty, a one-byte and a
// 1,025-byte file arrives whole, from sb and to rb.
TEST_F(Lrzsz, StationReceivesABatchWithAnEmptyFileFromSb) {
    const std::string files[] = {"", "x", Pattern(1025, 5)};
    const char* names[] = {"f0.bin", "f1.bin", "f2.bin"};
    for (int i = 0; i < 3; ++i) WriteHostFile(dir + "/" + names[i], files[i]);
    const pid_t sb = Start({"sb", "--ymodem", names[0], names[1], names[2]});
    ASSERT_GT(sb, 0);
    auto got = Receive(true, false);
    EXPECT_EQ(Finish(sb), 0);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].first, names[i]);
        EXPECT_EQ(got[i].second, files[i]) << names[i];
    }
}

TEST_F(Lrzsz, StationSendsABatchWithAnEmptyFileToRb) {
    const std::string files[] = {"", "x", Pattern(1025, 6)};
    const char* names[] = {"f0.bin", "f1.bin", "f2.bin"};
    const pid_t rb = Start({"rb"});
    ASSERT_GT(rb, 0);
    YMODEM x(port);
    for (int i = 0; i < 3; ++i) {
        char name[32];
        snprintf(name, sizeof name, "%s", names[i]);
        DWORD size = static_cast<DWORD>(files[i].size());
        ASSERT_TRUE(x.OpenXmodem(true, true, true, true, false, false, name, size));
        x.WriteXmodem(files[i].data(), size);
        ASSERT_TRUE(x.WriteXmodemEnd()) << names[i];
        x.CloseXmodem(i == 2);
    }
    EXPECT_FALSE(x.GetCancel());
    EXPECT_EQ(Finish(rb), 0);
    for (int i = 0; i < 3; ++i) {
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + names[i]).c_str(), &st), 0) << names[i];
        EXPECT_EQ(ReadHostFile(dir + "/" + names[i]), files[i]) << names[i];
    }
}

void SendToRx(Lrzsz& t, bool crcPeer, bool oneKBlocks) {
    const std::string data = Pattern(3000, 7);
    const pid_t rx = t.Start(crcPeer ? std::vector<std::string>{"rx", "-c", "out.bin"}
                                     : std::vector<std::string>{"rx", "out.bin"});
    ASSERT_GT(rx, 0);
    YMODEM x(t.port);
    bool sending = false, crc = false, oneK = oneKBlocks;
    ASSERT_TRUE(x.InitiateXmodem(false, false, sending, crc, oneK));
    EXPECT_TRUE(sending);
    EXPECT_EQ(crc, crcPeer);
    DWORD size = 0;
    ASSERT_TRUE(x.OpenXmodem(true, crc, oneKBlocks, false, false, false, nullptr, size));
    x.WriteXmodem(data.data(), static_cast<DWORD>(data.size()));
    EXPECT_TRUE(x.WriteXmodemEnd());
    EXPECT_EQ(t.Finish(rx), 0);
    const std::string got = ReadHostFile(t.dir + "/out.bin");
    ASSERT_GE(got.size(), data.size());
    EXPECT_EQ(got.substr(0, data.size()), data);
}

TEST_F(Lrzsz, StationSendsAYmodemBatchToRb) {
    const std::string a = Pattern(30000, 3), b = Pattern(500, 4);
    const pid_t rb = Start({"rb"});
    ASSERT_GT(rb, 0);
    YMODEM x(port);
    const std::pair<const char*, const std::string*> files[] = {{"one.bin", &a}, {"two.txt", &b}};
    for (size_t i = 0; i < 2; ++i) {
        char name[32];
        snprintf(name, sizeof name, "%s", files[i].first);
        DWORD size = static_cast<DWORD>(files[i].second->size());
        ASSERT_TRUE(x.OpenXmodem(true, true, true, true, false, false, name, size));
        x.WriteXmodem(files[i].second->data(), size);
        ASSERT_TRUE(x.WriteXmodemEnd());
        x.CloseXmodem(i == 1);
    }
    EXPECT_FALSE(x.GetCancel());
    EXPECT_EQ(Finish(rb), 0);
    EXPECT_EQ(ReadHostFile(dir + "/one.bin"), a);
    EXPECT_EQ(ReadHostFile(dir + "/two.txt"), b);
}

}  // namespace
