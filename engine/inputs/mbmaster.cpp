// The Modbus master of a Modbus input or an MBOut measurement.
#include "engine/inputs/internal/mbmaster.h"

#include "modbus/mbclient.h"
#include "modbus/mbmgr.h"

TMBClient* TcpMaster(TMBTcpClient*& owned, const TMBMasterSetting& setting) {
    // One client is kept across calls, and the address, port and LAN flag are applied again on
    // every call, so changed settings take effect on the next use.
    if (!owned) owned = new TMBTcpClient();
    owned->SetIPAddress(setting.ipAddress.AsCString());
    owned->SetIPPort(setting.ipPort.AsInteger());
    owned->SetEnableLAN(setting.enableLAN.AsInteger() != 0);
    return owned;
}

void DropTcpMaster(TMBTcpClient*& owned) {
    // The pointer is cleared, so a later TcpMaster makes a new client.
    delete owned;
    owned = nullptr;
}

TMBClient* ConfigureMaster(TMBClient* client, const TMBMasterSetting& setting) {
    if (client) {
        client->SetDeviceID(setting.deviceID.AsInteger());
        client->SetSlaveTimeout(setting.timeout.AsInteger());
        client->SetNumRetries(setting.retries.AsInteger());
    }
    return client;
}

void ReturnSerialMaster(TMBClient*& client, TMBSerialPort*& port) {
    // A null client means nothing was borrowed. Both pointers are cleared, so a second call does
    // nothing.
    if (!client) return;
    client->Unlock();
    client = nullptr;
    MBMgr.ReturnMaster(port);
    port = nullptr;
}
