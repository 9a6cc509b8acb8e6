/*
 * Tests the pseudobinary B, BNonInt, C and D writers by formatting tags fed through the shared
 * Formats fixture and comparing the exact character strings, then checks the day, minute, age and
 * battery field helpers on their own. Each value field is three six-bit characters, so the tests
 * probe rounding, clamping to the signed 18-bit range and the '///' written for missing or
 * non-finite values. The alarm-trigger variants are checked for which tags they select and which
 * bit they set on each. A last test reads random values back with the file's own Decode at fixed
 * offsets in every layout.
 */
#include <random>

#include "formattest.h"

using namespace formattest;

namespace {

class PseudoBinary : public Formats {
protected:
    // Each wrapper formats the fixture's tags into a fresh message as group 1 at the fixture's
    // now, fails the test if the writer returns false, and returns the text for comparison with
    // the literal layouts below.
    std::string B(int numVals) {
        TData m;
        EXPECT_TRUE(FormatPseudoBinaryB(m, Tags(), 1, numVals, now));
        return Text(m);
    }
    std::string BNonInt() {
        TData m;
        EXPECT_TRUE(FormatPseudoBinaryBNonInt(m, Tags(), 1, now));
        return Text(m);
    }
    std::string C() {
        TData m;
        EXPECT_TRUE(FormatPseudoBinaryC(m, Tags(), 1, now));
        return Text(m);
    }
    std::string D() {
        TData m;
        EXPECT_TRUE(FormatPseudoBinaryD(m, Tags(), 1, now));
        return Text(m);
    }
};

// The six-bit rule as a base station reads it: each character carries c - 64 ("?" 63), most
// significant first; signed fields are two's complement over all their bits.
long Decode(const std::string& s, bool isSigned = true) {
    long v = 0;
    // For "?ln" the characters give 63, 44 and 46, so 63*4096 + 44*64 + 46 = 260910; with 18 bits
    // that is at least 1 << 17, so 262144 is taken off, leaving -1234, which is -12.34 at two
    // digits, as the Encoding table pairs them.
    for (char c : s) v = v * 64 + (c == '?' ? 63 : c - 64);
    const long bits = 6 * static_cast<long>(s.size());
    if (isSigned && v >= (1L << (bits - 1))) v -= 1L << bits;
    return v;
}

}  // namespace

// B(2) writes value i of every tag before value i+1, so A's 12.34 and B's -12.34 come first, while
// BNonInt writes all of A and then all of B. B's missing older value is '///' in every layout. C
// repeats day, minute and interval in each tag block and closes with '.'; D gives day and minute
// once.
TEST_F(PseudoBinary, WorkedExample) {
    XTag& a = Add(L"A");
    XTag& b = Add(L"B");
    Feed(a, {12.34, 12.30});
    Feed(b, {-12.34, none});
    EXPECT_EQ(B(2), "B1@@SR?ln@SN///J");
    EXPECT_EQ(BNonInt(), "B1@@SR@SN?ln///J");
    // Day 61 (2 March) "@}", minute 630 "Iv", interval 15 "@O", block ids 1 and 2.
    EXPECT_EQ(C(), "C1+A@}Iv@O@SR@SN+B@}Iv@O?ln///.J");
    EXPECT_EQ(D(), "D1@}Iv@SR@SN?ln///J");
}

TEST_F(PseudoBinary, Encoding) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        int digits;
        const char* chars;
    } cases[] = {
        {0, 2, "@@@"},          {2000.00, 2, "_??"},    {-1, 0, "???"},        {-12.34, 2, "?ln"},
        {131071, 0, "_??"},     {131072, 0, "_??"},     {1e12, 0, "_??"},      {-131072, 0, "`@@"},
        {-131073, 0, "`@@"},    {-1e12, 3, "`@@"},      {1.25, 1, "@@M"},     {-0.5, 0, "???"},
        {0.4, 0, "@@@"},        {63, 0, "@@?"},         {NAN, 2, "///"},       {inf, 1, "///"},
        {-inf, 1, "///"},
    };
    XTag& t = Add(L"A", 0, 1);
    for (const auto& c : cases) {
        t.GetOutput().m_RightDigits = c.digits;
        Feed(t, {c.value});
        EXPECT_EQ(D(), std::string("D1@}Iv") + c.chars + "J") << c.value << " " << c.digits;
    }
}

