// TBasicLexer: turns the text of one Basic source (*.bas, 8-bit, lines ended by CR) into tokens
// for the compiler, and gives the text of a source line to the listing.
//
// The reader maps what it reads: typographic quotes (bytes 145..148) become ' and ", every other
// control byte, 127 and every byte from 128 up become a space (without counting a column; a line
// feed too). A minus sign right before a number arrives as two tokens, "+" and then the negative
// number, so that A-5 is A + -5. REM and ' skip the rest of the line and give an end of line.
// Numbers are read without the C library's locale. Bad input never stops the lexer: an
// unterminated string, an unknown operator and an unreadable number carry the error flag, and a
// character that starts no token gives token 0 (and is passed over).
#pragma once
#include <cstdint>
#include <vector>

#include "basic_api.h"
#include "basic/backend/value.h"
#include "platform/text/strings.h"

enum EBasicTokens : int {
    TOKEN_NONE = 0,          // end of text, or a character that starts no token
    TOKEN_BAD_OPERATOR = 1,  // operator characters that are no entry (error flag set)
    TOKEN_EOL = 2,           // end of line, also of a comment
    TOKEN_AMPERSAND = 4,
    TOKEN_LPAREN = 5,
    TOKEN_RPAREN = 6,
    TOKEN_STAR = 7,
    TOKEN_PLUS = 8,
    TOKEN_COMMA = 9,
    TOKEN_MINUS = 10,
    TOKEN_DOT = 11,
    TOKEN_DOTDOT = 12,
    TOKEN_SLASH = 13,
    TOKEN_COLON = 14,
    TOKEN_SEMICOLON = 15,
    TOKEN_LT = 16,
    TOKEN_SHL = 17,
    TOKEN_LE = 18,
    TOKEN_NE = 19,
    TOKEN_EQ = 20,
    TOKEN_GT = 21,
    TOKEN_GE = 22,
    TOKEN_SHR = 23,
    TOKEN_QUESTION = 24,
    TOKEN_ABORT = 25,
    TOKEN_ABS = 26,
    TOKEN_AD = 27,
    TOKEN_AD420 = 28,
    TOKEN_ADAC = 29,
    TOKEN_ADDC = 30,
    TOKEN_ADDGROUP = 31,
    TOKEN_ADGAIN = 32,
    TOKEN_ADRATIO = 33,
    TOKEN_ADTHERM = 34,
    TOKEN_ALIAS = 35,
    TOKEN_AND = 36,
    TOKEN_ARRAY = 37,
    TOKEN_AS = 38,
    TOKEN_ASC = 39,
    TOKEN_ATN = 40,
    TOKEN_BIN = 41,
    TOKEN_BIN6 = 42,
    TOKEN_BITCONVERT = 43,
    TOKEN_CALL = 44,
    TOKEN_CASE = 45,
    TOKEN_CD = 46,
    TOKEN_CHDIR = 47,
    TOKEN_CHR = 48,
    TOKEN_CLEARALARM = 49,
    TOKEN_CLEARALERT = 50,
    TOKEN_CLOSE = 51,
    TOKEN_COMPUTECRC = 52,
    TOKEN_CONFIGAD = 53,
    TOKEN_CONST = 54,
    TOKEN_COS = 55,
    TOKEN_COUNTER = 56,
    TOKEN_CTS = 57,
    TOKEN_CURDIR = 58,
    TOKEN_DATE = 59,
    TOKEN_DATESERIAL = 60,
    TOKEN_DAY = 61,
    TOKEN_DECLARE = 62,
    TOKEN_DIGITAL = 63,
    TOKEN_DIM = 64,
    TOKEN_DISABLEALERT = 65,
    TOKEN_DO = 66,
    TOKEN_DOUBLE = 67,
    TOKEN_DSR = 68,
    TOKEN_ELSE = 69,
    TOKEN_ELSEIF = 70,
    TOKEN_ENABLEALERT = 71,
    TOKEN_END = 72,
    TOKEN_EOF = 73,
    TOKEN_EQV = 74,
    TOKEN_ERL = 75,
    TOKEN_ERR = 76,
    TOKEN_ERROR = 77,
    TOKEN_ERRORMSG = 78,
    TOKEN_EXIT = 79,
    TOKEN_EXP = 80,
    TOKEN_FILECOPY = 81,
    TOKEN_FILELEN = 82,
    TOKEN_FLUSH = 83,
    TOKEN_FLUSHINPUT = 84,
    TOKEN_FOR = 85,
    TOKEN_FORMAT = 86,
    TOKEN_FREEFILE = 87,
    TOKEN_FREQUENCY = 88,
    TOKEN_FUNCTION = 89,
    TOKEN_GETABORTEVENT = 90,
    TOKEN_GETMESSAGE = 91,
    TOKEN_GETSCHEDULEDTIME = 92,
    TOKEN_GETSTOPEVENT = 93,
    TOKEN_GETTAG = 94,
    TOKEN_GETTICKCOUNT = 95,
    TOKEN_GOSUB = 96,
    TOKEN_GOTO = 97,
    TOKEN_HEX = 98,
    TOKEN_HIGH = 99,
    TOKEN_HOUR = 100,
    TOKEN_IF = 101,
    TOKEN_INALARM = 102,
    TOKEN_INALERT = 103,
    TOKEN_INP = 104,
    TOKEN_INPUT = 105,
    TOKEN_INSTR = 106,
    TOKEN_INT = 107,
    TOKEN_INTEGER = 108,
    TOKEN_ISNORVO = 109,
    TOKEN_KILL = 110,
    TOKEN_LEFT = 111,
    TOKEN_LEN = 112,
    TOKEN_LIB = 113,
    TOKEN_LINE = 114,
    TOKEN_LOC = 115,
    TOKEN_LOCK = 116,
    TOKEN_LOG = 117,
    TOKEN_LOGREADING = 118,
    TOKEN_LOOP = 119,
    TOKEN_LOW = 120,
    TOKEN_MEASURE = 121,
    TOKEN_MID = 122,
    TOKEN_MINUTE = 123,
    TOKEN_MKDIR = 124,
    TOKEN_MOD = 125,
    TOKEN_MONTH = 126,
    TOKEN_MSGBOX = 127,
    TOKEN_NAME = 128,
    TOKEN_NEXT = 129,
    TOKEN_NOT = 130,
    TOKEN_NOW = 131,
    TOKEN_ON = 132,
    TOKEN_OPEN = 133,
    TOKEN_OR = 134,
    TOKEN_OUT = 135,
    TOKEN_PEEK = 136,
    TOKEN_POKE = 137,
    TOKEN_POWER = 138,
    TOKEN_POWERAD = 139,
    TOKEN_PRINT = 140,
    TOKEN_PUBLIC = 141,
    TOKEN_RAISEALARM = 142,
    TOKEN_RAISEALERT = 143,
    TOKEN_READB = 144,
    TOKEN_READING = 145,
    TOKEN_REBOOT = 146,
    TOKEN_REM = 147,
    TOKEN_REQUESTMESSAGE = 148,
    TOKEN_RESETEVENT = 149,
    TOKEN_RESUME = 150,
    TOKEN_RETURN = 151,
    TOKEN_RI = 152,
    TOKEN_RIGHT = 153,
    TOKEN_RMDIR = 154,
    TOKEN_RND = 155,
    TOKEN_ROC = 156,
    TOKEN_SDI = 157,
    TOKEN_SDICOLLECT = 158,
    TOKEN_SECOND = 159,
    TOKEN_SEEK = 160,
    TOKEN_SELECT = 161,
    TOKEN_SENDMESSAGE = 162,
    TOKEN_SENDREPORT = 163,
    TOKEN_SENDTAG = 164,
    TOKEN_SETDTR = 165,
    TOKEN_SETEVENT = 166,
    TOKEN_SETPORT = 167,
    TOKEN_SETRTS = 168,
    TOKEN_SETSPEED = 169,
    TOKEN_SETTIMEOUT = 170,
    TOKEN_SGN = 171,
    TOKEN_SHELL = 172,
    TOKEN_SIN = 173,
    TOKEN_SLEEP = 174,
    TOKEN_SPACE = 175,
    TOKEN_SQR = 176,
    TOKEN_STARTTAG = 177,
    TOKEN_STARTTASK = 178,
    TOKEN_STATIC = 179,
    TOKEN_STATUSMSG = 180,
    TOKEN_STEP = 181,
    TOKEN_STOP = 182,
    TOKEN_STOPTAG = 183,
    TOKEN_STOPTASK = 184,
    TOKEN_STR = 185,
    TOKEN_STRCOMP = 186,
    TOKEN_STRING = 187,
    TOKEN_SUB = 188,
    TOKEN_SYSTAT = 189,
    TOKEN_TAG = 190,
    TOKEN_TAN = 191,
    TOKEN_THEN = 192,
    TOKEN_TIME = 193,
    TOKEN_TIMEOUT = 194,
    TOKEN_TIMER = 195,
    TOKEN_TIMESERIAL = 196,
    TOKEN_TO = 197,
    TOKEN_TRIGGERTASK = 198,
    TOKEN_TROFF = 199,
    TOKEN_TRON = 200,
    TOKEN_TURN = 201,
    TOKEN_UBOUND = 202,
    TOKEN_UCASE = 203,
    TOKEN_UNLOCK = 204,
    TOKEN_UNTIL = 205,
    TOKEN_VAL = 206,
    TOKEN_WAITEVENT = 207,
    TOKEN_WAITFOR = 208,
    TOKEN_WARNINGMSG = 209,
    TOKEN_WEBSERVER = 210,
    TOKEN_WEND = 211,
    TOKEN_WHILE = 212,
    TOKEN_WRITEB = 213,
    TOKEN_XOR = 214,
    TOKEN_YEAR = 215,
    TOKEN_BACKSLASH = 216,
    TOKEN_CARET = 217,
    TOKEN_STRING_LITERAL = 219,
    TOKEN_INTEGER_LITERAL = 220,
    TOKEN_DOUBLE_LITERAL = 221,
    TOKEN_IDENTIFIER = 222,
};

