// The simulated digital module: configuration by changed lines, levels and input bits,
// counting with the module time, encoders, alarm events, outputs and pulses.
#include <gtest/gtest.h>

#include "i2c_helpers.h"
#include "platform/kernel/clock.h"
#include "platform/board/i2c/i2cdigital.h"
#include "platform/kernel/vclock.h"

using i2csim::Message;

namespace {

uint32_t U32(const std::vector<BYTE>& d, size_t at) {
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (uint32_t(d[at + 3]) << 24);
}

struct Digital : LoggerSide {
    Digital() : LoggerSide(0) {
        BoardConfig::SetInt(L"Modules", L"Digital", 1);
        PowerAndAddress();
        mod = i2csim::FindDigital(1);
    }
    // A configuration block: changed, shaft, inverted, both edges, alarm, inputs, output data,
    // alarm modes.
    void Configure(BYTE changed, BYTE shaft, BYTE inverted, BYTE both, BYTE alarm, BYTE inputs, BYTE data) {
        std::vector<BYTE> b = {changed, shaft, inverted, both, alarm, inputs, data};
        b.resize(15, 0xFF);
        ASSERT_EQ(0u, Send(4, 9, b));
    }
    std::vector<BYTE> Read(BYTE opcode) {
        EXPECT_EQ(0u, Send(4, opcode));
        Message r;
        for (const auto& m : ReadAll())
            if (m.opcode == (opcode | 0x40)) r = m;
        EXPECT_EQ(37u, r.data.size());
        r.data.resize(37);
        return r.data;
    }
    std::vector<Message> EventsHeard() {
        std::vector<Message> out;
        for (const auto& m : ReadAll())
            if (m.opcode == 144) out.push_back(m);
        return out;
    }
    i2csim::DigitalModule* mod = nullptr;
};

TEST(I2CDigitalSim, OnlyChangedLinesTakeTheirConfiguration) {
    Digital d;
    ASSERT_NE(nullptr, d.mod);
    EXPECT_EQ(0u, d.mod->TypeText().find("DIGITAL IO"));
    EXPECT_EQ('1', d.mod->TypeText()[19]);
    // Lines 5 and 6 are marked: 5 becomes an output (on), 6 an inverted input; line 7's bits are
    // in the block but not marked.
    d.Configure(0x30, 0x00, 0x60, 0x00, 0x00, 0xAF, 0x8F);
    const auto c = d.mod->Config();
    EXPECT_EQ(0xEF, c.inputs);
    EXPECT_EQ(0x20, c.inverted);
    EXPECT_EQ(0xCF, c.outputData);
    EXPECT_TRUE(d.mod->OutputOn(5));
    EXPECT_FALSE(d.mod->OutputOn(6));
    // Filters by mask, sensitivity whole.
    ASSERT_EQ(0u, d.Send(4, 12, {0x81, 7, 1, 1, 1, 1, 1, 1, 9}));
    ASSERT_EQ(0u, d.Send(4, 15, {0x0F}));
    EXPECT_EQ(7, d.mod->Config().filter[0]);
    EXPECT_EQ(0, d.mod->Config().filter[1]);
    EXPECT_EQ(9, d.mod->Config().filter[7]);
    EXPECT_EQ(0x0F, d.mod->Config().sensitivity);

    // Input bits: levels, inverted where asked; output lines show their output data.
    d.mod->SetLine(1, true);
    d.mod->SetLine(6, false);
    const auto r = d.Read(10);
    EXPECT_EQ(0x21, r[32]);  // line 1 high, line 5 on (low), line 6 low but inverted
}

TEST(I2CDigitalSim, CountsWhileRunningWithTheModuleTime) {
    ASSERT_TRUE(VirtualClock::Select());
    Digital d;
    d.mod->SetFrequency(2, 50.0);
    d.mod->SetFrequency(6, 10.0);
    ASSERT_TRUE(VirtualClock::Advance(1000));
    EXPECT_EQ(0u, d.mod->Count(2));  // stopped: nothing counts
    ASSERT_EQ(0u, d.Send(4, 5));
    ASSERT_TRUE(VirtualClock::Advance(1000));
    const auto a = d.Read(10);
    ASSERT_TRUE(VirtualClock::Advance(2010));
    const auto b = d.Read(10);
    const auto hi = d.Read(20);
    EXPECT_EQ(50u, U32(a, 8));
    EXPECT_EQ(150u, U32(b, 8));
    // Two readings give the frequency from their (count, time) pairs.
    EXPECT_NEAR(50.0, (U32(b, 8) - U32(a, 8)) * 32768.0 / (U32(b, 12) - U32(a, 12)), 0.01);
    EXPECT_EQ(30u, U32(hi, 8));  // line 6 is the second pair of the high half
    // The module time counts 32768 a second since power-up.
    EXPECT_NEAR(2010 * 32.768, U32(b, 33) - U32(a, 33), 1.0);
    // Rising edges of a level count too; a counter can be loaded.
    d.mod->SetLine(3, true);
    d.mod->SetLine(3, false);
    d.mod->SetLine(3, true);
    EXPECT_EQ(2u, d.mod->Count(3));
    ASSERT_EQ(0u, d.Send(4, 11, {2, 0x10, 0x27, 0, 0}));
    EXPECT_EQ(10000u, d.mod->Count(3));
    // Stopped, the counts stand still.
    ASSERT_EQ(0u, d.Send(4, 6));
    ASSERT_TRUE(VirtualClock::Advance(1000));
    EXPECT_EQ(150u, d.mod->Count(2));
}

TEST(I2CDigitalSim, EncoderPairsCountSignedSteps) {
    ASSERT_TRUE(VirtualClock::Select());
    Digital d;
    d.Configure(0x0C, 0x0C, 0, 0, 0, 0xFF, 0xFF);
    ASSERT_EQ(0u, d.Send(4, 5));
    d.mod->Turn(4, 5);
    d.mod->Turn(3, -8);
    EXPECT_EQ(uint32_t(-3), d.mod->Count(3));
    EXPECT_EQ(uint32_t(-3), d.mod->Count(4));
    d.mod->SetFrequency(3, -20.0);
    ASSERT_TRUE(VirtualClock::Advance(500));
    EXPECT_EQ(uint32_t(-13), d.mod->Count(4));
}

TEST(I2CDigitalSim, AlarmEventsOnTheConfiguredEdges) {
    Digital d;
    // Line 1 alarms on rising edges, line 2 on both, line 3 not at all.
    d.Configure(0x07, 0, 0, 0x02, 0x03, 0xFF, 0xFF);
    d.mod->SetLine(1, true);
    d.mod->SetLine(2, true);
    d.mod->SetLine(3, true);
    d.mod->SetLine(1, false);
    d.mod->SetLine(2, false);
    const auto events = d.EventsHeard();
    ASSERT_EQ(3u, events.size());
    const BYTE expected[3] = {0x01, 0x02, 0x02};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(4, events[i].from);
        ASSERT_EQ(6u, events[i].data.size());
        EXPECT_EQ(expected[i], events[i].data[0]);
        EXPECT_EQ(0, events[i].data[1]);
    }
    EXPECT_TRUE(d.mod->RaiseEvent(0, 0x80));
    const auto over = d.EventsHeard();
    ASSERT_EQ(1u, over.size());
    EXPECT_EQ(0x80, over[0].data[1]);
    EXPECT_EQ(4u, d.mod->Events().size());
}

