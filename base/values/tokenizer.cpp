/*
 * Splits a wide text into separately allocated, null-terminated copies of its pieces. The
 * constructor walks the text twice by the same rules: CountTokens sizes the pointer array, then
 * Tokenize fills it and strips quote characters from each piece. m_nTokens counts only the copies
 * actually stored, and the destructor frees exactly those. ReturnToken and CheckForString read
 * only the stored pieces.
 */
#include "base/values/tokenizer.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace {

// One walk over the text. For each piece, calls emit(raw start, raw length); the piece's
// characters are those of the raw run without the quote characters that open and close a
// quoted stretch.
template <class Emit>
void Walk(const wchar_t* text, bool keepEmpty, bool (*isDelim)(wchar_t, const wchar_t*), const wchar_t* delims,
          bool (*isQuote)(wchar_t, const wchar_t*), const wchar_t* quotes, Emit emit) {
    // A null or empty text gives no piece, whether keepEmpty is set or not.
    if (!text || !*text) return;
    const wchar_t* start = text;
    const wchar_t* p = text;
    for (;;) {
        if (*p == L'\0') {
            if (p != start || keepEmpty) emit(start, p - start);
            return;
        }
        // Example with the delimiter ",": "a,,b" gives "a" and "b"; with keepEmpty it gives "a",
        // "" and "b", and "a," gives "a" and "".
        if (isDelim(*p, delims)) {
            if (p != start || keepEmpty) emit(start, p - start);
            start = ++p;
            continue;
        }
        // A quote with no closing partner runs the piece to the end of the text.
        if (isQuote(*p, quotes)) {
            const wchar_t q = *p++;
            while (*p != L'\0' && *p != q) ++p;
            if (*p == q) ++p;
            continue;
        }
        ++p;
    }
}

}  // namespace

CTokenizer::CTokenizer(const wchar_t* text, const wchar_t* delimiters, bool keepEmpty, const wchar_t* quotes)
    : m_bKeepEmpty(keepEmpty) {
    const int n = CountTokens(text, delimiters, quotes);
    if (n > 0) {
        // The () zero-fills the array, so any slot that no stored copy reaches stays null.
        m_pTokens = new (std::nothrow) wchar_t*[n]();
        // If the array cannot be allocated, no token is stored and every index gets the empty
        // text.
        if (m_pTokens) Tokenize(text, delimiters, quotes);
    }
}

CTokenizer::~CTokenizer() {
    if (m_pTokens) {
        for (int i = 0; i < m_nTokens; ++i) delete[] m_pTokens[i];
        delete[] m_pTokens;
    }
}

int CTokenizer::CountTokens(const wchar_t* text, const wchar_t* delimiters, const wchar_t* quotes) const {
    int n = 0;
    Walk(text, m_bKeepEmpty, IsDelimiter, delimiters, IsQuote, quotes, [&n](const wchar_t*, ptrdiff_t) { ++n; });
    return n;
}

void CTokenizer::Tokenize(const wchar_t* text, const wchar_t* delimiters, const wchar_t* quotes) {
    m_nTokens = 0;
    Walk(text, m_bKeepEmpty, IsDelimiter, delimiters, IsQuote, quotes, [&](const wchar_t* raw, ptrdiff_t len) {
        wchar_t* copy = new (std::nothrow) wchar_t[static_cast<size_t>(len) + 1];
        // A piece whose copy cannot be allocated is left out, so m_nTokens can end below the count
        // made at construction.
        if (!copy) return;
        size_t out = 0;
        for (ptrdiff_t i = 0; i < len; ++i) {
            // Example with the quote set "\"": the raw run x"a,b"y becomes xa,by.
            if (IsQuote(raw[i], quotes)) {
                const wchar_t q = raw[i++];
                while (i < len && raw[i] != q) copy[out++] = raw[i++];
                continue;  // the closing quote (if any) is skipped by the loop's step
            }
            copy[out++] = raw[i];
        }
        copy[out] = L'\0';
        m_pTokens[m_nTokens++] = copy;
    });
}

wchar_t* CTokenizer::ReturnToken(int i) {
    if (i < 0 || i >= m_nTokens) {
        m_empty[0] = L'\0';
        return m_empty;
    }
    return m_pTokens[i];
}

bool CTokenizer::CheckForString(const wchar_t* text) const {
    if (!text) return false;
    for (int i = 0; i < m_nTokens; ++i)
        if (std::wcscmp(m_pTokens[i], text) == 0) return true;
    return false;
}

// wcschr also finds the terminating null, so ch 0 is ruled out first; otherwise the end of the
// text would count as a delimiter.
bool CTokenizer::IsDelimiter(wchar_t ch, const wchar_t* delimiters) {
    return delimiters && ch != L'\0' && std::wcschr(delimiters, ch) != nullptr;
}

bool CTokenizer::IsQuote(wchar_t ch, const wchar_t* quotes) {
    return quotes && ch != L'\0' && std::wcschr(quotes, ch) != nullptr;
}
