// The cellular task scheduler: the plan of one pass for settings, time and state; the events and
// their precedence; the tasks' work and their bookkeeping; the pauses of a transmission; and the
// whole loop on the worker thread under the virtual clock.
#include <gtest/gtest.h>

#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "gprstest.h"
#include "setup/station.h"
#include "telemetry/telemetryapi.h"

using namespace gprstest;
using Lines = testsupport::ReportLines;

namespace {

using GPRSScheduler = GPRSTest;

// Short names for the tasks used in the tables below.
const TGPRS::ETasks Nothing = TGPRS::taskNothing, DailyMaint = TGPRS::taskDailyMaint, PwrOff = TGPRS::taskPwrOff,
                    PwrOn = TGPRS::taskPwrOn, SelfTimed = TGPRS::taskSelfTimed;

// Builds the debug line that ComputeNextTask writes for a planned task. Only hours, minutes and
// seconds are printed, so At(23, 59, 59, 999) appears as 23:59:59.
std::wstring NextLine(TGPRS::ETasks task, const TTime& t) {
    CString s;
    s.Format(L"GPRS COM3: next task %s at %02d:%02d:%02d", TGPRS::TaskToStr(task), t.GetHour(), t.GetMinute(),
             t.GetSecond());
    return s.c_str();
}

// Starting the engine is what makes the device see recording as active.
void StartRecording() { Engine.Start(false); }

}  // namespace

// Names are indexed by the enum value from 0 to 9. The values 10 and -1 fall outside that range
// and get the fallback text.
TEST_F(GPRSScheduler, TaskNames) {
    const wchar_t* names[] = {L"Nothing",    L"DailyMaint", L"Reconnect", L"PwrOff", L"PwrOn",
                              L"Reschedule", L"SMSNotify",  L"SelfTimed", L"Alarm",  L"AppStop"};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(TGPRS::TaskToStr(TGPRS::ETasks(i)), names[i]);
    EXPECT_EQ(TGPRS::TaskToStr(TGPRS::ETasks(10)), L"UNDEFINED TASK!");
    EXPECT_EQ(TGPRS::TaskToStr(TGPRS::ETasks(-1)), L"UNDEFINED TASK!");
}

