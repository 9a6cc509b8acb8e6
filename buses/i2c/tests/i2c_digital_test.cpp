// The digital module driver against the simulated digital module: the pending configuration
// and its marks, sampling speed, counted outputs, readings, frequency and pulses.
#include <gtest/gtest.h>

#include <atomic>

#include "buses/i2c/digitalio.h"
#include "i2c_bus_helpers.h"
#include "platform/board/i2c/i2cdigital.h"

namespace {

constexpr unsigned char kAddr = 4;

class DigitalTest : public BusTest {
protected:
    void Start() {
        ASSERT_TRUE(StartBus(0, 1));
        mod = i2csim::FindDigital(1);
        ASSERT_NE(nullptr, mod);
        ASSERT_EQ(kAddr, mod->Address());
    }
    // Frames of the opcode written to the module since the last Clear.
    static size_t Sent(unsigned char opcode) { return FramesTo(kAddr, opcode).size(); }
    static std::vector<unsigned char> LastData(unsigned char opcode) { return LastDataTo(kAddr, opcode); }
    i2csim::DigitalModule* mod = nullptr;
};

TEST(DigitalChannel, NumbersOneToEight) {
    for (int n : {0, 9, -1}) EXPECT_FALSE(CDigitalChannel(n).IsValid()) << n;
    EXPECT_EQ(7, static_cast<unsigned char>(CDigitalChannel(8)));
    EXPECT_EQ(0x08, CDigitalChannel(4).Mask());
    EXPECT_FALSE(CDigitalChannel().IsValid());
}

TEST_F(DigitalTest, OnlyWhatChangedIsSent) {
    Start();
    DigitalIO dio(kAddr, 254);
    // The first Configure sends everything.
    ASSERT_EQ(I2C_OK, dio.Configure(false));
    EXPECT_EQ(1u, Sent(DIO_OP_CONFIGURE));
    EXPECT_EQ(1u, Sent(DIO_OP_CONFIGUREFILTERS));
    EXPECT_EQ(1u, Sent(DIO_OP_SETSENSITIVITY));
    EXPECT_EQ(255, LastData(DIO_OP_CONFIGURE)[0]);
    // Nothing dirty: nothing sent.
    i2csim::ClearTransfers();
    EXPECT_EQ(I2C_OK, dio.Configure(false));
    EXPECT_TRUE(i2csim::Transfers().empty());
    // Two calls for one line mark it once; the module gets only that line.
    dio.SetLineAsOutput(CDigitalChannel(3));
    dio.SetLineAsOutput(CDigitalChannel(3));
    dio.SetLineAsInput(CDigitalChannel(2));  // already an input: no change
    EXPECT_EQ(0x04, dio.GetConfiguration().changed);
    ASSERT_EQ(I2C_OK, dio.Configure(false));
    ASSERT_EQ(1u, Sent(DIO_OP_CONFIGURE));
    const auto block = LastData(DIO_OP_CONFIGURE);
    ASSERT_EQ(15u, block.size());
    EXPECT_EQ(0x04, block[0]);
    EXPECT_EQ(0xFB, block[5]);
    EXPECT_EQ(0xFB, mod->Config().inputs);
    EXPECT_EQ(0u, Sent(DIO_OP_CONFIGUREFILTERS));
    // A line outside 1 to 8 changes no line.
    dio.SetLineAsOutput(CDigitalChannel(9));
    dio.SetOutputData(CDigitalChannel(0), false);
    EXPECT_EQ(0, dio.GetConfiguration().changed);
    // Shaft encoder on line 4 takes line 3 along; filters and sensitivity by their own marks.
    dio.SetAsShaftEncoder(CDigitalChannel(4));
    EXPECT_TRUE(dio.ConfigureFilters(CDigitalChannel(8), 5));
    EXPECT_TRUE(dio.SetSensitivityLow(CDigitalChannel(1)));
    EXPECT_FALSE(dio.InvertIO(CDigitalChannel(12)));
    ASSERT_EQ(I2C_OK, dio.Configure(false));
    EXPECT_EQ(0x0C, mod->Config().shaft);
    EXPECT_EQ(0xFF, mod->Config().inputs);
    EXPECT_EQ(5, mod->Config().filter[7]);
    EXPECT_EQ(0x80, LastData(DIO_OP_CONFIGUREFILTERS)[0]);
    EXPECT_EQ(0xFE, mod->Config().sensitivity);
}

TEST_F(DigitalTest, AFailedConfigureKeepsItsMarks) {
    Start();
    DigitalIO dio(kAddr, 254);
    ASSERT_EQ(I2C_OK, dio.Configure(true));
    dio.ActivateAlarm(CDigitalChannel(2));
    i2csim::InjectFault(i2csim::Fault::Nak, 25, kAddr, DIO_OP_CONFIGURE);
    EXPECT_EQ(I2C_NAK, dio.Configure(false));
    EXPECT_EQ(0, mod->Config().alarmEnabled);
    ASSERT_EQ(I2C_OK, dio.Configure(false));
    EXPECT_EQ(0x02, mod->Config().alarmEnabled);
    // A failed sensitivity is sent again next time.
    dio.SetSensitivityLow(CDigitalChannel(3));
    i2csim::InjectFault(i2csim::Fault::Nak, 25, kAddr, DIO_OP_SETSENSITIVITY);
    EXPECT_EQ(I2C_NAK, dio.Configure(false));
    ASSERT_EQ(I2C_OK, dio.Configure(false));
    EXPECT_EQ(0xFB, mod->Config().sensitivity);
}

TEST_F(DigitalTest, TheFastestSamplingSpeedWinsUntilTheLastRunEnds) {
    Start();
    DigitalIO dio(kAddr, 254);
    ASSERT_TRUE(dio.StartRequest());
    ASSERT_EQ(I2C_OK, dio.SetSamplingSpeed(0.5));
    EXPECT_EQ(16, mod->Speed());
    ASSERT_EQ(I2C_OK, dio.SetSamplingSpeed(1.0));
    EXPECT_EQ(1u, Sent(DIO_OP_SETSPEED));
    ASSERT_TRUE(dio.StopRequest());
    ASSERT_EQ(I2C_OK, dio.SetSamplingSpeed(1.0));
    EXPECT_EQ(33, mod->Speed());
    ASSERT_EQ(I2C_OK, dio.SetSamplingSpeed(0.1));
    EXPECT_EQ(10, mod->Speed());
    EXPECT_EQ(3u, Sent(DIO_OP_SETSPEED));
}

TEST_F(DigitalTest, AnOutputStaysOnUntilItsLastUserSwitchesItOff) {
    Start();
    DigitalIO dio(kAddr, 254);
    const CDigitalChannel line(6);
    ASSERT_TRUE(dio.DigOutOnRequest(line));
    ASSERT_TRUE(dio.DigOutOnRequest(line));
    EXPECT_TRUE(mod->OutputOn(6));
    ASSERT_TRUE(dio.DigOutOffRequest(line, false));
    EXPECT_TRUE(mod->OutputOn(6));
    EXPECT_GT(dio.GetDigOutOnTime(line), -1);
    ASSERT_TRUE(dio.DigOutOffRequest(line, false));
    EXPECT_FALSE(mod->OutputOn(6));
    EXPECT_EQ(0, dio.GetDigOutOnTime(line));
    // A refused switch-on is taken back.
    i2csim::InjectFault(i2csim::Fault::Nak, 25, kAddr, DIO_OP_CONFIGURE);
    EXPECT_FALSE(dio.DigOutOnRequest(line));
    EXPECT_FALSE(mod->OutputOn(6));
    ASSERT_TRUE(dio.DigOutOnRequest(line));
    ASSERT_TRUE(dio.DigOutOffRequest(line, false));
    EXPECT_FALSE(mod->OutputOn(6));
}

// A switch-off with no request outstanding leaves no debt: the next switch-on drives the line.
TEST_F(DigitalTest, AnOutputSwitchOffWithoutARequestLeavesNoDebt) {
    Start();
    DigitalIO dio(kAddr, 254);
    const CDigitalChannel line(5);
    ASSERT_TRUE(dio.DigOutOffRequest(line, false));
    ASSERT_TRUE(dio.DigOutOffRequest(line, true));
    EXPECT_FALSE(mod->OutputOn(5));
    ASSERT_TRUE(dio.DigOutOnRequest(line));
    EXPECT_TRUE(mod->OutputOn(5));
    ASSERT_TRUE(dio.DigOutOffRequest(line, false));
    EXPECT_FALSE(mod->OutputOn(5));
}

TEST_F(DigitalTest, OnTimeCountsFromTheSwitchOn) {
    ASSERT_TRUE(VirtualClock::Select());
    Start();
    DigitalIO dio(kAddr, 254);
    const CDigitalChannel line(2);
    ASSERT_EQ(I2C_OK, dio.Configure(true));
    ASSERT_TRUE(dio.DigOutOnRequest(line));
    ASSERT_TRUE(VirtualClock::RunFor(1500));
    EXPECT_EQ(1500, dio.GetDigOutOnTime(line));
}

TEST_F(DigitalTest, ReadingInputsAndOutputs) {
    Start();
    DigitalIO dio(kAddr, 254);
    // Lines 1-4 inputs with bits 0x05 at the module; lines 5-8 outputs with data 0x50.
    mod->SetLine(1, true);
    mod->SetLine(3, true);
    for (int line = 5; line <= 8; ++line) dio.SetOutputData(CDigitalChannel(line), line == 5 || line == 7);
    int bits = 0;
    ASSERT_EQ(I2C_OK, dio.ReadAllFilteredInputDataBits(bits));
    EXPECT_EQ(0x55, bits);
    EXPECT_TRUE(dio.IsRunning());  // reading started the module
    // An output line answers from its output data without a transfer.
    i2csim::ClearTransfers();
    int state = -1;
    ASSERT_EQ(I2C_OK, dio.ReadFilteredInputDataBits(CDigitalChannel(7), state));
    EXPECT_EQ(1, state);
    EXPECT_TRUE(i2csim::Transfers().empty());
    ASSERT_EQ(I2C_OK, dio.ReadFilteredInputDataBits(CDigitalChannel(3), state));
    EXPECT_EQ(1, state);
    bool on = false;
    ASSERT_EQ(I2C_OK, dio.ReadInput(CDigitalChannel(2), true, on));
    EXPECT_TRUE(on);
    EXPECT_EQ(I2C_BADCHAN, dio.ReadFilteredInputDataBits(CDigitalChannel(9), state));
}

TEST_F(DigitalTest, CountsTimesAndFrequency) {
    ASSERT_TRUE(VirtualClock::Select());
    ReportLines lines;
    Start();
    DigitalIO dio(kAddr, 254);
    std::atomic<int> result{-1};
    double hz = -1;
    // Nothing counted and no time passed between the two readings: 0 Hz and no warning.
    {
        Worker reader([&] { result = dio.ReadFrequency(CDigitalChannel(5), 1000, hz); });
        ASSERT_TRUE(RunUntil([&] { return reader.Done(); }, 5000, 1));
    }
    EXPECT_EQ(I2C_OK, result.load());
    EXPECT_EQ(0.0, hz);
    EXPECT_TRUE(lines.Texts(REPORT_WARNING).empty());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"DIO addr=4, chan=5, starting during freq measurement"));

    // The first reading of a line takes two.
    const CDigitalChannel line(6);
    mod->SetFrequency(6, 40.0);
    ASSERT_TRUE(VirtualClock::RunFor(5000));
    {
        Worker reader([&] { result = dio.ReadFrequency(line, 1000, hz); });
        ASSERT_TRUE(RunUntil([&] { return reader.Done(); }, 5000, 1));
    }
    EXPECT_EQ(I2C_OK, result.load());
    EXPECT_NEAR(40.0, hz, 0.1);
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    // About an interval after the last reading, one request: the last reading is the start.
    const size_t before = Sent(DIO_OP_READDATAHI);
    ASSERT_EQ(I2C_OK, dio.ReadFrequency(line, 1000, hz));
    EXPECT_EQ(before + 1, Sent(DIO_OP_READDATAHI));
    EXPECT_NEAR(40.0, hz, 0.01);
    // Too early: it waits until three quarters of the interval have passed.
    {
        Worker reader([&] { result = dio.ReadFrequency(line, 1000, hz); });
        ASSERT_TRUE(RunUntil([&] { return reader.Done(); }, 5000, 1));
    }
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"DIO addr=4, chan=6, sleeping 750 ms to avoid second freq reading"));
    EXPECT_NEAR(40.0, hz, 0.1);

    unsigned count = 0, time = 0, now = 0;
    ASSERT_EQ(I2C_OK, dio.CmdLoadCounter(CDigitalChannel(2), 1234));
    ASSERT_EQ(I2C_OK, dio.ReadCountAndTime(CDigitalChannel(2), count, time));
    EXPECT_EQ(1234u, count);
    ASSERT_EQ(I2C_OK, dio.ReadCount(CDigitalChannel(6), count));
    EXPECT_EQ(mod->Count(6), count);
    ASSERT_EQ(I2C_OK, dio.ReadTime(now));
    EXPECT_GT(now, 32768u);
    EXPECT_EQ(I2C_BADCHAN, dio.CmdLoadCounter(CDigitalChannel(0), 1));
}

