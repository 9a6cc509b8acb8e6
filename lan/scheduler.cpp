// The LAN device's task scheduler: the worker thread's loop of plan, wait and do, with the
// Ethernet power policy and the scheduled power windows.
#include "base/net/lanmgr.h"
#include "base/services/boardapi.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "lan/lan.h"
#include "platform/kernel/sync.h"

namespace {


CString Text(const TProperty& p) { return CString(p.AsCString()); }

// This is true only when the board answers the query and reports LAN_ON; a failed query counts as
// off.
bool EthernetOn() {
    DWORD state = 0;
    return API_GetDevicePwr(API_DEVICE_ETHERNET, state) && state == TLanMgr::LAN_ON;
}

LPCTSTR OnText(bool on) { return on ? L"true" : L"false"; }

}  // namespace

// ---- power ----

bool TLAN::SwitchPower(bool on, bool bySetting) {
    // m_csPower serialises power changes between the worker thread and the front-panel sends, and
    // it guards the use count and the flags.
    TCriticalLock g(m_csPower);
    // bySetting marks calls from the policy or the schedule. Their on or off is kept in
    // m_bSettingHold, which the planner compares with the window.
    if (bySetting) m_bSettingHold = on;
    bool result = true;
    if (on) {
        // Each switch-on is one use; the board is switched only when the device is not already
        // powered. Example: a window opens (count 1) and a send adds one (2). The send's end
        // brings the count back to 1, so the power stays on.
        ++m_nPowerCount;
        if (!m_bPowered) {
            const bool wasOn = EthernetOn();
            if (LanMgr.TurnLanOn(m_hLan)) {
                m_tLastPwrOn = TTime::GetCurrentTime();
                m_bPowered = true;
                // The interface needs a moment to come up.
                if (!wasOn) Abort(15000);
            } else {
                // A refused switch-on undoes both the use and the hold, so the planner still sees
                // the window as unopened and DoPwrOn can retry.
                m_bSettingHold = false;
                --m_nPowerCount;
                result = false;
            }
        }
    } else {
        // A use that was refused gives nothing back: the count never goes below zero, so a
        // later window is not closed by a transmission's end.
        if (m_nPowerCount > 0) --m_nPowerCount;
        if (m_bPowered && m_nPowerCount <= 0) {
            // Consecutive transmissions do not cycle the power.
            if (!bySetting) Sleep(1000);
            m_nPowerCount = 0;
            LanMgr.TurnLanOff(m_hLan);
            m_tLastPwrOff = TTime::GetCurrentTime();
            m_bPowered = false;
        }
    }
    // The state text is reset after every switch, whichever way it went.
    SetState(IsTxEnabled() ? L"Standby-" : L"Disabled-");
    return result;
}

CString TLAN::GetPowerState() {
    CString text;
    DWORD state = 0;
    // The board's report is preferred; when the query fails, the device's own flag decides between
    // On and Off.
    if (API_GetDevicePwr(API_DEVICE_ETHERNET, state))
        text = state == TLanMgr::LAN_ON ? L"On" : state == TLanMgr::LAN_WHEN_CONNECTED ? L"Auto" : L"Off";
    else
        text = m_bPowered ? L"On" : L"Off";
    const CString power = Text(Power);
    // Marks appear only when Ethernet is not off and the policy is neither On nor Auto. "+" means
    // this device did not power it. "*" means it did so for a transmission without a window's
    // hold. Example: Scheduled, board on, powered by a send only gives "On*".
    if (text != L"Off" && power != L"On" && power != L"Auto") {
        if (!m_bPowered)
            text += L"+";
        else if (!m_bSettingHold)
            text += L"*";
    }
    return text;
}

void TLAN::ApplyPowerSetting(const TTime& now) {
    TCriticalLock g(m_csPower);
    const CString power = Text(Power);
    // The policy is applied only when its text differs from the last one applied, so repeated
    // planning does not repeat the board calls.
    if (power == m_strAppliedPower) return;
    if (power == L"On") {
        const bool wasOn = EthernetOn();
        LanMgr.TurnLanOnAtBoot();
        m_tLastPwrOn = now;
        // A hold left from a Scheduled window is released through SwitchPower, which also clears
        // m_bSettingHold.
        if (m_bSettingHold) {
            SwitchPower(false, true);
            m_tLastPwrOff = now;
        } else if (!wasOn) {
            Abort(15000);
        }
    } else if (power == L"Auto") {
        LanMgr.TurnLanOnWhenConnect();
        m_tLastPwrOn = now;
        if (m_bSettingHold) {
            SwitchPower(false, true);
            m_tLastPwrOff = now;
        }
    } else {
        // Every value other than On and Auto lands here, Scheduled included.
        if (m_bSettingHold) {
            SwitchPower(false, true);
            m_tLastPwrOff = now;
        }
        LanMgr.TurnLanOffAtBoot();
    }
    m_strAppliedPower = power;
}

