// The cellular device's task scheduler: the worker thread's loop of plan, wait and do.
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "cellular/gprs.h"
#include "engine/core/engine.h"
#include "platform/kernel/sync.h"
#include "setup/station.h"

namespace {

// Compares the property's text as a whole with text, for example PwrOnAction against Connect.
bool IsText(const TProperty& p, LPCTSTR text) { return CString(p.AsCString()) == text; }

}  // namespace

// ---- planning ----

void TGPRS::ComputeNextTask() {
    // The recording state is kept in m_bRecordingActive, which WaitForEvents reads to choose which
    // engine event to watch and whether alarms count.
    const CEngine::ERecordingState rec = Engine.GetRecState();
    const bool recording = rec == CEngine::eStarting || rec == CEngine::eRunning;
    m_bRecordingActive = recording;
    m_eTask = taskNothing;
    // The plan is rebuilt from nothing on each call; m_eTask stays taskNothing until the end.
    ClearSchedule();
    const TTime now = TTime::GetCurrentTime();

    ETasks task = taskNothing;
    TTime next;
    if (Enabled.AsInteger() == 1) {
        const TTimeSpan txInterval = SettingSpan(TxInterval);
        if (txInterval > 0 && recording) {
            // While recording runs and TxInterval is above zero, the self-timed transmission is
            // the first candidate; its time is kept in m_tNextSelfTimed for RecordMissedSlot.
            const TTime selfTimed = NextScheduledTime(now, txInterval, SettingSpan(TxTime), TTimeSpan(0), TTimeSpan(0));
            m_tNextSelfTimed = selfTimed;
            next = selfTimed;
            task = taskSelfTimed;
        }

        const TTimeSpan interval = SettingSpan(PwrOnInterval), duration = SettingSpan(PwrOnDuration);
        TTime pwrOn, pwrOff;
        bool inWindow = false;
        if (interval > 0 && duration > 0) {
            // ListeningWindow tells whether now falls inside a power-on window and fills that
            // window's on and off times; with a zero interval or duration both stay at zero ticks.
            inWindow = ListeningWindow(now, interval, SettingSpan(PwrOnTime), duration, pwrOn, pwrOff);
        }
        // The power state is brought in line with the window at once. Inside a window with the
        // modem not scheduled on and not forced off, it is switched on now. Outside one with it
        // scheduled on and not forced on, it is switched off now.
        if (inWindow && !m_bScheduledOn && !m_bForcedOff)
            pwrOn = now;
        else if (!inWindow && m_bScheduledOn && !m_bForcedOn)
            pwrOff = now;

        // A later candidate replaces the planned task only when it is strictly earlier.
        if (pwrOn.GetTicks() != 0 && pwrOn < pwrOff) {
            // This branch is taken when pwrOn is set and comes before pwrOff, for example on at
            // 10:00 and off at 10:15; otherwise a set pwrOff is the candidate.
            if (task == taskNothing || pwrOn < next) {
                next = pwrOn;
                task = taskPwrOn;
            }
        } else if (pwrOff.GetTicks() != 0) {
            if (task == taskNothing || pwrOff < next) {
                next = pwrOff;
                task = taskPwrOff;
                // The pending power-off is what taskReconnect and taskPwrOff later read and clear.
                m_tPendingPowerOff = pwrOff;
                m_bPendingPowerOff = true;
            }
        }
        m_tNextPwrOn = pwrOn;
        m_tNextPwrOff = pwrOff;

        const TTime maint = NextDailyMaint(m_tDailyRef.Get(), now);
        m_tNextDailyMaint = maint;
        // Daily maintenance is planned only ahead of another task; with nothing else planned, the
        // worker waits on events alone.
        if (task != taskNothing && maint < next) {
            next = maint;
            task = taskDailyMaint;
        }
    } else {
        // When disabled, a modem still scheduled on is switched off at once, and nothing else is
        // planned.
        if (m_bScheduledOn) {
            m_tNextPwrOff = now;
            next = now;
            task = taskPwrOff;
            m_tPendingPowerOff = now;
            m_bPendingPowerOff = true;
        }
        m_bModemReady = false;
    }
    m_tNextTask = next;
    m_eTask = task;

    ReportNextTask(task == taskNothing, TaskToStr(task), next);
}

