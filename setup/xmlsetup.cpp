/*
 * Builds a setup as TAB-indented, CR LF-ended lines in m_strOut and writes the whole file in one
 * replace at Close. It also loads a whole file or an in-memory text and hands it out as tokens.
 * Writing goes OpenWrite, then the Write calls, which track m_nDepth for the indent, then Close.
 * Reading goes OpenRead or OpenText, then repeated ReadNextToken calls. A state in m_nState marks
 * the reader's place: 0 outside any tag, 1 inside a start tag among its attributes, 2 in an
 * element's content, 3 after an attribute name. A null m_pPos marks the end of the text. The
 * static helpers do the same steps over any position.
 */
#include "setup/xmlsetup.h"

#include <algorithm>
#include <cwchar>

#include "base/services/report.h"
#include "platform/files/atomicfile.h"
#include "platform/text/errors.h"
#include "setup/property.h"

namespace {

// Only TAB, LF, CR and space count as white; any other character stops SkipWhiteSpace.
bool IsWhite(wchar_t c) { return c == L'\t' || c == L'\n' || c == L'\r' || c == L' '; }

// A file of this size or less cannot hold a setup.
constexpr ULONGLONG kTooSmall = 24;

}  // namespace

CXMLSetup::CXMLSetup() : m_nDepth(0), m_nState(0), m_pPos(nullptr), m_nLength(0) {}

CXMLSetup::~CXMLSetup() {
    // Pending output is written only when OpenWrite succeeded; otherwise Close just drops it.
    if (!m_strOut.IsEmpty()) Close();
}

// ---- writing ----

// The file is replaced in one step when it is closed; opening makes it empty (and shows that
// it can be written).
int CXMLSetup::OpenWrite(LPCTSTR path) {
    // Cleared first so that a failed open leaves no path, and a later Close then writes nothing.
    m_strFile.Empty();
    // The setup holds other subsystems' passwords: the owner alone may read it.
    if (!ReplaceBoardFile(path, nullptr, 0, true)) return 0;
    m_strFile = path;
    return 1;
}

bool CXMLSetup::Close() {
    bool ok = true;
    // With no output the file stays as OpenWrite left it, empty.
    if (!m_strOut.IsEmpty()) {
        if (!m_strFile.IsEmpty()) {
            const std::string bytes = WideToAnsi(m_strOut.str());
            if (!ReplaceBoardFile(m_strFile, bytes.data(), bytes.size(), true)) {
                Report.Error(L"Failed writing xml file in XMLSetup::Close(), errcode: %d",
                             CFileException::OsErrorToException(static_cast<LONG>(GetLastError())));
                ok = false;
            }
        }
        // The output is dropped on failure too, so a retry must write everything again.
        m_strOut.Empty();
    }
    m_strFile.Empty();
    return ok;
}

int CXMLSetup::WriteStartTag(const CString& item) {
    // The item goes at the current depth and its children one TAB deeper: at depth 0 "<Setup>" has
    // no TAB and the call answers 1.
    WriteTag(item);
    return ++m_nDepth;
}

int CXMLSetup::WriteEndTag(const CString& item) {
    // The depth drops before writing, so an end tag lines up with its start tag; it never goes
    // below 0, so an unmatched end tag stays at column 0.
    if (m_nDepth > 0) --m_nDepth;
    WriteTag(item);
    return m_nDepth;
}

void CXMLSetup::WriteText(const CString& line) {
    if (line.IsEmpty()) return;
    // The whole line is escaped, so its own quotes stay as they are; only WriteProperty turns
    // quotes into entities.
    WriteTag(Escape(line));
}

void CXMLSetup::WriteTag(const CString& item) {
    if (item.IsEmpty()) return;
    for (int i = 0; i < m_nDepth; ++i) m_strOut += L'\t';
    m_strOut += item;
    m_strOut += L"\r\n";
}

void CXMLSetup::WriteProperty(TProperty* property) {
    if (!property) return;
    property->Lock();
    // Every return path unlocks: here when the property is not to be written, below once name,
    // value and type are copied.
    if (property->GetAttributes() & TProperty::attrNotWritten) {
        property->Unlock();
        return;
    }
    const unsigned int type = property->GetType();
    const CString name = property->GetName();
    CString value = property->AsCString();
    property->Unlock();

    // Escaped as the whole line would be, with the value's double quotes as entities.
    value = Escape(value);
    // Quotes are replaced after Escape so that "&quot;" is not escaped again: a"b&c becomes
    // a"b&amp;c, then a&quot;b&amp;c.
    value.Replace(L"\"", L"&quot;");
    CString line;
    // The line has the form name = "value#type", with the flag word written as an unsigned
    // decimal.
    line.Format(L"%s = \"%s#%u\"", Escape(name), value, type);
    WriteTag(line);
}