// One pass of ComputeNextTask for (settings, now, state): the task, its time and the line.
TEST_F(GPRSScheduler, PlanningTable) {
    // Power windows repeat every pwrInterval from pwrTime and last pwrDuration. With 06:00:00,
    // 01:00:00 and 01:00:00 they start at 01:00, 07:00, 13:00 and 19:00, so at 12:30 the plan is
    // PwrOn at 13:00, and at 14:30 with power forced on it is PwrOn at 19:00. The default settings
    // make one window covering the whole day, ending at midnight. A tie at the same millisecond
    // goes to the self-timed task over a power change, and to the window over daily maintenance.
    const struct Case {
        const char* what;
        bool enabled, recording;
        const wchar_t *txInterval, *txTime, *pwrInterval, *pwrTime, *pwrDuration;
        TTime now;
        bool scheduledOn, forcedOn, forcedOff;
        TTime dailyRef;  // zero: the device's creation
        TGPRS::ETasks task;
        TTime at;
        bool pendingOff;
    } cases[] = {
        {"default window just before midnight, off: on at once", true, false, L"01:00:00", L"00:00:00", L"24:00:00",
         L"00:00:00", L"24:00:00", At(23, 59, 59, 999), false, false, false, TTime(), PwrOn, At(23, 59, 59, 999), false},
        {"default window just before midnight, on: off at midnight", true, false, L"01:00:00", L"00:00:00",
         L"24:00:00", L"00:00:00", L"24:00:00", At(23, 59, 59, 999), true, false, false, TTime(), PwrOff,
         NextDay(0, 0, 0), true},
        {"default window at midnight, switched off: on again at once", true, false, L"01:00:00", L"00:00:00",
         L"24:00:00", L"00:00:00", L"24:00:00", NextDay(0, 0, 0), false, false, false, TTime(), PwrOn,
         NextDay(0, 0, 0), false},
        {"no interval: no self-timed task while recording", true, true, L"00:00:00", L"00:00:00", L"24:00:00",
         L"00:00:00", L"24:00:00", At(12, 10, 0), true, false, false, TTime(), PwrOff, NextDay(0, 0, 0), true},
        {"recording off: no self-timed task", true, false, L"01:00:00", L"00:00:00", L"24:00:00", L"00:00:00",
         L"24:00:00", At(12, 10, 0), true, false, false, TTime(), PwrOff, NextDay(0, 0, 0), true},
        {"recording: the next slot", true, true, L"01:00:00", L"00:15:00", L"24:00:00", L"00:00:00", L"24:00:00",
         At(12, 10, 0), true, false, false, TTime(), SelfTimed, At(12, 15, 0), false},
        {"self-timed and power change at the same millisecond: self-timed", true, true, L"01:00:00", L"00:00:00",
         L"24:00:00", L"00:00:00", L"24:00:00", At(23, 30, 0), true, false, false, TTime(), SelfTimed,
         NextDay(0, 0, 0), false},
        {"no window and no self-timed task: nothing (no daily maintenance)", true, false, L"01:00:00", L"00:00:00",
         L"00:00:00", L"00:00:00", L"24:00:00", At(12, 10, 0), false, false, false, At(1, 0, 0) - 86400000, Nothing,
         TTime(), false},
        {"no duration, on: off at once", true, false, L"01:00:00", L"00:00:00", L"24:00:00", L"00:00:00",
         L"00:00:00", At(12, 10, 0), true, false, false, TTime(), PwrOff, At(12, 10, 0), true},
        {"disabled and on: off at once", false, true, L"01:00:00", L"00:00:00", L"24:00:00", L"00:00:00",
         L"24:00:00", At(12, 10, 0), true, false, false, TTime(), PwrOff, At(12, 10, 0), true},
        {"disabled and off: nothing", false, true, L"01:00:00", L"00:00:00", L"24:00:00", L"00:00:00", L"24:00:00",
         At(12, 10, 0), false, false, false, TTime(), Nothing, TTime(), false},
        {"before a window: on at its start", true, false, L"01:00:00", L"00:00:00", L"06:00:00", L"01:00:00",
         L"01:00:00", At(12, 30, 0), false, false, false, TTime(), PwrOn, At(13, 0, 0), false},
        {"in a window, off: on at once", true, false, L"01:00:00", L"00:00:00", L"06:00:00", L"01:00:00",
         L"01:00:00", At(13, 30, 0), false, false, false, TTime(), PwrOn, At(13, 30, 0), false},
        {"in a window, on: off at its end", true, false, L"01:00:00", L"00:00:00", L"06:00:00", L"01:00:00",
         L"01:00:00", At(13, 30, 0), true, false, false, TTime(), PwrOff, At(14, 0, 0), true},
        {"after a window, on: off at once", true, false, L"01:00:00", L"00:00:00", L"06:00:00", L"01:00:00",
         L"01:00:00", At(14, 30, 0), true, false, false, TTime(), PwrOff, At(14, 30, 0), true},
        {"after a window, forced on: stays on until the next window", true, false, L"01:00:00", L"00:00:00",
         L"06:00:00", L"01:00:00", L"01:00:00", At(14, 30, 0), true, true, false, TTime(), PwrOn, At(19, 0, 0),
         false},
        {"in a window, forced off: stays off to its end", true, false, L"01:00:00", L"00:00:00", L"06:00:00",
         L"01:00:00", L"01:00:00", At(13, 30, 0), false, false, true, TTime(), PwrOff, At(14, 0, 0), true},
        {"daily maintenance overdue: at once", true, false, L"01:00:00", L"00:00:00", L"24:00:00", L"00:00:00",
         L"24:00:00", At(12, 10, 0), true, false, false, At(10, 0, 0) - 86400000, DailyMaint, At(12, 10, 0), true},
        {"daily maintenance at midnight ties with the window's end: the window", true, false, L"01:00:00",
         L"00:00:00", L"24:00:00", L"00:00:00", L"24:00:00", At(12, 10, 0), true, false, false, At(1, 0, 0), PwrOff,
         NextDay(0, 0, 0), true},
        {"daily maintenance before a later window", true, false, L"01:00:00", L"00:00:00", L"24:00:00", L"06:00:00",
         L"01:00:00", NextDay(0, 0, 0) - 1000, false, false, false, At(1, 0, 0), DailyMaint, NextDay(0, 0, 0),
         false},
    };
    // Tracks the engine across cases, so it is started or stopped only when a case changes it, and
    // stopped after the last case.
    bool recording = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetNow(c.now);
        if (c.recording && !recording) StartRecording();
        if (!c.recording && recording) enginetest::StopRecording();
        recording = c.recording;
        // Set once more after the engine change, so the plan is made at exactly c.now.
        SetNow(c.now);
        TestGPRS d;
        d.Enabled = c.enabled;
        d.TxInterval = c.txInterval;
        d.TxTime = c.txTime;
        d.PwrOnInterval = c.pwrInterval;
        d.PwrOnTime = c.pwrTime;
        d.PwrOnDuration = c.pwrDuration;
        d.SetScheduledOn(c.scheduledOn);
        d.SetForced(c.forcedOn, c.forcedOff);
        d.SetModemReady(true);
        // A zero reference leaves the device's own daily reference in place.
        if (c.dailyRef.GetTicks() != 0) d.SetDailyRef(c.dailyRef);
        Lines lines(REPORT_DEBUG);
        d.ComputeNextTask();
        EXPECT_EQ(d.GetTask(), c.task);
        EXPECT_EQ(d.GetNextTaskTime(), c.at);
        EXPECT_EQ(d.m_bRecordingActive.load(), c.recording);
        // With no task, the pass writes nothing to do in place of a next-task line.
        if (c.task == Nothing) {
            EXPECT_TRUE(lines.Has(L"GPRS COM3: nothing to do")) << lines.All();
        } else {
            EXPECT_TRUE(lines.Has(NextLine(c.task, c.at))) << lines.All();
        }
        TTime pending;
        EXPECT_EQ(d.PendingPowerOff(pending), c.pendingOff);
        // A power-off that a daily maintenance displaced keeps its mark.
        if (c.pendingOff && c.task == PwrOff) {
            EXPECT_EQ(pending, c.at);
        }
        // The SetModemReady(true) above survives the pass only when the device is enabled.
        EXPECT_EQ(d.ModemReady(), c.enabled);
    }
    if (recording) enginetest::StopRecording();
}

