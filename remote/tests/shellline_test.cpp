// The shell's line processing: the login dialogue and the machine-mode logins, the rights, the
// main program's words, logout, programs and batch files, nesting and the end of the line.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/users/users.h"
#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using namespace std::string_literals;
using servicetest::FirstOpcode;
using servicetest::Message;
using servicetest::TScriptedMain;
using servicetest::WriteUsers;

const std::string kEtx(1, '\x03');
const std::string kBad = "\r\nBad command or file name\r\n\r\n";

class ShellLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        TRemoteSession::FailedLoginDelayMs = 0;
        ::DeleteFile(TUsers::FileName);
        m.Session->NoCarrierCheck = true;
        m.Session->LoginPending = true;  // "Login user: " has been written
    }
    void TearDown() override {
        TRemoteSession::FailedLoginDelayMs = 1000;
        ::DeleteFile(TUsers::FileName);
    }
    // One finished line; what the session wrote.
    std::string Line(const wchar_t* text, int machine = 0) {
        if (machine) m.Session->MachineMode = machine;
        TCriticalLock hold(m.Session->PortWriteLock);
        m.Session->ProcessLine(text);
        return m.Port->TakeOutput();
    }
    void LogIn(const wchar_t* name = L"admin") {
        Line(name);
        Line(L"pw");
        ASSERT_TRUE(m.Session->LoggedIn);
        m.Port->TakeOutput();
    }
    sessiontest::TMemorySession m;
};

TEST_F(ShellLine, MachineModeLogins) {
    WriteUsers({L"admin|pw|1|0|0"});
    EXPECT_EQ("Please login.\r\n" + kEtx, Line(L"dir", 2));
    EXPECT_EQ(kEtx, Line(L"login=admin,pw", 2));
    EXPECT_TRUE(m.Session->LoggedIn);
    // A login while logged in logs out first, without a hang-up.
    EXPECT_EQ("Login accepted.\r\n" + kEtx, Line(L"LOGIN admin,pw", 2));
    EXPECT_TRUE(m.Session->LoggedIn);
    EXPECT_EQ("Logout accepted.\r\n" + kEtx, Line(L"logout", 2));
    EXPECT_FALSE(m.Session->LoggedIn);
    EXPECT_EQ(2, m.Session->MachineMode);

    // "login=" hangs up at the first failure.
    EXPECT_EQ("Login failed, goodbye.\r\n" + kEtx, Line(L"login=admin,bad", 2));
    EXPECT_FALSE(m.Session->LoggedIn);
    EXPECT_FALSE(m.Session->LoginPending);

    // "login " fails twice, then says goodbye.
    for (int i = 0; i < 2; ++i) EXPECT_EQ("Login failed.\r\n" + kEtx, Line(L"login admin,bad", 2));
    EXPECT_EQ("Login failed, goodbye.\r\n" + kEtx, Line(L"login admin,bad", 2));
    EXPECT_FALSE(m.Session->LoginPending);
}

TEST_F(ShellLine, LoginWithoutACommaHasAnEmptyPassword) {
    WriteUsers({L"e||1|0|0"});
    EXPECT_EQ("Login accepted.\r\n" + kEtx, Line(L"login e", 2));
    EXPECT_TRUE(m.Session->LoggedIn);
}

TEST_F(ShellLine, TheLoginDialogue) {
    WriteUsers({L"admin|pw|1|0|0"});
    EXPECT_EQ("\r\nLogin user: ", Line(L""));
    EXPECT_EQ("\r\n  Password: ", Line(L"admin"));
    EXPECT_EQ("\r\n\r\nBad User Name or Password.\r\n\r\nLogin user: ", Line(L"secret1"));
    Line(L"admin");
    EXPECT_EQ("\r\n\r\nBad User Name or Password.\r\n\r\nLogin user: ", Line(L"secret2"));
    Line(L"admin");
    const std::string goodbye = Line(L"secret3");
    EXPECT_EQ("\r\n\r\nBad User Name or Password.\r\n\r\nGoodbye.\r\n", goodbye);
    EXPECT_FALSE(m.Session->LoginPending);
    // The password is never echoed.
    EXPECT_EQ(std::string::npos, goodbye.find("secret"));

    m.Session->LoginPending = true;
    Line(L"admin");
    EXPECT_EQ("\r\n\\Flash Disk>", Line(L"pw"));
    EXPECT_TRUE(m.Session->LoggedIn);
    // A quiet line: no line break, no prompt, not remembered.
    m.Session->LastCommand = L"before";
    EXPECT_EQ(kBad, Line(L"\rnosuchword"));
    EXPECT_EQ(CString(L"before"), m.Session->LastCommand);
    EXPECT_EQ("\r\n" + kBad + "\\Flash Disk>", Line(L"nosuchword"));
}

TEST_F(ShellLine, RightsAndRetrievalUsers) {
    WriteUsers({L"locked|pw|1|0|1", L"op|pw|0|0|0"});
    LogIn(L"locked");
    EXPECT_EQ("\r\nAccess denied. Please logout.\r\n\\Flash Disk>", Line(L"dir"));
    Line(L"logout");
    EXPECT_FALSE(m.Session->LoggedIn);

    m.Session->LoginPending = true;
    LogIn(L"op");
    for (const wchar_t* line : {L"upgrade", L"nosuchword", L"Upgrade x"})
        EXPECT_EQ("\r\n" + kBad + "\\Flash Disk>", Line(line));
    EXPECT_EQ(kEtx, Line(L"quit", 2));
    EXPECT_FALSE(m.Session->LoggedIn);
}

