// Modbus inputs and outputs, GetTag inputs and SendTime: against fake station-protocol hooks, a
// libmodbus slave that records what it is written and the pymodbus slave, over TCP and over a
// socat pseudo-terminal pair. Real time where a peer is another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "modbus/mbmgr.h"
#include "modbus/tests/mb_peers.h"
#include "modbus/tests/mb_tagsource.h"
#include "platform/serial/serial.h"
#include "ports/coms.h"
#include "readertest.h"
#include "setup/tests/helpers.h"
#include "testsupport/socat.h"

namespace {

// Measurements and inputs in the station's list, read on the test's own thread (no virtual
// clock: the peers run in real time).
class ModbusIO : public testing::Test {
protected:
    void TearDown() override {
        for (TMeasurement* m : Measurements) delete m;
        Measurements.clear();
        Engine.m_SampleCache.ClearAll();
        g_lpfnGetTag = nullptr;
        g_lpfnSendTime = nullptr;
    }
    TMeasurement& AddMeasurement(const wchar_t* type) {
        auto* m = new TMeasurement(type);
        for (TInput* i : m->m_Inputs) delete i;
        m->m_Inputs.clear();
        for (TOutput* o : m->m_Outputs) delete o;
        m->m_Outputs.clear();
        m->m_nIndex = static_cast<int>(Measurements.size());
        Measurements.push_back(m);
        return *m;
    }
    TInput& AddInput(TMeasurement& m, const wchar_t* type) {
        auto* input = new TInput(m, type, L"");
        input->m_nIndex = static_cast<int>(m.m_Inputs.size());
        m.m_Inputs.push_back(input);
        return *input;
    }
    // An MBSensor input on the TCP slave at the port, or on the serial port.
    TInput& Sensor(int port, int base, int count, int target, int valueType, int msw = 0, int registerType = 3) {
        TInput& in = AddInput(AddMeasurement(L"Instantaneous"), L"MBSensor");
        if (port > 0) {
            in.m_MBDeviceType = L"TCP/IP";
            in.m_IPAddress = L"127.0.0.1";
            in.m_IPPort = port;
        } else {
            in.m_MBDeviceType = L"Serial";
            in.m_COMPort = L"COM2:";
        }
        in.m_Timeout = 3000;
        in.m_BaseRegister = base;
        in.m_NumRegisters = count;
        in.m_TargetRegister = target;
        in.m_ValueType = valueType;
        in.m_MSW = msw;
        in.m_RegisterType = registerType;
        return in;
    }
    static CSensorData Read(TInput& in) {
        Engine.m_SampleCache.ClearAll();
        in.Execute(TTime::GetCurrentTime(), false, false);
        return in.GetData();
    }
    // A reading by an input that goes away with its master's connection (the slaves serve one
    // connection at a time).
    static CSensorData ReadOnce(TInput& in) {
        CSensorData d = Read(in);
        Drop(*in.m_pMeasurement);
        return d;
    }
    static void Drop(TMeasurement& m) {
        Measurements.erase(std::find(Measurements.begin(), Measurements.end(), &m));
        delete &m;
    }
    static void RunOnce(TMeasurement& m) {
        Run(m);
        Drop(m);
    }
    // An MBOut measurement writing its constant input's value.
    TMeasurement& Out(int port, int target, int valueType, double value, int msw = 0) {
        TMeasurement& m = AddMeasurement(L"MBOut");
        if (port > 0) {
            m.m_MBDeviceType = L"TCP/IP";
            m.m_IPAddress = L"127.0.0.1";
            m.m_IPPort = port;
        } else {
            m.m_MBDeviceType = L"Serial";
            m.m_COMPort = L"COM2:";
        }
        m.m_Timeout = 3000;
        m.m_TargetRegister = target;
        m.m_ValueType = valueType;
        m.m_MSW = msw;
        TInput& in = AddInput(m, L"Constant");
        in.m_ConstValue = value;
        return m;
    }
    static void Run(TMeasurement& m) { m.Execute(TTime::GetCurrentTime(), false, false); }

