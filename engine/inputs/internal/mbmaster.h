// The Modbus master a Modbus input or an MBOut measurement talks through: a serial port's
// master borrowed from the Modbus manager for one run, or a TCP master the element owns.
#pragma once
#include "setup/property.h"

class TMBClient;
class TMBSerialPort;
class TMBTcpClient;

// The element's settings of its master.
struct TMBMasterSetting {
    const TProperty& ipAddress;
    const TProperty& ipPort;
    const TProperty& enableLAN;
    const TProperty& deviceID;
    const TProperty& timeout;  // ms
    const TProperty& retries;
};

// The element's own TCP master, made on first use and pointed at IPAddress, IPPort and
// EnableLAN on every use.
TMBClient* TcpMaster(TMBTcpClient*& owned, const TMBMasterSetting& setting);

// A serial run gives up the element's TCP master.
void DropTcpMaster(TMBTcpClient*& owned);

// The chosen master takes DeviceID, Timeout and Retries; null stays null.
TMBClient* ConfigureMaster(TMBClient* client, const TMBMasterSetting& setting);

// The end of a serial run: the master unlocked and handed back to its port.
void ReturnSerialMaster(TMBClient*& client, TMBSerialPort*& port);