void TGPRS::SetStandbyState(const CString& state) {
    SetState((Enabled.AsInteger() != 0 ? CString(L"Standby-") : CString(L"Disabled-")) + state);
}

// ---- waiting ----

TGPRS::EEvents TGPRS::WaitForEvents(DWORD ms, bool reconnect, bool alarm, bool alarmCleared, LPCTSTR caller) {
    // Twelve slots fit every event that can be added: nine are always added and three depend on
    // the flags.
    HANDLE handles[12];
    EEvents results[12];
    DWORD n = 0;
    auto add = [&](HANDLE h, EEvents e) {
        handles[n] = h;
        results[n] = e;
        ++n;
    };
    const bool recording = m_bRecordingActive;
    // Order matters: WaitForMultipleObjects reports the lowest index among those signalled, so the
    // stop event wins over all the others.
    add(GetStopEvent(), evStop);
    add(m_hSMSNotify.get(), evSMSNotify);
    add(m_hModemSettingChange.get(), evModemSettingChange);
    add(m_hPropertyChange.get(), evPropertyChange);
    add(m_hRelayChange.get(), evRelayChange);
    if (reconnect) add(m_hReconnect.get(), evReconnect);
    // An alarm is sent while recording runs: until then its event stays set and waits.
    if (alarm && recording) add(GetAlarmEvent(), evAlarm);
    // While recording, the engine's stop event ends the wait, and otherwise its running event
    // does, so either change of state wakes the scheduler.
    add(recording ? Engine.m_hStopEvent : Engine.m_hRunningEvent, evRecording);
    add(m_RTCChange.GetHandle(), evClockChange);
    add(m_hForcePowerOn.get(), evForcePowerOn);
    add(m_hForcePowerOff.get(), evForcePowerOff);
    if (alarmCleared) add(GetAlarmClearedEvent(), evAlarmCleared);

    const DWORD r = WaitForMultipleObjects(n, handles, FALSE, ms);
    if (r == WAIT_TIMEOUT) return evTimeout;
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
        const EEvents e = results[r - WAIT_OBJECT_0];
        // The alarm-cleared event is reset here so the next wait does not see it again; other
        // events are reset by their handlers.
        if (e == evAlarmCleared) ResetEvent(GetAlarmClearedEvent());
        return e;
    }
    // Any other result, such as WAIT_FAILED, is logged and treated as a timeout.
    Report.Debug(L"%s Unexpected result %d in %s!", GetFullName(), static_cast<int>(r), caller);
    return evTimeout;
}

// The idle wait: reconnects and alarms both end it, but alarm clearing does not.
TGPRS::EEvents TGPRS::CheckForEvent(DWORD ms) { return WaitForEvents(ms, true, true, false, L"CheckForEvent()"); }

// During a self-timed transmission a reconnect does not end the wait, but an alarm still does.
TGPRS::EEvents TGPRS::CheckForEventDuringSelfTimed(DWORD ms) {
    return WaitForEvents(ms, false, true, false, L"CheckForEventDuringSelfTimed()");
}

// During an alarm transmission only its clearing is added; neither reconnects nor new alarms end
// the wait.
TGPRS::EEvents TGPRS::CheckForEventDuringAlarm(DWORD ms) {
    return WaitForEvents(ms, false, false, true, L"CheckForEventDuringAlarm()");
}

