// The self-test's board tests against the simulated board: the watchdog clock, the serial ports
// with their loopback plugs, the I2C modules, the SD card, the keys, the battery, Ethernet,
// the temperature and the memory and flash limits. Virtual clock; the results of each test are
// read from the results file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/services/boardapi.h"
#include "buses/i2c/iomodlist.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "mainprogram/core/selftest.h"
#include "mainprogram/core/tests/selftestfile.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/board/boardtest.h"
#include "platform/board/i2c/i2csim.h"
#include "platform/files/fileapi.h"
#include "platform/files/root.h"

namespace {

// Reads the whole results file; since results accumulate, callers clear it with
// selftestfile::Write("") before a run they want to judge alone.
std::string Results() { return selftestfile::Read(); }

// The failure records' texts, in order (a text of several lines joined by CR LF).
std::vector<std::string> Failures() {
    std::vector<std::string> out;
    std::istringstream all(Results());
    bool inRecord = false;
    for (std::string line; std::getline(all, line);) {
        // getline splits on LF only, so the CR of the file's CR LF endings is dropped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A "FAIL" line opens a new record; each following line belongs to it until END, RESET or
        // a line starting "ITR #" or "TEST START". For example "FAIL", "A", "B", "END" yields the
        // single text "A\r\nB".
        if (line == "FAIL") {
            out.emplace_back();
            inRecord = true;
        } else if (line == "END" || line == "RESET" || line.rfind("ITR #", 0) == 0 || line.rfind("TEST START", 0) == 0) {
            inRecord = false;
        } else if (inRecord) {
            // CR LF goes only between a record's lines, never before its first.
            if (!out.back().empty()) out.back() += "\r\n";
            out.back() += line;
        }
    }
    return out;
}

// Truncates the simulated port map and always maps COM1 to pty before the given lines; an empty
// text leaves no other port mapped.
void PortMap(const std::string& text) { std::ofstream(StatePath("ports"), std::ios::trunc) << "COM1: = pty\n" << text; }

// COM2/COM3, COM6/COM7 and COM8/COM9 each share one plug, while COM4 and COM5 have their own loop
// and echo modes.
const char kPlugs[] =
    "COM2: = sim:plug23\nCOM3: = sim:plug23\nCOM4: = sim:COM4 loop\nCOM5: = sim:COM5 echo\n"
    "COM6: = sim:plug67\nCOM7: = sim:plug67\nCOM8: = sim:plug89\nCOM9: = sim:plug89\n";

class SelfTestBoard : public ::testing::Test {
protected:
    // These switches live on the global theSelfTest and keep whatever a test sets, so each test
    // starts from these values.
    void SetUp() override {
        selftestfile::Write("");
        theSelfTest.ExternalLoopback = true;
        theSelfTest.PowerConsumption = false;
        theSelfTest.LumsaButton = true;
    }
    // Runs one test on a platform thread until it ends.
    void Run(void (TSelfTest::*test)()) {
        // The harness runs the member on its platform thread; Finish returns the lambda's display
        // event, which must be 0. An ASSERT failure here leaves only Run, not the calling test.
        panel.Start([test] {
            (theSelfTest.*test)();
            return EDisplayEvents(0);
        });
        ASSERT_EQ(0u, panel.Finish());
    }

