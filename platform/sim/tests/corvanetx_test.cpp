// The simulated satellite transmitter through a station port, on the virtual clock, in raw
// bytes: what it answers, what it keeps and what it sends in its windows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/files/handleio.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "simexchange.h"
#include "platform/sim/corvanetx.h"
#include "testsupport/threads.h"

namespace {

using sim::CorvaneFault;
using sim::CorvaneTransmitter;
using sim::kMs;

// Each int is cut to a char, so frames can be written as byte lists.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

// Request and Reply differ only in the first byte: 0xAA for frames from the station, 0x55 for the
// transmitter's answers.
std::string Request(uint8_t seq, uint16_t opcode, const std::string& data = {}) {
    return CorvaneTransmitter::Frame(0xAA, seq, opcode, data);
}

std::string Reply(uint8_t seq, uint16_t opcode, const std::string& data = {}) {
    return CorvaneTransmitter::Frame(0x55, seq, opcode, data);
}

// Each test gets a simulated transmitter on COM2: at 9600 baud, 8N1; a later test shows another
// speed garbles what it hears.
class CorvaneTxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:sat"));
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &tx));
        port = CreateFile(L"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
        DCB d{};
        GetCommState(port, &d);
        d.BaudRate = 9600;
        d.ByteSize = 8;
        d.Parity = NOPARITY;
        d.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(port, &d));
    }
    void TearDown() override {
        CloseHandle(port);
        sim::Detach(&tx);
    }

    std::string Exchange(const std::string& out, DWORD ms = 300) { return simtest::Exchange(port, out, ms); }

    CorvaneTransmitter tx;
    HANDLE port = INVALID_HANDLE_VALUE;
};

// These fixed values pin both Crc and Frame, so a change to either fails here first.
TEST(CorvaneTxCrc, KnownValues) {
    // The published check value of CRC-16/XMODEM, and the station's golden request.
    EXPECT_EQ(0x31C3, CorvaneTransmitter::Crc("123456789", 9));
    EXPECT_EQ(Bytes({0xAA, 0x01, 0x00, 0x23, 0x00, 0x00, 0x12, 0xED}), Request(1, 35));
    EXPECT_EQ(Bytes({0xAA, 0x00, 0x00, 0x01, 0x00, 0x00, 0x50, 0x1A}), Request(0, 1));
}

// The line status must be exactly CTS and DSR, with no other bit.
TEST_F(CorvaneTxTest, LinesProbeAndModel) {
    DWORD s = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &s));
    EXPECT_EQ(unsigned(MS_CTS_ON | MS_DSR_ON), s);
    const std::string probe = Bytes({0xAA, 0x00, 0x00, 0x01, 0x00, 0x00, 0x50, 0x1A});
    const std::string answer = Exchange(probe);
    ASSERT_GE(answer.size(), 8u);
    EXPECT_EQ(Bytes({0x55, 0x00, 0x00, 0x01}), answer.substr(0, 4));
    // With the bye option on, the same probe gets a text line instead of a frame.
    tx.SetProbeBye(true);
    EXPECT_EQ("Bye.\r\n", Exchange(probe));

    // Opcode 847 answers with the model, 3 unless SetModel changes it. An unknown opcode gets a
    // reply frame whose data is the text "Unknown command".
    EXPECT_EQ(Reply(7, 847, Bytes({3})), Exchange(Request(7, 847)));
    tx.SetModel(1);
    EXPECT_EQ(Reply(8, 847, Bytes({1})), Exchange(Request(8, 847)));
    EXPECT_EQ(Reply(9, 999, "Unknown command"), Exchange(Request(9, 999)));
}

