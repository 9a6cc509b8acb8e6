/*
 * Checks CTokenizer, which splits wide text into tokens it owns wherever any one of a set of
 * delimiter characters appears. A flag decides whether empty pieces are kept, and optional quote
 * characters stop splitting inside quoted stretches. Each test builds a tokenizer from text,
 * delimiters, the keep-empty flag and quotes. It then reads tokens by index through operator[] and
 * ReturnToken, counts them with NumberOfTokens and searches them with CheckForString.
 */
#include "base/values/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects every token into a vector and checks for each index that operator[] and ReturnToken
// agree, so the table tests can compare whole token lists in one step.
std::vector<std::wstring> Split(const wchar_t* text, const wchar_t* delims, bool keepEmpty,
                                const wchar_t* quotes = nullptr) {
    CTokenizer t(text, delims, keepEmpty, quotes);
    std::vector<std::wstring> out;
    for (int i = 0; i < t.NumberOfTokens(); ++i) {
        EXPECT_EQ(t[i], t.ReturnToken(i));
        out.emplace_back(t[i]);
    }
    return out;
}

using V = std::vector<std::wstring>;

// Each row gives the expected tokens twice, once with empty pieces dropped and once with them
// kept. With keeping on, n delimiter characters give n+1 pieces, so "\r\n" is two delimiters and
// yields three empty tokens, not one line break.
TEST(Tokenizer, SplitsWithAndWithoutEmptyPieces) {
    struct Case {
        const wchar_t* text;
        const wchar_t* delims;
        V plain;  // keep empty off
        V kept;   // keep empty on
    } cases[] = {
        {L"a,b,,c", L",", {L"a", L"b", L"c"}, {L"a", L"b", L"", L"c"}},
        {L",a,", L",", {L"a"}, {L"", L"a", L""}},
        {L"\r\n", L"\r\n", {}, {L"", L"", L""}},
        {L"line1\r\nline2", L"\r\n", {L"line1", L"line2"}, {L"line1", L"", L"line2"}},
        {L"", L",", {}, {}},
        {L"abc", L",", {L"abc"}, {L"abc"}},
        {L",", L",", {}, {L"", L""}},
        {L"a;b,c", L",;", {L"a", L"b", L"c"}, {L"a", L"b", L"c"}},
        {L"a,b", L"", {L"a,b"}, {L"a,b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Split(c.text, c.delims, false), c.plain) << "text '" << c.text << "'";
        EXPECT_EQ(Split(c.text, c.delims, true), c.kept) << "text '" << c.text << "' keeping empty";
    }
}

// A quote character is removed from the token and stops splitting until the same character appears
// again. With no quote set, quotes are ordinary text.
TEST(Tokenizer, QuotesHoldDelimitersAndAreDropped) {
    struct Case {
        const wchar_t* text;
        const wchar_t* quotes;
        bool keepEmpty;
        V tokens;
    } cases[] = {
        {L"a,\"b,c\",d", L"\"", false, {L"a", L"b,c", L"d"}},
        {L"a,\"b,c\",d", nullptr, false, {L"a", L"\"b", L"c\"", L"d"}},
        {L"x\"y,z\"w,v", L"\"", false, {L"xy,zw", L"v"}},           // quoted stretch inside a token
        {L"a,\"b,c", L"\"", false, {L"a", L"b,c"}},                  // unclosed quote runs to the end
        {L"'a,\"b',\"c,'d\"", L"'\"", false, {L"a,\"b", L"c,'d"}},   // each quote closes only itself
        {L"a,\"\",b", L"\"", true, {L"a", L"", L"b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Split(c.text, L",", c.keepEmpty, c.quotes), c.tokens) << c.text;
}

// Any index outside 0..NumberOfTokens()-1, negative ones included, yields an empty string instead
// of failing.
TEST(Tokenizer, IndexOutOfRangeGivesEmptyText) {
    CTokenizer t(L"abc,def", L",", false, nullptr);
    ASSERT_EQ(t.NumberOfTokens(), 2);
    EXPECT_STREQ(t[5], L"");
    EXPECT_STREQ(t.ReturnToken(2), L"");
    EXPECT_STREQ(t[-1], L"");
    CTokenizer none(L"", L",");
    EXPECT_EQ(none.NumberOfTokens(), 0);
    EXPECT_STREQ(none[0], L"");
    // Tokens are writable and owned by the tokenizer.
    t[0][0] = L'x';
    EXPECT_STREQ(t[0], L"xbc");
}

// Matching compares whole tokens exactly, so other case, a prefix or the unsplit text all miss. An
// empty string is found only when an empty token was kept.
TEST(Tokenizer, CheckForStringIsExactAndCaseSensitive) {
    CTokenizer t(L"abc,def", L",", false, nullptr);
    EXPECT_TRUE(t.CheckForString(L"abc"));
    EXPECT_TRUE(t.CheckForString(L"def"));
    EXPECT_FALSE(t.CheckForString(L"ABC"));
    EXPECT_FALSE(t.CheckForString(L"ab"));
    EXPECT_FALSE(t.CheckForString(L"abc,def"));
    CTokenizer none(L"", L",");
    EXPECT_FALSE(none.CheckForString(L""));
    CTokenizer kept(L"a,,b", L",", true, nullptr);
    EXPECT_TRUE(kept.CheckForString(L""));
}

// A null text gives no tokens, while null delimiters leave the whole text as one token.
TEST(Tokenizer, NullTextHasNoTokens) {
    CTokenizer t(nullptr, L",", true, nullptr);
    EXPECT_EQ(t.NumberOfTokens(), 0);
    CTokenizer d(L"a,b", nullptr, true, nullptr);
    ASSERT_EQ(d.NumberOfTokens(), 1);
    EXPECT_STREQ(d[0], L"a,b");
}

// There are 5000 lines, each ending in \r\n, which makes 10000 delimiters. Dropping empties gives
// 5000 tokens. Keeping them gives 10000+1 = 10001: after each line comes an empty piece between \r
// and \n, and one more empty piece follows the last delimiter.
TEST(Tokenizer, ManyLines) {
    std::wstring text;
    for (int i = 0; i < 5000; ++i) text += L"line" + std::to_wstring(i) + L"\r\n";
    CTokenizer t(text.c_str(), L"\r\n", false, nullptr);
    ASSERT_EQ(t.NumberOfTokens(), 5000);
    EXPECT_STREQ(t[4999], L"line4999");
    CTokenizer k(text.c_str(), L"\r\n", true, nullptr);
    EXPECT_EQ(k.NumberOfTokens(), 10001);
}

}  // namespace
