#include "platform/text/strings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cwchar>

// ---- Windows-1252 ----
namespace {
// 0x80..0x9F; the five bytes the code page leaves undefined map to the C1 controls of their value.
constexpr wchar_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};
}  // namespace

// Bytes below 0x80 and from 0xA0 to 0xFF keep their value as the code unit; only the 32 bytes in
// between go through the table.
wchar_t AnsiCharToWide(unsigned char c) {
    if (c >= 0x80 && c < 0xA0) return kHigh[c - 0x80];
    return static_cast<wchar_t>(c);
}

char WideCharToAnsi(wchar_t c) {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<char>(u);
    // A linear search of the 32-entry table reverses AnsiCharToWide, e.g. 0x20AC becomes byte
    // 0x80; a code unit in 0x80–0x9F that the table does not hold falls through to '?'.
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == c) return static_cast<char>(0x80 + i);
    if (u >= 0xFF80 && u <= 0xFFFF) return static_cast<char>(u & 0xFF);  // Basic's widened bytes
    return '?';
}

std::wstring AnsiToWide(const char* s, size_t n) {
    std::wstring r;
    r.resize(n);
    for (size_t i = 0; i < n; ++i) r[i] = AnsiCharToWide(static_cast<unsigned char>(s[i]));
    return r;
}
std::wstring AnsiToWide(std::string_view s) { return AnsiToWide(s.data(), s.size()); }

std::string WideToAnsi(const wchar_t* s, size_t n) {
    std::string r;
    r.resize(n);
    for (size_t i = 0; i < n; ++i) r[i] = WideCharToAnsi(s[i]);
    return r;
}
std::string WideToAnsi(std::wstring_view s) { return WideToAnsi(s.data(), s.size()); }

int WideCharToMultiByte(UINT, DWORD, LPCWSTR src, int srcLen, LPSTR dst, int dstLen, LPCSTR defaultChar,
                        BOOL* usedDefault) {
    if (!src) return 0;
    // A negative srcLen measures up to the terminator and counts it, so the terminator is
    // converted and included in the returned count.
    const size_t n = srcLen < 0 ? std::wcslen(src) + 1 : static_cast<size_t>(srcLen);
    if (usedDefault) *usedDefault = FALSE;
    // A zero dstLen is a size query: it answers the needed count and writes nothing.
    if (dstLen == 0) return static_cast<int>(n);
    // A buffer too small for the whole source gets nothing written and the call answers 0; there
    // is no partial conversion.
    if (!dst || static_cast<size_t>(dstLen) < n) return 0;
    for (size_t i = 0; i < n; ++i) {
        char c = WideCharToAnsi(src[i]);
        // WideCharToAnsi signals a missing mapping with '?', so a '?' that did not come from a
        // literal '?' marks a substitution.
        if (c == '?' && src[i] != L'?') {
            if (defaultChar) c = *defaultChar;
            if (usedDefault) *usedDefault = TRUE;
        }
        dst[i] = c;
    }
    return static_cast<int>(n);
}

int MultiByteToWideChar(UINT, DWORD, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
    if (!src) return 0;
    // Same conventions as WideCharToMultiByte: negative length includes the terminator, zero
    // dstLen asks for the size, and a short buffer answers 0 with nothing written.
    const size_t n = srcLen < 0 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
    if (dstLen == 0) return static_cast<int>(n);
    if (!dst || static_cast<size_t>(dstLen) < n) return 0;
    for (size_t i = 0; i < n; ++i) dst[i] = AnsiCharToWide(static_cast<unsigned char>(src[i]));
    return static_cast<int>(n);
}

