/*
 * Powers the board's Ethernet on behalf of named users and keeps the station's start-up mode, and
 * reads and writes the adapter's TCP/IP registry values. A user gets a slot from CreateHandle, and
 * each slot has one bit in m_requests. Power goes on at the first request and, once the last
 * request is withdrawn, falls back to what the start-up mode asks for. The two mode flags mirror
 * the marker files and are checked against the disk again each time the last request ends. Every
 * member that touches this state holds m_cs.
 */
#include "base/net/lanmgr.h"

#include <vector>

#include "base/services/norvoapi.h"
#include "base/services/report.h"
#include "platform/text/errors.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/root.h"
#include "platform/files/registry.h"

// init_priority makes this instance be constructed before objects in the module with a higher
// priority number; its constructor reads the marker files.
TLanMgr LanMgr __attribute__((init_priority(1200)));

namespace {

// The device SetDevicePower switches for Ethernet.
constexpr DWORD kEthernetDevice = 4;
const wchar_t kOnFile[] = L"\\Flash Disk\\ethernet.on";
const wchar_t kAutoFile[] = L"\\Flash Disk\\ethernet.auto";
const wchar_t kTcpIpKey[] = L"Comm\\CS8900A1\\Parms\\TcpIp";
// A value is read as at most 512 bytes of UTF-16: 256 characters.
constexpr DWORD kMaxValueChars = 256;

// Any existing entry counts, a directory as well as a file.
bool Exists(const wchar_t* path) { return GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

// A start-up mode's marker file and what is logged about it.
struct Marker {
    const wchar_t* path;
    const wchar_t* creating;
    const wchar_t* failed;
    const wchar_t* deleting;
};
const Marker kOnMarker{kOnFile, L"LanMgr: creating ethernet.on file.", L"LanMgr: Failed creating ethernet.on file",
                       L"LanMgr: deleting ethernet.on file."};
const Marker kAutoMarker{kAutoFile, L"LanMgr: creating ethernet.auto file.",
                         L"LanMgr: Failed creating ethernet.auto file", L"LanMgr: deleting ethernet.auto file."};

// Nothing is logged when there is no file; a failed delete is not reported.
void DeleteMarker(const Marker& m) {
    if (!Exists(m.path)) return;
    Report.Debug(m.deleting);
    DeleteFile(m.path);
}

// At most one marker stays: the chosen mode's is created, the other one deleted.
void KeepMarker(const Marker& keep, const Marker& drop) {
    // An empty file is enough: only its existence is read. Abort closes it whether or not Open
    // succeeded.
    if (!Exists(keep.path)) {
        Report.Debug(keep.creating);
        CFile f;
        if (!f.Open(keep.path, CFile::modeCreate | CFile::modeWrite)) Report.Warning(keep.failed);
        f.Abort();
    }
    DeleteMarker(drop);
}

// A multi-string of the non-empty texts (one zero character when there are none); false when
// it does not fit the value's limit.
bool MultiString(std::initializer_list<const CString*> texts, std::vector<wchar_t>& out) {
    out.clear();
    for (const CString* t : texts) {
        if (t->IsEmpty()) continue;
        out.insert(out.end(), t->c_str(), t->c_str() + t->GetLength());
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out.size() <= static_cast<size_t>(TLanMgr::MAX_SETTING_CHARS);
}

// The size is in bytes: two per character, the final zero included.
bool SetMulti(HKEY key, const wchar_t* name, const std::vector<wchar_t>& value) {
    return RegSetValueEx(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                         static_cast<DWORD>(value.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
}

}  // namespace

TLanMgr::TLanMgr() {
    // A station not made yet holds no marker file, and loading the library does not make it.
    if (!StationRootInPlace()) return;
    // When both files exist, always-on wins and when-connected stays false.
    m_bAlwaysOn = Exists(kOnFile);
    m_bWhenConnected = !m_bAlwaysOn && Exists(kAutoFile);
}

TLanMgr::~TLanMgr() = default;

int TLanMgr::Slot(HANDLE handle) {
    const intptr_t v = reinterpret_cast<intptr_t>(handle);
    // Only 0 to 31 map to a slot. INVALID_HANDLE_VALUE and any other value give -1, which
    // Registered rejects.
    return v >= 0 && v < MAX_HANDLES ? static_cast<int>(v) : -1;
}

bool TLanMgr::SwitchPower(DWORD state) { return NORVOAPI::SetDevicePower(kEthernetDevice, state) != FALSE; }

HANDLE TLanMgr::CreateHandle(LPCTSTR name) {
    if (!name || !*name) return INVALID_HANDLE_VALUE;
    TCriticalLock lock(m_cs);
    // The count spares the scan when all slots are taken. A free slot is one with an empty name,
    // which is why an empty name is refused.
    if (m_nHandles < MAX_HANDLES) {
        for (int i = 0; i < MAX_HANDLES; ++i) {
            if (!m_names[i].IsEmpty()) continue;
            m_names[i] = name;
            // A reused slot must not inherit the previous owner's request.
            m_requests &= ~(DWORD(1) << i);
            ++m_nHandles;
            return reinterpret_cast<HANDLE>(intptr_t(i));
        }
    }
    Report.Warning(L"LanMgr: out of handles. Request by \"%s\" failed.", name);
    return INVALID_HANDLE_VALUE;
}

void TLanMgr::CloseHandle(HANDLE handle) {
    TCriticalLock lock(m_cs);
    const int slot = Slot(handle);
    if (!Registered(slot)) return;
    // The request is withdrawn before the name goes, so the power can fall back to the start-up
    // mode.
    TurnLanOff(handle);
    m_names[slot].Empty();
    --m_nHandles;
}

bool TLanMgr::TurnLanOn(HANDLE handle) {
    TCriticalLock lock(m_cs);
    const int slot = Slot(handle);
    if (!Registered(slot)) return false;
    // Only the change from no requests to one switches the power. A second request, or a repeated
    // request from the same handle, returns true at once.
    const bool first = m_requests == 0;
    m_requests |= DWORD(1) << slot;
    if (!first) return true;
    Report.Debug(L"LanMgr: turning on LAN.");
    return SwitchPower(LAN_ON);
}

bool TLanMgr::TurnLanOff(HANDLE handle) {
    TCriticalLock lock(m_cs);
    const int slot = Slot(handle);
    if (!Registered(slot)) return false;
    // The LAN is switched only when no bit is left. For example, with handles 0 and 3 asking,
    // closing 0 leaves bit 3 set and the power as it is.
    m_requests &= ~(DWORD(1) << slot);
    if (m_requests != 0) return true;
    // Another process may have chosen a start-up mode meanwhile.
    if (!m_bAlwaysOn && Exists(kOnFile)) TurnLanOnAtBoot();
    if (!m_bWhenConnected && Exists(kAutoFile)) TurnLanOnWhenConnect();
    // Always-on keeps the power on. Otherwise it goes to the when-connected state if that mode is
    // chosen, else off.
    if (m_bAlwaysOn) return true;
    Report.Debug(L"LanMgr: turning off LAN.");
    return SwitchPower(m_bWhenConnected ? LAN_WHEN_CONNECTED : LAN_OFF);
}

bool TLanMgr::ChangeName(HANDLE handle, LPCTSTR name) {
    TCriticalLock lock(m_cs);
    const int slot = Slot(handle);
    if (!Registered(slot) || !name || !*name) return false;
    m_names[slot] = name;
    return true;
}

CString TLanMgr::GetUserName(HANDLE handle) {
    TCriticalLock lock(m_cs);
    const int slot = Slot(handle);
    // Returns the slot's name even when the slot is unregistered, which is then empty.
    return slot < 0 ? CString() : m_names[slot];
}

void TLanMgr::GetUserNames(TStringArray& names) {
    TCriticalLock lock(m_cs);
    // "User" stands for the start-up mode, not for a handle.
    if (m_bAlwaysOn || m_bWhenConnected) names.push_back(CString(L"User"));
    for (int i = 0; i < MAX_HANDLES; ++i)
        if (!m_names[i].IsEmpty() && (m_requests & (DWORD(1) << i))) names.push_back(m_names[i]);
}

CString TLanMgr::GetUserList() {
    TStringArray names;
    GetUserNames(names);
    CString list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) list += L", ";
        list += names[i];
    }
    return list;
}

void TLanMgr::TurnLanOnAtBoot() {
    TCriticalLock lock(m_cs);
    // The power is switched whatever handles are asking. Then the flags and the marker files are
    // set to match.
    SwitchPower(LAN_ON);
    m_bAlwaysOn = true;
    m_bWhenConnected = false;
    KeepMarker(kOnMarker, kAutoMarker);
}

void TLanMgr::TurnLanOnWhenConnect() {
    TCriticalLock lock(m_cs);
    SwitchPower(LAN_WHEN_CONNECTED);
    m_bWhenConnected = true;
    m_bAlwaysOn = false;
    KeepMarker(kAutoMarker, kOnMarker);
}

void TLanMgr::TurnLanOffAtBoot() {
    TCriticalLock lock(m_cs);
    m_bAlwaysOn = false;
    m_bWhenConnected = false;
    DeleteMarker(kOnMarker);
    DeleteMarker(kAutoMarker);
    // Turning the mode off powers down only when no handle still asks for Ethernet.
    if (m_requests == 0) SwitchPower(LAN_OFF);
}

bool TLanMgr::GetBootSetting() {
    TCriticalLock lock(m_cs);
    return m_bAlwaysOn;
}

bool TLanMgr::GetConnectSetting() {
    TCriticalLock lock(m_cs);
    return m_bWhenConnected;
}

void TLanMgr::GetMultiSZAddr(HKEY key, LPCTSTR name, CString& first, CString& second) {
    first.Empty();
    second.Empty();
    // The extra element stays zero, so a value that fills all 256 characters still ends in a zero.
    wchar_t buf[kMaxValueChars + 1] = {};
    DWORD type = 0, size = kMaxValueChars * sizeof(wchar_t);
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return;
    if (type != REG_SZ && type != REG_MULTI_SZ) return;
    const size_t n = size / sizeof(wchar_t);
    size_t i = 0;
    auto next = [&](CString& out) {
        while (i < n && buf[i]) out.AppendChar(buf[i++]);
        ++i;
    };
    next(first);
    // A REG_SZ value only ever fills the first string.
    if (type == REG_MULTI_SZ) next(second);
}

bool TLanMgr::GetLanSettings(bool& dhcp, CString& ip, CString& mask, CString& gateway, CString& dns1, CString& dns2,
                             CString& wins1, CString& wins2) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTcpIpKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    // A missing or non-DWORD EnableDHCP counts as DHCP on.
    DWORD value = 1, type = 0, size = sizeof value;
    if (RegQueryValueEx(key, L"EnableDHCP", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 1;
    dhcp = value != 0;
    CString unused;
    // With DHCP the static addresses are reported empty, whatever the registry holds.
    if (dhcp) {
        ip.Empty();
        mask.Empty();
        gateway.Empty();
    } else {
        GetMultiSZAddr(key, L"IpAddress", ip, unused);
        GetMultiSZAddr(key, L"Subnetmask", mask, unused);
        GetMultiSZAddr(key, L"DefaultGateway", gateway, unused);
    }
    GetMultiSZAddr(key, L"DNS", dns1, dns2);
    GetMultiSZAddr(key, L"WINS", wins1, wins2);
    RegCloseKey(key);
    return true;
}

bool TLanMgr::SetLanSettings(bool dhcp, CString ip, CString mask, CString gateway, CString dns1, CString dns2,
                             CString wins1, CString wins2) {
    // Every value is checked before any is written: a refused setting changes nothing.
    std::vector<wchar_t> vIp, vMask, vGateway, vDns, vWins;
    auto single = [](const CString& text, std::vector<wchar_t>& out) {
        out.assign(text.c_str(), text.c_str() + text.GetLength());
        out.push_back(L'\0');
        out.push_back(L'\0');
        return out.size() <= static_cast<size_t>(MAX_SETTING_CHARS);
    };
    if (!single(ip, vIp) || !single(mask, vMask) || !single(gateway, vGateway) || !MultiString({&dns1, &dns2}, vDns) ||
        !MultiString({&wins1, &wins2}, vWins))
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTcpIpKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
    const DWORD enable = dhcp ? 1 : 0;
    // The results of the writes are not checked. Once the key opens, the call returns true.
    RegSetValueEx(key, L"EnableDHCP", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    SetMulti(key, L"IpAddress", vIp);
    SetMulti(key, L"Subnetmask", vMask);
    SetMulti(key, L"DefaultGateway", vGateway);
    SetMulti(key, L"DNS", vDns);
    SetMulti(key, L"WINS", vWins);
    RegCloseKey(key);
    // The flush makes the values persist on the station's registry.
    RegFlushKey(HKEY_LOCAL_MACHINE);
    return true;
}