// The default window run for a day: on at once, off at midnight, and on again at once.
TEST_F(GPRSScheduler, DefaultWindowAcrossMidnight) {
    SetNow(At(23, 59, 59, 999));
    TestGPRS d;
    d.Enabled = true;
    d.ComputeNextTask();
    ASSERT_EQ(d.GetTask(), PwrOn);
    d.DoNextTask();
    EXPECT_TRUE(d.IsScheduledOn());
    EXPECT_EQ(d.LastPwrOn(), At(23, 59, 59, 999));
    d.ComputeNextTask();
    ASSERT_EQ(d.GetTask(), PwrOff);
    EXPECT_EQ(d.GetNextTaskTime(), NextDay(0, 0, 0));
    SetNow(NextDay(0, 0, 0));
    d.DoNextTask();
    EXPECT_FALSE(d.IsScheduledOn());
    TTime pending;
    EXPECT_FALSE(d.PendingPowerOff(pending));
    d.ComputeNextTask();
    EXPECT_EQ(d.GetTask(), PwrOn);
    EXPECT_EQ(d.GetNextTaskTime(), NextDay(0, 0, 0));
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"DoPwrOn(on)", "DoPwrOn(off)"}));
}

// Each event alone: the task it plans, the state text, the line, and whether it is reset.
TEST_F(GPRSScheduler, EventsAlone) {
    const TTime now = At(12, 0, 0);
    const struct Case {
        const char* what;
        std::function<void(TestGPRS&)> raise;
        TGPRS::ETasks task;
        const wchar_t* state;
        const wchar_t* line;  // null: no line
        std::function<HANDLE(TestGPRS&)> event;  // reset by the handler (null: none to look at)
        bool stays;
    } cases[] = {
        {"clock", [](TestGPRS& d) { d.TriggerClock(); }, TGPRS::taskReschedule, L"Reschedule",
         L"GPRS COM3: task change to reschedule (clock change)", nullptr, false},
        {"recording stopped", [](TestGPRS& d) { d.SetRecording(true); }, TGPRS::taskReschedule, L"Reschedule",
         L"GPRS COM3: task change to reschedule (recording change)", nullptr, false},
        {"alarm", [](TestGPRS& d) { d.SetRecording(true), SetEvent(d.GetAlarmEvent()); }, TGPRS::taskAlarm,
         L"Send Alarm", L"GPRS COM3: task change to alarm", [](TestGPRS& d) { return d.GetAlarmEvent(); }, true},
        {"reconnect", [](TestGPRS& d) { SetEvent(d.GetReconnectEvent()); }, TGPRS::taskReconnect, L"Reconnect",
         L"GPRS COM3: task change to reconnect", [](TestGPRS& d) { return d.GetReconnectEvent(); }, false},
        {"property", [](TestGPRS& d) { d.SignalPropertyChange(); }, TGPRS::taskReschedule, L"Property Chg",
         L"GPRS COM3: task change to reschedule (prop change)",
         [](TestGPRS& d) { return d.GetPropertyChangeEvent(); }, false},
        {"relay", [](TestGPRS& d) { d.SignalBXPCLChange(); }, TGPRS::taskReschedule, L"BXP/CL Chg",
         L"GPRS COM3: task change to reschedule (BXP/CL change)", [](TestGPRS& d) { return d.GetRelayChangeEvent(); },
         false},
        {"modem settings", [](TestGPRS& d) { d.SignalModemSettingChange(); }, TGPRS::taskReschedule, L"Modem Chg",
         L"GPRS COM3: updating GPRS settings (prop change)",
         [](TestGPRS& d) { return d.GetModemSettingChangeEvent(); }, false},
        {"stop", [](TestGPRS& d) { d.SignalStop(); }, TGPRS::taskAppStop, L"App Stop",
         L"GPRS COM3: task change to app stop", [](TestGPRS& d) { return d.GetStopEvent(); }, true},
        {"SMS notify", [](TestGPRS& d) { SetEvent(d.GetSMSNotifyEvent()); }, TGPRS::taskSMSNotify, L"SMS Notify",
         L"GPRS COM3: task change to SMS Notify", [](TestGPRS& d) { return d.GetSMSNotifyEvent(); }, true},
        {"force on", [](TestGPRS& d) { d.SignalPowerOnEvent(); }, TGPRS::taskPwrOn, L"Force Power On",
         L"GPRS COM3: task change to force power on", [](TestGPRS& d) { return d.GetForcePowerOnEvent(); }, false},
        {"force off", [](TestGPRS& d) { d.SignalPowerOffEvent(); }, TGPRS::taskPwrOff, L"Force Power Off",
         L"GPRS COM3: task change to force power off", [](TestGPRS& d) { return d.GetForcePowerOffEvent(); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestGPRS d;
        d.Enabled = true;
        // Clears any planned task so the wait starts from Nothing.
        d.SetTask(Nothing, TTime());
        c.raise(d);
        Lines lines(REPORT_DEBUG);
        // WaitForNextTask turns the pending event into a task, a state text and a debug line.
        d.WaitForNextTask();
        EXPECT_EQ(d.GetTask(), c.task);
        EXPECT_EQ(d.GetNextTaskTime(), now);
        EXPECT_EQ(d.GetState(), c.state);
        if (c.line) {
            EXPECT_TRUE(lines.Has(c.line)) << lines.All();
        }
        if (c.event) {
            EXPECT_EQ(WaitForSingleObject(c.event(d), 0) == WAIT_OBJECT_0, c.stays);
        }
    }
}

TEST_F(GPRSScheduler, EventSideEffects) {
    {
        // Recording stopped: "Recording is OFF", held until it is sent; started: "Recording is ON".
        TestGPRS d;
        // The engine is not running here, so SetRecording(true) yields the held Recording is OFF
        // notice. After the engine starts, SetRecording(false) yields Recording is ON.
        d.SetRecording(true);
        d.WaitForNextTask();
        StartRecording();
        d.SetRecording(false);
        d.WaitForNextTask();
        enginetest::StopRecording();
        EXPECT_EQ(d.Ops(), (std::vector<std::string>{"SMSNotify(Recording is OFF,hold)", "SMSNotify(Recording is ON)"}));
    }
    {
        // Forcing: the other force is cleared, a forced off marks the pending power-off.
        TestGPRS d;
        // Forced off to begin with: the power-on signal clears that force, and the power-off
        // signal then clears forced on.
        d.SetForced(false, true);
        d.SignalPowerOnEvent();
        d.WaitForNextTask();
        EXPECT_TRUE(d.ForcedOn());
        EXPECT_FALSE(d.ForcedOff());
        d.SignalPowerOffEvent();
        // Taken before the wait. The pending power-off carries the time the force was handled, and
        // the clock does not move in between.
        const TTime now = TTime::GetCurrentTime();
        d.WaitForNextTask();
        EXPECT_FALSE(d.ForcedOn());
        EXPECT_TRUE(d.ForcedOff());
        TTime pending;
        EXPECT_TRUE(d.PendingPowerOff(pending));
        EXPECT_EQ(pending, now);
    }
    {
        // Alarms disabled: the alarm is dropped without a state or a line.
        TestGPRS d;
        d.Enabled = true;
        d.SetRecording(true);
        // Raised once before and once after alarms are switched off, and the wait drops both.
        d.SignalAlarm(true);
        DisableTelemetryAlarm();
        d.SignalAlarm(true);  // raised by a tag that had not seen the switch yet
        {
            Lines lines(REPORT_DEBUG);
            d.WaitForNextTask();
            EXPECT_TRUE(lines.Texts().empty()) << lines.All();
        }
        // Switched back on before the checks so the alarm setting is not left off for later tests.
        EnableTelemetryAlarm();
        EXPECT_EQ(d.GetTask(), TGPRS::taskReschedule);
        EXPECT_EQ(d.GetState(), L"Standby-Off");
        EXPECT_NE(WaitForSingleObject(d.GetAlarmEvent(), 0), WAIT_OBJECT_0);
        EXPECT_FALSE(d.InAlarm());
    }
}

// The table shows this order: stop over SMS notify, SMS notify over settings, reconnect over an
// alarm, an alarm over the forces, and force on over force off. An alarm never replaces an app
// stop.
TEST_F(GPRSScheduler, Precedence) {
    const struct Case {
        const char* what;
        std::function<void(TestGPRS&)> raise;
        TGPRS::ETasks task;
    } cases[] = {
        {"stop before SMS notify", [](TestGPRS& d) { SetEvent(d.GetSMSNotifyEvent()), d.SignalStop(); },
         TGPRS::taskAppStop},
        {"an alarm during app stop does not replace it",
         [](TestGPRS& d) { d.SetRecording(true), SetEvent(d.GetAlarmEvent()), d.SignalStop(); }, TGPRS::taskAppStop},
        {"SMS notify before the settings",
         [](TestGPRS& d) { d.SignalModemSettingChange(), SetEvent(d.GetSMSNotifyEvent()); }, TGPRS::taskSMSNotify},
        {"reconnect before an alarm",
         [](TestGPRS& d) { d.SetRecording(true), SetEvent(d.GetAlarmEvent()), SetEvent(d.GetReconnectEvent()); },
         TGPRS::taskReconnect},
        {"an alarm before the forces",
         [](TestGPRS& d) { d.SetRecording(true), d.SignalPowerOffEvent(), SetEvent(d.GetAlarmEvent()); },
         TGPRS::taskAlarm},
        {"force on before force off", [](TestGPRS& d) { d.SignalPowerOffEvent(), d.SignalPowerOnEvent(); },
         TGPRS::taskPwrOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestGPRS d;
        d.Enabled = true;
        c.raise(d);
        d.WaitForNextTask();
        EXPECT_EQ(d.GetTask(), c.task);
    }
    // The clock's event is consumed by the wait that reports it, and only then.
    TestGPRS d;
    d.TriggerClock();
    d.SignalPropertyChange();
    EXPECT_EQ(d.CheckForEvent(0), TGPRS::evPropertyChange);
    ResetEvent(d.GetPropertyChangeEvent());
    EXPECT_EQ(d.CheckForEvent(0), TGPRS::evClockChange);
    EXPECT_EQ(d.CheckForEvent(0), TGPRS::evTimeout);
    // During transmissions: no reconnect; during an alarm no alarm but its clearing (reset).
    SetEvent(d.GetReconnectEvent());
    d.SetRecording(true);
    SetEvent(d.GetAlarmEvent());
    // During a self-timed transmission the pending reconnect is not reported, but the alarm is.
    EXPECT_EQ(d.CheckForEventDuringSelfTimed(0), TGPRS::evAlarm);
    // During an alarm with the engine stopped, the recording change is reported. With the engine
    // running, neither the alarm nor the reconnect is reported, only a timeout. The alarm-cleared
    // event is then reported and reset by that report.
    EXPECT_EQ(d.CheckForEventDuringAlarm(0), TGPRS::evRecording);  // the engine is stopped
    StartRecording();
    EXPECT_EQ(d.CheckForEventDuringAlarm(0), TGPRS::evTimeout);
    SetEvent(d.GetAlarmClearedEvent());
    EXPECT_EQ(d.CheckForEventDuringAlarm(0), TGPRS::evAlarmCleared);
    EXPECT_NE(WaitForSingleObject(d.GetAlarmClearedEvent(), 0), WAIT_OBJECT_0);
    enginetest::StopRecording();
}

// Covers each task's calls, state text and error line. A state of before means the task leaves the
// state untouched, as reconnect without power and reschedule do.
TEST_F(GPRSScheduler, TaskWork) {
    const struct Case {
        const char* what;
        TGPRS::ETasks task;
        bool powered, result;
        std::vector<std::string> ops;
        const wchar_t* state;
        const wchar_t* error;  // null: none
    } cases[] = {
        {"daily maintenance", DailyMaint, false, true, {"ClearCounts"}, L"DailyMaint", nullptr},
        {"power on", PwrOn, false, true, {"DoPwrOn(on)"}, L"Power On", nullptr},
        {"power on fails", PwrOn, false, false, {"DoPwrOn(on)"}, L"Power On", L"GPRS COM3: pwr-on tx failed"},
        {"power off", PwrOff, true, true, {"DoPwrOn(off)"}, L"Power Off", nullptr},
        {"power off fails", PwrOff, true, false, {"DoPwrOn(off)"}, L"Power Off", L"GPRS COM3: pwr-off tx failed"},
        {"self-timed", SelfTimed, true, true, {"DoTransmit"}, L"SelfTimed Tx", nullptr},
        {"self-timed fails", SelfTimed, true, false, {"DoTransmit"}, L"SelfTimed Tx",
         L"GPRS COM3: self-timed tx failed"},
        {"alarm", TGPRS::taskAlarm, true, true, {"DoTransmit"}, L"Alarm Tx", nullptr},
        {"alarm fails", TGPRS::taskAlarm, true, false, {"DoTransmit"}, L"Alarm Tx", L"GPRS COM3: alarm tx failed"},
        {"reconnect, powered", TGPRS::taskReconnect, true, true, {"RasHangup", "RasDialer(60000)"}, L"Reconnect",
         nullptr},
        {"reconnect, not powered", TGPRS::taskReconnect, false, true, {}, L"before", nullptr},
        {"reschedule", TGPRS::taskReschedule, false, true, {}, L"before", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestGPRS d;
        d.Enabled = true;
        // One result serves both the power and the transmit stubs, so a failing case fails
        // whichever one the task uses.
        d.pwrResult = d.txResult = c.result;
        d.SetPowered(c.powered);
        d.SetRecording(true);
        // Alarm work needs the device to be in alarm first.
        if (c.task == TGPRS::taskAlarm) d.SignalAlarm(true);
        d.SetState(L"before");
        // The task time 11:59:00, not the current time, is what a successful transmission records
        // as its last time.
        d.SetTask(c.task, At(11, 59, 0));
        Lines lines(REPORT_ERROR);
        d.DoNextTask();
        EXPECT_EQ(d.Ops(), c.ops);
        EXPECT_EQ(d.GetState(), c.state);
        // Each failure counts one error and writes exactly one error line.
        EXPECT_EQ(d.Errors(), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(lines.Texts(), std::vector<std::wstring>{c.error});
        } else {
            EXPECT_TRUE(lines.Texts().empty()) << lines.All();
        }
        if (c.task == SelfTimed) {
            // A failed self-timed transmission neither counts nor records a time.
            EXPECT_EQ(d.SelfTimedCount(), c.result ? 1u : 0u);
            EXPECT_EQ(d.LastSelfTimed(), c.result ? At(11, 59, 0) : TTime());
        }
        if (c.task == TGPRS::taskAlarm) {
            EXPECT_EQ(d.AlarmCount(), c.result ? 1u : 0u);
            EXPECT_EQ(d.LastAlarm(), c.result ? At(11, 59, 0) : TTime());
            // The transmission took the alarm: the device is out of alarm.
            EXPECT_FALSE(d.InAlarm());
        }
    }
}

TEST_F(GPRSScheduler, SMSNotificationTask) {
    TestGPRS d;
    d.Enabled = true;
    d.SMSNotifyEnable = true;
    // The list of numbers is passed whole to SendSMS, commas included.
    d.SMSNotifyList = L"+15550100,+15550101";
    ::Station.SetStationName(L"Creek");
    // Queuing A, then B with the second argument true, then A again gives B\rA. Texts are joined
    // by CR, the repeat of A is not added, and B comes first.
    d.SMSNotify(L"A", false);
    d.SMSNotify(L"B", true);
    d.SMSNotify(L"A", false);
    EXPECT_EQ(d.GetPendingNotification(), L"B\rA");
    // Queuing a text signals the SMS notify event.
    EXPECT_EQ(WaitForSingleObject(d.GetSMSNotifyEvent(), 0), WAIT_OBJECT_0);
    d.ClearCalls();
    d.SetTask(TGPRS::taskSMSNotify, At(12, 0, 0));
    Lines lines(REPORT_STATUS);
    // The task powers on and sends the queue to the whole list, prefixed with the station name,
    // with a 60000 ms limit. It then releases the hold and powers off, leaving the queue empty and
    // the event reset.
    d.DoNextTask();
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"SwitchPower(on)", "SendSMS(+15550100,+15550101,Creek: B\rA,60000)",
                                                 "SetSMSStopHold(0)", "SwitchPower(off)"}));
    EXPECT_TRUE(lines.Has(L"GPRS COM3: sending SMS notification: B\rA"));
    EXPECT_EQ(d.GetPendingNotification(), L"");
    EXPECT_NE(WaitForSingleObject(d.GetSMSNotifyEvent(), 0), WAIT_OBJECT_0);

    // Failures are reported, the text is not queued again.
    d.smsResult = false;
    d.SMSNotify(L"C", false);
    d.ClearCalls();
    d.DoNextTask();
    EXPECT_TRUE(lines.Has(L"GPRS COM3: failed to send SMS notification: C"));
    // With the power switch failing, nothing is sent, yet the hold is still released and the power
    // switched off.
    d.switchResult = false;
    d.SMSNotify(L"D", false);
    d.ClearCalls();
    d.DoNextTask();
    // A modem that did not come up releases the hold as well.
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"SwitchPower(on)", "SetSMSStopHold(0)", "SwitchPower(off)"}));
    EXPECT_TRUE(lines.Has(L"GPRS COM3: failed to init modem for SMS notification: D"));
    EXPECT_EQ(d.GetPendingNotification(), L"");

    // Dropped while notifications are off.
    d.SMSNotifyEnable = false;
    // With notifications off the text is not queued at all.
    d.SMSNotify(L"E", false);
    EXPECT_EQ(d.GetPendingNotification(), L"");
}

