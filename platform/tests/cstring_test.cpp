/*
 * Checks CString's slicing, searching, editing, concatenation and raw-buffer calls, with each test
 * working on its own strings. Out-of-range counts and positions are expected to clamp or give an
 * empty string, and 8-bit text to pass through the code page.
 */
#include <gtest/gtest.h>

#include "platform/text/strings.h"

namespace {

TEST(CString, Pieces) {
    const CString s(L"\\Flash Disk\\data.log");
    EXPECT_EQ(20, s.GetLength());
    EXPECT_EQ(CString(L"\\Flash"), s.Left(6));
    EXPECT_EQ(CString(L"log"), s.Right(3));
    // ReverseFind gives 11, the last backslash, so Mid(12) returns the 8 characters after it.
    EXPECT_EQ(CString(L"data.log"), s.Mid(s.ReverseFind(L'\\') + 1));
    EXPECT_EQ(CString(L"Disk"), s.Mid(7, 4));
    // Out-of-range arguments clamp: Mid(99) and Left(-1) give empty text, Left(999) gives the
    // whole string, and s[99] gives a zero character.
    EXPECT_EQ(CString(), s.Mid(99));
    EXPECT_EQ(s, s.Left(999));
    EXPECT_EQ(CString(), s.Left(-1));
    EXPECT_EQ(L'\\', s[0]);
    EXPECT_EQ(L'\0', s[99]);
    EXPECT_EQ(12, s.Find(L"data"));
    EXPECT_EQ(-1, s.Find(L"x"));
    // Searching from index 2 misses the only 'F', which is at index 1.
    EXPECT_EQ(-1, s.Find(L'F', 2));
    EXPECT_EQ(0, s.FindOneOf(L"\\/"));
    EXPECT_EQ(CString(L"123"), CString(L"123abc").SpanIncluding(L"0123456789"));
    EXPECT_EQ(CString(L"abc"), CString(L"abc,def").SpanExcluding(L","));
}

TEST(CString, Changes) {
    CString s(L"  a,b,,c  ");
    EXPECT_EQ(CString(L"a,b,,c"), CString(s).Trim());
    EXPECT_EQ(CString(L"a,b,,c  "), CString(s).TrimLeft());
    EXPECT_EQ(CString(L"b"), CString(L"xxbxx").Trim(L'x'));
    EXPECT_EQ(CString(L"b"), CString(L"xybyx").Trim(L"xy"));
    CString r(L"a.b.c");
    EXPECT_EQ(2, r.Replace(L".", L"::"));
    EXPECT_EQ(CString(L"a::b::c"), r);
    EXPECT_EQ(4, r.Remove(L':'));
    EXPECT_EQ(CString(L"abc"), r);
    r.Insert(1, L"XY");
    r.Delete(0, 1);
    EXPECT_EQ(CString(L"XYbc"), r);
    r.MakeReverse();
    EXPECT_EQ(CString(L"cbYX"), r);
    int pos = 0;
    const CString list(L"one, two,,three");
    // Commas and spaces are each delimiters, and runs of them such as ',,' are skipped. After the
    // last token, Tokenize returns empty text and sets pos to -1.
    EXPECT_EQ(CString(L"one"), list.Tokenize(L", ", pos));
    EXPECT_EQ(CString(L"two"), list.Tokenize(L", ", pos));
    EXPECT_EQ(CString(L"three"), list.Tokenize(L", ", pos));
    EXPECT_EQ(CString(), list.Tokenize(L", ", pos));
    EXPECT_EQ(-1, pos);
}

TEST(CString, ConcatenationAndComparison) {
    CString s = CString(L"a") + L"b" + L'c';
    s += "d";  // 8-bit text through the code page
    s += '\xE9';
    EXPECT_EQ(CString(L"abcd\u00E9"), s);
    EXPECT_TRUE(s == L"abcd\u00E9");
    EXPECT_TRUE(CString(L"a") < CString(L"b"));
    EXPECT_EQ(CString("\x80"), CString(L"\u20AC"));
}

TEST(CString, BufferAccess) {
    CString s;
    wchar_t* p = s.GetBuffer(10);
    wcscpy(p, L"hello");
    s.ReleaseBuffer();
    EXPECT_EQ(CString(L"hello"), s);
    p = s.GetBufferSetLength(3);
    p[0] = L'H';
    s.ReleaseBuffer(3);
    EXPECT_EQ(CString(L"Hel"), s);
}

}  // namespace
