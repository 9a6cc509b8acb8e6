/*
 * The settings page's properties move between the menu and the adapter through TLanMgr.
 * GetLanSettings fills them in BuildMenu. TLANSetupMenu::OnRunExit hands the exit event to
 * ApplySettings, which calls SetLanSettings with all eight values once any edit is marked changed.
 * The setup menu keeps pointers to the server list and the page so that IsAProperty can exclude
 * them. ShowHideProperties ties the power window's three items to the Power value.
 */
#include "lan/lanmenus.h"

#include "base/net/lanmgr.h"
#include "base/services/boardapi.h"
#include "base/services/report.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "lan/lan.h"
#include "serialprotocol/halvet.h"
#include "telemetry/txserversmenu.h"

// ======================= TLANSettingsMenu =======================

TLANSettingsMenu::TLANSettingsMenu() {
    SetTitle(L"Advanced Settings");
    UseDHCP.Init(true, L"Use DHCP");
    UseDHCP.SetMetaType(TProperty::metaYesNo);
    IpAddress.Init(L"", L"Ip Address", TProperty::metaIPAddress);
    SubnetMask.Init(L"", L"Subnet Mask", TProperty::metaIPAddress);
    DefaultGateway.Init(L"", L"Default Gateway", TProperty::metaIPAddress);
    PrimaryDNS.Init(L"", L"Primary DNS", TProperty::metaIPAddress);
    SecondaryDNS.Init(L"", L"Secondary DNS", TProperty::metaIPAddress);
    PrimaryWINS.Init(L"", L"Primary WINS", TProperty::metaIPAddress);
    SecondaryWINS.Init(L"", L"Secondary WINS", TProperty::metaIPAddress);
}

void TLANSettingsMenu::BuildMenu() {
    bool dhcp = true;
    CString ip, mask, gateway, dns1, dns2, wins1, wins2;
    // On a failed read the properties keep their previous values, which are DHCP on and empty
    // addresses at the first build.
    if (TLanMgr::GetLanSettings(dhcp, ip, mask, gateway, dns1, dns2, wins1, wins2)) {
        UseDHCP = dhcp;
        IpAddress = ip;
        SubnetMask = mask;
        DefaultGateway = gateway;
        PrimaryDNS = dns1;
        SecondaryDNS = dns2;
        PrimaryWINS = wins1;
        SecondaryWINS = wins2;
    } else {
        Report.Debug(L"Failed getting LAN settings");
    }
    for (TProperty* p : {&UseDHCP, &IpAddress, &SubnetMask, &DefaultGateway, &PrimaryDNS, &SecondaryDNS,
                         &PrimaryWINS, &SecondaryWINS})
        AddItem(*new TEditProperty(*p));
    // Visibility is applied after the items exist, so it matches the DHCP value just loaded.
    ShowHideAddresses();
}

void TLANSettingsMenu::ShowHideAddresses() {
    const bool dhcp = UseDHCP.AsInteger() != 0;
    for (TProperty* p :
         {&IpAddress, &SubnetMask, &DefaultGateway, &PrimaryDNS, &SecondaryDNS, &PrimaryWINS, &SecondaryWINS})
        p->Show(!dhcp);
}

EDisplayEvents TLANSettingsMenu::OnSetSubItem() {
    // The DHCP value is taken before the base handles SET so that a change made by that edit can
    // be detected. Only then are the addresses shown or hidden and the displays redrawn.
    const int dhcp = UseDHCP.AsInteger();
    const EDisplayEvents result = TDisplayMenu::OnSetSubItem();
    if (UseDHCP.AsInteger() != dhcp) {
        ShowHideAddresses();
        UpdateDisplays();
    }
    return result;
}

