// The Modbus output tag: every output's tag with its defaults, its "MODBUS" menu, what it does
// for the register map, its setup under "Modbus", and pymodbus reading and writing outputs
// through the station's Modbus TCP slave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "engine/core/measops.h"
#include "engine/outputs/output.h"
#include "frontpanel/editproperty.h"
#include "modbus/mbserver.h"
#include "modbus/mbtags.h"
#include "modbus/tests/mb_peers.h"
#include "setup/xmlsetup.h"
#include "setupmenus/modbustag.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Wait;
using menuwalk::Walk;

namespace {

// Returns the first tag of the output that is a TModbusOutputTag, or nullptr. The tests
// dereference the result straight away, so they rely on every output carrying one.
TModbusOutputTag* TagOf(TOutput& output) {
    for (TOutputTag* tag : output.m_OutputTags)
        if (auto* t = dynamic_cast<TModbusOutputTag*>(tag)) return t;
    return nullptr;
}

// Compares by address with each entry of the global register map, so it finds this exact tag
// object and not just an equal one.
bool InMap(TMBTag* tag) {
    for (int i = 0; i < mbTags.GetSize(); ++i)
        if (&mbTags[i] == tag) return true;
    return false;
}

// Fixture for the tag's own menu. It holds the menu that the panel thread runs, so the menu stays
// alive between Open and Close.
class ModbusTag : public menustation::MenuStation {
protected:
    // The tag's menu runs with the cursor on its first entry.
    void Open(TModbusOutputTag& tag) {
        // CreateMenu's result is cast up to TDisplayItem and then down to TModbusTagMenu. m_pMenu
        // owns it from here, which replaces and frees any menu left from an earlier Open in the
        // same test.
        m_pMenu.reset(static_cast<TModbusTagMenu*>(static_cast<TDisplayItem*>(tag.CreateMenu())));
        TModbusTagMenu& menu = *m_pMenu;
        // The lambda captures the menu by reference. It is safe only because m_pMenu keeps the
        // object alive until TearDown or the next Open.
        panel().Start([&menu] { return menu.Run(); });
    }
    void Close() {
        // Up to three CANCELs back out of an open value editor and then the menu itself, stopping
        // as soon as the run has ended. Finish must then report 0 as the run's result.
        for (int i = 0; i < 3 && !panel().Done(); ++i) panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    void TearDown() override {
        // The base TearDown runs first and the menu is freed only afterwards. Any cleanup the base
        // does with the panel therefore still finds the menu alive.
        MenuStation::TearDown();
        m_pMenu.reset();
    }
    std::unique_ptr<TModbusTagMenu> m_pMenu;
};

// Every output gets exactly one Modbus tag. The defaults are a float in holding register 1 with
// two registers used, and the register tag is already in the map.
TEST_F(ModbusTag, EveryOutputHasOneWithTheDefaults) {
    TMeasurement& m = Add(L"Average");
    for (TOutput* o : m.m_Outputs) {
        EXPECT_EQ(1, std::count_if(o->m_OutputTags.begin(), o->m_OutputTags.end(),
                                   [](TOutputTag* t) { return dynamic_cast<TModbusOutputTag*>(t) != nullptr; }));
    }
    TModbusOutputTag& tag = *TagOf(*m.m_Outputs[0]);
    EXPECT_EQ(CString(L"Modbus"), tag.GetSetupTag());
    EXPECT_EQ(1, tag.GetRegister());
    EXPECT_EQ(mbHoldingRegister, tag.GetRegisterType());
    EXPECT_EQ(mbFloat, tag.GetValueType());
    EXPECT_EQ(0, tag.GetMSW());
    EXPECT_EQ(0, tag.GetMin());
    EXPECT_EQ(65535, tag.GetMax());
    EXPECT_FALSE(tag.IsLiveReading());
    EXPECT_EQ(2, tag.NumRegistersUsed());
    EXPECT_TRUE(InMap(tag.GetRegisterTag()));

    Open(tag);
    // The value line cycles on virtual time: the value at first, the hint after 2000 ms, then
    // after 3000 ms more the register span. NumRegistersUsed of 2 gives "1 - 2".
    Walk(panel(), {{{}, L"BaseRegister", L"1"},
                   {{Wait(2000)}, L"BaseRegister", L"Press SET to change"},
                   {{Wait(3000)}, L"BaseRegister", L"Registers: 1 - 2"}});
    // Starting from BaseRegister, the walk lists every entry down to and including "End MODBUS",
    // with nothing hidden under the defaults.
    const std::vector<std::wstring> entries = menuwalk::Entries(panel());
    EXPECT_EQ((std::vector<std::wstring>{L"BaseRegister", L"Type", L"ValueType", L"MSW", L"Min", L"Max",
                                         L"LiveReading", L"End MODBUS"}),
              entries);
    Close();
}

TEST_F(ModbusTag, TheRegisterTypeDecidesTheValueTypeAndWhatShows) {
    TModbusOutputTag& tag = *TagOf(*Add(L"Instantaneous").m_Outputs[0]);
    Open(tag);
    // Coil: discrete, and ValueType, MSW, Min and Max hidden.
    Walk(panel(), {{{DOWN}, L"Type", L"Holding Register"},
                   {{SET, LEFT, UP, SET}, L"Type", L"Coil"},
                   {{DOWN}, L"LiveReading", nullptr}});
    EXPECT_EQ(mbDiscrete, tag.GetValueType());
    // Holding Register again: ushort, ValueType, Min and Max shown, MSW still hidden.
    Walk(panel(), {{{UP, SET, LEFT, UP, UP, UP, SET}, L"Type", L"Holding Register"}});
    EXPECT_EQ(mbUShort, tag.GetValueType());
    // MSW stays hidden for a ushort, consistent with MSW showing for the two-register types.
    EXPECT_EQ((std::vector<std::wstring>{L"Type", L"ValueType", L"Min", L"Max", L"LiveReading", L"End MODBUS"}),
              menuwalk::Entries(panel()));
    Close();

    // Input Register to Holding Register keeps the value type.
    tag.m_Type = mbInputRegister;
    tag.m_ValueType = mbInt;
    Open(tag);
    // One UP from Input Register picks Holding Register. Unlike the change from Coil, the int
    // value type survives, and with it MSW shows again.
    Walk(panel(), {{{DOWN, SET, UP, SET}, L"Type", L"Holding Register"}});
    EXPECT_EQ(mbInt, tag.GetValueType());
    Walk(panel(), {{{DOWN, DOWN}, L"MSW", nullptr}});
    Close();
}

// The counter is atomic because Count runs on the thread that OnThread starts, not on the test
// thread.
std::atomic<int> g_runs{0};
void Count(TMeasurement&, const TTime&, bool, bool) { ++g_runs; }

TEST_F(ModbusTag, ExecuteRunsOnlyAnEnabledMeasurementThatMeasuresOnRequest) {
    // Both measurement kinds are rerouted to Count, so g_runs counts every run that Execute
    // triggers.
    SetMeasOperationForTest(eInstantaneous, &Count);
    SetMeasOperationForTest(eAverage, &Count);
    TMeasurement& live = Add(L"Instantaneous");
    TMeasurement& average = Add(L"Average");
    // Neither call may run anything: the Average does not measure on request, and the
    // Instantaneous is disabled at that point.
    testsupport::OnThread([&] {
        TagOf(*average.m_Outputs[0])->Execute();  // no live support
        live.m_Enable = false;
        TagOf(*live.m_Outputs[0])->Execute();
        return 0;
    });
    EXPECT_EQ(0, g_runs.load());
    live.m_Enable = true;
    // Once the Instantaneous is enabled again, the same Execute runs it exactly once.
    testsupport::OnThread([&] {
        TagOf(*live.m_Outputs[0])->Execute();
        return 0;
    });
    EXPECT_EQ(1, g_runs.load());
}

// A write through the tag succeeds only when the measurement accepts the value. A default
// Instantaneous refuses it and keeps 4.0. One with a Constant input takes 9.0, but not while
// disabled.
TEST_F(ModbusTag, AWriteIsTakenOnlyWhereTheMeasurementTakesItBack) {
    TMeasurement& constant = Add(L"Instantaneous");
    constant.m_Inputs[0]->SetType(L"Constant");
    TMeasurement& voltage = Add(L"Instantaneous");
    CSensorData r = voltage.m_Outputs[0]->GetData();
    r.m_Value = 4.0;
    voltage.m_Outputs[0]->SetData(r);
    r.m_Value = 9.0;
    EXPECT_FALSE(TagOf(*voltage.m_Outputs[0])->SetData(r));
    EXPECT_DOUBLE_EQ(4.0, voltage.m_Outputs[0]->GetData().m_Value.AsDouble());
    EXPECT_TRUE(TagOf(*constant.m_Outputs[0])->SetData(r));
    EXPECT_DOUBLE_EQ(9.0, constant.m_Outputs[0]->GetData().m_Value.AsDouble());
    constant.m_Enable = false;
    EXPECT_FALSE(TagOf(*constant.m_Outputs[0])->SetData(r));
}

// The map keeps what it read of an output while nothing changes: a new reading, and every setting
// changed from the menu or the setup, shows in the very next read.
TEST_F(ModbusTag, TheMapReadsEveryChangeOfTheOutputAndItsSettings) {
    // The tag's change count starts out nonzero.
    TMeasurement& m = Add(L"Instantaneous");
    TOutput& out = *m.m_Outputs[0];
    TModbusOutputTag& tag = *TagOf(out);
    EXPECT_NE(0u, tag.GetChangeCount());
    auto set = [&out](double v) {
        CSensorData r = out.GetData();
        r.m_Value = v;
        out.SetData(r);
    };
    auto read = [](int first, int count, int type = mbHoldingRegister) {
        // The words are prefilled with 0xEEEE so that any word the map leaves unwritten shows in
        // the comparison. A failed read returns the single word 0xDEAD, which no expected value
        // here uses.
        std::vector<unsigned short> words(static_cast<size_t>(count), 0xEEEE);
        int failed = 0;
        if (mbTags.ReadRegisters(first, count, type, words.data(), failed) != mbTagDone) words.assign(1, 0xDEAD);
        return words;
    };
    using W = std::vector<unsigned short>;
    set(1.5);
    // 1.5 as an IEEE single is 0x3FC00000, high word first. The second identical read checks that
    // the map's cached value stays unchanged while nothing changes.
    EXPECT_EQ(read(1, 2), (W{0x3FC0, 0x0000}));
    EXPECT_EQ(read(1, 2), (W{0x3FC0, 0x0000}));
    set(-2.0);
    EXPECT_EQ(read(1, 2), (W{0xC000, 0x0000}));
    // mbHiReg swaps the word order, so -2.0 (0xC0000000) reads low word first.
    tag.m_MSW = mbHiReg;
    EXPECT_EQ(read(1, 2), (W{0x0000, 0xC000}));
    tag.m_ValueType = mbInt;
    // As an int, -2 is 0xFFFFFFFE. With the swapped order still in force, 0xFFFE comes first.
    EXPECT_EQ(read(1, 2), (W{0xFFFE, 0xFFFF}));
    tag.m_ValueType = mbUShort;
    tag.m_Min = -2;
    tag.m_Max = 2;
    // As a ushort scaled over -2..2, a reading of -2 sits at the bottom of the range and gives 0.
    EXPECT_EQ(read(1, 1), (W{0}));
    tag.m_Max = 6;
    set(6.0);
    // With a range of -2..6, a reading of 6 sits at the top and gives 65535.
    EXPECT_EQ(read(1, 1), (W{65535}));
    tag.m_BaseRegister = 40;
    // Moving the base register takes register 1 out of the map, so reading register 1 fails while
    // register 40 answers.
    EXPECT_EQ(read(1, 1), (W{0xDEAD}));
    EXPECT_EQ(read(40, 1), (W{65535}));
    tag.m_Type = mbInputRegister;
    // Once the type is changed to input register, holding-register reads of 40 fail and only
    // input-register reads find the value.
    EXPECT_EQ(read(40, 1), (W{0xDEAD}));
    EXPECT_EQ(read(40, 1, mbInputRegister), (W{65535}));
}

TEST_F(ModbusTag, DeletingAnOutputTakesItsRegisterTagOutOfTheMap) {
    TMeasurement& m = Add(L"Instantaneous");
    TMBTag* registerTag = TagOf(*m.m_Outputs[0])->GetRegisterTag();
    const int size = mbTags.GetSize();
    ASSERT_TRUE(InMap(registerTag));
    // The measurement's vector holds the raw pointer, so it is cleared after the delete. The map
    // must shrink by exactly one and lose that tag.
    delete m.m_Outputs[0];
    m.m_Outputs.clear();
    EXPECT_EQ(size - 1, mbTags.GetSize());
    EXPECT_FALSE(InMap(registerTag));
}

// Every field is set away from its default, so each check on the copy proves a value that was read
// back, not a default.
TEST_F(ModbusTag, TheSettingsGoWithTheOutputsSetup) {
    TMeasurement& m = Add(L"Instantaneous");
    TModbusOutputTag& tag = *TagOf(*m.m_Outputs[0]);
    tag.m_BaseRegister = 40;
    tag.m_Type = mbInputRegister;
    tag.m_ValueType = mbShort;
    tag.m_MSW = 1;
    tag.m_Min = -10;
    tag.m_Max = 90;
    tag.m_LiveReading = true;
    CXMLSetup out;
    m.WriteSetup(out);
    const CString text = out.GetOutput();
    EXPECT_GE(text.Find(L"<Modbus"), 0) << text.ToAnsi();

    TMeasurement& copy = Add(L"Instantaneous");
    CXMLSetup in;
    in.OpenText(text);
    CXMLToken token;
    // Reading starts at the Measurement token itself, and ReadSetup continues from there.
    in.ReadNextToken(token);
    ASSERT_EQ(CString(L"Measurement"), token.m_strText);
    copy.ReadSetup(in);
    copy.AfterReadSetup();
    TModbusOutputTag& read = *TagOf(*copy.m_Outputs[0]);
    EXPECT_EQ(40, read.GetRegister());
    EXPECT_EQ(mbInputRegister, read.GetRegisterType());
    EXPECT_EQ(mbShort, read.GetValueType());
    EXPECT_EQ(1, read.GetMSW());
    EXPECT_EQ(-10, read.GetMin());
    EXPECT_EQ(90, read.GetMax());
    EXPECT_TRUE(read.IsLiveReading());
}

// ---- pymodbus as the master (real time: the peer is another process) ----

class ModbusTagPeer : public testing::Test {
protected:
    void TearDown() override {
        // The slave is stopped before the measurements it serves are cleared.
        server.Stop();
        stationlist::ClearMeasurements();
    }
    TMeasurement& Place(const wchar_t* type) {
        auto* m = new TMeasurement(type);
        // The index is the measurement's place in the global list, which the register formula
        // below uses.
        m->m_nIndex = static_cast<int>(Measurements.size());
        Measurements.push_back(m);
        // Every output on a register of its own, past the ones the test uses.
        for (TOutput* o : m->m_Outputs) TagOf(*o)->m_BaseRegister = 1001 + 2 * m->m_nIndex * 10 + 2 * o->m_nIndex;
        return *m;
    }
    static void Value(TOutput& o, double v) {
        CSensorData r = o.GetData();
        r.m_Value = v;
        // Good quality is set together with the value.
        r.m_Quality = qualityGood;
        o.SetData(r);
    }
    // pymodbus runs the steps against the slave; its lines.
    std::vector<std::string> Master(const std::vector<std::string>& steps) {
        // A pymodbus client is started against the slave's port with the steps as arguments.
        // Exactly one line of output is read per step.
        mbtest::Child py;
        std::vector<std::string> args = {mbtest::kPython, MB_PYCLIENT, "tcp", std::to_string(server.GetPort())};
        args.insert(args.end(), steps.begin(), steps.end());
        EXPECT_TRUE(py.Start(args));
        std::vector<std::string> lines;
        for (size_t i = 0; i < steps.size(); ++i) lines.push_back(py.Line());
        return lines;
    }
    TMBTcpServer server;
};

TEST_F(ModbusTagPeer, PymodbusReadsAndWritesOutputs) {
    TMeasurement& gate = Place(L"Instantaneous");
    TInput& constant = *gate.m_Inputs[0];
    constant.SetType(L"Constant");
    constant.m_ConstValue = 12.5;
    TOutput& level = *gate.m_Outputs[0];
    TModbusOutputTag& levelTag = *TagOf(level);
    levelTag.m_BaseRegister = 1;
    Value(level, 12.5);

    TMeasurement& average = Place(L"Average");
    TOutput& flow = *average.m_Outputs[0];
    TModbusOutputTag& flowTag = *TagOf(flow);
    flowTag.m_BaseRegister = 11;
    flowTag.m_ValueType = mbShort;
    flowTag.m_Min = 0;
    flowTag.m_Max = 100;
    Value(flow, 25.0);

    // Port 0 is set before Start. GetPort then supplies the port that Master connects to.
    server.m_Enable = true;
    server.m_EnableLAN = false;
    server.m_Port = 0;
    ASSERT_TRUE(server.Start());

    // 12.5 is 0x41480000; a short of 25 on 0..100 is 16384.
    EXPECT_EQ((std::vector<std::string>{"READ 16712 0", "READ 16384"}), Master({"read:0:2", "read:10:1"}));
    levelTag.m_MSW = 1;
    // With MSW set to 1 the two words swap.
    EXPECT_EQ((std::vector<std::string>{"READ 0 16712"}), Master({"read:0:2"}));
    levelTag.m_MSW = 0;

    // LiveReading: the measurement runs before the read (20.0 is 0x41A00000).
    constant.m_ConstValue = 20.0;
    levelTag.m_LiveReading = true;
    // Without LiveReading this read would still show 12.5. The high word 16800 is 0x41A0, so the
    // measurement ran and picked up the new constant of 20.0.
    EXPECT_EQ((std::vector<std::string>{"READ 16800 0"}), Master({"read:0:2"}));
    levelTag.m_LiveReading = false;

    // A Constant input takes a written value back (10.0 is 0x41200000)...
    EXPECT_EQ((std::vector<std::string>{"WRITE OK"}), Master({"write:0:16672,0"}));
    EXPECT_DOUBLE_EQ(10.0, constant.m_ConstValue.AsDouble());
    EXPECT_DOUBLE_EQ(10.0, level.GetData().m_Value.AsDouble());
    // ...an Average takes none: refused, and its reading stays.
    EXPECT_EQ((std::vector<std::string>{"WRITE EXCEPTION 2"}), Master({"write:10:40000"}));
    EXPECT_DOUBLE_EQ(25.0, flow.GetData().m_Value.AsDouble());
}

}  // namespace
