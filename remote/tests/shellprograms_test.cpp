// The shell's program-control words, the pass-through and the debug commands, on memory ports,
// the board simulator and the launcher's probe program standing in for the main program.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/services/report.h"
#include "base/users/users.h"
#include "base/values/bxpdata.h"
#include "platform/board/board.h"
#include "platform/board/boardtest.h"
#include "platform/board/power.h"
#include "platform/files/fileapi.h"
#include "platform/files/registry.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "remote/programs/processes.h"
#include "remote/programs/selfupdate.h"
#include "remote/sessions/sessiontable.h"
#include "remote/sessions/shellcommands.h"
#include "remote/startup/identity.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using namespace std::string_literals;
using servicetest::FirstOpcode;
using servicetest::Reply;
using servicetest::TScriptedMain;

const std::string kBad = "\r\nBad command or file name\r\n\r\n";

// A memory port that also records its event mask and its breaks.
class TRecordingPort : public sessiontest::TMemoryPort {
public:
    int SetCommMask(ULONG mask) override {
        Mask = mask;
        return 1;
    }
    int SetCommBreak() override {
        ++Breaks;
        return 1;
    }
    int ClearCommBreak() override { return 1; }
    std::atomic<ULONG> Mask{TRemoteSession::EVENT_MASK};
    std::atomic<int> Breaks{0};
};

struct TSession {
    explicit TSession(int slot) : m(L"COM", 115200, slot) {
        auto port = std::make_unique<TRecordingPort>();
        Port = port.get();
        m.Session->Port = std::move(port);
        m.Port = Port;
        m.Session->NoCarrierCheck = true;
        m.Session->PromptOn = false;
        m.Session->LoggedIn = true;
        m.Session->UserName = L"admin";
        m.Session->UserLevel = 1;
        m.Session->CurrentDir = L"\\Flash Disk";
    }
    std::string Line(const wchar_t* text) {
        // The session's write lock is held for the whole line, so no other writer's output can mix
        // into the reply being captured.
        TCriticalLock hold(m.Session->PortWriteLock);
        m.Session->ProcessLine(text);
        // Consecutive calls are compared whole, so each call returns only what its own line wrote.
        return Port->TakeOutput();
    }
    sessiontest::TMemorySession m;
    TRecordingPort* Port;
};

// The programs the tests started end with them (this process may have joined the register).
struct TStarted {
    // Kills with SIGKILL every process in the station's register except this test process, which a
    // test may have registered itself. Because leftovers is declared before s in the fixture, it
    // is destroyed after the session.
    ~TStarted() {
        for (const board::StationProcess& p : board::StationProcesses())
            if (p.pid != ::getpid()) ::kill(p.pid, SIGKILL);
    }
};

// Polls the condition every 10 ms for up to 3000 tries, about 30 seconds, then checks once more.
// It returns false only when the condition never held.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class ShellPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test process needs a positive port offset for the scripted main program's server on
        // BXP_PORT.
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        ResetIdentity();
        DetectProduct();
        // Words such as DEFAULT and OLDUPGRADE set these globals, so they are cleared before each
        // test. g_appEnding is not cleared here, so the tests that set it clear it themselves.
        g_relaunchBuiltIn = g_relaunchFlash = g_finishSelfUpdate = false;
    }
    TStarted leftovers;
    TSession s{2};
};

