// TMBMgr and the global MBMgr: the station's Modbus serial ports and its one Modbus TCP server,
// their setup section "ModbusMgr", the device kind "MODBUS" of the com port registry, and the
// engine's five functions through which Modbus requests reach recording and current data.
//
// A serial port with the Modbus purpose is a TMBSerialPort: its settings, and both a slave and a
// master for the port. "Slave" chooses which is in use. Its setup and test menus go to the com
// port registry with the port's reservation. The engine's Modbus inputs and output
// borrow a master port's master through TMBMasterLease, which keeps the port alive and holds the
// port lock for reading until the master is returned.
//
// Locks: the registry's locks before the port lock; the port lock before a port's own locks.
#pragma once
#include <atomic>
#include <vector>

#include "base/services/displayevents.h"
#include "base/services/locks.h"
#include "modbus/mbclient.h"
#include "modbus/mbserver.h"
#include "modbus_api.h"
#include "platform/text/strings.h"

class CXMLSetup;
class TDisplayMenu;

class MODBUS_API TMBSerialPort : public TMBPropertyContainer, public TMBLineSettings {
public:
    explicit TMBSerialPort(int port);
    ~TMBSerialPort() override;

    // "SerialPort%d" with Port.
    CString GetSetupTag() override;
    // Slave: the slave takes the port's settings and starts. Master: the master takes them.
    bool Start();
    // Slave: the slave stops. The role is read now, so a change of Slave between Stop and
    // Start stops the old role and starts the new one.
    bool Stop();
    CString GetName();
    CString GetShortStatus();
    CString GetLongStatus();
    bool IsSlave() const { return static_cast<bool>(m_Slave); }

    // Holders keep the port object alive after it has left the manager's list (a running menu
    // of the port, a borrowed master); the manager's list holds it too. Release answers true
    // when that was the last hold: the caller deletes the port.
    void Hold() { ++m_nHolds; }
    bool Release() { return --m_nHolds == 0; }
    int Holds() const { return m_nHolds.load(); }

    TProperty m_Slave;

    TMBSerialServer m_Server;
    TMBSerialClient m_Client;

private:
    std::atomic<int> m_nHolds{1};
};

using TMBIsRecordingHook = bool (*)();
using TMBRecordingHook = void (*)(bool async);
using TMBTextHook = CString (*)();

class MODBUS_API TMBMgr {
public:
    TMBMgr();
    virtual ~TMBMgr();
    TMBMgr(const TMBMgr&) = delete;
    TMBMgr& operator=(const TMBMgr&) = delete;

    // Registers the setup section and the device kind "MODBUS".
    void OnAppInit();
    // Stops every port and the TCP server, then removes the device kind.
    void OnAppExit();
    bool StopPorts();

    // The registry's callbacks: SET when the port was taken or let go, CANCEL otherwise.
    EDisplayEvents Register(int port);
    EDisplayEvents UnRegister(int port);
    // "Port not found" for a number without a Modbus port.
    CString GetShortStatus(int port);
    CString GetLongStatus(int port);

    bool InitSetup();
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);
    CString GetSetupTag() const { return L"ModbusMgr"; }
    void AfterReadSetup() {}
    void BeforeWriteSetup() {}

    // New menus over the TCP server, owned by the caller; null when no memory is left.
    TDisplayMenu* CreateTcpSetupMenu();
    TDisplayMenu* CreateTcpDiagnosticMenu();

    // The engine's functions; unset ones answer false, an empty text, or do nothing.
    void SetIsRecordingHook(TMBIsRecordingHook hook) { m_isRecording = hook; }
    void SetStartRecordingHook(TMBRecordingHook hook) { m_startRecording = hook; }
    void SetStopRecordingHook(TMBRecordingHook hook) { m_stopRecording = hook; }
    void SetGetCurDataHook(TMBTextHook hook) { m_getCurData = hook; }
    void SetGetSensorsDataHook(TMBTextHook hook) { m_getSensorsData = hook; }
    bool IsRecording();
    // Asynchronous, as a request must be answered at once.
    void StartRecording();
    void StopRecording();
    CString GetCurData();
    CString GetSensorsData();

    // The port list and its lock: readers hold the lock for reading.
    bool LockPorts() { return m_portLock.LockRead(INFINITE); }
    void UnlockPorts() { m_portLock.UnlockRead(); }
    // A port of the list, under LockPorts; null outside the list.
    TMBSerialPort* Port(int index);
    int GetPortCount() const { return static_cast<int>(m_ports.size()); }
    // The port with the Port number, under LockPorts; null when there is none.
    TMBSerialPort* FindPort(int port);

    // Borrowing a master port's master: the port lock is held for reading and the port kept
    // alive from BorrowMaster until ReturnMaster (on the same thread). Null, with nothing
    // held, when no master port has the name (COM3:).
    TMBSerialClient* BorrowMaster(const CString& name, TMBSerialPort*& port);
    void ReturnMaster(TMBSerialPort* port);
    // Keeps a port alive while something outside the list uses it (a menu of the port).
    void HoldPort(TMBSerialPort* port);
    void ReleasePort(TMBSerialPort* port);

    std::vector<TMBSerialPort*> m_ports;
    TMBTcpServer m_TcpServer;

private:
    // A port for the number, its com port reserved under "MODBUS"; null when refused.
    TMBSerialPort* CreatePort(int port);
    void Append(TMBSerialPort* port);
    // Takes a port out of use: stopped, its com port released, the list's hold dropped.
    void Discard(TMBSerialPort* port);

    TRWLock m_portLock;
    TMBIsRecordingHook m_isRecording = nullptr;
    TMBRecordingHook m_startRecording = nullptr;
    TMBRecordingHook m_stopRecording = nullptr;
    TMBTextHook m_getCurData = nullptr;
    TMBTextHook m_getSensorsData = nullptr;
};

extern MODBUS_API TMBMgr MBMgr;

// A borrowed master, returned when the lease ends.
class TMBMasterLease {
public:
    explicit TMBMasterLease(const CString& name) : m_master(MBMgr.BorrowMaster(name, m_port)) {}
    ~TMBMasterLease() {
        if (m_master) MBMgr.ReturnMaster(m_port);
    }
    TMBMasterLease(const TMBMasterLease&) = delete;
    TMBMasterLease& operator=(const TMBMasterLease&) = delete;
    TMBSerialClient* Get() const { return m_master; }
    explicit operator bool() const { return m_master != nullptr; }

private:
    TMBSerialPort* m_port = nullptr;
    TMBSerialClient* m_master;
};
