/*
 * Runs a four-state machine over a 16384-byte buffer. Input pieces are copied into m_Buffer, each
 * step reads from its front, and Drop removes what the step consumed. State 0 parses a local
 * header and creates the file or folder, 1 sets up stored or raw-deflate decoding, 2 decodes data
 * and writes it out, and 3 reads an optional data descriptor, checks the CRC, closes the file and
 * returns to 0. A step that needs more bytes sets m_bStarved instead of failing, and UnzipBytes
 * decides whether to wait for the next piece.
 */
#include "base/transfer/unzip.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "platform/kernel/clock.h"

namespace {

constexpr DWORD LocalHeader = 0x04034B50;
constexpr DWORD CentralHeader = 0x02014B50;
constexpr DWORD Descriptor = 0x08074B50;
constexpr DWORD OutputSize = 4096;

DWORD Get32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
WORD Get16(const BYTE* p) { return WORD(p[0] | p[1] << 8); }

FILETIME FromUnix(DWORD t) {
    // Unix seconds become FILETIME's 100-nanosecond ticks counted from 1601: t = 0 gives
    // 11644473600 × 10^7 = 116444736000000000.
    const uint64_t v = (uint64_t(t) + 11644473600ull) * 10000000ull;
    FILETIME ft{};
    ft.dwLowDateTime = DWORD(v);
    ft.dwHighDateTime = DWORD(v >> 32);
    return ft;
}

// A name that would leave the base folder.
bool Refused(const CString& name) {
    // Refuses an empty name, a leading backslash or a drive letter ("C:..."). Names reach here
    // with "/" already turned into "\".
    if (name.IsEmpty() || name[0] == L'\\' || name[1] == L':') return true;
    if (name.Find(L'\0') >= 0) return true;
    int start = 0;
    for (;;) {
        const int slash = name.Find(L'\\', start);
        const CString part = slash < 0 ? name.Mid(start) : name.Mid(start, slash - start);
        if (part == L"..") return true;
        if (slash < 0) return false;
        start = slash + 1;
    }
}

}  // namespace

// Decoding state of one file entry: crc accumulates over the output and expected is the CRC it
// must match. started records that inflateInit2 ran, so inflateEnd is called only in that case.
struct TUnzip::Inflate {
    z_stream z{};
    bool started = false;
    DWORD crc = 0;
    DWORD expected = 0;
    WORD method = 0;
};

TUnzip::TUnzip() = default;

TUnzip::~TUnzip() { FreeState(); }

void TUnzip::FreeState() {
    if (m_pInflate && m_pInflate->started) inflateEnd(&m_pInflate->z);
    m_pInflate.reset();
}

unsigned long TUnzip::SetUnzipBaseDir(const CString& dir) {
    CString d = dir;
    d.Replace(L'/', L'\\');
    if (d.IsEmpty() || d[d.GetLength() - 1] != L'\\') d += L'\\';
    // The base must be absolute and leave room for a name; on refusal the previous base stays.
    if (d[0] != L'\\' || d.GetLength() >= MaxPath) return UZ_REFUSED;
    m_BaseDir = d;
    return UZ_OK;
}

void TUnzip::Drop(DWORD n) {
    if (n >= m_Fill) {
        m_Fill = 0;
        return;
    }
    std::memmove(m_Buffer, m_Buffer + n, m_Fill - n);
    m_Fill -= n;
}

unsigned long TUnzip::UnzipBytes(const void* data, DWORD length, bool& more, bool& done) {
    if (m_bDone) {
        done = true;
        more = false;
        return UZ_OK;
    }
    done = false;
    const BYTE* in = static_cast<const BYTE*>(data);
    if (!in) length = 0;
    unsigned long result = UZ_OK;
    // Records whether this call brought bytes; a call with none that ends starved inside an entry
    // is treated below as a cut archive.
    bool fresh = length > 0;
    for (;;) {
        // Input is copied in as room allows: with 16000 bytes buffered and a 1000-byte piece, 384
        // go in now and the rest waits until steps free space.
        const DWORD take = std::min(length, BufferSize - m_Fill);
        if (take) {
            std::memcpy(m_Buffer + m_Fill, in, take);
            m_Fill += take;
            in += take;
            length -= take;
        }
        m_bStarved = false;
        bool finished = false;
        result = Step(finished);
        if (result != UZ_OK) break;
        if (finished) {
            m_bDone = true;
            done = true;
            more = false;
            FreeState();
            return UZ_OK;
        }
        // When starved with input still left, the loop goes round to copy more; when starved with
        // no input left, it stops and waits for the next call.
        if (m_bStarved) {
            if (length == 0) break;
            if (m_Fill == BufferSize) {  // a header that can never fit
                result = UZ_SIGNATURE;
                break;
            }
        }
    }
    // Called to go on without new input while an entry is begun and cannot go on: the input
    // ended inside it.
    if (result == UZ_OK && m_bStarved && !fresh && (m_State != 0 || m_Fill > 0)) result = UZ_SIGNATURE;
    if (result != UZ_OK) {
        FreeState();
        more = false;
        return result;
    }
    // Every step that could run has run: what is left waits for the next piece.
    more = false;
    return UZ_OK;
}

