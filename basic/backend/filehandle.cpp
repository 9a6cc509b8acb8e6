/*
 * Reads and writes a disk file through CFile, with reads going through a read-ahead buffer of up
 * to 4096 bytes. NextByte fills that buffer and feeds Input and LineInput one byte at a time,
 * while ReadB empties the buffer before it reads the file directly. The file's position runs ahead
 * of the program's by the unread bytes, so Loc subtracts them, and Seek and Write call Settle
 * first to give them back. Close flushes, closes and empties the buffer, and the destructor calls
 * it.
 */
#include "basic/backend/filehandle.h"

#include <algorithm>
#include <climits>
#include <string>

#include "basic/backend/errors.h"

namespace {
constexpr UINT kReadAhead = 4096;
}

TBasicFileHandle::~TBasicFileHandle() { Close(); }

// The wait flag is ignored, and an unknown mode fails before anything is opened.
bool TBasicFileHandle::Open(const CString& name, int mode, bool) {
    m_nMode = mode;
    UINT flags = 0;
    switch (mode) {
    // Binary and append modes create a missing file but keep an existing file's contents, while
    // output mode creates the file or empties it.
    case BASIC_MODE_BINARY: flags = CFile::modeReadWrite | CFile::shareDenyNone | CFile::modeCreate | CFile::modeNoTruncate; break;
    case BASIC_MODE_INPUT: flags = CFile::modeRead | CFile::shareDenyNone; break;
    case BASIC_MODE_OUTPUT: flags = CFile::modeWrite | CFile::shareDenyWrite | CFile::modeCreate; break;
    case BASIC_MODE_APPEND: flags = CFile::modeWrite | CFile::shareDenyWrite | CFile::modeCreate | CFile::modeNoTruncate; break;
    default: return false;
    }
    try {
        if (!m_File.Open(name, flags)) return false;
        if (mode == BASIC_MODE_APPEND) m_File.SeekToEnd();
        return true;
    } catch (const CFileException&) {
        m_File.Abort();
        return false;
    }
}

void TBasicFileHandle::Close() {
    if (!m_File.IsOpen()) return;
    Flush();
    // Abort closes without throwing. The buffer is emptied so that a later read cannot return
    // bytes from the closed file.
    m_File.Abort();
    m_In.clear();
    m_nInPos = 0;
}

void TBasicFileHandle::Settle() {
    const size_t ahead = m_In.size() - m_nInPos;
    if (ahead > 0 && m_File.IsOpen()) {
        try {
            // Moves the file back by the unread bytes. A failed seek is ignored, and the buffer is
            // dropped either way.
            m_File.Seek(-static_cast<LONGLONG>(ahead), CFile::current);
        } catch (const CFileException&) {
        }
    }
    m_In.clear();
    m_nInPos = 0;
}

int TBasicFileHandle::NextByte() {
    // A new block is read only once every buffered byte is used. A short or failed read shrinks
    // the buffer to what arrived.
    if (m_nInPos >= m_In.size()) {
        if (!m_File.IsOpen()) return -1;
        m_In.resize(kReadAhead);
        m_nInPos = 0;
        UINT got = 0;
        try {
            got = m_File.Read(m_In.data(), kReadAhead);
        } catch (const CFileException&) {
            got = 0;
        }
        m_In.resize(got);
        if (got == 0) return -1;
    }
    // The byte is returned as unsigned so that a 0xFF byte stays distinct from the -1 end marker.
    return static_cast<unsigned char>(m_In[m_nInPos++]);
}

bool TBasicFileHandle::Eof() {
    // While unread bytes remain in the buffer, the program is not at the end, whatever the file's
    // position.
    if (m_nInPos < m_In.size()) return false;
    if (!m_File.IsOpen()) return true;
    try {
        return m_File.GetPosition() >= m_File.GetLength();
    } catch (const CFileException&) {
        return true;
    }
}

int TBasicFileHandle::Loc() {
    if (!m_File.IsOpen()) return 0;
    try {
        // The file's position minus the unread bytes. After a 4096-byte block is read and 10 bytes
        // are used, the file stands at 4096 and Loc is 10. Values past INT_MAX are clamped.
        const ULONGLONG at = m_File.GetPosition() - (m_In.size() - m_nInPos);
        return at > static_cast<ULONGLONG>(INT_MAX) ? INT_MAX : static_cast<int>(at);
    } catch (const CFileException&) {
        return 0;
    }
}

