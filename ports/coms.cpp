/*
 * Keeps a process-wide table of serial ports and a table of device kinds. Each port has an owner
 * name, two handed-over menus, an in-use count and opening/closing flags; each kind is stored by
 * name with its callbacks. Construction scans the registry for active COM drivers and Bluetooth
 * serial ports, keeps those that open exclusively or that a dial-up connection holds, then adds
 * the board's ports. Port calls take the port lock; kind calls take the kind lock and call port
 * calls inside it, so where both are held the kind lock comes first. Menus run through calls set
 * by SetMenuCalls, outside any lock, and their in-use count defers a release until they return;
 * static calls keep fixed purposes in their own registry key.
 */
#include "ports/coms.h"

#include <algorithm>
#include <cwchar>
#include <string>

#include "base/services/boardapi.h"
#include "base/services/module.h"
#include "base/net/rasdial.h"
#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "platform/text/errors.h"
#include "platform/files/handleio.h"
#include "platform/files/module.h"
#include "platform/files/registry.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"

// The exported instance; being global, it is constructed while the module loads, so detection runs
// then.
TComs Coms;

namespace {

const wchar_t kBrenik[] = L"SYSTEM\\BRENIK";
const wchar_t kActive[] = L"Drivers\\Active";
const wchar_t kBluetooth[] = L"Software\\Microsoft\\Bluetooth\\Serial\\Ports";
// Longest subkey name ScanKey accepts; a longer name makes RegEnumKeyEx fail, which ends the scan
// at that subkey.
constexpr DWORD kMaxSubkey = 128;
constexpr DWORD kPurposeChars = 256;  // 512 bytes of UTF-16

// Set by SetMenuCalls from any thread and loaded once per use, hence atomic; while null, menus are
// neither run nor deleted.
std::atomic<TComsMenuRun> g_runMenu{nullptr};
std::atomic<TComsMenuDelete> g_deleteMenu{nullptr};

// Hands the menu to the delete call when one is set and clears the caller's pointer either way, so
// a later CompleteRelease finds nothing left to delete.
void DeleteMenu(TDisplayMenu*& menu) {
    if (menu)
        if (TComsMenuDelete destroy = g_deleteMenu.load()) destroy(menu);
    menu = nullptr;
}

// The device name in the form CreateFile takes, e.g. port 2 gives "COM2:".
CString ComName(int port) {
    CString s;
    s.Format(L"COM%d:", port);
    return s;
}

// Opening a port without sharing succeeds only while no one holds it.
bool PortIsFree(LPCTSTR name) {
    HANDLE h = CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// A whole string value, whatever its size; empty when it is missing or not a string.
CString ReadString(HKEY key, LPCTSTR name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return CString();
    // One character more than the stored size, zero-filled, so the text ends in a null even when
    // the stored value has none.
    std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
    // The second query gets the enlarged byte size; if the value grew between the two queries, it
    // fails and the result is empty.
    size = static_cast<DWORD>(v.size() * sizeof(wchar_t));
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) != ERROR_SUCCESS)
        return CString();
    return CString(v.c_str());
}

// Each subkey's string value, in registry order.
void ScanKey(const wchar_t* path, const wchar_t* valueName, bool addColon, TStringArray& found) {
    HKEY key = nullptr;
    // A missing key adds nothing to the list.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[kMaxSubkey + 1];
        DWORD len = kMaxSubkey + 1;
        if (RegEnumKeyEx(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        // The subkey is opened by its full path from HKEY_LOCAL_MACHINE, not relative to the key
        // already open.
        const std::wstring subPath = std::wstring(path) + L"\\" + name;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, subPath.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        CString value = ReadString(sub, valueName);
        RegCloseKey(sub);
        // Bluetooth Port values get a colon appended and are kept whenever non-empty; driver Name
        // values are kept only when they start with COM in any case, so "KBD1:" is dropped.
        if (addColon) {
            if (!value.IsEmpty()) found.push_back(value + L":");
        } else if (value.Left(3).CompareNoCase(L"COM") == 0) {
            found.push_back(value);
        }
    }
    RegCloseKey(key);
}

}  // namespace

// ---- ports ----

TComsPort::~TComsPort() { CompleteRelease(); }

