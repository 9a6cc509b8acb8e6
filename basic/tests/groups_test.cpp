// ADDGROUP: a custom user group named by a program, whose logins LOGIN_group decides and whose
// commands COMMAND_group answers, through the user management's calls, on the manager's programs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/services/customgroups.h"
#include "base/users/users.h"
#include "basic/frontend/compiler.h"
#include "basic/frontend/lexer.h"
#include "basic/host/basic.h"
#include "basic/tests/basicrunner.h"

namespace {

// Compiles the module into the manager's run-time context and runs it; the error of Test, its
// result in result.
int RunInManager(const std::string& text, std::string& result) {
    TBasicRuntime& runtime = TBasic::GetRuntime();
    auto lexer = std::make_unique<TBasicLexer>();
    lexer->LoadText(text.data(), text.size(), CString(L"\\Flash Disk\\GROUPS.BAS"));
    auto program = std::make_unique<TBasicProgram>(CString(L"GROUPS.BAS"), &runtime);
    TBasicCompiler compiler(&runtime, lexer.get(), program.get());
    EXPECT_TRUE(compiler.CompileModule()) << compiler.GetErrorText().ToAnsi();
    runtime.AddModule(program.release());
    runtime.PrepareRun();
    runtime.RunAll();
    TBasicValue locals;
    locals.SetArray();
    int error = -1;
    runtime.CallFunction(error, L"Test", locals, TTime::GetCurrentTime());
    result = basictest::BytesOf(locals.ElementRef(0).Deref());
    return error;
}

// What the hooks saw since the last look.
std::string Trace() {
    TBasicValue locals;
    locals.SetArray();
    int error = -1;
    TBasic::GetRuntime().CallFunction(error, L"Trace", locals, TTime::GetCurrentTime());
    return basictest::BytesOf(locals.ElementRef(0).Deref());
}

const char* const kGroups =
    "Seen = \"\"\r\n"
    "PUBLIC FUNCTION Test\r\n"
    "  ON ERROR RESUME NEXT\r\n"
    "  ADDGROUP 0, \"Zero\", 1\r\n"
    "  A = ERR\r\n"
    "  ADDGROUP 21, \"Past\", 1\r\n"
    "  B = ERR\r\n"
    "  ADDGROUP 1, \"\", 1\r\n"
    "  C = ERR\r\n"
    "  ADDGROUP 2, \"Observers\", 1\r\n"
    "  ADDGROUP 3, \"Readers\", 0\r\n"
    "  Test = A & B & C & ERR\r\n"
    "END FUNCTION\r\n"
    "PUBLIC FUNCTION LOGIN_Observers(Cmd, User)\r\n"
    "  Seen = Seen & \"login \" & Cmd & \" \" & User & \";\"\r\n"
    "  LOGIN_Observers = (User = \"obs\")\r\n"
    "END FUNCTION\r\n"
    "PUBLIC FUNCTION COMMAND_Observers(Password, User, Cmd, Reply)\r\n"
    "  Seen = Seen & \"command \" & Password & \" \" & User & \" \" & Cmd & \" \" & Reply & \";\"\r\n"
    "  Reply = \"done \" & Cmd\r\n"
    "  IF Cmd = \"fail\" THEN X = 1 / 0\r\n"
    "  COMMAND_Observers = (Cmd <> \"no\")\r\n"
    "END FUNCTION\r\n"
    "PUBLIC FUNCTION Trace\r\n"
    "  Trace = Seen\r\n"
    "  Seen = \"\"\r\n"
    "END FUNCTION\r\n";

TEST(BasicGroups, AddGroupGivesTheGroupBasicHooks) {
    if (!VirtualClock::IsSelected()) VirtualClock::Select();
    std::string result;
    ASSERT_EQ(RunInManager(kGroups, result), 0);
    EXPECT_EQ(result, "2929" "0" "0");
    EXPECT_STREQ(szUserGroups[2], L"");
    EXPECT_STREQ(szUserGroups[3], L"Observers");
    EXPECT_STREQ(szUserGroups[4], L"Readers");
    ASSERT_TRUE(Users.Add(L"anon", L"Secret1", 2, 5, 0));
    ASSERT_TRUE(Users.Add(L"obs", L"Secret1", 3, 5, 0));
    ASSERT_TRUE(Users.Add(L"other", L"Secret1", 3, 5, 0));
    ASSERT_TRUE(Users.Add(L"reader", L"Secret1", 4, 5, 0));

    // Logins: LOGIN_ + the group's name with the command and the user name.
    EXPECT_FALSE(CallCustomGroup(L"anon", L"Secret1", L"LOGIN"));  // no hooks for an empty name
    EXPECT_TRUE(CallCustomGroup(L"obs", L"Secret1", L"LOGIN"));
    EXPECT_FALSE(CallCustomGroup(L"other", L"Secret1", L"LOGIN"));
    EXPECT_FALSE(CallCustomGroup(L"obs", L"wrong", L"LOGIN"));
    EXPECT_EQ(Trace(), "login LOGIN obs;login LOGIN other;");
    EXPECT_FALSE(CallCustomGroup(L"reader", L"Secret1", L"LOGIN"));  // no LOGIN_Readers

    // Commands: COMMAND_ + the group's name with the password, the user, the command and the reply.
    CString reply = L"in";
    EXPECT_TRUE(CallCustomCommandParser(L"obs", L"Secret1", L"status", reply));
    EXPECT_EQ(reply, L"done status");
    EXPECT_EQ(Trace(), "command Secret1 obs status in;");
    reply = L"in";
    EXPECT_FALSE(CallCustomCommandParser(L"obs", L"Secret1", L"no", reply));
    EXPECT_EQ(reply, L"done no");
    reply = L"in";
    EXPECT_FALSE(CallCustomCommandParser(L"obs", L"Secret1", L"fail", reply));
    EXPECT_EQ(reply, L"done fail");  // copied back also after the error
    EXPECT_EQ(Trace(), "command Secret1 obs no in;command Secret1 obs fail in;");
    // A wrong password is refused before Basic runs, and the reply stays.
    reply = L"in";
    EXPECT_FALSE(CallCustomCommandParser(L"obs", L"wrong", L"status", reply));
    EXPECT_EQ(reply, L"in");
    EXPECT_EQ(Trace(), "");
    // A group added without commands has no parser.
    EXPECT_FALSE(CallCustomCommandParser(L"reader", L"Secret1", L"status", reply));
    TBasic::GetRuntime().StopAll();
}

}  // namespace
