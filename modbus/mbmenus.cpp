/*
 * Front-panel menus for Modbus. TMBCounterMenu lists a server's eight counters and a "Reset
 * counts" item. The port and TCP setup menus edit properties on copies and stop the port or server
 * before storing a change and start it again after. The test and diagnostic menus show the
 * counters. The port menus Hold their port in the constructor and release it through MBMgr in the
 * destructor.
 */
#include "modbus/mbmenus.h"

#include <atomic>

#include "base/services/report.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "modbus/mbmgr.h"
#include "modbus/mbserver.h"

namespace {

const wchar_t kSetupEnd[] = L"End MODBUS Menu";

// Entry i must be the same counter that kCounterNames[i] names, because the build and the update
// both index the two arrays together.
std::atomic<int> TMBServer::*const kCounterFields[TMBCounterMenu::kCounters] = {
    &TMBServer::BusMsgCount,       &TMBServer::BusCommErrorCount, &TMBServer::SlaveExceptionCount,
    &TMBServer::SlaveMsgCount,     &TMBServer::BroadcastMsgCount, &TMBServer::SlaveNAKCount,
    &TMBServer::SlaveBusyCount,    &TMBServer::CharOverrunCount};

CString Decimal(int value) {
    CString s;
    s.Format(L"%d", value);
    return s;
}

CString TcpTitle(TMBTcpServer* server) {
    CString title;
    title.Format(L"MODBUSTCP (%s)", server->GetShortStatus());
    return title;
}

// These events are passed back to the caller instead of being consumed as a refresh.
bool PassesUp(EDisplayEvents e) { return e == TIMEOUT || e == APPSHUTDOWN || e == EVENT_DISPLAYTAKEN; }

// The menu is built again now, or its terminal text prepared while a terminal is active.
void ShowChanges(TDisplayMenu& menu) {
    if (!dorsel.IsTerminalActive())
        menu.RebuildMenu();
    else
        menu.PrepareTerminalText();
}

// The property of the current item, when the item edits one.
TProperty* CurrentProperty(TDisplayMenu& menu) {
    // Items that are not a TEditProperty, such as the end item, yield null, and the caller falls
    // back to the base menu.
    auto* item = dynamic_cast<TEditProperty*>(menu.GetItem(menu.GetIndex()));
    return item ? &item->GetProperty() : nullptr;
}

}  // namespace

// ---- TMBCounterMenu ----

const wchar_t* const TMBCounterMenu::kCounterNames[kCounters] = {
    L"BusMsgCount",       L"BusCommErrorCount", L"SlaveExceptionCount", L"SlaveMsgCount",
    L"BroadcastMsgCount", L"SlaveNAKCount",     L"SlaveBusyCount",      L"CharOverrunCount"};

void TMBCounterMenu::BuildCounters(TMBServer* server) {
    m_pCounted = server;
    // The pointers are cleared first, so a later call without a server leaves UpdateItem and
    // OnSetSubItem looking at null.
    for (TDisplayItem*& item : m_pItems) item = nullptr;
    if (!server) return;
    for (int i = 0; i < kCounters; ++i) {
        // The value is read once at build time; UpdateItem reads the counter again to refresh the
        // text.
        m_pItems[i] = new TDisplayItem(kCounterNames[i], Decimal((server->*kCounterFields[i]).load()), L"");
        AddItem(*m_pItems[i]);
    }
    // The reset item sits in the extra slot kCounters, after the eight counters.
    m_pItems[kCounters] = new TDisplayItem(L"Reset counts", L"", L"SET clears counts");
    AddItem(*m_pItems[kCounters]);
}

void TMBCounterMenu::UpdateItem(int index) {
    if (!m_pCounted || index < 0 || index >= kCounters || !m_pItems[index]) return;
    m_pItems[index]->m_strValue = Decimal((m_pCounted->*kCounterFields[index]).load());
}

EDisplayEvents TMBCounterMenu::OnSetSubItem() {
    // Any item other than "Reset counts", or a menu with no server, only refreshes.
    if (!m_pCounted || !m_pItems[kCounters] || GetItem(GetIndex()) != m_pItems[kCounters]) return EVENT_REFRESH;
    const EDisplayEvents answer = dorsel.YesNo(L"Reset modbus counts?", dorsel.GetTimeout());
    if (answer == SET) {
        m_pCounted->ClearCounters();
        // The menu comes back on "Reset counts": the index stays through the rebuild.
        SetBuildNeeded(true);
        ShowChanges(*this);
    }
    // A SET or NO answer is consumed as a refresh; only timeout, shutdown and display-taken go up.
    return PassesUp(answer) ? answer : EVENT_REFRESH;
}

// ---- TMBPortSetupMenu ----

TMBPortSetupMenu::TMBPortSetupMenu(TMBSerialPort* port) : m_pPort(port) {
    // This Hold is balanced by MBMgr.ReleasePort in the destructor.
    m_pPort->Hold();
    CString title;
    title.Format(L"MODBUS COM%d", port->m_Port.AsInteger());
    SetTitle(title);
    m_strEndText = kSetupEnd;
    EnableTitle(false);
}

