// Basic programs that measure and switch beside the engine, run against the simulated board,
// its simulated I/O modules (one analog, one digital) and a simulated SDI-12 sensor on COM5:,
// on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net/lanmgr.h"
#include "basic/backend/errors.h"
#include "basic/backend/runtime.h"
#include "basic/tests/basicrunner.h"
#include "buses/i2c/iomodlist.h"
#include "buses/i2c/tests/i2c_bus_helpers.h"
#include "buses/sdi/sdi.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/board/i2c/i2cdigital.h"
#include "platform/serial/serial.h"
#include "platform/sim/sdisensor.h"

namespace {

using basictest::BasicStation;

// 8388608 is 2^23, so one count is about 5.96e-7 V; the ADGAIN case divides it by 16 because a
// reading at gain 16 resolves sixteen times finer.
constexpr double kLsb = 5.0 / 8388608.0;  // one converter count at gain 1

// Basic source from lines separated by '|'.
std::string Lines(const std::string& body) {
    // Each '|' becomes CR LF and one CR LF closes the text, so "A|B" becomes "A\r\nB\r\n".
    std::string text;
    for (char c : body) text += c == '|' ? std::string("\r\n") : std::string(1, c);
    return text + "\r\n";
}

// Tests mostly check text, because the Basic function folds ERR and the value into one string.
struct Outcome {
    // Stays -1 until Call fills it.
    int error = -1;         // of the call
    std::string text;       // the result's bytes
    TBasicValue value;
};

// GetDevicePower's result is not checked, so 99 comes back if it leaves state untouched.
DWORD DevicePower(DWORD device) {
    DWORD state = 99;
    board::GetDevicePower(device, state);
    return state;
}

class BasicIO : public testing::Test {
protected:
    // The virtual clock is selected before the bus starts. OnAppInit runs on a worker and must
    // finish before module 1 is looked up both in the simulator and in IOModList.
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(StartBus(1, 1, 0));
        ASSERT_TRUE(OnWorker([] { IOModList.OnAppInit(); }));
        analog = i2csim::FindAnalog(1);
        digital = i2csim::FindDigital(1);
        ASSERT_NE(analog, nullptr);
        ASSERT_NE(digital, nullptr);
        ASSERT_NE(IOModList.GetAnalogIO(1), nullptr);
        ASSERT_NE(IOModList.GetDigitalIO(1), nullptr);
    }
    // Stations must be gone before OnAppExit and StopBus tear down the modules they use.
    void TearDown() override {
        // Last made, first gone: each station's report capture stands on the one before.
        while (!stations.empty()) stations.pop_back();
        OnWorker([] { IOModList.OnAppExit(); });
        StopBus();
        testsupport::KeepTimeMovingAtExit();
    }

    template <class F>
    static bool OnWorker(F f) {
        // Returns RunUntil's result, so a worker that never finishes fails SetUp or the test.
        Worker w(f);
        return RunUntil([&] { return w.Done(); });
    }

    // A station with the module loaded and run; it lives to the end of the test.
    BasicStation& Load(const std::string& source) {
        // Each station is held by unique_ptr, so the reference returned below stays valid as the
        // vector grows.
        stations.push_back(std::make_unique<BasicStation>());
        BasicStation& s = *stations.back();
        // EXPECT rather than ASSERT, so a compile failure prints CompileResult and the test still
        // goes on to Run.
        EXPECT_TRUE(s.Load({{"TEST.BAS", Lines(source)}})) << s.CompileResult();
        s.Run();
        return s;
    }

    // Calls a public function of the station while virtual time runs.
    static Outcome Call(BasicStation& s, const wchar_t* name, std::vector<TBasicValue> args = {}) {
        // The call runs on its own thread while virtual time runs, so builtins that wait on the
        // clock can finish.
        return testsupport::OnThread([&] {
            Outcome o;
            o.error = s.Call(name, args, &o.value);
            o.text = basictest::BytesOf(o.value);
            return o;
        });
    }

