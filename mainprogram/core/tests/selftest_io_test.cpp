// The self-test's I/O module step against the simulated test header: analog module 1, digital
// module 1 and the COM4/COM5 link through the switched 12 V outputs. Virtual clock.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "base/ports/serialcomm.h"
#include "buses/i2c/iomodlist.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "mainprogram/core/selftest.h"
#include "mainprogram/core/tests/selftestfile.h"
#include "platform/board/boardconfig.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/board/i2c/i2cdigital.h"
#include "platform/files/root.h"

namespace {

constexpr BYTE kVoltageOpcode = 10;

std::string Results() { return selftestfile::Read(); }

// The sub-tests that failed, as "AIO 4" and "DIO 15", and the failure texts.
std::set<std::string> FailedSubTests() {
    std::set<std::string> out;
    const std::string all = Results();
    for (const char* kind : {"AIO test ", "DIO test "})
        for (size_t at = all.find(kind); at != std::string::npos; at = all.find(kind, at + 1))
            out.insert(std::string(kind, 3) + " " + std::to_string(std::atoi(all.c_str() + at + 9)));
    return out;
}

void ClearResults() { selftestfile::Write(""); }

class SelfTestIO : public ::testing::Test {
protected:
    void SetUp() override {
        ClearResults();
        BoardConfig::SetInt(L"Test Header", L"Fitted", 1);
        std::ofstream(StatePath("ports"), std::ios::trunc) << "COM1: = pty\nCOM4: = sim:COM4 loop\nCOM5: = sim:COM5 echo\n";
    }
    void TearDown() override {
        if (m_bBus) {
            panel.Start([] {
                IOModList.OnAppExit();
                return EDisplayEvents(0);
            });
            panel.Finish();
            StopBus();
        }
    }
    void Modules(int analog, int digital) {
        ASSERT_TRUE(StartBus(analog, digital, 0));
        m_bBus = true;
        panel.Start([] {
            IOModList.OnAppInit();
            return EDisplayEvents(0);
        });
        ASSERT_EQ(0u, panel.Finish());
    }
    void RunStep() {
        panel.Start([] {
            theSelfTest.TestIOModules();
            return EDisplayEvents(0);
        });
        ASSERT_EQ(0u, panel.Finish());
    }

    // Runs the call and presses CANCEL while sub-test 12 (channel 10, single-ended, gain 1, the
    // twelfth voltage reading) waits for a reply that does not come.
    // In an iteration the step is first waited for: earlier steps read the module too.
    void CancelDuringSubTest12(std::function<void()> call, bool inIteration = false) {
        i2csim::AnalogModule* analog = i2csim::FindAnalog(1);
        i2csim::InjectFault(i2csim::Fault::NoReply, 1, -1, kVoltageOpcode, 0x98);
        unsigned before = analog->Received(kVoltageOpcode);
        panel.Start([call] {
            call();
            return EDisplayEvents(0);
        });
        if (inIteration) {
            // The step's cancel window: none of its readings made yet.
            for (int ms = 0; ms < 600000 && panel.Line(0) != L"Verifying I/O Modules..."; ++ms) panel.Advance(1);
            before = analog->Received(kVoltageOpcode);
        }
        for (int ms = 0; ms < 600000 && analog->Received(kVoltageOpcode) < before + 12; ++ms) panel.Advance(1);
        ASSERT_EQ(before + 12, analog->Received(kVoltageOpcode));
        panel.Press(CANCEL);
        ASSERT_EQ(0u, panel.Finish());
    }

