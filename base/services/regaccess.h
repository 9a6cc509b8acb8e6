// Registry: DWORD, string and multi-string values by root key and subkey path (each call opens
// and closes the subkey, which must already exist) or on a key the caller has opened; opening,
// creating, closing and deleting keys, the last with all their subkeys.
#pragma once
#include "utils_api.h"
#include "platform/files/registry.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class UTILS_API Registry {
public:
    // Texts are read into fixed buffers: 1024 bytes of UTF-16 (512 characters, the terminating
    // zero included) for a string, 2048 bytes (1024 characters) for a multi-string. A longer
    // value reads as a failure.
    static constexpr DWORD MAX_STRING_CHARS = 512;
    static constexpr DWORD MAX_MULTISTRING_CHARS = 1024;
    // DeleteNode's path buffer and the longest subkey name it takes.
    static constexpr DWORD MAX_NODE_PATH = 520;
    static constexpr DWORD MAX_KEY_NAME = 260;

    // ---- by root and subkey path ----
    static DWORD GetDWORD(HKEY root, LPCTSTR path, LPCTSTR name, DWORD def);
    static bool SetDWORD(HKEY root, LPCTSTR path, LPCTSTR name, DWORD value);
    static CString GetString(HKEY root, LPCTSTR path, LPCTSTR name, LPCTSTR def);
    static bool SetString(HKEY root, LPCTSTR path, LPCTSTR name, LPCTSTR value);
    // True on success: the array is emptied and gets each string up to the first empty one.
    // False leaves the array untouched.
    static bool GetMultiString(HKEY root, LPCTSTR path, LPCTSTR name, TStringArray& values);
    static bool SetMultiString(HKEY root, LPCTSTR path, LPCTSTR name, const TStringArray& values);

    // ---- on an open key ----
    static DWORD GetDWORD(HKEY key, LPCTSTR name, DWORD def);
    static bool SetDWORD(HKEY key, LPCTSTR name, DWORD value);
    static CString GetString(HKEY key, LPCTSTR name, LPCTSTR def);
    static bool SetString(HKEY key, LPCTSTR name, LPCTSTR value);
    static bool GetMultiString(HKEY key, LPCTSTR name, TStringArray& values);
    static bool SetMultiString(HKEY key, LPCTSTR name, const TStringArray& values);

    // ---- keys ----
    // With all access; null on failure.
    static HKEY OpenKey(HKEY root, LPCTSTR path);
    static HKEY CreateKey(HKEY root, LPCTSTR path);
    static bool CloseKey(HKEY key);
    // Deletes the key and every subkey below it; true also when the key does not exist. A path
    // that does not fit the node buffer on the way is refused (false).
    static bool DeleteNode(HKEY root, LPCTSTR path);

private:
    static HKEY Open(HKEY root, LPCTSTR path, REGSAM access);
    static bool DeleteTree(HKEY root, std::wstring& path);
};
