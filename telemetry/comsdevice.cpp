/*
 * Builds a com-port device's names and state text from its settings, and runs its worker thread.
 * SignalStart, WaitForStop, IsThreadRunning, JoinThread, Destroy and the destructor each take the
 * recursive m_csThread, so only one of them reads or replaces m_hThread at a time. The
 * manual-reset stop event is made by Create, set by SignalStop and reset before each new thread
 * starts. The thread runs Run, which moves the state text from Starting to Standby, Stopping and
 * Stopped around OnStart, OnRun and OnStop. Before Create, OnRun returns at once and SignalStop
 * does nothing, because there is no stop event yet.
 */
#include "telemetry/comsdevice.h"

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "engine/core/engine.h"
#include "platform/kernel/sync.h"

// Port starts at the constructor's argument and Enabled starts off, so IsEnabled is false until a
// setting turns it on.
TComsDevice::TComsDevice(int port) {
    Port.Init(port, L"Port");
    Enabled.Init(false, L"Enabled");
}

TComsDevice::~TComsDevice() {
    // A device whose most-derived class did not call Destroy: its thread must not outlive it
    // (the thread may no longer run the derived steps, but it is still waited for).
    std::lock_guard<std::recursive_mutex> g(m_csThread);
    JoinThread();
}

CString TComsDevice::GetSetupTag() {
    CString s;
    // For example, a GetName of "Cell" on port 3 gives "Cell3:".
    s.Format(L"%s%d:", GetName(), Port.AsInteger());
    return s;
}

CString TComsDevice::GetMoniker() {
    CString s;
    s.Format(L"%s%d:", GetAbbrev(), Port.AsInteger());
    return s;
}

CString TComsDevice::GetFullName() {
    CString s;
    // On port 3 this gives "<name> COM3:".
    s.Format(L"%s COM%d:", GetName(), Port.AsInteger());
    return s;
}

void TComsDevice::SetState(const CString& state) {
    // m_csState is kept apart from m_csThread, so a status read never waits while a thread is
    // being started or joined.
    TCriticalLock g(m_csState);
    m_strState = state;
}

CString TComsDevice::GetState() {
    TCriticalLock g(m_csState);
    return m_strState;
}

CString TComsDevice::GetShortStatus() { return GetState(); }

CString TComsDevice::GetLongStatus() {
    CString s;
    s.Format(L"%s %s\r\n", GetMoniker(), GetShortStatus());
    return s;
}

bool TComsDevice::IsRunning() {
    const CString state = GetState();
    return state != L"Stopping" && state != L"Stopped";
}

// Port 0 counts as disabled even when Enabled is set.
bool TComsDevice::IsEnabled() { return Enabled.AsInteger() != 0 && Port.AsInteger() != 0; }

bool TComsDevice::IsStopped() {
    // A zero timeout only polls. This is false before Create and after Destroy, since then there
    // is no event handle.
    return m_hStopEvent && WaitForSingleObject(m_hStopEvent.get(), 0) == WAIT_OBJECT_0;
}

void TComsDevice::SignalStop() {
    // The event is manual-reset, so it stays set for every later wait in the thread until
    // SignalStart resets it.
    if (m_hStopEvent) SetEvent(m_hStopEvent.get());
}

void TComsDevice::SignalStart() {
    Report.Debug(L"%s signaling start", GetFullName());
    std::lock_guard<std::recursive_mutex> g(m_csThread);
    // Once Destroy has run, no new thread may start.
    if (m_bDestroyed) return;
    if (m_hThread) {
        if (WaitForSingleObject(m_hThread.get(), 0) != WAIT_OBJECT_0) {
            if (!IsStopped()) {
                // Its thread still runs and was not asked to stop: one thread per device.
                Report.Debug(L"%s already running", GetFullName());
                return;
            }
            // Asked to stop and still on its way out (in OnStop, say): it ends before the new
            // one begins.
            Report.Debug(L"%s waiting for its thread to end before it starts again", GetFullName());
        }
        // JoinThread frees the handle of a thread that has ended, or signals a live one to stop
        // and waits for it without a limit.
        JoinThread();
    }
    // The reset comes after the old thread is gone: the old thread still sees its stop, and the
    // new OnRun does not begin already stopped.
    if (m_hStopEvent) ResetEvent(m_hStopEvent.get());
    // The thread gets a raw this pointer. The device outlives the thread because Destroy and the
    // destructor both join it.
    m_hThread.reset(StartWorkerThread(&TComsDevice::ThreadProc, this, THREAD_PRIORITY_NORMAL));
    if (!m_hThread) Report.Warning(L"%s failed to start its thread", GetFullName());
}

