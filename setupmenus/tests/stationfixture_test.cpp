// The setup menus' station fixture itself: the simulated SDI-12 sensors answer the engine's
// inputs, the registered ports show in the port registry, and recording can be held starting.
#include <gtest/gtest.h>

#include "setupmenus/tests/menustation.h"

namespace {

class StationFixture : public menustation::MenuStation {};

TEST_F(StationFixture, SdiSensorsPortsAndAHeldStart) {
    sim::SdiSensor sensor;
    sensor.values = {"+812.5", "+21.25"};
    StartSdi({sensor});
    TMeasurement& m = Add(L"VibratingWire");
    TInput& frequency = *m.m_Inputs.front();
    ASSERT_EQ(eInputSDI, frequency.GetType());
    frequency.m_SDICommand = L"M";
    frequency.m_SDIParam = 1;
    testsupport::OnThread([&] {
        frequency.Execute(TTime::GetCurrentTime(), true, false);
        return 0;
    }, 1);
    EXPECT_EQ(qualityGood, frequency.GetData().m_Quality);
    EXPECT_FALSE(Sdi().Commands().empty());

    AddPort(21, L"Radio");
    EXPECT_EQ(CString(L"Radio21:"), Coms.GetDisplayName(21));

    menustation::TRecordingPin pin(m);
    Engine.Start(true);
    panel().Advance(1000);
    EXPECT_EQ(CEngine::eStarting, Engine.GetRecState());
    pin.Release();
    WaitForState(CEngine::eRunning);
}

}  // namespace
