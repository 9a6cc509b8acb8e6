// The telnet servers: a session per connection in the telnet slots, the raw port 24, the
// negotiating port 1023, the refusal when every slot is taken, and the internal logins that only
// the station itself may use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/net/remoteclients.h"
#include "base/services/loginpasswords.h"
#include "base/users/users.h"
#include "platform/files/fileapi.h"
#include "platform/net/net.h"
#include "remote/sessions/sessiontable.h"
#include "remote/sessions/telnetserver.h"
#include "remote/startup/identity.h"
#include "remote/tests/linktest.h"
#include "remote/tests/servicetest.h"
#include "testsupport/ports.h"
#include "testsupport/socat.h"
#include "testsupport/telnetsession.h"

namespace {

// A plain TCP client from a chosen loopback address.
class Client {
public:
    explicit Client(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_port = htons(static_cast<uint16_t>(port + StationPortOffset()));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { Close(); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool Connected() const { return connected_; }
    void Send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads until the text has come (or the peer closed, or 20 s of real time passed).
    std::string ReadUntil(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end && !closed_) Fill(200);
        return got_;
    }
    // Reads until the peer closes.
    std::string ReadToEnd() { return ReadUntil(std::string(1, '\0') + "never"); }
    bool ClosedByPeer() const { return closed_; }
    std::string Take() {
        std::string out;
        out.swap(got_);
        return out;
    }

private:
    void Fill(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return;
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            closed_ = true;
        else
            got_.append(buf, static_cast<size_t>(n));
    }
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string got_;
};

class TelnetServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        TRemoteSession::FailedLoginDelayMs = 0;
        ::DeleteFile(TUsers::FileName);
        for (int port : {23, 24, 1023}) {
            servers.push_back(std::make_unique<TTelnetServer>());
            ASSERT_EQ(0, servers.back()->StartServer(port));
        }
    }
    void TearDown() override {
        servers.clear();
        TRemoteSession::FailedLoginDelayMs = 1000;
    }
    // Waits (real time, generously) until the slot is taken or free.
    static bool SlotBecomes(int slot, bool taken) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (static_cast<bool>(g_Sessions.Get(slot)) != taken) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::yield();
        }
        return true;
    }
    std::vector<std::unique_ptr<TTelnetServer>> servers;
};

TEST_F(TelnetServer, RawPort24AndTheFirstSlot) {
    Client c(24);
    ASSERT_TRUE(c.Connected());
    // No users file: the connection starts logged in, at the prompt.
    const std::string hello = c.ReadUntil("\\Flash Disk>");
    EXPECT_NE(std::string::npos, hello.find("\\Flash Disk>"));
    EXPECT_EQ(std::string::npos, hello.find('\xFF'));  // no negotiation on the raw port
    ASSERT_TRUE(SlotBecomes(20, true));
    EXPECT_EQ(CString(L"NET20:115200"), g_Sessions.Get(20)->Description);
    EXPECT_EQ(CString(L"COM20:"), g_Sessions.Get(20)->PortName);
    // Its answers go out at once, not held back for the peer's acknowledgement of the last.
    int noDelay = 0, size = sizeof noDelay;
    ASSERT_EQ(0, winsock::getsockopt(g_Sessions.Get(20)->Socket->GetSocket(), WS_IPPROTO_TCP, WS_TCP_NODELAY,
                                     reinterpret_cast<char*>(&noDelay), &size));
    EXPECT_NE(0, noDelay);
    c.Take();
    c.Send("!login admin,x\r");
    EXPECT_NE(std::string::npos, c.ReadUntil("Login accepted.\r\n\x03").find("Login accepted.\r\n\x03"));
    c.Close();
    EXPECT_TRUE(SlotBecomes(20, false));
}

TEST_F(TelnetServer, Port1023AlwaysNegotiates) {
    Client c(1023);
    ASSERT_TRUE(c.Connected());
    const std::string first = c.ReadUntil("\xFF\xFB\x00");
    const std::string want("\xFF\xFD\x03\xFF\xFB\x01\xFF\xFD\x00\xFF\xFB\x00", 12);
    EXPECT_EQ(want, first.substr(0, 12));
}

TEST_F(TelnetServer, TheThirtyThirdConnectionIsRefused) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<Client>(i % 2 ? 23 : 24));
        ASSERT_TRUE(SlotBecomes(20 + i, true)) << i;
    }
    for (const bool current : {true, false}) {
        g_isCurrentFamily = current;
        Client refused(1023);
        EXPECT_EQ(current ? "Zavo: No telnet connections remaining.\r\n" : "Norvo2: No telnet connections remaining.\r\n",
                  refused.ReadToEnd());
        EXPECT_TRUE(refused.ClosedByPeer());
    }
    clients[5]->Close();
    ASSERT_TRUE(SlotBecomes(25, false));
    Client next(24);
    EXPECT_TRUE(SlotBecomes(25, true));
    EXPECT_NE(std::string::npos, next.ReadUntil("\\Flash Disk>").find("\\Flash Disk>"));
    for (auto& c : clients) c->Close();
    EXPECT_TRUE(SlotBecomes(20, false));
}

