// The module base against a simulated module: commands, counted requests, on-times, the
// health monitor, and the texts.
#include <gtest/gtest.h>

#include "buses/i2c/iodevice.h"
#include "i2c_bus_helpers.h"
#include "platform/board/boardtest.h"
#include "setup/station.h"

namespace {

using IODeviceTest = BusTest;

// Each basic command is sent to the first simulated analog module, which sits at address 4, and
// the reply fields are checked against what the simulator holds.
TEST_F(IODeviceTest, CommonCommands) {
    ASSERT_TRUE(StartBus(1));
    IODevice dev(4, 2);
    i2csim::Module* mod = i2csim::FindModule(L"Analog", 1);
    // Starting at 99 means a pass shows the command really wrote 0 into the reference.
    unsigned char result = 99;
    EXPECT_EQ(I2C_OK, dev.CmdTest(result));
    EXPECT_EQ(0, result);
    wchar_t serial[IO_SERIAL_CHARS];
    unsigned char a = 0, b = 0;
    EXPECT_EQ(I2C_OK, dev.CmdSendUnitID(serial, IO_SERIAL_CHARS, a, b));
    EXPECT_STREQ(L"AN0001", serial);
    EXPECT_EQ(1, a);
    EXPECT_EQ(0, b);
    wchar_t four[4];
    // Four wide characters leave room for three plus the terminator, so "AN0001" comes back as
    // "AN0".
    EXPECT_EQ(I2C_OK, dev.CmdSendUnitID(four, 4, a, b));  // cut to the room given
    EXPECT_STREQ(L"AN0", four);
    EXPECT_EQ(I2C_OK, dev.CmdWriteReg(9, 0x5A, 0));
    unsigned char value = 0;
    EXPECT_EQ(I2C_OK, dev.CmdReadReg(9, value));
    EXPECT_EQ(0x5A, value);
    unsigned char stored = 0, error = 1;
    // The module number comes back in stored and the error byte is cleared from 1 to 0; the
    // simulator's own number shows the write took effect.
    EXPECT_EQ(I2C_OK, dev.CmdWriteModuleNo(5, stored, error));
    EXPECT_EQ(5, stored);
    EXPECT_EQ(0, error);
    EXPECT_EQ(5, mod->ModuleNumber());
    EXPECT_EQ(I2C_OK, dev.CmdClearStatus());
    EXPECT_EQ(1u, mod->Received(IO_OP_CLEARSTATUS));
    // CmdChangeDestinationAddr only changes what GetI2CAddr reports, while CmdChangeAddr moves the
    // module with serial AN0001 to 10. The CmdTest that follows proves the device now reaches it
    // there.
    EXPECT_EQ(I2C_OK, dev.CmdChangeDestinationAddr(2));
    EXPECT_EQ(2, dev.GetI2CAddr());
    EXPECT_EQ(I2C_OK, dev.CmdChangeAddr(L"AN0001", 10));
    EXPECT_EQ(10, dev.GetDeviceAddr());
    EXPECT_EQ(10, mod->Address());
    EXPECT_EQ(I2C_OK, dev.CmdTest(result));
    // After RESET the module announces again and is given the address the bus manager keeps
    // for its serial number.
    const unsigned announced = mod->Announcements();
    // The watcher listens on the new-device address before RESET, so the announcement cannot slip
    // past it.
    NewDevices watcher;
    i2cMgr.Listen(watcher, I2C_NEW_DEVICE_ADDRESS);
    EXPECT_EQ(I2C_OK, dev.CmdReset());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.event, 10000));
    i2cMgr.Unlisten(watcher, I2C_NEW_DEVICE_ADDRESS);
    EXPECT_EQ(announced + 1, mod->Announcements());
    // The module ends at 4, not 10: the address recorded for its serial is what it gets back.
    EXPECT_EQ(4, mod->Address());
}

