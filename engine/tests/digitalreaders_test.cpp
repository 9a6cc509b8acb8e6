// BinIn, Counter, Frequency and QuadSE inputs on the simulated digital module: the lines as the
// module is told to set them up, and what each reads.
#include <gtest/gtest.h>

#include "analogtest.h"
#include "platform/board/i2c/i2cdigital.h"

using analogtest::AnalogStation;

namespace {

// Each test drives the lines of simulated digital module 1 and then checks both the module's
// configuration and what the input reads.
class DigitalInputs : public AnalogStation {
protected:
    void SetUp() override {
        Start(1, 1);
        // FindDigital(1) looks up the simulated module that inputs with m_Module 1 talk to. The
        // ASSERT ends the test before dio is used if that module is absent.
        dio = i2csim::FindDigital(1);
        ASSERT_NE(nullptr, dio);
    }
    // Creates an input of the given type and channel on module 1, the module dio points to. The
    // missing-module loop calls NewInput directly so it can choose module 2 instead.
    TInput& Digital(const wchar_t* type, int channel) {
        TInput& in = NewInput(type, channel);
        in.m_Module = 1;
        return in;
    }
    // Full pulses at the pin.
    void Pulses(int line, int n) {
        // Each pulse is 10 ms high and then 10 ms low in virtual time. So 12 pulses take 240 ms
        // and leave the line low.
        for (int i = 0; i < n; ++i) {
            dio->SetLine(line, true);
            VirtualClock::RunFor(10);
            dio->SetLine(line, false);
            VirtualClock::RunFor(10);
        }
    }
    // Runs an Execute with the live flag set on a helper thread, then returns what the input
    // stored. This is the path that must leave a counter's count as it is, unlike the scheduled
    // Read.
    static CSensorData ReadLive(TInput& input) {
        testsupport::OnThread([&] {
            input.Execute(TTime::GetCurrentTime(), true, false);
            return 0;
        }, 1);
        return input.GetData();
    }
    i2csim::DigitalModule* dio = nullptr;
};

TEST_F(DigitalInputs, CounterIsResetAfterAScheduledReadingButNotAfterALiveOne) {
    TInput& in = Digital(L"Counter", 2);
    in.m_ResetCount = true;
    ASSERT_TRUE(in.StartIO());
    Pulses(2, 12);
    CSensorData live = ReadLive(in);
    EXPECT_DOUBLE_EQ(12.0, live.m_Value.AsDouble());
    EXPECT_EQ(qualityGood, live.m_Quality);
    // The live read reported 12 pulses, yet the module still holds all 12.
    EXPECT_EQ(12u, dio->Count(2));

    // A scheduled read reports the 12 and then clears the module's count, so the read after it
    // gets 0.
    EXPECT_DOUBLE_EQ(12.0, Read(in).m_Value.AsDouble());
    EXPECT_EQ(0u, dio->Count(2));
    EXPECT_DOUBLE_EQ(0.0, Read(in).m_Value.AsDouble());

    // Without ResetCount the count goes on.
    in.m_ResetCount = false;
    Pulses(2, 3);
    // The value is checked on the second of two scheduled reads, so with ResetCount off the first
    // read did not clear the 3 pulses.
    Read(in);
    EXPECT_DOUBLE_EQ(3.0, Read(in).m_Value.AsDouble());
    ASSERT_TRUE(in.StopIO());
}

TEST_F(DigitalInputs, FallingEdgeBinInReportsTheTrueLevel) {
    TInput& in = Digital(L"BinIn", 3);
    in.m_UpdateOnChange = true;
    in.m_Edge = L"Falling";
    ASSERT_TRUE(in.StartIO());
    const auto config = dio->Config();
    EXPECT_TRUE(config.inverted & 0x04);  // the module alarms on the inverted line's rising edge
    EXPECT_TRUE(config.alarmEnabled & 0x04);
    EXPECT_FALSE(config.bothEdges & 0x04);

    dio->SetLine(3, true);
    // Although the module sees the line inverted, the reading follows the pin: high reads 1 and
    // low reads 0.
    CSensorData high = Read(in);
    EXPECT_EQ(1, high.m_Value.AsInteger());
    EXPECT_EQ(qualityGood, high.m_Quality);
    dio->SetLine(3, false);
    EXPECT_EQ(0, Read(in).m_Value.AsInteger());

    // A rising-edge input reads the level as it is; Invert turns it over.
    TInput& rising = Digital(L"BinIn", 4);
    rising.m_UpdateOnChange = true;
    ASSERT_TRUE(rising.StartIO());
    EXPECT_FALSE(dio->Config().inverted & 0x08);
    dio->SetLine(4, true);
    EXPECT_EQ(1, Read(rising).m_Value.AsInteger());
    // m_Invert is applied when the value is read, without a new StartIO, so the same high line now
    // reads 0.
    rising.m_Invert = true;
    EXPECT_EQ(0, Read(rising).m_Value.AsInteger());

    ASSERT_TRUE(in.StopIO());
    EXPECT_FALSE(dio->Config().inverted & 0x04);
    EXPECT_FALSE(dio->Config().alarmEnabled & 0x04);
    ASSERT_TRUE(rising.StopIO());
}

TEST_F(DigitalInputs, QuadratureDistanceByUnitsAndCircumference) {
    TInput& in = Digital(L"QuadSE", 1);
    in.m_QuadSEUnits = L"Feet";
    in.m_CountsPerTurn = L"100";
    in.m_Circumference = L"Half-Meter";
    ASSERT_TRUE(in.StartIO());
    // QuadSE on channel 1 uses two lines, and set-up sets both low bits of the shaft mask.
    EXPECT_EQ(0x03, dio->Config().shaft & 0x03);
    // 50 counts at 100 per turn make half a turn. Half of a 0.5 m circumference is 0.25 m, and
    // 0.25 / 0.3048 = 0.82021 ft.
    dio->Turn(1, 50);
    CSensorData d = Read(in);
    EXPECT_NEAR(0.82021, d.m_Value.AsDouble(), 1e-5);
    EXPECT_EQ(L"ft", std::wstring(d.m_Units));
    EXPECT_EQ(qualityGood, d.m_Quality);

    // Counter-clockwise rotation only changes the sign of the same distance.
    in.m_ClockwiseRotation = false;
    EXPECT_NEAR(-0.82021, Read(in).m_Value.AsDouble(), 1e-5);
    in.m_ClockwiseRotation = true;

    // Each expected value is half a turn times the circumference in the chosen units: 0.5 ×
    // 0.3048, 0.25, 0.5 and 0.5 × 2.5 = 1.25. The Foot-in-meters value is built from the float
    // 0.3048f, and EXPECT_DOUBLE_EQ allows only a few ulps, so the reading must carry that float's
    // rounding.
    struct Case {
        const wchar_t* units;
        const wchar_t* circumference;
        double expected;
    } cases[] = {
        {L"Meters", L"Foot", 0.5 * static_cast<double>(0.3048f)},
        {L"Meters", L"Half-Meter", 0.25},
        {L"Feet", L"Foot", 0.5},
        {L"Meters", L"Other", 0.5 * 2.5},
    };
    // Read only by the case whose circumference is Other.
    in.m_OtherCircumference = 2.5;
    for (const Case& c : cases) {
        in.m_QuadSEUnits = c.units;
        in.m_Circumference = c.circumference;
        CSensorData r = Read(in);
        EXPECT_DOUBLE_EQ(c.expected, r.m_Value.AsDouble()) << c.units << " " << c.circumference;
        EXPECT_EQ(std::wstring(c.units) == L"Feet" ? L"ft" : L"m", std::wstring(r.m_Units));
    }

    // Counts per turn that read as 0 give no distance: a bad reading and a warning.
    in.m_CountsPerTurn = L"0";
    // Counts per turn of 0 give bad quality, a value of 0 and a warning that names the text.
    CSensorData bad = Read(in);
    EXPECT_EQ(qualityBad, bad.m_Quality);
    EXPECT_DOUBLE_EQ(0.0, bad.m_Value.AsDouble());
    EXPECT_TRUE(lines.Contains(L"counts per turn \"0\" is not usable"));
    ASSERT_TRUE(in.StopIO());
    // StopIO releases both quadrature lines.
    EXPECT_EQ(0, dio->Config().shaft & 0x03);
}

TEST_F(DigitalInputs, FrequencyAndAMissingModule) {
    TInput& in = Digital(L"Frequency", 5);
    in.m_PeriodMS = 1000;
    ASSERT_TRUE(in.StartIO());
    EXPECT_EQ(16, dio->Speed());  // 0.5 s
    dio->SetFrequency(5, 20.0);
    // The first read's value is not checked. After one more second of virtual time, the second
    // read must be within 0.5 of 20 Hz.
    Read(in);
    VirtualClock::RunFor(1000);
    CSensorData f = Read(in);
    EXPECT_NEAR(20.0, f.m_Value.AsDouble(), 0.5);
    EXPECT_EQ(qualityGood, f.m_Quality);
    ASSERT_TRUE(in.StopIO());

    // Module 2 is not there: set-up and reading both say so, for every digital type.
    for (const wchar_t* type : {L"Frequency", L"Counter", L"BinIn", L"QuadSE"}) {
        // Channel 1 on module 2, which the station does not simulate.
        TInput& missing = NewInput(type, 1);
        missing.m_Module = 2;
        CString line;
        line.Format(L"%s: DIO:%d not found", missing.GetFullName(), 2);
        EXPECT_FALSE(missing.StartIO()) << type;
        EXPECT_TRUE(lines.Has(line)) << type;
        // Clearing the lines makes the next check show that a read reports the missing module
        // again, rather than finding the set-up's line.
        lines.Clear();
        CSensorData r = Read(missing);
        EXPECT_EQ(qualityBad, r.m_Quality) << type;
        EXPECT_TRUE(lines.Has(line)) << type;
    }
}

}  // namespace
