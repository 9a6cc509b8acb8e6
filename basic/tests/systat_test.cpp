// Basic's station status function: queries by number against the simulated board, the station,
// the users' logins, the simulated I/O modules and the fake remote communications program; the
// call form's I2C messages, front-panel operations and debugger output; a station command by
// text. On the virtual clock.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/services/boardapi.h"
#include "base/services/norvoapi.h"
#include "base/tests/fake_remote.h"
#include "base/users/users.h"
#include "basic/backend/errors.h"
#include "basic/host/basic.h"
#include "basic/tests/basicrunner.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "buses/i2c/tests/i2c_bus_helpers.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/files/debug.h"
#include "platform/files/volume.h"
#include "setup/station.h"
#include "testsupport/ports.h"
#include "testsupport/vclockrun.h"

namespace {

using basictest::BasicStation;
using basictest::Lines;

// What one Eval run yields: ERR as it stood after the body, and a copy of R. It starts at -1 until
// Eval fills it. Text reads R as bytes, and At reads R's i-th element.
struct Outcome {
    int error = -1;  // ERR after the body
    TBasicValue value;
    std::string Text() const { return basictest::BytesOf(value); }
    const TBasicValue& At(int i) const { return value.ElementRef(i); }
};

// Each test runs on the virtual clock. Every Eval builds its own station and keeps it in stations
// until TearDown, so values taken from earlier runs outlive those runs.
class BasicStatus : public testing::Test {
protected:
    // Selecting the virtual clock must succeed. Otherwise the Advance and RunFor calls in the
    // tests would have nothing to drive.
    void SetUp() override { ASSERT_TRUE(VirtualClock::Select()); }
    // Stations are destroyed newest first, and all of them before time is kept moving for the
    // exit.
    void TearDown() override {
        while (!stations.empty()) stations.pop_back();
        testsupport::KeepTimeMovingAtExit();
    }

    // Runs the body as Test (errors resumed): the value of R and ERR after it.
    Outcome Eval(const std::string& body) {
        // The station is owned by the vector rather than by this call, so it stays alive after
        // Eval returns.
        stations.push_back(std::make_unique<BasicStation>());
        BasicStation& s = *stations.back();
        // The body runs under ON ERROR RESUME NEXT, so a failing statement only sets ERR and goes
        // on. The function then returns the array X with ERR in slot 0 and R in slot 1. For
        // example, "R = SYSTAT(3)" returns (0, 1).
        EXPECT_TRUE(s.Load({{"TEST.BAS", Lines("PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|" + body +
                                               "|DIM X|X(0) = ERR|X(1) = R|Test = X|END FUNCTION")}}))
            << s.CompileResult();
        s.Run();
        // The call runs through OnThread. ERR is read as an integer, and R is assigned out of the
        // local array before that array goes away.
        return testsupport::OnThread([&] {
            TBasicValue v;
            s.Call(L"Test", {}, &v);
            Outcome o;
            o.error = v.ElementRef(0).ArgInteger();
            o.value.Assign(v.ElementRef(1));
            return o;
        });
    }