unsigned long TUnzip::Step(bool& finished) {
    switch (m_State) {
    case 0: return ProcessHeader(finished);
    case 1: return ProcessInitFile();
    case 2: return ProcessFileData();
    case 3: return ProcessCloseFile();
    default: return UZ_STATE;
    }
}

unsigned long TUnzip::ProcessHeader(bool& finished) {
    if (m_Fill < 4) {
        m_bStarved = true;
        return UZ_OK;
    }
    const DWORD sig = Get32(m_Buffer);
    if (sig != LocalHeader && sig != CentralHeader) return UZ_SIGNATURE;
    if (m_Fill < 30) {
        m_bStarved = true;
        return UZ_OK;
    }
    const DWORD nameLength = Get16(m_Buffer + 26), extraLength = Get16(m_Buffer + 28);
    // A central header's name and extra lengths lie at 28 and 30; its work ends the archive.
    if (sig == CentralHeader) {
        Drop(m_Fill);
        finished = true;
        return UZ_OK;
    }
    const DWORD total = 30 + nameLength + extraLength;
    // A header together with its name and extra field must fit the buffer at once, or it could
    // never be parsed.
    if (total > BufferSize) return UZ_SIGNATURE;
    if (m_Fill < total) {
        m_bStarved = true;
        return UZ_OK;
    }
    m_Version = Get16(m_Buffer + 4);
    m_Flags = Get16(m_Buffer + 6);
    m_Method = Get16(m_Buffer + 8);
    m_DosTime = Get16(m_Buffer + 10);
    m_DosDate = Get16(m_Buffer + 12);
    m_Crc = Get32(m_Buffer + 14);
    m_CompressedSize = Get32(m_Buffer + 18);
    m_UncompressedSize = Get32(m_Buffer + 22);
    m_NameLength = WORD(nameLength);
    m_ExtraLength = WORD(extraLength);
    std::string raw(reinterpret_cast<const char*>(m_Buffer + 30), nameLength);
    for (char& c : raw)
        if (c == '/') c = '\\';
    const std::string extra(reinterpret_cast<const char*>(m_Buffer + 30 + nameLength), extraLength);
    Drop(total);
    m_Name = CString(AnsiToWide(raw));
    m_Compressed = m_CompressedSize;
    m_Remaining = m_CompressedSize;

    // Times: the DOS stamp is local time; an extended time stamp replaces what it carries.
    SYSTEMTIME st{};
    // DOS fields: date bits 9-15 are years from 1980, bits 5-8 the month and bits 0-4 the day.
    // Time keeps seconds halved, so 17 means 34 seconds. A stamp that fails to convert leaves all
    // three times zero.
    st.wYear = WORD((m_DosDate >> 9) + 1980);
    st.wMonth = WORD((m_DosDate >> 5) & 15);
    st.wDay = WORD(m_DosDate & 31);
    st.wHour = WORD(m_DosTime >> 11);
    st.wMinute = WORD((m_DosTime >> 5) & 63);
    st.wSecond = WORD((m_DosTime & 31) * 2);
    FILETIME local{}, utc{};
    if (!SystemTimeToFileTime(&st, &local) || !LocalFileTimeToFileTime(&local, &utc)) utc = FILETIME{};
    m_Access = m_Creation = m_Modification = utc;
    // Walks extra-field blocks, each a 4-byte id-and-length header plus data. A "UT" block's flag
    // byte says which of modification, access and creation follow as 4-byte Unix times, in that
    // order, and a time cut short by the block stops the reading.
    for (size_t pos = 0; pos + 4 <= extra.size();) {
        const BYTE* p = reinterpret_cast<const BYTE*>(extra.data()) + pos;
        const size_t len = Get16(p + 2);
        if (p[0] == 'U' && p[1] == 'T' && len >= 1 && pos + 4 + 1 <= extra.size()) {
            const size_t avail = std::min(len, extra.size() - pos - 4);
            const BYTE flags = p[4];
            size_t off = 1;
            FILETIME* targets[3] = {&m_Modification, &m_Access, &m_Creation};
            for (int bit = 0; bit < 3; ++bit) {
                if (!(flags & (1 << bit))) continue;
                if (off + 4 > avail) break;
                *targets[bit] = FromUnix(Get32(p + 4 + off));
                off += 4;
            }
        }
        pos += 4 + len;
    }

    // Checked after the header bytes are dropped: a refused name, or base plus name longer than
    // MaxPath, fails the whole run.
    if (Refused(m_Name) || m_BaseDir.GetLength() + m_Name.GetLength() > MaxPath) return UZ_REFUSED;
    // A name ending in "\" is a folder. Its chain is created and it goes straight to the close
    // state, which reads a descriptor only if flag bit 3 asks for one.
    if (m_Name[m_Name.GetLength() - 1] == L'\\') {
        m_Attributes = 0x10;
        EnsureDirectory(m_Name);
        m_State = 3;
        return UZ_OK;
    }
    m_Attributes = 0;
    m_State = 1;
    if (!User_CreateFile(m_BaseDir + m_Name, 0)) return UZ_REFUSED;
    return UZ_OK;
}

