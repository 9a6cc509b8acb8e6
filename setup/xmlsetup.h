// The setup file format: a tag-structured text, one item per line, indented by TABs and ended by
// CR LF. Elements either hold other elements ("<Tag>" ... "</Tag>") or attribute lines
// ("<Tag", lines, "/>"); an attribute line is: name = "value#code", the code being the
// value's flag word. In attribute lines "&", "<" and ">" are written as entities, and a
// property's value writes a double quote as "&quot;" so that no value can end itself early.
// Text is 8-bit on disk, one byte per character.
//
// CXMLSetup writes a file (whole, in one write at Close) and reads one back as tokens.
#pragma once
#include "station_api.h"
#include "platform/files/files.h"
#include "platform/text/strings.h"

class TProperty;

class STATION_API CXMLToken {
public:
    // Kinds: bits of a set.
    enum : int {
        tokStartTag = 1,
        tokEndTag = 2,
        tokAttrName = 4,
        tokAttrText = 8,
        tokText = 32,
    };
    CXMLToken() = default;
    CXMLToken(const CXMLToken&) = default;
    CXMLToken& operator=(const CXMLToken&) = default;
    ~CXMLToken() = default;

    LPCTSTR GetText() const { return m_strText; }
    int GetKind() const { return m_nKind; }

    int m_nKind = tokStartTag;
    CString m_strText;
};

class STATION_API CXMLSetup {
public:
    CXMLSetup();
    // Closes a file with output still pending.
    virtual ~CXMLSetup();
    CXMLSetup(const CXMLSetup&) = delete;
    CXMLSetup& operator=(const CXMLSetup&) = delete;

    // Reads the whole file; 1 on success, 0 when it cannot be opened or holds 24 bytes or less.
    int OpenRead(LPCTSTR path);
    // Creates or truncates the file, readable by its owner only; 1 on success.
    int OpenWrite(LPCTSTR path);
    // Writes the pending output in one write, flushes it to disk and closes the file. False
    // when anything of that failed (reported); the output is dropped either way.
    bool Close();

    // The item at the current depth, then one level deeper; answers the new depth.
    int WriteStartTag(const CString& item);
    // One level back, then the item; answers the depth.
    int WriteEndTag(const CString& item);
    // An attribute line, escaped as a whole; nothing for an empty line.
    void WriteText(const CString& line);
    // The item as it stands; nothing for an empty item.
    void WriteTag(const CString& item);
    // The attribute line of one property (skipped when it is not written to the setup).
    void WriteProperty(TProperty* property);

    // The next token, also answered as its text. Once the text is exhausted every call answers
    // an end tag with an empty text.
    CString ReadNextToken(CXMLToken& token);
    // Skips the rest of the element whose start tag was just read, nested elements included.
    void SkipToNextStart();
    bool IsExhausted() const { return m_pPos == nullptr; }

    // Reading steps over the current position.
    void SkipWS();
    wchar_t GetNextChar();
    wchar_t LookNextChar() const;
    CString ReadTagName();
    CString ReadAttrName();
    void SkipPastEq();
    CString ReadAttrText();

    // The same steps over a position in a text; each answers the new position, or null when
    // it was given null (or, for GetTextInQuotes, when no quoted text starts there).
    static LPCTSTR SkipWhiteSpace(LPCTSTR p);
    static LPCTSTR SkipToAttrText(LPCTSTR p);
    static LPCTSTR GetAttrName(LPCTSTR p, CString& name);
    static LPCTSTR GetTextInQuotes(LPCTSTR p, CString& text);
    static LPCTSTR AdvanceToStartingBracket(LPCTSTR p);

    // The setup manager's own snapshots: reading a text held in memory, and the output written
    // so far when no file was opened for it.
    void OpenText(const CString& text);
    const CString& GetOutput() const { return m_strOut; }

    static CString Escape(const CString& text);
    static CString Unescape(const CString& text);

private:
    CString ReadTokenInElement(CXMLToken& token);
    void ReadTagToken(CXMLToken& token);
    CString Exhausted(CXMLToken& token);

    // writing
    CString m_strOut;
    int m_nDepth;
    CString m_strFile;  // the file being written
    // reading
    int m_nState;
    CString m_strToken;
    CString m_strText;
    const wchar_t* m_pPos;
    int m_nLength;
};