TEST_F(TelnetServer, InternalLoginsOnlyFromTheStationItself) {
    servicetest::WriteUsers({L"op|pw|0|5|0"});
    const std::string password = GetInternalLoginPassword(EInternalLogin::Cellular).ToAnsi();
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(from);
        Client c(24, from);
        ASSERT_TRUE(c.Connected());
        c.ReadUntil("Login user: ");
        c.Take();
        c.Send("!login GPRSSetup2," + password + "\r");
        const bool local = std::string(from) == "127.0.0.1";
        const std::string want = local ? "Login accepted.\r\n\x03" : "Login failed.\r\n\x03";
        EXPECT_NE(std::string::npos, c.ReadUntil(want).find(want));
        c.Close();
        ASSERT_TRUE(SlotBecomes(20, false));
    }
    ::DeleteFile(TUsers::FileName);
}

// The first whole frame in the bytes (DLE SOH to DLE ETX and the two CRC bytes), or empty.
std::string FirstFrame(const std::string& bytes) {
    const size_t start = bytes.find("\x10\x01");
    if (start == std::string::npos) return std::string();
    for (size_t i = start + 2; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != '\x10') continue;
        if (bytes[i + 1] == '\x10') {
            ++i;
        } else if (bytes[i + 1] == '\x03') {
            return i + 4 <= bytes.size() ? bytes.substr(start, i + 4 - start) : std::string();
        }
    }
    return std::string();
}

// socat as a raw client on 24: no telnet offer comes, and a frame with a byte 0xFF in its text
// goes to the station and back with that byte once each way (a Ping answers its text).
TEST_F(TelnetServer, SocatOnPort24SeesBytesUnchanged) {
    testsupport::SocatTcp socat;
    ASSERT_TRUE(socat.Start(24 + StationPortOffset()));
    const std::string hello = socat.ReadUntil("\\Flash Disk>");
    ASSERT_NE(std::string::npos, hello.find("\\Flash Disk>")) << hello;
    EXPECT_EQ(std::string::npos, hello.find('\xFF'));
    socat.Take();
    const std::string text("A\xFF" "B\0", 4);
    const std::string ping = std::string("\x4A\x08\x00\x01\x00\x00\x00", 7) + text;
    const std::string request = linktest::Frame(L"*", L"PC", 0x123456, linktest::Bytes(ping));
    ASSERT_NE(std::string::npos, request.find("A\xFF" "B"));
    ASSERT_TRUE(socat.Send(request));
    socat.ReadUntil("A\xFF" "B");
    const std::string frame = FirstFrame(socat.ReadUntil("\x10\x03"));
    ASSERT_FALSE(frame.empty()) << socat.Take();
    EXPECT_NE(std::string::npos, frame.find("A\xFF" "B\0")) << "the byte doubled or lost";
    const linktest::TDecoded reply = linktest::Decode(frame);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(0x123456u, reply.flagSeq);
    const TData data = reply.data.Get();
    const std::string fields(data(), static_cast<size_t>(data.GetLength()));
    ASSERT_GE(fields.size(), 3u + 4u + text.size());
    EXPECT_EQ('\x4A', fields[0]);
    EXPECT_EQ(text, fields.substr(7, text.size()));
    socat.CloseInput();
    EXPECT_TRUE(SlotBecomes(20, false));
}

// The cellular and Iridium devices' way into the command line: the base library's TelnetCommand
// logs in by a Login packet on 24 and runs a line, each time on a new connection (a login at the
// session's very start, which must be answered every time).
TEST_F(TelnetServer, TelnetCommandLogsInEveryTime) {
    servicetest::WriteUsers({L"op|pw|0|5|0"});
    const CString password = GetInternalLoginPassword(EInternalLogin::Cellular);
    for (int round = 0; round < 30; ++round) {
        CString out;
        ASSERT_EQ(TELNET_OK, TelnetCommand(L"nosuchword\r", L"GPRSSetup2", password, out, 1000, 10000, 100, true))
            << "round " << round;
        // The answer's first piece (the rest may come after the wait for further pieces).
        EXPECT_FALSE(out.IsEmpty()) << "round " << round;
        ASSERT_TRUE(SlotBecomes(20, false));
    }
    ::DeleteFile(TUsers::FileName);
}

}  // namespace

namespace {

// Debian's telnet client on 23 and on 1023: it negotiates, logs in and runs a line.
TEST_F(TelnetServer, RealTelnetClient) {
    servicetest::WriteUsers({L"admin|pw|1|0|0"});
    for (const int port : {23, 1023}) {
        SCOPED_TRACE(port);
        const testsupport::TelnetResult r =
            testsupport::TelnetLine(port + StationPortOffset(), "admin", "pw", "nosuchword");
        EXPECT_TRUE(r.ok) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Bad command or file name")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("\\Flash Disk>")) << r.output;
        ASSERT_TRUE(SlotBecomes(20, false));
    }
    ::DeleteFile(TUsers::FileName);
}

}  // namespace