TEST_F(IODeviceTest, ReadTypeSerialisesTheBusForVersion1Modules) {
    ReportLines lines;
    // Only the second module is given a V2.01 type. The first keeps the V1.05 type read back
    // below.
    ASSERT_TRUE(BoardConfig::Set(L"Analog 2", L"Type", L"ANALOG IO  5906 00V2.01"));
    ASSERT_TRUE(StartBus(2));
    IODevice v2(6, 2), v1(4, 2);
    wchar_t type[IO_TYPE_CHARS];
    EXPECT_EQ(I2C_OK, v2.CmdReadType(type, IO_TYPE_CHARS));
    EXPECT_STREQ(L"ANALOG IO  5906 00V2.01", type);
    // SerializeRequests returns the setting it replaces, so passing false both checks and keeps it
    // off.
    EXPECT_FALSE(i2cMgr.SerializeRequests(false));  // a version 2 module leaves it alone
    EXPECT_EQ(I2C_OK, v1.CmdReadType(type, IO_TYPE_CHARS));
    EXPECT_STREQ(L"ANALOG IO  5906 00V1.05", type);
    EXPECT_EQ(I2C_OK, v1.CmdReadType(type, IO_TYPE_CHARS));
    // Two V1 reads log the status line once, and the later call shows serialising is already on.
    EXPECT_EQ(1, lines.Count(REPORT_STATUS, L"V1.x I/O module detected. Serializing all access."));
    EXPECT_TRUE(i2cMgr.SerializeRequests(true));
    // Serialised requests still get their replies.
    unsigned char result = 9;
    EXPECT_EQ(I2C_OK, v1.CmdTest(result));
    // A first attempt that fails is tried again.
    i2csim::InjectFault(i2csim::Fault::Nak, 25, 4, IO_OP_READTYPE);
    EXPECT_EQ(I2C_OK, v1.CmdReadType(type, IO_TYPE_CHARS));
    EXPECT_EQ(3u, i2csim::FindModule(L"Analog", 1)->Received(IO_OP_READTYPE));
    // Fifty NAKs spoil two whole sends and the read returns I2C_NAK, so CmdReadType makes at most
    // two attempts.
    i2csim::InjectFault(i2csim::Fault::Nak, 50, 4, IO_OP_READTYPE);
    EXPECT_EQ(I2C_NAK, v1.CmdReadType(type, IO_TYPE_CHARS));
}

TEST_F(IODeviceTest, CountedRequests) {
    ASSERT_TRUE(StartBus(1));
    IODevice dev(4, 2);
    i2csim::Module* mod = i2csim::FindModule(L"Analog", 1);
    // Two starts send RUN twice; the first stop sends nothing, the second STOP.
    EXPECT_TRUE(dev.StartRequest());
    EXPECT_TRUE(dev.StartRequest());
    EXPECT_EQ(2u, mod->Received(IO_OP_RUN));
    EXPECT_TRUE(dev.IsRunning());
    EXPECT_TRUE(dev.StopRequest());
    EXPECT_EQ(0u, mod->Received(IO_OP_STOP));
    EXPECT_TRUE(mod->Running());
    EXPECT_TRUE(dev.StopRequest());
    EXPECT_EQ(1u, mod->Received(IO_OP_STOP));
    EXPECT_FALSE(dev.IsRunning());
    EXPECT_FALSE(mod->Running());

    // A failing RUN takes its count back.
    i2csim::InjectFault(i2csim::Fault::Nak, 25, 4, IO_OP_RUN);
    EXPECT_FALSE(dev.StartRequest());
    EXPECT_TRUE(dev.StartRequest());
    EXPECT_TRUE(dev.StopRequest());
    EXPECT_EQ(2u, mod->Received(IO_OP_STOP));

    // Keeping the output on: the count drops, the output stays, the next request switches again.
    EXPECT_TRUE(dev.AuxOnRequest());
    EXPECT_TRUE(dev.AuxOffRequest(true));
    EXPECT_TRUE(mod->AuxOn());
    EXPECT_EQ(0u, mod->Received(IO_OP_AUXOFF));
    EXPECT_TRUE(dev.AuxOnRequest());
    EXPECT_EQ(2u, mod->Received(IO_OP_AUXON));
    EXPECT_TRUE(dev.AuxOffRequest(false));
    EXPECT_FALSE(mod->AuxOn());
    EXPECT_FALSE(dev.IsAuxOn());
    // Two SW5 requests need two give-backs; the output goes off only at the second.
    EXPECT_TRUE(dev.SW5OnRequest());
    EXPECT_TRUE(dev.SW5OnRequest());
    EXPECT_TRUE(dev.SW5OffRequest(false));
    EXPECT_TRUE(mod->Sw5On());
    EXPECT_TRUE(dev.SW5OffRequest(false));
    EXPECT_FALSE(mod->Sw5On());

    // Basic holds at most one run request.
    const unsigned runs = mod->Received(IO_OP_RUN), stops = mod->Received(IO_OP_STOP);
    // The Basic pair keeps no count beyond one. The second start sends no RUN and the second stop
    // sends no STOP.
    EXPECT_TRUE(dev.StartRequestBasic());
    EXPECT_TRUE(dev.StartRequestBasic());
    EXPECT_EQ(runs + 1, mod->Received(IO_OP_RUN));
    EXPECT_TRUE(dev.StopRequestBasic());
    EXPECT_TRUE(dev.StopRequestBasic());
    EXPECT_EQ(stops + 1, mod->Received(IO_OP_STOP));
}

