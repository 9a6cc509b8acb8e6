// The shell's built-in commands: their order and rights, files and folders, the clock, the report
// filter, com-port status, processes, mail, the LAN power, help, the output object's switches,
// and the forwarding of the main program's twelve words.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/users/users.h"
#include "base/values/bxpdata.h"
#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "remote/programs/processes.h"
#include "remote/service/mailbox.h"
#include "remote/sessions/shellcommands.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"
#include "testsupport/threads.h"

namespace {

using namespace std::string_literals;
using servicetest::Fields;
using servicetest::FirstOpcode;
using servicetest::Reply;
using servicetest::TScriptedMain;

// Expected reply whenever a word is no command for the current user. Unknown words and words the
// user's level or rights exclude both get exactly these bytes, so the checks below cannot tell
// them apart.
const std::string kBad = "\r\nBad command or file name\r\n\r\n";
// Reply for refused file operations: missing or unmatched source, missing argument, a copy onto
// itself, renaming a missing file, or making a folder that exists.
const std::string kInvalid = "Invalid path or file name.\r\n";


std::string Lines(int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i) out += "line " + std::to_string(i) + "\r\n";
    return out;
}

// Fixture holding one memory session, logged in as "admin" at level 1 in "\Flash Disk". Each test
// drives it through Line and reads back only that command's output.
class ShellCommands : public ::testing::Test {
protected:
    // The assertion on ChoosePortOffset runs first, so a test that cannot get a positive offset
    // for BXP_PORT stops before touching the session or the folders.
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        // The prompt is switched off so that the exact-output checks compare only what each
        // command writes.
        m.Session->NoCarrierCheck = true;
        m.Session->PromptOn = false;
        m.Session->LoggedIn = true;
        m.Session->UserName = L"admin";
        m.Session->UserLevel = 1;
        m.Session->CurrentDir = L"\\Flash Disk";
        // The scratch folder is wiped and rebuilt with only "sub" in it. ListFolder therefore
        // counts exactly 1 dir, and leftovers from an earlier test cannot change file counts.
        std::filesystem::remove_all(Scratch());
        std::filesystem::create_directories(Scratch() + "/sub");
    }
    // Removes the scratch folder so files written by one test never show up in another.
    void TearDown() override { std::filesystem::remove_all(Scratch()); }
    // Host-side path that the board path "\Flash Disk\sh" maps to; "cd sh" in the tests lands
    // here.
    static std::string Scratch() { return remotetest::HostPath(L"\\Flash Disk") + "/sh"; }
    // Runs one line under the session's PortWriteLock, as the worker threads further down also do
    // around ProcessLine. TakeOutput then empties the port, so each call returns only this line's
    // output.
    std::string Line(const wchar_t* text) {
        TCriticalLock hold(m.Session->PortWriteLock);
        m.Session->ProcessLine(text);
        return m.Port->TakeOutput();
    }
    // Drops the user to level 0. Here the setting words reply kBad, and "status clear" no longer
    // clears the counters.
    void Retrieval() { m.Session->UserLevel = 0; }
    sessiontest::TMemorySession m;
};

// Level 1 accepts setting words; level 0 turns them into kBad while the plain forms still work.
TEST_F(ShellCommands, RightsDecideWhichWordsAreCommands) {
    // A trailing space makes "DATE " an attempt to set an empty date, which fails. "DATE" with no
    // space only shows the date and works even at level 0.
    EXPECT_EQ("Invalid date\r\n", Line(L"DATE "));
    EXPECT_EQ("Invalid time\r\n", Line(L"time 12"));
    EXPECT_EQ("", Line(L"rem anything"));
    EXPECT_EQ("hello  there\r\n", Line(L"echo hello  there"));
    Retrieval();
    for (const wchar_t* line : {L"DATE ", L"del x", L"copy a b", L"tasks", L"stop x", L"mail", L"lanon", L"debug on"})
        EXPECT_EQ(kBad, Line(line)) << WideToAnsi(line, wcslen(line));
    // rfind(prefix, 0) == 0 checks that the output starts with the prefix.
    EXPECT_EQ(0, Line(L"DATE").rfind("Current date is ", 0));
    EXPECT_EQ(0, Line(L"time").rfind("Current time is ", 0));
    // The rights bit 8 (no front panel) hides UI.
    m.Session->UserRights = 8;
    // g_isCurrentFamily is process-wide. It is saved and put back after the check so that later
    // tests see the original value; EXPECT does not return early, so the restore always runs.
    const bool family = g_isCurrentFamily;
    g_isCurrentFamily = true;
    EXPECT_EQ(kBad, Line(L"ui"));
    g_isCurrentFamily = family;
}

// The version line is module path, " v", the version, " last built on ", the build date, then a
// fixed detect line, all framed by CRLFs.
TEST_F(ShellCommands, VersionLine) {
    const std::string out = Line(L"ver");
    EXPECT_EQ("\r\n" + WideToAnsi(g_modulePath.GetString(), g_modulePath.GetLength()) + " v" +
                  WideToAnsi(g_remoteVersion.GetString(), g_remoteVersion.GetLength()) + " last built on " +
                  WideToAnsi(GetBuildDate().GetString(), GetBuildDate().GetLength()) +
                  "\r\nFast Video Change Detect: OFF\r\n",
              out);
}

