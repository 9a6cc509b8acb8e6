/*
 * Runs the LAN telemetry device. Construction registers its properties, creates the two
 * manual-reset change events, takes a LanMgr handle and applies the boot power default. Setup and
 * property-change handlers set those events so the worker thread plans again. OnRun loops through
 * planning, waiting for and doing the next task until the task is app stop, then gives back any
 * power it still holds.
 */
#include "lan/lan.h"

#include <new>

#include "base/net/lanmgr.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "lan/lantag.h"
#include "platform/kernel/sync.h"
#include "setup/setup.h"

// The choices for Power, as a list of strings each ended by a null character, with an extra null
// ending the list.
TSelectionInfo g_siLANPower(L"On\0Auto\0Off\0Scheduled\0", L"", false, true, false, false);

namespace {

// A manual-reset event that starts unset, so a signal stays set until whoever waits on it resets
// it.
platform::UniqueHandle NewEvent() { return platform::UniqueHandle(CreateEvent(nullptr, TRUE, FALSE, nullptr)); }

CString Text(const TProperty& p) { return CString(p.AsCString()); }

}  // namespace

CString TLAN::DefaultPower() { return LanMgr.GetBootSetting() ? L"On" : L"Off"; }

TLAN::TLAN() : TTxServersDevice(0), m_hLan(INVALID_HANDLE_VALUE) {
    Create();
    m_hPropertyChange = NewEvent();
    m_hPowerSettingChange = NewEvent();
    m_tDailyRef = TTime::GetCurrentTime();
    m_hLan = LanMgr.CreateHandle(L"LAN");
    Port = 0;
    Enabled = false;
    Power = DefaultPower();
    // When the default power is On, the power-on time starts now.
    if (Text(Power) == L"On") m_tLastPwrOn = TTime::GetCurrentTime();
    // The applied power matches Power from the start, so no change is applied until Power actually
    // changes.
    m_strAppliedPower = Text(Power);
}

TLAN::~TLAN() {
    // The manager stops the thread before the library goes; one that still runs ends first.
    if (IsThreadRunning()) {
        TComsDevice::SignalStop();
        WaitForStop(INFINITE);
    }
    // Destroy closes the events and the LanMgr handle after the thread has ended, so the worker
    // never waits on a closed handle.
    Destroy();
}

void TLAN::Create() {
    TTelemetryDevice::Create();
    // The enable setting is saved under its own key, after the LAN settings.
    RemoveProperty(L"Enabled");
    Enabled = false;
    AddProperty(L"TxEnabled", Enabled, TProperty::metaYesNo, nullptr);
}

void TLAN::Destroy() {
    TTelemetryDevice::Destroy();
    m_hPropertyChange.reset();
    m_hPowerSettingChange.reset();
    // The handle is closed only once; marking it invalid makes a second Destroy skip it.
    if (m_hLan != INVALID_HANDLE_VALUE) LanMgr.CloseHandle(m_hLan);
    m_hLan = INVALID_HANDLE_VALUE;
}

void TLAN::AddCustomProperties() {
    Power = L"Off";
    PwrOnInterval = L"24:00:00";
    PwrOnTime = L"00:00:00";
    PwrOnDuration = L"24:00:00";
    AddProperty(L"Power", Power, TProperty::metaDefault, &g_siLANPower);
    AddProperty(L"PwrOnInterval", PwrOnInterval, TProperty::metaTimeSpan, &g_siTimes);
    AddProperty(L"PwrOnTime", PwrOnTime, TProperty::metaTimeSpan, &g_siTimes);
    AddProperty(L"PwrOnDuration", PwrOnDuration, TProperty::metaTimeSpan, &g_siTimes);
    AddServerProperties();
}

TOutputTag* TLAN::CreateTag(TOutput& output) { return new (std::nothrow) TLANTag(output, *this, 1); }

// ---- setup ----

bool TLAN::InitSetup() {
    Port = 0;
    TxInterval = L"01:00:00";
    TxTime = L"00:00:00";
    TxRetransmit = true;
    TxFormat = siFormats[2];
    NumVals = 4;
    AlarmData = siAlarmDataSelection[1];
    Power = DefaultPower();
    PwrOnInterval = L"24:00:00";
    PwrOnTime = L"00:00:00";
    PwrOnDuration = L"24:00:00";
    TxIPAddresses = L"";
    TxIPPorts = L"";
    TxProtocols = L"";
    TxServerPasswords = L"";
    TxMode = L"Fallback";
    Enabled = false;
    // Wakes the worker so it applies the restored Power value.
    SignalPowerSettingChange();
    return true;
}

