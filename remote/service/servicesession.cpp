#include "remote/service/servicesession.h"

#include <string>

#include "base/users/users.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/dialog.h"
#include "platform/kernel/sync.h"
#include "platform/text/format.h"
#include "remote/link/packettrace.h"
#include "remote/programs/bootlist.h"
#include "remote/programs/processes.h"
#include "remote/programs/supervision.h"
#include "remote/screen/screenwatch.h"
#include "remote/service/fileservices.h"
#include "remote/service/mailbox.h"
#include "remote/service/serviceaccess.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/debugout.h"
#include "remote/startup/identity.h"

namespace {

constexpr int kPrintableChars = 64;

bool IsEmptyMessage(const TBXPData& m) { return m.Get().GetLength() == 0; }

}  // namespace

bool ReadFieldText(TBXPData& d, CString& text) {
    std::string s;
    unsigned char c = 0;
    bool whole = false;
    while (d.Read(c)) {
        if (c == 0) {
            whole = true;
            break;
        }
        s += static_cast<char>(c);
    }
    text = CString(AnsiToWide(s).c_str());
    return whole;
}

CString PrintableText(const CString& text) {
    std::wstring s = text.str().substr(0, kPrintableChars);
    for (wchar_t& c : s)
        if (c < 32 || c > 126) c = L'.';
    return CString(s.c_str());
}

