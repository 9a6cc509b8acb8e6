// TGPRSMgr and the global GPRSMgr: the station's cellular devices, one per com port. It registers
// the setup section "GPRSMgr" and the device kind "GPRS" with the com port registry, makes a
// device with its setup and diagnostic menus when a port is given the kind (or the setup names
// one, or the board fixes COM2 or COM3 to it), and hands the main program's "SMS" command to the
// first enabled device.
//
// The library's path and version are here too, for the main program's module table.
#pragma once
#include "cellular/gprs.h"
#include "gprs_api.h"
#include "telemetry/devicemgr.h"

class GPRS_API TGPRSMgr : public TComsDeviceMgr {
public:
    TGPRSMgr();
    ~TGPRSMgr() override;

    // Registers the setup section and the device kind.
    void OnAppInit();
    // Every device stopped (30 s each), then the device kind removed.
    void OnAppExit();

    // An empty command: the first enabled device's long status. Any other: the first enabled
    // device runs it. "No SMS/GPRS services are currently enabled\r\n" without a device.
    CString SMSCommand(CString command, CString originator);

    // The devices, under LockRead.
    TGPRS* GetDevice(int index) const { return static_cast<TGPRS*>(GetAt(index)); }
    TGPRS* FindDevice(int port) const { return static_cast<TGPRS*>(Find(port)); }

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

extern GPRS_API TGPRSMgr GPRSMgr;

extern "C" {
GPRS_API LPCTSTR GetGPRSPath();
GPRS_API LPCTSTR GetGPRSVersion();
}