TEST_F(PseudoBinary, FieldCharacters) {
    char d[2], m[2], a, bat;
    PseudoBinaryDay(TTime(2026, 2, 14, 10, 0, 0, 0), d);
    PseudoBinaryMinute(TTime(2026, 2, 14, 10, 0, 59, 0), m);
    // '@m' is 0*64 + 45 = 45 for 14 February, and 'IX' is 9*64 + 24 = 600 for 10:00; the 59
    // seconds are dropped, not rounded into minute 601.
    EXPECT_EQ(std::string(d, 2) + std::string(m, 2), "@mIX");  // day 45, minute 600
    PseudoBinaryDay(TTime(2024, 12, 31, 23, 59, 0, 0), d);
    PseudoBinaryMinute(TTime(2024, 12, 31, 23, 59, 0, 0), m);
    // The last day of a leap year gives 366 ('En', 5*64 + 46) and 23:59 gives minute 1439 ('V_',
    // 22*64 + 31).
    EXPECT_EQ(std::string(d, 2) + std::string(m, 2), "EnV_");  // day 366, minute 1439
    const struct {
        int minutes;
        char c;
    } ages[] = {{0, '@'}, {5, 'E'}, {62, '~'}, {63, '?'}, {64, '?'}, {-3, '@'}, {INT_MAX, '?'}};
    // Age is clamped to 0..63 minutes: negatives give '@', and 63 or more give '?', the character
    // Decode reads as 63.
    for (const auto& c : ages) {
        PseudoBinaryAge(c.minutes, &a);
        EXPECT_EQ(a, c.c) << c.minutes;
    }
    const struct {
        double volts;
        char c;
    } batteries[] = {{10.6, '@'}, {13.0, 'J'}, {0.0, '`'}, {3.112, '`'}, {17.854, '_'}, {30, '_'}, {10.0, '}'}};
    // '@' stands at 10.6 V and 'J', ten characters on, at 13.0 V; a reading under 10.6 takes a
    // character from '`' upward, as 10.0 giving '}' shows, so '_' at 17.854 and '`' at 3.112 are
    // the two ends, and 30 and 0 are clamped to them.
    for (const auto& c : batteries) {
        g_battery = c.volts;
        PseudoBinaryBattery(&bat);
        EXPECT_EQ(bat, c.c) << c.volts;
    }
}

TEST_F(PseudoBinary, NoEligibleTag) {
    g_battery = 0;  // a failed reading
    Add(L"Excluded", 2, 2, L"Exclude");
    TData m;
    const struct {
        const char* name;
        std::function<bool(TData&)> write;
        const char* expected;
    } cases[] = {
        {"B", [&](TData& d) { return FormatPseudoBinaryB(d, Tags(), 1, 2, now); }, "B1?`"},
        {"BNonInt", [&](TData& d) { return FormatPseudoBinaryBNonInt(d, Tags(), 1, now); }, "B1?`"},
        {"C", [&](TData& d) { return FormatPseudoBinaryC(d, Tags(), 1, now); }, "C1.`"},
        {"D", [&](TData& d) { return FormatPseudoBinaryD(d, Tags(), 1, now); }, "D1@}Iv`"},
        {"C alarm", [&](TData& d) { return FormatPseudoBinaryCAlarmTriggers(d, Tags(), 2, 1, 2); }, "C2"},
        {"D alarm", [&](TData& d) { return FormatPseudoBinaryDAlarmTriggers(d, Tags(), 2, 1, 2); }, "D2@}Iv"},
    };
    for (const auto& c : cases) {
        // Presetting "old" shows that every writer replaces the message rather than appending to
        // it. With no eligible tag, B and BNonInt write '?' for age, C writes only its '.', and
        // the last character is '`', the 0-volt battery character; the alarm variants write just
        // their header.
        m = "old";
        EXPECT_TRUE(c.write(m)) << c.name;
        EXPECT_EQ(Text(m), c.expected) << c.name;
    }
}

TEST_F(PseudoBinary, MissingValuesAndPadding) {
    XTag& a = Add(L"A", 1, 3);
    XTag& b = Add(L"B", 0, 1);
    // A has one digit, so 2.5 and 3.0 are written as 25 ('@@Y') and 30 ('@@^'); B has one value, 7
    // ('@@G').
    Feed(a, {none, 2.5, 3.0});
    Feed(b, {7});
    // The missing newest value leaves "///"; the older ones follow.
    EXPECT_EQ(D(), "D1@}Iv///@@Y@@^@@GJ");
    // B writes NumVals values of every tag, padding with "///".
    EXPECT_EQ(B(3), "B1@///@@G@@Y///@@^///J");
    // B(1) keeps only the newest value of each tag.
    EXPECT_EQ(B(1), "B1@///@@GJ");
}

