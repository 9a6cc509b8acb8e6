// Register tags: look-up, scaling, word order, the two halves of a 32-bit value.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modbus/mbdata.h"
#include "modbus/mbtags.h"
#include "mb_tagsource.h"

namespace {

using mbtest::Source;
using mbtest::Tagged;

unsigned short Read(int reg, int type = mbHoldingRegister) {
    unsigned short w = 0xEEEE;
    EXPECT_EQ(mbTags.ReadRegister(reg, type, w), mbTagDone) << reg;
    return w;
}

TEST(MBTags, ListFindsTheFirstTagThatHoldsTheRegister) {
    EXPECT_EQ(mbTags.GetSize(), 0);
    {
        Tagged coil(100, mbCoil, mbInt);
        Tagged first(200, mbHoldingRegister, mbFloat);
        Tagged second(200, mbHoldingRegister, mbUShort);
        Tagged input(200, mbInputRegister, mbShort);
        EXPECT_EQ(mbTags.GetSize(), 4);
        EXPECT_EQ(mbTags.Find(100, mbCoil), 0);
        EXPECT_EQ(mbTags.Find(101, mbCoil), -1);  // coils are never two wide
        EXPECT_EQ(mbTags.Find(200, mbHoldingRegister), 1);
        EXPECT_EQ(mbTags.Find(201, mbHoldingRegister), 1);
        EXPECT_EQ(mbTags.Find(200, mbInputRegister), 3);
        EXPECT_EQ(mbTags.Find(201, mbInputRegister), -1);
        EXPECT_EQ(&mbTags[1], &first.tag);
        EXPECT_TRUE(mbTags.Lock());
        EXPECT_EQ(mbTags.Find(200, mbHoldingRegister), 1);  // the lock is recursive
        EXPECT_TRUE(mbTags.Unlock());
    }
    EXPECT_EQ(mbTags.GetSize(), 0);
    EXPECT_EQ(mbTags.Find(100, mbCoil), -1);
}

TEST(MBTags, ATagWhoseSettingsChangeIsFoundWhereItIsNow) {
    Tagged a(10, mbHoldingRegister, mbFloat);
    Tagged b(20, mbHoldingRegister, mbUShort);
    EXPECT_EQ(mbTags.Find(11, mbHoldingRegister), 0);
    a.source.Move(30);
    EXPECT_EQ(mbTags.Find(10, mbHoldingRegister), -1);
    EXPECT_EQ(mbTags.Find(11, mbHoldingRegister), -1);
    EXPECT_EQ(mbTags.Find(31, mbHoldingRegister), 0);
    a.source.SetValueType(mbUShort);
    EXPECT_EQ(mbTags.Find(31, mbHoldingRegister), -1);
    EXPECT_EQ(mbTags.Find(30, mbHoldingRegister), 0);
    EXPECT_EQ(mbTags.Find(20, mbHoldingRegister), 1);
    b.source.Move(30);  // two tags on one register: the first one holds it
    EXPECT_EQ(mbTags.Find(30, mbHoldingRegister), 0);
    EXPECT_EQ(mbTags.Find(20, mbHoldingRegister), -1);
}

TEST(MBTags, ReadingScalesAndSplitsValues) {
    struct Row {
        int valueType, msw, lo, hi;
        double value;
        std::vector<unsigned short> words;  // from the base register on
    } rows[] = {
        {mbFloat, mbLowReg, 0, 0, 1.5, {0x3FC0, 0x0000}},
        {mbFloat, mbHiReg, 0, 0, 1.5, {0x0000, 0x3FC0}},
        {mbUShort, mbLowReg, 0, 100, 50, {32768}},  // 32767.5 rounds away from zero
        {mbShort, mbLowReg, -50, 50, -50, {0}},
        {mbShort, mbLowReg, -50, 50, 50, {65535}},
        {mbInt, mbLowReg, 0, 0, -1.5, {0xFFFF, 0xFFFE}},
        {mbUInt, mbLowReg, 0, 0, 3000000000.0, {0xB2D0, 0x5E00}},
        {mbInt, mbLowReg, 0, 0, 1e12, {0x7FFF, 0xFFFF}},  // held to the 32-bit range
        {mbDiscrete, mbLowReg, 0, 0, 7, {0}},
        {mbUShort, mbLowReg, 5, 5, 5, {0}},  // no range, no scale
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.valueType << " value " << r.value);
        Tagged t(100, mbHoldingRegister, r.valueType, r.msw, r.lo, r.hi);
        t.source.Set(r.value);
        for (size_t i = 0; i < r.words.size(); ++i) EXPECT_EQ(Read(100 + static_cast<int>(i)), r.words[i]) << i;
    }
}

