// The registry store from a damaged or hand-edited file: every key and value it yields is
// enumerated and read, with short buffers too; its export imports again and exports the same.
// The input as an import (which refuses what does not parse) must hold the same.
// fuzz-links: Platform
#include <cwchar>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "platform/text/errors.h"
#include "platform/files/registry.h"

namespace {

int g_keys = 0;

void Walk(HKEY key, int depth) {
    if (depth > 24 || ++g_keys > 2000) return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        DWORD nameLen = 64;
        DWORD type = 0;
        BYTE small[4];
        DWORD size = sizeof small;
        const LONG r = RegEnumValue(key, i, name, &nameLen, nullptr, &type, small, &size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) {
            if (i > 10000) break;
            continue;
        }
        if (r == ERROR_SUCCESS) FUZZ_CHECK(size <= sizeof small);
        // The value again by name, with the size it asks for.
        DWORD need = 0;
        if (nameLen < 64 && std::wcslen(name) == nameLen && RegQueryValueEx(key, name, nullptr, &type, nullptr, &need) == ERROR_SUCCESS) {
            std::vector<BYTE> buf(need + 1);
            DWORD got = need;
            FUZZ_CHECK(RegQueryValueEx(key, name, nullptr, &type, buf.data(), &got) == ERROR_SUCCESS);
            FUZZ_CHECK(got == need);
        }
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLen = 256;
        const LONG r = RegEnumKeyEx(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) {
            if (i > 10000) break;
            continue;
        }
        HKEY sub = nullptr;
        if (RegOpenKeyEx(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            Walk(sub, depth + 1);
            RegCloseKey(sub);
        }
    }
}

void RoundTrip() {
    const std::string exported = RegistryExportText();
    FUZZ_CHECK(RegistryImportText(exported));
    FUZZ_CHECK(RegistryExportText() == exported);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(fuzz::ReplaceStateFile("registry", text));
    g_keys = 0;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS}) Walk(root, 0);
    RoundTrip();
    if (RegistryImportText(text)) RoundTrip();
    return 0;
}