CString CXMLSetup::Escape(const CString& text) {
    CString out = text;
    // "&" goes first so that the entities added next are not escaped twice: "<" becomes "&lt;",
    // not "&amp;lt;".
    out.Replace(L"&", L"&amp;");
    out.Replace(L"<", L"&lt;");
    out.Replace(L">", L"&gt;");
    return out;
}

CString CXMLSetup::Unescape(const CString& text) {
    CString out = text;
    out.Replace(L"&lt;", L"<");
    out.Replace(L"&gt;", L">");
    out.Replace(L"&quot;", L"\"");
    // "&amp;" goes last so that a written "&amp;lt;" comes back as "&lt;" and not as "<".
    out.Replace(L"&amp;", L"&");
    return out;
}

// ---- reading ----

int CXMLSetup::OpenRead(LPCTSTR path) {
    CFile file;
    CFileException error;
    // shareDenyNone lets the file be read while another handle has it open.
    if (!file.Open(path, CFile::modeRead | CFile::shareDenyNone, &error)) return 0;
    ULONGLONG length = 0;
    try {
        length = file.GetLength();
    } catch (const CFileException&) {
        return 0;
    }
    if (length <= kTooSmall) {
        Report.Warning(L"Invalid setup file (too small)");
        return 0;
    }
    std::string bytes(static_cast<size_t>(length), '\0');
    size_t got = 0;
    try {
        while (got < bytes.size()) {
            // The file is read in chunks of at most 1 MiB, since Read takes a UINT count.
            const UINT n = file.Read(&bytes[got], static_cast<UINT>(std::min<size_t>(bytes.size() - got, 1u << 20)));
            // A zero read means the file ended before its reported length.
            if (n == 0) break;
            got += n;
        }
    } catch (const CFileException&) {
    }
    // The file is closed by Abort, which does not throw.
    file.Abort();
    // A short read keeps what arrived; the open still answers 1.
    if (got < bytes.size()) {
        Report.Debug(L"XMLSetup: didn't read all of setup file.");
        bytes.resize(got);
    }
    // The bytes are cut at the first NUL, so nothing after it is converted.
    const size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
    OpenText(CString(AnsiToWide(bytes)));
    return 1;
}

void CXMLSetup::OpenText(const CString& text) {
    m_strText = text;
    // The text ends at its first NUL.
    m_strText.Truncate(static_cast<int>(wcslen(m_strText.c_str())));
    m_nLength = m_strText.GetLength();
    m_pPos = m_strText.c_str();
    // The reader starts in state 0, looking for the first "<".
    m_nState = 0;
    m_strToken.Empty();
}

// Every later ReadNextToken answers this same empty end tag, because a null m_pPos is tested
// first.
CString CXMLSetup::Exhausted(CXMLToken& token) {
    m_pPos = nullptr;
    token.m_nKind = CXMLToken::tokEndTag;
    token.m_strText.Empty();
    m_strToken.Empty();
    return CString();
}

void CXMLSetup::SkipWS() {
    if (m_pPos) m_pPos = SkipWhiteSpace(m_pPos);
}

wchar_t CXMLSetup::GetNextChar() {
    // At the terminating NUL this answers 0 without nulling m_pPos; only Exhausted marks the end.
    if (!m_pPos || !*m_pPos) return 0;
    return *m_pPos++;
}

wchar_t CXMLSetup::LookNextChar() const {
    if (!m_pPos) return 0;
    return *m_pPos;
}

CString CXMLSetup::ReadTagName() {
    CString name;
    if (!m_pPos) return name;
    const wchar_t* start = m_pPos;
    // A tag name ends at CR, LF, space, "/" or ">" but not at TAB: "<Output/>" gives "Output".
    while (*m_pPos && *m_pPos != L'\r' && *m_pPos != L'\n' && *m_pPos != L' ' && *m_pPos != L'/' && *m_pPos != L'>')
        ++m_pPos;
    name = CString(start, static_cast<int>(m_pPos - start));
    return name;
}

CString CXMLSetup::ReadAttrName() {
    CString name;
    if (m_pPos) m_pPos = GetAttrName(m_pPos, name);
    return name;
}

void CXMLSetup::SkipPastEq() {
    if (m_pPos) m_pPos = SkipToAttrText(m_pPos);
}

CString CXMLSetup::ReadAttrText() {
    CString text;
    // A missing or unclosed quote leaves m_pPos null, so the reader is then exhausted.
    if (m_pPos) m_pPos = GetTextInQuotes(m_pPos, text);
    return text;
}

void CXMLSetup::ReadTagToken(CXMLToken& token) {
    // The caller has already consumed the "<". A "/" makes an end tag and returns to scanning
    // (state 0); anything else opens a start tag whose attributes follow (state 1).
    if (LookNextChar() == L'/') {
        ++m_pPos;
        token.m_nKind = CXMLToken::tokEndTag;
        m_nState = 0;
    } else {
        token.m_nKind = CXMLToken::tokStartTag;
        m_nState = 1;
    }
    token.m_strText = ReadTagName();
}