    // Runs the body as the function Test (errors resumed) and gives its result.
    Outcome Eval(const std::string& body) {
        // ON ERROR RESUME NEXT lets a failing builtin return, so the body can still put ERR into
        // the result. Each Eval loads a fresh station.
        BasicStation& s = Load("PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|" + body + "|END FUNCTION");
        return Call(s, L"Test");
    }

    CONFIG_BY_CHANNEL_STRUCT DriverConfig(int channel) {
        // Reads the driver's stored configuration for a channel of module 1, so tests can check
        // what a Basic call left behind.
        return IOModList.GetAnalogIO(1)->GetConfiguration(CAnalogChannel(channel));
    }

    i2csim::AnalogModule* analog = nullptr;
    i2csim::DigitalModule* digital = nullptr;
    std::vector<std::unique_ptr<BasicStation>> stations;
};

// ---- analog ----

TEST_F(BasicIO, AnalogReadingsAndTheirErrors) {
    // Channel values are chosen so each case has a known result. AD420 on 0.012 A reads 12.0, and
    // ADRATIO reads channel 3 over channel 2, giving 1.0 / 0.5 = 2.0.
    analog->SetChannel(5, 1.25);
    analog->SetChannel(6, 0.012);  // amperes, for the 4-20 mA reading
    analog->SetChannel(7, 1000.0);
    analog->SetChannel(8, 50.0);
    analog->SetChannel(10, 10000.0);
    analog->SetChannel(3, 1.0);
    analog->SetChannel(2, 0.5);
    analog->SetChannel(11, 0.2);
    struct Case {
        const char* call;
        int error;
        double value;
        double within;
    } cases[] = {
        {"AD(9, 1)", BASIC_ERR_INVALID_I_O_HANDLE, 0.0, 0.0},
        {"ADRATIO(9, 3, 2, 1)", BASIC_ERR_INVALID_I_O_HANDLE, 0.0, 0.0},
        {"AD(1, 5)", 0, 1.25, kLsb},
        {"AD(1, 5, 4, 2)", 0, 1.25, kLsb},
        {"ADGAIN(1, 11)", 0, 0.2, kLsb / 16},
        {"AD420(1, 6)", 0, 12.0, 1e-3},
        {"ADDC(1, 7, 7, 2)", 0, 1000.0, 1e-2},
        {"ADAC(1, 8, 8, 2)", 0, 50.0, 1e-4},
        {"ADTHERM(1, 10, 10, 2)", 0, 10000.0, 1e-2},
        {"ADRATIO(1, 3, 2, 1)", 0, 2.0, 1e-5},
        {"AD(1, 17)", BASIC_ERR_I_O_FAILED, 0.0, 0.0},  // no such channel: the driver refuses it
    };
    for (const Case& c : cases) {
        // Builds "V = <call>|Test = ERR & \" \" & V", so the text is "<error> <value>" and is
        // split at the first space.
        const Outcome o = Eval(std::string("V = ") + c.call + "|Test = ERR & \" \" & V");
        const size_t space = o.text.find(' ');
        ASSERT_NE(space, std::string::npos) << c.call << ": " << o.text;
        EXPECT_EQ(std::stoi(o.text.substr(0, space)), c.error) << c.call;
        EXPECT_NEAR(std::stod(o.text.substr(space + 1)), c.value, c.within) << c.call;
    }
    // A second voltage of exactly 0.0: 28 and 0.0.
    analog->SetChannel(2, 0.0);
    // The ratio's divisor is now 0.0, so ERR is 28 and V keeps its initial 0, which prints as
    // "0.".
    EXPECT_EQ(Eval("V = ADRATIO(1, 3, 2, 1)|Test = ERR & \" \" & V").text, "28 0.");
}

