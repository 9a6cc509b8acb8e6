// The board as the libraries reach it: board type and model, serial number, CPLD, boot flash,
// power, the error LED, boot count, the I2C port, watchdogs, reboot and the shut-down request.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/services/boardapi.h"
#include "platform/kernel/appwindow.h"
#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/board/boardtest.h"
#include "platform/text/errors.h"
#include "platform/files/registry.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "printers.h"
#include "testsupport/process.h"
#include "testsupport/reportlines.h"

namespace {

// Report lines as a hooked handler receives them (Status, Warning, Error), off the network.
struct Lines : testsupport::ReportLines {
    // The mask is the one Hook gives a new handler, so each count sees exactly the lines a freshly
    // hooked handler would get.
    Lines() : testsupport::ReportLines(REPORT_STATUS | REPORT_WARNING | REPORT_ERROR, testsupport::Network::Bypass) {}
};

// ASSERT_TRUE inside a helper returns only from the helper, so a failed configuration write is
// recorded while the calling test goes on.
void SetBoard(const wchar_t* key, const wchar_t* value) { ASSERT_TRUE(BoardConfig::Set(L"Board", key, value)); }
void SetBoardInt(const wchar_t* key, int64_t value) { ASSERT_TRUE(BoardConfig::SetInt(L"Board", key, value)); }

// Collects the reason of each board reset in order; the mutex lets Get copy the list while the
// hook may still be appending.
struct Resets {
    std::mutex mu;
    std::vector<std::wstring> reasons;
    Resets() {
        boardtest::SetResetHook([this](const std::wstring& r) {
            std::lock_guard<std::mutex> g(mu);
            reasons.push_back(r);
        });
    }
    // Clearing is required because the hook captures this: left in place, a later reset would
    // write into a destroyed object.
    ~Resets() { boardtest::ClearResetHook(); }
    std::vector<std::wstring> Get() {
        std::lock_guard<std::mutex> g(mu);
        return reasons;
    }
};

// ---- a second process ----

using testsupport::Channel;
using testsupport::Fork;
using testsupport::Reap;

// A zero timeout polls without blocking; the events in this file are manual-reset, so the poll
// leaves a set event set.
bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Linear search by name over the board's watchdog list; the first match is copied into found when
// one is given.
bool HasWatchdog(const std::wstring& name, boardtest::WatchdogState* found = nullptr) {
    for (const auto& w : boardtest::Watchdogs())
        if (w.name == name) {
            if (found) *found = w;
            return true;
        }
    return false;
}

}  // namespace

// ---- board type and model ----

TEST(BoardType, EachTestAnswersItsOwnCode) {
    struct Case {
        int type;
        bool norvo, pexo, zavo, velk;
    };
    // Types 0, 1, 3 and 5 each make exactly one test answer true; type 7 makes none.
    const Case cases[] = {
        {0, true, false, false, false},
        {1, false, true, false, false},
        {3, false, false, true, false},
        {5, false, false, false, true},
        {7, false, false, false, false},
    };
    // Made before the loop so a warning from any case is counted in the final check.
    Lines lines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SetBoardInt(L"Type", c.type);
        EXPECT_EQ(c.norvo, API_IsNorvo());
        EXPECT_EQ(c.pexo, API_IsPexo());
        EXPECT_EQ(c.zavo, API_IsZavo());
        EXPECT_EQ(c.velk, API_IsVelk());
    }
    EXPECT_EQ(0, lines.Count(L"Failed retrieving board type."));
}

// When the record cannot be read every test answers true and logs its own warning, so four calls
// give four lines.
TEST(BoardType, UnreadableRecordAnswersTrueToEveryTest) {
    Lines lines;
    SetBoardInt(L"RecordFails", 1);
    EXPECT_TRUE(API_IsNorvo());
    EXPECT_TRUE(API_IsPexo());
    EXPECT_TRUE(API_IsZavo());
    EXPECT_TRUE(API_IsVelk());
    EXPECT_EQ(4, lines.Count(L"Failed retrieving board type."));
}

// The model is read on first use; this process has not asked before.
TEST(Model, UnreadableAtStartIsNorvoAfterOneWarningAndStaysSo) {
    Lines lines;
    SetBoardInt(L"RecordFails", 1);
    // The failed first read falls back to Norvo and warns once; the model is then kept, so the
    // second call neither warns nor follows the record.
    EXPECT_EQ(CString(L"Norvo"), API_GetApp());
    EXPECT_EQ(1, lines.Count(L"Failed retrieving board type."));
    SetBoardInt(L"RecordFails", 0);
    EXPECT_EQ(CString(L"Norvo"), API_GetApp());
    EXPECT_EQ(1, lines.Count(L"Failed retrieving board type."));
}