CString CXMLSetup::ReadTokenInElement(CXMLToken& token) {
    SkipWS();
    // A character other than "<" consumes only that one character and answers a text token with an
    // empty text.
    const wchar_t c = GetNextChar();
    if (c == 0) return Exhausted(token);
    if (c == L'<') {
        ReadTagToken(token);
    } else {
        token.m_nKind = CXMLToken::tokText;
        token.m_strText.Empty();
    }
    m_strToken = token.m_strText;
    return token.m_strText;
}

CString CXMLSetup::ReadNextToken(CXMLToken& token) {
    // Text outside tags is skipped in state 0; only the "<" counts.
    if (!m_pPos) return Exhausted(token);
    switch (m_nState) {
        case 0: {
            while (*m_pPos && *m_pPos != L'<') ++m_pPos;
            if (!*m_pPos) return Exhausted(token);
            ++m_pPos;
            ReadTagToken(token);
            break;
        }
        case 1: {
            SkipWS();
            const wchar_t c = LookNextChar();
            if (c == 0) return Exhausted(token);
            // ">" closes the start tag, and the first item of the content is read at once, so no
            // token stands for the ">".
            if (c == L'>') {
                ++m_pPos;
                m_nState = 2;
                return ReadTokenInElement(token);
            }
            if (c == L'/') {
                ++m_pPos;
                if (*m_pPos) ++m_pPos;  // the '>'
                // The end bit is added to the kind the token already held: right after "<Item" the
                // token holds tokStartTag, so "/>" yields 1|2 = 3.
                token.m_nKind |= CXMLToken::tokEndTag;
                token.m_strText.Empty();
                m_nState = 0;
                break;
            }
            // Anything else begins an attribute; state 3 then reads its quoted text.
            token.m_strText = ReadAttrName();
            token.m_nKind = CXMLToken::tokAttrName;
            m_nState = 3;
            break;
        }
        case 2:
            return ReadTokenInElement(token);
        default: {
            // State 3 expects an optional "=", then a quoted text; after it the reader goes back
            // to state 1 for more attributes or the tag's end.
            SkipPastEq();
            const CString text = ReadAttrText();
            if (!m_pPos) return Exhausted(token);
            token.m_strText = text;
            token.m_nKind = CXMLToken::tokAttrText;
            m_nState = 1;
            break;
        }
    }
    m_strToken = token.m_strText;
    return token.m_strText;
}

void CXMLSetup::SkipToNextStart() {
    // Depth starts at 1 for the start tag already read. Kinds are counted as follows: a plain
    // start tag counts up, and any kind with the end bit counts down. For "<A><B/></A>" after
    // "<A": "<B" gives 2, "/>" (kind 3) gives 1 and "</A>" gives 0, so the loop stops. Attribute
    // tokens do not change the depth.
    int depth = 1;
    CXMLToken token;
    token.m_nKind = CXMLToken::tokStartTag;
    while (!IsExhausted() && (!(token.m_nKind & CXMLToken::tokEndTag) || depth > 0)) {
        ReadNextToken(token);
        if (token.m_nKind == CXMLToken::tokStartTag)
            ++depth;
        else if (token.m_nKind & CXMLToken::tokEndTag)
            --depth;
    }
}

// ---- steps over a position ----

LPCTSTR CXMLSetup::SkipWhiteSpace(LPCTSTR p) {
    if (!p) return nullptr;
    while (IsWhite(*p)) ++p;
    return p;
}

LPCTSTR CXMLSetup::SkipToAttrText(LPCTSTR p) {
    p = SkipWhiteSpace(p);
    if (!p) return nullptr;
    // The "=" is optional; white space around it is skipped.
    if (*p == L'=') ++p;
    return SkipWhiteSpace(p);
}

LPCTSTR CXMLSetup::GetAttrName(LPCTSTR p, CString& name) {
    p = SkipWhiteSpace(p);
    if (!p) return nullptr;
    const wchar_t* start = p;
    while (*p && *p != L' ' && *p != L'=') ++p;
    name = CString(start, static_cast<int>(p - start));
    return p;
}

LPCTSTR CXMLSetup::GetTextInQuotes(LPCTSTR p, CString& text) {
    if (!p || *p != L'"') return nullptr;
    ++p;
    const wchar_t* start = p;
    while (*p && *p != L'"') ++p;
    if (!*p) return nullptr;  // no closing quote: the text is cut off
    // The "#type" suffix stays part of the text; only the entities are undone.
    text = Unescape(CString(start, static_cast<int>(p - start)));
    return p + 1;
}

LPCTSTR CXMLSetup::AdvanceToStartingBracket(LPCTSTR p) {
    if (!p) return nullptr;
    while (*p && *p != L'<') ++p;
    if (!*p) return nullptr;
    // The result is the position just after the "<", or null when no "<" follows.
    return p + 1;
}
