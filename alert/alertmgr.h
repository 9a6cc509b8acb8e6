// TALERTMgr and the global ALERTMgr: the station's ALERT transmitters, one per com port. It
// registers the setup section "ALERTMgr" and the device kind "ALERT" with the com port registry,
// and makes a transmitter with its setup and test menus when a port is given the kind, the setup
// names one, or the board fixes COM2 or COM3 to it. A transmitter whose element is read again
// plans anew (TALERT::Init).
//
// The library's path and version are here too, for the main program's module table.
#pragma once
#include "alert/alert.h"
#include "alert_api.h"
#include "telemetry/devicemgr.h"

class ALERT_API TALERTMgr : public TComsDeviceMgr {
public:
    TALERTMgr();
    ~TALERTMgr() override;

    // Registers the setup section (init, read and write) and the device kind.
    void OnAppInit();
    // Every transmitter stopped (30 s each), then the device kind removed.
    void OnAppExit();

    // The transmitters, under LockRead.
    TALERT* GetTransmitter(int index) const { return static_cast<TALERT*>(GetAt(index)); }
    TALERT* FindTransmitter(int port) const { return static_cast<TALERT*>(Find(port)); }

protected:
    TComsDevice* CreateDevice(int port) override;
    TDisplayMenu* CreateSetupMenu(TComsDevice& device) override;
    TDisplayMenu* CreateDiagnosticMenu(TComsDevice& device) override;
    void OnReadAgain(TComsDevice& device) override;
    bool ReservePort(int port, TDisplayMenu* setup, TDisplayMenu* diagnostics) override;
    void ReleasePort(int port) override;
    void SetReadyState(int port) override;
    bool FixedInternalPorts() override;
    CString GetFixedPurpose(int port) override;
};

extern ALERT_API TALERTMgr ALERTMgr;

extern "C" {
ALERT_API LPCTSTR GetALERTPath();
ALERT_API LPCTSTR GetALERTVersion();
}
