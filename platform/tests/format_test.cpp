/*
 * Checks WFormat and AFormat, the printf-style formatters behind CString::Format. They are tested
 * against a table of the station's own formats and against arguments that do not fit their
 * conversions. Each table row pairs the expected wide text with a lambda that makes one call, so
 * the loop reports each mismatch on its own. Exponents print with three digits, widths and
 * precisions can come from the argument list through *, and a misfit conversion prints <?> and
 * bumps a counter.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "platform/text/strings.h"

namespace {

struct Row {
    const wchar_t* expected;
    std::function<std::wstring()> run;
};

TEST(Format, TableOfTheStationsFormats) {
    // dwAll has every bit set: '%d' prints it as -1 and '%lu' as 4294967295.
    const DWORD dwAll = 0xFFFFFFFFu;
    // Needs the I64 size prefix, so that '%I64d' prints all 19 digits.
    const int64_t big = 1234567890123456789LL;
    const CString name(L"Flow");
    // Narrow text in a wide format goes through %hs or %S.
    const char* narrow = "HE910";
    // The rows cover dates, fixed and exponent floats, %.*g with 13 significant digits, padding,
    // truncation by precision as in %32.32s, 64-bit and unsigned conversions, narrow text through
    // the code page, and a null %s printing (null).
    const Row rows[] = {
        {L"03/07/2026 09:05:01 ", [] { return WFormat(L"%02d/%02d/%04d %02d:%02d:%02d ", 3, 7, 2026, 9, 5, 1); }},
        {L"09:05:01:007", [] { return WFormat(L"%02d:%02d:%02d:%03d", 9, 5, 1, 7); }},
        {L"Utils ver 1.2.300.4", [] { return WFormat(L"%s ver %s", L"Utils", CString(L"1.2.300.4")); }},
        {L"0.1", [] { return WFormat(L"%.*g", 13, 0.1); }},
        {L"3.333333333333", [] { return WFormat(L"%.*g", 13, 10.0 / 3.0); }},
        {L"1e+020", [] { return WFormat(L"%.*g", 13, 1e20); }},
        {L"2.50", [] { return WFormat(L"%1.*f", 2, 2.5); }},
        {L"-0.333", [] { return WFormat(L"%1.*f", 3, -1.0 / 3.0); }},
        {L"+5.000000000000e-001", [] { return WFormat(L"%+#020.12e", 0.5); }},
        {L"-2.500000000000e-003", [] { return WFormat(L"%+#020.12e", -0.0025); }},
        {L"+0.000000000000e+000", [] { return WFormat(L"%+#020.12e", 0.0); }},
        {L"+12.50000000000", [] { return WFormat(L"%+#015.13g", 12.5); }},
        {L"1.000000e+003", [] { return WFormat(L"%e", 1000.0); }},
        {L"1.000000e+100", [] { return WFormat(L"%e", 1e100); }},
        {L"12.500000", [] { return WFormat(L"%f", 12.5); }},
        {L"Flow:     12.50000 WS", [&] { return WFormat(L"%s: %12.5f WS", name, 12.5); }},
        {L"Flow:     1.25 WS", [&] { return WFormat(L"%s: %8.2f WS", name, 1.25); }},
        {L"HE910", [&] { return WFormat(L"%hs", narrow); }},
        {L"HE910", [&] { return WFormat(L"%S", narrow); }},
        {L"HE910", [&] { return WFormat(L"%ls", L"HE910"); }},
        {L"1234567890123456789", [&] { return WFormat(L"%I64d", big); }},
        {L"-1", [&] { return WFormat(L"%I64d", int64_t(-1)); }},
        {L"-1", [&] { return WFormat(L"%d", dwAll); }},
        {L"4294967295", [] { return WFormat(L"%u", -1); }},
        {L"4294967295", [&] { return WFormat(L"%lu", dwAll); }},
        {L"FFFFFFFF", [] { return WFormat(L"%08lX", -1); }},
        {L"0000BEEF", [] { return WFormat(L"%08lX", DWORD(0xBEEF)); }},
        {L"ff", [] { return WFormat(L"%02x", BYTE(255)); }},
        {L" 0A", [] { return WFormat(L" %02X", BYTE(10)); }},
        {L"A(0x41) ", [] { return WFormat(L"%c(0x%02X) ", L'A', 0x41); }},
        {L"Flow                |", [&] { return WFormat(L"%-20s|", name); }},
        {L"abcdefghijklmnopqrstuvwxyz012345",
         [] { return WFormat(L"%32.32s", L"abcdefghijklmnopqrstuvwxyz0123456789"); }},
        {L"                           short", [] { return WFormat(L"%32.32s", L"short"); }},
        {L"   42", [] { return WFormat(L"%*d", 5, 42); }},
        {L"42   |", [] { return WFormat(L"%*d|", -5, 42); }},
        {L"ab   |cd", [] { return WFormat(L"%-*.*s|%s", 5, 2, L"abc", L"cd"); }},
        {L"+7", [] { return WFormat(L"%+.*d", 1, 7); }},
        {L"192.168.001.010", [] { return WFormat(L"%03d.%03d.%03d.%03d", 192, 168, 1, 10); }},
        {L"1.2.300.4", [] { return WFormat(L"%d.%d.%d.%d", 1, 2, 300, 4); }},
        {L"100%", [] { return WFormat(L"%d%%", 100); }},
        {L"17", [] { return WFormat(L"%o", 15); }},
        {L"0x1f", [] { return WFormat(L"%#x", 31); }},
        {L"1.50000", [] { return WFormat(L"%#g", 1.5); }},
        {L"-00042", [] { return WFormat(L"%06d", -42); }},
        {L"  -42", [] { return WFormat(L"%5i", -42); }},
        {L"(null)", [] { return WFormat(L"%s", static_cast<const wchar_t*>(nullptr)); }},
        {L"s ver 1, A", [] { return WFormat(L"s ver %d, %c", 1, 'A'); }},
        {L"Zavo, ver C", [] { return WFormat(L"%s, ver %c", L"Zavo", wchar_t(L'A' + 2)); }},
        {L"Dec 14 2026", [] { return WFormat(L"%s %d %d", "Dec", 14, 2026); }},
        // Narrow text in a wide format: the bytes go through the code page.
        {L"\u20AC\u00E9", [] { return WFormat(L"%hs", "\x80\xE9"); }},
        {L"-32768", [] { return WFormat(L"%d", SHRT_MIN); }},
        {L"65535", [] { return WFormat(L"%u", WORD(0xFFFF)); }},
        {L"-1", [] { return WFormat(L"%d", WORD(0xFFFF)); }},
        {L"18446744073709551615", [] { return WFormat(L"%I64u", int64_t(-1)); }},
    };
    for (const auto& r : rows) EXPECT_EQ(std::wstring(r.expected), r.run());
}

TEST(Format, MisfitsPrintAMarkerAndNeverReadPastTheArguments) {
    // Counting from the value read before these calls keeps the check independent of misfits made
    // by other tests.
    const unsigned long before = zfmt::MisfitCount();
    EXPECT_EQ(L"<?>", WFormat(L"%d", L"text"));
    EXPECT_EQ(L"<?>", WFormat(L"%s", 42));
    EXPECT_EQ(L"<?>", WFormat(L"%f", 42));
    // A missing argument prints the marker for that conversion only; the text before it is kept.
    EXPECT_EQ(L"1 <?>", WFormat(L"%d %d", 1));
    // %n is not carried out; it counts as a misfit.
    EXPECT_EQ(L"<?>", WFormat(L"%n", 1));
    EXPECT_EQ(L"<?>", WFormat(L"%*d", L"w", 3));
    EXPECT_EQ(L"<?>", WFormat(L"%k"));
    // Each of the seven calls above has one misfit, so the count rises by exactly 7.
    EXPECT_EQ(before + 7, zfmt::MisfitCount());
    // A format that ends inside a conversion keeps its text; extra arguments are ignored.
    EXPECT_EQ(L"ab%-0", WFormat(L"ab%-0", 5));
    EXPECT_EQ(L"x", WFormat(L"x", 1, 2, 3));
}

TEST(Format, NarrowFormatsTakeNarrowText) {
    EXPECT_EQ("03/07/2026", AFormat("%02d/%02d/%04d", 3, 7, 2026));
    // In a narrow format, %S takes wide text, the opposite of its meaning in a wide format; %ls
    // takes wide text in both.
    EXPECT_EQ("abc wide", AFormat("%s %S", "abc", L"wide"));
    EXPECT_EQ("abc wide", AFormat("%s %ls", "abc", L"wide"));
    // The euro sign goes back through the code page to the single byte 0x80.
    EXPECT_EQ("\x80", AFormat("%S", L"\u20AC"));
    EXPECT_EQ("+5.000000000000e-001", AFormat("%+#020.12e", 0.5));
    EXPECT_EQ("-1", AFormat("%d", 0xFFFFFFFFu));
    EXPECT_EQ("1e+006", AFormat("%g", 1e6));
}

TEST(Format, CStringFormatAndAppendFormat) {
    CString s;
    s.Format(L"%d: %s", 3, L"ok");
    // AppendFormat adds to the existing text, whereas Format replaces it.
    s.AppendFormat(L" (%s)", CString(L"more"));
    EXPECT_EQ(CString(L"3: ok (more)"), s);
}

}  // namespace
