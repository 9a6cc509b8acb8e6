// The slave's servers: the serial server and its servlet on a simulated line under the virtual
// clock (addresses, broadcasts, counters, the protocol switch, the stop), and the TCP server over
// loopback sockets (names, the MBAP header, connections sharing the counters).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "mb_helpers.h"
#include "mb_tagsource.h"
#include "modbus/mbserver.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

namespace {

using namespace mbtest;

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

std::string Ascii(const std::string& rtuWithoutCrc) {
    TMBSerialADU adu;
    adu.AddData(rtuWithoutCrc.data(), static_cast<int>(rtuWithoutCrc.size()));
    adu.AddCRC();
    adu.ConvertToASCII();
    return std::string(reinterpret_cast<const char*>(adu.Bytes()), static_cast<size_t>(adu.GetLength()));
}

TEST(MBSerialServer, DefaultServerOnPort2) {
    TMBSerialServer server;
    EXPECT_EQ(server.GetName(), L"COM2:");
    EXPECT_EQ(server.GetDescrip(), L"COM2: 19200, None, RTU");
    EXPECT_EQ(server.GetSetupTag(), L"SerialServer2");
    EXPECT_EQ(server.GetType(), L"Serial");
    EXPECT_EQ(server.GetShortStatus(), L"Stopped");
    EXPECT_EQ(server.GetLongStatus(), L"COM2:: Stopped");
}

class MBSerialSlave : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        reg = std::make_unique<Tagged>(1, mbHoldingRegister, mbUShort, mbLowReg, 0, 65535);
        reg->source.Set(1001);
    }
    void TearDown() override {
        OnThread([&] { return server.Stop(); });
        LineTest::TearDown();
    }
    // The next frame the station sends after the bytes.
    std::string Ask(const std::string& bytes) {
        const size_t before = device.Requests().size();
        device.SendAfter(0, bytes);
        testsupport::RunUntil([&] { return device.Requests().size() > before; }, 10000, 1);
        return device.Requests().back();
    }
    // Sends bytes that get no answer; returns once the server has counted them.
    void SendUnanswered(const std::string& bytes) {
        const int before = server.BusMsgCount.load();
        device.SendAfter(0, bytes);
        testsupport::RunUntil([&] { return server.BusMsgCount.load() > before; }, 10000, 1);
        VirtualClock::RunFor(50);
    }

    ReportLines lines{REPORT_DEBUG | REPORT_STATUS | REPORT_WARNING};
    TMBSerialServer server{2};
    std::unique_ptr<Tagged> reg;
};

TEST_F(MBSerialSlave, AnswersItsAddressDropsOthersAndExecutesBroadcastsUnanswered) {
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.GetShortStatus(), L"Started");
    EXPECT_EQ(server.GetParser().GetLogStatePath(), L"\\Flash Disk\\MBPentarCOM2:.dat");
    EXPECT_EQ(Ask(WithCrc(Bytes({1, 3, 0, 0, 0, 1}))), WithCrc(Bytes({1, 3, 2, 0x03, 0xE9})));
    EXPECT_EQ(server.BusMsgCount.load(), 1);
    EXPECT_EQ(server.SlaveMsgCount.load(), 1);
    EXPECT_EQ(server.BusCommErrorCount.load(), 0);

    // Another address: counted and dropped.
    SendUnanswered(WithCrc(Bytes({5, 3, 0, 0, 0, 1})));
    EXPECT_EQ(server.BusCommErrorCount.load(), 1);
    EXPECT_EQ(server.SlaveMsgCount.load(), 1);

    // A broadcast is executed and not answered; its exception counts although it is not sent.
    SendUnanswered(WithCrc(Bytes({0, 6, 0, 0, 0, 7})));
    EXPECT_EQ(reg->source.Value(), 7.0);
    SendUnanswered(WithCrc(Bytes({0, 3, 0, 0, 0, 0})));
    EXPECT_EQ(server.BroadcastMsgCount.load(), 2);
    EXPECT_EQ(server.SlaveMsgCount.load(), 3);
    EXPECT_EQ(server.SlaveExceptionCount.load(), 1);
    EXPECT_EQ(device.Requests().size(), 1u);

    // An exception to the slave's own address is sent and counted.
    EXPECT_EQ(Ask(WithCrc(Bytes({1, 7}))), WithCrc(Bytes({1, 0x87, 1})));
    EXPECT_EQ(server.SlaveExceptionCount.load(), 2);
    EXPECT_EQ(server.BusCommErrorCount.load(), 1);
    EXPECT_TRUE(lines.Has(L"COM2:: wrote: 0x01 0x87 0x01 0x82 0x30 "));
}

