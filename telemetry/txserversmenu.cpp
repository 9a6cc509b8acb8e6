/*
 * Two front-panel menus edit the device's server lists. TTxServerMenu copies one server's four
 * list elements into working properties, filling in defaults for empty ones, and Commit writes
 * each copy back to its list after every edit or wizard run. TTxServersMenu lists one
 * TTxServerMenu per server, then "Add Server", "Delete Server" and TxMode. Adding and deleting
 * hold the setup's write lock while they change the lists. A deletion shifts later list elements
 * down by one, so the server menus after the deleted one are renumbered to match.
 */
#include "telemetry/txserversmenu.h"

#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "setup/selection.h"
#include "setup/setup.h"
#include "telemetry/txserversdevice.h"

namespace {

// How long AddServer and DeleteServer wait for the setup's write lock; if it is not had, they show
// the locked message and change nothing.
constexpr DWORD kSetupLockWait = 1000;
// A server whose port element is 0 shows this port, and the next Commit writes it to the list.
constexpr int kDefaultPort = 15001;
// The only protocol whose servers show a password item, and the only one for which the add wizard
// asks for a password.
constexpr const wchar_t* kCloud = L"Ombrivex Cloud";

// 256, 512 and 2048 end every menu above; anything else keeps the user here.
EDisplayEvents ByRule(EDisplayEvents event) { return Dorsel::IsSystemEvent(event) ? event : EVENT_REFRESH; }

EDisplayEvents SetupLocked() { return dorsel.Message(L"Setup is locked", L"Please try later"); }

}  // namespace

// A documentation address (reaches no one): no outside service's host is built in.
CString TTxServerMenu::DefaultAddress = TTxServersDevice::DefaultServerAddress;

// ======================= TTxServerMenu =======================

TTxServerMenu::TTxServerMenu(TTxServersDevice& device, int index)
    : m_Address(L"IP Address"),
      m_Port(L"IP Port"),
      m_Protocol(L"Tx Protocol"),
      m_Password(L"Server Password"),
      m_Device(device),
      m_nIndex(index) {
    // Each working copy falls back to a default when its element is empty or zero: the address to
    // DefaultAddress, the port to kDefaultPort, the protocol to the first entry of
    // g_siTxProtocols. The first Commit then writes these defaults into the lists.
    CString address(m_Device.TxIPAddresses.GetArray(index).AsCString());
    m_Address = address.IsEmpty() ? DefaultAddress : address;
    const int port = m_Device.TxIPPorts.GetArray(index).AsInteger();
    m_Port = port == 0 ? kDefaultPort : port;
    m_Port.SetRightDigits(5);
    CString protocol(m_Device.TxProtocols.GetArray(index).AsCString());
    m_Protocol = protocol.IsEmpty() ? g_siTxProtocols.GetAt(0) : protocol;
    m_Protocol.SetSelectionInfo(&g_siTxProtocols);
    // With the device's format BXP, this server's protocol is forced to "BXP" and hidden, so the
    // next Commit writes "BXP" into its protocol element.
    if (m_Device.GetFormat() == TTelemetryDevice::fmtBXP) {
        m_Protocol = L"BXP";
        m_Protocol.Hide();
    }
    m_Password = CString(m_Device.TxServerPasswords.GetArray(index).AsCString());
    for (TProperty* p : {&m_Address, &m_Port, &m_Protocol, &m_Password}) p->ClearModified();

    m_strValue = L"";
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = 4000;
    m_dwHintTime = 4000;
    m_nRefreshPeriod = 1000;
    m_strEndText = L"End Server";
    SetAlwaysBuild(true);
    UpdateText();
}

bool TTxServerMenu::ShowTerminalRightArrow() { return !m_bWizard; }

// The shown number is the list index plus one: the server at index 2 is named "TX3: <address>".
void TTxServerMenu::UpdateText() { m_strName.Format(L"TX%d: %s", m_nIndex + 1, CString(m_Address.AsCString()).GetString()); }

