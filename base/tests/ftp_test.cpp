// The FTP client against python3-pyftpdlib on loopback, and against a small scripted server for
// the replies a real server does not give (other hosts in PASV, odd reply forms).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/values/data.h"
#include "base/transfer/ftp.h"
#include "base/tests/peer_helpers.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "testsupport/threads.h"

namespace {

using peers::ReadHost;
using peers::WriteHost;

std::string Host(const wchar_t* board) {
    std::string h;
    EXPECT_TRUE(MapBoardPath(board, h));
    return h;
}

// Fills n bytes from an xorshift generator (shifts 13, 17, 5) whose start is a fixed value plus
// seed, keeping the low byte of each state, so the same size and seed always give the same
// contents.
std::string Bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = 88172645u + seed;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

// Each test gets a fresh temporary folder whose srv subfolder is the root of an FTP server started
// by peers::StartFtpServer, and a client already connected as station/secret; TearDown removes
// them all again.
class FtpServer : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/zavo-ftp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(::mkdir((dir + "/srv").c_str(), 0755), 0);
        const std::string log = dir + "/server.log";
        port = peers::StartFtpServer(dir + "/srv", log, server);
        // A port of 0 or less means the server did not come up; its log is shown with the failure.
        ASSERT_GT(port, 0) << ReadHost(log);
        ftp = std::make_unique<TFTP>(L"127.0.0.1", port, L"station", L"secret");
        ASSERT_EQ(ftp->Connect(), TFTP::Success);
        ASSERT_TRUE(ftp->IsConnected());
    }
    void TearDown() override {
        ftp.reset();
        // server stays -1 unless a server was started; waitpid after SIGTERM reaps the child
        // before its folder is removed.
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        // The server's log is printed only for a failed test, to keep passing runs quiet.
        if (HasFailure()) std::cerr << ReadHost(dir + "/server.log");
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    // The path on the host of a file in the server's root.
    std::string Remote(const std::string& name) { return dir + "/srv/" + name; }

    std::string dir;
    pid_t server = -1;
    int port = 0;
    std::unique_ptr<TFTP> ftp;
};

TEST_F(FtpServer, PutAndGetOfEverySize) {
    // 1025 is one byte past 1024; 5 << 20 is 5242880 bytes. Seeding with the size gives each pass
    // different contents.
    for (size_t size : {size_t(0), size_t(1024), size_t(1025), size_t(5) << 20}) {
        SCOPED_TRACE(size);
        const std::string data = Bytes(size, uint32_t(size));
        WriteHost(Host(L"\\Flash Disk\\up.bin"), data);
        ASSERT_EQ(ftp->Put(L"\\Flash Disk\\up.bin", L"up.bin", false), TFTP::Success);
        EXPECT_EQ(ftp->GetBytesSent(), size);
        EXPECT_TRUE(ReadHost(Remote("up.bin")) == data);
        // No .partial file may be left behind once an upload succeeds.
        EXPECT_EQ(::access(Remote("up.bin.partial").c_str(), F_OK), -1);
        // The target is first filled with other text so the test shows the download replaces the
        // file and leaves none of its old bytes.
        WriteHost(Host(L"\\Flash Disk\\down.bin"), "old contents, longer than some");
        ASSERT_EQ(ftp->Get(L"up.bin", L"\\Flash Disk\\down.bin", false), TFTP::Success);
        EXPECT_EQ(ftp->GetBytesRetrieved(), size);
        EXPECT_TRUE(ReadHost(Host(L"\\Flash Disk\\down.bin")) == data);
        EXPECT_EQ(::access(Host(L"\\Flash Disk\\down.bin.partial").c_str(), F_OK), -1);
    }
}

