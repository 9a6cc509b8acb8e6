// The file actions of Terminal Operations against lrzsz over the terminal's own connection: the
// setup, its listing, the Basic programs and a chosen file sent to rz; a setup, Basic programs
// and files received from sz, with a second file, a rejected setup, a busy setup lock, a killed
// sender and names that would leave the flash disk. The users file and the registry backup are
// never sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/services/paths.h"
#include "base/users/users.h"
#include "basic/host/basic.h"
#include "frontpanel/tests/terminal_client.h"
#include "mainprogram/menus/terminalops.h"
#include "mainprogram/menus/tests/downloadtest.h"
#include "mainprogram/menus/tests/lrzszpeer.h"
#include "mainprogram/menus/tests/setuplockholder.h"
#include "mainprogram/menus/upgrade.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/volume.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "setup/tests/setup_sections.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

using downloadtest::ReadBoardFile;

// The station prints this before a YModem receive. Send reads up to it so that sz starts only once
// the station is listening.
const char* const kReceivePrompt = "Ready to receive YModem file(s) (press ESC to abort)\r\n";
// A small valid Basic program that serves as the old program the receive tests replace or keep.
const char* const kGood = "STATIC RAN = 1\r\nSUB Start_Program\r\n  RAN = 2\r\nEND SUB\r\n";

// Writes through ReplaceBoardFile and fails the test, naming the path, if the write does not
// succeed.
void WriteBoard(const CString& path, const std::string& data) {
    ASSERT_TRUE(ReplaceBoardFile(path, data.data(), data.size())) << path.ToAnsi();
}

class TerminalFiles : public downloadtest::DownloadMenus {
protected:
    void SetUp() override {
        DownloadMenus::SetUp();
        ASSERT_TRUE(Station.SetStationName(L"ALPHA"));
    }
    // Shuts down the setup and Basic only if this test started them. Waiting 6000 ms first lets
    // any save the setup asked for run before OnAppExit.
    void TearDown() override {
        EndPanelCall();
        if (m_bSetup) {
            panel().Advance(6000);
            ::Setup.OnAppExit();
            g_bFailRead = false;
        }
        if (m_bBasic) Basic.OnAppExit();
        DownloadMenus::TearDown();
    }
    // The setup is started only by the tests that need it, and m_bSetup tells TearDown to stop it
    // again.
    void StartSetup() {
        AddEngine(::Setup);
        ASSERT_TRUE(::Setup.OnAppInit());
        g_Engine.Defaults();
        m_bSetup = true;
    }
    void StartBasic() {
        Basic.OnAppInit();
        m_bBasic = true;
    }
    // The action with the terminal's session lent (its last key typed at the terminal).
    void Start(TTerminalClient& term, std::function<EDisplayEvents()> action) {
        term.Send("x");
        // Handles the typed key before the action starts, so the action finds the terminal as its
        // session.
        DrainEvents();
        panel().Start(std::move(action));
    }
    // rz takes what the station sends.
    void Receive(TLrzszPeer& rz, TTerminalClient& term) {
        // Takes the terminal's pending output, then runs rz on the terminal's own descriptor and
        // requires it to exit with 0.
        term.Take();
        ASSERT_TRUE(rz.Start(term.Fd(), "rz --ymodem -vv"));
        EXPECT_EQ(0, rz.Wait());
        panel().Settle();
    }
    // sz sends the files once the station prompted; its waits for a quiet line run on 10
    // virtual ms a real one.
    int Send(TLrzszPeer& sz, TTerminalClient& term, const std::string& files) {
        EXPECT_TRUE(ReadThrough(term.Fd(), kReceivePrompt));
        EXPECT_TRUE(sz.Start(term.Fd(), "sz --ymodem -vv " + files));
        // The callback moves the virtual clock 10 ms each time it runs, so the station's timeouts
        // run while sz works.
        const int status = sz.Wait(120, [] { VirtualClock::Advance(10); });
        // Lets the panel catch up with what the transfer left, before the caller checks the
        // screen.
        panel().Settle();
        return status;
    }
    // The message (both lines), moving the clock until it shows; CANCEL ends the action with 0.
    void ExpectLast(const CString& screen) {
        // Waits up to 600 steps of 100 ms, which is 60 seconds of station time, for the expected
        // screen.
        for (int i = 0; i < 600 && panel().Screen() != screen; ++i) panel().Advance(100);
        EXPECT_EQ(screen, panel().Screen());
        panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    // A setup file that loads, with the engine section's value.
    static void MakeSetupFile(TLrzszPeer& peer, const std::string& name, const wchar_t* value) {
        g_Engine.m_Value = value;
        ASSERT_TRUE(::Setup.Export(L"\\Flash Disk\\made.ett"));
        g_Engine.Defaults();
        peer.Write(name, ReadBoardFile(L"\\Flash Disk\\made.ett"));
        DeleteFile(L"\\Flash Disk\\made.ett");
    }
    bool m_bSetup = false;
    bool m_bBasic = false;
    // Collects report lines of every level, for the checks on status and warning lines.
    testsupport::ReportLines m_Lines{testsupport::kAllLevels};
};

// Checks the ten items, their order, and each one's second-line hint.
TEST_F(TerminalFiles, TheItemsInMenuOrder) {
    TTerminalOperationsMenu menu;
    menu.BuildMenu();
    const wchar_t* const items[][2] = {
        {L"Download log", L"Press SET to download"},   {L"Send Basic to Zavo", L"Press SET to send"},
        {L"Get Basic from Zavo", L"Press SET to get"}, {L"Send setup to Zavo", L"Press SET to send"},
        {L"Get setup from Zavo", L"Press SET to get"}, {L"Get formatted setup", L"Press SET to get"},
        {L"Send file to Zavo", L"Press SET to send"},  {L"Get file from Zavo", L"Press SET to get"},
        {L"Remove Upgrade Files", L"Press SET to clean"}, {L"Upgrade Firmware", L"Press SET to upgrade"},
    };
    ASSERT_EQ(10, menu.GetItemCount());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(CString(items[i][0]), menu.GetItem(i)->m_strName);
        EXPECT_EQ(CString(items[i][1]), menu.GetItem(i)->m_strValue);
    }
}

