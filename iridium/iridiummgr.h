// TIridiumMgr and the global IridiumMgr: the station's Iridium devices, one per com port. It
// registers the setup section "IridiumMgr" and the device kind "IRIDIUM" with the com port
// registry, and makes a device with its setup and diagnostic menus when a port is given the
// kind, the setup names one, or the board fixes COM2 or COM3 to it.
//
// The library's path and version are here too, for the main program's module table.
#pragma once
#include "iridium/iridium.h"
#include "iridium_api.h"
#include "telemetry/devicemgr.h"

class IRIDIUM_API TIridiumMgr : public TComsDeviceMgr {
public:
    TIridiumMgr();
    ~TIridiumMgr() override;

    // Registers the setup section (init, read and write) and the device kind.
    void OnAppInit();
    // Every device stopped (30 s each), then the device kind removed.
    void OnAppExit();

    // The devices, under LockRead.
    TIridium* GetDevice(int index) const { return static_cast<TIridium*>(GetAt(index)); }
    TIridium* FindDevice(int port) const { return static_cast<TIridium*>(Find(port)); }

protected:
    TComsDevice* CreateDevice(int port) override;
    void OnReadAgain(TComsDevice& device) override;
    TDisplayMenu* CreateSetupMenu(TComsDevice& device) override;
    TDisplayMenu* CreateDiagnosticMenu(TComsDevice& device) override;
    bool ReservePort(int port, TDisplayMenu* setup, TDisplayMenu* diagnostics) override;
    void ReleasePort(int port) override;
    void SetReadyState(int port) override;
    bool FixedInternalPorts() override;
    CString GetFixedPurpose(int port) override;
};

extern IRIDIUM_API TIridiumMgr IridiumMgr;

extern "C" {
IRIDIUM_API LPCTSTR GetIridiumPath();
IRIDIUM_API LPCTSTR GetIridiumVersion();
}