// A transfer cancelled part way leaves its partial file; the resumed one completes it.
TEST_F(FtpServer, InterruptedTransfersResumeInEachDirection) {
    const std::string data = Bytes(4 << 20, 5);
    WriteHost(Host(L"\\Flash Disk\\big.bin"), data);
    // Spawns a thread that polls every 500 µs, at most 20000 times (about 10 s), until the count
    // reaches 1 MiB (1u << 20), and then cancels whether or not it got there.
    auto cancelAfter = [this](std::function<DWORD()> count) {
        return testsupport::Spawn([this, count] {
            for (int i = 0; i < 20000 && count() < (1u << 20); ++i) ::usleep(500);
            ftp->Cancel();
        });
    };
    HANDLE canceller = cancelAfter([this] { return ftp->GetBytesSent(); });
    EXPECT_EQ(ftp->Put(L"\\Flash Disk\\big.bin", L"big.bin", true), TFTP::Cancelled);
    // Waits for the cancelling thread to end before the partial file is measured.
    WaitForSingleObject(canceller, INFINITE);
    CloseHandle(canceller);
    // The cancelled upload must have left a remote partial file that is neither empty nor
    // complete; the next Put with resume on must finish it.
    const size_t partial = ReadHost(Remote("big.bin.partial")).size();
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, data.size());
    ASSERT_EQ(ftp->Put(L"\\Flash Disk\\big.bin", L"big.bin", true), TFTP::Success);
    EXPECT_TRUE(ReadHost(Remote("big.bin")) == data);

    canceller = cancelAfter([this] { return ftp->GetBytesRetrieved(); });
    EXPECT_EQ(ftp->Get(L"big.bin", L"\\Flash Disk\\copy.bin", true), TFTP::Cancelled);
    WaitForSingleObject(canceller, INFINITE);
    CloseHandle(canceller);
    const size_t local = ReadHost(Host(L"\\Flash Disk\\copy.bin.partial")).size();
    EXPECT_GT(local, 0u);
    EXPECT_LT(local, data.size());
    ASSERT_EQ(ftp->Get(L"big.bin", L"\\Flash Disk\\copy.bin", true), TFTP::Success);
    // After the resumed download the test expects the retrieved count to equal the whole file
    // size.
    EXPECT_EQ(ftp->GetBytesRetrieved(), data.size());
    EXPECT_TRUE(ReadHost(Host(L"\\Flash Disk\\copy.bin")) == data);
}

TEST_F(FtpServer, ResumeEdges) {
    const std::string data = Bytes(3000, 6);
    WriteHost(Host(L"\\Flash Disk\\f.bin"), data);
    // A partial upload of full size is only renamed.
    WriteHost(Remote("f.bin.partial"), data);
    // The remote partial already holds every byte, so nothing is sent and the partial file is only
    // renamed.
    ASSERT_EQ(ftp->Put(L"\\Flash Disk\\f.bin", L"f.bin", true), TFTP::Success);
    EXPECT_EQ(ftp->GetBytesSent(), 0u);
    EXPECT_TRUE(ReadHost(Remote("f.bin")) == data);
    EXPECT_EQ(::access(Remote("f.bin.partial").c_str(), F_OK), -1);
    // A remote partial larger than the file starts again from 0.
    WriteHost(Remote("g.bin.partial"), data + "more");
    ASSERT_EQ(ftp->Put(L"\\Flash Disk\\f.bin", L"g.bin", true), TFTP::Success);
    EXPECT_TRUE(ReadHost(Remote("g.bin")) == data);
    // A local partial larger than the remote file starts again from 0.
    WriteHost(Host(L"\\Flash Disk\\h.bin.partial"), data + data);
    ASSERT_EQ(ftp->Get(L"f.bin", L"\\Flash Disk\\h.bin", true), TFTP::Success);
    EXPECT_TRUE(ReadHost(Host(L"\\Flash Disk\\h.bin")) == data);
    // A download whose last step fails keeps the old file whole, and the partial one for a resume.
    WriteHost(Host(L"\\Flash Disk\\h.bin"), "old");
    // Arms a failure at the rename step of the next replace, so the download's last step fails.
    TestFailNextReplaceAt(ReplaceStep::rename);
    EXPECT_EQ(ftp->Get(L"f.bin", L"\\Flash Disk\\h.bin", false), TFTP::CouldNotRename);
    EXPECT_EQ(ReadHost(Host(L"\\Flash Disk\\h.bin")), "old");
    EXPECT_TRUE(ReadHost(Host(L"\\Flash Disk\\h.bin.partial")) == data);
    ASSERT_EQ(ftp->Get(L"f.bin", L"\\Flash Disk\\h.bin", true), TFTP::Success);
    EXPECT_TRUE(ReadHost(Host(L"\\Flash Disk\\h.bin")) == data);
    // A missing remote file.
    EXPECT_EQ(ftp->Get(L"missing.bin", L"\\Flash Disk\\m.bin", false), TFTP::FileDoesNotExist);
    EXPECT_EQ(ftp->Put(L"\\Flash Disk\\missing.bin", L"m.bin", false), TFTP::CouldNotOpenSource);
}