TEST_F(BasicIO, TheExcitationAChannelIsReadWith) {
    // The excitation byte is byte 1 of the last block the module received for 10. Bit 7 is on/off,
    // bits 4-6 hold the channel index, and the low bits hold the volts plus 5.
    const auto excitation = [&] { return analog->LastBlock(10).at(1); };
    // With an excitation channel: channel 4 (index 3) at 2 V, on.
    ASSERT_EQ(Eval("V = AD(1, 3, 4, 2)|Test = ERR").text, "0");
    // 0x80 | 0x30 | 0x07 = 0xB7.
    EXPECT_EQ(excitation(), 0x80 | (3 << 4) | (2 + 5));
    // Without: off, the channel and volts left as they were.
    ASSERT_EQ(Eval("V = AD(1, 3)|Test = ERR").text, "0");
    // 0x37: only bit 7 is cleared from the previous 0xB7.
    EXPECT_EQ(excitation(), (3 << 4) | (2 + 5));
    EXPECT_EQ(DriverConfig(3).mode & 0x08, 0) << "excitation hold off";
    // 4-20 mA: the channel excites itself, volts and on/off unchanged.
    ASSERT_EQ(Eval("V = AD420(1, 3)|Test = ERR").text, "0");
    // Channel 3 is index 2, so the channel field now names the read channel itself: 0x27.
    EXPECT_EQ(analog->LastBlock(12).at(1), (2 << 4) | (2 + 5));
}

TEST_F(BasicIO, GainSixteenGoesBackToOneAlsoWhenTheReadingFails) {
    analog->SetChannel(4, 0.1);
    ASSERT_EQ(Eval("V = ADGAIN(1, 4)|Test = ERR").text, "0");
    // The low three bits of byte 0 hold the gain code: 4 here for gain 16, and 0 for gain 1.
    EXPECT_EQ(analog->LastBlock(10).at(0) & 7, 4) << "read at gain 16";
    EXPECT_EQ(DriverConfig(4).mode & 7, 0);

    // NAK faults make the read fail. The check below shows the stored gain is back at code 0 even
    // so.
    i2csim::InjectFault(i2csim::Fault::Nak, 50, -1, 10);
    EXPECT_EQ(Eval("V = ADGAIN(1, 4, 2, 1)|Test = ERR & \" \" & V").text, "28 0.");
    i2csim::ClearFaults();
    EXPECT_EQ(DriverConfig(4).mode & 7, 0);
    // The next plain reading goes at gain 1.
    ASSERT_EQ(Eval("V = AD(1, 4)|Test = ERR").text, "0");
    EXPECT_EQ(analog->LastBlock(10).at(0) & 7, 0);
}

TEST_F(BasicIO, ConfigAdDefaultsAndItsArguments) {
    // With all arguments given, notch and warm-up are stored as given and mode bit 0x80 stays
    // clear.
    ASSERT_EQ(Eval("CONFIGAD 1, 2, 50, 300, 1|Test = ERR").text, "0");
    CONFIG_BY_CHANNEL_STRUCT c = DriverConfig(2);
    EXPECT_EQ(c.notch, 50);
    EXPECT_EQ(c.warmUp, 300);
    EXPECT_EQ(c.mode & 0x80, 0) << "differential";

    // With the arguments left out, the defaults are notch 60, warm-up 50 and bit 0x80 set.
    ASSERT_EQ(Eval("CONFIGAD 1, 2|Test = ERR").text, "0");
    c = DriverConfig(2);
    EXPECT_EQ(c.notch, 60);
    EXPECT_EQ(c.warmUp, 50);
    EXPECT_EQ(c.mode & 0x80, 0x80) << "single-ended";

    // There is no module 4, so the call gives 27.
    EXPECT_EQ(Eval("CONFIGAD 4, 2|Test = ERR").text, "27");
}

// ---- digital ----

