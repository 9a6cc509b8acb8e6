// The masters against real Modbus peers: pymodbus (TCP, and RTU and ASCII over a socat
// pseudo-terminal pair) and a libmodbus reference slave; our checksums against pymodbus' helpers.
// Real time: the peers are other processes.
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mb_helpers.h"
#include "mb_peers.h"
#include "modbus/mbclient.h"
#include "platform/serial/serial.h"
#include "testsupport/socat.h"

namespace {

using namespace mbtest;

// What both slaves hold: registers 1000 + n, input registers 2000 + n, coils on for odd n.
void ReadsAndWrites(TMBClient& master) {
    unsigned short regs[3] = {};
    EXPECT_TRUE(master.ReadRegisters(1, 3, regs, true));
    EXPECT_EQ(regs[0], 1001);
    EXPECT_EQ(regs[2], 1003);
    EXPECT_TRUE(master.ReadRegisters(10, 1, regs, false));
    EXPECT_EQ(regs[0], 2010);
    unsigned char coils[2] = {};
    EXPECT_TRUE(master.ReadDiscretes(1, 10, coils, true));
    EXPECT_EQ(coils[0], 0x55);
    EXPECT_EQ(coils[1], 0x01);
    unsigned short w[2] = {7, 8};
    EXPECT_TRUE(master.WriteRegisters(20, 2, w));
    EXPECT_TRUE(master.WriteRegisters(22, 1, w));
    EXPECT_TRUE(master.ReadRegisters(20, 3, regs, true));
    EXPECT_EQ(regs[0], 7);
    EXPECT_EQ(regs[1], 8);
    EXPECT_EQ(regs[2], 7);
    EXPECT_TRUE(master.WriteCoil(1, 0));
    unsigned char on[1] = {0x0F};
    EXPECT_TRUE(master.WriteCoils(5, 4, 1, on));
    EXPECT_TRUE(master.ReadDiscretes(1, 8, coils, true));
    EXPECT_EQ(coils[0], 0xF4);
    // Beyond the map: exception 2.
    EXPECT_FALSE(master.ReadRegisters(150, 2, regs, true));
    EXPECT_EQ(master.GetLastException(), 2);
}

TEST(MBPeers, TcpMasterAgainstPymodbus) {
    const int port = FreePort();
    Child server;
    ASSERT_TRUE(server.Start({kPython, MB_PYSERVER, "tcp", std::to_string(port)}));
    ASSERT_EQ(server.Line(), "READY");
    ASSERT_TRUE(Listening(port));
    TMBTcpClient master;
    master.SetIPAddress(L"127.0.0.1");
    master.SetIPPort(port);
    master.SetDeviceID(1);
    master.SetSlaveTimeout(3000);
    ReadsAndWrites(master);
}

TEST(MBPeers, TcpMasterAgainstLibmodbus) {
    Child server;
    ASSERT_TRUE(server.Start({MB_REFSLAVE}));
    const std::string first = server.Line();
    ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
    const int port = std::stoi(first.substr(5));
    ReportLines lines;
    TMBTcpClient master;
    master.SetIPAddress(L"127.0.0.1");
    master.SetIPPort(port);
    master.SetDeviceID(1);
    master.SetSlaveTimeout(3000);
    ReadsAndWrites(master);
    EXPECT_EQ(server.Line(), "ACCEPT");

    // A late reply to the previous request comes first: skipped whole, and the next request's
    // reply is read from its own header.
    unsigned short v[1] = {};
    EXPECT_TRUE(master.ReadRegisters(51, 1, v, true));
    EXPECT_EQ(v[0], 1051);
    EXPECT_TRUE(lines.HasPrefix(master.GetName().c_str() + std::wstring(L": proto non-zero or trans ID mismatch")));
    EXPECT_TRUE(master.ReadRegisters(2, 1, v, true));
    EXPECT_EQ(v[0], 1002);

    // A new address closes the connection; the next request connects again.
    lines.Clear();
    master.SetIPAddress(L"localhost");
    EXPECT_TRUE(master.ReadRegisters(3, 1, v, true));
    EXPECT_EQ(v[0], 1003);
    EXPECT_TRUE(lines.Has(master.GetName().c_str() + std::wstring(L": Connecting")));
    EXPECT_EQ(server.Line(), "ACCEPT");
}

class MBSerialPeers : public ::testing::TestWithParam<const char*> {};

TEST_P(MBSerialPeers, SerialMasterAgainstPymodbus) {
    const std::string mode = GetParam();
    testsupport::SocatPair pair;
    ASSERT_TRUE(pair.Start());
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + pair.paths[0]));
    Child server;
    ASSERT_TRUE(server.Start({kPython, MB_PYSERVER, mode, pair.paths[1], "19200"}));
    ASSERT_EQ(server.Line(), "READY");
    TMBSerialClient master;
    master.SetPortName(L"COM2:");
    master.Settings().baudRate = 19200;
    master.Settings().protocol = mode == "rtu" ? mbRTU : mbASCII;
    master.SetSlaveTimeout(3000);
    // The server may still be opening its end.
    unsigned short v[1] = {};
    master.SetNumRetries(10);
    ReportLines dbg;
    const bool first = master.ReadRegisters(1, 1, v, true);
    if (!first) for (auto& l : dbg.Texts()) fprintf(stderr, "%ls\n", l.c_str());
    ASSERT_TRUE(first);
    master.SetNumRetries(2);
    ReadsAndWrites(master);
}

INSTANTIATE_TEST_SUITE_P(Framing, MBSerialPeers, ::testing::Values("rtu", "ascii"));

std::string Hex(const std::string& bytes) {
    std::string text;
    for (unsigned char c : bytes) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", c);
        text += h;
    }
    return text;
}

TEST(MBPeers, ChecksumsAgreeWithPymodbus) {
    std::mt19937 rng(31);
    std::vector<std::string> frames;
    std::ostringstream hex;
    for (int n = 1; n <= 60; ++n) {
        std::string f;
        for (int i = 0; i < n * 4; ++i) f.push_back(static_cast<char>(rng() & 0xFF));
        frames.push_back(f);
        hex << Hex(f) << ' ';
    }
    Child py;
    ASSERT_TRUE(py.Start({kPython, "-c",
                          "import sys\n"
                          "from pymodbus.utilities import computeCRC, computeLRC\n"
                          "for h in sys.argv[1].split():\n"
                          "    b = bytes.fromhex(h)\n"
                          "    print(computeCRC(b), computeLRC(b), flush=True)\n",
                          hex.str()}));
    for (const std::string& f : frames) {
        std::istringstream line(py.Line());
        unsigned crc = 0, lrc = 0;
        ASSERT_TRUE(line >> crc >> lrc);
        const unsigned short ours =
            CRC16(reinterpret_cast<const unsigned char*>(f.data()), static_cast<unsigned short>(f.size()));
        // pymodbus gives the two bytes in the order they go on the line.
        EXPECT_EQ(crc, unsigned((ours & 0xFF) << 8 | ours >> 8));
        const std::string text = Hex(f);
        EXPECT_EQ(lrc, CalculateLRC(text.c_str(), static_cast<int>(text.size())));
    }
}

}  // namespace
