// The analog module driver against the simulated analog module: conversions, calibration,
// configuration, several readings, the counter and frequency.
#include <gtest/gtest.h>

#include <cmath>

#include "base/values/value.h"
#include "buses/i2c/analogio.h"
#include "i2c_bus_helpers.h"
#include "platform/text/format.h"
#include "setup/property.h"

namespace {

// 2^23 counts span 5 V, so one count is about 5.96e-7 V. The cases below scale this tolerance down
// by the gain (kLsb/128 at gain 128), and the current readings use kLsb/20.
constexpr double kLsb = 5.0 / 8388608.0;  // one count at gain 1

// BusTest stops the bus after every test. Start brings up one analog module and keeps the
// simulator's handle, which the tests use to set inputs and to inspect what the module received.
class AnalogTest : public BusTest {
protected:
    // Tests that change BoardConfig do so before calling Start, so the simulated module starts
    // with those settings.
    void Start() {
        ASSERT_TRUE(StartBus(1));
        mod = i2csim::FindAnalog(1);
        ASSERT_NE(nullptr, mod);
    }
    // Null until Start finds analog module 1 in the simulator.
    i2csim::AnalogModule* mod = nullptr;
};

// Replies heard at the module's address.
class Replies : public I2CDEVICE {
public:
    // Copies each payload heard at the listened address, so a test can later pick out the
    // conversion replies by their size.
    void Notify(const I2CMSG& msg) override { seen.push_back(std::vector<unsigned char>(msg.data, msg.data + msg.len)); }
    // One entry per message, in the order heard.
    std::vector<std::vector<unsigned char>> seen;
};

// Channels are numbered from 1. Casting a channel yields its 0-based index, and every invalid
// number casts to 0.
TEST(AnalogChannel, NumbersOneToSixteen) {
    struct Case {
        int number;
        bool valid;
        unsigned char index;
    };
    // 16 gives index 15. The numbers 0, 17 and -3 are all invalid and give 0.
    for (const Case& c : {Case{1, true, 0}, Case{16, true, 15}, Case{0, false, 0}, Case{17, false, 0}, Case{-3, false, 0}}) {
        const CAnalogChannel ch(c.number);
        EXPECT_EQ(c.valid, ch.IsValid()) << c.number;
        EXPECT_EQ(c.index, static_cast<unsigned char>(ch)) << c.number;
    }
    // Construction from a TValue or a TProperty follows the same rule: 5 gives index 4, and the
    // text "12" gives 11.
    TValue five(5);
    CAnalogChannel fromValue(five);
    EXPECT_TRUE(fromValue.IsValid());
    EXPECT_EQ(4, static_cast<unsigned char>(fromValue));
    TProperty text;
    text = L"12";
    CAnalogChannel fromProperty(text);
    EXPECT_EQ(11, static_cast<unsigned char>(fromProperty));
    // Assigning an out-of-range number afterwards makes an existing channel invalid.
    fromProperty = 40;
    EXPECT_FALSE(fromProperty.IsValid());
    EXPECT_FALSE(CAnalogChannel().IsValid());
}

// The coefficients have their x1 terms at 1, so RawFor and the driver should agree exactly. That
// is why these checks use EXPECT_EQ rather than a tolerance.
TEST_F(AnalogTest, RawCountsToVolts) {
    Start();
    // StartBus gives the first module address 4.
    AnalogIO aio(4, 254);
    const CAnalogChannel ch1(1);
    double v = 99;
    i2csim::AnalogModule::Coefficients identity;
    identity.x1_pos = identity.x1_neg = 1;
    // 2^23 counts are 0 V, 0 counts -5 V; at gain 128 (code 7) 0 counts are -5/128 V.
    ASSERT_EQ(8388608u, i2csim::AnalogModule::RawFor(0.0, 0, identity));
    mod->SetChannel(1, 0.0);
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch1, v));
    EXPECT_EQ(0.0, v);
    ASSERT_EQ(0u, i2csim::AnalogModule::RawFor(-5.0, 0, identity));
    mod->SetChannel(1, -5.0);
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch1, v));
    EXPECT_EQ(-5.0, v);
    // A gain of 128 is stored as code 7 (2^7) in the low three bits of mode. The same 0 counts
    // then stand for -5/128 V.
    aio.SetConfigurationGain(ch1, 128);
    EXPECT_EQ(7, aio.GetConfiguration(ch1).mode & 7);
    mod->SetChannel(1, -5.0 / 128);
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch1, v));
    EXPECT_EQ(-5.0 / 128, v);
}

