// Average, Accumulate and Instantaneous measurements over a Voltage input on the simulated
// analog module. A run is set up as its schedule would set it up (start, period end, next run)
// and executed on a platform thread while virtual time runs; before each sample the test gives
// the channel its value, or a failed conversion for a bad sample.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "analogtest.h"
#include "outputtest.h"

using analogtest::AnalogStation;
using enginetest::At;

namespace {

constexpr double kBad = std::numeric_limits<double>::quiet_NaN();

class Averaging : public AnalogStation {
protected:
    void SetUp() override {
        AnalogStation::SetUp();
        enginetest::BeginSchedules();
    }
    void TearDown() override {
        SetEvent(Engine.m_hStopEvent);
        AnalogStation::TearDown();
    }
    // A measurement of the type with one Voltage input on channel 1 and `outputs` outputs,
    // sampling every 10 s over a minute.
    TMeasurement& Make(const wchar_t* type, int outputs) {
        TMeasurement& m = AddMeasurement(type);
        m.m_Interval = L"00:01:00";
        m.m_SampleInterval = L"00:00:10";
        m.m_SampleDuration = L"00:01:00";
        AddInput(m, L"Voltage", 1);
        for (int i = 0; i < outputs; ++i) AddOutput(m, L"Out");
        return m;
    }
    // What the schedule sets before a run that starts at `start`.
    static void Schedule(TMeasurement& m, const TTime& start, const TTime& periodEnd, const TTime& nextRun) {
        m.m_semTimes.Lock();
        m.m_tmRunStart = m.m_tmSample = m.m_tmNextSample = start;
        m.m_tmPeriodEnd = periodEnd;
        m.m_tmNextRun = nextRun;
        m.m_semTimes.Unlock();
    }
    // Runs the measurement for `start`; values[k] is on the channel at the k-th sample time
    // (start + 10 s x k; kBad: the conversion fails). After the values the run goes on until it
    // ends, or, with stopAfter, recording stops.
    void Run(TMeasurement& m, const TTime& start, const std::vector<double>& values, bool stopAfter = false) {
        HANDLE h = testsupport::Spawn([&m, start] { m.Execute(start, false, false); });
        TTime at = start;
        for (double v : values) {
            if (std::isnan(v))
                sim->FailConversions(1);
            else
                sim->SetChannel(1, v);
            testsupport::RunUntil([&] { return TTime::GetCurrentTime() >= at + 2000; });
            at += 10000;
        }
        if (stopAfter) SetEvent(Engine.m_hStopEvent);
        testsupport::RunUntil([&] { return testsupport::Ended(h); }, 600000, 1);
        CloseHandle(h);
        ResetEvent(Engine.m_hStopEvent);
    }
    static CSensorData Out(TMeasurement& m, int i) { return m.m_Outputs[static_cast<size_t>(i)]->GetData(); }
};

enum { kAvg, kMin, kMax, kCount, kStdDev, kSample, kMinTime, kMaxTime };

TEST_F(Averaging, AverageOfAFullPeriodWithTiedMinima) {
    TMeasurement& m = Make(L"Average", 8);
    const TTime start = At(10, 0, 10), end = At(10, 1, 0);
    Schedule(m, start, end, At(10, 1, 10));
    const std::vector<double> v = {2.5, 1.5, 3.5, 1.5, 4.5, 4.0};  // the module's range is 5 V
    Run(m, start, v);
    EXPECT_EQ(6, m.m_nExpectedSamples);
    EXPECT_NEAR(17.5 / 6, Out(m, kAvg).m_Value.AsDouble(), 1e-3);
    EXPECT_EQ(qualityGood, Out(m, kAvg).m_Quality);
    EXPECT_EQ(end, Out(m, kAvg).m_TimeStamp);
    EXPECT_NEAR(1.5, Out(m, kMin).m_Value.AsDouble(), 1e-4);
    EXPECT_NEAR(4.5, Out(m, kMax).m_Value.AsDouble(), 1e-4);
    EXPECT_EQ(6, Out(m, kCount).m_Value.AsInteger());
    // The first of the two equal minima keeps its time.
    EXPECT_EQ(At(10, 0, 20).GetSecondsIntoDay(), Out(m, kMinTime).m_Value.AsInteger());
    EXPECT_EQ(At(10, 0, 50).GetSecondsIntoDay(), Out(m, kMaxTime).m_Value.AsInteger());
    double sum = 0, squares = 0;
    for (double x : v) sum += x, squares += x * x;
    EXPECT_NEAR(std::sqrt((6 * squares - sum * sum) / 30), Out(m, kStdDev).m_Value.AsDouble(), 1e-3);
    EXPECT_EQ(end, Out(m, kSample).m_TimeStamp);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage: Collected 6 of 6 possible samples in 6 iterations."));
}

// Six samples expected: 3 good is not more than half (bad), 4 is.
TEST_F(Averaging, QualityNeedsMoreThanHalfTheSamples) {
    const struct {
        std::vector<double> values;
        int quality;
        int count;
    } cases[] = {{{1, kBad, 2, kBad, 3, kBad}, qualityBad, 3}, {{1, kBad, 2, 4, 3, kBad}, qualityGood, 4}};
    TTime start = At(10, 0, 10);
    for (const auto& c : cases) {
        TMeasurement& m = Make(L"Average", 8);
        m.m_bFirstRun = false;
        Schedule(m, start, start + 50000, start + 60000);
        Run(m, start, c.values);
        EXPECT_EQ(c.quality, Out(m, kAvg).m_Quality);
        EXPECT_EQ(c.quality, Out(m, kStdDev).m_Quality);
        EXPECT_EQ(c.count, Out(m, kCount).m_Value.AsInteger());
        EXPECT_EQ(c.quality == qualityBad, lines.Has(REPORT_WARNING, (m.GetFullName() + L", not enough samples").c_str()));
        start += 60000;
    }
}

TEST_F(Averaging, OneOrNoGoodSample) {
    const TTime start = At(10, 0, 10);
    TMeasurement& one = Make(L"Average", 8);
    Schedule(one, start, start + 50000, start + 60000);
    Run(one, start, {kBad, kBad, 4.5, kBad, kBad, kBad});
    EXPECT_NEAR(4.5, Out(one, kAvg).m_Value.AsDouble(), 1e-4);
    EXPECT_EQ(0.0, Out(one, kStdDev).m_Value.AsDouble());
    EXPECT_EQ(qualityBad, Out(one, kStdDev).m_Quality);
    EXPECT_EQ(qualityGood, Out(one, kMin).m_Quality);

    const TTime next = start + 60000;
    TMeasurement& none = Make(L"Average", 8);
    Schedule(none, next, next + 50000, next + 60000);
    Run(none, next, {kBad, kBad, kBad, kBad, kBad, kBad});
    // Nothing to divide: the average is 0.0, never a division by zero passed on.
    EXPECT_EQ(0.0, Out(none, kAvg).m_Value.AsDouble());
    EXPECT_EQ(qualityBad, Out(none, kAvg).m_Quality);
    for (int i : {kMin, kMax, kMinTime, kMaxTime}) {
        EXPECT_EQ(0.0, Out(none, i).m_Value.AsDouble()) << i;
        EXPECT_EQ(qualityBad, Out(none, i).m_Quality) << i;
    }
    EXPECT_EQ(0, Out(none, kCount).m_Value.AsInteger());
    EXPECT_EQ(qualityGood, Out(none, kCount).m_Quality);
}

TEST_F(Averaging, ARestartInsideThePeriodResumesIt) {
    TMeasurement& m = Make(L"Average", 8);
    const TTime start = At(10, 0, 10), end = At(10, 1, 0);
    Schedule(m, start, end, At(10, 1, 10));
    Run(m, start, {1.0, 2.0}, true);  // recording stops after two samples
    EXPECT_EQ(2, m.m_nSamples);
    testsupport::RunUntil([] { return TTime::GetCurrentTime() >= At(10, 0, 25); });
    // The schedule's start for the same period, as after a restart of recording.
    Schedule(m, start, end, At(10, 1, 10));
    HANDLE h = testsupport::Spawn([&m, start] { m.Execute(start, false, false); });
    TTime at = At(10, 0, 30);
    for (double v : {3.0, 4.0, 4.5, 2.5}) {
        sim->SetChannel(1, v);
        testsupport::RunUntil([&] { return TTime::GetCurrentTime() >= at + 2000; });
        at += 10000;
    }
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 600000, 1);
    CloseHandle(h);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage: resuming average, val = 1.500000, count = 2"));
    EXPECT_EQ(6, Out(m, kCount).m_Value.AsInteger());
    EXPECT_NEAR(17.0 / 6, Out(m, kAvg).m_Value.AsDouble(), 1e-3);
    // The extremes of the samples before the restart count too.
    EXPECT_NEAR(1.0, Out(m, kMin).m_Value.AsDouble(), 1e-4);
    EXPECT_EQ(At(10, 0, 10).GetSecondsIntoDay(), Out(m, kMinTime).m_Value.AsInteger());
    EXPECT_NEAR(4.5, Out(m, kMax).m_Value.AsDouble(), 1e-4);
}

