/*
 * Implements the recording state machine of CEngine. Start and Stop first move the state, under
 * m_csRecState, from stopped or running to starting or stopping. StartRecording or StopRecording
 * then runs in the caller or on its own thread and sets the final state as its last step.
 * m_hSettled follows the state and is signalled only while stopped or running, which is what
 * OnAppExit and StopForNewSetup wait on. The current-data texts walk the measurements under the
 * setup's read lock, and the C functions at the end give other modules the global Engine.
 */
#include "engine/core/engine.h"

#include "base/services/module.h"
#include "base/services/report.h"
#include "buses/sdi/sdi.h"
#include "bxpsupport/bxp.h"
#include "engine/core/internal/measops.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "engine/core/schedule.h"
#include "logs/logmanager/pentar.h"
#include "modbus/mbmgr.h"
#include "platform/files/module.h"
#include "platform/kernel/sync.h"
#include "setup/setup.h"

// All events are manual reset. The stop and settled events start signalled, matching the initial
// eStopped.
CEngine::CEngine()
    : m_RunningEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_StopEvent(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_ExitEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hRunningEvent(m_RunningEvent.get()),
      m_hStopEvent(m_StopEvent.get()),
      m_hExitEvent(m_ExitEvent.get()),
      m_tLastRunTime(TTime::GetCurrentTime()),
      m_hSettled(CreateEvent(nullptr, TRUE, TRUE, nullptr)) {}

CEngine::~CEngine() = default;

void CEngine::ClearHooks() {
    m_lpfnOnEngineStart = nullptr;
    m_lpfnOnEngineStop = nullptr;
    m_lpfnGetInputList = nullptr;
    m_lpfnGetMeasList = nullptr;
    m_lpfnGetProcList = nullptr;
    m_lpfnGetOutputList = nullptr;
    m_lpfnCallInput = nullptr;
    m_lpfnCallMeas = nullptr;
    m_lpfnCallProc = nullptr;
    m_lpfnCallOutput = nullptr;
    m_lpfnGetIOLists = nullptr;
    m_lpfnCheckPrograms = nullptr;
    m_lpfnGetErrorString = nullptr;
}

bool CEngine::OnAppInit() {
    MBMgr.SetIsRecordingHook(&::IsRecording);
    MBMgr.SetStartRecordingHook(&::StartRecording);
    MBMgr.SetStopRecordingHook(&::StopRecording);
    MBMgr.SetGetCurDataHook(&::GetCurData);
    MBMgr.SetGetSensorsDataHook(&::GetSensorsData);
    // Registers the "Engine" section's handlers with the setup framework.
    Setup.AddHandler(&EngineInitSetup, &EngineReadSetup, &EngineWriteSetup, GetSetupTag(), &EngineAfterReadSetup,
                     &EngineBeforeWriteSetup);
    return true;
}

namespace {

constexpr DWORD kSettleWait = 60000;

}  // namespace

void CEngine::OnAppExit() {
    // A start or stop still on its way ends first: the program frees the measurements once the
    // exit event is set, and no schedule thread may be left using them.
    if (WaitForSingleObject(m_hSettled.get(), kSettleWait) != WAIT_OBJECT_0)
        Report.Error(L"Recording did not settle within 60 s before exit");
    Stop(false);
    SetEvent(m_hExitEvent);
}

// ---- current data ----

namespace {

constexpr DWORD kCurDataLockWait = 2000;

void AppendCurDataLine(CString& text, const CString& name, const CSensorData& d) {
    const TTime& t = d.m_TimeStamp;
    // Fields are month/day/year and hour:minute:second, zero padded, then name, value, units and
    // quality. Each line ends in CR LF.
    text.AppendFormat(L"%02d/%02d/%04d,%02d:%02d:%02d,%s,%s,%s,%s\r\n", t.GetMonth(), t.GetDay(), t.GetYear(),
                      t.GetHour(), t.GetMinute(), t.GetSecond(), static_cast<LPCTSTR>(name),
                      static_cast<LPCTSTR>(static_cast<CString>(d.m_Value)), static_cast<LPCTSTR>(d.m_Units),
                      static_cast<LPCTSTR>(d.GetQualStr()));
}

}  // namespace

// Each output and input guards its own reading; the setup's read lock keeps a setup being read
// from deleting the measurements under the walk. A setup that stays busy gives no lines.
CString CEngine::GetCurData() {
    CString text;
    if (!Setup.LockRead(kCurDataLockWait)) return text;
    for (TMeasurement* m : Measurements)
        for (TOutput* o : m->m_Outputs)
            if (static_cast<bool>(o->m_IsBXPCurData)) AppendCurDataLine(text, o->GetFullName(), o->GetData());
    Setup.UnlockRead();
    return text;
}

CString CEngine::GetSensorsData() {
    CString text;
    if (!Setup.LockRead(kCurDataLockWait)) return text;
    for (TMeasurement* m : Measurements)
        for (TInput* i : m->m_Inputs) AppendCurDataLine(text, i->GetFullName(), i->GetData());
    Setup.UnlockRead();
    return text;
}

// ---- state ----

CEngine::ERecordingState CEngine::GetRecState() {
    TCriticalLock lock(m_csRecState);
    return m_eRecState;
}

bool CEngine::IsRunning() {
    TCriticalLock lock(m_csRecState);
    return m_eRecState == eStarting || m_eRecState == eRunning;
}

TTimeSpan CEngine::GetRunningTime() {
    if (!IsRunning()) return 0;
    // Measured in ticks since boot from the start's own tick count.
    return TTime::GetTicksSinceBoot() - m_nStartTicks;
}

void CEngine::SetRecState(ERecordingState state) {
    TCriticalLock lock(m_csRecState);
    m_eRecState = state;
    // Starting and stopping reset the settled event, so waiters block until the sequence ends.
    if (state == eStopped || state == eRunning)
        SetEvent(m_hSettled.get());
    else
        ResetEvent(m_hSettled.get());
}

bool CEngine::BeginTransition(ERecordingState from, ERecordingState to) {
    TCriticalLock lock(m_csRecState);
    // The test and the move share one lock. Of two concurrent Starts only one passes, and the
    // other does nothing.
    if (m_eRecState != from) return false;
    SetRecState(to);
    return true;
}

void CEngine::Start(bool asynchronous) { Change(eStopped, eStarting, asynchronous); }

void CEngine::Stop(bool asynchronous) { Change(eRunning, eStopping, asynchronous); }

void CEngine::Change(ERecordingState from, ERecordingState to, bool asynchronous) {
    if (!BeginTransition(from, to)) return;
    const bool starting = to == eStarting;
    if (!asynchronous) {
        if (starting)
            StartRecording();
        else
            StopRecording();
        return;
    }
    // The thread's parameter tells a start (the engine) from a stop (null).
    if (HANDLE h = StartEngineThread(&CEngine::RecordingThreadProc, starting ? this : nullptr, THREAD_PRIORITY_NORMAL)) {
        CloseHandle(h);
        return;
    }
    // When no thread starts, the state goes back, which signals settled again.
    SetRecState(from);
    Report.Error(starting ? L"Failed creating the recording start thread" : L"Failed creating the recording stop thread");
}

DWORD CEngine::RecordingThreadProc(LPVOID param) {
    if (param) {
        PlatformSrand(static_cast<unsigned int>(TTime::GetCurrentTime().GetTicks()));
        Report.Debug(L"Starting recording asynchronously");
        static_cast<CEngine*>(param)->StartRecording();
    } else {
        Report.Debug(L"Stopping recording asynchronously");
        // A stop thread gets no parameter, so it uses the global Engine.
        Engine.StopRecording();
    }
    return 0;
}

// ---- the sequences ----

void CEngine::StartRecording() {
    Report.Status(L"Starting recording");
    m_tLastRunTime = TTime::GetCurrentTime();
    m_nStartTicks = TTime::GetTicksSinceBoot();
    // The stop event is reset before the schedules start, so they do not end at once.
    ResetEvent(m_hStopEvent);
    m_SampleCache.ClearAll();
    // The measurements are taken under the setup's read lock: a setup being replaced (under its
    // write lock) is taken whole, once it is in place.
    Setup.LockRead(INFINITE);
    for (TMeasurement* m : Measurements)
        if (m) m->OnRecordingStart();
    // The flag is set inside the read lock. StopForNewSetup, under the write lock, therefore sees
    // either a start that has taken these measurements or one that will take the new ones.
    m_bMeasurementsTaken = true;
    Setup.UnlockRead();
    ClearSDIAbort();
    for (CSchedule* schedule : m_Schedules) schedule->Start();
    if (m_lpfnOnEngineStart) m_lpfnOnEngineStart();
    BXP.OnEngineStart();
    // The running event and then the state come last, once everything is up.
    SetEvent(m_hRunningEvent);
    SetRecState(eRunning);
    Report.Status(L"Recording started");
}

void CEngine::StopRecording() {
    Report.Status(L"Stopping recording");
    // Running is reset first and stop is set, so schedule threads and runs begin to end.
    ResetEvent(m_hRunningEvent);
    SetEvent(m_hStopEvent);
    if (m_lpfnOnEngineStop) m_lpfnOnEngineStop();
    SDIAbort();
    // SDI work gets 500 ms to see the abort before it is cleared.
    Sleep(500);
    ClearSDIAbort();
    for (CSchedule* schedule : m_Schedules) {
        if (!schedule) continue;
        // The measurement lets go of its schedule first, so that no caller reaches it while the
        // destructor waits for its thread.
        TMeasurement& m = schedule->GetMeasurement();
        m.m_semSchedule.Lock();
        // The pointer is cleared only if it still names this schedule.
        if (m.m_pSchedule == schedule) m.m_pSchedule = nullptr;
        m.m_semSchedule.Unlock();
        delete schedule;
    }
    m_Schedules.clear();
    m_Schedules.shrink_to_fit();
    for (TMeasurement* m : Measurements)
        if (m) m->OnRecordingStop();
    BXP.OnEngineStop();
    Pentar.FlushAll();
    m_bMeasurementsTaken = false;
    // The state comes last, which signals settled and releases any waiters.
    SetRecState(eStopped);
    Report.Status(L"Recording stopped");
}

void CEngine::StopForNewSetup() {
    for (;;) {
        const ERecordingState state = GetRecState();
        // A start that has not taken the measurements will block on the read lock and take the new
        // setup, so there is nothing to stop.
        if (state == eStopped || (state == eStarting && !m_bMeasurementsTaken)) return;
        if (state == eRunning) {
            // A synchronous stop, then the state is checked again.
            Stop(false);
            continue;
        }
        // A start past its measurements, or a stop: neither needs the setup's lock to end.
        if (WaitForSingleObject(m_hSettled.get(), kSettleWait) != WAIT_OBJECT_0) {
            Report.Error(L"Recording did not settle within 60 s before the setup was replaced");
            return;
        }
    }
}

// ---- schedules ----

CSchedule* CEngine::AddSchedule(const CString& time, const CString& interval, TMeasurement& measurement) {
    // Each schedule is owned by the engine until StopRecording deletes it.
    m_Schedules.push_back(new CSchedule(time, interval, measurement));
    return m_Schedules.back();
}

CSchedule* CEngine::AddSchedule(const CString& time, const CString& interval, const CString& add,
                                const CString& subtract, TMeasurement& measurement) {
    m_Schedules.push_back(new CSchedule(time, interval, add, subtract, measurement));
    return m_Schedules.back();
}

CSchedule* CEngine::AddSchedule(TTimeSpan time, TTimeSpan interval, TMeasurement& measurement) {
    m_Schedules.push_back(new CSchedule(time, interval, measurement));
    return m_Schedules.back();
}

CSchedule* CEngine::AddSchedule(TTimeSpan time, TTimeSpan interval, TTimeSpan add, TTimeSpan subtract,
                                TMeasurement& measurement) {
    m_Schedules.push_back(new CSchedule(time, interval, add, subtract, measurement));
    return m_Schedules.back();
}

extern "C" {

// Both look up the module loaded under the name "Engine".
LPCTSTR GetEnginePath() { return GetModulePath(GetModuleHandle(L"Engine")); }
LPCTSTR GetEngineVersion() { return GetModuleVersion(GetModuleHandle(L"Engine")); }
bool IsRecording() { return Engine.IsRunning(); }
void StartRecording(bool asynchronous) { Engine.Start(asynchronous); }
void StopRecording(bool asynchronous) { Engine.Stop(asynchronous); }

}  // extern "C"

CString GetCurData() { return Engine.GetCurData(); }
CString GetSensorsData() { return Engine.GetSensorsData(); }