TEST_F(ShellLine, ExtendedCommandsGoToTheMainProgram) {
    TScriptedMain main;
    main.SetScript([](const TBXPData& msg) -> std::vector<TBXPData> {
        if (FirstOpcode(msg) != 104) return {};
        const auto texts = servicetest::Texts(servicetest::Fields(msg)[0].second);
        if (texts.size() > 1 && texts[1] == "sms run") return {Message(TProtoOpcode::ComRunCommand, "nosuchword\0"s)};
        if (texts.size() > 1 && texts[1] == "text no") return {Message(TProtoOpcode::Nak)};
        return {Message(TProtoOpcode::Ack)};
    });
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    LogIn();
    m.Session->ExtendedCommands = L",text,sms,";
    EXPECT_EQ("\r\n\\Flash Disk>", Line(L"sms status"));
    EXPECT_EQ("\r\n\\Flash Disk>", Line(L"SMS status"));
    // A 104 reply is run as a typed line, then this line ends too.
    EXPECT_EQ("\r\n\r\n" + kBad + "\\Flash Disk>\\Flash Disk>", Line(L"sms run"));
    // A refusal ends the line at once.
    EXPECT_EQ("\r\n", Line(L"text no"));
    m.Session->ExtendedCommands = L"*";
    EXPECT_EQ("\r\n\\Flash Disk>", Line(L"dir"));
    std::vector<std::vector<std::string>> sent;
    for (const TBXPData& msg : main.Received())
        if (FirstOpcode(msg) == 104) sent.push_back(servicetest::Texts(servicetest::Fields(msg)[0].second));
    ASSERT_EQ(5u, sent.size());
    EXPECT_EQ((std::vector<std::string>{"admin", "sms status", "COM2:"}), sent[0]);
    EXPECT_EQ("SMS status", sent[1][1]);
    EXPECT_EQ("dir", sent[4][1]);

    // A main program that answers with the line itself nests only so deep.
    main.SetScript([](const TBXPData& msg) -> std::vector<TBXPData> {
        if (FirstOpcode(msg) != 104) return {};
        return {Message(TProtoOpcode::ComRunCommand, "again\0"s)};
    });
    const std::string out = Line(L"again");
    EXPECT_NE(std::string::npos, out.find("Command nesting too deep.\r\n"));
}

TEST_F(ShellLine, ProgramsStartWithTheirArguments) {
    testsupport::StationLeftovers leftovers;  // the probes end with the test
    std::filesystem::copy_file(BOOT_PROBE_PROGRAM, remotetest::HostPath(L"\\Flash Disk\\my prog.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    LogIn();
    EXPECT_EQ("\r\n\\Flash Disk>", Line(L"\"my prog\" x y"));
    std::vector<std::wstring> lines;
    for (const board::StationProcess& p : board::StationProcesses())
        if (EqualNoCase(p.program, L"\\Flash Disk\\my prog.exe")) lines.push_back(p.commandLine);
    EXPECT_EQ((std::vector<std::wstring>{L"x y"}), lines);
    // Too long a command line is refused rather than cut.
    EXPECT_EQ("\r\n" + kBad + "\\Flash Disk>", Line((L"\"my prog\" " + CString(L'x', 260)).GetString()));
    EXPECT_EQ("\r\n\\Flash Disk>", Line(L"\"my prog x y"));  // no closing quote: no word
    ::DeleteFile(L"\\Flash Disk\\my prog.exe");
}

TEST_F(ShellLine, BatchFiles) {
    remotetest::WriteBoardFile(L"\\Flash Disk\\go.bat", "echo %1-%2-%3%%\r\n@hidden %0%9\r\necho off\r\nquiet\r\n");
    LogIn();
    EXPECT_EQ("\r\n\\Flash Disk>echo a-b-%\r\na-b-%\r\n" + kBad + kBad + "\\Flash Disk>", Line(L"go a b"));
    EXPECT_TRUE(m.Session->PromptOn);
    // An argument too long for its place is refused.
    EXPECT_EQ("\r\n" + kBad + "\\Flash Disk>", Line((L"go " + CString(L'a', 128)).GetString()));
    // "debug on" and "exit".
    remotetest::WriteBoardFile(L"\\Flash Disk\\dbg.bat", "debug on\r\nexit\r\nnever\r\n");
    EXPECT_EQ("\r\n\\Flash Disk>", Line(L"dbg"));
    EXPECT_TRUE(m.Session->DebugCommands);
    // A batch calling itself stops at the nesting limit.
    remotetest::WriteBoardFile(L"\\Flash Disk\\self.bat", "@self\r\n");
    const std::string out = Line(L"self");
    EXPECT_EQ("\r\nCommand nesting too deep.\r\n\\Flash Disk>", out);
    // A key typed during a batch stops it after the current line; the key is dropped.
    remotetest::WriteBoardFile(L"\\Flash Disk\\two.bat", "@first\r\n@second\r\n");
    m.Port->Type("k");
    EXPECT_EQ("\r\n\\Flash Disk>", Line(L"two"));
    EXPECT_FALSE(m.Session->InputAvailable());
    for (const wchar_t* f : {L"go.bat", L"dbg.bat", L"self.bat", L"two.bat"})
        ::DeleteFile((CString(L"\\Flash Disk\\") + f).GetString());
}

}  // namespace