TEST(MBTags, SecondRegisterNeedsItsBaseLatched) {
    Tagged other(300, mbInputRegister, mbFloat);
    Tagged t(100, mbHoldingRegister, mbFloat);
    t.source.Set(1.5);
    unsigned short w = 0;
    Read(300, mbInputRegister);  // the latch holds another register
    EXPECT_EQ(mbTags.ReadRegister(101, mbHoldingRegister, w), mbTagUnmapped);
    EXPECT_EQ(Read(100), 0x3FC0);
    t.source.Set(-2.0);  // a new reading: the latched one still answers
    EXPECT_EQ(Read(101), 0x0000);
    EXPECT_EQ(Read(100), 0xC000);
    EXPECT_EQ(mbTags.ReadRegister(102, mbHoldingRegister, w), mbTagUnmapped);
}

TEST(MBTags, LiveTagsReadFreshValues) {
    Tagged t(100, mbHoldingRegister, mbInt);
    Tagged coil(5, mbCoil, mbShort);
    t.source.live = coil.source.live = true;
    Read(100);
    Read(101);
    EXPECT_EQ(t.source.executes, 1);  // at the base register only
    bool bit = true;
    coil.source.Set(0.4);
    EXPECT_EQ(mbTags.ReadBit(5, mbCoil, bit), mbTagDone);
    EXPECT_FALSE(bit);
    coil.source.Set(-3);
    EXPECT_EQ(mbTags.ReadBit(5, mbCoil, bit), mbTagDone);
    EXPECT_TRUE(bit);
    EXPECT_EQ(coil.source.executes, 2);
    EXPECT_EQ(mbTags.ReadBit(5, mbDiscreteInput, bit), mbTagUnmapped);
}

TEST(MBTags, WritingScaledRegistersAndCoils) {
    Tagged u(100, mbHoldingRegister, mbUShort, mbLowReg, 0, 100);
    Tagged flat(110, mbHoldingRegister, mbShort, mbLowReg, 20, 20);
    Tagged coil(7, mbCoil, mbInt);
    const unsigned r = mbTags.NewRequest();
    EXPECT_EQ(mbTags.WriteRegister(100, false, 65535, r), mbTagDone);
    EXPECT_DOUBLE_EQ(u.source.Value(), 100.0);
    EXPECT_EQ(mbTags.WriteRegister(100, false, 0, r), mbTagDone);
    EXPECT_DOUBLE_EQ(u.source.Value(), 0.0);
    EXPECT_EQ(u.source.sets, 2);
    EXPECT_EQ(u.source.kickbacks, 2);
    EXPECT_EQ(u.source.executes, 2);
    EXPECT_EQ(u.source.GetData().m_Quality, qualityGood);
    // Max equal to Min: the write is a bad value and changes nothing.
    flat.source.Set(20);
    EXPECT_EQ(mbTags.WriteRegister(110, false, 1234, r), mbTagBadValue);
    EXPECT_EQ(flat.source.sets, 0);
    EXPECT_EQ(mbTags.WriteRegister(120, false, 1, r), mbTagUnmapped);
    // Input registers are not written.
    Tagged in(130, mbInputRegister, mbUShort);
    EXPECT_EQ(mbTags.WriteRegister(130, false, 1, r), mbTagUnmapped);

    EXPECT_EQ(mbTags.WriteCoil(7, 0xFF00), mbTagDone);
    EXPECT_DOUBLE_EQ(coil.source.Value(), 1.0);
    EXPECT_EQ(mbTags.WriteCoil(7, 0), mbTagDone);
    EXPECT_DOUBLE_EQ(coil.source.Value(), 0.0);
    EXPECT_EQ(mbTags.WriteCoil(8, 1), mbTagUnmapped);
}

