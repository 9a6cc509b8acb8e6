// The Modbus menus of the front panel: for each Modbus serial port a setup menu and a test menu,
// which the manager creates with the port and hands to the com port registry with the port's
// reservation; for the TCP server a setup menu and a diagnostics menu, which the main program
// asks the manager for and owns.
//
//   TMBPortSetupMenu      "MODBUS COM%d"        the port's settings; a change restarts the port
//   TMBPortTestMenu       "MODBUS COM%d Test"   the slave's eight counters and "Reset counts",
//                                               or "Status, MODBUS Master" in master mode
//   TMBTcpSetupMenu       "MODBUSTCP (%s)"      Enable, Port, EnableLAN; a change restarts
//   TMBTcpDiagnosticMenu  "MODBUSTCP (%s)"      the TCP server's counters and "Reset counts"
//
// A port menu keeps its port alive (a hold on it) until the registry deletes the menu, so a port
// released while one of its menus runs goes only when the menu has returned.
#pragma once
#include "frontpanel/displaymenu.h"
#include "modbus_api.h"

class TMBSerialPort;
class TMBServer;
class TMBTcpServer;
class TEditProperty;

// The eight counters of a server with a reset item: the common part of the two test menus.
class MODBUS_API TMBCounterMenu : public TDisplayMenu {
public:
    static constexpr int kCounters = 8;
    static const wchar_t* const kCounterNames[kCounters];

    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

protected:
    // The counter items and "Reset counts" of the server; null: none (master mode).
    void BuildCounters(TMBServer* server);

    TMBServer* m_pCounted = nullptr;
    TDisplayItem* m_pItems[kCounters + 1] = {};
};

class MODBUS_API TMBPortSetupMenu : public TDisplayMenu {
public:
    explicit TMBPortSetupMenu(TMBSerialPort* port);
    ~TMBPortSetupMenu() override;

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

private:
    TMBSerialPort* m_pPort;
};

class MODBUS_API TMBPortTestMenu : public TMBCounterMenu {
public:
    explicit TMBPortTestMenu(TMBSerialPort* port);
    ~TMBPortTestMenu() override;

    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

private:
    TMBSerialPort* m_pPort;
};

class MODBUS_API TMBTcpSetupMenu : public TDisplayMenu {
public:
    explicit TMBTcpSetupMenu(TMBTcpServer* server);

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

private:
    TMBTcpServer* m_pServer;
};

class MODBUS_API TMBTcpDiagnosticMenu : public TMBCounterMenu {
public:
    explicit TMBTcpDiagnosticMenu(TMBTcpServer* server);

    void BuildMenu() override;

private:
    TMBTcpServer* m_pServer;
};
