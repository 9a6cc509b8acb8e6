/*
 * Connects the cellular devices to the setup system and the com-port registry. OnAppInit registers
 * setup handlers and port callbacks as plain functions that forward to the global GPRSMgr. The
 * base device manager calls the overrides here to create devices and their menus and to reserve or
 * release ports. SMSCommand hands SMS commands to the first enabled device.
 */
#include "cellular/gprsmgr.h"

#include <new>

#include "base/services/module.h"
#include "base/services/report.h"
#include "cellular/gprsdiagmenu.h"
#include "cellular/gprssetupmenu.h"
#include "platform/files/module.h"
#include "ports/coms.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

const TDeviceMgrValues kGPRSValues = {
    L"GPRS",
    42,
    false,
    L"GPRSMgr",
    L"GPRS",
    5,
    L"Attempt to unregister nonexistant GPRS",
    L"Failed creating GPRS on COM%d",
    L"Failed creating GPRS on COM%d:",
    L"Unexpected gprs tag \"%s\". Skipping.",
    30000,
    60000,
};

// The registries take plain function pointers, so each callback forwards to the single global
// manager.
EDisplayEvents RegisterPort(int port, int) { return GPRSMgr.Register(port); }
EDisplayEvents UnRegisterPort(int port, int, bool) { return GPRSMgr.UnRegister(port); }
CString ShortStatus(int port, int) { return GPRSMgr.GetShortStatus(port); }
CString LongStatus(int port, int) { return GPRSMgr.GetLongStatus(port); }

bool InitSection() { return GPRSMgr.InitSetup(); }
bool ReadSection(CXMLSetup& xml) { return GPRSMgr.ReadSetup(xml); }
bool WriteSection(CXMLSetup& xml) { return GPRSMgr.WriteSetup(xml); }
void AfterRead() { GPRSMgr.AfterReadSetup(); }
void BeforeWrite() { GPRSMgr.BeforeWriteSetup(); }

}  // namespace

TGPRSMgr::TGPRSMgr() : TComsDeviceMgr(kGPRSValues) {}

TGPRSMgr::~TGPRSMgr() = default;

void TGPRSMgr::OnAppInit() {
    Setup.AddHandler(&InitSection, &ReadSection, &WriteSection, GetSetupTag(), &AfterRead, &BeforeWrite);
    Coms.AddSupport(L"GPRS", 42, &RegisterPort, &UnRegisterPort, &ShortStatus, &LongStatus, false);
}

void TGPRSMgr::OnAppExit() {
    // Devices are stopped before the device kind is removed from the registry.
    StopDevices();
    Coms.RemoveSupport(L"GPRS");
}

CString TGPRSMgr::SMSCommand(CString command, CString originator) {
    CString reply = L"No SMS/GPRS services are currently enabled\r\n";
    LockRead();
    TGPRS* enabled = nullptr;
    // The loop stops at the first enabled device: with devices on COM2 (disabled) and COM3
    // (enabled), COM3 answers.
    for (int i = 0; i < GetCount() && !enabled; ++i)
        if (GetDevice(i)->Enabled.AsInteger() == 1) enabled = GetDevice(i);
    if (command.IsEmpty()) {
        if (GetCount() > 0) {
            // With devices present but none enabled, the reply is empty rather than the default
            // text.
            reply.Empty();
            if (enabled) reply += enabled->GetLongStatus();
        }
    } else if (enabled) {
        CString answer;
        enabled->SMSCommand(command, originator, answer, true);
        reply = answer;
    }
    // The read lock covers both the search and the command, so the chosen device stays registered
    // while it answers.
    UnlockRead();
    return reply;
}

// Returns null when allocation fails, like both menu factories below.
TComsDevice* TGPRSMgr::CreateDevice(int port) { return new (std::nothrow) TGPRS(port); }

void TGPRSMgr::OnReadAgain(TComsDevice& device) { static_cast<TGPRS&>(device).SignalModemSettingChange(); }

TDisplayMenu* TGPRSMgr::CreateSetupMenu(TComsDevice& device) {
    return new (std::nothrow) TGPRSSetupMenu(static_cast<TGPRS&>(device));
}

TDisplayMenu* TGPRSMgr::CreateDiagnosticMenu(TComsDevice& device) {
    return new (std::nothrow) TGPRSDiagnosticMenu(static_cast<TGPRS&>(device));
}

bool TGPRSMgr::ReservePort(int port, TDisplayMenu* setup, TDisplayMenu* diagnostics) {
    // Installs the menu run and delete calls before the port takes the menus.
    TComs::SetMenuCalls(&RunMenu, &DeleteMenu);
    return Coms.ReservePort(port, L"GPRS", setup, diagnostics);
}

void TGPRSMgr::ReleasePort(int port) { Coms.ReleasePort(port); }

void TGPRSMgr::SetReadyState(int port) { Coms.SetReadyState(port); }

bool TGPRSMgr::FixedInternalPorts() { return TComs::FixedInternalPorts(); }

CString TGPRSMgr::GetFixedPurpose(int port) { return TComs::GetFixedPurpose(port); }

LPCTSTR GetGPRSPath() { return GetModulePath(GetModuleHandle(L"GPRS")); }
LPCTSTR GetGPRSVersion() { return GetModuleVersion(GetModuleHandle(L"GPRS")); }
