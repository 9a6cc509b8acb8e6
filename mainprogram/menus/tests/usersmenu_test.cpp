// The Users menu: listing, adding, editing, renaming and deleting accounts, and what is stored.
#include <gtest/gtest.h>

#include "base/users/users.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "mainprogram/menus/usersmenu.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/reportlines.h"

using menuwalk::Text;

namespace {

// Each test starts from two accounts: ann (group 1, 15 minute timeout, no rights denied, password
// "secret") and bob (group 0, 5 minutes, BXP denied, password "pw").
class UsersMenu : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Users.Add(L"ann", L"secret", 1, 15, 0));
        ASSERT_TRUE(Users.Add(L"bob", L"pw", 0, 5, USER_DENY_BXP));
    }
    // Ends a menu still running with a shutdown, clears any pending users-file failure, and
    // removes every account and commits. This lets the next test, or the next case of
    // PasswordsAndNamesAreNeverLostByAnEdit (which calls TearDown then SetUp itself), find only
    // the accounts SetUp adds.
    void TearDown() override {
        if (!panel.Done()) {
            dorsel.Write(APPSHUTDOWN);
            panel.Finish();
        }
        // The menu is destroyed only after the panel has finished, since the running lambda
        // reaches it through this->menu.
        menu.reset();
        TestFailNextReplaceAt(ReplaceStep::none);
        Users.RemoveFilter();
        TStringArray names;
        Users.GetUserList(names);
        for (const CString& n : names) Users.Remove(n);
        Users.Commit();
    }
    // A fresh menu each time, run through the panel's Start so the test can press keys while Run
    // waits for them.
    void Open() {
        menu = std::make_unique<TUsersMenu>();
        panel.Start([this] { return menu->Run(); });
    }
    // A missing account fails the test, and a default TUser is returned so the caller can go on.
    static TUser Get(const wchar_t* name) {
        TUser u;
        EXPECT_TRUE(Users.GetUser(u, CString(name))) << name;
        return u;
    }
    static bool Exists(const wchar_t* name) {
        TUser u;
        return Users.GetUser(u, CString(name));
    }

    TFrontPanelHarness panel;
    testsupport::ReportLines quiet{0, testsupport::Network::Bypass};
    std::unique_ptr<TUsersMenu> menu;
};

TEST_F(UsersMenu, ListsTheUsersAndShowsAUserWithoutChangingIt) {
    // The menu's name carries the account count: two here from SetUp.
    EXPECT_EQ(CString(L"Users (2)"), TUsersMenu().m_strName);
    Open();
    EXPECT_EQ((std::vector<std::wstring>{L"ann", L"bob", L"Add User", L"Delete User", L"End Users"}),
              menuwalk::Entries(panel));
    menuwalk::Walk(panel, {
        {{DOWN}, L"ann", L"Press SET to edit"},
        {{SET}, L"User name", L"ann"},
        {{DOWN}, L"Password", L"********"},
        {{DOWN}, L"User group", L"Setup"},
        // 15 minutes is not among the choices.
        {{DOWN}, L"Timeout", L"None"},
        {{DOWN}, L"Allow Command Line", L"Yes"},
        {{DOWN}, L"Allow BXP", L"Yes"},
        {{DOWN, DOWN, DOWN}, L"End User \"ann\"", nullptr},
        {{CANCEL}, L"ann", nullptr},
    });
    EXPECT_EQ(15u, Get(L"ann").GetTimeoutInterval());
    EXPECT_TRUE(Users.CheckPassword(L"ann", L"secret"));
    // Leaving writes the users file, also when nothing was changed here.
    DeleteFile(TUsers::FileName);
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributes(TUsers::FileName));
}

// Bob starts with only BXP denied. Command Line is toggled to No, then BXP, TCP/IP and UI are each
// toggled once, leaving BXP allowed and the other three denied.
TEST_F(UsersMenu, RightsBitsFollowTheFourAllowItems) {
    Open();
    menuwalk::Walk(panel, {
        {{DOWN, SET}, L"User name", L"bob"},
        {{DOWN, DOWN, DOWN, DOWN}, L"Allow Command Line", L"Yes"},
        {{SET}, L"Allow Command Line", L"No"},
        {{DOWN}, L"Allow BXP", L"No"},
        {{SET, DOWN}, L"Allow TCP/IP", L"Yes"},
        {{SET, DOWN}, L"Allow UI", L"Yes"},
        {{SET, CANCEL}, L"bob", nullptr},
    });
    EXPECT_EQ(USER_DENY_COMMAND_LINE | USER_DENY_TCPIP | USER_DENY_UI, Get(L"bob").GetAccessRights());
    EXPECT_TRUE(Users.CheckPassword(L"bob", L"pw"));
}

