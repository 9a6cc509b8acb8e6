// The one type-safe formatter and scanner, with the wide printf conventions the system's
// format strings were written for:
//   - in a wide format %s and %c take wide text, %hs/%S/%hc/%C narrow, %ls/%lc wide; in a
//     narrow format %s and %c take narrow text and %S/%ls/%C wide. The argument's own type
//     decides in the end: text prints as text whatever the modifier says.
//   - integers print at their own width with the conversion's signedness (a DWORD of all ones
//     under %d is -1, a 64-bit value prints whole); h, l, ll and I64 are hints only.
//   - e-style output has at least three exponent digits ("+5.000000000000e-001").
//   - a null string prints "(null)"; %n is refused; a missing or misfit argument prints "<?>".
#pragma once
#include "platform_api.h"
#include <cstdint>
#include <string>
#include <type_traits>

class CString;

namespace zfmt {

struct PLATFORM_API Arg {
    enum class Kind : uint8_t { None, Signed, Unsigned, Double, WStr, NStr, WChar, NChar, Pointer };
    Kind kind = Kind::None;
    uint8_t bits = 0;  // width of an integer argument
    union {
        int64_t i;
        uint64_t u;
        double d;
        const wchar_t* ws;
        const char* ns;
        const void* p;
    };
    Arg() : u(0) {}
};

PLATFORM_API Arg MakeStringArg(const CString& s);

template <class T>
Arg MakeArg(const T& v) {
    using D = std::decay_t<T>;
    Arg a;
    if constexpr (std::is_same_v<D, CString>) {
        return MakeStringArg(v);
    } else if constexpr (std::is_same_v<D, std::wstring>) {
        a.kind = Arg::Kind::WStr;
        a.ws = v.c_str();
    } else if constexpr (std::is_same_v<D, std::string>) {
        a.kind = Arg::Kind::NStr;
        a.ns = v.c_str();
    } else if constexpr (std::is_same_v<D, wchar_t*> || std::is_same_v<D, const wchar_t*>) {
        a.kind = Arg::Kind::WStr;
        a.ws = v;
    } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
        a.kind = Arg::Kind::NStr;
        a.ns = v;
    } else if constexpr (std::is_same_v<D, wchar_t>) {
        a.kind = Arg::Kind::WChar;
        a.bits = 16;
        a.u = static_cast<uint32_t>(v);
    } else if constexpr (std::is_same_v<D, char>) {
        a.kind = Arg::Kind::NChar;
        a.bits = 8;
        a.i = static_cast<signed char>(v);
    } else if constexpr (std::is_same_v<D, bool>) {
        a.kind = Arg::Kind::Signed;
        a.bits = 32;
        a.i = v ? 1 : 0;
    } else if constexpr (std::is_enum_v<D>) {
        return MakeArg(static_cast<std::underlying_type_t<D>>(v));
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        a.kind = Arg::Kind::Signed;
        a.bits = sizeof(D) * 8;
        a.i = static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
        a.kind = Arg::Kind::Unsigned;
        a.bits = sizeof(D) * 8;
        a.u = static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = Arg::Kind::Double;
        a.d = static_cast<double>(v);
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        a.kind = Arg::Kind::Pointer;
        a.p = reinterpret_cast<const void*>(v);
    } else {
        static_assert(sizeof(D) == 0, "type cannot be formatted");
    }
    return a;
}

PLATFORM_API std::wstring FormatW(const wchar_t* fmt, const Arg* args, size_t count);
PLATFORM_API std::string FormatA(const char* fmt, const Arg* args, size_t count);

// How many format/argument misfits have been printed as "<?>" in this process (for tests).
PLATFORM_API unsigned long MisfitCount();

// ---- scanning ----

struct PLATFORM_API Out {
    enum class Kind : uint8_t { None, Signed, Unsigned, Double, Float, WBuf, NBuf, CStr, WStd, NStd, WChar, NChar };
    Kind kind = Kind::None;
    uint8_t bits = 0;
    void* p = nullptr;
    size_t cap = 0;  // characters a buffer holds, terminator included
};

template <class T>
Out MakeOut(T* p) {
    Out o;
    o.p = p;
    if constexpr (std::is_same_v<T, CString>) {
        o.kind = Out::Kind::CStr;
    } else if constexpr (std::is_same_v<T, std::wstring>) {
        o.kind = Out::Kind::WStd;
    } else if constexpr (std::is_same_v<T, std::string>) {
        o.kind = Out::Kind::NStd;
    } else if constexpr (std::is_same_v<T, wchar_t>) {
        o.kind = Out::Kind::WChar;  // %c of one character
    } else if constexpr (std::is_same_v<T, char>) {
        o.kind = Out::Kind::NChar;
    } else if constexpr (std::is_same_v<T, double>) {
        o.kind = Out::Kind::Double;
    } else if constexpr (std::is_same_v<T, float>) {
        o.kind = Out::Kind::Float;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        o.kind = Out::Kind::Signed;
        o.bits = sizeof(T) * 8;
    } else if constexpr (std::is_integral_v<T>) {
        o.kind = Out::Kind::Unsigned;
        o.bits = sizeof(T) * 8;
    } else {
        static_assert(sizeof(T) == 0, "type cannot be scanned");
    }
    return o;
}
template <size_t N>
Out MakeOut(wchar_t (*p)[N]) {
    Out o;
    o.kind = Out::Kind::WBuf;
    o.p = *p;
    o.cap = N;
    return o;
}
template <size_t N>
Out MakeOut(char (*p)[N]) {
    Out o;
    o.kind = Out::Kind::NBuf;
    o.p = *p;
    o.cap = N;
    return o;
}
// A raw buffer with its capacity in characters.
struct WBuffer {
    wchar_t* p;
    size_t cap;
};
inline Out MakeOut(WBuffer* b) {
    Out o;
    o.kind = Out::Kind::WBuf;
    o.p = b->p;
    o.cap = b->cap;
    return o;
}

PLATFORM_API int ScanW(const wchar_t* input, const wchar_t* fmt, const Out* outs, size_t count);
PLATFORM_API int ScanA(const char* input, const char* fmt, const Out* outs, size_t count);

}  // namespace zfmt

// Formats into a std::wstring / std::string.
template <class... A>
std::wstring WFormat(const wchar_t* fmt, const A&... a) {
    const zfmt::Arg args[] = {zfmt::MakeArg(a)..., zfmt::Arg()};
    return zfmt::FormatW(fmt, args, sizeof...(A));
}
template <class... A>
std::string AFormat(const char* fmt, const A&... a) {
    const zfmt::Arg args[] = {zfmt::MakeArg(a)..., zfmt::Arg()};
    return zfmt::FormatA(fmt, args, sizeof...(A));
}

// swscanf/sscanf with the same conventions. Text targets take a CString, std::wstring or an
// array (whose size bounds what is stored); answers the number of fields assigned, or -1 when
// the input ends before the first field.
template <class... A>
int WScan(const wchar_t* input, const wchar_t* fmt, A*... out) {
    const zfmt::Out outs[] = {zfmt::MakeOut(out)..., zfmt::Out()};
    return zfmt::ScanW(input, fmt, outs, sizeof...(A));
}
template <class... A>
int AScan(const char* input, const char* fmt, A*... out) {
    const zfmt::Out outs[] = {zfmt::MakeOut(out)..., zfmt::Out()};
    return zfmt::ScanA(input, fmt, outs, sizeof...(A));
}