// ---- case folding: ASCII and the code page's letter pairs ----
wchar_t FoldUpper(wchar_t c) {
    // ASCII first; below 0xE0 nothing else has an upper form.
    if (c >= L'a' && c <= L'z') return static_cast<wchar_t>(c - 32);
    if (c < 0xE0) return c;
    // 0xE0–0xFE are lower-case letters 32 above their capitals, except 0xF7, the one non-letter in
    // that span.
    if (c <= 0xFE) return c == 0xF7 ? c : static_cast<wchar_t>(c - 32);
    switch (c) {
        // The remaining pairs are the letters the code page places in 0x80–0x9F, plus 0xFF whose
        // capital lives there.
        case 0xFF: return 0x178;
        case 0x161: return 0x160;
        case 0x153: return 0x152;
        case 0x17E: return 0x17D;
        default: return c;
    }
}

wchar_t FoldLower(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 32);
    // Mirror of FoldUpper: 0xC0–0xDE drop to their lower forms 32 above, skipping the non-letter
    // 0xD7.
    if (c >= 0xC0 && c <= 0xDE) return c == 0xD7 ? c : static_cast<wchar_t>(c + 32);
    switch (c) {
        case 0x178: return 0xFF;
        case 0x160: return 0x161;
        case 0x152: return 0x153;
        case 0x17D: return 0x17E;
        default: return c;
    }
}

// Compares folded code units, so ordering is by FoldLower value rather than by any locale; e.g.
// "abc" against "ABD" folds to c versus d and answers -1. When one string is a prefix of the
// other, the shorter sorts first.
int CompareNoCase(std::wstring_view a, std::wstring_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const wchar_t x = FoldLower(a[i]), y = FoldLower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
    // FoldLower maps one code unit to one, so differing lengths can never compare equal; the size
    // test just skips the loop.
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

// ---- number parsing ----
namespace {
bool IsHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }
bool IsSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// Reads an integer in the given base; clamps to the 32-bit range like the original's library.
int64_t ParseInt(const wchar_t* s, wchar_t** end, int base, bool& neg, bool& any) {
    const wchar_t* p = s;
    neg = false;
    any = false;
    while (IsSpace(*p)) ++p;
    if (*p == L'+' || *p == L'-') neg = (*p++ == L'-');
    // The 0x prefix is taken only when a hex digit follows, so "0xg" reads as 0 with the end left
    // at the 'x'.
    if ((base == 0 || base == 16) && p[0] == L'0' && (p[1] == L'x' || p[1] == L'X') && IsHexDigit(p[2])) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        // With base 0, a leading 0 means octal, otherwise decimal.
        base = (p[0] == L'0') ? 8 : 10;
    }
    uint64_t v = 0;
    for (;; ++p) {
        int d;
        if (*p >= L'0' && *p <= L'9') d = *p - L'0';
        else if (*p >= L'a' && *p <= L'z') d = *p - L'a' + 10;
        else if (*p >= L'A' && *p <= L'Z') d = *p - L'A' + 10;
        else break;
        // Letters are read as digits 10–35, and the first digit not valid in the base ends the
        // number, e.g. '8' in octal.
        if (d >= base) break;
        any = true;
        // Once v reaches 2^40 the remaining digits are still consumed but no longer accumulated,
        // which keeps v far beyond the 32-bit range without overflowing 64 bits, so the callers'
        // clamps still trigger.
        if (v < (uint64_t(1) << 40)) v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // With no digits at all, the end pointer goes back to the very start, undoing any whitespace
    // and sign that were skipped.
    if (end) *end = const_cast<wchar_t*>(any ? p : s);
    return static_cast<int64_t>(v);
}
}  // namespace

LONG WcsToL(const wchar_t* s, wchar_t** end, int base) {
    if (!s) return 0;
    bool neg, any;
    int64_t v = ParseInt(s, end, base, neg, any);
    // The sign is applied after parsing; since v stays well below 2^63, the negation cannot
    // overflow.
    if (neg) v = -v;
    // Out-of-range results saturate and set errno; e.g. "3000000000" answers INT32_MAX with
    // ERANGE.
    if (v > INT32_MAX) { errno = ERANGE; return INT32_MAX; }
    if (v < INT32_MIN) { errno = ERANGE; return INT32_MIN; }
    return static_cast<LONG>(v);
}

