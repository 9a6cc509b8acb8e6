// The Iridium task scheduler: the plan of one pass for settings, time and state; the events and
// what they make of the task; the tasks' work with the catch-up of a pushed-aside self-timed
// message; and the loop on the worker thread, against the simulated SBD modem on the virtual
// clock.
#include <gtest/gtest.h>

#include "engine/core/engine.h"
#include "iridiumtest.h"
#include "platform/kernel/clock.h"
#include "telemetry/telemetryapi.h"

using namespace iridiumtest;
using Lines = testsupport::ReportLines;
using enginetest::At;

namespace {

using IridiumScheduler = IridiumTest;

// Short names for the task values; TaskNames shows that they are numbered from 0 for Nothing to 10
// for AppStop, in this order.
const TIridium::ETasks Nothing = TIridium::taskNothing, DailyMaint = TIridium::taskDailyMaint,
                       MsgCheck = TIridium::taskMsgCheck, PwrOff = TIridium::taskPwrOff, PwrOn = TIridium::taskPwrOn,
                       Reschedule = TIridium::taskReschedule, MTWaiting = TIridium::taskMTWaiting,
                       SelfTimed = TIridium::taskSelfTimed, RingAlert = TIridium::taskRingAlert,
                       Alarm = TIridium::taskAlarm, AppStop = TIridium::taskAppStop;

// Builds the debug line the scheduler writes when it plans a task, with the time formatted as
// hh:mm:ss.
std::wstring NextLine(TIridium::ETasks task, const TTime& t) {
    CString s;
    s.Format(L"Iridium COM4: next task %s at %02d:%02d:%02d", TIridium::TaskToStr(task), t.GetHour(), t.GetMinute(),
             t.GetSecond());
    return s.c_str();
}

// Polls with a zero timeout, so it never blocks.
bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// Starts recording through OnThread, as the device calls in these tests are made, and discards the
// result.
void StartRecording() {
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
}

}  // namespace

// Values 0 to 10 name the tasks; any value outside that range, above or below, gives the same
// fallback text.
TEST_F(IridiumScheduler, TaskNames) {
    const wchar_t* names[] = {L"Nothing",    L"DailyMaint", L"MsgCheck",  L"PwrOff",    L"PwrOn",  L"Reschedule",
                              L"MTWaiting",  L"SelfTimed",  L"RingAlert", L"Alarm",     L"AppStop"};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(TIridium::TaskToStr(TIridium::ETasks(i)), names[i]);
    EXPECT_EQ(TIridium::TaskToStr(TIridium::ETasks(11)), L"UNDEFINED TASK!");
    EXPECT_EQ(TIridium::TaskToStr(TIridium::ETasks(-1)), L"UNDEFINED TASK!");
}

