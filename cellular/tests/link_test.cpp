// The packet-data link against the cellular modem simulator and the RAS stand-in, on the virtual
// clock: the dial-up entry, the dial on the packet-data port, the monitor that watches the link
// and ends a dial that hangs, and MakeSureConnected's power cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gprstest.h"
#include "platform/board/board.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/sim/cellularmodem.h"

using namespace gprstest;

namespace {

bool Has(const std::vector<std::wstring>& lines, const std::wstring& text) {
    for (const std::wstring& l : lines)
        if (l.find(text) != std::wstring::npos) return true;
    return false;
}

bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

class LinkDevice : public TestGPRS {
public:
    using TestGPRS::RasDialer;
    using TestGPRS::RasHangup;
    using TestGPRS::SetAPN;
    using TestGPRS::SwitchPower;
    bool DialState() const { return m_bDialState; }
    bool MonitorRunning() { return IsLinkMonitorRunning(); }
    // A dial watched by a monitor with its own (shorter) time-out.
    DWORD DialWatched(DWORD monitorMs) {
        StartRASMON(GetRasPort(), monitorMs);
        const DWORD code = m_RasDial.Dial(GetRasPort(), L"*99***1#", L"", L"", false, 115200, true, L"", L"", 0x2218, 60);
        StopRASMON();
        return code;
    }
};

class GPRSLink : public GPRSTest {
protected:
    void SetUp() override {
        GPRSTest::SetUp();
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:CELL3"));
        ASSERT_TRUE(SetCommPortMapping(L"GPR3:", "sim:GPR3"));
        ASSERT_TRUE(SetCommPortMapping(L"SMS3:", "sim:SMS3"));
        ASSERT_TRUE(modem.AttachToPorts());
        d.realPower = true;
        d.realLink = true;
        d.Enabled = true;
        d.ModemType = 0;
        d.Network = 0;
        d.AutoBand = true;
        d.UseModemSettings = true;
        d.Warmup = 5;
        d.ModemAPN = L"internet";
    }
    void TearDown() override {
        if (d.IsPowered()) Switch(false);
        modem.Detach();
        GPRSTest::TearDown();
    }
    bool Switch(bool on) {
        return testsupport::OnThread([&] { return d.SwitchPower(on, false); });
    }
    bool SetAPN() {
        return testsupport::OnThread([&] { return d.SetAPN(); });
    }
    int Dials() { return static_cast<int>(modem.Modem(sim::CellularModem::Channel::Data).Dialled().size()); }

    sim::CellularModem modem{3};
    LinkDevice d;
};

TEST_F(GPRSLink, NamesOfThePorts) {
    EXPECT_EQ(d.GetComPort(), L"COM3:");
    EXPECT_EQ(d.GetRasPort(), L"GPR3:");
    EXPECT_EQ(d.GetSMSPort(), L"SMS3:");
}

TEST_F(GPRSLink, DialsThePacketDataPortAndWatchesTheLink) {
    {
        // The entry is new: it takes effect after a restart.
        testsupport::ReportLines lines;
        EXPECT_TRUE(SetAPN());
        EXPECT_TRUE(Has(lines.Texts(REPORT_ERROR),
                        L"New GPRS configuration requires a reboot before it will take effect."));
        EXPECT_TRUE(d.GetShortStatus().Find(L"PLEASE REBOOT") == 0);
    }
    testsupport::ReportLines lines;
    EXPECT_TRUE(Switch(true));
    EXPECT_EQ(Dials(), 1);
    EXPECT_EQ(modem.Modem(sim::CellularModem::Channel::Data).Dialled()[0], "*99***1#");
    EXPECT_EQ(modem.Setting("+CGDCONT"), "1,\"IP\",\"internet\",\"0.0.0.0\",0,0");
    EXPECT_TRUE(Has(lines.Texts(REPORT_DEBUG), L"GPRS COM3: RAS/PPP has connected to the network"));
    EXPECT_FALSE(d.DialState());
    // A successful dial clears the restart notice.
    EXPECT_EQ(d.GetShortStatus().Find(L"PLEASE REBOOT"), -1);
    // Up already: nothing to do.
    EXPECT_TRUE(testsupport::OnThread([&] { return d.MakeSureConnected(1000); }));
    EXPECT_EQ(Dials(), 1);

    // The link drops while idle: the monitor's next poll (10 s while connected) raises the
    // reconnect event.
    ResetEvent(d.GetReconnectEvent());
    // The monitor's first poll (5 s) finds the link connected.
    ASSERT_TRUE(VirtualClock::RunFor(6000));
    const DWORD dropped = GetTickCount();
    modem.Modem(sim::CellularModem::Channel::Data).PeerHangup();
    testsupport::RunUntil([&] { return IsSet(d.GetReconnectEvent()); }, 30000, 10);
    EXPECT_LE(GetTickCount() - dropped, 10000u + 20u);

    // The hang-up stops the monitor.
    EXPECT_TRUE(testsupport::OnThread([&] { return d.RasHangup(); }));
    EXPECT_FALSE(d.MonitorRunning());
    EXPECT_FALSE(d.DialState());
}

TEST_F(GPRSLink, WithoutAnAPNNothingIsDialled) {
    d.ModemAPN = L"";
    EXPECT_TRUE(SetAPN());
    testsupport::ReportLines lines;
    EXPECT_TRUE(testsupport::OnThread([&] { return d.RasDialer(60000); }));
    EXPECT_TRUE(Has(lines.Texts(REPORT_DEBUG), L"GPRS COM3: APN not defined, will not connect to GPRS"));
    EXPECT_EQ(Dials(), 0);
    EXPECT_FALSE(d.MonitorRunning());
}

TEST_F(GPRSLink, MakeSureConnectedMakesOnePowerCycleAndDial) {
    modem.SetDialResult("*99***1#", sim::DialOutcome::NoCarrier, 0);
    EXPECT_TRUE(SetAPN());
    testsupport::ReportLines lines;
    EXPECT_TRUE(Switch(true));
    EXPECT_EQ(Dials(), 1);
    EXPECT_TRUE(Has(lines.Texts(REPORT_STATUS), L"GPRS COM3: RAS/PPP failed to connect with code 679"));
    EXPECT_TRUE(d.DialState());
    const int uses = d.GetPowerUses();
    EXPECT_FALSE(testsupport::OnThread([&] { return d.MakeSureConnected(1000); }));
    EXPECT_EQ(Dials(), 2);
    EXPECT_EQ(d.GetPowerUses(), uses);
    EXPECT_EQ(board::PowerRequirementCount(L"COM3:"), 1);

    // With time it tries again from a power cycle until the link comes up.
    modem.SetDialResult("*99***1#", sim::DialOutcome::Connect, 0);
    EXPECT_TRUE(testsupport::OnThread([&] { return d.MakeSureConnected(600000); }));
    EXPECT_EQ(Dials(), 3);
}

TEST_F(GPRSLink, TheMonitorHangsUpADialThatHangs) {
    modem.SetDialResult("*99***1#", sim::DialOutcome::Silent, 0);
    EXPECT_TRUE(SetAPN());
    EXPECT_TRUE(Switch(true));
    testsupport::ReportLines lines;
    const DWORD t0 = GetTickCount();
    const DWORD code = testsupport::OnThread([&] { return d.DialWatched(3000); });
    EXPECT_NE(code, 0u);
    EXPECT_LT(GetTickCount() - t0, 5000u);
    EXPECT_TRUE(Has(lines.Texts(REPORT_STATUS), L"RAS/PPP still trying to connect on GPR3:, forcing hangup"));
}

}  // namespace
