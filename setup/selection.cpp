/*
 * Keeps a property's list of choices in step with its option file. Each constructor stores the
 * flags, then a SetSelection overload tries LoadFile and falls back to the built-in entries only
 * when the file cannot be read; SetBuiltIn sorts those entries and, once the station root exists,
 * saves them. AddSelection, RemoveSelection and RemoveAll change the underlying string array and
 * then rewrite the whole file through SaveFile.
 */
#include "setup/selection.h"

#include "base/services/report.h"
#include "platform/files/files.h"
#include "platform/files/root.h"
#include "setup/filesafe.h"

namespace {

// True when the whole entry reads as a number; an empty entry is the number 0.
bool ParseNumber(const CString& text, double& value) {
    if (text.IsEmpty()) {
        value = 0.0;
        return true;
    }
    wchar_t* end = nullptr;
    value = WcsToD(text.c_str(), &end);
    // True only when parsing moved past the start and stopped on the terminating NUL, so any
    // trailing text such as a unit makes the entry non-numeric.
    return end && end != text.c_str() && *end == L'\0';
}

// Numbers are compared only when both entries parse; otherwise case-insensitive text decides. With
// numeric set, "10" sorts after "9", but "10 s" sorts before "9 s".
bool Greater(const CString& a, const CString& b, bool numeric) {
    if (numeric) {
        double x = 0.0, y = 0.0;
        if (ParseNumber(a, x) && ParseNumber(b, y)) return x > y;
    }
    return CompareNoCase(a.str(), b.str()) > 0;
}

TStringArray FromPointers(const LPCTSTR* entries, int count) {
    TStringArray list;
    for (int i = 0; i < count; ++i) list.push_back(CString(entries[i]));
    return list;
}

// At least the first entry, even when it is empty.
TStringArray FromMultiString(LPCTSTR multi) {
    TStringArray list;
    // A null multi-string yields one empty entry rather than an empty list.
    if (!multi) {
        list.push_back(CString());
        return list;
    }
    const wchar_t* p = multi;
    // Each step jumps past the entry and its NUL: "a\0b\0\0" gives "a" and "b", and "\0\0" gives
    // one empty entry.
    do {
        const CString entry(p);
        list.push_back(entry);
        p += entry.GetLength() + 1;
    } while (*p);
    return list;
}

}  // namespace

TSelectionInfo::TSelectionInfo(LPCTSTR optionFile, bool canAdd, bool sorted, bool numeric, bool byIndex)
    : m_bByIndex(byIndex), m_bSorted(sorted), m_bCanAdd(canAdd), m_bNumeric(numeric), m_strOptionFile(optionFile) {}

TSelectionInfo::TSelectionInfo(const LPCTSTR* entries, int count, LPCTSTR optionFile, bool canAdd, bool sorted,
                               bool numeric, bool byIndex)
    : TSelectionInfo(optionFile, canAdd, sorted, numeric, byIndex) {
    // The delegated constructor has already stored the file path and flags that LoadFile and
    // sorting need.
    SetSelection(entries, count);
}

TSelectionInfo::TSelectionInfo(LPCTSTR multiString, LPCTSTR optionFile, bool canAdd, bool sorted, bool numeric,
                               bool byIndex)
    : TSelectionInfo(optionFile, canAdd, sorted, numeric, byIndex) {
    SetSelection(multiString);
}

TSelectionInfo::TSelectionInfo(const TStringArray& entries, LPCTSTR optionFile, bool canAdd, bool sorted,
                               bool numeric, bool byIndex)
    : TSelectionInfo(optionFile, canAdd, sorted, numeric, byIndex) {
    SetSelection(entries);
}

TSelectionInfo::~TSelectionInfo() = default;

CString TSelectionInfo::GetAt(int index) const {
    if (index < 0 || index >= GetCount()) return CString();
    return (*this)[static_cast<size_t>(index)];
}

int TSelectionInfo::FindIndex(const CString& text) const {
    for (int i = 0; i < GetCount(); ++i)
        if (EqualNoCase((*this)[static_cast<size_t>(i)].str(), text.str())) return i;
    return -1;
}

