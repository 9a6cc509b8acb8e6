/*
 * Runs the front-panel login prompts and the setup-rights gate. PromptLogin accepts a recent
 * station-protocol login while a terminal session owns the display; otherwise it asks for a user
 * and, when that user has a password, checks it. PromptSetupLogin wraps PromptLogin in the users'
 * group filter. SetupRightsGate either lets the current user through or falls back to
 * PromptSetupLogin.
 */
#include "mainprogram/menus/login.h"

#include "base/services/report.h"
#include "base/users/users.h"
#include "frontpanel/displayitem.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/clock.h"

// Every other event, SET and CANCEL included, becomes 0, so a caller that returns
// MenuAnswer(answer) stays in its menu after a cancelled edit.
EDisplayEvents MenuAnswer(EDisplayEvents event) {
    return event == TIMEOUT || event == APPSHUTDOWN || event == EVENT_DISPLAYTAKEN ? event : EDisplayEvents(0);
}

namespace {

// The last login over the station protocol, when it is recent, names a user that passes the
// filter and its password checks: that user.
bool RecentRemoteUser(TUser& user) {
    DWORD at = 0;
    CString name, password;
    {
        // All four values are copied together under the lock, so the checks below never mix fields
        // of two different remote logins.
        TCriticalLock lock(RemoteLoginLock);
        at = RemoteLoginTime;
        name = RemoteUserName;
        password = RemotePassword;
    }
    // The unsigned tick difference stays correct across a wrap of the tick counter: a login 599999
    // ms old still counts, one 600000 ms old does not.
    if (at == 0 || GetTickCount() - at > REMOTE_LOGIN_GRACE_MS) return false;
    if (!Users.GetUserFiltered(user, name)) return false;
    return Users.CheckPassword(user.GetName(), password);
}

}  // namespace

EDisplayEvents PromptLogin() {
    if (!Users.HasUsers()) {
        Report.Debug(L"No users found for login");
        return CANCEL;
    }
    TUser user;
    if (dorsel.IsTerminalActive() && RecentRemoteUser(user)) {
        Users.Login(user);
        return SET;
    }
    TStringArray names;
    Users.GetUserList(names);
    int index = 0;
    EDisplayEvents answer = dorsel.EditSelection(names, index, L"Please login:", false);
    if (answer != SET) {
        Report.Debug(L"Login prompt cancel or timeout");
        return answer;
    }
    if (!Users.GetUser(user, index)) return CANCEL;
    if (user.GetPassword().IsEmpty()) {
        Users.Login(user);
        return SET;
    }
    CString password;
    answer = dorsel.EditString(password, L"Enter password", nullptr, true);
    if (answer != SET) return answer;
    if (!Users.CheckPassword(user.GetName(), password)) {
        Report.Status(L"%s failed to log in.", user.GetName());
        dorsel.Message(L"Bad password", L"");
        return CANCEL;
    }
    Users.Login(user);
    return SET;
}

EDisplayEvents PromptSetupLogin() {
    // The filter is removed whatever PromptLogin answered, so a cancelled or failed setup login
    // never narrows later prompts.
    Users.SetFilter(1);
    const EDisplayEvents answer = PromptLogin();
    Users.RemoveFilter();
    return answer;
}

EDisplayEvents SetupRightsGate() {
    if (Users.GetCurrentUser().GetEffectiveUserGroup() == 1 || !Users.HasSetupUsers()) return EDisplayEvents(0);
    return PromptSetupLogin();
}

EDisplayEvents ShowItemMessage(const CString& line1, const CString& line2, const CString& hint) {
    // With a value the hint takes its turn after 4000 ms; without, it stands on line 2.
    TDisplayItem item(line1, line2, hint);
    if (hint.IsEmpty()) item.m_strHint.Empty();
    return item.Show(EDisplayEvents(0));
}