// One pass of ComputeNextTask for (settings, now, state): the task, its time and the line.
TEST_F(IridiumScheduler, PlanningTable) {
    // Settings are hh:mm:ss strings, and an interval of 00:00:00 turns that part off. With
    // PwrOnInterval 06:00:00, PwrOnTime 00:00:00 and PwrOnDuration 01:00:00 the windows are
    // 00:00–01:00, 06:00–07:00 and so on. At 00:30 the modem is powered on at once, or with ring
    // alerts on it stays on and is powered off at 01:00. At 02:00 it is powered off at once with
    // ring alerts on, or powered on at 06:00 without them.
    const struct Case {
        const char* what;
        bool enabled, recording;
        const wchar_t *txInterval, *txTime, *pwrInterval, *pwrTime, *pwrDuration, *msgInterval;
        TTime now;
        bool ringAlerts;
        TTime lastMaint;  // zero: the device's creation
        TIridium::ETasks task;
        TTime at;
    } cases[] = {
        {"disabled: nothing to do", false, true, L"01:00:00", L"00:00:00", L"06:00:00", L"00:00:00", L"01:00:00",
         L"00:30:00", At(10, 0, 0), true, TTime(), Nothing, TTime()},
        {"hourly at exactly 10:00:00.000: 11:00", true, true, L"01:00:00", L"00:00:00", L"00:00:00", L"00:00:00",
         L"01:00:00", L"00:00:00", At(10, 0, 0), false, TTime(), SelfTimed, At(11, 0, 0)},
        {"recording off: no self-timed task", true, false, L"01:00:00", L"00:00:00", L"00:00:00", L"00:00:00",
         L"01:00:00", L"00:00:00", At(10, 0, 0), false, TTime(), Nothing, TTime()},
        {"00:30 in a window, ring alerts off: on at once", true, false, L"00:00:00", L"00:00:00", L"06:00:00",
         L"00:00:00", L"01:00:00", L"00:00:00", At(0, 30, 0), false, TTime(), PwrOn, At(0, 30, 0)},
        {"00:30 in a window, ring alerts on: off at its end", true, false, L"00:00:00", L"00:00:00", L"06:00:00",
         L"00:00:00", L"01:00:00", L"00:00:00", At(0, 30, 0), true, TTime(), PwrOff, At(1, 0, 0)},
        {"02:00 after a window, ring alerts on: off at once", true, false, L"00:00:00", L"00:00:00", L"06:00:00",
         L"00:00:00", L"01:00:00", L"00:00:00", At(2, 0, 0), true, TTime(), PwrOff, At(2, 0, 0)},
        {"02:00 after a window, ring alerts off: on at the next", true, false, L"00:00:00", L"00:00:00",
         L"06:00:00", L"00:00:00", L"01:00:00", L"00:00:00", At(2, 0, 0), false, TTime(), PwrOn, At(6, 0, 0)},
        {"no windows, ring alerts on: off at once", true, false, L"00:00:00", L"00:00:00", L"00:00:00",
         L"00:00:00", L"01:00:00", L"00:00:00", At(2, 0, 0), true, TTime(), PwrOff, At(2, 0, 0)},
        {"mailbox checks on the TxTime grid, not the window's", true, false, L"00:00:00", L"00:10:00",
         L"06:00:00", L"00:20:00", L"01:00:00", L"00:30:00", At(12, 0, 0), false, TTime(), MsgCheck, At(12, 10, 0)},
        {"no mailbox check inside a window", true, false, L"00:00:00", L"00:10:00", L"06:00:00", L"12:00:00",
         L"01:00:00", L"00:30:00", At(12, 0, 0), true, TTime(), PwrOff, At(13, 0, 0)},
        {"self-timed and mailbox check at once: self-timed", true, true, L"01:00:00", L"00:00:00", L"00:00:00",
         L"00:00:00", L"01:00:00", L"00:30:00", At(12, 40, 0), false, TTime(), SelfTimed, At(13, 0, 0)},
        {"mailbox check earlier than self-timed", true, true, L"01:00:00", L"00:00:00", L"00:00:00", L"00:00:00",
         L"01:00:00", L"00:30:00", At(12, 10, 0), false, TTime(), MsgCheck, At(12, 30, 0)},
        {"daily maintenance overdue: at once", true, true, L"01:00:00", L"00:00:00", L"00:00:00", L"00:00:00",
         L"01:00:00", L"00:00:00", At(12, 10, 0), false, At(12, 0, 0) - 86400000, DailyMaint, At(12, 10, 0)},
        {"daily maintenance alone: not planned", true, false, L"00:00:00", L"00:00:00", L"00:00:00", L"00:00:00",
         L"01:00:00", L"00:00:00", At(12, 10, 0), false, At(12, 0, 0) - 86400000, Nothing, TTime()},
    };
    // Recording is started or stopped only when it changes between rows; each row sets the virtual
    // clock to its time and builds a fresh device. Worked rows: hourly at exactly 10:00:00.000
    // plans 11:00, so a slot equal to now counts as gone; a 30-minute check from 12:00 with TxTime
    // 00:10 falls at 12:10, on the TxTime grid; at 12:40 a 13:00 self-timed slot ties with a 13:00
    // check and self-timed wins; at 12:10 the 12:30 check comes first.
    bool recording = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.recording && !recording) StartRecording();
        if (!c.recording && recording) enginetest::StopRecording();
        recording = c.recording;
        enginetest::UseVirtualClockAt(c.now);
        TestIridium d(4);
        d.Enabled = c.enabled;
        d.TxInterval = c.txInterval;
        d.TxTime = c.txTime;
        d.PwrOnInterval = c.pwrInterval;
        d.PwrOnTime = c.pwrTime;
        d.PwrOnDuration = c.pwrDuration;
        d.MsgInterval = c.msgInterval;
        d.SetRingAlertsOn(c.ringAlerts);
        // Left unset, the device keeps its own last-maintenance time. A day and ten minutes after
        // the last maintenance, an hourly recording row takes maintenance at once, while the row
        // with recording off and no intervals plans nothing.
        if (c.lastMaint.GetTicks() != 0) d.SetLastDailyMaint(c.lastMaint);
        // Created after the setup, so it holds only the lines of this pass.
        Lines lines(REPORT_DEBUG);
        d.ComputeNextTask();
        EXPECT_EQ(d.GetTask(), c.task);
        EXPECT_EQ(d.GetNextTaskTime(), c.at);
        EXPECT_EQ(d.m_bRecordingActive.load(), c.recording);
        if (c.task == Nothing) {
            EXPECT_TRUE(lines.Has(L"Iridium COM4: nothing to do")) << lines.All();
        } else {
            EXPECT_TRUE(lines.Has(NextLine(c.task, c.at))) << lines.All();
        }
        d.SetRingAlertsOn(false);
    }
    if (recording) enginetest::StopRecording();
}

