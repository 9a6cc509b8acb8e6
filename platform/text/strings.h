// CString: the system's UTF-16-style string, one wchar_t per character, over std::wstring.
// 8-bit text converts through the one fixed code page (Windows-1252) below; case folding
// follows the one rule of the code page's letters, never the C locale.
#pragma once
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform_api.h"
#include "platform/text/format.h"
#include "platform/kernel/types.h"

// ---- code page ----
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// One byte of 8-bit text to its character, and back ('?' where the code page has none).
// U+FF80..U+FFFF (Basic's widened bytes) narrow to their low byte.
PLATFORM_API wchar_t AnsiCharToWide(unsigned char c);
// Inverse of AnsiCharToWide for the code page's characters; any other code unit outside
// U+FF80..U+FFFF becomes '?'.
PLATFORM_API char WideCharToAnsi(wchar_t c);
PLATFORM_API std::wstring AnsiToWide(const char* s, size_t n);
PLATFORM_API std::wstring AnsiToWide(std::string_view s);
PLATFORM_API std::string WideToAnsi(const wchar_t* s, size_t n);
PLATFORM_API std::string WideToAnsi(std::wstring_view s);

// codePage and flags are accepted for call compatibility; every conversion uses the one fixed code
// page, and unmappable characters become defaultChar when one is given, or '?'.
PLATFORM_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, BOOL* usedDefault);
// Byte-for-byte through the fixed code page; every byte maps, so no default character is needed.
PLATFORM_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);

// ---- case folding ----
PLATFORM_API wchar_t FoldUpper(wchar_t c);
PLATFORM_API wchar_t FoldLower(wchar_t c);
PLATFORM_API int CompareNoCase(std::wstring_view a, std::wstring_view b);  // -1, 0 or 1
PLATFORM_API bool EqualNoCase(std::wstring_view a, std::wstring_view b);

// ---- number parsing: leading digits only, 0 when there are none, 32-bit results ----
PLATFORM_API int _wtoi(const wchar_t* s);
PLATFORM_API LONG _wtol(const wchar_t* s);
PLATFORM_API int64_t _wtoi64(const wchar_t* s);
PLATFORM_API double _wtof(const wchar_t* s);
// Saturates to the 32-bit range with errno set to ERANGE; end points past the digits, or at s when
// there are none.
PLATFORM_API LONG WcsToL(const wchar_t* s, wchar_t** end, int base);
// A leading minus wraps modulo 2^32 rather than failing.
PLATFORM_API DWORD WcsToUL(const wchar_t* s, wchar_t** end, int base);
// Reads only sign, digits, point and exponent; hex floats and "inf"/"nan" words give 0 with end at
// s.
PLATFORM_API double WcsToD(const wchar_t* s, wchar_t** end);
#define _ttoi _wtoi
#define _ttol _wtol
#define _tstof _wtof

// Single-owner value type: every copy gets its own std::wstring, and most index arguments are
// clamped or ignored instead of reported.
class PLATFORM_API CString {
public:
    CString() = default;
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;

    // A null pointer gives an empty string, as it does in every constructor and assignment taking
    // a pointer.
    CString(const wchar_t* s) : s_(s ? s : L"") {}
    // Takes exactly len code units, NULs included; a negative len gives an empty string.
    CString(const wchar_t* s, int len) : s_(s ? std::wstring(s, len < 0 ? 0 : static_cast<size_t>(len)) : std::wstring()) {}
    // Narrow text is widened through the fixed code page, never through the C locale.
    CString(const char* s) : s_(s ? AnsiToWide(s, std::strlen(s)) : std::wstring()) {}
    CString(const char* s, int len) : s_(s && len > 0 ? AnsiToWide(s, static_cast<size_t>(len)) : std::wstring()) {}
    // A repeat of zero or less gives an empty string.
    CString(wchar_t ch, int repeat = 1) : s_(repeat > 0 ? static_cast<size_t>(repeat) : 0, ch) {}
    CString(const std::wstring& s) : s_(s) {}
    CString(std::wstring&& s) noexcept : s_(std::move(s)) {}
    // Explicit, so a view never turns into a CString behind the caller's back.
    explicit CString(std::wstring_view s) : s_(s) {}

    CString& operator=(const wchar_t* s) { s_ = s ? s : L""; return *this; }
    CString& operator=(const char* s) { *this = CString(s); return *this; }
    CString& operator=(wchar_t ch) { s_.assign(1, ch); return *this; }
    CString& operator=(const std::wstring& s) { s_ = s; return *this; }

