// A measurement's element in the setup file and the changes of its properties at run time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "enginetest.h"
#include "engine/inputs/input.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

using namespace enginetest;

namespace {

CString Written(TMeasurement& m) {
    CXMLSetup xml;
    m.WriteSetup(xml);
    return xml.GetOutput();
}

// Reads the measurement from the text's first element.
void Read(TMeasurement& m, const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    xml.ReadNextToken(token);
    ASSERT_EQ(token.GetKind(), CXMLToken::tokStartTag);
    ASSERT_TRUE(m.ReadSetup(xml));
}

// Cuts the element that starts with `open` and ends with `close` (and its line end) out of text.
CString Without(const CString& text, const wchar_t* open, const wchar_t* close) {
    const int from = text.Find(open);
    const int to = text.Find(close);
    if (from < 0 || to < from) return text;
    const int lineStart = text.Left(from).ReverseFind(L'\n') + 1;
    return text.Left(lineStart) + text.Mid(to + static_cast<int>(wcslen(close)) + 2);
}

CString Text(const TValue& v) { return CString(v.AsCString()); }

// (Each test reads an element only once the measurement that wrote it is gone: the names of the
// station's current-data tags are unique, and a second "StageAvg" would be renamed.)
TEST(MeasurementSetup, WrittenElementReadsBackTheSame) {
    CString once;
    {
        TMeasurement m(L"Average");
        m.m_nIndex = 0;
        m.m_Interval = L"00:30:00";
        m.m_Inputs[0]->m_Module = 3;
        m.m_Outputs[2]->m_Units = L"ft";
        once = Written(m);
    }
    EXPECT_EQ(once.Find(L"<Measurement>"), 0);
    EXPECT_LT(once.Find(L"<Inputs>"), once.Find(L"<Outputs>"));
    EXPECT_LT(once.Find(L"</Outputs>"), once.Find(L"<Measurement\r\n"));

    TMeasurement back;
    Read(back, once);
    EXPECT_EQ(Written(back), once);
    EXPECT_EQ(back.GetType(), eAverage);
    EXPECT_EQ(back.m_Inputs[0]->m_Module.AsInteger(), 3);
    EXPECT_EQ(Text(back.m_Outputs[2]->m_Units), L"ft");
}

// Unknown parts are skipped; missing inputs and outputs come from the type, surplus ones go.
TEST(MeasurementSetup, PartsMissingSurplusOrUnknown) {
    ReportLines lines;
    CString text;
    {
        TMeasurement avg(L"Average");
        avg.m_MeasName = L"Flow";  // outputs keep their old names in the file
        avg.m_Interval = L"00:30:00";
        text = Without(Written(avg), L"<Outputs>", L"</Outputs>");
    }
    ASSERT_EQ(text.Find(L"<Outputs>"), -1);
    text.Replace(L"<Measurement>\r\n", L"<Measurement>\r\n\t<Foo>\r\n\t\t<Bar>\r\n\t\t</Bar>\r\n\t</Foo>\r\n");

    TMeasurement back;
    back.m_nIndex = 0;
    Read(back, text);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage: Unexpected meas tag \"Foo\". Skipping."));
    EXPECT_EQ(Text(back.m_Interval), L"00:30:00");
    ASSERT_EQ(back.GetOutputCount(), 8);
    const wchar_t* names[8] = {L"FlowAvg", L"FlowMin", L"FlowMax", L"FlowCnt",
                               L"FlowSTD", L"Flow",    L"FlowTMin", L"FlowTMax"};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(back.m_Outputs[static_cast<size_t>(k)]->GetName(), names[k]);
        EXPECT_TRUE(back.m_Outputs[static_cast<size_t>(k)]->m_Display.AsInteger() != 0) << k;
        EXPECT_EQ(back.m_Outputs[static_cast<size_t>(k)]->m_nIndex, k);
    }

    // An Instantaneous element with three outputs keeps output 0 only.
    CString three;
    {
        TMeasurement inst;
        inst.m_MeasName = L"Level";
        inst.SetDefaultOutputNames();
        inst.m_Outputs[0]->m_Units = L"m";
        inst.AddOutput(new TOutput(inst, L"Extra1"));
        inst.AddOutput(new TOutput(inst, L"Extra2"));
        three = Written(inst);
    }
    TMeasurement read;
    Read(read, three);
    ASSERT_EQ(read.GetOutputCount(), 1);
    EXPECT_EQ(read.m_Outputs[0]->GetName(), L"Level");
    EXPECT_EQ(Text(read.m_Outputs[0]->m_Units), L"m");
}

