// The ALERT output tag: default IDs, the event rules with threshold, override and hold-off, the
// timed grid, and the clock set back, with the transmitter's worker on the virtual clock where the
// reports' times matter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerttest.h"
#include "base/values/timetext.h"

using namespace alerttest;
using Lines = testsupport::ReportLines;

namespace {

using ALERTTag = ALERTTest;

TEST_F(ALERTTag, SettingsAndDefaultIDs) {
    TOutput& o1 = station.Add(L"Stage");
    station.Add(L"Rain");
    TestALERT a;
    // A new output gets its tag at once, with the next ID.
    station.Add(L"Temp");
    ASSERT_EQ(3, a.GetTags().GetSize());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(i + 2, a.Tag(i)->ALERT_ID.AsInteger());
    TALERTTag& t = *a.Tag(0);
    EXPECT_EQ(&t.GetOutput(), &o1);
    EXPECT_EQ(t.GetSetupTag(), L"ALERT4");
    const wchar_t* names[] = {L"ALERT_ID", L"TxInterval", L"TxEvent",  L"HIROCInterval", L"Threshold",
                              L"Override", L"Min",        L"Max",      L"TxLimit",       L"HoldOffSec"};
    ASSERT_EQ(10, t.GetPropertyCount());
    for (const wchar_t* name : names) {
        TProperty* p = nullptr;
        EXPECT_TRUE(t.GetProperty(name, p)) << testing::PrintToString(std::wstring(name));
    }
    EXPECT_EQ(CString(t.TxInterval.AsCString()), L"00:00:00");
    EXPECT_EQ(CString(t.TxEvent.AsCString()), L"Off");
    EXPECT_EQ(CString(t.HIROCInterval.AsCString()), L"SinceLastTx");
    EXPECT_EQ(2047.0, t.Max.AsDouble());
    EXPECT_EQ(1, t.TxLimit.AsInteger());
    EXPECT_EQ(20.0, t.HoldOffSec.AsDouble());
    EXPECT_FALSE(t.EventTxEnabled());
    EXPECT_FALSE(t.TimedTxEnabled());
    const struct {
        const wchar_t* text;
        TALERTTag::ETxEvent e;
    } events[] = {{L"Off", TALERTTag::txOff},         {L"HiLimit", TALERTTag::txHiLimit},
                  {L"LowLimit", TALERTTag::txLowLimit}, {L"HiROC", TALERTTag::txHiROC},
                  {L"Always", TALERTTag::txAlways},     {L"always", TALERTTag::txNone}};
    for (const auto& e : events) EXPECT_EQ(e.e, TALERTTag::GetTxEvent(e.text));
    // A text outside the list counts as an event rule that never fires.
    t.TxEvent = L"always";
    EXPECT_TRUE(t.EventTxEnabled());
    t.TxInterval = L"00:15:00";
    EXPECT_TRUE(t.TimedTxEnabled());
}

// The rules on single readings: which fire, with or without the override.
TEST_F(ALERTTag, RulesFireOnReadings) {
    station.Add(L"Stage");
    TestALERT a;
    TALERTTag& t = *a.Tag(0);
    struct Case {
        const char* what;
        const wchar_t *rule, *roc;
        double threshold, override;
        std::vector<double> readings;
        int fireAt;  // index of the first reading that fires, -1 for none
        bool withOverride;
        double reference;
    };
    const Case cases[] = {
        {"hi, override 0", L"HiLimit", L"SinceLastTx", 5.0, 0.0, {6.0}, 0, true, 0.0},
        {"hi, below override", L"HiLimit", L"SinceLastTx", 5.0, 10.0, {5.0, 6.0}, 1, false, 0.0},
        {"low", L"LowLimit", L"SinceLastTx", 5.0, 1.0, {5.0, 4.0}, 1, false, 0.0},
        {"low, override", L"LowLimit", L"SinceLastTx", 5.0, 1.0, {0.5}, 0, true, 0.0},
        {"roc since tx", L"HiROC", L"SinceLastTx", 1.0, 10.0, {0.0, 0.5, 0.9, 1.2}, 3, false, 1.2},
        {"roc since measurement", L"HiROC", L"SinceLastMeasurement", 1.0, 10.0, {0.0, 0.5, 0.9, 1.2}, -1, false, 1.2},
        {"roc, override 0", L"HiROC", L"SinceLastTx", 1.0, 0.0, {0.0, 0.1}, 1, true, 0.1},
        {"off", L"Off", L"SinceLastTx", 0.0, 0.0, {100.0}, -1, false, 0.0},
        {"always", L"Always", L"SinceLastTx", 0.0, 0.0, {-100.0}, 0, false, 0.0},
        {"unknown", L"Sometimes", L"SinceLastTx", 0.0, 0.0, {100.0}, -1, false, 0.0},
    };
    for (const Case& c : cases) {
        t.TxEvent = c.rule;
        t.HIROCInterval = c.roc;
        t.Threshold = c.threshold;
        t.Override = c.override;
        a.Init();
        int fired = -1;
        for (size_t i = 0; i < c.readings.size() && fired < 0; ++i) {
            CSensorData r = Reading(c.readings[i], TTime::GetCurrentTime());
            t.ProcessData(r, true);
            if (t.IsEventPending()) fired = static_cast<int>(i);
        }
        EXPECT_EQ(c.fireAt, fired) << c.what;
        EXPECT_EQ(c.withOverride, t.IsOverride()) << c.what;
        if (fired >= 0) {
            EXPECT_EQ(TTime::GetCurrentTime(), t.GetNextTx()) << c.what;
        }
        if (std::wstring(c.rule) == L"HiROC") {
            EXPECT_DOUBLE_EQ(c.reference, t.GetReference()) << c.what;
        }
        ResetEvent(a.GetRescheduleEvent());
    }
    // A bad reading fires nothing and leaves the reference.
    t.TxEvent = L"Always";
    a.Init();
    for (int q : {qualityBad, qualityUndefined}) {
        CSensorData r = Reading(50.0, TTime::GetCurrentTime(), q);
        t.ProcessData(r, false);
    }
    EXPECT_FALSE(t.IsEventPending());
}

// HiLimit 5 with override 10 and hold-off 20 s, readings of 6.0 every 5 s: the first report at
// once, then one every 20 s; a reading of 11.0 goes at once.
TEST_F(ALERTTag, HoldOffAndOverrideOnTheLine) {
    TOutput& o = station.Add(L"Stage");
    TestALERT a;
    a.Enabled = true;
    TALERTTag& t = *a.Tag(0);
    t.TxEvent = L"HiLimit";
    t.Threshold = 5.0;
    t.Override = 10.0;
    StartRecording();
    Lines lines(REPORT_DEBUG);
    a.SignalStart();
    testsupport::RunUntil([&] { return lines.Has(L"ALERT COM4: nothing to do"); });
    const TTime start = TTime::GetCurrentTime();
    std::vector<TTime> sent;
    auto note = [&] {
        const TTime last = t.GetLastTx();
        if (last.GetTicks() != 0 && (sent.empty() || sent.back() != last)) sent.push_back(last);
    };
    // Readings at 0, 5, ... 50 s; the last ones wait for the end of the hold-off at 60 s.
    for (int i = 0; i < 11; ++i) {
        Feed(o, 6.0);
        ASSERT_TRUE(VirtualClock::RunFor(5000));
        note();
    }
    ASSERT_TRUE(VirtualClock::RunFor(7500));
    note();
    EXPECT_EQ((std::vector<TTime>{start, start + 20000, start + 40000, start + 60000}), sent);
    EXPECT_EQ(4u, receiver.Reports().size());
    EXPECT_TRUE(lines.Contains(L"hold-off adjust from"));
    // 2.5 s after the last report: an override reading goes at once.
    Feed(o, 11.0);
    const TTime at = TTime::GetCurrentTime();
    testsupport::RunUntil([&] { return t.GetLastTx() == at; }, 2000);
    EXPECT_EQ(5u, receiver.Reports().size());
    EXPECT_EQ(11, receiver.Reports().back().value);
}

TEST_F(ALERTTag, AlwaysSendsAtMostOnceAHoldOff) {
    TOutput& o = station.Add(L"Stage");
    TestALERT a;
    a.Enabled = true;
    a.Tag(0)->TxEvent = L"Always";
    StartRecording();
    Lines lines(REPORT_DEBUG);
    a.SignalStart();
    testsupport::RunUntil([&] { return lines.Has(L"ALERT COM4: nothing to do"); });
    for (int i = 0; i < 60; ++i) {
        Feed(o, i);
        ASSERT_TRUE(VirtualClock::RunFor(1000));
    }
    const auto reports = receiver.Reports();
    ASSERT_EQ(3u, reports.size());
    // 20 s apart, each with the reading of its moment.
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].at - reports[i - 1].at, 20000 * sim::kMs);
        EXPECT_LT(reports[i].at - reports[i - 1].at, 20100 * sim::kMs);
    }
    EXPECT_EQ(0, reports[0].value);
    EXPECT_NEAR(20, reports[1].value, 1);
}