    TFrontPanelHarness panel;
};

TEST_F(SelfTestBoard, WatchdogClockAt500PassesAnd502Fails) {
    Run(&TSelfTest::TestWatchdog);
    EXPECT_TRUE(Failures().empty()) << Results();
    // 32637 in the expected text is 32768 × 500 / 502 rounded down, 131 Hz below nominal and
    // outside the ±100 tolerance.
    BoardConfig::SetInt(L"Board", L"WatchdogClockMs", 502);
    Run(&TSelfTest::TestWatchdog);
    EXPECT_EQ(std::vector<std::string>{"Watchdog timer counting error. Expected 32768 Hz +/- 100. Detected: 32637Hz"},
              Failures());
}

TEST_F(SelfTestBoard, ComPortsWithTheirPlugs) {
    const struct {
        const char* what;
        const char* map;
        int chips;
        const wchar_t* drops;  // ScratchDropsCOM3
        std::vector<std::string> failures;
        int loopbacks;  // UARTs whose internal loopback is tested
    } rows[] = {
        {"every plug in place", kPlugs, 4, L"", {}, 8},
        {"no UART3 and UART4: nothing said, their ports skipped",
         "COM2: = sim:plug23\nCOM3: = sim:plug23\nCOM4: = sim:COM4 loop\nCOM5: = sim:COM5 echo\n", 2, L"", {}, 4},
        {"COM3 misses the first value: the second pass judges it", kPlugs, 4, L"A2", {}, 8},
        {"COM3 misses both passes", kPlugs, 4, L"A2 11", {"UART1 found but Com3 scratch-test1 failed."}, 7},
        {"no UART at all", "", 0, L"", {"UART1 not found.\r\nUART2 not found."}, 0},
    };
    // Every row clears the results, rewrites the port map and sets the chip count and the COM3
    // scratch drops, so no row inherits another's state.
    for (const auto& r : rows) {
        selftestfile::Write("");
        PortMap(r.map);
        BoardConfig::SetInt(L"Board", L"UartChips", r.chips);
        // An empty text drops nothing, "A2" drops one value and "A2 11" two, which fails both
        // passes.
        BoardConfig::Set(L"Faults", L"ScratchDropsCOM3", r.drops);
        // Read before the run so only this run's brackets count: each tested loopback adds two,
        // e.g. 8 loopbacks add 16 and the failing COM3 row adds 14.
        const unsigned brackets = boardtest::UartChangeBrackets();
        Run(&TSelfTest::TestComPorts);
        EXPECT_EQ(r.failures, Failures()) << r.what << "\n" << Results();
        // The internal loopback of every UART found, set and cleared between the brackets.
        EXPECT_EQ(brackets + 2u * r.loopbacks, boardtest::UartChangeBrackets()) << r.what;
    }
}

TEST_F(SelfTestBoard, ComPortsFindARemovedPlugAndACutWire) {
    // COM2 and COM3 sit on separate plugs, breaking that pair both ways, and COM7's plug cuts only
    // DTR.
    PortMap("COM2: = sim:plug2\nCOM3: = sim:plug3\nCOM4: = sim:COM4 loop\nCOM5: = sim:COM5 echo\n"
            "COM6: = sim:plug67\nCOM7: = sim:plug67 cut=DTR\nCOM8: = sim:plug89\nCOM9: = sim:plug89\n");
    Run(&TSelfTest::TestComPorts);
    const std::vector<std::string> failures = Failures();
    // Checked with ASSERT before failures[0] is indexed; all port errors arrive in one record.
    ASSERT_EQ(1u, failures.size()) << Results();
    const std::string& text = failures[0];
    EXPECT_NE(std::string::npos, text.find("COM2: to COM3: Tx/Rx error.")) << text;
    EXPECT_NE(std::string::npos, text.find("COM3: to COM2: Tx/Rx error.")) << text;
    EXPECT_NE(std::string::npos, text.find("COM7: to COM6: DTR-DSR error.")) << text;
    // With DTR cut on COM7's side only the COM7-to-COM6 DTR-DSR check fails; the reverse direction
    // and the pair's other signals still pass.
    EXPECT_EQ(std::string::npos, text.find("COM6: to COM7: DTR-DSR error.")) << text;
    EXPECT_EQ(std::string::npos, text.find("COM6: to COM7: Tx/Rx error.")) << text;
    EXPECT_EQ(std::string::npos, text.find("COM7: to COM6: RTS-CTS error.")) << text;
}

TEST_F(SelfTestBoard, TwoModulesAreTooFewAndTheHeldLinesAreNamed) {
    // One analog and one digital module: two, one fewer than the test asks for.
    ASSERT_TRUE(StartBus(1, 1, 0));
    i2csim::HoldLines(true, false);
    Run(&TSelfTest::TestI2C);
    // The lines are released and the bus stopped before any ASSERT can leave the test with them
    // held.
    i2csim::HoldLines(false, false);
    StopBus();
    ASSERT_EQ(1u, Failures().size()) << Results();
    // Position 0 means the record begins with this text; the double space is part of the message.
    EXPECT_EQ(0u, Failures()[0].find("Expected at least three (3)  I2C modules, found 2.\r\nSCL held low.")) << Results();
}

TEST_F(SelfTestBoard, SDCardNeedsItsFolder) {
    Run(&TSelfTest::TestSDCard);
    EXPECT_EQ(std::vector<std::string>{"\\SD Card read/write test failed. Card not found."}, Failures());
    selftestfile::Write("");
    // With the folder present the test passes and, per the next check, removes its temporary file.
    ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr));
    Run(&TSelfTest::TestSDCard);
    EXPECT_TRUE(Failures().empty()) << Results();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(L"\\SD Card\\$$temp$$.tmp"));
}

