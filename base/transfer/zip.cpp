/*
 * Writes a zip archive front to back through the subclass's User_WriteFile, never seeking back, so
 * it can feed a stream. Add opens one source (a path, an open CFile, a memory block, a folder, or
 * the subclass stream through User_ReadFile) and writes a local header with flag 8 and a zero CRC.
 * It then passes the data stored or deflated through read and swrite, and ends with a data
 * descriptor holding the CRC and sizes counted on the way. Each entry's summary waits in m_Entries
 * until Close writes the central directory and end record. m_Written runs across the whole
 * archive, while m_Read, m_Crc, m_Compressed and m_OutCount restart with each entry.
 */
#include "base/transfer/zip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "platform/files/fileapi.h"

namespace {

constexpr WORD VersionMadeBy = 0x0B17;
constexpr WORD VersionNeeded = 20;
// General purpose flag bit 3: the CRC and sizes follow the data in a descriptor, so the local
// header can go out before they are known.
constexpr WORD FlagDescriptor = 8;
constexpr DWORD UnixFile = 0x80000000u;
constexpr DWORD UnixFolderAttributes = 0x41C00010u;

// Zip fields are little-endian; for example, 0x0B17 is written as the bytes 0x17 then 0x0B.
void Put16(std::string& s, unsigned v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}
void Put32(std::string& s, DWORD v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// Names that are already compressed are stored.
bool StoredByName(const std::string& name) {
    static const char* const exts[] = {".Z", ".zip", ".zoo", ".arc", ".lzh", ".arj", ".gz", ".tgz"};
    // Only the part from the last dot counts and case is ignored, so "a.tar.GZ" is stored while
    // "b.zip.txt" is deflated.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::wstring ext = AnsiToWide(std::string_view(name).substr(dot));
    for (const char* e : exts)
        if (EqualNoCase(ext, AnsiToWide(e))) return true;
    return false;
}

int64_t UnixSeconds(const FILETIME& ft) {
    int64_t s = 0, ns = 0;
    // A time that FileTimeToUnix cannot convert becomes 0.
    return FileTimeToUnix(ft, s, ns) ? s : 0;
}

}  // namespace

TZip::TZip() = default;

TZip::~TZip() {
    // An entry abandoned midway may still hold its own file; Abort closes it without throwing.
    if (m_bOwnFile) m_OwnFile.Abort();
}

// With this default stream, a null-handle entry on a subclass that does not override it gets zero
// bytes.
int TZip::User_ReadFile(void*, DWORD, DWORD& count) {
    count = 0;
    return 0;
}

DWORD TZip::DosDateTime(const SYSTEMTIME& st) {
    // DOS dates count years from 1980 in the bits from 9 up, so earlier years clamp to 0; wYear
    // 2000 puts 20 there. Seconds are halved, so 59 is stored as 29.
    const DWORD year = st.wYear >= 1980 ? st.wYear - 1980u : 0u;
    const DWORD date = DWORD(st.wDay) | DWORD(st.wMonth) << 5 | year << 9;
    const DWORD time = DWORD(st.wSecond / 2) | DWORD(st.wMinute) << 5 | DWORD(st.wHour) << 11;
    return date << 16 | time;
}

// The current local time, also taken as the three Unix times (as if it were UTC).
void TZip::CurrentTimes() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    m_DosTime = DosDateTime(st);
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    m_Atime = m_Mtime = m_Ctime = UnixSeconds(ft);
}

