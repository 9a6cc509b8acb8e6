/*
 * Builds a front-panel test menu for one port whose items each run one check by exchanging BXP
 * messages with a program on localhost, over a socket client the menu owns. TPortTestMenu names
 * itself from the setup's connection and the port, then creates one TPortTestItem per kind from
 * kStats to kAlarm, all sharing its socket and port index. Each method that uses the socket calls
 * Connect first, which drains stale messages from an open link or reconnects a closed one, so a
 * reply read afterwards belongs to the request just written. The stats item redraws its two lines
 * from fetched counters; the other items act only when SET is pressed, and the forced alarm goes
 * through the station's alerts instead of the socket.
 */
#include "serialprotocol/porttestmenu.h"

#include <mutex>

#include "base/services/report.h"
#include "base/values/bxpdata.h"
#include "bxpsupport/bxp.h"
#include "frontpanel/displaylist.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/sync.h"
#include "platform/serial/serial.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"

namespace {

// Every write waits at most one second.
constexpr int kWriteMs = 1000;
// Ordinary replies get one second to arrive.
constexpr int kReplyMs = 1000;
// Short wait used while draining, so Connect stops soon after the last stale message.
constexpr int kDrainMs = 100;
// The mail acknowledgement gets a little over a minute, far longer than any other reply.
constexpr int kMailReplyMs = 61000;
// Gap between clearing and raising the port's alert in ForceAlarm.
constexpr DWORD kRealarmMs = 1000;

// Written as the first field of each request and compared with the first opcode of each reply.
enum : unsigned char {
    opAck = 0,
    opComOpen = 82,
    opComClose = 83,
    opComControl = 90,
    opGetBXPStat = 105,
    opBXPStat = 106,
    opClearBXPStat = 107,
    opSendMail = 110,
    opGetMailBox = 111,
    opMailBox = 112,
};

// The mail texts of the whole program run, shared by every test menu.
std::mutex g_MailLock;
// The editors in SendMail start from these, and each confirmed edit replaces them for the next
// send from any menu; both are read and written only under g_MailLock.
CString g_strMailTo = L"*";
CString g_strMailText = L"Testing 1 2 3";

struct TItemText {
    const wchar_t* line1;
    const wchar_t* line2;
};
// Indexed by EKind, which starts at 1, so entry 0 is never used; entry 1 belongs to kStats, whose
// lines UpdateText replaces.
const TItemText kTexts[7] = {{L"", L""},
                             {L"", L""},
                             {L"Turn on radio", L"SET to key"},
                             {L"Turn off radio", L"SET to unkey"},
                             {L"Read mail messages", L"SET to check mail"},
                             {L"Send mail message", L"SET to send mail"},
                             {L"Send test alarm tx", L"SET to send alarm"}};

// A request of one field: the opcode and the port number.
void PortRequest(TBXPData& request, unsigned char opcode, int index) {
    request.Write(static_cast<TProtoOpcode>(opcode));
    // The port number is one-based in the message: index 0 goes out as 1.
    request.Write(static_cast<unsigned char>(index + 1));
}

}  // namespace

// ======================= TPortTestItem =======================

TPortTestItem::TPortTestItem(int kind, TSocketClient& socket, int portIndex)
    : m_nKind(kind < kStats || kind > kAlarm ? kStats : kind), m_Socket(socket), m_nIndex(portIndex) {
    m_strHint.Empty();
    // Only the stats item gets a hint and a refresh period, which lets the display redraw its
    // counters every second.
    if (m_nKind == kStats) {
        m_strHint = L"SET clear stats";
        m_nNormalTime = 6000;
        m_dwHintTime = 1000;
        m_nRefreshPeriod = 1000;
    }
    m_strName = kTexts[m_nKind].line1;
    m_strValue = kTexts[m_nKind].line2;
}

void TPortTestItem::Flash(const wchar_t* text) { dorsel.MessageFlash(text, L"", -1); }