TEST_F(MBSerialSlave, RegisterNineOneThousandNineSwitchesTheProtocolAfterTheEcho) {
    TProperty saved;
    saved.Init(L"RTU", L"Protocol");
    server.MirrorProtocolTo(&saved);
    ASSERT_TRUE(server.Start());
    // The echo goes out in RTU; then the slave speaks ASCII.
    const std::string write = Bytes({1, 6, 0x03, 0xF0, 0, 1});
    EXPECT_EQ(Ask(WithCrc(write)), WithCrc(write));
    testsupport::RunUntil([&] { return server.m_Protocol.AsCString() == L"ASCII"; }, 1000, 1);
    EXPECT_EQ(saved.AsCString(), L"ASCII");
    EXPECT_TRUE(lines.Has(L"COM2:: changed protocol to ASCII"));
    EXPECT_EQ(device.Settings().dataBits, 7);
    EXPECT_EQ(Ask(Ascii(Bytes({1, 3, 0, 0, 0, 1}))), Ascii(Bytes({1, 3, 2, 0x03, 0xE9})));
    // A word other than the two protocols is refused and changes nothing.
    EXPECT_EQ(Ask(Ascii(Bytes({1, 6, 0x03, 0xF0, 0, 2}))), Ascii(Bytes({1, 0x86, 3})));
    EXPECT_EQ(server.m_Protocol.AsCString(), L"ASCII");
    // And back.
    EXPECT_EQ(Ask(Ascii(Bytes({1, 6, 0x03, 0xF0, 0, 0}))), Ascii(Bytes({1, 6, 0x03, 0xF0, 0, 0})));
    testsupport::RunUntil([&] { return server.m_Protocol.AsCString() == L"RTU"; }, 1000, 1);
    EXPECT_EQ(Ask(WithCrc(Bytes({1, 3, 0, 0, 0, 1}))), WithCrc(Bytes({1, 3, 2, 0x03, 0xE9})));
}