TEST(I2CDigitalSim, OutputsPulsesAndWiredInputs) {
    ASSERT_TRUE(VirtualClock::Select());
    ASSERT_TRUE(BoardConfig::SetInt(L"Digital 1", L"AuxLine", 8));
    ASSERT_TRUE(BoardConfig::Set(L"Digital 1", L"Line7", L"ramp 0 1 1000"));
    Digital d;
    EXPECT_FALSE(d.mod->Level(8));
    ASSERT_EQ(0u, d.Send(4, 16));  // aux on
    EXPECT_TRUE(d.mod->Level(8));
    EXPECT_TRUE(d.mod->AuxOn());
    // A ramp from 0 to 1 is high in its second half.
    ASSERT_TRUE(VirtualClock::Advance(1000 - GetTickCount64() % 1000 + 100));
    EXPECT_FALSE(d.mod->Level(7));
    ASSERT_TRUE(VirtualClock::Advance(500));
    EXPECT_TRUE(d.mod->Level(7));
    // Speed, then a low pulse of 3 periods on output line 2: 3 x 11 / 33 s.
    d.Configure(0x02, 0, 0, 0, 0, 0xFD, 0xFF);
    ASSERT_EQ(0u, d.Send(4, 18, {11, 0}));
    EXPECT_EQ(11, d.mod->Speed());
    ASSERT_EQ(0u, d.Send(4, 19, {0x02, 0x02, 3, 0}));
    ASSERT_EQ(1u, d.mod->Pulses().size());
    EXPECT_EQ(3, d.mod->Pulses()[0].periods);
    EXPECT_TRUE(d.mod->OutputOn(2));
    ASSERT_TRUE(VirtualClock::Advance(1000));
    EXPECT_FALSE(d.mod->OutputOn(2));
    // A reset forgets configuration and counts.
    ASSERT_EQ(0u, d.Send(4, 1));
    EXPECT_EQ(0xFF, d.mod->Config().inputs);
    EXPECT_EQ(0xFFFF, d.mod->Speed());
}

TEST(I2CSim, AFaultCanAimAtOneStepOfAnUpgrade) {
    Digital d;
    i2csim::InjectFault(i2csim::Fault::Nak, 1, 4, 36, 3);
    EXPECT_EQ(0u, d.Send(4, 36, {1}));
    EXPECT_EQ(0u, d.Send(4, 36, {4, 0, 0}));
    EXPECT_EQ(1u, d.Send(4, 36, {3, 0, 0, 1, 2}));
    EXPECT_EQ(0u, d.Send(4, 36, {3, 0, 0, 1, 2}));
}

}  // namespace