void TGPRS::WaitForNextTask() {
    SetStandbyState(m_bPowerOn ? (m_bScheduledOn ? L"On" : L"On*") : L"Off");
    // MSTil gives the milliseconds until the planned task; with nothing planned, only an event
    // ends the wait.
    const DWORD ms = GetTask() != taskNothing ? MSTil(m_tNextTask.Get()) : INFINITE;
    const EEvents event = CheckForEvent(ms);
    const TTime now = TTime::GetCurrentTime();
    const CString name = GetFullName();
    // Planning a task for now makes DoNextTask run it straight after this call, in place of what
    // ComputeNextTask chose.
    auto plan = [&](ETasks task) {
        m_tNextTask = now;
        m_eTask = task;
    };
    switch (event) {
        case evTimeout:
            break;
        case evClockChange:
            SetState(L"Reschedule");
            plan(taskReschedule);
            Report.Debug(L"%s task change to reschedule (clock change)", name);
            break;
        case evRecording:
            if (Engine.IsRunning())
                SMSNotify(L"Recording is ON", false);
            else
                SMSNotify(L"Recording is OFF", true);
            SetState(L"Reschedule");
            plan(taskReschedule);
            Report.Debug(L"%s task change to reschedule (recording change)", name);
            break;
        case evAlarm:
            // An alarm raised while alarms are disabled is dropped and the plan is rebuilt.
            if (!IsAlarmEnabled()) {
                ResetEvent(GetAlarmEvent());
                m_bInAlarm = false;
                plan(taskReschedule);
            } else if (GetTask() != taskAppStop) {
                SetState(L"Send Alarm");
                plan(taskAlarm);
                Report.Debug(L"%s task change to alarm", name);
            }
            break;
        case evReconnect:
            SetState(L"Reconnect");
            plan(taskReconnect);
            Report.Debug(L"%s task change to reconnect", name);
            ResetEvent(m_hReconnect.get());
            break;
        case evPropertyChange:
            SetState(L"Property Chg");
            ResetEvent(m_hPropertyChange.get());
            plan(taskReschedule);
            Report.Debug(L"%s task change to reschedule (prop change)", name);
            break;
        case evRelayChange:
            // ApplyRelayChange resets the change event and restarts the relay under the device
            // lock before the plan is rebuilt.
            ApplyRelayChange();
            plan(taskReschedule);
            Report.Debug(L"%s task change to reschedule (BXP/CL change)", name);
            break;
        case evModemSettingChange:
            ApplyModemSettingChange();
            plan(taskReschedule);
            Report.Debug(L"%s task change to reschedule (prop change)", name);
            SendRestartNotice();
            break;
        case evStop:
            SetState(L"App Stop");
            plan(taskAppStop);
            Report.Debug(L"%s task change to app stop", name);
            break;
        case evSMSNotify:
            SetState(L"SMS Notify");
            plan(taskSMSNotify);
            Report.Debug(L"%s task change to SMS Notify", name);
            break;
        case evForcePowerOn:
            SetState(L"Force Power On");
            ResetEvent(m_hForcePowerOn.get());
            // The forced flags exclude each other; ComputeNextTask reads them so that the window
            // does not undo a forced state.
            m_bForcedOn = true;
            m_bForcedOff = false;
            plan(taskPwrOn);
            Report.Debug(L"%s task change to force power on", name);
            break;
        case evForcePowerOff:
            SetState(L"Force Power Off");
            ResetEvent(m_hForcePowerOff.get());
            m_bForcedOff = true;
            m_bForcedOn = false;
            plan(taskPwrOff);
            Report.Debug(L"%s task change to force power off", name);
            // The forced power-off is marked pending the same way ComputeNextTask marks a planned
            // one.
            m_tPendingPowerOff = now;
            m_bPendingPowerOff = true;
            break;
        case evAlarmCleared:
            break;
    }
}

