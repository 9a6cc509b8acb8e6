/*
 * Wraps the registry API in static helpers. Each path-based call opens the subkey for reading or
 * writing, runs the open-key version of the same call and closes the subkey. A missing subkey
 * gives the default or false. Readers check the stored type, and DeleteNode removes a key tree
 * depth first within one growing and shrinking path string.
 */
#include "base/services/regaccess.h"

#include <vector>

#include "platform/text/errors.h"

namespace {

// The value's text types.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// Reads a text value into a buffer of `capacity` characters; false on any failure, a value that
// does not fit included. `chars` is the number of characters the value filled.
bool ReadText(HKEY key, LPCTSTR name, bool multi, DWORD capacity, std::vector<wchar_t>& buffer, size_t& chars) {
    buffer.assign(capacity, L'\0');
    DWORD type = REG_NONE;
    // The size is in bytes: 512 characters allow 1024; a longer value makes the query fail, and
    // the call answers false.
    DWORD size = capacity * sizeof(wchar_t);
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) != ERROR_SUCCESS)
        return false;
    // A multi-string read needs REG_MULTI_SZ; a plain read takes REG_SZ or REG_EXPAND_SZ, the
    // latter as stored.
    if (multi ? type != REG_MULTI_SZ : !IsStringType(type)) return false;
    // The query leaves the number of bytes it wrote in size, so chars counts the terminating zeros
    // too.
    chars = size / sizeof(wchar_t);
    return true;
}

}  // namespace

HKEY Registry::Open(HKEY root, LPCTSTR path, REGSAM access) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(root, path ? path : L"", 0, access, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

// ---- on an open key ----

DWORD Registry::GetDWORD(HKEY key, LPCTSTR name, DWORD def) {
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS)
        return def;
    // A value of another type, or a REG_DWORD not four bytes long, gives the default too.
    if (type != REG_DWORD || size != sizeof(value)) return def;
    return value;
}

bool Registry::SetDWORD(HKEY key, LPCTSTR name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
           ERROR_SUCCESS;
}

CString Registry::GetString(HKEY key, LPCTSTR name, LPCTSTR def) {
    std::vector<wchar_t> buffer;
    size_t chars = 0;
    if (!ReadText(key, name, false, MAX_STRING_CHARS, buffer, chars)) return CString(def);
    size_t n = 0;
    while (n < chars && buffer[n] != L'\0') ++n;
    return CString(buffer.data(), static_cast<int>(n));
}