TEST_F(UsersMenu, AddRenameAndDelete) {
    Open();
    ASSERT_TRUE(menuwalk::DownTo(panel, L"Add User"));
    menuwalk::Walk(panel, {
        {{}, L"Add User", L"Press SET to add"},
        {{SET}, L"User name", L""},
        {{SET, Text(L"carl"), SET}, L"User name", L"carl"},
        {{DOWN, SET, Text(L"Pass"), SET}, L"Re-enter password", nullptr},
        {{Text(L"Pass"), SET}, L"Password", L"********"},
        {{CANCEL}, L"carl", L"Press SET to edit"},
        {{DOWN}, L"Add User", nullptr},
    });
    // A new account gets group 1, a 5 minute timeout and BXP denied without any of these being set
    // in the walk.
    const TUser carl = Get(L"carl");
    EXPECT_EQ(1, carl.GetUserGroup());
    EXPECT_EQ(5u, carl.GetTimeoutInterval());
    EXPECT_EQ(USER_DENY_BXP, carl.GetAccessRights());
    EXPECT_TRUE(Users.CheckPassword(L"carl", L"pass"));

    // Renaming keeps the account's place and its password.
    panel.Press(UP);
    menuwalk::Walk(panel, {
        {{SET, SET, Text(L"dave"), SET, CANCEL}, L"dave", nullptr},
    });
    EXPECT_FALSE(Exists(L"carl"));
    EXPECT_TRUE(Users.CheckPassword(L"dave", L"Pass"));

    ASSERT_TRUE(menuwalk::DownTo(panel, L"Delete User"));
    // The list starts at ann; UP moves to bob. After the delete, ann and dave remain, so the name
    // shows two again.
    menuwalk::Walk(panel, {
        {{SET}, L"Select user:", L"ann"},
        {{UP}, nullptr, L"bob"},
        {{SET}, L"Delete bob?", nullptr},
        {{SET}, L"Delete User", nullptr},
    });
    EXPECT_FALSE(Exists(L"bob"));
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(CString(L"Users (2)"), menu->m_strName);
}

// What the menu does where a plain save would lose an account or a password.
TEST_F(UsersMenu, PasswordsAndNamesAreNeverLostByAnEdit) {
    struct Case {
        const char* what;
        // Each case starts from ann's "User name" item, reached by the SET pressed before the
        // keys.
        std::vector<menuwalk::Key> keys;  // from ann's "User name" item
        const wchar_t* screen;            // line 1 then
        const wchar_t* annPassword;       // ann's password afterwards, or null: none
        bool annExists;
    };
    const Case cases[] = {
        {"untouched password, clearing declined", {DOWN, SET, SET, CANCEL}, L"Password", L"secret", true},
        {"clear confirmed", {DOWN, SET, SET, SET}, L"Password", nullptr, true},
        {"two different entries", {DOWN, SET, Text(L"abc"), SET, Text(L"abd"), SET}, L"Passwords differ", L"secret",
         true},
        {"rename onto bob", {SET, Text(L"bob"), SET, CANCEL}, L"Name in use", L"secret", true},
        {"rename refused by the users list", {SET, Text(L"an!"), SET, CANCEL}, L"Invalid user", L"secret", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores ann and bob before each case, so no case sees what an earlier one changed.
        TearDown();
        SetUp();
        Open();
        panel.Press(SET);
        for (const menuwalk::Key& k : c.keys) menuwalk::Press(panel, k);
        EXPECT_TRUE(menuwalk::Matches(c.screen, menuwalk::Row(panel, 0))) << menuwalk::Row(panel, 0).c_str();
        // Up to six CANCELs leave whatever depth the case's keys ended at; the loop stops as soon
        // as the menu has returned.
        for (int i = 0; i < 6 && !panel.Done(); ++i) panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
        EXPECT_EQ(c.annExists, Exists(L"ann"));
        if (c.annPassword)
            EXPECT_TRUE(Users.CheckPassword(L"ann", c.annPassword));
        else
            EXPECT_TRUE(Get(L"ann").GetPassword().IsEmpty());
        EXPECT_TRUE(Users.CheckPassword(L"bob", L"pw"));
        // In no case is an account added or lost: the count stays at SetUp's two.
        EXPECT_EQ(2, Users.GetUserCount());
    }
}

TEST_F(UsersMenu, MessagesOfTheMends) {
    Open();
    menuwalk::Walk(panel, {
        {{SET, DOWN, SET, SET}, L"Clear password?", nullptr},
        {{CANCEL, SET, Text(L"abc"), SET, Text(L"abd"), SET}, L"Passwords differ", L"Please try again"},
        {{SET, UP, SET, Text(L"bob"), SET, CANCEL}, L"Name in use", L"Please try again"},
        {{SET}, L"ann", nullptr},
    });
    EXPECT_TRUE(Users.CheckPassword(L"ann", L"secret"));
    // A failed write of the users file is told.
    TestFailNextReplaceAt(ReplaceStep::write);
    menuwalk::Walk(panel, {
        {{SET, SET, Text(L"eve"), SET, CANCEL}, L"eve", nullptr},
        {{CANCEL}, L"Users file", L"write failed!"},
    });
    panel.Press(SET);
    EXPECT_EQ(0u, panel.Finish());
}

}  // namespace
