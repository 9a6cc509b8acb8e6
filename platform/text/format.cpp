/*
 * Implements printf-style formatting and scanf-style scanning for both narrow and wide text,
 * driven by arrays of typed Arg and Out descriptors instead of C varargs. Format walks the format
 * string, parses each conversion's flags, width, precision and length letters into a Spec, takes
 * the next Arg in order, and hands both to a per-conversion routine that builds the text and lets
 * Pad place it in its field. A wrong-kind or missing argument, or an unknown or refused
 * conversion, prints "<?>" and bumps a process-wide counter read by MisfitCount. Scan walks input
 * and format together and writes each converted value through the next Out, checking the
 * destination's kind before storing.
 */
#include "platform/text/format.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/text/strings.h"

namespace zfmt {
namespace {

// Shared by every thread and both character widths; relaxed ordering is enough because no other
// data is published through this tally.
std::atomic<unsigned long> gMisfits{0};

// Goes through unsigned char so bytes 0x80 and up widen to 0x80..0xFF instead of sign-extending
// into negative wide characters.
template <class C>
void AppendAscii(std::basic_string<C>& out, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<C>(static_cast<unsigned char>(s[i])));
}

// Stands in for one conversion that cannot be done; the rest of the format is still processed.
template <class C>
void Misfit(std::basic_string<C>& out) {
    gMisfits.fetch_add(1, std::memory_order_relaxed);
    AppendAscii(out, "<?>", 3);
}

// width and prec of -1 mean "not given"; conv holds the conversion letter narrowed to char.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = -1;
    int prec = -1;
    bool narrowHint = false;  // h, hs, hc
    bool wideHint = false;    // l, w
    char conv = 0;
};

// Lays out a body (already converted to the output's characters) in its field.
// `signLen` characters at the front (sign, 0x) stay before zero padding.
template <class C>
void Pad(std::basic_string<C>& out, const std::basic_string<C>& body, const Spec& sp, size_t signLen, bool zeroOk) {
    // A zero or negative width means no padding at all.
    const size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
    // Width is only a minimum: a longer body is never cut.
    if (body.size() >= w) {
        out += body;
        return;
    }
    const size_t fill = w - body.size();
    if (sp.left) {
        out += body;
        out.append(fill, static_cast<C>(' '));
    } else if (sp.zero && zeroOk) {
        out.append(body, 0, signLen);
        out.append(fill, static_cast<C>('0'));
        out.append(body, signLen, std::basic_string<C>::npos);
    } else {
        out.append(fill, static_cast<C>(' '));
        out += body;
    }
}

// Characters count as integers so %d and %c accept each other's arguments; pointers are left out
// and admitted separately by the callers that allow them.
bool IsInteger(const Arg& a) {
    return a.kind == Arg::Kind::Signed || a.kind == Arg::Kind::Unsigned || a.kind == Arg::Kind::WChar ||
           a.kind == Arg::Kind::NChar;
}

// For unsigned and wide-character kinds, reinterprets the low a.bits bits as two's complement:
// bits 8 with u 0xFF gives -1, since the sign bit 0x80 is set and the upper bits are filled with
// ones.
int64_t AsSigned(const Arg& a) {
    if (a.kind == Arg::Kind::Signed || a.kind == Arg::Kind::NChar) return a.i;
    // Handled apart because shifting a 64-bit one by 64 is undefined.
    if (a.bits >= 64) return static_cast<int64_t>(a.u);
    const uint64_t mask = (uint64_t(1) << a.bits) - 1;
    const uint64_t v = a.u & mask;
    const uint64_t sign = uint64_t(1) << (a.bits - 1);
    return (v & sign) ? static_cast<int64_t>(v | ~mask) : static_cast<int64_t>(v);
}

// Signed kinds are cut to their own width, so bits 32 with i -1 gives 0xFFFFFFFF rather than a
// 64-bit all-ones value.
uint64_t AsUnsigned(const Arg& a) {
    if (a.kind == Arg::Kind::Unsigned || a.kind == Arg::Kind::WChar || a.kind == Arg::Kind::Pointer) return a.u;
    if (a.bits >= 64) return static_cast<uint64_t>(a.i);
    return static_cast<uint64_t>(a.i) & ((uint64_t(1) << a.bits) - 1);
}

