// The login of a port session: the users file (read as the service port reads it), the open
// station, the built-in accounts, the "/C" client option, and the notices to the main program.
#include <string>

#include "base/services/loginpasswords.h"
#include "base/users/users.h"
#include "platform/kernel/sync.h"
#include "platform/text/format.h"
#include "remote/service/serviceaccess.h"
#include "remote/sessions/remotesession.h"
#include "remote/startup/debugout.h"
#include "remote/startup/identity.h"

namespace {

bool SameText(const CString& a, const CString& b) { return a.CompareNoCase(b) == 0; }

// A case-sensitive prefix test, because rfind from position 0 can only match there.
bool BeginsWith(const CString& name, const wchar_t* prefix) { return name.str().rfind(prefix, 0) == 0; }

// A built-in account's password: never empty (a missing secret lets no one in).
bool BuiltInPasswordMatches(const CString& typed, EInternalLogin account) {
    if (typed.IsEmpty()) return false;
    const CString stored = GetInternalLoginPassword(account);
    // An empty stored secret also refuses the login.
    return !stored.IsEmpty() && SameText(typed, stored);
}

}  // namespace

// Runs under StateLock until the notices. Every attempt first resets the session, so a refused
// login leaves it logged out.
bool TRemoteSession::Login(const CString& typedName, const CString& password) {
    TCriticalLock state(StateLock);
    // 1. A new login logs the previous one out first.
    SendLogoutNotice();
    PromptOn = CommandInput = true;
    UserLevel = 0;
    UserRights = 0;
    ClientMode = false;
    LoggedIn = false;
    // 2. The client option.
    CString name = typedName;
    // Only the first '/C' is cut out, so BOB/C logs in as BOB.
    const int client = name.Find(L"/C");
    if (client >= 0) name.Delete(client, 2);
    // 3. The users file.
    const TUsersFileLogin found = FindUsersFileLogin(name, password);
    switch (found.Result) {
    // With no users file any password is accepted, and an empty name becomes Anonymous.
    case EUsersFileLogin::NoFile:  // 4. the open station
        UserName = name.IsEmpty() ? CString(L"Anonymous") : name;
        UserLevel = 1;
        IdleTimeoutMs = BUILTIN_IDLE_MS;
        LoggedIn = true;
        break;
    case EUsersFileLogin::NoEntry:
        // A damaged or emptied users file must not open the station.
        RemoteDebug(L"Error: the users file holds no user; every login is refused.\r\n");
        break;
    case EUsersFileLogin::Matched:
        // Telnet is refused for entries with RIGHT_NO_TCPIP, but the built-in accounts below are
        // still tried.
        if (IsTelnet() && (found.Entry.Rights & RIGHT_NO_TCPIP)) break;
        UserName = found.Entry.Name;
        // The entry's time-out is in minutes: 5 gives 300000 ms, and 0 gives no time-out.
        IdleTimeoutMs = found.Entry.Timeout * 60000;
        UserRights = found.Entry.Rights;
        UserLevel = found.Entry.Group;
        LoggedIn = true;
        break;
    case EUsersFileLogin::NoMatch:
        break;
    }
    // 5. The built-in accounts.
    if (!LoggedIn && found.Result != EUsersFileLogin::NoFile) {
        int level = -1;
        if (!IsTelnet()) {
            if (!found.ConsoleAccountOff && SameText(name, L"HAL") &&
                BuiltInPasswordMatches(password, EInternalLogin::Console))
                level = 1;
        } else if (PeerAddress() == L"127.0.0.1") {
            if (BeginsWith(name, L"IridiumSetup") && BuiltInPasswordMatches(password, EInternalLogin::Iridium))
                level = 1;
            else if (BeginsWith(name, L"GPRSSetup") && BuiltInPasswordMatches(password, EInternalLogin::Cellular))
                level = 1;
            else if (BeginsWith(name, L"IridiumData") && BuiltInPasswordMatches(password, EInternalLogin::Iridium))
                level = 0;
            else if (BeginsWith(name, L"GPRSData") && BuiltInPasswordMatches(password, EInternalLogin::Cellular))
                level = 0;
        }
        if (level >= 0) {
            UserName = name;
            UserLevel = level;
            UserRights = 0;
            IdleTimeoutMs = BUILTIN_IDLE_MS;
            LoggedIn = true;
        }
    }
    // 6. The client login.
    if (LoggedIn && client >= 0) {
        // A client login gets no prompt and no command input, and is barred from the command line
        // and the UI.
        ClientMode = true;
        PromptOn = CommandInput = false;
        UserRights |= RIGHT_NO_COMMAND_LINE | RIGHT_NO_UI;
    }
    // 7.
    PendingMessages.clear();
    MessagesPending = false;
    const bool loggedIn = LoggedIn;
    const CString portText = PortText();
    // The lock is released before the notices are sent.
    state.Unlock();
    // 8. The notices.
    if (loggedIn) {
        // The flag is 1 only when RIGHT_NO_BXP is set without RIGHT_NO_UI, so a client login,
        // which always has RIGHT_NO_UI, sends 0.
        const unsigned char flag = (UserRights & (RIGHT_NO_BXP | RIGHT_NO_UI)) == RIGHT_NO_BXP ? 1 : 0;
        TBXPData notice;
        notice.Write(TProtoOpcode::Login);
        notice.Write(UserName.GetString());
        notice.Write(password.GetString());  // the main program's front-panel auto-login takes it
        notice.Write(portText.GetString());
        notice.Write(flag);
        SendNotice(notice);
        // The notified values are stored under StateLock again, after the notice has gone out.
        TCriticalLock again(StateLock);
        NotifiedUser = UserName;
        NotifiedPeer = portText;
        NotifiedFlag = flag;
        LoginNotified = true;
    } else {
        SendFailedLogin(name);
        // When FailedLoginDelayMs is set, a refused login waits that long before it returns.
        if (FailedLoginDelayMs) Sleep(FailedLoginDelayMs);
    }
    return loggedIn;
}

void TRemoteSession::SendFailedLogin(const CString& name) {
    // The wording depends on g_isEarlierFamily, and PortText names the port.
    const std::wstring text = WFormat(g_isEarlierFamily ? L"(Stat) - Remote user %s failed to login on %s."
                                                        : L"Remote user %s failed to login on %s.",
                                      name, PortText());
    TBXPData report;
    report.Write(TProtoOpcode::DebugMessage);
    report.Write(static_cast<int>(2));
    report.Write(text.c_str());
    SendNotice(report);
}
