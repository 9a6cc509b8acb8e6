// The outputs' current-data tags: names made unique, the three values, writing back through the
// measurement's first input, live runs on evaluation; and the whole way from a simulated channel
// through a recorded Instantaneous measurement into the data log and the tag.
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <thread>

#include "analogtest.h"
#include "base/values/value.h"
#include "engine/core/measops.h"
#include "engine/outputs/outputdctag.h"
#include "outputtest.h"

using namespace outputtest;

namespace {

// Counts live runs made through Produce.
std::atomic<int> g_runs{0};

// A live run's result: the output's next reading is 42.
void Produce(TMeasurement& m, const TTime& time, bool live, bool) {
    ++g_runs;
    CSensorData r = Reading(42.0, time);
    // The live flag passed to the run is handed on to the first output.
    m.m_Outputs[0]->ProcessData(r, live);
}

class OutputDCTags : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::UseVirtualClockAt(At(10, 0, 0));
        // The Instantaneous operation is replaced by Produce for the test and restored in
        // TearDown.
        previous = SetMeasOperationForTest(eInstantaneous, &Produce);
    }
    void TearDown() override { SetMeasOperationForTest(eInstantaneous, previous); }
    TMeasOperation previous = nullptr;
    // Two measurements, so outputs can be added to M(1).
    Station station{2};
};

TEST_F(OutputDCTags, NamesAreMadeUniqueAndTheOutputTakesThem) {
    TOutput& a = station.Add(L"AirTemp");
    // The duplicate on measurement index 1 is renamed AirTemp01; "airtemp" clashes regardless of
    // case and becomes airtemp02, keeping its own case.
    TOutput& b = station.Add(L"AirTemp", 1);
    TOutput& c = station.Add(L"airtemp");
    EXPECT_EQ(CString(L"AirTemp"), a.GetName());
    EXPECT_EQ(CString(L"AirTemp01"), b.GetName());
    EXPECT_EQ(CString(L"airtemp02"), c.GetName());
    EXPECT_EQ(CString(L"AirTemp01"), b.GetDCTag()->GetName());
    TDCTag* found = nullptr;
    DCTagLock.LockRead(INFINITE);
    // The list is looked up in upper case under the read lock.
    EXPECT_TRUE(DCTagList.Lookup(L"AIRTEMP01", found));
    DCTagLock.UnlockRead();
    EXPECT_EQ(b.GetDCTag(), found);
    int m = -1, o = -1;
    // The tag reports its source as measurement 1, output 0.
    EXPECT_TRUE(found->GetSource(m, o));
    EXPECT_EQ(1, m);
    EXPECT_EQ(0, o);
}

TEST_F(OutputDCTags, ValuesByIndex) {
    TOutput& out = station.Add(L"Stage");
    TDCTag* tag = out.GetDCTag();
    ASSERT_NE(nullptr, tag);
    // Value 0 is the reading, 1 the alarm word, 2 the value that starts a live run.
    EXPECT_EQ(3, tag->GetNumValues());
    int type = -1, quality = -1;
    TValue value;
    ASSERT_TRUE(tag->GetTag(0, type, value, quality));
    EXPECT_EQ(8, type);  // the new output's 0.0
    EXPECT_EQ(qualityUndefined, quality);

    CSensorData bad = Reading(3.0, At(10, 0, 0), qualityBad);
    bad.m_AlarmBits = 0x10001;
    out.SetData(bad);
    // The alarm word is given with quality 0 even though the reading is bad; SetAlarm writes
    // straight into the output's data.
    ASSERT_TRUE(tag->GetTag(1, type, value, quality));
    EXPECT_EQ(11, type);
    EXPECT_EQ(0, quality);
    EXPECT_EQ(0x10001, value.AsInteger());
    EXPECT_EQ(0x10001, tag->GetAlarm());
    tag->SetAlarm(2);
    EXPECT_EQ(2u, out.GetData().m_AlarmBits);

    const struct {
        TValue v;
        int type;
    } forms[] = {{TValue(7), 4}, {TValue(L"text"), 9}};
    for (const auto& f : forms) {
        CSensorData r = out.GetData();
        r.m_Value = f.v;
        out.SetData(r);
        ASSERT_TRUE(tag->GetTag(0, type, value, quality));
        EXPECT_EQ(f.type, type);
    }
    // Indexes outside 0 to 2 are refused.
    EXPECT_FALSE(tag->GetTag(3, type, value, quality));
    EXPECT_FALSE(tag->GetTag(-1, type, value, quality));
    EXPECT_TRUE(tag->StartTag());
    EXPECT_TRUE(tag->StopTag());
    EXPECT_TRUE(tag->IsCurDataTag());
    // IsCurDataTag follows m_IsBXPCurData and IsViewableTag follows m_Display.
    out.m_IsBXPCurData = false;
    EXPECT_FALSE(tag->IsCurDataTag());
    out.m_Display = false;
    EXPECT_FALSE(tag->IsViewableTag());
}