// The defaults suit a stream: the caller's length, not seekable, plain file attributes, and now as
// its times. A real open CFile then replaces the length, attributes and times with the file's own
// values and is rewound, so the caller's length counts only for the stream.
unsigned long TZip::open_handle(CFile* file, DWORD length) {
    m_Source = Source::Stream;
    m_pFile = file;
    m_Declared = length;
    m_bSeekable = false;
    m_Attributes = UnixFile;
    CurrentTimes();
    if (!file) return ZR_OK;  // the subclass stream
    m_Source = Source::Handle;
    if (!file->IsOpen()) return ZR_OK;  // read() reports it
    ULONGLONG fileLength = 0;
    try {
        fileLength = file->GetLength();
    } catch (...) {
        return ZR_NOFILE;
    }
    m_bSeekable = true;
    // The largest size kept is 0xFFFFFFFE, because 0xFFFFFFFF is NoSize.
    if (fileLength > 0xFFFFFFFEull) return ZR_NOFILE;  // no zip64
    m_Declared = DWORD(fileLength);
    DWORD dos = GetFileAttributes(file->GetFilePath());
    if (dos == INVALID_FILE_ATTRIBUTES) dos = 0;
    // Only these DOS bits go into the low byte of the external attributes; the high half differs
    // only by whether the file is read-only.
    dos &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
           FILE_ATTRIBUTE_ARCHIVE;
    m_Attributes = dos | UnixFile | ((dos & FILE_ATTRIBUTE_READONLY) ? 0x01000000u : 0x01800000u);
    FILETIME c{}, a{}, w{};
    if (!file->GetFileTime(&c, &a, &w)) return ZR_NOFILE;
    m_Atime = UnixSeconds(a);
    m_Mtime = UnixSeconds(w);
    m_Ctime = UnixSeconds(c);
    FILETIME local{};
    SYSTEMTIME st{};
    // The DOS stamp is the last-write time in local time, to agree with the local clock that
    // CurrentTimes uses.
    if (!FileTimeToLocalFileTime(&w, &local) || !FileTimeToSystemTime(&local, &st)) return ZR_NOFILE;
    m_DosTime = DosDateTime(st);
    try {
        // Rewinds so that the whole file is read even when the caller had already moved its
        // position.
        file->SeekToBegin();
    } catch (...) {
        return ZR_NOFILE;
    }
    return ZR_OK;
}

unsigned long TZip::open_file(LPCWSTR path) {
    if (!path || !m_OwnFile.Open(path, CFile::modeRead | CFile::shareDenyWrite)) return ZR_NOFILE;
    m_bOwnFile = true;
    // NoSize is passed here, but open_handle replaces it with the file's real length; iclose
    // closes the file this opened.
    const unsigned long r = open_handle(&m_OwnFile, NoSize);
    return r != ZR_OK ? r : (m_bSeekable ? ZR_OK : ZR_NOFILE);
}

unsigned long TZip::open_mem(const void* data, DWORD length) {
    m_Source = Source::Memory;
    m_pMem = static_cast<const BYTE*>(data);
    // A null pointer counts as an empty block, whatever length is given.
    m_MemLength = data ? length : 0;
    m_MemPos = 0;
    m_Declared = m_MemLength;
    m_bSeekable = true;
    m_Attributes = UnixFile;
    CurrentTimes();
    return ZR_OK;
}

unsigned long TZip::open_dir() {
    m_Source = Source::Folder;
    m_Declared = 0;
    m_bSeekable = false;
    m_Attributes = UnixFolderAttributes;
    CurrentTimes();
    return ZR_OK;
}

// Every source funnels through here, so m_Read and m_Crc cover exactly the bytes handed on. A
// handle failure also sets m_Error, and from then on every Add answers ZR_PENDING.
unsigned long TZip::read(void* buf, DWORD size, DWORD& got) {
    got = 0;
    switch (m_Source) {
    case Source::Memory:
        // Hands out the rest of the block; once m_MemPos reaches m_MemLength this gives 0, which
        // ends the entry.
        got = std::min(size, m_MemLength - m_MemPos);
        if (got) std::memcpy(buf, m_pMem + m_MemPos, got);
        m_MemPos += got;
        break;
    case Source::Handle:
        if (!m_pFile || !m_pFile->IsOpen()) {
            m_Error = ZR_READ;
            return ZR_READ;
        }
        try {
            got = m_pFile->Read(buf, size);
        } catch (...) {
            m_Error = ZR_READ;
            return ZR_READ;
        }
        break;
    case Source::Stream: {
        DWORD n = 0;
        // A false return from the stream ends it just as a zero count does, and a count above the
        // capacity is clamped.
        if (!User_ReadFile(buf, size, n)) n = 0;
        got = std::min(n, size);
        break;
    }
    default:
        break;
    }
    m_Read += got;
    if (got) m_Crc = crc32(m_Crc, static_cast<const Bytef*>(buf), got);
    return ZR_OK;
}