TEST_F(TerminalFiles, TheSetupAndItsListingGoToRz) {
    StartSetup();
    g_Engine.m_Value = L"sent";
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    {
        // The setup is exported to ALPHA.ett.tmp, which is left behind, and it reaches rz under
        // the name ALPHA.ett. The formatted listing's temporary file is removed after sending.
        Start(term, [&menu] { return menu.SendSetupToTerminal(); });
        TLrzszPeer rz;
        Receive(rz, term);
        ExpectLast(L"ALPHA.ett sent|Get Setup complete");
        // The temporary file stays, and rz has it under the setup's name.
        const std::string exported = ReadBoardFile(L"\\Flash Disk\\ALPHA.ett.tmp");
        EXPECT_NE(std::string::npos, exported.find("sent"));
        EXPECT_EQ(exported, rz.Read("ALPHA.ett"));
    }
    {
        Start(term, [&menu] { return menu.SendFormattedSetupToTerminal(); });
        TLrzszPeer rz;
        Receive(rz, term);
        ExpectLast(L"ALPHA.txt sent|Get Setup complete");
        EXPECT_FALSE(rz.Read("ALPHA.txt").empty());
        EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\ALPHA.txt.tmp"));
    }
}

TEST_F(TerminalFiles, ThreeProgramsGoToRzInOneBatch) {
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    // With no programs on the flash disk the action only shows its message.
    Start(term, [&menu] { return menu.SendBasicToTerminal(); });
    ExpectLast(L"There are no basic|files to send");

    WriteBoard(L"\\Flash Disk\\b.bas", "REM b\r\n");
    // At 5000 bytes this file spans more than one YModem block. The three files also differ in
    // case, including the extension in c.BAS, and all three must go in the one batch.
    WriteBoard(L"\\Flash Disk\\A.bas", std::string(5000, 'a'));
    WriteBoard(L"\\Flash Disk\\c.BAS", "REM c\r\n");
    Start(term, [&menu] { return menu.SendBasicToTerminal(); });
    TLrzszPeer rz;
    Receive(rz, term);
    ExpectLast(L"3 files sent|Get Basic complete");
    EXPECT_EQ(std::string(5000, 'a'), rz.Read("A.bas"));
    EXPECT_EQ("REM b\r\n", rz.Read("b.bas"));
    EXPECT_EQ("REM c\r\n", rz.Read("c.BAS"));
}