bool TLAN::ReadSetup(CXMLSetup& xml) {
    const bool ok = TTxServersDevice::ReadSetup(xml);
    // The boot setting keeps Ethernet on: a setup that says "Off" cannot switch it off.
    if (Text(Power) == L"Off" && LanMgr.GetBootSetting()) Power = L"On";
    return ok;
}

void TLAN::AfterReadSetup() {
    TTxServersDevice::AfterReadSetup();
    CString password;
    // After an old server list is converted, the setup is saved only when a primary or secondary
    // address was present.
    if (ConvertOldServers(password)) {
        TProperty *primary = nullptr, *secondary = nullptr;
        GetProperty(L"PrimaryIP", primary);
        GetProperty(L"SecondaryIP", secondary);
        if (!Text(*primary).IsEmpty() || !Text(*secondary).IsEmpty()) Setup.SaveAsync();
    }
    // The setup is also saved when the protocols were changed to follow the BXP format.
    if (ProtocolsFollowBXPFormat()) Setup.SaveAsync();
}

EDisplayEvents TLAN::OnPostChangeProperty(TProperty& p) {
    if (&p == &TxFormat) {
        // Leaving BXP: its servers send plain messages until given another protocol.
        const bool changed =
            Text(TxFormat) == L"BXP" ? ProtocolsFollowBXPFormat() : ReplaceProtocols(L"BXP", L"None");
        if (changed) SignalPropertyChange();
    }
    TProperty* const schedule[] = {&Enabled, &TxTime, &TxInterval, &PwrOnInterval, &PwrOnTime, &PwrOnDuration};
    // A change to any scheduling property wakes the worker so it plans the next task again.
    for (TProperty* s : schedule)
        if (s == &p) SignalPropertyChange();
    if (&p == &Power) SignalPowerSettingChange();
    return TTxServersDevice::OnPostChangeProperty(p);
}

// ---- events ----

void TLAN::SignalPropertyChange() { SetEvent(m_hPropertyChange.get()); }

void TLAN::SignalPowerSettingChange() { SetEvent(m_hPowerSettingChange.get()); }

void TLAN::SignalStop() { TTxServersDevice::SignalStop(); }

// ---- status ----

CString TLAN::TaskToStr(ETasks task) {
    static const LPCTSTR names[] = {L"Nothing",    L"DailyMaint", L"PwrOff",    L"PwrOn",  L"Reschedule",
                                    L"SelfTimed",  L"Alarm",      L"Reconnect", L"AppStop"};
    // The names follow the ETasks order, so a value outside taskNothing to taskAppStop must be
    // caught before indexing the table.
    if (task < taskNothing || task > taskAppStop) return L"UNDEFINED TASK!";
    return names[task];
}

CString TLAN::GetState() {
    CString state = TTxServersDevice::GetState();
    // Only a state that ends in '-' gets the power state appended; for example, "Standby-" becomes
    // "Standby-Off".
    if (!state.IsEmpty() && state[state.GetLength() - 1] == L'-') state += GetPowerState();
    return state;
}

CString TLAN::GetLongStatus() { return FormatLongStatus(TaskToStr(GetTask()), L"    "); }

void TLAN::ClearCounts() {
    ClearDailyCounts();
    // Besides the daily counters, the interface totals restart from the current reading.
    m_Monitor.Reset();
}

// ---- the worker thread ----

bool TLAN::OnStart() {
    // Missed transmission times are loaded before the loop, so retransmission can resume after a
    // restart.
    LoadMissedTxTimes();
    return true;
}

void TLAN::OnRun() {
    while (GetTask() != taskAppStop) {
        ComputeNextTask();
        WaitForNextTask();
        DoNextTask();
        CheckClearMissedTxTimes();
    }
    // Each SwitchPower(false) gives back one use of the power, so the loop repeats until no use
    // keeps it powered.
    if (m_bPowered) {
        Report.Debug(L"%s turning off LAN power", GetFullName());
        while (m_bPowered) SwitchPower(false, false);
    }
    // A stopped device stores no missed time: a stop of recording need not wait for it.
    m_bRecordingActive = false;
}

bool TLAN::OnStop() { return true; }
