// The error list: what reaches it, how many it keeps, the LED, and clearing it from the menu.
#include <gtest/gtest.h>

#include "base/services/report.h"
#include "base/users/users.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "mainprogram/menus/errorlist.h"
#include "platform/board/boardtest.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/reportlines.h"

namespace {

// Each test builds its own TErrorList. TearDown ends a panel still running by writing APPSHUTDOWN
// before Finish, then removes every user.
class ErrorList : public testing::Test {
protected:
    void TearDown() override {
        if (!panel.Done()) {
            dorsel.Write(APPSHUTDOWN);
            panel.Finish();
        }
        Users.RemoveFilter();
        TStringArray names;
        Users.GetUserList(names);
        for (const CString& n : names) Users.Remove(n);
        Users.Logout();
    }
    TFrontPanelHarness panel;
    testsupport::ReportLines quiet{0, testsupport::Network::Bypass};
};

// Collects the names of the shown items in list order, newest first.
std::vector<std::wstring> Names(const std::vector<TDisplayItem*>& items) {
    std::vector<std::wstring> out;
    for (TDisplayItem* i : items) out.push_back(std::wstring(i->m_strName.GetString()));
    return out;
}

// The size check keeps the offset from going negative for a string shorter than the tail.
bool EndsWith(const std::wstring& s, const std::wstring& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(ErrorList, ElevenWarningsKeepTheNewestTenAndLightTheLed) {
    TErrorList list;
    EXPECT_FALSE(list.ErrorsPresent());
    // A status does not count as an error, but warnings do, and they light the LED.
    Report.Status(L"just a status");
    EXPECT_FALSE(list.ErrorsPresent());
    for (int i = 1; i <= 11; ++i) Report.Warning(L"warning %d", i);
    EXPECT_TRUE(list.ErrorsPresent());
    EXPECT_TRUE(boardtest::ErrorLed());
    // Merge keeps the newest ten, so warning 1 is dropped: warning 11 is first and warning 2 is
    // last.
    list.Merge();
    const std::vector<std::wstring> names = Names(list.Shown());
    ASSERT_EQ(10u, names.size());
    EXPECT_TRUE(EndsWith(names.front(), L"warning 11")) << names.front();
    EXPECT_TRUE(EndsWith(names.back(), L"warning 2")) << names.back();
    // Reports made after the merge wait as pending: one error and one fatal give 2.
    Report.Error(L"an error");
    Report.Fatal(L"a fatal");
    EXPECT_EQ(2, list.PendingCount());
}

TEST_F(ErrorList, AWarningWhileOpenShowsAfterTheNextScrollAndTheEntryKeepsItsPlace) {
    TErrorList list;
    // "%02d" gives w01 to w10; the leading "*" in the patterns matches whatever precedes the text
    // in a name.
    for (int i = 1; i <= 10; ++i) Report.Warning(L"w%02d", i);
    TErrorsMenu menu(list, nullptr);
    panel.Start([&] { return menu.Run(); });
    menuwalk::Walk(panel, {
        {{}, L"*w10", nullptr},
        {{DOWN, DOWN}, L"*w08", nullptr},
    });
    Report.Warning(L"w11");
    menuwalk::Walk(panel, {
        {{menuwalk::Wait(10)}, L"*w08", nullptr},  // not yet
        // The merge puts w11 on top and drops w01; the highlighted w08 moves one down and DOWN
        // then goes on to w07.
        {{DOWN}, L"*w07", nullptr},
        {{UP, UP, UP, UP}, L"*w11", nullptr},
    });
    // After the merge there are still only ten.
    EXPECT_EQ(10u, list.Shown().size());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

TEST_F(ErrorList, ClearAllEmptiesTheListHidesTheMenuAndTurnsTheLedOff) {
    TErrorList list;
    Report.Warning(L"w1");
    TErrorsMenu menu(list, nullptr);
    // The menu is visible while errors exist.
    EXPECT_TRUE(menu.m_bVisible);
    panel.Start([&] { return menu.Run(); });
    menuwalk::Walk(panel, {
        {{SET}, L"Clear all errors?", nullptr},
        {{CANCEL}, L"*w1", nullptr},
        {{SET}, L"Clear all errors?", nullptr},
    });
    panel.Press(SET);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_FALSE(list.ErrorsPresent());
    EXPECT_FALSE(menu.m_bVisible);
    EXPECT_FALSE(boardtest::ErrorLed());
}

TEST_F(ErrorList, ARetrievalUserIsAskedToLogInFirst) {
    ASSERT_TRUE(Users.Add(L"ret", L"", 0, 5, 0));
    ASSERT_TRUE(Users.Add(L"boss", L"pw", 1, 5, 0));
    TUser ret;
    ASSERT_TRUE(Users.GetUser(ret, CString(L"ret")));
    Users.Login(ret);
    TErrorList list;
    Report.Warning(L"w1");
    TErrorsMenu menu(list, nullptr);
    panel.Start([&] { return menu.Run(); });
    // For ret, SET asks for a login first; CANCEL returns with the list untouched.
    menuwalk::Walk(panel, {
        {{SET}, L"Please login:", L"boss"},
        {{CANCEL}, L"*w1", nullptr},
    });
    EXPECT_TRUE(list.ErrorsPresent());
    menuwalk::Walk(panel, {
        {{SET, SET, menuwalk::Text(L"pw"), SET}, L"Clear all errors?", nullptr},
    });
    panel.Press(SET);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_FALSE(list.ErrorsPresent());
}

}  // namespace