TServiceSession::TServiceSession(std::unique_ptr<TMainLink> mainLink)
    : m_pMainLink(std::move(mainLink)), m_hScreenEvent(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {
    AddScreenListener(m_hScreenEvent.get());
}

TServiceSession::~TServiceSession() {
    RegisterCapture(false);
    m_Screen.StopWatch();
    RemoveScreenListener(m_hScreenEvent.get());
}

void TServiceSession::Start(bool localPeer, const CString& peerAddress) {
    RegisterCapture(true);
    m_bLocal = localPeer;
    m_strPeerAddress = peerAddress;
    m_bLoggedIn = false;
    m_nLevel = 0;
    m_dwRights = 0;
    m_bNotified = false;
    if (localPeer) {
        m_bLoggedIn = true;
        m_nLevel = 1;
        return;
    }
    // The open station: no users file at all.
    if (FindUsersFileLogin(CString(), CString()).Result == EUsersFileLogin::NoFile) Login(CString(), CString());
}

void TServiceSession::CleanUp() {
    // The open port is released as ComClose does: a locked port is logged out and hung up.
    m_bCapture = false;
    RegisterCapture(false);
    m_Screen.StopWatch();
    ReleaseOpenPort();
    m_nOpenPort = 0;
    Logout();
}

void TServiceSession::Reply(TProtoOpcode op) {
    TBXPData d;
    d.Write(op);
    Send(d);
}

void TServiceSession::ReplyByte(TProtoOpcode op, unsigned int opcode) {
    TBXPData d;
    d.Write(op);
    d.Write(static_cast<unsigned char>(opcode));
    Send(d);
}

void TServiceSession::SendNotice(TBXPData& notice) { SendMainNotice(m_pMainLink.get(), notice); }

bool TServiceSession::Login(const CString& typedName, const CString& password) {
    if (m_bNotified) Logout();
    m_nLevel = 0;
    m_dwRights = 0;
    m_bLoggedIn = false;
    m_bNotified = false;

    CString name = typedName;
    const int client = name.Find(L"/C");
    if (client >= 0) name.Delete(client, 2);

    const TUsersFileLogin found = FindUsersFileLogin(name, password);
    switch (found.Result) {
    case EUsersFileLogin::NoFile:  // the open station
        m_strUserName = name.IsEmpty() ? CString(L"Anonymous") : name;
        m_nLevel = 1;
        m_bLoggedIn = true;
        break;
    case EUsersFileLogin::NoEntry:
        // A damaged or emptied users file must not open the station.
        RemoteDebug(L"Error: the users file holds no user; every login is refused.\r\n");
        break;
    case EUsersFileLogin::Matched:
        if (found.Entry.Rights & RIGHT_NO_TCPIP) break;
        m_strUserName = found.Entry.Name;
        m_nLevel = found.Entry.Group;
        m_dwRights = found.Entry.Rights;
        m_bLoggedIn = true;
        break;
    case EUsersFileLogin::NoMatch:
        break;
    }
    if (!m_bLoggedIn) return LoginFailed(name);
    if (client >= 0) m_dwRights |= RIGHT_NO_COMMAND_LINE | RIGHT_NO_UI;
    if (!m_bLocal) {
        const CString port = L"TCPIP:" + m_strPeerAddress;
        m_nFrontPanelFlag = (m_dwRights & (RIGHT_NO_BXP | RIGHT_NO_UI)) == RIGHT_NO_BXP ? 1 : 0;
        TBXPData notice;
        notice.Write(TProtoOpcode::Login);
        notice.Write(m_strUserName.GetString());
        notice.Write(password.GetString());  // the front panel's auto-login takes it; nothing else sees it
        notice.Write(port.GetString());
        notice.Write(static_cast<unsigned char>(m_nFrontPanelFlag));
        SendNotice(notice);
        m_strNotifiedName = m_strUserName;
        m_strNotifiedPort = port;
        m_bNotified = true;
    }
    return true;
}

bool TServiceSession::LoginFailed(const CString& name) {
    m_bLoggedIn = false;
    const CString port = L"TCPIP:" + m_strPeerAddress;
    const std::wstring text = WFormat(g_isEarlierFamily ? L"(Stat) - Remote user %s failed to login on %s."
                                                        : L"Remote user %s failed to login on %s.",
                                      name, port);
    TBXPData report;
    report.Write(TProtoOpcode::DebugMessage);
    report.Write(static_cast<int>(2));
    report.Write(text.c_str());
    SendNotice(report);
    if (FailedLoginDelayMs) Sleep(FailedLoginDelayMs);
    return false;
}

void TServiceSession::Logout() {
    if (m_bNotified) {
        TBXPData notice;
        notice.Write(TProtoOpcode::Logout);
        notice.Write(m_strNotifiedName.GetString());
        notice.Write(m_strNotifiedPort.GetString());
        notice.Write(static_cast<unsigned char>(m_nFrontPanelFlag));
        SendNotice(notice);
    }
    m_strUserName.Empty();
    m_nLevel = 0;
    m_dwRights = 0;
    m_bLoggedIn = false;
    m_bNotified = false;
}

void TServiceSession::LoginRequest(TBXPData& message) {
    CString name, password;
    const bool whole = ReadFieldText(message, name) && ReadFieldText(message, password);
    name = PrintableText(name);
    password = PrintableText(password);
    // Strings that run past their field make a failed login.
    const bool ok = whole ? Login(name, password) : LoginFailed(name);
    if (ok)
        ReplyByte(TProtoOpcode::Ack, 35);
    else
        Reply(TProtoOpcode::BadPassword);
}

void TServiceSession::LogoutRequest(TBXPData& message, int length) {
    unsigned char keepLine = 0;
    if (length == 1) message.Read(keepLine);
    if (m_nOpenPort > 0)
        if (TSessionRef s = g_Sessions.Get(m_nOpenPort)) s->Reset(keepLine != 0);
    Logout();
}

void TServiceSession::HandleMessage(TBXPData& message) {
    message.Rewind();
    TProtoOpcode op = TProtoOpcode::EOT;
    int length = 0;
    message.Read(op, length);
    unsigned int opcode = static_cast<unsigned char>(op);
    if (!m_bLoggedIn) {
        if (opcode != 35) {
            Reply(TProtoOpcode::PleaseLogin);
            return;
        }
        LoginRequest(message);
        // Handled; the gate still weighs the new login, so a user denied both BXP and the
        // screen hears at once that nothing but Login and Logout will be served.
        opcode = 16;
    }
    if (!CheckServiceAccess(opcode, m_nLevel, m_dwRights)) {
        Reply(TProtoOpcode::PleaseLogin);
        return;
    }
    switch (opcode) {
    case 0: case 1: case 16:
        return;
    case 2: case 7: case 8: case 9: case 11: case 12: case 13: case 14: case 15: case 19: case 27: case 28:
    case 30: case 31: case 121:
        PlainRelay(message, opcode, false);
        return;
    case 4: case 20:
        BlockRelay(message, false);
        return;
    case 23:
        BlockRelay(message, true);
        return;
    case 17:
        SetClockRequest(message);
        return;
    case 18:
        ResetRequest();
        return;
    case 35:
        LoginRequest(message);
        return;
    case 38:
        LogoutRequest(message, length);
        return;
    case 41:
        MailRequest(message);
        return;
    case 69: case 70: case 73: case 74: case 75: case 76: case 77: case 78: case 79:
        ServeFileRequest(*this, message, opcode);
        return;
    case 56:
        ScreenRequest(message, length);
        return;
    case 58:
        ScreenDeltaRequest();
        return;
    case 60:
        KeyRequest(message, length);
        return;
    case 61:
        MouseRequest(message, length);
        return;
    case 122:
        ScreenDetectRequest(message, length);
        return;
    case 108:
        DebugMessageRequest(message);
        return;
    case 111:
        GetMailBoxRequest();
        return;
    case 113:
        VersionRequest();
        return;
    case 115:
        OnStartWatchDog();
        return;
    case 116:
        OnStopWatchDog();
        return;
    case 127:
        AccessLevelRequest();
        return;
    case 132:
        ShutdownRequest();
        return;
    case 133:
        StartupRequest();
        return;
    case 134:
        PlainRelay(message, opcode, true);
        return;
    default:
        if (!ServeComRequest(message, opcode, length)) ReplyByte(TProtoOpcode::Nak, opcode);
        return;
    }
}

void TServiceSession::PlainRelay(TBXPData& message, unsigned int opcode, bool ackOnFailure) {
    TMainLinkHold hold(m_pMainLink.get());
    TBXPData reply;
    const bool relayed = hold.Open() && m_pMainLink->Send(message, TMainLink::RELAY_MS) &&
                         m_pMainLink->Receive(reply, TMainLink::RELAY_MS);
    if (relayed) {
        Send(reply);
    } else {
        if (hold.Open()) m_pMainLink->Close(false);  // out of step: the next use connects again
        ReplyByte(ackOnFailure ? TProtoOpcode::Ack : TProtoOpcode::Nak, opcode);
    }
    if (ackOnFailure && hold.Open()) m_pMainLink->FlushInput();
}

void TServiceSession::BlockRelay(TBXPData& message, bool tagInfo) {
    TMainLinkHold hold(m_pMainLink.get());
    TBXPData current = message;
    for (;;) {
        TBXPData reply;
        if (!hold.Open() || !m_pMainLink->Send(current, TMainLink::RELAY_MS) ||
            !m_pMainLink->Receive(reply, TMainLink::RELAY_MS)) {
            if (hold.Open()) m_pMainLink->Close(false);
            Reply(TProtoOpcode::Nak);
            break;
        }
        if (IsEmptyMessage(reply) || reply.GetFirstOpcode() == TProtoOpcode::EOT) break;
        Send(reply);
        if (reply.GetFirstOpcode() == TProtoOpcode::Nak) break;
        // The PC's next message: the expected continuation goes on, anything else ends the
        // relay and is not served.
        TBXPData next;
        if (!Receive(next, PC_ANSWER_MS)) break;
        const TProtoOpcode op = next.GetFirstOpcode();
        const bool goesOn = tagInfo ? (op == TProtoOpcode::TagData || op == TProtoOpcode::TagEnd)
                                    : op == TProtoOpcode::Ack;
        if (!goesOn || m_pMainLink->GetInputCount(0) != 0) break;
        current = next;
    }
    if (hold.Open() && m_pMainLink->IsConnected()) m_pMainLink->FlushInput();
}

void TServiceSession::SetClockRequest(TBXPData& message) {
    unsigned char t[6];
    if (message.Read(t, 6)) SetClockAndTell(t, m_pMainLink.get());
}

void TServiceSession::ResetRequest() {
    StopMainForReset(m_pMainLink.get());
    ReplyByte(TProtoOpcode::Ack, 18);
    RebootStation();
}

void TServiceSession::ShutdownRequest() {
    ShutdownMainProgram(m_pMainLink.get(), m_strUserName);
    ReplyByte(TProtoOpcode::Ack, 132);
}

void TServiceSession::StartupRequest() { ReplyByte(StartMainProgram() ? TProtoOpcode::Ack : TProtoOpcode::Nak, 133); }

void SetClockAndTell(const unsigned char t[6], TMainLink* link) {
    SYSTEMTIME before{};
    GetSystemTime(&before);
    if (before.wYear == t[0] + 1900 && before.wMonth == t[1] && before.wDay == t[2] && before.wHour == t[3] &&
        before.wMinute == t[4] && before.wSecond == t[5])
        return;
    SYSTEMTIME set{};
    set.wYear = static_cast<WORD>(t[0] + 1900);
    set.wMonth = t[1];
    set.wDay = t[2];
    set.wHour = t[3];
    set.wMinute = t[4];
    set.wSecond = t[5];
    if (!SetSystemTime(&set)) return;  // the platform tells every clock watcher of the change
    TBXPData told;
    told.Write(TProtoOpcode::SetClock);
    const unsigned char was[6] = {static_cast<unsigned char>(before.wYear - 1900), static_cast<unsigned char>(before.wMonth),
                                  static_cast<unsigned char>(before.wDay),         static_cast<unsigned char>(before.wHour),
                                  static_cast<unsigned char>(before.wMinute),      static_cast<unsigned char>(before.wSecond)};
    told.Write(was, 6);
    SendMainNotice(link, told);
}

void StopMainForReset(TMainLink* link) {
    TMainLinkHold hold(link);
    if (!hold.Open()) return;
    TBXPData stop;
    stop.Write(TProtoOpcode::StopSDL);
    stop.Write(static_cast<unsigned char>(1));
    TBXPData reply;
    if (link->Send(stop, TMainLink::RELAY_MS)) link->Receive(reply, TMainLink::RELAY_MS);
    link->Close(true);
}

void ShutdownMainProgram(TMainLink* link, const CString& userName) {
    if (!IsProcessRunning(g_mainAppFile)) return;
    TMainLinkHold hold(link);
    if (!hold.Open()) return;
    TBXPData command;
    command.Write(TProtoOpcode::OpSpecialCmd);
    command.Write(static_cast<DWORD>(2));  // SHUTDOWN
    command.Write("");
    command.Write(userName.GetString());
    link->Send(command, TMainLink::RELAY_MS);
    link->Close(true);
}

bool StartMainProgram() { return IsProcessRunning(g_mainAppFile) || RewriteBootList(CString(), true); }

void TServiceSession::MailRequest(TBXPData& message) {
    TBXPData text = message;  // its own read position: the relay sends the message as it came
    TProtoOpcode op;
    int length = 0;
    CString mail;
    if (text.Read(op, length)) ReadFieldText(text, mail);
    const CString line = MailBoxLine(L"TCPIP", mail);
    AddToMailBox(line);
    PostToSessions(0x10002, line + L"\r\n");
    PlainRelay(message, 41, true);
}

void TServiceSession::GetMailBoxRequest() {
    TBXPData reply;
    reply.Write(TProtoOpcode::MailBox);
    const std::vector<CString> texts = MailBoxTexts();
    if (texts.empty()) reply.Write(L"No mail");
    for (const CString& t : texts) reply.Write(t.GetString());
    reply.Write("");
    Send(reply);
}

void TServiceSession::VersionRequest() {
    TBXPData reply;
    reply.Write(TProtoOpcode::VersionInfo);
    reply.Write(g_remoteVersion.GetString());
    reply.Write(g_modelTitle.GetString());
    Send(reply);
}

void TServiceSession::AccessLevelRequest() {
    TBXPData reply;
    reply.Write(TProtoOpcode::OpAccessLevel);
    reply.Write(static_cast<int>(m_nLevel));
    reply.Write(static_cast<DWORD>(m_dwRights));
    Send(reply);
}

void TServiceSession::DebugMessageRequest(TBXPData& message) {
    DWORD mask = 0;
    CString text;
    if (!message.Read(mask)) return;
    ReadFieldText(message, text);
    PostToSessions(mask, text);
}

// ---- the screen and the keys ----

void TServiceSession::ScreenRequest(TBXPData& message, int length) {
    m_Screen.StartWatch();
    NoteScreenActivity();
    RequestScreenRefresh();
    if (length > 0) {
        ScreenDetectRequest(message, length);
        return;
    }
    TBXPData reply;
    m_Screen.AddScreen(reply);
    m_Screen.PeriodMs = 0;
    Send(reply);
}

void TServiceSession::ScreenDeltaRequest() {
    m_Screen.StartWatch();
    WaitForSingleObject(m_hScreenEvent.get(), ScreenDeltaWaitMs);
    TBXPData reply;
    m_Screen.AddScreenDelta(reply);
    Send(reply);
}

void TServiceSession::ScreenDetectRequest(TBXPData& message, int length) {
    m_Screen.StartWatch();
    m_Screen.Detect(message, length);
}

void TServiceSession::KeyRequest(TBXPData& message, int length) {
    if (length != 10) return;
    unsigned char vk = 0, scan = 0;
    DWORD flags = 0, extra = 0;
    if (!message.Read(vk) || !message.Read(scan) || !message.Read(flags) || !message.Read(extra)) return;
    keybd_event(vk, scan, flags, extra);
    NoteScreenActivity();
}

void TServiceSession::MouseRequest(TBXPData& message, int length) {
    if (length != 20) return;
    DWORD v[5] = {};
    for (DWORD& x : v)
        if (!message.Read(x)) return;
    mouse_event(v[0], v[1], v[2], v[3], v[4]);
    NoteScreenActivity();
}

void TServiceSession::PushScreen() {
    TBXPData message;
    m_Screen.AddPush(message);
    if (message.Get().GetLength() != 0) Send(message);
}

TServiceSession::EWake TServiceSession::WaitForWork(HANDLE dataReady, HANDLE stop) {
    HANDLE waits[3] = {dataReady, stop, m_hScreenEvent.get()};
    if (m_Screen.Armed) {
        const DWORD got = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (got == WAIT_OBJECT_0) return EWake::Data;
        if (got != WAIT_OBJECT_0 + 2) return EWake::Stop;
        PushScreen();
        return EWake::Pushed;
    }
    if (m_Screen.Periodic()) {
        const DWORD got = WaitForMultipleObjects(2, waits, FALSE, m_Screen.PeriodMs);
        if (got == WAIT_OBJECT_0) return EWake::Data;
        if (got != WAIT_TIMEOUT) return EWake::Stop;
        m_Screen.CountPeriodicPush();
        PushScreen();
        return EWake::Pushed;
    }
    const DWORD got = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    return got == WAIT_OBJECT_0 ? EWake::Data : EWake::Stop;
}