TMBPortSetupMenu::~TMBPortSetupMenu() {
    RemoveItems();
    MBMgr.ReleasePort(m_pPort);
}

void TMBPortSetupMenu::BuildMenu() {
    TMBSerialPort& p = *m_pPort;
    for (TProperty* property : {&p.m_Slave, &p.m_DeviceID, &p.m_BaudRate, &p.m_Parity, &p.m_Protocol,
                                &p.m_RTSPreDataMS, &p.m_RTSPostDataMS, &p.m_WaitForDSR, &p.m_WaitForCTS, &p.m_RS485})
        AddItem(*new TEditProperty(*property));
    // RS-485 is a line of port 4 alone; the handshake lines serve only without it.
    p.m_RS485.Show(p.m_Port.AsInteger() == 4);
    p.m_DeviceID.Show(p.IsSlave());
    // This reads the current RS-485 value, so a change only shows after the rebuild that follows
    // an edit.
    const bool handshake = !static_cast<bool>(p.m_RS485);
    for (TProperty* property : {&p.m_WaitForCTS, &p.m_WaitForDSR, &p.m_RTSPreDataMS, &p.m_RTSPostDataMS})
        property->Show(handshake);
}

EDisplayEvents TMBPortSetupMenu::OnSetSubItem() {
    TProperty* property = CurrentProperty(*this);
    if (!property) return TDisplayMenu::OnSetSubItem();
    // Editing a copy leaves the live property untouched when the edit is cancelled.
    TProperty copy(*property);
    const EDisplayEvents result = dorsel.EditProperty(copy);
    if (result == SET) {
        Report.Debug(L"%s: restarting modbus due to property change", m_pPort->GetName());
        // The port stops before the new value is stored and starts after it, so it reopens with
        // the new settings.
        m_pPort->Stop();
        property->Update(copy);
        m_pPort->Start();
        // The rebuild redoes the Show calls, so changing RS-485 or the slave setting hides or
        // shows the dependent items.
        SetBuildNeeded(true);
        ShowChanges(*this);
    }
    return result;
}

// ---- TMBPortTestMenu ----

TMBPortTestMenu::TMBPortTestMenu(TMBSerialPort* port) : m_pPort(port) {
    m_pPort->Hold();
    CString title;
    title.Format(L"MODBUS COM%d Test", port->m_Port.AsInteger());
    SetTitle(title);
    EnableTitle(false);
    // Always rebuilding lets a switch between slave and master choose between the counters and the
    // status line.
    SetAlwaysBuild(true);
}

TMBPortTestMenu::~TMBPortTestMenu() {
    RemoveItems();
    MBMgr.ReleasePort(m_pPort);
}

void TMBPortTestMenu::BuildMenu() {
    const bool slave = m_pPort->IsSlave();
    m_bOpens = slave;
    if (slave) {
        BuildCounters(&m_pPort->m_Server);
        return;
    }
    // A null server clears m_pCounted, so OnSetSubItem hands SET to the base menu for a master
    // port.
    BuildCounters(nullptr);
    AddItem(*new TDisplayItem(L"Status", L"MODBUS Master", L""));
}

void TMBPortTestMenu::UpdateItem(int index) { TMBCounterMenu::UpdateItem(index); }

EDisplayEvents TMBPortTestMenu::OnSetSubItem() {
    if (!m_pCounted) return TDisplayMenu::OnSetSubItem();
    return TMBCounterMenu::OnSetSubItem();
}

// ---- TMBTcpSetupMenu ----

TMBTcpSetupMenu::TMBTcpSetupMenu(TMBTcpServer* server) : m_pServer(server) {
    SetTitle(TcpTitle(server));
    m_strEndText = kSetupEnd;
    EnableTitle(true);
}

void TMBTcpSetupMenu::BuildMenu() {
    for (TProperty* property : {&m_pServer->m_Enable, &m_pServer->m_Port, &m_pServer->m_EnableLAN})
        AddItem(*new TEditProperty(*property));
}

EDisplayEvents TMBTcpSetupMenu::OnSetSubItem() {
    TProperty* property = CurrentProperty(*this);
    if (!property) return TDisplayMenu::OnSetSubItem();
    TProperty copy(*property);
    // Unlike the port menu, the result is not checked; only a difference in value restarts the
    // server.
    const EDisplayEvents result = dorsel.EditProperty(copy);
    // A value confirmed unchanged leaves the server running.
    if (copy != *property) {
        m_pServer->Stop();
        property->Update(copy);
        m_pServer->Start();
    }
    return result;
}

// ---- TMBTcpDiagnosticMenu ----

TMBTcpDiagnosticMenu::TMBTcpDiagnosticMenu(TMBTcpServer* server) : m_pServer(server) {
    SetTitle(TcpTitle(server));
    EnableTitle(true);
}

void TMBTcpDiagnosticMenu::BuildMenu() { BuildCounters(m_pServer); }
