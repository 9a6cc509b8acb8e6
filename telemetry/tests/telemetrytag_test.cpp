/*
 * Checks the data side of the telemetry tag: which readings ProcessData stores for each TxContent,
 * DataInterval and DataTime; how the buffer is trimmed to the retransmission window; when an alarm
 * reading triggers the device; and how GetData, GetTimeStamp and index look-ups answer for a line,
 * falling back to the log. Every test starts on a virtual clock at 10:40 with a 15-minute
 * measurement and an enabled device. Table-driven tests add a fresh output per case and delete it
 * afterwards, so each case has a new tag. Further tests cover default value counts, reactions to
 * schedule and device changes, sorting and finding tags, and the change count of TCountedProperty.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>

#include "base/values/timetext.h"
#include "platform/kernel/clock.h"
#include "telemetrytest.h"

using namespace telemetrytest;

namespace {

// A measurement every 15 minutes with one output, an enabled X device on it, the clock at 10:40.
class TelemetryTag : public ::testing::Test {
protected:
    void SetUp() override {
        // The virtual clock is placed before anything else reads the time, so every
        // next-transmission time below is worked out from 10:40.
        enginetest::UseVirtualClockAt(At(10, 40, 0));
        Writers::Get().Install();
        station.M().m_Interval = L"00:15:00";
        device.Enabled = true;
        // Readings are kept from 8 hours before the next transmission (12:00) on.
        device.TxInterval = L"04:00:00";
    }
    // Dereferences TagOf's result without a check, so it assumes the output carries a tag of this
    // device.
    XTag& Tag(TOutput& output) { return *device.TagOf(output); }
    // Stores a reading at each time, value = minutes into the day.
    static void Feed(XTag& tag, const std::vector<TTime>& times, int quality = qualityGood) {
        for (const TTime& t : times) {
            // For example, 10:15 gives 615 and 10:00 gives 600, the value reported in
            // QualityDigitsAndReports.
            CSensorData r = Reading(t.GetHour() * 60 + t.GetMinute() + t.GetSecond() / 60.0, t, quality);
            tag.ProcessData(r, false);
        }
    }
    outputtest::Station station{1};
    XDevice device;
};

}  // namespace

// GetDataContent and GetTxAlarmMode match exact spellings only: "last" and "On" map to the None
// values.
TEST_F(TelemetryTag, Defaults) {
    XTag& tag = Tag(station.Add(L"Stage"));
    EXPECT_EQ(tag.TxContent.AsCString(), L"Exclude");
    EXPECT_EQ(tag.DataInterval.AsCString(), L"00:15:00");  // the measurement's
    EXPECT_EQ(tag.DataTime.AsCString(), L"00:00:00");
    EXPECT_EQ(tag.GetNumVals(), 0);  // excluded
    EXPECT_EQ(tag.GetSequence(), 1);
    EXPECT_EQ(tag.TxAlarmMode.AsCString(), L"Off");
    EXPECT_EQ(tag.GetLabel(), L"Stage");
    EXPECT_FALSE(tag.IsEnabled());
    EXPECT_EQ(TTelemetryTag::GetDataContent(L"Individual"), TxContentIndividual);
    EXPECT_EQ(TTelemetryTag::GetDataContent(L"last"), TxContentNone);
    EXPECT_EQ(TTelemetryTag::GetTxAlarmMode(L"TxInAndOut"), TxAlarmInAndOut);
    EXPECT_EQ(TTelemetryTag::GetTxAlarmMode(L"On"), TxAlarmNone);
}

// With Individual content on a 15-minute grid only 10:15 and 10:30 are stored, and 10:20 is
// skipped. A zero interval stores every reading. A 10-minute grid offset by 5 lies on 10:05, 10:15
// and 10:25, so only 10:15 matches. All and Last ignore the grid. Exclude and the unknown
// Everything store nothing.
TEST_F(TelemetryTag, WhatIsStored) {
    const std::vector<TTime> feed = {At(10, 15, 0), At(10, 20, 0), At(10, 30, 0)};
    const struct {
        const wchar_t *content, *interval, *offset;
        std::vector<TTime> stored;
    } cases[] = {
        {L"Individual", L"00:15:00", L"00:00:00", {At(10, 15, 0), At(10, 30, 0)}},
        {L"Individual", L"00:00:00", L"00:00:00", feed},
        {L"Individual", L"00:10:00", L"00:05:00", {At(10, 15, 0)}},
        {L"All", L"00:15:00", L"00:00:00", feed},
        {L"Last", L"00:15:00", L"00:00:00", feed},
        {L"Exclude", L"00:15:00", L"00:00:00", {}},
        {L"Everything", L"00:15:00", L"00:00:00", {}},
    };
    for (const auto& c : cases) {
        XTag& tag = Tag(station.Add(L"Stage"));
        tag.TxContent = c.content;
        tag.DataInterval = c.interval;
        tag.DataTime = c.offset;
        Feed(tag, feed);
        // A live reading is never stored.
        CSensorData live = Reading(1, At(10, 30, 0));
        tag.ProcessData(live, true);
        EXPECT_EQ(tag.Stamps(), c.stored) << CString(c.content).ToAnsi() << " " << CString(c.interval).ToAnsi();
        // Deletes this case's output and drops it from the measurement, so the next Add gives a
        // new, empty tag.
        auto& outputs = station.M().m_Outputs;
        delete outputs.back();
        outputs.pop_back();
    }
}

// A reading given to the output reaches its tag, without the test calling the tag itself.
TEST_F(TelemetryTag, ReadingsThroughTheOutput) {
    TOutput& o = station.Add(L"Stage");
    Tag(o).TxContent = L"All";
    CSensorData r = Reading(4.5, At(10, 30, 0));
    o.ProcessData(r, false);
    EXPECT_EQ(Tag(o).Stamps(), std::vector<TTime>{At(10, 30, 0)});
}

TEST_F(TelemetryTag, BufferKeepsTheRetransmissionWindow) {
    XTag& tag = Tag(station.Add(L"Stage"));
    tag.TxContent = L"All";
    device.TxInterval = L"01:00:00";
    // Next transmission 11:00: readings from 09:00 on.
    Feed(tag, {At(8, 45, 0), At(9, 0, 0), At(10, 30, 0)});
    EXPECT_EQ(tag.Stamps(), (std::vector<TTime>{At(9, 0, 0), At(10, 30, 0)}));
    // A missed transmission at 07:00 keeps readings from 05:00; trimming waits for the next reading.
    device.SetMissedTxTime(At(7, 0, 0), 1);
    // The missed transmission moves the window start to 05:00, so this late reading is accepted
    // and appended in arrival order, not sorted.
    Feed(tag, {At(5, 0, 0)});
    EXPECT_EQ(tag.Stamps(), (std::vector<TTime>{At(9, 0, 0), At(10, 30, 0), At(5, 0, 0)}));
    device.ClearMissedTxTimes();
    Feed(tag, {At(10, 35, 0)});
    // The buffer is trimmed from its front only. 09:00 is still inside the window, so 05:00 behind
    // it survives the clear.
    EXPECT_EQ(tag.Stamps(), (std::vector<TTime>{At(9, 0, 0), At(10, 30, 0), At(5, 0, 0), At(10, 35, 0)}));
}

TEST_F(TelemetryTag, AlarmTriggers) {
    // An entering bit pairs the alarm state with its change flag. A leaving bit has the change
    // flag alone, and staying in alarm has the state without the change flag.
    constexpr DWORD enterHi = alarmHi | alarmHiChange, leaveHi = alarmHiChange, enterLow = alarmLow | alarmLowChange,
                    enterROC = alarmHiROC | alarmHiROCChange, stayHi = alarmHi;
    const struct {
        const char* what;
        const wchar_t *content, *mode;
        DWORD alarm;
        bool live, signalled, entering;
    } cases[] = {
        {"excluded, TxIn, entering high", L"Exclude", L"TxIn", enterHi, false, true, true},
        {"TxIn, entering rate of change", L"All", L"TxIn", enterROC, false, true, true},
        {"TxIn, leaving only", L"All", L"TxIn", leaveHi, false, false, false},
        {"TxInAndOut, leaving", L"All", L"TxInAndOut", leaveHi, false, true, false},
        {"TxInAndOut, entering low while leaving high", L"All", L"TxInAndOut", enterLow | leaveHi, false, true, true},
        {"TxIn, entering low while leaving high", L"All", L"TxIn", enterLow | leaveHi, false, true, true},
        {"TxInAndOut, staying in alarm", L"All", L"TxInAndOut", stayHi, false, false, false},
        {"Off, entering", L"All", L"Off", enterHi, false, false, false},
        {"unknown mode, entering", L"All", L"txin", enterHi, false, false, false},
        {"TxIn, live reading entering", L"All", L"TxIn", enterHi, true, false, false},
    };
    // Content does not matter: Exclude still triggers. TxIn fires on entering only, TxInAndOut on
    // leaving too. Staying, Off, the lowercase spelling and live readings never fire.
    for (const auto& c : cases) {
        XTag& tag = Tag(station.Add(L"Stage"));
        tag.TxContent = c.content;
        tag.TxAlarmMode = c.mode;
        device.EnableAlarm();
        // The device is signalled the opposite way and reset first, so the direction checked below
        // is not left over from setup.
        device.SignalAlarm(!c.entering);  // the opposite direction first
        device.ResetAlarm();
        CSensorData r = AlarmReading(1, At(10, 30, 0), c.alarm);
        tag.ProcessData(r, c.live);
        EXPECT_EQ(device.InAlarm(), c.signalled) << c.what;
        EXPECT_EQ((tag.GetState() & tsTriggered) != 0, c.signalled) << c.what;
        if (c.signalled) { EXPECT_EQ(device.IsEnteringAlarm(), c.entering) << c.what; }
        auto& outputs = station.M().m_Outputs;
        delete outputs.back();
        outputs.pop_back();
    }
}

TEST_F(TelemetryTag, GetDataOnTheGrid) {
    TOutput& o = station.Add(L"Stage");
    XTag& tag = Tag(o);
    tag.TxContent = L"All";
    tag.DataInterval = L"01:00:00";
    tag.DataTime = L"00:00:00";
    Feed(tag, {At(8, 52, 30), At(9, 0, 0), At(9, 52, 30), At(10, 0, 0)});
    TMeasurement& m = station.M();
    m.m_SampleDuration = L"00:15:00";
    const struct {
        bool centred;
        int line;
        TTime expected;
    } cases[] = {
        {false, 0, At(10, 0, 0)},
        {false, 1, At(9, 0, 0)},
        {true, 0, At(9, 52, 30)},
        {true, 1, At(8, 52, 30)},
    };
    for (const auto& c : cases) {
        m.m_MeasType = c.centred ? L"Average" : L"Instantaneous";
        m.m_CenterTimestamp = c.centred;
        ASSERT_EQ(m.CenterTimestamp(), c.centred);
        CSensorData r;
        int digits = -1;
        ASSERT_TRUE(tag.GetData(c.line, r, digits, At(10, 20, 0))) << c.line << " " << c.centred;
        EXPECT_EQ(r.m_TimeStamp, c.expected);
        // The time stamp of a line is the grid's, without the centring.
        EXPECT_EQ(tag.GetTimeStamp(c.line, At(10, 20, 0)), c.line == 0 ? At(10, 0, 0) : At(9, 0, 0));
    }
    EXPECT_EQ(tag.GetAgeInMinutes(1, At(10, 20, 0)), 100);
    CSensorData r;
    EXPECT_FALSE(tag.GetData(3, r, At(10, 20, 0)));
}

// Index 0 is the newest reading not after the reference time, so at 10:20 the 10:30 reading is
// passed over: index 0 gives 10:15, index 1 gives 10:00, and index 2 has nothing. At 09:59:59 no
// reading qualifies.
TEST_F(TelemetryTag, IndexLookUps) {
    XTag& tag = Tag(station.Add(L"Stage"));
    tag.TxContent = L"All";
    Feed(tag, {At(10, 0, 0), At(10, 15, 0), At(10, 30, 0)});
    const struct {
        int index;
        bool found;
        TTime stamp;
    } cases[] = {{0, true, At(10, 15, 0)}, {1, true, At(10, 0, 0)}, {2, false, TTime()}, {-1, false, TTime()}};
    for (const auto& c : cases) {
        CSensorData r;
        EXPECT_EQ(tag.GetDataAtIndexFromBuffer(c.index, r, At(10, 20, 0)), c.found) << c.index;
        if (c.found) { EXPECT_EQ(r.m_TimeStamp, c.stamp) << c.index; }
    }
    CSensorData r;
    EXPECT_FALSE(tag.GetDataAtIndexFromBuffer(0, r, At(9, 59, 59)));
    // Last uses the index path, and so does a zero interval; the time stamp is the reading's.
    tag.TxContent = L"Last";
    ASSERT_TRUE(tag.GetData(0, r, At(10, 20, 0)));
    EXPECT_EQ(r.m_TimeStamp, At(10, 15, 0));
    tag.TxContent = L"All";
    tag.DataInterval = L"00:00:00";
    EXPECT_EQ(tag.GetTimeStamp(1, At(10, 20, 0)), At(10, 0, 0));
    EXPECT_EQ(tag.GetTimeStamp(5, At(10, 20, 0)), At(10, 20, 0));  // nothing found: tRef
    // Excluded: nothing at all.
    tag.TxContent = L"Exclude";
    EXPECT_FALSE(tag.GetData(0, r, At(10, 20, 0)));
}

TEST_F(TelemetryTag, QualityDigitsAndReports) {
    TOutput& o = station.Add(L"Stage");
    o.m_RightDigits = 2;
    XTag& tag = Tag(o);
    tag.TxContent = L"Last";
    Feed(tag, {At(10, 0, 0)});
    Feed(tag, {At(10, 15, 0)}, qualityBad);
    testsupport::ReportLines lines(testsupport::kAllLevels);
    CSensorData r;
    int digits = -1;
    // The bad reading is copied out, and fails.
    EXPECT_FALSE(tag.GetData(0, r, digits, At(10, 20, 0)));
    EXPECT_EQ(r.m_TimeStamp, At(10, 15, 0));
    EXPECT_EQ(digits, -1);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"GSTD NOT found: lbl Stage, line 0, tRef 10:20:00"));
    ASSERT_TRUE(tag.GetData(1, r, digits, At(10, 20, 0)));
    EXPECT_EQ(digits, 2);
    EXPECT_EQ(r.GetRightDigits(), 2);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"GSTD found: lbl Stage, line 1, val 600.00, tm 10:00:00"));
}

TEST_F(TelemetryTag, LogFallback) {
    FakeLog& log = FakeLog::Get();
    log.Install();
    log.readings = {Reading(1, At(8, 0, 0)), Reading(2, At(9, 0, 0))};
    TOutput& o = station.Add(L"Stage");
    XTag& tag = Tag(o);
    tag.TxContent = L"All";
    tag.DataInterval = L"01:00:00";
    CSensorData r;
    // Not logged: the buffer alone.
    o.m_Log = L"";
    EXPECT_FALSE(tag.GetData(1, r, At(10, 20, 0)));
    EXPECT_TRUE(log.lookups.empty());
    o.m_Log = L"data.log";
    ASSERT_TRUE(tag.GetData(1, r, At(10, 20, 0)));
    EXPECT_EQ(r.m_Value.AsDouble(), 2.0);
    tag.TxContent = L"Last";
    ASSERT_TRUE(tag.GetData(1, r, At(10, 20, 0)));
    EXPECT_EQ(r.m_TimeStamp, At(8, 0, 0));
    EXPECT_EQ(log.lookups, (std::vector<std::wstring>{L"time data.log Stage 09:00:00", L"index data.log Stage 1"}));
    // Each look-up reports under the tag's full name.
    const std::wstring name = tag.GetFullName().GetString();
    EXPECT_EQ(log.callers, (std::vector<std::wstring>{name, name}));
}

// Pseudobinary-C with All counts transmission over data interval, 60/15 = 4. A data interval
// longer than the transmission interval still gives 1. Last gives 1 and Exclude 0. Pseudobinary-B
// and ASCIIColumn take the device's 6 whatever the content.
TEST_F(TelemetryTag, DefaultNumValues) {
    XTag& tag = Tag(station.Add(L"Stage"));
    const struct {
        const wchar_t *format, *content, *txInterval, *dataInterval;
        int numVals;
    } cases[] = {
        {L"Pseudobinary-C", L"All", L"01:00:00", L"00:15:00", 4},
        {L"Pseudobinary-C", L"All", L"01:00:00", L"02:00:00", 1},
        {L"Pseudobinary-C", L"Last", L"01:00:00", L"00:15:00", 1},
        {L"Pseudobinary-C", L"Exclude", L"01:00:00", L"00:15:00", 0},
        {L"Pseudobinary-C", L"Individual", L"01:00:00", L"00:00:00", 3},
        {L"Pseudobinary-B", L"Last", L"01:00:00", L"00:15:00", 6},
        {L"ASCIIColumn", L"Exclude", L"01:00:00", L"00:15:00", 6},
    };
    device.NumVals = 6;
    for (const auto& c : cases) {
        device.TxFormat = c.format;
        device.TxInterval = c.txInterval;
        tag.TxContent = c.content;
        tag.DataInterval = c.dataInterval;
        tag.SetDefaultNumValues();
        EXPECT_EQ(tag.GetNumVals(), c.numVals) << CString(c.format).ToAnsi() << " " << CString(c.content).ToAnsi();
    }
}

// A six-hour transmission interval defaults to Last with one value. One hour defaults to All with
// 60/15 = 4 values.
TEST_F(TelemetryTag, DefaultProperties) {
    XTag& tag = Tag(station.Add(L"Stage"));
    device.TxInterval = L"06:00:00";
    tag.DataInterval = L"01:00:00";  // replaced by the measurement's 15 minutes
    tag.SetDefaultProperties();
    EXPECT_EQ(tag.DataInterval.AsCString(), L"00:15:00");
    EXPECT_EQ(tag.TxContent.AsCString(), L"Last");
    EXPECT_EQ(tag.GetNumVals(), 1);
    device.TxInterval = L"01:00:00";
    tag.SetDefaultProperties();
    EXPECT_EQ(tag.TxContent.AsCString(), L"All");
    EXPECT_EQ(tag.GetNumVals(), 4);
    // A disabled device leaves the content alone.
    device.Enabled = false;
    tag.TxContent = L"Exclude";
    tag.SetDefaultProperties();
    EXPECT_EQ(tag.TxContent.AsCString(), L"Exclude");
    EXPECT_EQ(tag.GetNumVals(), 0);
}

TEST_F(TelemetryTag, ScheduleAndDeviceChanges) {
    TOutput& a = station.Add(L"Stage");
    TOutput& b = station.Add(L"Temp");
    XTag& all = Tag(a);
    XTag& own = Tag(b);
    all.TxContent = L"All";
    own.TxContent = L"Individual";
    own.DataInterval = L"00:05:00";
    // The All tag follows the measurement to 30 minutes, while the Individual tag keeps its 5.
    station.M().m_Interval = L"00:30:00";
    all.OnScheduleChange();
    own.OnScheduleChange();
    EXPECT_EQ(all.DataInterval.AsCString(), L"00:30:00");
    EXPECT_EQ(all.GetNumVals(), 8);  // 4 hours / 30 minutes
    EXPECT_EQ(own.DataInterval.AsCString(), L"00:05:00");

    device.TxInterval = L"01:00:00";
    for (XTag* t : {&all, &own}) t->OnDevicePropertyChange(device.TxInterval);
    // One hour over 30 minutes gives 2.
    EXPECT_EQ(all.GetNumVals(), 2);
    EXPECT_EQ(own.DataInterval.AsCString(), L"00:05:00");
    // An interleaved format or the device's NumVals: every tag takes the device's count.
    device.NumVals = 9;
    device.TxFormat = L"Pseudobinary-B";
    for (XTag* t : {&all, &own}) t->OnDevicePropertyChange(device.TxFormat);
    EXPECT_EQ(all.GetNumVals(), 9);
    EXPECT_EQ(own.GetNumVals(), 9);
    device.NumVals = 5;
    own.OnDevicePropertyChange(device.NumVals);
    EXPECT_EQ(own.GetNumVals(), 5);
    // Another device property changes nothing.
    own.NumVals = 1;
    own.OnDevicePropertyChange(device.AlarmData);
    EXPECT_EQ(own.GetNumVals(), 1);
}

TEST_F(TelemetryTag, SortAndFind) {
    std::vector<XTag*> tags;
    for (const wchar_t* name : {L"Stage", L"Temp", L"Rain", L"Flow"}) tags.push_back(&Tag(station.Add(name)));
    const int sequences[] = {3, 1, 2, 1};
    for (size_t i = 0; i < tags.size(); ++i) tags[i]->Sequence = sequences[i];
    // The sequences 3, 1, 2, 1 sort to Temp, Flow, Rain, Stage. Temp and Flow share 1 and keep the
    // order in which they were added.
    device.SortTags();
    TTelemetryTags& list = device.GetTags();
    ASSERT_EQ(list.GetSize(), 4);
    EXPECT_EQ(list[0], tags[1]);
    EXPECT_EQ(list[1], tags[3]);
    EXPECT_EQ(list[2], tags[2]);
    EXPECT_EQ(list[3], tags[0]);

    // FindTag ignores case and returns the position in the sorted list, or -1 when nothing
    // matches.
    EXPECT_EQ(list.FindTag(L"rAIN"), 2);
    EXPECT_EQ(list.FindTag(L"Snow"), -1);
    // Output names are unique, so two equal labels come from a rename behind the list's back.
    station.M().m_Outputs[1]->m_Name = L"Flow";
    EXPECT_EQ(list.FindTag(L"FLOW"), 0);
}

// One tag whose settings change while it is in use: what it stores, its grid and its alarm mode
// follow each change.
TEST_F(TelemetryTag, SettingsChangedOnATagInUse) {
    XTag& tag = Tag(station.Add(L"Stage"));
    const struct {
        const wchar_t *content, *interval, *offset, *mode;
        TTime reading;
        bool stored, signalled;
    } steps[] = {
        {L"Individual", L"00:15:00", L"00:00:00", L"Off", At(10, 15, 0), true, false},
        {L"Individual", L"00:15:00", L"00:00:00", L"TxIn", At(10, 20, 0), false, true},
        {L"Individual", L"00:10:00", L"00:05:00", L"TxIn", At(10, 25, 0), true, true},
        {L"Individual", L"00:10:00", L"00:00:00", L"Off", At(10, 25, 30), false, false},
        {L"Exclude", L"00:10:00", L"00:00:00", L"TxInAndOut", At(10, 30, 0), false, true},
        {L"All", L"00:10:00", L"00:00:00", L"Off", At(10, 31, 0), true, false},
        {L"Everything", L"00:10:00", L"00:00:00", L"txin", At(10, 32, 0), false, false},
        {L"Last", L"00:10:00", L"00:00:00", L"TxIn", At(10, 33, 0), true, true},
    };
    device.EnableAlarm();
    std::vector<TTime> stored;
    // Each step is stamped later than the one before. Step two is off the 15-minute grid. Step
    // three's 10-minute grid offset by 5 holds 10:25. 10:25:30 misses it by the seconds. Exclude
    // stores nothing yet TxInAndOut fires. Everything and the lowercase txin do neither.
    for (const auto& c : steps) {
        tag.TxContent = c.content;
        tag.DataInterval = c.interval;
        tag.DataTime = c.offset;
        tag.TxAlarmMode = c.mode;
        // Clearing the trigger bit each step makes the check below reflect only this step's
        // reading.
        tag.ClearStateBits(tsTriggered);
        CSensorData r = AlarmReading(1, c.reading, alarmHi | alarmHiChange);
        tag.ProcessData(r, false);
        if (c.stored) stored.push_back(c.reading);
        EXPECT_EQ(tag.Stamps(), stored) << c.reading.FormatTime().ToAnsi();
        EXPECT_EQ((tag.GetState() & tsTriggered) != 0, c.signalled) << c.reading.FormatTime().ToAnsi();
    }
    // The grid of a line follows DataInterval and DataTime.
    tag.TxContent = L"All";
    const struct {
        const wchar_t *interval, *offset;
        TTime expected;
    } grids[] = {
        {L"00:05:00", L"00:00:00", At(10, 35, 0)},
        {L"00:10:00", L"00:00:00", At(10, 30, 0)},
        {L"00:10:00", L"00:05:00", At(10, 35, 0)},
        {L"01:00:00", L"00:00:00", At(10, 0, 0)},
    };
    // At 10:37 a 5-minute grid gives 10:35, a 10-minute grid 10:30, a 10-minute grid offset by 5
    // gives 10:35, and an hourly grid 10:00.
    for (const auto& g : grids) {
        tag.DataInterval = g.interval;
        tag.DataTime = g.offset;
        EXPECT_EQ(tag.GetTimeStamp(0, At(10, 37, 0)), g.expected) << CString(g.interval).ToAnsi();
    }
}

// The tag works its window out again only when the clock has left the span it holds for or the
// device's settings or store have changed: a walk of readings, clock moves both ways, interval and
// time changes, missed transmissions stored and cleared, checked after every reading against a
// buffer trimmed to the window worked out from scratch.
TEST_F(TelemetryTag, WindowFollowsClockSettingsAndStore) {
    XTag& tag = Tag(station.Add(L"Stage"));
    tag.TxContent = L"All";
    device.TxInterval = L"01:00:00";
    std::deque<TTime> model;
    // The window starts at the oldest missed transmission, or at the next scheduled one when no
    // missed time is stored (ticks 0), minus two transmission intervals. At 13:30 with one hour
    // that is 14:00 − 2 h = 12:00.
    const auto expectedStart = [&] {
        TTime start = device.GetOldestMissedTxTime();
        if (start.GetTicks() == 0) start = device.NextScheduledTxTime(TTime::GetCurrentTime());
        const TTimeSpan interval = StrToTimeSpan(CString(device.TxInterval.AsCString()));
        return start - interval - interval;
    };
    // Mirrors the tag: append the reading, then pop from the front while it is older than the
    // start, and compare the whole buffer.
    const auto feed = [&](const TTime& stamp) {
        CSensorData r = Reading(1.0, stamp);
        tag.ProcessData(r, false);
        model.push_back(stamp);
        const TTime start = expectedStart();
        while (!model.empty() && model.front() < start) model.pop_front();
        return tag.Stamps() == std::vector<TTime>(model.begin(), model.end());
    };
    const auto setClock = [](const TTime& t) { ASSERT_TRUE(SetStationLocalMs(t.GetTicks())); };
    constexpr int64_t kMinute = 60000, kHour = 60 * kMinute, kDay = 24 * kHour;

    // Emptied by a late reading at 13:30 (window from 12:00), the clock set back to 10:41 (from
    // 09:00): a reading of 10:40 stays.
    setClock(At(13, 30, 0));
    ASSERT_TRUE(feed(At(11, 0, 0)));
    EXPECT_TRUE(tag.Stamps().empty());
    setClock(At(10, 41, 0));
    ASSERT_TRUE(feed(At(10, 40, 0)));
    EXPECT_EQ(tag.Stamps(), std::vector<TTime>{At(10, 40, 0)});
    // Across a transmission time, back over it, and refilled after a day without readings.
    ASSERT_TRUE(feed(At(10, 41, 0)));
    setClock(At(11, 0, 0));
    ASSERT_TRUE(feed(At(11, 0, 0)));
    setClock(At(10, 59, 59, 999));
    ASSERT_TRUE(feed(At(10, 59, 59, 999)));
    // Two days on with a one-hour interval, only the new reading is inside the window.
    setClock(At(11, 0, 0) + 2 * kDay);
    ASSERT_TRUE(feed(At(11, 0, 0) + 2 * kDay));
    EXPECT_EQ(tag.Stamps().size(), 1u);

    // The fixed seed makes the 1500-step walk repeat exactly, and each failure names its step.
    std::mt19937 random(82);
    const auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(random); };
    const wchar_t* const intervals[] = {L"00:10:00", L"01:00:00", L"04:00:00", L"00:00:00", L"00:07:00"};
    const wchar_t* const times[] = {L"00:00:00", L"00:20:00", L"00:03:30"};
    for (int step = 0; step < 1500; ++step) {
        const TTime now = TTime::GetCurrentTime();
        // Cases 0 to 6 move the clock, change TxInterval or TxTime, or store or clear missed
        // transmissions. The remaining three values in ten only feed.
        switch (pick(0, 9)) {
            case 0: VirtualClock::Advance(static_cast<uint64_t>(pick(1, 3 * kHour))); break;
            case 1: setClock(now - pick(1, kDay)); break;
            case 2: setClock(now + pick(1, 2 * kHour)); break;
            case 3: device.TxInterval = intervals[pick(0, 4)]; break;
            case 4: device.TxTime = times[pick(0, 2)]; break;
            case 5: device.SetMissedTxTime(now - pick(0, 10 * kDay), static_cast<int>(pick(0, 2))); break;
            case 6:
                if (pick(0, 3) == 0) device.ClearMissedTxTimes();
                break;
            default: break;
        }
        // Each reading is stamped up to 30 minutes before the current time.
        ASSERT_TRUE(feed(TTime::GetCurrentTime() - pick(0, 30 * kMinute))) << "step " << step;
    }
}

// Every way a counted setting can change is counted, and reading it is not.
TEST(CountedProperty, EveryChangeCounts) {
    // Each entry changes p by another path: assignment of each type, Update, array edits, appends,
    // digits and type, writing through AsCStrRef, and TPropertyList::Copy into a list holding p.
    // The count must rise every time.
    TCountedProperty p;
    p.Init(L"01:00:00", L"TxInterval");
    const std::vector<std::function<void()>> changes = {
        [&] { p = L"02:00:00"; },
        [&] { p = CString(L"03:00:00"); },
        [&] { p = 5; },
        [&] { p = 2.5; },
        [&] { p = true; },
        [&] { p = TValue(L"x"); },
        [&] { p.Update(TValue(L"y")); },
        [&] { p.SetArray(1, TValue(L"z")); },
        [&] { p.DeleteArray(1); },
        [&] { p += L"a"; },
        [&] { p += 1; },
        [&] { p += 0.5; },
        [&] { p += TValue(2); },
        [&] { p.SetRightDigits(3); },
        [&] { p.SetType(TValue::TypeInt); },
        [&] { p.AsCStrRef() = CString(L"04:00:00"); },
        [&] {
            TPropertyList other;
            TProperty q;
            q.Init(L"05:00:00", L"TxInterval");
            other.Add(q);
            TPropertyList mine;
            // The closing check on 05:00:00 shows that the list held p itself, so Copy changed it.
            mine.Add(p);
            mine.Copy(other);
        },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        const uint64_t before = p.GetChangeCount();
        changes[i]();
        EXPECT_GT(p.GetChangeCount(), before) << "change " << i;
    }
    // Reading the value by any accessor must leave the count where the last change put it.
    const uint64_t settled = p.GetChangeCount();
    (void)p.AsCString();
    (void)p.AsInteger();
    (void)static_cast<CString>(p);
    EXPECT_EQ(p.GetChangeCount(), settled);
    EXPECT_EQ(p.AsCString(), L"05:00:00");
}