TEST_F(AnalogTest, EvenChannelsReadTheSameCountsNegated) {
    Start();
    AnalogIO aio(4, 254);
    Replies replies;
    // Listening at 4 records each message at the module's address, including both conversion
    // replies.
    i2cMgr.Listen(replies, 4);
    mod->SetChannel(1, 1.5);
    mod->SetChannel(2, -1.5);
    double v1 = 0, v2 = 0;
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(CAnalogChannel(1), v1));
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(CAnalogChannel(2), v2));
    i2cMgr.Unlisten(replies, 4);
    // The replies of the two readings are the last two three-byte messages heard.
    std::vector<std::vector<unsigned char>> readings;
    // Only the conversion replies are three bytes long; other traffic is dropped here.
    for (const auto& r : replies.seen)
        if (r.size() == 3) readings.push_back(r);
    ASSERT_EQ(2u, readings.size());
    // Channel 1 at +1.5 V and channel 2 at -1.5 V produce identical raw bytes. The sign therefore
    // comes from the driver, which negates readings on even channels.
    EXPECT_EQ(readings[0], readings[1]);
    EXPECT_NEAR(1.5, v1, kLsb);
    // The negation is exact, not merely within one count.
    EXPECT_EQ(-v1, v2);
}

TEST_F(AnalogTest, AKnownValueReadsBackWithinTheConvertersResolution) {
    // Both calibration sets are stored before Start, so the simulated module is built with them.
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"Calibration", L"-0.001 1.002 0 0.0005 0.998 0.0004 7 -4"));
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"CalibrationHi", L"0 1.01 0 0 0.99 0"));
    Start();
    AnalogIO aio(4, 254);
    // Kind selects which Single*Reading method each case calls.
    enum Kind { Volts, Amps, Amps420, OhmsDC, OhmsAC, Thermistor };
    struct Case {
        Kind kind;
        int channel;
        int gain;
        double value;
        double within;
    };
    // Volt cases allow one count at their gain. Resistance and thermistor cases use absolute
    // tolerances in ohms.
    const Case cases[] = {
        {Volts, 1, 1, 1.25, kLsb},          {Volts, 2, 1, 3.3, kLsb},
        {Volts, 3, 16, -0.2, kLsb / 16},    {Volts, 12, 128, 0.03, kLsb / 128},
        {Volts, 16, 4, -1.1, kLsb / 4},     {Amps, 5, 1, 0.012, kLsb / 20},
        {Amps420, 6, 1, 0.016, kLsb / 20},  {OhmsDC, 7, 1, 1000.0, 1e-2},
        {OhmsAC, 8, 1, 50.0, 1e-4},         {Thermistor, 10, 1, 10000.0, 1e-2},
    };
    for (const Case& c : cases) {
        // Labels every failure with its kind and channel, since all cases share one loop.
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " channel " << c.channel);
        const CAnalogChannel ch(c.channel);
        // The gain is set before the input value, so each conversion runs at the case's gain.
        aio.SetConfigurationGain(ch, c.gain);
        mod->SetChannel(c.channel, c.value);
        double got = 0;
        I2CCODE code = I2C_OK;
        switch (c.kind) {
        case Volts: code = aio.SingleVoltageReading(ch, got); break;
        case Amps: code = aio.SingleCurrentReading(ch, got); break;
        case Amps420: code = aio.SingleCurrent420maReading(ch, got); break;
        case OhmsDC: code = aio.SingleResistanceDCReading(ch, got); break;
        case OhmsAC: code = aio.SingleResistanceACReading(ch, got); break;
        case Thermistor: code = aio.SingleThermistorReading(ch, got); break;
        }
        ASSERT_EQ(I2C_OK, code);
        EXPECT_NEAR(c.value, got, c.within);
    }
}

