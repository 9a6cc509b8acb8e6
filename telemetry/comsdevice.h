// TComsDevice: the base of every transmitting device that sits on one com port (cellular,
// Iridium, LAN, ALERT and, through TTelemetryDevice, every telemetry device). It gives a device
// its "Port" and "Enabled" settings, its names in reports, setup and menus, a state text for the
// status pages, and a worker thread that runs the device's OnStart, OnRun and OnStop.
//
// It is also an output-tag provider: Create (the last step of the most-derived constructor)
// registers the device and gives every output its tag; Destroy (the first step of the
// most-derived destructor) deletes them again.
//
// The worker thread is owned by the device: WaitForStop keeps it when the wait runs out, a new
// SignalStart first lets an ending thread finish, and Destroy does not let the device go while
// its thread still runs.
#pragma once
#include <mutex>

#include "base/services/displayevents.h"
#include "base/services/locks.h"
#include "base/ports/serialport.h"
#include "engine/outputs/outputtag.h"
#include "platform/kernel/handles.h"
#include "platform/text/strings.h"
#include "setup/property.h"
#include "telemetry_api.h"

class TTelemetryDeviceMenu;
class TTelemetryDiagnosticMenu;

class TELEMETRY_API TComsDevice : public TPropertyContainer, public TOutputTagProvider {
public:
    // Builds the members only: the most-derived constructor ends with Create.
    explicit TComsDevice(int port = 2);
    ~TComsDevice() override;

    // "%s%d:" with GetName and Port.
    CString GetSetupTag() override;

    virtual CString GetAbbrev() = 0;
    // "%s%d:" with GetAbbrev and Port.
    virtual CString GetMoniker();
    virtual CString GetName() = 0;
    // "%s COM%d:" with GetName and Port: the first word of every report line of the device.
    virtual CString GetFullName();
    virtual void SetState(const CString& state);
    virtual CString GetState();
    virtual CString GetShortStatus();
    // "%s %s\r\n" with GetMoniker and GetShortStatus.
    virtual CString GetLongStatus();
    // Starts the worker thread; a thread that is ending is waited for first, and a running one
    // is left alone (never two).
    virtual void SignalStart();
    virtual void SignalStop();
    // False only while the state reads "Stopping" or "Stopped".
    virtual bool IsRunning();
    // True when the worker thread ended within ms (INFINITE: no limit). A thread still running
    // is kept, so that a later wait can still see it end.
    virtual bool WaitForStop(DWORD ms);
    // The worker thread has not ended (a thread asked to stop counts until it has ended).
    bool IsThreadRunning();
    virtual bool IsEnabled();
    // The stop event is set.
    virtual bool IsStopped();

    // 0 when recording is stopped, 1 when the stop event was set, WAIT_TIMEOUT otherwise.
    DWORD WaitForRecStop(DWORD ms);

    HANDLE GetStopEvent() const { return m_hStopEvent.get(); }

    TProperty Port;
    TProperty Enabled;

protected:
    virtual void Create();
    virtual void AddCommonProperties();
    virtual void Destroy();
    virtual void AddCustomProperties() = 0;
    // Before a menu changes a property: SET accepts the change, anything else refuses it.
    virtual EDisplayEvents OnPreChangeProperty(TProperty& current, TProperty& proposed);
    virtual EDisplayEvents OnPostChangeProperty(TProperty& changed);
    // The worker thread's steps.
    virtual bool OnStart();
    // Blocks until the stop event is set.
    virtual void OnRun();
    virtual bool OnStop();

    CSerialPort m_SerialPort;

private:
    friend class TTelemetryDeviceMenu;
    friend class TTelemetryDiagnosticMenu;
    static DWORD ThreadProc(LPVOID param);
    void Run();
    // Waits, without limit, for a thread that was asked to stop; the caller holds m_csThread.
    void JoinThread();

    CString m_strState;
    TCriticalSection m_csState;
    platform::UniqueHandle m_hStopEvent;
    // The worker thread while one is known; guarded by m_csThread.
    platform::UniqueHandle m_hThread;
    std::recursive_mutex m_csThread;
    bool m_bDestroyed = false;
};
