/*
 * Implements the Modbus manager. Each serial port the com port registry assigns to "MODBUS"
 * becomes a reference-counted TMBSerialPort: it is created with its two menus, reserved, appended
 * to the list under the write lock and then started. Unregistering, a setup reset and destruction
 * take ports out again. The anonymous free functions adapt the registry's and the setup service's
 * plain function pointers to the global MBMgr. BorrowMaster leaves the port lock held for reading
 * and ReturnMaster gives it up, so the two calls must pair on one thread.
 */
#include "modbus/mbmgr.h"

#include <new>

#include "base/services/report.h"
#include "frontpanel/displaymenu.h"
#include "modbus/mbmenus.h"
#include "modbus/mbselections.h"
#include "ports/coms.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

constexpr int kModbusKindId = 69;

// The registry passes the port number first; the second argument, and the bool of UnRegisterPort,
// are ignored.
EDisplayEvents RegisterPort(int port, int) { return MBMgr.Register(port); }
EDisplayEvents UnRegisterPort(int port, int, bool) { return MBMgr.UnRegister(port); }
CString ShortStatus(int port, int) { return MBMgr.GetShortStatus(port); }
// The registry strings the ports' long statuses one after another: each ends its line. The
// port's own text stays a bare line for its other users.
CString LongStatus(int port, int) { return MBMgr.GetLongStatus(port) + L"\r\n"; }

bool InitSection() { return MBMgr.InitSetup(); }
bool ReadSection(CXMLSetup& xml) { return MBMgr.ReadSetup(xml); }
bool WriteSection(CXMLSetup& xml) { return MBMgr.WriteSetup(xml); }
void AfterRead() { MBMgr.AfterReadSetup(); }

// How the registry runs and deletes the port menus it is handed.
EDisplayEvents RunMenu(TDisplayMenu* menu) { return menu->Run(); }
// Deleting a port menu ends that menu's hold on its port, so this can be the call that finally
// deletes a port already released elsewhere.
void DeleteMenu(TDisplayMenu* menu) { delete menu; }
void BeforeWrite() { MBMgr.BeforeWriteSetup(); }

}  // namespace

// ---- TMBSerialPort ----

TMBSerialPort::TMBSerialPort(int port) : m_Server(2) {
    // The Slave setting is the first of the port's ordered settings; the line settings for the
    // port number are added after it.
    m_Slave.Init(true, L"Slave");
    AddOrdered(m_Slave, TProperty::metaYesNo);
    AddLineSettings(*this, port);
    m_Server.m_Port = port;
    m_Server.MirrorProtocolTo(&m_Protocol);
    CString name;
    // For port 3 the master's name is "COM3:", which BorrowMaster compares through GetName when
    // the port is a master.
    name.Format(L"COM%d:", port);
    m_Client.SetPortName(name);
}

TMBSerialPort::~TMBSerialPort() = default;

CString TMBSerialPort::GetSetupTag() {
    CString tag;
    // For port 2 the tag is "SerialPort2"; ReadSetup parses the number back from the text after
    // the first ten characters.
    tag.Format(L"SerialPort%d", m_Port.AsInteger());
    return tag;
}

bool TMBSerialPort::Start() {
    // A master only takes the current settings: nothing is started, and Stop likewise does nothing
    // for a master.
    if (!IsSlave()) {
        m_Client.LoadSerialSettings(GetPropertyList());
        return true;
    }
    // Each port setting whose name the slave also has is copied into the slave's own property
    // before the slave starts; settings the slave lacks are skipped.
    for (TProperty* p : m_order) {
        TProperty* mine = nullptr;
        if (m_Server.GetProperty(p->GetName(), mine) && mine) mine->Update(*p);
    }
    return m_Server.Start();
}

bool TMBSerialPort::Stop() { return IsSlave() ? m_Server.Stop() : true; }

CString TMBSerialPort::GetName() { return IsSlave() ? m_Server.GetName() : m_Client.GetName(); }

// A master always reports "Started", having no running state of its own here.
CString TMBSerialPort::GetShortStatus() { return IsSlave() ? m_Server.GetShortStatus() : CString(L"Started"); }

CString TMBSerialPort::GetLongStatus() {
    if (IsSlave()) return m_Server.GetLongStatus();
    CString text;
    text.Format(L"%s: %s", GetName(), GetShortStatus());
    return text;
}

// ---- TMBMgr ----

TMBMgr::TMBMgr() = default;

TMBMgr::~TMBMgr() {
    // Taken for writing, so this waits for status calls and borrowed masters, which hold the lock
    // for reading, before emptying the list.
    m_portLock.LockWrite(INFINITE);
    // The registry lets go of each port's menus, which hold the port.
    for (TMBSerialPort* p : m_ports) {
        // The com port reservation goes first; ReleasePort then drops the list's hold, and the
        // port is deleted now only if no menu or borrower still holds it.
        Coms.ReleasePort(p->m_Port.AsInteger());
        ReleasePort(p);
    }
    m_ports.clear();
    m_portLock.UnlockWrite();
}

