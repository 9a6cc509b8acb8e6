// The command line's table cells and name filters.
#include <gtest/gtest.h>

#include "mainprogram/core/textformat.h"

namespace {

// Converts to std::wstring so that gtest prints both sides of a failed comparison readably.
std::wstring W(const CString& s) { return s.str(); }

}  // namespace

// For width 20, "T1" and "1.5" give 23 spaces after the name, so the point sits at index 26 and
// the cell is 30 long. Decimals are cut, not rounded: 3.14159265 becomes 3.141.
TEST(TextFormat, AlignValuePutsThePointInOneColumn) {
    struct Case {
        const wchar_t* name;
        const wchar_t* value;
        int width;
        const wchar_t* cell;
    };
    const Case cases[] = {
        // The point in column width + 6, every cell width + 10 long.
        {L"T1", L"1.5", 20, L"T1                       1.5  "},
        {L"Stage", L"-12.25", 10, L"Stage        -12.25 "},
        {L"Stage", L"123456.5", 10, L"Stage     123456.5  "},
        // Cut after three decimals.
        {L"Air", L"3.14159265", 10, L"Air            3.141"},
        {L"Air", L"0.0001", 10, L"Air            0.000"},
        // A whole number ends just before the point's column.
        {L"Count", L"42", 10, L"Count         42    "},
        {L"Count", L"", 10, L"Count               "},
        // A name as long as the width: no gap of its own; longer: one space.
        {L"ABCDEFGHIJ", L"1.25", 10, L"ABCDEFGHIJ     1.25 "},
        {L"ABCDEFGHIJKL", L"1.25", 10, L"ABCDEFGHIJKL      1.25 "},
        // More than six digits before the point push it to the right.
        {L"Big", L"12345678.9", 10, L"Big       12345678.9  "},
        // A point with nothing after it.
        {L"P", L"7.", 10, L"P              7.   "},
    };
    // The column rule is checked only where it holds: a name no longer than the width, a non-empty
    // value and at most six digits before the point.
    for (const Case& c : cases) {
        const CString cell = AlignValue(c.name, c.value, c.width);
        EXPECT_EQ(std::wstring(c.cell), W(cell)) << "name " << CString(c.name).GetLength() << " value " << W(c.value).size();
        const CString value(c.value);
        if (CString(c.name).GetLength() <= c.width && value.GetLength() > 0) {
            const int point = value.Find(L'.');
            const int before = point < 0 ? value.GetLength() : point;
            // "12345678.9" has eight digits before the point, so the point lands at width plus 8
            // and the cell is 22 long.
            if (before <= 6) {
                EXPECT_EQ(c.width + 10, cell.GetLength());
                if (point >= 0) EXPECT_EQ(L'.', cell[c.width + 6]);
                else EXPECT_EQ(L' ', cell[c.width + 6]);
            }
        }
    }
}

TEST(TextFormat, NamePatterns) {
    const CString m(L'\x01');
    // Each name is upper-cased and enclosed in \x01 markers. A run of spaces yields no empty name,
    // and everything from "/CSV" on is dropped.
    EXPECT_EQ(W(m + L"A" + m + m + L"B" + m), W(BuildNamePatterns(L"a  b /CSV")));
    // Options begin at the first "/" outside quotes; a quoted word keeps spaces and "/".
    EXPECT_EQ(W(m + L"AIR TEMP/2" + m + m + L"X" + m), W(BuildNamePatterns(L"\"air temp/2\" x/TAG y")));
    // An unclosed quote runs to the end of the text.
    EXPECT_EQ(W(m + L"OPEN END" + m), W(BuildNamePatterns(L"\"open end")));
    // An empty quoted name gives no pattern, and T1 comes after the options, so nothing is left.
    EXPECT_EQ(L"", W(BuildNamePatterns(L"\"\" /SENSOR T1")));
    EXPECT_EQ(L"", W(BuildNamePatterns(L"")));
    // The "/" inside the quotes is skipped, so the first option starts at index 8. Without any
    // "/", the result is the length, 3.
    EXPECT_EQ(8, FindOptions(L"\"A/B\" C /D /E"));
    EXPECT_EQ(3, FindOptions(L"A B"));

    // An empty pattern list matches every name. Otherwise a name must equal one pattern whole, in
    // any case.
    EXPECT_TRUE(MatchNamePattern(L"", L"anything"));
    const CString p = BuildNamePatterns(L"T1 \"AIR TEMP\"");
    EXPECT_TRUE(MatchNamePattern(p, L"t1"));
    EXPECT_TRUE(MatchNamePattern(p, L"Air Temp"));
    EXPECT_FALSE(MatchNamePattern(p, L"T"));
    EXPECT_FALSE(MatchNamePattern(p, L"T12"));
    EXPECT_FALSE(MatchNamePattern(p, L"AIR"));
    EXPECT_FALSE(MatchNamePattern(p, L""));
    // A name that carries the markers itself cannot match two patterns joined together.
    EXPECT_FALSE(MatchNamePattern(p, L"T1\x01\x01" L"AIR TEMP"));
}

TEST(TextFormat, TagPatterns) {
    struct Case {
        const wchar_t* argument;
        const wchar_t* tag;
        int n;
        bool match;
        int first, last;
    };
    // Indexes after ":" count from 1 and come back from 0: "T1:2-3" gives 1 to 2. The end of a
    // range is cut to the tag's values, so 4-9 of five gives 3 to 4. An index past the end, 0, a
    // missing number or one that overflows matches nothing.
    const Case cases[] = {
        {L"", L"T1", 5, true, 0, 4},
        {L"t1", L"T1", 5, true, 0, 4},
        {L"T1", L"t1", 3, true, 0, 2},
        {L"T1:2", L"T1", 5, true, 1, 1},
        {L"T1:2-3", L"T1", 5, true, 1, 2},
        {L"X T1:4-9 /TAG", L"T1", 5, true, 3, 4},
        {L"T1:2", L"T12", 5, false, 0, 0},
        {L"T12:2", L"T1", 5, false, 0, 0},
        {L"T1:7", L"T1", 5, false, 0, 0},
        {L"T1:0", L"T1", 5, false, 0, 0},
        {L"T1:", L"T1", 5, false, 0, 0},
        {L"T1:99999999999999999999", L"T1", 5, false, 0, 0},
        {L"T2", L"T1", 5, false, 0, 0},
    };
    for (const Case& c : cases) {
        // Set to -7 so that a result left unwritten shows up; first and last are compared only
        // when both sides match.
        int first = -7, last = -7;
        const bool match = MatchTagPattern(BuildNamePatterns(c.argument), c.tag, c.n, first, last);
        EXPECT_EQ(c.match, match) << W(c.argument);
        if (c.match && match) {
            EXPECT_EQ(c.first, first) << W(c.argument);
            EXPECT_EQ(c.last, last) << W(c.argument);
        }
    }
}