template <class C>
void FormatInteger(std::basic_string<C>& out, const Spec& sp, const Arg& a) {
    if (!IsInteger(a) && a.kind != Arg::Kind::Pointer) {
        Misfit(out);
        return;
    }
    std::string digits;
    std::string prefix;
    char buf[80];
    if (sp.conv == 'd' || sp.conv == 'i') {
        // A pointer under %d has its bits read as a signed 64-bit number.
        const int64_t v = a.kind == Arg::Kind::Pointer ? static_cast<int64_t>(a.u) : AsSigned(a);
        // The magnitude is taken in unsigned arithmetic so the smallest 64-bit value negates
        // without overflow, giving 0x8000000000000000.
        const uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
        snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(mag));
        digits = buf;
        if (v < 0) prefix = "-";
        else if (sp.plus) prefix = "+";
        else if (sp.space) prefix = " ";
    } else {
        const uint64_t v = AsUnsigned(a);
        // 'u' and any other letter reaching here print in decimal.
        const char* f = sp.conv == 'x' ? "%llx" : sp.conv == 'X' ? "%llX" : sp.conv == 'o' ? "%llo" : "%llu";
        snprintf(buf, sizeof buf, f, static_cast<unsigned long long>(v));
        digits = buf;
        // As in printf, '#' adds nothing to zero; octal gets a leading zero only when the digits
        // do not already start with one.
        if (sp.alt && v != 0) {
            if (sp.conv == 'x') prefix = "0x";
            else if (sp.conv == 'X') prefix = "0X";
            else if (sp.conv == 'o' && digits[0] != '0') digits.insert(0, "0");
        }
    }
    // Precision is a minimum digit count: %.5d of 42 gives "00042". Precision 0 with value 0
    // prints no digits, though a sign or prefix still appears.
    if (sp.prec >= 0) {
        if (sp.prec == 0 && digits == "0") digits.clear();
        else if (digits.size() < static_cast<size_t>(sp.prec)) digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    }
    std::basic_string<C> body;
    AppendAscii(body, prefix.data(), prefix.size());
    AppendAscii(body, digits.data(), digits.size());
    // The prefix length keeps "0x" ahead of zero padding: %#08x of 255 gives "0x0000ff". A given
    // precision turns the zero flag off.
    Pad(out, body, sp, prefix.size(), sp.prec < 0);
}

// e-style exponents get at least three digits, as the station's texts expect.
void WidenExponent(std::string& s) {
    // Pads only the digits after the sign: "1.5e+05" becomes "1.5e+005"; strings without an e, or
    // without a sign after it, are left as they are.
    const size_t e = s.find_first_of("eE");
    if (e == std::string::npos || e + 2 >= s.size()) return;
    if (s[e + 1] != '+' && s[e + 1] != '-') return;
    const size_t digits = s.size() - (e + 2);
    if (digits < 3) s.insert(e + 2, 3 - digits, '0');
}

// Builds a host printf format from the sign and '#' flags with the precision passed through '*';
// width and the zero flag are applied afterwards by Pad.
template <class C>
void FormatDouble(std::basic_string<C>& out, const Spec& sp, const Arg& a) {
    if (a.kind != Arg::Kind::Double) {
        Misfit(out);
        return;
    }
    char f[16];
    size_t k = 0;
    f[k++] = '%';
    if (sp.plus) f[k++] = '+';
    else if (sp.space) f[k++] = ' ';
    if (sp.alt) f[k++] = '#';
    f[k++] = '.';
    f[k++] = '*';
    f[k++] = sp.conv;
    f[k] = 0;
    // Precision defaults to 6 when not given and is capped at 340.
    const int prec = sp.prec >= 0 ? (sp.prec > 340 ? 340 : sp.prec) : 6;
    char buf[512];
    snprintf(buf, sizeof buf, f, prec, a.d);
    std::string s(buf);
    const bool finite = std::isfinite(a.d);
    // %f has no exponent and %a uses 'p', so only e and g results are widened; infinities and NaNs
    // are skipped.
    if (finite && sp.conv != 'f' && sp.conv != 'F' && sp.conv != 'a' && sp.conv != 'A') WidenExponent(s);
    // A sign from the value or from the '+' or space flag stays in front of zero padding.
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    std::basic_string<C> body;
    AppendAscii(body, s.data(), s.size());
    // Zero padding is allowed only for finite values, so infinities and NaNs are padded with
    // spaces.
    Pad(out, body, sp, signLen, finite);
}