TEST_F(DigitalTest, PulsesInSamplingPeriods) {
    Start();
    DigitalIO dio(kAddr, 254);
    dio.SetOutputData(CDigitalChannel(1), true);
    ASSERT_EQ(I2C_OK, dio.Configure(false));
    // Without a speed asked for, one period; at speed 10 a second is 33 / 10 periods.
    ASSERT_EQ(I2C_OK, dio.PulseOut(CDigitalChannel(1), 1.0, true));
    ASSERT_EQ(I2C_OK, dio.SetSamplingSpeed(10.0 / 33));
    ASSERT_EQ(I2C_OK, dio.PulseOut(CDigitalChannel(1), 1.0, false));
    const auto pulses = mod->Pulses();
    ASSERT_EQ(2u, pulses.size());
    EXPECT_EQ(1, pulses[0].periods);
    EXPECT_EQ(0, pulses[0].levels);
    EXPECT_EQ(3, pulses[1].periods);
    EXPECT_EQ(0x01, pulses[1].levels);
    EXPECT_EQ(0x01, pulses[1].lines);
    EXPECT_EQ(I2C_BADCHAN, dio.PulseOut(CDigitalChannel(9), 1.0, true));
    const std::pair<int, const wchar_t*> names[] = {
        {9, L"Configure"}, {10 | 0x40, L"Read Data Lo"}, {20, L"Read Data Hi"}, {144, L"Alarm"}, {3, L"Read Type"}};
    for (const auto& [op, name] : names) EXPECT_STREQ(name, dio.GetCmdStr(static_cast<unsigned char>(op))) << op;
}

}  // namespace