TEST(MBTags, ARefusedWriteIsUnmappedAndChangesNothing) {
    Tagged u(100, mbHoldingRegister, mbUShort, mbLowReg, 0, 100);
    Tagged f(200, mbHoldingRegister, mbFloat, mbLowReg);
    Tagged coil(7, mbCoil, mbDiscrete);
    for (Tagged* t : {&u, &f, &coil}) {
        t->source.refuse = true;
        t->source.Set(5.0);
    }
    EXPECT_EQ(mbTags.WriteRegister(100, false, 65535, mbTags.NewRequest()), mbTagUnmapped);
    const unsigned r = mbTags.NewRequest();
    EXPECT_EQ(mbTags.WriteRegister(200, true, 0x3FC0, r), mbTagDone);  // the first half waits
    EXPECT_EQ(mbTags.WriteRegister(201, false, 0x0000, r), mbTagUnmapped);
    EXPECT_EQ(mbTags.WriteCoil(7, 0), mbTagUnmapped);
    for (Tagged* t : {&u, &f, &coil}) {
        EXPECT_DOUBLE_EQ(5.0, t->source.Value());
        EXPECT_EQ(0, t->source.kickbacks);
        EXPECT_EQ(0, t->source.executes);
    }
    // Reads stay as they are.
    unsigned short word = 0;
    EXPECT_EQ(mbTagDone, mbTags.ReadRegister(100, mbHoldingRegister, word));
}

TEST(MBTags, TwoRegisterValuesAreWrittenWholeInOneRequest) {
    Tagged f(100, mbHoldingRegister, mbFloat, mbLowReg);
    Tagged i(200, mbHoldingRegister, mbInt, mbHiReg);
    Tagged d(300, mbHoldingRegister, mbDiscrete);
    f.source.Set(9.0);

    // Function 6 on the base register alone is refused.
    EXPECT_EQ(mbTags.WriteRegister(100, false, 0x3FC0, mbTags.NewRequest()), mbTagUnmapped);
    // Function 16 over both registers stores once, with the second.
    const unsigned r = mbTags.NewRequest();
    EXPECT_EQ(mbTags.WriteRegister(100, true, 0x3FC0, r), mbTagDone);
    EXPECT_EQ(f.source.sets, 0);
    EXPECT_EQ(mbTags.WriteRegister(101, false, 0x0000, r), mbTagDone);
    EXPECT_EQ(f.source.sets, 1);
    EXPECT_DOUBLE_EQ(f.source.Value(), 1.5);

    // "Hi Reg": the register after the base holds the high word.
    const unsigned r2 = mbTags.NewRequest();
    EXPECT_EQ(mbTags.WriteRegister(200, true, 0xFFFE, r2), mbTagDone);
    EXPECT_EQ(mbTags.WriteRegister(201, false, 0xFFFF, r2), mbTagDone);
    EXPECT_DOUBLE_EQ(i.source.Value(), -2.0);

    // A discrete holding register takes a register write only as a first half, and never changes.
    d.source.Set(4);
    EXPECT_EQ(mbTags.WriteRegister(300, false, 1, mbTags.NewRequest()), mbTagUnmapped);
    EXPECT_EQ(mbTags.WriteRegister(300, true, 1, mbTags.NewRequest()), mbTagDone);
    EXPECT_DOUBLE_EQ(d.source.Value(), 4.0);
    EXPECT_EQ(d.source.sets, 0);
}

// A second half is joined only with a first half of the same request and the same tag.
TEST(MBTags, StaleFirstHalvesAreNotUsed) {
    Tagged a(100, mbHoldingRegister, mbFloat);
    Tagged b(200, mbHoldingRegister, mbFloat);
    a.source.Set(7.0);
    b.source.Set(8.0);
    const unsigned earlier = mbTags.NewRequest();
    EXPECT_EQ(mbTags.WriteRegister(100, true, 0x3FC0, earlier), mbTagDone);
    // A later request writing register 101 alone: refused, as the base register alone would be.
    EXPECT_EQ(mbTags.WriteRegister(101, false, 0x0000, mbTags.NewRequest()), mbTagUnmapped);
    // Another tag's second half in the same request.
    const unsigned r = mbTags.NewRequest();
    EXPECT_EQ(mbTags.WriteRegister(100, true, 0x3FC0, r), mbTagDone);
    EXPECT_EQ(mbTags.WriteRegister(201, false, 0x0000, r), mbTagUnmapped);
    EXPECT_EQ(mbTags.WriteRegister(101, false, 0x0000, r), mbTagUnmapped);  // used up
    EXPECT_DOUBLE_EQ(a.source.Value(), 7.0);
    EXPECT_DOUBLE_EQ(b.source.Value(), 8.0);
}

}  // namespace