TEST_F(TerminalFiles, TheUsersFileAndTheRegistryBackupAreWithheld) {
    // IsWithheldFile is checked directly first. Matching ignores case and the slash style, and
    // resolves "." and ".." parts, so each spelling of a withheld file is caught. A plain file is
    // not withheld, nor is one that does not exist.
    WriteBoard(REGISTRY_BACKUP_FILE, "secret");
    WriteBoard(TUsers::FileName, "users");
    WriteBoard(TUsers::OldFileName, "old users");
    WriteBoard(L"\\Flash Disk\\plain.txt", "plain");
    const struct {
        const wchar_t* path;
        bool withheld;
    } cases[] = {
        {L"\\Flash Disk\\AutoReg.dat", true},
        {L"\\FLASH DISK\\autoreg.DAT", true},
        {L"/flash disk/AutoReg.dat", true},
        {L"\\Flash Disk\\..\\Flash Disk\\.\\AutoReg.dat", true},
        {L"\\Windows\\naudf.dat", true},
        {L"/WINDOWS/NAUDF.DAT", true},
        {L"\\Flash Disk\\..\\Windows\\naudf.dat", true},
        {L"\\Flash Disk\\users.dat", true},
        {L"\\flash disk\\USERS.DAT", true},
        {L"\\Flash Disk\\plain.txt", false},
        {L"\\Flash Disk\\missing.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.withheld, IsWithheldFile(c.path)) << CString(c.path).ToAnsi();

    // Chosen on the front panel: nothing is sent, the batch is cancelled.
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    Start(term, [&menu] { return menu.SendFileToTerminal(); });
    for (int i = 0; i < 40 && panel().Line(1) != L"AutoReg.dat"; ++i) panel().Press(DOWN);
    ASSERT_EQ(CString(L"AutoReg.dat"), panel().Line(1)) << panel().Screen().ToAnsi();
    // Discards earlier output so that the sent string below holds only what this action wrote.
    term.Take();
    panel().Press(SET);
    ExpectLast(L"AutoReg.dat|Could not open file");
    const std::string sent = term.Take();
    // The action must send the cancel sequence this test looks for. It must send neither the
    // file's contents nor a header carrying its name.
    EXPECT_NE(std::string::npos, sent.find("\x18\x18\x18\x18\x18")) << "cancelled";
    EXPECT_EQ(std::string::npos, sent.find("secret"));
    EXPECT_EQ(std::string::npos, sent.find("AutoReg")) << "no header";
}

TEST_F(TerminalFiles, AChosenFileGoesToRz) {
    WriteBoard(L"\\Flash Disk\\plain.txt", "plain text\r\n");
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    Start(term, [&menu] { return menu.SendFileToTerminal(); });
    for (int i = 0; i < 40 && panel().Line(1) != L"plain.txt"; ++i) panel().Press(DOWN);
    ASSERT_EQ(CString(L"plain.txt"), panel().Line(1));
    panel().Press(SET);
    TLrzszPeer rz;
    Receive(rz, term);
    ExpectLast(L"plain.txt sent|Get file complete");
    EXPECT_EQ("plain text\r\n", rz.Read("plain.txt"));
}

// Recording is stopped while the setup is imported, then "Restart recording?" is offered and SET
// restarts it. The temporary file is removed and a status line names the imported file.
TEST_F(TerminalFiles, ASetupFromSzIsImportedWithRecordingStoppedMeanwhile) {
    StartSetup();
    StartRecording();
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    TLrzszPeer sz;
    MakeSetupFile(sz, "new.ett", L"imported");
    Start(term, [&menu] { return menu.ReceiveSetupFromTerminal(); });
    EXPECT_EQ(0, Send(sz, term, "new.ett"));
    // Waits up to 10 seconds of station time, in 100 ms steps, for the restart question.
    for (int i = 0; i < 100 && panel().Line(0) != L"Restart recording?"; ++i) panel().Advance(100);
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
    panel().Press(SET);
    ExpectLast(L"new.ett|Send Setup complete");
    EXPECT_EQ(CString(L"imported"), CString(g_Engine.m_Value));
    EXPECT_EQ(CEngine::eRunning, Engine.GetRecState());
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\ALPHA.ett.tmp"));
    EXPECT_TRUE(m_Lines.Has(REPORT_STATUS, L"Imported new setup file via Ymodem: \"new.ett\""));
}

// A batch of two setup files is refused whole, so the running setup keeps its default value. The
// temporary file does not stay.
TEST_F(TerminalFiles, ATwoFileBatchOrARejectedSetupImportsNothing) {
    StartSetup();
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    {
        TLrzszPeer sz;
        MakeSetupFile(sz, "one.ett", L"first");
        MakeSetupFile(sz, "two.ett", L"second");
        Start(term, [&menu] { return menu.ReceiveSetupFromTerminal(); });
        Send(sz, term, "one.ett two.ett");
        ExpectLast(L"one.ett|Send Setup failed!");
        EXPECT_EQ(CString(L"default"), CString(g_Engine.m_Value));
        EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\ALPHA.ett.tmp"));
    }
    {
        StartRecording();
        TLrzszPeer sz;
        MakeSetupFile(sz, "bad.ett", L"rejected");
        // Forces the import's read to fail, so a valid file is still rejected. Recording, stopped
        // for the import, is not restarted afterwards.
        g_bFailRead = true;
        term.Take();
        Start(term, [&menu] { return menu.ReceiveSetupFromTerminal(); });
        EXPECT_EQ(0, Send(sz, term, "bad.ett"));
        ExpectLast(L"Import setup failed!|See system.log");
        EXPECT_EQ(CString(L"default"), CString(g_Engine.m_Value));
        EXPECT_EQ(CEngine::eStopped, Engine.GetRecState()) << "recording stays off";
        EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\ALPHA.ett.tmp"));
    }
}

// The received setup waits in ALPHA.ett.tmp for as long as another thread holds the lock.
// Cancelling and timing out both delete that file, leave the setup unchanged and log the same
// warning, which is why the count at the end is 2.
TEST_F(TerminalFiles, ABusySetupIsAwaitedUntilCancelOrTimeOut) {
    StartSetup();
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    for (const bool timeOut : {false, true}) {
        SCOPED_TRACE(timeOut);
        TLrzszPeer sz;
        MakeSetupFile(sz, "new.ett", L"waited");
        TSetupLockHolder other;
        term.Take();
        Start(term, [&menu] { return menu.ReceiveSetupFromTerminal(); });
        EXPECT_EQ(0, Send(sz, term, "new.ett"));
        EXPECT_EQ(CString(L"Waiting for setup|CANCEL to abort"), panel().Screen());
        panel().Advance(5000);
        EXPECT_EQ(CString(L"Waiting for setup|CANCEL to abort"), panel().Screen());
        EXPECT_TRUE(Path::FileExists(L"\\Flash Disk\\ALPHA.ett.tmp")) << "kept while it waits";
        if (timeOut) {
            for (int i = 0; i < 400 && !panel().Done(); ++i) panel().Advance(1000);
            EXPECT_EQ(unsigned(TIMEOUT), panel().Finish());
        } else {
            // The action ends without a message.
            panel().Press(CANCEL);
            EXPECT_EQ(0u, panel().Finish());
        }
        EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\ALPHA.ett.tmp"));
        EXPECT_EQ(CString(L"default"), CString(g_Engine.m_Value));
    }
    EXPECT_EQ(2, m_Lines.Count(REPORT_WARNING, L"User cancelled wait for the setup to be available, after downloading "
                                               L"new setup: \"new.ett\""));
}

TEST_F(TerminalFiles, AProgramIsReplacedOnlyOnceItArrivedWhole) {
    StartBasic();
    WriteBoard(L"\\Flash Disk\\prog.bas", kGood);
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    {
        // Killed in the middle of the file: the old program stays.
        TLrzszPeer sz;
        // A program of about 3,000,000 bytes, so the transfer is still running when the temporary
        // file appears.
        sz.Write("prog.bas", "REM " + std::string(3000000, 'x') + "\r\n");
        Start(term, [&menu] { return menu.ReceiveBasicFromTerminal(); });
        panel().Press(CANCEL);  // keep the programs
        ASSERT_TRUE(ReadThrough(term.Fd(), kReceivePrompt));
        ASSERT_TRUE(sz.Start(term.Fd(), "sz --ymodem -vv prog.bas"));
        // A real 60-second deadline; each pass moves the station clock 10 ms and sleeps 1 ms.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Path::FileExists(L"\\Flash Disk\\prog.bas.tmp") && std::chrono::steady_clock::now() < until) {
            VirtualClock::Advance(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(Path::FileExists(L"\\Flash Disk\\prog.bas.tmp"));
        // Kills sz partway through the file. The station must report the failure, keep the old
        // program and delete the partial temporary file.
        sz.Interrupt();
        EXPECT_NE(0, sz.Wait());
        for (int i = 0; i < 600 && panel().Line(1) != L"Send Basic failed!"; ++i) panel().Advance(100);
        ExpectLast(L"prog.bas|Send Basic failed!");
        EXPECT_EQ(kGood, ReadBoardFile(L"\\Flash Disk\\prog.bas"));
        EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\prog.bas.tmp"));
    }
    {
        // A short program that arrives whole replaces the old one. SET then loads it, and Basic
        // must be running.
        const std::string next = "STATIC NEWER = 1\r\n";
        TLrzszPeer sz;
        sz.Write("prog.bas", next);
        term.Take();
        Start(term, [&menu] { return menu.ReceiveBasicFromTerminal(); });
        panel().Press(CANCEL);
        EXPECT_EQ(0, Send(sz, term, "prog.bas"));
        for (int i = 0; i < 100 && panel().Line(0) != L"prog.bas received"; ++i) panel().Advance(100);
        EXPECT_EQ(CString(L"prog.bas received|Get Basic complete"), panel().Screen());
        panel().Press(SET);
        ExpectLast(L"Program is loaded|and running");
        EXPECT_EQ(next, ReadBoardFile(L"\\Flash Disk\\prog.bas"));
        EXPECT_TRUE(Basic.IsRunning());
        EXPECT_TRUE(m_Lines.Has(REPORT_STATUS, L"User added Basic file: \"\\Flash Disk\\prog.bas\""));
    }
}

// The power is cut in the middle of each write of a program that arrives (in a child made at
// that write): the disk then holds the old program whole. The transfer itself goes on and
// replaces it.
struct TCutProbe {
    // The program's contents that must still be on disk after every cut.
    std::string old;
    // Host path of the program. It is also used as a prefix, so the probe covers the temporary
    // file whose name begins with it.
    std::string host;
    // Number of writes actually cut, checked to be at least 2.
    int cuts = 0;
};

// The open descriptors of files whose host path begins with the prefix, with their positions
// and sizes: the child shares them, and its cut write moves them on.
struct TOpenFile {
    int fd;
    off_t position;
    off_t size;
};
// Scans descriptors 0 to 1023 through /proc/self/fd and keeps those whose link target starts with
// the prefix. readlink does not terminate the buffer, so its length n is used to build the string.
std::vector<TOpenFile> OpenFiles(const std::string& prefix) {
    std::vector<TOpenFile> files;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n <= 0 || std::string(link, static_cast<size_t>(n)).rfind(prefix, 0) != 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0) files.push_back({fd, ::lseek(fd, 0, SEEK_CUR), st.st_size});
    }
    return files;
}

// Runs for each write to a file under the probe's prefix. Each write of two or more bytes is
// repeated in a forked child that cuts it short: odd-numbered writes stop halfway and
// even-numbered ones after 1 byte. For example, write 3 of 1024 bytes is cut at 512. Single-byte
// writes are skipped, since there is no middle to cut at.
void CutEachWrite(void* context, uint64_t write, size_t size) {
    auto& probe = *static_cast<TCutProbe*>(context);
    if (size < 2) return;
    const std::vector<TOpenFile> open = OpenFiles(probe.host);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child ends in this write, cut short.
        TestCutThisWrite(write % 2 ? size / 2 : 1);
        // Returns into the write, which ends the child with POWER_CUT_EXIT_STATUS; the parent
        // checks that status.
        return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == POWER_CUT_EXIT_STATUS) << "write " << write;
    // After each simulated cut, the program on disk must still be the old one in full.
    EXPECT_EQ(probe.old, ReadBoardFile(L"\\Flash Disk\\prog.bas")) << "write " << write;
    ++probe.cuts;
    // The station goes on as if the cut had not been.
    for (const TOpenFile& f : open) {
        // The child shares the parent's file offsets, and its partial write grew the file.
        // Restoring each size and position lets the parent's real write go on as if no cut had
        // happened.
        EXPECT_EQ(0, ::ftruncate(f.fd, f.size));
        ::lseek(f.fd, f.position, SEEK_SET);
    }
}

