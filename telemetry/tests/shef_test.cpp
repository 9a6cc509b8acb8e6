/*
 * Tests the SHEF writer in its free and fixed layouts: one ':' group per eligible tag with its
 * name, the age in minutes of its data against the virtual clock, '#15' and the values newest
 * first, with 'M' for missing. The fixed layout right-aligns each value in seven characters and
 * cuts longer ones. The alarm variant writes the current reading and sets tsSentInAlarm on the
 * tag.
 */
#include "formattest.h"

using namespace formattest;

namespace {

class SHEF : public Formats {
protected:
    std::string Write(bool fixed) {
        TData m = "old";
        EXPECT_TRUE(FormatSHEF(m, Tags(), fixed, now));
        return Text(m);
    }
    std::string Alarm(bool fixed) {
        TData m = "old";
        EXPECT_TRUE(g_TelemetryWriters.FormatSHEFAlarmTriggers(m, Tags(), fixed, tsTriggered, tsSentInAlarm));
        return Text(m);
    }
};

}  // namespace

TEST_F(SHEF, ExampleInBothLayouts) {
    Feed(Add(L"HG", 2, 3), {12.34, 12.30, none});
    Feed(Add(L"PC", 2, 3), {1.25, 1.20, 1.10});
    Add(L"Excluded", 2, 3, L"Exclude");
    enginetest::UseVirtualClockAt(now + 5 * 60000);  // the newest data 5 minutes old
    // The clock 5 minutes past the fixture's now gives age 5 on each tag.
    EXPECT_EQ(Write(false), ":HG 5 #15 12.34 12.30 M :PC 5 #15 1.25 1.20 1.10");
    EXPECT_EQ(Write(true), ":HG 5 #15   12.34   12.30       M :PC 5 #15    1.25    1.20    1.10");
}

TEST_F(SHEF, Values) {
    const struct {
        double value;
        int digits;
        const char *shef, *fixed;
    } cases[] = {
        {12345.678, 3, "12345.678", "12345.6"},  // cut, not rounded
        {-1.5, 2, "-1.50", "  -1.50"},
        {1234567.5, 1, "1234567.5", "1234567"},
        {0, 0, "0", "      0"},
        {NAN, 2, "M", "      M"},
    };
    XTag& t = Add(L"HG", 0, 1);
    for (const auto& c : cases) {
        t.GetOutput().m_RightDigits = c.digits;
        Feed(t, {c.value});
        EXPECT_EQ(Write(false), std::string(":HG 0 #15 ") + c.shef) << c.value;
        EXPECT_EQ(Write(true), std::string(":HG 0 #15 ") + c.fixed) << c.value;
    }
}

TEST_F(SHEF, EdgeCases) {
    // No eligible tag: empty.
    Add(L"X", 2, 2, L"Exclude");
    EXPECT_EQ(Write(false), "");
    EXPECT_EQ(Alarm(true), "");
    // NumVals 0: the header alone, its blank trimmed at the end.
    XTag& hg = Add(L"HG", 2, 0);
    hg.SetStateBits(tsTriggered);
    enginetest::UseVirtualClockAt(now + 5 * 60000);
    // With no values the line ends right after '#15' in both layouts.
    EXPECT_EQ(Write(false), ":HG 5 #15");
    EXPECT_EQ(Write(true), ":HG 5 #15");
    // Alarm: the current reading; a time stamp in the future gives a negative age.
    Current(hg, -1.5, 2, now + 15 * 60000);
    // A reading stamped now + 15 minutes, read with the clock at now + 5, is 10 minutes ahead: age
    // -10.
    EXPECT_EQ(Alarm(false), ":HG -10 #15 -1.50");
    EXPECT_EQ(Alarm(true), ":HG -10 #15   -1.50");
    EXPECT_EQ(hg.GetState(), uint32_t(tsTriggered | tsSentInAlarm));
    Current(hg, 2, 0, now - 30 * 60000);
    // Stamped 30 minutes before now with the clock at now + 5, the age is 35.
    EXPECT_EQ(Alarm(false), ":HG 35 #15 2");
}