TEST_F(ShellPrograms, StartupTwiceAndShutdown) {
    // overwrite_existing lets a rerun replace a copy left behind by an earlier run.
    std::filesystem::copy_file(BOOT_PROBE_PROGRAM, remotetest::HostPath(L"\\Flash Disk\\Zavo.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    remotetest::WriteBoardFile(L"\\flash disk\\Autoexec.bat", "\\Windows\\Zavo.exe\r\n\\Windows\\Remote.exe COM1:\r\n");
    EXPECT_EQ("Main app has been started.\r\n", s.Line(L"STARTUP"));
    // STARTUP answers before the process is up, so the test waits for it before asking again.
    ASSERT_TRUE(WaitFor([] { return IsProcessRunning(g_mainAppFile); }));
    EXPECT_EQ("Main app is already running.\r\n", s.Line(L"startup"));
    // The main program answers the forwarded shutdown by ending.
    TScriptedMain main;
    std::atomic<int> shutdowns{0};
    // The server calls this for each message. It answers only those whose first opcode is 129: it
    // counts the call, sends SIGTERM to each registered Zavo.exe and replies with
    // OpSpecialDataEnd.
    main.SetScript([&shutdowns](const TBXPData& msg) -> std::vector<TBXPData> {
        if (FirstOpcode(msg) != 129) return {};
        ++shutdowns;
        for (const board::StationProcess& p : board::StationProcesses())
            if (p.program.find(L"Zavo.exe") != std::wstring::npos) ::kill(p.pid, SIGTERM);
        return {Reply({{TProtoOpcode::OpSpecialDataEnd, ""}})};
    });
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    // SHUTDOWN writes nothing on success. By the time it returns, the scripted server has been
    // called once and the main program has ended.
    EXPECT_EQ("", s.Line(L"SHUTDOWN"));
    EXPECT_EQ(1, shutdowns.load());
    EXPECT_FALSE(IsProcessRunning(g_mainAppFile));
    // A second SHUTDOWN finds no main program and says so.
    EXPECT_EQ("Main app is not running\r\n", s.Line(L"SHUTDOWN"));
    ::DeleteFile(L"\\Flash Disk\\Zavo.exe");
}

TEST_F(ShellPrograms, RightsAndDebugGateTheWords) {
    // At level 0, every program word gets the same reply as an unknown word, PASSTHRU with a port
    // included. After a failed EXPECT, the word is streamed to show which one it was.
    s.m.Session->UserLevel = 0;
    for (const wchar_t* line : {L"STARTUP", L"UPGRADE", L"YMODEM", L"RESTART", L"REBOOT", L"PASSTHRU COM3:"})
        EXPECT_EQ(kBad, s.Line(line)) << WideToAnsi(line, wcslen(line));
    s.m.Session->UserLevel = 1;
    // TERMINATE without the debug commands is just a word: no program of that name.
    EXPECT_EQ(kBad, s.Line(L"TERMINATE"));
    // The refused word must not start the program's ending.
    EXPECT_FALSE(g_appEnding);
}

TEST_F(ShellPrograms, TerminateDefaultAndOldUpgradeEndRemote) {
    s.m.Session->DebugCommands = true;
    EXPECT_EQ("", s.Line(L"TERMINATE"));
    // TERMINATE alone ends the program without asking for a relaunch of either copy.
    EXPECT_TRUE(g_appEnding);
    EXPECT_FALSE(g_relaunchBuiltIn || g_relaunchFlash);
    // g_appEnding is global and SetUp leaves it alone, so it is cleared after each word.
    g_appEnding = false;
    s.m.Session->MachineMode = 1;
    // With MachineMode 1, DEFAULT writes one 0x03 byte to the port and asks for a relaunch of the
    // built-in copy.
    EXPECT_EQ("\x03", s.Line(L"DEFAULT"));
    EXPECT_TRUE(g_relaunchBuiltIn);
    EXPECT_TRUE(g_appEnding);
    g_appEnding = false;
    g_relaunchBuiltIn = false;
    s.m.Session->MachineMode = 0;
    // With MachineMode 0, OLDUPGRADE writes nothing, asks for the flash copy to be relaunched and
    // ends the program.
    EXPECT_EQ("", s.Line(L"OLDUPGRADE"));
    EXPECT_TRUE(g_relaunchFlash);
    EXPECT_TRUE(g_appEnding);
    g_appEnding = false;
}

TEST_F(ShellPrograms, RestartIsRefusedWhilePendingOrTooLong) {
    {
        // g_pendingOptions is shared under g_identityLock. Any non-empty value makes RESTART
        // refuse.
        std::lock_guard<std::mutex> hold(g_identityLock);
        g_pendingOptions = L"COM4:9600";
    }
    EXPECT_EQ("Restart already in progress.\r\n", s.Line(L"RESTART COM3:1200"));
    {
        std::lock_guard<std::mutex> hold(g_identityLock);
        // The refused RESTART leaves the pending options as they were.
        EXPECT_EQ(CString(L"COM4:9600"), g_pendingOptions);
        g_pendingOptions.Empty();
    }
    // A 300-character option text is refused for its length. A single control character gets the
    // same refusal even in a short line.
    const std::wstring longText(300, L'X');
    EXPECT_EQ("Restart refused: options too long.\r\n", s.Line((L"RESTART " + longText).c_str()));
    EXPECT_EQ("Restart refused: options too long.\r\n", s.Line(L"RESTART COM2:\x01"));
    {
        std::lock_guard<std::mutex> hold(g_identityLock);
        // Neither refusal stores anything.
        EXPECT_TRUE(g_pendingOptions.IsEmpty());
    }
    // Accepted: the reconfiguration runs on its own thread and empties the text when done.
    EXPECT_EQ("", s.Line(L"RESTART COM3:1200"));
    // Waiting until the reconfiguration thread has finished and emptied the text keeps that thread
    // from running into the next test.
    EXPECT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> hold(g_identityLock);
        return g_pendingOptions.IsEmpty() && !TRemoteSession::ReconfigurationRunning();
    }));
}

