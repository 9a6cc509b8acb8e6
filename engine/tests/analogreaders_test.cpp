// The analog readers against the simulated analog module: each channel type's arithmetic and
// configuration, the internal signals of module 1, and IntBatt.
#include <gtest/gtest.h>

#include <cmath>

#include "analogtest.h"

using analogtest::AnalogStation;

namespace {

class AnalogReaders : public AnalogStation {};

// The channel stays at 0.004 throughout, so only the shunt value changes the result: 100 ohms
// reads a fifth of what 20 ohms reads (0.8 against 4.0 mA), and "0" reads the same as 20.
TEST_F(AnalogReaders, CurrentLoopScalesByTheShuntResistor) {
    const struct {
        const wchar_t* resistor;
        double mA;
    } cases[] = {{L"100", 0.8}, {L"20", 4.0}, {L"0", 4.0}};
    sim->SetChannel(1, 0.004);
    for (const auto& c : cases) {
        // NewInput puts each case in a measurement of its own, and Read clears the sample cache,
        // so every case reads the sensor afresh.
        TInput& in = NewInput(L"4-20ma");
        in.m_Resistor = c.resistor;
        const CSensorData data = Read(in);
        EXPECT_EQ(qualityGood, data.m_Quality) << c.resistor;
        EXPECT_NEAR(c.mA, data.m_Value.AsDouble(), 1e-4) << c.resistor;
        EXPECT_EQ(CString(L"mA"), data.m_Units);
    }
}

// With a 20 ohm shunt the value is the channel's amps times 1000 in mA; 3.8 and 21.0 mA are good,
// 3.7 and 21.1 mA are bad, and a bad reading still keeps its value.
TEST_F(AnalogReaders, LoopCurrentOutOfRangeIsBadAndKeepsItsValue) {
    const struct {
        double amps;
        int quality;
    } cases[] = {{0.0037, qualityBad}, {0.021, qualityGood}, {0.0038, qualityGood}, {0.0211, qualityBad}};
    for (const auto& c : cases) {
        sim->SetChannel(1, c.amps);
        // "PR" is used as a loop-current input type here.
        TInput& in = NewInput(L"PR");
        in.m_Resistor = L"20";
        const CSensorData data = Read(in);
        EXPECT_NEAR(c.amps * 1000, data.m_Value.AsDouble(), 1e-4);
        EXPECT_EQ(c.quality, data.m_Quality) << c.amps;
        EXPECT_EQ(CString(L"mA"), data.m_Units);
    }
}

// 1.25 V, half of the 2.5 V at which the divider fails below, gives exactly the 1000 ohm resistor.
TEST_F(AnalogReaders, ResistanceFromTheExcitationDivider) {
    TInput& in = NewInput(L"Resistance");
    in.m_Resistor = L"1000";
    sim->SetChannel(1, 1.25);
    const CSensorData data = Read(in);
    EXPECT_EQ(qualityGood, data.m_Quality);
    EXPECT_NEAR(1000.0, data.m_Value.AsDouble(), 0.01);
    EXPECT_EQ(CString(L"ohms"), data.m_Units);
}

// At the excitation voltage the divider has no lower part: no number, so 0.0 and bad.
TEST_F(AnalogReaders, ResistanceAtTheExcitationVoltageIsBadNotInfinite) {
    TInput& in = NewInput(L"Resistance");
    sim->SetChannel(1, 2.5);
    const CSensorData data = Read(in);
    EXPECT_EQ(qualityBad, data.m_Quality);
    EXPECT_EQ(0.0, data.m_Value.AsDouble());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1.I1: reading is not a number, set to 0.0"));
}

// Without sense the value is the channel over 2.5 (0.5 / 2.5 = 0.2). With sense, channel 2
// supplies the excitation, and the expected value is (0.5 - 2.5 + 2.4) / (2 × 2.4 - 2.5).
TEST_F(AnalogReaders, BridgeWithAndWithoutExcitationSense) {
    sim->SetChannel(1, 0.5);
    sim->SetChannel(2, 2.4);
    TInput& plain = NewInput(L"Bridge");
    EXPECT_NEAR(0.2, Read(plain).m_Value.AsDouble(), 1e-4);
    TInput& sensed = NewInput(L"Bridge");
    sensed.m_HasVexciteSense = true;
    const CSensorData data = Read(sensed);
    EXPECT_EQ(qualityGood, data.m_Quality);
    EXPECT_NEAR((0.5 - 2.5 + 2.4) / (4.8 - 2.5), data.m_Value.AsDouble(), 1e-4);

    // A sense voltage of 1.25 leaves the formula no divisor.
    sim->SetChannel(2, 1.25);
    TInput& zero = NewInput(L"Bridge");
    zero.m_HasVexciteSense = true;
    EXPECT_EQ(qualityBad, Read(zero).m_Quality);
    EXPECT_EQ(0.0, zero.GetData().m_Value.AsDouble());
}

TEST_F(AnalogReaders, FullScaleSetsTheGainOrLeavesIt) {
    sim->SetChannel(1, 0.01);
    const struct {
        const wchar_t* fullScale;
        int gain;
    } cases[] = {{L"78mV", 16}, {L"0-5V/+-2.5V", 1}, {L"10V", 4}};
    for (const auto& c : cases) {
        TInput& in = NewInput(L"Voltage");
        in.m_FullScale = c.fullScale;
        // The gain is reset to 4 before each read, so a full scale text the reader does not know
        // shows up as an unchanged 4.
        IOModList.GetAnalogIO(1)->SetConfigurationGain(CAnalogChannel(1), 4);
        Read(in);
        EXPECT_EQ(c.gain, Gain(1)) << c.fullScale;  // an unknown full scale leaves the 4
        EXPECT_NEAR(0.01, in.GetData().m_Value.AsDouble(), 1e-4);
    }
}

// No module 3 is on the bus, because Start creates only one analog module.
TEST_F(AnalogReaders, MissingModuleIsReportedAndBad) {
    TInput& in = NewInput(L"Voltage");
    in.m_Module = 3;
    const CSensorData data = Read(in);
    EXPECT_EQ(qualityBad, data.m_Quality);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"M1.I1: AIO:3 not found"));
}