// Recording starts inside a period: its schedule runs at once for the period's first sample
// time, already past, and the period has only the samples left in it. It still ends on its
// grid time; with no more than half the samples its average is bad, without a warning.
TEST_F(Averaging, TheFirstPeriodAfterTheStartIsPartial) {
    const struct {
        int second;  // recording starts this far into the period
        int count, quality;
    } cases[] = {{25, 5, qualityGood}, {45, 3, qualityBad}};
    TTime minute = At(10, 0, 0);
    for (const auto& c : cases) {
        TMeasurement& m = Make(L"Average", 8);
        m.m_bFirstRun = true;
        const TTime start = minute + c.second * 1000;
        sim->SetChannel(1, 1.0);
        testsupport::RunUntil([&] { return TTime::GetCurrentTime() >= start; });
        auto* schedule = new CSchedule(L"00:00:00", L"00:01:00", L"00:00:10", L"00:01:00", m);
        ASSERT_TRUE(schedule->Start());
        testsupport::RunUntil([&] { return TTime::GetCurrentTime() >= start + 2000; });
        sim->SetChannel(1, 3.0);
        const TTime end = minute + 60000;
        testsupport::RunUntil([&] { return Out(m, kAvg).m_TimeStamp == end; });
        enginetest::EndSchedule(schedule);
        enginetest::BeginSchedules();

        EXPECT_EQ(c.count, Out(m, kCount).m_Value.AsInteger()) << c.second;
        EXPECT_EQ(c.quality, Out(m, kAvg).m_Quality) << c.second;
        // The sample taken at the start counts as the period's first, at its time.
        EXPECT_NEAR((1.0 + 3.0 * (c.count - 1)) / c.count, Out(m, kAvg).m_Value.AsDouble(), 1e-3) << c.second;
        EXPECT_NEAR(1.0, Out(m, kMin).m_Value.AsDouble(), 1e-4) << c.second;
        EXPECT_EQ((minute + 10000).GetSecondsIntoDay(), Out(m, kMinTime).m_Value.AsInteger()) << c.second;
        EXPECT_FALSE(lines.Has(REPORT_WARNING, (m.GetFullName() + L", not enough samples").c_str())) << c.second;
        minute += 60000;
    }
}