// Answers ZR_MISSIZE when a declared length differs from the bytes read; NoSize and folders skip
// that check.
unsigned long TZip::iclose() {
    if (m_bOwnFile) {
        m_OwnFile.Abort();
        m_bOwnFile = false;
    }
    const bool declared = m_Declared != NoSize && m_Source != Source::Folder;
    m_Source = Source::None;
    m_pFile = nullptr;
    m_pMem = nullptr;
    return declared && m_Read != m_Declared ? ZR_MISSIZE : ZR_OK;
}

unsigned long TZip::swrite(const void* buf, DWORD size) {
    if (size == 0) return ZR_OK;
    if (!User_WriteFile(buf, size)) return ZR_WRITE;
    // m_Written counts every archive byte, and so gives each entry's offset as well as the central
    // directory's start and size.
    m_Written += size;
    return ZR_OK;
}

// Only deflate output is buffered in m_Out; stored data goes to swrite directly, and istore adds
// its count itself.
unsigned long TZip::sflush() {
    const DWORD n = m_OutCount;
    m_OutCount = 0;
    if (!n) return ZR_OK;
    m_Compressed += n;
    return swrite(m_Out, n);
}

unsigned long TZip::istore() {
    BYTE buf[1024];
    // Copies the source unchanged in 1 KB pieces until read gives no more.
    for (;;) {
        DWORD got = 0;
        if (const unsigned long r = read(buf, sizeof buf, got)) return r;
        if (got == 0) return ZR_OK;
        m_Compressed += got;
        if (swrite(buf, got)) return ZR_WRITE;
    }
}