TEST_F(ShellPrograms, RebootWithTheMainProgramNotAnswering) {
    std::atomic<int> resets{0};
    // The hook stands in for the board reset, so the test process keeps running. The lambda holds
    // resets by reference, so the hook is cleared before that local goes away.
    boardtest::SetResetHook([&resets](const std::wstring&) { ++resets; });
    // No scripted main program is listening, so the stop request gets no answer and REBOOT resets
    // anyway.
    EXPECT_EQ("Unable to stop recording. Rebooting.\r\n", s.Line(L"REBOOT"));
    EXPECT_EQ(1, resets.load());
    boardtest::ClearResetHook();
}

TEST_F(ShellPrograms, RebootAfterRecordingStopped) {
    TScriptedMain main;
    main.SetScript([](const TBXPData& msg) -> std::vector<TBXPData> {
        // Only a StopSDL request is answered, with an Ack; every other message gets no reply.
        if (FirstOpcode(msg) != static_cast<int>(TProtoOpcode::StopSDL)) return {};
        return {Reply({{TProtoOpcode::Ack, ""}})};
    });
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    std::atomic<int> resets{0};
    boardtest::SetResetHook([&resets](const std::wstring&) { ++resets; });
    EXPECT_EQ("Recording stopped. Rebooting.\r\n", s.Line(L"REBOOT"));
    EXPECT_EQ(1, resets.load());
    boardtest::ClearResetHook();
}

// ---- the pass-through ----

class Passthru : public ShellPrograms {
protected:
    void SetUp() override {
        ShellPrograms::SetUp();
        // The target session takes slot 3 of the shared session table so that PASSTHRU COM3: finds
        // it. The table is changed only under its lock.
        g_Sessions.LockTableForChange();
        g_Sessions.Set(3, target);
        g_Sessions.UnlockTable();
    }
    void TearDown() override {
        // The pass-through thread works on the slot 3 session, so it must be finished before the
        // slot is emptied.
        if (runner.joinable()) runner.join();
        g_Sessions.LockTableForChange();
        g_Sessions.Take(3);
        g_Sessions.UnlockTable();
    }
    // PASSTHRU does not return until it is aborted, so the line runs on its own thread. Waiting
    // for the abort banner makes sure the pass-through is running before anything is typed. The
    // line pointer is captured as it stands, so callers pass literals.
    void Start(const wchar_t* line) {
        runner = std::thread([this, line] { output = s.Line(line); });
        ASSERT_TRUE(WaitFor([this] { return s.Port->Output().find("(press ESC ESC ESC to abort)\r\n") != std::string::npos; }));
    }
    // One byte in one read.
    void Key(char c) {
        // Waiting for the input buffer to empty keeps each byte in a read of its own. That matters
        // because escapes that arrive together in one read are not counted.
        s.Port->Type(std::string(1, c));
        ASSERT_TRUE(WaitFor([this] { return s.Port->NumberBytesInputBuffer() == 0; }));
    }
    void Finish() {
        // After the join, output holds everything the PASSTHRU line wrote.
        runner.join();
    }
    std::shared_ptr<TRemoteSession> MakeTarget() {
        // A COM session for slot 3 with a recording port of its own; it only lends its port to the
        // pass-through.
        auto session = std::make_shared<TRemoteSession>(3, CString(L"COM3:9600"), CString(L"COM3:"), 9600,
                                                        sessiontest::Kind(L"COM"));
        auto port = std::make_unique<TRecordingPort>();
        targetPort = port.get();
        session->Port = std::move(port);
        return session;
    }
    // Declared before target so its nullptr initializer runs first. MakeTarget, called by target's
    // initializer, then sets it; in the other order the nullptr would overwrite the pointer.
    TRecordingPort* targetPort = nullptr;
    std::shared_ptr<TRemoteSession> target = MakeTarget();
    std::thread runner;
    std::string output;
};

