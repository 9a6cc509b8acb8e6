/*
 * Tests TOutput::ProcessData: which readings reach the data log under each logging interval and
 * alarm-logging rule, how a reading is renamed, processed and stored, which time is logged, and
 * what the current-data tags receive. The fixture fixes the clock at 12:00:00, creates the data
 * log before each test and empties the logs after it. Each test adds an output, feeds it readings,
 * then reads the log through Entries and the Fake provider's record of readings and live flags.
 * The outputs log to this file without setting m_Log.
 */
#include <gtest/gtest.h>
#include <atomic>

#include "outputtest.h"
#include "engine/outputs/procstep.h"

using namespace outputtest;

namespace {

// Path of the data log every test reads back.
constexpr const wchar_t* kData = L"\\Flash Disk\\data.log";

class OutputData : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::UseVirtualClockAt(At(12, 0, 0));
        MakeLog(kData);
    }
    // Emptying the logs lets the next test's MakeLog start from nothing.
    void TearDown() override { Pentar.Empty(); }
    ReportLines lines;
    FakeProvider provider;
    Station station;
};

// One reading fed to an output and what is expected of it.
struct Step {
    TTime time;
    double value;
    int quality;
    // Passed to ProcessData as the live flag.
    bool live;
    // Whether this reading's time should appear in the log.
    bool logged;
    DWORD bits;  // the alarm word the tags see
};

// Times of all entries in the data log, in file order.
std::vector<TTime> LoggedTimes() {
    std::vector<TTime> out;
    for (const Entry& e : Entries(kData)) out.push_back(e.time);
    return out;
}

}  // namespace

// Each row: an output with a high limit of 10, fed the readings in order.
TEST_F(OutputData, WhichReadingsAreLogged) {
    const int G = qualityGood, B = qualityBad;
    // in is a high alarm just begun (level and change bit), stay a high alarm that goes on, and
    // out the change bit alone as the alarm ends.
    const DWORD in = alarmHi | alarmHiChange, stay = alarmHi, out = alarmHiChange;
    // Row 2 traced: 9:45 enters the alarm off the hour and is logged; 10:00 is on the hour; 10:15
    // stays and is skipped; 10:30 leaves and is logged; 10:45 is skipped; 11:00 is on the hour.
    const struct {
        const wchar_t* interval;
        const wchar_t* rule;
        std::vector<Step> steps;
    } rows[] = {
        // Every scheduled reading, good or bad.
        {L"00:00:00", L"InAndOut",
         {{At(10, 0, 0), 5, G, false, true, 0}, {At(10, 7, 0), 5, B, false, true, 0},
          {At(10, 15, 0), 12, G, false, true, in}}},
        // On the hour, and where the alarm begins or ends.
        {L"01:00:00", L"InAndOut",
         {{At(9, 45, 0), 12, G, false, true, in}, {At(10, 0, 0), 12, G, false, true, stay},
          {At(10, 15, 0), 12, G, false, false, stay}, {At(10, 30, 0), 5, G, false, true, out},
          {At(10, 45, 0), 5, G, false, false, 0}, {At(11, 0, 0), 5, G, false, true, 0}}},
        // Every reading in alarm; leaving is not in alarm.
        {L"01:00:00", L"Always",
         {{At(10, 15, 0), 12, G, false, true, in}, {At(10, 30, 0), 12, G, false, true, stay},
          {At(10, 45, 0), 5, G, false, false, out}, {At(11, 0, 0), 5, G, false, true, 0}}},
        {L"01:00:00", L"Never",
         {{At(10, 15, 0), 12, G, false, false, in}, {At(11, 0, 0), 12, G, false, true, stay}}},
        // A live reading: no alarm, no log entry, but the tags have it.
        {L"00:00:00", L"Always",
         {{At(10, 0, 0), 5, G, false, true, 0}, {At(10, 0, 5), 12, G, true, false, 0},
          {At(10, 15, 0), 5, G, false, true, 0}}},
        // A bad reading carries the previous word on and is logged on the grid.
        {L"01:00:00", L"Never",
         {{At(10, 0, 0), 12, G, false, true, in}, {At(10, 15, 0), 0, B, false, false, in},
          {At(11, 0, 0), 0, B, false, true, in}, {At(12, 0, 0), 5, G, false, true, out}}},
    };
    int row = 0;
    for (const auto& r : rows) {
        // The row number is shown with any failure in the row.
        SCOPED_TRACE(row++);
        TOutput& o = station.Add(L"Stage");
        o.m_LoggingInterval = r.interval;
        o.m_AlarmLogging = r.rule;
        auto* alarm = new TAlarm(o);
        alarm->m_Threshold = 10.0;
        o.m_Alarms.push_back(alarm);
        // The log is erased per row so LoggedTimes holds only this row's entries.
        Pentar.GetByName(kData)->EraseData();
        std::vector<TTime> expect;
        for (const Step& s : r.steps) {
            CSensorData d = Reading(s.value, s.time, s.quality);
            o.ProcessData(d, s.live);
            if (s.logged) expect.push_back(s.time);
        }
        EXPECT_EQ(LoggedTimes(), expect);
        FakeTag* tag = provider.TagOf(o);
        // The tag receives every reading, logged or not and live or not.
        ASSERT_EQ(tag->readings.size(), r.steps.size());
        for (size_t i = 0; i < r.steps.size(); ++i) {
            EXPECT_EQ(tag->readings[i].m_AlarmBits, r.steps[i].bits) << i;
            EXPECT_EQ(tag->lives[i], r.steps[i].live) << i;
            EXPECT_EQ(tag->readings[i].m_ID, CString(L"Stage"));
        }
        o.SetName(L"");  // current-data tag names are unique: the next row's output takes it
    }
}

