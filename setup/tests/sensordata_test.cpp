// Readings: texts of values, qualities and alarm words, the alarm tests, copies and reset.
#include <gtest/gtest.h>

#include "helpers.h"
#include "setup/sensordata.h"

namespace {

// A new reading holds the double 0, has quality "U" (code 2, as Reset shows), counts as not good,
// and has alarm text "OK", zero times and an empty ID.
TEST(SensorData, NewReading) {
    CSensorData d;
    EXPECT_EQ(CString(L"0"), d.FormatData());
    EXPECT_EQ(CString(L"U"), d.GetQualStr());
    EXPECT_FALSE(d.IsGood());
    EXPECT_EQ(CString(L"OK"), CSensorData::AlarmToStr(d.m_AlarmBits));
    EXPECT_EQ(0, d.m_TimeStamp.GetTicks());
    EXPECT_EQ(0, d.m_TimeTaken.GetTicks());
    EXPECT_TRUE(d.GetID().IsEmpty());
    EXPECT_TRUE(d.m_Value.IsDouble());
}

// Without an argument, FormatData uses the reading's own digits. An argument applies to that call
// only. Units follow the value after a blank and are left out when empty. After SetRightDigits(1),
// 3.0 prints as "3.0".
TEST(SensorData, FormatData) {
    CSensorData d;
    d.m_Value = 12.5;
    d.m_Units = L"mm";
    EXPECT_EQ(CString(L"12.5 mm"), d.FormatData());
    EXPECT_EQ(CString(L"12.50 mm"), d.FormatData(2));
    EXPECT_EQ(TValue::DefaultRightDigits, d.GetRightDigits());  // the reading keeps its own digits
    d.m_Units.Empty();
    EXPECT_EQ(CString(L"12.5"), d.FormatData());
    d.SetRightDigits(1);
    d.m_Value = 3.0;
    EXPECT_EQ(CString(L"3.0"), d.FormatData());
}

TEST(SensorData, QualityTexts) {
    const struct {
        int code;
        const wchar_t* text;
    } toText[] = {{0, L"G"}, {1, L"B"}, {2, L"U"}, {69, L"E"}, {7, L"U"}, {0x20, L" "},
                  {0x7E, L"~"}, {0x7F, L"U"}, {-1, L"U"}, {0x10045, L"E"}, {0xE9, L"U"}};
    // Codes 0, 1 and 2 give "G", "B" and "U". Other printable ASCII codes (0x20 to 0x7E) give
    // their own character, and everything else (7, 0x7F, -1, 0xE9) gives "U". 0x10045 gives the
    // same "E" as 69 (0x45).
    for (const auto& row : toText) EXPECT_EQ(CString(row.text), CSensorData::QualityToStr(row.code)) << row.code;

    const struct {
        const wchar_t* text;
        int code;
    } toCode[] = {{L"g", 0}, {L"G", 0}, {L"b", 1}, {L"u", 2}, {L"x", 120}, {L"", 2}, {L"Good", 71}, {L"E", 69}};
    // "g", "b" and "u" map to 0, 1 and 2 in either case, and an empty text maps to 2. Any other
    // text gives its first character's code, so "Good" gives 71, not the 0 of "G".
    for (const auto& row : toCode) EXPECT_EQ(row.code, CSensorData::StrToQuality(row.text)) << row.text;

    const struct {
        int code;
        bool good;
    } good[] = {{0, true}, {1, false}, {2, false}, {69, true}, {120, true}};
    // Only codes 1 and 2 count as not good. The static test and the member test must agree for
    // every code.
    for (const auto& row : good) {
        EXPECT_EQ(row.good, CSensorData::IsGood(row.code)) << row.code;
        CSensorData d;
        d.m_Quality = row.code;
        EXPECT_EQ(row.good, d.IsGood()) << row.code;
    }

    CSensorData d;
    d.SetQualStr(L"e");
    // Lower-case "e" is stored as 101, not as the 69 of "E", and reads back as "e".
    EXPECT_EQ(101, d.m_Quality);
    EXPECT_EQ(CString(L"e"), d.GetQualStr());
}

TEST(SensorData, AlarmTexts) {
    const struct {
        DWORD word;
        const wchar_t* text;
    } rows[] = {{0, L"OK"},         {0x10000, L"H-"}, {0x3, L"HL"},       {0x1000100, L"R+"},
                {0x10101, L"H+R"},  {0x1, L"H"},      {0x20002, L"L+"},   {0x1000000, L"R-"},
                {0x1030103, L"H+L+R+"}, {0x80, L""},  {0x2000000, L""}};
    // Bits 0, 1 and 8 are the H, L and R alarms, and bits 16, 17 and 24 mark their changes. A
    // letter alone means in alarm without change, "+" means in alarm with a change, and "-" means
    // a change while out of alarm, so 0x10101 gives "H+R". The bits 0x80 and 0x2000000 give an
    // empty text.
    for (const auto& row : rows) EXPECT_EQ(CString(row.text), CSensorData::AlarmToStr(row.word)) << row.word;
}

// Each row's 16 flags must be matched both by the free function and by the reading's member of the
// same name. Example: 0x10001 gives InHi, InAlarm, HiChg, Chg, EnHi and En. 0x80 counts only as
// InAlarm, and 0x40000 only as AlarmChange.
TEST(SensorData, AlarmTests) {
    // Columns: InHi InLow InROC InAlarm HiChg LowChg ROCChg Chg EnHi ExHi EnLow ExLow EnROC ExROC En Ex
    const struct {
        DWORD word;
        const char* expect;
    } rows[] = {
        {0x0, "0000000000000000"},        {0x1, "1001000000000000"},        {0x2, "0101000000000000"},
        {0x100, "0011000000000000"},      {0x10000, "0000100101000001"},    {0x10001, "1001100110000010"},
        {0x20000, "0000010100010001"},    {0x20002, "0101010100100010"},    {0x1000000, "0000001100000101"},
        {0x1000100, "0011001100001010"},  {0x80, "0001000000000000"},       {0x40000, "0000000100000000"},
    };
    using Free = bool (*)(DWORD);
    const Free wordTests[] = {InHiAlarm,          InLowAlarm,        InHiROCAlarm,     InAlarm,
                              HiAlarmChange,      LowAlarmChange,    HiROCAlarmChange, AlarmChange,
                              EnteringHiAlarm,    ExitingHiAlarm,    EnteringLowAlarm, ExitingLowAlarm,
                              EnteringHiROCAlarm, ExitingHiROCAlarm, EnteringAlarm,    ExitingAlarm};
    for (const auto& row : rows) {
        CSensorData d;
        d.m_AlarmBits = row.word;
        const bool onReading[16] = {d.InHiAlarm(),          d.InLowAlarm(),        d.InHiROCAlarm(),
                                    d.InAlarm(),            d.HiAlarmChange(),     d.LowAlarmChange(),
                                    d.HiROCAlarmChange(),   d.AlarmChange(),       d.EnteringHiAlarm(),
                                    d.ExitingHiAlarm(),     d.EnteringLowAlarm(),  d.ExitingLowAlarm(),
                                    d.EnteringHiROCAlarm(), d.ExitingHiROCAlarm(), d.EnteringAlarm(),
                                    d.ExitingAlarm()};
        for (int i = 0; i < 16; ++i) {
            const bool want = row.expect[i] == '1';
            // The word is printed in hex together with the test's index, so a failure names the
            // exact flag.
            EXPECT_EQ(want, wordTests[i](row.word)) << std::hex << row.word << " test " << std::dec << i;
            EXPECT_EQ(want, onReading[i]) << std::hex << row.word << " test " << std::dec << i;
        }
    }
}

TEST(SensorData, CopyAndReset) {
    CSensorData a;
    a.m_TimeStamp = 1000;
    a.m_TimeTaken = 1200;
    a.SetID(L"M1.O1");
    a.m_Value = 7.25;
    a.SetRightDigits(3);
    a.m_Units = L"ft";
    a.m_Quality = 0;
    a.m_AlarmBits = 0x10001;

    CSensorData b;
    // Both assignment and copy construction must carry every field, including the three right
    // digits that give "7.250 ft".
    b = a;
    CSensorData c(a);
    for (const CSensorData* d : {&b, &c}) {
        EXPECT_EQ(1000, d->m_TimeStamp.GetTicks());
        EXPECT_EQ(1200, d->m_TimeTaken.GetTicks());
        EXPECT_EQ(CString(L"M1.O1"), d->GetID());
        EXPECT_EQ(CString(L"7.250 ft"), d->FormatData());
        EXPECT_EQ(3, d->GetRightDigits());
        EXPECT_EQ(0, d->m_Quality);
        EXPECT_EQ(0x10001u, d->m_AlarmBits);
    }
    // A copy is its own: changing it leaves the original alone.
    b.m_Value = 1.0;
    EXPECT_EQ(CString(L"7.250 ft"), a.FormatData());

    // Reset sets the quality to 2 ("U") and puts the digits back to the default.
    b.Reset();
    EXPECT_EQ(0, b.m_TimeStamp.GetTicks());
    EXPECT_EQ(0, b.m_TimeTaken.GetTicks());
    EXPECT_TRUE(b.GetID().IsEmpty());
    EXPECT_TRUE(b.m_Units.IsEmpty());
    EXPECT_EQ(2, b.m_Quality);
    EXPECT_EQ(0u, b.m_AlarmBits);
    EXPECT_EQ(CString(L"0"), b.FormatData());
    EXPECT_EQ(TValue::DefaultRightDigits, b.GetRightDigits());
}

}  // namespace