// Counts from 1: after 10 bytes SeekPos is 11, and Seek type 0 with 11 goes back to offset 10.
int TBasicFileHandle::SeekPos() { return Loc() + 1; }

bool TBasicFileHandle::Seek(int type, int value) {
    if (!m_File.IsOpen()) return false;
    Settle();
    try {
        switch (type) {
        case 0:
            // Type 0 counts from 1, so positions below 1 are refused. Types 1 and 2 go to the
            // start and to the end.
            if (value < 1) return false;
            m_File.Seek(value - 1, CFile::begin);
            return true;
        case 1: m_File.SeekToBegin(); return true;
        case 2: m_File.SeekToEnd(); return true;
        default: return false;
        }
    } catch (const CFileException&) {
        return false;
    }
}

void TBasicFileHandle::Flush() {
    if (!m_File.IsOpen() || m_nMode == BASIC_MODE_INPUT) return;
    try {
        m_File.Flush();
    } catch (const CFileException&) {
    }
}

int TBasicFileHandle::ReadB(TData& bytes, int count) {
    bytes.SetLength(0);
    if (count <= 0 || !m_File.IsOpen()) return 0;
    // What was read ahead first, then the file.
    const int ahead = std::min(count, static_cast<int>(m_In.size() - m_nInPos));
    if (ahead > 0) {
        bytes.AddData(m_In.data() + m_nInPos, ahead);
        m_nInPos += static_cast<size_t>(ahead);
    }
    if (ahead < count) {
        TData rest(count - ahead);
        UINT got = 0;
        try {
            got = m_File.Read(rest(), static_cast<UINT>(count - ahead));
        } catch (const CFileException&) {
            got = 0;
        }
        bytes.AddData(rest(), static_cast<int>(got));
    }
    return bytes.GetLength();
}

int TBasicFileHandle::Write(int& error, const char* bytes, int count) {
    if (!m_File.IsOpen()) {
        error = BASIC_ERR_WRITE_FAILED;
        return 0;
    }
    // Settling first puts the bytes at the program's position rather than after the read-ahead.
    // The error is set only on failure and is never reset here.
    Settle();
    if (count <= 0) return 0;
    try {
        m_File.Write(bytes, static_cast<UINT>(count));
        return count;
    } catch (const CFileException&) {
        error = BASIC_ERR_WRITE_FAILED;
        return 0;
    }
}

bool TBasicFileHandle::Input(TBasicValue& values, int count) {
    // A negative count means every element of the array; otherwise count fields are read. A field
    // with no element ends the read as a success.
    const int n = BasicValueCount(values, count < 0 ? -1 : count);
    const int want = count < 0 ? n : count;
    std::string field;
    for (int i = 0; i < want; ++i) {
        field.clear();
        // Each field ends at a comma, an LF or the end of the file, and the ending byte is
        // consumed. Past the end every field is empty and so becomes 0.
        for (int c = NextByte(); c >= 0 && c != ',' && c != '\n'; c = NextByte()) {
            if (c != '\r' && !BasicLineGrows(field, c)) return false;
        }
        TBasicValue* v = values.Element(i);
        if (!v) return true;
        if (field.empty()) {
            v->SetInteger(0);
        } else {
            BasicFieldValue(field, *v);
        }
    }
    return true;
}

void TBasicFileHandle::WriteFields(int& error, const TBasicValue& values, int count) {
    const std::string line = BasicFieldsLine(values, count);
    Write(error, line.data(), static_cast<int>(line.size()));
}

bool TBasicFileHandle::LineInput(TData& bytes) {
    std::string line;
    bool fits = true;
    // Stops at the first byte past the limit. The bytes gathered so far are still returned, along
    // with false.
    for (int c = NextByte(); fits && c >= 0 && c != '\n'; c = NextByte())
        if (c != '\r') fits = BasicLineGrows(line, c);
    bytes = TData(line.data(), static_cast<int>(line.size()));
    return fits;
}