void TTxServerMenu::UpdateEnd() { m_strEndText.Format(L"End %s", CString(m_Address.AsCString()).GetString()); }

void TTxServerMenu::BuildMenu() {
    m_pAddressItem = new TEditProperty(m_Address);
    m_pPortItem = new TEditProperty(m_Port);
    m_pProtocolItem = new TEditProperty(m_Protocol);
    m_pPasswordItem = new TEditProperty(m_Password);
    // Only the password item is masked; the address, port and protocol items show their values as
    // typed.
    m_pPasswordItem->SetMasked(true);
    for (TEditProperty* item : {m_pAddressItem, m_pPortItem, m_pProtocolItem, m_pPasswordItem}) AddItem(*item);
    // Run after the items exist, so the password item's visibility follows the protocol the copy
    // holds when the menu is built.
    ShowHidePassword();
}

void TTxServerMenu::ShowHidePassword() { m_Password.Show(CString(m_Protocol.AsCString()) == kCloud); }

EDisplayEvents TTxServerMenu::OnSetSubItem() {
    EDisplayEvents event;
    // The port is edited as a five-digit integer, and it is stored only when the edit ends with
    // SET.
    if (GetItem(GetIndex()) == m_pPortItem && m_pPortItem) {
        int port = m_Port.AsInteger();
        event = dorsel.EditInt(port, L"IP Port", 5);
        if (event == SET) m_Port = port;
    } else {
        event = TDisplayMenu::OnSetSubItem();
    }
    // Runs even after a cancelled edit; Commit writes only elements that differ, so nothing
    // unchanged is rewritten. The protocol may have moved to or from the cloud protocol, and the
    // address may have changed the name.
    Commit();
    ShowHidePassword();
    UpdateText();
    return ByRule(event);
}

EDisplayEvents TTxServerMenu::RunAddWizard() {
    // While this is set, ShowTerminalRightArrow answers false.
    m_bWizard = true;
    // The previous toggle setting is saved here and restored once the wizard ends.
    const bool toggle = dorsel.ToggleBools(false);
    EDisplayEvents event = dorsel.EditProperty(m_Address);
    // Each step runs only when the step before ended with SET. Whatever was entered up to a cancel
    // is still committed below.
    if (event == SET) event = dorsel.EditProperty(m_Port);
    if (event == SET) event = dorsel.EditProperty(m_Protocol);
    if (event == SET && CString(m_Protocol.AsCString()) == kCloud) event = dorsel.EditProperty(m_Password, true);
    Commit();
    UpdateText();
    dorsel.ToggleBools(toggle);
    m_bWizard = false;
    return event;
}

void TTxServerMenu::Commit() {
    const std::pair<TProperty*, TProperty*> pairs[] = {{&m_Address, &m_Device.TxIPAddresses},
                                                       {&m_Port, &m_Device.TxIPPorts},
                                                       {&m_Protocol, &m_Device.TxProtocols},
                                                       {&m_Password, &m_Device.TxServerPasswords}};
    for (const auto& [copy, list] : pairs) {
        TValue value(*copy);
        // Each list element is compared with its working copy, and SetArray is called only for a
        // copy that differs.
        if (list->GetArray(m_nIndex) != value) list->SetArray(m_nIndex, value);
    }
}

// ======================= TTxServersMenu =======================

TTxServersMenu::TTxServersMenu(TTxServersDevice& device) : m_Device(device) {
    m_strValue = L"";
    m_strHint = L"RIGHT shows details";
    m_strEndText = L"End TxServers";
    SetAlwaysBuild(true);
    UpdateText();
}

void TTxServersMenu::UpdateText() { m_strName.Format(L"TxServers (%d)", m_Device.GetServerCount()); }

TStringArray TTxServersMenu::ServerChoices(TTxServersDevice& device) {
    TStringArray choices;
    const int count = device.GetServerCount();
    for (int i = 0; i < count; ++i) {
        CString choice;
        choice.Format(L"TX%d (%s)", i + 1, CString(device.TxIPAddresses.GetArray(i).AsCString()).GetString());
        choices.push_back(choice);
    }
    return choices;
}

