/*
 * Turns an 8-bit Basic source held in memory into a stream of tokens, one per NextToken call. Load
 * or LoadText copies the bytes into a zero-terminated buffer and resets the reader. NextChar then
 * advances one mapped byte at a time, keeping the line, the column and the upper-case text of the
 * current token. NextToken looks at the current character and the one after it to choose a reader
 * for strings, numbers, "#" numbers, hex numbers, names or operators. Keywords and operators are
 * found by bisection in a table whose index is the token number, and GetSourceLine reads the raw
 * buffer without touching the reader's position.
 */
#include "basic/frontend/lexer.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/files/files.h"

// The index is the token number, and FindKeyword bisects from entry 4 up with wcscmp, so the
// entries must stay in ascending wchar_t order; "\\" (92) and "^" (94) sort after the letters,
// which is why they close the table. Adding an entry shifts every later number, and the enum must
// shift with it.
const wchar_t* const g_szBasicTokens[BASIC_TOKEN_TABLE_SIZE] = {
    L"", L"", L"", L"", L"&", L"(", L")", L"*", L"+", L",", L"-", L".", L"..", L"/", L":", L";",
    L"<", L"<<", L"<=", L"<>", L"=", L">", L">=", L">>", L"?", L"ABORT", L"ABS", L"AD", L"AD420",
    L"ADAC", L"ADDC", L"ADDGROUP", L"ADGAIN", L"ADRATIO", L"ADTHERM", L"ALIAS", L"AND", L"ARRAY",
    L"AS", L"ASC", L"ATN", L"BIN", L"BIN6", L"BITCONVERT", L"CALL", L"CASE", L"CD", L"CHDIR",
    L"CHR", L"CLEARALARM", L"CLEARALERT", L"CLOSE", L"COMPUTECRC", L"CONFIGAD", L"CONST", L"COS",
    L"COUNTER", L"CTS", L"CURDIR", L"DATE", L"DATESERIAL", L"DAY", L"DECLARE", L"DIGITAL", L"DIM",
    L"DISABLEALERT", L"DO", L"DOUBLE", L"DSR", L"ELSE", L"ELSEIF", L"ENABLEALERT", L"END", L"EOF",
    L"EQV", L"ERL", L"ERR", L"ERROR", L"ERRORMSG", L"EXIT", L"EXP", L"FILECOPY", L"FILELEN",
    L"FLUSH", L"FLUSHINPUT", L"FOR", L"FORMAT", L"FREEFILE", L"FREQUENCY", L"FUNCTION",
    L"GETABORTEVENT", L"GETMESSAGE", L"GETSCHEDULEDTIME", L"GETSTOPEVENT", L"GETTAG",
    L"GETTICKCOUNT", L"GOSUB", L"GOTO", L"HEX", L"HIGH", L"HOUR", L"IF", L"INALARM", L"INALERT",
    L"INP", L"INPUT", L"INSTR", L"INT", L"INTEGER", L"ISNORVO", L"KILL", L"LEFT", L"LEN", L"LIB",
    L"LINE", L"LOC", L"LOCK", L"LOG", L"LOGREADING", L"LOOP", L"LOW", L"MEASURE", L"MID", L"MINUTE",
    L"MKDIR", L"MOD", L"MONTH", L"MSGBOX", L"NAME", L"NEXT", L"NOT", L"NOW", L"ON", L"OPEN", L"OR",
    L"OUT", L"PEEK", L"POKE", L"POWER", L"POWERAD", L"PRINT", L"PUBLIC", L"RAISEALARM",
    L"RAISEALERT", L"READB", L"READING", L"REBOOT", L"REM", L"REQUESTMESSAGE", L"RESETEVENT",
    L"RESUME", L"RETURN", L"RI", L"RIGHT", L"RMDIR", L"RND", L"ROC", L"SDI", L"SDICOLLECT",
    L"SECOND", L"SEEK", L"SELECT", L"SENDMESSAGE", L"SENDREPORT", L"SENDTAG", L"SETDTR",
    L"SETEVENT", L"SETPORT", L"SETRTS", L"SETSPEED", L"SETTIMEOUT", L"SGN", L"SHELL", L"SIN",
    L"SLEEP", L"SPACE", L"SQR", L"STARTTAG", L"STARTTASK", L"STATIC", L"STATUSMSG", L"STEP",
    L"STOP", L"STOPTAG", L"STOPTASK", L"STR", L"STRCOMP", L"STRING", L"SUB", L"SYSTAT", L"TAG",
    L"TAN", L"THEN", L"TIME", L"TIMEOUT", L"TIMER", L"TIMESERIAL", L"TO", L"TRIGGERTASK", L"TROFF",
    L"TRON", L"TURN", L"UBOUND", L"UCASE", L"UNLOCK", L"UNTIL", L"VAL", L"WAITEVENT", L"WAITFOR",
    L"WARNINGMSG", L"WEBSERVER", L"WEND", L"WHILE", L"WRITEB", L"XOR", L"YEAR", L"\\", L"^",
};

