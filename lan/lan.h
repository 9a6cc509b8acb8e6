// TLAN: the station's Ethernet as a telemetry device. There is one, held by the manager (LANMgr)
// for as long as the library is loaded; it claims no com port. It owns the Ethernet power policy
// (Power: On, Auto, Off or Scheduled) and asks the base library's Ethernet power manager
// (LanMgr) for power under its own handle "LAN" while it needs the interface; it sends
// self-timed and alarm messages to its server list by the shared server rules; and it keeps
// the interface statistics.
//
// Threads: the worker thread runs the scheduler (plan, wait, do) alone. Other threads change
// the plan only through the events (property change, power-setting change, stop, alarm,
// recording, clock). SwitchPower and TxRx also run on the menus' threads; the power lock covers
// each whole SwitchPower. The schedule's times and the counters are atomic, so status pages read
// whole values while the worker writes them.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "lan/interfacemonitor.h"
#include "lan_api.h"
#include "platform/kernel/handles.h"
#include "setup/selection.h"
#include "telemetry/txserversdevice.h"

// "On", "Auto", "Off", "Scheduled" (offered sorted).
extern LAN_API TSelectionInfo g_siLANPower;

class LAN_API TLAN : public TTxServersDevice {
public:
    enum ETasks : int {
        taskNothing = 0,
        taskDailyMaint = 1,
        taskPwrOff = 2,
        taskPwrOn = 3,
        taskReschedule = 4,
        taskSelfTimed = 5,
        taskAlarm = 6,
        taskReconnect = 7,
        taskAppStop = 8,
    };
    enum EEvents : int {
        evNone = 0,
        evClockChange = 1,
        evRecording = 2,
        evAlarm = 3,
        evPropertyChange = 4,
        evPowerChange = 5,
        evStop = 6,
    };

    TLAN();
    // After the worker thread has ended; the LanMgr handle is closed (its request dropped).
    ~TLAN() override;

    CString GetSetupTag() override { return L"LAN"; }
    bool InitSetup() override;
    bool ReadSetup(CXMLSetup& xml) override;
    void AfterReadSetup() override;

    CString GetAbbrev() override { return L"LAN"; }
    CString GetMoniker() override { return L"LAN:"; }
    CString GetName() override { return L"LAN"; }
    CString GetFullName() override { return L"LAN"; }
    // The state, with the power state after the idle states "Standby-" and "Disabled-".
    CString GetState() override;
    CString GetShortStatus() override { return GetState(); }
    CString GetLongStatus() override;
    void SignalStop() override;
    TOutputTag* CreateTag(TOutput& output) override;

    void SignalPropertyChange();
    void SignalPowerSettingChange();
    // The five counters to zero and the interface totals counted from now.
    void ClearCounts();

    static CString TaskToStr(ETasks task);

    // Takes (on) or gives back one use of the LAN power; bySetting marks the scheduled window.
    // False when the power could not be had.
    virtual bool SwitchPower(bool on, bool bySetting);
    // "On", "Auto" or "Off", with "+" (another user keeps it on) or "*" (held for other than
    // the scheduled window) when Power is neither "On" nor "Auto".
    CString GetPowerState();

    // ---- for the status pages and the menus ----
    ETasks GetTask() const { return m_eTask.load(); }
    bool IsPowered() const { return m_bPowered.load(); }
    bool IsSettingHold() const { return m_bSettingHold.load(); }
    int GetPowerCount() const { return m_nPowerCount.load(); }
    TInterfaceMonitor& GetInterfaceMonitor() { return m_Monitor; }
    HANDLE GetPropertyChangeEvent() const { return m_hPropertyChange.get(); }
    HANDLE GetPowerSettingChangeEvent() const { return m_hPowerSettingChange.get(); }

    TProperty Power;
    TProperty PwrOnInterval;
    TProperty PwrOnTime;
    TProperty PwrOnDuration;
    // (TxIPAddresses, TxIPPorts, TxProtocols, TxServerPasswords, TxMode: the server list's;
    // Enabled is saved as "TxEnabled")

protected:
    void Create() override;
    void Destroy() override;
    void AddCustomProperties() override;
    EDisplayEvents OnPostChangeProperty(TProperty& changed) override;
    bool OnStart() override;
    void OnRun() override;
    bool OnStop() override;

    // ---- the scheduler ----
    void ComputeNextTask();
    void WaitForNextTask();
    void DoNextTask();
    // The pause between attempts of a transmission; false: give it up.
    bool Wait(DWORD ms);
    bool DoTransmit() override;
    bool DoPwrOn(bool on) override;
    bool DoPwrOff() { return DoPwrOn(false); }
    EEvents CheckForEvent(DWORD ms);
    EEvents CheckForNonAlarmEvent(DWORD ms);
    bool Abort(DWORD ms) { return CheckForAbort(ms); }

    // ---- for the server transmissions ----
    bool IsTxEnabled() override;
    CString GetTxTaskName() override;
    bool IsSelfTimedTask() override;
    bool IsAlarmTask() override;
    TTime GetScheduledTxTime() override;
    bool TakeTxPower(bool& wasOn) override;
    void GiveTxPower(bool wasOn) override;

    // ---- state ----
    TRTCChange m_RTCChange;
    platform::UniqueHandle m_hPropertyChange;
    platform::UniqueHandle m_hPowerSettingChange;

    // (the schedule's times and the statistics are the server device's)
    std::atomic<ETasks> m_eTask{taskNothing};

    // The power block (under m_csPower; the flags are read without it by the status texts).
    TCriticalSection m_csPower;
    std::atomic<int> m_nPowerCount{0};
    std::atomic<bool> m_bPowered{false};
    std::atomic<bool> m_bSettingHold{false};
    CString m_strAppliedPower;
    HANDLE m_hLan;

    TInterfaceMonitor m_Monitor;

private:
    EEvents WaitForEvents(DWORD ms, bool alarm, LPCTSTR caller);
    // Power's value applied through LanMgr when it changed since the last time.
    void ApplyPowerSetting(const TTime& now);
    // The default of Power: "On" under LanMgr's boot setting, else "Off".
    static CString DefaultPower();
};