    ReportLines lines;
};

// ---- our own side ----

TEST_F(ModbusIO, SerialPortWithoutModbusAndBlocksNoRequestCarries) {
    TMeasurement& out = Out(0, 1, 4, 1.0);
    out.m_COMPort = L"COM7:";
    Run(out);
    EXPECT_TRUE(lines.Has(out.GetFullName() + L": MODBUS on COM7: not found!"));
    TInput& in = Sensor(0, 1, 1, 1, 1);
    in.m_COMPort = L"COM7:";
    EXPECT_EQ(qualityBad, Read(in).m_Quality);
    EXPECT_TRUE(lines.Has(in.GetFullName() + L": MODBUS on COM7: not found!"));

    // Extended copies no single request can carry are refused before any master is asked for.
    struct Case {
        const wchar_t* type;
        int count;
    } cases[] = {{L"Holding Register", 0}, {L"Holding Register", 124}, {L"Coil", 1969}, {L"Coil", -1}};
    for (const Case& c : cases) {
        lines.Clear();
        out.m_ExtendedWrite = true;
        out.m_RegisterType = c.type;
        out.m_NumRegisters = c.count;
        Run(out);
        EXPECT_TRUE(lines.Contains(L"out of range")) << c.type << c.count;
        EXPECT_FALSE(lines.Contains(L"not found!")) << c.type << c.count;
    }
    TInput& none = Sensor(1, 1, 0, 1, 1);  // TCP: a master of its own, never connected
    EXPECT_EQ(qualityBad, Read(none).m_Quality);
    EXPECT_TRUE(lines.Has(none.GetFullName() + L": num registers out of range at 0"));
}

struct TagCall {
    int port = 0;
    std::wstring path, tag, user, password;
    int ipPort = 0;
};
std::vector<TagCall> g_tagCalls;
bool g_tagResult = true;

bool FakeGetTag(CSensorData& reading, int port, CString path, CString tag, int ipPort, CString user, CString password) {
    g_tagCalls.push_back({port, path.c_str(), tag.c_str(), user.c_str(), password.c_str(), ipPort});
    reading.m_ID = tag;
    reading.m_Units = L"NA";
    reading.m_Value = 42.5;
    reading.m_Quality = qualityGood;
    return g_tagResult;
}
bool FakeSendTime(int port, CString, int, CString, CString) {
    g_tagCalls.push_back({port, L"", L"", L"", L"", 0});
    return port != -1;
}

TEST_F(ModbusIO, GetTagPortIndexesAndItsReader) {
    g_tagCalls.clear();
    g_tagResult = true;
    TInput& in = AddInput(AddMeasurement(L"Instantaneous"), L"GetTag");
    in.m_TagName = L"Stage:2";
    in.m_UserName = L"op";
    in.m_Password = L"pw";
    // Not installed: the prepared reading, and nothing said.
    CSensorData d = Read(in);
    EXPECT_EQ(qualityBad, d.m_Quality);
    EXPECT_FALSE(lines.Contains(L"get tag failed"));

    g_lpfnGetTag = &FakeGetTag;
    struct Case {
        const wchar_t* port;
        int index;
    } cases[] = {{L"COM3:", 2}, {L"None", -1}, {L"TCP/IP", -2}, {L"COM1:", 0}, {L"COMx:", -1}};
    for (const Case& c : cases) {
        in.m_DevicePort = c.port;
        in.m_strSampleKey.Empty();
        d = Read(in);
        ASSERT_FALSE(g_tagCalls.empty());
        EXPECT_EQ(c.index, g_tagCalls.back().port) << c.port;
        EXPECT_EQ(L"Stage:2", g_tagCalls.back().tag);
        EXPECT_EQ(L"pw", g_tagCalls.back().password);
        EXPECT_DOUBLE_EQ(42.5, d.m_Value.AsDouble());
        EXPECT_EQ(qualityGood, d.m_Quality);
        // Its own time stamps, identifier and units stay.
        EXPECT_EQ(in.GetFullName(), d.m_ID);
        EXPECT_NE(L"NA", std::wstring(d.m_Units));
    }
    g_tagResult = false;
    d = Read(in);
    EXPECT_EQ(qualityBad, d.m_Quality);
    EXPECT_TRUE(lines.Has(in.GetFullName() + L": get tag failed"));
}

TEST_F(ModbusIO, SendTimeThroughItsHook) {
    g_tagCalls.clear();
    TMeasurement& m = AddMeasurement(L"SendTime");
    m.m_DevicePort = L"None";
    Run(m);  // the station-protocol library is not there: nothing at all
    EXPECT_TRUE(g_tagCalls.empty());
    EXPECT_FALSE(lines.Contains(L"send time failed"));

    g_lpfnSendTime = &FakeSendTime;
    Run(m);
    EXPECT_TRUE(lines.Has(m.GetFullName() + L": send time failed"));
    lines.Clear();
    m.m_DevicePort = L"COM3:";
    Run(m);
    EXPECT_EQ(2, g_tagCalls.back().port);
    m.m_DevicePort = L"TCP/IP";
    Run(m);
    EXPECT_EQ(-2, g_tagCalls.back().port);
    EXPECT_FALSE(lines.Contains(L"send time failed"));
}

// ---- the libmodbus slave that records its writes ----

class RecordingSlave : public ModbusIO {
protected:
    void SetUp() override {
        ASSERT_TRUE(slave.Start({MB_RECSLAVE, "tcp"}));
        const std::string first = slave.Line();
        ASSERT_EQ(0u, first.rfind("PORT ", 0)) << first;
        port = std::stoi(first.substr(5));
    }
    mbtest::Child slave;
    int port = 0;
};

TEST_F(RecordingSlave, SensorValuesByTypeAndWordOrder) {
    struct Case {
        int base, count, target, valueType, msw, registerType;
        double expected;
    } cases[] = {
        {20, 2, 20, 4, 1, 3, 1.0},                       // 0000 3F80, "Hi Reg"
        {20, 2, 20, 4, 0, 3, 2.2779e-41},                // the same words, "Low Reg": pattern 0x00003F80
        {30, 2, 30, 3, 0, 3, -1.0},                      // uint 4294967295
        {1, 4, 3, 1, 0, 3, 1003.0},                      // ushort in a block
        {30, 1, 30, 0, 0, 3, -1.0},                      // short
        {5, 3, 6, 1, 0, 2, 2006.0},                      // input register
    };
    for (const Case& c : cases) {
        CSensorData d = ReadOnce(Sensor(port, c.base, c.count, c.target, c.valueType, c.msw, c.registerType));
        EXPECT_EQ(qualityGood, d.m_Quality) << c.base << " " << c.valueType;
        // The tiny number is below what a reading keeps of its digits.
        if (c.expected != 0 && std::fabs(c.expected) < 1e-30)
            EXPECT_LT(std::fabs(d.m_Value.AsDouble()), 1e-30);
        else
            EXPECT_DOUBLE_EQ(c.expected, d.m_Value.AsDouble()) << c.base << " " << c.valueType;
    }

    // Coils: the value type becomes discrete; odd coils are on.
    TInput& coil = Sensor(port, 1, 10, 3, 4, 0, 1);
    CSensorData d = Read(coil);
    EXPECT_EQ(5, coil.m_ValueType.AsInteger());
    Drop(*coil.m_pMeasurement);
    EXPECT_EQ(qualityGood, d.m_Quality);
    EXPECT_EQ(1, d.m_Value.AsInteger());

    // A target outside the block, and a two-register type at its end.
    TInput& outside = Sensor(port, 1, 2, 5, 1);
    const CString outsideName = outside.GetFullName();
    EXPECT_EQ(qualityBad, ReadOnce(outside).m_Quality);
    EXPECT_TRUE(lines.Has(outsideName + L" register 5 not found"));
    TInput& atEnd = Sensor(port, 1, 2, 2, 4);
    const CString atEndName = atEnd.GetFullName();
    EXPECT_EQ(qualityBad, ReadOnce(atEnd).m_Quality);
    EXPECT_TRUE(lines.Has(atEndName + L": register 3 not read (incorrect value type?)"));
    // Beyond the slave's map: the exception leaves the reading bad.
    EXPECT_EQ(qualityBad, ReadOnce(Sensor(port, 190, 20, 190, 1)).m_Quality);
}

TEST_F(RecordingSlave, OutputWritesValuesAndLocalBlocks) {
    struct Case {
        int valueType, msw;
        double value;
        const char* written;
    } cases[] = {
        {4, 0, 1.0, "WRITE 16 40 2 3F80 0000 "},
        {4, 1, 1.0, "WRITE 16 40 2 0000 3F80 "},
        {1, 0, 70000, "WRITE 6 40 1 1170"},
        {3, 0, 4294967295.0, "WRITE 16 40 2 FFFF FFFF "},
        {2, 1, -2, "WRITE 16 40 2 FFFE FFFF "},
        {0, 0, -1, "WRITE 6 40 1 FFFF"},
        {5, 0, 1, "WRITE 5 40 1 FF00"},
    };
    for (const Case& c : cases) {
        RunOnce(Out(port, 40, c.valueType, c.value, c.msw));
        EXPECT_EQ(c.written, slave.Line()) << c.valueType;
    }

    // Ten local coils, coil 10 (bit 9) on and 3 missing: two bytes, bit 1 of the second set.
    std::vector<std::unique_ptr<mbtest::Tagged>> tags;
    for (int reg = 1; reg <= 10; ++reg) {
        if (reg == 3) continue;
        tags.push_back(std::make_unique<mbtest::Tagged>(reg, mbCoil, mbDiscrete));
        tags.back()->source.Set(reg == 10 || reg == 1 ? 1.0 : 0.0);
    }
    TMeasurement& block = Out(port, 60, 4, 0);
    block.m_ExtendedWrite = true;
    block.m_RegisterType = L"Coil";
    block.m_LocalBaseRegister = 1;
    block.m_NumRegisters = 10;
    Run(block);
    EXPECT_EQ("WRITE 15 60 10 0102", slave.Line());
    EXPECT_TRUE(lines.Has(block.GetFullName() + L": missing local coil 3"));

    // Holding registers: a float tag takes two, a short one, a missing one is 0.
    tags.clear();
    tags.push_back(std::make_unique<mbtest::Tagged>(101, mbHoldingRegister, mbFloat));
    tags.back()->source.Set(1.0);
    tags.push_back(std::make_unique<mbtest::Tagged>(103, mbHoldingRegister, mbShort));
    tags.back()->source.Set(-2);
    block.m_RegisterType = L"Holding Register";
    block.m_LocalBaseRegister = 101;
    block.m_NumRegisters = 4;
    block.m_MSW = 0;
    Run(block);
    EXPECT_EQ("WRITE 16 60 4 3F80 0000 FFFE 0000 ", slave.Line());
    EXPECT_TRUE(lines.Has(block.GetFullName() + L": missing local holding register 104"));
}

TEST_F(RecordingSlave, BlockCopyWhileTagsComeAndGo) {
    // A menu deleting and making tags while the copy reads them: the copy holds the list's lock
    // from a tag's look-up until its value is read, so it never reads a tag being deleted.
    std::atomic<bool> done{false};
    std::thread menus([&] {
        while (!done) {
            std::vector<std::unique_ptr<mbtest::Tagged>> tags;
            for (int reg = 101; reg <= 104; ++reg) {
                tags.push_back(std::make_unique<mbtest::Tagged>(reg, mbHoldingRegister, mbShort));
                tags.back()->source.Set(reg);
            }
        }
    });
    TMeasurement& block = Out(port, 70, 1, 0);
    block.m_ExtendedWrite = true;
    block.m_LocalBaseRegister = 101;
    block.m_NumRegisters = 4;
    for (int i = 0; i < 100; ++i) Run(block);
    done = true;
    menus.join();
    for (int i = 0; i < 100; ++i) {
        const std::string line = slave.Line();
        ASSERT_EQ(0u, line.rfind("WRITE 16 70 4 ", 0)) << line;
        // Each register is its tag's value or 0 for one missing at that moment.
        for (size_t at = 14, reg = 101; reg <= 104; at += 5, ++reg) {
            const std::string word = line.substr(at, 4);
            char expected[5];
            std::snprintf(expected, sizeof expected, "%04X", static_cast<unsigned>(reg));
            EXPECT_TRUE(word == expected || word == "0000") << line;
        }
    }
}

// ---- pymodbus over TCP, and both slaves over a socat pair through the Modbus manager ----

TEST_F(ModbusIO, OutputAndSensorAgainstPymodbusOverTcp) {
    const int port = mbtest::FreePort();
    mbtest::Child server;
    ASSERT_TRUE(server.Start({mbtest::kPython, MB_PYSERVER, "tcp", std::to_string(port)}));
    ASSERT_EQ("READY", server.Line());
    ASSERT_TRUE(mbtest::Listening(port));
    RunOnce(Out(port, 20, 4, 1.0, 1));
    EXPECT_DOUBLE_EQ(1.0, ReadOnce(Sensor(port, 20, 2, 20, 4, 1)).m_Value.AsDouble());
    EXPECT_EQ(0x3F80, ReadOnce(Sensor(port, 21, 1, 21, 1)).m_Value.AsInteger());
    RunOnce(Out(port, 30, 3, 4294967295.0));
    EXPECT_DOUBLE_EQ(-1.0, ReadOnce(Sensor(port, 30, 2, 30, 3)).m_Value.AsDouble());
    EXPECT_FALSE(lines.Contains(L"write failed"));
}

class SerialPeers : public ModbusIO {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.Start());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "tty:" + pair.paths[0]));
        if (!Coms.IsPort(2)) {
            ASSERT_TRUE(Coms.AddPort(2, L"", nullptr, nullptr));
        }
        ASSERT_EQ(SET, MBMgr.Register(2));
        TMBSerialPort* p = MBMgr.FindPort(2);
        ASSERT_NE(nullptr, p);
        p->Stop();
        p->m_Slave = false;
        p->m_BaudRate = 19200;
        p->Start();
    }
    void TearDown() override {
        ModbusIO::TearDown();
        MBMgr.UnRegister(2);
    }
    testsupport::SocatPair pair;
};