// "#", "$" and "_" never reach ReadOperator, since NextToken sends them to ReadHash and ReadName
// first; "&" gets there only when no H and hex digit follow it.
const char g_szBasicOperators[] = ".!#$%&()*+,-/:;<=>?[\\]^_`{|}~";

namespace {

// These are ASCII-only tests that do not depend on the C locale; Map has already turned bytes from
// 128 up into spaces, apart from the typographic quotes.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
inline bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// The zero test is needed because strchr also finds the string's terminator, which would make the
// end of the text an operator.
inline bool IsOperatorChar(char c) { return c != 0 && std::strchr(g_szBasicOperators, c) != nullptr; }

// Decimal digits to 32 bits, saturating as wcstol does.
int DecimalValue(const std::string& s) {
    bool negative = false;
    size_t i = 0;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    // Capping at INT_MAX + 1 keeps a long digit run from overflowing and still leaves room for
    // INT_MIN: "-2147483648" gives INT_MIN, "99999999999" gives INT_MAX, and an empty string gives
    // 0.
    int64_t v = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<int64_t>(INT_MAX) + 1) v = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative) return v > static_cast<int64_t>(INT_MAX) ? INT_MIN : static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// A number with a point or an exponent: out of range it gives an infinity (too large) or zero
// (too small), as wcstod does.
double DoubleValue(const std::string& s) {
    double d = 0.0;
    // from_chars ignores the locale and, in its default general format, accepts the "-", digit,
    // point and E forms that ReadNumber builds; only out-of-range results fall through to the
    // estimate below.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec != std::errc::result_out_of_range) return d;
    const bool negative = !s.empty() && s[0] == '-';
    const size_t ePos = s.find('E');
    const std::string mantissa = s.substr(0, ePos);
    int64_t exponent = 0;
    // The exponent goes through DecimalValue, so it saturates at 32 bits and the int64 sum below
    // cannot overflow; a "+" after the E is skipped because DecimalValue reads only "-" and
    // digits.
    if (ePos != std::string::npos) exponent = DecimalValue(s.substr(ePos + 1 + (s[ePos + 1] == '+' ? 1 : 0)));
    const size_t dot = mantissa.find('.') == std::string::npos ? mantissa.size() : mantissa.find('.');
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string::npos) return negative ? -0.0 : 0.0;
    // This is the decimal position of the first non-zero digit. "12.5E400" has dot 2 and first 0,
    // so 1 + 400 = 401 and the result is infinity; "0.001E-400" has dot 1 and first 4, so -3 - 400
    // = -403 and the result is zero.
    const int64_t magnitude = (first < dot ? static_cast<int64_t>(dot - first) - 1 : -static_cast<int64_t>(first - dot)) + exponent;
    const double v = magnitude > 0 ? HUGE_VAL : 0.0;
    return negative ? -v : v;
}

}  // namespace

// A single zero byte with m_nLength 0 means a lexer that was never loaded reports the end on its
// first token.
TBasicLexer::TBasicLexer() { m_Buffer.assign(1, '\0'); }

void TBasicLexer::Reset() {
    m_nLine = 1;
    m_nColumn = 0;
    m_bMinus = false;
    m_nTokenLine = 1;
    m_nTokenColumn = 0;
    m_nPos = 0;
    m_bEnd = false;
    // A space as the current character makes the first NextToken's skip loop read byte 0 without
    // putting anything into the token text.
    m_cCurrent = ' ';
    m_cUpper = ' ';
    m_strTokenText.Empty();
}