    TFrontPanelHarness panel;
    bool m_bBus = false;
};

TEST_F(SelfTestIO, EverySubTestPassesOnTheHeaderAndEachCutWireFailsItsOwn) {
    Modules(1, 1);
    RunStep();
    EXPECT_EQ("", Results());
    const struct {
        const wchar_t* wire;
        std::set<std::string> failed;
    } rows[] = {
        {L"Channel1", {"AIO 1"}},
        {L"Channel1Differential", {"AIO 2"}},
        {L"Channel3Differential", {"AIO 3"}},
        {L"Channel4", {"AIO 4"}},
        {L"Channel5Differential", {"AIO 5"}},
        {L"Channel6", {"AIO 6", "AIO 7"}},
        {L"Channel7Differential", {"AIO 8"}},
        {L"Channel8", {"AIO 9", "AIO 10"}},
        {L"Channel10", {"AIO 12"}},
        {L"Channel2Current", {"AIO 13"}},
        {L"Channel1Current", {"AIO 14"}},
        {L"Line1", {"DIO 1", "DIO 3", "DIO 6"}},
        {L"Line2", {"DIO 1", "DIO 5", "DIO 9"}},
        {L"Line3", {"DIO 1", "DIO 3", "DIO 7"}},
        {L"Line4", {"DIO 1", "DIO 4", "DIO 5", "DIO 8"}},
        {L"Line5", {"DIO 1"}},
        {L"Link", {"DIO 15", "DIO 16", "DIO 17"}},
    };
    for (const auto& r : rows) {
        ClearResults();
        BoardConfig::Set(L"Test Header", L"Cut", r.wire);
        RunStep();
        EXPECT_EQ(r.failed, FailedSubTests()) << CString(r.wire).ToAnsi() << "\n" << Results();
    }
}

TEST_F(SelfTestIO, LimitsAndTheMessageOfAReadingAboveThem) {
    Modules(1, 1);
    i2csim::FindAnalog(1)->SetChannel(1, 1.2749995);  // within a converter step of 1.25 + 0.025
    RunStep();
    EXPECT_EQ(0u, FailedSubTests().count("AIO 1")) << Results();
    ClearResults();
    i2csim::FindAnalog(1)->SetChannel(1, 1.3);
    RunStep();
    EXPECT_NE(std::string::npos, Results().find("AIO test 1 failed: channel=1, gain=1, diff=false, 1.300000 > 1.275000"))
        << Results();
    ClearResults();
    i2csim::FindAnalog(1)->SetChannel(1, 1.2);
    RunStep();
    EXPECT_NE(std::string::npos, Results().find("AIO test 1 failed: channel=1, gain=1, diff=false, 1.200000 < 1.225000"))
        << Results();
}

TEST_F(SelfTestIO, WithoutAnalogModuleOneFailureAndNoDigitalSubTest) {
    Modules(0, 1);
    RunStep();
    EXPECT_EQ("FAIL\r\nI/O test failed: Failed to get analog device.\r\n", Results());
}

TEST_F(SelfTestIO, SW5OnBeforeIsOnAgainAfterTheLevelAndCounterSubTests) {
    Modules(1, 1);
    panel.Start([] {
        IOModList.GetDigitalIO(1)->SW5OnRequest();
        return EDisplayEvents(0);
    });
    ASSERT_EQ(0u, panel.Finish());
    panel.Advance(1000);  // on for a while: its on-time is what the step looks at
    RunStep();
    EXPECT_EQ("", Results());
    EXPECT_TRUE(i2csim::FindDigital(1)->Sw5On());
}

TEST_F(SelfTestIO, CancelDuringSubTest12LeavesTheRestUnrun) {
    Modules(1, 1);
    BoardConfig::Set(L"Test Header", L"Cut", L"Channel2Current Channel1Current Line1 Link");
    CancelDuringSubTest12([] { theSelfTest.TestIOModules(); });
    // Sub-test 12 failed without its reply; the wires cut behind it would have failed 13 and
    // later.
    EXPECT_EQ(std::set<std::string>{"AIO 12"}, FailedSubTests()) << Results();
}

// The header's COM4/COM5 link carries "z" only while the digital or the analog module's
// auxiliary output is on, and never while its wire is cut.
TEST_F(SelfTestIO, TheLinkCarriesOnlyWhileAnAuxiliaryOutputIsOn) {
    Modules(1, 1);
    const struct {
        const char* what;
        bool digitalAux, analogAux;
        const wchar_t* cut;
        bool carries;
    } rows[] = {
        {"both outputs off", false, false, L"", false},
        {"the digital module's output on", true, false, L"", true},
        {"the analog module's output on", false, true, L"", true},
        {"both on, the link cut", true, true, L"Link", false},
    };
    for (const auto& r : rows) {
        BoardConfig::Set(L"Test Header", L"Cut", r.cut);
        bool got4 = false, got5 = false;
        panel.Start([&] {
            DigitalIO* dio = IOModList.GetDigitalIO(1);
            AnalogIO* aio = IOModList.GetAnalogIO(1);
            if (r.digitalAux) dio->CmdAuxOn();
            else dio->CmdAuxOff();
            aio->CmdSetAux1(r.analogAux);
            CSerialComm com4(L"COM4:"), com5(L"COM5:");
            com4.SetConfiguration(1200, 8, NOPARITY, ONESTOPBIT, 0);
            com5.SetConfiguration(1200, 8, NOPARITY, ONESTOPBIT, 0);
            if (com4.OpenComm() && com5.OpenComm()) {
                char c = 0;
                com5.PutAndWait("z", 1);
                got4 = com4.GetChar(&c) && c == 'z';
                com4.PutAndWait("z", 1);
                com5.FlushInput();  // its own echo went first
                com4.PutAndWait("z", 1);
                got5 = com5.GetChar(&c) && c == 'z';
            }
            return EDisplayEvents(0);
        });
        ASSERT_EQ(0u, panel.Finish());
        EXPECT_EQ(r.carries, got4) << r.what;
        EXPECT_EQ(r.carries, got5) << r.what;
    }
}

// CANCEL in the I/O module step ends that step; the iteration goes on with the Ethernet step.
TEST_F(SelfTestIO, CancelInTheStepLeavesTheIterationGoingOn) {
    Modules(1, 1);
    theSelfTest.ExternalLoopback = false;
    theSelfTest.SDCard = false;
    theSelfTest.PowerConsumption = false;
    theSelfTest.LumsaButton = false;
    theSelfTest.LumsaIOHeader = true;
    theSelfTest.Ethernet = true;
    BoardConfig::Set(L"Network", L"Address", L"none");  // the Ethernet step then leaves its record
    CancelDuringSubTest12([] { theSelfTest.RunIteration(); }, true);
    const std::string all = Results();
    const size_t aio12 = all.find("AIO test 12 failed calling SingleVoltageReading.");
    ASSERT_NE(std::string::npos, aio12) << all;
    EXPECT_EQ(std::string::npos, all.find("AIO test 13")) << all;
    EXPECT_NE(std::string::npos, all.find("Ethernet test failed. Reported IP = \r\n", aio12)) << all;
}

TEST_F(SelfTestIO, OnTheVelkBoardTheSerialSubTestsDoNotRun) {
    Modules(1, 1);
    BoardConfig::SetInt(L"Board", L"Type", 5);
    BoardConfig::Set(L"Test Header", L"Cut", L"Link");
    RunStep();
    EXPECT_EQ("", Results());
}

}  // namespace
