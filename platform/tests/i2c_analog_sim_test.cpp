// The simulated analog module: what each measurement answers, read back the way the logger's
// driver reads it.
#include <gtest/gtest.h>

#include "i2c_helpers.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

using i2csim::Message;

namespace {

constexpr double kLsb = 5.0 / 8388608.0;  // one count at gain 1

// Each test builds one of these: a single analog module on the bus, powered and given address 4 by
// PowerAndAddress, then looked up as module 1 so the test can set its inputs directly.
struct Analog : LoggerSide {
    Analog() {
        PowerAndAddress();
        mod = i2csim::FindAnalog(1);
    }
    // One measurement and its reply data.
    std::vector<BYTE> Measure(BYTE opcode, std::vector<BYTE> block) {
        // The port's read timeout is zero, so the reply must already be queued when Send returns.
        // The reply's opcode is the command's with 0x40 set, and it comes from address 4.
        EXPECT_EQ(0u, Send(4, opcode, std::move(block)));
        Message r;
        EXPECT_TRUE(Read(r));
        EXPECT_EQ(opcode | 0x40, r.opcode);
        EXPECT_EQ(4, r.from);
        return r.data;
    }
    i2csim::AnalogModule* mod = nullptr;
};

TEST(I2CAnalogSim, ReadingsGiveBackTheChannelsValue) {
    Analog a;
    ASSERT_NE(nullptr, a.mod);
    struct Case {
        BYTE opcode;
        int channel;
        int gainCode;
        double value;   // volts, amperes or ohms
        double within;
    };
    // Tolerances follow the count step: kLsb divided by 2^gain code, and by a further 20 where the
    // reading is divided by 20 (opcodes 11 and 12).
    const Case cases[] = {
        {10, 1, 0, 1.25, kLsb},
        {10, 1, 0, -4.9, kLsb},
        {10, 2, 0, -0.7, kLsb},          // even channels are read negated
        {10, 3, 7, 0.012, kLsb / 128},
        {10, 16, 4, -0.2, kLsb / 16},
        {11, 4, 0, 0.012, kLsb / 20},
        {12, 5, 0, 0.0042, kLsb / 20},
        {26, 6, 0, 100.0, 1e-4},
        {27, 7, 0, 5.0, 1e-5},
        {28, 8, 0, 10000.0, 1e-2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << int(c.opcode) << " channel " << c.channel);
        a.mod->SetChannel(c.channel, c.value);
        const auto d = a.Measure(c.opcode, Block(c.channel, c.gainCode));
        // The sign depends on the parity of the channel index. Channel 2 has index 1, so its -0.7
        // arrives as +0.7 and is negated back.
        const bool odd = ((c.channel - 1) & 1) != 0;
        double got = 0;
        switch (c.opcode) {
        case 10: got = CountsToVolts(d, 0, c.gainCode) * (odd ? -1 : 1); break;
        // Opcode 11 reads a current as the voltage over 20 ohms, negated. Channel 4's 0.012 A
        // comes back as about -0.24 V, and -(-0.24)/20 = 0.012.
        case 11: got = -CountsToVolts(d, 0, c.gainCode) / 20.0; break;
        // Same division by 20 as opcode 11, with the sign dropped instead of flipped.
        case 12: got = std::fabs(CountsToVolts(d, 0, c.gainCode) / 20.0); break;
        case 26:
        case 27:
            // The reply holds two readings, at bytes 0 and 3. Opcodes 26 and 27 take 20 times the
            // second over the first, signed by channel parity, then its magnitude.
            got = std::fabs(20.0 * CountsToVolts(d, 3, c.gainCode) * (odd ? -1 : 1) / CountsToVolts(d, 0, c.gainCode));
            break;
        case 28:
            // Opcode 28 takes 10000 times the second reading over 5 minus the first, which returns
            // the 10000 of its case.
            got = std::fabs(10000.0 * CountsToVolts(d, 3, c.gainCode) / (5.0 - CountsToVolts(d, 0, c.gainCode)));
            break;
        }
        EXPECT_NEAR(c.value, got, c.within);
    }
}

TEST(I2CAnalogSim, ChannelValuesFromTheBoardConfiguration) {
    ASSERT_TRUE(VirtualClock::Select());
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"Channel5", L"ramp 0 4 1000"));
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"Channel6", L"0.333"));
    Analog a;
    // t0 is the phase within the current second. Running 1250 - t0 ms lands 250 ms into a 1000 ms
    // period whatever the start tick, where a ramp from 0 to 4 stands at 1.0.
    const uint64_t t0 = GetTickCount64() % 1000;
    ASSERT_TRUE(VirtualClock::RunFor(1250 - t0));  // a quarter into the ramp
    EXPECT_NEAR(1.0, CountsToVolts(a.Measure(10, Block(5, 0)), 0, 0), kLsb);
    // Channel 6 has an odd index, so the configured 0.333 reads negated.
    EXPECT_NEAR(-0.333, CountsToVolts(a.Measure(10, Block(6, 0)), 0, 0), kLsb);
    // A value the test sets wins until cleared.
    a.mod->SetChannel(6, 2.0);
    EXPECT_NEAR(-2.0, CountsToVolts(a.Measure(10, Block(6, 0)), 0, 0), kLsb);
    a.mod->ClearChannel(6);
    // ClearChannel falls back to the configured value, not to zero.
    EXPECT_NEAR(0.333, a.mod->ChannelValue(6), 1e-12);
    // The internal channels: supply and solar through the logger's divider, board temperature.
    EXPECT_NEAR(12.6, CountsToVolts(a.Measure(10, Block(12, 0)), 0, 0) * -5.99, 1e-5);
    EXPECT_NEAR(13.5, CountsToVolts(a.Measure(10, Block(10, 0)), 0, 0) * -5.99, 1e-5);
    // Channel 9 has index 8: it reads neither negated nor divided.
    EXPECT_NEAR(1.4107, CountsToVolts(a.Measure(10, Block(9, 0)), 0, 0), kLsb);
}