bool TLAN::DoPwrOn(bool on) {
    const CString name = GetFullName();
    bool ok = SwitchPower(on, true);
    // A refused switch is retried once a second until an event, a zero interval, a disabled device
    // or a near deadline ends the retries.
    while (!ok) {
        const EEvents event = CheckForEvent(1000);
        if (event == evStop) {
            Report.Debug(L"%s aborting PwrOn(%s) due to event", name, OnText(on));
            return false;
        }
        // Another event is left set for the next plan, which opens the window again: retrying
        // now would not pause at all.
        if (event != evNone) {
            Report.Debug(L"%s aborting PwrOn(%s) due to event", name, OnText(on));
            return false;
        }
        if (SettingSpan(PwrOnInterval) <= 0) {
            Report.Debug(L"%s aborting PwrOn(%s), interval <= 0", name, OnText(on));
            return false;
        }
        if (Abort(0)) {
            Report.Debug(L"%s aborting PwrOn(%s), LAN disabled", name, OnText(on));
            return false;
        }
        // The retries stop when less than 5 s remain before the window's other edge or, if sooner,
        // the next self-timed send. Example: switching on at 10:00:00 with the window closing at
        // 10:00:04 stops at once, since 4000 ms is below 5000.
        TTime deadline = on ? m_tNextPwrOff.Get() : m_tNextPwrOn.Get();
        const TTime selfTimed = m_tNextSelfTimed.Get();
        // A zero-tick self-timed time means none is planned, so it is ignored.
        if (selfTimed.GetTicks() != 0 && selfTimed < deadline) deadline = selfTimed;
        if (MSTil(deadline) < 5000) {
            Report.Debug(L"%s aborting PwrOn(%s), out of time", name, OnText(on));
            return false;
        }
        ok = SwitchPower(on, true);
    }
    return ok;
}

// ---- planning ----

void TLAN::ComputeNextTask() {
    const CEngine::ERecordingState rec = Engine.GetRecState();
    // Recording counts as active while it is starting or running. The flag also decides which
    // engine event WaitForEvents watches.
    const bool recording = rec == CEngine::eStarting || rec == CEngine::eRunning;
    m_bRecordingActive = recording;
    m_eTask = taskNothing;
    ClearSchedule();
    const TTime now = TTime::GetCurrentTime();

    // The policy is applied before planning, so a policy change has already released any hold when
    // the window is planned.
    ApplyPowerSetting(now);

    ETasks task = taskNothing;
    TTime next;
    const TTimeSpan txInterval = SettingSpan(TxInterval);
    // A self-timed send is planned only when Enabled is exactly 1, the interval is positive and
    // recording is active; it becomes the first candidate.
    if (Enabled.AsInteger() == 1 && txInterval > 0 && recording) {
        const TTime selfTimed = NextScheduledTime(now, txInterval, SettingSpan(TxTime), TTimeSpan(0), TTimeSpan(0));
        m_tNextSelfTimed = selfTimed;
        next = selfTimed;
        task = taskSelfTimed;
    }

    if (Text(Power) == L"Scheduled") {
        TTime pwrOn, pwrOff;
        const TTimeSpan interval = SettingSpan(PwrOnInterval), duration = SettingSpan(PwrOnDuration);
        const bool inWindow = interval > 0 && duration > 0 &&
                              ListeningWindow(now, interval, SettingSpan(PwrOnTime), duration, pwrOn, pwrOff);
        // Inside a window, the power-on is due now unless the hold is already set. Outside a
        // window, a leftover hold is due off now.
        if (inWindow && !m_bSettingHold)
            pwrOn = now;
        else if (!inWindow && m_bSettingHold)
            pwrOff = now;
        m_tNextPwrOn = pwrOn;
        m_tNextPwrOff = pwrOff;

        // A later candidate replaces the planned task only when it is strictly earlier.
        if (pwrOn.GetTicks() != 0 && pwrOn < pwrOff) {
            if (task == taskNothing || pwrOn < next) {
                next = pwrOn;
                task = taskPwrOn;
            }
        } else if (pwrOff.GetTicks() != 0) {
            if (task == taskNothing || pwrOff < next) {
                next = pwrOff;
                task = taskPwrOff;
            }
        }

        const TTime maint = NextDailyMaint(m_tDailyRef.Get(), now);
        m_tNextDailyMaint = maint;
        // Daily maintenance competes only in Scheduled mode and only when another task is planned,
        // and it replaces that task only when it is earlier.
        if (task != taskNothing && maint < next) {
            next = maint;
            task = taskDailyMaint;
        }
    } else if (m_bSettingHold) {
        m_tNextPwrOff = now;
        next = now;
        task = taskPwrOff;
    }
    m_tNextTask = next;
    m_eTask = task;

    if (task == taskNothing)
        Report.Debug(L"%s nothing to do", GetFullName());
    else
        Report.Debug(L"%s next task %s at %02d:%02d:%02d", GetFullName(), TaskToStr(task), next.GetHour(),
                     next.GetMinute(), next.GetSecond());
}