TEST_F(AnalogTest, TheCalibrationPolynomial) {
    // Coefficients whose x1 and x2 are all 0 mean no correction, and no trims either.
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"Calibration", L"0.5 0 0 0.5 0 0 10 10"));
    Start();
    AnalogIO aio(4, 254);
    const CAnalogChannel ch(1);
    mod->SetChannel(1, 2.0);
    double v = 0;
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    // Because x1 and x2 are 0, a 2.0 V input reads back within one count, even though the other
    // numbers in the string are nonzero.
    EXPECT_NEAR(2.0, v, kLsb);
    mod->SetChannel(3, 0.010);
    ASSERT_EQ(I2C_OK, aio.SingleCurrentReading(CAnalogChannel(3), v));
    EXPECT_NEAR(0.010, v, kLsb / 20);

    // Coefficients read from the module correct each voltage; with poly adjust 0 they do not.
    ASSERT_TRUE(BoardConfig::Set(L"Analog 1", L"Calibration", L"0 1.01 0 0.01 0.99 0.001 0 0"));
    // InitCalInfo drops the cached coefficients. The next reading fetches the new set from the
    // module and applies it.
    aio.InitCalInfo();
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    EXPECT_NEAR(2.0, v, 2 * kLsb);
    // Poly adjust 0 turns the correction off for this channel, so u is the uncorrected value.
    aio.SetPolyAdjust(ch, 0);
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    const double u = v;
    EXPECT_GT(std::fabs(u - 2.0), 1e-3);
    // Applying 0.01 + 0.99u + 0.001u² by hand restores the input. For example, u ≈ 2.005 maps back
    // to about 2.0, while u itself misses 2.0 by more than 1e-3.
    EXPECT_NEAR(2.0, (0.001 * u + 0.99) * u + 0.01, 2 * kLsb);
    // Calibration data are read once until forgotten.
    EXPECT_EQ(2u, mod->Received(29));
    EXPECT_EQ(2u, mod->Received(32));
}

TEST_F(AnalogTest, RecalibrationOnNotchGainAndTime) {
    // The virtual clock lets the test step exactly across the recalibration interval.
    ASSERT_TRUE(VirtualClock::Select());
    ReportLines lines;
    Start();
    AnalogIO aio(4, 254);
    const CAnalogChannel ch(1);
    double v = 0;
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    // The first reading calibrates because the last notch, 0, differs from the channel's 60. The
    // second reading finds nothing changed and does not calibrate.
    EXPECT_EQ(1u, mod->Calibrations());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"AnalogIO_API::CmdCalibrate Recal, last notch 0, new notch 60."));
    EXPECT_EQ(60, aio.GetLastFilterNotch());
    aio.SetFilterNotch(ch, 50);
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    EXPECT_EQ(2u, mod->Calibrations());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"AnalogIO_API::CmdCalibrate Recal, notch change to 50."));
    EXPECT_EQ(50, aio.GetLastFilterNotch());
    // Gain 16 is reported as 2^4 in the recalibration message.
    aio.SetConfigurationGain(ch, 16);
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    EXPECT_EQ(3u, mod->Calibrations());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"AnalogIO_API::CmdCalibrate Recal, gain change to 2^4."));
    // The calibration went out with the channel's block.
    EXPECT_EQ(mod->LastBlock(10), mod->LastBlock(9));
    // 599999 ms after the last calibration no recalibration happens, and one more millisecond
    // triggers it. The interval is therefore 600000 ms.
    ASSERT_TRUE(VirtualClock::RunFor(599999));
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    EXPECT_EQ(3u, mod->Calibrations());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    EXPECT_EQ(4u, mod->Calibrations());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"AnalogIO_API::CmdCalibrate RecalInterval exceeded."));
    // Calibrate checks the same way, for channels 1 to 10 only.
    EXPECT_EQ(I2C_OK, aio.Calibrate(ch));
    EXPECT_EQ(4u, mod->Calibrations());
    EXPECT_EQ(I2C_BADCHAN, aio.Calibrate(CAnalogChannel(11)));
}

TEST_F(AnalogTest, AWarmUpOfZeroIsOneMillisecond) {
    ASSERT_TRUE(VirtualClock::Select());
    Start();
    AnalogIO aio(4, 254);
    const CAnalogChannel ch(2);
    // A warm-up of 0 is sent as 1 in bytes 4 and 5 of the 9-byte block, low byte first.
    aio.SetWarmUpDelay(ch, 0);
    double v = 0;
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(ch, v));
    const auto block = mod->LastBlock(10);
    ASSERT_EQ(9u, block.size());
    EXPECT_EQ(1, block[4] | (block[5] << 8));
    // Without a reply the reading gives up after warm-up + 5200 ms.
    i2csim::InjectFault(i2csim::Fault::NoReply, 1, 4, 10);
    // -1 means the reading has not returned yet.
    std::atomic<int> result{-1};
    // The reading runs on a platform thread so that the test thread can advance the virtual clock
    // while the reading waits.
    Worker reader([&] {
        double x = 0;
        result = aio.SingleVoltageReading(ch, x);
    });
    // With a 1 ms warm-up, the reading is still waiting at 5200 ms and returns I2C_TIMEOUT at 5201
    // ms.
    ASSERT_TRUE(VirtualClock::RunFor(5200));
    EXPECT_EQ(-1, result.load());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    reader.Join();
    EXPECT_EQ(I2C_TIMEOUT, result.load());
}

