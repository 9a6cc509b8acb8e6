// TLANMgr and the global LANMgr: the station's one LAN device, made when the library loads. The
// manager registers the setup section "LAN" and starts the device's thread at the main
// program's start, and stops it at its end. The library itself never takes the manager's
// reader/writer lock: the main program's setup listing takes it for reading while it reads the
// device's settings.
//
// The library's path and version are here too, for the main program's module table.
#pragma once
#include "base/services/locks.h"
#include "lan/lan.h"
#include "lan_api.h"

class CXMLSetup;
class TDisplayMenu;

class LAN_API TLANMgr {
public:
    TLANMgr() = default;
    virtual ~TLANMgr() = default;
    TLANMgr(const TLANMgr&) = delete;
    TLANMgr& operator=(const TLANMgr&) = delete;

    // The setup section "LAN", then the device's thread (it runs before the setup is read).
    void OnAppInit();
    // The device stopped, given 30 s.
    void OnAppExit();

    // The integer (a port in the other managers) is not used.
    CString GetShortStatus(int) { return m_Device.GetShortStatus(); }
    CString GetLongStatus(int) { return m_Device.GetLongStatus(); }

    bool InitSetup() { return m_Device.InitSetup(); }
    bool ReadSetup(CXMLSetup& xml) { return m_Device.ReadSetup(xml); }
    bool WriteSetup(CXMLSetup& xml) { return m_Device.WriteSetup(xml); }
    void AfterReadSetup() { m_Device.AfterReadSetup(); }
    void BeforeWriteSetup() { m_Device.BeforeWriteSetup(); }

    // The device's setup and test menus for the communications menus, the caller's to delete;
    // null on the Velk, which has no Ethernet of the station's.
    TDisplayMenu* CreateSetupMenu();
    TDisplayMenu* CreateDiagnosticMenu();

    TLAN& GetDevice() { return m_Device; }
    TRWLock& GetLock() { return m_Lock; }

private:
    TLAN m_Device;
    TRWLock m_Lock;
};

extern LAN_API TLANMgr LANMgr;

extern "C" {
LAN_API LPCTSTR GetLANPath();
LAN_API LPCTSTR GetLANVersion();
}