TEST_F(BasicIO, DigitalLinesOutAndIn) {
    const auto bit = [&](BYTE mask, int line) { return (mask >> (line - 1)) & 1; };
    ASSERT_EQ(Eval("DIGITAL 1, 3, 1|Test = ERR").text, "0");
    EXPECT_EQ(bit(digital->Config().inputs, 3), 0);
    EXPECT_EQ(bit(digital->Config().outputData, 3), 0);
    EXPECT_TRUE(digital->OutputOn(3));
    ASSERT_EQ(Eval("DIGITAL 1, 3, 0|Test = ERR").text, "0");
    EXPECT_EQ(bit(digital->Config().outputData, 3), 1);
    EXPECT_FALSE(digital->OutputOn(3));
    ASSERT_EQ(Eval("DIGITAL 1, 3|Test = ERR").text, "0");
    EXPECT_EQ(bit(digital->Config().inputs, 3), 1);
    EXPECT_EQ(Eval("DIGITAL 2, 3, 1|Test = ERR").text, "27");

    // A filtered bit of 0 reads true.
    digital->SetLine(4, false);
    EXPECT_EQ(Eval("Test = DIGITAL(1, 4) & \" \" & ERR").text, "-1 0");
    digital->SetLine(4, true);
    EXPECT_EQ(Eval("Test = DIGITAL(1, 4) & \" \" & ERR").text, "0 0");
    EXPECT_EQ(Eval("Test = DIGITAL(1, 9) & \" \" & ERR").text, "0 28");
    EXPECT_EQ(Eval("Test = DIGITAL(7, 1) & \" \" & ERR").text, "0 27");
}

TEST_F(BasicIO, CountersAndFrequencies) {
    // The COUNTER statement presets the count and the COUNTER function reads it back.
    EXPECT_EQ(Eval("COUNTER 1, 2, 1234|Test = ERR & \" \" & COUNTER(1, 2)").text, "0 1234");
    // Line 9 reaches the driver as line index 0 marked not valid, which it refuses; line 1 stays
    // as it was.
    const BYTE shaftBefore = digital->Config().shaft;
    EXPECT_EQ(Eval("N = COUNTER(1, 9)|Test = ERR & \" \" & N").text, "28 0");
    EXPECT_EQ(digital->Config().shaft, shaftBefore);
    EXPECT_EQ(Eval("N = COUNTER(3, 1)|Test = ERR & \" \" & N").text, "27 0");
    EXPECT_EQ(Eval("COUNTER 1, 9, 5|Test = ERR").text, "28");

    // The line counts while the module runs.
    digital->SetFrequency(6, 40.0);
    ASSERT_EQ(Eval("N = COUNTER(1, 6)|Test = ERR").text, "0");
    ASSERT_TRUE(VirtualClock::RunFor(5000));
    const Outcome o = Eval("F = FREQUENCY(1, 6, 1000)|Test = F");
    ASSERT_TRUE(o.value.IsDouble()) << o.text;
    EXPECT_NEAR(o.value.GetDouble(), 40.0, 0.1);
    // Module 2 gives 27 and F keeps its initial 0.
    EXPECT_EQ(Eval("F = FREQUENCY(2, 6, 1000)|Test = ERR & \" \" & F").text, "27 0.");
}

TEST_F(BasicIO, StoppingBasicGivesBackItsModuleStartRequests) {
    // The counter read leaves a start request on the digital module. StopAll must release it, and
    // then the module stops.
    ASSERT_EQ(Eval("N = COUNTER(1, 2)|Test = ERR").text, "0");
    EXPECT_TRUE(digital->Running());
    BasicStation& s = *stations.back();
    EXPECT_TRUE(testsupport::OnThread([&] { return s.Runtime().StopAll(); }));
    EXPECT_FALSE(digital->Running());
}

// ---- SDI-12 ----

class BasicSdi : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        // COM5: is mapped to the SDI simulator before the bus attaches, and InitializeSDI then
        // opens that port.
        ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:sdi"));
        ASSERT_TRUE(sim::AttachToPort(L"COM5:", &bus));
        InitializeSDI(L"COM5:");
    }
    void TearDown() override {
        sim::Detach(&bus);
        testsupport::KeepTimeMovingAtExit();
    }
    Outcome Eval(const std::string& body) {
        // The previous station is destroyed before the new one is created, so only one station
        // holds the SDI port at a time.
        station.reset();
        station = std::make_unique<BasicStation>();
        EXPECT_TRUE(station->Load({{"TEST.BAS", Lines("PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|" + body +
                                                      "|END FUNCTION")}}))
            << station->CompileResult();
        station->Run();
        return testsupport::OnThread([&] {
            Outcome o;
            o.error = station->Call(L"Test", {}, &o.value);
            o.text = basictest::BytesOf(o.value);
            return o;
        });
    }

    sim::SdiBus bus;
    std::unique_ptr<BasicStation> station;
};