TEST_F(Passthru, BorrowsTheSessionPortAndGivesItBack) {
    s.Port->Status = 0x30;  // CTS and DSR of the terminal
    // With this status, the ESC ESC ? display below shows CTS high and DSR, CD and RI low.
    targetPort->Status = 0x10;
    Start(L"PASSTHRU COM3:9600,N,8,1");
    EXPECT_TRUE(target->PassthruHold);
    // While the port is borrowed, its event mask is zero. It goes back to EVENT_MASK when the
    // pass-through ends.
    EXPECT_EQ(0u, targetPort->Mask.load());
    // The other session's writers wait for the pass-through.
    EXPECT_FALSE(target->PortWriteLock.LockTry());
    s.Port->Type("hello");
    ASSERT_TRUE(WaitFor([this] { return targetPort->Output() == "hello"; }));
    targetPort->Type("back");
    ASSERT_TRUE(WaitFor([this] { return s.Port->Output().find("back") != std::string::npos; }));
    // The terminal's DSR and CTS appear as DTR and RTS on the target, the target's CTS as RTS here.
    const auto escapes = targetPort->Escapes();
    EXPECT_NE(escapes.end(), std::find(escapes.begin(), escapes.end(), SETDTR));
    EXPECT_NE(escapes.end(), std::find(escapes.begin(), escapes.end(), SETRTS));
    const auto own = s.Port->Escapes();
    EXPECT_NE(own.end(), std::find(own.begin(), own.end(), SETRTS));
    EXPECT_NE(own.end(), std::find(own.begin(), own.end(), CLRDTR));
    // ESC ESC ? shows the target's lines and leaves the count at two.
    Key('\x1b');
    Key('\x1b');
    Key('?');
    ASSERT_TRUE(WaitFor([this] { return s.Port->Output().find("[CTS:H, DSR:L, CD:L, RI:L]\r\n") != std::string::npos; }));
    // This ESC is the third counted one and ends the pass-through.
    Key('\x1b');
    Finish();
    EXPECT_FALSE(target->PassthruHold);
    EXPECT_EQ(TRemoteSession::EVENT_MASK, targetPort->Mask.load());
    // LockTry succeeds, showing the lock is free again; it is released at once.
    ASSERT_TRUE(target->PortWriteLock.LockTry());
    target->PortWriteLock.Unlock();
    // The bytes typed went to the target, ESC and "?" included.
    EXPECT_EQ("hello\x1b\x1b?\x1b", targetPort->Output());
    // The COM session's lines come back: RTS and DTR raised.
    const auto after = s.Port->Escapes();
    // The last escape sent on the terminal's own port raises DTR, giving the COM session its lines
    // back.
    EXPECT_EQ(SETDTR, after.back());
}

TEST_F(Passthru, EscapesInOneReadDoNotCount) {
    // /BREAK sends one break on the target when the pass-through starts.
    Start(L"PASSTHRU COM3: /BREAK");
    EXPECT_EQ(1, targetPort->Breaks.load());
    // Two ESCs typed together arrive in one read: both are forwarded, but neither counts toward
    // the abort.
    s.Port->Type("\x1b\x1b");
    ASSERT_TRUE(WaitFor([this] { return targetPort->Output() == "\x1b\x1b"; }));
    Key('\x1b');
    // A single counted ESC followed by "?" is only data: with a count of one, the lines are not
    // shown.
    Key('?');
    ASSERT_TRUE(WaitFor([this] { return targetPort->Output() == "\x1b\x1b\x1b?"; }));
    EXPECT_EQ(std::string::npos, s.Port->Output().find("[CTS:"));
    // Three ESCs, each in its own read, end the pass-through.
    Key('\x1b');
    Key('\x1b');
    Key('\x1b');
    Finish();
}

// A port of its own on a simulated line: the break lasts 500 ms, the terminal's bytes reach the
// device and its answer comes back.
class TBreakDevice : public sim::Device {
public:
    // The simulator calls these hooks on its own thread while the test reads the fields, so every
    // access takes the lock.
    void OnAttach(sim::FarEnd& f, sim::Nanos) override {
        std::lock_guard<std::mutex> g(lock);
        far = &f;
    }
    void OnDetach(sim::Nanos) override {
        std::lock_guard<std::mutex> g(lock);
        far = nullptr;
    }
    // The times are simulator nanoseconds. on=true records the start and on=false the end, so
    // ended - started is the length of the break.
    void OnBreak(sim::FarEnd&, bool on, sim::Nanos t) override {
        std::lock_guard<std::mutex> g(lock);
        (on ? started : ended) = t;
    }
    // Every byte is kept, escapes included. An 'x' is answered with one 'y', so data can be seen
    // coming back through the pass-through.
    void OnByte(sim::FarEnd& f, BYTE b, const sim::LineSettings&, sim::Nanos) override {
        std::lock_guard<std::mutex> g(lock);
        received += static_cast<char>(b);
        if (b == 'x') f.Send(std::string("y"));
    }
    std::mutex lock;
    sim::FarEnd* far = nullptr;
    // -1 means "not seen yet"; the test waits for ended to become non-negative.
    sim::Nanos started = -1, ended = -1;
    std::string received;
};

