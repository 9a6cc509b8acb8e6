// The editor of a server-list device's servers (the cellular and the LAN device).
//
// TTxServersMenu: "TxServers (n)" in the device's setup menu; inside, one entry per server, then
// "Add Server" (a wizard through address, port, protocol and password, under the setup's write
// lock), "Delete Server" (a choice, a question, the entry taken out of all four lists) and TxMode.
//
// TTxServerMenu: one server, "TX<n>: <address>": its four settings as working copies, written
// back to the device's lists after every edit (only the elements that differ). A server menu
// knows its position in the lists; a deletion renumbers the menus after it at once, so that a
// later edit in one of them writes where its server now is.
//
// Everything here runs on the front-panel thread.
#pragma once
#include "frontpanel/displaymenu.h"
#include "setup/property.h"
#include "telemetry_api.h"

class TEditProperty;
class TTxServersDevice;

class TELEMETRY_API TTxServerMenu : public TDisplayMenu {
public:
    TTxServerMenu(TTxServersDevice& device, int index);

    bool ShowTerminalRightArrow() override;
    void UpdateText() override;
    void BuildMenu() override;
    void UpdateEnd() override;
    EDisplayEvents OnSetSubItem() override;

    // The add wizard on a new server: address, port, protocol and (for the cloud protocol)
    // password, then the commit of whatever was entered; the last editor's event.
    EDisplayEvents RunAddWizard();
    // The working copies that differ from the lists' elements written at the server's index.
    void Commit();

    int GetServerIndex() const { return m_nIndex; }
    void SetServerIndex(int index) { m_nIndex = index; }

    // The address a server without one shows and gets (empty: none).
    static CString DefaultAddress;

    TProperty m_Address;
    TProperty m_Port;
    TProperty m_Protocol;
    TProperty m_Password;

private:
    void ShowHidePassword();

    TEditProperty* m_pAddressItem = nullptr;
    TEditProperty* m_pPortItem = nullptr;
    TEditProperty* m_pProtocolItem = nullptr;
    TEditProperty* m_pPasswordItem = nullptr;
    bool m_bWizard = false;
    TTxServersDevice& m_Device;
    int m_nIndex;
};

class TELEMETRY_API TTxServersMenu : public TDisplayMenu {
public:
    explicit TTxServersMenu(TTxServersDevice& device);

    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    // "TX%d (%s)" for every server, numbered from 1, with its address.
    static TStringArray ServerChoices(TTxServersDevice& device);

protected:
    // SET on "Add Server" and on "Delete Server".
    EDisplayEvents AddServer();
    EDisplayEvents DeleteServer();

private:
    TEditProperty* m_pTxModeItem = nullptr;
    TDisplayItem* m_pAddItem = nullptr;
    TDisplayItem* m_pDeleteItem = nullptr;
    TTxServersDevice& m_Device;
};
