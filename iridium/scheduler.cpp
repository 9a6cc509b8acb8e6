// The Iridium device's task scheduler: the worker thread's loop of plan, wait and do, with the
// fallback that leaves the transmissions to the cellular device while it succeeds.
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "iridium/iridium.h"
#include "platform/kernel/sync.h"

CString TIridium::TaskToStr(ETasks task) {
    // Names are indexed by the ETasks value, so their order has to follow that enumeration. Any
    // value outside the array yields "UNDEFINED TASK!".
    static const wchar_t* const names[] = {L"Nothing",    L"DailyMaint", L"MsgCheck",  L"PwrOff",
                                           L"PwrOn",      L"Reschedule", L"MTWaiting", L"SelfTimed",
                                           L"RingAlert",  L"Alarm",      L"AppStop"};
    const int i = static_cast<int>(task);
    if (i < 0 || i >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return L"UNDEFINED TASK!";
    return names[i];
}

void TIridium::OnRun() {
    // The base's "Standby" after the start must not hide a modem that did not answer.
    if (m_bStartFailed) SetState(L"Comm Error!");
    // The loop test reads the task, so it is reset before the first test.
    m_eTask = taskNothing;
    // The loop ends only after WaitForNextTask plans taskAppStop on the stop event; DoNextTask
    // does nothing for it.
    while (GetTask() != taskAppStop) {
        ComputeNextTask();
        WaitForNextTask();
        DoNextTask();
        CheckClearMissedTxTimes();
    }
    // A session held open for ring alerts ends with the device.
    if (m_bRingAlertsOn) EnableRingAlerts(false);
    // A stopped device stores no missed time: a stop of recording need not wait for it.
    m_bRecordingActive = false;
}

// ---- planning ----

void TIridium::ComputeNextTask() {
    // Plans the earliest of the candidates: self-timed (only while recording and with a
    // TxInterval), a listening-window power change, and a message check. A queued incoming message
    // is planned for now, and the daily maintenance goes first when it is earlier. A disabled
    // device plans nothing and waits indefinitely.
    const CEngine::ERecordingState rec = Engine.GetRecState();
    const bool recording = rec == CEngine::eStarting || rec == CEngine::eRunning;
    m_bRecordingActive = recording;
    // Every planned time is cleared first, so DoNextTask's catch-up never sees a self-timed slot
    // from an earlier pass.
    m_eTask = taskNothing;
    m_tNextTask = TTime();
    m_tNextSelfTimed = TTime();
    m_tNextPwrOn = TTime();
    m_tNextPwrOff = TTime();
    const TTime now = TTime::GetCurrentTime();

    // Only an outcome of the cellular device reported from now on counts.
    if (TxOnGPRSFailOnly.AsInteger() != 0) ResetFallBackSignals();

    ETasks task = taskNothing;
    TTime next;
    auto candidate = [&](ETasks t, const TTime& at) {
        if (task == taskNothing || at < next) {
            task = t;
            next = at;
        }
    };
    if (Enabled.AsInteger() != 0) {
        const TTimeSpan txInterval = SettingSpan(TxInterval);
        if (txInterval > 0 && recording) {
            const TTime selfTimed = NextScheduledTime(now, txInterval, SettingSpan(TxTime), TTimeSpan(0), TTimeSpan(0));
            m_tNextSelfTimed = selfTimed;
            // Self-timed is the first candidate, so it is taken without comparison; later
            // candidates replace it only when earlier.
            task = taskSelfTimed;
            next = selfTimed;
        }

        const TTimeSpan interval = SettingSpan(PwrOnInterval), duration = SettingSpan(PwrOnDuration);
        TTime pwrOn, pwrOff;
        bool shouldBeOn = false;
        if (interval > 0 && duration > 0)
            shouldBeOn = ListeningWindow(now, interval, SettingSpan(PwrOnTime), duration, pwrOn, pwrOff);
        // The modem's state is compared with the window: a window that should be on while ring
        // alerts are off is switched on now, and the reverse is switched off now.
        if (shouldBeOn && !m_bRingAlertsOn) pwrOn = now;
        if (!shouldBeOn && m_bRingAlertsOn) pwrOff = now;
        m_tNextPwrOn = pwrOn;
        m_tNextPwrOff = pwrOff;
        // A power-on is planned only when set and earlier than the power-off. Otherwise a set
        // power-off is planned.
        if (pwrOn.GetTicks() != 0 && pwrOn < pwrOff)
            candidate(taskPwrOn, pwrOn);
        else if (pwrOff.GetTicks() != 0)
            candidate(taskPwrOff, pwrOff);

        const TTimeSpan msgInterval = SettingSpan(MsgInterval);
        // No message check is planned while the window should be on.
        if (msgInterval > 0 && !shouldBeOn)
            candidate(taskMsgCheck, NextScheduledTime(now, msgInterval, SettingSpan(TxTime), TTimeSpan(0), TTimeSpan(0)));

        // Queued incoming messages replace any task still in the future; a task already due or
        // overdue keeps its place.
        if (GetLastSBDI().mtQueued > 0 && (task == taskNothing || next > now)) {
            task = taskMTWaiting;
            next = now;
        }

        // A device with nothing else to do need not wake for the maintenance: the first pass
        // after an idle spell finds it overdue.
        const TTime maint = NextDailyMaint(m_tLastDailyMaint.Get(), now);
        if (task != taskNothing && maint < next) {
            task = taskDailyMaint;
            next = maint;
        }
    }
    m_tNextTask = next;
    m_eTask = task;

    ReportNextTask(task == taskNothing, TaskToStr(task), next);
}

// ---- waiting ----

void TIridium::ResetFallBackSignals() {
    ResetEvent(m_hTxSuccess.get());
    ResetEvent(m_hTxFailure.get());
}

TIridium::EEvents TIridium::WaitOn(DWORD ms, bool alarm, bool ringAlert) {
    // Made for this wait and closed after it.
    platform::UniqueHandle never(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    const bool fallback = TxOnGPRSFailOnly.AsInteger() != 0;
    const bool recording = m_bRecordingActive;
    HANDLE handles[8];
    const EEvents results[8] = {evStop,      evPropertyChange, evAlarm,       evRingAlert,
                                evRecording, evClockChange,    evGPRSSuccess, evGPRSFailure};
    DWORD n = 0;
    handles[n++] = GetStopEvent();
    handles[n++] = m_hPropertyChange.get();
    // An alarm is sent while recording runs: until then its event stays set and waits.
    if (alarm) handles[n++] = recording ? GetAlarmEvent() : never.get();
    handles[n++] = ringAlert ? m_hRingAlert.get() : never.get();
    // While recording the wait is on the engine's stop, otherwise on its running event, so a
    // change of recording in either direction wakes the thread.
    handles[n++] = recording ? Engine.m_hStopEvent : Engine.m_hRunningEvent;
    handles[n++] = m_RTCChange.GetHandle();
    handles[n++] = fallback ? m_hTxSuccess.get() : never.get();
    handles[n++] = fallback ? m_hTxFailure.get() : never.get();
    // WaitForMultipleObjects reports the lowest signalled index, so a stop wins over any other
    // event set at the same time.
    const DWORD r = WaitForMultipleObjects(n, handles, FALSE, ms);
    if (r == WAIT_TIMEOUT) return evTimeout;
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
        DWORD i = r - WAIT_OBJECT_0;
        // The skipped alarm slot shifts later indexes down by one. With alarm false, a ring alert
        // at index 2 becomes 3, which maps to evRingAlert.
        if (!alarm && i >= 2) ++i;
        return results[i];
    }
    // A failed or abandoned wait is logged and treated as a timeout.
    Report.Debug(L"%s Unexpected result %d in CheckForEvent()!", GetFullName(), static_cast<int>(r));
    return evTimeout;
}

TIridium::EEvents TIridium::CheckForEvent(DWORD ms, bool ignoreRingAlert) { return WaitOn(ms, true, !ignoreRingAlert); }

TIridium::EEvents TIridium::CheckForNonAlarmEvent(DWORD ms) { return WaitOn(ms, false, true); }

void TIridium::WaitForNextTask() {
    // "Comm Error!" stays shown until something else sets the state.
    if (GetState() != L"Comm Error!") SetState(m_SerialPort.IsOpen() ? L"Standby-On" : L"Standby-Off");
    // With no task planned the thread waits only for events.
    const DWORD ms = GetTask() != taskNothing ? MSTil(m_tNextTask.Get()) : INFINITE;
    const EEvents event = CheckForEvent(ms, false);
    const TTime now = TTime::GetCurrentTime();
    const CString name = GetFullName();
    auto plan = [&](ETasks task, LPCTSTR line) {
        m_tNextTask = now;
        m_eTask = task;
        if (line) Report.Debug(line, name);
    };
    switch (event) {
        // On a timeout the planned task stays and is run next.
        case evTimeout:
            break;
        case evClockChange:
            plan(taskReschedule, L"%s task change to reschedule (clock change)");
            break;
        case evRecording:
            plan(taskReschedule, L"%s task change to reschedule (recording change)");
            break;
        case evRingAlert:
            // Tasks are compared by enumeration order, so a planned alarm or stop is not replaced
            // by a ring alert.
            if (GetTask() < taskAlarm) plan(taskRingAlert, L"%s task change to ring alert");
            break;
        case evAlarm:
            if (!IsAlarmEnabled()) {
                // An alarm that is not enabled is reset here, or its manual event would wake every
                // wait.
                ResetEvent(GetAlarmEvent());
                m_bInAlarm = false;
                plan(taskReschedule, nullptr);
            } else if (GetTask() < taskAppStop) {
                plan(taskAlarm, L"%s task change to alarm");
            }
            break;
        case evPropertyChange:
            // The event is manual-reset, so it is reset here before rescheduling.
            ResetEvent(m_hPropertyChange.get());
            plan(taskReschedule, L"%s task change to reschedule (prop change)");
            break;
        case evStop:
            plan(taskAppStop, L"%s task change to app stop");
            break;
        case evGPRSSuccess:
        case evGPRSFailure:
            // Both fallback events are reset, so only the next outcome of the cellular device
            // wakes the thread again.
            ResetFallBackSignals();
            plan(taskReschedule, L"%s task change to reschedule (GPRS fall back event reset)");
            break;
    }
}

// ---- doing ----

void TIridium::DoNextTask() {
    const ETasks task = GetTask();
    // Successful tasks are stamped with the planned time, not with the time they finished.
    const TTime at = m_tNextTask.Get();
    Report.Debug(L"%s DoNextTask() performing %s", GetFullName(), TaskToStr(task));
    switch (task) {
        case taskDailyMaint:
            SetState(L"DailyMaint");
            ClearCounts();
            m_tLastDailyMaint = TTime::GetCurrentTime();
            break;
        case taskMsgCheck:
            SetState(L"Message Check");
            if (DoMsgCheck()) {
                m_tLastMsgCheck = at;
                AddCounter(cntMC, 1);
            }
            break;
        case taskPwrOff:
            SetState(L"Power Off");
            // Power off is DoPwrOn with false.
            if (DoPwrOn(false)) m_tLastPwrOff = at;
            break;
        case taskPwrOn:
            SetState(L"Power On");
            if (DoPwrOn(true)) m_tLastPwrOn = at;
            break;
        case taskMTWaiting:
            TxRx(TData());
            break;
        case taskSelfTimed:
            RunSelfTimed(at);
            break;
        case taskRingAlert:
            SetState(L"Ring Alert");
            if (DoRingAlert()) {
                m_tLastRingAlert = at;
                AddCounter(cntRA, 1);
            }
            break;
        case taskAlarm:
            SetState(L"Alarm Tx");
            if (DoAlarm()) {
                m_tLastAlarm = at;
                AddCounter(cntAL, 1);
                ClearTransmittedTagFlags();
            }
            break;
        case taskNothing:
        case taskReschedule:
        case taskAppStop:
            break;
    }
    // A reschedule, a self-timed task or a stop skips the catch-up below.
    if (task == taskReschedule || task == taskSelfTimed || task == taskAppStop) return;
    // A self-timed message that this task pushed aside goes right after it.
    const TTime slot = m_tNextSelfTimed.Get();
    // The catch-up runs only when a self-timed slot was planned, is later than the last slot sent,
    // and is already due. With self-timed at 10:05, a message check planned for 10:00 that ends at
    // 10:06 finds the 10:05 slot due and sends it now.
    if (slot.GetTicks() != 0 && slot > m_tLastSelfTimed.Get() && !(TTime::GetCurrentTime() < slot)) {
        Report.Debug(L"%s catching up on missed self-timed", GetFullName());
        m_tNextTask = slot;
        RunSelfTimed(slot);
    }
}

void TIridium::RunSelfTimed(const TTime& slot) {
    SetState(L"SelfTimed Tx");
    if (DoSelfTimed()) {
        // The stamp is the slot itself, which the catch-up compares against, so each slot is sent
        // once.
        m_tLastSelfTimed = slot;
        // A message the cellular device sent is done here, not sent.
        if (!m_bLeftToGPRS) AddCounter(cntST, 1);
    }
}