TEST_F(SelfTestBoard, KeysTest) {
    // LEFT answered by a time-out: only its message, no further key asked for.
    panel.Start([] {
        theSelfTest.TestButtons();
        return EDisplayEvents(0);
    });
    EXPECT_EQ(CString(L"Press left button."), panel.Line(0));
    // Sixty virtual seconds let the left-key wait run out unanswered.
    panel.Advance(60000);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(std::vector<std::string>{"Left button press test failed."}, Failures());

    // A wrong key for RIGHT: its message keeps its blank, the other keys are still asked for.
    selftestfile::Write("");
    panel.Start([] {
        theSelfTest.TestButtons();
        return EDisplayEvents(0);
    });
    // A key other than RIGHT is pressed where RIGHT is asked; the later presses still answer the
    // remaining keys, so only one failure is recorded.
    panel.Press({LEFT, UP, DOWN, DOWN, SET, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(std::vector<std::string>{" Right button press test failed."}, Failures());

    // Switched off, the test asks for nothing.
    selftestfile::Write("");
    // Stays off for the rest of this test only, since SetUp switches it on again.
    theSelfTest.LumsaButton = false;
    Run(&TSelfTest::TestButtons);
    EXPECT_TRUE(Failures().empty());
}

TEST_F(SelfTestBoard, BatteryAndTemperatureRanges) {
    ASSERT_TRUE(StartBus(1, 0, 0));
    // Module initialisation runs on the platform thread so IOModList holds analog module 1 before
    // the steps read it.
    panel.Start([] {
        IOModList.OnAppInit();
        return EDisplayEvents(0);
    });
    ASSERT_EQ(0u, panel.Finish());
    ASSERT_NE(nullptr, IOModList.GetAnalogIO(1));
    Run(&TSelfTest::TestBattery);
    Run(&TSelfTest::TestTemperature);
    EXPECT_TRUE(Failures().empty()) << Results();  // 12.6 V and 25 degrees

    // Records come in run order, battery before temperature, which the two indexed checks below
    // rely on.
    BoardConfig::Set(L"Analog 1", L"Channel12", L"2.504174");  // 15 V through the divider
    BoardConfig::Set(L"Analog 1", L"Channel9", L"2.3");         // about 91 degrees
    Run(&TSelfTest::TestBattery);
    Run(&TSelfTest::TestTemperature);
    const std::vector<std::string> failures = Failures();
    ASSERT_EQ(2u, failures.size()) << Results();
    EXPECT_EQ(0u, failures[0].find("Battery voltage out of range: 15.0")) << failures[0];
    // Only the leading digit is pinned, since the text shows the reading's own formatting of about
    // 91.
    EXPECT_EQ(0u, failures[1].find("Temperature measurement out of range: 9")) << failures[1];
    // Exit is run the way init was, before the bus is stopped.
    panel.Start([] {
        IOModList.OnAppExit();
        return EDisplayEvents(0);
    });
    panel.Finish();
    StopBus();
}

TEST_F(SelfTestBoard, EthernetAddressAndPower) {
    BoardConfig::Set(L"Network", L"HostName", L"bench7");
    BoardConfig::Set(L"Network", L"Address", L"10.1.2.3");
    // With "Power Consumption" off, Ethernet stays powered after its test.
    Run(&TSelfTest::TestEthernet);
    EXPECT_TRUE(Failures().empty()) << Results();
    // Preset to a value that is neither on nor off, so a call that writes nothing fails the check.
    DWORD state = 99;
    ASSERT_TRUE(API_GetDevicePwr(API_DEVICE_ETHERNET, state));
    EXPECT_EQ(API_POWER_ON, state);
    // With it on, Ethernet is switched off again; an address that cannot be found is a failure
    // naming none.
    theSelfTest.PowerConsumption = true;
    BoardConfig::Set(L"Network", L"Address", L"none");
    Run(&TSelfTest::TestEthernet);
    EXPECT_EQ(std::vector<std::string>{"Ethernet test failed. Reported IP = "}, Failures());
    ASSERT_TRUE(API_GetDevicePwr(API_DEVICE_ETHERNET, state));
    EXPECT_EQ(API_POWER_OFF, state);
}

TEST_F(SelfTestBoard, MemoryAndFlashLimits) {
    // 64 << 20 is 67108864 bytes, above both the 16MB memory and the 30MB flash limits.
    BoardConfig::SetInt(L"Board", L"MemoryBytes", 64 << 20);
    BoardConfig::SetInt(L"Volume Flash Disk", L"Size", 64 << 20);
    Run(&TSelfTest::TestPhysicalMemory);
    Run(&TSelfTest::TestFlashDisk);
    EXPECT_TRUE(Failures().empty()) << Results();
    BoardConfig::SetInt(L"Board", L"MemoryBytes", 0);
    // 20000000 bytes is below 30MB, and the flash message prints the raw size, so its whole text
    // is compared; zero memory is compared by prefix only.
    BoardConfig::SetInt(L"Volume Flash Disk", L"Size", 20000000);
    Run(&TSelfTest::TestPhysicalMemory);
    Run(&TSelfTest::TestFlashDisk);
    const std::vector<std::string> failures = Failures();
    ASSERT_EQ(2u, failures.size()) << Results();
    EXPECT_EQ(0u, failures[0].find("Total physical memory less than 16MB. Detected: ")) << failures[0];
    EXPECT_EQ("Total flash disk size less than 30MB. Detected: 20000000", failures[1]);
}

}  // namespace
