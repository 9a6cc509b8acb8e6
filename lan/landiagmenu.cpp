/*
 * Builds the LAN device's test menu and its status pages on the front-panel display framework. The
 * test menu's items are picked by index, so the order in BuildMenu must match the EItems numbers.
 * UpdateItem refreshes the plain lines from the device and the base network manager. OnSetSubItem
 * runs a manual send for the two send items before refreshing. The shared page classes get their
 * line labels, first texts and value sources. Only the LAN status page fills its own lines, from
 * the interface totals and the last power-on time.
 */
#include "lan/landiagmenu.h"

#include "base/net/ipconfig.h"
#include "base/net/lanmgr.h"
#include "base/net/remoteclients.h"
#include "base/services/report.h"
#include "base/values/bxpdata.h"
#include "frontpanel/dorsel.h"
#include "lan/lan.h"
#include "telemetry/txserversmenu.h"

namespace {

// These are the indexes of the items in the order BuildMenu adds them. Indexes 3 to 6 are the four
// status pages, which UpdateItem leaves to its default case, so they have no names here.
enum EItems : int {
    itemUsers = 0,
    itemNextTask = 1,
    itemNextTaskTime = 2,
    itemTestTx = 7,
    itemMail = 8,
    itemMailList = 9,
};

}  // namespace

// ======================= "SelfTimed status" and "Alarm status" =======================

namespace {
TTime g_LastEstimate;  // the LAN self-timed pages share one preview stamp
}  // namespace

// Each entry gives a line's label, the text shown until a value is known, and the source handed to
// the shared self-timed page. Every instance is given the same g_LastEstimate.
TLANSelfTimedStatusMenu::TLANSelfTimedStatusMenu(TLAN& device)
    : TSelfTimedStatusPage(device,
                           {{L"Last tx", L"None", LastTx},
                            {L"#Tx today", L"0", TxCount},
                            {L"Next tx time", L"None", NextTime},
                            {L"Next tx msg", L"None", NextMessage},
                            {L"Next tx size", L"0 bytes", NextSize},
                            {L"Est #tx bytes/day", L"0 bytes", BytesPerDay},
                            {L"#Tx bytes today", L"0 bytes", BytesToday},
                            {L"First missed tx", L"None", FirstMissed}},
                           g_LastEstimate) {}

TLANAlarmStatusMenu::TLANAlarmStatusMenu(TLAN& device) : TAlarmStatusPage(device, L"Last tx") {}

// ======================= "Power status" =======================

TLANPowerStatusMenu::TLANPowerStatusMenu(TLAN& device) : TPowerStatusPage(device, [&device] { return device.GetPowerState(); }) {}

// ======================= "LAN status" =======================

TLANConfigurationList::TLANConfigurationList() : TDisplayList(L"Configuration") {}

// The configuration text is fetched again each time the list is opened, before the base list shows
// it.
EDisplayEvents TLANConfigurationList::OnSet() {
    CString text;
    IpConfig(text, false, true);
    Set(text.GetString());
    return TDisplayList::OnSet();
}

TLANStatusMenu::TLANStatusMenu(TLAN& device) : TLANStatusPage(device, L"LAN status") {}

// Example: 90061 seconds gives 90061/86400 = 1 day, (90061/3600)%24 = 1, (90061/60)%60 = 1 and
// 90061%60 = 1, shown as "1 days 01:01:01".
CString TLANStatusMenu::ConnectTimeText(uint64_t seconds) {
    CString text;
    text.Format(L"%d days %02d:%02d:%02d", static_cast<int>(seconds / 86400), static_cast<int>((seconds / 3600) % 24),
                static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60));
    return text;
}

// The line indexes follow the add order: 0 is the configuration list, 1 to 3 are the counters and
// 4 is the connect time. UpdateItem relies on these numbers. The values given here show only until
// UpdateAll replaces them.
void TLANStatusMenu::BuildMenu() {
    AddItem(*new TLANConfigurationList());
    AddLine(L"#Tx bytes today", L"0");
    AddLine(L"#Rx bytes today", L"0");
    AddLine(L"#Tx/Rx errors", L"0");
    AddLine(L"Total connect time", L"0 days 00:00:00");
    UpdateAll();
}