DWORD WcsToUL(const wchar_t* s, wchar_t** end, int base) {
    if (!s) return 0;
    bool neg, any;
    int64_t v = ParseInt(s, end, base, neg, any);
    // The range check runs before the sign is applied, so "-5000000000" also saturates to
    // UINT32_MAX.
    if (v > static_cast<int64_t>(UINT32_MAX)) { errno = ERANGE; return UINT32_MAX; }
    // A leading minus wraps modulo 2^32: "-1" parses as 1 and answers 0xFFFFFFFF.
    return neg ? static_cast<DWORD>(-static_cast<uint32_t>(v)) : static_cast<DWORD>(v);
}

// Base 10 is fixed, so "010" reads as ten and "0x10" as 0.
int _wtoi(const wchar_t* s) { return WcsToL(s, nullptr, 10); }
LONG _wtol(const wchar_t* s) { return WcsToL(s, nullptr, 10); }

// Decimal digits only, with no clamp and no end pointer.
int64_t _wtoi64(const wchar_t* s) {
    if (!s) return 0;
    while (IsSpace(*s)) ++s;
    bool neg = false;
    if (*s == L'+' || *s == L'-') neg = (*s++ == L'-');
    uint64_t v = 0;
    for (; *s >= L'0' && *s <= L'9'; ++s) v = v * 10 + static_cast<uint64_t>(*s - L'0');
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

double WcsToD(const wchar_t* s, wchar_t** end) {
    if (!s) return 0.0;
    // Only the plain decimal form the station writes: sign, digits, point, exponent. No hex
    // floats, no "inf"/"nan" words, independent of the host locale.
    const wchar_t* p = s;
    while (IsSpace(*p)) ++p;
    // The accepted characters are copied into a narrow string and only that copy is handed to
    // strtod, so strtod never sees anything past the form read here.
    std::string text;
    if (*p == L'+' || *p == L'-') text += static_cast<char>(*p++);
    bool digits = false;
    while (*p >= L'0' && *p <= L'9') { text += static_cast<char>(*p++); digits = true; }
    if (*p == L'.') {
        text += '.';
        ++p;
        while (*p >= L'0' && *p <= L'9') { text += static_cast<char>(*p++); digits = true; }
    }
    // At least one digit is needed before or after the point; "." or "-" alone answers 0 with end
    // at the start.
    if (!digits) {
        if (end) *end = const_cast<wchar_t*>(s);
        return 0.0;
    }
    // The exponent is kept only when a digit follows it, so "1e" and "1e+" end at the 'e'; e.g. "
    // -2.5e+3x" becomes "-2.5e+3", answers -2500 and leaves end at 'x'.
    if (*p == L'e' || *p == L'E') {
        const wchar_t* q = p + 1;
        std::string exp = "e";
        if (*q == L'+' || *q == L'-') exp += static_cast<char>(*q++);
        if (*q >= L'0' && *q <= L'9') {
            while (*q >= L'0' && *q <= L'9') exp += static_cast<char>(*q++);
            text += exp;
            p = q;
        }
    }
    if (end) *end = const_cast<wchar_t*>(p);
    return std::strtod(text.c_str(), nullptr);
}

double _wtof(const wchar_t* s) { return WcsToD(s, nullptr); }

// ---- CString ----
namespace {
int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
// wcschr also matches the terminator, so c == 0 is excluded explicitly; a null set matches
// nothing.
bool InSet(wchar_t c, const wchar_t* set) { return set && std::wcschr(set, c) != nullptr && c != 0; }
}  // namespace

CString CString::Left(int n) const { return CString(s_.substr(0, static_cast<size_t>(Clamp(n, 0, GetLength())))); }
// n is clamped to [0, length], so Right(10) of "abc" is "abc" and a negative n gives an empty
// string.
CString CString::Right(int n) const {
    n = Clamp(n, 0, GetLength());
    return CString(s_.substr(s_.size() - static_cast<size_t>(n)));
}
CString CString::Mid(int first) const { return Mid(first, GetLength()); }
CString CString::Mid(int first, int n) const {
    // first is clamped to [0, length] and n to what remains after it, so any arguments give a
    // valid, possibly empty, piece.
    first = Clamp(first, 0, GetLength());
    n = Clamp(n, 0, GetLength() - first);
    return CString(s_.substr(static_cast<size_t>(first), static_cast<size_t>(n)));
}
CString CString::SpanIncluding(const wchar_t* set) const {
    size_t i = 0;
    while (i < s_.size() && InSet(s_[i], set)) ++i;
    return CString(s_.substr(0, i));
}
CString CString::SpanExcluding(const wchar_t* set) const {
    size_t i = 0;
    while (i < s_.size() && !InSet(s_[i], set)) ++i;
    return CString(s_.substr(0, i));
}
// Skips leading delimiters, returns the run up to the next delimiter and moves start past that
// delimiter. For "a,,b" with ",": start 0 gives "a" and start 2; then index 2 is skipped, "b" is
// returned and start becomes 4; the next call finds start at the length, sets -1 and returns
// empty.
CString CString::Tokenize(const wchar_t* delims, int& start) const {
    if (start < 0 || start >= GetLength()) {
        start = -1;
        return CString();
    }
    size_t i = static_cast<size_t>(start);
    while (i < s_.size() && InSet(s_[i], delims)) ++i;
    if (i >= s_.size()) {
        start = -1;
        return CString();
    }
    size_t j = i;
    while (j < s_.size() && !InSet(s_[j], delims)) ++j;
    start = static_cast<int>(j < s_.size() ? j + 1 : j);
    return CString(s_.substr(i, j - i));
}

int CString::Find(wchar_t ch, int start) const {
    // A start at or past the end answers -1 here, while the substring overload accepts start equal
    // to the length.
    if (start < 0 || start >= GetLength()) return -1;
    size_t p = s_.find(ch, static_cast<size_t>(start));
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}
int CString::Find(const wchar_t* sub, int start) const {
    if (!sub || start < 0 || start > GetLength()) return -1;
    size_t p = s_.find(sub, static_cast<size_t>(start));
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}
int CString::ReverseFind(wchar_t ch) const {
    size_t p = s_.rfind(ch);
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}
int CString::FindOneOf(const wchar_t* set) const {
    if (!set) return -1;
    size_t p = s_.find_first_of(set);
    return p == std::wstring::npos ? -1 : static_cast<int>(p);
}

int CString::Replace(wchar_t from, wchar_t to) {
    int n = 0;
    for (auto& c : s_)
        if (c == from) {
            c = to;
            ++n;
        }
    return n;
}
int CString::Replace(const wchar_t* from, const wchar_t* to) {
    // An empty or null pattern replaces nothing; a null replacement deletes each match.
    if (!from || !*from) return 0;
    const std::wstring f(from), t(to ? to : L"");
    int n = 0;
    std::wstring out;
    size_t pos = 0;
    for (;;) {
        // Matches are found left to right without overlap, e.g. "aaa" with "aa" to "b" becomes
        // "ba" and answers 1.
        size_t p = s_.find(f, pos);
        if (p == std::wstring::npos) break;
        out.append(s_, pos, p - pos);
        out += t;
        pos = p + f.size();
        ++n;
    }
    // The string is rebuilt only when something matched, so with no match s_ is left untouched.
    if (n) {
        out.append(s_, pos, std::wstring::npos);
        s_.swap(out);
    }
    return n;
}
int CString::Remove(wchar_t ch) {
    const size_t before = s_.size();
    s_.erase(std::remove(s_.begin(), s_.end(), ch), s_.end());
    return static_cast<int>(before - s_.size());
}
int CString::Insert(int index, wchar_t ch) {
    // An out-of-range index is clamped, so negative values insert at the front and large ones
    // append; both overloads answer the new length.
    index = Clamp(index, 0, GetLength());
    s_.insert(s_.begin() + index, ch);
    return GetLength();
}
int CString::Insert(int index, const wchar_t* s) {
    index = Clamp(index, 0, GetLength());
    if (s) s_.insert(static_cast<size_t>(index), s);
    return GetLength();
}
int CString::Delete(int index, int count) {
    // An index outside the string or a count of zero or less changes nothing; count is cut to the
    // characters left after index.
    if (index >= 0 && index < GetLength() && count > 0)
        s_.erase(static_cast<size_t>(index), static_cast<size_t>(Clamp(count, 0, GetLength() - index)));
    return GetLength();
}

namespace {
bool IsTrimSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }
}  // namespace