TEST(I2CAnalogSim, CalibrationCoefficientsCorrectTheModulesError) {
    // Six coefficients and two signed bytes. The reply below carries the first three at bytes 0, 3
    // and 6, the next three at 9, 12 and 15, and the bytes at 18 and 19.
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"Calibration", L"-0.002 1.01 0 0.01 0.99 0.001 5 -3"));
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"CalibrationHi", L"0 1.02 0 0 0.98 0"));
    Analog a;
    // The coefficients as the module reports them.
    const auto d = a.Measure(29, {});
    ASSERT_EQ(20u, d.size());
    // Little-endian 24-bit, sign-extended from bit 23 and scaled by 1e-6. 1.01 travels as 1010000
    // counts, and -0.002 as 0xFFF830.
    auto s24 = [&](size_t at) {
        int32_t v = int32_t(d[at]) | (int32_t(d[at + 1]) << 8) | (int32_t(d[at + 2]) << 16);
        if (v & 0x800000) v -= 0x1000000;
        return v * 0.000001;
    };
    EXPECT_NEAR(-0.002, s24(0), 1e-9);
    EXPECT_NEAR(1.01, s24(3), 1e-9);
    EXPECT_NEAR(0.01, s24(9), 1e-9);
    EXPECT_NEAR(0.001, s24(15), 1e-9);
    EXPECT_EQ(5, int8_t(d[18]));
    EXPECT_EQ(-3, int8_t(d[19]));
    EXPECT_EQ(18u, a.Measure(32, {}).size());

    // Corrected with the positive or negative set, the reading is the value; uncorrected it is not.
    struct Case {
        double value;
        int gainCode;
        double x0, x1, x2;
    };
    // Each case names the triple that should undo the error. A positive value uses the second
    // Calibration triple, a negative one the first, and gain code 4 the second CalibrationHi
    // triple (x1 0.98).
    for (const Case& c : {Case{2.0, 0, 0.01, 0.99, 0.001}, Case{-1.5, 0, -0.002, 1.01, 0}, Case{0.1, 4, 0, 0.98, 0}}) {
        a.mod->SetChannel(1, c.value);
        const double u = CountsToVolts(a.Measure(10, Block(1, c.gainCode)), 0, c.gainCode);
        // The polynomial x0 + x1·u + x2·u² applied to the raw reading must give back the set value
        // within two count steps at that gain.
        EXPECT_NEAR(c.value, (c.x2 * u + c.x1) * u + c.x0, 2 * kLsb / (1 << c.gainCode));
        // The uncorrected reading is off by more than 1e-4, so the correction above really changes
        // the result.
        EXPECT_GT(std::fabs(c.value - u), 1e-4);
    }
    // The 20 ohm trim enters the current (a negative voltage: the negative set).
    a.mod->SetChannel(3, 0.010);
    const double u = CountsToVolts(a.Measure(11, Block(3, 0)), 0, 0);
    // Trim byte 5 times 0.002 adds 0.01 ohm, making the divisor 20.01. The reading is corrected
    // with the negative set (x1 1.01, x0 -0.002), then divided back to 0.010 A.
    EXPECT_NEAR(0.010, -(1.01 * u - 0.002) / (20 + 0.002 * 5), 1e-7);
}

TEST(I2CAnalogSim, DoubleVoltageReadsTheExcitationChannelSecond) {
    Analog a;
    a.mod->SetChannel(3, 1.0);
    a.mod->SetChannel(2, 0.5);
    // Bits 4 to 6 hold a channel index laid out as in Block's mode byte; index 1 is channel 2.
    const BYTE excitationFromChannel2 = 0x80 | (1 << 4) | 5;
    const auto d = a.Measure(24, Block(3, 0, 1, 60, 50, excitationFromChannel2));
    ASSERT_EQ(6u, d.size());
    // Channel 3 (index 2) reads first, unnegated; channel 2 (index 1) reads second and negated.
    EXPECT_NEAR(1.0, CountsToVolts(d, 0, 0), kLsb);
    EXPECT_NEAR(0.5, -CountsToVolts(d, 3, 0), kLsb);
}

