// CFile: binary files on the board's file system, with CFileException where the class
// library throws.
#pragma once
#include <string>
#include "platform_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/types.h"

class PLATFORM_API CFileException {
public:
    enum {
        none = 0,
        genericException = 1,
        fileNotFound = 2,
        badPath = 3,
        tooManyOpenFiles = 4,
        accessDenied = 5,
        invalidFile = 6,
        removeCurrentDir = 7,
        directoryFull = 8,
        badSeek = 9,
        hardIO = 10,
        sharingViolation = 11,
        lockViolation = 12,
        diskFull = 13,
        endOfFile = 14,
    };
    CFileException(int cause = none, LONG osError = -1, const CString& fileName = CString())
        : m_cause(cause), m_lOsError(osError), m_strFileName(fileName) {}
    BOOL GetErrorMessage(LPTSTR buf, UINT max, UINT* helpContext = nullptr) const;
    // The cause that goes with an error code of the system's calls (GetLastError).
    static int OsErrorToException(LONG osError);

    int m_cause;
    LONG m_lOsError;
    CString m_strFileName;
};

// What AfxThrowInvalidArgException throws.
class CInvalidArgException {};
[[noreturn]] PLATFORM_API void AfxThrowInvalidArgException();
[[noreturn]] PLATFORM_API void AfxThrowFileException(int cause, LONG osError = -1, LPCTSTR fileName = nullptr);

class PLATFORM_API CFile {
public:
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareCompat = 0x0000,
        shareExclusive = 0x0010,
        shareDenyWrite = 0x0020,
        shareDenyRead = 0x0030,
        shareDenyNone = 0x0040,
        modeNoInherit = 0x0080,
        modeCreate = 0x1000,
        modeNoTruncate = 0x2000,
        typeText = 0x4000,
        typeBinary = 0x8000,
        osNoBuffer = 0x10000,
        osWriteThrough = 0x20000,
    };
    enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };

    CFile() = default;
    // Opens or throws CFileException.
    CFile(LPCTSTR fileName, UINT openFlags);
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // modeCreate alone creates always (truncating); with modeNoTruncate it opens always;
    // without modeCreate the file must exist.
    virtual BOOL Open(LPCTSTR fileName, UINT openFlags, CFileException* error = nullptr);
    virtual UINT Read(void* buf, UINT count);
    virtual void Write(const void* buf, UINT count);
    virtual ULONGLONG Seek(LONGLONG offset, UINT from);
    ULONGLONG SeekToEnd() { return Seek(0, end); }
    void SeekToBegin() { Seek(0, begin); }
    virtual ULONGLONG GetPosition() const;
    virtual ULONGLONG GetLength() const;
    virtual void SetLength(ULONGLONG newLength);
    virtual void Flush();
    // Positional calls: they leave the file position alone. ReadAt answers the bytes read (fewer
    // at the end of the file); WriteAt writes all or throws.
    UINT ReadAt(ULONGLONG offset, void* buf, UINT count);
    void WriteAt(ULONGLONG offset, const void* buf, UINT count);
    // WriteAt that does not throw, for writers that keep what a full disk took: false with
    // errno set when not all was written; written (when given) receives what reached the file.
    bool TryWriteAt(ULONGLONG offset, const void* buf, size_t count, size_t* written = nullptr);
    // Flushes the file's data to the disk, not its times (a write that changed no size needs
    // nothing more to be found again after a power cut).
    void FlushData();
    virtual void Close();
    void Abort();  // closes without throwing
    bool IsOpen() const { return static_cast<bool>(fd_); }
    CString GetFilePath() const { return path_; }
    CString GetFileName() const;
    // The open file's times (as GetFileTimes and SetFileTimes, platform/files/fileapi.h).
    BOOL GetFileTime(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) const;
    BOOL SetFileTime(const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

    // Refuses an existing target, as MoveFile does.
    static void Rename(LPCTSTR oldName, LPCTSTR newName);
    static void Remove(LPCTSTR fileName);

private:
    [[noreturn]] void Throw(int err) const;
    UINT ReadFull(void* buf, UINT count, LONGLONG offset);
    platform::UniqueFd fd_;
    CString path_;
};

// Reads from the file's position to its end into bytes; false when a read fails, with what was
// read before the failure kept.
PLATFORM_API bool ReadToEnd(CFile& file, std::string& bytes);

// Writes all of buf to a descriptor of a board file (the one place file writes go through,
// so free-space limits and injected write faults apply to every writer), at the descriptor's
// position or, with offset 0 or more, at that offset without moving the position. Answers false
// with errno set when not everything was written.
PLATFORM_API bool BoardWriteAll(int fd, const void* buf, size_t count, size_t* written = nullptr, int64_t offset = -1);