bool TBasicLexer::Load(const CString& path) {
    std::vector<char> bytes;
    try {
        CFile f;
        if (!f.Open(path, CFile::modeRead | CFile::shareDenyNone | CFile::typeBinary)) return false;
        char chunk[65536];
        for (;;) {
            const UINT got = f.Read(chunk, sizeof chunk);
            if (got == 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
            // The limit keeps the size, with its terminating zero, representable as an int
            // position. A failed or oversized read returns before LoadText, so the text loaded
            // before and its position stay as they were.
            if (bytes.size() > static_cast<size_t>(INT_MAX) - sizeof chunk) return false;
        }
    } catch (...) {
        return false;
    }
    LoadText(bytes.data(), bytes.size(), path);
    return true;
}

void TBasicLexer::LoadText(const char* p, size_t n, const CString& fileName) {
    // The clamp keeps m_nPos within int, since it can reach m_nLength + 1 once the terminator has
    // been read. The bytes are copied, so the caller's buffer need not outlive the call.
    if (n > static_cast<size_t>(INT_MAX) - 1) n = static_cast<size_t>(INT_MAX) - 1;
    m_Buffer.assign(p, p + n);
    m_Buffer.push_back('\0');
    m_nLength = static_cast<int>(n);
    m_strFileName = fileName;
    Reset();
}

// Only 0 (the end) and 13 (the line end) survive as control bytes; CountsColumn mirrors this
// mapping, so the two must change together.
char TBasicLexer::Map(unsigned char b) {
    if (b == 0 || b == 13) return static_cast<char>(b);
    if (b == 145 || b == 146) return '\'';
    if (b == 147 || b == 148) return '"';
    if (b < 32 || b >= 127) return ' ';
    return static_cast<char>(b);
}

// A byte counts a column unless the reader turns it into a space.
static bool CountsColumn(unsigned char b) { return b >= 32 && b != 127 && (b < 128 || (b >= 145 && b <= 148)); }

// m_nPos is the index of the next byte and m_cCurrent is the mapped byte at m_nPos - 1, so Peek(0)
// looks at the character after the current one. The character being left is appended before the
// move, so the token text holds exactly what the readers consumed, without spaces.
char TBasicLexer::NextChar() {
    if (static_cast<unsigned char>(m_cCurrent) > ' ') m_strTokenText += static_cast<wchar_t>(m_cUpper);
    // Once the terminating zero has been read, m_nPos stays at m_nLength + 1, and every later call
    // returns 0 with m_bEnd set.
    const unsigned char b = m_nPos <= m_nLength ? static_cast<unsigned char>(m_Buffer[static_cast<size_t>(m_nPos)]) : 0;
    if (m_nPos <= m_nLength) ++m_nPos;
    if (b == 0) {
        m_bEnd = true;
    } else if (b == 13) {
        ++m_nLine;
        m_nColumn = 0;
    } else if (CountsColumn(b)) {
        ++m_nColumn;
    }
    m_cCurrent = Map(b);
    m_cUpper = Upper(m_cCurrent);
    return m_cUpper;
}

void TBasicLexer::BackChar() {
    if (m_nPos <= 0) return;
    --m_nPos;
    const unsigned char b = static_cast<unsigned char>(m_Buffer[static_cast<size_t>(m_nPos)]);
    if (b == 13) {
        if (m_nLine > 1) --m_nLine;
    } else if (b == 0) {
        m_bEnd = false;
    } else if (CountsColumn(b) && m_nColumn > 0) {
        --m_nColumn;
    }
    m_cCurrent = m_nPos > 0 ? Map(static_cast<unsigned char>(m_Buffer[static_cast<size_t>(m_nPos - 1)])) : ' ';
    m_cUpper = Upper(m_cCurrent);
    // NextChar appended the restored character when it moved past it, so the last character of the
    // token text is dropped again; a space was never appended, and then nothing is removed.
    if (static_cast<unsigned char>(m_cCurrent) > ' ' && !m_strTokenText.IsEmpty())
        m_strTokenText.Truncate(m_strTokenText.GetLength() - 1);
}

char TBasicLexer::Peek(int ahead) const {
    const int64_t at = static_cast<int64_t>(m_nPos) + ahead;
    // Anything at or past m_nLength, the terminator included, reads as 0.
    if (at < 0 || at >= m_nLength) return 0;
    return Map(static_cast<unsigned char>(m_Buffer[static_cast<size_t>(at)]));
}

bool TBasicLexer::FindKeyword(const CString& text, int& number) {
    // The search is exact, so the text must already be upper case; ReadName passes the upper-case
    // token text, which is why "print" is found.
    int lo = 4, hi = BASIC_TOKEN_TABLE_SIZE - 1;
    const wchar_t* t = text.c_str();
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = std::wcscmp(t, g_szBasicTokens[mid]);
        if (c == 0) {
            number = mid;
            return true;
        }
        if (c < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return false;
}

bool TBasicLexer::NextToken(TBasicToken& token) {
    while (m_cCurrent == ' ') NextChar();
    // This is the column of the current character, counted from 1, because NextChar has already
    // counted it.
    m_nTokenLine = m_nLine;
    m_nTokenColumn = m_nColumn;
    m_strTokenText.Empty();
    token.m_bError = false;
    token.m_Value.Clear();

    // The order of the tests matters: "-" or "." before a digit, and "&H" before a hex digit, must
    // be caught ahead of the operator test, or they would be read as MINUS, DOT or AMPERSAND.
    const char c = m_cCurrent;
    const char next = Peek(0);
    if (c == 13) {
        token.m_nToken = TOKEN_EOL;
        NextChar();
    } else if (c == '\'') {
        token.m_nToken = TOKEN_REM;
    } else if (c == '"') {
        ReadString(token);
    } else if (c == '-' && (IsDigit(next) || (next == '.' && IsDigit(Peek(1))))) {
        if (!m_bMinus) {
            // The sign travels with the number; "+" comes first, so A-5 is A + -5.
            m_bMinus = true;
            token.m_nToken = TOKEN_PLUS;
            token.m_strText = L"+";
            // Returning here consumes nothing, so the next call meets the same "-" with m_bMinus
            // set and reads the number; "5-3" gives 5, "+" and -3.
            return true;
        }
        m_bMinus = false;
        ReadNumber(token);
    } else if (IsDigit(c) || (c == '.' && IsDigit(next))) {
        ReadNumber(token);
    } else if (c == '#') {
        ReadHash(token);
    } else if (c == '&' && (next == 'H' || next == 'h') && IsHexDigit(Peek(1))) {
        ReadHex(token);
    } else if (IsLetter(c) || c == '$' || c == '_') {
        ReadName(token);
    } else if (IsOperatorChar(c)) {
        ReadOperator(token);
    } else {
        // The end of the text, or a character that starts no token: passed over, so that a
        // caller that goes on meets the next one.
        token.m_nToken = TOKEN_NONE;
        if (c != 0) NextChar();
    }

    // This covers both the ' character and the REM keyword from ReadName; the comment's text, in
    // upper case, ends up in m_strText.
    if (token.m_nToken == TOKEN_REM) {
        while (m_cCurrent != 13 && m_cCurrent != 0) NextChar();
        // The CR is consumed here, so a comment and its line end make one EOL token; a comment at
        // the end of the text leaves the zero, and the next call gives TOKEN_NONE.
        if (m_cCurrent == 13) NextChar();
        token.m_nToken = TOKEN_EOL;
        token.m_Value.Clear();
    }
    token.m_strText = m_strTokenText;
    return token.m_nToken != TOKEN_NONE;
}

// The value keeps the mapped characters in their written case, unlike the token text: "say ""hi"""
// gives say "hi". A CR inside the literal sets the error flag and is consumed, so no EOL token
// follows for that line.
void TBasicLexer::ReadString(TBasicToken& token) {
    std::string bytes;
    NextChar();  // the opening quote
    for (;;) {
        const char c = m_cCurrent;
        if (c == 0) {
            token.m_bError = true;
            break;
        }
        if (c == 13) {
            token.m_bError = true;
            NextChar();  // the line end belongs to the literal
            break;
        }
        if (c == '"') {
            NextChar();
            if (m_cCurrent != '"') break;
            bytes += '"';  // two quotes stand for one
            NextChar();
            continue;
        }
        bytes += c;
        NextChar();
    }
    token.m_nToken = TOKEN_STRING_LITERAL;
    token.m_Value.SetString(bytes.data(), static_cast<int>(bytes.size()));
}

// A number without a point or an E stays an integer even when it is too large: "3000000000"
// saturates to INT_MAX. "1.5E-3" becomes a double, and "12E" is also a double, read as 12.
void TBasicLexer::ReadNumber(TBasicToken& token) {
    std::string s;
    bool floating = false;
    if (m_cCurrent == '-') {
        s += '-';
        NextChar();
    }
    while (IsDigit(m_cCurrent)) {
        s += m_cCurrent;
        NextChar();
    }
    if (m_cCurrent == '.') {
        floating = true;
        s += '.';
        NextChar();
        while (IsDigit(m_cCurrent)) {
            s += m_cCurrent;
            NextChar();
        }
    }
    // Testing m_cUpper lets a lower-case "e" start an exponent too.
    if (m_cUpper == 'E') {
        floating = true;
        s += 'E';
        NextChar();
        if (m_cCurrent == '+' || m_cCurrent == '-') {
            s += m_cCurrent;
            NextChar();
        }
        while (IsDigit(m_cCurrent)) {
            s += m_cCurrent;
            NextChar();
        }
    }
    if (floating) {
        token.m_nToken = TOKEN_DOUBLE_LITERAL;
        token.m_Value.SetDouble(DoubleValue(s));
    } else {
        token.m_nToken = TOKEN_INTEGER_LITERAL;
        token.m_Value.SetInteger(DecimalValue(s));
    }
}

// "#3" gives 3; a "#" with no digits after it gives 0 without the error flag.
void TBasicLexer::ReadHash(TBasicToken& token) {
    std::string s;
    NextChar();  // "#"
    while (IsDigit(m_cCurrent)) {
        s += m_cCurrent;
        NextChar();
    }
    token.m_nToken = TOKEN_INTEGER_LITERAL;
    token.m_Value.SetInteger(DecimalValue(s));
}

// "&HFF" gives 255, while "&HFFFFFFFF" and any value past 32 bits give -1 after the cast to int.
// The cap keeps v * 16 within 64 bits.
void TBasicLexer::ReadHex(TBasicToken& token) {
    NextChar();  // "&"
    NextChar();  // "H"
    uint64_t v = 0;
    int digits = 0;
    while (IsHexDigit(m_cCurrent)) {
        const char u = m_cUpper;
        v = v * 16 + static_cast<uint64_t>(IsDigit(u) ? u - '0' : u - 'A' + 10);
        if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;  // past 32 bits it stays at all bits set
        ++digits;
        NextChar();
    }
    token.m_nToken = TOKEN_INTEGER_LITERAL;
    token.m_bError = digits == 0;
    token.m_Value.SetInteger(static_cast<int>(static_cast<uint32_t>(v)));
}

// The upper-case token text decides the token, so keywords, TRUE and FALSE match in any case,
// while the value keeps the name as written: "Print" gives TOKEN_PRINT with the value "Print".
// "LEFT$" is no entry, so it is an identifier.
void TBasicLexer::ReadName(TBasicToken& token) {
    std::string written;
    while (IsLetter(m_cCurrent) || IsDigit(m_cCurrent) || m_cCurrent == '$' || m_cCurrent == '_') {
        written += m_cCurrent;
        NextChar();
    }
    const CString& text = m_strTokenText;
    int number = 0;
    if (text == L"TRUE") {
        token.m_nToken = TOKEN_INTEGER_LITERAL;
        token.m_Value.SetInteger(-1);
        return;
    }
    if (text == L"FALSE") {
        token.m_nToken = TOKEN_INTEGER_LITERAL;
        token.m_Value.SetInteger(0);
        return;
    }
    token.m_nToken = FindKeyword(text, number) ? number : TOKEN_IDENTIFIER;
    token.m_Value.SetString(written.data(), static_cast<int>(written.size()));
}

// The operator grows one character at a time while the longer text is still an entry: "<=" gives
// TOKEN_LE, and "<<=" gives "<<" and leaves "=" for the next call. A first character with no
// entry, such as "!", is consumed and gives TOKEN_BAD_OPERATOR.
void TBasicLexer::ReadOperator(TBasicToken& token) {
    std::wstring text(1, static_cast<wchar_t>(m_cCurrent));
    NextChar();
    int number = 0;
    // The longest run that is still an entry.
    while (m_cCurrent != 0 && FindKeyword(CString(text + static_cast<wchar_t>(m_cCurrent)), number)) {
        text += static_cast<wchar_t>(m_cCurrent);
        NextChar();
    }
    if (FindKeyword(CString(text), number)) {
        token.m_nToken = number;
    } else {
        token.m_nToken = TOKEN_BAD_OPERATOR;
        token.m_bError = true;
    }
}

CString TBasicLexer::GetSourceLine(int n) const {
    const char* buf = m_Buffer.data();
    int pos = 0;
    if (n >= 2) {
        int line = 1;
        while (pos < m_nLength && line < n) {
            if (buf[pos] == 13) ++line;
            ++pos;
        }
        if (line < n) return CString();
        while (pos < m_nLength && buf[pos] == '\n') ++pos;
    }
    if (pos >= m_nLength) return CString();
    int end = pos;
    while (end < m_nLength && buf[end] != 13) ++end;
    return CString(AnsiToWide(buf + pos, static_cast<size_t>(end - pos)));
}