// One wait of WaitForNextTask with one event set: the task it leaves and the line.
TEST_F(IridiumScheduler, EventsAndTheirTasks) {
    // Each row sets one event before a single wait, starting from a task due at 12:00:01. A ring
    // alert under an alarm keeps the alarm task, and an alarm with telemetry alarms disabled
    // clears itself and gives Reschedule, both without a task-change line. A cellular success with
    // the fallback off is ignored, so the wait ends at the task's time and the task stays.
    enum Event { Clock, RecordingOn, Ring, AlarmOn, AlarmOff, Prop, Stop, Success, Failure, SuccessNoFallback };
    const struct Case {
        const char* what;
        Event event;
        TIridium::ETasks before, after;
        const wchar_t* line;  // null: none of the "task change" lines
    } cases[] = {
        {"clock", Clock, SelfTimed, Reschedule, L"Iridium COM4: task change to reschedule (clock change)"},
        {"recording", RecordingOn, Nothing, Reschedule, L"Iridium COM4: task change to reschedule (recording change)"},
        {"ring alert", Ring, MsgCheck, RingAlert, L"Iridium COM4: task change to ring alert"},
        {"ring alert under an alarm", Ring, Alarm, Alarm, nullptr},
        {"alarm", AlarmOn, SelfTimed, Alarm, L"Iridium COM4: task change to alarm"},
        {"alarm, alarms disabled", AlarmOff, SelfTimed, Reschedule, nullptr},
        {"settings", Prop, SelfTimed, Reschedule, L"Iridium COM4: task change to reschedule (prop change)"},
        {"stop", Stop, SelfTimed, AppStop, L"Iridium COM4: task change to app stop"},
        {"cellular success", Success, SelfTimed, Reschedule,
         L"Iridium COM4: task change to reschedule (GPRS fall back event reset)"},
        {"cellular failure", Failure, SelfTimed, Reschedule,
         L"Iridium COM4: task change to reschedule (GPRS fall back event reset)"},
        {"cellular success without the fallback: the task's time comes", SuccessNoFallback, SelfTimed, SelfTimed,
         nullptr},
    };
    StartRecording();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestIridium d(4);
        // The cellular events count only with the fallback on, so the fallback is set only for the
        // rows that expect those events to act.
        d.TxOnGPRSFailOnly = c.event == Success || c.event == Failure;
        d.SetRecording(true);
        d.EnableAlarm();
        d.SetTask(c.before, At(12, 0, 1));
        switch (c.event) {
            case Clock: d.TriggerClock(); break;
            case RecordingOn: d.SetRecording(false); break;
            case Ring: SetEvent(d.GetRingAlertEvent()); break;
            case AlarmOn: SetEvent(d.GetAlarmEvent()); break;
            // Telemetry alarms are disabled before the alarm is signalled; the row enables them
            // again afterwards, so the following rows see alarms as normal.
            case AlarmOff: DisableTelemetryAlarm(); d.SignalAlarm(true); SetEvent(d.GetAlarmEvent()); break;
            case Prop: d.SignalPropertyChange(); break;
            case Stop: d.TComsDevice::SignalStop(); break;
            case Success: case SuccessNoFallback: SetEvent(d.GetTxSuccessEvent()); break;
            case Failure: SetEvent(d.GetTxFailureEvent()); break;
        }
        // Created after the events are set, so it records only the wait's lines.
        Lines lines(REPORT_DEBUG);
        testsupport::OnThread([&] {
            d.WaitForNextTask();
            return 0;
        });
        EXPECT_EQ(d.GetTask(), c.after);
        if (c.line) {
            EXPECT_TRUE(lines.Has(c.line)) << lines.All();
        } else {
            EXPECT_FALSE(lines.Contains(L"task change")) << lines.All();
        }
        // After the wait, a disabled alarm has its event cleared and the device out of alarm,
        // while an accepted alarm keeps its event set; the wait consumes the property-change event
        // and both cellular events.
        if (c.event == AlarmOff) {
            EXPECT_FALSE(IsSet(d.GetAlarmEvent()));
            EXPECT_FALSE(d.InAlarm());
            EnableTelemetryAlarm();
        }
        if (c.event == AlarmOn) {
            EXPECT_TRUE(IsSet(d.GetAlarmEvent()));
        }
        if (c.event == Prop) {
            EXPECT_FALSE(IsSet(d.GetPropertyChangeEvent()));
        }
        if (c.event == Success || c.event == Failure) {
            EXPECT_FALSE(IsSet(d.GetTxSuccessEvent()));
            EXPECT_FALSE(IsSet(d.GetTxFailureEvent()));
        }
        ResetEvent(d.GetRingAlertEvent());
        ResetEvent(d.GetTxSuccessEvent());
    }
    enginetest::StopRecording();
}