// Each step is a setting request; most get an empty reply and a few get one byte, 1. Multi-byte
// values are big-endian: {0xFF, 0xFB} as a signed 16-bit value is -5, and {0x01, 0x2D} is 301. In
// the four-byte times the second byte counts hours and the third minutes, so {0, 1, 0, 0} is 3600
// and {0, 0, 5, 0} is 300.
TEST_F(CorvaneTxTest, ConfigurationKept) {
    const struct {
        uint16_t opcode;
        std::string data;
        std::string reply;
    } steps[] = {
        {40, Bytes({0x12, 0x34, 0x56, 0x78}), ""},  {37, Bytes({0xFF, 0xFB}), ""},
        {202, Bytes({0x00, 0x97}), ""},             {206, Bytes({0, 0, 5, 0}), ""},
        {204, Bytes({0, 1, 0, 0}), ""},             {208, Bytes({0x01, 0x2D}), ""},
        {212, Bytes({0, 0, 0, 10}), ""},            {214, Bytes({1}), ""},
        {232, Bytes({2}), ""},                      {42, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), ""},
        {251, Bytes({0, 7}), ""},                   {200, Bytes({1}), Bytes({1})},
        {302, Bytes({0, 33}), ""},                  {306, Bytes({0, 100}), ""},
        {310, Bytes({1}), ""},                      {338, Bytes({0}), Bytes({1})},
        {862, Bytes({3, 0x40, 0xE0, 0, 0}), Bytes({1})},  // 7.0 W
        {37, Bytes({1}), "Bad parameter length"},
    };
    // A fresh sequence number each step makes every request a new one rather than a retry.
    uint8_t seq = 1;
    for (const auto& s : steps) {
        EXPECT_EQ(Reply(seq, s.opcode, s.reply), Exchange(Request(seq, s.opcode, s.data))) << s.opcode;
        ++seq;
    }
    const sim::CorvaneConfig c = tx.Config();
    EXPECT_EQ(0x12345678u, c.goesId);
    EXPECT_EQ(-5, c.localTimeOffset);
    EXPECT_EQ(151, c.selfTimedChannel);
    EXPECT_EQ(300u, c.selfTimedOffset);
    EXPECT_EQ(3600u, c.selfTimedInterval);
    EXPECT_EQ(301, c.selfTimedType);
    EXPECT_EQ(10u, c.selfTimedWindow);
    EXPECT_TRUE(c.windowCentering);
    EXPECT_EQ(2, c.dataFormatMode);
    EXPECT_EQ(0xFFFFFFFFu, c.insatSecondId);
    EXPECT_EQ(7, c.selfTimedSecondChannel);
    EXPECT_TRUE(c.selfTimedEnabled);
    EXPECT_EQ(33, c.randomChannel);
    EXPECT_EQ(100, c.randomType);
    EXPECT_EQ(1, c.randomCount);
    EXPECT_FALSE(c.randomLogger);
    EXPECT_EQ(3, c.powerSelector);
    EXPECT_FLOAT_EQ(7.0f, c.outputPower);
}

TEST_F(CorvaneTxTest, ClockAndWindowTimes) {
    // 2030-06-15 12:00:00 UTC.
    const int64_t unix = 1907755200LL * 1000;
    // The clock is set but marked not valid for the first request.
    tx.SetClock(unix, false);
    std::string r = Exchange(Request(1, 35));
    EXPECT_EQ(Reply(1, 35, Bytes({0x71, 0xB6, 0x08, 0xC0, 0, 0})), r);
    tx.SetClockValid(true);
    r = Exchange(Request(2, 31));
    // The clock ran on with the line while the exchanges took their time.
    ASSERT_EQ(Reply(2, 31, Bytes({0x07, 0xEE, 6, 15, 12, 0, 0})).size(), r.size());
    // Only the bytes up to the minute are compared, because the seconds moved on during the
    // exchanges.
    EXPECT_EQ(Bytes({0x07, 0xEE, 6, 15, 12, 0}), r.substr(6, 6));

    // Without a grid the data is accepted until now; with one, until the next window.
    r = Exchange(Request(3, 219));
    EXPECT_EQ(Bytes({0x07, 0xEE, 6, 15, 12, 0}), r.substr(6, 6));
    // With a 15-minute grid offset by 1 minute, a clock on the hour gives one minute past. Two
    // minutes later the next window is sixteen past.
    Exchange(Request(4, 204, Bytes({0, 0, 15, 0})));  // 15 minutes
    Exchange(Request(5, 206, Bytes({0, 0, 1, 0})));   // offset 1 minute
    tx.SetClock(unix);
    r = Exchange(Request(6, 219));
    EXPECT_EQ(Bytes({0x07, 0xEE, 6, 15, 12, 1, 0}), r.substr(6, 7));
    tx.SetClock(unix + 120000);
    r = Exchange(Request(7, 219));
    EXPECT_EQ(Bytes({0x07, 0xEE, 6, 15, 12, 16, 0}), r.substr(6, 7));
    // With a time till close of 30 minutes, the same clock on the hour gives thirty past instead
    // of one past.
    tx.SetTimeTillClose(30 * 60 * 1000);
    tx.SetClock(unix);
    r = Exchange(Request(8, 219));
    EXPECT_EQ(Bytes({0x07, 0xEE, 6, 15, 12, 30, 0}), r.substr(6, 7));
}