TEST(I2CAnalogSim, CalibrateAndOutputs) {
    Analog a;
    // Gain code 7, notch 50, warm-up 1. Calibration queues no reply, and LastBlock must return
    // this block byte for byte.
    const auto block = Block(1, 7, 1, 50, 1);
    EXPECT_TRUE(a.Measure(9, block).empty());
    EXPECT_EQ(1u, a.mod->Calibrations());
    EXPECT_EQ(block, a.mod->LastBlock(9));
    // The width bytes 0x10 0x27 read little-endian as 10000.
    ASSERT_EQ(0u, a.Send(4, 19, {1, 1, 0x10, 0x27}));
    ASSERT_EQ(0u, a.Send(4, 20, {1, 1}));
    EXPECT_TRUE(a.ReadAll().empty());
    ASSERT_EQ(1u, a.mod->Pulses().size());
    EXPECT_EQ(10000, a.mod->Pulses()[0].width);
    EXPECT_TRUE(a.mod->Aux1());
    // A command without its configuration block converts nothing.
    ASSERT_EQ(0u, a.Send(4, 10, {0x80, 5}));
    EXPECT_TRUE(a.ReadAll().empty());
}

TEST(I2CAnalogSim, SeveralReadingsComeOnePerConversion) {
    ASSERT_TRUE(VirtualClock::Select());
    Analog a;
    a.mod->SetChannel(1, 0.25);
    // Replies fall due at 67, 84 and 101 ms. None is queued at 66, the first arrives at 67, and
    // the other two arrive well before 201.
    ASSERT_EQ(0u, a.Send(4, 10, Block(1, 0, 3, 60, 50)));  // 50 ms warm-up + 17 ms conversion each
    EXPECT_TRUE(a.ReadAll().empty());
    ASSERT_TRUE(VirtualClock::RunFor(66));
    EXPECT_TRUE(a.ReadAll().empty());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_EQ(1u, a.ReadAll().size());
    ASSERT_TRUE(VirtualClock::RunFor(134));
    const auto rest = a.ReadAll();
    ASSERT_EQ(2u, rest.size());
    for (const auto& m : rest) {
        EXPECT_EQ(10 | 0x40, m.opcode);
        EXPECT_NEAR(0.25, CountsToVolts(m.data, 0, 0), kLsb);
    }
}

TEST(I2CAnalogSim, ConversionFailureAndCounter) {
    ASSERT_TRUE(VirtualClock::Select());
    Analog a;
    // Only the next conversion fails. Its answer has opcode 147 in place of a reading, and the
    // measurement after it returns its three bytes as usual.
    a.mod->FailConversions(1);
    ASSERT_EQ(0u, a.Send(4, 10, Block(1, 0)));
    Message m;
    ASSERT_TRUE(a.Read(m));
    EXPECT_EQ(147, m.opcode);
    EXPECT_EQ(4, m.from);
    EXPECT_FALSE(a.Read(m));
    EXPECT_EQ(3u, a.Measure(10, Block(1, 0)).size());

    // The 8-byte reply is two little-endian 32-bit words: a count, and a time at 32768 per second.
    // One second at 10 Hz adds 10 and 32768.
    a.mod->SetCounterFrequency(10.0);
    auto first = a.Measure(25, {});
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    auto second = a.Measure(25, {});
    ASSERT_EQ(8u, second.size());
    auto u32 = [](const std::vector<BYTE>& d, size_t at) {
        return uint32_t(d[at]) | (uint32_t(d[at + 1]) << 8) | (uint32_t(d[at + 2]) << 16) | (uint32_t(d[at + 3]) << 24);
    };
    EXPECT_EQ(10u, u32(second, 0) - u32(first, 0));
    EXPECT_EQ(32768u, u32(second, 4) - u32(first, 4));
}

TEST(I2CAnalogSim, RawCountsSaturate) {
    i2csim::AnalogModule::Coefficients identity;
    identity.x1_pos = identity.x1_neg = 1;
    // With x1 set to 1 for both signs, 0 V sits at mid-scale 8388608. -5 V and anything below
    // clamp to 0, +5 V would be 16777216 and clamps to 16777215, and gain code 7 scales -5/128 V
    // to the bottom.
    EXPECT_EQ(8388608u, i2csim::AnalogModule::RawFor(0.0, 0, identity));
    EXPECT_EQ(0u, i2csim::AnalogModule::RawFor(-5.0, 0, identity));
    EXPECT_EQ(0u, i2csim::AnalogModule::RawFor(-9.0, 0, identity));
    EXPECT_EQ(16777215u, i2csim::AnalogModule::RawFor(5.0, 0, identity));
    EXPECT_EQ(0u, i2csim::AnalogModule::RawFor(-5.0 / 128, 7, identity));
}

}  // namespace