TEST(Model, RunningStationKeepsItsModelWhenTheRecordFailsLater) {
    Lines lines;
    SetBoardInt(L"Type", 5);
    EXPECT_EQ(CString(L"Velk"), API_GetApp());
    // A failed read later changes the answers of the tests, never the model.
    SetBoardInt(L"RecordFails", 1);
    EXPECT_TRUE(API_IsNorvo());
    EXPECT_EQ(CString(L"Velk"), API_GetApp());
    SetBoardInt(L"RecordFails", 0);
    // Changing the type to Pexo's code does not move the model either.
    SetBoardInt(L"Type", 1);
    EXPECT_EQ(CString(L"Velk"), API_GetApp());
}

TEST(Model, NameOfEachBoardType) {
    // Fixes the station root before forking, so every child uses the same root as this process.
    StationRoot();
    const std::pair<int, const wchar_t*> cases[] = {{0, L"Norvo"}, {1, L"Pexo"}, {3, L"Zavo"}, {5, L"Velk"}, {9, L"Zavo"}};
    for (const auto& [type, model] : cases) {
        SCOPED_TRACE(type);
        // Each model is read by a process that has not asked before.
        const pid_t child = Fork([type = type, model = model] {
            if (!BoardConfig::SetInt(L"Board", L"Type", type)) return 2;
            return API_GetApp() == model ? 0 : 1;
        });
        EXPECT_EQ(0, Reap(child));
    }
}

// ---- serial number ----

TEST(SerialNumber, TextOfTheRecord) {
    // An empty record reads as Empty, and only the first 16 characters of a longer text survive.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"ZS000001", L"ZS000001"},
        {L"", L"Empty"},
        {L"ABCDEFGHIJKLMNOP", L"ABCDEFGHIJKLMNOP"},      // all 16 bytes, no zero after them
        {L"ABCDEFGHIJKLMNOPQRST", L"ABCDEFGHIJKLMNOP"},  // the record holds 16
    };
    for (const auto& [serial, text] : cases) {
        SCOPED_TRACE(testing::PrintToString(CString(serial)));
        SetBoard(L"Serial", serial);
        // Starts non-empty so the test sees the text replaced, not appended to.
        CString got = L"old";
        API_GetSerialNum(got);
        EXPECT_EQ(CString(text), got);
    }
}

TEST(SerialNumber, UnreadableRecordGivesErrorAndAWarning) {
    Lines lines;
    SetBoardInt(L"RecordFails", 1);
    CString got;
    API_GetSerialNum(got);
    EXPECT_EQ(CString(L"Error!"), got);
    EXPECT_EQ(1, lines.Count(L"Failed retrieving system serial number."));
}

// ---- CPLD ----

TEST(Cpld, VersionAndText) {
    // The letter is A plus the version: 0 gives A, 2 gives C, 15 gives P; a configured -1 returns
    // -1 and the Norvo text with letter A.
    const std::tuple<int, int, const wchar_t*> cases[] = {
        {2, 2, L"Zavo, ver C"},
        {0, 0, L"Zavo, ver A"},
        {15, 15, L"Zavo, ver P"},
        {-1, -1, L"Norvo, ver A"},
    };
    for (const auto& [configured, version, text] : cases) {
        SCOPED_TRACE(configured);
        SetBoardInt(L"CPLD", configured);
        EXPECT_EQ(version, API_GetCPLDVersion());
        EXPECT_EQ(CString(text), API_GetCPLDVersionStr());
    }
}

TEST(Cpld, ExtraRegisterShowsBusPowerAndStuckLines) {
    // Bit 0x01 is cleared in I2CPort once the bus is powered.
    EXPECT_EQ(0x01, API_GetCPLDXtraRegister());  // I2C bus power off
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"I2CClockLow", 1));
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"I2CDataLow", 1));
    // The two stuck lines together add 0xC0 to the power-off bit.
    EXPECT_EQ(0xC1, API_GetCPLDXtraRegister());
}

// ---- boot flash ----