EDisplayEvents TLANSettingsMenu::ApplySettings(EDisplayEvents event) {
    std::vector<TEditProperty*> changed;
    for (TDisplayItem* item : m_Items) {
        auto* edit = dynamic_cast<TEditProperty*>(item);
        if (edit && edit->IsChanged()) changed.push_back(edit);
    }
    // When nothing is marked changed, no write and no reboot prompt happen.
    if (changed.empty()) return event;
    auto text = [](const TProperty& p) { return CString(p.AsCString()); };
    // All eight values are sent even if only one changed, because SetLanSettings takes the full
    // set.
    if (!TLanMgr::SetLanSettings(UseDHCP.AsInteger() != 0, text(IpAddress), text(SubnetMask), text(DefaultGateway),
                                 text(PrimaryDNS), text(SecondaryDNS), text(PrimaryWINS), text(SecondaryWINS))) {
        // The edits stay marked: the next normal exit tries again.
        Report.Debug(L"Failed setting LAN settings");
        dorsel.Message(L"Failed setting", L"LAN settings");
        return event;
    }
    // The marks are cleared only after a successful write, so a later exit neither writes nor
    // prompts again.
    for (TEditProperty* edit : changed) edit->ClearChanged();
    if (dorsel.YesNo(L"Reboot now?") == SET) {
        Report.Debug(L"Rebooting to load new LAN settings");
        API_Shutdown(L"LAN", true);
        // The shutdown is reported to the caller as the exit event, in place of the event that was
        // passed in.
        return APPSHUTDOWN;
    }
    return event;
}

// ======================= TLANSetupMenu =======================

TLANSetupMenu::TLANSetupMenu(TLAN& device) : TTelemetryDeviceMenu(device), m_LAN(device) {
    EnableTitle(true);
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = 4000;
    m_dwHintTime = 4000;
    m_nRefreshPeriod = 1000;
    m_bValueShown = true;
    UpdateText();
}

void TLANSetupMenu::UpdateText() {
    if (m_bRunning) {
        m_strName = L"LAN";
    } else {
        m_strName.Format(L"LAN (%s)", m_LAN.GetShortStatus().GetString());
    }
    m_strValue.Empty();
}

EDisplayEvents TLANSetupMenu::Run() {
    SetTitle(L"LAN");
    // The end line is built from the device name at each entry.
    m_strEndText.Format(L"End %s Menu", m_LAN.GetName().GetString());
    return TTelemetryDeviceMenu::Run();
}

EDisplayEvents TLANSetupMenu::OnRunExit(EDisplayEvents event) {
    // Time-out, shut-down and a terminal taking the display leave the edits for a later exit.
    if (m_pSettings && !Dorsel::IsSystemEvent(event))
        return m_pSettings->ApplySettings(event);
    return event;
}

void TLANSetupMenu::AddCommonProperties() {
    // Power and its window come first, then Halvet.MasterID, and only then does the base add the
    // common telemetry properties.
    for (TProperty* p : {&m_LAN.Power, &m_LAN.PwrOnInterval, &m_LAN.PwrOnTime, &m_LAN.PwrOnDuration, &Halvet.MasterID})
        AddItem(*new TEditProperty(*p));
    TTelemetryDeviceMenu::AddCommonProperties();
}

void TLANSetupMenu::AddCustomProperties() {
    m_pTxServers = new TTxServersMenu(m_LAN);
    AddItem(*m_pTxServers);
    m_pSettings = new TLANSettingsMenu();
    AddItem(*m_pSettings);
}

void TLANSetupMenu::ShowHideProperties() {
    TTelemetryDeviceMenu::ShowHideProperties();
    // This is a text comparison: any Power value other than exactly "Scheduled" hides the three
    // window items.
    const bool scheduled = CString(m_LAN.Power.AsCString()) == L"Scheduled";
    for (TProperty* p : {&m_LAN.PwrOnInterval, &m_LAN.PwrOnTime, &m_LAN.PwrOnDuration}) p->Show(scheduled);
}

bool TLANSetupMenu::IsAProperty(TDisplayItem* item) {
    // The server list and the settings page are submenus, so the base's property handling skips
    // them.
    return item != m_pTxServers && item != m_pSettings && TTelemetryDeviceMenu::IsAProperty(item);
}