// The schedule values that are refused, before any lock.
TEST(MeasurementProperties, ScheduleChecks) {
    struct Case {
        const wchar_t* type;
        TProperty TMeasurement::*property;
        const wchar_t* value;
        ESetupPropertyError result;
    };
    const Case cases[] = {
        {L"Average", &TMeasurement::m_Interval, L"00:10:00", SPE_InvalidInterval},
        {L"Average", &TMeasurement::m_Interval, L"00:15:00", SPE_OK},
        {L"VectorAverage", &TMeasurement::m_Interval, L"00:10:00", SPE_InvalidInterval},
        {L"Instantaneous", &TMeasurement::m_Interval, L"00:10:00", SPE_OK},
        {L"Instantaneous", &TMeasurement::m_Interval, L"00:00:00", SPE_InvalidInterval},
        {L"Accumulate", &TMeasurement::m_Interval, L"00:00:00", SPE_OK},
        {L"Average", &TMeasurement::m_SampleInterval, L"00:20:00", SPE_InvalidSampleInterval},
        {L"Instantaneous", &TMeasurement::m_SampleInterval, L"00:20:00", SPE_InvalidSampleInterval},
        {L"Accumulate", &TMeasurement::m_SampleInterval, L"00:20:00", SPE_OK},
        {L"Average", &TMeasurement::m_SampleInterval, L"00:00:10", SPE_OK},
        {L"Average", &TMeasurement::m_SampleDuration, L"00:00:00", SPE_InvalidDuration},
        {L"Average", &TMeasurement::m_SampleDuration, L"00:20:00", SPE_InvalidDuration},
        {L"Average", &TMeasurement::m_SampleDuration, L"00:10:00", SPE_OK},
    };
    for (const Case& c : cases) {
        TMeasurement m(c.type);
        const CString before = Text(m.*c.property);
        EXPECT_EQ(m.SetProperty(m.*c.property, TValue(c.value), -1), c.result)
            << CString(c.type).ToAnsi() << " " << CString(c.value).ToAnsi();
        EXPECT_EQ(Text(m.*c.property), c.result == SPE_OK ? CString(c.value) : before);
    }
    for (const wchar_t* type : TMeasurement::m_szTypes) {
        TMeasurement m(type);
        EXPECT_EQ(m.SetProperty(m.m_SampleInterval, TValue(L"00:00:00"), -1), SPE_InvalidSampleInterval);
    }
    TMeasurement m(L"Average");
    ASSERT_EQ(m.SetProperty(m.m_SampleInterval, TValue(L"00:01:00"), -1), SPE_OK);
    EXPECT_EQ(m.SetProperty(m.m_SampleDuration, TValue(L"00:00:30"), -1), SPE_InvalidDuration);
}

// What needs the execute lock waits for it; what does not is stored at once. A new name renames
// the outputs only when asked.
TEST(MeasurementProperties, ExecuteLockAndNames) {
    UseVirtualClockAt(At(10, 0, 0));
    TMeasurement m(L"Average");
    ASSERT_TRUE(m.LockExecute(0));
    // A text from a property path becomes the property's own type.
    EXPECT_EQ(m.SetProperty(m.m_Threshold, TValue(L"2.5"), -1), SPE_OK);
    EXPECT_DOUBLE_EQ(m.m_Threshold.AsDouble(), 2.5);
    EXPECT_NE(m.m_Threshold.GetType() & TValue::TypeDouble, 0u);
    const TTime before = Now();
    EXPECT_EQ(testsupport::OnThread([&] { return m.SetProperty(m.m_MeasName, TValue(L"Flow"), -1); }),
              SPE_CannotLockExecution);
    EXPECT_GE((Now() - before).GetTotalMilliseconds(), 2000);
    EXPECT_EQ(Text(m.m_MeasName), L"Stage");
    m.UnlockExecute();

    EXPECT_EQ(m.SetProperty(m.m_MeasName, TValue(L"Flow"), 0), SPE_OK);
    EXPECT_EQ(m.m_Outputs[0]->GetName(), L"StageAvg");
    EXPECT_EQ(m.SetProperty(m.m_MeasName, TValue(L"Rain"), -1), SPE_OK);
    EXPECT_EQ(m.m_Outputs[0]->GetName(), L"RainAvg");
    EXPECT_EQ(m.m_Outputs[5]->GetName(), L"Rain");

    // A busy setup refuses every change.
    ASSERT_TRUE(::Setup.LockWrite(0));
    EXPECT_EQ(testsupport::OnThread([&] { return m.SetProperty(m.m_Threshold, TValue(1.0), -1); }), SPE_SetupLocked);
    ::Setup.UnlockWrite();
}