void TLANStatusMenu::UpdateItem(int index) {
    // All three counter lines come from one read of the interface totals. A failed read shows N/A
    // on the requested line only.
    if (index >= 1 && index <= 3) {
        iphelper::MIB_IFROW totals{};
        if (!m_LAN.GetInterfaceMonitor().GetTotals(totals)) {
            SetLine(index, L"N/A");
            return;
        }
        if (index == 1) SetCount(1, totals.dwOutOctets);
        if (index == 2) SetCount(2, totals.dwInOctets);
        if (index == 3) SetCount(3, totals.dwInErrors + totals.dwOutErrors);
    } else if (index == 4) {
        const CString state = m_LAN.GetPowerState();
        // Left(2) also accepts "On" followed by the "+" or "*" mark that GetPowerState may append.
        // "Auto" and "Off" show N/A.
        if (state.Left(2) != L"On") {
            SetLine(4, L"N/A");
            return;
        }
        // The difference is the milliseconds since the last power-on. A negative difference shows
        // zero. Example: 3723500 ms gives 3723 s, shown as "0 days 01:02:03".
        const int64_t ms = TTime::GetCurrentTime().GetTicks() - m_LAN.GetLastPwrOn().GetTicks();
        SetLine(4, ConnectTimeText(ms > 0 ? static_cast<uint64_t>(ms / 1000) : 0));
    }
}

// ======================= the test menu =======================

TLANDiagnosticMenu::TLANDiagnosticMenu(TLAN& device) : TTelemetryDiagnosticMenu(device), m_LAN(device) {
    EnableTitle(true);
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = 4000;
    m_dwHintTime = 4000;
    m_nRefreshPeriod = 1000;
    UpdateText();
}

void TLANDiagnosticMenu::UpdateText() {
    // While the menu is open its name is plain "LAN"; when it is closed, the name carries the
    // device's short status.
    if (m_bRunning) {
        m_strName = L"LAN";
        return;
    }
    m_strName.Format(L"LAN (%s)", m_LAN.GetShortStatus().GetString());
    m_strValue.Empty();
}

EDisplayEvents TLANDiagnosticMenu::Run() {
    SetTitle(L"LAN");
    return TDisplayMenu::Run();
}

CString TLANDiagnosticMenu::ShortenMailLine(const CString& line) {
    // A line of 20 characters or fewer, or one without colons at 13 and 16, comes back unchanged.
    // Example: a 10-character date, a space, then "12:34:56 Mail from: x" becomes "12:34" plus "
    // Mail from: x". Its characters 6 to 16 then match, which leaves "12:34 x".
    if (line.GetLength() <= 20 || line.GetAt(13) != L':' || line.GetAt(16) != L':') return line;
    CString shorter = line.Mid(11, 5) + line.Mid(19);
    if (shorter.Mid(6, 11) == L"Mail from: ") shorter = shorter.Left(6) + shorter.Mid(17);
    return shorter;
}

void TLANDiagnosticMenu::BuildMenu() {
    // The add order must match EItems, because UpdateItem and OnSetSubItem choose items by these
    // indexes.
    AddItem(*new TDisplayItem(L"Users", LanMgr.GetUserList(), L""));
    AddItem(*new TDisplayItem(L"Next task", L"None", L""));
    AddItem(*new TDisplayItem(L"Next task time", L"None", L""));
    AddItem(*new TLANSelfTimedStatusMenu(m_LAN));
    AddItem(*new TLANAlarmStatusMenu(m_LAN));
    AddItem(*new TLANPowerStatusMenu(m_LAN));
    AddItem(*new TLANStatusMenu(m_LAN));
    AddItem(*new TDisplayItem(L"Send test tx", L"SET to send", L""));
    AddItem(*new TDisplayItem(L"Send BXP mail", L"SET to send", L""));
    m_pMailList = new TDisplayList(L"Last BXP mail rx");
    m_pMailList->m_bRightAction = true;
    AddItem(*m_pMailList);
    // Every index is refreshed once, so the lines open with live values rather than the texts
    // given above.
    for (int i = 0; i < GetItemCount(); ++i) UpdateItem(i);
}