// A give-back with no request outstanding (a stop after a start that failed, Basic's Power 0
// with no Power 1 before it) still switches off, but leaves no debt: the next request
// switches on again and one give-back switches off.
TEST_F(IODeviceTest, AGiveBackWithoutARequestLeavesNoDebt) {
    // The table gives each output its request and give-back, its opcodes and the simulator getter
    // that reports its state. The give-back is wrapped in a lambda so StopRequest, which takes no
    // keep flag, fits the same shape.
    struct Case {
        const char* name;
        bool (IODevice::*on)();
        bool (*off)(IODevice&, bool keep);
        unsigned char onOp, offOp;
        bool (i2csim::Module::*isOn)() const;
    };
    const Case cases[] = {
        {"run", &IODevice::StartRequest, [](IODevice& d, bool) { return d.StopRequest(); }, IO_OP_RUN, IO_OP_STOP,
         &i2csim::Module::Running},
        {"aux", &IODevice::AuxOnRequest, [](IODevice& d, bool keep) { return d.AuxOffRequest(keep); }, IO_OP_AUXON,
         IO_OP_AUXOFF, &i2csim::Module::AuxOn},
        {"sw5", &IODevice::SW5OnRequest, [](IODevice& d, bool keep) { return d.SW5OffRequest(keep); }, IO_OP_SW5ON,
         IO_OP_SW5OFF, &i2csim::Module::Sw5On},
    };
    ASSERT_TRUE(StartBus(1));
    i2csim::Module* mod = i2csim::FindModule(L"Analog", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device starts each case with no requests, but the module's received counters
        // carry on from earlier cases, hence the baselines taken next.
        IODevice dev(4, 2);
        const unsigned ons = mod->Received(c.onOp), offs = mod->Received(c.offOp);
        EXPECT_TRUE(c.off(dev, false));
        EXPECT_TRUE(c.off(dev, false));
        // Both give-backs with nothing outstanding send the off opcode, and the count stays at
        // zero instead of going below it.
        EXPECT_EQ(offs + 2, mod->Received(c.offOp));  // an extra give-back still switches off
        EXPECT_TRUE((dev.*c.on)());
        EXPECT_EQ(ons + 1, mod->Received(c.onOp));
        EXPECT_TRUE((mod->*c.isOn)());
        EXPECT_TRUE(c.off(dev, false));
        EXPECT_EQ(offs + 3, mod->Received(c.offOp));
        EXPECT_FALSE((mod->*c.isOn)());
    }
    // Kept on twice after one request: the count stops at none, so the next request switches
    // on and its give-back switches off.
    IODevice dev(4, 2);
    EXPECT_TRUE(dev.AuxOnRequest());
    EXPECT_TRUE(dev.AuxOffRequest(true));
    EXPECT_TRUE(dev.AuxOffRequest(true));
    EXPECT_TRUE(mod->AuxOn());
    const unsigned ons = mod->Received(IO_OP_AUXON);
    EXPECT_TRUE(dev.AuxOnRequest());
    EXPECT_EQ(ons + 1, mod->Received(IO_OP_AUXON));
    EXPECT_TRUE(dev.AuxOffRequest(false));
    EXPECT_FALSE(mod->AuxOn());
}

