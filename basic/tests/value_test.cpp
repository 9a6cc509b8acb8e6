/*
 * Unit tests for TBasicValue, the Basic run-time value: how it stores values inline and clears
 * them, the rules for arithmetic, logic and shifts across the Integer, Double, String, TimeSpan,
 * Time, Array, Object and Reference kinds, its text forms and number conversions, comparisons, and
 * how arrays grow, compare and copy, ending with round trips through the station's TValue. Str,
 * Bytes and Text build and read values as raw bytes or text, and Span and At make spans and times
 * from milliseconds. Probe counts Clone calls to show when an Object is copied. Most tests are
 * tables whose cases each run one operation and check the result's kind and value.
 */
#include "basic/backend/value.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <string>

#include "base/values/value.h"

namespace {

using K = EBasicValueTypes;
using V = TBasicValue;

V Str(const std::string& bytes) {
    V v;
    // The explicit length keeps embedded zero bytes, which StringOrderComparesEveryByte needs.
    v.SetString(bytes.data(), static_cast<int>(bytes.size()));
    return v;
}

std::string Bytes(const V& v) {
    // The result is built from the data pointer and its length, so zero bytes and bytes above 0x7F
    // are returned unchanged.
    const TData d = v.ToBytes();
    return std::string(d(), static_cast<size_t>(d.GetLength()));
}

std::wstring Text(const V& v) { return v.ToText().str(); }

V Span(int64_t ms) { return V(TTimeSpan(ms)); }
V At(int64_t ms) { return V(TTime(ms)); }

// A run-time object that counts its copies.
class Probe : public TBasicObject {
public:
    // The counter belongs to the test. Every clone shares it, so copies of copies are counted too.
    explicit Probe(int* clones) : m_pClones(clones) {}
    TBasicObject* Clone() const override {
        ++*m_pClones;
        return new Probe(m_pClones);
    }
    CString GetClassName() const override { return L"Probe"; }

private:
    int* m_pClones;
};

TEST(BasicValue, StoresNumbersAndTimesInline) {
    // Sixteen bytes hold numbers and times directly in the value.
    EXPECT_EQ(sizeof(V), 16u);
    V v;
    EXPECT_EQ(v.GetType(), K::Integer);
    EXPECT_EQ(v.GetInteger(), 0);
    v.SetBoolean(true);
    // A true Boolean is stored as Integer -1 and a false one as 0.
    EXPECT_EQ(v.GetInteger(), -1);
    v.SetBoolean(false);
    EXPECT_EQ(v.GetInteger(), 0);
    v.SetDouble(2.5);
    EXPECT_EQ(v.GetType(), K::Double);
    v.SetString("x");
    // Clear after a String gives back the default value, Integer 0.
    v.Clear();
    EXPECT_EQ(v.GetType(), K::Integer);
    EXPECT_EQ(v.GetInteger(), 0);
}

TEST(BasicValue, AddRules) {
    struct Case {
        const char* what;
        V a, b;
        K type;
        std::wstring text;
    } cases[] = {
        {"String + 1 appends", Str("A"), V(1), K::String, L"A1"},
        {"1 + String prefixes", V(1), Str("A"), K::String, L"1A"},
        {"1.5 + empty String", V(1.5), Str(""), K::String, L"1.5"},
        {"Integer + Integer", V(2), V(3), K::Integer, L"5"},
        {"Integer + Double", V(2), V(0.5), K::Double, L"2.5"},
        {"Integer wraps", V(INT_MAX), V(1), K::Integer, std::to_wstring(INT_MIN)},
        {"Span + Integer seconds", Span(1000), V(2), K::TimeSpan, L"00:00:03:000"},
        {"Span + Span", Span(1000), Span(500), K::TimeSpan, L"00:00:01:500"},
        {"Span + Time is 0", Span(1000), At(5000), K::Integer, L"0"},
        {"Time + Time is 0", At(1000), At(5000), K::Integer, L"0"},
        {"Array + Array is 0", V(), V(), K::Integer, L"0"},
    };
    // V() is an Integer, so the last case, index 10, becomes Array + Array only here.
    cases[10].a.SetArray();
    cases[10].b.SetArray();
    for (const auto& c : cases) {
        // A String on either side concatenates the other operand's text. Integer overflow wraps:
        // INT_MAX + 1 gives INT_MIN. An Integer added to a span counts as seconds, so 1000 ms + 2
        // gives 3000 ms, "00:00:03:000".
        const V r = V::Add(c.a, c.b);
        EXPECT_EQ(r.GetType(), c.type) << c.what;
        EXPECT_EQ(Text(r), c.text) << c.what;
    }
}

TEST(BasicValue, DivisionAndRemainderRules) {
    struct Case {
        const char* what;
        std::function<V()> op;
        K type;
        double value;
    } cases[] = {
        {"7 \\ 2", [] { return V::IntDivide(V(7), V(2)); }, K::Integer, 3},
        {"-7 \\ 2", [] { return V::IntDivide(V(-7), V(2)); }, K::Integer, -3},
        {"7 MOD -2", [] { return V::Modulo(V(7), V(-2)); }, K::Integer, 1},
        {"-7 MOD 2", [] { return V::Modulo(V(-7), V(2)); }, K::Integer, -1},
        {"7.5 \\ 2 truncates the quotient", [] { return V::IntDivide(V(7.5), V(2)); }, K::Integer, 3},
        {"7.6 MOD 2 rounds first", [] { return V::Modulo(V(7.6), V(2)); }, K::Integer, 0},
        {"7 / 2 is floating", [] { return V::Divide(V(7), V(2)); }, K::Double, 3.5},
        {"5 / 0 the largest double", [] { return V::Divide(V(5), V(0)); }, K::Double, DBL_MAX},
        {"5 \\ 0", [] { return V::IntDivide(V(5), V(0)); }, K::Integer, INT_MAX},
        {"INT_MIN \\ -1", [] { return V::IntDivide(V(INT_MIN), V(-1)); }, K::Integer, INT_MIN},
        {"INT_MIN MOD -1", [] { return V::Modulo(V(INT_MIN), V(-1)); }, K::Integer, 0},
        {"5 MOD 0 does not trap", [] { return V::Modulo(V(5), V(0)); }, K::Integer, 0},
        {"1e20 \\ 1 saturates", [] { return V::IntDivide(V(1e20), V(1)); }, K::Integer, INT_MAX},
        {"-1e20 \\ 1 saturates", [] { return V::IntDivide(V(-1e20), V(1)); }, K::Integer, INT_MIN},
        {"NaN \\ 1 is 0", [] { return V::IntDivide(V(std::nan("")), V(1)); }, K::Integer, 0},
        {"INT_MIN * -1 wraps", [] { return V::Multiply(V(INT_MIN), V(-1)); }, K::Integer, INT_MIN},
        {"INT_MIN - 1 wraps", [] { return V::Subtract(V(INT_MIN), V(1)); }, K::Integer, INT_MAX},
        {"-INT_MIN wraps", [] { return V::Negate(V(INT_MIN)); }, K::Integer, INT_MIN},
        {"2 ^ 10", [] { return V::Power(V(2), V(10)); }, K::Double, 1024},
        {"String - 1 takes the String as 0", [] { return V::Subtract(Str("9"), V(1)); }, K::Integer, -1},
        {"Span MOD Span", [] { return V::Modulo(Span(7500), Span(2000)); }, K::TimeSpan, 1500},
        {"Span * 2", [] { return V::Multiply(Span(1500), V(2)); }, K::TimeSpan, 3000},
        {"Span / 4", [] { return V::Divide(Span(1000), V(4)); }, K::TimeSpan, 250},
        {"-Span", [] { return V::Negate(Span(1500)); }, K::TimeSpan, -1500},
        {"Negate of a String is 0", [] { return V::Negate(Str("1")); }, K::Integer, 0},
    };
    for (const auto& c : cases) {
        const V r = c.op();
        EXPECT_EQ(r.GetType(), c.type) << c.what;
        // The result is read in its own kind: Integer, Double, or the ticks of a span.
        const double got = r.IsInteger() ? r.GetInteger() : r.IsDouble() ? r.GetDouble() : static_cast<double>(r.GetTicks());
        EXPECT_EQ(got, c.value) << c.what;
    }
}

TEST(BasicValue, LogicAndShifts) {
    EXPECT_EQ(V::And(V(12), V(10)).GetInteger(), 8);
    EXPECT_EQ(V::Or(V(12), V(10)).GetInteger(), 14);
    EXPECT_EQ(V::Xor(V(12), V(10)).GetInteger(), 6);
    // Eqv is the complement of Xor: 12 XOR 10 is 6, so the result is ~6.
    EXPECT_EQ(V::Eqv(V(12), V(10)).GetInteger(), ~6);
    EXPECT_EQ(V::Not(V(0)).GetInteger(), -1);
    EXPECT_EQ(V::And(V(2.6), V(3)).GetInteger(), 3);  // operands rounded
    struct Case {
        V a, b;
        bool left;
        int result;
    } shifts[] = {
        {V(1), V(4), true, 16},       {V(1), V(31), true, INT_MIN}, {V(1), V(32), true, 0},
        {V(1), V(40), true, 0},       {V(1), V(256 + 2), true, 4},  {V(-8), V(1), false, -4},
        {V(-8), V(40), false, -1},    {V(8), V(40), false, 0},      {V(1.5), V(1), true, 0},
        {V(4), V(1.0), false, 0},
    };
    for (const auto& c : shifts) {
        // Counts of 32 or more give 0 to the left; to the right, a negative value fills with its
        // sign (-8 gives -1) and a positive one gives 0. A count of 258 acts as 2 (1 << 2 = 4),
        // and a Double on either side gives 0, even 1.0.
        const V r = c.left ? V::ShiftLeft(c.a, c.b) : V::ShiftRight(c.a, c.b);
        EXPECT_EQ(r.GetType(), K::Integer);
        EXPECT_EQ(r.GetInteger(), c.result) << Text(c.a) << (c.left ? L" << " : L" >> ") << Text(c.b);
    }
}

TEST(BasicValue, TextForms) {
    struct Case {
        V v;
        std::wstring text;
    } cases[] = {
        {V(2.0), L"2."},
        {V(1.5), L"1.5"},
        {V(100.0), L"100."},
        {V(123456789.0), L"1.23457e+08"},
        {V(0.1), L"0.1"},
        {V(1e20), L"1.00000e+20"},
        {V(0.0001), L"0.0001"},
        {V(0.00001), L"1.00000e-05"},
        {V(123456.0), L"123456."},
        {V(999999.5), L"1.00000e+06"},
        {V(-2.5), L"-2.5"},
        {V(0.0), L"0."},
        {V(-17), L"-17"},
        {V(INT_MIN), L"-2147483648"},
        {Span(25 * 3600000LL), L"01:00:00:000"},
        {Span(3723004), L"01:02:03:004"},
        {Span(-3723004), L"-1:-2:-3:-04"},
        {V(TTime(2024, 3, 5, 7, 8, 9, 10)), L"03/05/2024 07:08:09:010"},
    };
    // A whole Double ends in '.'. Beyond six significant digits the form is an exponent with five
    // decimals, so 123456789 gives 1.23457e+08 and 999999.5 rounds to 1.00000e+06. 0.0001 stays
    // plain while 0.00001 takes an exponent. 25 hours of span show as 01 hours, and a negative
    // span puts its sign on each field.
    for (const auto& c : cases) EXPECT_EQ(Text(c.v), c.text);
    V array;
    array.SetArray();
    // Arrays and Objects have the text "0", and a Reference shows its target's text; cases[1].v is
    // 1.5.
    EXPECT_EQ(Text(array), L"0");
    int clones = 0;
    V object;
    object.SetObject(new Probe(&clones));
    EXPECT_EQ(Text(object), L"0");
    V ref;
    ref.SetReference(&cases[1].v);
    EXPECT_EQ(Text(ref), L"1.5");
    EXPECT_EQ(Bytes(V(2.0)), "2.");
}

TEST(BasicValue, TimeArithmetic) {
    const TTime now = TTime::GetCurrentTime();
    const V t(now);
    // Numbers added to a Time count as seconds, so 60 adds 60000 ms and 1.5 adds 1500 ms, while a
    // span adds its own milliseconds.
    EXPECT_EQ(V::Add(t, V(60)).GetTime(), now.GetTicks() + 60000);  // one minute later
    EXPECT_EQ(V::Add(t, V(1.5)).GetTime(), now.GetTicks() + 1500);
    EXPECT_EQ(V::Add(t, Span(250)).GetTime(), now.GetTicks() + 250);
    EXPECT_EQ(V::Subtract(t, V(1)).GetTime(), now.GetTicks() - 1000);
    const V diff = V::Subtract(V(now + int64_t(90000)), t);
    EXPECT_EQ(diff.GetType(), K::TimeSpan);
    EXPECT_EQ(diff.GetTimeSpan(), 90000);
    // Two Times subtracted give a TimeSpan, but two Times added give Integer 0.
    const V sum = V::Add(t, t);
    EXPECT_EQ(sum.GetType(), K::Integer);
    EXPECT_EQ(sum.GetInteger(), 0);

    // Time to numbers: its seconds since 1970 (the station's zone is UTC here).
    const V epoch(TTime(1970, 1, 1, 0, 0, 10, 900));
    EXPECT_EQ(epoch.OpInteger(), 10);
    // Both conversions truncate 10.900 s to 10, so the milliseconds are dropped even for the
    // Double.
    EXPECT_EQ(epoch.OpDouble(), 10.0);
    EXPECT_EQ(epoch.ArgInteger(), 0);  // an argument takes no Time
    EXPECT_EQ(Span(2900).OpInteger(), 2);
    EXPECT_EQ(Span(2900).OpDouble(), 2.9);
    // Spans convert to seconds: OpInteger truncates 2900 ms to 2 and OpDouble keeps 2.9.
    // ArgInteger truncates toward zero, so -2900 ms gives -2.
    EXPECT_EQ(Span(-2900).ArgInteger(), -2);
    EXPECT_EQ(V(2.5).OpMilliseconds(), 2500);
    EXPECT_EQ(V(7).OpMilliseconds(), 7000);
}

TEST(BasicValue, Conversions) {
    struct Case {
        double x;
        int op, arg;
        int64_t arg64;
    } cases[] = {
        {2.5, 3, 2, 2},       {-2.5, -3, -2, -2},     {2.4999, 2, 2, 2},       {1e20, INT_MAX, INT_MAX, INT64_MAX},
        {-1e20, INT_MIN, INT_MIN, INT64_MIN},      {std::nan(""), 0, 0, 0}, {1e30, INT_MAX, INT_MAX, INT64_MAX},
        {5e9, INT_MAX, INT_MAX, 5000000000LL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(V(c.x).OpInteger(), c.op) << c.x;
        EXPECT_EQ(V(c.x).ArgInteger(), c.arg) << c.x;
        // OpInteger rounds half away from zero (2.5 to 3, -2.5 to -3), and ArgInteger truncates
        // (2.5 to 2). Values out of range saturate to the type's limits, and NaN gives 0; ArgInt64
        // keeps 5e9, which is beyond the int limits.
        EXPECT_EQ(V(c.x).ArgInt64(), c.arg64) << c.x;
    }
    EXPECT_EQ(V(std::nan("")).OpMilliseconds(), 0);
    EXPECT_EQ(Str("12").OpInteger(), 0);
    EXPECT_EQ(Str("12").ArgDouble(), 0.0);
    EXPECT_EQ(Span(2900).ArgDouble(), 2.0);
    // ArgByte keeps the low byte of an Integer, 0x1234 giving 0x34, and gives 0 for a Double.
    EXPECT_EQ(V(0x1234).ArgByte(), 0x34);
    EXPECT_EQ(V(2.0).ArgByte(), 0);
    EXPECT_EQ(V(5).GetBytes().GetLength(), 0);
    EXPECT_EQ(V(5).GetObject(), nullptr);

    EXPECT_TRUE(V(-1).IsTrue());
    EXPECT_TRUE(V(0.5).IsTrue());
    EXPECT_FALSE(V(0).IsTrue());
    EXPECT_FALSE(V(0.0).IsTrue());
    EXPECT_FALSE(Str("X").IsTrue());  // IF "X" THEN is not taken
    // Only nonzero numbers are true; a String or a TimeSpan is false whatever it holds.
    EXPECT_FALSE(Span(1000).IsTrue());
}

TEST(BasicValue, StringOrderComparesEveryByte) {
    struct Case {
        std::string a, b;
        int order;  // -1 a < b, 0 equal, 1 a > b
    } cases[] = {
        {"abc", "abd", -1},
        {"abd", "abc", 1},
        {"ab", "abc", -1},  // a proper prefix is less
        {"abc", "abc", 0},
        {"", "", 0},
        {"", "a", -1},
        {std::string("a\0b", 3), std::string("a\0c", 3), -1},  // after a zero byte
        {std::string("a\0c", 3), std::string("a\0b", 3), 1},
        {std::string("a\0", 2), std::string("a", 1), 1},
        {"\x80", "\x7F", 1},  // bytes are unsigned
    };
    for (const auto& c : cases) {
        const V a = Str(c.a), b = Str(c.b);
        const std::string what = "\"" + c.a + "\" vs \"" + c.b + "\"";
        // Each case checks all six operators, so they must agree on one byte order for every pair.
        EXPECT_EQ(V::Less(a, b), c.order < 0) << what;
        EXPECT_EQ(V::LessEqual(a, b), c.order <= 0) << what;
        EXPECT_EQ(V::Greater(a, b), c.order > 0) << what;
        EXPECT_EQ(V::GreaterEqual(a, b), c.order >= 0) << what;
        EXPECT_EQ(V::Equal(a, b), c.order == 0) << what;
        EXPECT_EQ(V::NotEqual(a, b), c.order != 0) << what;
    }
}

TEST(BasicValue, MixedComparisons) {
    // A String against a number: never equal or less, always greater and greater-or-equal.
    for (const V& n : {V(5), V(5.0)}) {
        for (const auto& [a, b] : {std::pair<V, V>{Str("5"), n}, std::pair<V, V>{n, Str("5")}}) {
            EXPECT_FALSE(V::Equal(a, b));
            EXPECT_FALSE(V::Less(a, b));
            EXPECT_FALSE(V::LessEqual(a, b));
            EXPECT_TRUE(V::Greater(a, b));
            EXPECT_TRUE(V::GreaterEqual(a, b));
            EXPECT_TRUE(V::NotEqual(a, b));
        }
    }
    // Integer and Double compare by number, so 2 equals 2.0.
    EXPECT_TRUE(V::Equal(V(2), V(2.0)));
    EXPECT_TRUE(V::Less(V(2), V(2.5)));
    EXPECT_TRUE(V::Less(At(1), At(2)));
    EXPECT_FALSE(V::Less(At(1), V(2)));  // a Time against a number is no order
    EXPECT_TRUE(V::Equal(At(7), At(7)));
    EXPECT_FALSE(V::Equal(At(7), V(7)));
    // A span compared with a number takes the number as seconds: 2000 ms equals 2, and 1500 ms is
    // less than 2.
    EXPECT_TRUE(V::Equal(Span(2000), V(2)));  // a span against seconds
    EXPECT_TRUE(V::Less(Span(1500), V(2)));
    EXPECT_TRUE(V::Greater(Span(2500), Span(2000)));
    int clones = 0;
    V o1, o2;
    o1.SetObject(new Probe(&clones));
    o2.SetObject(new Probe(&clones));
    V same;
    same.SetReference(&o1);
    // Objects are equal only when they are the same object, and a Reference compares as its
    // target.
    EXPECT_TRUE(V::Equal(o1, same));
    EXPECT_FALSE(V::Equal(o1, o2));
}

TEST(BasicValue, Arrays) {
    V a;
    // Element grows the array as it writes, and UBound gives the last index, 2 for three elements,
    // or -1 for a value that is not an array.
    for (int i = 0; i < 3; ++i) a.Element(i)->SetInteger(i + 1);
    EXPECT_EQ(a.UBound(), 2);
    EXPECT_EQ(V(5).UBound(), -1);

    // Element -3 is element 0.
    EXPECT_EQ(a.Element(-3), a.Element(0));
    // Reading element 10 of a 3-element array gives 0 and changes nothing.
    V r(7);
    a.ElementValue(10, r);
    EXPECT_TRUE(r.IsInteger());
    EXPECT_EQ(r.GetInteger(), 0);
    EXPECT_EQ(a.UBound(), 2);
    // Unlike Element, ElementValue with -1 reads 0, and reading past the end gives 0 without
    // growing the array.
    a.ElementValue(-1, r);
    EXPECT_EQ(r.GetInteger(), 0);
    a.ElementValue(1, r);
    EXPECT_EQ(r.GetInteger(), 2);
    V scalar(9);
    scalar.ElementValue(0, r);
    EXPECT_EQ(r.GetInteger(), 0);
    EXPECT_TRUE(scalar.IsInteger());

    // Element of a value that is no array makes it one.
    V made(42);
    made.Element(4)->SetInteger(5);
    EXPECT_EQ(made.UBound(), 4);
    // Making 42 an array keeps no trace of it: element 0 is 0, and indexes 0 to 4 exist.
    EXPECT_EQ(made.ElementRef(0).GetInteger(), 0);

    // An element keeps its address while the array grows: A(1) = A(20).
    V* one = a.Element(1);
    V ref;
    ref.SetReference(one);
    a.Element(20)->SetString("twenty");
    // Element 20 is copied into element 1 through the Reference, as Basic's A(1) = A(20) would.
    ref.Deref().Assign(a.ElementRef(20));
    EXPECT_EQ(a.Element(1), one);
    EXPECT_EQ(Bytes(a.ElementRef(1)), "twenty");
    for (int i = 21; i < 5000; ++i) a.Element(i)->SetInteger(i);
    EXPECT_EQ(a.Element(1), one);
    EXPECT_EQ(a.ElementRef(4999).GetInteger(), 4999);
    EXPECT_EQ(a.ElementRef(7).GetInteger(), 0);  // made on the way, never written

    // No element past the limit, and nothing changed.
    EXPECT_EQ(a.Element(TBasicArray::MaxElements), nullptr);
    EXPECT_EQ(a.UBound(), 4999);
    V fresh(3);
    EXPECT_EQ(fresh.Element(INT_MAX), nullptr);
    EXPECT_TRUE(fresh.IsInteger());
}

TEST(BasicValue, ArrayEquality) {
    V a, b;
    for (V* v : {&a, &b}) {
        v->Element(0)->SetInteger(1);
        v->Element(1)->SetString("x");
        v->Element(2)->SetDouble(2.5);
    }
    EXPECT_TRUE(V::Equal(a, b));
    // Element(3) alone is enough to grow b to four elements.
    b.Element(3);
    EXPECT_FALSE(V::Equal(a, b));  // upper bounds differ
    V c(a);
    c.Element(0)->SetDouble(1.0);
    // Elements must match in kind as well as value, although the scalars 1 and 1.0 compare equal.
    EXPECT_FALSE(V::Equal(a, c));  // equal values of different kinds
    V nested1, nested2;
    nested1.Element(0)->Assign(a);
    nested2.Element(0)->Assign(a);
    EXPECT_TRUE(V::Equal(nested1, nested2));
    EXPECT_FALSE(V::Equal(a, V(1)));
    EXPECT_FALSE(V::Equal(V(1), a));
}

TEST(BasicValue, AssignCopiesDeepAndSharesStringBytes) {
    V a;
    a.Element(0)->SetString("abc");
    a.Element(1)->Element(0)->SetInteger(5);
    V b;
    b.Assign(a);
    // Nested arrays are copied deeply, so changing b's inner element or string leaves a unchanged.
    b.Element(1)->Element(0)->SetInteger(6);
    b.Element(0)->GetString() += 'd';
    EXPECT_EQ(a.ElementRef(1).ElementRef(0).GetInteger(), 5);
    EXPECT_EQ(Bytes(a.ElementRef(0)), "abc");
    EXPECT_EQ(Bytes(b.ElementRef(0)), "abcd");

    // A String shares its bytes until one side changes.
    V s = Str("shared bytes");
    V t;
    t.Assign(s);
    // The same data pointer shows the bytes are shared; the write to t gives it its own copy.
    EXPECT_EQ(s.GetString()(), t.GetString()());
    t.GetString()[0] = 'S';
    EXPECT_NE(s.GetString()(), t.GetString()());
    EXPECT_EQ(Bytes(s), "shared bytes");
    EXPECT_EQ(Bytes(t), "Shared bytes");

    // An Object is cloned, a Reference keeps its target.
    int clones = 0;
    V o;
    o.SetObject(new Probe(&clones));
    V p(o);
    // Copy construction clones the Object once, so each value owns its own Probe.
    EXPECT_EQ(clones, 1);
    EXPECT_NE(p.GetObject(), o.GetObject());
    V target(1), ref, ref2;
    ref.SetReference(&target);
    ref2.Assign(ref);
    EXPECT_EQ(ref2.GetReference(), &target);

    // A value assigned one of its own elements.
    V self;
    self.Element(0)->SetString("inner");
    self.Element(1)->SetInteger(2);
    // Assign takes the element's value correctly even though the element lives inside the value
    // being overwritten; operator= and move assignment below do the same.
    self.Assign(self.ElementRef(0));
    EXPECT_EQ(Bytes(self), "inner");
    V nest;
    nest.Element(0)->Element(0)->SetInteger(8);
    nest = nest.ElementRef(0);
    EXPECT_EQ(nest.ElementRef(0).GetInteger(), 8);
    V moved;
    moved.Element(0)->SetDouble(1.25);
    moved = std::move(*moved.Element(0));
    EXPECT_EQ(moved.GetDouble(), 1.25);
}

TEST(BasicValue, BytesAboveAsciiSurviveTextAndBack) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const V v = Str(all);
    const CString text = v.ToText();
    ASSERT_EQ(text.GetLength(), 255);
    EXPECT_EQ(text[0x41 - 1], L'A');
    // Bytes 0x01 to 0x7F keep their codes in the text, and 0x80 to 0xFF map to 0xFF80 to 0xFFFF,
    // which SetString turns back into the original bytes.
    EXPECT_EQ(static_cast<unsigned>(text[0x80 - 1]), 0xFF80u);
    EXPECT_EQ(static_cast<unsigned>(text[0xFF - 1]), 0xFFFFu);
    V back;
    back.SetString(text);
    EXPECT_EQ(Bytes(back), all);
    // Text of the station's code page narrows through it.
    V euro;
    euro.SetString(CString(L"\x20AC"));
    EXPECT_EQ(Bytes(euro), "\x80");
    V one;
    // A single char is stored as one byte, with no code-page change.
    one.SetString('\xE9');
    EXPECT_EQ(Bytes(one), "\xE9");
    V formatted;
    formatted.SetStringFormat(L"%d-%s", 7, L"x");
    EXPECT_EQ(Bytes(formatted), "7-x");
}

TEST(BasicValue, StationValueRoundTrips) {
    const V i(-12), d(2.25);
    std::string bytes = "a\x80\xFFz";
    const V s = Str(bytes);
    for (const V* v : {&i, &d, &s}) {
        const TValue tv = v->ToTValue();
        V back(99);
        back.FromTValue(tv);
        EXPECT_EQ(back.GetType(), v->GetType());
        // Integer, Double and a String with bytes above 0x7F each come back from TValue with the
        // same kind and value.
        EXPECT_TRUE(V::Equal(back, *v)) << Text(*v);
    }
    EXPECT_TRUE(i.ToTValue().IsInteger());
    EXPECT_TRUE(d.ToTValue().IsDouble());
    EXPECT_EQ(s.ToTValue().AsCString().GetLength(), 4);
    // A Time goes to TValue as seconds since 1970 (60 here), and a span as whole seconds truncated
    // (3500 ms to 3).
    EXPECT_EQ(V(TTime(1970, 1, 1, 0, 1, 0, 0)).ToTValue().AsInteger(), 60);
    EXPECT_EQ(Span(3500).ToTValue().AsInteger(), 3);
    V array;
    array.SetArray();
    EXPECT_EQ(array.ToTValue().AsInteger(), 0);
    V ref;
    ref.SetReference(const_cast<V*>(&d));
    // An Array goes to TValue as 0, and a Reference as its target's value.
    EXPECT_EQ(ref.ToTValue().AsDouble(), 2.25);
    V fromText;
    fromText.FromTValue(TValue(L"12"));
    EXPECT_TRUE(fromText.IsString());
    V fromBool;
    fromBool.FromTValue(TValue(true));
    // Text from TValue becomes a String even when it looks like a number, and a Boolean becomes an
    // Integer.
    EXPECT_TRUE(fromBool.IsInteger());
}

}  // namespace
