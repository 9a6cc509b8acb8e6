// The Modbus menus through the scripted-key harness: the port setup menu's items and what they
// hide, a change that restarts the port in its new role, the test menu in both roles and its
// counter reset, the TCP setup menu that restarts the server only for a changed value, and the
// port menus in the registry's hands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buses/i2c/tests/i2c_bus_helpers.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "mb_helpers.h"
#include "modbus/mbmenus.h"
#include "modbus/mbmgr.h"
#include "platform/serial/serial.h"
#include "ports/coms.h"

namespace {

using Lines = mbtest::ReportLines;

// The name lines of the menu's entries from the one shown now, once round.
std::vector<std::wstring> Entries(TFrontPanelHarness& panel) {
    std::vector<std::wstring> out;
    const CString first = panel.Line(0);
    do {
        out.emplace_back(panel.Line(0).c_str());
        panel.Press(DOWN);
    } while (panel.Line(0) != first && out.size() < 30);
    return out;
}

// A Modbus port on a simulated line behind COMn:.
class MBMenus : public ::testing::Test {
protected:
    void Line(int n) {
        const std::wstring name = L"COM" + std::to_wstring(n) + L":";
        ASSERT_TRUE(SetCommPortMapping(name.c_str(), "sim:mb" + std::to_string(n)));
        devices.emplace_back(std::make_unique<mbtest::ScriptedDevice>());
        ASSERT_TRUE(sim::AttachToPort(name.c_str(), devices.back().get()));
    }
    void TearDown() override {
        for (auto& d : devices) sim::Detach(d.get());
    }

