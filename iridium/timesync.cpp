// The Iridium system time: the modem's count of 90 ms ticks since an epoch, the epochs kept in
// the registry for every Iridium device of the station, and the station clock set from it.
#include <cstring>
#include <cwchar>
#include <memory>

#include "base/services/report.h"
#include "iridium/iridium.h"
#include "platform/files/registry.h"
#include "platform/kernel/clock.h"
#include "platform/text/errors.h"

namespace {

// The key under HKEY_LOCAL_MACHINE that holds the three values Epoch, EpochCount and NextEpoch;
// GetEpochVars reads them and SetEpochVars writes them.
constexpr LPCTSTR kEpochKey = L"System\\Brenik\\Iridium";
// A reply that contains this text carries no time count, so both the valid-time check and the sync
// treat it like an empty reply.
constexpr LPCTSTR kNoService = L"no network service";

// The deleter that lets KeyHolder close an opened key on every return path, including each early
// failure return in the epoch readers and writers.
struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyHolder = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Reads a time stored as exactly 8 bytes of REG_BINARY holding the millisecond count in the
// machine's byte order. A missing value, another type or another size gives false and leaves time
// unchanged.
bool ReadTime(HKEY key, LPCTSTR name, TTime& time) {
    BYTE data[8] = {};
    DWORD size = sizeof data;
    DWORD type = REG_NONE;
    if (RegQueryValueEx(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS || type != REG_BINARY ||
        size != sizeof data)
        return false;
    int64_t ms = 0;
    std::memcpy(&ms, data, sizeof ms);
    time = TTime(ms);
    return true;
}

// Writes the tick count as the 8 raw bytes that ReadTime expects, so a value written here reads
// back as the same time.
bool WriteTime(HKEY key, LPCTSTR name, const TTime& time) {
    BYTE data[8];
    const int64_t ms = time.GetTicks();
    std::memcpy(data, &ms, sizeof data);
    return RegSetValueEx(key, name, 0, REG_BINARY, data, sizeof data) == ERROR_SUCCESS;
}

}  // namespace

// Sends AT-MSSTM (60 s timeout each) until a reply is neither empty nor marked as having no
// service. After each failed try it allows a stop request up to 1 s, then checks the deadline with
// unsigned tick subtraction, which also holds when GetTickCount wraps. The deadline is checked
// only after a command returns, so the total can pass ms by up to one command timeout.
bool TIridium::CheckForValidTime(DWORD ms) {
    const DWORD t0 = GetTickCount();
    for (;;) {
        const CString reply = Command(L"AT-MSSTM", 60000);
        if (!reply.IsEmpty() && reply.Find(kNoService) < 0) return true;
        if (StopWithin(1000) || GetTickCount() - t0 >= ms) return false;
    }
}

// All three values must read back for true. A failure part way leaves the earlier outputs filled,
// so the caller takes its defaults for every value, not only the failed one.
bool TIridium::GetEpochVars(TTime& epoch, DWORD& count, TTime& nextEpoch) {
    const CString name = GetFullName();
    HKEY raw = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kEpochKey, 0, KEY_READ, &raw) != ERROR_SUCCESS) {
        Report.Debug(L"%s epochs registry entry not found", name);
        return false;
    }
    KeyHolder key(raw);
    if (!ReadTime(key.get(), L"Epoch", epoch)) {
        Report.Debug(L"%s failed reading epoch from registry", name);
        return false;
    }
    Report.Debug(L"%s read from registry, epoch = %s", name, epoch.FormatDateTime());
    // EpochCount must be a REG_DWORD; size starts at 4 so a larger value fails the query.
    DWORD value = 0, size = sizeof value, type = REG_NONE;
    if (RegQueryValueEx(key.get(), L"EpochCount", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD) {
        Report.Debug(L"%s failed reading epoch count from registry", name);
        return false;
    }
    count = value;
    Report.Debug(L"%s read from registry, epoch count = %08X", name, static_cast<unsigned>(count));
    if (!ReadTime(key.get(), L"NextEpoch", nextEpoch)) {
        Report.Debug(L"%s failed reading next epoch from registry", name);
        return false;
    }
    Report.Debug(L"%s read from registry, next epoch = %s", name, nextEpoch.FormatDateTime());
    return true;
}