TEST_F(GPRSScheduler, SettingsChangesAndTheRelay) {
    TestGPRS d;
    d.Enabled = true;
    // Connect is the power-on action under which the relay is created after dialling.
    d.PwrOnAction = L"Connect";
    // Not powered: the APN only.
    d.SignalModemSettingChange();
    d.WaitForNextTask();
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"SetAPN"}));
    // Powered with an APN: hang up, APN, dial again, and the relay.
    d.ClearCalls();
    d.SetPowered(true);
    d.ModemAPN = L"internet";
    d.SignalModemSettingChange();
    d.WaitForNextTask();
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"RasHangup", "SetAPN", "RasDialer(60000)", "CreateRelay"}));
    // ConnectOnPowerOn holds only while an APN is set.
    EXPECT_TRUE(d.ConnectOnPowerOn());
    // Relay settings: stopped and started again.
    d.ClearCalls();
    d.SignalBXPCLChange();
    d.WaitForNextTask();
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"DeleteRelay", "CreateRelay"}));
    // Without an APN "Connect" is an error and the relay stays down; the link is dialled anyway.
    d.ClearCalls();
    d.ModemAPN = L"";
    Lines lines(REPORT_ERROR);
    d.SignalModemSettingChange();
    d.WaitForNextTask();
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"RasHangup", "SetAPN", "RasDialer(60000)"}));
    EXPECT_TRUE(lines.Has(L"GPRS COM3: APN must be defined when PwrOnAction is set to Connect"));
    EXPECT_FALSE(d.ConnectOnPowerOn());
    // "Listen": no relay.
    d.ClearCalls();
    d.PwrOnAction = L"Listen";
    d.SignalBXPCLChange();
    d.WaitForNextTask();
    EXPECT_EQ(d.Ops(), (std::vector<std::string>{"DeleteRelay"}));
}