    TFrontPanelHarness panel;  // first: it selects the virtual clock
    std::vector<std::unique_ptr<mbtest::ScriptedDevice>> devices;
};

const std::vector<std::wstring> kAll = {L"Slave",         L"DeviceID",   L"BaudRate",   L"Parity",
                                        L"Protocol",      L"RTSPreDataMS", L"RTSPostDataMS", L"WaitForDSR",
                                        L"WaitForCTS",    L"End MODBUS Menu"};

TEST_F(MBMenus, SetupMenuShowsRs485OnPort4AndItHidesTheHandshake) {
    Line(2);
    Line(4);
    TMBSerialPort com2(2), com4(4);
    ASSERT_TRUE(mbtest::OnThread([&] { return com4.Start(); }));
    {
        TMBPortSetupMenu menu(&com2);
        EXPECT_EQ(menu.m_strName, L"MODBUS COM2");
        panel.Start([&] { return menu.Run(); });
        EXPECT_EQ(Entries(panel), kAll);
        panel.Press(CANCEL);
        EXPECT_EQ(panel.Finish(), 0u);
    }
    TMBPortSetupMenu menu(&com4);
    panel.Start([&] { return menu.Run(); });
    std::vector<std::wstring> with485 = kAll;
    with485.insert(with485.end() - 1, L"RS485");
    EXPECT_EQ(Entries(panel), with485);
    // RS485 on: the four handshake items go at once.
    panel.Press(UP);
    panel.Press(UP);
    ASSERT_EQ(panel.Line(0), L"RS485");
    panel.Press(SET);
    EXPECT_TRUE(static_cast<bool>(com4.m_RS485));
    EXPECT_EQ(Entries(panel), (std::vector<std::wstring>{L"RS485", L"End MODBUS Menu", L"Slave", L"DeviceID",
                                                         L"BaudRate", L"Parity", L"Protocol"}));
    panel.Press(CANCEL);
    EXPECT_EQ(panel.Finish(), 0u);
    EXPECT_TRUE(mbtest::OnThread([&] { return com4.Stop(); }));
}

TEST_F(MBMenus, ChangingSlaveRestartsThePortInItsNewRole) {
    Line(3);
    TMBSerialPort port(3);
    ASSERT_TRUE(mbtest::OnThread([&] { return port.Start(); }));
    ASSERT_EQ(port.m_Server.GetShortStatus(), L"Started");
    Lines lines(REPORT_DEBUG);
    TMBPortSetupMenu menu(&port);
    panel.Start([&] { return menu.Run(); });
    ASSERT_EQ(panel.Screen(), L"Slave|Yes");
    panel.Press(SET);  // a yes/no setting turns over at once
    EXPECT_FALSE(port.IsSlave());
    EXPECT_EQ(port.m_Server.GetShortStatus(), L"Stopped");
    EXPECT_EQ(port.GetShortStatus(), L"Started");
    const auto all = lines.Texts();
    const auto restart = std::find(all.begin(), all.end(), L"COM3:: restarting modbus due to property change");
    ASSERT_NE(restart, all.end());
    EXPECT_NE(std::find(restart, all.end(), L"COM3:: stopping modbus server"), all.end());
    // Master mode: no DeviceID.
    std::vector<std::wstring> master = kAll;
    master.erase(master.begin() + 1);
    EXPECT_EQ(Entries(panel), master);
    panel.Press(CANCEL);
    EXPECT_EQ(panel.Finish(), 0u);

    // The test menu of a master port shows only its status.
    TMBPortTestMenu test(&port);
    EXPECT_EQ(test.m_strName, L"MODBUS COM3 Test");
    panel.Start([&] { return test.Run(); });
    EXPECT_EQ(Entries(panel), (std::vector<std::wstring>{L"Status", L"End MODBUS COM3 Test"}));
    EXPECT_EQ(panel.Line(1), L"MODBUS Master");
    EXPECT_FALSE(test.m_bOpens);
    panel.Press(CANCEL);
    EXPECT_EQ(panel.Finish(), 0u);
}

TEST_F(MBMenus, TestMenuCountersAndTheirReset) {
    TMBSerialPort port(3);
    TMBServer& s = port.m_Server;
    int n = 1;
    for (auto* c : {&s.BusMsgCount, &s.BusCommErrorCount, &s.SlaveExceptionCount, &s.SlaveMsgCount,
                    &s.BroadcastMsgCount, &s.SlaveNAKCount, &s.SlaveBusyCount, &s.CharOverrunCount})
        *c = n++;
    TMBPortTestMenu menu(&port);
    panel.Start([&] { return menu.Run(); });
    EXPECT_TRUE(menu.m_bOpens);
    EXPECT_EQ(panel.Screen(), L"BusMsgCount|1");
    panel.Press(DOWN);
    EXPECT_EQ(panel.Screen(), L"BusCommErrorCount|2");
    s.BusCommErrorCount = 42;  // the value line follows the counter
    panel.Press(UP);
    panel.Press(DOWN);
    EXPECT_EQ(panel.Screen(), L"BusCommErrorCount|42");
    panel.Press({UP, UP, UP});
    ASSERT_EQ(panel.Line(0), L"Reset counts");
    panel.Press(SET);
    EXPECT_EQ(panel.Line(0), L"Reset modbus counts?");
    panel.Press(CANCEL);
    EXPECT_EQ(s.CharOverrunCount.load(), 8);
    EXPECT_EQ(panel.Line(0), L"Reset counts");
    panel.Press(SET);
    panel.Press(SET);
    for (auto* c : {&s.BusMsgCount, &s.BusCommErrorCount, &s.SlaveExceptionCount, &s.SlaveMsgCount,
                    &s.BroadcastMsgCount, &s.SlaveNAKCount, &s.SlaveBusyCount, &s.CharOverrunCount})
        EXPECT_EQ(c->load(), 0);
    EXPECT_EQ(panel.Line(0), L"Reset counts");
    panel.Press(DOWN);
    panel.Press(DOWN);
    EXPECT_EQ(panel.Screen(), L"BusMsgCount|0");
    // A time-out in the question unwinds the menu.
    panel.Press({UP, UP, SET});
    panel.Advance(dorsel.GetTimeout() + 1000);
    EXPECT_EQ(panel.Finish(), static_cast<unsigned>(TIMEOUT));
}

TEST_F(MBMenus, TcpSetupMenuRestartsOnlyForAChange) {
    TMBTcpServer server;
    server.m_EnableLAN = false;
    server.m_Port = 0;
    std::unique_ptr<TDisplayMenu> diagnostics(new TMBTcpDiagnosticMenu(&server));
    EXPECT_EQ(diagnostics->m_strName, L"MODBUSTCP (Disabled)");
    EXPECT_EQ(diagnostics->m_strEndText, L"End MODBUSTCP (Disabled)");
    server.m_Enable = true;
    ASSERT_TRUE(server.Start());
    TMBTcpSetupMenu menu(&server);
    EXPECT_EQ(menu.m_strName, L"MODBUSTCP (Started)");
    EXPECT_TRUE(menu.m_bTitle);
    Lines lines(REPORT_DEBUG);
    panel.Start([&] { return menu.Run(); });
    EXPECT_EQ(Entries(panel), (std::vector<std::wstring>{L"Enable", L"Port", L"EnableLAN", L"End MODBUS Menu"}));
    panel.Press(DOWN);
    ASSERT_EQ(panel.Line(0), L"Port");
    panel.Press(SET);  // the number editor
    panel.Press(SET);  // confirmed as it was
    EXPECT_EQ(panel.Line(0), L"Port");
    EXPECT_FALSE(lines.HasPrefix(L"IPPort:"));
    EXPECT_EQ(server.GetState(), TMBServer::eStarted);
    panel.Press(UP);
    panel.Press(SET);  // Enable turns off: stopped, and not started again
    EXPECT_FALSE(static_cast<bool>(server.m_Enable));
    EXPECT_TRUE(lines.HasPrefix(L"IPPort:"));
    EXPECT_EQ(server.GetState(), TMBServer::eStopped);
    EXPECT_EQ(server.GetShortStatus(), L"Disabled");
    panel.Press(CANCEL);
    EXPECT_EQ(panel.Finish(), 0u);
}

// The registry runs a port's menus; a port released while its menu runs stays until the menu
// returns, and then goes with its menus.
TEST_F(MBMenus, PortMenusBelongToTheRegistry) {
    Line(4);
    ASSERT_EQ(mbtest::OnThread([] { return MBMgr.Register(4); }), SET);
    EXPECT_TRUE(Coms.HasSetupMenu(4));
    EXPECT_TRUE(Coms.HasDiagnosticsMenu(4));
    EXPECT_EQ(Coms.GetDisplayName(4), L"MODBUS4:");
    panel.Start([] { return Coms.ShowDiagnosticsMenu(4); });
    EXPECT_EQ(panel.Screen(), L"BusMsgCount|0");
    EXPECT_EQ(mbtest::OnThread([] { return MBMgr.UnRegister(4); }), SET);
    EXPECT_TRUE(Coms.Inuse(4));
    panel.Press(DOWN);  // the menu still runs over its port
    EXPECT_EQ(panel.Line(0), L"BusCommErrorCount");
    panel.Press(CANCEL);
    EXPECT_EQ(panel.Finish(), 0u);
    EXPECT_FALSE(Coms.IsReserved(4));
    EXPECT_FALSE(Coms.HasSetupMenu(4));
    // Taken again: new menus.
    ASSERT_EQ(mbtest::OnThread([] { return MBMgr.Register(4); }), SET);
    panel.Start([] { return Coms.ShowSetupMenu(4); });
    EXPECT_EQ(panel.Screen(), L"Slave|Yes");
    panel.Press(CANCEL);
    EXPECT_EQ(panel.Finish(), 0u);
    EXPECT_EQ(mbtest::OnThread([] { return MBMgr.UnRegister(4); }), SET);
}

}  // namespace
