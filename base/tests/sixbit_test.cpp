/*
 * Checks ConvertTo6BitBinary, which writes a number as one to three characters of six bits each,
 * most significant first, and Round, which moves a value half a unit away from zero. The expected
 * texts map each digit value 0 to 62 to '@' plus that value, and 63 to '?'. Signed fields use
 * six-bit two's complement, and values out of range clamp to the field's limits.
 */
#include "base/values/sixbit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Fills an eight-byte buffer with '#' first, so any byte written past expectLength is reported as
// a failure; the returned string holds only the first expectLength bytes.
std::string Encode(double value, int characters, int decimals, bool isSigned, int expectLength) {
    char buf[8];
    std::fill(std::begin(buf), std::end(buf), '#');
    ConvertTo6BitBinary(value, characters, decimals, isSigned, buf);
    // Nothing beyond the characters is touched: no terminating zero.
    for (int i = expectLength; i < 8; ++i) EXPECT_EQ(buf[i], '#') << "byte " << i << " written";
    return std::string(buf, static_cast<size_t>(expectLength));
}

TEST(SixBit, Encodings) {
    // Worked example: 12.34 with 2 decimals scales to 1234 = 19*64 + 18, giving 'S' then 'R'. A
    // signed two-character field clamps to 2047 (31 and 63, so "_?") and to -2048, which is stored
    // as 4096 - 2048 = 2048 = 32*64 (so "`@").
    struct Case {
        double value;
        int characters, decimals;
        bool isSigned;
        const char* text;
    } cases[] = {
        {1.5, 1, 0, false, "B"},
        {1.49, 1, 0, false, "A"},
        {-1.5, 1, 0, true, "~"},   // -2
        {-1.0, 1, 0, true, "?"},   // 63
        {12.345, 3, 2, false, "@SS"},  // 1235
        {12.34, 2, 2, false, "SR"},    // 1234
        {100000, 2, 0, false, "??"},   // clamped to 4095
        {100000, 2, 0, true, "_?"},    // clamped to 2047
        {-100000, 2, 0, true, "`@"},   // clamped to -2048
        {-5, 1, 0, false, "@"},        // unsigned floor is 0
        {0, 1, 0, false, "@"},
        {62, 1, 0, false, "~"},
        {63, 1, 0, false, "?"},
        {31, 1, 0, true, "_"},
        {-32, 1, 0, true, "`"},
        {262143, 3, 0, false, "???"},
        {1e300, 3, 0, true, "_??"},     // 131071
        {-1e300, 3, 0, true, "`@@"},    // -131072
        {64, 2, 0, false, "A@"},
        {0.05, 1, 1, false, "A"},       // 0.05 rounds half away from zero to 0.1
        {-0.05, 1, 1, true, "?"},       // -1
    };
    // The written length is the character count clamped to 1..3, the same range the encoder
    // writes.
    for (const auto& c : cases)
        EXPECT_EQ(Encode(c.value, c.characters, c.decimals, c.isSigned, std::max(1, std::min(3, c.characters))),
                  c.text)
            << c.value << " in " << c.characters << " chars, " << c.decimals << " decimals, signed " << c.isSigned;
}

// A count below one acts as one, and a count above three acts as three, so five characters give a
// three-character field with leading zero digits.
TEST(SixBit, CharacterCountIsLimitedToOneToThree) {
    EXPECT_EQ(Encode(1, 0, 0, false, 1), "A");
    EXPECT_EQ(Encode(1, -4, 0, false, 1), "A");
    EXPECT_EQ(Encode(1, 5, 0, false, 3), "@@A");
}

// NaN gives all-zero digits, while infinity clamps like any large value, here to the one-character
// unsigned maximum 63.
TEST(SixBit, NotANumberEncodesZero) {
    EXPECT_EQ(Encode(std::numeric_limits<double>::quiet_NaN(), 2, 0, true, 2), "@@");
    EXPECT_EQ(Encode(std::numeric_limits<double>::infinity(), 1, 0, false, 1), "?");
}

// Round adds half of 10^-decimals with the value's sign, and zero counts as positive; truncating
// the result then rounds half away from zero.
TEST(SixBit, RoundMovesHalfAUnitAwayFromZero) {
    struct Case {
        double value;
        int decimals;
        double result;
    } cases[] = {
        {1.0, 0, 1.5}, {-1.0, 0, -1.5}, {0.0, 0, 0.5}, {2.0, 2, 2.005}, {-2.0, 2, -2.005},
        {1.0, 16, 1.005}, {1.0, -1, 1.005},  // counts outside 0..15 use hundredths
        {1.0, 15, 1.0 + 0.5e-15},
    };
    // EXPECT_DOUBLE_EQ is used because the added half unit is inexact in binary.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(Round(c.value, c.decimals), c.result) << c.value << ", " << c.decimals;
    // Round then truncate: half away from zero.
    EXPECT_EQ(std::trunc(Round(2.5, 0)), 3.0);
    EXPECT_EQ(std::trunc(Round(-2.5, 0)), -3.0);
    EXPECT_EQ(std::trunc(Round(2.49, 0)), 2.0);
}

}  // namespace