// A self-timed slot that a longer task ran across is recorded for each server (the first only
// with "Fallback"); an older missed time stays.
TEST_F(GPRSScheduler, MissedSlots) {
    const struct Case {
        const wchar_t* mode;
        TGPRS::ETasks task;
        TTime now;
        std::vector<TTime> before, after;
    } cases[] = {
        {L"Fallback", PwrOn, At(13, 0, 30), {}, {At(13, 0, 0)}},
        {L"All Servers", PwrOn, At(13, 0, 30), {}, {At(13, 0, 0), At(13, 0, 0), At(13, 0, 0)}},
        {L"All Servers", TGPRS::taskAlarm, At(13, 0, 0), {TTime(), At(11, 0, 0)},
         {At(13, 0, 0), At(11, 0, 0), At(13, 0, 0)}},
        {L"Fallback", PwrOn, At(12, 59, 59, 999), {}, {}},
        {L"All Servers", SelfTimed, At(13, 0, 30), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << CString(c.mode).ToAnsi() << " " << TGPRS::TaskToStr(c.task).ToAnsi());
        SetNow(At(12, 0, 0));
        TestGPRS d;
        d.Enabled = true;
        d.TxIPAddresses = L"10.0.0.1,10.0.0.2,10.0.0.3";
        d.TxMode = c.mode;
        for (size_t i = 0; i < c.before.size(); ++i)
            if (c.before[i].GetTicks() != 0) d.SetMissedTxTime(c.before[i], static_cast<int>(i));
        d.SetNextSelfTimed(At(13, 0, 0));
        d.SetLastSelfTimed(At(12, 0, 0));
        d.SetTask(c.task, At(12, 59, 0));
        SetNow(c.now);
        d.DoNextTask();
        std::vector<TTime> times = d.GetMissedTxTimes();
        while (!times.empty() && times.back().GetTicks() == 0) times.pop_back();
        EXPECT_EQ(times, c.after);
        // Cleared so no entry carries into the next case.
        d.ClearMissedTxTimes();
    }
}