// Called under the port write lock from ReleasePort or ShowMenu, and from the destructor; emptying
// the owner frees the port, and clearing the pending flag stops a later menu return from releasing
// again.
void TComsPort::CompleteRelease() {
    DeleteMenu(m_pSetup);
    DeleteMenu(m_pDiagnostics);
    m_owner.Empty();
    m_bReleasePending = false;
}

TComs::TComs() {
    m_kinds.InitHashTable(10);
    // Built while the library loads: a station not made yet has no ports to find, and loading
    // does not make it.
    if (StationRootInPlace()) AutoDetect();
}

// Ports go first, each deleting its menus through the delete call; then every kind record is freed
// under the kind lock.
TComs::~TComs() {
    ClearList();
    m_kindLock.LockWrite();
    POSITION pos = m_kinds.GetStartPosition();
    while (pos) {
        CString name;
        void* kind = nullptr;
        m_kinds.GetNextAssoc(pos, name, kind);
        delete static_cast<TComsDeviceKind*>(kind);
    }
    m_kinds.RemoveAll();
    m_kindLock.UnlockWrite();
}

void TComs::SetMenuCalls(TComsMenuRun run, TComsMenuDelete destroy) {
    g_runMenu = run;
    g_deleteMenu = destroy;
}

// The index equals the port number because AddPort grows the vector to port + 1. Numbers never
// added are null slots, and numbers out of range give null.
TComsPort* TComs::Port(int port) {
    if (port < 0 || port >= static_cast<int>(m_ports.size())) return nullptr;
    return m_ports[port];
}

void TComs::ClearList() {
    m_portLock.LockWrite();
    for (TComsPort*& p : m_ports) {
        delete p;
        p = nullptr;
    }
    m_ports.clear();
    m_portLock.UnlockWrite();
}

void TComs::AutoDetect() {
    TStringArray detected;
    ScanKey(kActive, L"Name", false, detected);
    ScanKey(kBluetooth, L"Port", true, detected);
    // Clearing comes only after both scans; it deletes every existing port and its menus before
    // the detected ones are added.
    ClearList();
    for (const CString& name : detected) {
        // The number after the first three characters, e.g. "COM12:" gives 12; min keeps the
        // offset inside a name shorter than three characters.
        const int n = static_cast<int>(std::wcstol(name.c_str() + std::min(3, name.GetLength()), nullptr, 10));
        bool found = false;
        // A port that cannot be opened exclusively counts only when a dial-up connection holds it;
        // a port held by anything else is skipped without a debug line.
        if (PortIsFree(name)) {
            Report.Debug(L"Detected Serial Port %s", name.c_str());
            found = true;
        } else {
            // Each prefix is tried with the same number, e.g. port 6 tries "COM6:", "GPR6:",
            // "SMS6:" and "MSC6:", stopping at the first that an existing connection holds.
            for (const wchar_t* prefix : {L"COM", L"GPR", L"SMS", L"MSC"}) {
                CString ras;
                ras.Format(L"%s%d:", prefix, n);
                TRasDial dial;
                const bool held = dial.ManageExisting(ras);
                // Forget it again, so that the connection stays up.
                dial.SetConnection(L"", nullptr);
                if (!held) continue;
                Report.Debug(L"Detected RAS Controlled Serial Port %s", ras.c_str());
                found = true;
                break;
            }
        }
        // AddPort refuses a number above MAX_PORT or one already added, such as a port listed both
        // as a driver and as a Bluetooth port.
        if (found && !AddPort(n, L"", nullptr, nullptr)) Report.Debug(L"Cannot add port %s", name.c_str());
    }
    // The board's ports are added whether or not they were detected; IsPort keeps a port already
    // found from logging a failed add.
    if (API_IsZavo()) {
        if (!IsPort(2) && !AddPort(2, L"", nullptr, nullptr)) Report.Debug(L"Cannot add port COM2:");
        if (!IsPort(3) && !AddPort(3, L"", nullptr, nullptr)) Report.Debug(L"Cannot add port COM3:");
    }
    if (!IsPort(4) && !AddPort(4, L"", nullptr, nullptr)) Report.Debug(L"Cannot add port COM4:");
}

