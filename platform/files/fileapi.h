// The board's file operations as the system calls them: searches with the old wildcard rules,
// attributes, moves, copies, deletion, folders, file times and free space. Paths are board
// paths (platform/files/boardpath.h). Failures answer FALSE (or INVALID_HANDLE_VALUE,
// INVALID_FILE_ATTRIBUTES) with GetLastError set.
#pragma once
#include <string>

#include "platform_api.h"
#include "platform/files/handleio.h"
#include "platform/kernel/types.h"

constexpr DWORD MAX_PATH = 260;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
// FILE_ATTRIBUTE_NORMAL comes with the data handles (handleio.h).
// On the board the storage-card folders ("\SD Card", "\USB Card", "\CF Card") carry this bit.
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr DWORD FILE_ATTRIBUTE_STORAGE_CARD = FILE_ATTRIBUTE_TEMPORARY;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

struct WIN32_FIND_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
};
using WIN32_FIND_DATAW = WIN32_FIND_DATA;
using LPWIN32_FIND_DATA = WIN32_FIND_DATA*;

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};
static_assert(sizeof(ULARGE_INTEGER) == 8);

// ---- searches ----
// The last component is a pattern: '*' is any run, '?' one character, matched without regard to
// case; a pattern ending in ".*" also matches names without a dot ("*.*" matches "README").
// Entries come sorted without regard to case; "." and ".." are never listed. A search that
// finds nothing fails with 2 (3 when the folder is missing); FindNextFile ends with 18.
PLATFORM_API HANDLE FindFirstFile(LPCWSTR pattern, WIN32_FIND_DATA* data);
PLATFORM_API BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* data);
PLATFORM_API BOOL FindClose(HANDLE find);

// True when the name matches the pattern by the rules above.
PLATFORM_API bool MatchFilePattern(const wchar_t* pattern, const wchar_t* name);

// ---- attributes and times ----
// Read-only is the owner's write bit; hidden, system and archive are kept with the file (a name
// starting with a dot counts as hidden until they are set). Card folders at the root carry
// FILE_ATTRIBUTE_STORAGE_CARD.
PLATFORM_API DWORD GetFileAttributes(LPCWSTR path);
PLATFORM_API BOOL SetFileAttributes(LPCWSTR path, DWORD attributes);
// The board runs any program file: a file that arrives as a program (a ".exe" received or
// installed) is made runnable here. FALSE for a folder or a missing file.
PLATFORM_API BOOL MakeProgramFile(LPCWSTR path);
PLATFORM_API BOOL GetFileAttributesEx(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, void* info);

// File times as FILETIME (UTC). Creation is the birth time where the file system keeps it,
// else the last write. Setting ignores a creation time; a null pointer leaves that time alone.
PLATFORM_API BOOL GetFileTimes(LPCWSTR path, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
PLATFORM_API BOOL SetFileTimes(LPCWSTR path, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
// The same on an open file: CFile::GetFileTime and CFile::SetFileTime; setting on a descriptor
// for writers that hold one (unpacking beside a folder descriptor).
PLATFORM_API BOOL SetFileTimesFd(int fd, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// ---- files and folders ----
// Refuses an existing target with 183; a file or folder keeps its creation time.
PLATFORM_API BOOL MoveFile(LPCWSTR existing, LPCWSTR newName);
// With failIfExists an existing target fails with 80. Contents, attributes and the last-write
// time are copied.
PLATFORM_API BOOL CopyFile(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists);
// Takes the name literally (no wildcards). A read-only file or a folder fails with 5.
PLATFORM_API BOOL DeleteFile(LPCWSTR path);
// One level; an existing name fails with 183, a missing parent with 3.
PLATFORM_API BOOL CreateDirectory(LPCWSTR path, void* securityAttributes);
// Empty folders only (145 otherwise); a read-only folder fails with 5.
PLATFORM_API BOOL RemoveDirectory(LPCWSTR path);

// ---- volumes ----
// Free space of the volume holding the folder; the board configuration and the test hooks
// may set a volume's size and free space.
PLATFORM_API BOOL GetDiskFreeSpaceEx(LPCWSTR directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* totalBytes,
                        ULARGE_INTEGER* totalFree);

// FILETIME <-> host time.
PLATFORM_API FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
PLATFORM_API bool FileTimeToUnix(const FILETIME& ft, int64_t& seconds, int64_t& nanoseconds);