bool Registry::SetString(HKEY key, LPCTSTR name, LPCTSTR value) {
    // A null value is stored as an empty string; the size counts the terminating zero, so "ab"
    // takes 6 bytes.
    const std::wstring text = value ? value : L"";
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool Registry::GetMultiString(HKEY key, LPCTSTR name, TStringArray& values) {
    std::vector<wchar_t> buffer;
    size_t chars = 0;
    if (!ReadText(key, name, true, MAX_MULTISTRING_CHARS, buffer, chars)) return false;
    values.clear();
    size_t at = 0;
    // A zero right after a string's terminating zero ends the list, so strings after an empty one
    // are not read; each step skips the zero after a string.
    while (at < chars && buffer[at] != L'\0') {
        size_t end = at;
        while (end < chars && buffer[end] != L'\0') ++end;
        values.emplace_back(buffer.data() + at, static_cast<int>(end - at));
        at = end + 1;
    }
    return true;
}

bool Registry::SetMultiString(HKEY key, LPCTSTR name, const TStringArray& values) {
    std::wstring data;
    for (const CString& s : values) {
        data += s.str();
        data += L'\0';
    }
    // The final zero closes the list; an empty array stores one zero, 2 bytes.
    data += L'\0';
    return RegSetValueEx(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                         static_cast<DWORD>(data.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// ---- by root and subkey path ----

DWORD Registry::GetDWORD(HKEY root, LPCTSTR path, LPCTSTR name, DWORD def) {
    HKEY key = Open(root, path, KEY_READ);
    if (!key) return def;
    const DWORD value = GetDWORD(key, name, def);
    RegCloseKey(key);
    return value;
}

bool Registry::SetDWORD(HKEY root, LPCTSTR path, LPCTSTR name, DWORD value) {
    HKEY key = Open(root, path, KEY_WRITE);
    if (!key) return false;
    const bool ok = SetDWORD(key, name, value);
    RegCloseKey(key);
    return ok;
}

CString Registry::GetString(HKEY root, LPCTSTR path, LPCTSTR name, LPCTSTR def) {
    HKEY key = Open(root, path, KEY_READ);
    if (!key) return CString(def);
    CString value = GetString(key, name, def);
    RegCloseKey(key);
    return value;
}

bool Registry::SetString(HKEY root, LPCTSTR path, LPCTSTR name, LPCTSTR value) {
    HKEY key = Open(root, path, KEY_WRITE);
    if (!key) return false;
    const bool ok = SetString(key, name, value);
    RegCloseKey(key);
    return ok;
}

bool Registry::GetMultiString(HKEY root, LPCTSTR path, LPCTSTR name, TStringArray& values) {
    HKEY key = Open(root, path, KEY_READ);
    if (!key) return false;
    const bool ok = GetMultiString(key, name, values);
    RegCloseKey(key);
    return ok;
}

bool Registry::SetMultiString(HKEY root, LPCTSTR path, LPCTSTR name, const TStringArray& values) {
    HKEY key = Open(root, path, KEY_WRITE);
    if (!key) return false;
    const bool ok = SetMultiString(key, name, values);
    RegCloseKey(key);
    return ok;
}

// ---- keys ----

HKEY Registry::OpenKey(HKEY root, LPCTSTR path) { return Open(root, path, KEY_ALL_ACCESS); }

HKEY Registry::CreateKey(HKEY root, LPCTSTR path) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyEx(root, path ? path : L"", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                       &disposition) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

bool Registry::CloseKey(HKEY key) { return RegCloseKey(key) == ERROR_SUCCESS; }

bool Registry::DeleteNode(HKEY root, LPCTSTR path) {
    std::wstring node = path ? path : L"";
    // A path of 520 characters or more cannot hold its terminating zero in the node buffer.
    if (node.size() >= MAX_NODE_PATH) return false;
    return DeleteTree(root, node);
}

// The path always fits the node buffer (the terminating zero included) when this is called.
bool Registry::DeleteTree(HKEY root, std::wstring& path) {
    // A direct delete is tried first; only when it fails is the key opened and its subkeys removed
    // one at a time.
    if (RegDeleteKey(root, path.c_str()) == ERROR_SUCCESS) return true;
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key);
    // A key that is not there counts as deleted; any other open error is a failure.
    if (opened != ERROR_SUCCESS) return opened == ERROR_FILE_NOT_FOUND;

    const size_t base = path.size();
    if (path.empty() || path.back() != L'\\') path += L'\\';
    const size_t prefix = path.size();
    for (;;) {
        wchar_t name[MAX_KEY_NAME + 1];
        DWORD length = MAX_KEY_NAME + 1;
        // Index 0 is read each time because deleting a subkey moves the next one there; a subkey
        // that cannot be deleted stops the loop instead of being found again and again.
        if (RegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // A subkey whose path would not fit is left, and so is the node.
        if (prefix + length >= MAX_NODE_PATH) break;
        path.resize(prefix);
        path.append(name, length);
        if (!DeleteTree(root, path)) break;
    }
    // The path is cut back to its own key before the final delete, and the caller can then append
    // its next sibling; that delete fails while a subkey is left.
    path.resize(base);
    RegCloseKey(key);
    return RegDeleteKey(root, path.c_str()) == ERROR_SUCCESS;
}
