// The demonstration station's setup, loaded in-process by the libraries that read it, as the main
// program loads it at start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/report.h"
#include "engine/engine.h"
#include "engine/input.h"
#include "engine/measurement.h"
#include "engine/output.h"
#include "logs/logmanager/pentar.h"
#include "modbus/mbmgr.h"
#include "platform/board/boardconfig.h"
#include "platform/files/root.h"
#include "setup/setup.h"
#include "setup/tests/helpers.h"
#include "testsupport/station.h"

namespace {

// Every measurement as configured, every line of the load clean: no warning or error, and no
// property, tag or section of the file that the libraries skip.
TEST(DemoStation, SetupLoadsWithoutAWarning) {
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    ReportLines lines;
    ASSERT_TRUE(Pentar.OnAppInit());
    MBMgr.OnAppInit();
    ASSERT_TRUE(Engine.OnAppInit());
    ASSERT_TRUE(::Setup.OnAppInit());

    for (const auto& [level, text] : lines.Lines()) {
        EXPECT_EQ(0, level & (REPORT_WARNING | REPORT_ERROR | REPORT_FATAL)) << CString(text.c_str()).ToAnsi();
        for (const wchar_t* skipped : {L"Unrecognized", L"Unexpected", L"Skipping", L"Discarding"})
            EXPECT_EQ(std::wstring::npos, text.find(skipped)) << CString(text.c_str()).ToAnsi();
    }

    ASSERT_EQ(3u, Measurements.size());
    const struct {
        const wchar_t* name;
        EMeasTypes type;
        const wchar_t* interval;
        EInputTypes input;
        std::vector<std::wstring> logged;
    } expected[] = {
        {L"Stage", eInstantaneous, L"00:00:05", eInputVoltage, {L"Stage"}},
        {L"WaterTemp", eInstantaneous, L"00:00:10", eInputSDI, {L"WaterTemp"}},
        {L"Level", eAverage, L"00:01:00", eInputVoltage, {L"LevelAvg", L"LevelMin", L"LevelMax"}},
    };
    for (size_t i = 0; i < 3; ++i) {
        TMeasurement& m = *Measurements[i];
        SCOPED_TRACE(m.GetFullName().ToAnsi());
        EXPECT_EQ(m.m_MeasName.AsCString(), CString(expected[i].name));
        EXPECT_EQ(m.GetType(), expected[i].type);
        EXPECT_TRUE(m.IsEnabled());
        EXPECT_EQ(m.m_Interval.AsCString(), CString(expected[i].interval));
        ASSERT_EQ(1, m.GetInputCount());
        TInput& input = *m.m_Inputs[0];
        EXPECT_EQ(input.GetType(), expected[i].input);
        std::vector<std::wstring> logged;
        for (TOutput* o : m.m_Outputs)
            if (o->IsLogged()) {
                logged.push_back(o->m_Name.AsCString().GetString());
                EXPECT_EQ(o->GetLogFile(), CString(L"\\Flash Disk\\data.log"));
            }
        EXPECT_EQ(logged, expected[i].logged);
    }
    // The analog inputs read channel 1 of the first analog module, whose value the board gives.
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(1, Measurements[i]->m_Inputs[0]->m_Module.AsInteger());
        EXPECT_EQ(1, Measurements[i]->m_Inputs[0]->m_Channel.AsInteger());
    }
    EXPECT_EQ(BoardConfig::GetString(L"Analog 1", L"Channel1"), L"1.234");
    // Sensor 0, "0M!", its first value.
    TInput& sdi = *Measurements[1]->m_Inputs[0];
    EXPECT_EQ(sdi.m_SDIAddress.AsCString(), CString(L"0"));
    EXPECT_EQ(sdi.m_SDICommand.AsCString(), CString(L"M!"));
    EXPECT_EQ(1, sdi.m_SDIParam.AsInteger());
    TMeasurement& average = *Measurements[2];
    EXPECT_EQ(average.m_SampleInterval.AsCString(), CString(L"00:00:05"));
    EXPECT_EQ(average.m_SampleDuration.AsCString(), CString(L"00:01:00"));

    ::Setup.OnAppExit();
    Engine.OnAppExit();
    MBMgr.OnAppExit();
    Pentar.OnAppExit();
    for (TMeasurement* m : Measurements) delete m;
    Measurements.clear();
}

}  // namespace