TEST_F(ALERTTag, TimedGridAndNothingWithoutIt) {
    station.Add(L"Stage");
    TestALERT a;
    TALERTTag& t = *a.Tag(0);
    t.TxEvent = L"Off";
    t.TxInterval = L"00:00:00";
    EXPECT_EQ(TTime(), t.UpdateNextTimedTx());
    t.TxInterval = L"rubbish";
    EXPECT_EQ(TTime(), t.UpdateNextTimedTx());
    a.TxTime = L"00:05:00";
    t.TxInterval = L"00:15:00";
    EXPECT_EQ(At(12, 5, 0), t.UpdateNextTimedTx());
    enginetest::UseVirtualClockAt(At(12, 5, 0));
    EXPECT_EQ(At(12, 20, 0), t.UpdateNextTimedTx());
    // Off with no interval: nothing is ever planned, whatever the readings.
    t.TxInterval = L"00:00:00";
    a.Init();
    for (double v : {1.0, 1e6, -1e6}) {
        CSensorData r = Reading(v, TTime::GetCurrentTime());
        t.ProcessData(r, false);
    }
    EXPECT_EQ(TTime(), t.GetNextTx());
    a.Enabled = true;
    StartRecording();
    a.ComputeNextTask();
    EXPECT_EQ(TALERT::taskNothing, a.GetTask());
}