TEST_F(OutputDCTags, IndexTwoAnswersFromBeforeTheLiveRunItStarts) {
    TOutput& out = station.Add(L"Stage");
    out.SetData(Reading(1.5, At(10, 0, 0)));
    int type = -1, quality = -1;
    TValue value;
    // Index 2 answers 1.5, the value held before the run it starts; afterwards index 0 shows
    // Produce's 42 with good quality.
    ASSERT_TRUE(out.GetDCTag()->GetTag(2, type, value, quality));
    EXPECT_EQ(1, g_runs);
    EXPECT_EQ(1.5, value.AsDouble());
    ASSERT_TRUE(out.GetDCTag()->GetTag(0, type, value, quality));
    EXPECT_EQ(42.0, value.AsDouble());
    EXPECT_EQ(qualityGood, quality);
}

// A reader that finds a tag in the list uses it whole: the tag leaves the list before its own
// part goes (the thread sanitizer sees the fault as a race on the tag's virtual table).
TEST_F(OutputDCTags, ATagGoesWhileAnotherThreadReadsTheList) {
    TOutput& out = station.Add(L"Stage");
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::thread reader([&] {
        while (!stop) {
            DCTagLock.LockRead(INFINITE);
            TDCTag* tag = nullptr;
            if (DCTagList.Lookup(L"Stage01", tag) && tag && tag->GetNumValues() == 3) ++found;
            DCTagLock.UnlockRead();
        }
    });
    // Each added tag for the same output is named Stage01, since the output's own tag holds Stage;
    // deleting it must take it out of the list.
    for (int i = 0; i < 300; ++i) delete new TOutputDCTag(out);  // the second tag: "Stage01"
    // And once more, until the reader has met a tag in the list.
    while (found == 0) delete new TOutputDCTag(out);
    stop = true;
    reader.join();
    TDCTag* left = nullptr;
    DCTagLock.LockRead(INFINITE);
    // Every added tag has left the list.
    EXPECT_FALSE(DCTagList.Lookup(L"Stage01", left));
    DCTagLock.UnlockRead();
}

TEST_F(OutputDCTags, EvaluationRunsOnlyAnEnabledMeasurementWithLiveRuns) {
    TOutput& out = station.Add(L"Stage");
    station.M().m_Enable = false;
    // A disabled measurement, or one of type Average, is not run.
    EXPECT_FALSE(out.GetDCTag()->EvalTag());
    EXPECT_EQ(0, g_runs);
    station.M().m_Enable = true;
    station.M().m_MeasType = L"Average";
    EXPECT_FALSE(out.GetDCTag()->EvalTag());
    EXPECT_EQ(0, g_runs);
    station.M().m_MeasType = L"Instantaneous";
    EXPECT_TRUE(out.GetDCTag()->EvalTag());
    EXPECT_EQ(1, g_runs);
}

