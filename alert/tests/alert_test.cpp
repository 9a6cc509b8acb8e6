// The ALERT transmitter: the report format, the schedule over its tags with the events that change
// it, the daily maintenance, failed writes and reports from two threads at once, against the
// simulated ALERT receiver on the virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "alerttest.h"
#include "base/values/timetext.h"

using namespace alerttest;
using Lines = testsupport::ReportLines;

namespace {

using ALERTTransmitter = ALERTTest;

// Length-based, so the zero bytes inside a report stay in the string.
std::string Bytes(const TData& d) { return std::string(d(), static_cast<size_t>(d.GetLength())); }

TEST_F(ALERTTransmitter, TaskNames) {
    const wchar_t* names[] = {L"Nothing", L"Transmit", L"DailyMaint", L"Reschedule", L"AppStop"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(TALERT::TaskToStr(TALERT::ETasks(i)), names[i]);
    // Any task number past the five known tasks gives the fallback text.
    EXPECT_EQ(TALERT::TaskToStr(TALERT::ETasks(5)), L"UNDEFINED TASK!");
}

// Without the limit the value wraps into 0..2047. With the limit it is clamped, and the cases
// agree with scaling onto 0..2047 and rounding: 25 in 0..100 is 511.75, which sends 512. When min
// equals max, the value goes out unscaled (300).
TEST_F(ALERTTransmitter, FormatBinaryScalesClampsAndWraps) {
    TestALERT a;
    const struct {
        double value, min, max;
        bool limit;
        int encoded;
    } cases[] = {
        {2047, 0, 2047, false, 2047}, {2047.4, 0, 2047, false, 0}, {2047.6, 0, 2047, false, 1},
        {2048, 0, 2047, false, 1},    {4094, 0, 2047, false, 2047}, {-1, 0, 2047, false, 2046},
        {5000, 0, 2047, true, 2047},  {-3, 0, 2047, true, 0},       {25, 0, 100, true, 512},
        {12.5, 0, 25, true, 1024},    {7.3, 2, 10, true, 1356},     {300, 5, 5, true, 300},
        {1e300, 0, 2047, true, 2047}, {-1e300, 0, 2047, true, 0},   {0.5, 0, 2047, true, 1},
    };
    for (const auto& c : cases) {
        unsigned short encoded = 9999;
        const TData report = a.FormatBinary(c.value, 7, c.min, c.max, c.limit, encoded);
        EXPECT_EQ(c.encoded, encoded) << c.value << " " << c.min << ".." << c.max << " limit " << c.limit;
        // Every report is four bytes, whatever the value.
        EXPECT_EQ(4, report.GetLength());
    }
    // Huge values wrap at once (no endless subtraction) into the range.
    unsigned short encoded = 0;
    a.FormatBinary(1e300, 7, 0, 2047, false, encoded);
    EXPECT_LE(encoded, 2047);
    a.FormatBinary(-1e300, 7, 0, 2047, false, encoded);
    EXPECT_LE(encoded, 2047);

    // IDs above 8191 go out as 8191 and negative IDs as 0, and GetLastALERTID gives back the ID
    // that was actually sent.
    const struct {
        int id;
        double value;
        const char* bytes;
        int lastID;
    } ids[] = {
        {100, 1000, "\x64\x00\xE8\x03", 100},
        {258, 0, "\x02\x01\x00\x00", 258},
        {8192, 0, "\xFF\x1F\x00\x00", 8191},
        {70000, 0, "\xFF\x1F\x00\x00", 8191},
        {-5, 0, "\x00\x00\x00\x00", 0},
    };
    for (const auto& c : ids) {
        EXPECT_EQ(std::string(c.bytes, 4), Bytes(a.FormatBinary(c.value, c.id, 0, 2047, true, encoded))) << c.id;
        EXPECT_EQ(c.lastID, a.GetLastALERTID());
    }

    Lines lines(REPORT_WARNING);
    for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
        // Infinities and NaN give an empty report and one warning each.
        EXPECT_TRUE(a.FormatBinary(v, 3, 0, 2047, false, encoded).IsEmpty());
    }
    EXPECT_EQ(3, lines.Count(REPORT_WARNING));
    EXPECT_TRUE(lines.Contains(L"ALERT COM4: reading NaN not sent (ALERT ID 3)")) << lines.All();
}

TEST_F(ALERTTransmitter, DisabledDoesNothingUntilEnabled) {
    TestALERT a;
    Lines lines(REPORT_DEBUG);
    a.SignalStart();
    // Disabled, the worker plans nothing and settles in Standby-Off.
    testsupport::RunUntil([&] { return lines.Has(L"ALERT COM4: nothing to do"); });
    testsupport::RunUntil([&] { return a.GetState() == L"Standby-Off"; });
    a.Enabled = true;
    // Enabling through the property-change path wakes the worker to reschedule. With no tags it
    // again finds nothing to do, which makes the second such line.
    a.OnPostChangeProperty(a.Enabled);
    testsupport::RunUntil([&] { return lines.Has(L"ALERT COM4: task change to reschedule"); });
    EXPECT_EQ(2, lines.Count(L"ALERT COM4: nothing to do"));
    a.SignalStop();
    // The wait for the worker to end runs on a helper thread.
    testsupport::OnThread([&] { return a.WaitForStop(INFINITE); });
    EXPECT_TRUE(lines.Has(L"ALERT COM4: task change to app stop"));
    EXPECT_EQ(a.GetState(), L"Stopped");
}

// Timed reports of two outputs due together: one task, both reports in list order; nothing while
// the engine is stopped, and the schedule made anew when recording starts.
TEST_F(ALERTTransmitter, TimedReportsFollowRecording) {
    TOutput& o1 = station.Add(L"Stage");
    TOutput& o2 = station.Add(L"Rain");
    TestALERT a;
    a.Enabled = true;
    for (int i = 0; i < 2; ++i) a.Tag(i)->TxInterval = L"00:01:00";
    a.Tag(0)->ALERT_ID = 100;
    a.Tag(1)->ALERT_ID = 101;
    o1.SetData(Reading(12.0, At(12, 0, 0)));
    o2.SetData(Reading(34.0, At(12, 0, 0)));
    Lines lines(REPORT_DEBUG);
    a.SignalStart();
    testsupport::RunUntil([&] { return lines.Has(L"ALERT COM4: nothing to do"); });
    // Three virtual minutes with the engine stopped produce no reports, although both intervals
    // are set.
    ASSERT_TRUE(VirtualClock::RunFor(180000));
    EXPECT_TRUE(receiver.Reports().empty());

    StartRecording();
    testsupport::RunUntil([&] { return lines.Has(L"ALERT COM4: task change to reschedule (recording change)"); });
    // The clock is now near 12:03, so the first grid point is 12:04, and the one after it is
    // 12:05.
    testsupport::RunUntil([&] { return lines.Has(L"ALERT COM4: next task Transmit at 12:04:00"); });
    testsupport::RunUntil([&] { return lines.Has(L"ALERT COM4: next task Transmit at 12:05:00"); });
    const auto reports = receiver.Reports();
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(100, reports[0].id);
    EXPECT_EQ(12, reports[0].value);
    EXPECT_EQ(101, reports[1].id);
    EXPECT_EQ(34, reports[1].value);
    // Both tags were due at 12:04, so a single Transmit task sent both reports.
    EXPECT_EQ(1, lines.Count(L"ALERT COM4: DoNextTask() performing Transmit"));
    EXPECT_TRUE(lines.Has(L"ALERT COM4: tx tag Stage, id=100, val=12"));
    EXPECT_TRUE(lines.Has(L"ALERT COM4: tx tag Rain, id=101, val=34"));
    EXPECT_EQ(At(12, 4, 0), a.Tag(0)->GetLastTx());
    EXPECT_EQ(At(12, 5, 0), a.Tag(0)->GetNextTx());
    EXPECT_EQ(2, a.GetTxCount());
    // Two reports of four bytes each.
    EXPECT_EQ(8, a.GetByteCount());
    EXPECT_EQ(At(12, 4, 0), a.GetLastTx());

    enginetest::StopRecording();
    // Stopping recording also triggers a reschedule, and no report follows in the next three
    // minutes.
    testsupport::RunUntil([&] { return lines.Count(L"ALERT COM4: task change to reschedule (recording change)") == 2; }, 60000);
    ASSERT_TRUE(VirtualClock::RunFor(180000));
    EXPECT_EQ(2u, receiver.Reports().size());
}

TEST_F(ALERTTransmitter, LateMaintenanceRunsAtOnce) {
    station.Add(L"Stage");
    TestALERT a;
    a.Enabled = true;
    a.Tag(0)->TxInterval = L"01:00:00";
    StartRecording();
    a.Init();
    // Idle over midnight: the maintenance due then comes at the first plan that has a report.
    a.SetNextMaint(At(0, 0, 0));
    Lines lines(REPORT_DEBUG | REPORT_STATUS);
    a.ComputeNextTask();
    EXPECT_EQ(TALERT::taskDailyMaint, a.GetTask());
    EXPECT_EQ(At(0, 0, 0), a.GetTaskTime());
    a.WaitForNextTask();
    a.DoNextTask();
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"ALERT COM4: Totals: Tx=0, BytesTx=0, TxErr=0"));
    // After maintenance, the next one is set to midnight of the following day.
    EXPECT_EQ(TTime(2026, 3, 3, 0, 0, 0, 0), a.GetNextMaint());
    a.ComputeNextTask();
    EXPECT_EQ(TALERT::taskTransmit, a.GetTask());
    // With an hourly interval, the next report after the maintenance is 13:00.
    EXPECT_EQ(At(13, 0, 0), a.GetTaskTime());
    // Disabled, nothing is planned at all.
    a.Enabled = false;
    a.ComputeNextTask();
    EXPECT_EQ(TALERT::taskNothing, a.GetTask());
    EXPECT_EQ(TTime(), a.GetNextTx());
}