// ---- waiting ----

TLAN::EEvents TLAN::WaitForEvents(DWORD ms, bool alarm, LPCTSTR caller) {
    // Six slots cover the most handles added below. The order is the priority:
    // WaitForMultipleObjects reports the lowest signalled index, so a stop wins over everything.
    HANDLE handles[6];
    EEvents results[6];
    DWORD n = 0;
    auto add = [&](HANDLE h, EEvents e) {
        handles[n] = h;
        results[n] = e;
        ++n;
    };
    const bool recording = m_bRecordingActive;
    add(GetStopEvent(), evStop);
    add(m_hPowerSettingChange.get(), evPowerChange);
    add(m_hPropertyChange.get(), evPropertyChange);
    // An alarm is sent while recording runs: until then its event stays set and waits.
    if (alarm && recording) add(GetAlarmEvent(), evAlarm);
    // While recording runs the engine's stop event is watched, and otherwise its running event, so
    // either change wakes the thread.
    add(recording ? Engine.m_hStopEvent : Engine.m_hRunningEvent, evRecording);
    add(m_RTCChange.GetHandle(), evClockChange);

    const DWORD r = WaitForMultipleObjects(n, handles, FALSE, ms);
    // A timeout and any unexpected result both give evNone; only the latter is reported.
    if (r == WAIT_TIMEOUT) return evNone;
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) return results[r - WAIT_OBJECT_0];
    Report.Debug(L"%s Unexpected result %d in %s!", GetFullName(), static_cast<int>(r), caller);
    return evNone;
}

TLAN::EEvents TLAN::CheckForEvent(DWORD ms) { return WaitForEvents(ms, true, L"CheckForEvent()"); }

TLAN::EEvents TLAN::CheckForNonAlarmEvent(DWORD ms) { return WaitForEvents(ms, false, L"CheckForNonAlarmEvent()"); }

void TLAN::WaitForNextTask() {
    SetState(IsTxEnabled() ? L"Standby-" : L"Disabled-");
    // With nothing planned the wait has no limit; otherwise it lasts until the planned time.
    const DWORD ms = GetTask() != taskNothing ? MSTil(m_tNextTask.Get()) : INFINITE;
    const EEvents event = CheckForEvent(ms);
    const TTime now = TTime::GetCurrentTime();
    const CString name = GetFullName();
    // Each event replaces the plan with a task due now, so the task runs without a further wait.
    auto plan = [&](ETasks task) {
        m_tNextTask = now;
        m_eTask = task;
    };
    switch (event) {
        case evNone:
            break;
        case evClockChange:
            SetState(L"Reschedule");
            plan(taskReschedule);
            Report.Debug(L"%s task change to reschedule (clock change)", name);
            break;
        case evRecording:
            SetState(L"Reschedule");
            plan(taskReschedule);
            Report.Debug(L"%s task change to reschedule (recording change)", name);
            break;
        case evAlarm:
            // With transmission disabled the alarm is discarded by resetting its event. Otherwise
            // a planned reconnect or app stop keeps priority and the event stays set.
            if (Enabled.AsInteger() == 1) {
                if (GetTask() != taskReconnect && GetTask() != taskAppStop) {
                    SetState(L"Send Alarm");
                    plan(taskAlarm);
                    Report.Debug(L"%s task change to alarm", name);
                }
            } else {
                ResetEvent(GetAlarmEvent());
            }
            break;
        case evPropertyChange:
            SetState(L"Property Chg");
            // Only the two change events are reset here. The stop, recording and clock events are
            // left as they are.
            ResetEvent(m_hPropertyChange.get());
            plan(taskReschedule);
            Report.Debug(L"%s task change to reschedule (prop change)", name);
            break;
        case evPowerChange: {
            ResetEvent(m_hPowerSettingChange.get());
            SetState(L"Power Chg");
            Report.Debug(L"%s updating LAN power setting (prop change)", name);
            // A power switch in progress ends first.
            { TCriticalLock g(m_csPower); }
            plan(taskReschedule);
            Report.Debug(L"%s task change to reschedule (prop change)", name);
            break;
        }
        case evStop:
            SetState(L"App Stop");
            plan(taskAppStop);
            Report.Debug(L"%s task change to app stop", name);
            break;
    }
}