    std::vector<std::unique_ptr<BasicStation>> stations;
};

// ---- queries by number ----

TEST_F(BasicStatus, FixedAnswersAndNumbersThatAreNone) {
    // Query 3 answers the integer 1, and query 31 answers -1.
    Outcome o = Eval("R = SYSTAT(3)");
    EXPECT_EQ(o.error, 0);
    EXPECT_TRUE(o.value.IsInteger());
    EXPECT_EQ(o.value.GetInteger(), 1);
    o = Eval("R = SYSTAT(31)");
    EXPECT_EQ(o.value.GetInteger(), -1);
    // "10.5 + 100" evaluates to 110.5. Each of these numbers is rejected as unsupported and leaves
    // R the integer 0. 110 fails even though 112 and 113 are accepted in the remote tests below.
    for (const char* n : {"34", "-1", "10.5 + 100", "120", "110"}) {
        o = Eval(std::string("R = SYSTAT(") + n + ")");
        EXPECT_EQ(o.error, BASIC_ERR_UNSUPPORTED_OPERATION) << n;
        EXPECT_TRUE(o.value.IsInteger() && o.value.GetInteger() == 0) << n;
    }
}

// The station name set here is what query 0 must echo.
TEST_F(BasicStatus, StationBoardAndVersions) {
    ASSERT_TRUE(Station.SetStationName(L"RIVER1"));
    struct Case {
        int n;
        std::string text;
    } cases[] = {
        {0, "RIVER1"},
        {1, "0"},  // not recording
        {2, CString(GetBasicVersion()).ToAnsi()},
        {7, std::to_string(API_ReadResetCount())},
        {8, "ZS000001"},
        {27, "100"},
        {28, "6.31.3"},
        {32, "Zavo, ver C"},
    };
    // Every case must leave ERR at 0 and R's bytes equal to the expected text.
    for (const Case& c : cases) {
        const Outcome o = Eval("R = SYSTAT(" + std::to_string(c.n) + ")");
        EXPECT_EQ(o.error, 0) << c.n;
        EXPECT_EQ(o.Text(), c.text) << c.n;
    }
    // The loader version is required to be non-empty, so the comparison for query 29 cannot pass
    // on two empty texts.
    CString loader, monitor;
    ASSERT_TRUE(API_GetLoaderAndMonitorVersion(loader, monitor));
    EXPECT_FALSE(loader.IsEmpty());
    EXPECT_EQ(Eval("R = SYSTAT(29)").Text(), loader.ToAnsi());
    EXPECT_EQ(Eval("R = SYSTAT(30)").Text(), monitor.ToAnsi());
}

// Query 20 answers five elements (UBound 4). Element 1 is the board's memory, and element 2 may
// not exceed it.
TEST_F(BasicStatus, MemoryAndFreeSpaceClampedToThirtyOneBits) {
    const Outcome memory = Eval("R = SYSTAT(20)");
    ASSERT_EQ(memory.value.UBound(), 4);
    EXPECT_EQ(memory.At(1).GetInteger(), 64 * 1024 * 1024);  // the simulated board's memory
    EXPECT_LE(memory.At(2).GetInteger(), memory.At(1).GetInteger());

    // 4<<30 is 4294967296 and 3<<30 is 3221225472, both above 2147483647, so both flash elements
    // must clamp to 2147483647. The card's limits are small enough to come through unchanged: its
    // second argument shows as element 1 and its third as element 0.
    TestSetVolumeLimits(L"Flash Disk", 4LL << 30, 3LL << 30, -1);
    CreateDirectory(L"\\SD Card", nullptr);  // the card is in
    TestSetVolumeLimits(L"SD Card", 1 << 20, 1000, -1);
    const Outcome flash = Eval("R = SYSTAT(21)");
    const Outcome card = Eval("R = SYSTAT(24)");
    // The limits are reset before any ASSERT can return early, so a failure does not leave altered
    // volumes behind.
    TestSetVolumeLimits(L"Flash Disk", -1, -1, -1);
    TestSetVolumeLimits(L"SD Card", -1, -1, -1);
    EXPECT_EQ(flash.error, 0);
    ASSERT_EQ(flash.value.UBound(), 1);
    EXPECT_EQ(flash.At(0).GetInteger(), 2147483647);
    EXPECT_EQ(flash.At(1).GetInteger(), 2147483647);
    ASSERT_EQ(card.value.UBound(), 1);
    EXPECT_EQ(card.At(0).GetInteger(), 1000);
    EXPECT_EQ(card.At(1).GetInteger(), 1 << 20);
}

// anna logs in on port UI, and 5000 virtual ticks pass before query 33.
TEST_F(BasicStatus, LoginsWithTheirPortsAndTimeSinceTheLogin) {
    Users.LoginPort(L"anna", L"UI");
    VirtualClock::Advance(5000);
    const Outcome o = Eval("R = SYSTAT(33)");
    // Logging out before the checks makes the last query see no logins: an empty array, UBound -1.
    Users.LogoutPort(L"anna", L"UI");
    EXPECT_EQ(o.error, 0);
    // One login gives one entry (UBound 0), holding the name, the port, and a time span of at
    // least the 5000 ticks advanced.
    ASSERT_EQ(o.value.UBound(), 0);
    const TBasicValue& login = o.At(0);
    EXPECT_EQ(basictest::BytesOf(login.ElementRef(0)), "anna");
    EXPECT_EQ(basictest::BytesOf(login.ElementRef(1)), "UI");
    ASSERT_TRUE(login.ElementRef(2).IsTimeSpan());
    EXPECT_GE(login.ElementRef(2).GetTicks(), 5000);
    EXPECT_EQ(Eval("R = SYSTAT(33)").value.UBound(), -1);
}

// Without an analog module, queries 5 and 6 raise the invalid I/O handle error and leave R the
// double 0.0.
TEST_F(BasicStatus, BatteryAndTemperatureWithoutAnAnalogModule) {
    for (const char* n : {"5", "6"}) {
        const Outcome o = Eval(std::string("R = SYSTAT(") + n + ")");
        EXPECT_EQ(o.error, BASIC_ERR_INVALID_I_O_HANDLE) << n;
        EXPECT_TRUE(o.value.IsDouble() && o.value.GetDouble() == 0.0) << n;
    }
}

// ---- the remote program's BXP statistics and mailbox ----

class BasicStatusRemote : public BasicStatus {
protected:
    // The fake remote service starts after the clock is selected. A failed start ends the test in
    // SetUp.
    void SetUp() override {
        BasicStatus::SetUp();
        ASSERT_TRUE(fake.Start());
    }
    FakeRemoteService fake;
};

// Stats for port 2 and a two-message mailbox are set on the fake. Query 12 answers six numbers
// followed by the mailbox as an array.
TEST_F(BasicStatusRemote, StatisticsAndMailboxOfAPortClearedOnlyAbove100) {
    fake.SetBXPStats(2, {10, 20, 30, 40, 5, 60});
    fake.SetMailBox({"first", "second"});
    const Outcome read = Eval("R = SYSTAT(12)");
    EXPECT_EQ(read.error, 0);
    ASSERT_EQ(read.value.UBound(), 6);
    // These match the values set, except at index 4, where 5 was set and 45 is read.
    const int expected[6] = {10, 20, 30, 40, 45, 60};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(read.At(i).GetInteger(), expected[i]) << i;
    ASSERT_EQ(read.At(6).UBound(), 1);
    EXPECT_EQ(basictest::BytesOf(read.At(6).ElementRef(0)), "first");
    EXPECT_EQ(basictest::BytesOf(read.At(6).ElementRef(1)), "second");

    // Query 112 reads the same way as 12 (element 4 is still 45) and additionally sends one clear,
    // opcode 107.
    const Outcome cleared = Eval("R = SYSTAT(112)");
    EXPECT_EQ(cleared.error, 0);
    EXPECT_EQ(cleared.At(4).GetInteger(), 45);
    // The test waits until the fake has seen the clear before counting fields.
    ASSERT_TRUE(fake.WaitForOpcode(107, 1));
    const auto clears = fake.Fields(107);
    // Only one clear exists, so the plain query 12 cleared nothing. That clear went over the same
    // connection as the second stats request (opcode 105), and both requests carried the byte 2.
    ASSERT_EQ(clears.size(), 1u);  // only the second query cleared
    EXPECT_EQ(clears[0].data, std::vector<uint8_t>{2});
    const auto stats = fake.Fields(105);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(clears[0].connection, stats[1].connection);
    EXPECT_EQ(stats[0].data, std::vector<uint8_t>{2});
    // After the clear, the fake answers 0 for the first statistic.
    EXPECT_EQ(Eval("R = SYSTAT(12)").At(0).GetInteger(), 0);
}

// Each case makes one opcode return a malformed reply: a stats reply too short, a mailbox reply
// under another opcode, or mail text without its terminating zero. Query 113 must then fail with
// the remote communication error.
TEST_F(BasicStatusRemote, ShortOrMissingRepliesGive30) {
    using F = FakeRemoteService;
    struct Case {
        const char* what;
        uint8_t opcode;
        std::vector<uint8_t> answer;
    } cases[] = {
        {"BXPStat of 23 bytes", 105, F::MakeField(106, std::vector<uint8_t>(23, 1))},
        {"MailBox of another opcode", 111, F::MakeField(1, {111})},
        {"mail text without its zero", 111, F::MakeField(112, {'a', 0, 'b', 'c'})},
    };
    for (const Case& c : cases) {
        fake.SetHandler(c.opcode, [answer = c.answer](const F::Field&) { return answer; });
        const Outcome o = Eval("R = SYSTAT(113)");
        EXPECT_EQ(o.error, BASIC_ERR_REMOTE_COMM_ERROR) << c.what;
        // The handler is removed after each case, so the next case gets the fake's normal answer
        // for that opcode.
        fake.SetHandler(c.opcode, nullptr);
    }
    // Nothing was cleared after a failed read.
    EXPECT_TRUE(fake.Fields(107).empty());
    // With the fake stopped, a query to the remote program fails with the same communication
    // error.
    fake.Stop();
    EXPECT_EQ(Eval("R = SYSTAT(13)").error, BASIC_ERR_REMOTE_COMM_ERROR);
}

// ---- the call form and the text form ----

TEST_F(BasicStatus, CallFormNamesWithRegardToCase) {
    // In this fixture, without a front panel, each name is rejected as unsupported and R stays the
    // integer 0. "I2CTx " differs from I2CTX by case and a trailing space. The upper-case FPI
    // names succeed in BasicStatusPanel.
    for (const char* name : {"fpion", "FpiOff", "I2CTx ", "", "DIR"}) {
        const Outcome o = Eval(std::string("R = SYSTAT(ARRAY(\"") + name + "\"))");
        EXPECT_EQ(o.error, BASIC_ERR_UNSUPPORTED_OPERATION) << name;
        EXPECT_TRUE(o.value.IsInteger() && o.value.GetInteger() == 0) << name;
    }
    // OUTPUTDEBUG writes its text to the debug log, which the test then searches for the line.
    const Outcome debug = Eval("R = SYSTAT(ARRAY(\"OUTPUTDEBUG\", \"probe line\"))");
    EXPECT_EQ(debug.error, 0);
    EXPECT_NE(basictest::ReadFile(DebugLogPath()).find("probe line"), std::string::npos);
}

TEST_F(BasicStatus, TextFormRunsOnlyStationCommands) {
    // The BXP port offset must be positive before the text form is tried.
    ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
    // In Basic this reads SYSTAT("dir \"). That is not a station command, so it is unsupported and
    // R stays an integer. "info" is a station command, so it reaches the communication stage and
    // fails there, leaving R a String.
    Outcome o = Eval("R = SYSTAT(\"dir \\\")");
    EXPECT_EQ(o.error, BASIC_ERR_UNSUPPORTED_OPERATION);
    EXPECT_TRUE(o.value.IsInteger());
    o = Eval("R = SYSTAT(\"info\")");  // no local BXP server here
    EXPECT_EQ(o.error, BASIC_ERR_REMOTE_COMM_ERROR);
    EXPECT_TRUE(o.value.IsString());
}

// The front panel as the main program runs it, without its menus.
class BasicStatusPanel : public BasicStatus {
protected:
    // The panel is created before the base SetUp and destroyed after the base TearDown, so it
    // outlives every station.
    void SetUp() override {
        panel = std::make_unique<TFrontPanelHarness>();
        BasicStatus::SetUp();
    }
    void TearDown() override {
        BasicStatus::TearDown();
        panel.reset();
    }
    std::unique_ptr<TFrontPanelHarness> panel;
};

TEST_F(BasicStatusPanel, FrontPanelWritesHintsAndEvents) {
    const Outcome o = Eval("R = SYSTAT(ARRAY(\"FPIWRITE\", \"Line one\", \"Line two\"))");
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(panel->Line(0).ToAnsi().substr(0, 8), "Line one");
    EXPECT_EQ(panel->Line(1).ToAnsi().substr(0, 8), "Line two");

    // The event queue is flushed first, so the only key read back is the 16 that FPIEVENT posts.
    dorsel.Flush();
    EXPECT_EQ(Eval("R = SYSTAT(ARRAY(\"FPIEVENT\", 16))").error, 0);
    unsigned short queued = 0;
    EXPECT_TRUE(dorsel.KeyPressed());
    queued = static_cast<unsigned short>(dorsel.Read(0));
    EXPECT_EQ(queued, 16);
    // Each of these panel calls must leave ERR at 0.
    for (const char* call : {"ARRAY(\"FPIWRITEHINT\", \"hint\", 1)", "ARRAY(\"FPICLEARHINT\")", "ARRAY(\"FPION\")",
                             "ARRAY(\"FPIOFF\")"})
        EXPECT_EQ(Eval(std::string("R = SYSTAT(") + call + ")").error, 0) << call;
}

TEST_F(BasicStatusPanel, FpiReadTakesKeysOnlyWhileNoMenuHoldsTheDisplay) {
    // The flush and logout leave the queue empty and no menu holding the display.
    dorsel.Flush();
    dorsel.Logout();
    // The program waits in FPIREAD; a key pressed meanwhile reaches it.
    stations.push_back(std::make_unique<BasicStation>());
    BasicStation& s = *stations.back();
    ASSERT_TRUE(s.Load({{"TEST.BAS", Lines("PUBLIC FUNCTION Test|Test = SYSTAT(ARRAY(\"FPIREAD\", 60000))|END FUNCTION")}}));
    s.Run();
    TBasicValue v;
    // FPIREAD blocks, so the call runs on its own thread. RunUntil waits until the runtime reports
    // it active before time moves on.
    HANDLE call = testsupport::Spawn([&] { s.Call(L"Test", {}, &v); });
    testsupport::RunUntil([&] { return s.Runtime().GetActiveCalls() > 0; });
    // After 1000 virtual ticks the call must still be waiting. It returns only when the key
    // arrives.
    VirtualClock::RunFor(1000);
    EXPECT_FALSE(testsupport::Ended(call));
    dorsel.Write(EDisplayEvents(UP));
    testsupport::RunUntil([&] { return testsupport::Ended(call); });
    CloseHandle(call);
    EXPECT_EQ(v.ArgInteger(), UP);

    // A menu holds the display: 256 at once, and the key stays for the menu.
    dorsel.Write(EDisplayEvents(SET));
    dorsel.Login();
    const Outcome held = Eval("R = SYSTAT(ARRAY(\"FPIREAD\", 60000))");
    dorsel.Logout();
    EXPECT_EQ(held.value.GetInteger(), 256);
    EXPECT_EQ(static_cast<int>(dorsel.Read(0)), SET);
}

// ---- with the simulated I/O modules ----

class BasicStatusBus : public BasicStatus {
protected:
    // One simulated bus is started and the module list is initialised on a worker. Both the
    // simulator and the module list must then know analog module 1.
    void SetUp() override {
        BasicStatus::SetUp();
        ASSERT_TRUE(StartBus(1, 0, 0));
        ASSERT_TRUE(OnWorker([] { IOModList.OnAppInit(); }));
        analog = i2csim::FindAnalog(1);
        ASSERT_NE(analog, nullptr);
        ASSERT_NE(IOModList.GetAnalogIO(1), nullptr);
    }
    // Stations go first, then the module list exits on a worker and the bus stops, all before the
    // base TearDown, which then finds no stations left.
    void TearDown() override {
        while (!stations.empty()) stations.pop_back();
        OnWorker([] { IOModList.OnAppExit(); });
        StopBus();
        BasicStatus::TearDown();
    }
    // Runs f on a Worker and drives the loop until it is done. It reports whether that happened.
    template <class F>
    static bool OnWorker(F f) {
        Worker w(f);
        return RunUntil([&] { return w.Done(); });
    }
    i2csim::AnalogModule* analog = nullptr;
};

TEST_F(BasicStatusBus, BatteryAndBoardTemperature) {
    // Channel 9 at 1.0 and channel 12 at 2.0 must read as a temperature of 8.04 and a battery of
    // 11.98.
    analog->SetChannel(9, 1.0);
    analog->SetChannel(12, 2.0);
    const Outcome temperature = Eval("R = SYSTAT(6)");
    EXPECT_EQ(temperature.error, 0);
    ASSERT_TRUE(temperature.value.IsDouble());
    EXPECT_NEAR(temperature.value.GetDouble(), 8.04, 0.005);
    const Outcome battery = Eval("R = SYSTAT(5)");
    EXPECT_EQ(battery.error, 0);
    EXPECT_NEAR(battery.value.GetDouble(), 11.98, 0.001);
    // Channel 9 at 0.0 makes the temperature exactly 0.0. Channel 12 at -2.0 leaves the battery at
    // 11.98.
    analog->SetChannel(9, 0.0);
    EXPECT_EQ(Eval("R = SYSTAT(6)").value.GetDouble(), 0.0);
    analog->SetChannel(12, -2.0);
    EXPECT_NEAR(Eval("R = SYSTAT(5)").value.GetDouble(), 11.98, 0.001);
}

TEST_F(BasicStatusBus, RawI2CMessagesAndTheBusStatistics) {
    unsigned char list[I2CMGR::SLOTS] = {};
    // Exactly one device is on the bus. Its address, as decimal text, is passed to the I2C calls.
    ASSERT_EQ(i2cMgr.GetDeviceList(list), 1);
    const std::string address = std::to_string(list[0]);

    // READTYPE (3) is answered with the module's type text in 30 bytes.
    Outcome o = Eval("R = SYSTAT(ARRAY(\"I2CTXRX\", " + address + ", 3, \"\", 2000))");
    EXPECT_EQ(o.error, 0);
    ASSERT_EQ(o.value.UBound(), 1);
    EXPECT_EQ(o.At(0).GetInteger(), I2C_OK);
    const std::string type = basictest::BytesOf(o.At(1));
    EXPECT_EQ(type.size(), 30u);
    // The type text ends at its first zero byte and must equal the simulated analog module's own
    // text.
    EXPECT_EQ(type.substr(0, type.find('\0')), i2csim::FindModule(L"Analog", 1)->TypeText());

    // An opcode the module does not answer: the time-out code and no data.
    o = Eval("R = SYSTAT(ARRAY(\"I2CTXRX\", " + address + ", 60, \"ab\", 500))");
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.At(0).GetInteger(), I2C_TIMEOUT);
    EXPECT_TRUE(o.At(1).IsString());
    EXPECT_EQ(basictest::BytesOf(o.At(1)), "");
    // The data "ab" was sent even though no answer came back.
    const auto sent = LastDataTo(list[0], 60);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "ab");

    // I2CTX sends AUXON (16) and answers the bus result.
    o = Eval("R = SYSTAT(ARRAY(\"I2CTX\", " + address + ", 16 + 256, 7, 1000))");
    EXPECT_EQ(o.value.GetInteger(), I2C_OK);
    EXPECT_EQ(FramesTo(list[0], 16).size(), 1u);
    EXPECT_TRUE(LastDataTo(list[0], 16).empty());  // not a String: no data

    // The bus counters are read before query 26, which is why element 3 is compared with GE. The
    // earlier messages ensure it is above 0.
    const I2CSTATS stats = i2cMgr.GetStats();
    o = Eval("R = SYSTAT(26)");
    ASSERT_EQ(o.value.UBound(), 6);
    EXPECT_GE(o.At(3).GetInteger(), stats.Tx);
    EXPECT_GT(o.At(3).GetInteger(), 0);
    // Element 6 holds one entry per I2C code string.
    EXPECT_EQ(o.At(6).UBound(), I2C_CODE_STRINGS - 1);
}

}  // namespace
