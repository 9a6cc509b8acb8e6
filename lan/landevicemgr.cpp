#include "lan/landevicemgr.h"

#include "base/services/module.h"
#include "platform/files/module.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

TLANMgr LANMgr;

namespace {

bool InitSection() { return LANMgr.InitSetup(); }
bool ReadSection(CXMLSetup& xml) { return LANMgr.ReadSetup(xml); }
bool WriteSection(CXMLSetup& xml) { return LANMgr.WriteSetup(xml); }
void AfterRead() { LANMgr.AfterReadSetup(); }
void BeforeWrite() { LANMgr.BeforeWriteSetup(); }

}  // namespace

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