// An exact match returns true without saving; a match differing only in case takes the new
// spelling. The result is SaveFile's, which is also true for a list without option file.
bool TSelectionInfo::AddSelection(CString text) {
    const int i = FindIndex(text);
    if (i >= 0) {
        if ((*this)[static_cast<size_t>(i)] == text) return true;
        (*this)[static_cast<size_t>(i)] = text;
    } else {
        push_back(text);
    }
    if (m_bSorted) Sort();
    return SaveFile();
}

bool TSelectionInfo::RemoveSelection(CString text) {
    const int i = FindIndex(text);
    if (i < 0) return false;
    erase(begin() + i);
    return SaveFile();
}

bool TSelectionInfo::RemoveAt(int index) {
    if (index < 0 || index >= GetCount()) return false;
    erase(begin() + index);
    return true;
}

bool TSelectionInfo::RemoveAll() {
    clear();
    return SaveFile();
}

bool TSelectionInfo::SetSelection(const LPCTSTR* entries, int count) {
    // A readable option file wins and the built-in entries are ignored.
    if (LoadFile()) return true;
    // A null array or a count below 1 returns false and leaves the list unchanged.
    if (count <= 0 || !entries) return false;
    return SetBuiltIn(FromPointers(entries, count));
}

bool TSelectionInfo::SetSelection(const TStringArray& entries) {
    if (LoadFile()) return true;
    return SetBuiltIn(entries);
}

bool TSelectionInfo::SetSelection(LPCTSTR multiString) {
    if (LoadFile()) return true;
    return SetBuiltIn(FromMultiString(multiString));
}

// Reached only when the option file could not be read; the save then writes the built-in entries
// out.
bool TSelectionInfo::SetBuiltIn(const TStringArray& entries) {
    TStringArray copy(entries);  // the argument may be this list itself
    assign(copy.begin(), copy.end());
    if (m_bSorted) Sort();
    // Built while the library loads, before the station is made: loading does not make it.
    if (!StationRootInPlace()) return true;
    return SaveFile();
}

// The list is cleared only once the whole file is in memory, so a failure before that keeps the
// previous entries.
bool TSelectionInfo::LoadFile() {
    // A station not made yet has no option file to read.
    if (m_strOptionFile.IsEmpty() || !StationRootInPlace()) return false;
    CFile file;
    if (!file.Open(m_strOptionFile, CFile::modeRead | CFile::shareDenyNone)) return false;
    std::string bytes;
    if (!ReadToEnd(file, bytes)) return false;  // the list stays as it was
    file.Abort();

    clear();
    std::string entry;
    // For example the bytes m CR LF k TAB m CR LF x give the entries "m" and "km".
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            push_back(CString(AnsiToWide(entry)));
            entry.clear();
            ++i;  // the line feed, whatever it is
        } else if (c >= 0x20 && c <= 0x7E) {
            entry.push_back(static_cast<char>(c));
        }
    }
    if (m_bSorted) Sort();
    return true;
}

bool TSelectionInfo::SaveFile() {
    if (m_strOptionFile.IsEmpty()) return true;
    std::string bytes;
    // Each entry is narrowed to 8-bit text and ended by CR LF, the form LoadFile reads back.
    for (const CString& entry : *this) {
        bytes += WideToAnsi(entry.str());
        bytes += "\r\n";
    }
    int cause = 0;
    // An open failure returns false quietly; only a write failure is reported as an error.
    switch (ReplaceFileContents(m_strOptionFile, bytes, cause)) {
        case EReplaceResult::Ok: return true;
        case EReplaceResult::OpenFailed: return false;
        case EReplaceResult::WriteFailed: break;
    }
    Report.Error(L"Failed saving property list to %s", m_strOptionFile);
    return false;
}

// Passes repeat until one makes no swap, and only a strictly greater left entry moves, which keeps
// equal entries in their order.
void TSelectionInfo::Sort() {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (size_t i = 1; i < size(); ++i) {
            if (Greater((*this)[i - 1], (*this)[i], m_bNumeric)) {
                std::swap((*this)[i - 1], (*this)[i]);
                swapped = true;
            }
        }
    }
}