// A null pointer prints "(null)". maxChars counts source characters copied, and each character is
// converted one at a time between narrow and wide when the kinds differ.
template <class C>
void AppendText(std::basic_string<C>& out, const Arg& a, size_t maxChars) {
    // The argument's own kind, not the conversion letter or length hints, decides whether the
    // source is wide, so %s and %S behave alike.
    if (a.kind == Arg::Kind::WStr) {
        const wchar_t* s = a.ws ? a.ws : L"(null)";
        for (size_t i = 0; i < maxChars && s[i]; ++i) {
            if constexpr (sizeof(C) == 1) out.push_back(WideCharToAnsi(s[i]));
            else out.push_back(static_cast<C>(s[i]));
        }
    } else {
        const char* s = a.ns ? a.ns : "(null)";
        for (size_t i = 0; i < maxChars && s[i]; ++i) {
            if constexpr (sizeof(C) == 1) out.push_back(s[i]);
            else out.push_back(static_cast<C>(AnsiCharToWide(static_cast<unsigned char>(s[i]))));
        }
    }
}

template <class C>
void FormatString(std::basic_string<C>& out, const Spec& sp, const Arg& a) {
    if (a.kind != Arg::Kind::WStr && a.kind != Arg::Kind::NStr) {
        Misfit(out);
        return;
    }
    std::basic_string<C> body;
    // Precision truncates the text; with none, the size_t maximum copies up to the terminator.
    AppendText(body, a, sp.prec >= 0 ? static_cast<size_t>(sp.prec) : static_cast<size_t>(-1));
    Pad(out, body, sp, 0, true);
}

template <class C>
void FormatChar(std::basic_string<C>& out, const Spec& sp, const Arg& a) {
    if (!IsInteger(a)) {
        Misfit(out);
        return;
    }
    C ch;
    // The argument's own kind decides whether it is a narrow byte or a wide character; a plain
    // integer follows the conversion's hint (narrow under %hc, or %c of a narrow format).
    bool narrow = a.kind == Arg::Kind::NChar ||
                  (a.kind != Arg::Kind::WChar && (sp.narrowHint || (sizeof(C) == 1 && !sp.wideHint)));
    // A narrow-character argument is taken as its low byte, so a negative char does not
    // sign-extend.
    const uint32_t v = static_cast<uint32_t>(a.kind == Arg::Kind::NChar ? static_cast<uint8_t>(a.i) : AsUnsigned(a));
    if constexpr (sizeof(C) == 1) {
        ch = narrow ? static_cast<char>(v & 0xFF) : WideCharToAnsi(static_cast<wchar_t>(v));
    } else {
        ch = narrow ? AnsiCharToWide(static_cast<unsigned char>(v & 0xFF)) : static_cast<wchar_t>(v);
    }
    std::basic_string<C> body(1, ch);
    Pad(out, body, sp, 0, true);
}

// Prints uppercase hex with no "0x": at least 8 digits, or 16 once the value exceeds 32 bits, so
// 0x1234 gives "00001234". The zero flag is ignored.
template <class C>
void FormatPointer(std::basic_string<C>& out, const Spec& sp, const Arg& a) {
    if (a.kind != Arg::Kind::Pointer && !IsInteger(a)) {
        Misfit(out);
        return;
    }
    const uint64_t v = AsUnsigned(a);
    char buf[32];
    if (v <= 0xFFFFFFFFull) snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
    else snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
    std::basic_string<C> body;
    AppendAscii(body, buf, std::strlen(buf));
    Pad(out, body, sp, 0, false);
}