void TMBMgr::OnAppInit() {
    Setup.AddHandler(&InitSection, &ReadSection, &WriteSection, GetSetupTag(), &AfterRead, &BeforeWrite);
    Coms.AddSupport(L"MODBUS", kModbusKindId, &RegisterPort, &UnRegisterPort, &ShortStatus, &LongStatus, false);
}

void TMBMgr::OnAppExit() {
    // Ports are stopped but stay listed; they are freed only by InitSetup, UnRegister or the
    // destructor.
    StopPorts();
    Coms.RemoveSupport(L"MODBUS");
}

bool TMBMgr::StopPorts() {
    Report.Debug(L"Stopping modbus servers");
    // A read lock is enough: stopping changes the ports, not the list.
    m_portLock.LockRead(INFINITE);
    for (TMBSerialPort* p : m_ports) p->Stop();
    m_portLock.UnlockRead();
    m_TcpServer.Stop();
    return true;
}

TMBSerialPort* TMBMgr::CreatePort(int port) {
    TComs::SetMenuCalls(&RunMenu, &DeleteMenu);
    auto* p = new TMBSerialPort(port);
    auto* setup = new TMBPortSetupMenu(p);
    auto* test = new TMBPortTestMenu(p);
    // On success the registry keeps both menus and later deletes them through DeleteMenu.
    if (Coms.ReservePort(port, L"MODBUS", setup, test)) return p;
    // Refused: the menus stay here and go with the port.
    delete setup;
    delete test;
    // With both menus deleted, this drops the port's initial hold of one, which deletes the port.
    ReleasePort(p);
    return nullptr;
}

// std::nothrow makes a failed allocation answer null instead of throwing.
TDisplayMenu* TMBMgr::CreateTcpSetupMenu() { return new (std::nothrow) TMBTcpSetupMenu(&m_TcpServer); }

TDisplayMenu* TMBMgr::CreateTcpDiagnosticMenu() { return new (std::nothrow) TMBTcpDiagnosticMenu(&m_TcpServer); }

void TMBMgr::Append(TMBSerialPort* port) {
    m_portLock.LockWrite(INFINITE);
    m_ports.push_back(port);
    m_portLock.UnlockWrite();
}

void TMBMgr::Discard(TMBSerialPort* port) {
    // Called by UnRegister with the write lock held; the list's hold goes last, so a port whose
    // menu is running survives until the registry deletes that menu.
    port->Stop();
    Coms.ReleasePort(port->m_Port.AsInteger());
    ReleasePort(port);
}

void TMBMgr::HoldPort(TMBSerialPort* port) { port->Hold(); }

void TMBMgr::ReleasePort(TMBSerialPort* port) {
    if (port->Release()) delete port;
}

EDisplayEvents TMBMgr::Register(int port) {
    TMBSerialPort* p = CreatePort(port);
    if (!p) return CANCEL;
    // The port is listed before it starts; a refused reservation answers CANCEL with nothing
    // listed.
    Append(p);
    p->Start();
    Coms.SetReadyState(port);
    return SET;
}

EDisplayEvents TMBMgr::UnRegister(int port) {
    m_portLock.LockWrite(INFINITE);
    for (auto it = m_ports.begin(); it != m_ports.end(); ++it) {
        TMBSerialPort* p = *it;
        if (p->m_Port.AsInteger() != port) continue;
        // Erased before Discard, so the list never holds a pointer the release may delete; the
        // iterator is not used after the erase.
        m_ports.erase(it);
        Discard(p);
        m_portLock.UnlockWrite();
        Coms.SetReadyState(port);
        return SET;
    }
    m_portLock.UnlockWrite();
    Report.Debug(L"Attempt to unregister nonexistant modbus port");
    return CANCEL;
}

TMBSerialPort* TMBMgr::Port(int index) {
    // Bounds-checked: -1 or the count itself answer null.
    if (index < 0 || index >= GetPortCount()) return nullptr;
    return m_ports[static_cast<size_t>(index)];
}

TMBSerialPort* TMBMgr::FindPort(int port) {
    // Takes no lock itself, as callers hold the port lock; the first port with the number is the
    // one returned.
    for (TMBSerialPort* p : m_ports)
        if (p->m_Port.AsInteger() == port) return p;
    return nullptr;
}

CString TMBMgr::GetShortStatus(int port) {
    m_portLock.LockRead(INFINITE);
    TMBSerialPort* p = FindPort(port);
    // The text is built while the lock is held, since the port may leave the list once the lock is
    // given up.
    const CString text = p ? p->GetShortStatus() : CString(L"Port not found");
    m_portLock.UnlockRead();
    return text;
}

CString TMBMgr::GetLongStatus(int port) {
    m_portLock.LockRead(INFINITE);
    TMBSerialPort* p = FindPort(port);
    const CString text = p ? p->GetLongStatus() : CString(L"Port not found");
    m_portLock.UnlockRead();
    return text;
}

