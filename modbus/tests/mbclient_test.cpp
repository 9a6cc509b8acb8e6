// The serial master on a simulated line and the virtual clock, and on a simulated RS-485 bus.
#include <algorithm>
#include <string>
#include <vector>

#include "mb_helpers.h"
#include "modbus/mbclient.h"
#include "platform/kernel/clock.h"
#include "platform/sim/rs485bus.h"
#include "setup/property.h"

namespace {

using namespace mbtest;
constexpr sim::Nanos kMs = sim::kMs;

// Each int is cut to its low byte, so values such as 0xC4 or 0x83 give the raw byte and not a
// character text.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// A master with open test access.
class Master : public TMBSerialClient {
public:
    // Every test starts at 19200 baud on COM2:, which LineTest maps to the simulated line; the
    // baud sets the character time, and the device ends a request after three character times of
    // silence.
    Master() {
        SetPortName(L"COM2:");
        Settings().baudRate = 19200;
    }
};

class MBSerialMaster : public LineTest {
protected:
    // Every request is answered with the reply after 5 ms.
    void AnswerWith(const std::string& reply) {
        // The responder ignores the request it is given and replaces any earlier one, so every
        // later request in the test gets these same bytes.
        device.responder = [reply](const std::string&) { return ScriptedDevice::Pieces{{5 * kMs, reply}}; };
    }
    Master master;
    // Made with the fixture, so it holds the Debug and Warning lines of this test only.
    ReportLines lines;
};

TEST_F(MBSerialMaster, ReadRegistersRequestAndReply) {
    AnswerWith(WithCrc(Bytes({1, 3, 4, 0x12, 0x34, 0xAB, 0xCD})));
    unsigned short values[2] = {};
    EXPECT_TRUE(OnThread([&] { return master.ReadRegisters(1, 2, values, true); }));
    ASSERT_EQ(device.Requests().size(), 1u);
    // Register 1 goes out as address 0 and `true` selects function 3; the CRC follows low byte
    // first (0xC4, then 0x0B).
    EXPECT_EQ(device.Requests()[0], Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
    EXPECT_EQ(values[0], 0x1234);
    EXPECT_EQ(values[1], 0xABCD);
    EXPECT_TRUE(lines.Has(L"COM2:: OpenPort()"));
    EXPECT_TRUE(lines.HasPrefix(L"COM2:: LineStatus = CTS:"));
    EXPECT_TRUE(lines.Has(L"COM2:: sent: 0x01 0x03 0x00 0x00 0x00 0x02 0xC4 0x0B "));
    EXPECT_TRUE(lines.HasPrefix(L"COM2:: received: 0x01 0x03 0x04 0x12 "));

    // A reply too short for the count.
    AnswerWith(WithCrc(Bytes({1, 4, 2, 0x12, 0x34})));
    // With `false` the request uses function 4, and register 10 goes out as address 9. The reply's
    // byte count of 2 cannot hold two registers, which need 4 bytes.
    EXPECT_FALSE(OnThread([&] { return master.ReadRegisters(10, 2, values, false); }));
    EXPECT_EQ(device.Requests().back().substr(0, 6), Bytes({1, 4, 0, 9, 0, 2}));
    EXPECT_TRUE(lines.Has(L"COM2:: Unexpected response size to read registers."));
}

TEST_F(MBSerialMaster, WritesAndTheirReplies) {
    // Register 5 goes out as address 4. Counts 0 and 1 send function 6 with the single value;
    // count 2 sends function 16 with byte count 4 and both words high byte first.
    unsigned short v[2] = {0x0102, 0x0304};
    struct Row {
        int count;
        std::string reply;  // without address and CRC
        std::string request;
        bool ok;
    } rows[] = {
        {1, Bytes({6, 0, 4, 1, 2}), Bytes({6, 0, 4, 1, 2}), true},
        {0, Bytes({6, 0, 4, 1, 2}), Bytes({6, 0, 4, 1, 2}), true},
        {1, Bytes({16, 0, 4, 0, 1}), Bytes({6, 0, 4, 1, 2}), true},  // a function-16 reply will do
        {2, Bytes({16, 0, 4, 0, 2}), Bytes({16, 0, 4, 0, 2, 4, 1, 2, 3, 4}), true},
        {2, Bytes({16, 0, 4}), Bytes({16, 0, 4, 0, 2, 4, 1, 2, 3, 4}), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.count);
        AnswerWith(WithCrc("\x01" + r.reply));
        // The last row's function-16 reply lacks the quantity, so the call fails and logs the size
        // warning checked after the loop.
        EXPECT_EQ(OnThread([&] { return master.WriteRegisters(5, r.count, v); }), r.ok);
        EXPECT_EQ(device.Requests().back(), WithCrc("\x01" + r.request));
    }
    EXPECT_TRUE(lines.Has(L"COM2:: Unexpected size of response to write registers."));

    AnswerWith(WithCrc(Bytes({1, 5, 0, 6, 0xFF, 0})));
    // Any nonzero value is sent as 0xFF00 and zero as 0x0000; coil 7 goes out as address 6.
    EXPECT_TRUE(OnThread([&] { return master.WriteCoil(7, 3); }));
    EXPECT_EQ(device.Requests().back(), WithCrc(Bytes({1, 5, 0, 6, 0xFF, 0})));
    EXPECT_TRUE(OnThread([&] { return master.WriteCoil(7, 0); }));  // the echo is not compared
    EXPECT_EQ(device.Requests().back(), WithCrc(Bytes({1, 5, 0, 6, 0, 0})));

    AnswerWith(WithCrc(Bytes({1, 15, 0, 0, 0, 10})));
    unsigned char coils[2] = {0x55, 0x01};
    // Coil 1 becomes address 0, with 10 coils packed into 2 bytes. The next reply carries function
    // 3, and the call fails on it.
    EXPECT_TRUE(OnThread([&] { return master.WriteCoils(1, 10, 2, coils); }));
    EXPECT_EQ(device.Requests().back(), WithCrc(Bytes({1, 15, 0, 0, 0, 10, 2, 0x55, 0x01})));
    AnswerWith(WithCrc(Bytes({1, 3, 0, 0, 0, 10})));
    EXPECT_FALSE(OnThread([&] { return master.WriteCoils(1, 10, 2, coils); }));
    EXPECT_TRUE(lines.Has(L"COM2:: Unexpected function code in response to write coils."));
}

TEST_F(MBSerialMaster, DiscretesArePacked) {
    AnswerWith(WithCrc(Bytes({1, 1, 2, 0xA5, 0x03})));
    unsigned char bits[3] = {0xEE, 0xEE, 0xEE};
    // The reply's two bytes are copied as they come; the third byte keeps its 0xEE, so nothing is
    // written past what the reply holds.
    EXPECT_TRUE(OnThread([&] { return master.ReadDiscretes(1, 10, bits, true); }));
    EXPECT_EQ(bits[0], 0xA5);
    EXPECT_EQ(bits[1], 0x03);
    EXPECT_EQ(bits[2], 0xEE);
    // Ten discretes need at least four bytes.
    AnswerWith(WithCrc(Bytes({1, 2, 1, 0xA5})));
    EXPECT_FALSE(OnThread([&] { return master.ReadDiscretes(1, 10, bits, false); }));
    EXPECT_TRUE(lines.Has(L"COM2:: Unexpected size of response to read discretes."));
}

TEST_F(MBSerialMaster, ExceptionsAreReportedAndNotRetried) {
    // Two retries would allow three requests, yet each row adds only one: an exception reply ends
    // the call at once.
    master.SetNumRetries(2);
    struct Row {
        int code;
        const wchar_t* warning;
    } rows[] = {
        {2, L"COM2: modbus exception, illegal data address"},
        {1, L"COM2: modbus exception, illegal function"},
        {11, L"COM2: modbus exception, gateway target device failed to respond"},
        {7, L"COM2:: unknown modbus exception"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        const size_t before = device.Requests().size();
        AnswerWith(WithCrc(Bytes({1, 0x83, r.code})));
        unsigned short v[1];
        EXPECT_FALSE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
        EXPECT_EQ(device.Requests().size(), before + 1);
        EXPECT_TRUE(lines.Has(r.warning));
        // The warning texts differ by code; the unknown code 7 is logged under "COM2::".
        // GetLastException keeps the code just received.
        EXPECT_EQ(master.GetLastException(), r.code);
    }
    // A reply with bit 7 and nothing more is a wrong function.
    AnswerWith(WithCrc(Bytes({1, 0x83})));
    unsigned short v[1];
    EXPECT_FALSE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    EXPECT_TRUE(lines.Has(L"COM2:: Unexpected function code in response to read registers."));
}

TEST_F(MBSerialMaster, BroadcastAwaitsNothing) {
    // Device ID 0 is a broadcast.
    master.SetDeviceID(0);
    AnswerWith(WithCrc(Bytes({0, 3, 2, 0, 1})));
    unsigned short v[1];
    const DWORD begun = GetTickCount();
    // The call fails within 100 ms instead of waiting for the reply, and no time-out line is
    // logged.
    EXPECT_FALSE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    EXPECT_LT(GetTickCount() - begun, 100u);
    // Running the clock 10 ms lets the scripted reply, due 5 ms after the request, go out on the
    // line. The request count stays at one.
    ASSERT_TRUE(VirtualClock::RunFor(10));
    EXPECT_EQ(device.Requests().size(), 1u);
    EXPECT_TRUE(lines.Has(L"COM2:: Unexpected function code in response to read registers."));
    EXPECT_FALSE(lines.HasPrefix(L"COM2:: timed out"));
}

TEST_F(MBSerialMaster, OtherSlavesAreIgnoredUntilTheDeadline) {
    // Slave 5 answers at 5 ms and slave 1 at 60 ms, both inside the 200 ms wait, so only slave 1's
    // reply is used.
    master.SetSlaveTimeout(200);
    device.responder = [](const std::string&) {
        return ScriptedDevice::Pieces{{5 * kMs, WithCrc(Bytes({5, 3, 2, 0, 9}))},
                                      {60 * kMs, WithCrc(Bytes({1, 3, 2, 0, 7}))}};
    };
    unsigned short v[1] = {};
    EXPECT_TRUE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    EXPECT_EQ(v[0], 7);
    EXPECT_TRUE(lines.Has(L"COM2:: ignoring message from slave 5"));

    // Only other slaves: the deadline set when waiting began ends it.
    device.responder = [](const std::string&) {
        ScriptedDevice::Pieces p;
        // Replies from slave 5 come every 30 ms up to 270 ms. If each one restarted the 200 ms
        // wait, the call would run past 260 ms.
        for (int i = 1; i <= 9; ++i) p.push_back({i * 30 * kMs, WithCrc(Bytes({5, 3, 2, 0, 9}))});
        return p;
    };
    const DWORD begun = GetTickCount();
    EXPECT_FALSE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    const DWORD took = GetTickCount() - begun;
    EXPECT_GE(took, 200u);
    EXPECT_LE(took, 260u);
    EXPECT_TRUE(lines.Has(L"COM2:: timed out waiting for response"));
}

TEST_F(MBSerialMaster, RetriesWithASilentSlave) {
    master.SetNumRetries(2);
    // Three attempts of 300 ms each give at least 900 ms. The 960 ms bound leaves room for sending
    // the frames.
    master.SetSlaveTimeout(300);
    unsigned short v[1];
    const DWORD begun = GetTickCount();
    EXPECT_FALSE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    const DWORD took = GetTickCount() - begun;
    EXPECT_EQ(device.Requests().size(), 3u);
    // The port is opened once per attempt, so three requests mean three OpenPort lines.
    EXPECT_EQ(device.Opens(), 3);
    EXPECT_GE(took, 900u);
    EXPECT_LE(took, 960u);
    EXPECT_EQ(lines.Count(L"COM2:: timed out waiting for response"), 3);
    EXPECT_EQ(lines.Count(L"COM2:: OpenPort()"), 3);
}

TEST_F(MBSerialMaster, AsciiRequestsAndReplies) {
    master.Settings().protocol = mbASCII;
    master.SetDeviceID(0x11);
    AnswerWith(":11030200FFEB\r\n");
    unsigned short v[1] = {};
    // Register 0x6C goes out as address 0x6B, in hex text with the LRC 0x80 before CR LF. The
    // reply's data bytes 00 FF give 0x00FF.
    EXPECT_TRUE(OnThread([&] { return master.ReadRegisters(0x6C, 1, v, true); }));
    ASSERT_EQ(device.Requests().size(), 1u);
    EXPECT_EQ(device.Requests()[0], ":1103006B000180\r\n");
    EXPECT_EQ(v[0], 0x00FF);
    // In ASCII mode the master sets the line to 7 data bits.
    EXPECT_EQ(device.Settings().dataBits, 7);
}

TEST_F(MBSerialMaster, SettingsFromTheProperties) {
    TPropertyList list;
    TProperty port(L"Port"), baud(L"BaudRate"), parity(L"Parity"), protocol(L"Protocol"), rs485(L"RS485"),
        pre(L"RTSPreDataMS");
    port = 3;
    baud = 9600;
    parity = L"Even";
    protocol = L"ASCII";
    rs485 = true;
    pre = 25;
    // RTSPostDataMS is not in the list.
    for (TProperty* p : {&port, &baud, &parity, &protocol, &rs485, &pre}) list.Add(*p);
    Master m;
    m.LoadSerialSettings(list);
    // Port 3 gives the name "COM3:", and "Even" gives parity 2.
    EXPECT_EQ(std::wstring(m.GetName().c_str()), L"COM3:");
    EXPECT_EQ(m.Settings().baudRate, 9600);
    EXPECT_EQ(m.Settings().parity, 2);
    EXPECT_EQ(m.Settings().protocol, mbASCII);
    EXPECT_TRUE(m.Settings().rs485);
    EXPECT_EQ(m.Settings().rtsPreDataMS, 25);
    EXPECT_EQ(m.Settings().rtsPostDataMS, 0);  // missing: left alone
    // The device ID is not taken from these properties and keeps its value of 1.
    EXPECT_EQ(m.GetDeviceID(), 1);
    parity = L"even";  // compared exactly
    protocol = L"RTU";
    // Loading again overwrites only what the list holds. "even" does not match, so the test
    // expects parity 0.
    m.LoadSerialSettings(list);
    EXPECT_EQ(m.Settings().parity, 0);
    EXPECT_EQ(m.Settings().protocol, mbRTU);
}

// Two slaves on a simulated RS-485 bus behind COM2:.
class MBBus : public ::testing::Test {
protected:
    // Slaves 1 and 2 hold 111 and 222 in register 1. RS-485 mode and a 200 ms time-out are the
    // defaults that single tests change.
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:bus"));
        one.SetRegister(1, 111);
        two.SetRegister(1, 222);
        bus.Add(&one);
        bus.Add(&two);
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &bus));
        master.Settings().rs485 = true;
        master.SetSlaveTimeout(200);
    }
    void TearDown() override {
        sim::Detach(&bus);
        KeepTimeMovingAtExit();
    }
    sim::Rs485Bus bus;
    sim::RtuSlave one{1}, two{2};
    Master master;
};