// An unknown folder leaves CurrentDir as it was and prints nothing.
TEST_F(ShellCommands, ChangeFolder) {
    EXPECT_EQ("", Line(L"CD nowhere"));
    EXPECT_EQ(CString(L"\\Flash Disk"), m.Session->CurrentDir);
    Line(L"cd sh");
    EXPECT_EQ(CString(L"\\Flash Disk\\sh"), m.Session->CurrentDir);
    Line(L"cd sub");
    Line(L"cd ..");
    EXPECT_EQ(CString(L"\\Flash Disk\\sh"), m.Session->CurrentDir);
    // Trace: "\Flash Disk\sh" goes to "\Flash Disk", then "CD .." goes to "\". A further ".." at
    // the root would stay "\", silently.
    Line(L"cd ..");
    EXPECT_EQ("", Line(L"CD .."));
    EXPECT_EQ(CString(L"\\"), m.Session->CurrentDir);
    // The folder name with a space is taken whole without quotes.
    Line(L"cd Flash Disk");
    EXPECT_EQ(CString(L"\\Flash Disk"), m.Session->CurrentDir);
    // "cd" with no argument leaves the folder unchanged.
    Line(L"cd");
    EXPECT_EQ(CString(L"\\Flash Disk"), m.Session->CurrentDir);
    // ChangeDirTarget joins the relative part without collapsing "..", so "\a" with "..\b" gives
    // "\a\..\b".
    EXPECT_EQ(CString(L"\\a\\..\\b"), ChangeDirTarget(L"\\a", L"..\\b"));
}

// The listing must start with the folder and "*.*", show sub as "[sub]", pad one.log before its
// size, and end with a blank line pair.
TEST_F(ShellCommands, ListFolder) {
    remotetest::WriteBoardFile(L"\\Flash Disk\\sh\\one.log", "12345");
    remotetest::WriteBoardFile(L"\\Flash Disk\\sh\\two.log", "abc");
    Line(L"cd sh");
    const std::string out = Line(L"DIR");
    EXPECT_EQ(0, out.rfind("Directory of \\Flash Disk\\sh\\*.*\r\n", 0)) << out;
    EXPECT_NE(std::string::npos, out.find("[sub]                               ")) << out;
    // The padding is written as 25 + 3 + 5 spaces, so any change to the column widths fails here.
    EXPECT_NE(std::string::npos, out.find("one.log" + std::string(25 + 3 + 5, ' ') + "5  ")) << out;
    // Totals trace: 5 bytes in one.log plus 3 in two.log gives 8 bytes in 2 files, and "sub" is
    // the 1 dir.
    EXPECT_NE(std::string::npos, out.find("         2 file(s)                      8 bytes\r\n         1 dir(s)  "));
    EXPECT_EQ("\r\n\r\n", out.substr(out.size() - 4));
    // A pattern and another folder.
    const std::string logs = Line(L"dir \"\\Flash Disk\\sh\\t*.log\"");
    EXPECT_EQ(0, logs.rfind("Directory of \\Flash Disk\\sh\\t*.log\r\n", 0)) << logs;
    EXPECT_NE(std::string::npos, logs.find("         1 file(s)                      3 bytes\r\n"));
}

