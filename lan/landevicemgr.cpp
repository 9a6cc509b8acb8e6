/*
 * Binds the single global LAN manager to the main program's setup and lifetime. The free functions
 * forward the setup section's callbacks to LANMgr. OnAppInit registers them under the device's
 * setup tag and then starts the device's thread. OnAppExit signals the stop and waits for it.
 */
#include "lan/landevicemgr.h"

#include <new>

#include "base/services/boardapi.h"
#include "base/services/module.h"
#include "lan/landiagmenu.h"
#include "lan/lanmenus.h"
#include "platform/files/module.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

TLANMgr LANMgr;

namespace {

// These are plain functions because Setup.AddHandler is given their addresses; each one reaches
// the one global manager.
bool InitSection() { return LANMgr.InitSetup(); }
bool ReadSection(CXMLSetup& xml) { return LANMgr.ReadSetup(xml); }
bool WriteSection(CXMLSetup& xml) { return LANMgr.WriteSetup(xml); }
void AfterRead() { LANMgr.AfterReadSetup(); }
void BeforeWrite() { LANMgr.BeforeWriteSetup(); }

}  // namespace

TDisplayMenu* TLANMgr::CreateSetupMenu() {
    if (API_IsVelk()) return nullptr;
    return new (std::nothrow) TLANSetupMenu(m_Device);
}

TDisplayMenu* TLANMgr::CreateDiagnosticMenu() {
    if (API_IsVelk()) return nullptr;
    return new (std::nothrow) TLANDiagnosticMenu(m_Device);
}

void TLANMgr::OnAppInit() {
    Setup.AddHandler(&InitSection, &ReadSection, &WriteSection, m_Device.GetSetupTag(), &AfterRead, &BeforeWrite);
    m_Device.SignalStart();
}

void TLANMgr::OnAppExit() {
    m_Device.SignalStop();
    m_Device.WaitForStop(30000);
}

LPCTSTR GetLANPath() { return GetModulePath(GetModuleHandle(L"LAN")); }
LPCTSTR GetLANVersion() { return GetModuleVersion(GetModuleHandle(L"LAN")); }
