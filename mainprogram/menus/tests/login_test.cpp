// The front-panel login and the setup-rights gate.
#include <gtest/gtest.h>

#include "base/users/users.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "frontpanel/tests/terminal_client.h"
#include "mainprogram/menus/login.h"
#include "platform/kernel/clock.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/reportlines.h"

using menuwalk::Text;

namespace {

// TearDown clears the users, the login and the remote-login globals, and the table test also calls
// it between cases, so each case starts with no users.
class Login : public testing::Test {
protected:
    // A panel call that is still running is ended with APPSHUTDOWN before the users it may be
    // using are removed.
    void TearDown() override {
        if (!panel.Done()) {
            dorsel.Write(APPSHUTDOWN);
            panel.Finish();
        }
        // The filter is removed first so that GetUserList returns every user and none carries over
        // into the next test.
        Users.RemoveFilter();
        TStringArray names;
        Users.GetUserList(names);
        for (const CString& n : names) Users.Remove(n);
        Users.Logout();
        // A zero RemoteLoginTime means no remote login, which the "no login" case below relies on.
        RemoteLoginTime = 0;
        RemoteUserName.Empty();
        RemotePassword.Empty();
    }
    // ASSERT_TRUE inside a helper returns only from the helper, so the test goes on after a failed
    // add, with the name in the message.
    static void AddUser(const wchar_t* name, const wchar_t* password, int group) {
        ASSERT_TRUE(Users.Add(name, password, group, 5, 0)) << name;
    }
    static void LoginAs(const wchar_t* name) {
        TUser u;
        ASSERT_TRUE(Users.GetUser(u, CString(name)));
        Users.Login(u);
    }
    CString Current() { return Users.GetCurrentUser().GetName(); }

    TFrontPanelHarness panel;
    testsupport::ReportLines lines{testsupport::kAllLevels};
};

TEST_F(Login, TheGatePromptsOnlyWhenTheUserLacksSetupAndSetupUsersExist) {
    struct Case {
        int current;      // group of the logged-in user
        bool setupUsers;  // another user of effective group Setup exists
        bool prompts;
    };
    // Groups 1 and 15 pass without a prompt and groups 0 and 5 are asked, but when the only other
    // user is in group 3, nobody is asked.
    const Case cases[] = {
        {0, true, true},  {1, true, false},  {5, true, true},  {15, true, false},
        {0, false, false}, {1, false, false}, {5, false, false}, {15, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "group " << c.current << " setup users " << c.setupUsers);
        // The fixture's TearDown runs once per test, so each case clears the previous case's users
        // and login itself.
        TearDown();
        AddUser(L"cur", L"", c.current);
        if (c.setupUsers) AddUser(L"boss", L"pw", 1);
        else AddUser(L"clerk", L"pw", 3);
        LoginAs(L"cur");
        panel.Start([] { return SetupRightsGate(); });
        // On CANCEL the gate returns CANCEL, and without a prompt it returns 0 at once; in both
        // cases the starting user stays logged in.
        if (c.prompts) {
            EXPECT_EQ(CString(L"Please login:"), panel.Line(0));
            panel.Press(CANCEL);
            EXPECT_EQ(unsigned(CANCEL), panel.Finish());
        } else {
            EXPECT_EQ(0u, panel.Finish());
        }
        EXPECT_EQ(CString(L"cur"), Current());
    }
}

TEST_F(Login, SetupPromptListsOnlySetupUsersAndTheChosenOneLogsIn) {
    AddUser(L"ret", L"", 0);
    AddUser(L"boss", L"Secret", 1);
    AddUser(L"c5", L"", 5);
    AddUser(L"c15", L"", 15);
    LoginAs(L"ret");
    // Of ret (0), boss (1), c5 (5) and c15 (15), only boss and c15 are offered, and the list wraps
    // between them.
    panel.Start([] { return PromptSetupLogin(); });
    // The choice runs around: the two Setup users and nobody else.
    menuwalk::Walk(panel, {
        {{}, L"Please login:", L"boss"},
        {{UP}, nullptr, L"c15"},
        {{UP}, nullptr, L"boss"},
        // Letter case does not matter in a password.
        {{SET}, L"Enter password", nullptr},
        {{Text(L"sECRET"), SET}, nullptr, nullptr},
    });
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"boss"), Current());
    // The filter is gone again.
    EXPECT_EQ(4, Users.GetUserCount());
}

