/*
 * Builds and runs the setup menu of a cellular device on top of the common telemetry device menu.
 * AddCustomProperties fills it once with the server submenu followed by one edit item per cellular
 * property. ShowHideProperties then hides the items whose setting does not apply under the current
 * choices, and OnRunExit checks the band choice before the menu is left. The server submenu's
 * pointer is kept so IsAProperty can tell it apart from the property items.
 */
#include "cellular/gprssetupmenu.h"

#include "cellular/gprs.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "telemetry/txserversmenu.h"

TGPRSSetupMenu::TGPRSSetupMenu(TGPRS& device) : TTelemetryDeviceMenu(device), m_GPRS(device) {}

void TGPRSSetupMenu::AddCustomProperties() {
    // The submenu is added first, so it stays at the top of the list above every property item;
    // its pointer is kept for IsAProperty.
    m_pTxServers = new TTxServersMenu(m_GPRS);
    AddItem(*m_pTxServers);
    TGPRS& d = m_GPRS;
    // Each pair is a property and whether its edit item hides the typed value; only the passwords
    // and the PIN are masked. The items appear in the order of this array.
    const std::pair<TProperty*, bool> items[] = {
        {&d.PwrOnInterval, false},    {&d.PwrOnTime, false},        {&d.PwrOnDuration, false},
        {&d.PwrOnAction, false},      {&d.ConnectPrimaryIP, false}, {&d.ConnectSecondaryIP, false},
        {&d.ConnectPort, false},      {&d.ConnectPassword, true},   {&d.CSDShoulderTap, false},
        {&d.SMSTxMode, false},        {&d.SMSTxList, false},        {&d.SMSAlarmsEnable, false},
        {&d.SMSNotifyEnable, false},  {&d.SMSNotifyList, false},    {&d.DataPassword, true},
        {&d.SetupPassword, true},     {&d.DataUserList, false},     {&d.SetupUserList, false},
        {&d.ModemAPN, false},         {&d.ModemUserName, false},    {&d.ModemPassword, true},
        {&d.ModemPin, true},          {&d.ModemType, false},        {&d.UseModemSettings, false},
        {&d.ATTSupport, false},       {&d.Network, false},          {&d.AutoBand, false},
        {&d.Band2g, false},           {&d.Band3g, false},           {&d.Operator, false},
        {&d.Warmup, false},           {&d.UseDigIO, false},         {&d.RelayModule, false},
        {&d.RelayChannel, false},     {&d.RelayInvertOutput, false},
    };
    for (const auto& [property, masked] : items) {
        auto* item = new TEditProperty(*property);
        item->SetMasked(masked);
        AddItem(*item);
    }
}

void TGPRSSetupMenu::ShowHideProperties() {
    // The base call runs first, so the common items' visibility is settled before the cellular
    // ones are adjusted.
    TTelemetryDeviceMenu::ShowHideProperties();
    TGPRS& d = m_GPRS;
    const bool relay = d.UseDigIO.AsInteger() != 0;
    for (TProperty* p : {&d.RelayModule, &d.RelayChannel, &d.RelayInvertOutput}) p->Show(relay);
    // When the modem's own settings are used, every radio item is hidden. Example:
    // UseModemSettings 0, AutoBand 0 and ModemType 1 show ATTSupport, AutoBand, Band2g and
    // Operator, and hide Network and Band3g.
    const bool own = d.UseModemSettings.AsInteger() != 0;
    const bool autoBand = d.AutoBand.AsInteger() != 0;
    const bool gprsOnly = d.ModemType.AsInteger() == 1;  // "Brenik GPRS"
    d.ATTSupport.Show(!own);
    d.Network.Show(!own && !gprsOnly);
    d.AutoBand.Show(!own);
    d.Band2g.Show(!own && !autoBand);
    d.Band3g.Show(!own && !autoBand && !gprsOnly);
    d.Operator.Show(!own && !autoBand);
}

bool TGPRSSetupMenu::IsAProperty(TDisplayItem* item) {
    // The server submenu is a plain menu item rather than a property edit, so it is excluded
    // before the base test.
    return item != m_pTxServers && TTelemetryDeviceMenu::IsAProperty(item);
}

EDisplayEvents TGPRSSetupMenu::OnRunExit(EDisplayEvents event) {
    TGPRS& d = m_GPRS;
    // The check applies only when the radio settings come from this menu with a fixed band. When
    // it fails, the flash message's result is returned in place of the incoming event.
    const int band = d.Band2g.AsInteger();
    // "900+1900" and "850+1800" mix the bands of two continents.
    if (d.UseModemSettings.AsInteger() == 0 && d.AutoBand.AsInteger() == 0 && d.ATTSupport.AsInteger() != 0 &&
        (band == 1 || band == 2))
        return dorsel.MessageFlash(L"2G band is not", L"allowed w/AT&T", -1);
    return event;
}
