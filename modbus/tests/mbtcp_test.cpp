// The TCP master's bookkeeping: instance names, the shared LAN user, a peer that is not there.
#include <string>

#include "base/net/lanmgr.h"
#include "mb_helpers.h"
#include "modbus/mbclient.h"

namespace {

using mbtest::ReportLines;

// Checks the TCP master's static bookkeeping and its failure path. A master's name reads
// address:port-index, where the index counts every instance ever built. All instances share one
// LAN handle under the user "Modbus master(s)", held only while any instance is active. A master
// with no peer must log each failed connect and send, and must never reach the receive step.
TEST(MBTcpMaster, NamesAndTheSharedLanUser) {
    EXPECT_EQ(TMBTcpClient::m_iActiveCount, 0);
    {
        TMBTcpClient first;
        EXPECT_EQ(std::wstring(first.GetName().c_str()), L"192.168.0.1:502-0");
        EXPECT_EQ(first.GetDeviceID(), 255);
        TMBTcpClient second;
        second.SetIPAddress(L"10.0.0.7");
        second.SetIPPort(5020);
        EXPECT_EQ(std::wstring(second.GetName().c_str()), L"10.0.0.7:5020-1");
        EXPECT_EQ(TMBTcpClient::m_iActiveCount, 2);
        ASSERT_NE(TMBTcpClient::m_hLan, INVALID_HANDLE_VALUE);
        EXPECT_EQ(std::wstring(LanMgr.GetUserName(TMBTcpClient::m_hLan).c_str()), L"Modbus master(s)");
    }
    EXPECT_EQ(TMBTcpClient::m_iActiveCount, 0);
    EXPECT_EQ(TMBTcpClient::m_hLan, INVALID_HANDLE_VALUE);
    TMBTcpClient third;
    // The index is 2 although the active count fell to 0, so the index is not reset when instances
    // go away.
    EXPECT_EQ(std::wstring(third.GetName().c_str()), L"192.168.0.1:502-2");
}

TEST(MBTcpMaster, NoPeerFailsEveryAttempt) {
    ReportLines lines;
    TMBTcpClient master;
    master.SetIPAddress(L"127.0.0.1");
    master.SetIPPort(1);  // nothing listens there
    master.SetNumRetries(1);
    unsigned short v[1];
    EXPECT_FALSE(master.ReadRegisters(1, 1, v, true));
    const std::wstring name = master.GetName().c_str();
    // One retry means two attempts, so each failure message appears twice.
    EXPECT_EQ(lines.Count(name + L": failed connecting."), 2);
    EXPECT_EQ(lines.Count(L"Modbus: failed sending command to " + name + L"."), 2);
    EXPECT_FALSE(lines.Has(name + L": In Recv()"));
}

}  // namespace