// Creates the key when it is absent. Each of the three values is still written after an earlier
// one fails, and the result is false if any write failed.
bool TIridium::SetEpochVars(const TTime& epoch, DWORD count, const TTime& nextEpoch) {
    const CString name = GetFullName();
    Report.Debug(L"%s save to registry, epoch = %s, count = 0x%08X, next epoch = %s", name, epoch.FormatDateTime(),
                 static_cast<unsigned>(count), nextEpoch.FormatDateTime());
    HKEY raw = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kEpochKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                       nullptr, &raw, nullptr) != ERROR_SUCCESS) {
        Report.Warning(L"%s failed saving Iridium epoch vars to registry", name);
        return false;
    }
    KeyHolder key(raw);
    bool ok = true;
    if (!WriteTime(key.get(), L"Epoch", epoch)) {
        Report.Warning(L"%s failed saving Iridium epoch to registry", name);
        ok = false;
    }
    DWORD value = count;
    if (RegSetValueEx(key.get(), L"EpochCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                      sizeof value) != ERROR_SUCCESS) {
        Report.Warning(L"%s failed saving Iridium epoch count to registry", name);
        ok = false;
    }
    if (!WriteTime(key.get(), L"NextEpoch", nextEpoch)) {
        Report.Warning(L"%s failed saving Iridium next epoch to registry", name);
        ok = false;
    }
    // The key is closed first, then the whole HKEY_LOCAL_MACHINE hive is flushed so the values
    // reach persistent storage.
    key.reset();
    RegFlushKey(HKEY_LOCAL_MACHINE);
    return ok;
}

// Removes "-MSSTM:" and "OK", trims, and accepts 1 to 8 characters read as hexadecimal, the most a
// DWORD holds. For example, "-MSSTM: 0001a2b3 OK" gives count 0x1A2B3.
bool TIridium::ParseMSSTM(const CString& reply, DWORD& count) {
    if (reply.IsEmpty() || reply.Find(kNoService) >= 0) return false;
    CString rest = reply;
    rest.Replace(L"-MSSTM:", L"");
    rest.Replace(L"OK", L"");
    rest.Trim();
    if (rest.GetLength() < 1 || rest.GetLength() > 8) return false;
    wchar_t* end = nullptr;
    count = static_cast<DWORD>(std::wcstoul(rest.c_str(), &end, 16));
    return true;
}

bool TIridium::SyncTimeNow() {
    const CString name = GetFullName();
    const CString reply = Command(L"AT-MSSTM", 5000);
    if (reply.IsEmpty() || reply.Find(kNoService) >= 0) {
        Report.Debug(L"%s sync time failed, response = %s", name, Printable(reply));
        return false;
    }
    DWORD count = 0;
    if (!ParseMSSTM(reply, count)) {
        CString rest = reply;
        rest.Replace(L"-MSSTM:", L"");
        rest.Replace(L"OK", L"");
        Report.Debug(L"%s msstm counter unexpected format (%s)", name, Printable(rest.Trim()));
        return false;
    }
    TTime epoch, nextEpoch;
    DWORD lastCount = 0;
    if (!GetEpochVars(epoch, lastCount, nextEpoch)) {
        epoch = DefaultEpoch();
        lastCount = kDefaultEpochCount;
        nextEpoch = DefaultNextEpoch();
    }
    // The tick count restarts when the network moves to a new epoch, so a count below the last
    // stored one means NextEpoch is now current. NextEpoch itself is kept as it was.
    if (count < lastCount) {
        Report.Status(L"%s epoch change, %s to %s", name, epoch.FormatDateTime(), nextEpoch.FormatDateTime());
        epoch = nextEpoch;
    }
    // The count is stored before the year test, so the next sync compares against this count even
    // when this sync fails.
    SetEpochVars(epoch, count, nextEpoch);
    // Each tick is 90 ms, and the fraction of a second is cut off. For example, 1000 ticks give 90
    // s and 1001 ticks give 90.09, so 90 s.
    const auto seconds = static_cast<int64_t>(static_cast<double>(count) * 0.09);
    // LocalTimeOffset is multiplied by 60000 to turn minutes into milliseconds. It moves the
    // network time to the station's local time before SetLocalTime.
    const TTime time = epoch + seconds * 1000 + int64_t{LocalTimeOffset.AsInteger()} * 60000;
    // A year before 2025 means the epoch or the count cannot be right, so the clock is left as it
    // is.
    if (time.GetYear() < 2025) {
        Report.Debug(L"%s computed time failed year test (%s)", name, time.FormatDateTime());
        return false;
    }
    SYSTEMTIME st{};
    if (!time.GetAsSystemTime(st)) return false;
    // The clock is set only when it is more than 1 s off in either direction. A smaller error
    // counts as a successful sync without touching the clock.
    const int64_t difference = time.GetTicks() - TTime::GetCurrentTime().GetTicks();
    if (difference > 1000 || difference < -1000) {
        Report.Status(L"%s Setting system time to %02d/%02d/%04d %02d:%02d:%02d", name, int{st.wMonth}, int{st.wDay},
                      int{st.wYear}, int{st.wHour}, int{st.wMinute}, int{st.wSecond});
        // The time is the station's own; setting it wakes every clock-change watcher.
        if (!SetLocalTime(&st)) Report.Warning(L"%s the station clock could not be set", name);
    }
    // Set after any successful sync, even when the clock was close enough. Session compares
    // against this time for its daily resync.
    m_tLastTimeSync = TTime::GetCurrentTime();
    return true;
}
