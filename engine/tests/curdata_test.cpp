#include <gtest/gtest.h>

#include "inputtest.h"
#include "modbus/mbmgr.h"
#include "outputtest.h"

using namespace outputtest;

namespace {

class CurData : public ::testing::Test {
protected:
    void SetUp() override { enginetest::UseVirtualClockAt(At(10, 0, 0)); }
    ReportLines lines;
    Station station{2};
};

// One line per output that is part of the current data, in list order, and one per input (the
// value as its text, with the reading's own digits); the Modbus manager reaches both texts once
// the engine has started up.
TEST_F(CurData, OneLinePerReadingOfOutputsAndInputs) {
    EXPECT_EQ(Engine.GetCurData(), CString(L""));
    TOutput& stage = station.Add(L"Stage");
    TOutput& hidden = station.Add(L"Hidden");
    TOutput& flow = station.Add(L"Flow", 1);
    hidden.m_IsBXPCurData = false;
    CSensorData r = Reading(4.25, TTime(2026, 3, 7, 9, 5, 1, 0));
    r.m_Units = L"ft";
    stage.SetData(r);
    hidden.SetData(r);
    flow.SetData(Reading(-12.5, TTime(2026, 12, 31, 23, 59, 59, 0), qualityBad));

    const CString expected = L"03/07/2026,09:05:01,M1.O1: Stage,4.25,ft,G\r\n"
                             L"12/31/2026,23:59:59,M2.O1: Flow,-12.5,,B\r\n";
    EXPECT_EQ(Engine.GetCurData(), expected);

    TInput& level = inputtest::AddInput(station.M(1), L"Voltage", L"Level");
    CSensorData v = Reading(1.5, TTime(2026, 1, 2, 3, 4, 5, 0), qualityUndefined);
    v.m_Units = L"V";
    level.SetData(v);
    const CString sensors = L"01/02/2026,03:04:05,M2.I1: Level,1.5,V,U\r\n";
    EXPECT_EQ(Engine.GetSensorsData(), sensors);

    ASSERT_TRUE(Engine.OnAppInit());
    EXPECT_EQ(MBMgr.GetCurData(), expected);
    EXPECT_EQ(MBMgr.GetSensorsData(), sensors);
}

}  // namespace