// ---- doing ----

void TLAN::DoNextTask() {
    const ETasks task = GetTask();
    const TTime at = m_tNextTask.Get();
    switch (task) {
        case taskDailyMaint:
            SetState(L"Daily Maint");
            // Moving the daily reference to now makes the next plan count the following
            // maintenance from this run.
            ClearCounts();
            m_tDailyRef = TTime::GetCurrentTime();
            break;
        case taskPwrOff:
            RunPowerTask(false, at);
            break;
        case taskPwrOn:
            RunPowerTask(true, at);
            break;
        case taskSelfTimed:
            // TxTaskFailed is told whether the failed send was an alarm.
            if (!RunTxTask(false, at)) TxTaskFailed(false);
            break;
        case taskAlarm:
            // Abandoned before it was formatted, with recording stopped: the alarm waits for
            // recording to run again.
            if (!RunTxTask(true, at) &&
                !(WaitForSingleObject(GetAlarmEvent(), 0) == WAIT_OBJECT_0 && !Engine.IsRunning()))
                TxTaskFailed(true);
            break;
        case taskNothing:
        case taskReschedule:
        case taskReconnect:
        case taskAppStop:
            break;
    }
    if (task == taskSelfTimed || Enabled.AsInteger() != 1) return;
    const TTime selfTimed = m_tNextSelfTimed.Get();
    // The catch-up runs only when a time is planned (nonzero ticks), the last self-timed send is
    // earlier than it and the clock has reached it.
    if (selfTimed.GetTicks() == 0 || !(m_tLastSelfTimed.Get() < selfTimed) || TTime::GetCurrentTime() < selfTimed)
        return;
    // A self-timed transmission that fell due while another task ran goes now; a failure only
    // counts.
    m_tNextTask = selfTimed;
    m_eTask = taskSelfTimed;
    if (!RunTxTask(false, selfTimed)) ++m_nErrorCount;
}

// ---- pauses of a transmission ----

bool TLAN::Wait(DWORD ms) {
    const ETasks task = GetTask();
    const CString taskName = TaskToStr(task);
    const CString name = GetFullName();
    // An alarm's pauses leave the alarm event out of the wait. Events other than stop only shorten
    // the pause; the checks below decide whether the send goes on.
    const EEvents event = task == taskAlarm ? CheckForNonAlarmEvent(ms) : CheckForEvent(ms);
    if (event == evStop) {
        Report.Debug(L"%s aborting %s tx, app stop", name, taskName);
        return false;
    }
    if (Abort(0)) {
        Report.Debug(L"%s aborting %s tx, LAN disabled", name, taskName);
        return false;
    }
    // Each pause also ends the send when recording has stopped, for self-timed sends and alarms
    // alike.
    if (!Engine.IsRunning()) {
        Report.Debug(L"%s aborting %s tx, recording stopped", name, taskName);
        return false;
    }
    if (task == taskSelfTimed) {
        const TTimeSpan interval = SettingSpan(TxInterval);
        if (interval <= 0) {
            Report.Debug(L"%s aborting %s tx, interval <= 0", name, taskName);
            return false;
        }
        // A self-timed send is abandoned when less than 2 s remain before SelfTimedDeadline.
        if (MSTil(SelfTimedDeadline()) < 2000) {
            Report.Debug(L"%s aborting %s tx, out of time", name, taskName);
            return false;
        }
    }
    return true;
}