void TTxServersMenu::BuildMenu() {
    const int count = m_Device.GetServerCount();
    // The menu's order is the servers in list order, then "Add Server", "Delete Server" and
    // TxMode.
    for (int i = 0; i < count; ++i) AddItem(*new TTxServerMenu(m_Device, i));
    m_pAddItem = new TDisplayItem(L"Add Server", L"", L"Press SET to add");
    m_pDeleteItem = new TDisplayItem(L"Delete Server", L"", L"Press SET to delete");
    m_pTxModeItem = new TEditProperty(m_Device.TxMode);
    AddItem(*m_pAddItem);
    AddItem(*m_pDeleteItem);
    AddItem(*m_pTxModeItem);
    SetIndex(0);
}

EDisplayEvents TTxServersMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(GetIndex());
    if (current && current == m_pAddItem) return AddServer();
    if (current && current == m_pDeleteItem) return DeleteServer();
    return TDisplayMenu::OnSetSubItem();
}

EDisplayEvents TTxServersMenu::AddServer() {
    if (!Setup.LockWrite(kSetupLockWait)) {
        SetupLocked();
        return EVENT_REFRESH;
    }
    // The new server gets index GetServerCount(), one past the last list element. It is inserted
    // at the cursor, which is on "Add Server", so it lands after the existing servers. The write
    // lock is held until the wizard ends.
    auto* server = new TTxServerMenu(m_Device, m_Device.GetServerCount());
    const int at = GetIndex();
    m_Items.insert(m_Items.begin() + at, server);
    const EDisplayEvents event = server->RunAddWizard();
    UpdateText();
    Setup.UnlockWrite();
    return ByRule(event);
}

EDisplayEvents TTxServersMenu::DeleteServer() {
    // The position of each choice equals its server's list index, and the deletion below relies on
    // that.
    const TStringArray choices = ServerChoices(m_Device);
    if (choices.empty()) return EVENT_REFRESH;
    int chosen = 0;
    EDisplayEvents event = dorsel.EditSelection(choices, chosen, L"Select server:", false);
    if (event != SET) return ByRule(event);
    if (chosen < 0 || chosen >= static_cast<int>(choices.size())) return EVENT_REFRESH;
    CString question;
    question.Format(L"Delete %s?", choices[static_cast<size_t>(chosen)].GetString());
    if (dorsel.YesNo(question) != SET) return EVENT_REFRESH;
    if (!Setup.LockWrite(kSetupLockWait)) {
        SetupLocked();
        return EVENT_REFRESH;
    }
    // Only the first menu whose index matches is removed.
    for (int i = 0; i < GetItemCount(); ++i) {
        auto* server = dynamic_cast<TTxServerMenu*>(GetItem(i));
        if (server && server->GetServerIndex() == chosen) {
            RemoveItem(i);
            break;
        }
    }
    for (TProperty* list : {&m_Device.TxIPAddresses, &m_Device.TxIPPorts, &m_Device.TxProtocols,
                            &m_Device.TxServerPasswords})
        list->DeleteArray(chosen);
    // The menus after it now stand for the servers one place up.
    for (TDisplayItem* item : m_Items) {
        auto* server = dynamic_cast<TTxServerMenu*>(item);
        if (server && server->GetServerIndex() > chosen) {
            server->SetServerIndex(server->GetServerIndex() - 1);
            server->UpdateText();
        }
    }
    // The cursor stays on "Delete Server".
    const int keep = GetIndex() - 1;
    SetIndex(keep);
    UpdateText();
    Setup.UnlockWrite();
    UpdateDisplays();
    // BuildMenu puts the cursor at 0, so the cursor is set again in case the display update
    // rebuilds the menu.
    SetIndex(keep);
    return EVENT_REFRESH;
}