bool TPortTestItem::Connect() {
    // Reads with the short drain wait until nothing more comes, so a late reply to an earlier
    // request is not taken for the next one.
    if (m_Socket.IsConnected()) {
        TBXPData stale;
        while (m_Socket.Read(stale, kDrainMs)) stale.Clear();
    }
    if (!m_Socket.IsConnected()) {
        // A closed client is reset before it connects again.
        if (m_Socket.Closed()) m_Socket.Reset();
        m_Socket.Connect(L"localhost", REMOTE_PORT, TCPSocket);
    }
    return m_Socket.IsConnected();
}

bool TPortTestItem::Write(TBXPData& request) { return m_Socket.Write(request, kWriteMs); }

bool TPortTestItem::ReadReply(TBXPData& reply, unsigned char opcode, int ms) {
    // Fails when nothing arrives within ms or when the first opcode differs; a message of another
    // opcode is still consumed.
    return m_Socket.Read(reply, ms) && static_cast<unsigned char>(reply.GetFirstOpcode()) == opcode;
}

bool TPortTestItem::Ask(unsigned char opcode, unsigned char answer, TBXPData& reply) {
    if (!Connect()) return false;
    TBXPData request;
    PortRequest(request, opcode, m_nIndex);
    TProtoOpcode op;
    int length = 0;
    // Reading the opcode and length after the check moves past the reply's header, so the caller's
    // next Read gets the first data field; the length itself is not used.
    return Write(request) && ReadReply(reply, answer, kReplyMs) && reply.Read(op, length);
}

bool TPortTestItem::FetchStats() {
    TBXPData reply;
    if (!Ask(opGetBXPStat, opBXPStat, reply)) return false;
    // Six counters are read in order; if any is missing the call fails and m_Counters keeps its
    // previous values.
    DWORD counters[6] = {};
    for (DWORD& c : counters)
        if (!reply.Read(c)) return false;
    // The fifth counter gets the fourth added before storing: fields 3 and 5 are kept as 3 and 8.
    counters[4] += counters[3];
    for (int i = 0; i < 6; ++i) m_Counters[i] = counters[i];
    return true;
}

void TPortTestItem::UpdateText() {
    if (m_nKind != kStats) return;
    // A failed exchange keeps the counters last shown.
    FetchStats();
    // The first line shows counters 1 to 3, the second counters 4 to 6.
    m_strName.Format(L"Rx:%d/%d,%d bad", static_cast<int>(m_Counters[0]), static_cast<int>(m_Counters[1]),
                     static_cast<int>(m_Counters[2]));
    m_strValue.Format(L"Tx:%d/%d,%d bad", static_cast<int>(m_Counters[3]), static_cast<int>(m_Counters[4]),
                      static_cast<int>(m_Counters[5]));
}

bool TPortTestItem::ClearStats() {
    if (!Connect()) return false;
    TBXPData request;
    PortRequest(request, opClearBXPStat, m_nIndex);
    // No reply is awaited: true means only that the request was written.
    return Write(request);
}

bool TPortTestItem::KeyRadio(bool on) {
    if (!Connect()) return false;
    TBXPData open, reply;
    PortRequest(open, opComOpen, m_nIndex);
    // The port is opened and its acknowledgement read before any control message; the control and
    // close messages carry no port number and no reply is read for them.
    if (!Write(open) || !ReadReply(reply, opAck, kReplyMs)) return false;
    // DTR first, then RTS, both set when keying and both cleared when unkeying.
    for (DWORD code : {on ? SETDTR : CLRDTR, on ? SETRTS : CLRRTS}) {
        TBXPData control;
        control.Write(static_cast<TProtoOpcode>(opComControl));
        control.Write(code);
        if (!Write(control)) return false;
    }
    TBXPData close;
    close.Write(static_cast<TProtoOpcode>(opComClose));
    return Write(close);
}