// Entries 4..217 in byte order (operators, the keywords ABORT..YEAR, then \ and ^); 0..3 empty.
constexpr int BASIC_TOKEN_TABLE_SIZE = 218;
extern BASIC_API const wchar_t* const g_szBasicTokens[BASIC_TOKEN_TABLE_SIZE];
// The characters that may make an operator.
extern BASIC_API const char g_szBasicOperators[];

struct BASIC_API TBasicToken {
    int m_nToken = TOKEN_NONE;
    CString m_strText;     // upper case, as collected
    TBasicValue m_Value;   // a literal's value; an identifier or keyword as written (a String)
    bool m_bError = false;
};

class BASIC_API TBasicLexer {
public:
    TBasicLexer();

    // Reads the whole file (a board path) and starts at its first byte; false when it cannot be
    // read.
    bool Load(const CString& path);
    // The same for a text in memory; fileName names it in messages.
    void LoadText(const char* p, size_t n, const CString& fileName = CString());

    // The next token; false for token 0 (the end of the text, or a character that starts none).
    bool NextToken(TBasicToken& token);
    // The text of line n (from 1; n of 1 or less gives line 1): the bytes after the n-1th CR
    // (line feeds at its start skipped) up to the next CR; empty past the end.
    CString GetSourceLine(int n) const;
    // Bisection of the table's entries 4..217, exact and case-sensitive.
    static bool FindKeyword(const CString& text, int& number);

