// The text and bytes of a value. Numbers are written here, not by the platform's formatter or
// the C library (no locale; Basic's exponent has two digits where the formatter writes three).
#include <charconv>
#include <cmath>
#include <cstring>

#include "basic/backend/value.h"

CString BasicWiden(const char* p, int n) {
    std::wstring w;
    if (p && n > 0) {
        w.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const unsigned char b = static_cast<unsigned char>(p[i]);
            w[static_cast<size_t>(i)] = b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(0xFF00u | b);
        }
    }
    return CString(std::move(w));
}

CString BasicWiden(const TData& bytes) { return BasicWiden(bytes(), bytes.GetLength()); }

TData BasicNarrow(const CString& text) {
    const std::string s = WideToAnsi(text.str());
    return TData(s.data(), static_cast<int>(s.size()));
}

std::string BasicDoubleText(double x) {
    if (std::isnan(x)) return std::signbit(x) ? "-nan" : "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[400];
    // Six significant digits; the exponent of the rounded value decides the style, as %g does.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 5);
    const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    if (exponent < -4 || exponent >= 6) return std::string(sci);  // "1.23457e+08": kept as it is

    const int decimals = 5 - exponent;
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
    std::string text(buf, static_cast<size_t>(r.ptr - buf));
    if (decimals == 0) text += '.';  // the point is always there
    while (text.back() == '0') text.pop_back();
    return text;
}

namespace {

// printf's "%0<width>d": the sign, then the digits padded with zeros to the width.
void AppendPadded(std::string& out, int64_t v, int width) {
    char digits[24];
    const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    auto r = std::to_chars(digits, digits + sizeof digits, mag);
    const int n = static_cast<int>(r.ptr - digits);
    if (v < 0) out += '-';
    for (int i = n + (v < 0 ? 1 : 0); i < width; ++i) out += '0';
    out.append(digits, static_cast<size_t>(n));
}

std::string IntegerText(int v) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

// "MM/DD/YYYY HH:MM:SS:mmm"
std::string TimeText(int64_t ticks) {
    const TTime t(ticks);
    std::string s;
    AppendPadded(s, t.GetMonth(), 2);
    s += '/';
    AppendPadded(s, t.GetDay(), 2);
    s += '/';
    AppendPadded(s, t.GetYear(), 4);
    s += ' ';
    AppendPadded(s, t.GetHour(), 2);
    s += ':';
    AppendPadded(s, t.GetMinute(), 2);
    s += ':';
    AppendPadded(s, t.GetSecond(), 2);
    s += ':';
    AppendPadded(s, t.GetMillisecond(), 3);
    return s;
}

// "HH:MM:SS:mmm" with the hours of the last day; each field by truncating division, so a
// negative span has negative fields.
std::string SpanText(int64_t ms) {
    const int64_t totalHours = ms / 3600000;
    const int64_t days = ms / 86400000;
    const int64_t totalMinutes = ms / 60000;
    const int64_t totalSeconds = ms / 1000;
    std::string s;
    AppendPadded(s, totalHours - days * 24, 2);
    s += ':';
    AppendPadded(s, totalMinutes - totalHours * 60, 2);
    s += ':';
    AppendPadded(s, totalSeconds - totalMinutes * 60, 2);
    s += ':';
    AppendPadded(s, ms - totalSeconds * 1000, 3);
    return s;
}

// The text of a value that is not a String, in ASCII.
std::string AsciiText(const TBasicValue& v) {
    switch (v.GetType()) {
    case EBasicValueTypes::Integer:
        return IntegerText(v.GetInteger());
    case EBasicValueTypes::Double:
        return BasicDoubleText(v.GetDouble());
    case EBasicValueTypes::Time:
        return TimeText(v.GetTicks());
    case EBasicValueTypes::TimeSpan:
        return SpanText(v.GetTicks());
    default:
        return "0";  // Array, Object, a reference to nothing
    }
}

}  // namespace

CString TBasicValue::ToText() const {
    const TBasicValue& v = Deref();
    if (v.IsString()) return BasicWiden(v.m_Str);
    const std::string s = AsciiText(v);
    std::wstring w(s.begin(), s.end());
    return CString(std::move(w));
}

TData TBasicValue::ToBytes() const {
    const TBasicValue& v = Deref();
    if (v.IsString()) return v.m_Str;
    // The text of a number or a time is ASCII: narrowing it changes nothing.
    const std::string s = AsciiText(v);
    return TData(s.data(), static_cast<int>(s.size()));
}