void TGPRS::ApplyRelayChange() {
    ResetEvent(m_hRelayChange.get());
    SetState(L"BXP/CL Chg");
    Report.Debug(L"%s updating BXP/CL connection (BXP/CL change)", GetFullName());
    TCriticalLock g(m_csDevice);
    StopBXPCL();
    m_bConnectOnPowerOn = false;
    // The relay restarts only when the modem is on, PwrOnAction is Connect and an APN is defined;
    // otherwise it stays stopped and m_bConnectOnPowerOn stays false.
    if (m_bPowerOn && IsText(PwrOnAction, L"Connect") && !CheckForAbort(0)) {
        if (m_bAPNMissing)
            Report.Error(L"%s APN must be defined when PwrOnAction is set to Connect", GetFullName());
        else
            m_bConnectOnPowerOn = true;
    }
    if (!CheckForAbort(0) && m_bConnectOnPowerOn) StartBXPCL();
}

void TGPRS::ApplyModemSettingChange() {
    ResetEvent(m_hModemSettingChange.get());
    SetState(L"Modem Chg");
    Report.Debug(L"%s updating GPRS settings (prop change)", GetFullName());
    TCriticalLock g(m_csDevice);
    // With the modem off, only the APN is stored.
    if (!m_bPowerOn) {
        SetAPN();
        return;
    }
    // With the modem on, the link is hung up, the APN is changed and the dial is repeated within
    // 60 s; the relay then starts again if Connect applies.
    RasHangup();
    SetAPN();
    m_bConnectOnPowerOn = false;
    if (!CheckForAbort(0)) {
        if (IsText(PwrOnAction, L"Connect")) {
            if (m_bAPNMissing)
                Report.Error(L"%s APN must be defined when PwrOnAction is set to Connect", GetFullName());
            else
                m_bConnectOnPowerOn = true;
        }
        RasDialer(60000);
    }
    if (!CheckForAbort(0) && m_bConnectOnPowerOn) StartBXPCL();
}

// ---- doing ----

void TGPRS::DoNextTask() {
    const ETasks task = GetTask();
    const TTime at = m_tNextTask.Get();
    const CString name = GetFullName();
    switch (task) {
        case taskDailyMaint:
            SetState(L"DailyMaint");
            ClearCounts();
            // NextDailyMaint counts from this new reference time when the plan is next built.
            m_tDailyRef = TTime::GetCurrentTime();
            break;
        case taskReconnect: {
            TCriticalLock g(m_csDevice);
            // A reconnect with the modem off is dropped.
            if (!m_bPowerOn) break;
            SetState(L"Reconnect");
            RasHangup();
            // A pending power-off whose time has not passed yet turns the reconnect into a power
            // cycle: off, a 1 s pause that a stop can cut short, then on again.
            if (m_bPendingPowerOff && m_tPendingPowerOff.Get() >= TTime::GetCurrentTime()) {
                m_bPendingPowerOff = false;
                SwitchPower(false, true);
                if (!CheckForAbort(1000)) SwitchPower(true, true);
            }
            if (!CheckForAbort(0)) RasDialer(60000);
            if (!CheckForAbort(0) && m_bConnectOnPowerOn) StartBXPCL();
            break;
        }
        case taskPwrOff:
            m_bForcedOn = false;
            // The pending power-off is consumed by this task, whether it was planned or forced.
            m_bPendingPowerOff = false;
            RunPowerTask(false, at);
            break;
        case taskPwrOn:
            m_bForcedOff = false;
            RunPowerTask(true, at);
            break;
        case taskSMSNotify: {
            SetState(L"SMS Notify");
            TCriticalLock g(m_csDevice);
            // The text is taken and cleared under the device lock, so a notification queued while
            // the SMS is being sent is kept for the next task.
            ResetEvent(m_hSMSNotify.get());
            const CString text = m_strPendingNotification;
            m_strPendingNotification.Empty();
            const CString list = SMSNotifyList.AsCString();
            if (SMSNotifyEnable.AsInteger() != 0 && !list.IsEmpty()) {
                Report.Status(L"%s sending SMS notification: %s", name, text);
                // The power use taken here is given back after the send, whether the modem started
                // or not.
                if (SwitchPower(true, false)) {
                    CString message;
                    message.Format(L"%s: %s", CString(Station.GetStationName()), text);
                    if (!SendSMS(list, message, 60000))
                        Report.Status(L"%s failed to send SMS notification: %s", name, text);
                } else {
                    Report.Status(L"%s failed to init modem for SMS notification: %s", name, text);
                }
                // Sent or not, the notification holds the service's stop no longer.
                SetSMSStopHold(false);
                SwitchPower(false, false);
            } else {
                SetSMSStopHold(false);
            }
            break;
        }
        case taskSelfTimed:
            // A failed transmission is handed to TxTaskFailed with the alarm flag of its kind.
            if (!RunTxTask(false, at)) TxTaskFailed(false);
            break;
        case taskAlarm:
            if (!RunTxTask(true, at)) TxTaskFailed(true);
            // The transmission took the alarm data: only an alarm raised meanwhile set it again.
            if (WaitForSingleObject(GetAlarmEvent(), 0) != WAIT_OBJECT_0) m_bInAlarm = false;
            break;
        case taskAppStop:
            // An application stop returns before the missed-slot check.
            return;
        case taskNothing:
        case taskReschedule:
            break;
    }
    // After any other task, a self-timed slot that passed while that task ran is recorded as
    // missed.
    if (task != taskSelfTimed) RecordMissedSlot(TTime::GetCurrentTime());
}

