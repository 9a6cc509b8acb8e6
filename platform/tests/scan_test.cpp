/*
 * Tests the platform's text helpers: the scanf-like WScan and AScan, single-byte code page
 * conversion in both directions, case folding and comparison, and the leading-digit number
 * parsers. Each TEST stands alone. Only the locale test changes process state, and it puts the C
 * locale back before it ends.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/text/strings.h"

namespace {

// The users file: name|password|group|time-out|rights.
constexpr const wchar_t* kUsers = L"%[ 0-9A-Za-z,.\\/-]|%[# 0-9A-Za-z,.\\/-]|%d|%d|%d";

// The return value counts the fields stored. The ints start at -1, so each expected value shows
// that a field was written.
TEST(Scan, UsersFilePattern) {
    wchar_t name[32], pass[32];
    int group = -1, timeout = -1, rights = -1;
    // The pipe is in neither bracket set, so each set stops just before a separator, and the
    // literal pipes in the pattern consume the separators.
    EXPECT_EQ(5, WScan(L"admin|secret|2|300|255", kUsers, &name, &pass, &group, &timeout, &rights));
    EXPECT_STREQ(L"admin", name);
    EXPECT_STREQ(L"secret", pass);
    EXPECT_EQ(2, group);
    EXPECT_EQ(300, timeout);
    EXPECT_EQ(255, rights);

    // Input ends after the time-out, so the rights field finds nothing and the count is 4 rather
    // than an error.
    EXPECT_EQ(4, WScan(L"op|pw|1|60", kUsers, &name, &pass, &group, &timeout, &rights));

    // The bracket conversions also fill CString targets. The space is in both sets and the hash
    // only in the password set, so both values come back whole.
    CString withBlank, pw;
    EXPECT_EQ(5, WScan(L"John Smith|#a b|3|10|7", kUsers, &withBlank, &pw, &group, &timeout, &rights));
    EXPECT_EQ(CString(L"John Smith"), withBlank);
    EXPECT_EQ(CString(L"#a b"), pw);

    // A bad line stops at the first field that does not match.
    EXPECT_EQ(0, WScan(L"|nothing", kUsers, &name, &pass, &group, &timeout, &rights));
    // Name and password match, then 'x' fails %d, so the count stops at 2.
    EXPECT_EQ(2, WScan(L"a|b|x|1|2", kUsers, &name, &pass, &group, &timeout, &rights));
    // Empty input ends before the first conversion and gives -1, not 0.
    EXPECT_EQ(-1, WScan(L"", kUsers, &name, &pass, &group, &timeout, &rights));
}

// An array target is filled only up to its size: eight slots hold seven characters plus the
// terminator. The rest of the word is still consumed, so %x then reads 1F.
TEST(Scan, OverLongWordIsCutToTheBuffer) {
    wchar_t word[8];
    unsigned int value = 0;
    EXPECT_EQ(2, WScan(L"ABCDEFGHIJKLMNOP 1F", L"%[!-~] %x", &word, &value));
    EXPECT_STREQ(L"ABCDEFG", word);
    EXPECT_EQ(0x1Fu, value);
}

// %x fills a full 32-bit unsigned value. %c takes one character without skipping blanks, and %d
// stops at the first non-digit.
TEST(Scan, HexIsUnsigned32AndFieldsCount) {
    DWORD v = 0;
    EXPECT_EQ(1, WScan(L"FFFFFFFF", L"%x", &v));
    EXPECT_EQ(0xFFFFFFFFu, v);
    wchar_t a = 0, b = 0, c = 0;
    int x = 0, y = 0;
    EXPECT_EQ(5, WScan(L"A12 B 7 C", L"%c%d %c %d %c", &a, &x, &b, &y, &c));
    EXPECT_EQ(L'A', a);
    EXPECT_EQ(12, x);
    EXPECT_EQ(L'B', b);
    EXPECT_EQ(7, y);
    EXPECT_EQ(L'C', c);
    double d = 0;
    // %lf skips the leading blanks and stops at 'x'.
    EXPECT_EQ(1, WScan(L"  -2.5e3xyz", L"%lf", &d));
    EXPECT_DOUBLE_EQ(-2500.0, d);
    char narrow[4];
    // AScan bounds %s by the array too: four chars hold three letters and the terminator.
    EXPECT_EQ(1, AScan("toolong", "%s", &narrow));
    EXPECT_STREQ("too", narrow);
    int skipped = 0;
    // %*d reads 5 without using an argument, so the single pointer gets 6 and the count is 1.
    EXPECT_EQ(1, WScan(L"5 6", L"%*d %d", &skipped));
    EXPECT_EQ(6, skipped);
}

// Each byte maps to exactly one wide character and back to itself, so the page has no gaps and no
// multi-byte sequences.
TEST(CodePage, AllBytesRoundTrip) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const std::wstring w = AnsiToWide(std::string_view(&c, 1));
        ASSERT_EQ(1u, w.size());
        EXPECT_EQ(std::string(1, c), WideToAnsi(w)) << b;
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(all, CString(AnsiToWide(all)).ToAnsi());
    // Line-drawing bytes reach terminals as the same bytes.
    for (int b = 179; b <= 218; ++b) EXPECT_EQ(static_cast<wchar_t>(b), AnsiCharToWide(static_cast<unsigned char>(b)));
}

// A character the page lacks becomes '?'.
TEST(CodePage, KnownCharacters) {
    EXPECT_EQ(L'\u20AC', AnsiCharToWide(0x80));
    EXPECT_EQ('\x80', WideCharToAnsi(L'\u20AC'));
    EXPECT_EQ(L'\u0081', AnsiCharToWide(0x81));
    EXPECT_EQ(L'\u009D', AnsiCharToWide(0x9D));
    EXPECT_EQ('?', WideCharToAnsi(L'\u4E2D'));
    EXPECT_EQ('\xFF', WideCharToAnsi(static_cast<wchar_t>(0xFFFF)));  // Basic's widened byte
    // Together with the line above: a value whose high byte is 0xFF converts back to its low byte.
    EXPECT_EQ('\x80', WideCharToAnsi(static_cast<wchar_t>(0xFF80)));
    // Characters equal bytes in count.
    EXPECT_EQ(3u, WideToAnsi(std::wstring(L"\u4E2Da\u20AC")).size());
    char buf[8];
    BOOL usedDefault = FALSE;
    // The count includes the terminator ('x', '?', NUL = 3), and usedDefault is set because a
    // character fell back to '?'.
    EXPECT_EQ(3, WideCharToMultiByte(CP_ACP, 0, L"x\u4E2D", -1, buf, 8, nullptr, &usedDefault));
    EXPECT_TRUE(usedDefault);
    EXPECT_STREQ("x?", buf);
    wchar_t wbuf[4];
    // With length -1 the terminator is converted as well, so one byte gives 2.
    EXPECT_EQ(2, MultiByteToWideChar(CP_ACP, 0, "\x80", -1, wbuf, 4));
    EXPECT_EQ(L'\u20AC', wbuf[0]);
}

// The results must be the same under C and under C.UTF-8, so conversion and folding do not follow
// the host locale.
TEST(CodePage, IndependentOfTheHostLocale) {
    for (const char* loc : {"C", "C.UTF-8"}) {
        setlocale(LC_ALL, loc);
        EXPECT_EQ("\x80\xE9", WideToAnsi(std::wstring(L"\u20AC\u00E9")));
        EXPECT_EQ(L"\u00E9", AnsiToWide(std::string("\xE9")));
        EXPECT_EQ(0, CompareNoCase(L"\u00E9T\u00C9", L"\u00C9t\u00E9"));
    }
    // Restores C so that later tests do not run under C.UTF-8.
    setlocale(LC_ALL, "C");
}

TEST(CaseFolding, CodePageLetters) {
    EXPECT_EQ(0, CString(L"flash disk").CompareNoCase(L"FLASH DISK"));
    EXPECT_EQ(0, CString(L"\u00E9").CompareNoCase(L"\u00C9"));
    EXPECT_EQ(CString(L"\u00DF"), CString(L"\u00DF").MakeUpper());  // sharp s stays
    // The multiplication and division signs are not letters, so an upper-then-lower round trip
    // leaves them unchanged.
    EXPECT_EQ(CString(L"\u00D7\u00F7"), CString(L"\u00D7\u00F7").MakeUpper().MakeLower());
    // Letters beyond Latin-1 that the page holds also fold to their partners.
    EXPECT_EQ(CString(L"\u0160\u0152\u017D\u0178"), CString(L"\u0161\u0153\u017E\u00FF").MakeUpper());
    EXPECT_EQ(CString(L"abc\u00E0"), CString(L"ABC\u00C0").MakeLower());
    EXPECT_LT(CString(L"a").CompareNoCase(L"B"), 0);
    // Compare is case-sensitive, and 'b' sorts after 'B'.
    EXPECT_GT(CString(L"b").Compare(L"B"), 0);
}

// _wtoi saturates at INT32_MAX on overflow. WcsToUL covers the full unsigned 32-bit range, and
// _wtoi64 keeps 64 bits.
TEST(Numbers, LeadingDigitsOnly32Bit) {
    EXPECT_EQ(42, _wtoi(L"  42abc"));
    EXPECT_EQ(0, _wtoi(L"abc"));
    EXPECT_EQ(-7, _wtol(L"-7"));
    EXPECT_EQ(INT32_MAX, _wtoi(L"99999999999"));
    EXPECT_EQ(0x1F, WcsToL(L"1f", nullptr, 16));
    EXPECT_EQ(0xFFFFFFFFu, WcsToUL(L"4294967295", nullptr, 10));
    wchar_t* end = nullptr;
    EXPECT_DOUBLE_EQ(1000.0, WcsToD(L"1e3x", &end));
    // end is left on the first character not used.
    EXPECT_EQ(L'x', *end);
    EXPECT_DOUBLE_EQ(0.0, _wtof(L"x1"));
    EXPECT_EQ(1234567890123LL, _wtoi64(L"1234567890123"));
}

}  // namespace
