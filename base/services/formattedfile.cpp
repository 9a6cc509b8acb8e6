/*
 * Writes wide text as 8-bit bytes to a CFile, padding columns and label/value pairs with spaces.
 * Every write goes through Write and WriteBytes, which report file errors instead of throwing
 * them.
 */
#include "base/services/formattedfile.h"

#include <string>

#include "base/services/report.h"

namespace {

// Spaces that make a text of `length` characters `width` long; none when it is already longer.
CString Padding(int width, int length) { return CString(L' ', width - length); }

int Length(LPCTSTR text) { return text ? static_cast<int>(std::wcslen(text)) : 0; }

}  // namespace

// Abort closes without throwing, which a destructor needs.
TFormattedFile::~TFormattedFile() { m_file.Abort(); }

bool TFormattedFile::OpenWrite(LPCTSTR fileName) {
    m_strFileName = fileName;
    // A file still open from an earlier OpenWrite is closed before the new one is created.
    if (m_file.IsOpen()) Close();
    return m_file.Open(m_strFileName, CFile::modeCreate | CFile::modeWrite) != FALSE;
}

void TFormattedFile::Close() {
    try {
        m_file.Close();
    } catch (const CFileException& e) {
        Report.Error(L"Exception closing formatted file, errcode: %d", e.m_cause);
    }
}

void TFormattedFile::WriteBytes(const void* data, UINT count) {
    try {
        m_file.Write(data, count);
    } catch (const CFileException& e) {
        Report.Error(L"Failed formatted write, errcode: %d", e.m_cause);
    }
}

void TFormattedFile::Write(LPCTSTR text) {
    const int length = Length(text);
    // Skips the conversion and the write for a null or empty text.
    if (length == 0) return;
    const std::string bytes = WideToAnsi(text, static_cast<size_t>(length));
    WriteBytes(bytes.data(), static_cast<UINT>(bytes.size()));
}

void TFormattedFile::WriteLine(LPCTSTR text) {
    Write(text);
    WriteBytes("\r\n", 2);
}

void TFormattedFile::WriteLeft(LPCTSTR text) {
    Write(CString(text) + Padding(m_nColumnWidth, Length(text)));
}

void TFormattedFile::WriteRight(LPCTSTR text) {
    Write(Padding(m_nColumnWidth, Length(text)) + text);
}

void TFormattedFile::WritePair(LPCTSTR label, LPCTSTR value) {
    Write(label);
    // The padding counts both texts: pair width 30, label 'Rate' and value '15' give 24 spaces, 30
    // characters in all.
    Write(Padding(m_nPairWidth, Length(label) + Length(value)) + value);
}

void TFormattedFile::WriteLinePair(LPCTSTR label, LPCTSTR value) {
    WritePair(label, value);
    WriteLine(L"");
}