// A switch-off that fails puts the request back: the output stays counted and on.
TEST_F(IODeviceTest, AFailedGiveBackKeepsTheRequest) {
    ASSERT_TRUE(StartBus(1));
    IODevice dev(4, 2);
    i2csim::Module* mod = i2csim::FindModule(L"Analog", 1);
    EXPECT_TRUE(dev.AuxOnRequest());
    // One failed AUXOFF send makes the give-back return false and restores the count to one. The
    // next give-back therefore still switches the output off.
    i2csim::InjectFault(i2csim::Fault::Nak, 25, 4, IO_OP_AUXOFF);
    EXPECT_FALSE(dev.AuxOffRequest(false));
    EXPECT_TRUE(mod->AuxOn());
    EXPECT_TRUE(dev.AuxOffRequest(false));
    EXPECT_FALSE(mod->AuxOn());
}

// The virtual clock is chosen before the bus starts, so the on-times follow RunFor exactly.
TEST_F(IODeviceTest, OnTimesCountFromTheFirstSwitchOn) {
    ASSERT_TRUE(VirtualClock::Select());
    ASSERT_TRUE(StartBus(1));
    IODevice dev(4, 2);
    EXPECT_EQ(0, dev.GetAuxOnTime());
    ASSERT_EQ(I2C_OK, dev.CmdAuxOn());
    ASSERT_TRUE(VirtualClock::RunFor(500));
    EXPECT_EQ(500, dev.GetAuxOnTime());
    // A second AuxOn while already on keeps the first start time: 500 + 250 = 750 ms. AuxOff then
    // resets the time to 0.
    ASSERT_EQ(I2C_OK, dev.CmdAuxOn());
    ASSERT_TRUE(VirtualClock::RunFor(250));
    EXPECT_EQ(750, dev.GetAuxOnTime());
    ASSERT_EQ(I2C_OK, dev.CmdAuxOff());
    EXPECT_EQ(0, dev.GetAuxOnTime());
    EXPECT_EQ(0, dev.GetSW5OnTime());
    ASSERT_EQ(I2C_OK, dev.CmdSW5On());
    ASSERT_TRUE(VirtualClock::RunFor(40));
    EXPECT_EQ(40, dev.GetSW5OnTime());
}

// The reset hook is replaced by a lambda that does nothing. The test reads a reboot from the named
// manual-reset event instead.
class HealthMonitor : public BusTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        boardtest::SetResetHook([](const std::wstring&) {});
        shutdown = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
        ASSERT_TRUE(StartBus(1));
    }
    void TearDown() override {
        // NotWhileDebugging sets DebugMode, so it is cleared here before the next test.
        Station.DebugMode = false;
        CloseHandle(shutdown);
        BusTest::TearDown();
    }
    // Twenty-five NAKs per failure match one send's attempts, so each CmdTest returns I2C_NAK
    // exactly once.
    void Fail(IODevice& dev, int times) {
        i2csim::InjectFault(i2csim::Fault::Nak, 25 * times, 4);
        unsigned char r;
        for (int i = 0; i < times; ++i) ASSERT_EQ(I2C_NAK, dev.CmdTest(r));
    }
    bool Rebooting() { return WaitForSingleObject(shutdown, 0) == WAIT_OBJECT_0; }
    HANDLE shutdown = nullptr;
};

// Timeline: success at 16 min; ten failures at 30 min, only 14 min after it; then at 31 min, 15
// min after the success, one more failure reboots.
TEST_F(HealthMonitor, TenErrorsAndFifteenMinutesSinceTheLastSuccessReboot) {
    ReportLines lines;
    IODevice dev(4, 2);
    unsigned char r;
    // Nine failures and then a success: never a reboot.
    ASSERT_TRUE(VirtualClock::RunFor(16 * 60000));
    Fail(dev, 9);
    ASSERT_EQ(I2C_OK, dev.CmdTest(r));
    EXPECT_FALSE(Rebooting());
    // Ten failures within 15 minutes of the last success: no reboot either.
    ASSERT_TRUE(VirtualClock::RunFor(14 * 60000));
    Fail(dev, 10);
    EXPECT_FALSE(Rebooting());
    // The first failure after both limits are passed reboots.
    ASSERT_TRUE(VirtualClock::RunFor(60000));
    Fail(dev, 1);
    EXPECT_TRUE(Rebooting());
    EXPECT_TRUE(lines.Has(REPORT_ERROR,
                          L"HealthMon: 10 or more I2C errors in the past 15 minutes to s/n: AN0001-1, addr 4. Rebooting."));
    bool armed = false;
    // The reboot must also have started the watchdog named "I2C".
    for (const auto& w : boardtest::Watchdogs()) armed |= w.name == L"I2C" && w.started;
    EXPECT_TRUE(armed);
}

