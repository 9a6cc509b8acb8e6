// SDI inputs against simulated SDI-12 sensors on COM5:: the command as sent, the composite
// reading shared by the inputs of one sensor, and the value each input takes from it.
#include <gtest/gtest.h>

#include <algorithm>

#include "buses/sdi/sdi.h"
#include "platform/serial/serial.h"
#include "platform/sim/sdisensor.h"
#include "readertest.h"

namespace {

class SdiInputs : public readertest::Readers {
protected:
    void SetUp() override {
        Readers::SetUp();
        ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:sdi"));
        ASSERT_TRUE(sim::AttachToPort(L"COM5:", &bus));
        InitializeSDI(L"COM5:");
    }
    void TearDown() override {
        Readers::TearDown();
        sim::Detach(&bus);
    }
    TInput& SdiInput(TMeasurement& m, const wchar_t* command, int param) {
        TInput& input = AddInput(m, L"SDI");
        input.m_SDICommand = command;
        input.m_SDIParam = param;
        return input;
    }
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        for (const auto& c : bus.Commands()) out.push_back(c.text);
        return out;
    }
    sim::SdiBus bus;
};

TEST_F(SdiInputs, CommandIsCompletedAndEachInputTakesItsValueFromOneMeasurement) {
    sim::SdiSensor sensor;
    sensor.values = {"+1.23", "-4.5"};
    bus.Add(sensor);
    TMeasurement& m = AddMeasurement();
    TInput& first = SdiInput(m, L"M", 1);
    TInput& second = SdiInput(m, L"M", 2);
    TInput& third = SdiInput(AddMeasurement(), L"M!", 1);
    const TTime t = TTime::GetCurrentTime();

    CSensorData a = Read(first, false, t);
    CSensorData b = Read(second, false, t);
    EXPECT_DOUBLE_EQ(1.23, a.m_Value.AsDouble());
    EXPECT_EQ(qualityGood, a.m_Quality);
    EXPECT_DOUBLE_EQ(-4.5, b.m_Value.AsDouble());
    EXPECT_EQ(qualityGood, b.m_Quality);
    // "M" became "0M!", and the second input took the first one's reading.
    auto sent = Commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ("0M!", sent.front());
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), std::string("0M!")));
    // "0M!" stays as it is (a sensor of its own in the cache: another command text).
    bus.ClearRecords();
    EXPECT_DOUBLE_EQ(1.23, Read(third, false, t).m_Value.AsDouble());
    sent = Commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ("0M!", sent.front());
    CString line;
    line.Format(L"%s: SDI command = 0M!.", third.GetFullName());
    EXPECT_TRUE(lines.Has(line));
}

TEST_F(SdiInputs, ParameterBeyondTheValuesAndSensorErrorsReadBad) {
    sim::SdiSensor sensor;
    sensor.values = {"+1.0", "+2.0"};
    bus.Add(sensor);
    TMeasurement& m = AddMeasurement();
    struct Case {
        int param;
    } cases[] = {{3}, {0}, {-1}};
    for (const Case& c : cases) {
        Engine.m_SampleCache.ClearAll();
        TInput& input = SdiInput(m, L"M", c.param);
        CSensorData d = Read(input);
        EXPECT_EQ(qualityBad, d.m_Quality) << c.param;
        EXPECT_DOUBLE_EQ(0.0, d.m_Value.AsDouble()) << c.param;
        CString line;
        line.Format(L"%s: SDIParam %d not found", input.GetFullName(), c.param);
        EXPECT_TRUE(lines.Has(line)) << c.param;
    }

    // A sensor that never answers: the reader's error line, then nothing to take.
    bus.Update('0', [](sim::SdiSensor& s) { s.silent = true; });
    Engine.m_SampleCache.ClearAll();
    TInput& input = SdiInput(m, L"M", 1);
    CSensorData d = Read(input);
    EXPECT_EQ(qualityBad, d.m_Quality);
    CString line;
    line.Format(L"%s: SDI error, No response from sensor", input.GetFullName());
    EXPECT_TRUE(lines.Has(line));
}

// A vibrating wire with the settings of a new measurement: frequency and thermistor from one
// measurement command of the sensor.
TEST_F(SdiInputs, VibratingWireFrequencyAndTemperatureFromOneSensor) {
    sim::SdiSensor sensor;
    sensor.values = {"+1000.0", "+3000.0"};  // Hz, thermistor ohms
    bus.Add(sensor);
    auto* m = new TMeasurement(L"VibratingWire");
    m->m_nIndex = static_cast<int>(Measurements.size());
    Measurements.push_back(m);
    // The result equals the digits: A = 0, B = 1, C = 0, no temperature term.
    m->m_B = 1.0;
    const TTime t = TTime::GetCurrentTime();
    testsupport::OnThread(
        [&] {
            m->Execute(t, false, false);
            return 0;
        },
        1);
    auto out = [&](int i) { return m->m_Outputs[static_cast<size_t>(i)]->GetData(); };
    EXPECT_DOUBLE_EQ(out(3).m_Value.AsDouble(), 1000.0);
    EXPECT_DOUBLE_EQ(out(1).m_Value.AsDouble(), 1000.0);
    EXPECT_DOUBLE_EQ(out(0).m_Value.AsDouble(), 1000.0);
    EXPECT_EQ(out(0).m_Quality, qualityGood);
    // The thermistor's ohms through the default Steinhart-Hart step: room temperature.
    EXPECT_EQ(out(2).m_Quality, qualityGood);
    EXPECT_GT(out(2).m_Value.AsDouble(), 15.0);
    EXPECT_LT(out(2).m_Value.AsDouble(), 35.0);
    const auto sent = Commands();
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), std::string("0M!")));
}

}  // namespace
