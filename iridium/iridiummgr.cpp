/*
 * Supplies the Iridium-specific parts that the generic com device manager calls: creating the
 * device and its menus, reserving and releasing ports, and ready state. The free functions in the
 * anonymous namespace forward the setup and port-registry callbacks to the global IridiumMgr.
 * OnAppInit registers those callbacks, and OnAppExit stops the devices before removing the kind
 * from the registry.
 */
#include "iridium/iridiummgr.h"

#include <new>

#include "base/services/module.h"
#include "iridium/iridiummenus.h"
#include "platform/files/module.h"
#include "ports/coms.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

// Fixed values handed to TComsDeviceMgr, among them the kind name, the setup tag and the report
// texts that it formats with a port number.
const TDeviceMgrValues kIridiumValues = {
    L"IRIDIUM",
    42,
    false,
    L"IridiumMgr",
    L"Iridium",
    8,
    L"Attempt to unregister nonexistant Iridium",
    L"Failed creating iridium on COM%d",
    L"Failed creating iridium on COM%d:",
    L"Unexpected iridium tag \"%s\". Skipping.",
    30000,
    INFINITE,
};

EDisplayEvents RegisterPort(int port, int) { return IridiumMgr.Register(port); }
EDisplayEvents UnRegisterPort(int port, int, bool) { return IridiumMgr.UnRegister(port); }
CString ShortStatus(int port, int) { return IridiumMgr.GetShortStatus(port); }
CString LongStatus(int port, int) { return IridiumMgr.GetLongStatus(port); }

bool InitSection() { return IridiumMgr.InitSetup(); }
bool ReadSection(CXMLSetup& xml) { return IridiumMgr.ReadSetup(xml); }
bool WriteSection(CXMLSetup& xml) { return IridiumMgr.WriteSetup(xml); }

}  // namespace

TIridiumMgr::TIridiumMgr() : TComsDeviceMgr(kIridiumValues) {}

TIridiumMgr::~TIridiumMgr() = default;

void TIridiumMgr::OnAppInit() {
    Setup.AddHandler(&InitSection, &ReadSection, &WriteSection, GetSetupTag());
    // Uses the same kind name and number as the first two entries of kIridiumValues.
    Coms.AddSupport(L"IRIDIUM", 42, &RegisterPort, &UnRegisterPort, &ShortStatus, &LongStatus, false);
}

void TIridiumMgr::OnAppExit() {
    // Devices are stopped while the kind is still registered, and only then removed.
    StopDevices();
    Coms.RemoveSupport(L"IRIDIUM");
}

// With nothrow, an allocation failure returns null instead of throwing.
TComsDevice* TIridiumMgr::CreateDevice(int port) { return new (std::nothrow) TIridium(port); }

// The cast relies on every device of this manager having been made as a TIridium by CreateDevice.
void TIridiumMgr::OnReadAgain(TComsDevice& device) { static_cast<TIridium&>(device).SignalPropertyChange(); }

TDisplayMenu* TIridiumMgr::CreateSetupMenu(TComsDevice& device) {
    return new (std::nothrow) TIridiumSetupMenu(static_cast<TIridium&>(device));
}

TDisplayMenu* TIridiumMgr::CreateDiagnosticMenu(TComsDevice& device) {
    auto* menu = new (std::nothrow) TIridiumDiagnosticMenu(static_cast<TIridium&>(device));
    // Its items read the device afresh at every entry.
    if (menu) menu->SetAlwaysBuild(true);
    return menu;
}

bool TIridiumMgr::ReservePort(int port, TDisplayMenu* setup, TDisplayMenu* diagnostics) {
    // The registry's menu run and delete calls are set again before each reservation.
    TComs::SetMenuCalls(&RunMenu, &DeleteMenu);
    return Coms.ReservePort(port, L"IRIDIUM", setup, diagnostics);
}

void TIridiumMgr::ReleasePort(int port) { Coms.ReleasePort(port); }

void TIridiumMgr::SetReadyState(int port) { Coms.SetReadyState(port); }

bool TIridiumMgr::FixedInternalPorts() { return TComs::FixedInternalPorts(); }

CString TIridiumMgr::GetFixedPurpose(int port) { return TComs::GetFixedPurpose(port); }

TIridiumMgr IridiumMgr;

LPCTSTR GetIridiumPath() { return GetModulePath(GetModuleHandle(L"Iridium")); }
LPCTSTR GetIridiumVersion() { return GetModuleVersion(GetModuleHandle(L"Iridium")); }