// Turning a measurement on starts its inputs' I/O after storing; off and unchanged start none.
TEST(MeasurementProperties, EnableStartsTheInputs) {
    ReportLines lines;
    CString name = L"MuxA";
    auto* mux = new TMux(name, 9, 2, 3);
    muxMgr.Add(mux);
    TMeasurement m;
    m.m_Inputs[0]->m_Mux = L"MuxA";
    m.m_Enable = false;
    EXPECT_EQ(m.SetProperty(m.m_Enable, TValue(true), -1), SPE_OK);
    EXPECT_TRUE(m.IsEnabled());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"MuxA: initializing mux"));
    lines.Clear();
    EXPECT_EQ(m.SetProperty(m.m_Enable, TValue(true), -1), SPE_OK);
    EXPECT_EQ(m.SetProperty(m.m_Enable, TValue(false), -1), SPE_OK);
    EXPECT_FALSE(m.IsEnabled());
    EXPECT_EQ(m.SetProperty(m.m_Enable, TValue(false), -1), SPE_OK);
    EXPECT_FALSE(lines.Contains(L"initializing mux"));
    muxMgr.InitSetup();
}

// A run of the measurement holds the execute lock until recording stops.
class LongRun : public ::testing::Test {
protected:
    void SetUp() override {
        UseVirtualClockAt(At(10, 14, 58));
        Recorder::Get().Install(eInstantaneous);
        Recorder::Get().body = [this](TMeasurement&, const TTime& time, bool) {
            {
                std::lock_guard<std::mutex> g(lock);
                starts.push_back(time);
            }
            if (held.exchange(false)) WaitForSingleObject(Engine.m_hStopEvent, INFINITE);
        };
        m.m_nIndex = 0;
        Measurements = {&m};
        Engine.Start(false);
        testsupport::RunUntil([this] { return Starts().size() == 1; });
    }
    void TearDown() override {
        if (Engine.GetRecState() == CEngine::eRunning) StopRecording();
        Measurements.clear();
    }
    std::vector<TTime> Starts() {
        std::lock_guard<std::mutex> g(lock);
        return starts;
    }
    TMeasurement m;
    std::atomic<bool> held{true};
    std::mutex lock;
    std::vector<TTime> starts;
};

TEST_F(LongRun, IntervalStopsRecordingAndRunsOnTheNewInterval) {
    EXPECT_EQ(testsupport::OnThread([&] { return m.SetProperty(m.m_Interval, TValue(L"00:05:00"), -1); }), SPE_OK);
    EXPECT_EQ(Text(m.m_Interval), L"00:05:00");
    testsupport::RunUntil([this] { return Starts().size() == 2; });
    EXPECT_EQ(Engine.GetRecState(), CEngine::eRunning);
    EXPECT_EQ(Starts(), (std::vector<TTime>{At(10, 15, 0), At(10, 20, 0)}));
}

TEST_F(LongRun, WithoutLeaveToStopNothingChanges) {
    EXPECT_EQ(testsupport::OnThread([&] { return m.SetProperty(m.m_Interval, TValue(L"00:05:00"), 0); }),
              SPE_CannotLockExecution);
    EXPECT_EQ(Text(m.m_Interval), L"00:15:00");
    EXPECT_EQ(Engine.GetRecState(), CEngine::eRunning);
}

}  // namespace