// Copy, type, rename, delete and the folder commands, each checked through its exact reply and the
// files it leaves.
TEST_F(ShellCommands, FilesAndFolders) {
    remotetest::WriteBoardFile(L"\\Flash Disk\\sh\\a.log", "aaa");
    remotetest::WriteBoardFile(L"\\Flash Disk\\sh\\b.log", "bbbb");
    Line(L"cd sh");
    // A wildcard copy echoes each source's full path and then the count.
    EXPECT_EQ("\\Flash Disk\\sh\\a.log\r\n\\Flash Disk\\sh\\b.log\r\n2 file(s) copied.\r\n",
              Line(L"COPY *.log \"\\Flash Disk\\sh\\sub\""));
    EXPECT_EQ("bbbb", remotetest::ReadBoardFile(L"\\Flash Disk\\sh\\sub\\b.log"));
    // No source matching and no destination given are both refused.
    EXPECT_EQ(kInvalid, Line(L"copy *.txt sub"));
    EXPECT_EQ(kInvalid, Line(L"copy a.log"));
    // A copy onto itself is refused and leaves the file whole.
    for (const wchar_t* line : {L"copy a.log a.log", L"copy a.log A.LOG", L"copy a.log \"\\Flash Disk\\sh\"",
                                L"copy a.log .", L"copy a.log ..\\sh\\a.log"}) {
        EXPECT_EQ(kInvalid, Line(line)) << WideToAnsi(line, wcslen(line));
        EXPECT_EQ("aaa", remotetest::ReadBoardFile(L"\\Flash Disk\\sh\\a.log"));
    }
    EXPECT_EQ("\\Flash Disk\\sh\\a.log\r\n1 file(s) copied.\r\n", Line(L"copy a.log c.txt"));
    // TYPE writes the file's bytes as they are, with no added line end.
    EXPECT_EQ("aaa", Line(L"type c.txt"));
    EXPECT_EQ("\r\nFile not found.\r\n\r\n", Line(L"type missing.txt"));
    EXPECT_EQ("", Line(L"ren c.txt d.txt"));
    EXPECT_TRUE(remotetest::BoardFileExists(L"\\Flash Disk\\sh\\d.txt"));
    EXPECT_EQ(kInvalid, Line(L"ren missing.txt e.txt"));
    EXPECT_EQ(kInvalid, Line(L"ren d.txt"));
    // A read-only file is deleted too.
    SetFileAttributes(L"\\Flash Disk\\sh\\d.txt", FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ("", Line(L"del d.txt"));
    EXPECT_FALSE(remotetest::BoardFileExists(L"\\Flash Disk\\sh\\d.txt"));
    // A second delete of the same name reports "File not found" and not kInvalid.
    EXPECT_EQ("File not found\r\n", Line(L"del d.txt"));
    EXPECT_EQ("", Line(L"md new"));
    // Making an existing folder is refused with kInvalid.
    EXPECT_EQ(kInvalid, Line(L"md new"));
    // sub still holds the copied logs, so RD refuses it. Once "new" is gone, a second RD gives the
    // same message.
    EXPECT_EQ("Invalid path, not directory, or directory not empty.\r\n", Line(L"rd sub"));
    EXPECT_EQ("", Line(L"rd new"));
    EXPECT_EQ("Invalid path, not directory, or directory not empty.\r\n", Line(L"rd new"));
    // DIALPPP is no command while "\Windows\DialPPP.exe" is absent.
    EXPECT_EQ(kBad, Line(L"dialppp x"));
}

// The clock is set to a fixed day and put back after the main program's messages are collected.
// The expected message contents below depend on that fixed starting time.
TEST_F(ShellCommands, SettingTheClockTellsTheMainProgram) {
    TScriptedMain main;
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    SYSTEMTIME saved{};
    GetLocalTime(&saved);
    SYSTEMTIME day = saved;
    day.wYear = 2025;
    day.wMonth = 7;
    day.wDay = 4;
    day.wHour = 10;
    ASSERT_TRUE(SetLocalTime(&day));
    // Setting today's date again gives no output. It also sends nothing: only two messages arrive,
    // and the first one carries day 4 as its prior time, so it belongs to the 7-5 change.
    EXPECT_EQ("", Line(L"DATE 7-4-2025"));
    EXPECT_EQ("", Line(L"date 7-5-2025"));
    SYSTEMTIME now{};
    GetLocalTime(&now);
    // The date change keeps the hour; the time change below keeps the new day.
    EXPECT_EQ(5, now.wDay);
    EXPECT_EQ(10, now.wHour);
    // February 30 is rejected, and so is 24:00:00.
    EXPECT_EQ("Invalid date\r\n", Line(L"date 2-30-2025"));
    EXPECT_EQ("", Line(L"time 23:59:00"));
    GetLocalTime(&now);
    EXPECT_EQ(23, now.wHour);
    EXPECT_EQ(5, now.wDay);
    EXPECT_EQ("Invalid time\r\n", Line(L"time 24:00:00"));
    // Waits for two messages before restoring the clock.
    const auto received = main.WaitFor(2);
    SetLocalTime(&saved);
    // Only the two changes, each with the time before it.
    ASSERT_EQ(2u, received.size());
    const auto first = Fields(received[0]);
    ASSERT_EQ(1u, first.size());
    // Each message has one field, opcode 17, of 6 bytes. Its first four bytes match the clock just
    // before that change: day 4 at hour 10, then day 5 at hour 10.
    EXPECT_EQ(17, first[0].first);
    ASSERT_EQ(6u, first[0].second.size());
    EXPECT_EQ(std::string({char(125), 7, 4, 10}), first[0].second.substr(0, 4));
    EXPECT_EQ(std::string({char(125), 7, 5, 10}), Fields(received[1])[0].second.substr(0, 4));
}

TEST_F(ShellCommands, ReportFilter) {
    // Expected filter values for given texts. Empty text gives all bits set. "bxpx" gives the same
    // value as "BXP" and "on", and spaces around a word are accepted.
    const std::pair<const wchar_t*, DWORD> cases[] = {
        {L"", 0xFFFFFFFF},        {L"off high", 0x7E},     {L"bxp12", 0x80 | 0x20000 | 0x40000},
        {L"BXP", 0x3FE00FE},      {L"debug i2c", 0x17F},   {L"low none medium", 0x5C},
        {L"on", 0x3FE00FE},       {L"bxpx", 0x3FE00FE},    {L"  low  ", 0x18},
    };
    for (const auto& [text, filter] : cases) EXPECT_EQ(filter, ReportFilterFromText(text)) << WideToAnsi(text, wcslen(text));

    // With no main program listening, the reply is a failure, yet the session still keeps the new
    // filter.
    EXPECT_EQ("Could not set filter, main app must be running\r\n", Line(L"REPORT off high"));
    EXPECT_EQ(0x7Eu, m.Session->ReportFilter.load());
    TScriptedMain main;
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    // With the scripted main running, "report" with no words sets the filter to all bits and sends
    // one message whose first opcode is 109.
    EXPECT_EQ("Reporting enabled and filter is set\r\n", Line(L"report"));
    EXPECT_EQ(0xFFFFFFFFu, m.Session->ReportFilter.load());
    const auto received = main.WaitFor(1);
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(109, FirstOpcode(received[0]));
}

// Two sessions are registered in the global table. Slot 3 has no port and is open but not ready,
// so its line shows HS+ and DTR- from HandshakeOn and DtrOff and reports initializing.
TEST_F(ShellCommands, StatusOfEveryPort) {
    auto other = std::make_shared<TRemoteSession>(2, CString(L"COM2:9600"), CString(L"COM2:"), 9600,
                                                  sessiontest::Kind(L"COM"));
    other->Port = std::make_unique<sessiontest::TMemoryPort>();
    auto third = std::make_shared<TRemoteSession>(3, CString(L"COM3:9600"), CString(L"COM3:"), 9600,
                                                  sessiontest::Kind(L"COM"));
    third->PortOpen = true;
    third->HandshakeOn = third->DtrOff = true;
    other->PortOpen = other->PortReady = true;
    other->LoggedIn = true;
    other->UserName = L"ann";
    other->UserLevel = 3;
    other->CurrentDir = L"\\SD Card";
    other->LastCommand = L"dir";
    // The global table is changed only between LockTableForChange and UnlockTable. The same slots
    // are taken out again at the end so that later tests see an empty table.
    g_Sessions.LockTableForChange();
    g_Sessions.Set(2, other);
    g_Sessions.Set(3, third);
    g_Sessions.UnlockTable();
    std::string out = Line(L"status");
    EXPECT_EQ("COM2:9600,1.0,3,10.0,3.0 \t- ann(3) is logged in  | Cmd: \\SD Card>dir\r\n"
              "COM3:9600,1.0,3,10.0,3.0,HS+,DTR- \t- is not ready: initializing.\r\n",
              out);
    // Moved counters (here a frame the line refused) bring the statistics line; "clear" is for Setup users only.
    {
        // Sending a default frame on the slot-2 session moves its counters, which brings the BXP
        // STATS line with BAD: 1.
        TBXPPacket frame;
        other->SendFrame(frame);
    }
    out = Line(L"STATUS");
    EXPECT_NE(std::string::npos, out.find("\r\n   BXP STATS: RX: 0, TOTAL: 0, BAD: 0    TX: 0, BAD: 1, FAIL: 0\r\n"))
        << out;
    // At level 0, "clear" leaves the counters alone, so the statistics line still shows. At level
    // 1 it clears them, and the line disappears.
    Retrieval();
    EXPECT_NE(std::string::npos, Line(L"status clear").find("BXP STATS"));
    m.Session->UserLevel = 1;
    EXPECT_EQ(std::string::npos, Line(L"status clear").find("BXP STATS"));
    g_Sessions.LockTableForChange();
    g_Sessions.Take(2);
    g_Sessions.Take(3);
    g_Sessions.UnlockTable();
}

// The mail command checks the argument count, the port range and whether a session is there, then
// queues the text on the target session. Without arguments it reads the shared mailbox.
TEST_F(ShellCommands, MailBetweenPorts) {
    // A terminal logged in on port 4 gets the mail as a text line at its prompt.
    auto other = std::make_shared<TRemoteSession>(4, CString(L"COM4:9600"), CString(L"COM4:"), 9600,
                                                  sessiontest::Kind(L"COM"));
    other->Port = std::make_unique<sessiontest::TMemoryPort>();
    other->LoggedIn = true;
    g_Sessions.LockTableForChange();
    g_Sessions.Set(4, other);
    g_Sessions.UnlockTable();
    // Fewer than three pieces after MAIL gives the usage line.
    EXPECT_EQ("You need to specify a port 1-9, a unit ID, and a message.\r\n", Line(L"mail 4 UNIT"));
    // Port 52 is outside 1-9. Port 5 is in range but has no session, and it gets the same message.
    EXPECT_EQ("Illegal port. Select an active COM port in the range 1-9\r\n", Line(L"mail 52 UNIT hi"));
    EXPECT_EQ("Illegal port. Select an active COM port in the range 1-9\r\n", Line(L"mail 5 UNIT hi"));
    EXPECT_EQ("Mail Delivered.\r\n", Line(L"mail 4 UNIT hello there"));
    // The delivered text is "Message to " with the unit, " - " and the message, added to the
    // target's PendingMessages.
    EXPECT_EQ(std::vector<CString>{CString(L"Message to UNIT - hello there\r\n")}, other->PendingMessages);
    g_Sessions.LockTableForChange();
    g_Sessions.Take(4);
    g_Sessions.UnlockTable();
    {
        // MailBox is shared, so it is cleared under MailBoxLock before counting on an empty box.
        TCriticalLock hold(MailBoxLock);
        MailBox.clear();
    }
    EXPECT_EQ("No mail\r\n", Line(L"mail"));
    AddToMailBox(L"first");
    AddToMailBox(L"second");
    // The mailbox lists the newest entry first.
    EXPECT_EQ("second\r\nfirst\r\n", Line(L"MAIL"));
}

// After LANOFF, device 4 reads back state 4. After LANON it reads back 0.
TEST_F(ShellCommands, LanPower) {
    EXPECT_EQ("LAN should now be off\r\n", Line(L"lanoff"));
    DWORD state = 0;
    ASSERT_TRUE(board::GetDevicePower(4, state));
    EXPECT_EQ(4u, state);
    EXPECT_EQ("LAN should now be auto-powered\r\n", Line(L"LANAUTO"));
    EXPECT_EQ("LAN should now be on\r\n", Line(L"lanon"));
    ASSERT_TRUE(board::GetDevicePower(4, state));
    EXPECT_EQ(0u, state);
}

TEST_F(ShellCommands, TasksAndStop) {
    testsupport::StationLeftovers leftovers;  // the probe ends with the test
    // A copy of BOOT_PROBE_PROGRAM is started as Zavo.exe from the scratch folder, so it is
    // registered and listed.
    std::filesystem::copy_file(BOOT_PROBE_PROGRAM, Scratch() + "/Zavo.exe");
    ASSERT_TRUE(StartProgram(L"\\Flash Disk\\sh\\Zavo.exe", L""));
    const std::string tasks = Line(L"tasks");
    const size_t at = tasks.find("Zavo.exe(");
    ASSERT_NE(std::string::npos, at) << tasks;
    // Cuts out the Zavo.exe row up to its CRLF.
    const std::string row = tasks.substr(at, tasks.find("\r\n", at) - at);
    // The row width is the sum of fixed columns: 18+2+8+1+8+1+6+1+3+1 = 49 characters, ending in
    // 's'.
    EXPECT_EQ(18u + 2 + 8 + 1 + 8 + 1 + 6 + 1 + 3 + 1, row.size()) << row;
    EXPECT_EQ('s', row.back());
    // The name matches regardless of case, and /DUMP adds per-thread lines such as "[01] TID=".
    const std::string dump = Line(L"TASKS zavo.exe /DUMP");
    EXPECT_EQ(0u, dump.rfind("Zavo.exe(", 0)) << dump;
    EXPECT_NE(std::string::npos, dump.find("\r\n   [01] TID=")) << dump;
    // Nothing of the host is the station's: only registered processes are listed or stopped.
    EXPECT_EQ("Process not found.\r\n", Line(L"stop sh"));
    EXPECT_EQ("Process not found.\r\n", Line(L"stop RemoteCoreTests"));
    EXPECT_EQ("", Line(L"tasks nosuch.exe /DUMP"));
    // STOP matches "ZAVO" to Zavo.exe without the extension or exact case.
    EXPECT_EQ("Process terminated.\r\n", Line(L"stop ZAVO"));
    bool gone = false;
    // Polls for at most 2000 × 10 ms, or 20 s, for the process to end.
    for (int i = 0; i < 2000 && !gone; ++i) {
        gone = !IsProcessRunning(L"Zavo.exe");
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    EXPECT_NE(std::string::npos, Line(L"mem").find("\r\nMemory status:\r\n   "));
}

// Both help lists are built with the family flags forced, and the flags are restored before any
// check. A failed comparison therefore cannot leave them changed.
TEST_F(ShellCommands, HelpLists) {
    const bool current = g_isCurrentFamily, earlier = g_isEarlierFamily;
    g_isCurrentFamily = true;
    g_isEarlierFamily = false;
    const std::string retrieval = ShellHelpText(false);
    const std::string setup = ShellHelpText(true);
    g_isCurrentFamily = current;
    g_isEarlierFamily = earlier;
    const std::string ui =
        "UI\t\t\tDisplays the 25x40 user interface\r\n   [/ANSI]\t\tuse ANSI graphics\r\n   [/VT100]\t\tuse VT100 "
        "graphics\r\n   [/SMALL]\t\ta more compact 10x40 display\r\n   [/LARGE]\t\ta larger 25x30 display\r\n   "
        "[/2]\t\t\tmimics the 2x20 LCD display\r\n   [/SIMPLE]\t\t2x20 with simple graphics for better "
        "compatibility\r\n   [/DUMB]\t\t2x20 with no graphics (scrolling text)\r\n\t\t\t(ENTER=SET, ESC=OFF/Cancel, "
        "F1=Exit)\r\n";
    const std::string get =
        "GET [sensors] [/CSV]\tDisplays archived log data\r\n"
        "   [/F logfile]\t\tStart and end date are mm-dd-yyyy hh:mm:ss\r\n"
        "   [/S startdate]\t/startat may be /NEWEST, /OLDEST, /HOUR\r\n"
        "   [/E enddate] [/BAD]\t/TODAY, /YESTERDAY, /WEEK, /MONTH, /YEAR.\r\n"
        "   [/REVERSE] [/INVERT]\r\n"
        "   [/startat]\r\n";
    const std::string show =
        "SHOW [sensors]\t\tDisplays sensors, tags, and setup property values\r\n"
        "   [/TAG] [/SENSOR] [/SETUP]\r\n"
        "   [/CSV]\r\n";
    const std::string tail =
        "VER\t\t\tDisplays the build date Remote was created\r\n"
        "Note: Most commands accept /YMODEM, /G, /ZIP, /C. Arrow keys recall commands.\r\n";
    // The level-0 list in full. Only showing forms appear, and setting words such as COPY or DEL
    // are absent.
    EXPECT_EQ("ABOUT\t\t\tShows the version of installed s/w\r\n"
              "CD path\t\t\tChange directory\r\n"
              "DATE\t\t\tDisplays the date\r\n"
              "DIR path\t\tDisplay directory\r\n" +
                  get +
                  "HELP\t\t\tDisplays this list\r\n"
                  "INFO\t\t\tDisplays system status\r\n"
                  "LOGOUT\t\t\tLogout (also quit or exit)\r\n"
                  "MEM\t\t\tDisplay memory usage\r\n"
                  "RECORDING\t\tShows recording state\r\n"
                  "REPORT mode\t\tReporting on,off,none,bxp[0-9],low,medium,high,i2c,all\r\n" +
                  show +
                  "STATION\t\t\tDisplay the station name\r\n"
                  "STATUS\t\t\tDisplays com port status\r\n"
                  "TIME\t\t\tDisplays or sets the time\r\n" +
                  ui + tail,
              retrieval);
    // The setup list is compared with the YMODEM entry cut out, from "YMODEM [file]" up to
    // "Note:". That entry is then checked on its own just before the note.
    EXPECT_EQ("ABOUT\t\t\tShows the version of installed s/w\r\n"
              "CAL sensor data\t\tSets a new calibrated data value for sensor\r\n"
              "CD path\t\t\tChange directory\r\n"
              "COPY src dest\t\tCopy a file\r\n"
              "DATE [mm-dd-yyyy]\tDisplays or sets the date\r\n"
              "DEL file\t\tDelete file\r\n"
              "DEFAULT\t\t\tExits and runs \\Windows\\Remote COM1:115200\r\n"
              "DIR path\t\tDisplay directory\r\n" +
                  get +
                  "HELP\t\t\tDisplays this list\r\n"
                  "INFO\t\t\tDisplays system status\r\n"
                  "IPCONFIG [/ALL]\t\tDisplays the LAN configuration\r\n"
                  "LANON\t\t\tTurns Ethernet Power On\r\n"
                  "LANAUTO\t\t\tTurns Ethernet Power on when connected\r\n"
                  "LANOFF\t\t\tTurns Ethernet Power Off\r\n"
                  "LIST\t\t\tDisplays formatted setup\r\n"
                  "LOGOUT\t\t\tLogout (also quit or exit)\r\n"
                  "MAIL [port to msg]\tReads or sends mail message\r\n"
                  "MD dir\t\t\tMake a directory\r\n"
                  "MEASURE [tags]\t\tMeasures and displays sensor and tag readings\r\n"
                  "   [/TAG] [/SENSOR]\r\n"
                  "   [/CSV]\r\n"
                  "MEM\t\t\tDisplay memory usage\r\n"
                  "PASSTHRU COMn:\t\tTake control of a serial port.\r\n"
                  "   [baud,pty,bts,stp]\r\n"
                  "   [/HW] [/ECHO] [/BREAK] [/CONTROL]\r\n"
                  "REBOOT\t\t\tReboots the device\r\n"
                  "RELEASE [adapter]\tReleases a DHCP lease on a LAN adapter\r\n"
                  "RENEW [adapter]\t\tRenews a DHCP lease on a LAN Adapter\r\n"
                  "RD dir\t\t\tRemove a directory\r\n"
                  "RECORDING [on|off]\tShow or change recording state\r\n"
                  "REN old new\t\tRename a file\r\n"
                  "REPORT mode\t\tReporting on,off,none,bxp[0-9],low,medium,high,i2c,all\r\n"
                  "SET tag[:value] data\tChanges the value of a tag or a setup property\r\n" +
                  show +
                  "SHUTDOWN [/REBOOT]\tStops the main application\r\n"
                  "SMS cmd\t\t\tIssue an SMS command (SMS HELP will display list)\r\n"
                  "STARTUP\t\t\tStarts the main application\r\n"
                  "STATION [name]\t\tDisplay or set the station name\r\n"
                  "STATUS [clear]\t\tDisplay and or clear com port status\r\n"
                  "STOP name\t\tStops a process forcibly\r\n"
                  "TASKS [prog.exe]\tDisplays tasks and heap usage\r\n"
                  "TIME [hh:mm:ss]\t\tDisplays or sets the time\r\n"
                  "TYPE file\t\tDisplay a file\r\n" +
                  ui +
                  "UPGRADE [/YES] [/P]\tUpgrade the software using Ymodem\r\n" + tail +
                  "",
              setup.substr(0, setup.find("YMODEM [file]")) + setup.substr(setup.find("Note:")));
    EXPECT_NE(std::string::npos, setup.find("\r\nYMODEM [file] [/F]\tSends or receives files\r\nNote:"));
    // DEBUG ON shows the debug help and sets the switch; DEBUG OFF clears it.
    const std::string debug = Line(L"Debug On");
    EXPECT_EQ(0, debug.rfind("Debug commands (use with extreme care on a deployed system):\r\nDebug On\t  Enable", 0));
    EXPECT_TRUE(m.Session->DebugCommands);
    EXPECT_EQ("", Line(L"DEBUG OFF"));
    EXPECT_FALSE(m.Session->DebugCommands);
}

// A 50-line file tests paging and the switches that turn it off or force it.
TEST_F(ShellCommands, OutputPagingSwitches) {
    remotetest::WriteBoardFile(L"\\Flash Disk\\sh\\long.txt", Lines(1, 50));
    Line(L"cd sh");
    // No key at "-- More --" stops the output after 23 lines.
    std::string out = Line(L"type long.txt");
    EXPECT_EQ(Lines(1, 23) + "-- More --\r          \r", out);
    // /C prints all 50 lines with no pause.
    EXPECT_EQ(Lines(1, 50), Line(L"type long.txt /C"));
    // MachineMode 1 prints everything and appends \x03. /MORE brings the pause back in that mode,
    // and \x03 still ends the output.
    m.Session->MachineMode = 1;
    EXPECT_EQ(Lines(1, 50) + "\x03", Line(L"type long.txt"));
    EXPECT_EQ(Lines(1, 23) + "-- More --\r          \r\x03", Line(L"type /MORE long.txt"));
}

// ---- the main program's words ----

class ForwardedWords : public ShellCommands {
protected:
    // Every test here starts the scripted main program on BXP_PORT after the base setup.
    void SetUp() override {
        ShellCommands::SetUp();
        ASSERT_EQ(0, main.StartServer(BXP_PORT));
    }
    // The requests the main program received: (first opcode, fields).
    std::vector<std::vector<std::pair<int, std::string>>> Requests() {
        // Turns each message the main program received into its (opcode, bytes) fields.
        std::vector<std::vector<std::pair<int, std::string>>> out;
        for (const TBXPData& msg : main.Received()) out.push_back(Fields(msg));
        return out;
    }
    TScriptedMain main;
};

TEST_F(ForwardedWords, RequestAndPiecesOfTheReply) {
    // The script answers opcode 129 with three data pieces and an end marker. The shell joins them
    // without their NULs, giving "onetwothree".
    main.SetScript([](const TBXPData& msg) -> std::vector<TBXPData> {
        if (FirstOpcode(msg) == 129)
            return {Reply({{TProtoOpcode::OpSpecialData, "one\0"s}, {TProtoOpcode::OpSpecialData, "two\0"s},
                           {TProtoOpcode::OpSpecialData, "three\0"s}, {TProtoOpcode::OpSpecialDataEnd, ""}})};
        return {};
    });
    EXPECT_EQ("onetwothree", Line(L"SHOW TST1 /C"));
    const auto requests = Requests();
    ASSERT_EQ(1u, requests.size());
    ASSERT_EQ(1u, requests[0].size());
    EXPECT_EQ(129, requests[0][0].first);
    // The request is a single field of opcode 129: four fixed bytes, then "TST1" and the user
    // name, each ending in NUL. The /C switch is not included.
    EXPECT_EQ("\x05\0\0\0TST1\0admin\0"s, requests[0][0].second);
}

TEST_F(ForwardedWords, EachPieceIsAcknowledged) {
    // The first reply is one piece without an end marker. The shell then sends a request whose
    // first field is opcode 0 with byte \x82, the script answers it with "b" and the end, and that
    // makes two requests.
    main.SetScript([](const TBXPData& msg) -> std::vector<TBXPData> {
        const auto f = Fields(msg);
        if (f[0].first == 129) return {Reply({{TProtoOpcode::OpSpecialData, "a\0"s}})};
        if (f[0].first == 0 && f[0].second == "\x82") return {Reply({{TProtoOpcode::OpSpecialData, "b\0"s},
                                                                    {TProtoOpcode::OpSpecialDataEnd, ""}})};
        return {};
    });
    EXPECT_EQ("ab", Line(L"get"));
    EXPECT_EQ(2u, Requests().size());
}

// At level 0, STATION and CAL are still forwarded, but setting a station name and the other
// forwarded setting words reply kBad.
TEST_F(ForwardedWords, RetrievalUsers) {
    main.SetScript([](const TBXPData& msg) -> std::vector<TBXPData> {
        if (FirstOpcode(msg) == 129)
            return {Reply({{TProtoOpcode::OpSpecialData, "ok\0"s}, {TProtoOpcode::OpSpecialDataEnd, ""}})};
        return {};
    });
    Retrieval();
    EXPECT_EQ("ok", Line(L"station"));
    EXPECT_EQ(kBad, Line(L"station NEWNAME"));
    EXPECT_EQ("ok", Line(L"cal TST1 12.5"));
    for (const wchar_t* line : {L"shutdown", L"measure", L"set x 1", L"list", L"sms help", L"recording on"})
        EXPECT_EQ(kBad, Line(line));
    const auto requests = Requests();
    // Only "station" and "cal" reached the main program. The cal request carries its arguments and
    // the user name "admin" even at level 0.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("\x09\0\0\0TST1 12.5\0admin\0"s, requests[1][0].second);
    // These are the expected answers of ForwardAllowed and ForwardedWordIndex for these exact
    // arguments.
    EXPECT_TRUE(ForwardAllowed(2, 12, true));
    EXPECT_FALSE(ForwardAllowed(2, 11, false));
    EXPECT_EQ(-1, ForwardedWordIndex(L"STATION"));
}

TEST_F(ForwardedWords, EscapeAtMoreRefusesTheRest) {
    // The script answers both 129 and opcode 0 with 30 lines, more than one page.
    main.SetScript([](const TBXPData& msg) -> std::vector<TBXPData> {
        if (FirstOpcode(msg) == 129 || FirstOpcode(msg) == 0)
            return {Reply({{TProtoOpcode::OpSpecialData, Lines(1, 30) + '\0'}})};
        return {};
    });
    // No key comes at "-- More --" on the memory line: the wait ends as ESC does.
    const std::string out = Line(L"show");
    // Output stops at the first page.
    EXPECT_EQ(Lines(1, 23) + "-- More --\r          \r", out);
    // The second request has opcode 1 with \x82, unlike the opcode 0 used to continue in
    // EachPieceIsAcknowledged.
    const auto requests = main.WaitFor(2);
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(1, Fields(requests[1])[0].first);
    EXPECT_EQ("\x82", Fields(requests[1])[0].second);
}

TEST_F(ForwardedWords, MainProgramNotRunning) {
    // Once the server is stopped, a forwarded word such as INFO gives the "must be running" line.
    main.StopServer();
    EXPECT_EQ("Main app must be running.\r\n", Line(L"info"));
    // Running but silent after a piece: the wait ends the same way (the link is dropped).
    EXPECT_EQ(kBad, Line(L"notforwarded"));
}

}  // namespace

namespace {

// The lines of the login dialogue are no commands: STATUS never shows a password.
TEST_F(ShellCommands, StatusNeverShowsTheLoginLines) {
    // The session in slot 5 owns its port. The raw pointer is kept first so the test can read that
    // port's own output later.
    auto self = std::make_shared<TRemoteSession>(5, CString(L"COM5:9600"), CString(L"COM5:"), 9600,
                                                 sessiontest::Kind(L"COM"));
    auto port = std::make_unique<sessiontest::TMemoryPort>();
    sessiontest::TMemoryPort* out = port.get();
    self->Port = std::move(port);
    self->NoCarrierCheck = true;
    self->PortOpen = self->PortReady = true;
    self->LoginPending = true;
    // The users file holds admin with password secret9. With LoginPending set, the next two lines
    // are taken as name and password.
    servicetest::WriteUsers({L"admin|secret9|1|0|0"});
    g_Sessions.LockTableForChange();
    g_Sessions.Set(5, self);
    g_Sessions.UnlockTable();
    {
        TCriticalLock hold(self->PortWriteLock);
        self->ProcessLine(L"admin");
        self->ProcessLine(L"secret9");
        ASSERT_TRUE(self->LoggedIn);
    }
    // Seen from another port right after the login, and from its own after a command.
    std::string text = Line(L"status");
    EXPECT_EQ(std::string::npos, text.find("secret9")) << text;
    // The name line shows as the last command, while the password line never does.
    EXPECT_NE(std::string::npos, text.find("Cmd: \\Flash Disk>admin\r\n")) << text;
    {
        TCriticalLock hold(self->PortWriteLock);
        // A single "login=" line in machine mode 2 carries the password and must not appear in
        // STATUS either. The mode is put back to 0 before the next check.
        self->MachineMode = 2;
        self->ProcessLine(L"login=admin,secret9");
        self->MachineMode = 0;
    }
    text = Line(L"status");
    EXPECT_EQ(std::string::npos, text.find("secret9")) << text;
    {
        TCriticalLock hold(self->PortWriteLock);
        // STATUS on the session's own port lists it with "status" as its command.
        self->ProcessLine(L"status");
    }
    text = out->TakeOutput();
    EXPECT_NE(std::string::npos, text.find("admin(1) is logged in  | Cmd: \\Flash Disk>status\r\n")) << text;
    g_Sessions.LockTableForChange();
    g_Sessions.Take(5);
    g_Sessions.UnlockTable();
    ::DeleteFile(TUsers::FileName);
}

// STATUS on one port, again and again, while the sessions of two others log in, change folder,
// enter lines, ask STATUS themselves and log out: each of their lines shows one whole state.
TEST_F(ShellCommands, StatusWhileOtherSessionsWork) {
    // Slots 5 and 6 are registered with their own ports. Each worker thread repeats login, folder
    // changes and output 25 times under PortWriteLock, then calls Reset outside the lock.
    servicetest::WriteUsers({L"ann|pw5|0|0|0", L"bob|pw6|1|0|0"});
    struct TWorker {
        int slot;
        const wchar_t* user;
        const wchar_t* password;
        TSessionRef session;
    };
    // The sessions are filled in under the table lock below.
    TWorker workers[] = {{5, L"ann", L"pw5", nullptr}, {6, L"bob", L"pw6", nullptr}};
    g_Sessions.LockTableForChange();
    for (TWorker& w : workers) {
        const std::wstring name = L"COM" + std::to_wstring(w.slot) + L":";
        w.session = std::make_shared<TRemoteSession>(w.slot, CString((name + L"9600").c_str()), CString(name.c_str()),
                                                     9600, sessiontest::Kind(L"COM"));
        w.session->Port = std::make_unique<sessiontest::TMemoryPort>();
        w.session->NoCarrierCheck = true;
        w.session->PortOpen = w.session->PortReady = true;
        g_Sessions.Set(w.slot, w.session);
    }
    g_Sessions.UnlockTable();
    std::vector<HANDLE> threads;
    for (TWorker& w : workers) {
        threads.push_back(testsupport::Spawn([&w] {
            TRemoteSession& s = *w.session;
            for (int i = 0; i < 25; ++i) {
                {
                    TCriticalLock hold(s.PortWriteLock);
                    s.LoginPending = true;
                    s.ProcessLine(w.user);
                    s.ProcessLine(w.password);
                    EXPECT_TRUE(s.LoggedIn);
                    s.ProcessLine(L"cd sh");
                    s.ProcessLine(L"echo round");
                    if (i % 5 == 0) s.ProcessLine(L"status");
                    s.ProcessLine(L"cd ..");
                }
                // Reset(true) runs after the lock is released; the regex allows the logged-out
                // state it leaves.
                s.Reset(true);
            }
        }));
    }
    // One line per session must match as a whole. It allows a known or "Unknown" user at level 0
    // or 1, logged in or out, in either folder, with an empty last command or one of the words the
    // workers send.
    const std::wregex shown(LR"(COM[56]:9600,[^ ]* \t- (Unknown|ann|bob)\([01]\) is logged (in  |out )\| Cmd: )"
                            LR"(\\Flash Disk(\\sh)?>(|ann|bob|cd sh|echo round|status|cd \.\.)\r)");
    for (int i = 0; i < 40; ++i) {
        const std::string out = Line(L"status");
        const std::wstring text = AnsiToWide(out);
        size_t start = 0;
        int lines = 0;
        // Splits the output on '\n'. Each line keeps its '\r', which the pattern expects, and
        // there must be exactly two lines, one per worker.
        for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1, ++lines)
            EXPECT_TRUE(std::regex_match(text.substr(start, end - start), shown)) << out;
        EXPECT_EQ(2, lines) << out;
    }
    for (HANDLE h : threads) {
        // Each thread gets up to 300000 ms to finish before the slots are taken out and the users
        // file is deleted.
        ASSERT_EQ(WaitForSingleObject(h, 300000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    g_Sessions.LockTableForChange();
    for (TWorker& w : workers) g_Sessions.Take(w.slot);
    g_Sessions.UnlockTable();
    ::DeleteFile(TUsers::FileName);
}

}  // namespace