TEST_F(CorvaneTxTest, SelfTimedWindowsSendTheBuffer) {
    // The clock starts 30 seconds into the minute, with windows every minute at offset 0, so
    // RunFor(40000) passes exactly one window.
    tx.SetClock(1907755200LL * 1000 + 30000);  // 12:00:30
    Exchange(Request(1, 204, Bytes({0, 0, 1, 0})));  // every minute
    Exchange(Request(2, 206, Bytes({0, 0, 0, 0})));
    Exchange(Request(3, 216, "first"));
    Exchange(Request(4, 200, Bytes({1})));
    EXPECT_TRUE(tx.Transmissions().empty());  // not before master start
    Exchange(Request(5, 770));
    ASSERT_TRUE(VirtualClock::RunFor(40000));
    auto txs = tx.Transmissions();
    ASSERT_EQ(1u, txs.size());
    EXPECT_EQ("first", txs[0].data);
    // A window that sends clears the self-timed buffer.
    EXPECT_EQ("", tx.SelfTimedBuffer());
    // An empty buffer sends nothing; 217 appends.
    ASSERT_TRUE(VirtualClock::RunFor(60000));
    EXPECT_EQ(1u, tx.Transmissions().size());
    Exchange(Request(6, 216, "a"));
    Exchange(Request(7, 217, "b"));
    ASSERT_TRUE(VirtualClock::RunFor(60000));
    txs = tx.Transmissions();
    ASSERT_EQ(2u, txs.size());
    EXPECT_EQ("ab", txs[1].data);
    // The window in between was skipped because its buffer was empty, so the second send came two
    // minutes after the first.
    EXPECT_EQ(120000 * kMs, txs[1].time - txs[0].time);  // the empty window between
    // Random: enabling sends the random buffer.
    Exchange(Request(8, 312, "alarm"));
    // Enabling random sends the random buffer at once, with no clock run.
    Exchange(Request(9, 300, Bytes({1})));
    txs = tx.Transmissions();
    ASSERT_EQ(3u, txs.size());
    EXPECT_EQ(sim::CorvaneTransmission::Random, txs[2].kind);
    EXPECT_EQ("alarm", txs[2].data);
}