TEST_F(MBBus, OnlyTheAddressedSlaveAnswers) {
    unsigned short v[1] = {};
    master.SetDeviceID(2);
    // The request to slave 2 comes first.
    EXPECT_TRUE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    EXPECT_EQ(v[0], 222);
    master.SetDeviceID(1);
    EXPECT_TRUE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    EXPECT_EQ(v[0], 111);
    EXPECT_EQ(one.Requests().size(), 1u);
    EXPECT_EQ(two.Requests().size(), 1u);
    ASSERT_EQ(bus.Transmissions().size(), 2u);
    EXPECT_EQ(bus.Transmissions()[0].drop, 1);
    // The bus records one transmission per read. The test expects drop 1 for the first and drop 0
    // for the second.
    EXPECT_EQ(bus.Transmissions()[1].drop, 0);
    unsigned short w[1] = {999};
    // The write to register 1 of slave 1 leaves slave 2's register at 222.
    EXPECT_TRUE(OnThread([&] { return master.WriteRegisters(1, 1, w); }));
    EXPECT_EQ(one.Register(1), 999);
    EXPECT_EQ(two.Register(1), 222);
}

TEST_F(MBBus, TheTransmitterMustBeEnabled) {
    ReportLines lines;
    unsigned short v[1] = {};
    // Neither RS-485 mode nor RTS: the request never reaches the bus.
    master.Settings().rs485 = false;
    EXPECT_FALSE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    // Lost counts what went out while the transmitter was off.
    EXPECT_GT(bus.Lost(), 0u);
    EXPECT_TRUE(one.Requests().empty());
    // RTS raised by the program around the frame.
    master.Settings().rtsPreDataMS = 2;
    EXPECT_TRUE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    EXPECT_EQ(v[0], 111);
}

TEST_F(MBBus, CollisionsSpoilRepliesAndARetryRecovers) {
    unsigned short v[1] = {};
    master.SetNumRetries(1);
    // One collision is injected. The first read is spoiled, and the single retry gets 111.
    bus.InjectCollisions(1);
    EXPECT_TRUE(OnThread([&] { return master.ReadRegisters(1, 1, v, true); }));
    EXPECT_EQ(v[0], 111);
    ASSERT_EQ(bus.Transmissions().size(), 2u);
    EXPECT_TRUE(bus.Transmissions()[0].collided);
    EXPECT_FALSE(bus.Transmissions()[1].collided);
    // Slave 1 received both requests, so the collision spoiled the reply and not the request.
    EXPECT_EQ(one.Requests().size(), 2u);
}

}  // namespace