CString& CString::TrimLeft() {
    size_t i = 0;
    while (i < s_.size() && IsTrimSpace(s_[i])) ++i;
    s_.erase(0, i);
    return *this;
}
CString& CString::TrimLeft(wchar_t ch) {
    size_t i = 0;
    while (i < s_.size() && s_[i] == ch) ++i;
    s_.erase(0, i);
    return *this;
}
CString& CString::TrimLeft(const wchar_t* set) {
    size_t i = 0;
    while (i < s_.size() && InSet(s_[i], set)) ++i;
    s_.erase(0, i);
    return *this;
}
CString& CString::TrimRight() {
    size_t n = s_.size();
    while (n > 0 && IsTrimSpace(s_[n - 1])) --n;
    s_.resize(n);
    return *this;
}
CString& CString::TrimRight(wchar_t ch) {
    size_t n = s_.size();
    while (n > 0 && s_[n - 1] == ch) --n;
    s_.resize(n);
    return *this;
}
CString& CString::TrimRight(const wchar_t* set) {
    size_t n = s_.size();
    while (n > 0 && InSet(s_[n - 1], set)) --n;
    s_.resize(n);
    return *this;
}
// Right before left; both sides use the same test, so the order does not change the result.
CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::Trim(wchar_t ch) { return TrimRight(ch).TrimLeft(ch); }
CString& CString::Trim(const wchar_t* set) { return TrimRight(set).TrimLeft(set); }

