/*
 * Tests the Basic lexer's keyword table, the tokens it makes from source text, the line and column
 * it reports, stepping characters forward and back, source-line lookup and loading from a board
 * file. Lex drives NextToken to the end of the text and records each token's number, value text
 * and error flag as a Tok. Tok's operator== and operator<< let gtest compare and print whole token
 * lists. Each lexer is loaded with LoadText or Load before any read, and reloading resets it.
 */
#include "basic/frontend/lexer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/atomicfile.h"

namespace {

struct Tok {
    int token;
    std::wstring value;  // the value's text
    bool error = false;
};

// All three fields must match, so an expected token without error does not match one flagged as an
// error.
bool operator==(const Tok& a, const Tok& b) { return a.token == b.token && a.value == b.value && a.error == b.error; }

std::ostream& operator<<(std::ostream& os, const Tok& t) {
    os << "{" << t.token << ", \"";
    // Non-ASCII characters print as '?', because the stream is narrow.
    for (wchar_t c : t.value) os << (c < 128 ? static_cast<char>(c) : '?');
    return os << "\"" << (t.error ? ", error" : "") << "}";
}

// Every token up to the end of the text.
std::vector<Tok> Lex(const std::string& text) {
    TBasicLexer lexer;
    lexer.LoadText(text.data(), text.size());
    std::vector<Tok> out;
    TBasicToken t;
    // The guard caps the loop at 1000 tokens, so a lexer that never reaches its end still ends the
    // test. A false return that is not at the end, such as an error token, is still recorded.
    for (int guard = 0; guard < 1000; ++guard) {
        const bool more = lexer.NextToken(t);
        if (!more && lexer.AtEnd()) break;
        out.push_back({t.m_nToken, t.m_Value.ToText().str(), t.m_bError});
    }
    return out;
}

TEST(BasicLexer, TokenTable) {
    EXPECT_STREQ(g_szBasicTokens[25], L"ABORT");
    EXPECT_STREQ(g_szBasicTokens[147], L"REM");
    EXPECT_STREQ(g_szBasicTokens[215], L"YEAR");
    EXPECT_STREQ(g_szBasicTokens[216], L"\\");
    EXPECT_STREQ(g_szBasicTokens[217], L"^");
    // Entries 0 to 3 are empty, so the order check below starts at entry 5 (comparing 4 with 5)
    // and the lookup check at entry 4.
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(g_szBasicTokens[i], L"");
    // Sorted by byte value, and every entry found by bisection.
    for (int i = 5; i < BASIC_TOKEN_TABLE_SIZE; ++i)
        EXPECT_LT(std::wcscmp(g_szBasicTokens[i - 1], g_szBasicTokens[i]), 0) << i;
    for (int i = 4; i < BASIC_TOKEN_TABLE_SIZE; ++i) {
        int n = -1;
        EXPECT_TRUE(TBasicLexer::FindKeyword(g_szBasicTokens[i], n));
        EXPECT_EQ(n, i);
    }
    int n = -1;
    EXPECT_FALSE(TBasicLexer::FindKeyword(L"abort", n));  // case matters
    EXPECT_FALSE(TBasicLexer::FindKeyword(L"", n));
    // "=<" is not a keyword, which is why the stream test splits it into EQ and LT.
    EXPECT_FALSE(TBasicLexer::FindKeyword(L"=<", n));
    EXPECT_EQ(TOKEN_ABORT, 25);
    EXPECT_EQ(TOKEN_REM, 147);
    EXPECT_EQ(TOKEN_YEAR, 215);
    EXPECT_STREQ(g_szBasicOperators, ".!#$%&()*+,-/:;<=>?[\\]^_`{|}~");
}

TEST(BasicLexer, TokenStreams) {
    const int S = TOKEN_STRING_LITERAL, I = TOKEN_INTEGER_LITERAL, D = TOKEN_DOUBLE_LITERAL, N = TOKEN_IDENTIFIER;
    struct Case {
        const char* what;
        std::string text;
        std::vector<Tok> tokens;
    } cases[] = {
        {"CR LF counted once", "A\r\nB\r\n", {{N, L"A"}, {TOKEN_EOL, L"0"}, {N, L"B"}, {TOKEN_EOL, L"0"}}},
        {"typographic quotes", "X=\x93hi\x94", {{N, L"X"}, {TOKEN_EQ, L"0"}, {S, L"hi"}}},
        {"typographic apostrophe", "\x92 note\rY", {{TOKEN_EOL, L"0"}, {N, L"Y"}}},
        {"X=-1", "X=-1", {{N, L"X"}, {TOKEN_EQ, L"0"}, {TOKEN_PLUS, L"0"}, {I, L"-1"}}},
        {"A-5", "A-5", {{N, L"A"}, {TOKEN_PLUS, L"0"}, {I, L"-5"}}},
        {"A - B", "A - B", {{N, L"A"}, {TOKEN_MINUS, L"0"}, {N, L"B"}}},
        {"-.5", "-.5", {{TOKEN_PLUS, L"0"}, {D, L"-0.5"}}},
        {"1.5E3", "1.5E3", {{D, L"1500."}}},
        {"1E3", "1E3", {{D, L"1000."}}},
        {"1e-2", "1e-2", {{D, L"0.01"}}},
        {".25", ".25", {{D, L"0.25"}}},
        {"&H1F", "&H1F", {{I, L"31"}}},
        {"&hff", "&hff", {{I, L"255"}}},
        {"&HFFFFFFFF", "&HFFFFFFFF", {{I, L"-1"}}},
        {"&H past 32 bits", "&H123456789", {{I, L"-1"}}},
        {"& alone", "A&B", {{N, L"A"}, {TOKEN_AMPERSAND, L"0"}, {N, L"B"}}},
        {"#2", "#2", {{I, L"2"}}},
        {"# without digits", "#", {{I, L"0"}}},
        {"integer saturates", "99999999999", {{I, L"2147483647"}}},
        {"double too large", "1E999", {{D, L"inf"}}},
        {"double too small", "1E-999", {{D, L"0."}}},
        {"<= and <>", "<=<>", {{TOKEN_LE, L"0"}, {TOKEN_NE, L"0"}}},
        {"=< is two", "=<", {{TOKEN_EQ, L"0"}, {TOKEN_LT, L"0"}}},
        {"<< >> .. >=", "<<>>..>=", {{TOKEN_SHL, L"0"}, {TOKEN_SHR, L"0"}, {TOKEN_DOTDOT, L"0"}, {TOKEN_GE, L"0"}}},
        {"REM", "REM all of this\rX", {{TOKEN_EOL, L"0"}, {N, L"X"}}},
        {"' comment", "' all of this\rX", {{TOKEN_EOL, L"0"}, {N, L"X"}}},
        {"comment at the end", "X ' all", {{N, L"X"}, {TOKEN_EOL, L"0"}}},
        {"REMARK is a name", "REMARK", {{N, L"REMARK"}}},
        {"true in any case", "true TRUE True false", {{I, L"-1"}, {I, L"-1"}, {I, L"-1"}, {I, L"0"}}},
        {"keywords keep their spelling", "Print x$", {{TOKEN_PRINT, L"Print"}, {N, L"x$"}}},
        {"byte above 127 in a literal", "\"a\xE9" "b\"", {{S, L"a b"}}},
        {"doubled quote", "\"say \"\"hi\"\"\"", {{S, L"say \"hi\""}}},
        {"unterminated string", "\"abc", {{S, L"abc", true}}},
        {"string ended by the line", "\"abc\rX", {{S, L"abc", true}, {N, L"X"}}},
        {"lone operators", "! % [ ] ` { | } ~",
         {{1, L"0", true}, {1, L"0", true}, {1, L"0", true}, {1, L"0", true}, {1, L"0", true},
          {1, L"0", true}, {1, L"0", true}, {1, L"0", true}, {1, L"0", true}}},
        {"character that starts no token", "A@B", {{N, L"A"}, {TOKEN_NONE, L"0"}, {N, L"B"}}},
        {"control bytes are spaces", "A\tB\x7F" "C\x01", {{N, L"A"}, {N, L"B"}, {N, L"C"}}},
        {"zero byte ends the text", std::string("A\0B", 3), {{N, L"A"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Lex(c.text), c.tokens) << c.what;
}

TEST(BasicLexer, TokenTextPositionsAndValues) {
    const std::string text = "  Count = 12\r\n\tPrint \"x\"\r\n";
    TBasicLexer lexer;
    lexer.LoadText(text.data(), text.size(), L"\\Flash Disk\\t.bas");
    EXPECT_EQ(lexer.GetFileName(), L"\\Flash Disk\\t.bas");
    TBasicToken t;
    ASSERT_TRUE(lexer.NextToken(t));
    // m_strText is upper-cased while the value keeps the source spelling.
    EXPECT_EQ(t.m_strText, L"COUNT");
    EXPECT_TRUE(t.m_Value.IsString());
    EXPECT_EQ(t.m_Value.ToText(), L"Count");
    EXPECT_EQ(lexer.GetTokenLine(), 1);
    // Columns are 1-based: two spaces put "Count" at 3, and '=' at 9.
    EXPECT_EQ(lexer.GetTokenColumn(), 3);
    ASSERT_TRUE(lexer.NextToken(t));
    EXPECT_EQ(t.m_nToken, TOKEN_EQ);
    EXPECT_EQ(lexer.GetTokenColumn(), 9);
    ASSERT_TRUE(lexer.NextToken(t));
    EXPECT_EQ(t.m_nToken, TOKEN_INTEGER_LITERAL);
    EXPECT_EQ(t.m_Value.GetInteger(), 12);
    ASSERT_TRUE(lexer.NextToken(t));
    EXPECT_EQ(t.m_nToken, TOKEN_EOL);
    ASSERT_TRUE(lexer.NextToken(t));
    EXPECT_EQ(t.m_nToken, TOKEN_PRINT);
    EXPECT_EQ(lexer.GetTokenLine(), 2);
    EXPECT_EQ(lexer.GetTokenColumn(), 1);  // the tab and the line feed count no column
    ASSERT_TRUE(lexer.NextToken(t));
    EXPECT_EQ(t.m_nToken, TOKEN_STRING_LITERAL);
    EXPECT_EQ(t.m_Value.ToText(), L"x");
    ASSERT_TRUE(lexer.NextToken(t));
    EXPECT_EQ(t.m_nToken, TOKEN_EOL);
    // At the end NextToken gives TOKEN_NONE and false.
    EXPECT_FALSE(lexer.NextToken(t));
    EXPECT_EQ(t.m_nToken, TOKEN_NONE);
    EXPECT_TRUE(lexer.AtEnd());
    EXPECT_FALSE(lexer.NextToken(t));  // and stays there
}

TEST(BasicLexer, NextCharAndBackChar) {
    const std::string text = "ab\rc";
    TBasicLexer lexer;
    lexer.LoadText(text.data(), text.size());
    // NextChar upper-cases letters, while GetCurrentChar gives the raw character.
    EXPECT_EQ(lexer.NextChar(), 'A');
    EXPECT_EQ(lexer.GetColumn(), 1);
    EXPECT_EQ(lexer.NextChar(), 'B');
    // The token text lags one character: it holds what came before the character just read.
    EXPECT_EQ(lexer.GetTokenText(), L"A");
    EXPECT_EQ(lexer.NextChar(), '\r');
    EXPECT_EQ(lexer.GetLine(), 2);
    EXPECT_EQ(lexer.GetColumn(), 0);
    lexer.BackChar();
    EXPECT_EQ(lexer.GetLine(), 1);
    EXPECT_EQ(lexer.GetCurrentChar(), 'b');
    EXPECT_EQ(lexer.GetTokenText(), L"A");
    lexer.BackChar();
    EXPECT_EQ(lexer.GetCurrentChar(), 'a');
    EXPECT_EQ(lexer.GetTokenText(), L"");
    const std::string line = "abc";
    lexer.LoadText(line.data(), line.size());
    lexer.NextChar();
    lexer.NextChar();
    EXPECT_EQ(lexer.GetColumn(), 2);
    lexer.BackChar();
    EXPECT_EQ(lexer.GetColumn(), 1);
    EXPECT_EQ(lexer.NextChar(), 'B');
    EXPECT_EQ(lexer.GetColumn(), 2);
}

TEST(BasicLexer, SourceLines) {
    const std::string text = "first\r\nsecond\r\n\r\nfourth\r";
    TBasicLexer lexer;
    lexer.LoadText(text.data(), text.size());
    // Lines are 1-based and 0 is treated as 1. A blank line gives "", and numbers past the last
    // line give "".
    EXPECT_EQ(lexer.GetSourceLine(0), L"first");
    EXPECT_EQ(lexer.GetSourceLine(1), L"first");
    EXPECT_EQ(lexer.GetSourceLine(2), L"second");
    EXPECT_EQ(lexer.GetSourceLine(3), L"");
    EXPECT_EQ(lexer.GetSourceLine(4), L"fourth");  // the last line
    EXPECT_EQ(lexer.GetSourceLine(5), L"");        // starts at the very end
    EXPECT_EQ(lexer.GetSourceLine(6), L"");        // beyond
    EXPECT_EQ(lexer.GetSourceLine(INT_MAX), L"");
    const std::string noEnd = "one\rtwo";
    lexer.LoadText(noEnd.data(), noEnd.size());
    // A lone CR also ends a line.
    EXPECT_EQ(lexer.GetSourceLine(2), L"two");
}

TEST(BasicLexer, LoadsAFile) {
    const std::string text = "X = 1\r\n";
    ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\load.bas", text.data(), text.size()));
    TBasicLexer lexer;
    // The path is matched regardless of case: the file was written as "load.bas" under "\\Flash
    // Disk".
    ASSERT_TRUE(lexer.Load(L"\\flash disk\\LOAD.BAS"));
    TBasicToken t;
    ASSERT_TRUE(lexer.NextToken(t));
    EXPECT_EQ(t.m_strText, L"X");
    EXPECT_EQ(lexer.GetSourceLine(1), L"X = 1");
    EXPECT_FALSE(lexer.Load(L"\\Flash Disk\\missing.bas"));
}

}  // namespace
