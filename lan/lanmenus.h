// The LAN device's setup menu and its page of the Ethernet adapter's network settings.
//
// TLANSetupMenu: "LAN (<status>)" in the communications menu. Inside: the power policy (the
// window's three items only for "Scheduled"), the station's BXP master identity, the common
// telemetry settings, the server list, the page "Advanced Settings" and the output list.
//
// TLANSettingsMenu: an inline page whose eight items (DHCP and seven addresses) show in the
// setup menu's own list. It reads the adapter's settings the first time it is shown and keeps
// its edits until the setup menu is left normally; then the edited settings are stored in the
// registry for the next start (never applied to the running network) and a reboot is offered.
// A refused write keeps the edits marked, so a later exit tries again.
//
// Everything here runs on the front-panel thread.
#pragma once
#include "frontpanel/displaymenu.h"
#include "lan_api.h"
#include "setup/property.h"
#include "telemetry/telemetrymenus.h"

class TLAN;
class TTxServersMenu;

class LAN_API TLANSettingsMenu : public TInlineMenu {
public:
    TLANSettingsMenu();

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    // The edited settings written (none edited: nothing, the event back), then "Reboot now?":
    // APPSHUTDOWN after a yes, else the event.
    EDisplayEvents ApplySettings(EDisplayEvents event);
    // The seven addresses hidden while DHCP is on.
    void ShowHideAddresses();

    TProperty UseDHCP;
    TProperty IpAddress;
    TProperty SubnetMask;
    TProperty DefaultGateway;
    TProperty PrimaryDNS;
    TProperty SecondaryDNS;
    TProperty PrimaryWINS;
    TProperty SecondaryWINS;
};

class LAN_API TLANSetupMenu : public TTelemetryDeviceMenu {
public:
    explicit TLANSetupMenu(TLAN& device);

    void UpdateText() override;
    EDisplayEvents Run() override;
    EDisplayEvents OnRunExit(EDisplayEvents event) override;
    void AddCommonProperties() override;
    void AddCustomProperties() override;
    void ShowHideProperties() override;
    bool IsAProperty(TDisplayItem* item) override;

    TLANSettingsMenu* GetSettingsMenu() const { return m_pSettings; }

private:
    TLAN& m_LAN;
    TTxServersMenu* m_pTxServers = nullptr;
    TLANSettingsMenu* m_pSettings = nullptr;
};