// An alarm raised while recording is stopped waits for the recording without waking the
// scheduler in a loop; the cellular events count only with the fallback on.
TEST_F(IridiumScheduler, WaitObjectsFollowRecordingAndFallback) {
    // With recording off, neither the alarm nor the cellular success wakes a check; once recording
    // runs, the alarm does. CheckForNonAlarmEvent ignores the alarm, and ignores the success until
    // the fallback is on; there a set ring alert comes before the success. CheckForEvent with true
    // puts the alarm first and, once the alarm is cleared, reports the success although the ring
    // alert is still set. The checks leave the events set, so the success is reported more than
    // once.
    TestIridium d(4);
    d.EnableAlarm();
    SetEvent(d.GetAlarmEvent());
    SetEvent(d.GetTxSuccessEvent());
    d.SetRecording(false);
    EXPECT_EQ(d.CheckForEvent(0, false), TIridium::evTimeout);
    StartRecording();
    d.SetRecording(true);
    EXPECT_EQ(d.CheckForEvent(0, false), TIridium::evAlarm);
    EXPECT_EQ(d.CheckForNonAlarmEvent(0), TIridium::evTimeout);
    d.TxOnGPRSFailOnly = true;
    EXPECT_EQ(d.CheckForNonAlarmEvent(0), TIridium::evGPRSSuccess);
    SetEvent(d.GetRingAlertEvent());
    EXPECT_EQ(d.CheckForNonAlarmEvent(0), TIridium::evRingAlert);
    EXPECT_EQ(d.CheckForEvent(0, true), TIridium::evAlarm);
    ResetEvent(d.GetAlarmEvent());
    EXPECT_EQ(d.CheckForEvent(0, true), TIridium::evGPRSSuccess);
    ResetEvent(d.GetRingAlertEvent());
    ResetEvent(d.GetTxSuccessEvent());
    enginetest::StopRecording();
}