bool TComs::AddPort(int port, LPCTSTR owner, TDisplayMenu* setup, TDisplayMenu* diagnostics) {
    if (port < 0 || port > MAX_PORT) return false;
    m_portLock.LockWrite();
    bool ok = false;
    if (!Port(port)) {
        // Growing fills the gap with nulls, e.g. adding 12 when ports 2 to 4 exist leaves slots 5
        // to 11 null.
        if (port >= static_cast<int>(m_ports.size())) m_ports.resize(port + 1, nullptr);
        auto* p = new TComsPort(port);
        // A null owner is stored as empty, so the new port starts free.
        p->m_owner = owner ? owner : L"";
        p->m_pSetup = setup;
        p->m_pDiagnostics = diagnostics;
        m_ports[port] = p;
        ok = true;
    }
    m_portLock.UnlockWrite();
    return ok;
}

bool TComs::DeletePort(int port) {
    m_portLock.LockWrite();
    TComsPort* p = Port(port);
    // The slot stays in the vector as null; the port and its menus are deleted only after the lock
    // is dropped.
    if (p) m_ports[port] = nullptr;
    m_portLock.UnlockWrite();
    delete p;
    return p != nullptr;
}

bool TComs::ReservePort(int port, LPCTSTR owner, TDisplayMenu* setup, TDisplayMenu* diagnostics) {
    m_portLock.LockWrite();
    TComsPort* p = Port(port);
    // Only a free port can be reserved; on refusal the caller's menus are not taken.
    const bool ok = p && p->m_owner.IsEmpty();
    if (ok) {
        p->m_owner = owner ? owner : L"";
        p->m_pSetup = setup;
        p->m_pDiagnostics = diagnostics;
    }
    m_portLock.UnlockWrite();
    return ok;
}

bool TComs::ObtainPort(int& port, LPCTSTR owner, TDisplayMenu* setup, TDisplayMenu* diagnostics) {
    m_portLock.LockWrite();
    port = -1;
    // Vector order is port order, so the first free slot found is the lowest free number.
    for (TComsPort* p : m_ports) {
        if (!p || !p->m_owner.IsEmpty()) continue;
        p->m_owner = owner ? owner : L"";
        p->m_pSetup = setup;
        p->m_pDiagnostics = diagnostics;
        port = p->m_nPort;
        break;
    }
    m_portLock.UnlockWrite();
    return port >= 0;
}

bool TComs::ReleasePort(int port) {
    m_portLock.LockWrite();
    TComsPort* p = Port(port);
    // Releasing a port that is already free fails.
    const bool ok = p && !p->m_owner.IsEmpty();
    if (ok) {
        // A running menu of the port finishes the release when it returns.
        if (p->m_nInUse > 0)
            p->m_bReleasePending = true;
        else
            p->CompleteRelease();
    }
    m_portLock.UnlockWrite();
    return ok;
}

bool TComs::IsPort(int port) {
    m_portLock.LockRead();
    const bool ok = Port(port) != nullptr;
    m_portLock.UnlockRead();
    return ok;
}

bool TComs::IsReserved(int port) {
    m_portLock.LockRead();
    TComsPort* p = Port(port);
    const bool ok = p && !p->m_owner.IsEmpty();
    m_portLock.UnlockRead();
    return ok;
}

int TComs::GetPortCount() {
    m_portLock.LockRead();
    int n = 0;
    for (TComsPort* p : m_ports) n += p != nullptr;
    m_portLock.UnlockRead();
    return n;
}

void TComs::ListPorts(std::vector<unsigned>& ports) {
    m_portLock.LockRead();
    for (TComsPort* p : m_ports)
        if (p) ports.push_back(static_cast<unsigned>(p->m_nPort));
    m_portLock.UnlockRead();
}

void TComs::ListAvailablePorts(std::vector<unsigned>& ports) {
    m_portLock.LockRead();
    for (TComsPort* p : m_ports)
        if (p && p->m_owner.IsEmpty()) ports.push_back(static_cast<unsigned>(p->m_nPort));
    m_portLock.UnlockRead();
}

bool TComs::HasSetupMenu(int port) {
    m_portLock.LockRead();
    TComsPort* p = Port(port);
    const bool ok = p && p->m_pSetup;
    m_portLock.UnlockRead();
    return ok;
}

bool TComs::HasDiagnosticsMenu(int port) {
    m_portLock.LockRead();
    TComsPort* p = Port(port);
    const bool ok = p && p->m_pDiagnostics;
    m_portLock.UnlockRead();
    return ok;
}

