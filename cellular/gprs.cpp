/*
 * Builds, runs and tears down one cellular device. The constructor creates its manual-reset events
 * and its SMS service, then zeroes the power and link state. Setting changes reach the worker as
 * the schedule, modem-settings and relay events that OnPostChangeProperty sets. OnRun plans, waits
 * for and does tasks until taskAppStop, then stops the SMS service, the relay and the modem's
 * power in that order. The destructor ends the thread, the link monitor and any STAP relays before
 * it frees the SMS service.
 */
#include "cellular/gprs.h"
#include "cellular/sms.h"

#include <new>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "cellular/gprstag.h"
#include "platform/kernel/sync.h"

namespace {

// Set when the library loads; the first device that starts with notifications on takes it.
std::atomic<bool> g_bRestartNoticePending{true};

// Each event is manual-reset and starts unset: once signalled it stays set until reset, so several
// signals before anyone looks count as one. Given a name, CreateEvent opens an existing event of
// that name.
platform::UniqueHandle NewEvent(LPCTSTR name = nullptr) {
    return platform::UniqueHandle(CreateEvent(nullptr, TRUE, FALSE, name));
}

}  // namespace

bool GPRSRestartNoticePending() { return g_bRestartNoticePending.load(); }

// The SMS service is built after the events because it is handed the reconnect event. A null power
// requirement means none is held, which the destructor checks. InitSettings comes last and zeroes
// the schedule, the power uses and the flags.
TGPRS::TGPRS(int port) : TTxServersDevice(port), m_nPort(port) {
    Create();
    m_hPropertyChange = NewEvent();
    m_hModemSettingChange = NewEvent();
    m_hRelayChange = NewEvent();
    m_hReconnect = NewEvent();
    m_hSMSNotify = NewEvent();
    m_hForcePowerOn = NewEvent();
    m_hForcePowerOff = NewEvent();
    m_hPowerRequirement = nullptr;
    // Every cellular device opens the same two: other libraries wait for them by name.
    m_hTxSuccess = NewEvent(L"GPRS_TX_SUCCESS");
    m_hTxFailure = NewEvent(L"GPRS_TX_FAILURE");
    m_pSMS = std::make_unique<TSMS>(port);
    m_pSMS->SetDevice(this, m_hReconnect.get());
    m_tDailyRef = TTime::GetCurrentTime();
    ClearDailyCounts();
    m_bFirstBringUpDone = false;
    m_nSignalStrength = 0;
    m_nGPRSSupport = -99999;
    InitSettings();
}

// Blocks until the thread and every STAP relay have ended; neither wait has a time limit.
TGPRS::~TGPRS() {
    // The manager deletes a device once its thread has ended; one that still runs ends first.
    if (IsThreadRunning()) {
        TComsDevice::SignalStop();
        WaitForStop(INFINITE);
    }
    StopRASMON();
    // STAP relays end on the device's stop and use the device up to their end.
    SetEvent(GetStopEvent());
    WaitForOneShotRelays();
    // The service and its workers use this device.
    m_pSMS.reset();
    // A modem left powered goes off, without the relay's warm-up wait.
    if (m_hPowerRequirement) ReleasePowerRequirement();
    if (m_bPowerOn && UseDigIO.AsInteger() != 0) SwitchRelay(true);
    Destroy();
}

void TGPRS::Create() { TTelemetryDevice::Create(); }

void TGPRS::Destroy() { TTelemetryDevice::Destroy(); }

