// The built-in functions of opcodes 60..108 that work on values: strings (bytes, not text),
// numbers, the station's date and time, the number-to-bytes functions of the telemetry formats.
// The station status function and DIGITAL, which reads a digital module's line, forward to their
// families.
#include "basic/backend/functions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include "basic/backend/builtins.h"
#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/backend/internal/iobuiltins.h"
#include "basic/backend/internal/statusbuiltins.h"
#include "basic/backend/runtime.h"
#include "basic/backend/stack.h"
#include "basic/contract/opcodes.h"
#include "basic/contract/program.h"
#include "platform/kernel/clock.h"

namespace {

using Op = EBasicOpcodes;

// Milliseconds in one day (24 × 3600 × 1000); the date and time functions below take the clock's
// ticks as milliseconds and use this to split them into day and time of day.
constexpr int64_t kDayMs = 86400000;

// A view over all of the string's bytes, sized by its length rather than by a terminator, so zero
// bytes inside the string are kept; callers check IsString before they call it.
std::string_view Bytes(const TBasicValue& v) {
    return std::string_view(v.GetString()(), static_cast<size_t>(v.GetString().GetLength()));
}

TBasicValue StringOf(std::string_view s) { return TBasicValue(TData(s.data(), static_cast<int>(s.size()))); }

// n copies of one byte; 35 past the longest string.
TBasicValue Repeat(int64_t n, char c, int& error) {
    // A count below 1 gives the empty string without an error, so SPACE(-3) is "".
    if (n < 1) return StringOf({});
    if (n > kBasicMaxStringBytes) {
        error = BASIC_ERR_OVERFLOW;
        return StringOf({});
    }
    return StringOf(std::string(static_cast<size_t>(n), c));
}

// The ticks of the current time; the callers below treat them as milliseconds.
int64_t LocalNow() { return TTime::GetCurrentTime().GetTicks(); }

// C++ % keeps the sign of ms, so a negative remainder is moved up by one day: -1000 gives -1000,
// then 86399000, which always leaves a value in 0..kDayMs-1.
int64_t DayPart(int64_t ms) {
    int64_t r = ms % kDayMs;
    return r < 0 ? r + kDayMs : r;
}

// -1 for a non-string or an empty string; the cast through unsigned char makes byte 0xE9 give 233
// rather than a negative number.
TBasicValue Asc(const TBasicValue& s) {
    if (!s.IsString() || s.GetString().IsEmpty()) return TBasicValue(-1);
    return TBasicValue(static_cast<int>(static_cast<unsigned char>(s.GetString()()[0])));
}

// Only an Integer is converted; anything else gives "". Going through uint32_t writes a negative
// number as its 32-bit pattern, so -1 gives "ffffffff" (to_chars writes lowercase), and 8 digits
// always fit the buffer.
TBasicValue Hex(const TBasicValue& n) {
    if (!n.IsInteger()) return StringOf({});
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(n.GetInteger()), 16);
    return StringOf(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// The result is 1-based, or 0 when nothing is found. INSTR(3, "abcabc", "bc") searches from index
// 2, finds index 4 and returns 5. A start below 1 counts as 1.
TBasicValue Instr(int start, const TBasicValue& s, const TBasicValue& pattern) {
    if (!s.IsString() || !pattern.IsString() || pattern.GetString().IsEmpty()) return TBasicValue(0);
    if (start < 1) start = 1;
    const std::string_view text = Bytes(s);
    // A start one past the end is still searched, which finds nothing because an empty pattern was
    // already refused; a start further out gives 0.
    if (static_cast<size_t>(start - 1) > text.size()) return TBasicValue(0);
    const size_t at = text.find(Bytes(pattern), static_cast<size_t>(start - 1));
    return TBasicValue(at == std::string_view::npos ? 0 : static_cast<int>(at) + 1);
}

// n below 1 gives ""; n at or past the length gives back the whole string.
TBasicValue Left(const TBasicValue& s, int n) {
    if (!s.IsString() || n < 1) return StringOf({});
    const std::string_view text = Bytes(s);
    return static_cast<size_t>(n) >= text.size() ? TBasicValue(s.GetString()) : StringOf(text.substr(0, static_cast<size_t>(n)));
}

// The last n bytes: "abcdef" with n = 2 takes substr(4), which is "ef".
TBasicValue Right(const TBasicValue& s, int n) {
    if (!s.IsString() || n < 1) return StringOf({});
    const std::string_view text = Bytes(s);
    return static_cast<size_t>(n) >= text.size() ? TBasicValue(s.GetString()) : StringOf(text.substr(text.size() - static_cast<size_t>(n)));
}

// substr limits the length to what remains, so MID("abcdef", 5, 10) starts at index 4 and gives
// "ef". A start below 1 counts as 1, and a start past the end gives "".
TBasicValue Mid(const TBasicValue& s, int start, bool hasLength, int length) {
    if (!s.IsString()) return StringOf({});
    const std::string_view text = Bytes(s);
    if (start < 1) start = 1;
    const size_t from = static_cast<size_t>(start - 1);
    if (from >= text.size()) return StringOf({});
    if (!hasLength) return StringOf(text.substr(from));
    if (length < 1) return StringOf({});
    return StringOf(text.substr(from, static_cast<size_t>(length)));
}

// Integers, Times and TimeSpans print their integer value, and a non-negative number gets a
// leading space where the sign would be, so 5 gives " 5" and -5 gives "-5". Strings and other
// types give "".
TBasicValue Str(const TBasicValue& x) {
    std::string text;
    switch (x.GetType()) {
    case EBasicValueTypes::Integer:
    case EBasicValueTypes::Time:
    case EBasicValueTypes::TimeSpan: {
        const int v = x.OpInteger();
        if (v >= 0) text += ' ';
        text += std::to_string(v);
        break;
    }
    case EBasicValueTypes::Double: {
        const double d = x.GetDouble();
        if (d >= 0.0) text += ' ';
        text += BasicStrOfDouble(d);
        break;
    }
    default:
        break;
    }
    return StringOf(text);
}

// -1, 0 or 1 from TBasicValue's own ordering. A non-string a always gives 0, and a non-string b is
// compared as the empty string.
TBasicValue StrComp(const TBasicValue& a, const TBasicValue& b) {
    if (!a.IsString()) return TBasicValue(0);
    const TBasicValue other = b.IsString() ? TBasicValue(b.GetString()) : StringOf({});
    if (TBasicValue::Less(a, other)) return TBasicValue(-1);
    if (TBasicValue::Greater(a, other)) return TBasicValue(1);
    return TBasicValue(0);
}

// Only the ASCII letters a..z are changed; every other byte, including those above 127, is kept as
// it is.
TBasicValue Ucase(const TBasicValue& s) {
    if (!s.IsString()) return StringOf({});
    std::string text(Bytes(s));
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return StringOf(text);
}

// Day, Month and Year of a Time; 1 for anything else.
TBasicValue DateField(const TBasicValue& t, int (TTime::*field)() const) {
    return TBasicValue(t.IsTime() ? (TTime(t.GetTicks()).*field)() : 1);
}

// Hour, Minute and Second of a Time or a TimeSpan; 0 for anything else.
TBasicValue TimeField(const TBasicValue& t, int (TTime::*timeField)() const, int (TTimeSpan::*spanField)() const) {
    if (t.IsTime()) return TBasicValue((TTime(t.GetTicks()).*timeField)());
    if (t.IsTimeSpan()) return TBasicValue((TTimeSpan(t.GetTicks()).*spanField)());
    return TBasicValue(0);
}

// A signed integer read as wcstol reads it (32 bits, saturating): end receives where reading
// stopped, 0 when no digit was read.
int ReadLong(std::string_view text, int base, size_t& end) {
    size_t i = 0;
    bool negative = false;
    // At most one sign is read; negative only records it, and the sign is applied after the digits
    // are read.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The "0x" prefix is skipped only in base 16 and only when a hex digit follows, so "0xg" reads
    // the 0 and stops at the 'x', which is 33 in base 16 and therefore not a digit.
    if (base == 16 && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        i += 2;
    const size_t digits = i;
    int64_t value = 0;
    bool saturated = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        // Letters count as digits 10..35 in either case, and the first byte that is not a digit of
        // the base ends the number.
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        if (d >= base) break;
        // Once the value passes INT_MAX + 1, adding stops so the int64_t cannot overflow, while
        // the loop still moves i over the remaining digits to report where reading stopped. The
        // bound allows INT_MAX + 1 so that "-2147483648" reads exactly.
        if (!saturated) {
            value = value * base + d;
            if (value > static_cast<int64_t>(INT_MAX) + 1) saturated = true;
        }
    }
    // No digit after the sign or prefix: end is 0 and so is the value.
    if (i == digits) {
        end = 0;
        return 0;
    }
    end = i;
    if (negative) value = -value;
    // "2147483648" gives INT_MAX; "-2147483649" becomes saturated and gives INT_MIN.
    if (saturated || value > INT_MAX) return negative ? INT_MIN : INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The sign is removed first because std::from_chars does not accept a leading '+'. If parsing
// fails, value stays 0.0.
double ReadDouble(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    double value = 0.0;
    std::from_chars(text.data() + i, text.data() + text.size(), value, std::chars_format::general);
    return negative ? -value : value;
}

}  // namespace

// Writes up to 15 significant digits in general format and makes sure the mantissa holds a '.', so
// a whole number still reads as a Double: 3.0 gives "3." and 1e20 gives "1.e+20".
std::string BasicStrOfDouble(double x) {
    // -0.0 compares equal to 0.0, and assigning +0.0 drops the sign.
    if (x == 0.0) x = 0.0;  // no "-0."
    if (std::isnan(x)) return std::signbit(x) ? "-nan" : "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 15);
    const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    // e is the position of the exponent, or the text's length when there is none, so the substr
    // calls below work either way.
    const size_t e = std::min(text.find('e'), text.size());
    const std::string_view mantissa = text.substr(0, e);
    if (mantissa.find('.') != std::string_view::npos) return std::string(text);
    std::string out(mantissa);
    out += '.';
    out += text.substr(e);
    return out;
}

// Skips leading bytes outside 33..126. "&O" or "&H" chooses base 8 or 16; any other "&x" just
// skips two bytes and stays in base 10. Then up to 20 printable bytes are collected, and bytes
// outside the range are dropped, so "1 2" reads as 12. "&HFF" gives 255.
TBasicValue BasicVal(const TData& bytes) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes());
    const size_t n = static_cast<size_t>(bytes.GetLength());
    auto printable = [](unsigned char c) { return c >= 33 && c <= 126; };
    size_t i = 0;
    while (i < n && !printable(b[i])) ++i;
    int base = 10;
    // The prefix counts only when at least one byte follows it.
    if (n - i >= 3 && b[i] == '&') {
        base = b[i + 1] == 'O' ? 8 : b[i + 1] == 'H' ? 16 : 10;
        i += 2;
    }
    std::string text;
    for (; i < n && text.size() < 20; ++i)
        if (printable(b[i])) text += static_cast<char>(b[i]);
    if (text.empty()) return TBasicValue(0);
    size_t end = 0;
    const int value = ReadLong(text, base, end);
    // In base 10, if an integer stops at a '.', the whole text is read again as a Double: "12.5"
    // stops at end 2 and then gives 12.5.
    if (base == 10 && end < text.size() && text[end] == '.') return TBasicValue(ReadDouble(text));
    return TBasicValue(value);
}

