// CTokenizer: splits a text at any of a set of delimiter characters once, at construction,
// and hands the pieces out by index. Used to split files and replies into lines ("\r\n") and
// lines into fields (",").
#pragma once
#include "utils_api.h"
#include "platform/kernel/types.h"

class UTILS_API CTokenizer {
public:
    // quotes may be null (no quote characters). Within a token, a quote character takes
    // everything up to its next occurrence into the token, delimiters included; the quote
    // characters themselves are dropped. Without keepEmpty empty pieces are dropped; with it
    // every delimiter ends a piece, and a text ending in a delimiter has a final empty piece.
    CTokenizer(const wchar_t* text, const wchar_t* delimiters, bool keepEmpty = false,
               const wchar_t* quotes = nullptr);
    ~CTokenizer();
    CTokenizer(const CTokenizer&) = delete;
    CTokenizer& operator=(const CTokenizer&) = delete;

    int NumberOfTokens() const { return m_nTokens; }
    // Token i, owned by the tokenizer; the empty text for an index out of range.
    wchar_t* operator[](int i) { return ReturnToken(i); }
    wchar_t* ReturnToken(int i);
    // Whether some token equals the text exactly (case matters).
    bool CheckForString(const wchar_t* text) const;

private:
    int CountTokens(const wchar_t* text, const wchar_t* delimiters, const wchar_t* quotes) const;
    void Tokenize(const wchar_t* text, const wchar_t* delimiters, const wchar_t* quotes);
    static bool IsDelimiter(wchar_t ch, const wchar_t* delimiters);
    static bool IsQuote(wchar_t ch, const wchar_t* quotes);

    bool m_bKeepEmpty;
    int m_nTokens = 0;
    wchar_t** m_pTokens = nullptr;
    wchar_t m_empty[1] = {L'\0'};  // handed out for an index out of range; callers may write to it
};