bool TMBMgr::InitSetup() {
    // Every port is stopped, then released and the list rebuilt from nothing, as for a fresh
    // setup.
    StopPorts();
    m_portLock.LockWrite(INFINITE);
    for (TMBSerialPort* p : m_ports) {
        const int n = p->m_Port.AsInteger();
        Coms.ReleasePort(n);
        Coms.SetReadyState(n);
        ReleasePort(p);
    }
    m_ports.clear();
    m_portLock.UnlockWrite();
    if (TComs::FixedInternalPorts()) {
        // Only COM2 and COM3 are considered here, each getting a Modbus port only when its fixed
        // purpose is "MODBUS".
        for (int n : {2, 3}) {
            if (TComs::GetFixedPurpose(n) != L"MODBUS") continue;
            if (TMBSerialPort* p = CreatePort(n)) {
                Append(p);
                p->Start();
            } else {
                Report.Warning(L"Failed creating modbus port on COM%d:", n);
            }
        }
    }
    m_TcpServer.InitSetup();
    m_TcpServer.Start();
    return true;
}

bool TMBMgr::ReadSetup(CXMLSetup& xml) {
    CXMLToken token;
    xml.ReadNextToken(token);
    // Each start tag in the section is one port or the TCP server; the loop ends at the first
    // token that is not a start tag.
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString tag = token.m_strText;
        // Only tags longer than "SerialPort" match; "SerialPort12" gives 12, and a non-numeric
        // rest gives 0 from wcstol.
        if (tag.GetLength() > 10 && tag.Left(10) == L"SerialPort") {
            const int n = static_cast<int>(wcstol(tag.Mid(10).c_str(), nullptr, 10));
            // A listed port is updated in place under the read lock, which is given up before
            // CreatePort, as Append takes the lock for writing.
            m_portLock.LockRead(INFINITE);
            TMBSerialPort* p = FindPort(n);
            if (p) {
                p->Stop();
                p->ReadSetup(xml);
                p->Start();
            }
            m_portLock.UnlockRead();
            if (p) {
                // Updated in place.
            } else if (TComs::FixedInternalPorts() && (n == 2 || n == 3)) {
                Report.Warning(L"%s not found", tag);
                xml.SkipToNextStart();
            } else if ((p = CreatePort(n)) != nullptr) {
                p->ReadSetup(xml);
                Append(p);
                p->Start();
            } else {
                Report.Warning(L"Failed creating modbus port on COM%d:", n);
                xml.SkipToNextStart();
            }
        } else if (tag == L"TcpServer") {
            m_TcpServer.Stop();
            m_TcpServer.ReadSetup(xml);
            m_TcpServer.Start();
        } else {
            Report.Debug(L"Unexpected modbus server tag \"%s\". Skipping.", tag);
            xml.SkipToNextStart();
        }
        xml.ReadNextToken(token);
    }
    return true;
}

bool TMBMgr::WriteSetup(CXMLSetup& xml) {
    CString tag;
    // Written as the ModbusMgr start tag, each listed port's element, the TCP server's element,
    // then the end tag.
    tag.Format(L"<%s>", GetSetupTag());
    xml.WriteStartTag(tag);
    m_portLock.LockRead(INFINITE);
    for (TMBSerialPort* p : m_ports) p->WriteSetup(xml);
    m_portLock.UnlockRead();
    m_TcpServer.WriteSetup(xml);
    tag.Format(L"</%s>", GetSetupTag());
    xml.WriteEndTag(tag);
    return true;
}

// Unset hooks answer false, do nothing, or give an empty text, so these can be called before the
// engine sets them.
bool TMBMgr::IsRecording() { return m_isRecording ? m_isRecording() : false; }

void TMBMgr::StartRecording() {
    if (m_startRecording) m_startRecording(true);
}

void TMBMgr::StopRecording() {
    if (m_stopRecording) m_stopRecording(true);
}

CString TMBMgr::GetCurData() { return m_getCurData ? m_getCurData() : CString(); }

CString TMBMgr::GetSensorsData() { return m_getSensorsData ? m_getSensorsData() : CString(); }

TMBSerialClient* TMBMgr::BorrowMaster(const CString& name, TMBSerialPort*& port) {
    port = nullptr;
    m_portLock.LockRead(INFINITE);
    for (TMBSerialPort* p : m_ports) {
        // Only masters are lent; a slave port with the same name is passed over.
        if (p->IsSlave() || p->GetName() != name) continue;
        p->Hold();
        port = p;
        // Returns with the read lock still held so the list cannot change until ReturnMaster; the
        // hold keeps the port itself alive.
        return &p->m_Client;
    }
    // The lock is given up here only when no master matched.
    m_portLock.UnlockRead();
    return nullptr;
}

void TMBMgr::ReturnMaster(TMBSerialPort* port) {
    // A null port means the borrow failed and nothing is held, so nothing is unlocked.
    if (!port) return;
    ReleasePort(port);
    m_portLock.UnlockRead();
}