    // The reader: the current character (if above a space) goes into the token text in upper
    // case; the next byte is read and mapped and becomes the current character, returned in
    // upper case.
    char NextChar();
    // One byte back: the current character becomes the one before it again.
    void BackChar();

    int GetLine() const { return m_nLine; }
    int GetColumn() const { return m_nColumn; }
    int GetTokenLine() const { return m_nTokenLine; }
    int GetTokenColumn() const { return m_nTokenColumn; }
    bool AtEnd() const { return m_bEnd; }
    char GetCurrentChar() const { return m_cCurrent; }
    const CString& GetFileName() const { return m_strFileName; }
    const CString& GetTokenText() const { return m_strTokenText; }

private:
    void Reset();
    // The byte at pos + ahead as NextChar would map it, without reading it.
    char Peek(int ahead) const;
    static char Map(unsigned char b);
    void ReadString(TBasicToken& token);
    void ReadNumber(TBasicToken& token);
    void ReadHex(TBasicToken& token);
    void ReadHash(TBasicToken& token);
    void ReadName(TBasicToken& token);
    void ReadOperator(TBasicToken& token);

    int m_nLine = 1;
    int m_nColumn = 0;
    bool m_bMinus = false;  // a "+" was given in front of a negative number
    CString m_strFileName;
    std::vector<char> m_Buffer;  // the bytes and a terminating zero
    int m_nLength = 0;
    int m_nTokenColumn = 0;
    int m_nTokenLine = 1;
    int m_nPos = 0;
    bool m_bEnd = false;
    char m_cCurrent = ' ';
    char m_cUpper = ' ';
    CString m_strTokenText;
};