CString& CString::MakeUpper() {
    for (auto& c : s_) c = FoldUpper(c);
    return *this;
}
CString& CString::MakeLower() {
    for (auto& c : s_) c = FoldLower(c);
    return *this;
}
CString& CString::MakeReverse() {
    std::reverse(s_.begin(), s_.end());
    return *this;
}

int CString::Compare(const wchar_t* other) const {
    const int r = s_.compare(other ? other : L"");
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
int CString::CompareNoCase(const wchar_t* other) const {
    return ::CompareNoCase(s_, other ? std::wstring_view(other) : std::wstring_view());
}

// Growing sets the string's length to minLength; the old text stays NUL-terminated so
// ReleaseBuffer(-1) can recover its length.
wchar_t* CString::GetBuffer(int minLength) {
    if (minLength > GetLength()) {
        const size_t len = s_.size();
        s_.resize(static_cast<size_t>(minLength));
        // The length stays as it was until ReleaseBuffer; keep the text terminated.
        s_[len] = L'\0';
    }
    return s_.data();
}
wchar_t* CString::GetBufferSetLength(int length) {
    // Unlike GetBuffer, the length becomes exactly length (negative taken as 0), so ReleaseBuffer
    // with no argument cuts it back at the first NUL.
    s_.resize(static_cast<size_t>(length < 0 ? 0 : length));
    return s_.data();
}
void CString::ReleaseBuffer(int newLength) {
    // -1 keeps the text up to the first NUL; a length longer than the current size is ignored
    // rather than growing the string.
    if (newLength < 0) {
        const size_t n = std::wcslen(s_.c_str());
        s_.resize(n);
    } else if (static_cast<size_t>(newLength) <= s_.size()) {
        s_.resize(static_cast<size_t>(newLength));
    }
}

// The pointer aims at s's own characters, so the Arg is only usable while s lives unchanged.
zfmt::Arg zfmt::MakeStringArg(const CString& s) {
    Arg a;
    a.kind = Arg::Kind::WStr;
    a.ws = s.c_str();
    return a;
}