TEST_F(HealthMonitor, NotWhileDebugging) {
    Station.DebugMode = true;
    IODevice dev(4, 2);
    ASSERT_TRUE(VirtualClock::RunFor(16 * 60000));
    // In debug mode twelve failures after 16 minutes do not reboot. With RebootOnExit set, two
    // more don't either, and once it is cleared a single further failure reboots.
    Fail(dev, 12);
    EXPECT_FALSE(Rebooting());
    Station.DebugMode = false;
    Station.RebootOnExit = true;  // a reboot already on its way
    Fail(dev, 2);
    EXPECT_FALSE(Rebooting());
    Station.RebootOnExit = false;
    Fail(dev, 1);
    EXPECT_TRUE(Rebooting());
}

// The base class names the display's clear command as well. Opcodes it has no name for, including
// 9, 144 and 0x61, read "Unknown".
TEST(IODeviceTexts, CommandNamesAndResultNames) {
    IODevice dev(4, 2);
    const std::pair<int, const wchar_t*> names[] = {
        {0, L"Test"},        {0x43, L"Read Type"},   {4, L"Change Address"}, {13, L"Change Destination Address"},
        {58, L"Clear display"}, {9, L"Unknown"},      {144, L"Unknown"},      {0x61, L"Unknown"},
    };
    for (const auto& [op, name] : names) EXPECT_STREQ(name, dev.GetCmdStr(static_cast<unsigned char>(op))) << op;
    wchar_t text[IO_CODE_CHARS];
    const std::pair<I2CCODE, const wchar_t*> codes[] = {
        {I2C_OK, L"I2C_OK"}, {I2C_LOSTARBITRATION, L"I2C_LOSTARBITRATION"}, {I2C_RESTART, L"I2C_RESTART"},
        {I2C_BADCHAN, L"UNKNOWN I2CCODE"}, {I2C_WAITFAILED, L"UNKNOWN I2CCODE"}, {static_cast<I2CCODE>(-1), L"UNKNOWN I2CCODE"},
    };
    for (const auto& [code, name] : codes) {
        IODevice::I2CCODEtoString(code, text, IO_CODE_CHARS);
        EXPECT_STREQ(name, text);
    }
    // A five-character buffer holds "I2C_" and the terminator, so the code name is cut to fit.
    IODevice::I2CCODEtoString(I2C_NAK, text, 5);
    EXPECT_STREQ(L"I2C_", text);

    const unsigned char data[2] = {0xAB, 0x01};
    I2CMSG msg(4, 2, 0x47, data, 2);
    wchar_t dump[200];
    // The verbose dump labels each header byte in hex: Retries 19 is 25 attempts, and the byte
    // count 02 00 is two data bytes, low byte first. The short form prints the same bytes bare.
    dev.I2CMSGtoString(msg, dump, 200, true);
    EXPECT_STREQ(L"Read Register\r\nTo 04 Retries 19 ByteCountLSB 02 ByteCountMSB 00 OpCode 47 \r\nData ab 01 \r\n", dump);
    I2CMSG bare(6, 2, 5, nullptr, 0);
    dev.I2CMSGtoString(bare, dump, 200, false);
    EXPECT_STREQ(L"Run\r\n06 19 00 00 05 \r\n", dump);
    // With room for four characters only the command name and its terminator fit.
    dev.I2CMSGtoString(bare, dump, 4, false);
    EXPECT_STREQ(L"Run", dump);
}

}  // namespace