TEST_F(ALERTTag, ClockSetBackForgetsAFutureReport) {
    TOutput& o = station.Add(L"Stage");
    TestALERT a;
    a.Enabled = true;
    TALERTTag& t = *a.Tag(0);
    t.TxEvent = L"HiLimit";
    t.Threshold = 5.0;
    t.Override = 10.0;
    StartRecording();
    Lines started(REPORT_DEBUG);
    a.SignalStart();
    // The start clears every tag's run state: the reading comes after it.
    testsupport::RunUntil([&] { return started.Has(L"ALERT COM4: nothing to do"); });
    Feed(o, 6.0);
    testsupport::RunUntil([&] { return t.GetLastTx().GetTicks() != 0; });
    ASSERT_GE(t.GetLastTx(), At(12, 0, 0));
    Lines lines(REPORT_DEBUG);
    enginetest::UseVirtualClockAt(At(11, 0, 0));
    a.TriggerClock();
    testsupport::RunUntil([&] { return lines.Has(L"ALERT COM4: task change to reschedule (clock change)"); });
    EXPECT_EQ(TTime(), t.GetLastTx());
    // No hold-off now: the next event goes at once.
    Feed(o, 6.0);
    testsupport::RunUntil([&] { return t.GetLastTx() < At(12, 0, 0) && t.GetLastTx().GetTicks() != 0; }, 2000);
    EXPECT_EQ(2u, receiver.Reports().size());
}

}  // namespace