// Over 2000 draws, Random(500, false) stays within 0 to 499, and a range of 0 gives 0.
TEST_F(IridiumScheduler, RandomStaysBelowItsRange) {
    TestIridium d(4);
    for (int i = 0; i < 2000; ++i) {
        const int r = d.Random(500, false);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 500);
    }
    EXPECT_EQ(d.Random(0, false), 0);
}

// The worker thread: idle with recording off, woken by the start of recording, sends at the
// slot; an alarm raised meanwhile goes after the self-timed message.
TEST_F(IridiumScheduler, LoopPlansSendsAndTakesAlarmsAfterwards) {
    // The worker starts with recording off and reports nothing to do in Standby-Off. Starting
    // recording makes it reschedule and plan the self-timed slot at 12:10 from a 10-minute
    // interval.
    TestIridium d(4);
    d.Enabled = true;
    d.TxInterval = L"00:10:00";
    d.EnableAlarm();
    Lines lines(REPORT_DEBUG);
    d.SignalStart();
    testsupport::RunUntil([&] { return lines.Has(L"Iridium COM4: nothing to do"); });
    EXPECT_EQ(d.GetState(), L"Standby-Off");
    StartRecording();
    testsupport::RunUntil([&] { return lines.Has(NextLine(SelfTimed, At(12, 10, 0))); });
    EXPECT_TRUE(lines.Has(L"Iridium COM4: task change to reschedule (recording change)"));
    testsupport::RunUntil([&] { return lines.Has(L"Iridium COM4: in self-timed tx/rx"); }, 1200000, 50);
    // The alarm comes during the self-timed transmission: it waits for the next wait.
    d.SignalAlarm(true);
    // The self-timed message arrives before the alarm message. The slot was kept, so LastSelfTimed
    // is 12:10, each counter reads 1 and no catch-up is logged.
    testsupport::RunUntil([&] { return modem.Delivered().size() >= 2; }, 600000, 50);
    EXPECT_EQ(modem.Delivered(), (std::vector<std::string>{"0C1.`", "2C2.`"}));
    testsupport::RunUntil([&] { return d.GetCounter(TIridium::cntAL) == 1; });
    EXPECT_EQ(d.GetCounter(TIridium::cntST), 1);
    EXPECT_EQ(d.LastSelfTimed(), At(12, 10, 0));
    EXPECT_TRUE(lines.Has(L"Iridium COM4: task change to alarm"));
    EXPECT_FALSE(lines.Contains(L"catching up")) << lines.All();
    // Recording is stopped before the device, and after WaitForStop the port is closed.
    enginetest::StopRecording();
    d.SignalStop();
    testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
    EXPECT_FALSE(d.PortOpen());
}

