// The slave against real Modbus masters: pymodbus over RTU on a socat pseudo-terminal pair (then
// ASCII after the protocol switch) and over TCP, and a libmodbus master reading float tags in
// both word orders. Real time: the peers are other processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/values/ttime.h"
#include "mb_peers.h"
#include "mb_tagsource.h"
#include "modbus/mbmgr.h"
#include "modbus/mbserver.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "testsupport/reportlines.h"
#include "testsupport/socat.h"

namespace {

using namespace mbtest;

// Written by the server's thread; the order with the test's reads is kept by the peer process.
std::atomic<int> g_stops{0};
void StopHook(bool async) { g_stops += async ? 1 : 100; }

// The station clock at 6 May 2031 07:08:09; it runs on from there.
void SetClock() {
    SYSTEMTIME st{};
    st.wYear = 2031;
    st.wMonth = 5;
    st.wDay = 6;
    st.wHour = 7;
    st.wMinute = 8;
    st.wSecond = 9;
    ASSERT_TRUE(SetLocalTime(&st));
}

// "CLOCK h m s year month day" read from registers 1001-1006 of that clock, within a minute.
void ExpectClock(const std::string& line) {
    int h = -1, m = -1, s = -1, y = -1, mo = -1, d = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "CLOCK %d %d %d %d %d %d", &h, &m, &s, &y, &mo, &d), 6) << line;
    EXPECT_EQ(h, 7) << line;
    EXPECT_EQ(m, 8) << line;
    EXPECT_GE(s, 9) << line;
    EXPECT_EQ(y, 2031) << line;
    EXPECT_EQ(mo, 5) << line;
    EXPECT_EQ(d, 6) << line;
}

// The slave's protocol, read under its lock: the slave's thread switches it, and what orders
// the two is the master, a process the thread sanitizer does not see.
CString ProtocolOf(const TMBSerialServer& server) {
    server.m_Protocol.Lock();
    const CString protocol = server.m_Protocol.AsCString();
    server.m_Protocol.Unlock();
    return protocol;
}

class MBSlavePeers : public ::testing::Test {
protected:
    void SetUp() override {
        SetClock();
        MBMgr.SetStopRecordingHook(&StopHook);
    }
    void TearDown() override { MBMgr.SetStopRecordingHook(nullptr); }
};

TEST_F(MBSlavePeers, PymodbusOverRtuAndThenAsciiAfterTheSwitch) {
    testsupport::SocatPair pair;
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + pair.paths[0]));
    testsupport::ReportLines lines;
    TMBSerialServer server(2);
    // No pause after a frame: the protocol switch closes the port right after its echo, and the
    // echo must still reach the master.
    server.m_RTSPreDataMS = 0;
    server.m_RTSPostDataMS = 0;
    ASSERT_TRUE(server.Start());
    Child py;
    ASSERT_TRUE(py.Start({kPython, MB_PYCLIENT, "rtu", pair.paths[1], "19200", "clock", "stop", "badhour", "clock",
                          "switch", "wait", "clock", "ascii", "clock", "wait", "switchrtu", "wait", "rtu", "clock"}));
    ExpectClock(py.Line());
    EXPECT_EQ(py.Line(), "STOP OK");
    EXPECT_EQ(g_stops, 1);
    EXPECT_EQ(py.Line(), "BADHOUR EXCEPTION 3");
    ExpectClock(py.Line());  // the refused write left the hour alone
    EXPECT_EQ(py.Line(), "SWITCH OK");
    // The master goes on once the slave listens on its reopened port: what comes while the port
    // reopens is dropped.
    ASSERT_TRUE(lines.WaitForAfter(L"changed protocol to ASCII", L"Waiting for an event."));
    ASSERT_TRUE(py.Send("go"));
    // The slave speaks ASCII now: the RTU master gets nothing, the ASCII master its answer.
    EXPECT_EQ(py.Line().rfind("CLOCK ERROR", 0), 0u);
    EXPECT_EQ(py.Line(), "ASCII OK");
    ExpectClock(py.Line());
    EXPECT_EQ(ProtocolOf(server), L"ASCII");
    ASSERT_TRUE(py.Send("go"));
    // And back: the echo of the switch to RTU goes out in ASCII.
    EXPECT_EQ(py.Line(), "SWITCHRTU OK");
    ASSERT_TRUE(lines.WaitForAfter(L"changed protocol to RTU", L"Waiting for an event."));
    ASSERT_TRUE(py.Send("go"));
    EXPECT_EQ(py.Line(), "RTU OK");
    ExpectClock(py.Line());
    EXPECT_EQ(ProtocolOf(server), L"RTU");
    EXPECT_TRUE(server.Stop());
}

TEST_F(MBSlavePeers, PymodbusOverTcp) {
    TMBTcpServer& server = MBMgr.m_TcpServer;
    server.m_Enable = true;
    server.m_EnableLAN = false;
    const int port = FreePort();
    server.m_Port = port;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(Listening(port));
    Child py;
    ASSERT_TRUE(py.Start({kPython, MB_PYCLIENT, "tcp", std::to_string(port), "clock", "stop", "badhour", "clock"}));
    ExpectClock(py.Line());
    EXPECT_EQ(py.Line(), "STOP OK");
    EXPECT_EQ(g_stops, 1);
    EXPECT_EQ(py.Line(), "BADHOUR EXCEPTION 3");
    ExpectClock(py.Line());
    EXPECT_EQ(server.GetName(), L"IPPort:" + std::to_wstring(port));
    EXPECT_TRUE(server.Stop());
}

TEST_F(MBSlavePeers, LibmodbusReadsFloatTagsInBothWordOrders) {
    Tagged msw(100, mbHoldingRegister, mbFloat, mbLowReg);
    msw.source.Set(12.5);
    Tagged lsw(102, mbHoldingRegister, mbFloat, mbHiReg);
    lsw.source.Set(-3.25);
    TMBTcpServer server;
    server.m_Enable = true;
    server.m_EnableLAN = false;
    server.m_Port = 0;
    ASSERT_TRUE(server.Start());
    Child master;
    ASSERT_TRUE(master.Start({MB_REFMASTER, std::to_string(server.GetPort()), "100"}));
    EXPECT_EQ(master.Line(), "FLOATS 12.5 -3.25");
    EXPECT_TRUE(server.Stop());
}

}  // namespace
