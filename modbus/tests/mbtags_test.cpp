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

// The reads run with sources that count their changes (a read keeps what it took while the
// count stands) and with sources that do not (every read asks): both read the same.
class MBTagReads : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { Source::countAll = GetParam(); }
    void TearDown() override { Source::countAll = false; }
};
INSTANTIATE_TEST_SUITE_P(MBTags, MBTagReads, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Counted" : "Asked"; });

TEST_P(MBTagReads, ATagWhoseSettingsChangeIsFoundWhereItIsNow) {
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

TEST_P(MBTagReads, ReadingScalesAndSplitsValues) {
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

TEST_P(MBTagReads, SecondRegisterNeedsItsBaseLatched) {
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

// A run read in one call gives what reading its registers one by one gives: the first tag of a
// register wins where tags overlap, a second register needs its base read before it, a moved tag
// is found where it is now, and the run stops at the first register that fails.
TEST_P(MBTagReads, ARunReadsAsItsRegistersReadOneByOne) {
    Tagged over(5, mbHoldingRegister, mbUShort, mbLowReg, 0, 65535);  // listed first: holds 5
    Tagged f4(4, mbHoldingRegister, mbFloat);                          // 4-5, 5 taken by `over`
    Tagged f1(1, mbHoldingRegister, mbFloat, mbHiReg);                 // 1-2
    Tagged s3(3, mbHoldingRegister, mbShort, mbLowReg, -10, 10);       // 3
    Tagged i6(6, mbHoldingRegister, mbInt);                            // 6-7
    Tagged moving(20, mbHoldingRegister, mbUInt);                      // 20-21, moves to 8-9
    Tagged input(1, mbInputRegister, mbFloat);                         // another type
    over.source.Set(1234);
    f4.source.Set(2.5);
    f1.source.Set(-1.25);
    s3.source.Set(5);
    i6.source.Set(-70000);
    moving.source.Set(4000000000.0);
    input.source.Set(9);
    struct Run {
        int first, count;
        bool move;      // moving goes to 8 before the run
        int failedAt;   // 0: the whole run reads
    } runs[] = {
        {1, 9, true, 0}, {1, 7, false, 0}, {2, 6, false, 2}, {4, 4, false, 0},
        {1, 11, true, 10}, {6, 3, false, 8}, {20, 2, false, 0}, {3, 1, false, 0},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(testing::Message() << "run " << r.first << " + " << r.count);
        moving.source.Move(20);
        Read(20);  // the index sees it at 20
        if (r.move) moving.source.Move(8);
        std::vector<unsigned short> one(static_cast<size_t>(r.count), 0xEEEE);
        int failedOne = 0;
        for (int i = 0; i < r.count && failedOne == 0; ++i) {
            unsigned short w = 0;
            if (mbTags.ReadRegister(r.first + i, mbHoldingRegister, w) != mbTagDone) failedOne = r.first + i;
            else one[static_cast<size_t>(i)] = w;
        }
        EXPECT_EQ(failedOne, r.failedAt);
        Read(1, mbInputRegister);  // the latch holds another register again
        std::vector<unsigned short> run(static_cast<size_t>(r.count), 0xEEEE);
        int failed = 0;
        const EMBTagResult result = mbTags.ReadRegisters(r.first, r.count, mbHoldingRegister, run.data(), failed);
        if (r.failedAt == 0) {
            EXPECT_EQ(result, mbTagDone);
            EXPECT_EQ(run, one);
        } else {
            EXPECT_EQ(result, mbTagUnmapped);
            EXPECT_EQ(failed, r.failedAt);
            for (int i = 0; i < r.failedAt - r.first; ++i) EXPECT_EQ(run[static_cast<size_t>(i)], one[static_cast<size_t>(i)]) << i;
        }
    }
    // The values themselves, for one run.
    moving.source.Move(8);
    std::vector<unsigned short> words(9);
    int failed = 0;
    ASSERT_EQ(mbTags.ReadRegisters(1, 9, mbHoldingRegister, words.data(), failed), mbTagDone);
    const std::vector<unsigned short> want = {0x0000, 0xBFA0, 0xBFFF, 0x4020, 1234, 0xFFFE, 0xEE90, 0xEE6B, 0x2800};
    EXPECT_EQ(words, want);
}

// A live reading that takes a tag out of the map in the middle of a run: the rest of the run
// reads the map as it is then, as reading the registers one by one does.
TEST_P(MBTagReads, ARunGoesOnWithTheMapALiveReadingLeaves) {
    for (const bool inRun : {false, true}) {
        SCOPED_TRACE(inRun ? "one run" : "one by one");
        Tagged live(1, mbHoldingRegister, mbFloat);
        auto later = std::make_unique<Tagged>(3, mbHoldingRegister, mbInt);
        Tagged last(5, mbHoldingRegister, mbFloat);
        live.source.live = true;
        live.source.Set(1.5);
        later->source.Set(7);
        last.source.Set(-2.0);
        live.source.onExecute = [&] { later.reset(); };
        std::vector<unsigned short> words(6, 0xEEEE);
        int failed = 0;
        EMBTagResult result = mbTagDone;
        if (inRun) {
            result = mbTags.ReadRegisters(1, 6, mbHoldingRegister, words.data(), failed);
        } else {
            for (int i = 0; i < 6 && result == mbTagDone; ++i) {
                result = mbTags.ReadRegister(1 + i, mbHoldingRegister, words[static_cast<size_t>(i)]);
                if (result != mbTagDone) failed = 1 + i;
            }
        }
        EXPECT_EQ(result, mbTagUnmapped);
        EXPECT_EQ(failed, 3);
        EXPECT_EQ(words[0], 0x3FC0);
        EXPECT_EQ(words[1], 0x0000);
        EXPECT_EQ(later, nullptr);
        EXPECT_EQ(live.source.executes, 1);
    }
}

TEST_P(MBTagReads, LiveTagsReadFreshValues) {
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

// What a read keeps of a counted source: nothing it would read differently. Every change of the
// value or of a setting between two reads shows in the second, a source left alone is not asked
// again, and a tag gone or moved away is not read where it was.
TEST_P(MBTagReads, EveryChangeBetweenReadsShows) {
    auto run = [](int first, int count) {
        std::vector<unsigned short> words(static_cast<size_t>(count), 0xEEEE);
        int failed = 0;
        EXPECT_EQ(mbTags.ReadRegisters(first, count, mbHoldingRegister, words.data(), failed), mbTagDone);
        return words;
    };
    Tagged f(1, mbHoldingRegister, mbFloat);
    Tagged s(3, mbHoldingRegister, mbUShort, mbLowReg, 0, 100);
    f.source.Set(1.5);
    s.source.Set(50);
    using W = std::vector<unsigned short>;
    EXPECT_EQ(run(1, 3), (W{0x3FC0, 0x0000, 32768}));
    const int asked = f.source.values + s.source.values;
    EXPECT_EQ(run(1, 3), (W{0x3FC0, 0x0000, 32768}));
    EXPECT_EQ(f.source.values + s.source.values, GetParam() ? asked : 2 * asked);
    f.source.Set(-2.0);
    EXPECT_EQ(run(1, 3), (W{0xC000, 0x0000, 32768}));
    f.source.SetMSW(mbHiReg);
    EXPECT_EQ(run(1, 3), (W{0x0000, 0xC000, 32768}));
    s.source.SetRange(0, 50);
    EXPECT_EQ(run(1, 3), (W{0x0000, 0xC000, 65535}));
    f.source.SetValueType(mbInt);
    EXPECT_EQ(run(1, 3), (W{0xFFFE, 0xFFFF, 65535}));
    {
        // A tag made at a register a read has just answered from another.
        Tagged first(3, mbHoldingRegister, mbUShort, mbLowReg, 0, 65535);
        first.source.Set(7);
        EXPECT_EQ(run(3, 1), (W{65535}));  // the older tag is listed first and holds it
    }
    f.source.live = true;
    EXPECT_EQ(run(1, 2), (W{0xFFFE, 0xFFFF}));
    EXPECT_EQ(f.source.executes, 1);
    s.source.Move(5);
    unsigned short w = 0;
    EXPECT_EQ(mbTags.ReadRegister(3, mbHoldingRegister, w), mbTagUnmapped);
    EXPECT_EQ(run(5, 1), (W{65535}));
    {
        Tagged gone(7, mbHoldingRegister, mbUShort, mbLowReg, 0, 65535);
        gone.source.Set(9);
        EXPECT_EQ(run(7, 1), (W{9}));
    }
    EXPECT_EQ(mbTags.ReadRegister(7, mbHoldingRegister, w), mbTagUnmapped);
}

// A run read again unchanged gives the same words, and leaves the latch where reading it one by
// one leaves it: at the last pair's base register.
TEST_P(MBTagReads, ARunReadAgainLeavesTheLatchAtItsLastPair) {
    Tagged f(1, mbHoldingRegister, mbFloat);
    Tagged g(3, mbHoldingRegister, mbFloat, mbHiReg);
    f.source.Set(0.1);  // 0x3DCCCCCD
    g.source.Set(0.2);  // 0x3E4CCCCD
    const std::vector<unsigned short> want = {0x3DCC, 0xCCCD, 0xCCCD, 0x3E4C};
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        std::vector<unsigned short> words(4, 0xEEEE);
        int failed = 0;
        ASSERT_EQ(mbTags.ReadRegisters(1, 4, mbHoldingRegister, words.data(), failed), mbTagDone);
        EXPECT_EQ(words, want);
        EXPECT_EQ(Read(4), 0x3E4C);
        unsigned short w = 0;
        EXPECT_EQ(mbTags.ReadRegister(2, mbHoldingRegister, w), mbTagUnmapped);
    }
    EXPECT_EQ(f.source.values + g.source.values, GetParam() ? 2 : 6);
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