// Defaults are set before registration. Registration order is the settings' order: the relay's
// five, then the server list's, then the rest. The Setting entries hold references, so the members
// themselves are registered under the given keys, e.g. Band2g as "2gBand".
void TGPRS::AddCustomProperties() {
    struct Setting {
        TProperty& property;
        LPCTSTR name;
        TProperty::EMetaType meta;
        TSelectionInfo* list;
    };
    UseDigIO = 0;
    RelayModule = 1;
    RelayChannel = 1;
    RelayInvertOutput = 0;
    Warmup = 60;
    SMSTxMode = L"None";
    SMSTxList = L"";
    SMSAlarmsEnable = false;
    SMSNotifyEnable = false;
    SMSNotifyList = L"";
    DataPassword = L"";
    SetupPassword = L"";
    DataUserList = L"";
    SetupUserList = L"";
    PwrOnInterval = L"24:00:00";
    PwrOnTime = L"00:00:00";
    PwrOnDuration = L"24:00:00";
    PwrOnAction = L"Listen";
    ConnectPrimaryIP = L"";
    ConnectSecondaryIP = L"";
    ConnectPort = 0;
    ConnectPassword = L"";
    CSDShoulderTap = false;
    ModemAPN = L"";
    ModemUserName = L"";
    ModemPassword = L"";
    ModemPin = L"";
    RadioBand = -1;
    ModemType = 0;
    UseModemSettings = false;
    ATTSupport = false;
    Network = 0;
    AutoBand = true;
    Band2g = L"";
    Band3g = L"";
    Operator = L"";
    const Setting relay[] = {
        {UseDigIO, L"UseDigIO", TProperty::metaYesNo, nullptr},
        {RelayModule, L"RelayModule", TProperty::metaDefault, nullptr},
        {RelayChannel, L"RelayChannel", TProperty::metaDefault, nullptr},
        {RelayInvertOutput, L"RelayInvertOutput", TProperty::metaYesNo, nullptr},
        {Warmup, L"Warmup", TProperty::metaDefault, nullptr},
    };
    for (const Setting& s : relay) AddProperty(s.name, s.property, s.meta, s.list);
    // The server list's five settings come between the relay's and the SMS settings.
    AddServerProperties();
    const Setting settings[] = {
        {SMSTxMode, L"SMSTxMode", TProperty::metaDefault, &siSMSTxMode},
        {SMSTxList, L"SMSTxList", TProperty::metaDefault, nullptr},
        {SMSAlarmsEnable, L"SMSAlarmsEnable", TProperty::metaYesNo, nullptr},
        {SMSNotifyEnable, L"SMSNotifyEnable", TProperty::metaYesNo, nullptr},
        {SMSNotifyList, L"SMSNotifyList", TProperty::metaDefault, nullptr},
        {DataPassword, L"DataPassword", TProperty::metaDefault, nullptr},
        {SetupPassword, L"SetupPassword", TProperty::metaDefault, nullptr},
        {DataUserList, L"DataUserList", TProperty::metaDefault, nullptr},
        {SetupUserList, L"SetupUserList", TProperty::metaDefault, nullptr},
        {PwrOnInterval, L"PwrOnInterval", TProperty::metaTimeSpan, &g_siTimes},
        {PwrOnTime, L"PwrOnTime", TProperty::metaTimeSpan, &g_siTimes},
        {PwrOnDuration, L"PwrOnDuration", TProperty::metaTimeSpan, &g_siTimes},
        {PwrOnAction, L"PwrOnAction", TProperty::metaDefault, &siPwrOnAction},
        {ConnectPrimaryIP, L"ConnectPrimaryIP", TProperty::metaDefault, nullptr},
        {ConnectSecondaryIP, L"ConnectSecondaryIP", TProperty::metaDefault, nullptr},
        {ConnectPort, L"ConnectPort", TProperty::metaDefault, nullptr},
        {ConnectPassword, L"ConnectPassword", TProperty::metaDefault, nullptr},
        {CSDShoulderTap, L"CSDShoulderTap", TProperty::metaYesNo, nullptr},
        {ModemAPN, L"ModemAPN", TProperty::metaDefault, nullptr},
        {ModemUserName, L"ModemUserName", TProperty::metaDefault, nullptr},
        {ModemPassword, L"ModemPassword", TProperty::metaDefault, nullptr},
        {ModemPin, L"ModemPin", TProperty::metaDefault, nullptr},
        {RadioBand, L"RadioBand", TProperty::metaDefault, nullptr},
        {ModemType, L"ModemType", TProperty::metaDefault, &siModemType},
        {UseModemSettings, L"UseModemSettings", TProperty::metaYesNo, nullptr},
        {ATTSupport, L"ATTSupport", TProperty::metaYesNo, nullptr},
        {Network, L"Network", TProperty::metaDefault, &siNetwork},
        {AutoBand, L"AutoBand", TProperty::metaYesNo, nullptr},
        {Band2g, L"2gBand", TProperty::metaDefault, &si2gBand},
        {Band3g, L"3gBand", TProperty::metaDefault, &si3gBand},
        {Operator, L"Operator", TProperty::metaDefault, &siOperator},
    };
    for (const Setting& s : settings) AddProperty(s.name, s.property, s.meta, s.list);
}

// Null when the allocation fails.
TOutputTag* TGPRS::CreateTag(TOutput& output) { return new (std::nothrow) TGPRSTag(output, *this, 1); }