enum { kAccum, kAccSample, kPrevious };

TEST_F(Averaging, AccumulatedEventsWeightedByTimeAreMinutesAtOrAboveTheThreshold) {
    TMeasurement& m = Make(L"Accumulate", 3);
    m.m_UseThreshold = true;
    m.m_AccumulateEvent = true;
    m.m_WeightForTime = true;
    m.m_Threshold = 2.0;
    const TTime start = At(10, 0, 10), end = At(10, 1, 0);
    Schedule(m, start, end, At(10, 1, 10));
    Run(m, start, {1, 2.4, 3, 1.8, 2.1, 4});
    EXPECT_NEAR(4 * 10.0 / 60, Out(m, kAccum).m_Value.AsDouble(), 1e-6);
    EXPECT_EQ(end, Out(m, kAccum).m_TimeStamp);
    EXPECT_EQ(6, m.m_nSamples);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1: Stage: Accumulated 6 of 6 total samples, in 6 iterations."));
}

TEST_F(Averaging, AccumulationWithoutIntervalNeverResets) {
    outputtest::FakeProvider tags;
    TMeasurement& m = Make(L"Accumulate", 3);
    m.m_Interval = L"00:00:00";
    const TTime start = At(10, 0, 10);
    Schedule(m, start, start, At(10, 0, 20));
    Run(m, start, {1, 2, 3}, true);
    EXPECT_NEAR(6.0, Out(m, kAccum).m_Value.AsDouble(), 1e-3);
    // Every pass is a scheduled result: logged, alarms checked.
    const auto* tag = tags.TagOf(*m.m_Outputs[kAccum]);
    ASSERT_NE(nullptr, tag);
    EXPECT_EQ(3u, tag->lives.size());
    for (bool live : tag->lives) EXPECT_FALSE(live);

    // Recording starts again later: the total goes on.
    testsupport::RunUntil([] { return TTime::GetCurrentTime() >= At(10, 5, 5); });
    const TTime later = At(10, 5, 10);
    Schedule(m, later, later, At(10, 5, 20));
    Run(m, later, {4}, true);
    EXPECT_NEAR(10.0, Out(m, kAccum).m_Value.AsDouble(), 1e-3);
    EXPECT_NEAR(6.0, Out(m, kPrevious).m_Value.AsDouble(), 1e-3);
}

