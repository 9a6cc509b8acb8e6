#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/board/boardconfig.h"

namespace {

// Integers of board.ini: the whole 64-bit range in decimal, 64-bit patterns in hexadecimal, and
// the default for anything that is not a number or does not fit.
TEST(BoardConfig, IntegersAtTheEdgesOfTheRange) {
    constexpr int64_t kDef = 12345;
    const struct {
        const wchar_t* text;
        int64_t want;
    } cases[] = {
        {L"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {L"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {L"-9223372036854775807", std::numeric_limits<int64_t>::min() + 1},
        {L"9223372036854775808", kDef},
        {L"-9223372036854775809", kDef},
        {L"18446744073709551616", kDef},
        {L"99999999999999999999999", kDef},
        {L"0xFFFFFFFFFFFFFFFF", -1},
        {L"0x8000000000000000", std::numeric_limits<int64_t>::min()},
        {L"0x10000000000000000", kDef},
        {L"-0x10", -16},
        {L"+42 ; a comment", 42},
        {L"-", kDef},
        {L"0x", kDef},
        {L"12a", kDef},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(BoardConfig::Set(L"Test", L"Value", c.text));
        EXPECT_EQ(BoardConfig::GetInt(L"Test", L"Value", kDef), c.want);
    }
}

}  // namespace