// Called from the constructor, OnStart and the end of OnRun, so each run starts with no power uses
// and every power, link and force flag false. The one-shot relay count and the events are not
// touched.
void TGPRS::InitSettings() {
    m_eTask = taskNothing;
    ClearSchedule();
    m_bRecordingActive = false;
    m_nPowerUses = 0;
    m_bPowerOn = false;
    m_bScheduledOn = false;
    m_bModemReady = false;
    m_bPortsNeedSaving = false;
    m_bConnectOnPowerOn = false;
    m_bAPNMissing = false;
    m_bDialState = false;
    m_bForcedOn = false;
    m_bForcedOff = false;
    m_bPendingPowerOff = false;
    m_tPendingPowerOff = TTime();
}

// ---- events and signals ----

void TGPRS::SignalPropertyChange() { SetEvent(m_hPropertyChange.get()); }
// These only set manual-reset events; the worker sees them when it next waits, and repeated
// signals before then leave one set event.
void TGPRS::SignalModemSettingChange() { SetEvent(m_hModemSettingChange.get()); }
void TGPRS::SignalBXPCLChange() { SetEvent(m_hRelayChange.get()); }
void TGPRS::SignalPowerOnEvent() { SetEvent(m_hForcePowerOn.get()); }
void TGPRS::SignalPowerOffEvent() { SetEvent(m_hForcePowerOff.get()); }

// Only Operator, ModemPin and ModemAPN are checked, since they go into AT commands; a refused text
// returns CANCEL with an Error line. Other settings, and accepted texts, go to the base class.
EDisplayEvents TGPRS::OnPreChangeProperty(TProperty& current, TProperty& proposed) {
    const struct {
        TProperty* setting;
        LPCTSTR name;
    } quoted[] = {{&Operator, L"Operator"}, {&ModemPin, L"ModemPin"}, {&ModemAPN, L"ModemAPN"}};
    for (const auto& q : quoted)
        if (q.setting == &current && !IsModemText(CString(proposed.AsCString()))) {
            Report.Error(L"%s %s may not hold a double quote or a control character", GetFullName(), q.name);
            return CANCEL;
        }
    return TTelemetryDevice::OnPreChangeProperty(current, proposed);
}

// The three lists do not overlap, so a change raises at most one event and a setting in none
// raises none; PwrOnAction, for example, raises the modem-settings event, not the schedule one.
// The base class is called in every case.
EDisplayEvents TGPRS::OnPostChangeProperty(TProperty& p) {
    TProperty* const schedule[] = {&Enabled, &TxTime, &TxInterval, &PwrOnInterval, &PwrOnTime, &PwrOnDuration};
    TProperty* const modem[] = {&ModemAPN, &ModemUserName, &ModemPassword, &PwrOnAction, &ModemPin,
                                &ModemType, &UseModemSettings, &ATTSupport, &Network, &AutoBand,
                                &Band2g,    &Band3g,           &Operator};
    TProperty* const relay[] = {&ConnectPrimaryIP, &ConnectSecondaryIP, &ConnectPort, &ConnectPassword};
    for (TProperty* s : schedule)
        if (s == &p) SignalPropertyChange();
    for (TProperty* s : modem)
        if (s == &p) SignalModemSettingChange();
    for (TProperty* s : relay)
        if (s == &p) SignalBXPCLChange();
    return TTelemetryDevice::OnPostChangeProperty(p);
}

// The relay is only signalled here; OnRun deletes it after the loop.
void TGPRS::SignalStop() {
    // With notifications on the SMS service stays until the thread ends, so that a last
    // notification can still go out.
    if (SMSNotifyEnable.AsInteger() == 0) SignalSMSStop();
    if (IsRelayRunning()) SignalRelayStop();
    TTelemetryDevice::SignalStop();
}

// ---- status ----

CString TGPRS::GetSIMStatus() {
    TCriticalLock g(m_csInfo);
    return m_strSIMStatus;
}

void TGPRS::SetSIMStatus(const CString& status) {
    TCriticalLock g(m_csInfo);
    m_strSIMStatus = status;
}

CString TGPRS::GetPendingNotification() {
    TCriticalLock g(m_csDevice);
    return m_strPendingNotification;
}

