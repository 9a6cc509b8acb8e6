// TComs and the global Coms: the station's registry of serial ports and of the device kinds
// that claim them. The ports are found when the library loads (the active serial drivers in the
// registry, Bluetooth serial ports, ports held by a dial-up connection, and the board's internal
// ports). A device kind registers by name with its callbacks; registering a kind on a port asks
// the port's owner to let go and the new kind to take it. A kind that takes a port reserves it
// under its name and hands over the port's setup and diagnostics menus, which the registry owns
// until the port is released; a release while one of the menus runs waits for the menu.
//
// Locks: the kind lock is always taken before the port lock. Callbacks run under the kind lock
// held for reading and may reserve, release and mark ports, but never add or remove kinds.
#pragma once
#include "coms_api.h"
#include <atomic>
#include <vector>

#include "base/services/locks.h"
#include "base/values/mapstringtoptr.h"
#include "base/services/displayevents.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class TDisplayMenu;

using TComsRegister = EDisplayEvents (*)(int port, int id);
using TComsUnRegister = EDisplayEvents (*)(int port, int id, bool flag);
using TComsStatus = CString (*)(int port, int id);

// How the registry runs and deletes a port's menus: the front panel's menu class provides both.
using TComsMenuRun = EDisplayEvents (*)(TDisplayMenu* menu);
using TComsMenuDelete = void (*)(TDisplayMenu* menu);

// One port; free while its owner is empty.
class COMS_API TComsPort {
public:
    explicit TComsPort(int port) : m_nPort(port) {}
    ~TComsPort();
    TComsPort(const TComsPort&) = delete;
    TComsPort& operator=(const TComsPort&) = delete;

    int m_nPort;
    CString m_owner;
    TDisplayMenu* m_pSetup = nullptr;
    TDisplayMenu* m_pDiagnostics = nullptr;
    std::atomic<int> m_nInUse{0};
    bool m_bReleasePending = false;
    std::atomic<bool> m_bClosing{false};
    std::atomic<bool> m_bOpening{false};

    // Deletes the menus and frees the port.
    void CompleteRelease();
};

// One device kind.
class COMS_API TComsDeviceKind {
public:
    CString m_name;
    int m_nId = 0;
    TComsRegister m_pRegister = nullptr;
    TComsUnRegister m_pUnRegister = nullptr;
    TComsStatus m_pShortStatus = nullptr;
    TComsStatus m_pLongStatus = nullptr;
    bool m_bShared = false;
};

class COMS_API TComs {
public:
    // Port numbers above this are refused (the highest port a setup names is COM99:).
    static constexpr int MAX_PORT = 255;

    // Detects the ports.
    TComs();
    ~TComs();
    TComs(const TComs&) = delete;
    TComs& operator=(const TComs&) = delete;

    // ---- ports ----
    bool AddPort(int port, LPCTSTR owner, TDisplayMenu* setup, TDisplayMenu* diagnostics);
    bool DeletePort(int port);
    // The menus stay with the caller when this fails.
    bool ReservePort(int port, LPCTSTR owner, TDisplayMenu* setup, TDisplayMenu* diagnostics);
    // The free port with the lowest number; port = -1 and false when none is free.
    bool ObtainPort(int& port, LPCTSTR owner, TDisplayMenu* setup, TDisplayMenu* diagnostics);
    bool ReleasePort(int port);
    bool IsPort(int port);
    bool IsReserved(int port);
    int GetPortCount();
    // Append in rising order; the array is not emptied first.
    void ListPorts(std::vector<unsigned>& ports);
    void ListAvailablePorts(std::vector<unsigned>& ports);
    bool HasSetupMenu(int port);
    bool HasDiagnosticsMenu(int port);
    EDisplayEvents ShowSetupMenu(int port);
    EDisplayEvents ShowDiagnosticsMenu(int port);
    bool Inuse(int port);
    bool Inuse();
    CString GetDeviceName(int port);
    // "MODBUS2:" for a port reserved by MODBUS, else "COM2:".
    CString GetDisplayName(int port);
    CString GetPrefix(int port);

    // ---- ready state ----
    bool GetReadyState(int port, bool& opening, bool& closing);
    void SetOpening(int port);
    void SetClosing(int port);
    void SetReadyState(int port);

    // ---- device kinds ----
    bool AddSupport(LPCTSTR name, int id, TComsRegister reg, TComsUnRegister unreg, TComsStatus shortStatus,
                    TComsStatus longStatus, bool shared);
    bool RemoveSupport(LPCTSTR name);
    int GetDeviceCount();
    void ListDevices(TStringArray& names);
    EDisplayEvents RegisterDevice(int port, LPCTSTR name);
    EDisplayEvents UnRegisterDevice(int port, bool flag);
    CString GetShortStatus(int port);
    CString GetLongStatus(int port);
    CString GetStatus();

    // ---- fixed purposes of the internal ports (HKEY_LOCAL_MACHINE\SYSTEM\BRENIK) ----
    static bool FixedInternalPorts();
    static void FixedInternalPorts(bool fixed);
    static CString GetFixedPurpose(int port);
    static void SetFixedPurpose(int port, LPCTSTR purpose);

    // The front panel hands over how its menus run and are deleted.
    static void SetMenuCalls(TComsMenuRun run, TComsMenuDelete destroy);

protected:
    void AutoDetect();
    void ClearList();

private:
    TComsPort* Port(int port);  // under the port lock
    void ClearClosing(TComsPort* p);
    EDisplayEvents ShowMenu(int port, bool setup);
    CString Status(int port, bool longStatus);

    std::vector<TComsPort*> m_ports;
    TRWLock m_portLock;
    TMapStringToPtr m_kinds{10};
    TRWLock m_kindLock;
};

extern COMS_API TComs Coms;

extern "C" {
COMS_API LPCTSTR GetComsPath();
COMS_API LPCTSTR GetComsVersion();
}