TEST_F(GPRSScheduler, WaitDuringTx) {
    StartRecording();
    TestGPRS d;
    d.Enabled = true;
    d.SetRecording(true);
    d.TxInterval = L"01:00:00";
    // With a 1 h interval and the slot at 12:00, the transmission's deadline is the 13:00 slot.
    d.SetNextSelfTimed(At(12, 0, 0));
    d.SetTask(SelfTimed, At(12, 0, 0));
    {
        // 4 s to the deadline: only the warning; the caller decides.
        SetNow(At(12, 59, 56));
        Lines lines(testsupport::kAllLevels);
        bool outOfTime = false;
        // Returns true, meaning go on, with outOfTime set. The warning is the only line at any
        // level.
        EXPECT_TRUE(testsupport::OnThread([&] { return d.WaitDuringTx(100, outOfTime); }));
        EXPECT_TRUE(outOfTime);
        EXPECT_EQ(lines.Texts(), std::vector<std::wstring>{L"GPRS COM3: aborting SelfTimed tx, out of time"});
    }
    {
        // A power change comes first: its time is the deadline.
        SetNow(At(12, 30, 0));
        // At 12:30:00, a power change at 12:30:03 leaves 3 s, which also counts as out of time.
        // Without it, the 30 min to 13:00 is not out of time.
        d.SetNextPower(TTime(), At(12, 30, 3));
        bool outOfTime = false;
        EXPECT_TRUE(d.WaitDuringTx(0, outOfTime));
        EXPECT_TRUE(outOfTime);
        d.SetNextPower(TTime(), TTime());
        EXPECT_TRUE(d.WaitDuringTx(0, outOfTime));
        EXPECT_FALSE(outOfTime);
    }
    {
        // An alarm only cuts the pause short.
        d.SignalAlarm(true);
        bool outOfTime = false;
        const TTime start = TTime::GetCurrentTime();
        // The signalled alarm ends the 10000 ms pause at once, so the clock has not moved.
        EXPECT_TRUE(d.WaitDuringTx(10000, outOfTime));
        EXPECT_EQ(TTime::GetCurrentTime(), start);
        ResetEvent(d.GetAlarmEvent());
    }
    {
        // The reasons to give up, each with its line.
        d.SetTask(TGPRS::taskAlarm, At(12, 30, 0));
        d.ResetAlarm();
        DisableTelemetryAlarm();
        d.Enabled = false;
        d.SignalStop();
        Lines lines(REPORT_DEBUG);
        bool outOfTime = false;
        EXPECT_FALSE(d.WaitDuringTx(0, outOfTime));
        EnableTelemetryAlarm();
        EXPECT_EQ(lines.Texts(), (std::vector<std::wstring>{L"GPRS COM3: aborting Alarm tx, app stop",
                                                             L"GPRS COM3: aborting Alarm tx, alarm acknowledged",
                                                             L"GPRS COM3: aborting Alarm tx, alarms disabled",
                                                             L"GPRS COM3: aborting Alarm tx, GPRS disabled"}));
    }
    enginetest::StopRecording();
    {
        // With the engine stopped and a zero interval, a self-timed transmission gives up with
        // both reasons.
        TestGPRS e;
        e.Enabled = true;
        e.TxInterval = L"00:00:00";
        e.SetTask(SelfTimed, At(12, 0, 0));
        Lines lines(REPORT_DEBUG);
        bool outOfTime = false;
        EXPECT_FALSE(e.WaitDuringTx(0, outOfTime));
        EXPECT_TRUE(lines.Has(L"GPRS COM3: aborting SelfTimed tx, recording stopped"));
        EXPECT_TRUE(lines.Has(L"GPRS COM3: aborting SelfTimed tx, interval <= 0"));
    }
}