TEST_F(BasicSdi, CommandsAndMeasurements) {
    sim::SdiSensor sensor;
    sensor.address = '0';
    sensor.values = {"+1.5", "+2.25", "-3"};
    bus.Add(sensor);

    // The expected reply is the simulated sensor's identification answer as the simulator returns
    // it.
    EXPECT_EQ(Eval("R = SDI(\"0I!\")|Test = ERR & \" \" & R").text, "0 014SIMULATRSDI12S100SN000001");
    // UBOUND is 3, A(0) reads 0 and A(1) to A(3) hold the three values in order.
    EXPECT_EQ(Eval("A = SDICOLLECT(\"0M!\")|Test = ERR & \" \" & UBOUND(A) & \" \" & A(0) & \" \" & A(1) & \" \" & "
                   "A(2) & \" \" & A(3)")
                  .text,
              "0 3 0 1.5 2.25 -3.");
    // A measurement without values: Integer 0.
    bus.Update('0', [](sim::SdiSensor& s) { s.values.clear(); });
    // UBOUND of the scalar result gives -1.
    EXPECT_EQ(Eval("A = SDICOLLECT(\"0M!\")|Test = ERR & \" \" & UBOUND(A) & \" \" & A").text, "0 -1 0");
}

TEST_F(BasicSdi, ASensorThatNeverAnswers) {
    sim::SdiSensor sensor;
    sensor.address = '1';
    sensor.silent = true;
    bus.Add(sensor);
    // A silent sensor gives 28, with an empty string from SDI and 0 from SDICOLLECT.
    EXPECT_EQ(Eval("R = SDI(\"1I!\")|Test = ERR & \"[\" & R & \"]\"").text, "28[]");
    EXPECT_EQ(Eval("A = SDICOLLECT(\"1M!\")|Test = ERR & \" \" & A").text, "28 0");
}

// ---- power ----

TEST_F(BasicIO, TurnTheBoardsDevices) {
    struct Case {
        const char* device;
        const char* mode;
        int error;
        DWORD bit;
        DWORD state;
    } cases[] = {
        {"com3", "off", 0, 128, 4},      {"COM3", "D2", 0, 128, 2},   {"com3", "XZ", 0, 128, 0},
        {"Lcd", "OFF", 0, 1, 4},         {"usrleds", "D3", 0, 8, 3},  {"SDCARD", "d1", 0, 16, 1},
        {"COM1", "OFF", 0, 32, 4},       {"com9", "D4", 0, 8192, 4},  {"USB", "ON", 0, 2, 0},
        {"ETH", "OFF", 0, 4, 4},         {"ETH", "ON", 0, 4, 0},      {"PRINTER", "ON", 29, 0, 0},
        {"COM10", "ON", 29, 0, 0},       {"COM0", "ON", 29, 0, 0},
    };
    for (const Case& c : cases) {
        const Outcome o =
            Eval(std::string("TURN \"") + c.device + "\", \"" + c.mode + "\"|Test = ERR");
        EXPECT_EQ(o.text, std::to_string(c.error)) << c.device << " " << c.mode;
        if (c.bit) {
            EXPECT_EQ(DevicePower(c.bit), c.state) << c.device << " " << c.mode;
        }
    }
    // A device power the board refuses.
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"128", 0));
    EXPECT_EQ(Eval("TURN \"COM3\", \"ON\"|Test = ERR").text, "28");
    ASSERT_TRUE(BoardConfig::Set(L"Faults", L"128", nullptr));
}