unsigned long TZip::ideflate() {
    z_stream z{};
    // Negative window bits select raw deflate with no zlib header or trailer, which is what zip
    // method 8 holds.
    if (deflateInit2(&z, 8, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return ZR_FLATE;
    BYTE in[4096];
    unsigned long result = ZR_OK;
    bool end = false;
    while (result == ZR_OK) {
        // New input is read only after zlib has consumed the last; a zero-byte read switches to
        // Z_FINISH so that the rest of the output is drained.
        if (z.avail_in == 0 && !end) {
            DWORD got = 0;
            if ((result = read(in, sizeof in, got)) != ZR_OK) break;
            end = got == 0;
            z.next_in = in;
            z.avail_in = got;
        }
        z.next_out = m_Out + m_OutCount;
        z.avail_out = sizeof m_Out - m_OutCount;
        const int rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
        m_OutCount = sizeof m_Out - z.avail_out;
        if (rc == Z_STREAM_ERROR) {
            result = ZR_FLATE;
            break;
        }
        // m_Out collects output over several deflate calls and is written only when it is full or
        // the stream has ended.
        if (m_OutCount == sizeof m_Out || rc == Z_STREAM_END) result = sflush() ? ZR_WRITE : ZR_OK;
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    m_OutCount = 0;
    return result;
}

unsigned long TZip::Add(const CString& name, const void* source, DWORD length, int kind) {
    if (m_Error) return ZR_PENDING;
    if (m_bClosed) return ZR_ENDED;
    // MaxName applies to the name both as given and after a folder gets its trailing slash, so a
    // 259-character folder name fails once the slash makes it 260.
    if (name.IsEmpty() || name.GetLength() > MaxName || kind < kindHandle || kind > kindFolder) return ZR_ARGS;
    if (kind == kindHandle && source && !static_cast<const CFile*>(source)->IsOpen()) return ZR_ARGS;
    CString wide = name;
    // Zip names use '/' as the separator, so "a\b" becomes "a/b".
    wide.Replace(L'\\', L'/');
    if (kind == kindFolder && wide[wide.GetLength() - 1] != L'/') wide += L'/';
    if (wide.GetLength() > MaxName) return ZR_ARGS;

    m_Read = 0;
    m_Crc = 0;
    m_Compressed = 0;
    m_OutCount = 0;
    unsigned long r = ZR_OK;
    switch (kind) {
    case kindHandle: r = open_handle(static_cast<CFile*>(const_cast<void*>(source)), length); break;
    case kindFile: r = open_file(static_cast<LPCWSTR>(source)); break;
    case kindMemory: r = open_mem(source, length); break;
    default: r = open_dir(); break;
    }
    if (r != ZR_OK) {
        iclose();
        return r;
    }

    Entry e;
    e.name = wide.ToAnsi();
    // Method 0 stores and 8 deflates; folders and names that are already compressed are stored.
    e.method = (kind == kindFolder || StoredByName(e.name)) ? 0 : 8;
    e.dosTime = m_DosTime;
    e.attributes = m_Attributes;
    e.offset = m_Written;
    e.mtime = DWORD(m_Mtime);
    const DWORD declared = kind == kindFolder ? 0 : m_Declared;
    // Only a stored entry of known size can give its compressed size in the local header;
    // otherwise the field is 0 and only the descriptor has it.
    const DWORD localCompressed = e.method == 0 && declared != NoSize ? declared : 0;

    std::string h;
    Put32(h, 0x04034B50);
    Put16(h, VersionNeeded);
    Put16(h, FlagDescriptor);
    Put16(h, e.method);
    Put16(h, e.dosTime & 0xFFFF);
    Put16(h, e.dosTime >> 16);
    Put32(h, 0);
    Put32(h, localCompressed);
    Put32(h, declared);
    Put16(h, unsigned(e.name.size()));
    // 17 is the length of the extended timestamp field below: 4 bytes of header, 1 flag byte and
    // three 4-byte times.
    Put16(h, 17);
    h += e.name;
    h += "UT";
    Put16(h, 13);
    h.push_back(7);
    Put32(h, DWORD(m_Mtime));
    Put32(h, DWORD(m_Atime));
    Put32(h, DWORD(m_Ctime));
    if (swrite(h.data(), DWORD(h.size()))) {
        iclose();
        return ZR_WRITE;
    }

    if (kind != kindFolder) r = e.method == 0 ? istore() : ideflate();
    if (r != ZR_OK) {
        iclose();
        // A deflate failure reaches the caller as ZR_WRITE.
        return r == ZR_FLATE ? ZR_WRITE : r;
    }
    iclose();
    e.crc = m_Crc;
    e.compressed = m_Compressed;
    e.uncompressed = m_Read;
    // A stored entry whose source gave a different count from the declared one gets no descriptor
    // and is left out of m_Entries.
    if (e.method == 0 && kind != kindFolder && e.compressed != localCompressed) return ZR_SIZE;

    std::string d;
    // The data descriptor, written with its signature, matches flag bit 3 in the local header.
    Put32(d, 0x08074B50);
    Put32(d, e.crc);
    Put32(d, e.compressed);
    Put32(d, e.uncompressed);
    if (swrite(d.data(), DWORD(d.size()))) return ZR_WRITE;
    m_Entries.push_back(std::move(e));
    return ZR_OK;
}

unsigned long TZip::Close() {
    if (m_bClosed) return ZR_OK;
    return AddCentral();
}

unsigned long TZip::AddCentral() {
    // The archive is marked closed first, so even a failed write ends it: later Adds answer
    // ZR_ENDED and later Closes answer 0.
    m_bClosed = true;
    const DWORD start = m_Written;
    unsigned long result = ZR_OK;
    const size_t count = m_Entries.size();
    for (const Entry& e : m_Entries) {
        std::string c;
        Put32(c, 0x02014B50);
        Put16(c, VersionMadeBy);
        Put16(c, VersionNeeded);
        Put16(c, FlagDescriptor);
        Put16(c, e.method);
        Put16(c, e.dosTime & 0xFFFF);
        Put16(c, e.dosTime >> 16);
        Put32(c, e.crc);
        Put32(c, e.compressed);
        Put32(c, e.uncompressed);
        Put16(c, unsigned(e.name.size()));
        // The central extra field is 9 bytes, the timestamp field carrying only the modification
        // time; the comment length, disk number and internal attributes that follow are all 0.
        Put16(c, 9);
        Put16(c, 0);
        Put16(c, 0);
        Put16(c, 0);
        Put32(c, e.attributes);
        Put32(c, e.offset);
        c += e.name;
        c += "UT";
        Put16(c, 5);
        c.push_back(7);
        Put32(c, e.mtime);
        if (swrite(c.data(), DWORD(c.size()))) {
            result = ZR_WRITE;
            break;
        }
    }
    m_Entries.clear();
    if (result != ZR_OK) return result;
    std::string end;
    Put32(end, 0x06054B50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, unsigned(count));
    Put16(end, unsigned(count));
    // The size is the bytes written since start, and the offset is start itself, both for a single
    // disk.
    Put32(end, m_Written - start);
    Put32(end, start);
    Put16(end, 0);
    return swrite(end.data(), DWORD(end.size()));
}
