// The registry: one typed store per station root, <root>/.station/registry, in readable text.
// Key and value names are matched without regard to case; keys and values enumerate in the
// order they were created. Every change is written through at once under a file lock (reload
// if another process changed the file, apply, write a temporary file, fsync, rename), so the
// station's processes share one registry and a crash never leaves half a file. A new root gets
// the seed (platform/files/registry.seed). Results are error codes: ERROR_SUCCESS, 2 for a missing
// key or value, 234 (with the size needed) for a short buffer, 259 at the end of an enumeration.
#pragma once
#include <string>

#include "platform_api.h"
#include "platform/kernel/types.h"

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t(0x80000000));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t(0x80000001));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t(0x80000002));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t(0x80000003));
using PHKEY = HKEY*;
using REGSAM = DWORD;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Access rights are accepted and not enforced.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens or creates the key, creating missing parents. Empty path components are skipped
// ("Logs\\\Flash Disk\data.log" is "Logs\Flash Disk\data.log").
PLATFORM_API LONG RegCreateKeyEx(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                    void* securityAttributes, PHKEY result, LPDWORD disposition);
// Opens an existing key; 2 when it does not exist.
PLATFORM_API LONG RegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
PLATFORM_API LONG RegCloseKey(HKEY key);
// With data null the size needed is answered; a short buffer gives 234 and the size needed.
PLATFORM_API LONG RegQueryValueEx(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
PLATFORM_API LONG RegSetValueEx(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
PLATFORM_API LONG RegDeleteValue(HKEY key, LPCWSTR valueName);
// Fails with 5 while the key has subkeys, and on the root keys.
PLATFORM_API LONG RegDeleteKey(HKEY key, LPCWSTR subKey);
// nameLength: in, the buffer's size in characters; out, the name's length. 259 past the end.
PLATFORM_API LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR keyClass,
                  LPDWORD classLength, FILETIME* lastWriteTime);
PLATFORM_API LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPDWORD type,
                  LPBYTE data, LPDWORD dataLength);
// Changes are already on disk; this also makes their rename durable.
PLATFORM_API LONG RegFlushKey(HKEY key);

// The store as text (what .station/registry holds), for backups.
PLATFORM_API std::string RegistryExportText();
// Replaces the whole store with the text (refused when it does not parse).
PLATFORM_API bool RegistryImportText(const std::string& text);

// ---- test hooks ----
// The next write of the store ends the process with status 77 after the temporary file is
// written and before it is renamed: a crash at the worst moment.
PLATFORM_API void TestRegistryCrashBeforeRename(bool on);
