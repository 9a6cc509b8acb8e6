// TFormattedFile: a plain 8-bit text report (the station's setup listing, say) laid out as
// columns and label/value pairs of fixed width. Lines end with CR LF. Text longer than its width
// is written whole. Write and WriteLine are virtual, so that a subclass can send the output
// elsewhere.
#pragma once
#include "utils_api.h"
#include "platform/files/files.h"
#include "platform/text/strings.h"

class UTILS_API TFormattedFile {
public:
    TFormattedFile() = default;
    TFormattedFile(const TFormattedFile&) = delete;
    TFormattedFile& operator=(const TFormattedFile&) = delete;
    virtual ~TFormattedFile();

    // Creates the file for writing (an existing one is emptied); true on success.
    bool OpenWrite(LPCTSTR fileName);
    // A failure to close is reported, not thrown.
    void Close();

    void SetColumnWidth(int width) { m_nColumnWidth = width; }
    void SetPairWidth(int width) { m_nPairWidth = width; }
    int GetColumnWidth() const { return m_nColumnWidth; }
    int GetPairWidth() const { return m_nPairWidth; }
    const CString& GetFileName() const { return m_strFileName; }

    // The text as 8-bit characters (nothing for an empty text); a failed write is reported.
    virtual void Write(LPCTSTR text);
    // The text, then CR LF.
    virtual void WriteLine(LPCTSTR text);

    // The text padded with spaces to the column width, on the right or on the left.
    void WriteLeft(LPCTSTR text);
    void WriteRight(LPCTSTR text);
    // The label, then the value after as many spaces as make both together the pair width.
    void WritePair(LPCTSTR label, LPCTSTR value);
    // WritePair, then a line end.
    void WriteLinePair(LPCTSTR label, LPCTSTR value);

protected:
    // The output's name: the file's path, or a name a subclass gives its output.
    CString m_strFileName;

private:
    void WriteBytes(const void* data, UINT count);

    CFile m_file;
    int m_nPairWidth = 30;
    int m_nColumnWidth = 16;
};