bool TPortTestItem::ShowMailbox() {
    TBXPData reply;
    if (!Ask(opGetMailBox, opMailBox, reply)) return false;
    TStringArray lines;
    CString entry;
    // Entries are read until a read fails or an empty string comes, and each entry becomes two
    // display lines.
    while (reply.Read(entry) && !entry.IsEmpty()) {
        // "mm/dd/yyyy hh:mm:ss " and then who sent it and what.
        lines.push_back(entry.Left(19));
        // An entry of 20 characters or fewer gets an empty second line.
        lines.push_back(entry.GetLength() > 20 ? entry.Mid(20) : CString());
        entry.Empty();
    }
    // A reply with no entries is still a success.
    if (lines.empty()) {
        Flash(L"Mailbox is empty.");
        return true;
    }
    TDisplayList list;
    list.Set(lines);
    list.OnSet();
    return true;
}

bool TPortTestItem::SendMail() {
    CString to, text;
    {
        std::lock_guard<std::mutex> g(g_MailLock);
        to = g_strMailTo;
        text = g_strMailText;
    }
    // Cancelling either editor returns true, so OnSet shows no failure and the saved texts stay as
    // they were.
    if (dorsel.EditString(to, L"Destination Unit ID:", nullptr) != SET) return true;
    if (dorsel.EditString(text, L"Enter Mail Message:", nullptr) != SET) return true;
    {
        // Saved before connecting, so the edited texts stay even if the send then fails.
        std::lock_guard<std::mutex> g(g_MailLock);
        g_strMailTo = to;
        g_strMailText = text;
    }
    if (!Connect()) return false;
    TBXPData request, reply;
    PortRequest(request, opSendMail, m_nIndex);
    request.Write(to.GetString());
    request.Write(text.GetString());
    // Success needs both the write and an acknowledgement within kMailReplyMs.
    if (!Write(request) || !ReadReply(reply, opAck, kMailReplyMs)) return false;
    Flash(L"Mail Delivered.");
    return true;
}

void TPortTestItem::ForceAlarm() {
    // When alarms are disabled for the port, nothing is raised.
    if (!Halvet.GetEnabled(m_nIndex)) {
        Flash(L"Alarms not enabled.");
        return;
    }
    // The port's own alert, numbered as the alarm thread numbers ports (alert 0 would be all).
    const int alert = m_nIndex + 1;
    // When the station is in alert, the port's alert is cleared and kRealarmMs passes before it is
    // raised again.
    if (BXP.InAlert(0)) {
        BXP.ClearAlert(alert);
        Sleep(kRealarmMs);
    }
    BXP.RaiseAlert(alert);
    Report.Status(L"Operator forced an alarm tx");
    Flash(L"Alarm tx requested");
}

// ForceAlarm reports its own outcome, so ok stays true for kAlarm; any other failure flashes
// "Operation failed".
EDisplayEvents TPortTestItem::OnSet() {
    bool ok = true;
    switch (m_nKind) {
        case kStats:
            ok = ClearStats();
            if (ok) Flash(L"Stats cleared");
            break;
        case kKey:
        case kUnkey:
            ok = KeyRadio(m_nKind == kKey);
            if (ok) Flash(m_nKind == kKey ? L"Radio should be ON" : L"Radio should be OFF");
            break;
        case kMailbox: ok = ShowMailbox(); break;
        case kSendMail: ok = SendMail(); break;
        case kAlarm: ForceAlarm(); break;
        default: break;
    }
    if (!ok) Flash(L"Operation failed");
    return SET;
}

// ======================= TPortTestMenu =======================

TPortTestMenu::TPortTestMenu(TComSetup& setup, int index)
    : m_Setup(setup), m_nIndex(index < 0 || index >= HALVET_PORTS ? 0 : index) {
    const int c = setup.GetConnection();
    // A connection number outside the names table falls back to the first name.
    m_strName.Format(L"%s %s Test", ConnectionNames[c >= 0 && c < HALVET_CONNECTIONS ? c : 0], PortNames[m_nIndex]);
    m_strEndText = L"End " + m_strName;
}

void TPortTestMenu::BuildMenu() {
    // One item per kind, six in all, each holding a reference to this menu's socket so every
    // exchange uses the one connection.
    for (int kind = TPortTestItem::kStats; kind <= TPortTestItem::kAlarm; ++kind)
        AddItem(*new TPortTestItem(kind, m_Socket, m_nIndex));
}