TEST_F(TerminalFiles, APowerCutWhileAProgramArrivesLosesNothing) {
    WriteBoard(L"\\Flash Disk\\prog.bas", kGood);
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    TLrzszPeer sz;
    const std::string next = "REM " + std::string(6000, 'n') + "\r\n";
    sz.Write("prog.bas", next);
    std::string host;
    ASSERT_TRUE(MapBoardPath(L"\\Flash Disk\\prog.bas", host));
    TCutProbe probe{kGood, host};
    // The temporary file's name begins with the program's.
    TestSetPowerCutProbe(host, &CutEachWrite, &probe);
    Start(term, [&menu] { return menu.ReceiveBasicFromTerminal(); });
    panel().Press(CANCEL);  // keep the programs
    EXPECT_EQ(0, Send(sz, term, "prog.bas"));
    // Disarms the probe before the checks, so later writes are not forked and cut.
    TestClearPowerCut();
    EXPECT_GE(probe.cuts, 2);
    for (int i = 0; i < 100 && panel().Line(0) != L"prog.bas received"; ++i) panel().Advance(100);
    EXPECT_EQ(CString(L"prog.bas received|Get Basic complete"), panel().Screen());
    EXPECT_EQ(next, ReadBoardFile(L"\\Flash Disk\\prog.bas"));
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\prog.bas.tmp"));
}