TEST(BootFlash, VersionTextsOfEachLayout) {
    // Longer than the 24-byte short field, so the two layouts give different monitor texts.
    const std::wstring longMonitor = L"Monitor 2.4.1 built for the Zavo logger board";  // past 24 bytes
    SetBoard(L"Monitor", longMonitor.c_str());
    SetBoard(L"Loader", L"Loader 2.4.1");

    CString loader, monitor;
    SetBoard(L"BootFlash", L"VERSION");
    ASSERT_TRUE(API_GetLoaderAndMonitorVersion(loader, monitor));
    EXPECT_EQ(CString(longMonitor), monitor);
    EXPECT_EQ(CString(L"Loader 2.4.1"), loader);

    // Without the tag the short texts count: 24 bytes, the last a zero.
    SetBoard(L"BootFlash", L"SHORT");
    ASSERT_TRUE(API_GetLoaderAndMonitorVersion(loader, monitor));
    EXPECT_EQ(CString(longMonitor.substr(0, 23)), monitor);
    EXPECT_EQ(CString(L"Loader 2.4.1"), loader);

    // Erased flash: false, and both texts as they were.
    SetBoard(L"BootFlash", L"ERASED");
    loader = L"l";
    monitor = L"m";
    EXPECT_FALSE(API_GetLoaderAndMonitorVersion(loader, monitor));
    EXPECT_EQ(CString(L"l"), loader);
    EXPECT_EQ(CString(L"m"), monitor);
}

// ---- device power ----

TEST(DevicePower, ModesToStatesAndReadBack) {
    struct Case {
        const char* what;
        std::function<bool()> set;
        DWORD device, state;
    };
    // Each case pairs a power call with the state board::GetDevicePower must read back afterwards.
    const Case cases[] = {
        {"Ethernet 0", [] { return API_SetEthernetPower(0); }, API_DEVICE_ETHERNET, 4},
        {"Ethernet 1", [] { return API_SetEthernetPower(1); }, API_DEVICE_ETHERNET, 0},
        {"Ethernet 2", [] { return API_SetEthernetPower(2); }, API_DEVICE_ETHERNET, 1},
        {"Ethernet 7", [] { return API_SetEthernetPower(7); }, API_DEVICE_ETHERNET, 3},
        {"USB 0", [] { return API_SetUSBPower(0); }, API_DEVICE_USB, 4},
        {"USB 1", [] { return API_SetUSBPower(1); }, API_DEVICE_USB, 0},
        {"USB 2", [] { return API_SetUSBPower(2); }, API_DEVICE_USB, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.set());
        // Preset to 99 so a read that leaves the state alone cannot pass.
        DWORD state = 99;
        ASSERT_TRUE(board::GetDevicePower(c.device, state));
        EXPECT_EQ(c.state, state);
    }
}

TEST(DevicePower, EthernetReadsItsPowerBit) {
    DWORD state = 99;
    ASSERT_TRUE(API_SetEthernetPower(1));
    ASSERT_TRUE(API_GetDevicePwr(API_DEVICE_ETHERNET, state));
    EXPECT_EQ(0u, state);
    ASSERT_TRUE(API_SetEthernetPower(0));
    ASSERT_TRUE(API_GetDevicePwr(API_DEVICE_ETHERNET, state));
    EXPECT_EQ(4u, state);
    // Low power keeps Ethernet up only while the cable is in.
    ASSERT_TRUE(API_SetEthernetPower(2));
    ASSERT_TRUE(API_GetDevicePwr(API_DEVICE_ETHERNET, state));
    // Mode 2 read through board::GetDevicePower gave 1 in the previous test, whereas
    // API_GetDevicePwr reports 0 with the cable in and 4 without.
    EXPECT_EQ(0u, state);
    SetBoardInt(L"CableConnected", 0);
    ASSERT_TRUE(API_GetDevicePwr(API_DEVICE_ETHERNET, state));
    EXPECT_EQ(4u, state);
}

TEST(DevicePower, PortsAndLedByNameOtherDevicesNot) {
    ASSERT_TRUE(API_SetDevicePwr(API_DeviceCom(3), 2));
    ASSERT_TRUE(API_SetDevicePwr(API_DeviceCom(9), 4));
    ASSERT_TRUE(API_SetDevicePwr(API_DEVICE_LED1, 1));
    DWORD state = 99;
    ASSERT_TRUE(API_GetDevicePwr(API_DeviceCom(3), state));
    EXPECT_EQ(2u, state);
    ASSERT_TRUE(API_GetDevicePwr(API_DeviceCom(9), state));
    EXPECT_EQ(4u, state);
    ASSERT_TRUE(API_GetDevicePwr(API_DEVICE_LED1, state));
    EXPECT_EQ(1u, state);
    ASSERT_TRUE(API_GetDevicePwr(API_DeviceCom(1), state));
    EXPECT_EQ(0u, state);

    // Board, USB and the remaining raw codes are not readable by this call and must answer false.
    for (DWORD device : {API_DEVICE_BOARD, API_DEVICE_USB, DWORD(16), DWORD(32u << 9), DWORD(0), DWORD(6)}) {
        SCOPED_TRACE(device);
        // Reset to 99 each pass, so every refused device must write 0 itself.
        state = 99;
        EXPECT_FALSE(API_GetDevicePwr(device, state));
        EXPECT_EQ(0u, state);
    }
}

