// The operators of the language on values. Each works on the dereferenced operands and tries
// its rules in order; the first that applies decides. Integer arithmetic wraps at 32 bits (done
// in unsigned arithmetic, where wrapping is defined), and no operator traps: INT_MIN \ -1 is
// INT_MIN, INT_MIN MOD -1 is 0.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "basic/backend/value.h"

namespace {

using K = EBasicValueTypes;

// The kinds a Time or TimeSpan accepts as its other operand; each reaches the ticks through
// OpMilliseconds, so adding Integer 2 moves the ticks by 2000.
inline bool IsNumberOrSpan(K t) { return t == K::Integer || t == K::Double || t == K::TimeSpan; }

// Sums, differences and products are done on these unsigned copies, so they wrap modulo 2^32 and
// the cast back gives, for example, INT_MAX + 1 = INT_MIN.
inline int Wrap(uint32_t v) { return static_cast<int>(v); }
inline uint32_t U(int v) { return static_cast<uint32_t>(v); }
// The same casts for the 64-bit ticks of Time and TimeSpan.
inline int64_t Wrap64(uint64_t v) { return static_cast<int64_t>(v); }
inline uint64_t U64(int64_t v) { return static_cast<uint64_t>(v); }

// A double truncated toward zero to 32 bits: saturated past the range, NaN 0.
int TruncToInt(double x) {
    // NaN goes first because every comparison with NaN is false, so it would otherwise reach the
    // cast.
    if (std::isnan(x)) return 0;
    // Only doubles strictly inside the 32-bit range reach the cast, which truncates toward zero:
    // 3e9 gives INT_MAX and -2.7 gives -2.
    if (x >= 2147483647.0) return INT_MAX;
    if (x <= -2147483648.0) return INT_MIN;
    return static_cast<int>(x);
}

// Seconds (of a span's arithmetic) back into a span, through OpMilliseconds of a Double.
TTimeSpan SpanOfSeconds(double seconds) { return TTimeSpan(TBasicValue(seconds).OpMilliseconds()); }

// a arrives as a copy, so appending b changes neither operand; "AB" and "C" give the String "ABC".
TBasicValue Bytes(TData a, const TData& b) {
    a += b;
    return TBasicValue(a);
}

// The bytes compared over the shorter length, then by length: a proper prefix is less. Zero
// bytes are bytes like any other.
int CompareBytes(const TData& a, const TData& b) {
    // memcmp compares as unsigned bytes, so 0x80 sorts above 0x7F. "AB" against "ABC" compares 2
    // equal bytes, and then the shorter length gives -1. memcmp runs only when there is at least
    // one byte.
    const int na = a.GetLength(), nb = b.GetLength();
    const int n = na < nb ? na : nb;
    const int c = n > 0 ? std::memcmp(a(), b(), static_cast<size_t>(n)) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

}  // namespace

// The rules in order: two Integers wrap; two Doubles add plainly; a String on either side joins
// the ToBytes of both; a Time or TimeSpan moves by milliseconds; a Double on either side gives a
// Double; an Integer on either side gives an Integer. Anything else, Time + Time among them, gives
// 0.
TBasicValue TBasicValue::Add(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    const K ta = a.GetType(), tb = b.GetType();
    if (ta == K::Integer && tb == K::Integer) return TBasicValue(Wrap(U(a.m_Int) + U(b.m_Int)));
    if (ta == K::Double && tb == K::Double) return TBasicValue(a.m_Dbl + b.m_Dbl);
    if (ta == K::String || tb == K::String) return Bytes(a.ToBytes(), b.ToBytes());
    if (ta == K::Time && IsNumberOrSpan(tb))
        return TBasicValue(TTime(Wrap64(U64(a.m_Ticks) + U64(b.OpMilliseconds()))));
    if (ta == K::TimeSpan && IsNumberOrSpan(tb))
        return TBasicValue(TTimeSpan(Wrap64(U64(a.m_Ticks) + U64(b.OpMilliseconds()))));
    if (ta == K::Double || tb == K::Double) return TBasicValue(a.OpDouble() + b.OpDouble());
    if (ta == K::Integer || tb == K::Integer) return TBasicValue(Wrap(U(a.OpInteger()) + U(b.OpInteger())));
    return TBasicValue();
}

// There is no String rule here. Time - Time skips the first Time rule because Time is not a number
// or span, and gives a TimeSpan of the difference in ticks.
TBasicValue TBasicValue::Subtract(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    const K ta = a.GetType(), tb = b.GetType();
    if (ta == K::Integer && tb == K::Integer) return TBasicValue(Wrap(U(a.m_Int) - U(b.m_Int)));
    if (ta == K::Double && tb == K::Double) return TBasicValue(a.m_Dbl - b.m_Dbl);
    if (ta == K::Time && IsNumberOrSpan(tb))
        return TBasicValue(TTime(Wrap64(U64(a.m_Ticks) - U64(b.OpMilliseconds()))));
    if (ta == K::Time && tb == K::Time) return TBasicValue(TTimeSpan(Wrap64(U64(a.m_Ticks) - U64(b.m_Ticks))));
    if (ta == K::TimeSpan && IsNumberOrSpan(tb))
        return TBasicValue(TTimeSpan(Wrap64(U64(a.m_Ticks) - U64(b.OpMilliseconds()))));
    if (ta == K::Double || tb == K::Double) return TBasicValue(a.OpDouble() - b.OpDouble());
    if (ta == K::Integer || tb == K::Integer) return TBasicValue(Wrap(U(a.OpInteger()) - U(b.OpInteger())));
    return TBasicValue();
}

// Only a TimeSpan on the left scales as a span: its OpDouble times the factor, made a span again
// through SpanOfSeconds. Any pair the earlier rules miss falls through to the product of the
// OpIntegers, never to 0 by default.
TBasicValue TBasicValue::Multiply(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    const K ta = a.GetType(), tb = b.GetType();
    if (ta == K::Integer && tb == K::Integer) return TBasicValue(Wrap(U(a.m_Int) * U(b.m_Int)));
    if (ta == K::TimeSpan) return TBasicValue(SpanOfSeconds(a.OpDouble() * b.OpDouble()));
    if (ta == K::Double || tb == K::Double) return TBasicValue(a.OpDouble() * b.OpDouble());
    return TBasicValue(Wrap(U(a.OpInteger()) * U(b.OpInteger())));
}

// A zero divisor gives DBL_MAX whatever the dividend, 0 / 0 included. Every other result is a
// Double (7 / 2 is 3.5) unless the dividend is a TimeSpan.
TBasicValue TBasicValue::Divide(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    const double divisor = b.OpDouble();
    if (divisor == 0.0) return TBasicValue(DBL_MAX);
    if (a.GetType() == K::TimeSpan) return TBasicValue(SpanOfSeconds(a.OpDouble() / divisor));
    return TBasicValue(a.OpDouble() / divisor);
}

TBasicValue TBasicValue::IntDivide(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    if (b.OpDouble() == 0.0) return TBasicValue(INT_MAX);
    if (a.GetType() != K::Integer || b.GetType() != K::Integer) return TBasicValue(TruncToInt(a.OpDouble() / b.OpDouble()));
    if (a.m_Int == INT_MIN && b.m_Int == -1) return TBasicValue(INT_MIN);  // the one quotient past the range wraps
    return TBasicValue(a.m_Int / b.m_Int);
}

// A TimeSpan dividend works in 64-bit milliseconds. Otherwise both operands are first rounded by
// OpInteger, so 7.5 MOD 2 is 8 % 2 = 0. The sign follows the dividend: -7 MOD 3 is -1. A divisor
// of -1 is kept away from %, since INT_MIN % -1 has no defined result in C++, and x MOD -1 is 0
// anyway.
TBasicValue TBasicValue::Modulo(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    if (a.GetType() == K::TimeSpan) {
        const int64_t x = a.OpMilliseconds(), y = b.OpMilliseconds();
        return TBasicValue(TTimeSpan(y == 0 || y == -1 ? 0 : x % y));
    }
    const int x = a.OpInteger(), y = b.OpInteger();
    if (y == 0 || y == -1) return TBasicValue(0);  // 0 has no remainder here (the caller reports it)
    return TBasicValue(x % y);
}

// Always a Double, even for two Integers: 2 ^ 3 gives 8.0.
TBasicValue TBasicValue::Power(const TBasicValue& a, const TBasicValue& b) {
    return TBasicValue(std::pow(a.OpDouble(), b.OpDouble()));
}

// Unlike Add, this joins the ToBytes of any two kinds, numbers included.
TBasicValue TBasicValue::Concatenate(const TBasicValue& a, const TBasicValue& b) {
    return Bytes(a.ToBytes(), b.ToBytes());
}

// The Integer negation wraps, so -INT_MIN stays INT_MIN. Time, String, Array and Object give 0.
TBasicValue TBasicValue::Negate(const TBasicValue& ra) {
    const TBasicValue& a = ra.Deref();
    switch (a.GetType()) {
    case K::Integer:
        return TBasicValue(Wrap(0u - U(a.m_Int)));
    case K::Double:
        return TBasicValue(-a.m_Dbl);
    case K::TimeSpan:
        return TBasicValue(TTimeSpan(Wrap64(0 - U64(a.m_Ticks))));
    default:
        return TBasicValue();
    }
}

// These are bitwise operations on OpInteger. With true as -1 and false as 0 they also serve as the
// logical operators: -1 And 0 is 0, 5 Eqv 5 is -1, and Not 0 is -1.
TBasicValue TBasicValue::And(const TBasicValue& a, const TBasicValue& b) { return TBasicValue(a.OpInteger() & b.OpInteger()); }
TBasicValue TBasicValue::Or(const TBasicValue& a, const TBasicValue& b) { return TBasicValue(a.OpInteger() | b.OpInteger()); }
TBasicValue TBasicValue::Xor(const TBasicValue& a, const TBasicValue& b) { return TBasicValue(a.OpInteger() ^ b.OpInteger()); }
TBasicValue TBasicValue::Eqv(const TBasicValue& a, const TBasicValue& b) { return TBasicValue(~(a.OpInteger() ^ b.OpInteger())); }
TBasicValue TBasicValue::Not(const TBasicValue& a) { return TBasicValue(~a.OpInteger()); }

// Only two Integers shift; any other pair gives 0. The count is the low byte of b, so 257 shifts
// by 1 and -1 by 255. A count of 32 or more gives 0 rather than reaching a C++ shift of that
// width.
TBasicValue TBasicValue::ShiftLeft(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    if (a.GetType() != K::Integer || b.GetType() != K::Integer) return TBasicValue();
    const unsigned count = U(b.m_Int) & 0xFF;
    return TBasicValue(count < 32 ? Wrap(U(a.m_Int) << count) : 0);
}

// The shift propagates the sign, and the count is capped at 31: -8 >> 40 gives -1 and 8 >> 40
// gives 0.
TBasicValue TBasicValue::ShiftRight(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    if (a.GetType() != K::Integer || b.GetType() != K::Integer) return TBasicValue();
    const unsigned count = U(b.m_Int) & 0xFF;
    return TBasicValue(a.m_Int >> (count < 31 ? count : 31));
}

// Two Integers compare exactly. A number, or a reference to nothing, on the left compares as
// doubles with anything but a String or Array. Strings compare by bytes, Times by ticks, and a
// TimeSpan against the right side's milliseconds. Other pairs are false here and in LessEqual, so
// Greater and GreaterEqual report true for them.
bool TBasicValue::Less(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    const K ta = a.GetType(), tb = b.GetType();
    if (ta == K::Integer && tb == K::Integer) return a.m_Int < b.m_Int;
    if ((ta == K::Integer || ta == K::Double || ta == K::Reference) && tb != K::String && tb != K::Array)
        return a.OpDouble() < b.OpDouble();
    if (ta == K::String && tb == K::String) return CompareBytes(a.m_Str, b.m_Str) < 0;
    if (ta == K::Time && tb == K::Time) return a.m_Ticks < b.m_Ticks;
    if (ta == K::TimeSpan) return a.m_Ticks < b.OpMilliseconds();
    return false;
}

bool TBasicValue::LessEqual(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    const K ta = a.GetType(), tb = b.GetType();
    if (ta == K::Integer && tb == K::Integer) return a.m_Int <= b.m_Int;
    if ((ta == K::Integer || ta == K::Double || ta == K::Reference) && tb != K::String && tb != K::Array)
        return a.OpDouble() <= b.OpDouble();
    if (ta == K::String && tb == K::String) return CompareBytes(a.m_Str, b.m_Str) <= 0;
    if (ta == K::Time && tb == K::Time) return a.m_Ticks <= b.m_Ticks;
    if (ta == K::TimeSpan) return a.m_Ticks <= b.OpMilliseconds();
    return false;
}

// Integer 1 equals Double 1.0 through the default branch, but array elements must also match in
// kind, so arrays holding those two are unequal. Objects are equal only when they hold the same
// object, so a Clone is never equal to its source.
bool TBasicValue::Equal(const TBasicValue& ra, const TBasicValue& rb) {
    const TBasicValue& a = ra.Deref();
    const TBasicValue& b = rb.Deref();
    const K ta = a.GetType(), tb = b.GetType();
    if (ta == K::Integer && tb == K::Integer) return a.m_Int == b.m_Int;
    switch (ta) {
    case K::String:
        return tb == K::String && CompareBytes(a.m_Str, b.m_Str) == 0;
    case K::Array: {
        if (tb != K::Array || a.UBound() != b.UBound()) return false;
        for (int i = 0, n = a.UBound(); i <= n; ++i) {
            const TBasicValue& x = a.ElementRef(i);
            const TBasicValue& y = b.ElementRef(i);
            if (x.GetType() != y.GetType() || NotEqual(x, y)) return false;
        }
        return true;
    }
    case K::Object:
        return tb == K::Object && a.m_pObj == b.m_pObj;
    case K::Time:
        return tb == K::Time && a.m_Ticks == b.m_Ticks;
    case K::TimeSpan:
        return a.m_Ticks == b.OpMilliseconds();
    default:  // Integer, Double, a reference to nothing
        if (tb == K::String || tb == K::Array) return false;
        return a.OpDouble() == b.OpDouble();
    }
}