void TLANDiagnosticMenu::UpdateItem(int index) {
    TDisplayItem* item = GetItem(index);
    if (!item) return;
    switch (index) {
        case itemUsers: {
            const CString users = LanMgr.GetUserList();
            item->m_strValue = users.IsEmpty() ? CString(L"None") : users;
            break;
        }
        case itemNextTask: item->m_strValue = TLAN::TaskToStr(m_LAN.GetTask()); break;
        case itemNextTaskTime: item->m_strValue = m_LAN.GetNextTaskTime().FormatTimeDate(); break;
        // A failed mailbox read leaves the single line "No messages". Otherwise each entry is
        // shortened to its time and text.
        case itemMailList: {
            TStringArray mail;
            if (!m_pMailList) break;
            if (!GetRemoteMailBox(mail)) {
                m_pMailList->Set(TStringArray{L"No messages"});
                break;
            }
            TStringArray lines;
            for (const CString& line : mail) lines.push_back(ShortenMailLine(line));
            m_pMailList->Set(lines);
            break;
        }
        default: break;
    }
}

void TLANDiagnosticMenu::SendManual(bool mail) {
    TLAN& d = m_LAN;
    // With no server configured, both send items do nothing.
    if (d.GetServerCount() <= 0) return;
    int server = 0;
    // Any answer other than SET, here or at the text entry, cancels before the power is touched.
    if (dorsel.EditSelection(TTxServersMenu::ServerChoices(d), server, L"Select server:", false) != SET) return;
    const CString address(d.TxIPAddresses.GetArray(server).AsCString());
    const int port = d.TxIPPorts.GetArray(server).AsInteger();
    const CString protocol(d.TxProtocols.GetArray(server).AsCString());
    // A BXP server always gets a mail, even from "Send test tx".
    if (protocol == L"BXP") mail = true;
    CString text;
    if (dorsel.EditString(text, mail ? L"Enter mail to send:" : L"Enter data to send:", nullptr) != SET) return;
    bool sent = false;
    if (mail) {
        Report.Status(L"%s: manual send BXP mail", d.GetFullName().GetString());
        dorsel.Write(L"Sending mail", L"Please wait...");
        TBXPData field;
        field.Write(TProtoOpcode::Mail);
        field.Write(text.GetString());
        // The power is taken as a transmission use (bySetting false) and given back after either
        // branch. If a window or another use still counts, the switch-off leaves Ethernet on.
        d.SwitchPower(true, false);
        // The mail is the Mail opcode followed by the text. It is sent with empty strings where
        // the plain send passes the server's password.
        sent = d.TxRx(address, port, field.Get(), L"BXP", L"", L"", true, false);
    } else {
        Report.Status(L"%s: manual send tx", d.GetFullName().GetString());
        dorsel.Write(L"Sending tx", L"Please wait...");
        d.SwitchPower(true, false);
        sent = d.TxRx(address, port, TData(text), protocol, CString(d.TxServerPasswords.GetArray(server).AsCString()),
                      L"", true, false);
    }
    d.SwitchPower(false, false);
    if (!sent) dorsel.Message(L"Tx send failed", L"Check signal quality");
}

EDisplayEvents TLANDiagnosticMenu::OnSetSubItem() {
    const int index = GetIndex();
    // Only items 7 and 8 send. Every SET then re-reads the item under the cursor, which is how the
    // task lines and the mailbox are refreshed.
    if (index == itemTestTx || index == itemMail) SendManual(index == itemMail);
    UpdateItem(GetIndex());
    return TDisplayMenu::OnSetSubItem();
}
