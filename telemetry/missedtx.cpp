// The missed-transmission store of the telemetry devices, the library's C functions for Basic,
// and the observer that forgets every missed transmission when recording stops.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/services/module.h"
#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "bxpsupport/bxp.h"
#include "engine/core/engine.h"
#include "platform/files/module.h"
#include "platform/files/registry.h"
#include "platform/text/errors.h"
#include "telemetry/telemetryapi.h"
#include "telemetry/telemetrydevice.h"

namespace {

// Each device's subkey is this path followed by its GetName. ClearMissedTxTimes deletes the whole
// node.
const wchar_t kRetransmitKey[] = L"System\\Brenik\\Retransmit\\";
// 7 × 24 × 3600 × 1000 ms.
constexpr int64_t kSevenDaysMs = 604800000;
// Destinations are a device's few servers or numbers; an index from a damaged value name beyond
// this is not grown into.
constexpr unsigned long kMaxMissedIndex = 1023;

// The telemetry-alarm switch: changed under TelemetryDeviceLock, read without it by the device
// threads.
std::atomic<bool> g_bTelemetryAlarmEnabled{true};

// Closes the held key when it goes out of scope. operator& hands out the handle's address so that
// RegOpenKeyEx or RegCreateKeyEx can write the opened key into it.
class TKeyOwner {
public:
    TKeyOwner() = default;
    ~TKeyOwner() {
        if (m_key) RegCloseKey(m_key);
    }
    TKeyOwner(const TKeyOwner&) = delete;
    TKeyOwner& operator=(const TKeyOwner&) = delete;
    HKEY* operator&() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// The devices of the list, each held until the walk has passed it.
std::vector<TTelemetryDevice*> Snapshot() {
    // Under the write lock, each device is copied and held, so it outlives the lock until
    // ReleaseWalk is called on it.
    TelemetryDeviceLock.LockWrite(INFINITE);
    std::vector<TTelemetryDevice*> devices = TelemetryDeviceList;
    for (TTelemetryDevice* d : devices) d->HoldForWalk();
    TelemetryDeviceLock.UnlockWrite();
    return devices;
}

}  // namespace

// ---- the store of one device ----

CString TTelemetryDevice::GetRetransmitKey() { return CString(kRetransmitKey) + GetName(); }

// Each value name is read as text, then a dash, then a decimal index: "TimeOfFirstMissedTx-12"
// gives 12. A dash with no digits after it gives 0. Only REG_BINARY values are used, and their
// first 8 bytes are the time in ticks. Any gaps in the vector are filled with TTime(0), which
// every reader treats as "no missed time".
void TTelemetryDevice::LoadMissedTxTimes() {
    const CString name = GetFullName();
    Report.Debug(L"%s: LoadMissedTxTimes()", name);
    TKeyOwner key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, GetRetransmitKey(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256] = {};
        DWORD nameLength = 256;
        if (RegEnumValue(key.get(), i, valueName, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        const wchar_t* dash = std::wcschr(valueName, L'-');
        if (!dash) {
            Report.Debug(L"%s: Malformed value name, missed tx time: %s", name, valueName);
            continue;
        }
        unsigned long index = 0;
        bool fits = true;
        // The check stops the loop as soon as the index passes kMaxMissedIndex, before the
        // multiplication could overflow.
        for (const wchar_t* p = dash + 1; *p >= L'0' && *p <= L'9'; ++p) {
            index = index * 10 + static_cast<unsigned long>(*p - L'0');
            if (index > kMaxMissedIndex) fits = false;
            if (!fits) break;
        }
        if (!fits) {
            Report.Debug(L"%s: Malformed value name, missed tx time: %s", name, valueName);
            continue;
        }
        // The buffer holds 16 bytes. A shorter value leaves the rest zero, and a longer one makes
        // RegQueryValueEx fail, so that value is skipped.
        BYTE data[16] = {};
        DWORD size = sizeof data;
        DWORD type = REG_NONE;
        if (RegQueryValueEx(key.get(), valueName, nullptr, &type, data, &size) != ERROR_SUCCESS || type != REG_BINARY)
            continue;
        int64_t ms = 0;
        std::memcpy(&ms, data, sizeof ms);
        {
            std::lock_guard<std::mutex> g(m_csMissed);
            if (m_MissedTxTimes.size() <= index) m_MissedTxTimes.resize(index + 1, TTime(0));
            m_MissedTxTimes[index] = TTime(ms);
            // Every change to the store increases this count, so a reader can tell that the vector
            // has changed since it last looked.
            m_nMissedChanges.fetch_add(1, std::memory_order_acq_rel);
        }
        Report.Debug(L"%s: Loaded missed tx time, idx=%d, t=%s", name, static_cast<int>(index),
                     TTime(ms).FormatDateTime());
    }
}

// Nothing is stored while TxRetransmit is 0. The memory copy is updated first, so a registry
// failure after that only gives a warning and the time stays in memory. The value name's format is
// the one LoadMissedTxTimes parses back.
void TTelemetryDevice::SetMissedTxTime(const TTime& time, int index) {
    if (TxRetransmit.AsInteger() == 0) return;
    const CString name = GetFullName();
    if (index < 0 || static_cast<unsigned long>(index) > kMaxMissedIndex) {
        Report.Warning(L"%s: Failed saving missed tx time, idx=%d", name, index);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_csMissed);
        if (m_MissedTxTimes.size() <= static_cast<size_t>(index))
            m_MissedTxTimes.resize(static_cast<size_t>(index) + 1, TTime(0));
        m_MissedTxTimes[static_cast<size_t>(index)] = time;
        m_nMissedChanges.fetch_add(1, std::memory_order_acq_rel);
    }
    TKeyOwner key;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, GetRetransmitKey(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        Report.Warning(L"%s: Failed creating subkey to save missed tx time storage", name);
        return;
    }
    CString valueName;
    valueName.Format(L"TimeOfFirstMissedTx-%d", index);
    BYTE data[8];
    const int64_t ms = time.GetTicks();
    std::memcpy(data, &ms, sizeof data);
    const LONG r = RegSetValueEx(key.get(), valueName, 0, REG_BINARY, data, sizeof data);
    // The flush runs whether or not the write succeeded.
    RegFlushKey(HKEY_LOCAL_MACHINE);
    if (r != ERROR_SUCCESS)
        Report.Warning(L"%s: Failed saving missed tx time, idx=%d", name, index);
    else
        Report.Debug(L"%s: Saved missed tx time, idx=%d, t=%s", name, index, time.FormatDateTime());
}

// Moved forward by whole TxIntervals until it is no more than seven days old. Without an
// interval that moves it, the time stays as it is.
TTime TTelemetryDevice::WithinSevenDays(const TTime& t) {
    return WithinSevenDays(t, TTime::GetCurrentTime(), StrToTimeSpan(CString(TxInterval.AsCString())).GetTicks());
}

// A time of 0 means "none" and is returned as 0. Example: now = 864,000,000, so the limit is
// 259,200,000; t = 100,000,000 and interval = 3,600,000 give steps = ceil(159,200,000 / 3,600,000)
// = 45, and moved = 262,000,000. The 128-bit arithmetic keeps the subtraction and the product from
// overflowing, and a result beyond INT64_MAX leaves t unchanged.
TTime TTelemetryDevice::WithinSevenDays(const TTime& t, const TTime& now, int64_t interval) {
    if (t.GetTicks() == 0 || interval <= 0) return t;
    const __int128 limit = static_cast<__int128>(now.GetTicks()) - kSevenDaysMs;
    const __int128 value = t.GetTicks();
    if (value >= limit) return t;
    const __int128 steps = (limit - value + interval - 1) / interval;
    const __int128 moved = value + steps * interval;
    if (moved > INT64_MAX) return t;
    return TTime(static_cast<int64_t>(moved));
}

// An index outside the vector gives 0. The time is copied under the mutex, and the seven-day
// adjustment runs after the mutex is released.
TTime TTelemetryDevice::GetMissedTxTime(int index) {
    TTime t;
    {
        std::lock_guard<std::mutex> g(m_csMissed);
        if (index < 0 || static_cast<size_t>(index) >= m_MissedTxTimes.size()) return TTime(0);
        t = m_MissedTxTimes[static_cast<size_t>(index)];
    }
    return WithinSevenDays(t);
}

TTime TTelemetryDevice::GetOldestMissedTxTime() { return WithinSevenDays(OldestStoredMissedTxTime()); }

// Zero entries are skipped; the result is 0 when every entry is 0 or the store is empty.
TTime TTelemetryDevice::OldestStoredMissedTxTime() {
    TTime oldest(0);
    std::lock_guard<std::mutex> g(m_csMissed);
    for (const TTime& t : m_MissedTxTimes)
        if (t.GetTicks() != 0 && (oldest.GetTicks() == 0 || t < oldest)) oldest = t;
    return oldest;
}

// Returns a copy of the stored times, without the seven-day adjustment.
std::vector<TTime> TTelemetryDevice::GetMissedTxTimes() {
    std::lock_guard<std::mutex> g(m_csMissed);
    return m_MissedTxTimes;
}

void TTelemetryDevice::ClearMissedTxTimes() {
    Report.Debug(L"%s: ClearMissedTxTimes()", GetFullName());
    {
        std::lock_guard<std::mutex> g(m_csMissed);
        m_MissedTxTimes.clear();
        m_nMissedChanges.fetch_add(1, std::memory_order_acq_rel);
    }
    Registry::DeleteNode(HKEY_LOCAL_MACHINE, GetRetransmitKey());
}

// The mutex is released before ClearMissedTxTimes, which takes it again, because std::mutex cannot
// be locked twice by the same thread. Stored times are cleared only while the engine runs and the
// device is disabled or retransmission is off.
void TTelemetryDevice::CheckClearMissedTxTimes() {
    {
        std::lock_guard<std::mutex> g(m_csMissed);
        if (m_MissedTxTimes.empty()) return;
    }
    if (!Engine.IsRunning()) return;
    if (Enabled.AsInteger() == 0 || TxRetransmit.AsInteger() == 0) ClearMissedTxTimes();
}

// ---- the C functions ----

namespace {

// Calls op on the matching devices under the list's write lock: every device for port 0, the
// first whose Port equals the number otherwise. True when one matched.
template <class Op>
bool ForMatching(int port, Op op) {
    bool matched = false;
    TelemetryDeviceLock.LockWrite(INFINITE);
    for (TTelemetryDevice* d : TelemetryDeviceList) {
        if (port != 0 && d->Port.AsInteger() != port) continue;
        matched = true;
        // op runs while the write lock is held, so it must not take TelemetryDeviceLock itself.
        op(*d);
        if (port != 0) break;
    }
    TelemetryDeviceLock.UnlockWrite();
    return matched;
}

}  // namespace

bool SignalTelemetryAlarm(int port, bool entering) {
    return ForMatching(port, [entering](TTelemetryDevice& d) { d.SignalAlarm(entering); });
}

bool ResetTelemetryAlarm(int port) {
    return ForMatching(port, [](TTelemetryDevice& d) { d.ResetAlarm(); });
}

// Unlike ForMatching, port 0 here matches only a device whose Port is 0.
bool IsTelemetrySupported(int port) {
    bool found = false;
    TelemetryDeviceLock.LockWrite(INFINITE);
    for (TTelemetryDevice* d : TelemetryDeviceList)
        if (d->Port.AsInteger() == port) found = true;
    TelemetryDeviceLock.UnlockWrite();
    return found;
}

// Port 0 checks every device; the result is true when any checked device is in alarm.
bool IsTelemetryInAlarm(int port) {
    bool inAlarm = false;
    TelemetryDeviceLock.LockWrite(INFINITE);
    for (TTelemetryDevice* d : TelemetryDeviceList)
        if ((port == 0 || d->Port.AsInteger() == port) && d->InAlarm()) inAlarm = true;
    TelemetryDeviceLock.UnlockWrite();
    return inAlarm;
}

// The devices are told only when the switch actually changes, so repeated calls do nothing.
// Because the flag is set under the list's lock, no device can be added between the flag change
// and the walk.
void EnableTelemetryAlarm() {
    TelemetryDeviceLock.LockWrite(INFINITE);
    if (!g_bTelemetryAlarmEnabled) {
        g_bTelemetryAlarmEnabled = true;
        for (TTelemetryDevice* d : TelemetryDeviceList) d->EnableAlarm();
    }
    TelemetryDeviceLock.UnlockWrite();
}

void DisableTelemetryAlarm() {
    TelemetryDeviceLock.LockWrite(INFINITE);
    if (g_bTelemetryAlarmEnabled) {
        g_bTelemetryAlarmEnabled = false;
        for (TTelemetryDevice* d : TelemetryDeviceList) d->DisableAlarm();
    }
    TelemetryDeviceLock.UnlockWrite();
}

bool IsTelemetryAlarmEnabled() { return g_bTelemetryAlarmEnabled.load(); }

bool ClearMissedTxTimes() {
    // The waits (up to a minute a device) run outside the list's lock, which the device threads
    // need; each device of the snapshot stays until the walk has passed it. The line comes once
    // the devices to walk are known.
    const auto devices = Snapshot();
    Report.Debug(L"ClearMissedTxTimes()");
    for (TTelemetryDevice* d : devices) {
        d->WaitForRecStop(30000);
        d->ClearMissedTxTimes();
        d->ReleaseWalk();
    }
    // Deleting the parent node afterwards also removes subkeys left by devices that are no longer
    // in the list. Its result is the function's answer.
    return Registry::DeleteNode(HKEY_LOCAL_MACHINE, kRetransmitKey);
}

LPCTSTR GetTelemetryPath() { return GetModulePath(GetModuleHandle(L"Telemetry")); }
LPCTSTR GetTelemetryVersion() { return GetModuleVersion(GetModuleHandle(L"Telemetry")); }

// ---- recording stopped ----

namespace {

class TEngineStopHook : public TAlarmMgr {
public:
    // The leading :: selects the free function, which walks every device, rather than a member of
    // the same name.
    void OnEngineStop() override {
        Report.Debug(L"TEngineStopHook::OnEngineStop()");
        ::ClearMissedTxTimes();
    }
};

TEngineStopHook g_EngineStopHook;

}  // namespace