TEST_F(PseudoBinary, ExcludedAndDisabledLeaveNoTrace) {
    XTag& a = Add(L"A", 0, 1);
    XTag& x = Add(L"X", 0, 1, L"Exclude");
    XTag& off = Add(L"Off", 0, 1, L"All", 1);
    station.M(1).m_Enable = false;
    Feed(a, {1});
    Feed(x, {2});
    Feed(off, {3});
    a.SetStateBits(tsTriggered);
    x.SetStateBits(tsTriggered);
    off.SetStateBits(tsTriggered);
    Current(a, 1, 0, now);
    Current(x, 2, 0, now);
    Current(off, 3, 0, now);
    // Only A appears in every layout, although all three tags carry tsTriggered and a current
    // reading.
    EXPECT_EQ(B(1), "B1@@@AJ");
    EXPECT_EQ(BNonInt(), "B1@@@AJ");
    EXPECT_EQ(C(), "C1+A@}Iv@O@@A.J");
    EXPECT_EQ(D(), "D1@}Iv@@AJ");
    TData m;
    // The alarm writer marks only the tags it wrote: X and Off keep just tsTriggered, as the two
    // checks below show.
    FormatPseudoBinaryCAlarmTriggers(m, Tags(), 2, tsTriggered, tsSentInAlarm);
    EXPECT_EQ(Text(m), "C2+A@}Iv@O@@A");
    EXPECT_EQ(x.GetState(), uint32_t(tsTriggered));
    EXPECT_EQ(off.GetState(), uint32_t(tsTriggered));
}

TEST_F(PseudoBinary, BlockIdAndAlarmTriggers) {
    XTag& a = Add(L"A", 2, 1);
    XTag& b = Add(L"B", 1, 1);
    XTag& c = Add(L"C", 0, 1);
    a.Sequence = 70;
    b.Sequence = 71;
    c.Sequence = 72;
    Feed(a, {1.5});
    // A Sequence of 70 does not fit one character, and the block id comes out '?', that is 63.
    EXPECT_EQ(C().substr(0, 12), "C1+?@}Iv@O@B");
    // The current readings, each with its own digits and time stamp (day 45, minute 600).
    const TTime stamp(2026, 2, 14, 10, 0, 0, 0);
    Current(a, -0.01, 2, stamp);
    Current(b, 2.25, 1, stamp);
    Current(c, NAN, 0, stamp);
    a.SetStateBits(tsTriggered);
    c.SetStateBits(tsTriggered | tsSentInAlarm);
    TData m;
    EXPECT_TRUE(FormatPseudoBinaryCAlarmTriggers(m, Tags(), 2, tsTriggered, tsSentInAlarm));
    EXPECT_EQ(Text(m), "C2+?@mIX@O???+?@mIX@O///");
    EXPECT_EQ(a.GetState(), uint32_t(tsTriggered | tsSentInAlarm));
    EXPECT_EQ(b.GetState(), 0u);
    // A now carries the mark as well, yet D still selects it; D's header keeps the fixture's now
    // rather than the readings' stamp.
    EXPECT_TRUE(FormatPseudoBinaryDAlarmTriggers(m, Tags(), 2, tsTriggered, tsSentInAlarm));
    EXPECT_EQ(Text(m), "D2@}Iv???" "///");
}

// Random values at 0 to 3 decimals come back from every layout as a base station decodes them.
TEST_F(PseudoBinary, RoundTripThroughAnIndependentDecoder) {
    // A fixed seed keeps the 40 rounds repeatable; digits cycles 0 to 3.
    std::mt19937 rng(87);
    XTag& a = Add(L"A", 0, 3);
    XTag& b = Add(L"B", 0, 3);
    for (int round = 0; round < 40; ++round) {
        const int digits = round % 4;
        const double scale = std::pow(10.0, digits);
        a.GetOutput().m_RightDigits = digits;
        b.GetOutput().m_RightDigits = digits;
        // The range is exactly the signed 18-bit span, so nothing is clamped, and dividing by
        // 10^digits gives a value the writer must round back to k.
        std::uniform_int_distribution<long> pick(-131072, 131071);
        long k[2][3];
        for (int t = 0; t < 2; ++t) {
            for (long& v : k[t]) v = pick(rng);
            Feed(t == 0 ? a : b, {k[t][0] / scale, k[t][1] / scale, k[t][2] / scale});
        }
        // B's values start after 'B1' and the age character and are interleaved by index, 18 value
        // characters with one more at the end; BNonInt goes tag by tag; each C block is 17
        // characters, the values after '+', id, day, minute and interval (8); D's values follow
        // its 6-character header.
        auto value = [](const std::string& s, size_t at) { return Decode(s.substr(at, 3)); };
        const std::string bi = B(3), bn = BNonInt(), c = C(), d = D();
        ASSERT_EQ(bi.size(), 2 + 1 + 18 + 1u);
        ASSERT_EQ(c.size(), 2 + 2 * (8 + 9) + 2u);
        for (int t = 0; t < 2; ++t)
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(value(bi, 3 + 3 * (2 * i + t)), k[t][i]);
                EXPECT_EQ(value(bn, 3 + 3 * (3 * t + i)), k[t][i]);
                EXPECT_EQ(value(c, 2 + 17 * t + 8 + 3 * i), k[t][i]);
                EXPECT_EQ(value(d, 6 + 3 * (3 * t + i)), k[t][i]);
            }
        // The second block starts at 2 + 17, and '+', id, day and minute take 6 characters before
        // its interval, read unsigned.
        EXPECT_EQ(Decode(c.substr(2 + 17 + 6, 2), false), 15);  // the interval of the second block
    }
}