TEST_F(Passthru, APortOfItsOwnWithABreak) {
    TBreakDevice device;
    // COM4: is mapped to a simulated line, so the pass-through opens a port of its own. The device
    // is attached before PASSTHRU opens that port.
    ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:line4"));
    ASSERT_TRUE(sim::AttachToPort(L"COM4:", &device));
    Start(L"PASSTHRU COM4:9600,N,8,1 /BREAK");
    // The text comes first, then the break.
    ASSERT_TRUE(WaitFor([&device] {
        std::lock_guard<std::mutex> g(device.lock);
        return device.ended >= 0;
    }));
    {
        std::lock_guard<std::mutex> g(device.lock);
        // 500 ms, give or take the scheduling of a loaded machine.
        EXPECT_GE(device.ended - device.started, 500000000);
        // The upper bound of 30 seconds in nanoseconds only catches a break that never really
        // ended.
        EXPECT_LT(device.ended - device.started, 30000000000);
    }
    s.Port->Type("x");
    ASSERT_TRUE(WaitFor([this] { return s.Port->Output().find('y') != std::string::npos; }));
    Key('\x1b');
    Key('\x1b');
    Key('\x1b');
    Finish();
    // After the detach, no hook can run; the lock is still taken for the read below.
    sim::Detach(&device);
    std::lock_guard<std::mutex> g(device.lock);
    // The three ESCs that ended the pass-through were forwarded after the 'x'.
    EXPECT_EQ("x\x1b\x1b\x1b", device.received);
}

TEST_F(Passthru, PortsThatCannotBeUsed) {
    // COM9: cannot be opened in this setup.
    EXPECT_EQ("Port could not be opened.\r\n", s.Line(L"PASSTHRU COM9:"));
    EXPECT_EQ("Port not specifed.\r\n", s.Line(L"PASSTHRU"));
    // An option alone names no port.
    EXPECT_EQ("Port not specifed.\r\n", s.Line(L"PASSTHRU /ECHO"));
}

// ---- the debug commands ----

class ShellDebug : public ShellPrograms {
protected:
    void SetUp() override {
        ShellPrograms::SetUp();
        // Registers, power states and logs from earlier tests are reset so they cannot show here.
        boardtest::ResetBoardState();
        s.m.Session->DebugCommands = true;
    }
};

