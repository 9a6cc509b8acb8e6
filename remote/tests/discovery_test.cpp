// Discovery: the request check, the answer, the rate of answers, and the server over UDP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/values/bxpdata.h"
#include "base/services/report.h"
#include "platform/board/boardconfig.h"
#include "platform/net/net.h"
#include "remote/discovery/discoveryserver.h"
#include "remote/startup/identity.h"
#include "testsupport/ports.h"

namespace {

// Builds a request as opcode byte, 16-bit length low byte first, then the reply port and the tag
// as 32-bit values low byte first: 11 bytes in all. keep cuts the result, so Request(9, 4, p, t,
// 7) gives the 3-byte header and the port but no tag.
std::string Request(int op, uint16_t length, uint32_t port, uint32_t tag, size_t keep = 11) {
    std::string b;
    b += static_cast<char>(op);
    b += static_cast<char>(length & 0xFF);
    b += static_cast<char>(length >> 8);
    for (uint32_t v : {port, tag})
        for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    return b.substr(0, keep);
}

// Copies the bytes into a TData and wraps it as a TBXPData, so the check sees them as a received
// message. The copy is skipped for an empty string, leaving a zero-length message.
bool Check(const std::string& bytes, DWORD& port) {
    TData data;
    data.SetLength(static_cast<int>(bytes.size()));
    if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
    TBXPData message;
    message.Set(data);
    return CheckDiscoveryRequest(message, port);
}

// Starting each row's port at 0 lets the rows that fail show that the check leaves the port at 0.
TEST(Discovery, TheRequestCheck) {
    // Each row pairs a datagram with the expected verdict and reply port. "length beyond the
    // datagram" keeps 10 bytes, so 7 follow the 3-byte header while the length claims 8. "short
    // data" keeps 7 bytes, so its length of 4 covers the port but not the tag. "longer data" shows
    // that a length above 8 is accepted when the datagram really holds it.
    const struct {
        const char* name;
        std::string bytes;
        bool ok;
        DWORD port;
    } rows[] = {
        {"a request", Request(9, 8, 6000, DISCOVERY_REQUEST_TAG), true, 6000},
        {"longer data", Request(9, 12, 6000, DISCOVERY_REQUEST_TAG) + "xyzw", true, 6000},
        {"another tag", Request(9, 8, 6000, 0x12345678), false, 0},
        {"another opcode", Request(10, 8, 6000, DISCOVERY_REQUEST_TAG), false, 0},
        {"short data", Request(9, 4, 6000, DISCOVERY_REQUEST_TAG, 7), false, 0},
        {"length beyond the datagram", Request(9, 8, 6000, DISCOVERY_REQUEST_TAG, 10), false, 0},
        {"reply port 0", Request(9, 8, 0, DISCOVERY_REQUEST_TAG), false, 0},
        {"reply port beyond 65535", Request(9, 8, 65536, DISCOVERY_REQUEST_TAG), false, 0},
        {"empty", "", false, 0},
        {"header only", Request(9, 0, 0, 0, 3), false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        DWORD port = 0;
        EXPECT_EQ(r.ok, Check(r.bytes, port));
        EXPECT_EQ(r.port, port);
    }
}

// Admit takes an address and a tick count; the numbers below show a hold of 1000 ticks.
TEST(Discovery, OneAnswerPerAddressASecondAndTwentyInAll) {
    TDiscoveryRateLimit limit;
    // The answer to address 1 at tick 1000 holds that address off through 1999 and frees it at
    // 2000, exactly 1000 ticks later; address 2 is held apart from address 1.
    EXPECT_TRUE(limit.Admit(1, 1000));
    EXPECT_FALSE(limit.Admit(1, 1001));
    EXPECT_FALSE(limit.Admit(1, 1999));
    EXPECT_TRUE(limit.Admit(2, 1999));
    EXPECT_TRUE(limit.Admit(1, 2000));
    // Twenty addresses in one second, the twenty-first waits for the window.
    TDiscoveryRateLimit all;
    // Twenty new addresses at ticks 5000 to 5019 fill the shared quota, so further addresses are
    // refused until tick 6000, 1000 ticks after the first of them.
    for (uint32_t a = 0; a < 20; ++a) EXPECT_TRUE(all.Admit(100 + a, 5000 + a));
    EXPECT_FALSE(all.Admit(200, 5500));
    EXPECT_FALSE(all.Admit(201, 5999));
    EXPECT_TRUE(all.Admit(202, 6000));
    // Tick counts that wrap.
    TDiscoveryRateLimit wrap;
    // By unsigned subtraction, 0x00000010 is only 0x110 (272) ticks after 0xFFFFFF00, so the
    // request is refused; 0x00000400 is 0x500 (1280) ticks after it, so it is admitted.
    EXPECT_TRUE(wrap.Admit(7, 0xFFFFFF00u));
    EXPECT_FALSE(wrap.Admit(7, 0x00000010u));
    EXPECT_TRUE(wrap.Admit(7, 0x00000400u));
    // Many addresses: the table forgets those a second old.
    TDiscoveryRateLimit many;
    // 5000 addresses 100 ticks apart span ticks 0 to 499900; address 1, last admitted at tick 100,
    // must still be admitted at 500000 however the table bounds its size.
    for (uint32_t a = 0; a < 5000; ++a) many.Admit(a, a * 100);
    EXPECT_TRUE(many.Admit(1, 500000));
}

// A host UDP socket for the PC's side.
struct PcSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;
    // Binding to loopback with port 0 lets the system choose a free port, which getsockname reads
    // back into port.
    PcSocket() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~PcSocket() { ::close(fd); }
    // Sends to the given port on loopback, where the station's server listens in these tests.
    void SendTo(int to, const std::string& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(to));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next datagram within ms, or "" when none came.
    std::string Receive(int ms) const {
        pollfd p{fd, POLLIN, 0};
        // With ms at 0 this only looks at what has already arrived; a timeout or an error both
        // give the empty string.
        if (::poll(&p, 1, ms) != 1) return {};
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A failed read or a zero-length datagram also comes back as "", the same as no datagram
        // at all.
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

// Skips the 3-byte header (opcode and 16-bit length) and splits the rest at NULs; a trailing piece
// with no NUL is dropped, so "\x0a\x04\x00a\0b\0" gives {"a", "b"}.
std::vector<std::string> Texts(const std::string& answer) {
    std::vector<std::string> out;
    size_t at = 3;
    while (at < answer.size()) {
        const size_t end = answer.find('\0', at);
        if (end == std::string::npos) break;
        out.push_back(answer.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

TEST(Discovery, TheServerAnswersAtTheReplyPort) {
    // The offset has to be chosen before the server starts, since station below adds it to
    // REMOTE_PORT.
    ASSERT_GT(testsupport::ChoosePortOffset(REMOTE_PORT), 0);
    BoardConfig::Set(L"Network", L"Address", L"192.0.2.7");
    BoardConfig::Set(L"Board", L"Serial", L"ZS123456");
    // The board settings are written before the identity is reset and the product detected, so the
    // answer carries the new address and serial.
    ResetIdentity();
    DetectProduct();
    g_stationName = L"Weir 3";
    TDiscoveryServer server;
    ASSERT_EQ(0, server.StartServer(REMOTE_PORT));
    const int station = REMOTE_PORT + StationPortOffset();
    // pc sends the requests, and answers is the port named inside them, where the server must
    // reply.
    PcSocket pc, answers;
    pc.SendTo(station, Request(9, 8, static_cast<uint32_t>(answers.port), DISCOVERY_REQUEST_TAG));
    const std::string answer = answers.Receive(20000);
    ASSERT_FALSE(answer.empty());
    // The answer's opcode is 10, and its length field counts the bytes after the 3-byte header.
    EXPECT_EQ(10, answer[0]);
    EXPECT_EQ(answer.size() - 3, static_cast<size_t>(static_cast<unsigned char>(answer[1]) | (static_cast<unsigned char>(answer[2]) << 8)));
    // The texts come in order: version, product, station name, address, serial.
    EXPECT_EQ((std::vector<std::string>{g_remoteVersion.ToAnsi(), "Zavo", "Weir 3", "192.0.2.7", "ZS123456"}), Texts(answer));
    // Nothing comes back to the request's own source port.
    EXPECT_EQ("", pc.Receive(0));
    // Requests that do not match get nothing; the next good one is answered (another source
    // port is the same address: it waits for its second).
    pc.SendTo(station, Request(9, 8, static_cast<uint32_t>(answers.port), 1));
    pc.SendTo(station, Request(7, 8, static_cast<uint32_t>(answers.port), DISCOVERY_REQUEST_TAG));
    pc.SendTo(station, Request(9, 4, static_cast<uint32_t>(answers.port), DISCOVERY_REQUEST_TAG, 7));
    pc.SendTo(station, "");
    // Waiting 1500 ms also lets the one-second hold from the first answer run out, so the good
    // request below is admitted.
    EXPECT_EQ("", answers.Receive(1500));
    pc.SendTo(station, Request(9, 8, static_cast<uint32_t>(answers.port), DISCOVERY_REQUEST_TAG));
    EXPECT_FALSE(answers.Receive(20000).empty());
    // The server counts an answer once its write has returned, which may be after it arrived.
    for (int i = 0; i < 500 && server.AnswerCount() < 2; ++i) ::usleep(10000);
    EXPECT_EQ(2u, server.AnswerCount());
    // A station without an address, and a board record that cannot be read.
    BoardConfig::Set(L"Network", L"Address", L"none");
    BoardConfig::Set(L"Board", L"RecordFails", L"1");
    // Each try waits 1100 ms, longer than the one-second hold, so a resent request is admitted.
    // The loop ends once a third answer is counted; that answer must carry "IP unknown" and an
    // empty serial.
    for (int tries = 0; tries < 30 && server.AnswerCount() < 3; ++tries) {
        pc.SendTo(station, Request(9, 8, static_cast<uint32_t>(answers.port), DISCOVERY_REQUEST_TAG));
        const std::string a = answers.Receive(1100);
        if (a.empty()) continue;
        const auto texts = Texts(a);
        ASSERT_EQ(5u, texts.size());
        EXPECT_EQ("IP unknown", texts[3]);
        EXPECT_EQ("", texts[4]);
    }
    EXPECT_EQ(3u, server.AnswerCount());
    server.StopServer();
}

}  // namespace