TEST_F(ALERTTransmitter, FailedWriteCountsAndMovesOn) {
    station.Add(L"Stage");
    // COM9 has no mapping, so opening the port fails.
    TestALERT a(9);  // COM9: mapped nowhere
    a.Enabled = true;
    a.Tag(0)->TxInterval = L"00:10:00";
    StartRecording();
    a.Init();
    enginetest::UseVirtualClockAt(At(12, 10, 0));
    a.ComputeNextTask();
    ASSERT_EQ(TALERT::taskTransmit, a.GetTask());
    Lines lines(REPORT_WARNING);
    a.DoNextTask();
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"ALERT COM9:: failed opening ALERT port!"));
    EXPECT_EQ(1, a.GetErrorCount());
    EXPECT_EQ(0, a.GetTxCount());
    // A failed write is counted as an error, yet the tag records 12:10 as its last report and
    // moves to the next grid point; it does not retry at once.
    EXPECT_EQ(At(12, 20, 0), a.Tag(0)->GetNextTx());
    EXPECT_EQ(At(12, 10, 0), a.Tag(0)->GetLastTx());
}

// The wait's six objects, in their order of precedence, and what each makes of the task.
TEST_F(ALERTTransmitter, EventsEndTheWait) {
    TestALERT a;
    const struct {
        const char* what;
        TALERT::ETasks task;
        const wchar_t* line;
    } cases[] = {
        {"reschedule", TALERT::taskReschedule, L"ALERT COM4: task change to reschedule"},
        {"offset", TALERT::taskReschedule, L"ALERT COM4: task change to reschedule (TxOffset change)"},
        {"event", TALERT::taskReschedule, L"ALERT COM4: task change to reschedule (event tx)"},
        {"clock", TALERT::taskReschedule, L"ALERT COM4: task change to reschedule (clock change)"},
        {"stop", TALERT::taskAppStop, L"ALERT COM4: task change to app stop"},
    };
    for (const auto& c : cases) {
        const std::string what = c.what;
        // Each signal is raised before the wait starts, so the wait ends at once with the task
        // time set to now.
        if (what == "reschedule") a.SignalReschedule();
        if (what == "offset") a.SignalOffsetChange();
        if (what == "event") a.SignalEventTx();
        if (what == "clock") a.TriggerClock();
        if (what == "stop") a.SignalStop();
        Lines lines(REPORT_DEBUG);
        a.SetTask(TALERT::taskNothing, TTime());
        a.WaitForNextTask();
        EXPECT_EQ(c.task, a.GetTask()) << c.what;
        EXPECT_TRUE(lines.Has(c.line)) << c.what << "\n" << lines.All();
        EXPECT_EQ(TTime::GetCurrentTime(), a.GetTaskTime());
    }
    // The stop outranks everything; a manual-reset event stays set until its handler resets it.
    a.SignalReschedule();
    // The stop event set in the last case is still set, so it is reported ahead of the reschedule.
    EXPECT_EQ(TALERT::evAppStop, a.CheckForEvent(0));
    ResetEvent(a.GetStopEvent());
    EXPECT_EQ(TALERT::evReschedule, a.CheckForEvent(0));
    // A due task with no event: the wait runs out and the task stays.
    ResetEvent(a.GetRescheduleEvent());
    // The task is due one second after 12:00 and no event is set, so the wait ends by timing out.
    a.SetTask(TALERT::taskTransmit, At(12, 0, 1));
    testsupport::OnThread([&] {
        a.WaitForNextTask();
        return 0;
    });
    EXPECT_EQ(TALERT::taskTransmit, a.GetTask());
    EXPECT_EQ(At(12, 0, 1), a.GetTaskTime());
}