TEST_F(ShellDebug, BoardPowerAndLocations) {
    const char kTurnUsage[] =
        "Specify a device (LCD, USB, LAN, USRLEDS, SDCARD, COMn) and a state (ON, LOW, IDLE, WAKE, OFF)\r\n";
    DWORD state = 99;
    // "turn usb off" reads back as state 4 for index 2. "turn usb" with no state reads back as 0.
    EXPECT_EQ("Power state changed.\r\n", s.Line(L"turn usb off"));
    ASSERT_TRUE(board::GetDevicePower(2, state));
    EXPECT_EQ(4u, state);
    EXPECT_EQ("Power state changed.\r\n", s.Line(L"turn usb"));
    ASSERT_TRUE(board::GetDevicePower(2, state));
    EXPECT_EQ(0u, state);
    // A state written as d1 reads back as 1 for index 4.
    EXPECT_EQ("Power state changed.\r\n", s.Line(L"turn lan d1"));
    ASSERT_TRUE(board::GetDevicePower(4, state));
    EXPECT_EQ(1u, state);
    // An unknown device, or no device at all, gets the usage line.
    EXPECT_EQ(kTurnUsage, s.Line(L"turn xyz off"));
    EXPECT_EQ(kTurnUsage, s.Line(L"turn"));
    EXPECT_EQ("USB should now be off\r\n", s.Line(L"usboff"));
    EXPECT_EQ("USB should now be on\r\n", s.Line(L"usbon"));

    // Locations: the GPIO data registers of ports A and B hold what od wrote.
    EXPECT_EQ("", s.Line(L"od 21C01C 5"));
    // i reads one byte. 0x05 shows as 10100000, with its bits written least significant first.
    EXPECT_EQ("05 (10100000)\r\n", s.Line(L"i 21C01C"));
    EXPECT_EQ("", s.Line(L"od 21C11C 80000001"));
    // id reads all 32 bits at the address. iw reads only the lower 16, 0x0001, shown as 10000000
    // 00000000.
    EXPECT_EQ("80000001 (10000000 00000000 00000000 00000001)\r\n", s.Line(L"id 21C11C"));
    EXPECT_EQ("0001 (10000000 00000000)\r\n", s.Line(L"iw 21C11C"));
    // i without an address, and o without a value, are both reported as an invalid port.
    EXPECT_EQ("Invalid port\r\n", s.Line(L"i"));
    EXPECT_EQ("Invalid port\r\n", s.Line(L"o 10"));
    EXPECT_EQ("Invalid address\r\n", s.Line(L"d"));
    // A length of 0x14, which is 20 bytes, takes two rows of 16: one at 21c000 and one at 21c010,
    // with lower-case addresses.
    const std::string dump = s.Line(L"d 21C000 14");
    EXPECT_EQ(2u, remotetest::Count(dump, "\r\n") - 1) << dump;  // two rows and the closing line end
    EXPECT_EQ(0u, dump.find("21c000: ")) << dump;
    EXPECT_NE(std::string::npos, dump.find("\r\n21c010: ")) << dump;
    EXPECT_NE(std::string::npos, dump.find(" - ")) << dump;
    // A mistyped length is held to 64 KB: 4,096 rows.
    EXPECT_EQ(4096u + 1, remotetest::Count(s.Line(L"d 0 FFFFFFFF /C"), "\r\n"));

    // I2C bus power.
    EXPECT_EQ("", s.Line(L"i2c off"));
    // i2c with no word reports the power state that the word before it set.
    EXPECT_NE(std::string::npos, s.Line(L"i2c").find("I2C STATUS: Power: OFF"));
    EXPECT_EQ("", s.Line(L"i2c on"));
    EXPECT_NE(std::string::npos, s.Line(L"i2c").find("I2C STATUS: Power: ON"));

    // msg OFF turns the COM1 debug messages off; msg with no word turns them on.
    EXPECT_EQ("COM1 debug messages are now OFF\r\n", s.Line(L"msg OFF"));
    EXPECT_FALSE(board::SerialDebug());
    EXPECT_EQ("COM1 debug messages are now ON\r\n", s.Line(L"msg"));
    EXPECT_TRUE(board::SerialDebug());
}

TEST_F(ShellDebug, SystemPowerStates) {
    std::atomic<int> resets{0};
    boardtest::SetResetHook([&resets](const std::wstring&) { ++resets; });
    // setpower reset goes through the reset hook once and writes nothing to the port.
    EXPECT_EQ("", s.Line(L"setpower reset"));
    EXPECT_EQ(1, resets.load());
    EXPECT_EQ("", s.Line(L"setpower off"));
    EXPECT_EQ(2, resets.load());
    // setpower off also goes through the reset hook, and its log entry contains "Power off: ".
    EXPECT_NE(std::wstring::npos, board::ResetLog().back().find(L"Power off: "));
    // The hook is cleared before the idle states, which are only recorded.
    boardtest::ClearResetHook();
    EXPECT_EQ("", s.Line(L"setpower UserIdle"));
    EXPECT_EQ("", s.Line(L"setpower idle"));
    const auto states = board::RequestedPowerStates();
    ASSERT_GE(states.size(), 2u);
    // States are recorded in order. UserIdle keeps its case, while "idle" is recorded as IDLE.
    EXPECT_EQ(L"UserIdle", states[states.size() - 2]);
    EXPECT_EQ(L"IDLE", states.back());
    EXPECT_EQ("Specify a state (UserIdle | SystemIdle) or ON | OFF | IDLE | RESET\r\n", s.Line(L"setpower"));
    EXPECT_EQ("Specify a device (UFN1:,LED1:,COMn:,SPM1:,ADS1:) and a state (ON, LOW, IDLE, WAKE, OFF, AUTO)\r\n",
              s.Line(L"force"));
    // force com3: on adds one power requirement for com3:.
    EXPECT_EQ("Power state changed.\r\n", s.Line(L"force com3: on"));
    EXPECT_EQ(1, board::PowerRequirementCount(L"com3:"));
    // A device whose power cannot be controlled gets the error line.
    EXPECT_EQ("Error! Could not control the power for that device.\r\n", s.Line(L"force nosuch: on"));
}