TEST_F(Login, BadPasswordCancelsAndKeepsTheUser) {
    AddUser(L"ret", L"", 0);
    AddUser(L"boss", L"Secret", 1);
    LoginAs(L"ret");
    panel.Start([] { return SetupRightsGate(); });
    // SET picks boss, "nope" fails, and the gate shows "Bad password" over a blank row; the SET
    // after it dismisses the message, and the gate returns CANCEL with ret still current and a
    // status line naming boss.
    menuwalk::Walk(panel, {
        {{SET, Text(L"nope"), SET}, L"Bad password", L""},
    });
    panel.Press(SET);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(CString(L"ret"), Current());
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"boss failed to log in."));
}

TEST_F(Login, EmptyPasswordLogsInWhenChosenAndNoUsersCancel) {
    // With no users the prompt cancels at once and says so at debug level; with one user whose
    // password is empty, a single SET picks that user and logs in without asking for a password.
    panel.Start([] { return PromptLogin(); });
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"No users found for login"));

    AddUser(L"open", L"", 1);
    panel.Start([] { return PromptLogin(); });
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"open"), Current());
}

TEST_F(Login, ARecentRemoteLoginCountsOnlyFromATerminalSession) {
    AddUser(L"boss", L"Secret", 1);
    AddUser(L"other", L"pw", 1);
    // 700000 ms on the virtual clock keeps the tick count minus nine minutes (540000) positive, at
    // 160000; the name and password below differ in letter case from boss and Secret and still
    // match.
    VirtualClock::RunFor(700000);
    RemoteUserName = L"BOSS";
    RemotePassword = L"secret";
    RemoteLoginTime = GetTickCount() - 9 * 60000;

    // At the keypad: always the prompt.
    panel.Start([] { return PromptLogin(); });
    EXPECT_EQ(CString(L"Please login:"), panel.Line(0));
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Login prompt cancel or timeout"));
    EXPECT_FALSE(Users.LoggedIn());

    // From a terminal session: nine minutes ago counts.
    TTerminalClient term(panel);
    ASSERT_TRUE(dorsel.IsTerminalActive());
    panel.Start([] { return PromptLogin(); });
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"boss"), Current());

    struct Case {
        const char* what;
        DWORD ago;
        const wchar_t* password;
    };
    const Case refused[] = {
        {"past the grace", REMOTE_LOGIN_GRACE_MS + 1, L"secret"},
        {"wrong password", 60000, L"guess"},
        {"no login", 0, L"secret"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        // Each case logs out first, so a refused remote login must show the prompt rather than
        // return with a user logged in.
        Users.Logout();
        RemotePassword = c.password;
        RemoteLoginTime = c.ago ? GetTickCount() - c.ago : 0;
        panel.Start([] { return PromptLogin(); });
        EXPECT_EQ(CString(L"Please login:"), panel.Line(0));
        panel.Press(CANCEL);
        EXPECT_EQ(unsigned(CANCEL), panel.Finish());
        EXPECT_FALSE(Users.LoggedIn());
    }
    // Only users that pass the filter.
    RemotePassword = L"pw";
    RemoteUserName = L"other";
    // A login exactly the grace period ago still counts, while one millisecond more was refused
    // above; other is a group 1 user, so the setup prompt's filter lets it through.
    RemoteLoginTime = GetTickCount() - REMOTE_LOGIN_GRACE_MS;
    panel.Start([] { return PromptSetupLogin(); });
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"other"), Current());
}

}  // namespace