TEST_F(FtpServer, CommandsListingsAndTheHandleFunctions) {
    // Sixty long names make the name listing longer than 1024 characters; each name must still be
    // found in it.
    for (int i = 0; i < 60; ++i) WriteHost(Remote("a-rather-long-file-name-for-the-listing-" + std::to_string(i)), "x");
    CString listing;
    ASSERT_TRUE(ftp->NLST(L"", listing));
    EXPECT_GT(listing.GetLength(), 1024);
    for (int i = 0; i < 60; ++i) EXPECT_GE(listing.Find(CString(("a-rather-long-file-name-for-the-listing-" + std::to_string(i)).c_str())), 0);
    EXPECT_TRUE(ftp->MKD(L"sub"));
    EXPECT_TRUE(ftp->CWD(L"sub"));
    CString pwd;
    EXPECT_TRUE(ftp->PWD(pwd));
    EXPECT_GE(pwd.Find(L"/sub"), 0);
    EXPECT_TRUE(ftp->CDUP());
    EXPECT_EQ(ftp->Store(TData("stored"), L"s.txt"), TFTP::Success);
    EXPECT_EQ(ftp->Append(TData(" and more"), L"s.txt"), TFTP::Success);
    EXPECT_EQ(ReadHost(Remote("s.txt")), "stored and more");
    DWORD size = 0;
    EXPECT_TRUE(ftp->SIZE(L"s.txt", size));
    // 15 is "stored" (6) plus " and more" (9).
    EXPECT_EQ(size, 15u);
    EXPECT_TRUE(ftp->REN(L"s.txt", L"t.txt"));
    EXPECT_TRUE(ftp->DELE(L"t.txt"));
    // The file is already gone, so the second delete fails.
    EXPECT_FALSE(ftp->DELE(L"t.txt"));
    // A name that would carry a second command is refused before anything is sent.
    WriteHost(Remote("keep.txt"), "keep");
    // A name holding CR LF, LF or a NUL is refused; keep.txt still holding "keep" shows no
    // injected DELE reached the server.
    EXPECT_FALSE(ftp->DELE(L"nothing\r\nDELE keep.txt"));
    EXPECT_FALSE(ftp->CWD(CString(L"a\nb")));
    // The explicit length 3 keeps the embedded NUL in the string.
    EXPECT_FALSE(ftp->MKD(CString(L"a\0b", 3)));
    EXPECT_EQ(ReadHost(Remote("keep.txt")), "keep");
    EXPECT_TRUE(ftp->CWD(L"/"));

    // Ftp_Open gives a handle that is not yet connected, so the calls before Ftp_Connect report
    // NotConnected, an empty PWD and a size of 0.
    HFTP h = Ftp_Open(L"127.0.0.1", port, L"station", L"secret");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Ftp_Put(h, L"\\Flash Disk\\x", L"x", 0), TFTP::NotConnected);
    EXPECT_STREQ(Ftp_PWD(h), L"");
    EXPECT_EQ(Ftp_SIZE(h, L"keep.txt"), 0u);
    EXPECT_EQ(Ftp_Connect(h), TFTP::Success);
    EXPECT_EQ(Ftp_Store(h, L"text", L"u.txt"), TFTP::Success);
    EXPECT_EQ(Ftp_SIZE(h, L"keep.txt"), 4u);  // the server sizes files in binary mode only
    EXPECT_EQ(ReadHost(Remote("u.txt")), "text");
    EXPECT_NE(CString(Ftp_NLST(h, L"")).Find(L"u.txt"), -1);
    EXPECT_NE(CString(Ftp_SYST(h)).Find(L"215"), -1);
    EXPECT_TRUE(Ftp_QUIT(h));
    EXPECT_EQ(Ftp_Close(h), 1);
    // A null handle gives InvalidHandle, a close result of 0 and an empty PWD rather than a crash.
    EXPECT_EQ(Ftp_Put(nullptr, L"a", L"b", 0), TFTP::InvalidHandle);
    EXPECT_EQ(Ftp_Connect(nullptr), TFTP::InvalidHandle);
    EXPECT_EQ(Ftp_Close(nullptr), 0);
    EXPECT_STREQ(Ftp_PWD(nullptr), L"");
    EXPECT_STREQ(Ftp_GetErrorStr(7), L"Could not connect to data channel");
    // An error code with no text gives an empty string.
    EXPECT_STREQ(Ftp_GetErrorStr(18), L"");

    TFTP wrong(L"127.0.0.1", port, L"station", L"wrong");
    // A refused password leaves the client unconnected.
    EXPECT_EQ(wrong.Connect(), TFTP::CouldNotLogin);
    EXPECT_FALSE(wrong.IsConnected());
}