void TGPRS::RecordMissedSlot(const TTime& now) {
    const TTime slot = m_tNextSelfTimed.Get();
    // Only a slot that is newer than the last self-timed transmission and already reached counts.
    // With slot 12:00, last 11:00 and now 12:03, 12:00 is recorded; with now 11:59, nothing is.
    if (!(slot > m_tLastSelfTimed.Get()) || now < slot) return;
    const int servers = TxIPAddresses.GetArraySize();
    // In Fallback mode only the first server's missed time is set; otherwise each server's is.
    const bool fallback = IsText(TxMode, L"Fallback");
    for (int i = 0; i < servers; ++i) {
        // An older missed time stays: the retransmission starts from it.
        if (GetMissedTxTime(i).GetTicks() == 0) SetMissedTxTime(slot, i);
        if (fallback) break;
    }
}

// ---- pauses of a transmission ----

bool TGPRS::WaitDuringTx(DWORD ms, bool& outOfTime) {
    // Every abort reason is checked and logged, not only the first, and each makes the result
    // false; outOfTime is reported on its own and leaves the result as it is.
    outOfTime = false;
    const ETasks task = GetTask();
    const CString taskName = TaskToStr(task);
    const CString name = GetFullName();
    const bool alarm = task == taskAlarm;
    const EEvents event = alarm ? CheckForEventDuringAlarm(ms) : CheckForEventDuringSelfTimed(ms);
    bool result = true;
    if (event == evStop) {
        Report.Debug(L"%s aborting %s tx, app stop", name, taskName);
        result = false;
    }
    if (alarm && !InAlarm()) {
        Report.Debug(L"%s aborting %s tx, alarm acknowledged", name, taskName);
        result = false;
    }
    if (alarm && !IsAlarmEnabled()) {
        Report.Debug(L"%s aborting %s tx, alarms disabled", name, taskName);
        result = false;
    }
    if (CheckForAbort(0)) {
        Report.Debug(L"%s aborting %s tx, GPRS disabled", name, taskName);
        result = false;
    }
    if (!Engine.IsRunning()) {
        Report.Debug(L"%s aborting %s tx, recording stopped", name, taskName);
        result = false;
    }
    if (task == taskSelfTimed) {
        const TTimeSpan interval = SettingSpan(TxInterval);
        if (interval <= 0) {
            Report.Debug(L"%s aborting %s tx, interval <= 0", name, taskName);
            result = false;
        }
        // Less than 5 s left before the self-timed deadline sets outOfTime for the caller.
        if (MSTil(SelfTimedDeadline()) < 5000) {
            Report.Warning(L"%s aborting %s tx, out of time", name, taskName);
            outOfTime = true;
        }
    }
    return result;
}