EDisplayEvents TComs::ShowSetupMenu(int port) { return ShowMenu(port, true); }
EDisplayEvents TComs::ShowDiagnosticsMenu(int port) { return ShowMenu(port, false); }

EDisplayEvents TComs::ShowMenu(int port, bool setup) {
    // Loaded once, so the call that is counted is the call that runs, even if SetMenuCalls changes
    // it meanwhile.
    const TComsMenuRun run = g_runMenu.load();
    TDisplayMenu* menu = nullptr;
    m_portLock.LockRead();
    if (TComsPort* p = Port(port)) {
        menu = setup ? p->m_pSetup : p->m_pDiagnostics;
        // The count is raised under the read lock, which is why it is atomic. It is raised only
        // when the menu will really run, matching the one decrement below.
        if (menu && run) ++p->m_nInUse;
    }
    m_portLock.UnlockRead();
    if (!menu || !run) return EDisplayEvents(0);
    // The menu runs without a lock; the in-use count keeps it alive.
    const EDisplayEvents event = run(menu);
    // The write lock is needed here because CompleteRelease changes the owner and the menus.
    m_portLock.LockWrite();
    if (TComsPort* p = Port(port)) {
        // The guard keeps the count from going below zero.
        if (p->m_nInUse > 0) --p->m_nInUse;
        if (p->m_bReleasePending && p->m_nInUse == 0) p->CompleteRelease();
    }
    m_portLock.UnlockWrite();
    return event;
}

bool TComs::Inuse(int port) {
    m_portLock.LockRead();
    TComsPort* p = Port(port);
    const bool ok = p && p->m_nInUse > 0;
    m_portLock.UnlockRead();
    return ok;
}

bool TComs::Inuse() {
    m_portLock.LockRead();
    bool ok = false;
    for (TComsPort* p : m_ports) ok = ok || (p && p->m_nInUse > 0);
    m_portLock.UnlockRead();
    return ok;
}

CString TComs::GetDeviceName(int port) { return ComName(port); }

CString TComs::GetDisplayName(int port) {
    m_portLock.LockRead();
    TComsPort* p = Port(port);
    CString name;
    // Owner name plus number, e.g. owner MODBUS on port 3 gives "MODBUS3:"; a free or unknown port
    // falls back to "COMn:".
    if (p && !p->m_owner.IsEmpty())
        name.Format(L"%s%d:", p->m_owner.c_str(), port);
    else
        name = ComName(port);
    m_portLock.UnlockRead();
    return name;
}

CString TComs::GetPrefix(int port) {
    m_portLock.LockRead();
    TComsPort* p = Port(port);
    // The owner is copied under the lock, so callers get a value that later changes cannot touch.
    const CString owner = p ? p->m_owner : CString();
    m_portLock.UnlockRead();
    return owner;
}

// ---- ready state ----

void TComs::ClearClosing(TComsPort* p) {
    // The closing flag clears once the port opens exclusively again, meaning whoever was closing
    // it has let go. Each check opens and closes the device, and a port that cannot be opened at
    // all keeps the flag.
    if (p->m_bClosing && PortIsFree(ComName(p->m_nPort))) p->m_bClosing = false;
}

// The flags are atomic, so reading and changing them under the read lock is allowed. The result is
// false only when no such port exists, with both flags then false.
bool TComs::GetReadyState(int port, bool& opening, bool& closing) {
    opening = closing = false;
    m_portLock.LockRead();
    TComsPort* p = Port(port);
    if (p) {
        ClearClosing(p);
        opening = p->m_bOpening;
        closing = p->m_bClosing;
    }
    m_portLock.UnlockRead();
    return p != nullptr;
}

void TComs::SetOpening(int port) {
    m_portLock.LockRead();
    if (TComsPort* p = Port(port)) {
        ClearClosing(p);
        p->m_bOpening = true;
        p->m_bClosing = false;
    }
    m_portLock.UnlockRead();
}

void TComs::SetClosing(int port) {
    m_portLock.LockRead();
    if (TComsPort* p = Port(port)) {
        ClearClosing(p);
        p->m_bOpening = false;
        p->m_bClosing = true;
    }
    m_portLock.UnlockRead();
}

