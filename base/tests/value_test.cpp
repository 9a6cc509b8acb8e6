#include "base/values/value.h"

#include <gtest/gtest.h>

#include "printers.h"

#include <atomic>
#include <climits>
#include <functional>
#include <thread>

namespace {

// Returns the text form as a CString, so EXPECT_EQ can compare it with wide literals.
CString Text(const TValue& v) { return v.AsCString(); }

// Each assignment replaces the whole flag word, so int and bool end with the same word and a made
// form of the old value does not survive.
TEST(Value, FlagWordOfEachAssignment) {
    struct Case {
        const char* what;
        std::function<void(TValue&)> assign;
        unsigned int type;
    } cases[] = {
        {"int", [](TValue& v) { v = 7; }, 9},
        {"bool", [](TValue& v) { v = true; }, 9},
        {"double", [](TValue& v) { v = 2.5; }, 18},
        {"CString", [](TValue& v) { v = CString(L"x"); }, 36},
        {"const wchar_t*", [](TValue& v) { v = L"x"; }, 36},
        {"null by SetType", [](TValue& v) { v.SetType(0); }, 0},
    };
    for (const auto& c : cases) {
        TValue v(1.5);
        (void)v.AsCString();  // forms made earlier stop counting
        c.assign(v);
        EXPECT_EQ(v.GetType(), c.type) << c.what;
    }
    EXPECT_EQ(TValue().GetType(), 0u);
    EXPECT_EQ(TValue(true).AsInteger(), 1);
    EXPECT_EQ(TValue(false).AsInteger(), 0);
    // A fresh string value reports -13 right digits, the same value that Update and the list
    // elements are expected to give below.
    EXPECT_EQ(TValue(L"a").GetRightDigits(), -13);
}

// Reading a form of a null value makes that form, so IsNull turns false, but the Is predicates
// stay false and GetType shows only the bits of the made forms.
TEST(Value, NullValueMakesFormsButKeepsNoPrimaryType) {
    TValue n1, n2, n3;
    EXPECT_TRUE(n1.IsNull());
    EXPECT_EQ(n1.AsInteger(), 0);
    EXPECT_FALSE(n1.IsNull());
    EXPECT_EQ(n2.AsDouble(), 0.0);
    EXPECT_EQ(n3.AsCString(), L"");
    EXPECT_EQ(n3.GetType(), 32u);
    EXPECT_EQ(n1.AsCString(), L"0");  // made from the integer form made before

    TValue v;
    (void)v.AsInteger();
    (void)v.AsDouble();
    (void)v.AsCString();
    EXPECT_FALSE(v.IsInteger());
    EXPECT_FALSE(v.IsDouble());
    EXPECT_FALSE(v.IsString());
    // All three made forms are set, and the word carries no other bit.
    EXPECT_EQ(v.GetType(), 8u | 16u | 32u);
}

// Text reads as the leading number after whitespace and stops at the first character it cannot
// use, so "+3.75" gives the integer 3 and "99999999999" saturates at INT_MAX.
TEST(Value, TextToNumbers) {
    struct Case {
        const wchar_t* text;
        int integer;
        double dbl;
    } cases[] = {
        {L"12abc", 12, 12.0}, {L" 7", 7, 7.0},     {L"abc", 0, 0.0},          {L"-42", -42, -42.0},
        {L"+3.75", 3, 3.75},  {L"", 0, 0.0},       {L"\t\n 5x", 5, 5.0},      {L"99999999999", INT_MAX, 99999999999.0},
    };
    for (const auto& c : cases) {
        // Two separate values are used, so each conversion starts from the text and not from a
        // form the other read already made.
        TValue a(c.text), b(c.text);
        EXPECT_EQ(a.AsInteger(), c.integer) << c.text;
        EXPECT_EQ(b.AsDouble(), c.dbl) << c.text;
    }
}

TEST(Value, OrderOfMadeFormsDecides) {
    TValue a(L"1e3");
    EXPECT_EQ(a.AsInteger(), 1);  // integer read first: from the text
    EXPECT_EQ(a.AsDouble(), 1.0);  // and the double then from the integer

    TValue b(L"1e3");
    EXPECT_EQ(b.AsDouble(), 1000.0);
    EXPECT_EQ(b.AsInteger(), 1000);  // after the double: from the double

    // An integer with right digits: the text follows whichever forms exist.
    TValue i(5);
    // With only the integer form, two right digits leave the text "5".
    i.SetRightDigits(2);
    EXPECT_EQ(Text(i), L"5");
    TValue j(5);
    j.SetRightDigits(2);
    // This comparison makes the double form, and the text is then made from it with two digits,
    // giving "5.00".
    EXPECT_TRUE(j == 5.0);  // makes the double form
    EXPECT_EQ(Text(j), L"5.00");
    TValue k(5);
    EXPECT_EQ(Text(k), L"5");
    // Comparing with a double makes the double form before the digits are set, so the next text is
    // made from 5.0 with one digit.
    EXPECT_TRUE(k < 6.0);
    k.SetRightDigits(1);  // drops the text: it is made again through the double
    EXPECT_EQ(Text(k), L"5.0");
}

// A negative digit count gives at most that many decimals without trailing zeros (1/3 with -3
// gives "0.333"). Zero or more gives exactly that many with rounding: 123.456 with 1 gives
// "123.5", and -0.125 with 0 gives "-0".
TEST(Value, DoubleText) {
    struct Case {
        double v;
        int digits;
        const wchar_t* text;
    } cases[] = {
        {2.5, -13, L"2.5"},     {2.5, 2, L"2.50"},   {1.0 / 3.0, -13, L"0.3333333333333"},
        {1.0 / 3.0, -3, L"0.333"}, {-0.125, 0, L"-0"}, {1e20, -13, L"1e+020"},
        {123.456, 1, L"123.5"},
    };
    for (const auto& c : cases) {
        TValue v(c.v);
        v.SetRightDigits(c.digits);
        EXPECT_EQ(Text(v), c.text) << c.v << " " << c.digits;
    }
    // A string value keeps its text.
    TValue s(L"2.5000");
    // Digits only shape text made from a number; a string value's own text is left as it is.
    s.SetRightDigits(1);
    EXPECT_EQ(Text(s), L"2.5000");
}

// Truncates toward zero and saturates: 3e9 gives INT_MAX and -3e9 gives INT_MIN.
TEST(Value, DoubleToInteger) {
    struct Case {
        double v;
        int i;
    } cases[] = {
        {2.7, 2}, {-2.7, -2}, {0.5, 0}, {3e9, INT_MAX}, {-3e9, INT_MIN}, {2147483647.0, INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(TValue(c.v).AsInteger(), c.i) << c.v;
    // The bool conversion goes through the integer form, so 0.5 truncates to 0 and is false.
    EXPECT_FALSE(static_cast<bool>(TValue(0.5)));
    EXPECT_TRUE(static_cast<bool>(TValue(1.5)));
    EXPECT_EQ(static_cast<unsigned int>(TValue(-1)), 0xFFFFFFFFu);
}

// A plain operand decides the form used for this value: i == "5" compares the integer's text, and
// d == 2 compares the truncated 2.
TEST(Value, ComparisonsWithPlainOperands) {
    TValue i(5), d(2.5), s(L"abc");
    EXPECT_TRUE(i == 5);
    EXPECT_TRUE(i != 4);
    EXPECT_TRUE(i < 6);
    EXPECT_TRUE(i >= 5);
    EXPECT_TRUE(d > 2.0);
    EXPECT_TRUE(d <= 2.5);
    EXPECT_TRUE(s == L"abc");
    EXPECT_TRUE(s < CString(L"abd"));
    EXPECT_TRUE(s > CString(L"ABC"));  // case matters
    EXPECT_TRUE(s != L"ABC");
    EXPECT_TRUE(i == CString(L"5"));  // text form of the integer
    EXPECT_TRUE(d == 2);              // integer form of the double
}

// Between two values, the left value's primary type picks how the right one is read. So i == d
// compares 5 with AsInteger(5.7), which is 5, and is true. But d == i compares 5.7 with 5.0 and is
// false.
TEST(Value, ComparisonsBetweenValuesFollowThisValuesType) {
    TValue i(5), d(5.7), s(L"5.7"), n;
    EXPECT_TRUE(i == d);   // 5 against AsInteger of 5.7
    EXPECT_FALSE(d == i);  // 5.7 against 5.0
    EXPECT_TRUE(d > i);
    EXPECT_TRUE(s == d);  // "5.7" against the text of 5.7
    EXPECT_TRUE(i == s);                 // 5 against AsInteger("5.7")
    // No primary type: false for all six, != included.
    TValue m;
    EXPECT_FALSE(n == m);
    EXPECT_FALSE(n != m);
    EXPECT_FALSE(n < i);
    EXPECT_FALSE(n > i);
    EXPECT_FALSE(n <= i);
    EXPECT_FALSE(n >= i);
    (void)n.AsInteger();  // made forms are no primary type
    EXPECT_FALSE(n == i);
    // A value compared with itself.
    EXPECT_TRUE(i == i);
    EXPECT_FALSE(i < i);
}

// A plain operand changes the type to its own. 2 += 0.5 becomes the double 2.5, while 2.7 += 1
// truncates to 2 and becomes the integer 3.
TEST(Value, Accumulation) {
    TValue a(2);
    a += 0.5;
    EXPECT_TRUE(a.IsDouble());
    EXPECT_EQ(a.AsDouble(), 2.5);

    TValue b(2.7);
    b += 1;
    EXPECT_TRUE(b.IsInteger());
    EXPECT_EQ(b.AsInteger(), 3);

    TValue w(INT_MAX);
    // Integer sums wrap: INT_MAX + 1 gives INT_MIN, and INT_MIN + (-1) gives INT_MAX.
    w += 1;
    EXPECT_EQ(w.AsInteger(), INT_MIN);
    TValue w2(INT_MIN);
    w2 += TValue(-1);
    EXPECT_EQ(w2.AsInteger(), INT_MAX);

    TValue s(12);
    s += CString(L"ab");
    EXPECT_TRUE(s.IsString());
    EXPECT_EQ(Text(s), L"12ab");
    s += L"c";
    EXPECT_EQ(Text(s), L"12abc");

    // With another value: by this value's type.
    TValue i(10), t(L"x");
    // Here the value keeps its own type: 10 plus AsInteger("5.9"), which is 5, gives 15.
    i += TValue(L"5.9");
    EXPECT_EQ(i.AsInteger(), 15);
    TValue d(1.5);
    d += TValue(2);
    EXPECT_EQ(d.AsDouble(), 3.5);
    t += TValue(2.25);
    EXPECT_EQ(Text(t), L"x2.25");
    TValue n;
    n += TValue(3);
    // A null value stays null when another value is added.
    EXPECT_TRUE(n.IsNull());
    TValue self(L"ab");
    // Adding the value to itself reads the old text before appending, giving "abab".
    self += self;
    EXPECT_EQ(Text(self), L"abab");
}

// Update converts the source into the target's primary type and keeps the target's right digits.
TEST(Value, UpdateConvertsIntoThisType) {
    TValue i(1);
    i.SetRightDigits(3);
    i.Update(TValue(L"42.9"));
    EXPECT_EQ(i.GetType(), 9u);
    EXPECT_EQ(i.AsInteger(), 42);
    EXPECT_EQ(i.GetRightDigits(), 3);

    TValue d(0.0);
    d.Update(TValue(7));
    EXPECT_EQ(d.GetType(), 18u);
    EXPECT_EQ(d.AsDouble(), 7.0);

    TValue s(L"");
    TValue src(0.126);
    src.SetRightDigits(2);
    // A string target takes the source's text made with the source's digits (0.126 with 2 gives
    // "0.13"), yet keeps its own -13 digits.
    s.Update(src);
    EXPECT_EQ(s.GetType(), 36u);
    EXPECT_EQ(Text(s), L"0.13");  // formatted with the source's digits
    EXPECT_EQ(s.GetRightDigits(), -13);

    TValue n;
    TValue from(2.5);
    from.SetRightDigits(4);
    // A null target takes both the source's type and its digits.
    n.Update(from);
    EXPECT_EQ(n.GetType(), 18u);
    EXPECT_EQ(n.GetRightDigits(), 4);
    EXPECT_EQ(Text(n), L"2.5000");
}

// Every update is one change, whichever form the value takes it in.
TEST(Value, UpdateCountsOneChange) {
    struct Case {
        TValue target;
        TValue from;
    };
    Case cases[] = {{TValue(1), TValue(2.5)}, {TValue(0.5), TValue(7)}, {TValue(L"a"), TValue(3)}, {TValue(), TValue(4)}};
    for (Case& c : cases) {
        const uint32_t before = c.target.GetChangeCount();
        c.target.Update(c.from);
        // The count rises by exactly one, whether the target converted the source or, when null,
        // took it over.
        EXPECT_EQ(c.target.GetChangeCount(), before + 1) << c.from.AsInteger();
    }
}

TEST(Value, CopyAndAssignTakeEverything) {
    TValue a(3.26);
    a.SetRightDigits(1);
    (void)a.AsInteger();
    // A copy takes the flag word, the digits and the made forms alike.
    TValue b(a);
    EXPECT_EQ(b.GetType(), a.GetType());
    EXPECT_EQ(b.GetRightDigits(), 1);
    EXPECT_EQ(b.AsInteger(), 3);
    TValue c(L"z");
    c = a;
    // The assigned value formats 3.26 with one digit as "3.3".
    EXPECT_EQ(Text(c), L"3.3");
    TValue& same = c;
    c = same;  // self-assignment keeps the value
    EXPECT_EQ(Text(c), L"3.3");
}

TEST(Value, ArraySizeAndElements) {
    struct Size {
        const wchar_t* text;
        int size;
    } sizes[] = {{L"", 0}, {L"a", 1}, {L"a,", 2}, {L",", 2}, {L"a, b ,c", 3}};
    for (const auto& c : sizes) EXPECT_EQ(TValue(c.text).GetArraySize(), c.size) << c.text;

    struct Get {
        const wchar_t* text;
        int index;
        const wchar_t* element;
    } gets[] = {
        {L"a,b", 5, L""},    {L"a,b", -1, L"a"},   {L"a,b", 0, L"a"}, {L"a,b", 1, L"b"},
        {L"a, b ,c", 1, L" b "}, {L",,x", 2, L"x"}, {L",,x", 1, L""},  {L"", 0, L""},
    };
    for (const auto& c : gets) {
        TValue e = TValue(c.text).GetArray(c.index);
        EXPECT_EQ(e.GetType(), 36u) << c.text << " " << c.index;
        EXPECT_EQ(e.GetRightDigits(), -13);
        EXPECT_EQ(Text(e), c.element) << c.text << " " << c.index;
        EXPECT_EQ(Text(TValue(c.text)[c.index]), c.element);
    }
    // A number's elements come from its text.
    TValue d(1.5);
    d.SetRightDigits(2);
    // A number's list is read from its formatted text, here "1.50".
    EXPECT_EQ(Text(d.GetArray(0)), L"1.50");
}

TEST(Value, SetArray) {
    struct Case {
        std::function<TValue()> start;
        int index;
        TValue element;
        const wchar_t* result;
    } cases[] = {
        {[] { return TValue(); }, 0, TValue(L"x"), L"x"},
        {[] { return TValue(L""); }, 2, TValue(L"x"), L",,x"},
        {[] { return TValue(L"a"); }, 3, TValue(L"x"), L"a,,,x"},
        {[] { return TValue(L"a,b,c"); }, 1, TValue(L"xyz"), L"a,xyz,c"},
        {[] { return TValue(L"a,b,c"); }, 2, TValue(L""), L"a,b,"},
        {[] { return TValue(L"a,b"); }, -4, TValue(L"x"), L"x,b"},
        {[] { return TValue(L"a,"); }, 1, TValue(7), L"a,7"},
        {[] { return TValue(5); }, 1, TValue(0.25), L"5,0.25"},
    };
    for (auto& c : cases) {
        TValue v = c.start();
        v.SetArray(c.index, c.element);
        EXPECT_EQ(Text(v), c.result) << c.index;
        EXPECT_EQ(v.GetType(), 36u);  // the list is text from now on
    }
    TValue digits(L"a");
    TValue e(1.0);
    e.SetRightDigits(3);
    digits.SetArray(1, e);
    // The new element is written with its own digits.
    EXPECT_EQ(Text(digits), L"a,1.000");
}

TEST(Value, DeleteArray) {
    struct Case {
        const wchar_t* text;
        int index;
        const wchar_t* result;
        bool null;
    } cases[] = {
        {L"a,b,c", 1, L"a,c", false}, {L"a,b,c", 0, L"b,c", false}, {L"a,b,c", 2, L"a,b", false},
        {L"a", 0, L"", true},         {L"a,b,c", 3, L"a,b,c", false}, {L"a,b,c", -1, L"a,b,c", false},
        {L"a,,c", 0, L",c", false},   {L"", 0, L"", false},
    };
    for (const auto& c : cases) {
        TValue v(c.text);
        v.DeleteArray(c.index);
        EXPECT_EQ(v.IsNull(), c.null) << c.text << " " << c.index;
        EXPECT_EQ(Text(v), c.result) << c.text << " " << c.index;
    }
    TValue d(L"1,2");
    d.SetRightDigits(4);
    d.DeleteArray(0);
    // Deleting resets the digits to -13.
    EXPECT_EQ(d.GetRightDigits(), -13);
    EXPECT_EQ(Text(d), L"2");
}

TEST(Value, ReferenceStandInsWriteBack) {
    TValue v(L"12");
    {
        TIntRef r = v.AsIntRef();
        int& i = r;
        EXPECT_EQ(i, 12);
        i += 30;
    }
    EXPECT_EQ(v.GetType(), 9u);
    EXPECT_EQ(v.AsInteger(), 42);
    {
        TDblRef r = v.AsDblRef();
        r.Get() /= 4;
    }
    EXPECT_EQ(v.GetType(), 18u);
    EXPECT_EQ(v.AsDouble(), 10.5);
    {
        TCStrRef r = v.AsCStrRef();
        static_cast<CString&>(r) += L"!";
    }
    EXPECT_EQ(v.GetType(), 36u);
    EXPECT_EQ(Text(v), L"10.5!");
}

// A derived value sees its own assignments called from the stand-ins and from Update.
TEST(Value, VirtualOperationsReachDerivedValues) {
    struct Counted : TValue {
        int assigned = 0;
        using TValue::operator=;
        // Each override counts a call and then hands over to TValue's own assignment, so the value
        // still changes.
        TValue& operator=(int v) override {
            ++assigned;
            return TValue::operator=(v);
        }
        TValue& operator=(const TValue& o) override {
            ++assigned;
            return TValue::operator=(o);
        }
    } c;
    c.Update(TValue(3));  // no primary type yet: takes the other's through operator=
    EXPECT_EQ(c.assigned, 1);
    { TIntRef r = c.AsIntRef(); }
    EXPECT_EQ(c.assigned, 2);
    EXPECT_EQ(c.AsInteger(), 3);
}

TEST(Value, LockIsRecursiveAndShared) {
    TValue v(1);
    v.Lock();
    v.Lock();
    // The second Lock by the same thread succeeds, and assignment works while the thread holds it
    // twice.
    v = 2;  // the same thread enters again
    std::atomic<bool> got{true};
    // LockTry from another thread fails while the lock is held, and must succeed after both
    // Unlocks.
    std::thread t([&] { got = v.LockTry(); });
    t.join();
    EXPECT_FALSE(got);
    v.Unlock();
    v.Unlock();
    std::thread u([&] {
        got = v.LockTry();
        // A lock that is taken is released, so v is not left locked.
        if (got) v.Unlock();
    });
    u.join();
    EXPECT_TRUE(got);
}

// Two threads comparing and accumulating a with b and b with a: neither waits on the other.
TEST(Value, OppositeOrdersDoNotDeadlock) {
    TValue a(1), b(2.5), sa(L"x"), sb(L"y");
    constexpr int kRounds = 1000000;
    // Each thread compares, appends and updates its pair in the opposite order to the other. A
    // deadlock would hang the test rather than fail it, so SUCCEED only marks that both threads
    // ended.
    auto work = [](TValue& x, TValue& y, TValue& s, TValue& t) {
        int hits = 0;
        for (int i = 0; i < kRounds; ++i) {
            hits += (x < y) + (x == y) + (x >= y) + (s != t);
            // Every 1024 rounds the text grows and is then reset to one character, so the strings
            // never grow without bound.
            if ((i & 1023) == 0) {
                s += t;
                s = (i & 2048) ? L"x" : L"y";
            }
            x.Update(y);
        }
        return hits;
    };
    std::thread t1([&] { work(a, b, sa, sb); });
    std::thread t2([&] { work(b, a, sb, sa); });
    t1.join();
    t2.join();
    SUCCEED();
}

}  // namespace