// Over 400 draws, plain values fall in [0, 500) and centred values in (-250, 250), with both signs
// seen. A range of 0 gives 0.
TEST_F(GPRSScheduler, RandomRanges) {
    TestGPRS d;
    bool negative = false, positive = false;
    for (int i = 0; i < 400; ++i) {
        const int r = d.Random(500, false);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 500);
        const int h = d.Random(500, true);
        EXPECT_GT(h, -250);
        EXPECT_LT(h, 250);
        negative |= h < 0;
        positive |= h > 0;
    }
    EXPECT_TRUE(negative && positive);
    EXPECT_EQ(d.Random(0, false), 0);
}

// ---- the loop on the worker thread ----

// An alarm raised while recording is stopped waits, without a line, until recording starts.
TEST_F(GPRSScheduler, AlarmWaitsForRecording) {
    TestGPRS d;
    d.Enabled = true;
    d.PwrOnInterval = L"00:00:00";
    Lines lines(testsupport::kAllLevels);
    // SignalStart runs the task loop on the worker thread.
    d.SignalStart();
    ASSERT_TRUE(lines.WaitFor(L"GPRS COM3: nothing to do"));
    d.SignalAlarm(true);
    ASSERT_TRUE(VirtualClock::RunFor(3600000));
    EXPECT_EQ(d.CountOf("DoTransmit"), 0);
    EXPECT_EQ(lines.Count(REPORT_ERROR | REPORT_WARNING), 0) << lines.All();
    EXPECT_EQ(lines.Count(L"GPRS COM3: nothing to do"), 1) << lines.All();
    EXPECT_TRUE(d.InAlarm());

    StartRecording();
    testsupport::RunUntil([&] { return d.CountOf("DoTransmit") == 1; });
    ASSERT_TRUE(lines.WaitFor(L"GPRS COM3: task change to alarm"));
    EXPECT_EQ(d.Calls()[d.Calls().size() - 1].task, TGPRS::taskAlarm);
    // The worker is stopped and waited for before the engine is stopped.
    d.SignalStop();
    testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
    enginetest::StopRecording();
    EXPECT_EQ(lines.Count(REPORT_ERROR), 0) << lines.All();
}

