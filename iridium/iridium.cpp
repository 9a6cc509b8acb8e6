/*
 * Builds and tears down the Iridium device, registers its settings, wakes the scheduler on
 * schedule changes, and keeps its counters and command history. The worker thread's start runs one
 * session as a modem check. Its stop, and the destructor, end the ring-alert thread before closing
 * the port under the session lock.
 */
#include "iridium/iridium.h"

#include <new>

#include "base/services/report.h"
#include "iridium/iridiumtag.h"
#include "platform/kernel/sync.h"

namespace {

// Manual-reset events that start unset; a name makes the event one that other devices can open
// too.
platform::UniqueHandle NewEvent(LPCTSTR name = nullptr) {
    return platform::UniqueHandle(CreateEvent(nullptr, TRUE, FALSE, name));
}

}  // namespace

// The session section is set up first, because the destructor and every session take it.
TIridium::TIridium(int port) : TTelemetryDevice(port) {
    InitializeCriticalSection(&m_csSession);
    Create();
    m_hPropertyChange = NewEvent();
    m_hRingAlert = NewEvent();
    // Opened by name: the cellular device sets them after each of its transmissions.
    m_hTxSuccess = NewEvent(L"GPRS_TX_SUCCESS");
    m_hTxFailure = NewEvent(L"GPRS_TX_FAILURE");
    m_eTask = taskNothing;
    m_tLastDailyMaint = TTime::GetCurrentTime();
    m_bRecordingActive = false;
}

TIridium::~TIridium() {
    // The manager deletes a device once its thread has ended; one that still runs ends first.
    if (IsThreadRunning()) {
        TComsDevice::SignalStop();
        WaitForStop(INFINITE);
    }
    // The ring-alert thread uses the device: it ends before the device goes.
    if (m_hRingAlertThread) EnableRingAlerts(false);
    {
        // The port closes under the lock, so any session another thread still holds finishes
        // before the line goes.
        TSessionLock g(*this);
        m_SerialPort.CloseComm();
    }
    Destroy();
    // The section goes last, since every step above may take it.
    DeleteCriticalSection(&m_csSession);
}

// Each setting gets its default before it is registered, and the table's order is the order the
// settings are added. The selection list is nullptr when a setting has none.
void TIridium::AddCustomProperties() {
    struct Setting {
        TProperty& property;
        LPCTSTR name;
        TProperty::EMetaType meta;
        TSelectionInfo* list;
    };
    MsgInterval = L"00:00:00";
    PwrOnInterval = L"00:00:00";
    PwrOnTime = L"00:00:00";
    PwrOnDuration = L"01:00:00";
    DataPassword = L"";
    SetupPassword = L"";
    SyncTime = false;
    LocalTimeOffset = 0;
    IncludeHeader = true;
    IncludeStationName = false;
    TxOnGPRSFailOnly = false;
    MaxDailyBytes = 10000;
    const Setting settings[] = {
        {MsgInterval, L"MsgInterval", TProperty::metaTimeSpan, &g_siTimes},
        {PwrOnInterval, L"PwrOnInterval", TProperty::metaTimeSpan, &g_siTimes},
        {PwrOnTime, L"PwrOnTime", TProperty::metaTimeSpan, &g_siTimes},
        {PwrOnDuration, L"PwrOnDuration", TProperty::metaTimeSpan, &g_siTimes},
        {DataPassword, L"DataPassword", TProperty::metaDefault, nullptr},
        {SetupPassword, L"SetupPassword", TProperty::metaDefault, nullptr},
        {SyncTime, L"SyncTime", TProperty::metaYesNo, nullptr},
        {LocalTimeOffset, L"LocalTimeOffset", TProperty::metaDefault, nullptr},
        {IncludeHeader, L"IncludeHeader", TProperty::metaYesNo, nullptr},
        {IncludeStationName, L"IncludeStationName", TProperty::metaYesNo, nullptr},
        {TxOnGPRSFailOnly, L"TxOnGPRSFailOnly", TProperty::metaYesNo, nullptr},
        {MaxDailyBytes, L"MaxDailyBytes", TProperty::metaDefault, nullptr},
    };
    for (const Setting& s : settings) AddProperty(s.name, s.property, s.meta, s.list);
}

TOutputTag* TIridium::CreateTag(TOutput& output) { return new (std::nothrow) TIridiumTag(output, *this, 1); }

void TIridium::SignalPropertyChange() { SetEvent(m_hPropertyChange.get()); }

// Only the nine schedule settings set the property-change event that wakes the scheduler; every
// change still goes on to the base class.
EDisplayEvents TIridium::OnPostChangeProperty(TProperty& p) {
    // A new offset is applied at the next successful session.
    if (&p == &LocalTimeOffset) m_tLastTimeSync = TTime();
    TProperty* const schedule[] = {&Enabled,       &TxTime,        &TxInterval, &MsgInterval,    &PwrOnInterval,
                                   &PwrOnTime,     &PwrOnDuration, &SyncTime,   &LocalTimeOffset};
    for (TProperty* s : schedule)
        if (s == &p) SignalPropertyChange();
    return TTelemetryDevice::OnPostChangeProperty(p);
}

// exchange(0) reads and clears each counter in one step, so a count added meanwhile goes into
// either this report or the next, never lost.
void TIridium::ClearCounts() {
    int n[cntCount];
    for (int i = 0; i < cntCount; ++i) n[i] = m_nCounters[i].exchange(0);
    Report.Status(L"%s Totals: ST=%d, Skipped=%d, AL=%d, MT=%d, RA=%d, MC=%d, Tx=%d, Rx=%d, Err=%d", GetFullName(),
                  n[cntST], n[cntSkipped], n[cntAL], n[cntMT], n[cntRA], n[cntMC], n[cntTx], n[cntRx], n[cntErr]);
}

// The newest entry goes in front; with MAX_CMD_HISTORY at 5, a sixth entry drops the oldest, at
// index 5.
void TIridium::AddCmdHistory(const CString& entry) {
    std::lock_guard<std::mutex> g(m_csHistory);
    m_CmdHistory.insert(m_CmdHistory.begin(), entry);
    if (m_CmdHistory.size() > static_cast<size_t>(MAX_CMD_HISTORY)) m_CmdHistory.resize(MAX_CMD_HISTORY);
}

// A copy is taken under the lock, so callers never touch the shared vector.
std::vector<CString> TIridium::GetCmdHistory() {
    std::lock_guard<std::mutex> g(m_csHistory);
    return m_CmdHistory;
}

// ---- the worker thread ----

bool TIridium::OnStart() {
    // The check session's failure is only recorded; start still returns true. A disabled device
    // skips the check and leaves the flag false.
    m_bStartFailed = false;
    if (Enabled.AsInteger() != 0) {
        LoadMissedTxTimes();
        TSession check(*this);
        m_bStartFailed = !check.Started();
    }
    return true;
}

bool TIridium::OnStop() {
    // The ring-alert thread holds a session without the lock, so it ends before the locked close.
    if (m_hRingAlertThread) EnableRingAlerts(false);
    TSessionLock g(*this);
    m_SerialPort.CloseComm();
    return true;
}