TEST_F(ShellDebug, Pins) {
    EXPECT_EQ("Usage: PIN Ann|Bnn|Cnn|Dnn [I|O|P|A 1|0 [P]]\r\n", s.Line(L"PIN"));
    // Only ports A to D are accepted, so port E gets the usage line.
    EXPECT_EQ("Usage: PIN Ann|Bnn|Cnn|Dnn [I|O|P|A 1|0 [P]]\r\n", s.Line(L"PIN E1"));
    // PIN B3 changes mask 8 (bit 3) in the registers at this base plus the offsets read below.
    const DWORD b = 0x21C100;
    board::WriteRegister32(b + 0x40, 0xFFFFFFFF);  // every pull-up on
    EXPECT_EQ(0u, s.Line(L"PIN A5").find("PIN A5 "));
    // PIN A5 with nothing after it only shows the pin and writes no register.
    EXPECT_EQ(0xFFFFFFFFu, board::ReadRegister32(b + 0x40));  // only read
    const std::string shown = s.Line(L"PIN B3 O 1");
    EXPECT_EQ(0u, shown.find("PIN B3 O 1   = ")) << shown;
    // An output at 1 clears mask 8 at 0x40 and 0x38 and sets it at 0x1C, 0x00 and 0x20.
    EXPECT_EQ(0u, board::ReadRegister32(b + 0x40) & 8);
    EXPECT_EQ(8u, board::ReadRegister32(b + 0x1C) & 8);
    EXPECT_EQ(8u, board::ReadRegister32(b + 0x00) & 8);
    EXPECT_EQ(8u, board::ReadRegister32(b + 0x20) & 8);
    EXPECT_EQ(0u, board::ReadRegister32(b + 0x38) & 8);
    // Only bit 3 is cleared: 0xFFFFFFFF without mask 8 is 0xFFFFFFF7.
    EXPECT_EQ(0xFFFFFFF7u, board::ReadRegister32(b + 0x40));  // the other pins kept
    // Lower-case words are accepted and echoed in upper case.
    EXPECT_EQ(0u, s.Line(L"pin b3 a 0 p").find("PIN B3 A 0 P = "));
}

TEST_F(ShellDebug, Registry) {
    // A section that does not exist and a root that is not known get the same reply. A path with
    // no value name gets its own message.
    EXPECT_EQ("Section does not exist.\r\n", s.Line(L"regr HKLM\\Nothing Here x"));
    EXPECT_EQ("Missing registry section or key\r\n", s.Line(L"regr HKLM\\Nothing"));
    EXPECT_EQ("Section does not exist.\r\n", s.Line(L"regr NOROOT\\Key x"));
    // regws stores the rest of the line, blanks included, as one string; regrs shows it in quotes.
    EXPECT_EQ("", s.Line(L"regws HKLM\\Software\\DebugTest Text a string with blanks"));
    EXPECT_EQ("STR: \"a string with blanks\"\r\n", s.Line(L"regrs HKLM\\Software\\DebugTest Text"));
    // The full root name works like HKLM. -2 is stored as a 32-bit number, so it reads back as
    // fffffffe in hex and -2 in decimal.
    EXPECT_EQ("", s.Line(L"regw HKEY_LOCAL_MACHINE\\Software\\DebugTest Number -2"));
    EXPECT_EQ("HEX: fffffffeh  DEC: -2\r\n", s.Line(L"regr HKLM\\Software\\DebugTest Number"));
    EXPECT_EQ("Key does not exist.\r\n", s.Line(L"regr HKLM\\Software\\DebugTest Missing"));
    EXPECT_EQ("Registry flushed\r\n", s.Line(L"regflush"));
    // inittouch with no word writes a fixed CalibrationData string. With BOOT it removes that
    // value, which regrs then reports as missing.
    EXPECT_EQ("", s.Line(L"inittouch"));
    EXPECT_EQ("STR: \"2056,2006 479,3423 469,566 3657,539 3600,3300 \"\r\n",
              s.Line(L"regrs HKLM\\HARDWARE\\DEVICEMAP\\TOUCH CalibrationData"));
    EXPECT_EQ("Touch calibration will occur on next boot.\r\n", s.Line(L"inittouch BOOT"));
    EXPECT_EQ("Key does not exist.\r\n", s.Line(L"regrs HKLM\\HARDWARE\\DEVICEMAP\\TOUCH CalibrationData"));
}