TEST(DevicePower, FailureOfTheBoardIsTheAnswer) {
    // Sets the Faults entry named 4 to 0; with it Ethernet power fails while USB mode 1 still
    // succeeds.
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"4", 0));
    EXPECT_FALSE(API_SetEthernetPower(1));
    EXPECT_TRUE(API_SetUSBPower(1));
    EXPECT_FALSE(API_SetDevicePwr(API_DEVICE_USB, 7));
}

// ---- error LED ----

TEST(ErrorLed, EverySetWritesTheRegisterAndAnswersThePreviousState) {
    // Forces the LED off first, so the write count taken next is a baseline.
    API_SetErrorLED(false);
    const unsigned writes = boardtest::ErrorLedWrites();
    // Each set answers the state before it: off to on answers false, on again answers true, and
    // both count as writes.
    EXPECT_FALSE(API_SetErrorLED(true));
    EXPECT_TRUE(boardtest::ErrorLed());
    EXPECT_TRUE(API_SetErrorLED(true));
    EXPECT_EQ(writes + 2, boardtest::ErrorLedWrites());
    EXPECT_TRUE(API_GetErrorLED());
    EXPECT_TRUE(API_SetErrorLED(false));
    EXPECT_FALSE(boardtest::ErrorLed());
    EXPECT_FALSE(API_GetErrorLED());
    // Three sets after the baseline give three writes, the repeated on included.
    EXPECT_EQ(writes + 3, boardtest::ErrorLedWrites());
}

TEST(ErrorLed, ReportLogSwitchesTheLedThroughTheWrappers) {
    // Report.SetErrorLED reaches API_SetErrorLED through SwitchErrorLED, but only when its stored
    // state changes, so repeating a state adds no register write.
    Report.SetErrorLED(true);
    EXPECT_TRUE(API_GetErrorLED());
    EXPECT_TRUE(boardtest::ErrorLed());
    Report.SetErrorLED(false);
    EXPECT_FALSE(API_GetErrorLED());
}

// ---- boot count ----

TEST(BootCount, ReadsAndWritesTheRegistryValue) {
    Lines lines;
    EXPECT_EQ(0u, API_ReadResetCount());  // the seed
    API_WriteResetCount(41);
    EXPECT_EQ(41u, API_ReadResetCount());
    // The count lives as a DWORD named BootCount under the Comm key of HKEY_LOCAL_MACHINE.
    EXPECT_EQ(41u, Registry::GetDWORD(HKEY_LOCAL_MACHINE, L"Comm", L"BootCount", 0));
    EXPECT_EQ(0, lines.Count(L"Failed reading bootcount registry item."));
    EXPECT_EQ(0, lines.Count(L"Failed writing bootcount registry item."));
}

TEST(BootCount, MissingOrWrongValueWarns) {
    Lines lines;
    // A string where a DWORD is expected reads as 0 and logs one failure.
    ASSERT_TRUE(Registry::SetString(HKEY_LOCAL_MACHINE, L"Comm", L"BootCount", L"12"));
    EXPECT_EQ(0u, API_ReadResetCount());
    EXPECT_EQ(1, lines.Count(L"Failed reading bootcount registry item."));

    // Without the key nothing is created.
    ASSERT_TRUE(Registry::DeleteNode(HKEY_LOCAL_MACHINE, L"Comm"));
    EXPECT_EQ(0u, API_ReadResetCount());
    EXPECT_EQ(2, lines.Count(L"Failed reading bootcount registry item."));
    API_WriteResetCount(3);
    EXPECT_EQ(1, lines.Count(L"Failed writing bootcount registry item."));
    EXPECT_EQ(nullptr, Registry::OpenKey(HKEY_LOCAL_MACHINE, L"Comm"));
}

// ---- OS version ----

