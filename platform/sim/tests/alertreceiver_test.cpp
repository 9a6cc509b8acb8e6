// The simulated ALERT receiver through a station port, on the virtual clock: reports decoded at
// each speed with their times, a wrong speed and a report broken off.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "platform/sim/alertreceiver.h"

namespace {

// Each test gets a simulated receiver on COM2:, opened as a station port, with time advanced only
// by VirtualClock::RunFor. The receiver's speed and the port's speed are set separately, so a test
// can make them disagree.
class AlertReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:alert"));
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &receiver));
        port = CreateFile(L"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
    }
    void TearDown() override {
        CloseHandle(port);
        sim::Detach(&receiver);
    }
    // Sets the station side to 8N1 framing. That is one start bit, eight data bits and one stop
    // bit, which is where the ten bits a character in the timing sums come from.
    void SetBaud(DWORD baud) {
        DCB d{};
        GetCommState(port, &d);
        d.BaudRate = baud;
        d.ByteSize = 8;
        d.Parity = NOPARITY;
        d.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(port, &d));
    }
    void Write(const std::string& bytes) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(port, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    }
    sim::AlertReceiver receiver;
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(AlertReceiverTest, DecodesReportsAtEachSpeedWithTheirTimes) {
    for (DWORD baud : {300u, 1200u, 2400u}) {
        receiver.SetBaud(baud);
        SetBaud(baud);
        // Reports pile up across the three speeds, so each pass checks from the count it started
        // with rather than from zero.
        const size_t before = receiver.Reports().size();
        Write(std::string("\x64\x00\xE8\x03\xFF\x1F\xFF\x07", 8));
        // Ten bits a character: 8 characters take 80 bit times.
        ASSERT_TRUE(VirtualClock::RunFor(80 * 1000 / baud + 50));
        const auto reports = receiver.Reports();
        ASSERT_EQ(before + 2, reports.size()) << baud;
        EXPECT_EQ(100, reports[before].id);
        EXPECT_EQ(1000, reports[before].value);
        EXPECT_EQ(8191, reports[before + 1].id);
        EXPECT_EQ(2047, reports[before + 1].value);
        // The second report began four characters after the first.
        const sim::Nanos charTime = 10 * sim::kMs * 1000 / baud;
        // The tolerance is 1e6 in the same Nanos units as the report times, so the gap may drift
        // from four character times by that much.
        EXPECT_NEAR(double(reports[before + 1].at - reports[before].at), double(4 * charTime), 1e6);
    }
    // Checked once after all three speeds, so a stray fragment or framing error at any speed fails
    // the test.
    EXPECT_EQ(0u, receiver.Fragments());
    EXPECT_EQ(0u, receiver.FramingErrors());
}

// The station sends at 2400 while the receiver listens at 1200. Nothing decodes; only framing
// errors are counted.
TEST_F(AlertReceiverTest, WrongSpeedAndBrokenReportsAreFragments) {
    receiver.SetBaud(1200);
    SetBaud(2400);
    Write(std::string("\x01\x02\x03\x04", 4));
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_TRUE(receiver.Reports().empty());
    EXPECT_GT(receiver.FramingErrors(), 0u);

    // With the speeds matched, 200 ms of quiet after two characters breaks that report off: it
    // counts as one fragment and is dropped. The next four characters make a whole report, low
    // byte first, so 03 04 becomes 0x0403.
    SetBaud(1200);
    const size_t fragments = receiver.Fragments();
    Write(std::string("\x01\x02", 2));
    ASSERT_TRUE(VirtualClock::RunFor(200));
    Write(std::string("\x03\x04\x05\x06", 4));
    ASSERT_TRUE(VirtualClock::RunFor(200));
    const auto reports = receiver.Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0x0403, reports[0].id);
    EXPECT_EQ(0x0605, reports[0].value);
    EXPECT_EQ(fragments + 1, receiver.Fragments());
}

}  // namespace