void TUnzip::EnsureDirectory(const CString& relative) {
    CString path = relative;
    while (!path.IsEmpty() && path[path.GetLength() - 1] == L'\\') path.Truncate(path.GetLength() - 1);
    if (path.IsEmpty()) return;
    const int slash = path.ReverseFind(L'\\');
    if (slash > 0) EnsureDirectory(path.Left(slash));
    User_CreateDirectory(m_BaseDir + path, nullptr);
}

unsigned long TUnzip::ProcessInitFile() {
    FreeState();
    m_pInflate.reset(new (std::nothrow) Inflate);
    if (!m_pInflate) return UZ_NOMEMORY;
    m_pInflate->expected = m_Crc;
    m_pInflate->method = m_Method;
    // Method 0 is a stored copy; any other method goes to inflate as raw deflate, where the
    // negative window bits tell zlib to expect no header.
    if (m_Method != 0) {
        if (inflateInit2(&m_pInflate->z, -MAX_WBITS) != Z_OK) return UZ_NOMEMORY;
        m_pInflate->started = true;
    }
    m_State = 2;
    return UZ_OK;
}

unsigned long TUnzip::ProcessFileData() {
    if (!m_pInflate) return UZ_NOSTATE;
    BYTE out[OutputSize];
    DWORD produced = 0;
    bool finished = false;
    if (m_pInflate->method == 0) {
        // Stored data copies at most the buffered bytes, one 4096-byte block and what the entry
        // still has. An empty buffer before the end means starved.
        produced = std::min({m_Fill, OutputSize, m_Remaining});
        std::memcpy(out, m_Buffer, produced);
        Drop(produced);
        m_Remaining -= produced;
        finished = m_Remaining == 0;
        if (!finished && produced == 0) m_bStarved = true;
    } else {
        z_stream& z = m_pInflate->z;
        z.next_in = m_Buffer;
        z.avail_in = m_Fill;
        z.next_out = out;
        z.avail_out = OutputSize;
        // Z_SYNC_FLUSH lets inflate give out all it can now; the input it consumed is then dropped
        // from the buffer.
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        produced = OutputSize - z.avail_out;
        Drop(m_Fill - z.avail_in);
        if (rc == Z_STREAM_END) {
            finished = true;
        } else if (rc == Z_BUF_ERROR) {
            m_bStarved = true;  // needs more input (no progress was possible)
        } else if (rc != Z_OK) {
            return UZ_FLATE;
        } else if (produced < OutputSize && z.avail_in == 0) {
            m_bStarved = true;
        }
    }
    if (produced) {
        m_pInflate->crc = crc32(m_pInflate->crc, out, produced);
        if (!User_WriteFile(out, produced)) return UZ_WRITE;
    }
    if (finished) m_State = 3;
    return UZ_OK;
}

unsigned long TUnzip::ProcessCloseFile() {
    unsigned long result = UZ_OK;
    // Flag bit 3 means the CRC and sizes follow the data in a 16-byte descriptor with a signature,
    // and its CRC replaces the header's for the check.
    if (m_Flags & 8) {
        if (m_Fill < 16) {
            m_bStarved = true;
            return UZ_OK;
        }
        // A wrong signature still consumes the 16 bytes and closes the file, then reports
        // UZ_SIGNATURE.
        if (Get32(m_Buffer) != Descriptor) result = UZ_SIGNATURE;
        m_Crc = Get32(m_Buffer + 4);
        m_CompressedSize = Get32(m_Buffer + 8);
        m_UncompressedSize = Get32(m_Buffer + 12);
        Drop(16);
        if (m_pInflate) m_pInflate->expected = m_Crc;
    }
    if (!(m_Attributes & 0x10)) {
        if (!m_pInflate) return UZ_NOSTATE;
        // A CRC mismatch is reported only when no earlier error was; the file is closed either
        // way.
        if (result == UZ_OK && m_pInflate->crc != m_pInflate->expected) result = UZ_CRC;
        User_SetFileTime(m_Creation, m_Access, m_Modification);
        if (!User_CloseFile() && result == UZ_OK) result = UZ_WRITE;
    }
    FreeState();
    m_State = 0;
    return result;
}