// ---- a scripted server ----

int Listen(const char* address, int port = 0) {
    // Port 0 lets the kernel pick a free port, which PortOf reads back; bind or listen failing
    // closes the socket and returns -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// True only when the socket becomes readable within ms; false on a timeout or a poll error.
bool Pending(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// MSG_NOSIGNAL stops a write to a closed peer from raising SIGPIPE; an empty string sends nothing.
void SendAll(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Answers each command line with what the script says; records the lines.
class ScriptedServer {
public:
    using Script = std::function<std::string(const std::string& line, int client)>;
    // The serving thread starts here and serves one connection only.
    explicit ScriptedServer(Script script) : m_Script(std::move(script)) {
        m_Listen = Listen("127.0.0.1");
        m_Thread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        ::shutdown(m_Listen, SHUT_RDWR);
        // The listening socket is shut down before the join so the serving thread is not left
        // waiting on it.
        if (m_Thread.joinable()) m_Thread.join();
        ::close(m_Listen);
    }
    int Port() const { return PortOf(m_Listen); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Lines;
    }

private:
    // Waits up to 20 s for one client, greets it with 220, then reads a byte at a time, dropping
    // CR; at each LF the line is recorded and the script's answer sent. It ends when the client
    // closes or stays silent for 20 s.
    void Serve() {
        if (!Pending(m_Listen, 20000)) return;
        const int c = ::accept(m_Listen, nullptr, nullptr);
        if (c < 0) return;
        SendAll(c, "220 scripted\r\n");
        std::string line;
        char ch = 0;
        while (Pending(c, 20000) && ::recv(c, &ch, 1, 0) == 1) {
            if (ch != '\n') {
                if (ch != '\r') line += ch;
                continue;
            }
            {
                // Recorded before the answer goes out, so a test that has seen the answer also
                // finds the line in Lines.
                std::lock_guard<std::mutex> g(m_Lock);
                m_Lines.push_back(line);
            }
            SendAll(c, m_Script(line, c));
            line.clear();
        }
        ::close(c);
    }
    Script m_Script;
    int m_Listen = -1;
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

// Answers the login commands by prefix (rfind at 0) and returns an empty string for anything else,
// so each script falls through to its own cases.
std::string Login(const std::string& line) {
    if (line.rfind("USER", 0) == 0) return "331 password\r\n";
    if (line.rfind("PASS", 0) == 0) return "230 in\r\n";
    if (line.rfind("TYPE", 0) == 0) return "200 type\r\n";
    return "";
}

TEST(FtpReplies, PasvParse) {
    struct Case {
        const wchar_t* reply;
        bool ok;
        const wchar_t* host;
        int port;
    } cases[] = {
        {L"227 Entering Passive Mode (10,1,2,3,8,2)", true, L"10.1.2.3", 2050},
        {L"227 Entering Passive Mode (127,0,0,1,0,21).", true, L"127.0.0.1", 21},
        {L"227 Entering Passive Mode: (10,1,2,3,8,2)", false, L"", 0},
        {L"227 =(10,1,2,3,8,2)", false, L"", 0},
        {L"227 Entering Passive Mode (10,1,2,3,8)", false, L"", 0},
        {L"", false, L"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.reply).ToAnsi());
        CString host;
        int port = 0;
        EXPECT_EQ(TFTP::ParsePasv(c.reply, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, CString(c.host));
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(FtpReplies, MultiLineRepliesAndNoSizeWithoutADataConnection) {
    ScriptedServer server([](const std::string& line, int) -> std::string {
        if (!Login(line).empty()) return Login(line);
        if (line == "STAT") return "211-Status\r\n inner line\r\n211 End\r\n";
        if (line.rfind("SIZE", 0) == 0) return "550 no size\r\n";
        if (line == "PASV") return "227 Entering Passive Mode: (127,0,0,1,8,2)\r\n";
        return "500 ?\r\n";
    });
    TFTP ftp(L"127.0.0.1", server.Port(), L"u", L"p");
    ASSERT_EQ(ftp.Connect(), TFTP::Success);
    CString reply;
    EXPECT_TRUE(ftp.STAT(L"", reply));
    // The reply kept is every line before the closing "211 End" line.
    EXPECT_EQ(reply, CString(L"211-Status\r\n inner line\r\n"));
    // SIZE answering 550 is taken as a missing file before any data connection; the loop below
    // checks that PASV was never sent.
    EXPECT_EQ(ftp.Get(L"nothing", L"\\Flash Disk\\n", false), TFTP::FileDoesNotExist);
    for (const auto& l : server.Lines()) EXPECT_NE(l, "PASV");
    // A PASV reply of another form gives no data channel.
    EXPECT_EQ(ftp.Store(TData("x"), L"x"), TFTP::CouldNotEstablishData);
    CString listing;
    EXPECT_FALSE(ftp.LIST(L"", listing));
}

// A server that names another host in its PASV reply: the data still goes to the server's own
// address, and nothing reaches the host it named.
TEST(FtpReplies, PasvNamingAnotherHostIsNotFollowed) {
    int named = -1, own = -1, port = 0;
    for (int attempt = 0; attempt < 20 && own < 0; ++attempt) {
        if (named >= 0) ::close(named);
        named = Listen("127.0.0.2");
        ASSERT_GE(named, 0);
        port = PortOf(named);
        own = Listen("127.0.0.1", port);
    }
    ASSERT_GE(own, 0);
    ScriptedServer server([&](const std::string& line, int) -> std::string {
        if (!Login(line).empty()) return Login(line);
        if (line == "PASV")
            return "227 Entering Passive Mode (127,0,0,2," + std::to_string(port / 256) + "," +
                   std::to_string(port % 256) + ")\r\n";
        if (line.rfind("LIST", 0) == 0) {
            // The data is sent and its connection closed before 150 and 226 are answered together
            // in one write.
            if (!Pending(own, 10000)) return "425 nobody came\r\n";
            const int d = ::accept(own, nullptr, nullptr);
            SendAll(d, "listing from the right host");
            ::close(d);
            return "150 here\r\n226 done\r\n";
        }
        return "500 ?\r\n";
    });
    TFTP ftp(L"127.0.0.1", server.Port(), L"u", L"p");
    ASSERT_EQ(ftp.Connect(), TFTP::Success);
    CString listing;
    EXPECT_TRUE(ftp.LIST(L"", listing));
    EXPECT_EQ(listing, CString(L"listing from the right host"));
    EXPECT_FALSE(Pending(named, 0));
    ::close(named);
    ::close(own);
}

TEST(FtpReplies, NotConnected) {
    // Port 1 on loopback is expected to have nothing listening, so Connect fails and every later
    // call reports not connected.
    TFTP ftp(L"127.0.0.1", 1, L"u", L"p");
    EXPECT_EQ(ftp.Connect(), TFTP::CouldNotConnect);
    EXPECT_FALSE(ftp.IsConnected());
    EXPECT_EQ(ftp.Put(L"\\a", L"a", false), TFTP::NotConnected);
    EXPECT_EQ(ftp.Get(L"a", L"\\a", false), TFTP::NotConnected);
    EXPECT_FALSE(ftp.CWD(L"x"));
}

}  // namespace
