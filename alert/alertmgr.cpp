/*
 * Ties the single global ALERTMgr to the setup registry and the com port registry. Both registries
 * take plain function pointers, so the unnamed-namespace functions forward each call to ALERTMgr
 * and ignore the extra arguments. OnAppInit registers those functions, and OnAppExit stops every
 * device before it removes the "ALERT" kind. The overrides make transmitters and menus with
 * nothrow new, so each returns null when allocation fails. The static_casts rely on every device
 * given back to this manager having come from CreateDevice, which makes a TALERT.
 */
#include "alert/alertmgr.h"

#include <new>

#include "alert/alertmenus.h"
#include "base/services/module.h"
#include "platform/files/module.h"
#include "ports/coms.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

// The base manager is built from these values (see the constructor); the same "ALERT" text is used
// for the com kind in OnAppInit, OnAppExit and ReservePort.
const TDeviceMgrValues kALERTValues = {
    L"ALERT",
    42,
    false,
    L"ALERTMgr",
    L"ALERT",
    5,
    L"Attempt to unregister nonexistant ALERT",
    L"Failed creating alert on COM%d",
    L"Failed creating alert on COM%d:",
    L"Unexpected alert tag \"%s\". Skipping.",
    30000,
    INFINITE,
};

// The unnamed int and bool arguments of the registry's callback shape are not used.
EDisplayEvents RegisterPort(int port, int) { return ALERTMgr.Register(port); }
EDisplayEvents UnRegisterPort(int port, int, bool) { return ALERTMgr.UnRegister(port); }
CString ShortStatus(int port, int) { return ALERTMgr.GetShortStatus(port); }
CString LongStatus(int port, int) { return ALERTMgr.GetLongStatus(port); }

// Each setup step goes to the one global manager; a false result is passed back to Setup
// unchanged.
bool InitSection() { return ALERTMgr.InitSetup(); }
bool ReadSection(CXMLSetup& xml) { return ALERTMgr.ReadSetup(xml); }
bool WriteSection(CXMLSetup& xml) { return ALERTMgr.WriteSetup(xml); }

}  // namespace

TALERTMgr::TALERTMgr() : TComsDeviceMgr(kALERTValues) {}

TALERTMgr::~TALERTMgr() = default;

void TALERTMgr::OnAppInit() {
    Setup.AddHandler(&InitSection, &ReadSection, &WriteSection, GetSetupTag());
    // The kind name given here must match the one removed in OnAppExit and reserved in
    // ReservePort, or the registry would hold a kind with no handler.
    Coms.AddSupport(L"ALERT", 42, &RegisterPort, &UnRegisterPort, &ShortStatus, &LongStatus, false);
}

void TALERTMgr::OnAppExit() {
    // Devices are stopped while their kind is still registered, so the registry is never left with
    // a live transmitter of a removed kind.
    StopDevices();
    Coms.RemoveSupport(L"ALERT");
}

// Returns null rather than throwing when allocation fails.
TComsDevice* TALERTMgr::CreateDevice(int port) { return new (std::nothrow) TALERT(port); }

TDisplayMenu* TALERTMgr::CreateSetupMenu(TComsDevice& device) {
    return new (std::nothrow) TALERTSetupMenu(static_cast<TALERT&>(device));
}

TDisplayMenu* TALERTMgr::CreateDiagnosticMenu(TComsDevice& device) {
    return new (std::nothrow) TALERTDiagnosticMenu(static_cast<TALERT&>(device));
}

// A transmitter read again from setup forgets its schedule and plans from scratch.
void TALERTMgr::OnReadAgain(TComsDevice& device) { static_cast<TALERT&>(device).Init(); }

bool TALERTMgr::ReservePort(int port, TDisplayMenu* setup, TDisplayMenu* diagnostics) {
    // The menu run and delete calls are set on every reservation, just before the port is handed
    // to the registry.
    TComs::SetMenuCalls(&RunMenu, &DeleteMenu);
    return Coms.ReservePort(port, L"ALERT", setup, diagnostics);
}

void TALERTMgr::ReleasePort(int port) { Coms.ReleasePort(port); }

void TALERTMgr::SetReadyState(int port) { Coms.SetReadyState(port); }

bool TALERTMgr::FixedInternalPorts() { return TComs::FixedInternalPorts(); }

CString TALERTMgr::GetFixedPurpose(int port) { return TComs::GetFixedPurpose(port); }

// The forwarding functions above refer to this object, so it must exist before OnAppInit runs.
TALERTMgr ALERTMgr;

LPCTSTR GetALERTPath() { return GetModulePath(GetModuleHandle(L"ALERT")); }
LPCTSTR GetALERTVersion() { return GetModuleVersion(GetModuleHandle(L"ALERT")); }
