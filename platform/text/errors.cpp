/*
 * Keeps a per-thread last error and last Winsock error, gives English texts for a fixed set of
 * system and Winsock codes, and maps host errno values onto system codes, Winsock codes and file
 * exception causes. The getters and setters only touch thread-local storage, so one thread's
 * errors never show in another's. ErrorText and FormatMessage both read the one table through
 * Lookup, so system and Winsock codes share a single numeric space there. SetLastErrorFromErrno
 * joins the errno mapping to the setter for callers that fail on a host call.
 */
#include "platform/text/errors.h"

#include <cerrno>
#include <cwchar>

#include "platform/text/strings.h"

namespace {
// Each thread starts with 0 in both slots, meaning success and no Winsock error, until it sets
// one.
thread_local DWORD tlsLastError = 0;
thread_local int tlsWsaError = 0;

struct ErrorEntry {
    DWORD code;
    const wchar_t* text;
};

// Codes are unique, so the first match Lookup finds is the only one; a code missing here has no
// text for either ErrorText or FormatMessage.
constexpr ErrorEntry kTexts[] = {
    {0, L"The operation completed successfully."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {5, L"Access is denied."},
    {6, L"The handle is invalid."},
    {8, L"Not enough storage is available to process this command."},
    {18, L"There are no more files."},
    {32, L"The process cannot access the file because it is being used by another process."},
    {50, L"The request is not supported."},
    {80, L"The file exists."},
    {87, L"The parameter is incorrect."},
    {112, L"There is not enough space on the disk."},
    {145, L"The directory is not empty."},
    {183, L"Cannot create a file when that file already exists."},
    {232, L"The pipe is being closed."},
    {234, L"More data is available."},
    {258, L"The wait operation timed out."},
    {259, L"No more data is available."},
    {267, L"The directory name is invalid."},
    {288, L"Attempt to release mutex not owned by caller."},
    {1460, L"This operation returned because the timeout period expired."},
    {10004, L"A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10013, L"An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10022, L"An invalid argument was supplied."},
    {10035, L"A non-blocking socket operation could not be completed immediately."},
    {10038, L"An operation was attempted on something that is not a socket."},
    {10042, L"An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10048, L"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, L"The requested address is not valid in its context."},
    {10051, L"A socket operation was attempted to an unreachable network."},
    {10053, L"An established connection was aborted by the software in your host machine."},
    {10054, L"An existing connection was forcibly closed by the remote host."},
    {10057, L"A request to send or receive data was disallowed because the socket is not connected."},
    {10058, L"A request to send or receive data was disallowed because the socket had already been shut down."},
    {10060, L"A connection attempt failed because the connected party did not properly respond after a period of time."},
    {10061, L"No connection could be made because the target machine actively refused it."},
    {10065, L"A socket operation was attempted to an unreachable host."},
    {11001, L"No such host is known."},
};

// Linear scan over the table; answers nullptr for a code the table does not hold.
const wchar_t* Lookup(DWORD code) {
    for (const auto& e : kTexts)
        if (e.code == code) return e.text;
    return nullptr;
}
}  // namespace

DWORD GetLastError() { return tlsLastError; }
void SetLastError(DWORD code) { tlsLastError = code; }
int WSAGetLastError() { return tlsWsaError; }
void WSASetLastError(int code) { tlsWsaError = code; }

// Unknown codes come back as their decimal number, e.g. 9999 gives "9999", so the result is never
// empty.
CString ErrorText(DWORD code) {
    if (const wchar_t* t = Lookup(code)) return CString(t);
    CString s;
    s.Format(L"%u", code);
    return s;
}

// Only the code, buffer and size are read; the flags, source, language and arguments are ignored.
// On success the answer counts the characters written without the terminator: code 5 gives its
// 17-character text plus "\r\n", so 19, and needs a size of at least 20.
DWORD FormatMessage(DWORD, LPCVOID, DWORD code, DWORD, LPTSTR buf, DWORD size, void*) {
    const wchar_t* t = Lookup(code);
    if (!t || !buf || size == 0) {
        // A known code with a null or zero-size buffer fails as ERROR_INVALID_PARAMETER; an
        // unknown code sets 317 instead, whatever the buffer.
        SetLastError(t ? ERROR_INVALID_PARAMETER : 317);
        return 0;
    }
    std::wstring text = std::wstring(t) + L"\r\n";
    // The terminator must fit too: with size 19 for code 5 the call fails with ERROR_MORE_DATA and
    // writes nothing into buf.
    if (text.size() + 1 > size) {
        SetLastError(ERROR_MORE_DATA);
        return 0;
    }
    wmemcpy(buf, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// Several errno values fold into one code, and every value not listed, EINVAL among them, becomes
// ERROR_INVALID_PARAMETER. EEXIST maps to ERROR_ALREADY_EXISTS, not ERROR_FILE_EXISTS.
DWORD ErrnoToError(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBUSY:
        case ETXTBSY:
        case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return ERROR_DISK_FULL;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EPIPE: return ERROR_NO_DATA;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ENOTSUP: return ERROR_NOT_SUPPORTED;
        default: return ERROR_INVALID_PARAMETER;
    }
}

// 0 stays 0 so success passes through; unlisted values become WSAEINVAL. EBADF is reported as
// WSAENOTSOCK and EPIPE as WSAECONNRESET.
int ErrnoToWSA(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return WSAEINTR;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EINVAL: return WSAEINVAL;
        case EWOULDBLOCK:
        case EINPROGRESS: return WSAEWOULDBLOCK;
        case ENOTSOCK:
        case EBADF: return WSAENOTSOCK;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETUNREACH:
        case ENETDOWN: return WSAENETUNREACH;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE: return WSAECONNRESET;
        case ENOTCONN: return WSAENOTCONN;
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return WSAEINVAL;
    }
}

// Only 0 gives cause 0; anything unlisted becomes the generic cause 1.
int ErrnoToFileCause(int err) {
    // CFileException causes: 0 none, 1 generic, 2 fileNotFound, 3 badPath, 4 tooManyOpenFiles,
    // 5 accessDenied, 6 invalidFile, 7 removeCurrentDir, 8 directoryFull, 9 badSeek, 10 hardIO,
    // 11 sharingViolation, 12 lockViolation, 13 diskFull, 14 endOfFile.
    switch (err) {
        case 0: return 0;
        case ENOENT: return 2;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return 3;
        case EMFILE:
        case ENFILE: return 4;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        // An existing target is reported as accessDenied.
        case EEXIST: return 5;
        case EBADF: return 6;
        case ESPIPE:
        case EOVERFLOW: return 9;
        case EIO: return 10;
        case EBUSY:
        case ETXTBSY: return 11;
        // A would-block result is taken as a lock conflict here, not as the sharing violation
        // ErrnoToError gives it.
        case EWOULDBLOCK: return 12;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return 13;
        default: return 1;
    }
}

// Stores the code even for err 0, so passing 0 clears the last error; the code is also answered so
// a caller can set it and return it in one step.
DWORD SetLastErrorFromErrno(int err) {
    DWORD code = ErrnoToError(err);
    SetLastError(code);
    return code;
}