TEST_F(CorvaneTxTest, FaultsPerRequest) {
    tx.SetStatusText("0123456789");
    const struct {
        CorvaneFault fault;
        std::string reply;
    } cases[] = {
        {CorvaneFault::Silence, ""},
        {CorvaneFault::BadHeader, CorvaneTransmitter::Frame(0xAA, 1, 4, "0123456789")},
        {CorvaneFault::WrongSequence, Reply(2, 4, "0123456789")},
        {CorvaneFault::ShortData, Reply(1, 4, "0123456789").substr(0, 15)},
        {CorvaneFault::OtherOpcode, Reply(1, 5, "0123456789")},
        {CorvaneFault::ReplyData, Reply(1, 4, "Unknown command")},
    };
    for (const auto& c : cases) {
        // Each fault is aimed at opcode 4 and used once. The text is the data ReplyData puts in
        // the reply. BadHeader keeps the station's 0xAA lead byte, WrongSequence gives sequence 2,
        // ShortData cuts the reply to 15 bytes and OtherOpcode answers as opcode 5.
        tx.InjectFault(c.fault, 4, 1, "Unknown command");
        EXPECT_EQ(c.reply, Exchange(Request(1, 4))) << int(c.fault);
        // Used once: the repeat is answered as it should be. After a spoiled frame it is the
        // station's retry, not carried out again; after a whole one it is a new request.
        EXPECT_EQ(Reply(1, 4, "0123456789"), Exchange(Request(1, 4))) << int(c.fault);
        const bool spoiled = c.fault != CorvaneFault::ReplyData && c.fault != CorvaneFault::OtherOpcode;
        EXPECT_EQ(spoiled, tx.Requests().back().repeat) << int(c.fault);
        // A request with sequence 2 comes between cases, so the next case's sequence 1 is not
        // taken as a repeat.
        Exchange(Request(2, 5));  // the next request is a new one
        tx.SetStatusText("0123456789");
    }
    // A bad CRC spoils the reply's last byte only.
    tx.InjectFault(CorvaneFault::BadCrc);
    const std::string good = Reply(3, 4, "0123456789");
    const std::string bad = Exchange(Request(3, 4));
    ASSERT_EQ(good.size(), bad.size());
    EXPECT_EQ(good.substr(0, good.size() - 1), bad.substr(0, bad.size() - 1));
    EXPECT_NE(good.back(), bad.back());
    // A fault for another opcode waits for it.
    tx.InjectFault(CorvaneFault::Silence, 847);
    EXPECT_EQ(Reply(4, 4, "0123456789"), Exchange(Request(4, 4)));
    EXPECT_EQ("", Exchange(Request(5, 847)));
}

TEST_F(CorvaneTxTest, BadFramesAndOtherSettings) {
    // A spoiled CRC is recorded and not answered.
    std::string req = Request(1, 847);
    req.back() = static_cast<char>(req.back() ^ 1);
    EXPECT_EQ("", Exchange(req));
    ASSERT_EQ(1u, tx.Requests().size());
    EXPECT_FALSE(tx.Requests()[0].crcGood);
    EXPECT_EQ(req, tx.Requests()[0].raw);
    // A frame that stalls is dropped; the next one is heard.
    EXPECT_EQ("", Exchange(Request(2, 847).substr(0, 5), 1000));
    EXPECT_EQ(Reply(3, 847, Bytes({3})), Exchange(Request(3, 847)));
    EXPECT_EQ(std::vector<uint16_t>{847}, tx.Opcodes());

    // At 19200 baud the transmitter hears garbage.
    DCB d{};
    GetCommState(port, &d);
    d.BaudRate = 19200;
    ASSERT_TRUE(SetCommState(port, &d));
    EXPECT_EQ("", Exchange(Request(4, 847)));
    EXPECT_GT(tx.GarbledBytes(), 0u);
}

TEST_F(CorvaneTxTest, RebootByText) {
    // A reboot lasts 2000 ms. The 500 ms and 1500 ms reads together span it, and the prompt shows
    // at its end.
    tx.SetRebootTime(2000 * kMs);
    EXPECT_EQ(">", Exchange("\r"));
    EXPECT_EQ("Resetting.\r\n", Exchange("!REBOOT\r", 500));
    EXPECT_TRUE(tx.Rebooting());
    // Deaf while it restarts, then the prompt.
    EXPECT_EQ("", Exchange(Request(1, 847), 500));
    EXPECT_EQ(">", Exchange("", 1500));
    EXPECT_FALSE(tx.Rebooting());
    EXPECT_EQ(">", Exchange("\r"));
    EXPECT_EQ(1u, tx.Reboots());
    // Each bare CR is kept as an empty text line on either side of the command.
    EXPECT_EQ((std::vector<std::string>{"", "!REBOOT", ""}), tx.TextLines());
}

}  // namespace
