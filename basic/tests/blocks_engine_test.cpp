// Basic inputs with the real engine: an input whose type names a Basic function reads what the
// function computes, a failing function marks the reading bad with its error text, and the
// engine's type list shows a new source's names without a restart.
#include <gtest/gtest.h>

#include <string>

#include "basic/backend/runtime.h"
#include "basic/frontend/symbols.h"
#include "basic/host/basic.h"
#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/outputs/procstep.h"
#include "platform/files/atomicfile.h"
#include "engine/tests/readertest.h"

namespace {

// Stores the source under the board's Flash Disk folder. A failed write records a fatal failure
// from inside this helper.
void WriteSource(const wchar_t* name, const std::string& text) {
    ASSERT_TRUE(ReplaceBoardFile(CString(L"\\Flash Disk\\") + name, text.data(), text.size()));
}

// TearDown shuts Basic down before the reader base class tears down its own state.
class BasicEngineBlocks : public readertest::Readers {
protected:
    void TearDown() override {
        Basic.OnAppExit();
        Readers::TearDown();
    }
};

// The input Windspeed reads what INPUT_WINDSPEED computes, 6 × 1.25 = 7.5, with a quality that is
// not bad. The input Broken fails in INPUT_BROKEN, so its reading is marked bad and the error text
// reaches the report lines.
TEST_F(BasicEngineBlocks, AnInputReadsWhatItsFunctionComputes) {
    WriteSource(L"WIND.BAS",
                "PUBLIC FUNCTION INPUT_WINDSPEED(R)\r\n  R.Data = 6 * 1.25\r\n  R.Quality = \"G\"\r\n  INPUT_WINDSPEED = R\r\nEND FUNCTION\r\n"
                "PUBLIC FUNCTION INPUT_BROKEN(R)\r\n  INPUT_BROKEN = 1 / 0\r\nEND FUNCTION\r\n");
    // The sources are written before OnAppInit so that start-up compiles them.
    Basic.OnAppInit();
    ASSERT_TRUE(Basic.IsRunning());

    TInput& wind = NewInput(L"Windspeed");
    const CSensorData d = Read(wind);
    EXPECT_DOUBLE_EQ(d.m_Value.AsDouble(), 7.5);
    EXPECT_NE(d.m_Quality, qualityBad);

    TInput& broken = NewInput(L"Broken");
    EXPECT_EQ(Read(broken).m_Quality, qualityBad);
    EXPECT_TRUE(lines.Contains(L"returned error: DIVIDE BY ZERO"));
}

// PROC_SCALE doubles the data, 3.25 → 6.5, and leaves the quality as it was. The step named Scale
// reports its type as eBasic.
TEST_F(BasicEngineBlocks, AProcessingStepDoublesTheReading) {
    WriteSource(L"SCALE.BAS", "PUBLIC FUNCTION PROC_SCALE(R)\r\n  R.Data = R.Data * 2\r\n  PROC_SCALE = R\r\nEND FUNCTION\r\n");
    Basic.OnAppInit();
    TProcStep step(L"Scale");
    EXPECT_EQ(TProcStep::eBasic, step.GetType());
    CSensorData r;
    r.m_Value = 3.25;
    r.m_Quality = qualityGood;
    step.Execute(r);
    EXPECT_DOUBLE_EQ(r.m_Value.AsDouble(), 6.5);
    EXPECT_EQ(r.m_Quality, qualityGood);
}

// MEAS_X adds one to the static RUNS on each run. Three executions at different times on a worker
// thread must leave RUNS at 3 and log no error.
TEST_F(BasicEngineBlocks, AMeasurementTypeRunsItsSub) {
    WriteSource(L"MEAS.BAS", "STATIC RUNS = 0\r\nPUBLIC SUB MEAS_X\r\n  RUNS = RUNS + 1\r\nEND SUB\r\n");
    Basic.OnAppInit();
    TMeasurement m(L"x");
    m.m_nIndex = 0;
    for (int i = 0; i < 3; ++i)
        testsupport::OnThread([&] {
            m.Execute(enginetest::At(10, 0, 10 * i), false, false);
            return 0;
        });
    TBasicRuntime& runtime = TBasic::GetRuntime();
    // The symbol lookup gives RUNS' slot in the runtime's variable array, and Deref yields the
    // value stored there.
    const TSymbol* runs = runtime.m_Variables.Lookup(L"RUNS");
    ASSERT_NE(runs, nullptr);
    EXPECT_EQ(runtime.m_VariableArray.ElementRef(runs->m_nIndex).Deref().ArgInteger(), 3);
    EXPECT_FALSE(lines.Contains(L"returned error"));
}

// Writing TWO.BAS after OnAppInit is enough for Rain to appear in the list, and Level stays listed
// as well.
TEST_F(BasicEngineBlocks, TheTypeListShowsAnAddedSourceWithoutARestart) {
    WriteSource(L"ONE.BAS", "PUBLIC FUNCTION INPUT_LEVEL(R)\r\n  INPUT_LEVEL = R\r\nEND FUNCTION\r\n");
    Basic.OnAppInit();
    // The list is rebuilt on every call, so each check sees the files as they are at that moment.
    auto listed = [](const wchar_t* name) {
        TStringArray list;
        TInput::BuildTypeList(list);
        for (const CString& n : list)
            if (n == name) return true;
        return false;
    };
    EXPECT_TRUE(listed(L"Level"));
    EXPECT_FALSE(listed(L"Rain"));
    WriteSource(L"TWO.BAS", "PUBLIC FUNCTION INPUT_RAIN(R)\r\n  INPUT_RAIN = R\r\nEND FUNCTION\r\n");
    EXPECT_TRUE(listed(L"Rain"));
    EXPECT_TRUE(listed(L"Level"));
}

}  // namespace