TEST_F(AnalogTest, Configuration) {
    ReportLines lines;
    Start();
    AnalogIO aio(4, 254);
    const CAnalogChannel ch(10);
    CONFIG_BY_CHANNEL_STRUCT c = aio.GetConfiguration(ch);
    EXPECT_EQ(0x80 | (1 << 4) | 0x08, c.mode);  // single-ended, gain 1, channel 10 in the upper bank
    EXPECT_EQ(5, c.excitation);
    EXPECT_EQ(60, c.notch);
    EXPECT_EQ(50, c.warmUp);
    EXPECT_EQ(10, c.period);
    EXPECT_EQ(1, c.samples);
    EXPECT_EQ(1, c.polyAdjust);
    // Before each gain is set, the channel is reset to 16, so a stale code cannot pass by chance.
    // Gain 3 is not in the table: it yields code 0 and a debug line.
    const std::pair<int, int> gains[] = {{1, 0}, {2, 1}, {4, 2}, {16, 4}, {128, 7}, {3, 0}};
    for (const auto& [gain, code] : gains) {
        aio.SetConfigurationGain(ch, 16);
        aio.SetConfigurationGain(ch, gain);
        EXPECT_EQ(code, aio.GetConfiguration(ch).mode & 7) << gain;
    }
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected gain in SetConfigurationGain(): 3"));
    // Differential mode clears the single-ended bit 0x80.
    aio.SetConfigurationDifferential(ch);
    EXPECT_EQ(0, aio.GetConfiguration(ch).mode & 0x80);
    aio.SetExcitationChannel(ch, CAnalogChannel(3));
    aio.SetExcitationVoltage(ch, -2);
    // 0x80 | (2 << 4) | 3 = 0xA3 means excitation on, voltage field 2 for -2 V, and channel 3 in
    // the low bits.
    EXPECT_EQ(0x80 | (2 << 4) | 3, aio.GetConfiguration(ch).excitation);
    aio.SetExcitationVoltageOff(ch);
    aio.SetExcitationVoltage(ch, -2);  // unchanged voltage: stays off
    // 0x23 is the same byte without the on bit 0x80.
    EXPECT_EQ(0x23, aio.GetConfiguration(ch).excitation);
    // 6 is out of range, so the byte is left as it was.
    aio.SetExcitationVoltage(ch, 6);
    EXPECT_EQ(0x23, aio.GetConfiguration(ch).excitation);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Invalid voltage in SetExcitationVoltage()."));
    aio.SetExcitationChannel(ch, CAnalogChannel(0));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Invalid excitation channel in SetExcitationChannel()"));
    // Hold-on sets 0x08 in channel 2's mode.
    aio.SetConfigurationExcitationHoldOn(CAnalogChannel(2));
    EXPECT_EQ(0x08, aio.GetConfiguration(CAnalogChannel(2)).mode & 0x08);
    aio.SetPeriod(ch, 77);
    aio.SetSamples(ch, 3);
    EXPECT_EQ(77, aio.GetConfiguration(ch).period);
    EXPECT_EQ(3, aio.GetConfiguration(ch).samples);
    // An invalid channel changes nothing and says which setter it reached.
    aio.SetFilterNotch(CAnalogChannel(17), 10);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Invalid channel in SetFilterNotch()"));
    aio.SetWarmUpDelay(CAnalogChannel(0), 10);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Invalid channel in SetWarmUpDelay()"));
    // Reading puts the channel into the mode, over an excitation hold.
    double v = 0;
    ASSERT_EQ(I2C_OK, aio.SingleVoltageReading(CAnalogChannel(2), v));
    // The block sent for channel 2 is 0x90, without the 0x08 hold bit set at 266.
    EXPECT_EQ(0x80 | (1 << 4), mod->LastBlock(10)[0]);
    // Readings on an invalid channel send nothing.
    i2csim::ClearTransfers();
    EXPECT_EQ(I2C_BADCHAN, aio.SingleVoltageReading(CAnalogChannel(17), v));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Invalid channel in SingleReading()"));
    double a = 0, b = 0;
    EXPECT_EQ(I2C_BADCHAN, aio.DoubleVoltageReading(CAnalogChannel(11), a, b));
    // got starts at 7, so the check below shows that a rejected call resets it to 0.
    int got = 7;
    double buffer[4];
    EXPECT_EQ(I2C_BADCHAN, aio.MultipleVoltageReadings(CAnalogChannel(0), buffer, sizeof buffer, 4, got, 100));
    EXPECT_EQ(0, got);
    EXPECT_TRUE(i2csim::Transfers().empty());
}

