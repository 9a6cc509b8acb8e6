/*
 * Wraps host file descriptors in CFile for board paths and supplies the file exception and a
 * shared write loop. Open maps a board path to a host path, refuses read-only files and folders,
 * and only then stores the descriptor in fd_. Each later read, write, seek or length call uses fd_
 * and, on failure, sets the last error and throws a CFileException built from errno. Write,
 * WriteAt and TryWriteAt all go through BoardWriteAll, which asks the volume layer how many bytes
 * may pass and reports any cut as ENOSPC.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>

#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/internal/filetimes.h"
#include "platform/text/errors.h"
#include "platform/files/volume.h"

// helpContext is cleared even when the call then fails for a missing or zero-sized buffer.
BOOL CFileException::GetErrorMessage(LPTSTR buf, UINT max, UINT* helpContext) const {
    if (helpContext) *helpContext = 0;
    if (!buf || max == 0) return FALSE;
    CString text;
    // A positive OS error gives that error's text; otherwise the message carries the numeric
    // cause.
    if (m_lOsError > 0) text = ErrorText(static_cast<DWORD>(m_lOsError));
    else text.Format(L"File error %d.", m_cause);
    // The text is cut to max - 1 characters to leave room for the terminator: max 5 with a
    // 12-character text copies 4 characters.
    const size_t n = static_cast<size_t>(text.GetLength()) < max - 1 ? static_cast<size_t>(text.GetLength()) : max - 1;
    wmemcpy(buf, text.c_str(), n);
    buf[n] = 0;
    return TRUE;
}

int CFileException::OsErrorToException(LONG osError) {
    switch (osError) {
        case ERROR_SUCCESS: return none;
        case ERROR_FILE_NOT_FOUND: return fileNotFound;
        case ERROR_PATH_NOT_FOUND: return badPath;
        case ERROR_ACCESS_DENIED:
        // Both "already exists" codes map to accessDenied, and any code not listed maps to
        // genericException.
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return accessDenied;
        case ERROR_INVALID_HANDLE: return invalidFile;
        case ERROR_SHARING_VIOLATION: return sharingViolation;
        case ERROR_DISK_FULL: return diskFull;
        default: return genericException;
    }
}

void AfxThrowInvalidArgException() { throw CInvalidArgException(); }
void AfxThrowFileException(int cause, LONG osError, LPCTSTR fileName) {
    throw CFileException(cause, osError, CString(fileName));
}

// With offset at zero or above, pwrite writes at offset + done and leaves the file position alone;
// a negative offset writes at the current position. The loop stops at the volume's allowance, not
// at count: count 100 with allowed 60 writes 60, reports written = 60 and fails with ENOSPC.
bool BoardWriteAll(int fd, const void* buf, size_t count, size_t* written, int64_t offset) {
    const char* p = static_cast<const char*>(buf);
    // A volume that is full or has a write fault set lets only part of the write through; a
    // power cut set for this write lets part of it through and ends the process.
    VolumeWrite gate;
    const size_t allowed = VolumeBeginWrite(fd, count, gate, offset);
    size_t done = 0;
    while (done < allowed) {
        const ssize_t n = offset >= 0 ? ::pwrite(fd, p + done, allowed - done, static_cast<off_t>(offset) + static_cast<off_t>(done))
                                      : ::write(fd, p + done, allowed - done);
        if (n < 0) {
            // An interrupted write is retried without counting any bytes.
            if (errno == EINTR) continue;
            // errno is saved before VolumeEndWrite and restored after it, so the caller sees the
            // write's own error.
            const int err = errno;
            VolumeEndWrite(gate, done);
            if (written) *written = done;
            errno = err;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    VolumeEndWrite(gate, done);
    if (written) *written = done;
    if (done < count) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

CFile::CFile(LPCTSTR fileName, UINT openFlags) {
    CFileException e;
    // Throwing on failure means a constructed CFile always holds an open descriptor.
    if (!Open(fileName, openFlags, &e)) throw e;
}

CFile::~CFile() = default;

BOOL CFile::Open(LPCTSTR fileName, UINT openFlags, CFileException* error) {
    // Reopening drops the previous descriptor through Abort, which does not throw.
    if (fd_) Abort();
    path_ = fileName;
    std::string host;
    DWORD mapErr = 0;
    if (!MapBoardPath(fileName, host, &mapErr)) {
        // The mapper tells a missing folder on the way (3) from a refused path (5).
        SetLastError(mapErr);
        const int cause = mapErr == ERROR_ACCESS_DENIED ? CFileException::accessDenied
                          : mapErr == ERROR_FILE_NOT_FOUND ? CFileException::fileNotFound
                                                           : CFileException::badPath;
        if (error) *error = CFileException(cause, static_cast<LONG>(mapErr), path_);
        return FALSE;
    }
    int flags = O_CLOEXEC;
    // The low two bits pick the access mode; any value other than modeWrite or modeReadWrite opens
    // read-only.
    switch (openFlags & 3) {
        case modeWrite: flags |= O_WRONLY; break;
        case modeReadWrite: flags |= O_RDWR; break;
        default: flags |= O_RDONLY; break;
    }
    if (openFlags & modeCreate) {
        flags |= O_CREAT;
        if (!(openFlags & modeNoTruncate)) flags |= O_TRUNC;
    }
    // Read-only is the owner's write bit, also for a station run as root.
    struct stat existing{};
    // The check runs before open because a process with root rights could otherwise write the
    // file. It applies only to an existing regular file, so a missing file still reaches open and
    // may be created.
    if ((openFlags & (modeWrite | modeReadWrite)) && ::stat(host.c_str(), &existing) == 0 &&
        S_ISREG(existing.st_mode) && !(existing.st_mode & S_IWUSR)) {
        SetLastError(ERROR_ACCESS_DENIED);
        if (error) *error = CFileException(CFileException::accessDenied, ERROR_ACCESS_DENIED, path_);
        return FALSE;
    }
    platform::UniqueFd fd(::open(host.c_str(), flags, 0644));
    if (!fd) {
        const int err = errno;
        SetLastErrorFromErrno(err);
        if (error) *error = CFileException(ErrnoToFileCause(err), static_cast<LONG>(ErrnoToError(err)), path_);
        return FALSE;
    }
    struct stat st{};
    // The host opens a folder for reading without error, so it is refused here with 5; the local
    // fd closes the descriptor as it goes out of scope.
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        if (error) *error = CFileException(CFileException::accessDenied, ERROR_ACCESS_DENIED, path_);
        return FALSE;
    }
    // fd_ is replaced only after every check has passed.
    fd_ = std::move(fd);
    return TRUE;
}

// Sets the last error from errno and always throws, so it never returns.
void CFile::Throw(int err) const {
    SetLastErrorFromErrno(err);
    throw CFileException(ErrnoToFileCause(err), static_cast<LONG>(ErrnoToError(err)), path_);
}

// Reads up to count bytes at the position (offset -1) or at offset; stops at the file's end.
UINT CFile::ReadFull(void* buf, UINT count, LONGLONG offset) {
    if (!fd_) Throw(EBADF);
    size_t done = 0;
    char* p = static_cast<char*>(buf);
    // Short reads keep looping; a zero-byte read means end of file, so the result may be less than
    // count. With an offset, pread leaves the file position unchanged.
    while (done < count) {
        const ssize_t n = offset < 0 ? ::read(fd_.get(), p + done, count - done)
                                     : ::pread(fd_.get(), p + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            Throw(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<UINT>(done);
}

UINT CFile::Read(void* buf, UINT count) { return ReadFull(buf, count, -1); }

// Appends in 4096-byte chunks until a read returns nothing. On an exception it returns false and
// keeps the bytes already appended.
bool ReadToEnd(CFile& file, std::string& bytes) {
    try {
        char buf[4096];
        for (;;) {
            const UINT n = file.Read(buf, sizeof buf);
            if (n == 0) return true;
            bytes.append(buf, n);
        }
    } catch (const CFileException&) {
        return false;
    }
}

void CFile::Write(const void* buf, UINT count) {
    if (!fd_) Throw(EBADF);
    if (!BoardWriteAll(fd_.get(), buf, count)) Throw(errno);
}

ULONGLONG CFile::Seek(LONGLONG offset, UINT from) {
    if (!fd_) Throw(EBADF);
    const int whence = from == end ? SEEK_END : from == current ? SEEK_CUR : SEEK_SET;
    const off_t r = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
    // An EINVAL from lseek, such as a position that would end up negative, is reported as ESPIPE.
    if (r < 0) Throw(errno == EINVAL ? ESPIPE : errno);
    return static_cast<ULONGLONG>(r);
}

ULONGLONG CFile::GetPosition() const {
    if (!fd_) Throw(EBADF);
    const off_t r = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (r < 0) Throw(errno);
    return static_cast<ULONGLONG>(r);
}

ULONGLONG CFile::GetLength() const {
    if (!fd_) Throw(EBADF);
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) Throw(errno);
    return static_cast<ULONGLONG>(st.st_size);
}

void CFile::SetLength(ULONGLONG newLength) {
    if (!fd_) Throw(EBADF);
    if (::ftruncate(fd_.get(), static_cast<off_t>(newLength)) != 0) Throw(errno);
}

void CFile::Flush() {
    // Does nothing without an open file or when disk flushes are skipped; EINVAL from fsync is
    // ignored.
    if (!fd_ || DiskFlushesSkipped()) return;
    if (::fsync(fd_.get()) != 0 && errno != EINVAL) Throw(errno);
}

UINT CFile::ReadAt(ULONGLONG offset, void* buf, UINT count) { return ReadFull(buf, count, static_cast<LONGLONG>(offset)); }

void CFile::WriteAt(ULONGLONG offset, const void* buf, UINT count) {
    if (!fd_) Throw(EBADF);
    if (!BoardWriteAll(fd_.get(), buf, count, nullptr, static_cast<int64_t>(offset))) Throw(errno);
}

// The non-throwing form of WriteAt: written is zeroed first and the error is left in errno.
bool CFile::TryWriteAt(ULONGLONG offset, const void* buf, size_t count, size_t* written) {
    if (written) *written = 0;
    if (!fd_) {
        errno = EBADF;
        return false;
    }
    return BoardWriteAll(fd_.get(), buf, count, written, static_cast<int64_t>(offset));
}

void CFile::FlushData() {
    if (!fd_ || DiskFlushesSkipped()) return;
    // Same rules as Flush, but syncs the data only.
    if (::fdatasync(fd_.get()) != 0 && errno != EINVAL) Throw(errno);
}

void CFile::Close() {
    // A failed close throws with the errno it left.
    if (!fd_.Close()) Throw(errno);
}

void CFile::Abort() { fd_.reset(); }

BOOL CFile::GetFileTime(FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) const {
    return GetFileTimesFd(fd_.get(), creation, lastAccess, lastWrite);
}

BOOL CFile::SetFileTime(const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    return SetFileTimesFd(fd_.get(), creation, lastAccess, lastWrite);
}

CString CFile::GetFileName() const {
    // Takes the text after whichever separator comes last: "\SD Card\logs/a.txt" gives "a.txt".
    // With no separator both finds give -1, so the whole path is returned.
    const int a = path_.ReverseFind(L'\\'), b = path_.ReverseFind(L'/');
    return path_.Mid((a > b ? a : b) + 1);
}

// A move, as MoveFile: an existing target is refused, never replaced.
void CFile::Rename(LPCTSTR oldName, LPCTSTR newName) {
    if (!MoveFile(oldName, newName)) {
        // The MoveFile error becomes the cause, so an existing target (183) throws accessDenied.
        const DWORD err = GetLastError();
        AfxThrowFileException(CFileException::OsErrorToException(static_cast<LONG>(err)), static_cast<LONG>(err), oldName);
    }
}

void CFile::Remove(LPCTSTR fileName) {
    std::string host;
    DWORD err = 0;
    // Any mapping failure is thrown as badPath and carries the mapper's code as the OS error.
    if (!MapBoardPath(fileName, host, &err)) AfxThrowFileException(CFileException::badPath, static_cast<LONG>(err), fileName);
    // The host file is unlinked directly, and the errno from a failed unlink sets both the cause
    // and the last error.
    if (::unlink(host.c_str()) != 0) {
        const int e = errno;
        SetLastErrorFromErrno(e);
        AfxThrowFileException(ErrnoToFileCause(e), static_cast<LONG>(ErrnoToError(e)), fileName);
    }
}
