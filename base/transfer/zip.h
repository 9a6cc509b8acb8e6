// TZip: writes a zip archive as a stream. Each entry's local header, data and data descriptor go
// out as soon as the entry is added, the central directory when the archive is closed; nothing is
// read back or rewritten, so the archive can go straight into a transfer. The bytes leave only
// through User_WriteFile; entry data comes from a file by path, an open file, a memory block, or
// the subclass's User_ReadFile stream. No zip64, no encryption, no archive comment.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "utils_api.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class UTILS_API TZip {
public:
    // Result codes; 0 is success.
    enum : unsigned long {
        ZR_OK = 0,
        ZR_NOFILE = 0x00000200,   // the source cannot be opened or its information read
        ZR_WRITE = 0x00000400,    // writing (or compressing) failed
        ZR_ARGS = 0x00010000,     // empty or too long name, bad kind, invalid handle
        ZR_PENDING = 0x00040000,  // an earlier error is pending
        ZR_ENDED = 0x00050000,    // the archive is already closed
        ZR_MISSIZE = 0x00060000,  // the source gave more or fewer bytes than declared
        ZR_READ = 0x01000000,     // reading from an invalid handle
        ZR_SIZE = 0x04000000,     // a stored entry whose length differs from its declared size
        ZR_FLATE = 0x05000000,    // the deflate engine failed
    };
    // Kinds of source for the general Add.
    enum { kindHandle = 1, kindFile = 2, kindMemory = 3, kindFolder = 4 };
    static constexpr DWORD NoSize = 0xFFFFFFFFu;
    static constexpr int MaxName = 259;

    TZip();
    virtual ~TZip();
    TZip(const TZip&) = delete;
    TZip& operator=(const TZip&) = delete;

    // kindHandle: source is a CFile* (null: the subclass stream); kindFile: an LPCWSTR path;
    // kindMemory: bytes of the given length; kindFolder: nothing.
    unsigned long Add(const CString& name, const void* source, DWORD length, int kind);
    unsigned long Add(const CString& name) { return Add(name, nullptr, 0, kindFolder); }
    unsigned long Add(const CString& name, LPCWSTR path) { return Add(name, path, 0, kindFile); }
    unsigned long Add(const CString& name, const void* data, DWORD length) { return Add(name, data, length, kindMemory); }
    unsigned long Add(const CString& name, CFile* file) { return Add(name, file, NoSize, kindHandle); }
    unsigned long AddSized(const CString& name, CFile* file, DWORD length) { return Add(name, file, length, kindHandle); }
    // Writes the central directory once; later calls answer 0.
    unsigned long Close();
    unsigned long AddCentral();

    DWORD BytesWritten() const { return m_Written; }
    // The DOS date (high half) and time (low half) of a local time.
    static DWORD DosDateTime(const SYSTEMTIME& st);

    // Building blocks.
    unsigned long open_file(LPCWSTR path);
    unsigned long open_handle(CFile* file, DWORD length);
    unsigned long open_mem(const void* data, DWORD length);
    unsigned long open_dir();
    unsigned long read(void* buf, DWORD size, DWORD& got);
    unsigned long iclose();
    unsigned long istore();
    unsigned long ideflate();
    unsigned long sread(void* buf, DWORD size, DWORD& got) { return read(buf, size, got); }
    unsigned long swrite(const void* buf, DWORD size);
    unsigned long sflush();

protected:
    // Writes archive bytes; non-zero on success.
    virtual unsigned long User_WriteFile(const void* data, DWORD length) = 0;
    // Stream data for an entry added with a null handle; 0 (false) or a count of 0 ends it.
    virtual int User_ReadFile(void* buffer, DWORD capacity, DWORD& count);

private:
    struct Entry {
        std::string name;
        WORD method = 0;
        DWORD dosTime = 0;
        DWORD crc = 0;
        DWORD compressed = 0;
        DWORD uncompressed = 0;
        DWORD attributes = 0;
        DWORD offset = 0;
        DWORD mtime = 0;
    };
    enum class Source { None, Handle, Stream, Memory, Folder };
    void CurrentTimes();

    unsigned long m_Error = 0;
    DWORD m_Written = 0;
    bool m_bClosed = false;
    std::vector<Entry> m_Entries;
    DWORD m_Attributes = 0;
    int64_t m_Atime = 0, m_Mtime = 0, m_Ctime = 0;
    DWORD m_DosTime = 0;
    bool m_bSeekable = false;
    DWORD m_Declared = NoSize;
    DWORD m_Read = 0;
    DWORD m_Crc = 0;
    Source m_Source = Source::None;
    CFile* m_pFile = nullptr;
    bool m_bOwnFile = false;
    CFile m_OwnFile;
    const BYTE* m_pMem = nullptr;
    DWORD m_MemLength = 0;
    DWORD m_MemPos = 0;
    DWORD m_Compressed = 0;
    BYTE m_Out[1024] = {};
    DWORD m_OutCount = 0;
};