template <class C>
std::basic_string<C> Format(const C* fmt, const Arg* args, size_t count) {
    std::basic_string<C> out;
    // A null format gives an empty result and consumes no arguments.
    if (!fmt) return out;
    size_t next = 0;
    // Hands out arguments strictly in order; past count it yields nullptr and false.
    auto take = [&](const Arg*& a) {
        if (next < count) {
            a = &args[next++];
            return true;
        }
        a = nullptr;
        return false;
    };
    for (const C* p = fmt; *p;) {
        if (*p != static_cast<C>('%')) {
            out.push_back(*p++);
            continue;
        }
        const C* start = p++;
        // "%%" emits one '%' and takes no argument.
        if (*p == static_cast<C>('%')) {
            out.push_back(*p++);
            continue;
        }
        Spec sp;
        // Flags may come in any order and repeat.
        for (;; ++p) {
            if (*p == '-') sp.left = true;
            else if (*p == '+') sp.plus = true;
            else if (*p == ' ') sp.space = true;
            else if (*p == '#') sp.alt = true;
            else if (*p == '0') sp.zero = true;
            else break;
        }
        bool bad = false;
        // A '*' width takes its own argument before the value. A negative width means left
        // alignment: -8 gives width 8 with left set.
        if (*p == '*') {
            ++p;
            const Arg* a;
            if (take(a) && IsInteger(*a)) {
                int64_t w = AsSigned(*a);
                if (w < 0) {
                    sp.left = true;
                    // The smallest 64-bit value has no positive twin: any width past 4096 is 4096.
                    w = w < -4096 ? 4096 : -w;
                }
                sp.width = static_cast<int>(w > 4096 ? 4096 : w);
            } else {
                // The value argument is still taken later, so the conversions after this one keep
                // their alignment with the argument list.
                bad = true;
            }
        } else {
            int w = 0;
            bool any = false;
            while (*p >= '0' && *p <= '9') {
                // Digits stop accumulating once w reaches 4096 but are still skipped, so w cannot
                // overflow; "99999" ends at 9999 and is then clamped to 4096.
                if (w < 4096) w = w * 10 + (*p - '0');
                ++p;
                any = true;
            }
            if (any) sp.width = w > 4096 ? 4096 : w;
        }
        // A '.' with no digits gives precision 0, and a negative '*' precision counts as none.
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                const Arg* a;
                if (take(a) && IsInteger(*a)) {
                    const int64_t v = AsSigned(*a);
                    sp.prec = v < 0 ? -1 : static_cast<int>(v > 4096 ? 4096 : v);
                } else {
                    bad = true;
                }
            } else {
                int v = 0;
                while (*p >= '0' && *p <= '9') {
                    if (v < 4096) v = v * 10 + (*p - '0');
                    ++p;
                }
                sp.prec = v > 4096 ? 4096 : v;
            }
        }
        // Length modifiers are hints; h and l (and w) also pick narrow or wide text.
        for (;;) {
            if (*p == 'h') { sp.narrowHint = true; ++p; }
            else if (*p == 'l' || *p == 'w') { sp.wideHint = true; ++p; }
            else if (*p == 'L' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't') ++p;
            else if (*p == 'I') {
                if ((p[1] == '6' && p[2] == '4') || (p[1] == '3' && p[2] == '2')) p += 3;
                else ++p;
            } else break;
        }
        // E.g. "abc%-5" yields "abc%-5" unchanged.
        if (!*p) {  // the format ends inside a conversion: keep its text
            out.append(start, p);
            break;
        }
        const C conv = *p++;
        sp.conv = static_cast<char>(conv);
        const Arg* a = nullptr;
        switch (conv) {
            case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
                // take runs before the bad test, so a conversion with a bad width or precision
                // still uses up its argument.
                if (take(a) && !bad) FormatInteger(out, sp, *a); else Misfit(out);
                break;
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
                if (take(a) && !bad) FormatDouble(out, sp, *a); else Misfit(out);
                break;
            case 's': case 'S':
                if (take(a) && !bad) FormatString(out, sp, *a); else Misfit(out);
                break;
            case 'c': case 'C':
                // %C flips the format's own width: wide text in a narrow format, narrow text in a
                // wide one.
                if (conv == 'C') (sizeof(C) == 1 ? sp.wideHint : sp.narrowHint) = true;
                if (take(a) && !bad) FormatChar(out, sp, *a); else Misfit(out);
                break;
            case 'p':
                if (take(a) && !bad) FormatPointer(out, sp, *a); else Misfit(out);
                break;
            case 'n':  // refused: never writes through an argument
                // The argument is taken only so that later conversions stay aligned.
                take(a);
                Misfit(out);
                break;
            // An unknown letter takes no argument; e.g. "%y" prints "<?>" and the next conversion
            // gets the argument "%y" would have had.
            default:
                Misfit(out);
                break;
        }
    }
    return out;
}

// ---------------- scanning ----------------