TEST(Os, CE6IsWorkedOutOnceFromTheMajorVersion) {
    // The first call fixes the answer from major version 6; setting 5 afterwards does not change
    // it.
    SetBoardInt(L"OSMajor", 6);
    EXPECT_TRUE(API_CE6());
    SetBoardInt(L"OSMajor", 5);
    EXPECT_TRUE(API_CE6());
}

TEST(Os, VersionFiveIsNotCE6) { EXPECT_FALSE(API_CE6()); }

// ---- I2C port ----

TEST(I2CPort, OpenPowerReadWriteClose) {
    // No modules on the bus.
    for (const wchar_t* kind : {L"Analog", L"Digital", L"Display"}) ASSERT_TRUE(BoardConfig::SetInt(L"Modules", kind, 0));
    HANDLE port = API_OpenI2C(16, 2);
    ASSERT_NE(nullptr, port);
    // Powering the bus shows in the board state and clears bit 0x01 of the extra register.
    EXPECT_TRUE(API_SetI2CPower(port, true));
    EXPECT_TRUE(boardtest::I2CBusPowered());
    EXPECT_EQ(0x00, API_GetCPLDXtraRegister() & 0x01);

    // Without modules nothing answers: the write is not acknowledged and the read times out.
    BYTE frame[12] = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00};
    EXPECT_EQ(board::I2C_RESULT_NAK, API_WriteI2CMessage(port, frame, 100));
    BYTE buffer[256];
    EXPECT_EQ(board::I2C_RESULT_TIMEOUT, API_ReadI2CMessage(port, buffer, sizeof(buffer), 20));

    // An injected result is passed on once.
    boardtest::InjectI2CResult(false, 3);
    // The injected value 3 comes back as the read's result instead of a timeout.
    EXPECT_EQ(3u, API_ReadI2CMessage(port, buffer, sizeof(buffer), 20));

    EXPECT_TRUE(API_SetI2CPower(port, false));
    EXPECT_FALSE(boardtest::I2CBusPowered());
    EXPECT_TRUE(API_CloseI2C(port));
    EXPECT_FALSE(API_CloseI2C(port));
}

// ---- watchdogs ----

class HardwareWatchdog : public testing::Test {
protected:
    // The virtual clock lets RunFor move time forward without waiting; a failed select here stops
    // the test before its body runs.
    void SetUp() override { ASSERT_TRUE(VirtualClock::Select()); }
    // Built before SetUp runs, so every reset during the test is recorded, and cleared when the
    // fixture is destroyed.
    Resets resets;
};

TEST_F(HardwareWatchdog, StartedAndLeftResetsTheBoardAfterItsPeriod) {
    THardwareWatchdog watchdog(L"Reboot60Sec");
    ASSERT_TRUE(watchdog.IsCreated());
    EXPECT_TRUE(watchdog.Start());
    EXPECT_TRUE(watchdog.Start());  // once started, it stays as it is
    boardtest::WatchdogState state;
    ASSERT_TRUE(HasWatchdog(L"Reboot60Sec", &state));
    EXPECT_EQ(60000u, state.periodMs);
    EXPECT_TRUE(state.started);
    // One millisecond short of the period nothing resets; the next millisecond, 60000 in all,
    // resets the board with the watchdog's name as reason.
    ASSERT_TRUE(VirtualClock::RunFor(59999));
    EXPECT_TRUE(resets.Get().empty());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_EQ(std::vector<std::wstring>{L"Reboot60Sec"}, resets.Get());
}

TEST_F(HardwareWatchdog, StoppedClosedOrDestroyedNeverFires) {
    THardwareWatchdog stopped(L"A");
    ASSERT_TRUE(stopped.Start());
    // Stop answers whether the watchdog is stopped, so a second Stop is also true.
    EXPECT_TRUE(stopped.Stop());
    EXPECT_TRUE(stopped.Stop());
    THardwareWatchdog closed(L"B");
    ASSERT_TRUE(closed.Start());
    closed.Close();
    EXPECT_FALSE(closed.IsCreated());
    {
        THardwareWatchdog gone(L"C");
        // Leaving the scope runs the destructor, which calls Close.
        ASSERT_TRUE(gone.Start());
    }
    // 180000 ms is three full periods, long enough for any of the three to have fired.
    ASSERT_TRUE(VirtualClock::RunFor(180000));
    EXPECT_TRUE(resets.Get().empty());
}

