// Error codes of the system's calls: a per-thread last error, the texts of the codes the
// platform produces, and the mapping from the host's errno.
#pragma once
#include "platform_api.h"
#include "platform/kernel/types.h"

class CString;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TIMEOUT = 1460;

constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAEDISCON = 10101;
constexpr int WSAHOST_NOT_FOUND = 11001;

PLATFORM_API DWORD GetLastError();
PLATFORM_API void SetLastError(DWORD code);
PLATFORM_API int WSAGetLastError();
PLATFORM_API void WSASetLastError(int code);

// The fixed English text of a code; codes without one print as their decimal number.
PLATFORM_API CString ErrorText(DWORD code);

// FormatMessage with FORMAT_MESSAGE_FROM_SYSTEM: writes the text (with the usual trailing
// "\r\n") into buf and answers its length, or 0 for a code without text.
PLATFORM_API DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD code, DWORD languageId, LPTSTR buf, DWORD size,
                    void* args);
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;

// errno → system error code, Winsock code and file exception cause.
PLATFORM_API DWORD ErrnoToError(int err);
PLATFORM_API int ErrnoToWSA(int err);
PLATFORM_API int ErrnoToFileCause(int err);

// Sets the last error from errno and answers it.
PLATFORM_API DWORD SetLastErrorFromErrno(int err);
