/*
 * Exercises TData, a reference-counted byte buffer with copy on write. Every empty object shares
 * one buffer whose count stays at a fixed value, own blocks are sized by RoomFor, and any write
 * through a shared copy first moves that copy to a block of its own. The tests also cover
 * appending from the object's own bytes, const indexing out of range, deleting, finding and
 * slicing with clamped arguments, comparisons with narrow and wide text, and reference counts kept
 * right across threads.
 */
#include "base/values/data.h"

#include <gtest/gtest.h>

#include "printers.h"

#include <string>
#include <thread>
#include <vector>

namespace {

// The TDataInfo header sits right before the bytes that d() returns, so stepping back one header
// reaches the count and the length.
const TDataInfo* Info(const TData& d) { return reinterpret_cast<const TDataInfo*>(d()) - 1; }
// Takes exactly GetLength bytes, so bytes past the length never enter a comparison.
std::string Bytes(const TData& d) { return std::string(d(), static_cast<size_t>(d.GetLength())); }
TData Make(const char* s) { return TData(s); }

TEST(Data, SharedEmptyBuffer) {
    const TData a;
    const char* empty = a();
    // The shared empty buffer's count reads 100000 and does not move when it is copied, as the
    // checks after the thousand copies and their release confirm.
    EXPECT_EQ(Info(a)->nRefs, 100000);

    TData b("xyz");
    b.Clean();
    // Left(0) of a non-empty object gives the shared empty buffer, just as a default object and a
    // cleaned one do.
    const TData c = Make("abc").Left(0);
    std::vector<TData> many(1000, a);
    for (const TData* d : std::initializer_list<const TData*>{&a, &b, &c}) {
        EXPECT_EQ(d->GetLength(), 0);
        EXPECT_EQ(d->GetSize(), 0);
        EXPECT_EQ((*d)(), empty);
    }
    EXPECT_EQ(Info(a)->nRefs, 100000);
    many.clear();
    EXPECT_EQ(Info(a)->nRefs, 100000);
    EXPECT_EQ((*Info(a)).nDataLength, 0);

    // Changing an empty object moves it to a block of its own.
    TData d;
    // Even SetSize(0) gives the object its own block, with the smallest room of 240.
    d.SetSize(0);
    EXPECT_NE(d(), empty);
    EXPECT_EQ(d.GetSize(), 240);
    EXPECT_EQ(d.GetLength(), 0);
}

TEST(Data, RoomRule) {
    struct Case {
        int n;
        int room;
    } cases[] = {{0, 240}, {1, 240}, {239, 240}, {240, 496}, {495, 496}, {496, 752}, {751, 752}, {1000, 1008}};
    for (const auto& c : cases) {
        EXPECT_EQ(TData::RoomFor(c.n), c.room) << c.n;
        TData d(c.n);
        EXPECT_EQ(d.GetLength(), c.n);
        EXPECT_EQ(d.GetSize(), c.room) << c.n;
    }
    // SetSize grows by the rule; an own block with room is left alone.
    TData d("abc");
    EXPECT_EQ(d.GetSize(), 240);
    // A request below the current room keeps the 240-byte block; 300 does not fit, so the block
    // becomes RoomFor(300) = 496 and keeps its three bytes.
    d.SetSize(100);
    EXPECT_EQ(d.GetSize(), 240);
    d.SetSize(300);
    EXPECT_EQ(d.GetSize(), 496);
    EXPECT_EQ(Bytes(d), "abc");
    // A negative length is clamped to zero.
    d.SetLength(-5);
    EXPECT_EQ(d.GetLength(), 0);
    // operator+ makes its block by the rule for the summed length.
    const TData sum = TData(200) + TData(100);
    EXPECT_EQ(sum.GetLength(), 300);
    EXPECT_EQ(sum.GetSize(), 496);
}

TEST(Data, CopyOnWrite) {
    TData a("hello");
    TData b;
    b = a;
    EXPECT_EQ(a(), b());
    // Assignment shares the block: both objects point at the same bytes and the count is 2.
    EXPECT_EQ(Info(a)->nRefs, 2);
    // The non-const subscript detaches b before writing, so a keeps its bytes and its count falls
    // back to 1.
    b[0] = 'j';
    EXPECT_EQ(Bytes(a), "hello");
    EXPECT_EQ(Bytes(b), "jello");
    EXPECT_NE(a(), b());
    EXPECT_EQ(Info(a)->nRefs, 1);

    // A byte written beyond the length counts only once a later SetLength covers it.
    TData c(a);
    // c detaches into a block with room beyond index 7, so the byte is stored while the length
    // stays 5.
    c[7] = '!';
    EXPECT_EQ(c.GetLength(), 5);
    EXPECT_EQ(Bytes(a), "hello");
    c.SetLength(8);
    EXPECT_EQ(c[7], '!');

    // Empty on a shared block leaves the other holders alone; on an own block keeps the room.
    TData d(a), e("own");
    // Dropping a shared block leaves d with size 0, like the shared empty object, while e keeps
    // its own room.
    d.Empty();
    EXPECT_EQ(d.GetSize(), 0);
    EXPECT_EQ(Bytes(a), "hello");
    e.Empty();
    EXPECT_EQ(e.GetLength(), 0);
    EXPECT_EQ(e.GetSize(), 240);

    // Appending to a copy, deleting from a copy.
    TData f(a), g(a);
    f += " world";
    g.Delete(0, 1);
    EXPECT_EQ(Bytes(a), "hello");
    EXPECT_EQ(Bytes(f), "hello world");
    EXPECT_EQ(Bytes(g), "ello");
    EXPECT_EQ(g.GetSize(), 5);  // a shared block is copied into one of exactly its length
}

TEST(Data, AssignmentsAndAppending) {
    TData d;
    d = "abc";
    EXPECT_EQ(Bytes(d), "abc");
    d = 'z';
    EXPECT_EQ(Bytes(d), "z");
    // Four wide characters give four bytes: é becomes 0xE9 and the euro sign 0x80, not its low
    // byte 0xAC, and converting back restores both characters.
    d = CString(L"ab\u00e9\u20ac");
    EXPECT_EQ(d.GetLength(), 4);
    EXPECT_EQ(Bytes(d), "ab\xE9\x80");
    EXPECT_EQ(CString(d), L"ab\u00e9\u20ac");
    d.SetData("12345", 3);
    EXPECT_EQ(Bytes(d), "123");
    d += '4';
    d.AddData("56", 2);
    d += TData("7");
    d += "89";
    EXPECT_EQ(Bytes(d), "123456789");
    EXPECT_EQ(Bytes(d + "0"), "1234567890");
    EXPECT_EQ(Bytes(d + TData("0")), "1234567890");
    // Sources inside the object itself.
    d.AddData(d(2), 3);
    EXPECT_EQ(Bytes(d), "123456789345");
    d += d;
    EXPECT_EQ(Bytes(d), "123456789345123456789345");
    d.SetData(d(3), 4);
    EXPECT_EQ(Bytes(d), "4567");
    TData big;
    for (int i = 0; i < 5000; ++i) big.AddData(i ? big(i - 1) : "x", 1);  // grows while reading itself
    EXPECT_EQ(big.GetLength(), 5000);
    // Each appended byte copies the one before it, so all 5000 bytes are 'x' and no 'y' is found.
    EXPECT_EQ(big.Find('y'), -1);
    // A null string is empty.
    d = static_cast<const char*>(nullptr);
    EXPECT_EQ(d.GetLength(), 0);
}

TEST(Data, ConstAccess) {
    const TData d("abc");
    EXPECT_EQ(d[0], 'a');
    // Const indexing past the end, at the terminator and at negative indexes returns 0.
    EXPECT_EQ(d[5], 0);
    EXPECT_EQ(d[-1], 0);
    EXPECT_EQ(d[3], 0);
    EXPECT_EQ(static_cast<const char*>(d), d());
    EXPECT_EQ(d(1), d() + 1);
}

TEST(Data, DeleteFindAndPieces) {
    struct DeleteCase {
        int index, count;
        const char* result;
    } deletes[] = {{1, 2, "ade"}, {5, 1, "abcde"}, {0, 0, "abcde"}, {-2, 1, "bcde"}, {3, 10, "abc"}, {4, 1, "abcd"}};
    for (const auto& c : deletes) {
        TData d("abcde");
        EXPECT_EQ(d.Delete(c.index, c.count), 5);
        EXPECT_EQ(Bytes(d), c.result) << c.index << "," << c.count;
    }

    const TData s("abcdcd");
    struct FindCase {
        char c;
        int start, at;
    } finds[] = {{'c', 0, 2}, {'c', 3, 4}, {'a', 6, -1}, {'a', -3, 0}, {'a', 7, -1}, {'z', 0, -1}};
    for (const auto& c : finds) EXPECT_EQ(s.Find(c.c, c.start), c.at) << c.c << c.start;

    struct FindStrCase {
        const char* pattern;
        int start, at;
    } strs[] = {{"cd", 3, 4}, {"cd", 0, 2}, {"", 0, -1}, {"dcd", 0, 3}, {"cdx", 0, -1},
                {"abcdcdx", 0, -1}, {"cd", 6, -1}, {"d", 5, 5}, {"cd", -2, 2}};
    for (const auto& c : strs) EXPECT_EQ(s.FindStr(TData(c.pattern), c.start), c.at) << c.pattern << c.start;
    EXPECT_EQ(TData().FindStr(TData("a")), -1);

    const TData abc("abc");
    struct Piece {
        TData got;
        const char* want;
    } pieces[] = {
        {abc.Left(2), "ab"},    {abc.Left(0), ""},      {abc.Left(9), "abc"},  {abc.Right(2), "bc"},
        {abc.Right(5), "abc"},  {abc.Right(-1), ""},    {abc.Mid(1), "bc"},    {abc.Mid(-1), "abc"},
        {abc.Mid(3), ""},       {abc.Mid(1, -1), "bc"}, {abc.Mid(1, 1), "b"},  {abc.Mid(2, 9), "c"},
        {abc.Mid(5, 1), ""},    {TData().Mid(0), ""},
    };
    // Left, Right and Mid clamp their counts and indexes; a negative count to Mid takes the rest
    // of the text, while a negative count to Right gives nothing.
    for (const auto& p : pieces) EXPECT_EQ(Bytes(p.got), p.want);
    // Unlike Left(0), which gives the shared empty buffer, Right(0) gives an empty object with an
    // own block.
    const TData r0 = abc.Right(0);
    EXPECT_EQ(r0.GetLength(), 0);
    EXPECT_EQ(r0.GetSize(), 240);  // an empty object with a block of its own
}

TEST(Data, Comparisons) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {{"ab", "abc", -1}, {"abc", "ab", 1}, {"abc", "abc", 0}, {"abd", "abc", 1}, {"", "", 0}, {"", "a", -1}};
    for (const auto& c : cases) {
        const TData a(c.a), b(c.b);
        const int r = a.Compare(b);
        // Compare is reduced to its sign, so only the order is checked, not the size of the
        // difference.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
        EXPECT_EQ(a == b, c.sign == 0);
        EXPECT_EQ(a != b, c.sign != 0);
        EXPECT_EQ(a < b, c.sign < 0);
        EXPECT_EQ(a > b, c.sign > 0);
        EXPECT_EQ(a <= b, c.sign <= 0);
        EXPECT_EQ(a >= b, c.sign >= 0);
    }
    const TData x("x\xE9");
    // Wide text compares with é matching byte 0xE9.
    EXPECT_TRUE(x == CString(L"x\u00e9"));
    EXPECT_TRUE(x == L"x\u00e9");
    EXPECT_TRUE(x < L"y");
    EXPECT_TRUE(x != L"x");
    // High bytes compare above low ones.
    EXPECT_TRUE(TData("\x80") > TData("\x7F"));
}

// Copies of one block made and dropped in several threads keep the count right.
TEST(Data, SharingAcrossThreads) {
    TData a("shared bytes");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&a] {
            for (int i = 0; i < 100000; ++i) {
                TData c(a);
                TData d;
                d = c;
                // Every 256th pass writes through d, forcing a detach while other threads hold
                // copies; once all are gone only a holds the block, so its count is 1 and its
                // bytes are unchanged.
                if ((i & 255) == 0) d[0] = 'S';
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Info(a)->nRefs, 1);
    EXPECT_EQ(Bytes(a), "shared bytes");
}

}  // namespace
