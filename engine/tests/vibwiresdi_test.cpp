// A vibrating-wire sensor read through a simulated SDI-12 sensor on COM5:, with the settings a
// new VibratingWire measurement gets: frequency and thermistor from one measurement command.
#include <gtest/gtest.h>

#include <algorithm>

#include "buses/sdi/sdi.h"
#include "platform/serial/serial.h"
#include "platform/sim/sdisensor.h"
#include "readertest.h"

namespace {

class VibratingWireSdi : public readertest::Readers {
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
    sim::SdiBus bus;
};

TEST_F(VibratingWireSdi, FrequencyAndTemperatureFromOneSensor) {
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
    // Both inputs took their values from one measurement command.
    int measures = 0;
    for (const auto& c : bus.Commands()) measures += c.text == "0M!";
    EXPECT_EQ(measures, 1);
}

}  // namespace