TEST_F(HardwareWatchdog, WithoutABoardWatchdogNothingStarts) {
    THardwareWatchdog nameless(L"");
    EXPECT_FALSE(nameless.IsCreated());
    EXPECT_FALSE(nameless.Start());
    // With no handle the started flag never sets, so Stop answers true.
    EXPECT_TRUE(nameless.Stop());
}

// ---- reboot and shut-down ----

TEST(Reboot, ResetsTheBoard) {
    Resets resets;
    API_Reboot();
    EXPECT_EQ(std::vector<std::wstring>{L"Reboot requested"}, resets.Get());
    ASSERT_EQ(1u, board::ResetLog().size());
    EXPECT_NE(std::wstring::npos, board::ResetLog()[0].find(L"Reboot requested"));
}

TEST(Shutdown, WithoutRebootASecondProcessSeesTheNoRebootSignal) {
    StationRoot();  // one root for both processes
    Channel go;
    // The child waits for the go byte so it calls API_Shutdown only after both events below exist.
    const pid_t child = Fork([&] {
        if (go.Receive() != 'g') return 1;
        API_Shutdown(L"I2C", false);
        return 0;
    });
    // The watcher of the main program holds both events.
    HANDLE noReboot = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownNoRebootSignal");
    HANDLE reboot = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    ASSERT_NE(nullptr, noReboot);
    ASSERT_NE(nullptr, reboot);
    go.Send('g');
    // Waits up to 20000 ms for the child to set the no-reboot event.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(noReboot, 20000));
    EXPECT_EQ(0, Reap(child));
    EXPECT_FALSE(IsSet(reboot));
    // The requester's watchdog named I2C is not left behind, nor is any other.
    EXPECT_FALSE(HasWatchdog(L"I2C"));
    EXPECT_TRUE(boardtest::Watchdogs().empty());

    // The station's named objects belong to its user alone.
    const std::string objects = StatePath("objects/");
    // The directory must be 0700 and each regular record 0600; group and other bits must be clear.
    struct stat st{};
    ASSERT_EQ(0, ::stat(objects.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    DIR* dir = ::opendir(objects.c_str());
    ASSERT_NE(nullptr, dir);
    int records = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // Records come and go with their objects.
        if (::stat((objects + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++records;
        EXPECT_EQ(0600u, st.st_mode & 0777) << e->d_name;
    }
    ::closedir(dir);
    // The two events this test still holds open each keep a record.
    EXPECT_GE(records, 2);
    CloseHandle(noReboot);
    CloseHandle(reboot);
}

TEST(Shutdown, WithRebootArmsTheRequestersWatchdogAndSetsTheSignal) {
    // Virtual time lets the full watchdog period pass at once.
    ASSERT_TRUE(VirtualClock::Select());
    Resets resets;
    HANDLE noReboot = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownNoRebootSignal");
    HANDLE reboot = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    API_Shutdown(L"Modbus", true);
    EXPECT_TRUE(IsSet(reboot));
    EXPECT_FALSE(IsSet(noReboot));
    boardtest::WatchdogState state;
    // The armed watchdog is named after the requester, with the default 60000 ms period, already
    // started.
    ASSERT_TRUE(HasWatchdog(L"Modbus", &state));
    EXPECT_EQ(60000u, state.periodMs);
    EXPECT_TRUE(state.started);
    // No orderly reboot within the minute: the board resets.
    ASSERT_TRUE(VirtualClock::RunFor(60000));
    EXPECT_EQ(std::vector<std::wstring>{L"Modbus"}, resets.Get());
    CloseHandle(noReboot);
    CloseHandle(reboot);
}

TEST(Shutdown, EventIsSetEvenWhenNoWatchdogCanBeMade) {
    Resets resets;
    HANDLE reboot = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    // An empty requester, like the nameless watchdog above, creates no watchdog, yet the reboot
    // signal is still set.
    API_Shutdown(L"", true);
    EXPECT_TRUE(IsSet(reboot));
    EXPECT_TRUE(boardtest::Watchdogs().empty());
    CloseHandle(reboot);
}

TEST(BoardApi, MainWindowOnlyWhenTheApplicationHasOne) {
    EXPECT_EQ(nullptr, API_GetMainWnd());
    int window = 0;
    // Any pointer serves as the window; the address of a local int is cast to HWND for the
    // comparison.
    SetApplicationMainWindow(&window);
    EXPECT_EQ(static_cast<HWND>(&window), API_GetMainWnd());
    SetApplicationMainWindow(nullptr);
    EXPECT_EQ(nullptr, API_GetMainWnd());
}