// Both files of one batch are stored, and an existing file of the same name is replaced.
TEST_F(TerminalFiles, TwoFilesFromSzAreStored) {
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    TLrzszPeer sz;
    sz.Write("one.bin", std::string(4000, '1'));
    sz.Write("two.txt", "two\r\n");
    WriteBoard(L"\\Flash Disk\\two.txt", "old two");
    Start(term, [&menu] { return menu.ReceiveFilesFromTerminal(); });
    EXPECT_EQ(0, Send(sz, term, "one.bin two.txt"));
    ExpectLast(L"2 files received|Send file complete");
    EXPECT_EQ(std::string(4000, '1'), ReadBoardFile(L"\\Flash Disk\\one.bin"));
    EXPECT_EQ("two\r\n", ReadBoardFile(L"\\Flash Disk\\two.txt"));
    EXPECT_TRUE(m_Lines.Has(REPORT_STATUS, L"User transfered file: \"\\Flash Disk\\one.bin\""));
}

TEST_F(TerminalFiles, NamesThatLeaveTheFlashDiskAreRefused) {
    TTerminalClient term(panel());
    TTerminalOperationsMenu menu;
    struct Case {
        const char* name;
        bool basic;  // sent to "Send Basic to"
    } cases[] = {{"../x.bas", false}, {"a\\b.bas", false}, {"C:x.bas", false}, {"x.txt", true}, {"../x.bas", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLrzszPeer sz;
        // sz sends the name as given (-f); the file lies in a folder of the peer's.
        ASSERT_EQ(0, std::system(("mkdir -p '" + sz.Dir() + "/d/sub'").c_str()));
        sz.Write("d/sub/" + std::string(c.name), "evil");
        sz.Write("d/x.bas", "evil");
        term.Take();
        if (c.basic) {
            Start(term, [&menu] { return menu.ReceiveBasicFromTerminal(); });
        } else {
            Start(term, [&menu] { return menu.ReceiveFilesFromTerminal(); });
        }
        EXPECT_TRUE(ReadThrough(term.Fd(), kReceivePrompt));
        ASSERT_TRUE(sz.Start(term.Fd(), "env -C d/sub sz --ymodem -f -vv '" + std::string(c.name) + "'"));
        // The refusal comes after the header; sz need not end by itself (it is ended with its peer).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits at most 60 real seconds, moving the station clock 10 ms each pass, until the
        // refusal shows.
        while (panel().Line(0) != L"Invalid file name" && std::chrono::steady_clock::now() < until) {
            VirtualClock::Advance(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ExpectLast(CString(L"Invalid file name|") + CString(c.name));
        std::string root = StationRoot();
        // Searches the whole station tree for any file the refused names could have produced,
        // skipping the .station folder, and passes only if nothing was found.
        EXPECT_EQ(0, std::system(("test -z \"$(find '" + root + "' -name '*x.bas*' -o -name 'b.bas' -o -name "
                                  "'x.txt*' | grep -v '/.station/')\"")
                                     .c_str()));
    }
}

}  // namespace