TEST_F(SerialPeers, OutputAndSensorThroughTheManagersMasterAgainstBothSlaves) {
    mbtest::Child rec;
    ASSERT_TRUE(rec.Start({MB_RECSLAVE, "rtu", pair.paths[1]}));
    ASSERT_EQ("READY", rec.Line());
    TMeasurement& out = Out(0, 40, 4, 1.0, 1);
    out.m_Retries = 5;  // the slave may still be opening its end
    Run(out);
    EXPECT_EQ("WRITE 16 40 2 0000 3F80 ", rec.Line());
    TInput& in = Sensor(0, 20, 2, 20, 4, 1);
    EXPECT_DOUBLE_EQ(1.0, Read(in).m_Value.AsDouble());
}

TEST_F(SerialPeers, OutputAndSensorAgainstPymodbusRtu) {
    mbtest::Child server;
    ASSERT_TRUE(server.Start({mbtest::kPython, MB_PYSERVER, "rtu", pair.paths[1], "19200"}));
    ASSERT_EQ("READY", server.Line());
    TMeasurement& out = Out(0, 50, 1, 70000);
    out.m_Retries = 10;
    Run(out);
    TInput& in = Sensor(0, 50, 1, 50, 1);
    in.m_Retries = 3;
    CSensorData d = Read(in);
    EXPECT_EQ(qualityGood, d.m_Quality);
    EXPECT_EQ(4464, d.m_Value.AsInteger());
}

}  // namespace