TEST_F(BasicIO, TheLanCountsBasicAsOneUser) {
    BasicStation& s = Load("PUBLIC FUNCTION T(M)|ON ERROR RESUME NEXT|TURN \"LAN\", M|T = ERR|END FUNCTION");
    const auto turn = [&](const char* mode) { return Call(s, L"T", {TBasicValue(mode)}).text; };
    const DWORD on = TLanMgr::LAN_ON, off = TLanMgr::LAN_OFF;
    struct Step {
        const char* mode;
        DWORD ethernet;
    } steps[] = {{"ON", on}, {"on", on}, {"OFF", on}, {"OFF", off}, {"OFF", off}, {"ON", on}};
    for (const Step& step : steps) {
        EXPECT_EQ(turn(step.mode), "0") << step.mode;
        EXPECT_EQ(DevicePower(4), step.ethernet) << step.mode;
    }
    EXPECT_EQ(s.Runtime().m_nLanRequests, 1);
    // Stopping Basic turns off what Basic turned on.
    EXPECT_TRUE(testsupport::OnThread([&] { return s.Runtime().StopAll(); }));
    EXPECT_EQ(DevicePower(4), off);

    // The LAN manager refuses: 28.
    BasicStation& t = Load("PUBLIC FUNCTION T(M)|ON ERROR RESUME NEXT|TURN \"LAN\", M|T = ERR|END FUNCTION");
    // Key 4 is the Ethernet device queried by DevicePower(4), so the LAN manager refuses and the
    // call gives 28.
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"4", 0));
    EXPECT_EQ(Call(t, L"T", {TBasicValue("ON")}).text, "28");
    ASSERT_TRUE(BoardConfig::Set(L"Faults", L"4", nullptr));
}

TEST_F(BasicIO, PowerOfUsbLanAndTheModulesAuxiliaryOutputs) {
    struct Case {
        const char* statement;
        const char* error;
        DWORD device;
        DWORD state;
    } cases[] = {
        {"POWER \"usb\", \"auto\"", "0", 2, 3},   {"POWER \"USB\", \"OFF\"", "0", 2, 4},
        {"POWER \"USB\", \"On\"", "0", 2, 0},     {"POWER \"LAN\", \"OFF\"", "0", 4, 4},
        {"POWER \"lan\", \"AUTO\"", "0", 4, 1},   {"POWER \"USB\", 1", "29", 0, 0},
        {"POWER \"USB\", \"HALF\"", "29", 0, 0},  {"POWER \"COM3\", \"ON\"", "29", 0, 0},
        {"POWER 3, 1", "27", 0, 0},               {"POWERAD 2, 1", "27", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Eval(std::string(c.statement) + "|Test = ERR").text, c.error) << c.statement;
        if (c.device) {
            EXPECT_EQ(DevicePower(c.device), c.state) << c.statement;
        }
    }
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"2", 0));
    EXPECT_EQ(Eval("POWER \"USB\", \"ON\"|Test = ERR").text, "28");
    ASSERT_TRUE(BoardConfig::Set(L"Faults", L"2", nullptr));

    // Counted requests: two on and one off leave the output on; the last off turns it off.
    EXPECT_EQ(Eval("POWERAD 1, 1|POWERAD 1, 1|POWERAD 1, 0|Test = ERR").text, "0");
    EXPECT_TRUE(analog->AuxOn());
    EXPECT_EQ(Eval("POWERAD 1, 0|Test = ERR").text, "0");
    EXPECT_FALSE(analog->AuxOn());
    // Any nonzero value turns the digital module's auxiliary output on, as 5 does here.
    EXPECT_EQ(Eval("POWER 1, 5|Test = ERR").text, "0");
    EXPECT_TRUE(digital->AuxOn());
    EXPECT_EQ(Eval("POWER 1, 0|Test = ERR").text, "0");
    EXPECT_FALSE(digital->AuxOn());
    // A module that does not answer.
    i2csim::InjectFault(i2csim::Fault::Nak, 50, -1, 16);
    EXPECT_EQ(Eval("POWERAD 1, 1|Test = ERR").text, "28");
    i2csim::ClearFaults();
}

}  // namespace