TEST_F(AnalogTest, DoubleVoltageAndResistance) {
    Start();
    AnalogIO aio(4, 254);
    const CAnalogChannel ch(3);
    // DoubleVoltageReading then returns channel 3's voltage in first and excitation channel 2's
    // voltage in second.
    aio.SetExcitationChannel(ch, CAnalogChannel(2));
    mod->SetChannel(3, 1.0);
    mod->SetChannel(2, 0.5);
    double first = 0, second = 0;
    ASSERT_EQ(I2C_OK, aio.DoubleVoltageReading(ch, first, second));
    EXPECT_NEAR(1.0, first, kLsb);
    EXPECT_NEAR(0.5, second, kLsb);

    mod->SetChannel(4, 2500.0);
    double ohms = 0;
    // The resistance on channel 4 comes back within 1e-3 ohm.
    ASSERT_EQ(I2C_OK, aio.ReadResistance(CAnalogChannel(4), CAnalogChannel(3), ohms));
    EXPECT_NEAR(2500.0, ohms, 1e-3);
    // Excitation from the channel itself, at the voltage of the second channel's index, on.
    EXPECT_EQ(0x80 | (3 << 4) | (2 + 5), mod->LastBlock(28)[1]);
}

TEST_F(AnalogTest, SeveralReadingsStopAtTheBuffersEnd) {
    ASSERT_TRUE(VirtualClock::Select());
    Start();
    AnalogIO aio(4, 254);
    const CAnalogChannel ch(1);
    mod->SetChannel(1, 0.75);
    // -1 marks slots that were never written.
    double buffer[6] = {-1, -1, -1, -1, -1, -1};
    std::atomic<int> result{-1};
    int got = 0;
    {
        // Five readings asked, room for three.
        Worker reader([&] { result = aio.MultipleVoltageReadings(ch, buffer, 3 * sizeof(double), 5, got, 2000); });
        ASSERT_TRUE(RunUntil([&] { return reader.Done(); }));
    }
    EXPECT_EQ(I2C_OK, result.load());
    EXPECT_EQ(3, got);
    // Byte 8 of the sent block carries the number asked for (5), not the number that fits.
    EXPECT_EQ(5, mod->LastBlock(10)[8]);
    ASSERT_TRUE(VirtualClock::RunFor(1000));  // the module's last two readings arrive too
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(0.75, buffer[i], kLsb);
    // Slots 3 to 5 stay -1 even after the module's extra readings arrive.
    for (int i = 3; i < 6; ++i) EXPECT_EQ(-1, buffer[i]);

    // All asked for fit: they all arrive.
    mod->SetChannel(1, 0.01);
    {
        // sizeof buffer is 48 bytes, room for six doubles; four are asked for and all four arrive.
        Worker reader([&] { result = aio.MultipleCurrentReadings(ch, buffer, sizeof buffer, 4, got, 2000); });
        ASSERT_TRUE(RunUntil([&] { return reader.Done(); }));
    }
    EXPECT_EQ(I2C_OK, result.load());
    EXPECT_EQ(4, got);
    EXPECT_NEAR(0.01, buffer[3], kLsb / 20);

    // A conversion failure: nothing comes, the collection times out.
    mod->FailConversions(1);
    {
        Worker reader([&] { result = aio.MultipleVoltageReadings(ch, buffer, sizeof buffer, 2, got, 500); });
        result = -1;
        // At 499 ms the reading is still waiting. Stepping 1 ms at a time, it ends soon after the
        // 500 ms limit with I2C_TIMEOUT and nothing collected.
        ASSERT_TRUE(VirtualClock::RunFor(499));
        EXPECT_FALSE(reader.Done());
        ASSERT_TRUE(RunUntil([&] { return reader.Done(); }, 10, 1));
    }
    EXPECT_EQ(I2C_TIMEOUT, result.load());
    EXPECT_EQ(0, got);
}