// The stop runs on a thread of its own while virtual time stands still; when it has not ended
// after a generous real time, 100 virtual ms are let pass. It must have ended by then.
bool StopsWithin100Ms(TMBServer& server) {
    HANDLE h = testsupport::Spawn([&] { server.Stop(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!testsupport::Ended(h) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (!testsupport::Ended(h)) VirtualClock::RunFor(100);
    const bool ended = testsupport::Ended(h);
    if (!ended) testsupport::RunUntil([&] { return testsupport::Ended(h); });
    CloseHandle(h);
    return ended;
}

TEST_F(MBSerialSlave, AStoppedServletEndsWithinAHundredMilliseconds) {
    for (int round = 0; round < 5; ++round) {
        lines.Clear();
        ASSERT_TRUE(server.Start());
        testsupport::RunUntil([&] { return lines.Has(L"COM2:: Waiting for an event."); }, 1000, 1);
        EXPECT_TRUE(StopsWithin100Ms(server));
        EXPECT_EQ(server.GetShortStatus(), L"Stopped");
        EXPECT_TRUE(lines.Has(L"COM2: modbus servlet stopping."));
    }
    // The stop right after the start, before the servlet waits.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(server.Start());
        EXPECT_TRUE(StopsWithin100Ms(server));
    }
}

TEST_F(MBSerialSlave, StoppingAStoppedServerTouchesNothing) {
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(device.Opens(), 0);
    EXPECT_FALSE(lines.Has(L"COM2:: Failed stopping modbus servlet."));
    EXPECT_EQ(server.GetShortStatus(), L"Stopped");
}

TEST_F(MBSerialSlave, APortThatDoesNotOpenEndsTheStart) {
    server.m_Port = 9;  // not mapped
    ReportLines errors(REPORT_ERROR);
    EXPECT_FALSE(server.Start());
    EXPECT_TRUE(errors.Has(L"MODBUS COM9:: failed opening port."));
    EXPECT_EQ(server.GetShortStatus(), L"Stopped");
}

// ---- TCP ----

// A loopback client on host sockets; reads wait at most five seconds.
class Client {
public:
    explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(fd_); }
    void Send(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
    // n bytes, or fewer when the connection ends.
    std::string Read(size_t n) {
        std::string got;
        while (got.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            char b[300];
            const ssize_t r = read(fd_, b, std::min(sizeof b, n - got.size()));
            if (r <= 0) break;
            got.append(b, static_cast<size_t>(r));
        }
        return got;
    }
    // The peer closed the connection.
    bool Closed() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        char b;
        return read(fd_, &b, 1) <= 0;
    }
    bool connected = false;

private:
    int fd_;
};

std::string Mbap(int trans, int protocol, int unit, const std::string& pdu, int length = -1) {
    if (length < 0) length = static_cast<int>(pdu.size()) + 1;
    return Bytes({trans >> 8, trans & 0xFF, protocol >> 8, protocol & 0xFF, length >> 8, length & 0xFF, unit}) + pdu;
}

TEST(MBTcpServer, DisabledServerListensOnNothing) {
    TMBTcpServer server;
    EXPECT_EQ(server.GetName(), L"IPPort:0");
    EXPECT_EQ(server.GetSetupTag(), L"TcpServer");
    EXPECT_EQ(server.GetType(), L"Tcp");
    EXPECT_TRUE(server.Start());
    EXPECT_TRUE(server.IsDone());
    EXPECT_EQ(server.GetShortStatus(), L"Disabled");
    EXPECT_EQ(server.TMBServer::GetShortStatus(), L"Stopped");
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(TMBTcpServer::m_iActiveCount, 2);  // with the manager's
}

class MBTcpSlave : public ::testing::Test {
protected:
    void SetUp() override {
        reg = std::make_unique<Tagged>(1, mbHoldingRegister, mbUShort, mbLowReg, 0, 65535);
        reg->source.Set(1001);
        server.m_Enable = true;
        server.m_EnableLAN = false;
        server.m_Port = 0;  // a free port
        ASSERT_TRUE(server.Start());
        port = server.GetPort();
        ASSERT_GT(port, 0);
    }
    void TearDown() override { server.Stop(); }
    ReportLines lines;
    TMBTcpServer server;
    std::unique_ptr<Tagged> reg;
    int port = 0;
};

// A body that stops coming: the connection waits a second for its next piece, then closes.
TEST(MBTcpServer, ABodyThatStopsComingClosesTheConnectionAfterASecond) {
    ASSERT_TRUE(VirtualClock::Select());
    ReportLines lines;
    Tagged reg(1, mbHoldingRegister, mbUShort, mbLowReg, 0, 65535);
    TMBTcpServer server;
    server.m_Enable = true;
    server.m_EnableLAN = false;
    server.m_Port = 0;
    ASSERT_TRUE(server.Start());
    Client c(server.GetPort());
    ASSERT_TRUE(c.connected);
    c.Send(Mbap(1, 0, 1, Bytes({3, 0, 0, 0, 1})).substr(0, 9));  // the header and two bytes
    ASSERT_TRUE(VirtualClock::RunFor(900));
    EXPECT_FALSE(lines.Contains(L"read body failed"));
    c.Send(Bytes({0}));  // a piece: the next one may take a second again
    ASSERT_TRUE(VirtualClock::RunFor(900));
    EXPECT_FALSE(lines.Contains(L"read body failed"));
    ASSERT_TRUE(VirtualClock::RunFor(200));
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(lines.Contains(L"read body failed"));
    EXPECT_EQ(server.BusMsgCount.load(), 0);
    server.Stop();
}

TEST_F(MBTcpSlave, AnswersEveryUnitAndClosesOnABadHeader) {
    EXPECT_EQ(server.GetName(), L"IPPort:" + std::to_wstring(port));
    EXPECT_EQ(server.GetShortStatus(), L"Started");
    Client c(port);
    ASSERT_TRUE(c.connected);
    const std::string read = Bytes({3, 0, 0, 0, 1});
    c.Send(Mbap(0x1234, 0, 17, read));
    EXPECT_EQ(c.Read(11), Mbap(0x1234, 0, 17, Bytes({3, 2, 0x03, 0xE9})));
    // Unit 0 is answered too, and counted as a broadcast.
    c.Send(Mbap(7, 0, 0, read));
    EXPECT_EQ(c.Read(11), Mbap(7, 0, 0, Bytes({3, 2, 0x03, 0xE9})));
    EXPECT_EQ(server.BroadcastMsgCount.load(), 1);
    EXPECT_EQ(server.BusMsgCount.load(), 2);
    EXPECT_TRUE(lines.Has(L"IPPort:" + std::to_wstring(port) + L"-0: exiting Send()."));

    struct Bad {
        std::string header;
        const wchar_t* line;
    } bad[] = {
        {Mbap(1, 1, 1, read), L"in MBAP protocol non-zero"},
        {Mbap(1, 0, 1, "", 0), L"read body failed"},
        {Mbap(1, 0, 1, "", 1), L"read body failed"},
        {Mbap(1, 0, 1, read, 255), L"read body failed"},
        {Mbap(1, 0, 1, read, 0xFFFF), L"read body failed"},
    };
    for (const Bad& b : bad) {
        lines.Clear();
        Client d(port);
        ASSERT_TRUE(d.connected);
        d.Send(b.header);
        EXPECT_TRUE(d.Closed());
        const std::wstring prefix = L"IPPort:" + std::to_wstring(port) + L"-";
        bool found = false;
        for (const auto& l : lines.Texts()) found |= l.rfind(prefix, 0) == 0 && l.find(b.line) != std::wstring::npos;
        EXPECT_TRUE(found) << static_cast<int>(b.header[5]);
    }
    // The first connection still serves.
    c.Send(Mbap(8, 0, 1, read));
    EXPECT_EQ(c.Read(11), Mbap(8, 0, 1, Bytes({3, 2, 0x03, 0xE9})));
}

// The slave takes what has come whole: requests that come together are each answered, and a
// request that comes in pieces is answered once it is whole.
TEST_F(MBTcpSlave, RequestsThatComeTogetherOrInPiecesAreEachAnswered) {
    Client c(port);
    ASSERT_TRUE(c.connected);
    const std::string read = Bytes({3, 0, 0, 0, 1});
    const std::string reply = Bytes({3, 2, 0x03, 0xE9});
    c.Send(Mbap(1, 0, 1, read) + Mbap(2, 0, 1, read) + Mbap(3, 0, 1, read));
    EXPECT_EQ(c.Read(33), Mbap(1, 0, 1, reply) + Mbap(2, 0, 1, reply) + Mbap(3, 0, 1, reply));
    for (char b : Mbap(4, 0, 1, read)) c.Send(std::string(1, b));
    EXPECT_EQ(c.Read(11), Mbap(4, 0, 1, reply));
    // A request and the header's first half of the next; then the rest of it.
    const std::string next = Mbap(6, 0, 1, read);
    c.Send(Mbap(5, 0, 1, read) + next.substr(0, 4));
    EXPECT_EQ(c.Read(11), Mbap(5, 0, 1, reply));
    c.Send(next.substr(4));
    EXPECT_EQ(c.Read(11), Mbap(6, 0, 1, reply));
    EXPECT_EQ(server.BusMsgCount.load(), 6);
}

TEST_F(MBTcpSlave, ConnectionsShareTheCountersThatDiagnosticsClear) {
    Client a(port), b(port);
    ASSERT_TRUE(a.connected && b.connected);
    const std::string read = Bytes({3, 0, 0, 0, 1});
    a.Send(Mbap(1, 0, 1, read));
    EXPECT_EQ(a.Read(11).size(), 11u);
    b.Send(Mbap(1, 0, 1, Bytes({3, 0, 9, 0, 1})));
    EXPECT_EQ(b.Read(9), Mbap(1, 0, 1, Bytes({0x83, 2})));
    EXPECT_EQ(server.BusMsgCount.load(), 2);
    EXPECT_EQ(server.SlaveExceptionCount.load(), 1);
    const std::string clear = Bytes({8, 0, 10, 0, 0});
    a.Send(Mbap(2, 0, 1, clear));
    EXPECT_EQ(a.Read(12), Mbap(2, 0, 1, clear));
    b.Send(Mbap(2, 0, 1, Bytes({8, 0, 11, 0, 0})));
    EXPECT_EQ(b.Read(12), Mbap(2, 0, 1, Bytes({8, 0, 11, 0, 1})));
    EXPECT_EQ(server.SlaveExceptionCount.load(), 0);
}

TEST_F(MBTcpSlave, StopEndsTheConnectionsAndARestartServesAgain) {
    Client a(port);
    ASSERT_TRUE(a.connected);
    a.Send(Mbap(1, 0, 1, Bytes({3, 0, 0, 0, 1})));
    EXPECT_EQ(a.Read(11).size(), 11u);
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(a.Closed());
    EXPECT_EQ(server.GetShortStatus(), L"Stopped");
    ASSERT_TRUE(server.Start());
    Client b(server.GetPort());
    ASSERT_TRUE(b.connected);
    b.Send(Mbap(1, 0, 1, Bytes({3, 0, 0, 0, 1})));
    EXPECT_EQ(b.Read(11).size(), 11u);
}

}  // namespace