// Reverses the low n bits, with n limited to 0..32, and drops any higher bits: 0b0011 with n = 4
// gives 0b1100.
uint32_t ReverseBits(uint32_t value, int n) {
    if (n < 0) n = 0;
    if (n > 32) n = 32;
    uint32_t out = 0;
    for (int i = 0; i < n; ++i)
        if (value & (1u << i)) out |= 1u << (n - 1 - i);
    return out;
}

TBasicValue BasicBin(const TBasicValue& value, int n) {
    // The size is computed in int64_t so that negating INT_MIN cannot overflow; that size is past
    // the limit and gives "".
    const int64_t size = n < 0 ? -static_cast<int64_t>(n) : n;
    if (size == 0 || size > kBasicMaxStringBytes) return StringOf({});
    std::string bytes(static_cast<size_t>(size), '\0');  // least significant first
    // A Double with size 4 or 8 is stored as the bytes of a float or a double. Everything else is
    // stored as its 32-bit integer, and any bytes past the fourth stay zero.
    if (value.IsDouble() && (size == 4 || size == 8)) {
        if (size == 4) {
            const float f = static_cast<float>(value.GetDouble());
            std::memcpy(bytes.data(), &f, 4);
        } else {
            const double d = value.GetDouble();
            std::memcpy(bytes.data(), &d, 8);
        }
    } else {
        const uint32_t v = static_cast<uint32_t>(value.OpInteger());
        for (int i = 0; i < 4 && i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    // A positive n puts the most significant byte first, so BIN(258, 2) gives bytes 01 02 and
    // BIN(258, -2) gives 02 01 (on a little-endian machine for the Double case).
    if (n > 0) std::reverse(bytes.begin(), bytes.end());
    return StringOf(bytes);
}

// Encodes the value in n groups of 6 bits (n limited to 1..3), most significant group first. Each
// group is written as byte 64 + group, except 63, which is written as byte 63. With n = 1, 5 gives
// byte 69, and -1 becomes group 63 and gives byte 63.
TBasicValue BasicBin6(const TBasicValue& value, int n) {
    if (n < 1) n = 1;
    if (n > 3) n = 3;
    const int bits = 6 * n;
    // The signed range of 6n bits: for n = 2 (12 bits) it is -2048..2047, and values outside it
    // are clamped to the ends.
    const int high = (1 << (bits - 1)) - 1;
    const int low = -(1 << (bits - 1));
    int v = value.OpInteger();
    if (v > high) v = high;
    if (v < low) v = low;
    const uint32_t u = static_cast<uint32_t>(v) & ((1u << bits) - 1);
    std::string out;
    for (int i = n - 1; i >= 0; --i) {
        const int group = static_cast<int>((u >> (6 * i)) & 63);
        out += static_cast<char>(group == 63 ? 63 : 64 + group);
    }
    return StringOf(out);
}

TBasicValue BasicBitConvert(const TBasicValue& bytes, int type, int& error) {
    // Types 1 and 2 read an int32, 3 and 4 a float, and 5 and 6 a double. A type outside 1..6
    // gives 0 with no error, but a wrong byte count sets an invalid-argument error.
    if (type < 1 || type > 6) return TBasicValue(0);
    const size_t size = type <= 4 ? 4 : 8;
    if (!bytes.IsString() || static_cast<size_t>(bytes.GetString().GetLength()) != size) {
        error = BASIC_ERR_INVALID_ARGUMENT;
        return TBasicValue(0);
    }
    unsigned char b[8];
    std::memcpy(b, bytes.GetString()(), size);
    // Types 2, 4 and 6 have the most significant byte first.
    if (type % 2 == 0) std::reverse(b, b + size);
    switch (type) {
    case 1:
    case 2: {
        uint32_t v;
        std::memcpy(&v, b, 4);
        return TBasicValue(static_cast<int>(v));
    }
    case 3:
    case 4: {
        float f;
        std::memcpy(&f, b, 4);
        return TBasicValue(static_cast<double>(f));
    }
    default: {
        double d;
        std::memcpy(&d, b, 8);
        return TBasicValue(d);
    }
    }
}

// The MID$ statement. The stack holds the variable reference at top-3, then the start, the length
// (negative means the length of the new value) and the new bytes. The four slots are popped before
// any check, so the stack stays balanced on every early return.
void RunBasicSetMid(TBasicStack& stack, int& top, int& error) {
    TBasicValue& variable = stack[top - 3].Deref();
    const int startArg = stack[top - 2].ArgInteger();
    int length = stack[top - 1].ArgInteger();
    const TData value = stack[top].Deref().GetBytes();
    top -= 4;
    if (!variable.IsString()) return;
    if (length < 0) length = value.GetLength();
    if (length == 0) return;
    // Worked in int64_t so that start + length cannot overflow int before it is compared with the
    // limit.
    const int64_t start = startArg < 1 ? 0 : static_cast<int64_t>(startArg) - 1;
    if (start + length > kBasicMaxStringBytes) {
        error = BASIC_ERR_OVERFLOW;
        return;
    }
    std::string text(Bytes(variable));
    // What lies between the old end and the start, and past the end of the new value, is spaces.
    if (static_cast<int64_t>(text.size()) < start + length) text.resize(static_cast<size_t>(start + length), ' ');
    for (int i = 0; i < length; ++i)
        text[static_cast<size_t>(start + i)] = i < value.GetLength() ? value()[i] : ' ';
    variable.SetString(text.data(), static_cast<int>(text.size()));
}

void RunBasicFunction(TBasicProgram& program, int op, TBasicStack& stack, int& top, int& error,
                      TBasicRunState& runState) {
    // The arguments: a (first) .. at the top; the result goes into the first one's slot.
    auto arg = [&](int i, int n) -> const TBasicValue& { return stack[top - n + 1 + i].Deref(); };
    // A function with n arguments pops n-1 slots and puts its result into the first argument's
    // slot. Functions without arguments (DATE, NOW, TIME, TIMER, CURDIR, FREEFILE, GETTICKCOUNT)
    // push a new slot instead.
    auto result = [&](int n, TBasicValue value) {
        top -= n - 1;
        stack[top] = std::move(value);
    };
    // The file-number table, kept by this call while it works.
    std::shared_ptr<TBasicFileTable> table;
    // The table is fetched only the first time a file case asks for it, and the shared_ptr keeps
    // it alive until this call returns.
    auto files = [&]() -> TBasicFileTable& {
        if (!table) table = program.m_pRuntime->GetFileTable();
        return *table;
    };

    switch (static_cast<Op>(op)) {
    case Op::Asc: result(1, Asc(arg(0, 1))); break;
    case Op::Atn: result(1, TBasicValue(std::atan(arg(0, 1).OpDouble()))); break;
    case Op::Chr: {
        const TBasicValue& n = arg(0, 1);
        // Only the low byte of an Integer is used; any other value gives byte 0. The result is
        // always a one-byte string.
        result(1, TBasicValue(TData(static_cast<char>(n.IsInteger() ? n.GetInteger() & 0xFF : 0))));
        break;
    }
    // Midnight of today: the current ticks minus their part of the day.
    case Op::Date: stack[++top].SetTime(TTime(LocalNow() - DayPart(LocalNow()))); break;
    case Op::DateSerial:
        result(3, TBasicValue(TTime(arg(0, 3).ArgInteger(), arg(1, 3).ArgInteger(), arg(2, 3).ArgInteger(), 0, 0, 0, 0)));
        break;
    case Op::Day: result(1, DateField(arg(0, 1), &TTime::GetDay)); break;
    case Op::Month: result(1, DateField(arg(0, 1), &TTime::GetMonth)); break;
    case Op::Year: result(1, DateField(arg(0, 1), &TTime::GetYear)); break;
    case Op::Hour: result(1, TimeField(arg(0, 1), &TTime::GetHour, &TTimeSpan::GetHours)); break;
    case Op::Minute: result(1, TimeField(arg(0, 1), &TTime::GetMinute, &TTimeSpan::GetMinutes)); break;
    case Op::Second: result(1, TimeField(arg(0, 1), &TTime::GetSecond, &TTimeSpan::GetSeconds)); break;
    case Op::Hex: result(1, Hex(arg(0, 1))); break;
    case Op::Instr: result(3, Instr(arg(0, 3).ArgInteger(), arg(1, 3), arg(2, 3))); break;
    case Op::Left: result(2, Left(arg(0, 2), arg(1, 2).ArgInteger())); break;
    case Op::Right: result(2, Right(arg(0, 2), arg(1, 2).ArgInteger())); break;
    case Op::Len: {
        const TBasicValue& s = arg(0, 1);
        result(1, TBasicValue(s.IsString() ? s.GetString().GetLength() : 0));
        break;
    }
    case Op::Mid: {
        // The compiler pushes the argument count on top. It is popped first and limited to 0..top
        // so that it never reaches below the stack; with fewer than two arguments, those slots are
        // popped and "" is pushed.
        int c = stack[top].ArgInteger();
        --top;
        if (c < 0) c = 0;
        if (c > top) c = top;
        if (c < 2) {  // the compiler always passes 2 or 3
            top -= c;
            stack[++top] = StringOf({});
            break;
        }
        result(c, Mid(arg(0, c), arg(1, c).ArgInteger(), c >= 3, c >= 3 ? arg(2, c).ArgInteger() : 0));
        break;
    }
    case Op::Now: stack[++top].SetTime(TTime(LocalNow())); break;
    case Op::Sgn: {
        const double x = arg(0, 1).OpDouble();
        result(1, TBasicValue(x > 0 ? 1 : x < 0 ? -1 : 0));
        break;
    }
    case Op::Space: result(1, Repeat(arg(0, 1).ArgInteger(), ' ', error)); break;
    case Op::Str: result(1, Str(arg(0, 1))); break;
    case Op::StrComp: result(2, StrComp(arg(0, 2), arg(1, 2))); break;
    case Op::String: {
        const TBasicValue& c = arg(1, 2);
        char byte;
        if (c.IsString()) {
            // The fill byte is the first byte of a string argument, 0xFF for an empty string, or
            // the low byte of a number.
            byte = c.GetString().IsEmpty() ? static_cast<char>(0xFF) : c.GetString()()[0];
        } else {
            byte = static_cast<char>(c.ArgInteger() & 0xFF);
        }
        result(2, Repeat(arg(0, 2).ArgInteger(), byte, error));
        break;
    }
    // The time of day cut to whole seconds: 45296789 ms gives 45296000.
    case Op::Time: stack[++top].SetTimeSpan(TTimeSpan(DayPart(LocalNow()) / 1000 * 1000)); break;
    case Op::TimeSerial:
        // Worked in int64_t because hours × 3600000 passes the int range at about 597 hours.
        result(3, TBasicValue(TTimeSpan(static_cast<int64_t>(arg(0, 3).ArgInteger()) * 3600000 +
                                        static_cast<int64_t>(arg(1, 3).ArgInteger()) * 60000 +
                                        static_cast<int64_t>(arg(2, 3).ArgInteger()) * 1000)));
        break;
    // Whole seconds since midnight, 0..86399.
    case Op::Timer: stack[++top].SetInteger(static_cast<int>(DayPart(LocalNow()) / 1000)); break;
    case Op::Ubound: result(1, TBasicValue(arg(0, 1).UBound())); break;
    case Op::Ucase: result(1, Ucase(arg(0, 1))); break;
    case Op::Val: {
        const TBasicValue& s = arg(0, 1);
        result(1, s.IsString() ? BasicVal(s.GetString()) : TBasicValue(0));
        break;
    }
    case Op::Bin: {
        const int n = arg(1, 2).ArgInteger();
        // INT_MIN is tested before std::abs, which would overflow on it. The error is set, but
        // BasicBin still runs and gives "" for those sizes.
        if (n == INT_MIN || std::abs(n) > kBasicMaxStringBytes) error = BASIC_ERR_OVERFLOW;
        result(2, BasicBin(arg(0, 2), n));
        break;
    }
    case Op::Bin6: result(2, BasicBin6(arg(0, 2), arg(1, 2).ArgInteger())); break;
    case Op::BitConvert: result(2, BasicBitConvert(arg(0, 2), arg(1, 2).ArgInteger(), error)); break;
    case Op::GetTickCount: stack[++top].SetInteger(static_cast<int>(GetTickCount())); break;
    // Forwarded to the file-number table, the serial lines, the I/O modules and the station
    // status.
    case Op::CurDir: stack[++top].SetString(files().CurDir()); break;
    case Op::FreeFile: stack[++top].SetInteger(files().FreeFile()); break;
    case Op::FileLen: result(1, TBasicValue(files().FileLen(error, arg(0, 1).ToText()))); break;
    case Op::Eof: {
        // EOF, SEEK and DIGITAL may wait on a device, so each case creates a wait state of
        // PerformingIO on runState that lasts for its scope.
        TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
        TBasicValue v;
        v.SetBoolean(files().Eof(error, arg(0, 1).ArgInteger()));
        result(1, std::move(v));
        break;
    }
    case Op::Loc: result(1, TBasicValue(files().Loc(error, arg(0, 1).ArgInteger()))); break;
    case Op::SeekPos: result(1, TBasicValue(files().SeekPos(error, arg(0, 1).ArgInteger()))); break;
    case Op::Cd:
    case Op::Cts:
    case Op::Dsr: {
        const int n = arg(0, 1).ArgInteger();
        TBasicFileTable& t = files();
        // CD, CTS and DSR share one case: op chooses which line of the handle is read, and the
        // answer becomes a Boolean.
        const bool on = op == static_cast<int>(Op::Cd) ? t.Cd(error, n)
                        : op == static_cast<int>(Op::Cts) ? t.Cts(error, n)
                                                          : t.Dsr(error, n);
        TBasicValue v;
        v.SetBoolean(on);
        result(1, std::move(v));
        break;
    }
    case Op::Seek: {
        TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
        files().Seek(error, arg(0, 3).ArgInteger(), arg(1, 3).ArgInteger(), arg(2, 3));
        // SEEK is a statement, so all three arguments are popped and nothing is pushed.
        top -= 3;
        break;
    }
    case Op::Systat: result(1, basicstatus::Systat(arg(0, 1), error, runState)); break;
    case Op::Digital: {
        TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
        TBasicValue v;
        v.SetBoolean(basicio::ReadDigital(arg(0, 2).ArgInteger(), arg(1, 2).ArgInteger(), error));
        result(2, std::move(v));
        break;
    }
    default:
        // Not a function of this range (the interpreter runs the others itself).
        error = BASIC_ERR_ILLEGAL_OPCODE;
        break;
    }
}