TEST_F(ShellDebug, ProcessesAndMemory) {
    // This test process is registered as \Windows\Remote.exe so that modules and exception have a
    // program to inspect. The lookups ignore case, as "remote.exe" shows.
    ASSERT_TRUE(board::RegisterProcess(::getpid(), L"\\Windows\\Remote.exe", L""));
    const std::string modules = s.Line(L"modules remote.exe");
    // The program's line comes first, then each module indented by three blanks.
    EXPECT_EQ(0u, modules.find("Remote.exe ")) << modules;
    EXPECT_NE(std::string::npos, modules.find("\r\n   RemoteCoreTests ")) << modules;
    EXPECT_NE(std::string::npos, modules.find("\r\n   libc")) << modules;
    // An unknown program lists nothing.
    EXPECT_EQ("", s.Line(L"modules nosuch.exe"));
    // With no module to match, the address is given as section 0001 and an offset: 0x12345 less
    // 0x11000 is 0x1345.
    EXPECT_EQ("Address 00012345 is not in a DLL, try start address 0001:00001345 in nosuch.exe\r\n",
              s.Line(L"exception nosuch.exe 12345"));
    EXPECT_EQ("Missing program name and/or address\r\n", s.Line(L"exception nosuch.exe"));
    // The program comes first, at 0x10000; an address inside it is found there.
    EXPECT_NE(std::string::npos, modules.find("\r\n   RemoteCoreTests       00010000 ")) << modules;
    DWORD offset = 0;
    CString file, module;
    const DWORD here = 0x12345;
    // 0x12345 falls in RemoteCoreTests, listed at 0x10000, with offset 0x1345, the same offset
    // that the exception word prints.
    ASSERT_TRUE(FindModuleOfAddress(::getpid(), here, offset, file, module));
    EXPECT_EQ(CString(L"Remote.exe"), file);
    EXPECT_EQ(CString(L"RemoteCoreTests"), module);
    EXPECT_EQ(0x1345u, offset);
    EXPECT_EQ("Located address 00012345 in RemoteCoreTests at start address 0001:00001345\r\n",
              s.Line(L"exception remote.exe 12345"));
    // Beyond every module: the program's own offset.
    ASSERT_TRUE(FindModuleOfAddress(::getpid(), 0xFFFF0000u, offset, file, module));
    EXPECT_TRUE(module.IsEmpty());
    EXPECT_EQ(0xFFFF0000u - 0x11000u, offset);
    // An unknown process id gives false.
    EXPECT_FALSE(FindModuleOfAddress(-5, here, offset, file, module));

    // With no count, memtest prints a single "testing 0" line. With 1 it prints eight "testing "
    // lines; both end with "MemTest passed".
    EXPECT_EQ("testing 0\r\nMemTest passed\r\n", s.Line(L"memtest"));
    const std::string two = s.Line(L"memtest 1");
    EXPECT_EQ(8u, remotetest::Count(two, "testing ")) << two;
    EXPECT_NE(std::string::npos, two.find("MemTest passed\r\n"));
    EXPECT_EQ("Leaking 100K bytes ...0 bad blocks\r\n", s.Line(L"leak"));
    // fillmem needs a fill byte. With 5a it reports how many bytes it filled, which must be
    // between 1 and 64 MiB.
    EXPECT_EQ("Invalid fill byte\r\n", s.Line(L"fillmem"));
    const std::string filled = s.Line(L"fillmem 5a");
    int total = 0;
    ASSERT_EQ(1, std::sscanf(filled.c_str(), "Filled %d bytes of memory with 5a\r\n", &total)) << filled;
    EXPECT_GT(total, 0);
    EXPECT_LE(total, 67108864);
    // A program that cannot be started is reported with its name in upper case.
    EXPECT_NE(std::string::npos, s.Line(L"cemgrc.exe /T").find("\r\nCould not run CEMGRC.exe\r\n\r\n"));
}

TEST_F(ShellDebug, FormatBitsAndTheDebugOff) {
    // Bits are written least significant first, with a blank between groups of eight, so 0x8000 in
    // 16 bits sets only the last one.
    EXPECT_EQ(CString(L"10100000"), FormatBits(5, 8));
    EXPECT_EQ(CString(L"00000000 00000001"), FormatBits(0x8000, 16));
    s.m.Session->DebugCommands = false;
    // With the debug commands off, turn is unknown again.
    EXPECT_EQ(kBad, s.Line(L"turn usb off"));
}

}  // namespace