TEST_F(AnalogReaders, InternalSignalsOfModuleOne) {
    TInput& battery = NewInput(L"Battery");
    EXPECT_NEAR(12.6, Read(battery).m_Value.AsDouble(), 1e-3);
    EXPECT_EQ(CString(L"V"), battery.GetData().m_Units);
    TInput& solar = NewInput(L"Solar");
    EXPECT_NEAR(13.5, Read(solar).m_Value.AsDouble(), 1e-3);

    // Channel 9 carries the internal temperature voltage, converted by a fifth-degree polynomial;
    // at 0 V only the constant -58.208 remains.
    sim->SetChannel(9, 0.5);
    const double v = 0.5;
    const double c = -58.208 + 149.3 * v - 180.7 * v * v + 148.99 * std::pow(v, 3) - 61.952 * std::pow(v, 4) +
                     10.61 * std::pow(v, 5);
    const struct {
        const wchar_t* units;
        double value;
    } cases[] = {{L"Celsius", c}, {L"fahrenheit", c * 1.8 + 32}, {L"FAHRENHEIT", c * 1.8 + 32}, {L"Kelvin", c}};
    for (const auto& k : cases) {
        TInput& temp = NewInput(L"InternalTemp");
        temp.m_TempUnits = k.units;
        const CSensorData data = Read(temp);
        EXPECT_EQ(qualityGood, data.m_Quality);
        EXPECT_NEAR(k.value, data.m_Value.AsDouble(), 1e-3) << k.units;
        EXPECT_EQ(CString(k.units), data.m_Units);
    }
    sim->SetChannel(9, 0.0);
    TInput& cold = NewInput(L"InternalTemp");
    EXPECT_NEAR(-58.208, Read(cold).m_Value.AsDouble(), 1e-6);
}

TEST_F(AnalogReaders, IntBattReadsTheSupply) {
    bool ok = false;
    const double volts = testsupport::OnThread([&] { return IntBatt(&ok); }, 1);
    EXPECT_TRUE(ok);
    EXPECT_NEAR(12.6, volts, 1e-3);
}

// A plain test with no fixture starts no bus, so module 1 is absent: IntBatt gives 0.0 and clears
// the flag it was handed as true.
TEST(IntBatt, WithoutModuleOneGivesZeroAndFalse) {
    bool ok = true;
    EXPECT_EQ(0.0, IntBatt(&ok));
    EXPECT_FALSE(ok);
}

}  // namespace
