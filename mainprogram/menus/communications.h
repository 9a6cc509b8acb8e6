// The communications menus over the port registry (Coms).
//
// "Communications" under Station Setup: one item per serial port that shows the port's device
// kind and status. SET chooses another kind (the registry asks the port's owner to let go and
// the new kind to take the port); RIGHT opens the device's own setup menu or, on a free port,
// finds out what is connected by probing it: a satellite transmitter by its link's probe, a
// modem by its answer to "ATI3I4". The LAN and Modbus TCP setup menus follow the ports.
//
// "Communications" under Diagnostics: the test menus of the ports that have one, the LAN and
// Modbus TCP test menus, and "Reset Com Device", which lets go of a port's device, restarts it
// by its own commands (a transmitter and a cellular modem) and takes the port again.
//
// Both menus are built on every entry; everything runs on the front-panel thread.
#pragma once
#include <cstddef>

#include "base/services/displayevents.h"
#include "frontpanel/displaymenu.h"
#include "frontpanel/editproperty.h"
#include "platform/text/strings.h"
#include "setup/property.h"

// The selection's entry for a port without a device.
constexpr const wchar_t* NO_CONNECT = L"NO CONNECT";

// "COM2:", "COM2: (Opening)", "COM2: (Closing)" or "COM2: (<short status>)".
CString GetPortStatusText(int port);

// Sorts in place, ascending, without regard to case.
void SortStringArray(TStringArray& array);

// The device kind a modem's answer to "ATI3I4" names ("VOICE", "GPRS", "IRIDIUM"), or empty;
// the reply ends at its first zero byte.
CString ClassifyModemReply(const char* reply);

// The 8 bytes of the satellite transmitter's probe.
extern const unsigned char TRANSMITTER_PROBE[8];
// Whether the bytes read after the probe are a satellite transmitter's answer.
bool IsTransmitterProbeReply(const unsigned char* reply, size_t length);

// Asks the modem on the port at the bit rate who it is; true and the kind when it was
// recognised.
bool ProbeModem(const CString& portName, unsigned long baud, CString& kind);

// Probes the free port and registers what it finds; 256, 512 or 2048 when that ended a
// message, else 0.
EDisplayEvents AutodetectPort(int port);

// Restarts the device of a port the user chooses.
EDisplayEvents ResetComDevice();

// The item's own property, made before the item that edits it.
struct TPortPurposeHolder {
    TProperty m_Purpose;
};

// One port: line 1 its status text, line 2 its device kind.
class TPortPurposeItem : private TPortPurposeHolder, public TEditProperty {
public:
    TPortPurposeItem(int port, const TStringArray& kinds);

    void UpdateText() override;
    EDisplayEvents OnRight() override;
    int GetPort() const { return m_nPort; }

protected:
    EDisplayEvents EditProperty() override;

private:
    // The property and its selection take the kind.
    void ShowKind(const CString& kind);

    int m_nPort;
};

class TCommunicationsMenu : public TDisplayMenu {
public:
    TCommunicationsMenu();
    void UpdateText() override;
    EDisplayEvents Run() override;
    void BuildMenu() override;
};

class TCommsDiagnosticsMenu : public TDisplayMenu {
public:
    TCommsDiagnosticsMenu();
    void UpdateText() override;
    void BuildMenu() override;
};

// A port with a test menu: RIGHT runs it.
class TPortDiagnosticsItem : public TDisplayItem {
public:
    explicit TPortDiagnosticsItem(int port);
    void UpdateText() override;
    EDisplayEvents OnRight() override;
    int GetPort() const { return m_nPort; }

private:
    int m_nPort;
};

class TResetComDeviceItem : public TDisplayItem {
public:
    TResetComDeviceItem();
    EDisplayEvents OnSet() override;
};