void TComs::SetReadyState(int port) {
    m_portLock.LockRead();
    if (TComsPort* p = Port(port)) {
        ClearClosing(p);
        p->m_bOpening = false;
        p->m_bClosing = false;
    }
    m_portLock.UnlockRead();
}

// ---- device kinds ----

bool TComs::AddSupport(LPCTSTR name, int id, TComsRegister reg, TComsUnRegister unreg, TComsStatus shortStatus,
                       TComsStatus longStatus, bool shared) {
    // A null name is refused.
    if (!name) return false;
    m_kindLock.LockWrite();
    void* existing = nullptr;
    // A name already present is refused and keeps its old callbacks; as the tests show, the lookup
    // ignores case.
    const bool ok = !m_kinds.Lookup(name, existing);
    if (ok) {
        auto* k = new TComsDeviceKind;
        k->m_name = name;
        k->m_nId = id;
        k->m_pRegister = reg;
        k->m_pUnRegister = unreg;
        k->m_pShortStatus = shortStatus;
        k->m_pLongStatus = longStatus;
        k->m_bShared = shared;
        m_kinds.SetAt(name, k);
    }
    m_kindLock.UnlockWrite();
    return ok;
}

bool TComs::RemoveSupport(LPCTSTR name) {
    if (!name) return false;
    m_kindLock.LockWrite();
    void* kind = nullptr;
    const bool ok = m_kinds.Lookup(name, kind);
    if (ok) {
        m_kinds.RemoveKey(name);
        // Ports the removed kind owns stay reserved under its name, and their status then reads
        // empty.
        delete static_cast<TComsDeviceKind*>(kind);
    }
    m_kindLock.UnlockWrite();
    return ok;
}

int TComs::GetDeviceCount() {
    m_kindLock.LockRead();
    const int n = m_kinds.GetCount();
    m_kindLock.UnlockRead();
    return n;
}

void TComs::ListDevices(TStringArray& names) {
    // Unlike ListPorts, this empties the array first; names come in the map's order, not sorted.
    names.clear();
    m_kindLock.LockRead();
    POSITION pos = m_kinds.GetStartPosition();
    while (pos) {
        CString name;
        void* kind = nullptr;
        m_kinds.GetNextAssoc(pos, name, kind);
        names.push_back(name);
    }
    m_kindLock.UnlockRead();
}

EDisplayEvents TComs::RegisterDevice(int port, LPCTSTR name) {
    EDisplayEvents result = EDisplayEvents(0);
    m_kindLock.LockRead();
    void* v = nullptr;
    if (name && m_kinds.Lookup(name, v)) {
        auto* kind = static_cast<TComsDeviceKind*>(v);
        TComsDeviceKind* old = nullptr;
        // GetPrefix takes the port lock inside the kind lock, the order the header requires.
        const CString owner = GetPrefix(port);
        // An owner that is not a registered kind counts as no owner, so the new kind is asked to
        // register at once.
        if (!owner.IsEmpty() && m_kinds.Lookup(owner, v)) old = static_cast<TComsDeviceKind*>(v);
        if (!old) {
            if (kind->m_pRegister) {
                SetOpening(port);
                result = kind->m_pRegister(port, kind->m_nId);
            }
        } else if (old->m_bShared && kind->m_bShared && kind->m_pRegister &&
                   old->m_pRegister == kind->m_pRegister) {
            // One manager serves both kinds: it moves the port itself.
            SetClosing(port);
            result = kind->m_pRegister(port, kind->m_nId);
        } else if (old->m_pUnRegister) {
            SetClosing(port);
            // Hand-overs always pass false as the flag.
            result = old->m_pUnRegister(port, old->m_nId, false);
            // Only an old owner answering SET lets the new kind register. For example, if A
            // answers CANCEL, the port stays A's and CANCEL is returned.
            if (result == SET && kind->m_pRegister) {
                SetOpening(port);
                result = kind->m_pRegister(port, kind->m_nId);
            }
        }
    }
    // Any result but SET, including 0 for an unknown name, clears both flags. After SET, the flag
    // set last stays until the kind calls SetReadyState.
    if (result != SET) SetReadyState(port);
    m_kindLock.UnlockRead();
    return result;
}