    // ---- size and characters ----
    int GetLength() const { return static_cast<int>(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    // An index out of range reads as L'\0' instead of failing.
    wchar_t GetAt(int i) const { return (i >= 0 && i < GetLength()) ? s_[i] : L'\0'; }
    wchar_t operator[](int i) const { return GetAt(i); }
    // Writes outside the string are ignored.
    void SetAt(int i, wchar_t ch) { if (i >= 0 && i < GetLength()) s_[i] = ch; }
    // The pointer belongs to s_ and is valid only until the string next changes or is destroyed.
    operator LPCTSTR() const { return s_.c_str(); }
    LPCTSTR GetString() const { return s_.c_str(); }
    const wchar_t* c_str() const { return s_.c_str(); }
    const std::wstring& str() const { return s_; }
    // Mutable access to the underlying storage, bypassing the clamps the members apply.
    std::wstring& str() { return s_; }
    // Characters the code page cannot represent become '?'.
    std::string ToAnsi() const { return WideToAnsi(s_); }

    // ---- pieces ----
    CString Left(int n) const;
    CString Right(int n) const;
    CString Mid(int first) const;
    CString Mid(int first, int n) const;
    CString SpanIncluding(const wchar_t* set) const;
    CString SpanExcluding(const wchar_t* set) const;
    CString Tokenize(const wchar_t* delims, int& start) const;

    // ---- search ----
    int Find(wchar_t ch, int start = 0) const;
    int Find(const wchar_t* sub, int start = 0) const;
    int ReverseFind(wchar_t ch) const;
    int FindOneOf(const wchar_t* set) const;

    // ---- changes ----
    int Replace(wchar_t from, wchar_t to);
    int Replace(const wchar_t* from, const wchar_t* to);
    int Remove(wchar_t ch);
    int Insert(int index, wchar_t ch);
    int Insert(int index, const wchar_t* s);
    int Delete(int index, int count = 1);
    CString& Trim();
    CString& Trim(wchar_t ch);
    CString& Trim(const wchar_t* set);
    CString& TrimLeft();
    CString& TrimLeft(wchar_t ch);
    CString& TrimLeft(const wchar_t* set);
    CString& TrimRight();
    CString& TrimRight(wchar_t ch);
    CString& TrimRight(const wchar_t* set);
    CString& MakeUpper();
    CString& MakeLower();
    CString& MakeReverse();
    // A null pointer or a length of zero or less appends nothing.
    void Append(const wchar_t* s, int len) { if (s && len > 0) s_.append(s, static_cast<size_t>(len)); }
    void AppendChar(wchar_t ch) { s_.push_back(ch); }
    // Only shortens; a length at or past the current one, or negative, changes nothing.
    void Truncate(int len) { if (len >= 0 && len < GetLength()) s_.resize(static_cast<size_t>(len)); }

    // ---- comparison ----
    int Compare(const wchar_t* other) const;
    int CompareNoCase(const wchar_t* other) const;

    // ---- formatting ----
    template <class... A>
    void Format(const wchar_t* fmt, const A&... a) {
        // The text is fully formatted before s_ is assigned, so the string may be passed as one of
        // its own arguments.
        s_ = WFormat(fmt, a...);
    }
    template <class... A>
    void AppendFormat(const wchar_t* fmt, const A&... a) {
        s_ += WFormat(fmt, a...);
    }

    // ---- buffer access, for code that copies into the string's own characters ----
    wchar_t* GetBuffer(int minLength = 0);
    wchar_t* GetBufferSetLength(int length);
    void ReleaseBuffer(int newLength = -1);

    // ---- concatenation ----
    CString& operator+=(const CString& o) { s_ += o.s_; return *this; }
    CString& operator+=(const wchar_t* o) { if (o) s_ += o; return *this; }
    // Narrow text and characters are widened through the fixed code page, as in the constructors.
    CString& operator+=(const char* o) { if (o) s_ += AnsiToWide(o, std::strlen(o)); return *this; }
    CString& operator+=(wchar_t ch) { s_ += ch; return *this; }
    CString& operator+=(char ch) { s_ += AnsiCharToWide(static_cast<unsigned char>(ch)); return *this; }

    friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
    friend CString operator+(const CString& a, const wchar_t* b) { CString r(a); r += b; return r; }
    friend CString operator+(const wchar_t* a, const CString& b) { CString r(a); r += b; return r; }
    friend CString operator+(const CString& a, wchar_t b) { CString r(a); r += b; return r; }
    friend CString operator+(wchar_t a, const CString& b) { CString r(a); r += b; return r; }

    friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }
    // A null pointer compares equal to an empty string.
    friend bool operator==(const CString& a, const wchar_t* b) { return a.s_ == (b ? b : L""); }
    friend bool operator==(const wchar_t* a, const CString& b) { return b == a; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, const wchar_t* b) { return !(a == b); }
    friend bool operator!=(const wchar_t* a, const CString& b) { return !(b == a); }
    // Ordering compares raw code units and is case-sensitive; use CompareNoCase for folded order.
    friend bool operator<(const CString& a, const CString& b) { return a.s_ < b.s_; }
    friend bool operator>(const CString& a, const CString& b) { return a.s_ > b.s_; }
    friend bool operator<=(const CString& a, const CString& b) { return a.s_ <= b.s_; }
    friend bool operator>=(const CString& a, const CString& b) { return a.s_ >= b.s_; }

private:
    // Holds the characters; c_str() keeps it NUL-terminated for every pointer handed out.
    std::wstring s_;
};

// Hashes the same std::wstring that operator== compares, so equal strings always hash alike.
template <>
struct std::hash<CString> {
    size_t operator()(const CString& s) const noexcept { return std::hash<std::wstring>()(s.str()); }
};

// The class library's array of strings, as libraries hand lists of names to each other.
using TStringArray = std::vector<CString>;