template <class C>
bool IsHexDigit(C c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class C>
bool IsWs(C c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Writes text to a destination chosen by o.kind. terminate is true for %s and %[ and false for %c.
// For fixed buffers cap counts characters: with terminate, cap 4 and "hello" store "hel" plus a
// terminator; without it, up to cap characters are stored and a terminator is added only if room
// is left. Over-long text is cut and still counts as stored; a zero cap fails.
template <class C>
bool StoreText(const zfmt::Out& o, const std::basic_string<C>& text, bool terminate) {
    switch (o.kind) {
        case zfmt::Out::Kind::CStr: {
            auto* s = static_cast<CString*>(o.p);
            // Narrow text goes through AnsiToWide; wide text is copied code unit by code unit.
            if constexpr (sizeof(C) == 1) *s = CString(AnsiToWide(text));
            else *s = CString(std::wstring(text.begin(), text.end()));
            return true;
        }
        case zfmt::Out::Kind::WStd: {
            auto* s = static_cast<std::wstring*>(o.p);
            if constexpr (sizeof(C) == 1) *s = AnsiToWide(text);
            else s->assign(text.begin(), text.end());
            return true;
        }
        case zfmt::Out::Kind::NStd: {
            auto* s = static_cast<std::string*>(o.p);
            if constexpr (sizeof(C) == 1) *s = text;
            else *s = WideToAnsi(std::wstring(text.begin(), text.end()));
            return true;
        }
        case zfmt::Out::Kind::WBuf: {
            auto* b = static_cast<wchar_t*>(o.p);
            if (o.cap == 0) return false;
            const size_t room = terminate ? o.cap - 1 : o.cap;
            size_t n = text.size() < room ? text.size() : room;
            for (size_t i = 0; i < n; ++i) {
                if constexpr (sizeof(C) == 1) b[i] = AnsiCharToWide(static_cast<unsigned char>(text[i]));
                else b[i] = static_cast<wchar_t>(text[i]);
            }
            if (terminate || n < o.cap) b[n] = 0;
            return true;
        }
        case zfmt::Out::Kind::NBuf: {
            auto* b = static_cast<char*>(o.p);
            if (o.cap == 0) return false;
            const size_t room = terminate ? o.cap - 1 : o.cap;
            size_t n = text.size() < room ? text.size() : room;
            for (size_t i = 0; i < n; ++i) {
                if constexpr (sizeof(C) == 1) b[i] = text[i];
                else b[i] = WideCharToAnsi(static_cast<wchar_t>(text[i]));
            }
            if (terminate || n < o.cap) b[n] = 0;
            return true;
        }
        case zfmt::Out::Kind::WChar:
            // A single-character destination takes the first character and fails on empty text.
            if (text.empty()) return false;
            if constexpr (sizeof(C) == 1) *static_cast<wchar_t*>(o.p) = AnsiCharToWide(static_cast<unsigned char>(text[0]));
            else *static_cast<wchar_t*>(o.p) = static_cast<wchar_t>(text[0]);
            return true;
        case zfmt::Out::Kind::NChar:
            if (text.empty()) return false;
            if constexpr (sizeof(C) == 1) *static_cast<char*>(o.p) = text[0];
            else *static_cast<char*>(o.p) = WideCharToAnsi(static_cast<wchar_t>(text[0]));
            return true;
        // Numeric destinations refuse text, which stops the scan.
        default:
            return false;
    }
}

// Signed and unsigned destinations store the same two's complement bits cut to o.bits, so 300 into
// 8 bits becomes 44. Widths other than 8, 16, 32 and 64 fail. Floating destinations accept an
// integer, so %d can fill a double.
bool StoreInt(const zfmt::Out& o, int64_t v) {
    switch (o.kind) {
        case zfmt::Out::Kind::Signed:
        case zfmt::Out::Kind::Unsigned:
            switch (o.bits) {
                case 8: *static_cast<uint8_t*>(o.p) = static_cast<uint8_t>(v); return true;
                case 16: *static_cast<uint16_t*>(o.p) = static_cast<uint16_t>(v); return true;
                case 32: *static_cast<uint32_t*>(o.p) = static_cast<uint32_t>(v); return true;
                case 64: *static_cast<uint64_t*>(o.p) = static_cast<uint64_t>(v); return true;
                default: return false;
            }
        case zfmt::Out::Kind::Double: *static_cast<double*>(o.p) = static_cast<double>(v); return true;
        case zfmt::Out::Kind::Float: *static_cast<float*>(o.p) = static_cast<float>(v); return true;
        default: return false;
    }
}

// Only float and double destinations are accepted; integer ones refuse, which ends the scan.
bool StoreDouble(const zfmt::Out& o, double v) {
    if (o.kind == zfmt::Out::Kind::Double) *static_cast<double*>(o.p) = v;
    else if (o.kind == zfmt::Out::Kind::Float) *static_cast<float*>(o.p) = static_cast<float>(v);
    else return false;
    return true;
}

template <class C>
int Scan(const C* in, const C* fmt, const zfmt::Out* outs, size_t count) {
    // A null input or format answers -1, as when input runs out.
    if (!in || !fmt) return -1;
    int assigned = 0;
    bool converted = false;  // any conversion attempted with input present
    size_t next = 0;
    const C* s = in;
    const C* f = fmt;
    // Answers -1 only when input ran out before any conversion met input and nothing was assigned;
    // otherwise it answers the count assigned so far.
    auto inputEnded = [&]() { return assigned == 0 && !converted ? -1 : assigned; };
    while (*f) {
        // Any whitespace run in the format matches zero or more whitespace characters in the
        // input.
        if (IsWs(*f)) {
            while (IsWs(*f)) ++f;
            while (IsWs(*s)) ++s;
            continue;
        }
        // Literal characters, and "%%" as a literal '%', must match exactly; a mismatch stops with
        // the count so far.
        if (*f != '%' || f[1] == '%') {
            if (*f == '%') ++f;
            if (!*s) return inputEnded();
            if (*s != *f) return assigned;
            ++s;
            ++f;
            continue;
        }
        ++f;
        bool suppress = false;
        // A suppressed conversion reads input but uses no Out and adds nothing to the count.
        if (*f == '*') {
            suppress = true;
            ++f;
        }
        size_t width = 0;
        while (*f >= '0' && *f <= '9') {
            // The cap keeps width from overflowing on a long digit run.
            if (width < 100000) width = width * 10 + static_cast<size_t>(*f - '0');
            ++f;
        }
        // Length letters are skipped; the Out's kind and bits alone decide how a value is stored.
        for (;;) {
            if (*f == 'h' || *f == 'l' || *f == 'L' || *f == 'w' || *f == 'q' || *f == 'j' || *f == 'z') ++f;
            else if (*f == 'I') {
                if ((f[1] == '6' && f[2] == '4') || (f[1] == '3' && f[2] == '2')) f += 3;
                else ++f;
            } else break;
        }
        const C conv = *f;
        if (!conv) break;
        ++f;
        const zfmt::Out* o = nullptr;
        auto target = [&]() -> const zfmt::Out* {
            if (suppress) return nullptr;
            if (next < count) return &outs[next++];
            return nullptr;
        };
        // %n stores the number of input characters consumed so far. It runs before the
        // end-of-input check and is not counted in the result.
        if (conv == 'n') {
            if (const zfmt::Out* t = target()) StoreInt(*t, static_cast<int64_t>(s - in));
            continue;
        }
        // %c and %[ do not skip leading whitespace; all other conversions do.
        if (conv != 'c' && conv != '[')
            while (IsWs(*s)) ++s;
        if (!*s) return inputEnded();
        converted = true;
        // Width 0 means no limit.
        const size_t maxw = width ? width : static_cast<size_t>(-1);
        switch (conv) {
            case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
                int base = (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : conv == 'i' ? 0 : 10;
                size_t used = 0;
                bool neg = false;
                if (used < maxw && (*s == '+' || *s == '-')) {
                    neg = *s == '-';
                    ++s;
                    ++used;
                }
                // Base 0 from %i is resolved from the digits themselves: "0x1F" reads as hex,
                // "017" as octal, anything else as decimal.
                if (base == 0) {
                    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
                    else if (s[0] == '0') base = 8;
                    else base = 10;
                }
                // "0x" is consumed only when a hex digit follows, so "0xg" reads just "0" and
                // leaves "xg" unread. The prefix counts toward the width.
                if (base == 16 && used + 2 <= maxw && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
                    IsHexDigit(s[2]))
                    s += 2, used += 2;
                uint64_t v = 0;
                bool any = false;
                while (used < maxw) {
                    int d;
                    if (*s >= '0' && *s <= '9') d = *s - '0';
                    else if (*s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
                    else if (*s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
                    else break;
                    if (d >= base) break;
                    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
                    any = true;
                    ++s;
                    ++used;
                }
                // With no digits read, the scan stops, even if a sign was already consumed.
                if (!any) return assigned;
                const int64_t sv = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
                if ((o = target()) != nullptr) {
                    if (!StoreInt(*o, sv)) return assigned;
                    ++assigned;
                }
                break;
            }
            // Collects up to width non-whitespace characters and lets WcsToD decide how many form
            // the number; only those are consumed. "3.5kg" reads 3.5 and leaves "kg".
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
                std::wstring text;
                size_t used = 0;
                const C* q = s;
                while (used < maxw && *q && !IsWs(*q)) {
                    text.push_back(static_cast<wchar_t>(*q));
                    ++q;
                    ++used;
                }
                wchar_t* end = nullptr;
                const double v = WcsToD(text.c_str(), &end);
                const size_t took = static_cast<size_t>(end - text.c_str());
                if (took == 0) return assigned;
                s += took;
                if ((o = target()) != nullptr) {
                    if (!StoreDouble(*o, v)) return assigned;
                    ++assigned;
                }
                break;
            }
            // Reads until whitespace, end of input or width. The text cannot be empty, because
            // whitespace was skipped and the input is known not to have ended.
            case 's': case 'S': {
                std::basic_string<C> text;
                size_t used = 0;
                while (used < maxw && *s && !IsWs(*s)) {
                    text.push_back(*s++);
                    ++used;
                }
                if ((o = target()) != nullptr) {
                    if (!StoreText(*o, text, true)) return assigned;
                    ++assigned;
                }
                break;
            }
            // Reads exactly width characters, default 1, whitespace included; running short is
            // treated as end of input.
            case 'c': case 'C': {
                const size_t n = width ? width : 1;
                std::basic_string<C> text;
                while (text.size() < n && *s) text.push_back(*s++);
                if (text.size() < n) return inputEnded();
                if ((o = target()) != nullptr) {
                    if (!StoreText(*o, text, false)) return assigned;
                    ++assigned;
                }
                break;
            }
            // Parses the set: a leading '^' negates it, a ']' right after the opening (or after
            // '^') is a literal member, and "a-f" is a range. "%[^,]" on "ab,c" reads "ab".
            case '[': {
                bool negate = false;
                if (*f == '^') {
                    negate = true;
                    ++f;
                }
                const C* setStart = f;
                if (*f == ']') ++f;
                while (*f && *f != ']') ++f;
                const C* setEnd = f;
                if (*f == ']') ++f;
                auto inSet = [&](C c) {
                    for (const C* k = setStart; k < setEnd; ++k) {
                        // A '-' is a range only with a character on each side; a '-' at either end
                        // of the set is a literal member.
                        if (k + 2 < setEnd && k[1] == '-') {
                            if (c >= k[0] && c <= k[2]) return true;
                            k += 2;
                            continue;
                        }
                        if (*k == c) return true;
                    }
                    return false;
                };
                std::basic_string<C> text;
                size_t used = 0;
                while (used < maxw && *s && (inSet(*s) != negate)) {
                    text.push_back(*s++);
                    ++used;
                }
                // An empty match stops the scan with the count so far.
                if (text.empty()) return assigned;
                if ((o = target()) != nullptr) {
                    if (!StoreText(*o, text, true)) return assigned;
                    ++assigned;
                }
                break;
            }
            // An unknown conversion letter stops the scan.
            default:
                return assigned;
        }
    }
    return assigned;
}

}  // namespace

std::wstring FormatW(const wchar_t* fmt, const Arg* args, size_t count) { return Format<wchar_t>(fmt, args, count); }
std::string FormatA(const char* fmt, const Arg* args, size_t count) { return Format<char>(fmt, args, count); }
// Counts misfits since the process started, across all threads and both character widths.
unsigned long MisfitCount() { return gMisfits.load(std::memory_order_relaxed); }

int ScanW(const wchar_t* input, const wchar_t* fmt, const Out* outs, size_t count) {
    return Scan<wchar_t>(input, fmt, outs, count);
}
int ScanA(const char* input, const char* fmt, const Out* outs, size_t count) {
    return Scan<char>(input, fmt, outs, count);
}

}  // namespace zfmt