EDisplayEvents TComs::UnRegisterDevice(int port, bool flag) {
    const CString owner = GetPrefix(port);
    // A free port has nothing to unregister and answers 0.
    if (owner.IsEmpty()) return EDisplayEvents(0);
    EDisplayEvents result = EDisplayEvents(0);
    m_kindLock.LockRead();
    void* v = nullptr;
    if (m_kinds.Lookup(owner, v)) {
        auto* kind = static_cast<TComsDeviceKind*>(v);
        if (kind->m_pUnRegister) {
            SetClosing(port);
            result = kind->m_pUnRegister(port, kind->m_nId, flag);
            if (result != SET) SetReadyState(port);
        }
    }
    m_kindLock.UnlockRead();
    return result;
}

CString TComs::Status(int port, bool longStatus) {
    const CString owner = GetPrefix(port);
    // A free port, an owner that is no registered kind, or a missing status call all give an empty
    // string.
    if (owner.IsEmpty()) return CString();
    CString status;
    m_kindLock.LockRead();
    void* v = nullptr;
    if (m_kinds.Lookup(owner, v)) {
        auto* kind = static_cast<TComsDeviceKind*>(v);
        const TComsStatus fn = longStatus ? kind->m_pLongStatus : kind->m_pShortStatus;
        if (fn) status = fn(port, kind->m_nId);
    }
    m_kindLock.UnlockRead();
    return status;
}

CString TComs::GetShortStatus(int port) { return Status(port, false); }
CString TComs::GetLongStatus(int port) { return Status(port, true); }

CString TComs::GetStatus() {
    std::vector<unsigned> ports;
    ListPorts(ports);
    CString all;
    for (unsigned p : ports) all += GetLongStatus(static_cast<int>(p));
    // Free ports add nothing, so when no port is owned the fixed message is returned.
    if (all.IsEmpty()) all = L"No communication ports have been defined.\r\n";
    return all;
}

// ---- fixed purposes ----

bool TComs::FixedInternalPorts() {
    HKEY key = nullptr;
    // A missing key counts as fixed. The value starts at 1, so a failed read also counts as fixed.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kBrenik, 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
    DWORD type = 0, value = 1, size = sizeof value;
    const LONG r = RegQueryValueEx(key, L"FixedInternalPorts", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return r != ERROR_SUCCESS || value != 0;
}

void TComs::FixedInternalPorts(bool fixed) {
    if (HKEY key = Registry::CreateKey(HKEY_LOCAL_MACHINE, kBrenik)) {
        Registry::SetDWORD(key, L"FixedInternalPorts", fixed ? 1 : 0);
        Registry::CloseKey(key);
    }
    // Flushed so the setting is written out at once.
    RegFlushKey(HKEY_LOCAL_MACHINE);
}

CString TComs::GetFixedPurpose(int port) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kBrenik, 0, KEY_READ, &key) != ERROR_SUCCESS) return CString();
    wchar_t buf[kPurposeChars + 1] = {};
    // Room for 256 characters plus a zeroed terminator; a longer value makes the query fail, e.g.
    // 300 characters reads back empty.
    DWORD type = 0, size = kPurposeChars * sizeof(wchar_t);
    const LONG r = RegQueryValueEx(key, ComName(port), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return CString();
    // wcsnlen stops at the buffer's end even if the stored text had no null.
    return CString(buf, static_cast<int>(wcsnlen(buf, kPurposeChars)));
}

void TComs::SetFixedPurpose(int port, LPCTSTR purpose) {
    bool ok = false;
    if (HKEY key = Registry::CreateKey(HKEY_LOCAL_MACHINE, kBrenik)) {
        // A null purpose is stored as an empty string.
        ok = Registry::SetString(key, ComName(port), purpose ? purpose : L"");
        Registry::CloseKey(key);
    }
    RegFlushKey(HKEY_LOCAL_MACHINE);
    // Running programs would be told to read their settings again; the platform has no
    // windows to broadcast WM_SETTINGCHANGE to.
    (void)ok;
}

extern "C" {

// Path and version of the module loaded under the name "Coms".
LPCTSTR GetComsPath() { return GetModulePath(GetModuleHandle(L"Coms")); }
LPCTSTR GetComsVersion() { return GetModuleVersion(GetModuleHandle(L"Coms")); }

}  // extern "C"