// An alarm raised during a self-timed transmission becomes the next pass's task.
TEST_F(GPRSScheduler, AlarmDuringSelfTimed) {
    SetNow(At(12, 59, 0));
    StartRecording();
    TestGPRS d;
    d.Enabled = true;
    d.PwrOnInterval = L"00:00:00";
    // outOfTime starts true, so the check below proves the wait cleared it.
    bool waited = false, outOfTime = true;
    TTime before, after;
    d.onTransmit = [&](TestGPRS& self) {
        if (self.GetTask() != SelfTimed) return;
        self.SignalAlarm(true);
        before = TTime::GetCurrentTime();
        waited = self.WaitDuringTx(10000, outOfTime);
        after = TTime::GetCurrentTime();
    };
    d.SignalStart();
    ASSERT_TRUE(VirtualClock::RunFor(60000));
    testsupport::RunUntil([&] { return d.CountOf("DoTransmit") == 2; });
    const std::vector<Call> calls = d.Calls();
    // SetAPN is the first call the loop makes on start, before any task.
    ASSERT_EQ(calls.size(), 3u);  // SetAPN first
    EXPECT_EQ(calls[1].task, SelfTimed);
    EXPECT_EQ(calls[2].task, TGPRS::taskAlarm);
    EXPECT_TRUE(waited);
    EXPECT_FALSE(outOfTime);
    EXPECT_EQ(before, after);
    EXPECT_EQ(d.LastSelfTimed(), At(13, 0, 0));
    d.SignalStop();
    testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
    enginetest::StopRecording();
}

// With nothing to do the wait has no time-out: a day passes without a pass.
TEST_F(GPRSScheduler, NothingToDoWaitsWithoutLimit) {
    TestGPRS d;
    d.Enabled = true;
    d.PwrOnInterval = L"00:00:00";
    Lines lines(REPORT_DEBUG);
    d.SignalStart();
    ASSERT_TRUE(lines.WaitFor(L"GPRS COM3: nothing to do"));
    // Two days of virtual time pass without a second pass.
    ASSERT_TRUE(VirtualClock::RunFor(2 * 86400000ull));
    EXPECT_EQ(lines.Count(L"GPRS COM3: nothing to do"), 1);
    EXPECT_EQ(d.GetState(), L"Standby-Off");
    // An event still wakes the loop for a new pass.
    d.SignalPropertyChange();
    testsupport::RunUntil([&] { return lines.Count(L"GPRS COM3: nothing to do") == 2; });
    d.SignalStop();
    testsupport::OnThread([&] { return d.WaitForStop(INFINITE); });
    // Once the worker has stopped, the state text is Stopped.
    EXPECT_EQ(d.GetState(), L"Stopped");
}