// A device stopped while recording runs (disabled, or the station shutting down) holds up no
// later stop of recording: the stop's clear of missed transmissions waits only for devices that
// still run.
TEST_F(IridiumScheduler, StoppedDeviceHoldsUpNoStopOfRecording) {
    // The device is stopped after it has planned its first slot, while recording still runs.
    // Stopping recording then logs ClearMissedTxTimes, returns within 5000 ticks and does not
    // abort its wait for the device.
    TestIridium d(4);
    d.Enabled = true;
    d.TxInterval = L"00:10:00";
    Lines lines(REPORT_DEBUG);
    StartRecording();
    d.SignalStart();
    testsupport::RunUntil([&] { return lines.Has(NextLine(SelfTimed, At(12, 10, 0))); });
    d.SignalStop();
    testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
    const TTime before = TTime::GetCurrentTime();
    enginetest::StopRecording();
    EXPECT_TRUE(lines.Has(L"ClearMissedTxTimes()"));
    EXPECT_LT((TTime::GetCurrentTime() - before).GetTicks(), 5000);
    EXPECT_FALSE(lines.Contains(L"Aborting WaitForRecStop()"));
}

// A session that reports queued messages at the gateway: the next plan takes an MTWaiting
// session at once (the messages themselves stay in the modem for their reader).
TEST_F(IridiumScheduler, QueuedMessagesGiveAnMTWaitingSession) {
    // Two MT messages are queued. The mailbox check's SBDIX takes one and reports one still
    // queued, so the next plan is MTWaiting at the current time. After DoNextTask nothing is
    // queued, cntMT counts both messages and, with no intervals set, the following plan is
    // Nothing.
    TestIridium d(4);
    d.Enabled = true;
    modem.QueueMT("one");
    modem.QueueMT("two");
    ASSERT_TRUE(testsupport::OnThread([&] { return d.TxRx(TData()); }));
    EXPECT_EQ(d.GetLastSBDI().mtQueued, 1);
    d.ComputeNextTask();
    EXPECT_EQ(d.GetTask(), MTWaiting);
    EXPECT_EQ(d.GetNextTaskTime(), TTime::GetCurrentTime());
    testsupport::OnThread([&] {
        d.DoNextTask();
        return 0;
    });
    EXPECT_EQ(d.GetLastSBDI().mtQueued, 0);
    // Each message was read and the modem's MT buffer cleared.
    EXPECT_EQ(d.GetCounter(TIridium::cntMT), 2);
    EXPECT_EQ(modem.MTBuffer(), "");
    d.ComputeNextTask();
    EXPECT_EQ(d.GetTask(), Nothing);
}

// An alarm that pushed a self-timed slot aside: the self-timed message follows it at once.
TEST_F(IridiumScheduler, CatchUpAfterAnAlarm) {
    // The device is in alarm, with its self-timed slot at 12:00, the last one sent at 11:00, and
    // the alarm task also at 12:00. DoNextTask sends the alarm message, sees that the slot was
    // pushed aside and sends the self-timed one right after. LastSelfTimed moves to 12:00, each
    // counter reads 1 and the alarm event is cleared.
    StartRecording();
    TestIridium d(4);
    d.Enabled = true;
    d.TxInterval = L"01:00:00";
    d.EnableAlarm();
    d.SignalAlarm(true);
    d.SetNextSelfTimed(At(12, 0, 0));
    d.SetLastSelfTimed(At(11, 0, 0));
    d.SetTask(Alarm, At(12, 0, 0));
    Lines lines(REPORT_DEBUG);
    testsupport::OnThread([&] {
        d.DoNextTask();
        return 0;
    }, 50);
    EXPECT_TRUE(lines.Has(L"Iridium COM4: catching up on missed self-timed")) << lines.All();
    EXPECT_EQ(modem.Delivered(), (std::vector<std::string>{"2C2.`", "0C1.`"}));
    EXPECT_EQ(d.LastSelfTimed(), At(12, 0, 0));
    EXPECT_EQ(d.GetCounter(TIridium::cntST), 1);
    EXPECT_EQ(d.GetCounter(TIridium::cntAL), 1);
    EXPECT_FALSE(IsSet(d.GetAlarmEvent()));
    enginetest::StopRecording();
}