TEST_F(OutputDCTags, SettingAValueWritesItBackToAConstantInput) {
    TOutput& out = station.Add(L"Preset");
    TMeasurement& m = station.M();
    auto* constant = new TInput(m, L"Constant", L"");
    constant->m_nIndex = 0;
    m.m_Inputs.push_back(constant);
    TDCTag* tag = out.GetDCTag();

    // Setting value 0 writes the output's value and the constant input's value.
    ASSERT_TRUE(tag->SetTag(0, 0, TValue(12.5), 0));
    EXPECT_EQ(12.5, out.GetData().m_Value.AsDouble());
    EXPECT_EQ(12.5, constant->m_ConstValue.AsDouble());
    ASSERT_TRUE(tag->SetTag(1, 0, TValue(0x100), 0));
    EXPECT_EQ(0x100u, out.GetData().m_AlarmBits);
    EXPECT_FALSE(tag->SetTag(3, 0, TValue(1.0), 0));
    // Setting index 2 runs the measurement once.
    ASSERT_TRUE(tag->SetTag(2, 0, TValue(3.0), 0));
    EXPECT_EQ(1, g_runs);  // and then evaluated

    constant->m_ReadOnly = true;
    // A read-only constant refuses the value, and an Average measurement refuses every index.
    EXPECT_FALSE(tag->SetTag(0, 0, TValue(1.0), 0));
    TOutput& average = station.Add(L"Mean", 1);
    station.M(1).m_MeasType = L"Average";
    for (int index : {0, 1, 2}) EXPECT_FALSE(average.GetDCTag()->SetTag(index, 0, TValue(1.0), 0));
}

// ---- end to end ----

constexpr const wchar_t* kData = L"\\Flash Disk\\data.log";

// The analog station supplies simulated channels; the data log is created after its setup.
class EndToEnd : public analogtest::AnalogStation {
protected:
    void SetUp() override {
        AnalogStation::SetUp();
        MakeLog(kData);
    }
    void TearDown() override {
        // Recording is stopped before the base teardown if a test left it running.
        if (Engine.IsRunning()) enginetest::StopRecording();
        AnalogStation::TearDown();
        Pentar.Empty();
    }
};

TEST_F(EndToEnd, AVoltageEveryTenSecondsIsLoggedOnItsGridAndShownByItsTag) {
    TMeasurement& m = AddMeasurement();
    // A 10-second interval with channel 4 at 1.234 V: by 10:00:35 the runs at 10:00:10, 10:00:20
    // and 10:00:30 give three entries.
    m.m_Interval = L"00:00:10";
    AddInput(m, L"Voltage", 4);
    TOutput& out = AddOutput(m, L"Level");
    out.m_Log = kData;
    out.m_RightDigits = 3;
    sim->SetChannel(4, 1.234);

    testsupport::OnThread([] {
        // The engine is started on another thread.
        Engine.Start(false);
        return 0;
    });
    ASSERT_TRUE(Engine.IsRunning());
    testsupport::RunUntil([] { return TTime::GetCurrentTime() >= At(10, 0, 35); }, 600000, 5);
    enginetest::StopRecording();

    const std::vector<Entry> entries = Entries(kData);
    ASSERT_EQ(3u, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(At(10, 0, 10 * static_cast<int>(i + 1)), entries[i].time);
        EXPECT_EQ(std::wstring(L"Level"), entries[i].name);
        // Three right digits keep the logged value within 0.0005 of 1.234.
        EXPECT_NEAR(1.234, std::wcstod(entries[i].value.c_str(), nullptr), 0.0005);
        EXPECT_EQ(qualityGood, entries[i].quality);
    }
    int type = -1, quality = -1;
    TValue value;
    ASSERT_TRUE(out.GetDCTag()->GetTag(0, type, value, quality));
    EXPECT_EQ(8, type);
    EXPECT_EQ(qualityGood, quality);
    EXPECT_NEAR(1.234, value.AsDouble(), 1e-4);
}

}  // namespace