TEST_F(AnalogTest, CounterAndFrequency) {
    ASSERT_TRUE(VirtualClock::Select());
    ReportLines lines;
    Start();
    AnalogIO aio(4, 254);
    // The simulated counter runs at 10 pulses per second.
    mod->SetCounterFrequency(10.0);
    unsigned count0 = 0, time0 = 0, count = 0, time = 0;
    ASSERT_EQ(I2C_OK, aio.RMYoungReading(count0, time0));
    ASSERT_TRUE(VirtualClock::RunFor(2000));
    ASSERT_EQ(I2C_OK, aio.RMYoungReading(count, time));
    // 2000 ms at 10 Hz gives 20 counts. The time field advances 65536 over the same 2000 ms, which
    // is 32768 per second.
    EXPECT_EQ(20u, count - count0);
    EXPECT_EQ(65536u, time - time0);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, WFormat(L"AnalogIO_API::RMYoungReading count %u, time %u.", count, time)));

    // Two readings an interval apart.
    double hz = 0;
    std::atomic<int> result{-1};
    {
        // With the flag true, two counter readings are taken 1000 ms apart. The four requests of
        // opcode 25 are the two from RMYoungReading plus these two.
        Worker reader([&] { result = aio.ReadFrequency(1000, true, hz); });
        ASSERT_TRUE(RunUntil([&] { return reader.Done(); }, 2000, 1));
    }
    EXPECT_EQ(I2C_OK, result.load());
    EXPECT_NEAR(10.0, hz, 1e-9);
    EXPECT_EQ(4u, mod->Received(25));
    // One interval later one request suffices: the last reading is the start.
    mod->SetCounterFrequency(20.0);
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    // The last reading is one interval old, so a single request serves as the end point: about 20
    // counts over 1000 ms give 20 Hz.
    ASSERT_EQ(I2C_OK, aio.ReadFrequency(1000, false, hz));
    EXPECT_EQ(5u, mod->Received(25));
    EXPECT_NEAR(20.0, hz, 0.1);
    // Long after, two readings again.
    mod->ClearCounterFrequency();
    // After 5000 ms the last reading is too old to reuse, so two requests go out (5 + 2 = 7). With
    // the counter cleared, the result is 0 Hz.
    ASSERT_TRUE(VirtualClock::RunFor(5000));
    {
        Worker reader([&] { result = aio.ReadFrequency(1000, false, hz); });
        ASSERT_TRUE(RunUntil([&] { return reader.Done(); }, 2000, 1));
    }
    EXPECT_EQ(7u, mod->Received(25));
    EXPECT_EQ(0.0, hz);
    // A failed first reading is reported.
    i2csim::InjectFault(i2csim::Fault::Nak, 25, 4, 25);
    EXPECT_EQ(I2C_NAK, aio.ReadFrequency(1000, false, hz));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"AnalogIO::ReadFrequency Failed first reading due to I2C error."));
}

TEST_F(AnalogTest, OutputsAndCommandNames) {
    Start();
    AnalogIO aio(4, 254);
    // The pulse is recorded once by the module, as on with width 300.
    EXPECT_EQ(I2C_OK, aio.CmdPulseOut(true, 300));
    EXPECT_EQ(I2C_OK, aio.CmdSetAux1On());
    ASSERT_EQ(1u, mod->Pulses().size());
    EXPECT_TRUE(mod->Pulses()[0].on);
    EXPECT_EQ(300, mod->Pulses()[0].width);
    EXPECT_TRUE(mod->Aux1());
    EXPECT_EQ(I2C_OK, aio.CmdSetAux1Off());
    EXPECT_FALSE(mod->Aux1());
    // The 0x40 bit does not change the name: 10 | 0x40 is still "Measure Voltage". An opcode
    // without a name, such as 44, gives "Unknown".
    const std::pair<int, const wchar_t*> names[] = {
        {9, L"Calibrate"}, {10 | 0x40, L"Measure Voltage"}, {12, L"Measure 4-20 ma"}, {32, L"Read HiGain Calibration Data"},
        {3, L"Read Type"}, {44, L"Unknown"},
    };
    for (const auto& [op, name] : names) EXPECT_STREQ(name, aio.GetCmdStr(static_cast<unsigned char>(op))) << op;
}

}  // namespace