bool TComsDevice::WaitForStop(DWORD ms) {
    Report.Debug(L"%s waiting for stop", GetFullName());
    std::lock_guard<std::recursive_mutex> g(m_csThread);
    if (!m_hThread) return false;
    if (WaitForSingleObject(m_hThread.get(), ms) != WAIT_OBJECT_0) {
        // The thread is kept: the device must not be freed under it, and a later wait sees it end.
        Report.Warning(L"%s thread still running after waiting %u ms for its stop", GetFullName(), ms);
        return false;
    }
    // The handle is dropped only once the thread has ended, so IsThreadRunning then returns false.
    m_hThread.reset();
    return true;
}

bool TComsDevice::IsThreadRunning() {
    std::lock_guard<std::recursive_mutex> g(m_csThread);
    return m_hThread && WaitForSingleObject(m_hThread.get(), 0) != WAIT_OBJECT_0;
}

void TComsDevice::JoinThread() {
    if (!m_hThread) return;
    if (WaitForSingleObject(m_hThread.get(), 0) != WAIT_OBJECT_0) {
        SignalStop();
        WaitForSingleObject(m_hThread.get(), INFINITE);
    }
    m_hThread.reset();
}

DWORD TComsDevice::WaitForRecStop(DWORD ms) {
    // The engine's event comes first. When both events are set, WaitForMultipleObjects reports the
    // lowest index, so recording stop wins and the result is 0.
    HANDLE handles[2] = {Engine.m_hStopEvent, m_hStopEvent.get()};
    const DWORD r = WaitForMultipleObjects(2, handles, FALSE, ms);
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_OBJECT_0 + 1) return 1;
    // A failed wait is also reported as WAIT_TIMEOUT.
    return WAIT_TIMEOUT;
}

void TComsDevice::Create() {
    Report.Debug(L"Creating %s", GetFullName());
    // The state reads "Stopped" before any thread exists, so IsRunning is false until a thread
    // starts.
    SetState(L"Stopped");
    AddCommonProperties();
    AddCustomProperties();
    Register();
    CreateTags();
    m_hStopEvent.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
}

void TComsDevice::AddCommonProperties() {
    AddProperty(Port, TProperty::metaDefault);
    AddProperty(Enabled, TProperty::metaYesNo);
}

void TComsDevice::Destroy() {
    Report.Debug(L"Destroying %s", GetFullName());
    {
        std::lock_guard<std::recursive_mutex> g(m_csThread);
        // The flag is set under the lock, so a SignalStart running at the same time cannot start a
        // thread after the join below.
        m_bDestroyed = true;
        if (m_hThread && WaitForSingleObject(m_hThread.get(), 0) != WAIT_OBJECT_0)
            Report.Warning(L"%s waiting for its thread to end before it goes", GetFullName());
        JoinThread();
    }
    // Tags are deleted only after the thread has gone. Releasing the stop event then turns
    // SignalStop and IsStopped into no-ops.
    DeleteTags();
    m_hStopEvent.reset();
}

EDisplayEvents TComsDevice::OnPreChangeProperty(TProperty&, TProperty&) { return SET; }

EDisplayEvents TComsDevice::OnPostChangeProperty(TProperty&) { return static_cast<EDisplayEvents>(0); }

bool TComsDevice::OnStart() { return true; }

void TComsDevice::OnRun() {
    if (m_hStopEvent) WaitForSingleObject(m_hStopEvent.get(), INFINITE);
}

bool TComsDevice::OnStop() { return true; }

DWORD TComsDevice::ThreadProc(LPVOID param) {
    auto* device = static_cast<TComsDevice*>(param);
    if (!device) return 0;
    device->Run();
    return 0;
}

void TComsDevice::Run() {
    // Each worker thread seeds the random generator from the low 32 bits of the current tick
    // count.
    PlatformSrand(static_cast<unsigned int>(TTime::GetCurrentTime().GetTicks() & 0xFFFFFFFF));
    // The name is taken once, so every report line of this run carries the same name even if Port
    // changes.
    const CString name = GetFullName();
    Report.Debug(L"%s starting", name);
    SetState(L"Starting");
    // OnStop runs only after OnStart succeeded. A failed start goes straight to "Stopped".
    if (OnStart()) {
        Report.Debug(L"%s running", name);
        SetState(L"Standby");
        OnRun();
        Report.Debug(L"%s stopping", name);
        SetState(L"Stopping");
        OnStop();
    } else {
        Report.Warning(L"%s failed startup", name);
    }
    Report.Debug(L"%s stopped", name);
    SetState(L"Stopped");
}