// The reading is named, processed, stored; the raw copy is the named one before the steps.
TEST_F(OutputData, NamedProcessedAndStored) {
    TOutput& o = station.Add(L"Stage");
    o.m_Units = L"ft";
    o.m_RightDigits = 1;
    // Slope 2 and offset 1 turn the raw 3.0 into 7.0.
    auto* step = new TProcStep(L"Slope-Offset");
    step->m_Slope = 2.0;
    step->m_Offset = 1.0;
    o.AddProcStep(step);
    CSensorData d = Reading(3.0, At(10, 0, 0));
    // The incoming ID and alarm bits are replaced: the raw copy carries the output's name.
    d.m_ID = L"M1.I1: Raw";
    d.m_AlarmBits = 0x5;
    o.ProcessData(d, false);
    EXPECT_EQ(d.m_AlarmBits, 0u);  // took over the output's word
    const CSensorData raw = o.GetRawData(), cur = o.GetData();
    EXPECT_DOUBLE_EQ(raw.m_Value.AsDouble(), 3.0);
    EXPECT_EQ(raw.m_ID, CString(L"Stage"));
    EXPECT_DOUBLE_EQ(cur.m_Value.AsDouble(), 7.0);
    EXPECT_EQ(cur.m_Units, CString(L"ft"));
    EXPECT_EQ(cur.GetRightDigits(), 1);
    CSensorData viaMeasurement;
    // The measurement's data for output 0 is the processed value.
    ASSERT_TRUE(station.M().GetData(0, viaMeasurement));
    EXPECT_DOUBLE_EQ(viaMeasurement.m_Value.AsDouble(), 7.0);
    const std::vector<Entry> entries = Entries(kData);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, L"Stage");
    EXPECT_EQ(entries[0].units, L"ft");
    // One right digit formats 7 as "7.0".
    EXPECT_EQ(entries[0].value, L"7.0");
    EXPECT_EQ(entries[0].time, At(10, 0, 0));
}