// A needed restart wins over everything, then the dial-up state while dialling, else the device
// state. A SIM status is appended without its "+CPIN: " prefix, so "+CPIN: READY" adds " (READY)".
CString TGPRS::GetShortStatus() {
    CString status;
    if (m_RasDial.NeedRestart())
        status = L"PLEASE REBOOT";
    else if (m_bDialState)
        status = m_RasDial.GetRasConnectionState();
    else
        status = GetState();
    CString sim = GetSIMStatus();
    if (!sim.IsEmpty()) {
        sim.Replace(L"+CPIN: ", L"");
        status += L" (" + sim + L")";
    }
    return status;
}

// The names follow the enum's values 0 to 9; any value outside that range gives "UNDEFINED TASK!"
// instead of reading past the table.
CString TGPRS::TaskToStr(ETasks task) {
    static const LPCTSTR names[] = {L"Nothing",    L"DailyMaint", L"Reconnect", L"PwrOff", L"PwrOn",
                                    L"Reschedule", L"SMSNotify",  L"SelfTimed", L"Alarm",  L"AppStop"};
    if (task < taskNothing || task > taskAppStop) return L"UNDEFINED TASK!";
    return names[task];
}

CString TGPRS::GetLongStatus() { return FormatLongStatus(TaskToStr(GetTask()), L"     ") + GetSMSLongStatus(); }

// ---- notifications ----

void TGPRS::SMSNotify(const CString& text, bool hold) {
    if (Enabled.AsInteger() != 1 || SMSNotifyEnable.AsInteger() == 0 || CString(SMSNotifyList.AsCString()).IsEmpty())
        return;
    {
        TCriticalLock g(m_csDevice);
        if (m_strPendingNotification.IsEmpty()) {
            m_strPendingNotification = text;
        } else {
            // Queued again: it moves to the end.
            m_strPendingNotification.Replace((text + L"\r").c_str(), L"");
            m_strPendingNotification += L"\r" + text;
        }
        if (hold) SetSMSStopHold(true);
    }
    SetEvent(m_hSMSNotify.get());
}

// The device's own notification settings are checked before the library-wide flag is taken, so a
// device with notifications off leaves the notice to another; exchange lets at most one device
// take it.
void TGPRS::SendRestartNotice() {
    if (SMSNotifyEnable.AsInteger() == 0 || CString(SMSNotifyList.AsCString()).IsEmpty()) return;
    if (g_bRestartNoticePending.exchange(false)) SMSNotify(L"Restarted", false);
}

// ---- the relay and the link monitor ----

void TGPRS::StartBXPCL() {
    // A failed CreateRelay leaves no relay, so the next call tries again.
    if (IsRelayRunning()) return;
    CreateRelay();
}

void TGPRS::StopBXPCL() {
    if (IsRelayRunning()) DeleteRelay();
}

// The reconnect event is cleared before the new monitor starts, so a reconnect left set for the
// old link does not carry over.
void TGPRS::StartRASMON(const CString& entry, DWORD interval) {
    if (IsLinkMonitorRunning()) StopRASMON();
    ResetEvent(m_hReconnect.get());
    CreateLinkMonitor(entry, interval);
}

void TGPRS::StopRASMON() {
    if (IsLinkMonitorRunning()) DeleteLinkMonitor();
}

// ---- the worker thread ----

bool TGPRS::OnStart() {
    InitSettings();
    LoadMissedTxTimes();
    return true;
}

// The stop is tested only between full cycles of plan, wait and do. After the loop the SMS service
// is waited for without a limit, not SMSStopWaitMs, and the relay is deleted before the power goes
// off.
void TGPRS::OnRun() {
    SetAPN();
    SendRestartNotice();
    while (GetTask() != taskAppStop) {
        ComputeNextTask();
        WaitForNextTask();
        DoNextTask();
        CheckClearMissedTxTimes();
    }
    // A notification that never went out holds the service's stop no longer.
    SetSMSStopHold(false);
    SignalSMSStop();
    if (IsRelayRunning()) SignalRelayStop();
    WaitForSMSStop(INFINITE);
    StopBXPCL();
    if (m_bPowerOn) {
        Report.Debug(L"%s turning off GPRS power", GetFullName());
        // Each call gives back one use; one that changes nothing ends the loop.
        while (m_bPowerOn) {
            // With two uses held, the first call leaves one and the power on, and the second
            // leaves none and the power off.
            const int uses = m_nPowerUses;
            SwitchPower(false, false);
            if (m_bPowerOn && m_nPowerUses == uses) {
                Report.Warning(L"%s GPRS power stays on", GetFullName());
                break;
            }
        }
    }
    // Leaves the flags zeroed for the status pages once the thread has ended.
    InitSettings();
}

bool TGPRS::OnStop() { return true; }