TEST_F(Averaging, ShortListsEndTheRunWithoutResults) {
    const struct {
        const wchar_t* type;
        int inputs, outputs;
    } cases[] = {{L"Average", 1, 7}, {L"Accumulate", 0, 3}, {L"Instantaneous", 0, 1}, {L"Instantaneous", 1, 0}};
    for (const auto& c : cases) {
        TMeasurement& m = AddMeasurement(c.type);
        for (int i = 0; i < c.inputs; ++i) AddInput(m, L"Voltage");
        for (int i = 0; i < c.outputs; ++i) AddOutput(m, L"Out");
        Schedule(m, At(10, 0, 10), At(10, 1, 0), At(10, 1, 10));
        testsupport::OnThread([&] {
            m.Execute(At(10, 0, 10), false, false);
            return 0;
        });
        CString expected;
        expected.Format(L"%s: needs 1 inputs and %d outputs, has %d and %d", m.GetFullName(),
                        CString(c.type) == L"Average" ? 8 : CString(c.type) == L"Accumulate" ? 3 : 1, c.inputs,
                        c.outputs);
        EXPECT_TRUE(lines.Has(REPORT_ERROR, expected.c_str())) << c.type;
        for (TOutput* o : m.m_Outputs) EXPECT_EQ(qualityUndefined, o->GetData().m_Quality);
    }
}

// ---- Basic-function measurements ----

unsigned long g_error = 0;
int g_calls = 0;
void MeasList(TStringArray& names) { names.push_back(L"MyMeas"); }
void CallMeas(unsigned long& error, CString, TMeasurement&) {
    ++g_calls;
    error = g_error;
}
CString ErrorText(unsigned long error) {
    CString s;
    s.Format(L"error %lu", error);
    return s;
}

TEST(BasicMeasurement, CallsTheFunctionAndReportsItsErrors) {
    ReportLines lines;
    TMeasurement m(L"mymeas");
    m.m_nIndex = 0;
    m.Execute(At(10, 0, 0), false, false);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"M1: mymeas: Basic input does not exist: mymeas"));
    Engine.m_lpfnGetMeasList = &MeasList;
    Engine.m_lpfnCallMeas = &CallMeas;
    Engine.m_lpfnGetErrorString = &ErrorText;
    m.Execute(At(10, 0, 10), false, false);
    EXPECT_EQ(1, g_calls);
    g_error = 7;
    m.Execute(At(10, 0, 20), true, false);
    EXPECT_EQ(2, g_calls);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"M1: mymeas: Basic measurment mymeas returned error: error 7"));
    Engine.ClearHooks();
}

}  // namespace