TEST_F(OutputData, LogNamesAndMeasuredTime) {
    TOutput& o = station.Add(L"Stage");
    // With scheduled time off, the logged time is the time taken, 10:00:03, not 10:00:00.
    o.m_LogScheduledTime = false;
    o.m_LoggingInterval = L"00:15:00";
    CSensorData due = Reading(1.0, At(10, 0, 0));
    due.m_TimeTaken = At(10, 0, 3);
    o.ProcessData(due, false);
    CSensorData notDue = Reading(2.0, At(10, 5, 0));
    notDue.m_TimeTaken = At(10, 5, 3);
    // 10:05 is off the 15-minute grid, so it is not logged; its tag reading keeps the scheduled
    // time.
    o.ProcessData(notDue, false);
    ASSERT_EQ(LoggedTimes(), std::vector<TTime>{At(10, 0, 3)});
    FakeTag* tag = provider.TagOf(o);
    ASSERT_EQ(tag->readings.size(), 2u);
    EXPECT_EQ(tag->readings[0].m_TimeStamp, At(10, 0, 3));
    EXPECT_EQ(tag->readings[1].m_TimeStamp, At(10, 5, 0));

    // No log at all: silent; a log that does not exist: a warning at every due reading.
    o.m_Log = L"<None>";
    CSensorData d = Reading(1.0, At(10, 15, 0));
    o.ProcessData(d, false);
    EXPECT_FALSE(lines.Contains(L"Log not found"));
    o.m_Log = L"\\Flash Disk\\gone.log";
    d = Reading(1.0, At(10, 30, 0));
    o.ProcessData(d, false);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Log not found: \\Flash Disk\\gone.log"));
    // Neither of the last two readings is logged, but the tag still gets all four.
    EXPECT_EQ(LoggedTimes().size(), 1u);
    EXPECT_EQ(tag->readings.size(), 4u);
}

TEST_F(OutputData, TwoAlarmsOrTheirBits) {
    TOutput& o = station.Add(L"Stage");
    for (auto [type, threshold] : {std::pair<const wchar_t*, double>{L"HiLimit", 10.0}, {L"LowLimit", 20.0}}) {
        auto* alarm = new TAlarm(o);
        alarm->m_Type = type;
        alarm->m_Threshold = threshold;
        o.m_Alarms.push_back(alarm);
    }
    // 15 is above the high limit 10 and below the low limit 20, so the word ORs both levels and
    // both change bits.
    CSensorData d = Reading(15.0, At(10, 0, 0));
    o.ProcessData(d, false);
    EXPECT_EQ(o.GetData().m_AlarmBits, DWORD(alarmHi | alarmHiChange | alarmLow | alarmLowChange));
    // Recording starts with a clean word.
    o.OnRecordingStart();
    o.OnRecordingStop();
    EXPECT_EQ(o.GetData().m_AlarmBits, 0u);
    EXPECT_EQ(provider.TagOf(o)->starts, 1);
}

TEST_F(OutputData, HeldExecuteLockSkipsTheReading) {
    TOutput& o = station.Add(L"Stage");
    std::atomic<bool> held{false};
    // The holder keeps the execute lock while ProcessData runs on another thread.
    HANDLE holder = testsupport::Spawn([&] {
        o.LockExecute(INFINITE);
        held = true;
        Sleep(40000);
        o.UnlockExecute();
    });
    testsupport::RunUntil([&] { return held.load(); });
    testsupport::OnThread([&] {
        CSensorData d = Reading(1.0, At(10, 0, 0));
        o.ProcessData(d, false);
        return 0;
    });
    // The reading is dropped with a warning naming the output, and neither the tag nor the log
    // sees it.
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Failed M1.O1: Stage execution due to lock failure"));
    EXPECT_TRUE(provider.TagOf(o)->readings.empty());
    testsupport::RunUntil([&] { return testsupport::Ended(holder); });
    CloseHandle(holder);
    EXPECT_TRUE(LoggedTimes().empty());
}