// Reports from a second thread while the worker sends its own: the port lock keeps each whole.
TEST_F(ALERTTransmitter, ReportsFromTwoThreadsStayWhole) {
    for (int i = 0; i < 6; ++i) station.Add(L"Out");
    TestALERT a;
    a.Enabled = true;
    for (int i = 0; i < 6; ++i) a.Tag(i)->TxInterval = L"00:00:10";
    StartRecording();
    a.SignalStart();
    HANDLE other = testsupport::Spawn([&] {
        for (int i = 0; i < 20; ++i) {
            unsigned short e = 0;
            a.Tx(a.FormatBinary(2047, 8191, 0, 2047, true, e));
        }
    });
    // The 20 test reports plus at least two rounds from the worker's six tags.
    testsupport::RunUntil([&] { return testsupport::Ended(other) && receiver.Reports().size() >= 20 + 12; });
    CloseHandle(other);
    a.SignalStop();
    testsupport::OnThread([&] { return a.WaitForStop(INFINITE); });
    // No partial frames, and the byte total is a whole number of four-byte reports.
    EXPECT_EQ(0u, receiver.Fragments());
    EXPECT_EQ(0u, receiver.Received().size() % 4);
    int tests = 0;
    for (const auto& r : receiver.Reports()) {
        if (r.id == 8191) {
            EXPECT_EQ(2047, r.value);
            ++tests;
        } else {
            EXPECT_GE(r.id, 2);
            EXPECT_LE(r.id, 7);
        }
    }
    EXPECT_EQ(20, tests);
    // The transmitter's count includes reports sent by both threads.
    EXPECT_EQ(static_cast<int>(receiver.Reports().size()), a.GetTxCount());
}

TEST_F(ALERTTransmitter, BaudRateTakesEffectAtTheNextWrite) {
    TestALERT a;
    unsigned short e = 0;
    // The receiver is set to each new rate before the write, so only the rate in force at the
    // write can let it read the report.
    for (DWORD baud : {300u, 1200u, 2400u}) {
        receiver.SetBaud(baud);
        a.BaudRate = static_cast<int>(baud);
        const size_t before = receiver.Reports().size();
        EXPECT_TRUE(testsupport::OnThread([&] { return a.Tx(a.FormatBinary(1000, 100, 0, 2047, true, e)); }));
        ASSERT_EQ(before + 1, receiver.Reports().size()) << baud;
        EXPECT_EQ(100, receiver.Reports().back().id);
    }
    // The modem at another speed reads nothing whole.
    receiver.SetBaud(300);
    testsupport::OnThread([&] { return a.Tx(a.FormatBinary(1000, 100, 0, 2047, true, e)); });
    // Only the three reports sent at matching rates were read.
    EXPECT_EQ(3u, receiver.Reports().size());
    EXPECT_GT(receiver.FramingErrors(), 0u);
}

}  // namespace
